#pragma once
// Pull-to-refresh for a table: a drag that pulls the content down past the
// top by more than the threshold starts refreshing and sends ValueChanged;
// endRefreshing stops it.
#include <memory>

#include "platform/ui/activity_indicator.h"
#include "platform/ui/control.h"

namespace ui {

class RefreshControl : public Control {
public:
    static constexpr double kHeight = 60;
    RefreshControl();
    bool isRefreshing() const { return refreshing_; }
    void beginRefreshing();
    void endRefreshing();

private:
    friend class TableView;
    // A drag ended with the content pulled down by `pull` points.
    void dragEnded(double pull);
    std::shared_ptr<ActivityIndicator> spinner_;
    bool refreshing_ = false;
};

}  // namespace ui
