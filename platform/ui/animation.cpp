#include "platform/ui/animation.h"

#include <QGraphicsOpacityEffect>
#include <QWidget>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/timer.h"
#include "platform/ui/animation_p.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/view.h"

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;

struct Group {
    int remaining = 0;
    bool finished = true;
    AnimationCompletion completion;
};

struct Track {
    std::weak_ptr<View> view;
    bool isFrame = true;
    Rect fromFrame, toFrame;
    double fromAlpha = 1, toAlpha = 1;
    Clock::time_point start;
    double duration = 0;
    unsigned curve = AnimationCurveEaseInOut;
    std::shared_ptr<Group> group;
    // Where it shows now (for begin-from-current-state).
    Rect shownFrame;
    double shownAlpha = 1;
};

struct Block {
    double duration = 0;
    double delay = 0;
    unsigned options = 0;
    bool disabled = false;
    std::vector<Track> tracks;
};

struct Animator {
    std::vector<Block*> blocks;  // innermost last
    std::vector<Track> running;
    std::shared_ptr<pf::Timer> ticker;
    bool enabled = true;
};

Animator& animator() {
    static Animator a;
    return a;
}

double eased(double t, unsigned curve) {
    switch (curve) {
        case AnimationCurveEaseIn: return t * t;
        case AnimationCurveEaseOut: return 1 - (1 - t) * (1 - t);
        case AnimationCurveLinear: return t;
        default: return t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) * (-2 * t + 2) / 2;
    }
}

void showFrame(View& v, Rect r) {
    if (View* s = v.superview()) {
        r.origin.x -= s->bounds().origin.x;
        r.origin.y -= s->bounds().origin.y;
    }
    r.origin.x += v.transform().tx;
    r.origin.y += v.transform().ty;
    v.widget()->setGeometry(detail::toQRect(r));
}

void showAlpha(View& v, double alpha) {
    QWidget* w = v.widget();
    if (alpha >= 1.0) {
        w->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(w);  // owned by the widget
        w->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

void endTrack(Track& t, bool finished) {
    if (auto v = t.view.lock()) {
        if (t.isFrame)
            showFrame(*v, v->frame());
        else
            showAlpha(*v, v->alpha());
    }
    if (!finished) t.group->finished = false;
    if (--t.group->remaining == 0 && t.group->completion) {
        // Completions run after the current work, as the kit delivers them.
        auto group = t.group;
        pf::mainQueue().async([group] { group->completion(group->finished); });
    }
}

void tick() {
    Animator& a = animator();
    auto now = Clock::now();
    std::vector<Track> ending;
    for (auto it = a.running.begin(); it != a.running.end();) {
        auto v = it->view.lock();
        double t = 1;
        if (v && it->duration > 0) {
            double elapsed = std::chrono::duration<double>(now - it->start).count();
            t = std::clamp(elapsed / it->duration, 0.0, 1.0);
        }
        if (v && t < 1) {
            double e = eased(t, it->curve);
            if (it->isFrame) {
                auto lerp = [e](double x, double y) { return x + (y - x) * e; };
                it->shownFrame = Rect(lerp(it->fromFrame.x(), it->toFrame.x()), lerp(it->fromFrame.y(), it->toFrame.y()),
                                      lerp(it->fromFrame.width(), it->toFrame.width()),
                                      lerp(it->fromFrame.height(), it->toFrame.height()));
                showFrame(*v, it->shownFrame);
            } else {
                it->shownAlpha = it->fromAlpha + (it->toAlpha - it->fromAlpha) * e;
                showAlpha(*v, it->shownAlpha);
            }
            ++it;
        } else {
            ending.push_back(std::move(*it));
            it = a.running.erase(it);
        }
    }
    for (auto& t : ending) endTrack(t, true);
    if (a.running.empty() && a.ticker) {
        a.ticker->invalidate();
        a.ticker.reset();
    }
}

// Stops the running animation of one property of a view; answers where it showed.
std::optional<Track> takeRunning(View& v, bool isFrame) {
    Animator& a = animator();
    for (auto it = a.running.begin(); it != a.running.end(); ++it) {
        if (it->isFrame == isFrame && it->view.lock().get() == &v) {
            Track t = std::move(*it);
            a.running.erase(it);
            return t;
        }
    }
    return std::nullopt;
}

Block* currentBlock() {
    Animator& a = animator();
    if (a.blocks.empty()) return nullptr;
    Block* b = a.blocks.back();
    return b->disabled || !a.enabled || b->duration <= 0 ? nullptr : b;
}

void propertyChanged(View& v, bool isFrame, const Rect& oldFrame, double oldAlpha) {
    // Most changes happen with nothing animating and no animation block open.
    if (animator().running.empty() && !currentBlock()) return;
    std::optional<Track> previous = takeRunning(v, isFrame);
    Block* block = currentBlock();
    auto self = v.weak_from_this();
    if (!block || self.expired()) {
        if (previous) endTrack(*previous, false);
        return;
    }
    Track t;
    t.view = self;
    t.isFrame = isFrame;
    bool fromShown = previous && (block->options & AnimationBeginFromCurrentState);
    t.fromFrame = fromShown ? previous->shownFrame : oldFrame;
    t.toFrame = v.frame();
    t.fromAlpha = fromShown ? previous->shownAlpha : oldAlpha;
    t.toAlpha = v.alpha();
    t.shownFrame = t.fromFrame;
    t.shownAlpha = t.fromAlpha;
    t.duration = block->duration;
    t.curve = block->options & (3u << 16);
    if (previous) endTrack(*previous, false);
    // Keep showing the start until the animation begins.
    if (isFrame)
        showFrame(v, t.fromFrame);
    else
        showAlpha(v, t.fromAlpha);
    // A second change of the same property in one block keeps the first start.
    for (auto& pending : block->tracks) {
        if (pending.isFrame == isFrame && pending.view.lock().get() == &v) {
            pending.toFrame = t.toFrame;
            pending.toAlpha = t.toAlpha;
            return;
        }
    }
    block->tracks.push_back(std::move(t));
}

}  // namespace

namespace detail {
void viewFrameChanged(View& view, const Rect& oldFrame) { propertyChanged(view, true, oldFrame, 1); }
void viewAlphaChanged(View& view, double oldAlpha) { propertyChanged(view, false, {}, oldAlpha); }
}  // namespace detail

unsigned animationOptionsForCurve(int curve) {
    if (curve >= 0 && curve <= 3) return unsigned(curve) << 16;
    return AnimationCurveEaseOut;  // the keyboard's own curve
}

void animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
             AnimationCompletion completion) {
    Animator& a = animator();
    Block block{duration, delay, options, false, {}};
    a.blocks.push_back(&block);
    if (animations) animations();
    a.blocks.pop_back();
    if (block.tracks.empty()) {
        if (completion) pf::mainQueue().async([completion] { completion(true); });
        return;
    }
    auto group = std::make_shared<Group>();
    group->remaining = int(block.tracks.size());
    group->completion = std::move(completion);
    auto start = Clock::now() + std::chrono::microseconds(long(delay * 1e6));
    for (auto& t : block.tracks) {
        t.start = start;
        t.group = group;
        a.running.push_back(std::move(t));
    }
    if (!a.ticker) a.ticker = pf::Timer::scheduledTimer(pf::Millis(16), true, [](pf::Timer&) { tick(); });
}

void animate(double duration, const std::function<void()>& animations, AnimationCompletion completion) {
    animate(duration, 0, AnimationCurveEaseInOut, animations, std::move(completion));
}

void performWithoutAnimation(const std::function<void()>& changes) {
    Animator& a = animator();
    Block block;
    block.disabled = true;
    a.blocks.push_back(&block);
    if (changes) changes();
    a.blocks.pop_back();
}

bool areAnimationsEnabled() { return animator().enabled; }
void setAnimationsEnabled(bool enabled) { animator().enabled = enabled; }
int runningAnimationCount() { return int(animator().running.size()); }

}  // namespace ui
