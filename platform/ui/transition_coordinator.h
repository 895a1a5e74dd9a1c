#pragma once
// What a controller gets when its window is about to change size: work to run
// along with the change and completions to run after it.
#include <functional>
#include <vector>

namespace ui {

class TransitionCoordinator {
public:
    using Block = std::function<void()>;
    // Both optional; the animation runs as the new size is applied, the
    // completion on the main queue afterwards.
    void animateAlongsideTransition(Block animation, Block completion) {
        if (animation) animations_.push_back(std::move(animation));
        if (completion) completions_.push_back(std::move(completion));
    }
    double transitionDuration() const { return 0; }  // desktop windows resize at once

private:
    friend class Window;
    std::vector<Block> animations_;
    std::vector<Block> completions_;
};

}  // namespace ui
