/*
 * Finds the links in a message text, tells which one lies under a character, and decides which
 * addresses may be opened. Matching runs on a QString, so the ranges count UTF-16 units and not
 * bytes of the std::string; an index passed to linkAtIndex must use the same units.
 */
#include "chat_engine_ui/chat_message_components.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cctype>

namespace chat {

// A bare domain needs a slash after it to match. The last character may not be common punctuation,
// so a full stop that ends the sentence stays outside the link.
const char* const kWebLinkPattern =
    "(?i)\\b((?:[a-z][\\w-]+:(?:/{1,3}|[a-z0-9%])|www\\d{0,3}[.]|[a-z0-9.\\-]+[.][a-z]{2,4}/)(?:[^\\s()<>]+|\\(([^\\s()"
    "<>]+|(\\([^\\s()<>]+\\)))*\\))+(?:\\(([^\\s()<>]+|(\\([^\\s()<>]+\\)))*\\)|[^\\s`!()\\[\\]{};:'\".,<>?«»“”‘’]))";
// The id ends at the first character other than a letter, digit or underscore: team_1-x is matched
// as team_1.
const char* const kChatLinkPattern = "(chat://)([a-zA-Z0-9_])+";

namespace {

std::vector<ChatLinkMatch> matches(const QRegularExpression& expression, const QString& text) {
    std::vector<ChatLinkMatch> out;
    auto it = expression.globalMatch(text);
    while (it.hasNext()) {
        auto m = it.next();
        out.push_back(ChatLinkMatch{text::Range{m.capturedStart(), m.capturedLength()}, m.captured().toStdString()});
    }
    return out;
}

}  // namespace

ChatMessageComponents analyzeMessageText(const std::string& text) {
    // Compiled once: every message of every table goes through them.
    static const QRegularExpression web(QString::fromUtf8(kWebLinkPattern), QRegularExpression::CaseInsensitiveOption |
                                                                                QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression chatLink(QString::fromUtf8(kChatLinkPattern),
                                             QRegularExpression::CaseInsensitiveOption);
    ChatMessageComponents components;
    components.text = text;
    QString q = QString::fromStdString(text);
    components.urlsMatches = matches(web, q);
    components.chatLinkMatches = matches(chatLink, q);
    return components;
}

ChatLinkHit linkAtIndex(const ChatMessageComponents& components, long index) {
    ChatLinkHit hit;
    for (const auto& m : components.urlsMatches) {
        if (m.range.contains(index)) {
            hit = ChatLinkHit{ChatLinkKind::URL, m};
            break;
        }
    }
    // Must stay the second loop: it overwrites a web link found above, which is how the chat link
    // wins. With no match in either list, kind stays None.
    for (const auto& m : components.chatLinkMatches) {
        if (m.range.contains(index)) {
            hit = ChatLinkHit{ChatLinkKind::ChatLink, m};
            break;
        }
    }
    return hit;
}

std::optional<std::string> browsableAddress(const std::string& link) {
    std::string trimmed = link;
    auto first = trimmed.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    trimmed = trimmed.substr(first, trimmed.find_last_not_of(" \t\r\n") - first + 1);
    // Lowercased just for the comparisons; the result keeps its case, which can matter in a path.
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return trimmed;
    if (lower.rfind("www", 0) == 0 && lower.find("://") == std::string::npos) return "http://" + trimmed;
    return std::nullopt;
}

}  // namespace chat
