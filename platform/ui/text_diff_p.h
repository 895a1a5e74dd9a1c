#pragma once
// The edit that turned one text into another (implementation only): the
// changed range of the old text, in UTF-16 units, and what replaced it.
// `cursor` is the cursor position after the edit; it settles which copy of a
// repeated character was typed.
#include <QString>
#include <algorithm>

#include "platform/ui/text_field.h"

namespace ui::detail {

struct TextEdit {
    TextRange range;
    QString replacement;
};

inline TextEdit diffTexts(const QString& before, const QString& after, qsizetype cursor) {
    qsizetype maxCommon = std::min(before.size(), after.size());
    qsizetype suffix = 0;
    while (suffix < maxCommon && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
    if (cursor >= 0 && cursor <= after.size()) suffix = std::min(suffix, after.size() - cursor);
    qsizetype prefix = 0;
    while (prefix < maxCommon - suffix && before[prefix] == after[prefix]) ++prefix;
    // Never split a surrogate pair.
    if (prefix > 0 && prefix < before.size() && before[prefix].isLowSurrogate()) --prefix;
    if (suffix > 0 && before[before.size() - suffix].isLowSurrogate()) --suffix;
    TextEdit edit;
    edit.range = TextRange{std::size_t(prefix), std::size_t(before.size() - prefix - suffix)};
    edit.replacement = after.mid(prefix, after.size() - prefix - suffix);
    return edit;
}

}  // namespace ui::detail
