#include "platform/ui/text_size.h"

#include <array>

#include "platform/foundation/user_defaults.h"

namespace ui {

namespace {

constexpr const char* kSettingKey = "PendrakeTextSize";
constexpr std::array<const char*, 7> kNames = {"UICTContentSizeCategoryXS",  "UICTContentSizeCategoryS",
                                               "UICTContentSizeCategoryM",   "UICTContentSizeCategoryL",
                                               "UICTContentSizeCategoryXL",  "UICTContentSizeCategoryXXL",
                                               "UICTContentSizeCategoryXXXL"};
// Points added to each style's Large size, per category.
constexpr std::array<double, 7> kDelta = {-3, -2, -1, 0, 2, 4, 6};

}  // namespace

std::string contentSizeCategoryName(ContentSizeCategory category) { return kNames[std::size_t(category)]; }

ContentSizeCategory preferredContentSizeCategory() {
    auto stored = pf::UserDefaults::standard().stringForKey(kSettingKey);
    for (std::size_t i = 0; stored && i < kNames.size(); ++i)
        if (*stored == kNames[i]) return ContentSizeCategory(i);
    return ContentSizeCategory::Large;
}

void setPreferredContentSizeCategory(ContentSizeCategory category) {
    if (category == preferredContentSizeCategory()) return;
    pf::UserDefaults::standard().setString(contentSizeCategoryName(category), kSettingKey);
    pf::NotificationCenter::defaultCenter().post(ContentSizeCategoryDidChangeNotification, nullptr,
                                                 pf::Json{{ContentSizeCategoryNewValueKey, contentSizeCategoryName(category)}});
}

Font preferredFont(TextStyle style) {
    double delta = kDelta[std::size_t(preferredContentSizeCategory())];
    switch (style) {
        case TextStyle::Headline: return Font::semiboldSystem(17 + delta);
        case TextStyle::Subheadline: return Font::system(15 + delta);
        case TextStyle::Footnote: return Font::system(13 + delta);
        case TextStyle::Caption1: return Font::system(12 + delta);
        case TextStyle::Caption2: return Font::system(11 + delta);
        case TextStyle::Body: break;
    }
    return Font::system(17 + delta);
}

ContentSizeObserver::ContentSizeObserver(std::function<void(ContentSizeCategory)> handler) {
    auto& center = pf::NotificationCenter::defaultCenter();
    token_ = pf::ScopedObserver(center, center.addObserver(ContentSizeCategoryDidChangeNotification, nullptr, nullptr,
                                                           [handler](const pf::Notification&) {
                                                               handler(preferredContentSizeCategory());
                                                           }));
}

}  // namespace ui
