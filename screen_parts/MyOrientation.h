#pragma once
// Which orientations the app allows: portrait, and landscape too while a full-screen media viewer is up.
// Main thread only.
#include "platform/ui/view_controller.h"

// The window system's orientation bits.
enum InterfaceOrientationMask : unsigned {
    kInterfaceOrientationMaskPortrait = 1u << 1,
    kInterfaceOrientationMaskLandscapeRight = 1u << 3,
    kInterfaceOrientationMaskLandscapeLeft = 1u << 4,
    kInterfaceOrientationMaskPortraitAndLandscape = kInterfaceOrientationMaskPortrait |
                                                    kInterfaceOrientationMaskLandscapeRight |
                                                    kInterfaceOrientationMaskLandscapeLeft,
};

// Marks the full-screen media viewers (video, picture, document reader) that may turn to landscape.
class MyMediaViewer {
public:
    virtual ~MyMediaViewer() = default;
};

// Landscape is allowed when the controller presented by the root is a viewer, or is a navigation controller
// whose top controller is a viewer or presents one. Viewers deeper than that leave the app in portrait.
unsigned supportedInterfaceOrientations(const ui::ViewController* root);
