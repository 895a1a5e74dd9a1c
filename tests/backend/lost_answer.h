#pragma once
// Writes whose answers are lost: a loopback TCP proxy in front of a served back
// end that can lose the answer to the next database write (the server gets the
// request, applies it and answers, and the connection closes before the answer
// reaches the client) or end the clients' sessions, and a member's database
// client that goes through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace served_wire {

class AnswerLosingProxy {
public:
    explicit AnswerLosingProxy(int serverPort) : serverPort_(serverPort) {
        listener_ = testing_support::listenOnLoopback(64, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~AnswerLosingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
    }
    AnswerLosingProxy(const AnswerLosingProxy&) = delete;
    AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The answer to the next write is lost.
    void loseNextWriteAnswer() { loseNext_ = true; }
    // True once an answer was lost (within limit).
    bool waitAnswerLost(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return lostCv_.wait_for(lock, limit, [&] { return lost_; });
    }
    // Database writes (PUT, PATCH, POST, DELETE) that went through.
    int writesSeen() const { return writes_; }
    // Requests that went through whose request line starts with `start` ("GET /rooms/r1.json", say).
    int requestsSeen(const std::string& start) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(requestLines_.begin(), requestLines_.end(),
                                              [&](const std::string& line) { return line.starts_with(start); }));
    }
    // The next connection whose request starts with `start` is cut once `bytes` of its answer went through.
    void cutNextAnswerAfter(const std::string& start, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        cutStart_ = start;
        cutBytes_ = bytes;
    }
    bool answerCut() const { return answerCut_; }
    // The next connection whose request starts with `start` stops carrying its answer once `bytes` of it
    // went through, until releaseAnswer() (the server's writes then wait on the socket, as to a slow reader).
    void holdNextAnswerAfter(const std::string& start, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        holdStart_ = start;
        holdBytes_ = bytes;
    }
    bool answerHeld() const { return answerHeld_; }
    void releaseAnswer() { released_ = true; }
    // Closes the connections that carry a session stream (as when the network drops them).
    void endSessions() {
        std::lock_guard lock(mutex_);
        for (int fd : sessions_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }

    static bool isWrite(std::string_view chunk) {
        for (std::string_view m : {"PUT /", "PATCH /", "POST /", "DELETE /"})
            if (chunk.substr(0, m.size()) == m) return true;
        return false;
    }

    // Carries one connection both ways until either side closes.
    void pump(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool writePending = false;
        std::optional<std::size_t> cutAfter;  // this connection's answer is cut after so many bytes
        std::size_t forwarded = 0;
        std::optional<std::size_t> holdAfter;
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            char buf[64 * 1024];
            while (!stopping_) {
                bool holding = holdAfter && forwarded >= *holdAfter && !released_;
                if (holding) answerHeld_ = true;
                pollfd fds[2] = {{client, POLLIN, 0}, {server, short(holding ? 0 : POLLIN), 0}};
                if (::poll(fds, 2, 100) < 0) break;
                if (fds[0].revents) {
                    ssize_t n = ::recv(client, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    std::string_view chunk(buf, std::size_t(n));
                    {
                        std::lock_guard lock(mutex_);
                        if (chunk.starts_with("GET /.session")) sessions_.push_back(client);
                        if (!cutStart_.empty() && chunk.starts_with(cutStart_)) {
                            cutAfter = cutBytes_;
                            cutStart_.clear();
                        }
                        if (!holdStart_.empty() && chunk.starts_with(holdStart_)) {
                            holdAfter = holdBytes_;
                            holdStart_.clear();
                        }
                        if (chunk.starts_with("GET ") || isWrite(chunk))
                            requestLines_.emplace_back(chunk.substr(0, chunk.find('\r')));
                    }
                    if (isWrite(std::string_view(buf, std::size_t(n)))) {
                        writePending = true;
                        ++writes_;
                    }
                    if (::send(server, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
                }
                if (fds[1].revents) {
                    ssize_t n = ::recv(server, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (writePending && loseNext_.exchange(false)) {
                        std::lock_guard lock(mutex_);
                        lost_ = true;
                        lostCv_.notify_all();
                        break;
                    }
                    writePending = false;
                    if (cutAfter && forwarded + std::size_t(n) >= *cutAfter) {
                        ::send(client, buf, *cutAfter - forwarded, MSG_NOSIGNAL);
                        answerCut_ = true;
                        break;
                    }
                    forwarded += std::size_t(n);
                    if (::send(client, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            std::erase(sessions_, client);
        }
        ::close(server);
        ::close(client);
    }

    int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loseNext_{false};
    std::atomic<bool> answerCut_{false};
    std::atomic<bool> answerHeld_{false}, released_{false};
    std::string holdStart_;  // under mutex_
    std::size_t holdBytes_ = 0;
    std::string cutStart_;  // under mutex_
    std::size_t cutBytes_ = 0;
    std::atomic<int> writes_{0};
    std::mutex mutex_;
    std::condition_variable lostCv_;
    bool lost_ = false;
    std::vector<int> sessions_;  // client sockets of session streams
    std::vector<std::string> requestLines_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // joined at the end: a test opens few connections
};

// A member's database client over the network transport, signed in and
// connected (nothing when it does not connect in time).
inline std::shared_ptr<cloud::Database> connectedNetworkMember(
    const std::string& url, const std::string& uid, const std::string& token,
    const std::function<void(cloud::NetworkOptions&)>& adjust = {}) {
    cloud::NetworkOptions options;
    options.baseUrl = url;
    options.reconnectMin = std::chrono::milliseconds(50);
    options.reconnectMax = std::chrono::milliseconds(300);
    if (adjust) adjust(options);
    auto db = cloud::Database::open(cloud::networkDatabase(options));
    db->setAuth(uid, token);
    auto connected = std::make_shared<bool>(false);
    auto handle = db->referenceWithPath(".info/connected")
                      .observeEventType(cloud::DataEventType::Value,
                                        [connected](const cloud::DataSnapshot& s) { *connected = s.value() == true; });
    bool ok = pf::MainRunLoop::runUntil([&] { return *connected; }, std::chrono::seconds(20));
    db->referenceWithPath(".info/connected").removeObserverWithHandle(handle);
    return ok ? db : nullptr;
}

// Writes value at ref (an update when `update`) with the answer lost on the way;
// between the loss and the client's second sending, `meanwhile` runs. The
// write's completion error, or a text saying what did not happen in time.
inline std::string writeWithLostAnswer(AnswerLosingProxy& proxy, const cloud::DatabaseReference& ref,
                                       const pf::Json& value, bool update, const std::function<void()>& meanwhile = {}) {
    auto done = std::make_shared<std::optional<pf::OptError>>();
    auto completion = [done](const pf::OptError& e, const cloud::DatabaseReference&) { *done = e; };
    proxy.loseNextWriteAnswer();
    if (update) {
        ref.updateChildValues(value, completion);
    } else {
        ref.setValue(value, completion);
    }
    if (!proxy.waitAnswerLost(std::chrono::seconds(10))) return "no answer was lost";
    if (meanwhile) meanwhile();
    if (!pf::MainRunLoop::runUntil([&] { return done->has_value(); }, std::chrono::seconds(30))) return "no completion";
    return **done ? (**done)->description : "";
}

}  // namespace served_wire
