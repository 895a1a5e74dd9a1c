// Accounts, file storage and push topics over the served back end's REST routes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/cloud/auth.h"
#include "platform/cloud/identity_wire.h"
#include "platform/cloud/messaging.h"
#include "platform/cloud/network_link.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/date.h"
#include "platform/http/event_stream.h"
#include "platform/http/media_origins.h"
#include "platform/http/url.h"

namespace cloud::net {

namespace {

using pf::http::Method;
using pf::http::Response;

// An answer that is not JSON, or is JSON but an array or a bare value, becomes an empty object.
// Its callers can then look fields up without a check of their own and decide from the missing
// fields whether the answer was malformed.
pf::Json jsonObjectOrEmpty(const Response& response) {
    auto body = jsonBody(response);
    return body && body->is_object() ? *body : pf::Json::object();
}

// A missing field and one of another type both read as an empty string, so callers test empty() to
// learn that a required field is absent.
std::string textField(const pf::Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a number written as a JSON integer or as text: 3600 and "3600" both give 3600. A missing
// field, a fraction such as 1.5, text without leading digits and text too large for 64 bits all
// give 0, so a caller cannot tell these from a real 0.
std::int64_t numberField(const pf::Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

// ---- accounts ------------------------------------------------------------------------------

constexpr std::int64_t kAuthInternalError = 17999;

pf::Error authError(std::int64_t code, std::string description) {
    return pf::Error{kAuthErrorDomain, code, std::move(description)};
}

// The service's error of an answer that is not a session: its error name mapped to the client's code.
pf::Error authErrorOf(const Response& response) {
    // Tested before the body is read: without an answer there is no error name to look up, and a
    // 503 is reported as a network error whatever its body holds.
    if (isUnreachable(response))
        return authError(auth_error::kNetworkError, "A network error (such as timeout, interrupted connection or "
                                                    "unreachable host) has occurred.");
    auto body = jsonObjectOrEmpty(response);
    std::string name;
    if (auto error = body.find("error"); error != body.end() && error->is_object()) name = textField(*error, "message");
    // "WEAK_PASSWORD : Password should be at least 6 characters"
    std::string detail;
    // The detail is copied before the name is cut. "WEAK_PASSWORD : Password should be at least 6
    // characters" leaves "WEAK_PASSWORD" as the name to map and the sentence after the
    // three-character separator as the detail.
    if (auto colon = name.find(" : "); colon != std::string::npos) {
        detail = name.substr(colon + 3);
        name.resize(colon);
    }
    // Code 0 means that no client code was found, either because the answer had no name or because
    // the lookup gave none. Both become the internal error, so a failure never leaves here with
    // code 0.
    std::int64_t code = name.empty() ? 0 : identityErrorCode(name);
    if (code == 0) code = kAuthInternalError;
    // The most telling text available wins: the detail, else the bare error name, else the status,
    // for example "HTTP 500" when the body held no error object.
    return authError(code, detail.empty() ? (name.empty() ? "HTTP " + std::to_string(response.statusCode) : name) : detail);
}

// Reads a session from either of two answer forms. The token refresh route spells its fields with
// underscores ("user_id", "id_token"), the sign-in routes in camel case ("localId", "idToken");
// refreshForm picks the spelling. A wrong flag finds no uid and gives nothing.
std::optional<AuthSession> sessionOf(const pf::Json& body, bool refreshForm) {
    AuthSession s;
    s.uid = textField(body, refreshForm ? "user_id" : "localId");
    s.idToken = textField(body, refreshForm ? "id_token" : "idToken");
    s.refreshToken = textField(body, refreshForm ? "refresh_token" : "refreshToken");
    s.email = textField(body, "email");
    if (auto v = body.find("emailVerified"); v != body.end() && v->is_boolean()) s.emailVerified = v->get<bool>();
    std::int64_t expiresIn = numberField(body, refreshForm ? "expires_in" : "expiresIn");
    // The lifetime arrives in seconds and is kept as a point in time in milliseconds: "3600" gives
    // now + 3,600,000. A lifetime that is missing, unreadable, zero or negative counts as one
    // hour, so a new session is not born expired.
    s.expiresAtMillis = pf::now().millis + (expiresIn > 0 ? expiresIn : 3600) * 1000;
    // The uid and the ID token are what make a session. A missing refresh token or e-mail is let
    // through as an empty string, and for a refresh the caller fills in the e-mail afterwards.
    if (s.uid.empty() || s.idToken.empty()) return std::nullopt;
    return s;
}

// The device marks the served back end gives a client at sign-in, by server and account. A hosted
// service gives none; a mark that could not be a header value is not kept.
class DeviceMarks {
public:
    // With a store, marks are kept there and outlive this object; with a null store they go to
    // memory_ and last as long as it does.
    DeviceMarks(std::string server, std::shared_ptr<pf::CredentialStore> store)
        : server_(std::move(server)), store_(std::move(store)) {}

    // Nothing is returned for an account without a mark, and the sign-in is then sent without the
    // header. The lock guards memory_ alone; server_ and store_ never change after construction.
    std::optional<std::string> of(const std::string& email) {
        if (store_) return store_->secret(key(email));
        std::lock_guard lock(mutex_);
        auto it = memory_.find(key(email));
        return it == memory_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void keep(const std::string& email, const std::string& mark) {
        // A sign-in answer without the header arrives here as an empty mark and is dropped, which
        // leaves an earlier mark in place. The length limit and the narrow character set also keep
        // line breaks out of a value that is later sent back as a header.
        if (mark.empty() || mark.size() > 2048 || !std::all_of(mark.begin(), mark.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '.' || c == '-' || c == '_';
            }))
            return;
        if (store_) {
            // The stored mark is read first so that a sign-in that brings the same mark again
            // causes no write to the credential store.
            if (store_->secret(key(email)) != mark) store_->setSecret(key(email), mark);
            return;
        }
        std::lock_guard lock(mutex_);
        memory_[key(email)] = mark;
    }

private:
    std::string key(std::string email) const {
        for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "device-mark " + server_ + " " + email;
    }
    const std::string server_;
    const std::shared_ptr<pf::CredentialStore> store_;
    std::mutex mutex_;
    std::map<std::string, std::string> memory_;
};

// The same header name is used both ways: read from a successful password sign-in or sign-up, and
// sent with the next one for that account.
constexpr const char* kDeviceMarkHeader = "X-Pendrake-Device-Mark";

// Turns account operations into REST calls. The ones that yield a session go through call(), which
// builds the request, handles the device mark and parses the answer. Replies to sent requests are
// delivered on the global queue, not on the caller's thread.
class NetworkAuth : public AuthTransport {
public:
    explicit NetworkAuth(std::shared_ptr<Link> link)
        : link_(std::move(link)),
          marks_(std::make_shared<DeviceMarks>(link_->options.baseUrl, link_->options.deviceMarks)) {}

    void signIn(const std::string& email, const std::string& password, SessionReply reply) override {
        // The e-mail is passed a second time, as markEmail, so that call() sends the account's
        // mark and keeps the one in the answer. Sign-in with a custom token has no e-mail and so
        // takes no part in this.
        call("/v1/accounts:signInWithPassword", {{"email", email}, {"password", password}, {"returnSecureToken", true}},
             std::nullopt, std::move(reply), email);
    }
    void signInWithCustomToken(const std::string& token, SessionReply reply) override {
        call("/v1/accounts:signInWithCustomToken", {{"token", token}, {"returnSecureToken", true}}, std::nullopt,
             std::move(reply));
    }
    void createUser(const std::string& email, const std::string& password, SessionReply reply) override {
        call("/v1/accounts:signUp", {{"email", email}, {"password", password}, {"returnSecureToken", true}},
             std::nullopt, std::move(reply), email);
    }
    // Does not use call(), because a successful answer here carries no session: call() would look
    // for a uid and a token and report a malformed answer.
    void sendPasswordReset(const std::string& email, ErrorReply reply) override {
        auto request = link_->jsonRequest(Method::Post, "/v1/accounts:sendOobCode", std::nullopt,
                                          {{"requestType", "PASSWORD_RESET"}, {"email", email}});
        link_->client->send(
            std::move(request),
            [reply = std::move(reply)](Response response) {
                if (response.ok()) return reply(std::nullopt);
                reply(authErrorOf(response));
            },
            pf::globalQueue());
    }
    void refreshSession(const AuthSession& session, SessionReply reply) override {
        // Handing over the old session does two things in call(): it selects the refresh spelling
        // of the answer's fields and supplies the e-mail and verification that the answer may
        // leave out.
        call("/v1/token", {{"grant_type", "refresh_token"}, {"refresh_token", session.refreshToken}}, session,
             std::move(reply));
    }

private:
    // previous: for a refresh, the session whose e-mail and verification the answer keeps.
    // markEmail: for a sign-in with a password, the account whose device mark goes with it.
    void call(const char* route, pf::Json body, std::optional<AuthSession> previous, SessionReply reply,
              std::optional<std::string> markEmail = std::nullopt) {
        auto request = link_->jsonRequest(Method::Post, route, std::nullopt, body);
        if (markEmail)
            if (auto mark = marks_->of(*markEmail)) request.headers.set(kDeviceMarkHeader, *mark);
        // The reply captures marks_ and not this, so an answer that arrives after the transport is
        // gone can still store its mark and report the session.
        link_->client->send(
            std::move(request),
            [previous = std::move(previous), reply = std::move(reply), marks = marks_,
             markEmail = std::move(markEmail)](Response response) {
                if (!response.ok()) return reply(std::nullopt, authErrorOf(response));
                // Runs after the check for failure, so a refused sign-in never changes the stored
                // mark.
                if (markEmail) marks->keep(*markEmail, response.headers.get(kDeviceMarkHeader).value_or(""));
                auto session = sessionOf(jsonObjectOrEmpty(response), previous.has_value());
                if (!session) return reply(std::nullopt, authError(kAuthInternalError, "malformed answer"));
                if (previous) {
                    if (session->email.empty()) session->email = previous->email;
                    // Verification can only be gained in a refresh: a refresh answer without the
                    // field reads as unverified and must not undo what the earlier session knew.
                    session->emailVerified = session->emailVerified || previous->emailVerified;
                }
                reply(std::move(session), std::nullopt);
            },
            pf::globalQueue());
    }

    // Declared before marks_, which is initialised from its options. Members are initialised in
    // the order of declaration, so swapping the two would read a null link.
    std::shared_ptr<Link> link_;
    std::shared_ptr<DeviceMarks> marks_;
};

// ---- storage ---------------------------------------------------------------------------------

namespace storage_code {
constexpr std::int64_t kUnknown = -13000;
constexpr std::int64_t kObjectNotFound = -13010;
constexpr std::int64_t kQuotaExceeded = -13013;
constexpr std::int64_t kUnauthenticated = -13020;
constexpr std::int64_t kUnauthorized = -13021;
constexpr std::int64_t kRetryLimitExceeded = -13030;
constexpr std::int64_t kCancelled = -13040;
constexpr std::int64_t kInvalidArgument = -13050;
}  // namespace storage_code

pf::Error storageError(std::int64_t code, std::string description) {
    return pf::Error{kStorageErrorDomain, code, std::move(description)};
}

// Maps a failed storage request to the client's code. signedIn says whether the request carried an
// ID token, which the answer itself cannot tell.
pf::Error storageErrorOf(const Response& response, bool signedIn) {
    // Must come before the unreachable test: a transfer the user cancelled may have no answer
    // either, and would otherwise be reported as a retry limit exceeded.
    if (pf::http::isAborted(response.error)) return storageError(storage_code::kCancelled, "User cancelled the upload/download.");
    if (isUnreachable(response))
        return storageError(storage_code::kRetryLimitExceeded, "Max retry time for operation exceeded, please try again.");
    switch (response.statusCode) {
        case 401:
        case 403:
            // The token decides here, not the choice between 401 and 403: with one, either status
            // means that this user may not access the object; without one, that nobody is signed
            // in.
            return signedIn ? storageError(storage_code::kUnauthorized, "User does not have permission to access the object.")
                            : storageError(storage_code::kUnauthenticated, "User is not authenticated.");
        case 404: return storageError(storage_code::kObjectNotFound, "Object does not exist.");
        case 400: return storageError(storage_code::kInvalidArgument, "Invalid argument.");
        case 413: return storageError(storage_code::kQuotaExceeded, "Quota for the bucket has been exceeded.");
        default: return storageError(storage_code::kUnknown, "HTTP " + std::to_string(response.statusCode));
    }
}

// "2026-12-14T11:54:01.123Z" as ms since 1970 (UTC only, as the server writes it); 0 when not that form.
std::int64_t rfc3339Millis(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // All six fields must be read. An empty string, which is what textField gives for a missing
    // time, therefore ends here with 0.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    // The fraction is optional, and at most three characters after the dot are taken: ".123456Z"
    // counts as 123 ms, cut and not rounded.
    if (auto dot = text.find('.'); dot != std::string::npos) {
        std::string frac = text.substr(dot + 1, 3);
        while (frac.size() < 3) frac.push_back('0');
        ms = std::atoi(frac.c_str());
    }
    // Days from civil (proleptic Gregorian).
    y -= mo <= 2;
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the end. An era is 400 years, or 146097 days. For 2026-12-14 the era is 5, the
    // year of the era 26, the day of that year 288 and the day of the era 9784.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. The example goes on
    // as 5 * 146097 + 9784 - 719468 = 20801 days. The widening to 64 bits matters for the next
    // line, where milliseconds would overflow 32 bits.
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    // With 11:54:01.123 on day 20801 this gives 1797249241123.
    return ((days * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
}

// The token is held beside the metadata and not in it, so metadata() can pass its part on without
// handing out the token; downloadUrl() is the one that uses it.
struct ObjectAnswer {
    StorageMetadata metadata;
    std::string downloadToken;
};

// Parses the server's description of an object. Nothing is returned when the name is missing,
// which callers report as a malformed answer; other missing fields become empty or 0.
std::optional<ObjectAnswer> objectOf(const pf::Json& body) {
    ObjectAnswer a;
    a.metadata.fullPath = textField(body, "name");
    if (a.metadata.fullPath.empty()) return std::nullopt;
    a.metadata.bucket = textField(body, "bucket");
    // The last part of the path: "photos/a.jpg" gives "a.jpg". Without a slash, rfind returns
    // npos, and npos + 1 wraps to 0, so the whole path is the name.
    a.metadata.name = a.metadata.fullPath.substr(a.metadata.fullPath.rfind('/') + 1);
    a.metadata.contentType = textField(body, "contentType");
    a.metadata.size = numberField(body, "size");
    a.metadata.timeCreated = rfc3339Millis(textField(body, "timeCreated"));
    a.metadata.updated = rfc3339Millis(textField(body, "updated"));
    std::string tokens = textField(body, "downloadTokens");
    // The field may list several tokens separated by commas, and the first is used: "t1,t2" gives
    // "t1". With no comma the whole text is taken, and an empty field stays empty.
    a.downloadToken = tokens.substr(0, tokens.find(','));
    return a;
}

// The storage bucket: the configured one, or the one the server's configuration names (asked once it is
// needed). The fetch runs without the lock: callers meanwhile wait for its answer instead of fetching one
// after another; one that failed is tried again by the next call.
struct StorageBucket {
    StorageBucket(std::shared_ptr<Link> link, std::string configured) : link(std::move(link)), name(std::move(configured)) {}

    // Never fetches and never waits for a fetch, since get() drops the lock while it asks the
    // server. This lets withBucket() test it on the caller's thread.
    std::optional<std::string> known() const {
        std::lock_guard lock(mutex);
        if (name.empty()) return std::nullopt;
        return name;
    }

    // May block for the length of a fetch and returns an empty string when the bucket could not be
    // learnt. A configured bucket returns at once, so the server is never asked.
    std::string get() {
        std::unique_lock lock(mutex);
        if (!name.empty()) return name;
        if (fetching) {
            auto round = fetchRound;
            // Waits for the round to change and not for fetching to turn false. After a failed
            // fetch another caller may start a new one before this thread wakes; it would then see
            // fetching true again and wait through that one too.
            fetched.wait(lock, [&] { return fetchRound != round; });
            return name;
        }
        fetching = true;
        lock.unlock();
        auto config = fetchNetworkConfig(link->options, std::chrono::milliseconds(5000));
        std::string named = config.config ? textField(*config.config, "storageBucket") : std::string();
        lock.lock();
        fetching = false;
        ++fetchRound;
        // A name, once set, is never replaced. A failed fetch leaves it empty, and that alone is
        // what makes the next get() ask again.
        if (name.empty()) name = std::move(named);
        if (name.empty()) pf::logLine("network storage: the server named no storage bucket");
        fetched.notify_all();
        return name;
    }

    std::shared_ptr<Link> link;
    mutable std::mutex mutex;
    std::condition_variable fetched;
    std::string name;
    bool fetching = false;         // a fetch of the configuration is under way
    std::uint64_t fetchRound = 0;  // fetches ended
};

// Object operations over REST. Each first obtains the bucket through withBucket(), then sends with
// callbacks that capture the link and no pointer to this object, so requests under way do not
// depend on its lifetime.
class NetworkStorage : public StorageTransport {
public:
    // Its download addresses are on the back end: media is fetched from there (media_origins.h), on the
    // link's loop beside the database's streams (over HTTP/2 one connection for all).
    explicit NetworkStorage(std::shared_ptr<Link> link)
        : link_(std::move(link)),
          bucket_(std::make_shared<StorageBucket>(link_, link_->options.bucket)),
          mediaOrigin_(pf::http::allowStorageDownloadsFrom(link_->options.baseUrl)),
          mediaCarrier_(link_->client->carryMediaFrom(link_->options.baseUrl)) {}

    // Unlike the operations below, this calls get() directly and can block its caller for the time
    // of a configuration fetch when no bucket is known yet.
    std::string bucket() const override { return bucket_->get(); }

    void upload(const std::string& path, const IdToken& idToken, const std::string& contentType,
                std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t, Progress progress,
                std::function<bool()> cancelled, MetadataReply reply) override {
        withBucket([link = link_, path, idToken, contentType, data, progress = std::move(progress),
                    cancelled = std::move(cancelled), reply = std::move(reply)](const std::string& bucket) mutable {
            if (bucket.empty()) return reply(std::nullopt, noBucketError());
            auto request = link->request(
                Method::Post, objectsRoute(bucket) + "?uploadType=media&name=" + pf::http::percentEncode(path), idToken);
            request.headers.set("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
            request.body = *data;
            // The total time is left open because a large file on a slow line may take long; the
            // idle limit of 60 seconds is what ends an upload that has stalled.
            request.timeout = std::chrono::milliseconds(0);
            request.idleTimeout = std::chrono::seconds(60);
            request.cancelled = std::move(cancelled);
            if (progress) request.onUploadProgress = [progress](std::int64_t sent, std::int64_t) { progress(sent); };
            // Read here because the reply needs it to tell "unauthorized" from "unauthenticated",
            // and the answer does not say whether a token was sent.
            bool signedIn = idToken.has_value();
            link->client->send(
                std::move(request),
                [signedIn, progress, size = static_cast<std::int64_t>(data->size()), reply = std::move(reply)](Response r) {
                    if (!r.ok()) return reply(std::nullopt, storageErrorOf(r, signedIn));
                    auto object = objectOf(jsonObjectOrEmpty(r));
                    if (!object) return reply(std::nullopt, storageError(storage_code::kUnknown, "malformed answer"));
                    // Reports the full size once the server has accepted the object, before the
                    // reply, so that a successful upload ends at 100 percent even if the last
                    // progress call stopped short of it.
                    if (progress) progress(size);
                    reply(object->metadata, std::nullopt);
                },
                pf::globalQueue());
        });
    }

    void metadata(const std::string& path, const IdToken& idToken, MetadataReply reply) override {
        object(path, idToken, [reply = std::move(reply)](std::optional<ObjectAnswer> a, pf::OptError e) {
            if (!a) return reply(std::nullopt, std::move(e));
            reply(a->metadata, std::nullopt);
        });
    }

    // The address carries the download token: only those who may read are handed it.
    void downloadUrl(const std::string& path, const IdToken& idToken, UrlReply reply) override {
        withBucket([link = link_, path, idToken, reply = std::move(reply)](const std::string& bucket) mutable {
            if (bucket.empty()) return reply(std::nullopt, noBucketError());
            // The address is built before the request, while bucket and path are at hand, but is
            // handed out only after the server has answered for the object. A missing object or a
            // refused reader thus gets an error and no address.
            std::string address = link->options.baseUrl + objectRoute(bucket, path) + "?alt=media";
            sendObject(link, bucket, path, idToken,
                       [address, reply = std::move(reply)](std::optional<ObjectAnswer> a, pf::OptError e) {
                           if (!a) return reply(std::nullopt, std::move(e));
                           std::string url = address;
                           // An object without a download token gets the plain address. The token
                           // is percent-encoded because it becomes part of the query.
                           if (!a->downloadToken.empty()) url += "&token=" + pf::http::percentEncode(a->downloadToken);
                           reply(url, std::nullopt);
                       });
        });
    }

    // Collects the object in memory, up to maxSize bytes; a negative maxSize means no limit. The
    // chunk callback and the reply share the buffer and the tooLarge flag, hence the shared
    // pointers.
    void read(const std::string& path, const IdToken& idToken, std::int64_t maxSize, DataReply reply) override {
        withBucket([link = link_, path, idToken, maxSize, reply = std::move(reply)](const std::string& bucket) mutable {
            if (bucket.empty()) return reply(std::nullopt, noBucketError());
            auto request = link->request(Method::Get, objectRoute(bucket, path) + "?alt=media", idToken);
            auto body = std::make_shared<std::vector<std::uint8_t>>();
            auto tooLarge = std::make_shared<bool>(false);
            request.onBodyChunk = [body, tooLarge, maxSize](const Response&, std::string_view chunk) {
                // Checked before the chunk is added, so the buffer never grows past the limit.
                // With maxSize 1000 and 900 bytes held, a chunk of 100 is accepted and one of 200
                // stops the transfer.
                if (maxSize >= 0 && static_cast<std::int64_t>(body->size() + chunk.size()) > maxSize) {
                    *tooLarge = true;
                    return false;
                }
                body->insert(body->end(), chunk.begin(), chunk.end());
                return true;
            };
            bool signedIn = idToken.has_value();
            link->client->send(
                std::move(request),
                [signedIn, body, tooLarge, maxSize, reply = std::move(reply)](Response r) {
                    // Must be tested first: the transfer was stopped by our own callback, and
                    // storageErrorOf() could take the resulting error for a cancellation by the
                    // user.
                    if (*tooLarge) {
                        return reply(std::nullopt, storageError(storage_code::kUnknown,
                                                                "The object is larger than the maximum size (" +
                                                                    std::to_string(maxSize) + " bytes)."));
                    }
                    // Stricter than the other calls: only a complete 200 counts as the object's
                    // data. An error after the 200 means that the body may have been cut short.
                    if (r.error || r.statusCode != 200) {
                        r.body.assign(body->begin(), body->end());
                        return reply(std::nullopt, storageErrorOf(r, signedIn));
                    }
                    reply(std::move(*body), std::nullopt);
                },
                pf::globalQueue());
        });
    }

    void remove(const std::string& path, const IdToken& idToken, ErrorReply reply) override {
        withBucket([link = link_, path, idToken, reply = std::move(reply)](const std::string& bucket) mutable {
            if (bucket.empty()) return reply(noBucketError());
            bool signedIn = idToken.has_value();
            link->client->send(
                link->request(Method::Delete, objectRoute(bucket, path), idToken),
                [signedIn, reply = std::move(reply)](Response r) {
                    if (!r.ok()) return reply(storageErrorOf(r, signedIn));
                    reply(std::nullopt);
                },
                pf::globalQueue());
        });
    }

private:
    static std::string objectsRoute(const std::string& bucket) { return "/v0/b/" + pf::http::percentEncode(bucket) + "/o"; }
    static std::string objectRoute(const std::string& bucket, const std::string& path) {
        return objectsRoute(bucket) + "/" + pf::http::percentEncode(path);
    }

    // A call whose bucket could not be learnt (the server did not answer for its configuration, or named
    // none) is not sent: under no bucket its request would reach another route and be refused for what it
    // is not (an upload as too large, told "quota exceeded"). The next call asks again.
    static pf::Error noBucketError() {
        return storageError(storage_code::kRetryLimitExceeded, "Max retry time for operation exceeded, please try again.");
    }

    // Runs the call with the bucket (empty when it could not be learnt). Learning it may mean reading the server's configuration, which blocks
    // for up to its limit on a server that does not answer: never on the caller's thread, the main thread
    // when the member's token was at hand.
    void withBucket(std::function<void(const std::string&)> call) const {
        // With a known bucket the call runs at once on the caller's thread; otherwise it runs
        // later on the queue, so callers must not rely on either. It must run once only, since the
        // lambdas passed in move their captured callbacks out.
        if (auto known = bucket_->known()) return call(*known);
        // A function-local static: one queue, created on first use and shared by all storage
        // transports in the process.
        static pf::DispatchQueue& configuration = pf::makeBlockingQueue("storage-configuration", 2);
        configuration.async([bucket = bucket_, call = std::move(call)] { call(bucket->get()); });
    }

    // Static, with everything it needs passed in, because it is called from withBucket() callbacks
    // that hold the link but not the transport. object() and downloadUrl() share it.
    static void sendObject(const std::shared_ptr<Link>& link, const std::string& bucket, const std::string& path,
                           const IdToken& idToken, std::function<void(std::optional<ObjectAnswer>, pf::OptError)> reply) {
        bool signedIn = idToken.has_value();
        link->client->send(
            link->request(Method::Get, objectRoute(bucket, path), idToken),
            [signedIn, reply = std::move(reply)](Response r) {
                if (!r.ok()) return reply(std::nullopt, storageErrorOf(r, signedIn));
                auto object = objectOf(jsonObjectOrEmpty(r));
                if (!object) return reply(std::nullopt, storageError(storage_code::kUnknown, "malformed answer"));
                reply(std::move(object), std::nullopt);
            },
            pf::globalQueue());
    }

    void object(const std::string& path, const IdToken& idToken,
                std::function<void(std::optional<ObjectAnswer>, pf::OptError)> reply) {
        withBucket([link = link_, path, idToken, reply = std::move(reply)](const std::string& bucket) mutable {
            if (bucket.empty()) return reply(std::nullopt, noBucketError());
            sendObject(link, bucket, path, idToken, std::move(reply));
        });
    }

    std::shared_ptr<Link> link_;
    std::shared_ptr<StorageBucket> bucket_;
    pf::http::MediaOriginHandle mediaOrigin_;
    pf::http::Client::MediaCarrier mediaCarrier_;
};

// ---- push topics ---------------------------------------------------------------------------

pf::Error messagingErrorOf(const Response& response) {
    if (isUnreachable(response)) return makeMessagingError(messaging_error::kNetwork);
    // A 404 counts as an authentication failure here, the same way streamLoop() treats it: the
    // server does not know the token.
    if (response.statusCode == 401 || response.statusCode == 403 || response.statusCode == 404)
        return makeMessagingError(messaging_error::kAuthentication);
    if (response.statusCode == 400) return makeMessagingError(messaging_error::kInvalidRequest);
    return makeMessagingError(messaging_error::kUnknown);
}

// 1 to 900 characters of [A-Za-z0-9-_.~%] after an optional "/topics/", as the service accepts.
bool isTopicName(std::string topic) {
    if (topic.rfind("/topics/", 0) == 0) topic.erase(0, 8);
    if (topic.empty() || topic.size() > 900) return false;
    for (char c : topic) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == '~' || c == '%';
        if (!ok) return false;
    }
    return true;
}

// The state behind the messaging transport: one stream thread per attached token and a probe
// thread during an outage. mutex_ guards all that changes here, and methods ending in Locked
// expect it to be held. The threads keep the object alive through shared_from_this(), so it must
// be created as a shared pointer.
class MessagingCore : public std::enable_shared_from_this<MessagingCore> {
public:
    explicit MessagingCore(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    const std::shared_ptr<Link>& link() const { return link_; }

    void setReconnectListener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

    // An answer arrived (reachable) or did not (an outage): after an outage, the first answer or a probe
    // that gets through tells the listener.
    void noteReachable(bool reachable) {
        std::lock_guard lock(mutex_);
        if (!reachable) {
            // Later failures in the same outage change nothing; the flag is what keeps them from
            // each starting another probe.
            if (!outage_) {
                outage_ = true;
                startProbeLocked();
            }
            return;
        }
        endOutageLocked();
    }

    void attach(const std::string& token, MessagingTransport::MessageReceiver receiver) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A second attach for the same token replaces the first: the old stream is cancelled
        // through its own control, and the new one gets a fresh control because a cancelled one
        // would end its loop at once.
        if (auto old = streams_.find(token); old != streams_.end()) old->second->cancel();
        auto control = std::make_shared<pf::http::TransferControl>();
        streams_[token] = control;
        // Counted before the thread starts and under the lock, so stop() cannot see zero while a
        // thread is about to run.
        ++threads_;
        runDetached([self = shared_from_this(), token, control, receiver = std::move(receiver)] {
            self->streamLoop(token, control, receiver);
            self->threadEnded();
        });
    }

    void detach(const std::string& token) {
        std::lock_guard lock(mutex_);
        if (auto it = streams_.find(token); it != streams_.end()) {
            it->second->cancel();
            streams_.erase(it);
        }
        // Wakes a stream loop that is waiting between two attempts, so that it sees the
        // cancellation now and not at the end of its delay.
        changed_.notify_all();
    }

    void stop() {
        std::unique_lock lock(mutex_);
        // Set under the lock before anything is cancelled, so that an attach() that comes later
        // starts no stream this method would miss.
        stopping_ = true;
        for (auto& [token, control] : streams_) control->cancel();
        streams_.clear();
        if (probeControl_) probeControl_->cancel();
        changed_.notify_all();
        // Waits until the threads have counted themselves out, but no longer than three seconds. A
        // thread still running after that holds its own reference to the core, so it does not
        // touch freed memory.
        changed_.wait_for(lock, std::chrono::seconds(3), [&] { return threads_ == 0; });
    }

private:
    void endOutageLocked() {
        // Makes the call harmless outside an outage. The probe and a stream may both notice the
        // recovery, but the listener is told once per outage.
        if (!outage_) return;
        outage_ = false;
        changed_.notify_all();
        // The listener is copied and run on the global queue, not called here: mutex_ is held and
        // not recursive, so a listener that called back into this object would deadlock.
        if (auto listener = listener_) pf::globalQueue().async([listener] { listener(); });
    }

    void startProbeLocked() {
        ++threads_;
        runDetached([self = shared_from_this()] {
            self->probeLoop();
            self->threadEnded();
        });
    }

    // Waits first, then asks, with the delay doubling up to the maximum. With a minimum of 1 s and
    // a maximum of 30 s the waits would be 1, 2, 4, 8, 16, 30, 30. It ends when the outage does,
    // whether the probe itself or another answer ended it.
    void probeLoop() {
        auto delay = link_->options.reconnectMin;
        std::unique_lock lock(mutex_);
        while (!stopping_ && outage_) {
            changed_.wait_for(lock, delay, [&] { return stopping_ || !outage_; });
            if (stopping_ || !outage_) break;
            delay = std::min(delay * 2, link_->options.reconnectMax);
            // Stopped with the rest: a server that does not answer would hold stop() for the timeout.
            auto control = std::make_shared<pf::http::TransferControl>();
            probeControl_ = control;
            // The lock is dropped for the request, which can take up to five seconds; holding it
            // would block noteReachable(), attach() and stop(), which must be able to cancel this
            // very probe.
            lock.unlock();
            auto request = link_->request(Method::Get, "/v1/config", std::nullopt);
            request.timeout = std::chrono::seconds(5);
            request.control = control;
            auto response = link_->client->perform(request);
            lock.lock();
            // Cleared only if it is still this probe's own. If the outage ended and a new one
            // began during the request, another probe may have put its control here, and stop()
            // needs that one.
            if (probeControl_ == control) probeControl_.reset();
            // What counts is that the server answered, not what it said: a 404 ends the outage,
            // while no answer or a 503 lets the loop go on.
            if (!isUnreachable(response)) endOutageLocked();
        }
    }

    // Holds one token's event stream open and reconnects when it ends. It returns when the control
    // is cancelled, when the core stops during a wait, or when the server refuses the token.
    void streamLoop(const std::string& token, const std::shared_ptr<pf::http::TransferControl>& control,
                    const MessagingTransport::MessageReceiver& receiver) {
        auto delay = link_->options.reconnectMin;
        while (true) {
            auto request = link_->request(Method::Get, "/v1/messaging/stream?token=" + pf::http::percentEncode(token),
                                          std::nullopt);
            request.headers.set("Accept", "text/event-stream");
            request.timeout = std::chrono::milliseconds(0);
            request.idleTimeout = link_->options.streamIdle;
            request.control = control;
            // New for each attempt, so that half an event left by a broken connection is not
            // joined to the start of the next stream.
            pf::http::EventStreamParser parser;
            bool opened = false;
            request.onBodyChunk = [&](const Response& head, std::string_view chunk) {
                // The body of an error answer is let through unparsed; the status is judged after
                // perform() returns.
                if (head.statusCode != 200) return true;
                // The first chunk of a 200 proves that the stream works. Reporting it here, not
                // after perform(), matters because the request may then stay open for a long time.
                // The mutex is not held during perform(), so noteReachable() can take it.
                if (!opened) {
                    opened = true;
                    noteReachable(true);
                }
                return parser.feed(chunk, [&](const pf::http::ServerSentEvent& e) {
                    // The cancellation is checked for each event because one chunk can hold
                    // several: after a detach, the ones not yet delivered are dropped.
                    if (e.event != "message" || control->cancelled()) return;
                    // With these arguments the parser does not throw but returns a discarded
                    // value, so one bad message is skipped and the stream goes on.
                    auto payload = pf::Json::parse(e.data, nullptr, false);
                    if (payload.is_discarded() || !payload.is_object()) {
                        pf::logLine("network messaging: a malformed message was skipped");
                        return;
                    }
                    receiver(payload);
                });
            };
            auto response = link_->client->perform(request);
            // Comes before noteReachable(false), so that a stream ended on purpose is not taken
            // for an outage and starts no probe.
            if (control->cancelled()) return;
            // These answers are final: the token itself is refused, and the same request would
            // meet the same answer. Other failures fall through to another attempt.
            if (response.statusCode == 401 || response.statusCode == 404) {
                pf::logLine("network messaging: the server refused the message stream of a token");
                return;
            }
            // A stream that did open starts the delay afresh, so a drop after long use is retried
            // after the shortest wait. Attempts that never opened keep doubling it.
            if (opened) delay = link_->options.reconnectMin;
            // Even a stream that had worked and then closed counts as an outage. The next success
            // then tells the reconnect listener, which matters because messages may have been
            // missed in between.
            noteReachable(false);
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, delay, [&] { return stopping_ || control->cancelled(); });
            if (stopping_ || control->cancelled()) return;
            delay = std::min(delay * 2, link_->options.reconnectMax);
        }
    }

    // The last thing each detached thread does with the core; the notification lets stop() see the
    // count reach zero.
    void threadEnded() {
        std::lock_guard lock(mutex_);
        --threads_;
        changed_.notify_all();
    }

    // Set once in the constructor and never changed, so it is read without the lock.
    std::shared_ptr<Link> link_;
    std::mutex mutex_;
    // Shared by three kinds of waiters: stop() waiting for the threads, the probe and the streams
    // between attempts. Each tests its own condition, so changes are announced with notify_all.
    std::condition_variable changed_;
    std::function<void()> listener_;
    bool outage_ = false;
    bool stopping_ = false;
    int threads_ = 0;
    std::map<std::string, std::shared_ptr<pf::http::TransferControl>> streams_;
    std::shared_ptr<pf::http::TransferControl> probeControl_;  // of the outage probe under way
};

// A thin front for the core, which is held by shared pointer because stream threads and replies
// still under way may outlive this object. The destructor stops the core's threads.
class NetworkMessaging : public MessagingTransport {
public:
    explicit NetworkMessaging(std::shared_ptr<Link> link) : core_(std::make_shared<MessagingCore>(std::move(link))) {}
    ~NetworkMessaging() override { core_->stop(); }

    void setReconnectListener(std::function<void()> listener) override { core_->setReconnectListener(std::move(listener)); }

    void registerClient(TokenReply reply) override { tokenCall("/v1/messaging/register", pf::Json::object(), std::move(reply)); }
    void refreshToken(const std::string& token, TokenReply reply) override {
        tokenCall("/v1/messaging/refresh", {{"token", token}}, std::move(reply));
    }
    void subscribe(const std::string& token, const std::string& topic, ErrorReply reply) override {
        topicCall("/v1/messaging/subscribe", token, topic, std::move(reply));
    }
    void unsubscribe(const std::string& token, const std::string& topic, ErrorReply reply) override {
        topicCall("/v1/messaging/unsubscribe", token, topic, std::move(reply));
    }
    void attachReceiver(const std::string& token, MessageReceiver receiver) override {
        core_->attach(token, std::move(receiver));
    }
    void detachReceiver(const std::string& token) override { core_->detach(token); }

private:
    // Serves registration and refresh, which both answer with a token. A success without a token
    // is reported as an unknown error, so the caller never receives an empty one.
    void tokenCall(const char* route, const pf::Json& body, TokenReply reply) {
        const auto& link = core_->link();
        link->client->send(
            link->jsonRequest(Method::Post, route, std::nullopt, body),
            [core = core_, reply = std::move(reply)](Response r) {
                // Comes before the status is judged: an answer that refuses the request still
                // shows that the server can be reached, and so can end an outage.
                core->noteReachable(!isUnreachable(r));
                if (!r.ok()) return reply(std::nullopt, messagingErrorOf(r));
                std::string token = textField(jsonObjectOrEmpty(r), "token");
                if (token.empty()) return reply(std::nullopt, makeMessagingError(messaging_error::kUnknown));
                reply(token, std::nullopt);
            },
            pf::globalQueue());
    }

    void topicCall(const char* route, const std::string& token, const std::string& topic, ErrorReply reply) {
        // A bad topic is refused without a request. This reply runs at once on the caller's
        // thread, before the method returns, while the replies to sent requests come on the global
        // queue.
        if (!isTopicName(topic)) return reply(makeMessagingError(messaging_error::kInvalidTopicName));
        const auto& link = core_->link();
        link->client->send(
            link->jsonRequest(Method::Post, route, std::nullopt, {{"token", token}, {"topic", topic}}),
            [core = core_, reply = std::move(reply)](Response r) {
                core->noteReachable(!isUnreachable(r));
                if (!r.ok()) return reply(messagingErrorOf(r));
                reply(std::nullopt);
            },
            pf::globalQueue());
    }

    std::shared_ptr<MessagingCore> core_;
};

// Builds the link and a transport of type T on it. An unusable base URL is logged under the given
// name and gives a null pointer, which the factories below pass on, so their callers must check
// for it.
template <class T>
std::shared_ptr<T> makeOnLink(NetworkOptions options, const char* what) {
    pf::OptError error;
    auto link = makeLink(std::move(options), &error);
    if (!link) {
        pf::logLine(std::string("network ") + what + ": " + error->description);
        return nullptr;
    }
    return std::make_shared<T>(std::move(link));
}

}  // namespace

}  // namespace cloud::net

namespace cloud {

// The options are taken by value and moved on, and a link is made on every call, so the three
// transports can be configured independently of one another.
std::shared_ptr<AuthTransport> networkAuth(NetworkOptions options) {
    return net::makeOnLink<net::NetworkAuth>(std::move(options), "accounts");
}
std::shared_ptr<StorageTransport> networkStorage(NetworkOptions options) {
    return net::makeOnLink<net::NetworkStorage>(std::move(options), "storage");
}
std::shared_ptr<MessagingTransport> networkMessaging(NetworkOptions options) {
    return net::makeOnLink<net::NetworkMessaging>(std::move(options), "messaging");
}

}  // namespace cloud
