// A program that returns from main while an HTTP transfer waits on a server that never answers: the
// transfer exit test runs it as a child process and expects it to exit promptly and cleanly. Its
// argument chooses how the transfer runs; "<mode>:loop" runs it on a multiplexing client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"

namespace {

using namespace std::chrono_literals;

// Stands for the statics made after the pool started: destroyed first at exit, slowly, so a transfer
// that runs on meanwhile finds it gone.
struct ProbeStatics {
    std::atomic<bool> alive{true};
    ~ProbeStatics() {
        alive = false;
        std::this_thread::sleep_for(1500ms);  // longer than libcurl's wait between progress calls
    }
    void touch() {
        if (alive) return;
        fail(3, "a transfer ran against a destroyed static\n");
    }
    [[noreturn]] static void fail(int code, const char* message) {
        (void)::write(2, message, std::char_traits<char>::length(message));
        ::_exit(code);
    }
};

ProbeStatics& statics() {
    static ProbeStatics s;
    return s;
}

// A listening socket nobody accepts from: the kernel completes the connection and takes the request,
// and no answer ever comes.
int silentListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ProbeStatics::fail(2, "no listening socket\n");
    return ntohs(addr.sin_port);
}

std::atomic<bool> g_started{false};

// Marks the transfer as under way once libcurl polls it, and touches the statics at every poll after.
pf::http::Request silentRequest(int port, pf::http::Method method = pf::http::Method::Get) {
    pf::http::Request request("http://127.0.0.1:" + std::to_string(port) + "/slow", method);
    request.timeout = 180s;  // what the exit would otherwise wait for
    request.cancelled = [] {
        g_started = true;
        statics().touch();
        return false;
    };
    return request;
}

// The transfer ended because the program is exiting, not with a server's answer or a timeout.
void expectCancelledForExit(const pf::http::Response& response) {
    if (!pf::http::isAborted(response.error) || response.statusCode != 0)
        ProbeStatics::fail(4, "the transfer did not end as cancelled\n");
}

void waitUntilStarted() {
    while (!g_started) std::this_thread::sleep_for(1ms);
}

}  // namespace

int main(int argc, char** argv) {
    pf::QueueShutdown queueShutdown;
    std::string mode = argc > 1 ? argv[1] : "";
    pf::globalQueue().async([] {});  // the pool starts first, as in every program
    int port = silentListener();
    statics();
    pf::http::ClientOptions options;
    if (auto colon = mode.find(':'); colon != std::string::npos) {
        options.multiplex = mode.substr(colon + 1) == "loop";
        mode.resize(colon);
    }
    auto& client = options.multiplex ? *new pf::http::Client(options) : pf::http::Client::shared();
    if (mode == "send") {
        client.send(silentRequest(port), expectCancelledForExit, pf::globalQueue());
    } else if (mode == "download") {
        client.download(silentRequest(port), nullptr, expectCancelledForExit, pf::globalQueue());
    } else if (mode == "upload") {
        // More than the socket buffers hold: the upload waits for the server to read.
        auto request = silentRequest(port, pf::http::Method::Post);
        request.body.assign(32 << 20, 'x');
        client.send(std::move(request), expectCancelledForExit, pf::globalQueue());
    } else if (mode == "pool") {
        // A pool task blocking on the transfer: the exit waits for the pool's tasks.
        pf::globalQueue().async([port, &client] { expectCancelledForExit(client.perform(silentRequest(port))); });
    } else if (mode == "stream") {
        // A long-lived stream on a thread of its own, as the database's listens run.
        std::thread([port, &client] {
            auto request = silentRequest(port);
            request.timeout = 0ms;
            request.control = std::make_shared<pf::http::TransferControl>();
            request.onBodyChunk = [](const pf::http::Response&, std::string_view) { return true; };
            expectCancelledForExit(client.perform(request));
        }).detach();
    } else if (mode == "later") {
        // Stopped before the transfer begins: it fails at once instead of waiting for its timeout.
        pf::shutdownQueues();
        auto request = silentRequest(port);
        request.cancelled = nullptr;
        expectCancelledForExit(client.perform(request));
        return 0;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    waitUntilStarted();
    return 0;
}
