// The node pool: memory of freed nodes is reused, never handed out twice, and
// a fork()ed child can allocate; and the tree edit that returns the old node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tree/node.h"
#include "platform/tree/node_pool.h"
#include "platform/tree/path.h"

using namespace pf::tree;

namespace {

NodePtr wideTree(int children) {
    NodePtr root;
    for (int i = 0; i < children; ++i) setNode(root, Path({"w", "k" + std::to_string(i)}), Node::makeLeaf(i));
    return root;
}

NodePtr parsed(const char* text) {
    pf::OptError e;
    return nodeFromJson(pf::Json::parse(text), Path{}, ValueContext{}, e);
}

pf::Json json(const NodePtr& n) { return n ? n->toJson() : pf::Json(); }

}  // namespace

// A tree built after another was freed takes the freed memory, also when the
// first was built on one thread and released on another.
TEST(NodePool, FreedTreesAreReused) {
    NodePtr tree;
    std::thread([&] { tree = wideTree(20000); }).join();
    std::thread([&] { tree.reset(); }).join();
    std::size_t reserved = node_pool::blocksReserved();
    for (int round = 0; round < 3; ++round) {
        NodePtr again = wideTree(20000);
        EXPECT_EQ(json(getNode(again, Path({"w", "k19999"}))), 19999);
    }
    EXPECT_EQ(node_pool::blocksReserved(), reserved);
}

// Threads allocate blocks of every size, stamp them, and free them on their own
// thread or hand them to another: a block handed out twice while in use, or
// carved twice, shows as a stamp changed under its owner.
TEST(NodePool, BlocksInUseAreNeverHandedOutTwice) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    struct Block {
        unsigned char* p;
        std::size_t bytes;
        unsigned char stamp;
    };
    std::mutex exchangeMutex;
    std::vector<Block> exchange;  // blocks another thread frees
    std::atomic<int> damaged{0};
    auto check = [&](const Block& b) {
        for (std::size_t i = 0; i < b.bytes; ++i)
            if (b.p[i] != b.stamp) {
                ++damaged;
                return;
            }
    };
    auto worker = [&](int id) {
        std::vector<Block> live;
        unsigned seed = 12345u + static_cast<unsigned>(id);
        auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (int r = 0; r < kRounds; ++r) {
            std::size_t bytes = 1 + next() % (node_pool::kMaxBlock + 32);
            auto* p = static_cast<unsigned char*>(node_pool::allocate(bytes));
            auto stamp = static_cast<unsigned char>(next());
            std::memset(p, stamp, bytes);
            live.push_back({p, bytes, stamp});
            if (live.size() > 300 || next() % 3 == 0) {
                std::size_t k = next() % live.size();
                Block b = live[k];
                live[k] = live.back();
                live.pop_back();
                check(b);
                if (next() % 2) {
                    node_pool::deallocate(b.p, b.bytes);
                } else {
                    std::lock_guard lock(exchangeMutex);
                    exchange.push_back(b);
                }
            }
            if (r % 64 == 0) {
                std::vector<Block> taken;
                {
                    std::lock_guard lock(exchangeMutex);
                    taken.swap(exchange);
                }
                for (const auto& b : taken) {
                    check(b);
                    node_pool::deallocate(b.p, b.bytes);
                }
            }
        }
        for (const auto& b : live) {
            check(b);
            node_pool::deallocate(b.p, b.bytes);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    for (const auto& b : exchange) {
        check(b);
        node_pool::deallocate(b.p, b.bytes);
    }
    EXPECT_EQ(damaged.load(), 0);
}

// A child forked while another thread trades blocks with the shared pool can
// still build trees (it would wait forever on a lock held at the fork).
TEST(NodePool, ForkedChildAllocates) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        std::vector<void*> blocks(1000);
        while (!stop) {
            for (auto& b : blocks) b = node_pool::allocate(48);
            for (auto* b : blocks) node_pool::deallocate(b, 48);
        }
    });
    for (int i = 0; i < 30; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NodePtr tree = wideTree(5000);  // more blocks than a thread's cache holds
            bool ok = json(getNode(tree, Path({"w", "k4999"}))) == 4999;
            tree.reset();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        pid_t done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the child of fork " << i << " hung";
            break;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
    }
    stop = true;
    busy.join();
}

// replaceNode leaves the tree as setNode does, and hands back what the path
// held and where (and which) leaf above it gave way to a map.
TEST(DatabaseTree, ReplaceNodeReturnsWhatWasThere) {
    struct Case {
        const char* tree;
        const char* path;
        const char* value;  // nullptr removes
        const char* old;
        std::size_t leafDepth;
        const char* leaf = "null";
    };
    const Case cases[] = {
        {R"({"a":{"b":1}})", "a/b", "2", "1", kNoLeafAbove},
        {R"({"a":{"b":1}})", "a/c", R"({"d":true})", "null", kNoLeafAbove},
        {R"({"a":{"b":{"x":1,"y":2}}})", "a/b", "3", R"({"x":1,"y":2})", kNoLeafAbove},
        {R"({"a":5})", "a/b/c", "1", "null", 1, "5"},
        {R"({"a":{"b":"t"}})", "a/b/c", "1", "null", 2, R"("t")"},
        {R"({"a":5})", "a/b", nullptr, "null", kNoLeafAbove},
        {R"({"a":{"b":1},"z":1})", "a/b", nullptr, "1", kNoLeafAbove},
        {R"({"a":{"b":1}})", "q/r", nullptr, "null", kNoLeafAbove},
        {"null", "a/b", "1", "null", kNoLeafAbove},
    };
    for (const auto& c : cases) {
        Path path = *Path::parse(c.path);
        NodePtr value = c.value ? parsed(c.value) : nullptr;
        NodePtr expected = parsed(c.tree);
        setNode(expected, path, value);
        NodePtr root = parsed(c.tree);
        NodePtr old, leaf;
        std::size_t leafDepth = replaceNode(root, path, value, old, &leaf);
        EXPECT_EQ(json(root), json(expected)) << c.tree << " " << c.path;
        EXPECT_EQ(json(old), pf::Json::parse(c.old)) << c.tree << " " << c.path;
        EXPECT_EQ(leafDepth, c.leafDepth) << c.tree << " " << c.path;
        EXPECT_EQ(json(leaf), pf::Json::parse(c.leaf)) << c.tree << " " << c.path;
    }
}

// Text keys that differ past a shared prefix, in ASCII and beyond, order by UTF-16 units.
TEST(DatabaseKeys, TextKeysPastASharedPrefix) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"k10", "k9", -1},
        {"k9", "k9", 0},
        {"k9", "k9a", -1},
        {"ab", "a\xC3\xA9", -1},
        {"a\xC3\xA9", "a\xC3\xA8", 1},
        {"a\xF0\x9F\x99\x82", "a\xEE\x80\x80", -1},  // above U+FFFF before U+E000..U+FFFF
        {"a\xEF\xBF\xBD", "a\xF0\x9F\x99\x82x", 1},
        {"-Nabc", "-Nabd", -1},
        {"a", "1", 1},
    };
    for (const auto& c : cases) {
        int got = KeyLess::compareKeys(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " " << c.b;
        EXPECT_EQ(KeyLess{}(c.a, c.b), c.order < 0) << c.a << " " << c.b;
    }
}
