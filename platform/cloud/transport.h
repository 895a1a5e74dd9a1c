#pragma once
// How the cloud clients reach a back end. Each client is given its own
// transport when it is opened; the in-process one (backend/inprocess_transport.h)
// talks to an embedded back end in this process, another one may talk to a
// hosted service. The clients never see what is behind it.
//
// Replies and incoming messages may arrive on any thread; the clients move
// them to the main queue themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/tree/node.h"
#include "platform/tree/path.h"

namespace cloud {

// ---- realtime database ----------------------------------------------------------

enum class OnDisconnectKind { Set, Update, Cancel };

// What a listen may ask the back end to send of its location's children: the ordering, bounds and limit of
// the one query the client shows there. The back end may send more (the whole location); never less.
struct ListenQuery {
    pf::tree::OrderSpec order;
    std::optional<pf::Json> startAt, startAfter, endAt, endBefore;
    // Among the children whose value equals a bound, the key the bound starts from or ends at.
    std::optional<std::string> startKey, endKey;
    std::optional<std::size_t> limitToFirst, limitToLast;
    bool operator==(const ListenQuery&) const = default;
};

// A message from a database client to the back end, on one connection.
struct DatabaseRequest {
    enum class Kind {
        Disconnect,    // ends the connection: its listens stop, its on-disconnect writes run
        SetAuth,       // idToken: the member's ID token from now on (none: signed out)
        Listen,        // path, indexes: send the data at path and every change to it
        Unlisten,      // path, listenId (0: every listen of the path)
        Write,         // requestId, ops (one write); with expected: compare-and-set of ops[0]
        OnDisconnect,  // requestId, onDisconnect, path, value
        Get,           // requestId, path, query: the back end's data there once (servesQueries() only)
    };
    Kind kind = Kind::Write;
    std::uint64_t connection = 0;
    std::uint64_t requestId = 0;
    pf::tree::Path path;
    std::vector<pf::tree::OrderSpec> indexes;
    std::vector<std::pair<pf::tree::Path, pf::Json>> ops;
    std::optional<pf::Json> expected;
    OnDisconnectKind onDisconnect = OnDisconnectKind::Set;
    pf::Json value;
    std::optional<std::string> idToken;
    // Listen: the client's number for this listen, echoed in what its stream brings.
    std::uint64_t listenId = 0;
    // Listen: only what this query shows is wanted (see DatabaseTransport::servesQueries).
    std::optional<ListenQuery> query;
    // Listen: a back end in this process may give the receiver the listen's first data within this call (on
    // the caller's thread) when nothing it sent the receiver earlier is still on its way. Only a caller that
    // holds what orders its receiver's messages until this call returns asks so; a transport that sends the
    // request later clears it.
    bool answerHere = false;
    // Write: the client gives it up then (and has failed it): not to be sent later, nor waited for.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A message from the back end to one database client.
struct DatabaseServerMessage {
    enum class Kind {
        Data,                // changes (path, new node) of one write, or a listen's first data
        ListenRevoked,       // path: the listen was refused or revoked; error says why
        WriteResult,         // requestId: the write is durable (no error) or refused
        OnDisconnectResult,  // requestId: the on-disconnect registration was accepted or refused
        ConnectionLost,      // the back end closed the connection
        BackendAvailable,    // the back end can be reached again (connection 0)
        AuthRevoked,         // error: the connection's ID token was refused or has expired
        GetResult,           // requestId: current holds what a Get asked for, or error says why not
    };
    Kind kind = Kind::Data;
    std::uint64_t connection = 0;
    std::vector<std::pair<pf::tree::Path, pf::tree::NodePtr>> changes;
    std::optional<pf::tree::Path> listenComplete;
    // Data that a listen's own stream carried (each listen may reach the client
    // on its own, out of step with the others): that listen and the commit the
    // change reports (0: not known; the client then applies it as it comes).
    std::optional<pf::tree::Path> listen;
    std::uint64_t seq = 0;
    // Data of a listen's own stream, ListenRevoked: the number the Listen request
    // gave (0: not known). A message of a listen the client has since ended or
    // asked for again must not count for the listens it holds now.
    std::uint64_t listenId = 0;
    pf::tree::Path path;
    std::uint64_t requestId = 0;
    pf::OptError error;
    bool stale = false;         // WriteResult of a compare-and-set that found another value
    pf::tree::NodePtr current;  // ... that value; GetResult: the data asked for
};

// The database client's side: hears the back end's messages one at a time,
// in order. It may call its transport from receive().
class DatabaseReceiver {
public:
    virtual ~DatabaseReceiver() = default;
    virtual void receive(const DatabaseServerMessage& message) = 0;
};

class DatabaseTransport {
public:
    virtual ~DatabaseTransport() = default;
    // Base of the text form of references ("https://host").
    virtual std::string databaseUrl() const = 0;
    // Called once, before connect; held weakly.
    virtual void setReceiver(std::weak_ptr<DatabaseReceiver> receiver) = 0;
    // A new connection, or nothing while the back end cannot be reached (the
    // receiver hears BackendAvailable when it can again).
    //
    // The back end never takes a member's word for who it is: it verifies the
    // ID token (here and with every SetAuth) and its rules see the token's
    // uid. A token it does not accept (bad, expired, revoked) is not taken as
    // signed out: the connection hears AuthRevoked, reads and writes nothing
    // (its listens are revoked with permission denied) until the next SetAuth.
    // When an accepted token expires without a fresh one, the connection hears
    // AuthRevoked and acts for nobody: the listens that needed the member are
    // revoked.
    virtual std::optional<std::uint64_t> connect(std::optional<std::string> idToken) = 0;
    virtual void send(DatabaseRequest request) = 0;
    // Whether a listen's query is sent to the back end, whose data for it is then the query's window only.
    // The in-process back end shares its memory with the client and sends whole locations.
    virtual bool servesQueries() const { return false; }
    // How far the back end's clock reads ahead of this device's, as last learnt (0: not known, or the same
    // clock).
    virtual std::int64_t serverClockAheadMillis() const { return 0; }
};

// ---- authentication ---------------------------------------------------------------

// A signed-in account with its ID token and the refresh token that renews it.
struct AuthSession {
    std::string uid;
    std::string email;
    bool emailVerified = false;
    std::string idToken;
    std::int64_t expiresAtMillis = 0;
    std::string refreshToken;
};

class AuthTransport {
public:
    using SessionReply = std::function<void(std::optional<AuthSession> session, pf::OptError error)>;
    using ErrorReply = std::function<void(pf::OptError error)>;

    virtual ~AuthTransport() = default;
    virtual void signIn(const std::string& email, const std::string& password, SessionReply reply) = 0;
    virtual void signInWithCustomToken(const std::string& token, SessionReply reply) = 0;
    // Creates the account and signs it in.
    virtual void createUser(const std::string& email, const std::string& password, SessionReply reply) = 0;
    virtual void sendPasswordReset(const std::string& email, ErrorReply reply) = 0;
    // A fresh ID token for the signed-in session, by its refresh token alone:
    // the session's other fields are not trusted, and the fresh session names
    // the refresh token's own member. A refresh token revoked by a password
    // reset is refused with 17021.
    virtual void refreshSession(const AuthSession& session, SessionReply reply) = 0;
};

// ---- file storage -------------------------------------------------------------------

struct StorageMetadata {
    std::string bucket;
    std::string fullPath;
    std::string name;
    std::string contentType;
    std::int64_t size = 0;
    std::int64_t timeCreated = 0;  // ms since 1970
    std::int64_t updated = 0;
};

class StorageTransport {
public:
    using MetadataReply = std::function<void(std::optional<StorageMetadata>, pf::OptError)>;
    using UrlReply = std::function<void(std::optional<std::string> url, pf::OptError)>;
    using DataReply = std::function<void(std::optional<std::vector<std::uint8_t>>, pf::OptError)>;
    using ErrorReply = std::function<void(pf::OptError)>;
    // Bytes sent so far.
    using Progress = std::function<void(std::int64_t sent)>;

    virtual ~StorageTransport() = default;
    virtual std::string bucket() const = 0;
    // Every request carries the caller's ID token (nothing without a signed-in
    // member), which the back end's storage rules check: who may put, replace,
    // delete and read each object, and so who is handed its download address.
    using IdToken = std::optional<std::string>;
    // Sends data in chunks of chunkSize, calling progress after each, and
    // stops with the cancelled error once cancelled() says so.
    virtual void upload(const std::string& path, const IdToken& idToken, const std::string& contentType,
                        std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t chunkSize, Progress progress,
                        std::function<bool()> cancelled, MetadataReply reply) = 0;
    virtual void metadata(const std::string& path, const IdToken& idToken, MetadataReply reply) = 0;
    virtual void downloadUrl(const std::string& path, const IdToken& idToken, UrlReply reply) = 0;
    virtual void read(const std::string& path, const IdToken& idToken, std::int64_t maxSize, DataReply reply) = 0;
    virtual void remove(const std::string& path, const IdToken& idToken, ErrorReply reply) = 0;
};

// ---- push messaging -----------------------------------------------------------------

class MessagingTransport {
public:
    using TokenReply = std::function<void(std::optional<std::string> token, pf::OptError error)>;
    using ErrorReply = std::function<void(pf::OptError)>;
    using MessageReceiver = std::function<void(const pf::Json& payload)>;

    virtual ~MessagingTransport() = default;
    // Called (any thread) whenever the back end can be reached again after an outage.
    virtual void setReconnectListener(std::function<void()> listener) = 0;
    // A new registration token.
    virtual void registerClient(TokenReply reply) = 0;
    // Replaces a token; its subscriptions move to the new one.
    virtual void refreshToken(const std::string& token, TokenReply reply) = 0;
    virtual void subscribe(const std::string& token, const std::string& topic, ErrorReply reply) = 0;
    virtual void unsubscribe(const std::string& token, const std::string& topic, ErrorReply reply) = 0;
    // Topic messages for the token reach receiver until detached.
    virtual void attachReceiver(const std::string& token, MessageReceiver receiver) = 0;
    virtual void detachReceiver(const std::string& token) = 0;
};

}  // namespace cloud
