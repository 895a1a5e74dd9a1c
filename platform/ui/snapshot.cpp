/*
 * Grabs the view's widget into an image, optionally wrapped in an image view.
 */
#include "platform/ui/snapshot.h"

#include <QWidget>

namespace ui {

Image snapshotImage(const View& view) { return Image(view.widget()->grab().toImage()); }

std::shared_ptr<ImageView> snapshotView(const View& view) {
    return std::make_shared<ImageView>(view.bounds(), snapshotImage(view));
}

}  // namespace ui
