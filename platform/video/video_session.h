#pragma once
// A video session on the back end's video hub: connect with a token, publish
// the member's camera, subscribe to the other members' streams. Every
// operation runs on the main thread and reports a problem at once (the
// returned error) or later through the listeners, whose callbacks all arrive
// on the main queue.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/video/video_publisher.h"
#include "platform/video/video_subscriber.h"
#include "platform/video/video_types.h"

namespace pf::video {

class Session;

class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void sessionDidConnect(Session& session) = 0;
    // After disconnect(), a dropped link or the hub going offline.
    virtual void sessionDidDisconnect(Session& session) = 0;
    // Connecting failed: the hub cannot be reached, or it refused the key, session or token.
    virtual void sessionDidFail(Session& session, const pf::Error& error) = 0;
    // Another member's stream: announced once, also for streams published before connecting.
    virtual void streamCreated(Session& session, const std::shared_ptr<Stream>& stream) = 0;
    virtual void streamDestroyed(Session& session, const std::shared_ptr<Stream>& stream) = 0;
    virtual void streamChanged(Session& session, const std::shared_ptr<Stream>& stream) {}
};

// Where the hub is and the service key it wants: configuration (the back
// end's published constants), never built into the code.
struct HubConfig {
    std::string address;  // "ws://127.0.0.1:<port>", or wss:// for a served back end
    std::string apiKey;
    // PEM authority a wss hub's certificate is checked against; empty: the one registered for the hub's
    // server (platform/http/trust.h), else the system's.
    std::string caFile;
};

class Session {
public:
    enum class State { Idle, Connecting, Connected, Disconnected };

    // The listener must outlive the session.
    Session(HubConfig hub, std::string sessionId, SessionListener* listener);
    // Leaves without callbacks.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pf::OptError connect(const std::string& token);
    pf::OptError publish(Publisher& publisher);
    pf::OptError unpublish(Publisher& publisher);
    pf::OptError subscribe(Subscriber& subscriber);
    pf::OptError unsubscribe(Subscriber& subscriber);
    // Ends the connection; sessionDidDisconnect follows. Nothing to do when not connected.
    pf::OptError disconnect();

    State state() const;
    const std::string& sessionId() const { return sessionId_; }
    // The member the token was issued for, once connected.
    std::string memberId() const;
    // The other members' streams, in order of announcement.
    std::vector<std::shared_ptr<Stream>> streams() const;

private:
    std::string sessionId_;
    std::shared_ptr<SessionCore> core_;
};

}  // namespace pf::video
