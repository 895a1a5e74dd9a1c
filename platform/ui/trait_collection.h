#pragma once
// Size classes from the window's size: a short window (a phone on its side)
// is vertically compact, a narrow one horizontally compact.
#include "platform/ui/geometry.h"

namespace ui {

class View;

enum class UserInterfaceSizeClass { Unspecified, Compact, Regular };

struct TraitCollection {
    UserInterfaceSizeClass horizontalSizeClass = UserInterfaceSizeClass::Unspecified;
    UserInterfaceSizeClass verticalSizeClass = UserInterfaceSizeClass::Unspecified;

    static constexpr double kCompactHeight = 500;
    static constexpr double kCompactWidth = 600;
    static TraitCollection forSize(Size size) {
        return TraitCollection{size.width < kCompactWidth ? UserInterfaceSizeClass::Compact : UserInterfaceSizeClass::Regular,
                               size.height < kCompactHeight ? UserInterfaceSizeClass::Compact : UserInterfaceSizeClass::Regular};
    }
    // From the view's window (unspecified when it has none).
    static TraitCollection of(const View& view);
    bool operator==(const TraitCollection&) const = default;
};

}  // namespace ui
