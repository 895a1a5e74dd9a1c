#include "sync/MyHV_LiveStream_Client.h"

#include <string_view>

#include "model/MyHV_Utils.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "sync/MyHV_NetworkHelpers.h"

namespace {

constexpr const char* kTimestampUrl = "STREAMING_GET_TIMESTAMP_URL";
constexpr const char* kSession1v1Url = "STREAMING_CREATE_SESSION_1V1_URL";
constexpr const char* kSessionGroupUrl = "CREATE_SESSION_GROUP_URL";
constexpr const char* kTokenUrl = "CREATE_TOKEN_URL";
constexpr const char* kSessionInput = "CREATE_SESSION_PWD_INPUT";
constexpr const char* kSessionOutput = "CREATE_SESSION_PWD_OUTPUT";
constexpr const char* kTokenInput = "CREATE_TOKEN_PWD_INPUT";
constexpr const char* kTokenOutput = "CREATE_TOKEN_PWD_OUTPUT";

using MyHV_NetworkHelpers::genericError;

pf::DispatchQueue& replyQueue() {
    return pf::globalQueue(pf::QueuePriority::Default);
}

std::optional<pf::Json> parseJson(const pf::http::Bytes& body) {
    pf::Json value = pf::Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// "%@_%ld_%@_%@" hashed: the id, the server time, the input key text and the member id.
std::string checksumFor(const std::string& id, std::int64_t timestamp, const std::string& input,
                        const std::string& userId) {
    return MyHV_Utils::sha256HashFor(id + "_" + std::to_string(timestamp) + "_" + input + "_" + userId);
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

struct MyHV_LiveStream_Client::Endpoint {
    const char* addressConstant;
    const char* idParameter;  // "conversationId" or "sessionId"
    const char* replyKey;
    bool session;      // session endpoint (else token): picks the checksum and decryption keys
    bool secretReply;  // the reply value is a credential: never logged
};

MyHV_LiveStream_Client::MyHV_LiveStream_Client(ConstantReader constants, pf::http::Client* http)
    : shared_(std::make_shared<Shared>(Shared{std::move(constants), http, {}, {}})) {}

pf::http::Client& MyHV_LiveStream_Client::http() const {
    return shared_->http ? *shared_->http : pf::http::Client::shared();
}

std::optional<std::string> MyHV_LiveStream_Client::constant(const std::string& constantId) const {
    return shared_->constants ? shared_->constants(constantId) : std::nullopt;
}

void MyHV_LiveStream_Client::withAddress(const char* constantId,
                                         std::function<void(std::optional<std::string> address)> then) {
    auto address = constant(constantId);
    if (address && !address->empty()) return then(std::move(address));
    if (!shared_->refresh) return then(std::nullopt);
    std::weak_ptr<Shared> weak = shared_;
    shared_->refresh([weak, constantId, then = std::move(then)] {
        auto shared = weak.lock();
        auto address = shared ? MyHV_LiveStream_Client(shared).constant(constantId) : std::nullopt;
        shared.reset();
        then(address && !address->empty() ? std::move(address) : std::nullopt);
    });
}

void MyHV_LiveStream_Client::streaming_getTimestampOnServer(TimestampCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:streaming_getTimestampOnServer");
    std::weak_ptr<Shared> weak = shared_;
    withAddress(kTimestampUrl, [weak, completion = std::move(completion)](std::optional<std::string> address) mutable {
        auto shared = weak.lock();
        if (!address || !shared) {
            if (completion) completion(0, genericError());
            return;
        }
        MyHV_LiveStream_Client(shared).sendTimestampRequest(*address, std::move(completion));
    });
}

void MyHV_LiveStream_Client::sendTimestampRequest(const std::string& address, TimestampCompletion completion) {
    http().send(
        pf::http::Request(address),
        [completion = std::move(completion)](pf::http::Response response) {
            if (!response.error && response.statusCode == 200) {
                auto reply = parseJson(response.body);
                if (reply && reply->is_object() && reply->contains("timestamp") && (*reply)["timestamp"].is_number()) {
                    std::int64_t timestamp = (*reply)["timestamp"].get<std::int64_t>();
                    if (completion) completion(timestamp, std::nullopt);
                    pf::logLine("streaming_getTimestampOnServer : The response is - " + reply->dump());
                    return;
                }
            }
            std::string description =
                response.error ? response.error->description : "HTTP status " + std::to_string(response.statusCode);
            pf::logLine("streaming_getTimestampOnServer: Error: " + description);
            if (completion) completion(0, genericError());
        },
        replyQueue());
}

void MyHV_LiveStream_Client::streaming_getSessionForConversation(const std::string& conversationId,
                                                                 const std::string& conversationType,
                                                                 const std::string& userId,
                                                                 ValueCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:streaming_getSessionForConversation");
    static const Endpoint kOneToOne{kSession1v1Url, "conversationId", "sessionId", true, false};
    static const Endpoint kGroup{kSessionGroupUrl, "conversationId", "sessionId", true, false};
    requestValue(conversationType == kOneToOneType ? kOneToOne : kGroup, conversationId, userId, std::move(completion));
}

void MyHV_LiveStream_Client::streaming_getTokenForSession(const std::string& sessionId, const std::string& userId,
                                                          ValueCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:streaming_getTokenForSession");
    static const Endpoint kToken{kTokenUrl, "sessionId", "token", false, true};
    requestValue(kToken, sessionId, userId, std::move(completion));
}

void MyHV_LiveStream_Client::requestValue(const Endpoint& endpoint, const std::string& id, const std::string& userId,
                                          ValueCompletion completion) {
    // The replies arrive after this object may be gone: they hold its readers weakly and stop without them.
    std::weak_ptr<Shared> weak = shared_;
    const Endpoint* ep = &endpoint;  // one of the static endpoints above
    withAddress(endpoint.addressConstant, [weak, ep, id, userId, completion = std::move(completion)](
                                              std::optional<std::string> address) mutable {
        auto shared = weak.lock();
        if (!address || !shared) {
            if (completion) completion(std::nullopt, genericError());
            return;
        }
        MyHV_LiveStream_Client(shared).requestValueAt(*ep, std::move(*address), id, userId, std::move(completion));
    });
}

void MyHV_LiveStream_Client::requestValueAt(const Endpoint& endpoint, std::string address, const std::string& id,
                                            const std::string& userId, ValueCompletion completion) {
    std::weak_ptr<Shared> weak = shared_;
    const Endpoint* ep = &endpoint;
    auto onTimestamp = [weak, ep, id, userId, address = std::move(address), completion = std::move(completion)](
                           std::int64_t timestamp, pf::OptError error) mutable {
        auto shared = weak.lock();
        if (error || !shared) {
            if (completion) completion(std::nullopt, genericError());
            return;
        }
        // A worker of its own scope: a copy of the readers that lived on while the token is fetched would let
        // a send go out after the owner had gone.
        std::string checksum = [&] {
            MyHV_LiveStream_Client worker(shared);
            return ep->session ? worker.streaming_checkSum_createSession(id, userId, timestamp)
                               : worker.streaming_checkSum_createToken(id, userId, timestamp);
        }();
        std::string url = address + "?" +
                          pf::http::buildQuery({{ep->idParameter, id},
                                                {"userId", userId},
                                                {"timestamp", std::to_string(timestamp)},
                                                {"checksum", checksum}});
        auto send = [weak, ep, checksum, url,
                     completion = std::move(completion)](std::optional<std::string> bearer) mutable {
            auto shared = weak.lock();
            if (!shared) {
                if (completion) completion(std::nullopt, genericError());
                return;
            }
            pf::http::Request request(url);
            if (bearer && !bearer->empty()) request.headers.set("Authorization", "Bearer " + *bearer);
            MyHV_LiveStream_Client(shared).http().send(
                std::move(request),
                [weak, ep, checksum, completion = std::move(completion)](pf::http::Response response) {
                    auto shared = weak.lock();
                    std::optional<std::string> value;
                    if (shared && !response.error && response.statusCode == 200) {
                        auto reply = parseJson(response.body);
                        if (reply && reply->is_object()) {
                            pf::Json shown = *reply;
                            if (ep->secretReply && shown.contains(ep->replyKey)) shown[ep->replyKey] = "<hidden>";
                            pf::logLine("The response is - " + shown.dump());
                            auto it = reply->find(ep->replyKey);
                            if (it != reply->end() && it->is_string()) {
                                MyHV_LiveStream_Client worker(shared);
                                value = ep->session ? worker.decryptSessionIdReceived(it->get<std::string>(), checksum)
                                                    : worker.decryptTokenReceived(it->get<std::string>(), checksum);
                            }
                        }
                    }
                    if (value) {
                        if (completion) completion(std::move(value), std::nullopt);
                        return;
                    }
                    pf::logLine("Error");
                    if (completion) completion(std::nullopt, genericError());
                },
                replyQueue());
        };
        // Nothing here may hold the readers while the token is fetched: the token can come after the
        // owner has gone, and the send must then find them gone.
        auto idToken = shared->idToken;
        shared.reset();
        if (idToken) {
            idToken([send = std::move(send)](std::optional<std::string> token) mutable { send(std::move(token)); });
        } else {
            send(std::nullopt);
        }
    };
    streaming_getTimestampOnServer(std::move(onTimestamp));
}

std::string MyHV_LiveStream_Client::streaming_checkSum_createSession(const std::string& conversationId,
                                                                     const std::string& userId,
                                                                     std::int64_t timestamp) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:streaming_checkSum_createSession");
    return checksumFor(conversationId, timestamp, constant(kSessionInput).value_or(""), userId);
}

std::string MyHV_LiveStream_Client::streaming_checkSum_createToken(const std::string& sessionId,
                                                                   const std::string& userId, std::int64_t timestamp) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:streaming_checkSum_createToken");
    return checksumFor(sessionId, timestamp, constant(kTokenInput).value_or(""), userId);
}

std::optional<std::string> MyHV_LiveStream_Client::decryptSessionIdReceived(const std::string& value,
                                                                            const std::string& checksum) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:decryptSessionIdReceived");
    return decrypt(value, checksum, kSessionOutput);
}

std::optional<std::string> MyHV_LiveStream_Client::decryptTokenReceived(const std::string& value,
                                                                        const std::string& checksum) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:decryptTokenReceived");
    return decrypt(value, checksum, kTokenOutput);
}

std::optional<std::string> MyHV_LiveStream_Client::decrypt(const std::string& value, const std::string& checksum,
                                                           const char* keyConstant) {
    auto key = constant(keyConstant);
    if (!key) return value;
    auto cipher = pf::crypto::base64Decode(value);
    if (!cipher || cipher->empty()) return std::nullopt;
    auto plain = MyHV_Utils::AES256Decrypt(*cipher, *key, checksum);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}
