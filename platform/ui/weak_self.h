#pragma once
// A weak reference to a screen, cell or view that gives it back as its own type, and runs work on the
// main queue only while it still exists. Answers of the store, the network and timers often come after
// the member has left the screen; they must then be dropped, not run on a freed object.
#include <atomic>
#include <memory>
#include <utility>

#include "platform/foundation/dispatch.h"

namespace ui {

template <class Self>
class WeakSelf {
    // The class that enables shared_from_this (ViewController, View...).
    using Owner = typename decltype(std::declval<Self&>().weak_from_this())::element_type;

public:
    WeakSelf() = default;
    explicit WeakSelf(Self& self) : weak_(self.weak_from_this()) {}

    // The object while it still exists, else null.
    std::shared_ptr<Self> lock() const { return std::dynamic_pointer_cast<Self>(weak_.lock()); }
    bool expired() const { return weak_.expired(); }

    // Posts work(Self&) to the main queue; it runs there only if the object still exists then.
    template <class Work>
    void onMain(Work work) const {
        pf::mainQueue().async([weak = *this, work = std::move(work)]() mutable { weak.runIfAlive(work); });
    }
    // The same once the delay has passed.
    template <class Work>
    void onMainAfter(pf::Millis delay, Work work) const {
        pf::after(delay, pf::mainQueue(), [weak = *this, work = std::move(work)]() mutable { weak.runIfAlive(work); });
    }

private:
    template <class Work>
    void runIfAlive(Work& work) const {
        if (auto self = lock()) work(*self);
    }

    std::weak_ptr<Owner> weak_;
};

template <class Self>
WeakSelf(Self&) -> WeakSelf<Self>;

// Work asked for from any thread and run on the main queue once for all the asks made while it waits there:
// a burst of events asks thousands of times, and one run sees them all.
class MergedOnMain {
public:
    template <class Self, class Work>
    void ask(const WeakSelf<Self>& weak, Work work) const {
        if (waiting_->exchange(true)) return;
        weak.onMain([waiting = waiting_, work = std::move(work)](Self& self) mutable {
            waiting->store(false);
            work(self);
        });
    }

private:
    std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ui
