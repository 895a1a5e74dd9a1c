// A device's network transports against the served back end in this process, over HTTP/1.1 on a plain
// port and over HTTP/2 on a TLS port (agreed in the handshake), side by side in one run: a signed-in
// member's client opens `listens` listens (44: what the app holds at rest; 64: with ten conversations
// open), sends ten writes and a storage call, and in a third case downloads 24 pictures of 256 KiB from the
// storage as the app does (media on Client::shared()). Measured: the time until every listen has its first
// data, every write its answer and every picture its bytes, the TCP connections the client then holds to
// the server, and the threads this process runs beside the server's. Baseline: raw libcurl opening the
// same listens as event streams (and downloading the pictures) on one multi handle (PIPEWAIT and HTTP/2
// over TLS), the least a client can do for them.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/served_database.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "platform/cloud/database.h"
#include "platform/cloud/network_transport.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "platform/http/trust.h"
#include "temp_folder.h"
#include "tests/support/open_connections.h"

namespace {

using namespace std::chrono_literals;

enum Wire : int { kHttp1 = 1, kHttp2 = 2 };

// A back end served on a free loopback port (https with a certificate made for 127.0.0.1 for HTTP/2),
// with one member.
struct World {
    bench_support::TempFolder dir;
    std::shared_ptr<backend::Backend> backend;
    std::unique_ptr<backend::ServedServer> server;
    std::unique_ptr<backend::ServedDatabase> database;
    std::string authority;  // the certificate, over https
    std::string uid, token;
    std::unique_ptr<pf::http::TrustRegistration> trusted;
    // Pictures of the member's storage: their download addresses.
    static constexpr int kPictures = 24;
    static constexpr std::size_t kPictureBytes = 256 * 1024;
    std::vector<std::string> pictures;

    explicit World(Wire wire) {
        backend::useFastPasswordHashing(dir.path());
        backend::BackendOptions options;
        options.rulesText = R"({"rules": {"public": {".read": true, ".write": "auth != null"}}})";
        options.durable = false;
        backend = backend::Backend::open(dir.path(), options);
        server = std::make_unique<backend::ServedServer>(
            backend::ServedLimits::fromSettings(backend->services().settings()), &backend->services().httpServer());
        database = std::make_unique<backend::ServedDatabase>(*backend, *server);
        backend->services().servedRoutes().attachToServedServer(*server, backend->services());
        std::optional<backend::ServedServer::Tls> tls;
        if (wire == kHttp2) {
            authority = dir.file("cert.pem");
            std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -addext "
                               "subjectAltName=IP:127.0.0.1 -keyout '" +
                               dir.file("key.pem") + "' -out '" + authority + "' 2>/dev/null";
            if (std::system(make.c_str()) != 0) std::fprintf(stderr, "no certificate\n");
            tls = backend::ServedServer::Tls{authority, dir.file("key.pem")};
        }
        if (auto e = server->start("127.0.0.1", 0, tls)) std::fprintf(stderr, "%s\n", e->description.c_str());
        backend->services().httpServer().setPublicBaseUrl(server->baseUrl());
        auto member = backend->services().accounts().createUser("member@example.com", "member-password");
        uid = member->account.uid;
        token = member->idToken;
        // As the app signs in: the authority registered for the server, for every client of the process.
        if (wire == kHttp2) trusted = pf::http::trustAuthorityForServer(server->baseUrl(), authority);
        auto& services = backend->services();
        for (int i = 0; i < kPictures; ++i) {
            auto meta = services.storage().putObject(services.storage().defaultBucket(),
                                                     "demo/users/" + uid + "/details/image/p" + std::to_string(i) + ".jpg",
                                                     std::vector<std::uint8_t>(kPictureBytes, std::uint8_t(i)), "image/jpeg");
            if (meta) pictures.push_back(services.downloadUrl(*meta));
        }
    }
    ~World() {
        trusted.reset();
        server->stop();
        database.reset();
        server.reset();
        backend.reset();
    }
    // Made once for the run, ended before main returns.
    static std::map<Wire, std::unique_ptr<World>>& all() {
        static std::map<Wire, std::unique_ptr<World>> worlds;
        return worlds;
    }
    static World& of(Wire wire) {
        auto& world = all()[wire];
        if (!world) world = std::make_unique<World>(wire);
        return *world;
    }
};

std::size_t threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits (outside the timing) until the connections of the last client have gone.
void awaitNoConnections(int port) {
    pf::MainRunLoop::runUntil([&] { return testing_support::connectionsTo(port) == 0; }, 10s);
}

void BM_MemberClient(benchmark::State& state) {
    const auto wire = static_cast<Wire>(state.range(0));
    const int listens = static_cast<int>(state.range(1));
    const int pictures = state.range(2) ? World::kPictures : 0;
    World& world = World::of(wire);
    const std::size_t threadsBefore = threads();
    std::size_t connections = 0, threadsDuring = 0;
    for (auto _ : state) {
        cloud::NetworkOptions options;
        options.baseUrl = world.server->baseUrl();
        options.caFile = world.authority;
        auto db = cloud::Database::open(cloud::networkDatabase(options));
        auto storage = cloud::networkStorage(options);
        db->setAuth(world.uid, world.token);
        int loaded = 0, written = 0;
        bool stored = false;
        std::vector<std::pair<cloud::DatabaseReference, cloud::DatabaseHandle>> observed;
        for (int i = 0; i < listens; ++i) {
            auto ref = db->referenceWithPath("public/l" + std::to_string(i));
            observed.emplace_back(ref, ref.observeEventType(cloud::DataEventType::Value,
                                                            [&](const cloud::DataSnapshot&) { ++loaded; }));
        }
        for (int i = 0; i < 10; ++i)
            db->referenceWithPath("public/w" + std::to_string(i))
                .setValue(i, [&](const pf::OptError&, const cloud::DatabaseReference&) { ++written; });
        storage->metadata("nothing/here", world.token,
                          [&](std::optional<cloud::StorageMetadata>, pf::OptError) { stored = true; });
        // The pictures as the app downloads them: media on the process's shared client.
        int downloaded = 0;
        for (int i = 0; i < pictures; ++i) {
            pf::http::Request request(world.pictures[static_cast<std::size_t>(i)]);
            request.media = true;
            pf::http::Client::shared().send(std::move(request), [&](pf::http::Response r) {
                if (r.ok() && r.body.size() == World::kPictureBytes) ++downloaded;
            });
        }
        if (!pf::MainRunLoop::runUntil(
                [&] { return loaded >= listens && written == 10 && stored && downloaded == pictures; }, 60s))
            state.SkipWithError("the listens or pictures did not load in time");
        state.PauseTiming();
        connections = testing_support::connectionsTo(world.server->port());
        threadsDuring = threads();
        for (auto& [ref, handle] : observed) ref.removeObserverWithHandle(handle);
        observed.clear();
        db.reset();
        storage.reset();
        pf::MainRunLoop::drain();
        awaitNoConnections(world.server->port());
        state.ResumeTiming();
    }
    state.counters["connections"] = static_cast<double>(connections);
    state.counters["threads_added"] = static_cast<double>(threadsDuring) - static_cast<double>(threadsBefore);
    state.SetLabel(wire == kHttp2 ? "HTTP/2 over TLS" : "HTTP/1.1");
}

// The same listens as event streams on one raw multi handle, until each has its first event.
void BM_RawCurlListens(benchmark::State& state) {
    const auto wire = static_cast<Wire>(state.range(0));
    const int listens = static_cast<int>(state.range(1));
    World& world = World::of(wire);
    std::size_t connections = 0;
    struct Stream {
        CURL* easy = nullptr;
        bool opened = false;
        curl_slist* headers = nullptr;
    };
    auto onBody = +[](char*, size_t size, size_t count, void* user) -> size_t {
        static_cast<Stream*>(user)->opened = true;
        return size * count;
    };
    for (auto _ : state) {
        CURLM* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        std::vector<Stream> streams(static_cast<std::size_t>(listens));
        for (int i = 0; i < listens; ++i) {
            Stream& s = streams[static_cast<std::size_t>(i)];
            s.easy = curl_easy_init();
            std::string url = world.server->baseUrl() + "/public/l" + std::to_string(i) + ".json?auth=" + world.token;
            curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
            s.headers = curl_slist_append(nullptr, "Accept: text/event-stream");
            curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
            curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, onBody);
            curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
            if (wire == kHttp2) {
                curl_easy_setopt(s.easy, CURLOPT_CAINFO, world.authority.c_str());
                curl_easy_setopt(s.easy, CURLOPT_PIPEWAIT, 1L);
            }
            curl_multi_add_handle(multi, s.easy);
        }
        // The pictures on the same multi handle, whole.
        const int pictures = state.range(2) ? World::kPictures : 0;
        std::vector<std::string> bodies(static_cast<std::size_t>(pictures));
        std::vector<CURL*> downloads;
        auto onPicture = +[](char* data, size_t size, size_t count, void* user) -> size_t {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        };
        for (int i = 0; i < pictures; ++i) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, world.pictures[static_cast<std::size_t>(i)].c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onPicture);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(i)]);
            if (wire == kHttp2) {
                curl_easy_setopt(easy, CURLOPT_CAINFO, world.authority.c_str());
                curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
            }
            curl_multi_add_handle(multi, easy);
            downloads.push_back(easy);
        }
        auto all = [&] {
            for (const auto& s : streams)
                if (!s.opened) return false;
            for (const auto& body : bodies)
                if (body.size() != World::kPictureBytes) return false;
            return true;
        };
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!all() && std::chrono::steady_clock::now() < until) {
            int running = 0;
            curl_multi_perform(multi, &running);
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        if (!all()) state.SkipWithError("the streams did not open in time");
        state.PauseTiming();
        connections = testing_support::connectionsTo(world.server->port());
        for (auto& s : streams) {
            curl_multi_remove_handle(multi, s.easy);
            curl_easy_cleanup(s.easy);
            curl_slist_free_all(s.headers);
        }
        for (CURL* easy : downloads) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi);
        awaitNoConnections(world.server->port());
        state.ResumeTiming();
    }
    state.counters["connections"] = static_cast<double>(connections);
    state.SetLabel(wire == kHttp2 ? "HTTP/2 over TLS" : "HTTP/1.1");
}

void listenCounts(benchmark::internal::Benchmark* b) {
    for (int wire : {kHttp1, kHttp2}) {
        for (int listens : {44, 64}) b->Args({wire, listens, 0});
        b->Args({wire, 64, 1});  // and pictures downloading
    }
    b->ArgNames({"wire", "listens", "pictures"})->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(BM_RawCurlListens)->Apply(listenCounts);
BENCHMARK(BM_MemberClient)->Apply(listenCounts);

}  // namespace

int main(int argc, char** argv) {
    pf::QueueShutdown queueShutdown;
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World::all().clear();
    return 0;
}
