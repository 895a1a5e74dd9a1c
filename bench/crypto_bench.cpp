// Push-key generation, and SHA-256 of 1 KiB through pf::crypto against raw
// OpenSSL EVP calls in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/crypto/push_id.h"

namespace {

const std::string& kilobyte() {
    static const std::string data = [] {
        std::string s(1024, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
        return s;
    }();
    return data;
}

// The cheapest raw use of EVP: the digest fetched once and one context reused for every call.
void rawEvpSha256(const std::string& data, unsigned char* out) {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinal_ex(ctx.get(), out, &len);
}

void BM_PushIdClock(benchmark::State& state) {
    pf::crypto::PushIdGenerator gen;
    for (auto _ : state) benchmark::DoNotOptimize(gen.next());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIdClock);

// Every key in one millisecond: the increment path only.
void BM_PushIdSameMillisecond(benchmark::State& state) {
    pf::crypto::PushIdGenerator gen;
    for (auto _ : state) benchmark::DoNotOptimize(gen.next(1700000000000));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIdSameMillisecond);

// A new millisecond every key: fresh random digits each time.
void BM_PushIdNewMillisecond(benchmark::State& state) {
    pf::crypto::PushIdGenerator gen;
    std::int64_t ms = 1700000000000;
    for (auto _ : state) benchmark::DoNotOptimize(gen.next(++ms));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIdNewMillisecond);

void BM_Sha256_1KiB_Pf(benchmark::State& state) {
    const auto& data = kilobyte();
    for (auto _ : state) benchmark::DoNotOptimize(pf::crypto::sha256(data));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_1KiB_Pf);

void BM_Sha256_1KiB_RawEvp(benchmark::State& state) {
    const auto& data = kilobyte();
    unsigned char out[32];
    for (auto _ : state) {
        rawEvpSha256(data, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_1KiB_RawEvp);

// Both in one loop, batch by batch, so the ratio compares like with like.
// pf_over_raw below 1 means the wrapper is faster.
void BM_Sha256_1KiB_PfVsRawEvp(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    const auto& data = kilobyte();
    unsigned char out[32];
    Clock::duration pfTime{}, rawTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pf::crypto::sha256(data));
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            rawEvpSha256(data, out);
            benchmark::DoNotOptimize(out);
        }
        auto t2 = Clock::now();
        pfTime += t1 - t0;
        rawTime += t2 - t1;
    }
    double ops = static_cast<double>(state.iterations()) * kBatch;
    double pfNs = std::chrono::duration<double, std::nano>(pfTime).count() / ops;
    double rawNs = std::chrono::duration<double, std::nano>(rawTime).count() / ops;
    state.counters["pf_ns"] = pfNs;
    state.counters["raw_evp_ns"] = rawNs;
    state.counters["pf_over_raw"] = rawNs > 0 ? pfNs / rawNs : 0;
}
BENCHMARK(BM_Sha256_1KiB_PfVsRawEvp);

}  // namespace

BENCHMARK_MAIN();
