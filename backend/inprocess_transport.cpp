/*
 * Connects cloud clients to an embedded Backend by direct calls, with one link class per service.
 * Database requests enter the engine on the calling thread, and its messages come back through
 * receive(). Account, storage and token calls mostly run as tasks on the global queue and answer
 * through the reply callback, with an error when the back end is offline. The links share one
 * Backend by shared_ptr and let go of it through releaseOnMain(), while running tasks hold
 * references of their own. The factories at the end build the links.
 */
#include "backend/inprocess_transport.h"

#include <algorithm>
#include <atomic>

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/media_origins.h"

namespace backend {

namespace {

using cloud::DatabaseRequest;

// The last reference to a transport may go on one of the back end's own
// threads (a delivery in progress holds one); the back end must not be torn
// down from there.
void releaseOnMain(std::shared_ptr<Backend>& backend) {
    // On another thread the reference moves into an empty task and is dropped when the main queue
    // disposes of that task. On the main thread nothing moves, and the member's own destructor
    // drops it. Since backend may be null afterwards, a destructor must finish its other work with
    // it first.
    if (backend && !pf::isMainThread()) pf::mainQueue().async([b = std::move(backend)] {});
}

// Whom a connection's ID token names, as the accounts service verifies it.
struct VerifiedToken {
    std::optional<std::string> uid;       // nobody without a token
    std::int64_t expiresAtMillis = 0;     // 0: nothing expires
    pf::OptError refused;                 // the token was not accepted
};

// Three outcomes: no token gives an empty uid and no error, a token that fails gives refused and
// an empty uid, a good one gives uid and expiry. Because the first two both lack a uid, callers
// must look at refused to tell them apart.
VerifiedToken verifyToken(BackendServices& services, const std::optional<std::string>& idToken) {
    VerifiedToken v;
    if (!idToken) return v;
    auto claims = services.accounts().verifyIdToken(*idToken);
    if (!claims) {
        v.refused = claims.error;
        return v;
    }
    v.uid = claims->uid;
    // Claims count in seconds, the timer in applyLocked() in milliseconds: 1,700,000,000 becomes
    // 1,700,000,000,000.
    v.expiresAtMillis = claims->expiresAtSeconds * 1000;
    return v;
}

// The back end believes no uid a client names: every connection and every
// SetAuth carries an ID token, which is verified here before the engine hears
// the member it names. When the token runs out before a fresh one comes, the
// connection's grant runs out with it.
class DatabaseLink : public cloud::DatabaseTransport,
                     public DatabaseSession,
                     public std::enable_shared_from_this<DatabaseLink> {
public:
    explicit DatabaseLink(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    ~DatabaseLink() override { releaseOnMain(backend_); }

    std::string databaseUrl() const override { return backend_->options().databaseUrl; }

    // weak_from_this() works only once a shared_ptr owns the link, so this cannot move into the
    // constructor. The receiver is held weakly too: the link does not keep its client alive.
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override {
        receiver_ = std::move(receiver);
        backend_->database().addSession(weak_from_this());
    }

    // A refused token does not fail the connection: it opens with no uid, applyLocked() then
    // revokes its auth, and the caller still gets the connection number. When the engine gives no
    // connection, the clock offset and the token epoch stay as they were.
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        // Held from before the check until the result is applied. Without it, a slow check of an
        // older token could end after that of a newer one and put the older member back.
        std::lock_guard lock(authMutex_);
        VerifiedToken verified = verifyToken(backend_->services(), idToken);
        auto connection = backend_->database().connect(weak_from_this(), verified.uid);
        if (connection) {
            // What the back end's clock reads against ours, learnt with each connection as a served one is.
            clockAhead_ = backend_->serverTimeMillis() - pf::now().millis;
            // The uid went in with connect() above, so setAuthUid() is not needed: hence false.
            applyLocked(*connection, verified, false);
        }
        return connection;
    }

    // Above zero when the back end's clock is ahead: 10,500 there against 10,000 here gives 500.
    // It reads 0 until a connection succeeds, and is atomic because this read does not take
    // authMutex_.
    std::int64_t serverClockAheadMillis() const override { return clockAhead_; }

    // The request comes by value, so its paths and values can be moved into the engine without
    // touching the caller's copy.
    void send(DatabaseRequest r) override {
        auto& engine = backend_->database();
        switch (r.kind) {
            case DatabaseRequest::Kind::Disconnect: engine.disconnect(r.connection); break;
            case DatabaseRequest::Kind::SetAuth: {
                std::lock_guard lock(authMutex_);
                // A request without a token is no error: it verifies to an empty uid, which
                // setAuthUid() then receives, so the connection stops acting for the former
                // member.
                applyLocked(r.connection, verifyToken(backend_->services(), r.idToken), true);
                break;
            }
            case DatabaseRequest::Kind::Listen: {
                // With answerHere set, the engine may put messages into this vector, and they
                // reach the receiver before send() returns. Otherwise it gets a null pointer and
                // the loop has nothing to do.
                std::vector<DatabaseMessage> here;
                engine.listen(r.connection, r.path, r.indexes, r.listenId, r.answerHere ? &here : nullptr);
                for (const auto& m : here) receive(m);
                break;
            }
            case DatabaseRequest::Kind::Unlisten: engine.unlisten(r.connection, r.path); break;
            case DatabaseRequest::Kind::Write: {
                std::vector<DatabaseEngine::WriteOp> ops;
                ops.reserve(r.ops.size());
                for (auto& [path, value] : r.ops) ops.push_back({std::move(path), std::move(value)});
                engine.write(r.connection, r.requestId, std::move(ops), std::move(r.expected), std::nullopt, r.deadline);
                break;
            }
            case DatabaseRequest::Kind::OnDisconnect:
                engine.onDisconnect(r.connection, r.requestId, r.onDisconnect, r.path, std::move(r.value));
                break;
            case DatabaseRequest::Kind::Get: break;  // never asked: queries are not served here
        }
    }

    // Runs on the back end's delivery thread, one message at a time; a listen's first data answered
    // inside listen() comes here on the listening thread instead, from send() above.
    void receive(const DatabaseMessage& m) override {
        // The receiver is locked for the length of the call, so it cannot be destroyed halfway
        // through. Once it is gone, messages are dropped.
        if (auto receiver = receiver_.lock()) receiver->receive(m);
    }

private:
    // Tells the engine whom the connection acts for from now on, and arms the
    // token's expiry. setUid: the connection exists already (SetAuth).
    void applyLocked(std::uint64_t connection, const VerifiedToken& verified, bool setUid) {
        auto& engine = backend_->database();
        // Raised before any early return, so that a refused token or one without expiry also
        // disarms the timer of the token before it. For example, the first token arms a timer with
        // epoch 1; the next raises the count to 2, and the first timer then finds 1 != 2 and does
        // nothing.
        const std::uint64_t epoch = ++authEpoch_;
        // Must come before setAuthUid(): the uid is empty here as well, and the refusal would
        // otherwise pass for a plain sign-out.
        if (verified.refused) return engine.revokeAuth(connection, *verified.refused, true);
        if (setUid) engine.setAuthUid(connection, verified.uid);
        if (!verified.expiresAtMillis) return;
        // An expiry of 5,000 at time 3,500 waits 1,500 ms. A token already past its time gives 0
        // instead of a negative delay, and is revoked as soon as the queue runs the task.
        auto delay = std::max<std::int64_t>(0, verified.expiresAtMillis - pf::now().millis);
        std::weak_ptr<DatabaseLink> weak = weak_from_this();
        // The timer holds the link weakly, so a token with hours left does not keep a closed
        // client's link alive. It runs on the global queue, not under the caller's lock, and so
        // takes authMutex_ itself before it compares epochs.
        pf::after(pf::Millis(delay), pf::globalQueue(), [weak, connection, epoch] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->authMutex_);
                // A fresh token (or another member) came meanwhile.
                if (self->authEpoch_ == epoch)
                    self->backend_->database().revokeAuth(connection, makeAuthError(auth_error::kUserTokenExpired),
                                                          false);
            }
        });
    }

    std::shared_ptr<Backend> backend_;
    std::weak_ptr<cloud::DatabaseReceiver> receiver_;  // set before the first connection, then only read
    std::mutex authMutex_;         // orders token checks with their expiries
    std::uint64_t authEpoch_ = 0;  // one per token taken (under authMutex_)
    std::atomic<std::int64_t> clockAhead_{0};
};

pf::Error authOffline() { return makeAuthError(auth_error::kNetworkError); }

// Flattens the nested account into the client's session. The values go in by position, so their
// order must follow cloud::AuthSession; swapped strings would still compile.
cloud::AuthSession clientSession(const AuthSession& s) {
    return cloud::AuthSession{s.account.uid,     s.account.email,   s.account.emailVerified,
                              s.idToken,         s.expiresAtMillis, s.refreshToken};
}

// Account calls hash passwords (slow): they run on a background queue. Every
// in-process link is the same client to the sign-in throttle (this process):
// a name per link would be one the caller chooses, a fresh one per guess.
class AuthLink : public cloud::AuthTransport {
public:
    explicit AuthLink(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    ~AuthLink() override { releaseOnMain(backend_); }

    void signIn(const std::string& email, const std::string& password, SessionReply reply) override {
        // Email and password are captured by copy: the task may run after the caller's strings are
        // gone.
        run([email, password](AccountService& a) { return a.signIn(email, password, SignInClient::thisProcess()); },
            std::move(reply));
    }
    void signInWithCustomToken(const std::string& token, SessionReply reply) override {
        run([token](AccountService& a) { return a.signInWithCustomToken(token); }, std::move(reply));
    }
    void createUser(const std::string& email, const std::string& password, SessionReply reply) override {
        run([email, password](AccountService& a) { return a.createUser(email, password); }, std::move(reply));
    }
    void refreshSession(const cloud::AuthSession& session, SessionReply reply) override {
        // Of the whole session just the refresh token is used; the uid and the ID token the client
        // holds play no part.
        run([token = session.refreshToken](AccountService& a) { return a.refreshSession(token); }, std::move(reply));
    }
    // Does not go through run(), because the answer is a bare error with no session to convert.
    void sendPasswordReset(const std::string& email, ErrorReply reply) override {
        if (!backend_->isOnline()) return reply(authOffline());
        pf::globalQueue().async([backend = backend_, email, reply = std::move(reply)] {
            reply(backend->services().accounts().sendPasswordReset(email));
        });
    }

private:
    // Shared path of the calls that end in a session. Offline, the reply comes at once on the
    // caller's thread; otherwise it comes from the global queue, so callers must expect both. The
    // task captures the back end and not this, which lets the link be destroyed while the work is
    // still going.
    void run(std::function<Result<AuthSession>(AccountService&)> work, SessionReply reply) {
        if (!backend_->isOnline()) return reply(std::nullopt, authOffline());
        pf::globalQueue().async([backend = backend_, work = std::move(work), reply = std::move(reply)] {
            auto result = work(backend->services().accounts());
            if (!result) return reply(std::nullopt, result.error);
            reply(clientSession(*result), std::nullopt);
        });
    }

    std::shared_ptr<Backend> backend_;
};

pf::Error storageOffline() { return makeStorageError(storage_error::kRetryLimitExceeded); }

// Filled by position like clientSession(): the order must follow cloud::StorageMetadata.
cloud::StorageMetadata clientMetadata(const ObjectMetadata& m) {
    return cloud::StorageMetadata{m.bucket, m.path, m.name, m.contentType, m.size, m.createdMillis, m.updatedMillis};
}

class StorageLink : public cloud::StorageTransport {
public:
    // Its download addresses are on the back end's server: media is fetched from there (media_origins.h).
    explicit StorageLink(std::shared_ptr<Backend> backend)
        : backend_(std::move(backend)), mediaOrigin_(pf::http::allowStorageDownloadsFrom(backend_->services().baseUrl())) {}
    ~StorageLink() override { releaseOnMain(backend_); }

    std::string bucket() const override { return backend_->services().storage().defaultBucket(); }

    // Asks the storage rules first, then begins the upload, appends it in chunks and finishes it,
    // all in one background task; progress, cancelled and, once the task is queued, reply are
    // called from there. data must not be null, and chunkSize must be above 0 for the loop to
    // advance.
    void upload(const std::string& path, const IdToken& idToken, const std::string& contentType,
                std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t chunkSize, Progress progress,
                std::function<bool()> cancelled, MetadataReply reply) override {
        if (!backend_->isOnline()) return reply(std::nullopt, storageOffline());
        pf::globalQueue().async([backend = backend_, path, idToken, contentType, data = std::move(data), chunkSize,
                                 progress = std::move(progress), cancelled = std::move(cancelled),
                                 reply = std::move(reply)] {
            auto uid = backend->services().authorizeStorage(idToken, path, StorageOperation::Write);
            if (!uid) return reply(std::nullopt, uid.error);
            auto& service = backend->services().storage();
            auto total = static_cast<std::int64_t>(data->size());
            auto id = service.beginUpload(service.defaultBucket(), path, contentType, total, *uid);
            if (!id) return reply(std::nullopt, id.error);
            // For failures between beginUpload() and finishUpload(): the begun upload is dropped
            // before the caller hears of the error. The captures are by reference, which holds
            // because fail is called only inside this task.
            auto fail = [&](pf::Error error) {
                service.abortUpload(*id);
                reply(std::nullopt, std::move(error));
            };
            std::int64_t done = 0;
            // Runs at least once, so an empty object still gets one append of 0 bytes and one
            // progress call. With 10 bytes and a chunk size of 4 it appends 4, 4 and 2, and
            // reports 4, 8 and 10.
            do {
                // Looked at before each chunk, so a cancel takes effect at the next chunk
                // boundary; one that comes after the last append no longer stops the upload.
                if (cancelled && cancelled()) return fail(makeStorageError(storage_error::kCancelled));
                if (!backend->isOnline()) return fail(storageOffline());
                std::size_t n = std::min<std::size_t>(chunkSize, static_cast<std::size_t>(total - done));
                if (auto err = service.appendUpload(*id, data->data() + done, n)) return fail(*err);
                done += static_cast<std::int64_t>(n);
                if (progress) progress(done);
            } while (done < total);
            auto meta = service.finishUpload(*id);
            if (!meta) return reply(std::nullopt, meta.error);
            reply(clientMetadata(*meta), std::nullopt);
        });
    }

    void metadata(const std::string& path, const IdToken& idToken, MetadataReply reply) override {
        // The callback takes r as auto& because whenReadable() keeps the reply in a task whose
        // captures are const.
        whenReadable(path, idToken, std::move(reply), [](BackendServices&, const ObjectMetadata& meta, auto& r) {
            r(clientMetadata(meta), std::nullopt);
        });
    }

    // The address carries the download token: handed only to those who may read.
    void downloadUrl(const std::string& path, const IdToken& idToken, UrlReply reply) override {
        whenReadable(path, idToken, std::move(reply), [](BackendServices& s, const ObjectMetadata& meta, auto& r) {
            r(s.downloadUrl(meta), std::nullopt);
        });
    }

    void read(const std::string& path, const IdToken& idToken, std::int64_t maxSize, DataReply reply) override {
        whenReadable(path, idToken, std::move(reply),
                     [maxSize](BackendServices& s, const ObjectMetadata& meta, auto& r) {
                         // The size limit goes along to readObject(), so an object is not first
                         // read whole and then measured here.
                         auto bytes = s.storage().readObject(meta.bucket, meta.path, maxSize);
                         if (!bytes) return r(std::nullopt, bytes.error);
                         r(std::move(*bytes.value), std::nullopt);
                     });
    }

    void remove(const std::string& path, const IdToken& idToken, ErrorReply reply) override {
        if (!backend_->isOnline()) return reply(storageOffline());
        pf::globalQueue().async([backend = backend_, path, idToken, reply = std::move(reply)] {
            // Deleting is asked for as an operation of its own: leave to read or write does not
            // stand in for it here.
            auto allowed = backend->services().authorizeStorage(idToken, path, StorageOperation::Delete);
            if (!allowed) return reply(allowed.error);
            auto& service = backend->services().storage();
            reply(service.deleteObject(service.defaultBucket(), path));
        });
    }

private:
    // On a background queue: work with the stored object when the storage rules
    // let the caller read it; the refusal, the missing object or the outage otherwise.
    template <class Reply, class Work>
    void whenReadable(const std::string& path, const IdToken& idToken, Reply reply, Work work) {
        // Unlike upload() and remove(), the online check is inside the task, so the reply here
        // comes from the queue in each case.
        pf::globalQueue().async([backend = backend_, path, idToken, reply = std::move(reply), work = std::move(work)] {
            if (!backend->isOnline()) return reply(std::nullopt, storageOffline());
            auto& services = backend->services();
            // Asked before the object is looked up: a caller who may not read gets the same
            // refusal whether or not the object exists.
            if (auto allowed = services.authorizeStorage(idToken, path, StorageOperation::Read); !allowed)
                return reply(std::nullopt, allowed.error);
            auto meta = services.storage().metadata(services.storage().defaultBucket(), path);
            if (!meta) return reply(std::nullopt, meta.error);
            work(services, *meta.value, reply);
        });
    }

    std::shared_ptr<Backend> backend_;
    // Must stay declared after backend_: members are initialised in declaration order, and the
    // constructor reads the base URL through backend_.
    pf::http::MediaOriginHandle mediaOrigin_;
};

pf::Error messagingOffline() { return makeMessagingError(messaging_error::kNetwork); }

class MessagingLink : public cloud::MessagingTransport {
public:
    explicit MessagingLink(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    ~MessagingLink() override {
        // The back end may outlive this client (several clients share one): it must not keep calling it.
        if (reconnectListener_) backend_->removeOnlineListener(reconnectListener_);
        releaseOnMain(backend_);
    }

    void setReconnectListener(std::function<void()> listener) override {
        // The former listener is removed first, so a link has one at most and a reconnect is not
        // reported twice. The new one must be callable: it is invoked without a check, and just
        // for changes to online.
        if (reconnectListener_) backend_->removeOnlineListener(reconnectListener_);
        reconnectListener_ = backend_->onOnlineChanged([listener = std::move(listener)](bool online) {
            if (online) listener();
        });
    }

    void registerClient(TokenReply reply) override {
        pf::globalQueue().async([backend = backend_, reply = std::move(reply)] {
            if (!backend->isOnline()) return reply(std::nullopt, messagingOffline());
            reply(backend->services().messaging().registerClient(), std::nullopt);
        });
    }

    void refreshToken(const std::string& token, TokenReply reply) override {
        if (!backend_->isOnline()) return reply(std::nullopt, messagingOffline());
        // The offline case was answered above on the caller's thread; from here on the reply comes
        // from the queue, with the value and the error passed on as the service gave them.
        pf::globalQueue().async([backend = backend_, token, reply = std::move(reply)] {
            auto fresh = backend->services().messaging().refreshToken(token);
            reply(fresh.value, fresh.error);
        });
    }

    void subscribe(const std::string& token, const std::string& topic, ErrorReply reply) override {
        topicOperation(true, token, topic, std::move(reply));
    }
    void unsubscribe(const std::string& token, const std::string& topic, ErrorReply reply) override {
        topicOperation(false, token, topic, std::move(reply));
    }

    void attachReceiver(const std::string& token, MessageReceiver receiver) override {
        // Goes straight to the service on the calling thread, with no online check, so a receiver
        // can be attached or detached during an outage.
        backend_->services().messaging().attachReceiver(token, std::move(receiver));
    }
    void detachReceiver(const std::string& token) override {
        backend_->services().messaging().detachReceiver(token);
    }

private:
    // 0 means no listener is registered; the destructor and setReconnectListener() rely on it.
    std::uint64_t reconnectListener_ = 0;

    void topicOperation(bool subscribe, const std::string& token, const std::string& topic, ErrorReply reply) {
        // The name is checked before the connection, so a bad topic gets the same error online and
        // offline and is not mistaken for something worth retrying.
        if (!isValidTopicName(topic)) return reply(makeMessagingError(messaging_error::kInvalidTopicName));
        if (!backend_->isOnline()) return reply(messagingOffline());
        pf::globalQueue().async([backend = backend_, subscribe, token, topic, reply = std::move(reply)] {
            auto& service = backend->services().messaging();
            reply(subscribe ? service.subscribe(token, topic) : service.unsubscribe(token, topic));
        });
    }

    std::shared_ptr<Backend> backend_;
};

}  // namespace

std::shared_ptr<cloud::DatabaseTransport> inProcessDatabase(std::shared_ptr<Backend> backend) {
    if (!backend) return nullptr;
    // make_shared is required here, not just handy: DatabaseLink calls weak_from_this(), which
    // gives an empty pointer for an object no shared_ptr owns.
    return std::make_shared<DatabaseLink>(std::move(backend));
}

std::shared_ptr<cloud::AuthTransport> inProcessAuth(std::shared_ptr<Backend> backend) {
    if (!backend) return nullptr;
    return std::make_shared<AuthLink>(std::move(backend));
}

std::shared_ptr<cloud::StorageTransport> inProcessStorage(std::shared_ptr<Backend> backend) {
    if (!backend) return nullptr;
    return std::make_shared<StorageLink>(std::move(backend));
}

std::shared_ptr<cloud::MessagingTransport> inProcessMessaging(std::shared_ptr<Backend> backend) {
    if (!backend) return nullptr;
    return std::make_shared<MessagingLink>(std::move(backend));
}

std::string memberIdToken(Backend& backend, const std::string& uid) {
    auto& accounts = backend.services().accounts();
    // Takes the same road as a client with a custom token: one is made for uid and traded at once
    // for a session, whose ID token then passes verifyToken().
    auto session = accounts.signInWithCustomToken(accounts.createCustomToken(uid));
    return session ? session->idToken : std::string();
}

void signInDatabase(Backend& backend, cloud::Database& database, const std::string& uid) {
    // The uid alone would not be enough: the link acts on what the token proves, so both must name
    // the same member.
    database.setAuth(uid, memberIdToken(backend, uid));
}

}  // namespace backend
