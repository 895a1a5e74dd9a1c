#pragma once
// Clients of the served back end for its tests: one plain request over a raw
// socket, an event-stream reader, and a back end served on a free loopback port
// with small rules over members' own paths, shared paths and rooms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_database.h"
#include "backend/served_routes.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "platform/foundation/json.h"
#include "h2_wire.h"
#include "raw_http.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

namespace served_wire {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    pf::Json json() const { return pf::Json::parse(body, nullptr, false); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Parses a whole response (head and Content-Length body, or up to the close).
inline Reply parseReply(const std::string& text) {
    Reply r;
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.size() < 12) return r;
    r.status = std::atoi(text.substr(9, 3).c_str());
    std::size_t at = text.find("\r\n") + 2;
    while (at < end) {
        auto eol = text.find("\r\n", at);
        std::string line = text.substr(at, eol - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        at = eol + 2;
    }
    r.body = text.substr(end + 4);
    if (auto length = r.headers.find("content-length"); length != r.headers.end())
        r.body.resize(std::min<std::size_t>(r.body.size(), std::stoull(length->second)));
    return r;
}

// What request() and EventReader speak: HTTP/1.1, or HTTP/2 with prior knowledge. Suites run over
// both derive their fixture from OverEachTransport (SERVED_OVER_EACH_TRANSPORT).
enum class Transport { Http1, Http2 };
inline Transport& currentTransport() {
    static Transport transport = Transport::Http1;
    return transport;
}
class OverEachTransport : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { currentTransport() = GetParam(); }
    void TearDown() override { currentTransport() = Transport::Http1; }
};
inline std::string transportName(const testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Http1 ? "Http1" : "Http2";
}
// Declares the fixture Suite of TEST_P(Suite, ...) tests run over HTTP/1.1 and over HTTP/2.
#define SERVED_OVER_EACH_TRANSPORT(Suite)                                                                     \
    class Suite : public served_wire::OverEachTransport {};                                                 \
    INSTANTIATE_TEST_SUITE_P(Over, Suite,                                                                     \
                             testing::Values(served_wire::Transport::Http1, served_wire::Transport::Http2), \
                             served_wire::transportName)

inline Reply replyOf(const h2_wire::StreamSeen& s) {
    Reply r;
    r.status = s.status;
    r.headers = s.headers;
    r.body = s.body;
    return r;
}

// One request on a connection of its own, closed after the answer (status 0 when none came within limit).
inline Reply request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}, std::chrono::milliseconds limit = 20s) {
    if (currentTransport() == Transport::Http2) {
        h2_wire::Connection c(port);
        return replyOf(c.request(method, target, body, headers, limit));
    }
    raw_http::RawConnection c(port);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    c.send(text);
    return parseReply(c.readUntilClosed(limit));
}

struct Event {
    std::string event;
    std::string id;
    std::string data;
    pf::Json json() const { return pf::Json::parse(data, nullptr, false); }
};

// An open event stream: the answer's head, then its events one at a time.
class EventReader {
public:
    // from: the local address to connect from (raw_http::RawConnection), any by default.
    EventReader(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
                const char* from = nullptr) {
        if (currentTransport() == Transport::Http2) {
            h2_ = std::make_unique<h2_wire::Connection>(port, from);
            auto asked = headers;
            asked["accept"] = "text/event-stream";
            id_ = h2_->submit("GET", target, "", asked);
            h2_->pumpUntil([&] { return h2_->stream(id_).status != 0 || h2_->stream(id_).ended; });
            if (h2_->stream(id_).status != 200) h2_->pumpUntil([&] { return h2_->stream(id_).ended; }, 5s);
            head_ = replyOf(h2_->stream(id_));
            if (head_.status == 200) head_.body.clear();
            fill(0ms);
            return;
        }
        conn_ = std::make_unique<raw_http::RawConnection>(port, from);
        std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
        for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
        conn_->send(text + "\r\n");
        auto until = std::chrono::steady_clock::now() + 10s;
        while (buffer_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
            if (!fill(200ms) && closed_) break;
        auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head_ = parseReply(buffer_.substr(0, end + 4));
        buffer_.erase(0, end + 4);
        if (head_.status != 200) {
            // A refusal: the rest is its body.
            std::string rest = buffer_ + conn_->readUntilClosed(5s);
            head_ = parseReply(text_head(head_) + rest);
        }
    }
    const Reply& head() const { return head_; }
    int fd() const { return h2_ ? h2_->fd() : conn_->fd(); }

    // The next event, or nothing when none comes in time or the stream ended.
    std::optional<Event> next(std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto end = buffer_.find("\n\n");
            if (end != std::string::npos) {
                std::string block = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                Event e;
                std::size_t at = 0;
                while (at <= block.size()) {
                    auto eol = block.find('\n', at);
                    std::string line = block.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
                    if (line.rfind("event: ", 0) == 0) e.event = line.substr(7);
                    if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
                    if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
                    if (eol == std::string::npos) break;
                    at = eol + 1;
                }
                return e;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return std::nullopt;
            fill(left);
        }
    }
    // The next event that is not a keep-alive without an id.
    std::optional<Event> nextData(std::chrono::milliseconds limit = 10s) {
        for (;;) {
            auto e = next(limit);
            if (!e || e->event != "keep-alive" || !e->id.empty()) return e;
        }
    }
    // True once the server closed the stream (within limit).
    bool endsWithin(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < until)
            fill(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        return closed_;
    }
    void close() {
        conn_.reset();
        h2_.reset();
    }

private:
    static std::string text_head(const Reply& r) {
        std::string t = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
        for (const auto& [k, v] : r.headers) t += k + ": " + v + "\r\n";
        return t + "\r\n";
    }
    bool fill(std::chrono::milliseconds limit) {
        if (h2_) {
            // The stream's DATA, as it comes.
            auto& seen = h2_->stream(id_);
            h2_->pumpUntil([&] { return seen.body.size() > taken_ || seen.ended; }, limit);
            bool more = seen.body.size() > taken_;
            buffer_.append(seen.body, taken_);
            taken_ = seen.body.size();
            if (!more && (seen.ended || h2_->closed())) closed_ = true;
            return more;
        }
        pollfd p{conn_->fd(), POLLIN, 0};
        if (::poll(&p, 1, int(std::max<long>(1, limit.count()))) <= 0) return false;
        char buf[16384];
        ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, std::size_t(n));
        return true;
    }
    std::unique_ptr<raw_http::RawConnection> conn_;
    std::unique_ptr<h2_wire::Connection> h2_;
    std::int32_t id_ = 0;
    std::size_t taken_ = 0;  // of the stream's DATA, what is in buffer_ already
    std::string buffer_;
    Reply head_;
    bool closed_ = false;
};

inline const char* kServedTestRules = R"rules({"rules": {
  "users": {"$uid": {".read": "auth != null && auth.uid == $uid", ".write": "auth != null && auth.uid == $uid"}},
  "public": {".read": true, ".write": "auth != null"},
  "inbox": {".write": "auth != null"},
  "members": {".read": "auth != null", ".write": "auth != null"},
  "rooms": {"$room": {".read": "auth != null && root.child('members').child($room).child(auth.uid).exists()",
                      ".write": "auth != null && root.child('members').child($room).child(auth.uid).exists()"}}
}})rules";

// Any signed-in member reads and writes anywhere.
inline const char* kServedOpenToMembersRules = R"rules({"rules": {".read": "auth != null", ".write": "auth != null"}})rules";

// What a served back end of a test holds: the small rules above, rules that let every member in, or the
// shipped rules with the demo data.
enum class ServedData { TestRules, OpenToMembers, Demo };

// How a served back end of a test is reached: plain http (HTTP/1.1, or HTTP/2 with prior knowledge), or
// https with a certificate made for 127.0.0.1 (HTTP/2 where the client offers it in the handshake).
enum class ServedScheme { Http, Https };

// A back end served on a free loopback port, with two members.
class ServedFixture {
public:
    // adjust: the back end's options, last (a commit fault, say).
    explicit ServedFixture(const std::function<void(const std::string& folder)>& prepare = {},
                           ServedData data = ServedData::TestRules, ServedScheme scheme = ServedScheme::Http,
                           const std::function<void(backend::BackendOptions&)>& adjust = {}) {
        backend::useFastPasswordHashing(dir_.path());
        if (prepare) prepare(dir_.path());
        backend::BackendOptions options;
        if (data == ServedData::TestRules) options.rulesText = kServedTestRules;
        if (data == ServedData::OpenToMembers) options.rulesText = kServedOpenToMembersRules;
        options.durable = false;
        if (adjust) adjust(options);
        pf::OptError error;
        backend_ = backend::Backend::open(dir_.path(), options, &error);
        if (!backend_) {
            ADD_FAILURE() << (error ? error->description : "no back end");
            return;
        }
        if (data == ServedData::Demo) {
            if (auto failed = backend::loadDemoDataOnce(*backend_, backend::defaultDemoFolder()))
                ADD_FAILURE() << failed->description;
        }
        server_ = std::make_unique<backend::ServedServer>(
            backend::ServedLimits::fromSettings(backend_->services().settings()), &backend_->services().httpServer());
        database_ = std::make_unique<backend::ServedDatabase>(*backend_, *server_);
        std::optional<backend::ServedServer::Tls> tls;
        if (scheme == ServedScheme::Https) {
            certificates_ = tls_files::makeSelfSignedCertificate(dir_.path(), "served", "IP:127.0.0.1");
            if (certificates_.certificate.empty()) ADD_FAILURE() << "no certificate";
            tls = backend::ServedServer::Tls{certificates_.certificate, certificates_.key};
        }
        if (auto e = server_->start("127.0.0.1", 0, tls)) ADD_FAILURE() << e->description;
        auto& accounts = backend_->services().accounts();
        auto anna = accounts.createUser("anna@example.com", "anna-password");
        auto bruno = accounts.createUser("bruno@example.com", "bruno-password");
        if (!anna || !bruno) {
            ADD_FAILURE() << "accounts";
            return;
        }
        annaUid = anna->account.uid;
        annaToken = anna->idToken;
        brunoUid = bruno->account.uid;
        brunoToken = bruno->idToken;
    }
    ~ServedFixture() {
        if (server_) server_->stop();
        database_.reset();
        server_.reset();
        backend_.reset();
    }
    int port() const { return server_->port(); }
    // "http(s)://127.0.0.1:<port>", and what a client trusts an https one by (empty over http).
    std::string baseUrl() const { return server_->baseUrl(); }
    const std::string& authority() const { return certificates_.authority; }
    // An ID token of uid (a demo member, say), made the way a custom-token sign-in makes one.
    std::string tokenOf(const std::string& uid) {
        auto& accounts = backend_->services().accounts();
        auto session = accounts.signInWithCustomToken(accounts.createCustomToken(uid));
        EXPECT_TRUE(session) << uid;
        return session ? session->idToken : std::string();
    }
    // Adds what only the served server carries, as `serve` does (streamed uploads, the push
    // stream, the video hub on the served port), and hands out the served address.
    void carryServedRoutes() {
        auto& services = backend_->services();
        services.servedRoutes().attachToServedServer(*server_, services);
        services.httpServer().setPublicBaseUrl(server_->baseUrl());
    }
    backend::Backend& backend() { return *backend_; }
    const std::shared_ptr<backend::Backend>& sharedBackend() { return backend_; }
    backend::ServedServer& server() { return *server_; }
    backend::ServedDatabase& database() { return *database_; }
    const std::string& folder() const { return dir_.path(); }

    std::string annaUid, annaToken, brunoUid, brunoToken;

private:
    testing_support::TempDir dir_;
    tls_files::CertificateFiles certificates_;
    std::shared_ptr<backend::Backend> backend_;
    std::unique_ptr<backend::ServedServer> server_;
    std::unique_ptr<backend::ServedDatabase> database_;
};

}  // namespace served_wire
