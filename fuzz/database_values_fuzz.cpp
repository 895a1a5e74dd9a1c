// Feeds what a member writes to the database engine through a member's connection, with the real rules file
// (resources/database.rules.json) loaded, and checks after every write:
// - a refused write changes nothing;
// - an accepted write is what the tree now holds, and the store reads back the same tree;
// - the tree stays valid (no empty map, no null, only valid keys, UTF-8 text, finite numbers, depth and
//   key length within bounds);
// - what the rules promise holds, checked on the tree itself: a signed-out connection writes nothing,
//   a member never changes another member's branches or the administrators' data, a new post or message
//   is in the writer's own name and an existing one keeps its author, counters that only grow do not
//   shrink, and so on (see checkPromises).
//
// Input: one or more writes, each a header line "@<who> <set|update|cas> <path>" followed by the value's
// text (up to the next line starting with '@'). <who> is u1 or u2 (members), a1 (an administrator) or
// anon (signed out). The value is JSON; text that is not JSON is written as a text value. update takes
// an object whose keys are relative paths; cas takes [expected, new]. Input without a header is one set
// by u1 at demo/users/u1/private/notes.
//
// One engine per process, in a temporary folder, reset to the same fixture before each input; time stands
// still, so an input does the same every run.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "backend/database_engine.h"
#include "backend/database_rules.h"
#include "backend/database_store.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/unicode.h"

namespace {

using backend::DatabaseEngine;
using backend::DatabaseMessage;
namespace db = backend::db;

constexpr std::int64_t kValuesNow = 1767225600000;  // the engine's clock: 2026-01-01

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// The tree every input starts from: two members (u1, u2), an administrator (a1), a third member (u3) who
// only appears in data, in the app's tree below "demo" and the chat engine's below "apps/t".
const char* const kValuesFixture = R"({
  "demo": {
    "admins": {"a1": true},
    "sponsors": {"s9": true},
    "public": {"min_version": "1.0"},
    "constants": {"k1": {"details": {"value": 1}}},
    "sections": {
      "s1": {"details": {"sectionId": "s1", "section_type": "SECTION_TYPE_STANDARD", "title": "News"},
             "counters": {"counter_livestreaming_seconds": 10}},
      "sAdmin": {"details": {"sectionId": "sAdmin", "section_type": "SECTION_TYPE_ADMIN"}},
      "sSponsor": {"details": {"sectionId": "sSponsor", "section_type": "SECTION_TYPE_SPONSOR"}}
    },
    "users": {
      "u1": {"public": {"details": {"userId": "u1", "firstname": "Anna"}}, "private": {"details": {"email": "anna@x"}}},
      "u2": {"public": {"details": {"userId": "u2", "firstname": "Bruno"}}, "private": {"details": {"email": "bruno@x"}}}
    },
    "users_search": {"u1": {"userId": "u1", "fullname": "anna"}, "u2": {"userId": "u2", "fullname": "bruno"}},
    "mailbox": {"u2": {"invitations": {"i1": {"details": {"invited_UserId": "u2", "invited_by_UserId": "u3",
                                                          "status": "PENDING", "conversationId": "c1"}}}}},
    "conversations": {
      "c1": {"info": {"details": {"conversationId": "c1", "creatorId": "u2", "conversation_type": "GROUP",
                                  "with_admin": "ENABLED", "adminId": "u2"},
                      "users": {"u1": {"userId": "u1", "status": "ACTIVE"}, "u2": {"userId": "u2", "status": "ACTIVE"}}},
             "messages": {"m1": {"details": {"messageId": "m1", "conversationId": "c1", "senderId": "u2", "text": "hi"},
                                 "recipients": {"u1": {"userId": "u1", "status": "RECEIVED"}}}}},
      "cPub": {"info": {"details": {"conversationId": "cPub", "creatorId": "u2", "conversation_type": "PUBLIC_GROUP"},
                        "users": {"u2": {"userId": "u2", "status": "ACTIVE"}}}},
      "cPriv": {"info": {"details": {"conversationId": "cPriv", "creatorId": "u2", "conversation_type": "1_V_1"},
                         "users": {"u2": {"userId": "u2", "status": "ACTIVE"}, "u3": {"userId": "u3", "status": "ACTIVE"}}},
                "messages": {"m1": {"details": {"messageId": "m1", "conversationId": "cPriv", "senderId": "u2"}}}}
    },
    "posts": {
      "p1": {"details": {"postId": "p1", "creatorId": "u1", "sectionId": "s1"}, "main": {"title": "mine"},
             "counters": {"counter_likes": 0, "counter_streaming_seconds": 5}},
      "p2": {"details": {"postId": "p2", "creatorId": "u2", "sectionId": "s1"}, "main": {"title": "theirs"},
             "counters": {"counter_likes": 3, "counter_streaming_seconds": 7}}
    }
  },
  "apps": {"t": {
    "users": {"u1": {"messages": {"c1": {"m1": {"sender": "u2", "text": "x"}}}},
              "u2": {"messages": {"c1": {"m1": {"sender": "u2", "text": "x"}}}}},
    "groups": {"g1": {"owner": "u2", "members": {"u2": 1, "u1": 1}}, "g2": {"owner": "u1", "members": {"u1": 1}}},
    "contacts": {"u1": {"uid": "u1", "timestamp": 1}, "u2": {"uid": "u2", "timestamp": 1}},
    "presence": {"u1": true, "u2": true}
  }}
})";

// Hears the write results of every connection.
class ValuesSession : public backend::DatabaseSession {
public:
    struct Result {
        pf::OptError error;
        bool stale = false;
    };

    void receive(const DatabaseMessage& message) override {
        if (message.kind != DatabaseMessage::Kind::WriteResult) return;
        std::lock_guard lock(mutex_);
        results_[message.requestId] = Result{message.error, message.stale};
        cv_.notify_all();
    }

    Result wait(std::uint64_t requestId) {
        std::unique_lock lock(mutex_);
        // An unanswered write is a fault too.
        require(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.count(requestId) > 0; }));
        Result r = results_[requestId];
        results_.erase(requestId);
        return r;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Result> results_;
};

struct ValuesWrite {
    std::string who;
    std::vector<DatabaseEngine::WriteOp> ops;
    std::optional<pf::Json> expected;
};

class ValuesHarness {
public:
    ValuesHarness() {
        char pattern[] = "/tmp/pendrake-values-fuzz-XXXXXX";
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/pendrake-values-fuzz-XXXXXX" : pattern;
        std::vector<char> name(base.begin(), base.end());
        name.push_back('\0');
        require(::mkdtemp(name.data()) != nullptr);
        folder_ = name.data();
        std::string why;
        rules_ = db::Ruleset::load(PENDRAKE_SOURCE_DIR "/resources/database.rules.json", &why);
        if (!rules_) std::fprintf(stderr, "database_values_fuzz: %s\n", why.c_str());
        require(rules_ != nullptr);
        pf::OptError error;
        fixture_ =
            db::nodeFromJson(pf::Json::parse(kValuesFixture), db::Path{}, db::ValueContext{kValuesNow, nullptr}, error);
        require(!error && fixture_);
        open();
    }

    ~ValuesHarness() {
        engine_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Puts the fixture back when the last input changed the tree.
    void reset() {
        if (db::nodesEqual(engine_->node(db::Path{}), fixture_)) return;
        require(!engine_->setValueAndWait(db::Path{}, fixture_->toJson()));
        require(db::nodesEqual(engine_->node(db::Path{}), fixture_));
    }

    // Applies one write and checks it; true when it changed the tree.
    bool apply(ValuesWrite& write) {
        auto connection = connections_.find(write.who);
        if (connection == connections_.end()) return false;
        const db::NodePtr before = engine_->node(db::Path{});
        // What the engine is to do, worked out on the tree before the write (as it does: every new value is
        // made against the tree before any of them is written).
        db::NodePtr expected = before;
        bool valid = true;
        std::vector<db::NodePtr> nodes;
        for (const auto& op : write.ops) {
            pf::OptError error;
            nodes.push_back(db::nodeFromJson(
                op.value, op.path, db::ValueContext{kValuesNow, db::getNode(before, op.path), db::kNoPathBytesCap},
                error));
            valid = valid && !error;
        }
        if (valid)
            for (std::size_t k = 0; k < write.ops.size(); ++k) db::setNode(expected, write.ops[k].path, nodes[k]);

        const std::uint64_t id = nextRequest_++;
        engine_->write(connection->second, id, write.ops, write.expected);
        ValuesSession::Result result = session_->wait(id);
        const db::NodePtr after = engine_->node(db::Path{});
        if (result.error || result.stale) {
            require(db::nodesEqual(before, after));
            return false;
        }
        require(valid);
        require(db::nodesEqual(expected, after));
        checkTree(after, 0);
        checkPromises(write.who, before ? before->toJson() : pf::Json(), after ? after->toJson() : pf::Json());
        return !db::nodesEqual(before, after);
    }

    // The stored tree must read back as the engine holds it: a snapshot of the database file (SQLite's
    // backup, consistent while the engine writes) is loaded as a restart would load it.
    void readBack() {
        const std::string copy = folder_ + "/copy";
        std::error_code ec;
        std::filesystem::remove_all(copy, ec);
        std::filesystem::create_directory(copy, ec);
        sqlite3* from = nullptr;
        sqlite3* to = nullptr;
        require(sqlite3_open((folder_ + "/database.sqlite").c_str(), &from) == SQLITE_OK);
        require(sqlite3_open((copy + "/database.sqlite").c_str(), &to) == SQLITE_OK);
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        require(backup != nullptr);
        int rc;
        while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) ::usleep(1000);
        require(rc == SQLITE_DONE);
        require(sqlite3_backup_finish(backup) == SQLITE_OK);
        sqlite3_close(from);
        sqlite3_close(to);
        pf::OptError error;
        auto store = db::DatabaseStore::open(copy + "/database.sqlite", false, error);
        require(store != nullptr);
        db::NodePtr stored = store->load(error);
        require(!error);
        require(db::nodesEqual(stored, engine_->node(db::Path{})));
    }

private:
    void open() {
        pf::OptError error;
        backend::DatabaseOptions options;
        options.fullSync = false;  // durability against power loss is not what is checked here
        options.clock = [] { return kValuesNow; };
        engine_ = DatabaseEngine::open(folder_, options, error);
        require(engine_ != nullptr);
        engine_->setRuleset(rules_);
        connections_.clear();
        for (const char* who : {"u1", "u2", "a1", "anon"}) {
            std::optional<std::string> uid;
            if (std::string_view(who) != "anon") uid = who;
            auto id = engine_->connect(session_, uid);
            require(id.has_value());
            connections_[who] = *id;
        }
    }

    // The engine's limits are per key and on depth; a whole path may pass the 768 bytes a client
    // caps its own writes at (a long key under a short path).
    static void checkTree(const db::NodePtr& node, std::size_t depth) {
        if (!node) return;  // only the root may be absent
        require(depth <= db::kMaxDepth);
        if (node->isLeaf()) {
            const pf::Json& v = node->leafValue();
            require(v.is_boolean() || v.is_number() || v.is_string());
            if (v.is_number_float()) require(std::isfinite(v.get<double>()));
            if (v.is_string()) require(pf::unicode::isValidUtf8(v.get_ref<const std::string&>()));
            return;
        }
        require(node->childCount() > 0);
        for (const auto& [key, child] : node->children()) {
            require(child != nullptr && !db::validateKey(key));
            checkTree(child, depth + 1);
        }
    }

    // The value at a '/'-separated path below j, null when absent.
    static const pf::Json& at(const pf::Json& j, std::string_view path) {
        static const pf::Json absent;
        const pf::Json* cur = &j;
        while (!path.empty()) {
            std::size_t slash = path.find('/');
            std::string key(path.substr(0, slash));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (!cur->is_object()) return absent;
            auto it = cur->find(key);
            if (it == cur->end()) return absent;
            cur = &*it;
        }
        return *cur;
    }

    // The keys of the objects at path in either tree.
    static std::set<std::string> keysAt(const pf::Json& a, const pf::Json& b, std::string_view path) {
        std::set<std::string> keys;
        for (const pf::Json* j : {&at(a, path), &at(b, path)})
            if (j->is_object())
                for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
        return keys;
    }

    // j without the value at the relative path (for "unchanged except ...").
    static pf::Json without(pf::Json j, std::string_view path) {
        std::size_t slash = path.rfind('/');
        pf::Json* parent = &j;
        if (slash != std::string_view::npos) {
            const pf::Json& p = at(j, path.substr(0, slash));
            if (!p.is_object()) return j;
            parent = &j[pf::Json::json_pointer("/" + std::string(path.substr(0, slash)))];
        }
        if (parent->is_object())
            parent->erase(std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1)));
        return j;
    }

    static void requireGrows(const pf::Json& before, const pf::Json& after) {
        if (after.is_null()) return;  // removed (no rule checks a removal's value)
        require(after.is_number());
        if (before.is_number()) require(after.get<double>() >= before.get<double>());
    }

    // What the rules file promises, checked on the trees before and after an accepted write by who.
    static void checkPromises(const std::string& who, const pf::Json& before, const pf::Json& after) {
        require(who != "anon");  // every write rule needs a signed-in member
        auto same = [&](const std::string& path) { require(at(before, path) == at(after, path)); };

        for (const auto& root : keysAt(before, after, "")) {
            if (root == "apps") continue;
            const std::string r = root + "/";
            const bool admin = at(before, r + "admins/" + who) == pf::Json(true);
            same(r + "admins");
            same(r + "sponsors");
            if (!admin) {
                same(r + "public");
                same(r + "constants");
                for (const auto& sid : keysAt(before, after, r + "sections")) {
                    const std::string s = r + "sections/" + sid;
                    const char* counter = "counters/counter_livestreaming_seconds";
                    require(without(at(before, s), counter) == without(at(after, s), counter));
                    requireGrows(at(before, s + "/" + counter), at(after, s + "/" + counter));
                }
            }
            for (const auto& uid : keysAt(before, after, r + "users"))
                if (uid != who) same(r + "users/" + uid);
            for (const auto& uid : keysAt(before, after, r + "users_search"))
                if (uid != who) same(r + "users_search/" + uid);
            for (const char* own : {"users/%s/public/details/userId", "users_search/%s/userId"}) {
                char path[128];
                std::snprintf(path, sizeof path, own, who.c_str());
                const pf::Json& v = at(after, r + path);
                require(v.is_null() || v == pf::Json(who));
            }
            // Invitations: the owner's own, or a new pending one in the writer's name.
            for (const auto& uid : keysAt(before, after, r + "mailbox")) {
                if (uid == who) continue;
                const std::string box = r + "mailbox/" + uid;
                require(without(at(before, box), "invitations") == without(at(after, box), "invitations"));
                for (const auto& iid : keysAt(before, after, box + "/invitations")) {
                    const std::string inv = box + "/invitations/" + iid;
                    if (!at(before, inv).is_null()) {
                        same(inv);
                    } else if (!at(after, inv).is_null()) {
                        require(at(after, inv + "/details/invited_by_UserId") == pf::Json(who));
                        require(at(after, inv + "/details/invited_UserId") == pf::Json(uid));
                    }
                }
            }
            // Posts: created in the writer's name, the author never changes; only an administrator changes
            // another member's post, apart from the streaming seconds, which only grow.
            for (const auto& pid : keysAt(before, after, r + "posts")) {
                const std::string p = r + "posts/" + pid;
                const pf::Json& creatorBefore = at(before, p + "/details/creatorId");
                const pf::Json& creatorAfter = at(after, p + "/details/creatorId");
                if (!at(after, p + "/details").is_null())
                    require(creatorAfter == (at(before, p + "/details").is_null() ? pf::Json(who) : creatorBefore));
                const char* streaming = "counters/counter_streaming_seconds";
                requireGrows(at(before, p + "/" + streaming), at(after, p + "/" + streaming));
                if (admin) continue;
                if (!at(before, p).is_null() && creatorBefore != pf::Json(who)) {
                    require(without(at(before, p), streaming) == without(at(after, p), streaming));
                }
                const pf::Json& likes = at(after, p + "/counters/counter_likes");
                if (!likes.is_null()) {
                    const pf::Json& was = at(before, p + "/counters/counter_likes");
                    require(likes == (was.is_null() ? pf::Json(0) : was));
                }
            }
            // Member entries: another's only by an active member inviting (a new entry, or one not active,
            // made "PENDING") or by the administrator of a group that has one; only its own member turns an
            // entry "ACTIVE", and its own entry only as accepting, declining and leaving write it.
            // Messages: sent once, in the sender's own name; afterwards only each recipient's own entry
            // changes, while that recipient is active.
            for (const auto& cid : keysAt(before, after, r + "conversations")) {
                const std::string c = r + "conversations/" + cid;
                const bool active = at(before, c + "/info/users/" + who + "/status") == pf::Json("ACTIVE");
                const bool created = at(before, c + "/info").is_null();
                const bool isPublic = at(before, c + "/info/details/conversation_type") == pf::Json("PUBLIC_GROUP");
                const bool administers = at(before, c + "/info/details/with_admin") == pf::Json("ENABLED") &&
                                         at(before, c + "/info/details/adminId") == pf::Json(who);
                for (const auto& uid : keysAt(before, after, c + "/info/users")) {
                    const std::string e = c + "/info/users/" + uid;
                    if (at(before, e) == at(after, e)) continue;
                    const pf::Json& was = at(before, e + "/status");
                    const pf::Json& now = at(after, e + "/status");
                    if (uid != who) {
                        require(now != pf::Json("ACTIVE") || was == pf::Json("ACTIVE"));
                        require(created ||
                                (active && (administers || (now == pf::Json("PENDING") && was != pf::Json("ACTIVE")))));
                    } else if (!created && !isPublic) {
                        require(!at(before, e).is_null() && !at(after, e).is_null());
                        require(now == was ||
                                (was == pf::Json("PENDING") &&
                                 (now == pf::Json("ACTIVE") || now == pf::Json("REJECT") || now == pf::Json("LEFT"))) ||
                                (was == pf::Json("ACTIVE") && now == pf::Json("LEFT")));
                    }
                }
                if (!at(before, c + "/info/details").is_null() && !at(after, c + "/info/details").is_null())
                    require(at(before, c + "/info/details/creatorId") == at(after, c + "/info/details/creatorId"));
                for (const auto& mid : keysAt(before, after, c + "/messages")) {
                    const std::string m = c + "/messages/" + mid;
                    if (at(before, m).is_null()) {
                        if (at(after, m).is_null()) continue;
                        require(at(after, m + "/details/senderId") == pf::Json(who));
                        require(at(after, m + "/details/messageId") == pf::Json(mid));
                        require(at(after, m + "/details/conversationId") == pf::Json(cid));
                    } else {
                        const std::string mine = "recipients/" + who;
                        require(without(at(before, m), mine) == without(at(after, m), mine));
                        if (at(before, m + "/" + mine) != at(after, m + "/" + mine)) require(active);
                        const pf::Json& entry = at(after, m + "/" + mine);
                        require(entry.is_null() || at(entry, "userId") == pf::Json(who));
                    }
                }
            }
        }

        // The chat engine's tree, per tenant.
        for (const auto& tenant : keysAt(before, after, "apps")) {
            const std::string t = "apps/" + tenant + "/";
            for (const char* branch : {"users", "contacts", "presence"})
                for (const auto& uid : keysAt(before, after, t + branch))
                    if (uid != who) same(t + branch + "/" + uid);
            // The server sets a copied message's sender; its owner never sets or changes it.
            for (const auto& cid : keysAt(before, after, t + "users/" + who + "/messages"))
                for (const auto& mid : keysAt(before, after, t + "users/" + who + "/messages/" + cid)) {
                    const std::string m = t + "users/" + who + "/messages/" + cid + "/" + mid;
                    if (!at(after, m).is_null()) require(at(after, m + "/sender") == at(before, m + "/sender"));
                }
            const pf::Json& contact = at(after, t + "contacts/" + who);
            if (!contact.is_null()) {
                require(at(contact, "uid") == pf::Json(who));
                require(at(contact, "timestamp").is_number() && at(contact, "timestamp").get<double>() <= kValuesNow);
            }
            for (const auto& gid : keysAt(before, after, t + "groups")) {
                const std::string g = t + "groups/" + gid;
                const pf::Json& ownerBefore = at(before, g + "/owner");
                if (!at(before, g).is_null() && ownerBefore != pf::Json(who)) same(g);
                const pf::Json& group = at(after, g);
                if (group.is_null()) continue;
                const pf::Json& owner = at(group, "owner");
                require(owner.is_string() && at(group, "members/" + owner.get<std::string>()) == pf::Json(1));
                if (!at(before, g).is_null()) require(owner == ownerBefore);
                for (const auto& uid : keysAt(group, group, "members"))
                    require(at(group, "members/" + uid) == pf::Json(1));
            }
        }
    }

    std::string folder_;
    std::shared_ptr<const db::Ruleset> rules_;
    db::NodePtr fixture_;
    std::shared_ptr<ValuesSession> session_ = std::make_shared<ValuesSession>();
    std::unique_ptr<DatabaseEngine> engine_;
    std::map<std::string, std::uint64_t> connections_;
    std::uint64_t nextRequest_ = 1;
};

ValuesHarness& valuesHarness() {
    // Left to the end of the process; the folder goes with the harness at exit.
    static ValuesHarness harness;
    return harness;
}

// The input's writes, as the member's client library would send them: it sends only paths that parse, and
// an update as one op per key. It does not send overlapping update keys either, but the engine must not
// rely on that, so they are kept.
std::vector<ValuesWrite> parseValuesInput(std::string_view input) {
    std::vector<std::pair<std::string_view, std::string_view>> parts;  // header, value text
    if (input.empty() || input[0] != '@') {
        parts.emplace_back("u1 set demo/users/u1/private/notes", input);
    } else {
        // Blocks start at lines beginning with '@'; at most 8 writes an input.
        std::size_t start = 0;
        while (start < input.size() && parts.size() < 8) {
            std::size_t next = input.find("\n@", start);
            std::string_view block = input.substr(start + 1, next == std::string_view::npos ? next : next - start - 1);
            std::size_t eol = block.find('\n');
            parts.emplace_back(block.substr(0, eol),
                               eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1));
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
    }

    std::vector<ValuesWrite> writes;
    for (auto [header, text] : parts) {
        std::size_t s1 = header.find(' ');
        std::size_t s2 = s1 == std::string_view::npos ? s1 : header.find(' ', s1 + 1);
        if (s2 == std::string_view::npos) continue;
        ValuesWrite w;
        w.who = std::string(header.substr(0, s1));
        std::string_view op = header.substr(s1 + 1, s2 - s1 - 1);
        auto path = db::Path::parse(header.substr(s2 + 1));
        if (!path) continue;
        pf::Json value = pf::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) value = std::string(text);
        if (op == "update" && value.is_object()) {
            bool sendable = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto rel = db::Path::parse(it.key());
                if (!rel || rel->empty()) {
                    sendable = false;
                    break;
                }
                w.ops.push_back({path->child(*rel), it.value()});
            }
            if (!sendable) continue;
        } else if (op == "cas" && value.is_array() && value.size() == 2) {
            w.expected = value[0];
            w.ops.push_back({*path, value[1]});
        } else if (op == "set" || op == "update" || op == "cas") {
            w.ops.push_back({*path, std::move(value)});
        } else {
            continue;
        }
        writes.push_back(std::move(w));
    }
    return writes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pf::setLogSink({});
    (void)valuesHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ValuesHarness& harness = valuesHarness();
    harness.reset();
    bool changed = false;
    for (auto& write : parseValuesInput(std::string_view(reinterpret_cast<const char*>(data), size)))
        changed = harness.apply(write) || changed;
    if (changed) harness.readBack();
    return 0;
}
