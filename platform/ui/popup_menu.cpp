#include "platform/ui/popup_menu.h"

#include <QWidget>
#include <algorithm>

#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/window.h"

namespace ui {

namespace {
std::weak_ptr<PopupMenu> g_shown;
}  // namespace

PopupMenu::PopupMenu(std::vector<std::string> titles) : titles_(std::move(titles)) {}

PopupMenu::~PopupMenu() {
    if (overlay_) overlay_->removeFromSuperview();
}

PopupMenu* PopupMenu::shownMenu() {
    auto menu = g_shown.lock();
    return menu && menu->isShown() ? menu.get() : nullptr;
}

void PopupMenu::showInWindow(Window& window, Point at, Handler handler) {
    if (overlay_) dismiss();
    handler_ = std::move(handler);
    // The overlay covers the window, so nothing under it takes touches while the menu is up.
    overlay_ = std::make_shared<View>(window.bounds());
    overlay_->setAutoresizingMask(FlexibleSize);
    overlay_->setBackgroundColor(Color::withWhite(0, 0.15));
    overlay_->setAccessibilityIdentifier("popupMenuOverlay");
    std::weak_ptr<PopupMenu> weak = weak_from_this();
    overlay_->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([weak](TapGestureRecognizer&) {
        if (auto self = weak.lock()) self->finish(std::nullopt);
    }));
    double height = kItemHeight * double(titles_.size());
    Size ws = window.bounds().size;
    double x = std::clamp(at.x, 0.0, std::max(0.0, ws.width - kWidth));
    double y = std::clamp(at.y, 0.0, std::max(0.0, ws.height - height));
    auto panel = std::make_shared<View>(Rect(x, y, kWidth, height));
    panel->setBackgroundColor(Color::whiteColor());
    panel->setCornerRadius(10);
    panel->setClipsToBounds(true);
    panel->setAccessibilityIdentifier("popupMenu");
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        auto b = std::make_shared<Button>(ButtonType::System, Rect(0, kItemHeight * double(i), kWidth, kItemHeight));
        b->setTitle(titles_[i]);
        b->setAccessibilityLabel(titles_[i]);
        int index = int(i);
        b->addTarget(TouchUpInside, [weak, index](Control&) {
            if (auto self = weak.lock()) self->finish(index);
        });
        panel->addSubview(b);
        buttons_.push_back(b);
    }
    overlay_->addSubview(panel);
    window.addPresentedView(overlay_, true);
    if (!buttons_.empty()) buttons_.front()->widget()->setFocus(Qt::PopupFocusReason);
    g_shown = weak;
}

void PopupMenu::dismiss() { finish(std::nullopt); }

bool PopupMenu::choose(const std::string& title) {
    auto it = std::find(titles_.begin(), titles_.end(), title);
    if (!overlay_ || it == titles_.end()) return false;
    finish(int(it - titles_.begin()));
    return true;
}

void PopupMenu::finish(std::optional<int> index) {
    if (!overlay_) return;
    auto keep = shared_from_this();  // the handler may drop the last reference
    overlay_->removeFromSuperview();
    overlay_.reset();
    buttons_.clear();
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(index);
}

}  // namespace ui
