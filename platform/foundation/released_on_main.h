#pragma once
// A strong reference for work on other queues to an object that must go on the main thread (a screen,
// a view: Qt tears its widgets and timers down on their own thread only). Dropped off the main thread,
// it posts its release to the main queue, so a worker that ends up holding the last reference never
// destroys the object there.
#include <memory>
#include <utility>

#include "platform/foundation/dispatch.h"

namespace pf {

template <class T>
class ReleasedOnMain {
public:
    explicit ReleasedOnMain(std::shared_ptr<T> object) : object_(std::move(object)) {}
    ReleasedOnMain(const ReleasedOnMain&) = default;
    ReleasedOnMain(ReleasedOnMain&&) noexcept = default;
    ReleasedOnMain& operator=(const ReleasedOnMain&) = delete;
    ReleasedOnMain& operator=(ReleasedOnMain&&) = delete;
    ~ReleasedOnMain() {
        if (object_ && !isMainThread()) mainQueue().async([gone = std::move(object_)] {});
    }
    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }

private:
    std::shared_ptr<T> object_;
};

}  // namespace pf
