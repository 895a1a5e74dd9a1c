// The loopback HTTP server's latency for a small request, idle and while 8
// slow clients trickle request heads at it (each holding a connection open
// with one byte every 100 ms); prints the ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/account_settings.h"
#include "backend/http_server.h"
#include "bench/temp_folder.h"
#include "platform/foundation/log.h"
#include "platform/http/http_client.h"

namespace {

// Time per iteration by full benchmark name, filled by the reporter during the run and read by
// main afterwards.
std::map<std::string, double> g_nanos;

// Clients that open a connection each and send a request head one byte at a
// time until stopped, reconnecting when the server drops them.
class SlowClients {
public:
    SlowClients(int port, int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, port] { run(port); });
    }
    // The flag must be set before the joins, since the threads loop until they see it. One that is
    // sleeping between bytes notices within about 100 ms.
    ~SlowClients() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    void run(int port) {
        // The head has no blank line at its end, so the request never completes. Its 36 bytes last
        // about 3.6 seconds, after which run keeps lengthening the X-Pad value with 'p'.
        const std::string head = "GET /ping HTTP/1.1\r\nHost: b\r\nX-Pad: ";
        while (!stop_) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                for (std::size_t k = 0; !stop_; ++k) {
                    char c = k < head.size() ? head[k] : 'p';
                    // MSG_NOSIGNAL makes a send on a dropped connection return an error instead of
                    // raising SIGPIPE, which would end the process. The break then leads to the
                    // close and a new connection.
                    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_HttpRequest(benchmark::State& state) {
    const int slow = static_cast<int>(state.range(0));
    bench_support::TempFolder dir;
    backend::HttpServer server(backend::SettingsFile::open(dir.path()));
    // A truthy result from start means failure.
    if (server.start()) {
        state.SkipWithError("cannot start the server");
        return;
    }
    server.addRoute("GET", "/ping", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); });
    // Declared after the server, so it is destroyed first and its threads are joined while the
    // server still exists.
    SlowClients clients(server.port(), slow);
    // Half a second gives the slow clients time to connect and send about five bytes each before
    // timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 500 : 0));
    pf::http::Client client;
    pf::http::Request request(server.baseUrl() + "/ping", pf::http::Method::Get);
    request.timeout = std::chrono::milliseconds(10000);
    for (auto _ : state) {
        if (client.perform(request).statusCode != 200) state.SkipWithError("request failed");
    }
}
// Wall time is used because the measuring thread mostly waits for the reply, which its CPU time
// would hardly show.
BENCHMARK(BM_HttpRequest)->ArgName("slow_clients")->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The value is in the benchmark's own unit, microseconds here; that cancels out in the
        // ratio. A later run with the same name replaces the earlier one.
        for (const auto& r : runs) g_nanos[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double idle = 0, loaded = 0;
    for (const auto& [name, t] : g_nanos) {
        // The slash after the number makes the match exact, so 8 would not also find 80. It is
        // there because the real-time and minimum-time settings add their own parts to the name.
        if (name.find("slow_clients:0/") != std::string::npos) idle = t;
        if (name.find("slow_clients:8/") != std::string::npos) loaded = t;
    }
    // Printed only when both cases ran; 150 loaded against 100 idle prints 1.50.
    if (idle > 0 && loaded > 0)
        std::printf("request latency with 8 slow clients / idle (time ratio): %.2f\n", loaded / idle);
    benchmark::Shutdown();
    return 0;
}
