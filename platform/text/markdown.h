#pragma once
// A small markdown subset turned into attributes: **bold**, *italic* or
// _italic_, `code` and [text](address). The markers are removed from the text.
// Any thread.
#include "platform/text/attributed_string.h"

namespace text {

class MarkdownParser {
public:
    ui::Color linkTextColor = ui::Color::systemBlue();
    std::string codeFontFamily = "monospace";

    // Applies the markup in place; answers whether the text changed. A link
    // whose address may not be opened from text keeps its brackets, unlinked.
    bool parseText(AttributedString& text) const;
};

}  // namespace text
