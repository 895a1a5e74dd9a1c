/*
 * Cuts a byte stream into lines and collects their fields into an event, which a blank line hands
 * over. An unfinished line waits in pending_ and an unfinished event in current_, so chunks may
 * break anywhere.
 */
#include "platform/http/event_stream.h"

namespace pf::http {

bool EventStreamParser::feed(std::string_view chunk, const Handler& handler) {
    if (failed_) return false;
    for (char c : chunk) {
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            line(pending_, handler);
            pending_.clear();
            // The LF of a CRLF pair must not count as a line of its own: that blank line would end
            // the event early.
            skipLineFeed_ = c == '\r';
            continue;
        }
        pending_.push_back(c);
        if (pending_.size() > maxPendingBytes) {
            failed_ = true;
            pending_.clear();
            return false;
        }
    }
    return true;
}

void EventStreamParser::line(std::string_view text, const Handler& handler) {
    if (text.empty()) {
        if (hasData_ && handler) handler(current_);
        current_ = ServerSentEvent{};
        hasData_ = false;
        return;
    }
    if (text.front() == ':') return;
    auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // Only one space goes, so two spaces after the colon leave one in the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "data") {
        // The flag decides, not the text, so an empty first line counts: "data:" then "data: b"
        // gives "\nb".
        if (hasData_) current_.data.push_back('\n');
        current_.data.append(value);
        hasData_ = true;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
    }
}

}  // namespace pf::http
