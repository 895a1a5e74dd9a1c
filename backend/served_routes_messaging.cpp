// Push topics for clients on other devices: registration tokens, topic
// subscriptions and the stream of topic messages. Hosted messaging has no
// client pull protocol, so these routes are this back end's own (see
// docs/served_routes.md). Everything a caller can grow is bounded: tokens per
// client and hour, topics per token, one stream per token (a new one ends the
// old), a stream's queue (the served server closes a stream whose client
// does not read), and streams per address (a stream of no signed-in member is a
// stranger's) or per account.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "backend/account_service.h"
#include "backend/hourly_budget.h"
#include "backend/messaging_service.h"
#include "backend/served_limits.h"
#include "backend/served_routes_wire.h"
#include "platform/foundation/date.h"

namespace backend {

namespace {

// {"error":{"code":<status>,"message":"<text>","status":"<NAME>"}}
HttpResponse messagingErrorResponse(const pf::Error& error) {
    int status = 400;
    const char* name = "INVALID_ARGUMENT";
    switch (error.code) {
        case messaging_error::kAuthentication: status = 404, name = "UNREGISTERED"; break;
        case messaging_error::kInvalidTopicName: name = "INVALID_TOPIC_NAME"; break;
        case messaging_error::kInvalidRequest: break;
        default: status = 500, name = "INTERNAL"; break;
    }
    return HttpResponse::json(status, {{"error", {{"code", status}, {"message", error.description}, {"status", name}}}});
}

HttpResponse messagingRefusal(int status, const char* name, const std::string& message) {
    return HttpResponse::json(status, {{"error", {{"code", status}, {"message", message}, {"status", name}}}});
}

}  // namespace

// The open message streams by token. Lock order: this, then the messaging service.
class MessagingStreams : public std::enable_shared_from_this<MessagingStreams> {
public:
    MessagingStreams(MessagingService& messaging, const AccountService& accounts)
        : messaging_(messaging), accounts_(accounts) {}

    HttpResponse open(const HttpRequest& request, const std::shared_ptr<EventStream>& stream) {
        std::string token = request.param("token");
        if (token.empty() || !messaging_.isRegistered(token))
            return messagingErrorResponse(makeMessagingError(messaging_error::kAuthentication));
        // Registrations need no account, and tokens last: a stream whose request shows no member's ID
        // token is a stranger's (capped per address, the first to close when the server is full);
        // one that shows hers is her account's.
        RouteCaller caller = routeCaller(accounts_, request);
        if (caller.refusal) return *caller.refusal;
        if (caller.uid)
            stream->setMember(*caller.uid);
        else
            stream->setStranger(true);
        auto slot = std::make_shared<Slot>(Slot{stream, token});
        std::shared_ptr<Slot> replaced;
        {
            std::lock_guard lock(mutex_);
            auto& current = byToken_[token];
            replaced = std::move(current);
            current = slot;
            std::weak_ptr<Slot> weakSlot = slot;
            messaging_.attachReceiver(token, [weakSlot](const pf::Json& payload) {
                if (auto live = weakSlot.lock())
                    live->stream->send("message", payload.dump(-1, ' ', false, pf::Json::error_handler_t::replace));
            });
        }
        if (replaced) replaced->stream->close();
        std::weak_ptr<MessagingStreams> weakSelf = weak_from_this();
        std::weak_ptr<Slot> weakSlot = slot;
        stream->onClose([weakSelf, weakSlot] {
            auto self = weakSelf.lock();
            auto ended = weakSlot.lock();
            if (self && ended) self->closed(ended);
        });
        return HttpResponse{};
    }

    // Replaces a token; its stream, if any, follows it (the service moves its receiver). Under the
    // registry's lock, so a stream closing meanwhile finds its receiver under the token it is kept by.
    Result<std::string> refresh(const std::string& oldToken) {
        std::lock_guard lock(mutex_);
        auto fresh = messaging_.refreshToken(oldToken);
        if (!fresh) return fresh;
        auto it = byToken_.find(oldToken);
        if (it != byToken_.end()) {
            it->second->token = *fresh.value;
            byToken_[*fresh.value] = std::move(it->second);
            byToken_.erase(oldToken);
        }
        return fresh;
    }

private:
    struct Slot {
        std::shared_ptr<EventStream> stream;
        std::string token;  // under the registry's mutex
    };

    void closed(const std::shared_ptr<Slot>& slot) {
        std::lock_guard lock(mutex_);
        auto it = byToken_.find(slot->token);
        if (it == byToken_.end() || it->second != slot) return;  // replaced by a newer stream
        byToken_.erase(it);
        messaging_.detachReceiver(slot->token);
    }

    MessagingService& messaging_;
    const AccountService& accounts_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> byToken_;
};

std::shared_ptr<MessagingStreams> makeMessagingStreams(MessagingService& messaging, const AccountService& accounts) {
    return std::make_shared<MessagingStreams>(messaging, accounts);
}

EventStreamHandler messagingStreamHandlerOf(const std::shared_ptr<MessagingStreams>& streams) {
    return [streams](const HttpRequest& request, const std::shared_ptr<EventStream>& stream) {
        return streams->open(request, stream);
    };
}

void attachMessagingRoutes(HttpServer& server, MessagingService& messaging,
                           const std::shared_ptr<MessagingStreams>& streams, const ServedRouteLimits& limits) {
    auto budget = std::make_shared<HourlyBudget>(limits.maxRegistrationsPerClientPerHour);
    std::size_t maxTopics = limits.maxTopicsPerToken;
    server.addRoute("POST", "/v1/messaging/register", [&messaging, budget](const HttpRequest& request) {
        // A client is what the sign-in throttle counts: the peer address, an IPv6 peer by its /64.
        const std::string& peer = request.remoteAddress;
        if (!budget->take(SignInClient::peer(peer.empty() ? "unknown" : peer).key()))
            return messagingRefusal(429, "QUOTA_EXCEEDED", "Too many registrations from this client.");
        return HttpResponse::json(200, {{"token", messaging.registerClient()}});
    });
    server.addRoute("POST", "/v1/messaging/refresh", [streams](const HttpRequest& request) {
        auto body = jsonObjectBody(request);
        bool wrongType = false;
        auto token = body ? textField(*body, "token", &wrongType) : std::nullopt;
        if (!body || wrongType || !token)
            return messagingErrorResponse(makeMessagingError(messaging_error::kInvalidRequest));
        auto fresh = streams->refresh(*token);
        if (!fresh) return messagingErrorResponse(*fresh.error);
        return HttpResponse::json(200, {{"token", *fresh.value}});
    });
    for (bool subscribe : {true, false}) {
        server.addRoute("POST", subscribe ? "/v1/messaging/subscribe" : "/v1/messaging/unsubscribe",
                        [&messaging, subscribe, maxTopics](const HttpRequest& request) {
                            auto body = jsonObjectBody(request);
                            bool wrongType = false;
                            auto token = body ? textField(*body, "token", &wrongType) : std::nullopt;
                            auto topic = body ? textField(*body, "topic", &wrongType) : std::nullopt;
                            if (!body || wrongType || !token || !topic)
                                return messagingErrorResponse(makeMessagingError(messaging_error::kInvalidRequest));
                            if (!isValidTopicName(*topic))
                                return messagingErrorResponse(makeMessagingError(messaging_error::kInvalidTopicName));
                            if (subscribe && messaging.isRegistered(*token) &&
                                messaging.topicsOf(*token).size() >= maxTopics) {
                                return messagingRefusal(400, "TOO_MANY_TOPICS",
                                                        "The token is subscribed to too many topics.");
                            }
                            auto error = subscribe ? messaging.subscribe(*token, *topic)
                                                   : messaging.unsubscribe(*token, *topic);
                            if (error) return messagingErrorResponse(*error);
                            return HttpResponse::json(200, pf::Json::object());
                        });
    }
}

}  // namespace backend
