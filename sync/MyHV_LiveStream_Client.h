#pragma once
// The three live-stream endpoint requests (server time, create session, create token) that the network
// manager offers. Addresses, checksum inputs and reply keys are server constants, read again for every
// request through the reader given at construction.
//
// - A missing address constant may only not have arrived yet (a request right after a sign-in): with a
//   constants refresh set, the constants are fetched once and read again before the request fails.
// - Completions are called exactly once when given: on the caller's thread for a missing address
//   constant when no refresh is set, otherwise on any thread (the HTTP replies arrive on the default
//   global queue).
// - Every failure ends in the generic error with code 0; a reply that lacks its key, does not decode or
//   does not decrypt is a failure too.
// - Query values are percent-encoded; the checksum is taken over the plain values.
// - Session and token requests carry the signed-in member's ID token as a bearer token when an ID token
//   reader is set; the back end refuses them without one.
// - A request whose client has gone by the time a reply arrives goes no further: its completion gets the
//   generic error. The replies hold the client's readers weakly, never the client or its owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace pf::http {
class Client;
}

class MyHV_LiveStream_Client {
public:
    // Returns the constant's `details.value`, or nothing when the constant is not stored.
    using ConstantReader = std::function<std::optional<std::string>(const std::string& constantId)>;
    using TimestampCompletion = std::function<void(std::int64_t timestamp, pf::OptError error)>;
    using ValueCompletion = std::function<void(std::optional<std::string> value, pf::OptError error)>;
    // Hands the current ID token (nothing when signed out) to its argument, on any thread.
    using IdTokenReader = std::function<void(std::function<void(std::optional<std::string> idToken)>)>;
    // Fetches the constants anew into what the reader reads, then calls its argument once, on any thread.
    using ConstantsRefresh = std::function<void(std::function<void()> done)>;

    static constexpr const char* kOneToOneType = "1_V_1";

    // http: the client to send with; nothing means pf::http::Client::shared(). It must outlive this object.
    explicit MyHV_LiveStream_Client(ConstantReader constants, pf::http::Client* http = nullptr);

    // Before the first request.
    void setIdTokenReader(IdTokenReader reader) { shared_->idToken = std::move(reader); }
    // Before the first request.
    void setConstantsRefresh(ConstantsRefresh refresh) { shared_->refresh = std::move(refresh); }

    void streaming_getTimestampOnServer(TimestampCompletion completion);
    void streaming_getSessionForConversation(const std::string& conversationId, const std::string& conversationType,
                                             const std::string& userId, ValueCompletion completion);
    void streaming_getTokenForSession(const std::string& sessionId, const std::string& userId,
                                      ValueCompletion completion);

    std::string streaming_checkSum_createSession(const std::string& conversationId, const std::string& userId,
                                                 std::int64_t timestamp);
    std::string streaming_checkSum_createToken(const std::string& sessionId, const std::string& userId,
                                               std::int64_t timestamp);
    // The plaintext, the value unchanged when the output key constant is missing, nothing when the value
    // does not Base64-decode, decrypt or read as UTF-8.
    std::optional<std::string> decryptSessionIdReceived(const std::string& value, const std::string& checksum);
    std::optional<std::string> decryptTokenReceived(const std::string& value, const std::string& checksum);

private:
    struct Endpoint;
    // What the requests read; kept while a reply is being handled.
    struct Shared {
        ConstantReader constants;
        pf::http::Client* http;
        IdTokenReader idToken;
        ConstantsRefresh refresh;
    };
    // A client over the same readers, for a reply that found them still there.
    explicit MyHV_LiveStream_Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void requestValue(const Endpoint& endpoint, const std::string& id, const std::string& userId,
                      ValueCompletion completion);
    void requestValueAt(const Endpoint& endpoint, std::string address, const std::string& id,
                        const std::string& userId, ValueCompletion completion);
    void sendTimestampRequest(const std::string& address, TimestampCompletion completion);
    std::optional<std::string> constant(const std::string& constantId) const;
    // The address constant's value, or nothing when it is still missing after one refresh, to then.
    void withAddress(const char* constantId, std::function<void(std::optional<std::string> address)> then);
    std::optional<std::string> decrypt(const std::string& value, const std::string& checksum, const char* keyConstant);
    pf::http::Client& http() const;

    std::shared_ptr<Shared> shared_;
};
