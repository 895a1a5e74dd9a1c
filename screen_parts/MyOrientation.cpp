#include "screen_parts/MyOrientation.h"

#include "platform/ui/navigation_controller.h"

namespace {

bool isViewer(const ui::ViewController* controller) {
    return dynamic_cast<const MyMediaViewer*>(controller) != nullptr;
}

bool showsViewer(const ui::ViewController* presented) {
    if (!presented) return false;
    if (isViewer(presented)) return true;
    auto* navigation = dynamic_cast<const ui::NavigationController*>(presented);
    if (!navigation) return false;
    const ui::ViewController* top = navigation->topViewController();
    return top && (isViewer(top) || isViewer(top->presentedViewController()));
}

}  // namespace

unsigned supportedInterfaceOrientations(const ui::ViewController* root) {
    if (root && showsViewer(root->presentedViewController())) return kInterfaceOrientationMaskPortraitAndLandscape;
    return kInterfaceOrientationMaskPortrait;
}
