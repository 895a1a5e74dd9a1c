/*
 * Keeps one registration token for a messaging client and routes topic operations and incoming
 * messages through it. open() starts a registration, setToken() installs the result, attaches the
 * receiver, tells the delegate and then releases the topic operations that were waiting. The mutex
 * guards the token, delegate and queue, and is released before calls to the transport or delegate.
 * Callbacks from the transport hop to the main queue before they reach the delegate or a
 * completion.
 */
#include "platform/cloud/messaging.h"

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace cloud {

namespace {

pf::Error noToken() {
    return pf::Error{kMessagingErrorDomain, messaging_error::kNetwork, "The messaging service cannot be reached."};
}

}  // namespace

pf::Error makeMessagingError(std::int64_t code) {
    const char* text = "An unknown error occurred.";
    switch (code) {
        case messaging_error::kAuthentication: text = "The registration token is not valid."; break;
        case messaging_error::kNetwork: text = "The messaging service cannot be reached."; break;
        case messaging_error::kInvalidRequest: text = "The request is invalid."; break;
        case messaging_error::kInvalidTopicName: text = "Invalid topic name."; break;
        default: break;
    }
    // A code not listed above keeps its number and gets the unknown-error text.
    return pf::Error{kMessagingErrorDomain, code, text};
}

void MessagingDelegate::didReceiveMessage(Messaging&, const pf::Json& payload) {
    pf::logLine("Messaging: received message " + payload.value("gcm.message_id", std::string()));
}

std::shared_ptr<Messaging> Messaging::open(std::shared_ptr<MessagingTransport> transport) {
    if (!transport) return nullptr;
    // The constructor is private, which rules out make_shared. A shared_ptr must own the object
    // before fetchToken() calls weak_from_this().
    std::shared_ptr<Messaging> m(new Messaging(std::move(transport)));
    std::weak_ptr<Messaging> weak = m;
    // The listener holds a weak pointer because this object owns the transport; a strong one could
    // keep both alive in a cycle.
    m->transport_->setReconnectListener([weak] {
        auto self = weak.lock();
        if (!self) return;
        bool needToken;
        {
            std::lock_guard lock(self->mutex_);
            needToken = !self->token_;
        }
        // Called after the lock is released, since fetchToken() takes the same non-recursive
        // mutex.
        if (needToken) self->fetchToken();
    });
    m->fetchToken();
    return m;
}

Messaging::~Messaging() {
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = token_;
    }
    if (token) transport_->detachReceiver(*token);
}
void Messaging::setDelegate(std::weak_ptr<MessagingDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}
std::shared_ptr<MessagingDelegate> Messaging::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::optional<std::string> Messaging::FCMToken() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void Messaging::setAPNSToken(std::vector<std::uint8_t> token) {
    std::lock_guard lock(mutex_);
    apnsToken_ = std::move(token);
}

std::vector<std::uint8_t> Messaging::APNSToken() const {
    std::lock_guard lock(mutex_);
    return apnsToken_;
}

void Messaging::fetchToken() {
    {
        std::lock_guard lock(mutex_);
        // Allows one registration at a time and none once a token exists, so repeated calls are
        // harmless.
        if (fetching_ || token_) return;
        fetching_ = true;
    }
    std::weak_ptr<Messaging> weak = weak_from_this();
    transport_->registerClient([weak](std::optional<std::string> token, pf::OptError) {
        auto self = weak.lock();
        if (!self) return;
        if (!token) {
            std::lock_guard lock(self->mutex_);
            // Operations in waitingForToken_ stay queued for the next attempt.
            self->fetching_ = false;  // tried again when the back end is back
            return;
        }
        // fetching_ stays true until setToken() runs, so no second registration starts in between.
        pf::mainQueue().async([weak, token = *token] {
            if (auto alive = weak.lock()) alive->setToken(token);
        });
    });
}

// Used for the first token and for a refreshed one; only the latter has an old receiver to detach.
void Messaging::setToken(const std::string& token) {
    std::weak_ptr<Messaging> weak = weak_from_this();
    std::optional<std::string> old;
    std::vector<std::function<void()>> waiting;
    std::shared_ptr<MessagingDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        old = token_;
        token_ = token;
        fetching_ = false;
        // Taken in the same locked step that sets the token, so an operation either is in this
        // batch or already sees the new token.
        waiting.swap(waitingForToken_);
        delegate = delegate_.lock();
    }
    if (old) transport_->detachReceiver(*old);
    transport_->attachReceiver(token, [weak](const pf::Json& payload) {
        pf::mainQueue().async([weak, payload] {
            if (auto self = weak.lock()) self->deliver(payload);
        });
    });
    if (delegate) delegate->didReceiveRegistrationToken(*this, token);
    // Runs outside the lock because each operation enters runTopicOperation() again, which locks
    // mutex_.
    for (auto& op : waiting) op();
}

void Messaging::deliver(const pf::Json& payload) {
    // The strong pointer keeps the delegate alive through the call, even if its owner lets go
    // meanwhile.
    std::shared_ptr<MessagingDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (delegate) {
        delegate->didReceiveMessage(*this, payload);
    } else {
        // With no living delegate, a temporary base object supplies the default logging.
        MessagingDelegate().didReceiveMessage(*this, payload);
    }
}

void Messaging::runTopicOperation(bool subscribe, const std::string& topic, ErrorCompletion completion) {
    // Moves the transport's answer to the main queue, whatever thread it arrives on.
    auto reply = [completion](pf::OptError error) {
        pf::mainQueue().async([completion, error] {
            if (completion) completion(error);
        });
    };
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = token_;
        if (!token) {
            // Runs once the token arrives.
            std::weak_ptr<Messaging> weak = weak_from_this();
            // Queued under the same lock as the token check. Otherwise setToken() could empty the
            // queue in between and leave this operation stranded.
            waitingForToken_.push_back([weak, subscribe, topic, completion] {
                if (auto self = weak.lock()) self->runTopicOperation(subscribe, topic, completion);
            });
        }
    }
    if (!token) {
        // Returns at once if a registration is already under way; that one will release the queued
        // operation.
        fetchToken();
        return;
    }
    if (subscribe) {
        transport_->subscribe(*token, topic, std::move(reply));
    } else {
        transport_->unsubscribe(*token, topic, std::move(reply));
    }
}

void Messaging::subscribeToTopic(const std::string& topic, ErrorCompletion completion) {
    runTopicOperation(true, topic, std::move(completion));
}

void Messaging::unsubscribeFromTopic(const std::string& topic, ErrorCompletion completion) {
    runTopicOperation(false, topic, std::move(completion));
}

// Unlike topic operations, a refresh without a token does not wait: its completion gets the
// network error.
void Messaging::refreshToken(ErrorCompletion completion) {
    auto token = FCMToken();
    if (!token) {
        pf::mainQueue().async([completion] {
            if (completion) completion(noToken());
        });
        return;
    }
    std::weak_ptr<Messaging> weak = weak_from_this();
    transport_->refreshToken(*token, [weak, completion](std::optional<std::string> fresh, pf::OptError error) {
        pf::mainQueue().async([weak, fresh, error, completion] {
            // The new token is installed before the completion runs, so FCMToken() already returns
            // it there. Without a fresh token the old one stays in use.
            if (fresh) {
                if (auto self = weak.lock()) self->setToken(*fresh);
            }
            if (completion) completion(error);
        });
    });
}

}  // namespace cloud
