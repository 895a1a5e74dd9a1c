#pragma once
// Reading text/event-stream responses: the bytes as they arrive, split into events.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http {

struct ServerSentEvent {
    std::string event = "message";  // the "event:" field, "message" when none
    std::string data;               // the "data:" lines joined by "\n"
    std::optional<std::string> id;  // the "id:" field of this event, when it had one
};

// Splits a stream into events. Lines end with LF, CRLF or CR (also across chunks); a blank line ends an
// event; lines beginning with ':' are comments; an event without data is dropped, as browsers do.
class EventStreamParser {
public:
    using Handler = std::function<void(const ServerSentEvent&)>;
    // Parses the chunk, calling handler for every event it completes. False (and nothing parsed any more)
    // once the pending bytes exceed maxPendingBytes without a line end: a stream that never ends a line
    // is not buffered without bound.
    bool feed(std::string_view chunk, const Handler& handler);

    std::size_t maxPendingBytes = 16 * 1024 * 1024;

private:
    void line(std::string_view text, const Handler& handler);

    std::string pending_;
    bool skipLineFeed_ = false;  // the last chunk ended with CR: a leading LF belongs to it
    bool failed_ = false;
    ServerSentEvent current_;
    bool hasData_ = false;
};

}  // namespace pf::http
