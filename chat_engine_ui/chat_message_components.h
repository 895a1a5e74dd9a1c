#pragma once
// The parsed text of one message: its web links and chat links ("chat://id")
// with their ranges in UTF-16 code units, found once per message; the link
// under a character; and the one kind of address the mini browser opens.
#include <optional>
#include <string>
#include <vector>

#include "platform/text/attributed_string.h"

namespace chat {

// The two expressions, as written (both matched case-insensitively over the whole text).
extern const char* const kWebLinkPattern;
extern const char* const kChatLinkPattern;

struct ChatLinkMatch {
    text::Range range;  // UTF-16 code units
    std::string link;   // the matched characters, unchanged
};

struct ChatMessageComponents {
    std::string text;
    std::vector<ChatLinkMatch> urlsMatches;
    std::vector<ChatLinkMatch> chatLinkMatches;
};

ChatMessageComponents analyzeMessageText(const std::string& text);

enum class ChatLinkKind { None, URL, ChatLink };
struct ChatLinkHit {
    ChatLinkKind kind = ChatLinkKind::None;
    ChatLinkMatch match;
};
// The link holding the character index; a chat link wins over the web link it also matches.
ChatLinkHit linkAtIndex(const ChatMessageComponents& components, long index);

// What the mini browser loads for a link: http and https addresses as they are, a bare "www." address
// with "http://" before it; nothing for any other scheme (mail, files, scripts, custom schemes).
std::optional<std::string> browsableAddress(const std::string& link);

}  // namespace chat
