#pragma once
// The member's text size: a setting kept in user defaults that the preferred
// fonts follow. A change posts the content-size-category notification; screens
// watch it through a ContentSizeObserver, which goes with its owner.
#include <functional>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/ui/color.h"

namespace ui {

inline constexpr const char* ContentSizeCategoryDidChangeNotification = "UIContentSizeCategoryDidChangeNotification";
inline constexpr const char* ContentSizeCategoryNewValueKey = "UIContentSizeCategoryNewValueKey";

enum class ContentSizeCategory { ExtraSmall, Small, Medium, Large, ExtraLarge, ExtraExtraLarge, ExtraExtraExtraLarge };
enum class TextStyle { Body, Headline, Subheadline, Footnote, Caption1, Caption2 };

// The kit's names ("UICTContentSizeCategoryL" ...), used in the notification and the setting.
std::string contentSizeCategoryName(ContentSizeCategory category);

ContentSizeCategory preferredContentSizeCategory();
// Stores the setting and, when it changed, posts the notification (main thread).
void setPreferredContentSizeCategory(ContentSizeCategory category);
// The font of a style at the current setting (body is 17 points at Large).
Font preferredFont(TextStyle style);

class ContentSizeObserver {
public:
    ContentSizeObserver() = default;
    explicit ContentSizeObserver(std::function<void(ContentSizeCategory)> handler);

private:
    pf::ScopedObserver token_;
};

}  // namespace ui
