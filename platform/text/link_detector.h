#pragma once
// Finds addresses, e-mail addresses and phone numbers in plain text, for
// read-only text that shows them as links. Any thread.
#include <string>
#include <vector>

#include "platform/text/attributed_string.h"

namespace text {

enum class LinkKind { Address, Email, Phone };

struct DetectedLink {
    Range range;      // UTF-16 units of the text
    std::string url;  // what a tap opens: http(s)://…, mailto:…, tel:…
    LinkKind kind;
    bool operator==(const DetectedLink&) const = default;
};

std::vector<DetectedLink> detectLinks(const std::string& plainText);

// Marks the detected links of the text with their addresses and a colour.
void addDetectedLinks(AttributedString& text, ui::Color linkColor);

// Only http(s), mailto and tel addresses may be opened from a tap on text.
bool isOpenableLink(const std::string& url);

}  // namespace text
