// Writes into a realtime tree that one owner holds (the back end's tree, a client's cache between
// snapshots): each changes the nodes on its path in place. Baseline: the same keys in nested std::maps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/tree/node.h"
#include "platform/tree/path.h"

namespace {

using pf::tree::Node;
using pf::tree::NodePtr;
using pf::tree::Path;

constexpr int kMembers = 1000, kFields = 10;

// Writes leaves of 10,000 members' fields (/demo/users/<member>/<field>), in a scattered order.
void BM_TreeWritesInPlace(benchmark::State& state) {
    NodePtr root;
    std::vector<Path> paths;
    for (int m = 0; m < kMembers; ++m)
        for (int f = 0; f < kFields; ++f)
            paths.emplace_back(std::vector<std::string>{"demo", "users", "u" + std::to_string(m), "f" + std::to_string(f)});
    for (const auto& p : paths) pf::tree::setNode(root, p, Node::makeLeaf(pf::Json(0)));
    std::size_t i = 0;
    std::int64_t v = 0;
    for (auto _ : state) {
        pf::tree::setNode(root, paths[i], Node::makeLeaf(pf::Json(++v)));
        i = (i + 7919) % paths.size();
    }
    benchmark::DoNotOptimize(root);
}
BENCHMARK(BM_TreeWritesInPlace);

void BM_RawNestedMapWrites(benchmark::State& state) {
    std::map<std::string, std::map<std::string, std::map<std::string, std::map<std::string, std::int64_t>>>> root;
    std::vector<std::vector<std::string>> paths;
    for (int m = 0; m < kMembers; ++m)
        for (int f = 0; f < kFields; ++f)
            paths.push_back({"demo", "users", "u" + std::to_string(m), "f" + std::to_string(f)});
    for (const auto& p : paths) root[p[0]][p[1]][p[2]][p[3]] = 0;
    std::size_t i = 0;
    std::int64_t v = 0;
    for (auto _ : state) {
        const auto& p = paths[i];
        root[p[0]][p[1]][p[2]][p[3]] = ++v;
        i = (i + 7919) % paths.size();
    }
    benchmark::DoNotOptimize(root);
}
BENCHMARK(BM_RawNestedMapWrites);

}  // namespace

BENCHMARK_MAIN();
