/*
 * Keeps a spinner in a strip 60 points high, placed just above its parent's origin, together with
 * a refreshing flag. A long enough drag goes through beginRefreshing and then notifies the
 * targets, while a direct beginRefreshing notifies nobody.
 */
#include "platform/ui/refresh_control.h"

#include <QWidget>

#include "platform/ui/view_p.h"

namespace ui {

RefreshControl::RefreshControl() : Control(detail::makeWidget<detail::Backing<QWidget>>(), Rect(0, -kHeight, 320, kHeight)) {
    spinner_ = std::make_shared<ActivityIndicator>(Rect(0, 0, 24, 24));
    spinner_->setHidesWhenStopped(false);
    // Centred from the start: the pull shows it before any refresh begins.
    spinner_->setCenter(Point{frame().width() / 2, kHeight / 2});
    spinner_->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin);
    addSubview(spinner_);
    setAutoresizingMask(FlexibleWidth);
}

void RefreshControl::beginRefreshing() {
    if (refreshing_) return;
    refreshing_ = true;
    spinner_->setCenter(Point{frame().width() / 2, frame().height() / 2});
    spinner_->startAnimating();
}

void RefreshControl::endRefreshing() {
    if (!refreshing_) return;
    refreshing_ = false;
    spinner_->stopAnimating();
}

void RefreshControl::dragEnded(double pull) {
    // A pull of exactly 60 counts.
    if (refreshing_ || !isEnabled() || pull < kHeight) return;
    // The flag is set before the event goes out, so a handler may call endRefreshing straight
    // away.
    beginRefreshing();
    sendActionsForControlEvents(ValueChanged);
}

}  // namespace ui
