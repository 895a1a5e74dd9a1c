#include "platform/ui/banner.h"

#include "platform/foundation/dispatch.h"
#include "platform/ui/animation.h"
#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/window.h"

namespace ui {

namespace {
std::weak_ptr<BannerView> g_current;
}  // namespace

BannerView::BannerView(const std::string& title, const std::string& message) : View(Rect(0, 0, 320, kHeight)) {
    setBackgroundColor(Color::withWhite(0.1, 0.92));
    setAccessibilityIdentifier("banner");
    setAccessibilityLabel(title);
    title_ = std::make_shared<Label>(Rect(16, 14, 288, 20), title);
    title_->setFont(Font::boldSystem(15));
    title_->setTextColor(Color::whiteColor());
    title_->setAutoresizingMask(FlexibleWidth);
    message_ = std::make_shared<Label>(Rect(16, 36, 288, 22), message);
    message_->setFont(Font::system(15));
    message_->setTextColor(Color::withWhite(0.9));
    message_->setAutoresizingMask(FlexibleWidth);
    addSubview(title_);
    addSubview(message_);
}

BannerView* BannerView::current() {
    auto b = g_current.lock();
    return b && b->showing_ ? b.get() : nullptr;
}

std::shared_ptr<BannerView> BannerView::show(const std::string& title, const std::string& message,
                                             std::function<void()> tapAction, double seconds) {
    Window* window = Application::shared().keyWindow();
    if (!window) return nullptr;
    if (auto old = g_current.lock()) old->removeFromSuperview();
    auto banner = std::make_shared<BannerView>(title, message);
    banner->tapAction_ = std::move(tapAction);
    double w = window->bounds().width();
    banner->setAutoresizingMask(FlexibleWidth);
    performWithoutAnimation([&] { banner->setFrame(Rect(0, -kHeight, w, kHeight)); });
    window->addPresentedView(banner, true);
    banner->showing_ = true;
    g_current = banner;
    animate(0.25, [&] { banner->setFrame(Rect(0, 0, w, kHeight)); });
    unsigned generation = ++banner->generation_;
    std::weak_ptr<BannerView> weak = banner;
    pf::after(pf::Millis(long(seconds * 1000)), pf::mainQueue(), [weak, generation] {
        if (auto b = weak.lock(); b && b->generation_ == generation) b->hide();
    });
    return banner;
}

void BannerView::hide() {
    if (!showing_) return;
    showing_ = false;
    ++generation_;
    auto self = std::static_pointer_cast<BannerView>(shared_from_this());
    animate(0.25, [&] { setFrame(Rect(0, -kHeight, frame().width(), kHeight)); },
            [self](bool) { self->removeFromSuperview(); });
}

bool BannerView::handleTap(Point) {
    auto action = tapAction_;
    hide();
    if (action) action();
    return true;
}

}  // namespace ui
