#pragma once
// One open text/event-stream response of the served back end. Routes that
// stream (database listens, push topics) get one of these and keep it as long
// as they have events for it; the server writes the events in order.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/http_server.h"

namespace backend {

// One event as it goes on the wire: "event: <event>\n[id: <id>\n]data: <data>\n\n" (data holds no
// newline). Made once and shared by every stream that sends the same event, so a change heard by a
// thousand listeners is formatted once and its bytes are never copied per stream.
class EventFrame {
public:
    EventFrame(std::string_view event, std::string_view data, std::string_view id = {}) {
        wire_.reserve(event.size() + data.size() + id.size() + 20);
        wire_ += "event: ";
        wire_ += event;
        eventEnd_ = wire_.size();
        wire_ += '\n';
        if (!id.empty()) {
            wire_ += "id: ";
            idStart_ = wire_.size();
            wire_ += id;
            idEnd_ = wire_.size();
            wire_ += '\n';
        }
        wire_ += "data: ";
        dataStart_ = wire_.size();
        wire_ += data;
        wire_ += "\n\n";
    }
    EventFrame(const EventFrame&) = delete;
    EventFrame& operator=(const EventFrame&) = delete;

    const std::string& wire() const { return wire_; }
    std::string_view event() const { return std::string_view(wire_).substr(7, eventEnd_ - 7); }
    std::string_view id() const { return std::string_view(wire_).substr(idStart_, idEnd_ - idStart_); }
    std::string_view data() const { return std::string_view(wire_).substr(dataStart_, wire_.size() - 2 - dataStart_); }

private:
    std::string wire_;
    std::size_t eventEnd_ = 0, idStart_ = 0, idEnd_ = 0, dataStart_ = 0;
};
using SharedEventFrame = std::shared_ptr<const EventFrame>;

inline SharedEventFrame makeEventFrame(std::string_view event, std::string_view data, std::string_view id = {}) {
    return std::make_shared<const EventFrame>(event, data, id);
}

class EventStream {
public:
    virtual ~EventStream() = default;
    // Queues "event: <event>\n[id: <id>\n]data: <data>\n\n" (data holds no newline). False once the
    // stream is closed; a client that does not read until its bound of queued bytes is passed is closed.
    virtual bool send(std::string_view event, std::string_view data, std::string_view id = {}) = 0;
    // The same for an event already formatted, whose bytes the stream keeps instead of copying.
    virtual bool sendFrame(const SharedEventFrame& frame) { return send(frame->event(), frame->data(), frame->id()); }
    // Ends the stream after what is queued.
    virtual void close() = 0;
    // Ends the stream now, dropping what is queued: its client does not take it.
    virtual void abort() { close(); }
    virtual bool closed() const = 0;
    // Called once, on any thread, when the stream ends for any reason (the client went, close(),
    // the server stops). Set before the handler returns; called at once when already closed.
    virtual void onClose(std::function<void()> callback) = 0;
    // true, before the handler returns: the request that opened it showed no member's valid ID token.
    // Such streams are capped per address, and are the first to close when the server is full (after
    // connections that never sent a request). false, later: a member's token was shown for it since.
    // A push stream whose request showed no member's token is a stranger's too.
    virtual void setStranger(bool) {}
    // The member whose valid ID token the stream's request showed (before the handler returns), or
    // was shown for it since (a session a member registered an on-disconnect write on). A member's
    // streams are capped per account, whatever the addresses they come from: later, false when she
    // holds as many as she may (the stream stays as it was) or the stream has ended.
    virtual bool setMember(const std::string&) { return true; }
    // Called on the I/O thread each time all that was sent so far has been written (so a large answer can go
    // in pieces, each as the last has left, never past the bound of queued bytes). Set before the handler
    // returns; an empty one (from any thread, the callback itself too) once it is needed no more.
    virtual void onDrained(std::function<void()>) {}
    // What the route holds for the stream to send later (a listen's changes behind its first data), from any
    // thread: its bytes in all and the largest event among them. Counted with the stream's queue in its
    // member's bound of unsent bytes, which may close the stream.
    virtual void holdBehind(std::size_t /*bytes*/, std::size_t /*largest*/) {}
};

// Answers a streaming request: a refusal (status set, not 200) ends it with that response; otherwise
// the stream opens with 200 and the handler keeps the stream it was given.
using EventStreamHandler =
    std::function<HttpResponse(const HttpRequest& request, const std::shared_ptr<EventStream>& stream)>;

}  // namespace backend
