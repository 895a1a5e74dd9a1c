#pragma once
// View animations on the main loop. Changes of frame and alpha made inside an
// animations block take effect at once in the model (frame() answers the new
// value) while the widget moves there over the duration along the curve; the
// completion runs when every animation of the block has ended (finished false
// when one was cut short by a new value without animation). Main thread only.
#include <functional>

namespace ui {

enum AnimationOptions : unsigned {
    AnimationCurveEaseInOut = 0,
    AnimationCurveEaseIn = 1u << 16,
    AnimationCurveEaseOut = 2u << 16,
    AnimationCurveLinear = 3u << 16,
    AnimationBeginFromCurrentState = 1u << 2,
    AnimationAllowUserInteraction = 1u << 1,
};

// The keyboard's curve value (7) and the kit's curve numbers map onto the option bits.
unsigned animationOptionsForCurve(int curve);

using AnimationCompletion = std::function<void(bool finished)>;

void animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
             AnimationCompletion completion = {});
void animate(double duration, const std::function<void()>& animations, AnimationCompletion completion = {});
// Runs the changes with no animation, also inside an animations block.
void performWithoutAnimation(const std::function<void()>& changes);
bool areAnimationsEnabled();
void setAnimationsEnabled(bool enabled);
// Animations still running (tests wait for 0).
int runningAnimationCount();

}  // namespace ui
