// Sign-in cost (password hashing dominates) and a 1 MB stored-file upload and
// download over the loopback server, each beside the raw library work.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/temp_folder.h"
#include "backend/account_service.h"
#include "backend/http_server.h"
#include "backend/storage_routes.h"
#include "backend/storage_service.h"
#include "platform/http/http_client.h"
#include <unistd.h>

#include <filesystem>

namespace {

using bench_support::TempFolder;

// A fresh folder under the temp folder, removed afterwards.
// Hash limits: the back end's default (libsodium's interactive limits) and the
// cheapest ones the tests use.
struct Limits {
    unsigned long long ops;
    std::size_t mem;
};
// The order matters: the benchmarks pick limits by index through Arg, and the failed sign-in
// benchmark always takes index 1, the cheapest.
const Limits kLimits[] = {{crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE},
                          {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}};

void BM_SignIn(benchmark::State& state) {
    const Limits& limits = kLimits[state.range(0)];
    TempFolder dir;
    auto settings = backend::SettingsFile::open(dir.path());
    // Written before the service opens and the user is created, so the account's password is
    // hashed under the limits being measured.
    settings->updateSection("accounts", {{"pwhash_opslimit", limits.ops}, {"pwhash_memlimit", limits.mem}});
    auto accounts = backend::AccountService::open(dir.path(), settings);
    accounts->createUser("bench@example.com", "bench-password");
    for (auto _ : state) {
        auto session = accounts->signIn("bench@example.com", "bench-password");
        if (!session) state.SkipWithError("sign-in failed");
        benchmark::DoNotOptimize(session);
    }
    // The memory limit is in bytes; shifting it right by 10 turns it into KiB.
    state.SetLabel("opslimit=" + std::to_string(limits.ops) + " memlimit=" + std::to_string(limits.mem >> 10) + "KiB");
}
BENCHMARK(BM_SignIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A failed sign-in with the cheapest hashing while Arg failures from as many clients on as many
// accounts are still remembered: what the throttle's bookkeeping adds to the hashing (compare
// BM_RawPwhashVerify/1).
void BM_FailedSignInAmongManyFailures(benchmark::State& state) {
    const Limits& limits = kLimits[1];
    TempFolder dir;
    auto settings = backend::SettingsFile::open(dir.path());
    settings->updateSection("accounts", {{"pwhash_opslimit", limits.ops}, {"pwhash_memlimit", limits.mem}});
    auto accounts = backend::AccountService::open(dir.path(), settings);
    auto client = [](std::int64_t i) {
        return backend::SignInClient::peer("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                                           "." + std::to_string(i & 255));
    };
    std::int64_t n = 0;
    auto fail = [&] {
        // Both the account name and the client follow n, so no attempt repeats an earlier account
        // or address.
        auto outcome = accounts->signIn("guess" + std::to_string(n) + "@example.com", "wrong-password", client(n));
        ++n;
        // Only the refusal for an unknown account is the expected outcome; a success or another
        // error code makes the caller report an error.
        return !outcome && outcome.error->code == backend::auth_error::kUserNotFound;
    };
    // Fills the bookkeeping before timing starts. The timed loop goes on from the same n, so its
    // failures come from new clients as well.
    while (n < state.range(0))
        if (!fail()) return state.SkipWithError("a failure was not counted as one");
    for (auto _ : state)
        if (!fail()) state.SkipWithError("a failure was not counted as one");
}
BENCHMARK(BM_FailedSignInAmongManyFailures)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The raw library doing the same verification.
void BM_RawPwhashVerify(benchmark::State& state) {
    const Limits& limits = kLimits[state.range(0)];
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) state.SkipWithError("sodium");
    char hash[crypto_pwhash_STRBYTES];
    std::string pw = "bench-password";
    // The resulting string carries its salt and both limits, which is why the verification below
    // is not given them again.
    if (crypto_pwhash_str(hash, pw.data(), pw.size(), limits.ops, limits.mem) != 0) {
        state.SkipWithError("crypto_pwhash_str failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(crypto_pwhash_str_verify(hash, pw.data(), pw.size()));
}
BENCHMARK(BM_RawPwhashVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Members are built from top to bottom and destroyed in reverse. The folder therefore outlasts
// everything that keeps files in it, and the server goes before the storage its routes refer to.
struct StorageFixture {
    TempFolder dir;
    std::shared_ptr<backend::SettingsFile> settings = backend::SettingsFile::open(dir.path());
    std::unique_ptr<backend::StorageService> storage = backend::StorageService::open(dir.path(), settings);
    backend::HttpServer server{settings};
    pf::http::Client client;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(1 << 20, 0x5a);
    StorageFixture() {
        backend::attachStorageRoutes(server, *storage, nullptr);
        server.start();
    }
};

void BM_Storage1MBUploadDownload(benchmark::State& state) {
    StorageFixture f;
    for (auto _ : state) {
        // The upload calls the storage service directly; only the download passes through the HTTP
        // server. Each iteration stores under the same object name.
        auto meta = f.storage->putObject(f.storage->defaultBucket(), "bench/object.bin", f.data, "application/octet-stream");
        auto response = f.client.perform(pf::http::Request(backend::storageDownloadUrl(f.server.baseUrl(), *meta)));
        if (response.statusCode != 200 || response.body.size() != f.data.size()) state.SkipWithError("round trip failed");
    }
    // Counts each iteration's 1,048,576 bytes twice, once stored and once fetched.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * (1 << 20));
}
BENCHMARK(BM_Storage1MBUploadDownload)->Unit(benchmark::kMillisecond);

// The raw work underneath: the same bytes written durably to a file and read back.
void BM_RawFile1MBWriteRead(benchmark::State& state) {
    TempFolder dir;
    std::vector<std::uint8_t> data(1 << 20, 0x5a), back(1 << 20);
    std::string path = dir.file("raw.bin");
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), out);
        std::fflush(out);
        // fflush must come first: it hands stdio's buffered bytes to the kernel, and fsync only
        // makes durable what the kernel already has.
        fsync(fileno(out));
        std::fclose(out);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        // The bytes were just written, so this read can be served from the page cache without
        // touching the disk.
        benchmark::DoNotOptimize(std::fread(back.data(), 1, back.size(), in));
        std::fclose(in);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * (1 << 20));
}
BENCHMARK(BM_RawFile1MBWriteRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
