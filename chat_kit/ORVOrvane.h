#pragma once
// The kit's two helpers on platform classes: the medium system font and the
// fitting size of an attributed text. Any thread.
#include "platform/text/attributed_string.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

// The medium-weight system font of a size (chat buttons and titles).
ui::Font orv_mediumSystemFontOfSize(double size);

// The text's laid-out size within the bounding size, rounded outwards to whole points.
ui::Size orv_sizeThatFits(const text::AttributedString& string, ui::Size boundingSize);
