// Feeds arbitrary bytes to the rules parser as a rules file and, when they parse, evaluates reads and writes
// of a few members against a small tree. Checks:
// - a refusal names a line of the input ("line <n>: ..."), between the first and the last;
// - a decision is the same when asked twice;
// - reads cascade down: a read granted at a location is granted below it;
// - every look a read decision took at the tree gives what it gave when looked at again (the listens'
//   re-check rests on it).
// Writes (single and multi-path) only have to be decided the same way twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/database_rules.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace {

namespace db = backend::db;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Two members in a group and a conversation, in the app's tree and the chat engine's.
const char* const kRulesFixture = R"({
  "demo": {
    "admins": {"a1": true},
    "users": {"u1": {"public": {"details": {"userId": "u1", "firstname": "Anna"}}, "private": {"n": 1}},
              "u2": {"public": {"details": {"userId": "u2"}}}},
    "users_search": {"u1": {"userId": "u1"}, "u2": {"userId": "u2"}},
    "conversations": {"c1": {"info": {"details": {"conversationId": "c1", "conversation_type": "PRIVATE_GROUP",
                                                  "creatorId": "u1"},
                                      "users": {"u1": {"userId": "u1", "status": "ACTIVE"},
                                                "u2": {"userId": "u2", "status": "PENDING"}}},
                             "messages": {"m1": {"details": {"messageId": "m1", "senderId": "u1", "text": "hi",
                                                             "timestamp_creation": 1000}}}}},
    "posts": {"p1": {"details": {"postId": "p1", "creatorId": "u2"}, "counters": {"counter_likes": 3}}}
  },
  "apps": {"t": {"groups": {"g1": {"owner": "u1", "name": "G", "members": {"u1": 1, "u2": 1}}},
                 "users": {"u1": {"messages": {"u2": {"m1": {"text": "hi", "timestamp": 1000}}}}}}}
})";

const char* const kMembers[] = {"u1", "u2", "a1", nullptr};

const char* const kReadPaths[] = {
    "",
    "demo",
    "demo/users",
    "demo/users/u1",
    "demo/users/u1/public",
    "demo/users/u1/private",
    "demo/users_search",
    "demo/conversations/c1/info",
    "demo/conversations/c1/messages",
    "demo/conversations/c2/info",
    "demo/posts",
    "apps/t/groups/g1",
    "apps/t/users/u1",
    "apps/t/contacts",
};

struct FuzzWrite {
    const char* path;
    const char* value;  // JSON; the server-timestamp placeholder resolves to the fixed time
};

const FuzzWrite kWrites[] = {
    {"demo/users/u1/public/details/city", R"("Roma")"},
    {"demo/users/u1", R"({"public": {"details": {"userId": "u1"}}})"},
    {"demo/users/u1", "null"},
    {"demo/users_search/u1", R"({"userId": "u1", "city": "roma"})"},
    {"demo/users_search", R"({"u1": {"userId": "u1"}})"},
    {"demo/conversations/c1/messages/m2",
     R"({"details": {"messageId": "m2", "conversationId": "c1", "senderId": "u1",
                     "timestamp_creation": {".sv": "timestamp"}}})"},
    {"demo/conversations/c1/messages/m3",
     R"({"details": {"messageId": "m3", "conversationId": "c1", "senderId": "u2", "timestamp_creation": 4102444800000}})"},
    {"demo/conversations/c1/info/users/u2", "null"},
    {"demo/posts/p1/counters/counter_likes", "1000"},
    {"apps/t/groups/g1/members/u2", "null"},
    {"apps/t/users/u1/messages/u2/m2", R"({"text": "x", "timestamp": {".sv": "timestamp"}})"},
    {"", "null"},
};

constexpr std::int64_t kRulesNow = 1767225600000;

db::Path pathOf(const char* text) {
    auto p = db::Path::parse(text);
    require(p.has_value());
    return *p;
}

db::NodePtr nodeOf(const char* json, const db::Path& at, const db::NodePtr& root) {
    pf::OptError error;
    db::NodePtr n = db::nodeFromJson(pf::Json::parse(json), at, db::ValueContext{kRulesNow, db::getNode(root, at)}, error);
    require(!error);
    return n;
}

const db::NodePtr& fixtureTree() {
    static const db::NodePtr tree = [] {
        pf::OptError error;
        db::NodePtr n = db::nodeFromJson(pf::Json::parse(kRulesFixture), db::Path(), {}, error);
        require(!error && n);
        return n;
    }();
    return tree;
}

void checkRefusal(std::string_view text, const std::string& error) {
    require(error.rfind("line ", 0) == 0);
    std::size_t end = error.find(':');
    require(end != std::string::npos && end > 5);
    long line = std::stol(error.substr(5, end - 5));
    long lines = 1;
    for (char c : text) lines += c == '\n';
    require(line >= 1 && line <= lines);
}

void checkReads(const db::Ruleset& rules, const db::NodePtr& root) {
    for (const char* member : kMembers) {
        db::RuleAuth auth{member ? std::optional<std::string>(member) : std::nullopt, kRulesNow};
        for (const char* text : kReadPaths) {
            db::Path path = pathOf(text);
            std::vector<db::RuleObservation> looks;
            bool granted = rules.canRead(root, auth, path, &looks);
            require(rules.canRead(root, auth, path) == granted);
            for (const auto& look : looks)
                require(db::RuleObservation::same(db::RuleObservation::look(root, look.path, look.kind), look.seen));
            if (granted) {
                require(rules.canRead(root, auth, path.child("below")));
                db::NodePtr node = db::getNode(root, path);
                if (node && !node->isLeaf())
                    for (const auto& [key, child] : node->children()) require(rules.canRead(root, auth, path.child(key)));
            }
        }
    }
}

void checkWrites(const db::Ruleset& rules, const db::NodePtr& root) {
    for (const char* member : kMembers) {
        db::RuleAuth auth{member ? std::optional<std::string>(member) : std::nullopt, kRulesNow};
        for (const auto& w : kWrites) {
            db::Path path = pathOf(w.path);
            std::vector<std::pair<db::Path, db::NodePtr>> ops{{path, nodeOf(w.value, path, root)}};
            bool granted = rules.canWrite(root, auth, ops);
            require(rules.canWrite(root, auth, ops) == granted);
        }
        // A multi-path write: each path is a write at its location.
        std::vector<std::pair<db::Path, db::NodePtr>> ops;
        for (std::size_t i = 0; i < 3; ++i) {
            db::Path path = pathOf(kWrites[i * 3].path);
            ops.emplace_back(path, nodeOf(kWrites[i * 3].value, path, root));
        }
        bool all = rules.canWrite(root, auth, ops);
        require(rules.canWrite(root, auth, ops) == all);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        pf::setLogSink({});
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto rules = db::Ruleset::parse(text, &error);
    if (!rules) {
        checkRefusal(text, error);
        return 0;
    }
    require(error.empty());
    checkReads(*rules, fixtureTree());
    checkWrites(*rules, fixtureTree());
    return 0;
}
