#pragma once
// One open text/event-stream response of the served back end. Routes that
// stream (database listens, push topics) get one of these and keep it as long
// as they have events for it; the server writes the events in order.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/http_server.h"

namespace backend {

class EventStream {
public:
    virtual ~EventStream() = default;
    // Queues "event: <event>\n[id: <id>\n]data: <data>\n\n" (data holds no newline). False once the
    // stream is closed; a client that does not read until its bound of queued bytes is passed is closed.
    virtual bool send(std::string_view event, std::string_view data, std::string_view id = {}) = 0;
    // Ends the stream after what is queued.
    virtual void close() = 0;
    virtual bool closed() const = 0;
    // Called once, on any thread, when the stream ends for any reason (the client went, close(),
    // the server stops). Set before the handler returns; called at once when already closed.
    virtual void onClose(std::function<void()> callback) = 0;
};

// Answers a streaming request: a refusal (status set, not 200) ends it with that response; otherwise
// the stream opens with 200 and the handler keeps the stream it was given.
using EventStreamHandler =
    std::function<HttpResponse(const HttpRequest& request, const std::shared_ptr<EventStream>& stream)>;

}  // namespace backend
