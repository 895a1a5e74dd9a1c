// The clients speak only to their transport: transports that record what
// they are sent and answer with scripted replies (from another thread) show
// what reaches the back end and that replies reach callers on the main queue.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/cloud/storage.h"
#include "platform/cloud/transport.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using cloud::DatabaseRequest;
using cloud::DatabaseServerMessage;
using Lines = std::vector<std::string>;

// " query=..." of a listen or read that asks for a query's window only.
std::string describeQuery(const DatabaseRequest& r) {
    if (!r.query) return "";
    const cloud::ListenQuery& q = *r.query;
    std::string line = " query=" + q.order.id();
    auto bound = [&](const char* name, const std::optional<pf::Json>& v) {
        if (v) line += std::string(" ") + name + "=" + v->dump();
    };
    bound("startAt", q.startAt);
    bound("startAfter", q.startAfter);
    bound("endAt", q.endAt);
    bound("endBefore", q.endBefore);
    if (q.startKey) line += " startKey=" + *q.startKey;
    if (q.endKey) line += " endKey=" + *q.endKey;
    if (q.limitToFirst) line += " first=" + std::to_string(*q.limitToFirst);
    if (q.limitToLast) line += " last=" + std::to_string(*q.limitToLast);
    return line;
}

std::string describe(const DatabaseRequest& r) {
    std::string c = " " + std::to_string(r.connection);
    switch (r.kind) {
        case DatabaseRequest::Kind::Disconnect: return "disconnect" + c;
        case DatabaseRequest::Kind::SetAuth: return "auth" + c + " token=" + r.idToken.value_or("none");
        case DatabaseRequest::Kind::Listen: {
            std::string line = "listen" + c + " " + r.path.toString();
            for (const auto& spec : r.indexes) line += " index=" + spec.id();
            return line + describeQuery(r);
        }
        case DatabaseRequest::Kind::Unlisten: return "unlisten" + c + " " + r.path.toString();
        case DatabaseRequest::Kind::Write: {
            std::string line = "write" + c + " #" + std::to_string(r.requestId);
            for (const auto& [path, value] : r.ops) line += " " + path.toString() + "=" + value.dump();
            if (r.expected) line += " if=" + r.expected->dump();
            if (r.deadline) line += " until-deadline";
            return line;
        }
        case DatabaseRequest::Kind::OnDisconnect:
            return "ondisconnect" + c + " " + r.path.toString() + "=" + r.value.dump();
        case DatabaseRequest::Kind::Get: return "get" + c + " " + r.path.toString() + describeQuery(r);
    }
    return "?";
}

// Records every request; the test plays the back end's part.
class RecordingDatabase : public cloud::DatabaseTransport {
public:
    std::string databaseUrl() const override { return "https://recorded.test"; }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override { receiver_ = std::move(receiver); }
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        lines.push_back("connect token=" + idToken.value_or("none"));
        return ++connection;
    }
    bool servesQueries() const override { return queries; }
    void send(DatabaseRequest request) override {
        if (request.kind == DatabaseRequest::Kind::Listen) listenIds[request.path.toString()] = request.listenId;
        lastRequestId = request.requestId;
        lines.push_back(describe(request));
    }

    // Delivers a message the way a back end would: from its own thread.
    void reply(DatabaseServerMessage m) {
        m.connection = connection;
        std::thread([receiver = receiver_.lock(), m] { receiver->receive(m); }).join();
    }
    void acknowledge(std::uint64_t requestId, pf::OptError error = {}) {
        DatabaseServerMessage m;
        m.kind = DatabaseServerMessage::Kind::WriteResult;
        m.requestId = requestId;
        m.error = std::move(error);
        reply(std::move(m));
    }
    Lines take() { return std::exchange(lines, {}); }

    Lines lines;
    std::uint64_t connection = 0;
    bool queries = false;  // as a transport to a served back end
    std::uint64_t lastRequestId = 0;
    std::map<std::string, std::uint64_t> listenIds;  // the newest Listen at each path
    std::uint64_t listenId(const std::string& path) { return listenIds[pf::tree::Path::parse(path)->toString()]; }

private:
    std::weak_ptr<cloud::DatabaseReceiver> receiver_;
};

pf::tree::NodePtr tree(const pf::Json& value) {
    pf::OptError error;
    auto node = pf::tree::nodeFromJson(value, pf::tree::Path{}, pf::tree::ValueContext{}, error);
    EXPECT_FALSE(error);
    return node;
}

// The bytes the process holds allocated now.
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Records the location's children added and removed as "added <key>", "removed <key>"; with everything, also
// those changed ("changed <key>") and its values ("value <json>").
void recordEvents(const cloud::DatabaseReference& ref, Lines& seen, bool everything = false) {
    using T = cloud::DataEventType;
    std::vector<std::pair<T, const char*>> types{{T::ChildAdded, "added "}, {T::ChildRemoved, "removed "}};
    if (everything) types.insert(types.end(), {{T::ChildChanged, "changed "}, {T::Value, "value "}});
    for (auto [type, name] : types)
        ref.observeEventType(type, [&seen, name = std::string(name)](const cloud::DataSnapshot& s) {
            seen.push_back(name + (name == "value " ? s.value().dump() : s.key()));
        });
}

struct Completion {
    bool called = false;
    bool onMain = false;
    pf::OptError error;
    cloud::WriteCompletion callback() {
        return [this](const pf::OptError& e, const cloud::DatabaseReference&) {
            called = true;
            onMain = pf::isMainThread();
            error = e;
        };
    }
};

TEST(TransportSeamTest, DatabaseClientSpeaksRequestsAndHearsScriptedReplies) {
    auto transport = std::make_shared<RecordingDatabase>();
    auto db = cloud::Database::open(transport);
    db->setAuth("alice", "alice-token");
    EXPECT_EQ(transport->take(), (Lines{"connect token=none", "auth 1 token=alice-token"}));

    Lines seen;
    bool observedOnMain = true;
    auto rooms = db->referenceWithPath("rooms");
    rooms.queryOrderedByChild("ts").observeEventType(cloud::DataEventType::ChildAdded,
                                                      [&](const cloud::DataSnapshot& s) {
                                                          observedOnMain &= pf::isMainThread();
                                                          seen.push_back("added " + s.key());
                                                      });
    EXPECT_EQ(transport->take(), (Lines{"listen 1 /rooms index=child:/ts"}));

    DatabaseServerMessage data;
    data.changes = {{*pf::tree::Path::parse("rooms"), tree({{"r1", {{"ts", 2}}}, {"r2", {{"ts", 1}}}})}};
    data.listenComplete = *pf::tree::Path::parse("rooms");
    transport->reply(data);
    EXPECT_TRUE(seen.empty());  // callbacks wait for the main queue
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen, (Lines{"added r2", "added r1"}));

    // A set and an update go out as one write each; the local change shows at once.
    Completion set, update, refused;
    rooms.child("r3").setValue({{"ts", 3}}, set.callback());
    rooms.updateChildValues({{"r1/ts", 5}, {"r2", nullptr}}, update.callback());
    rooms.child("r4").setValue(4, refused.callback());
    EXPECT_EQ(transport->take(), (Lines{R"(write 1 #1 /rooms/r3={"ts":3})", "write 1 #2 /rooms/r1/ts=5 /rooms/r2=null",
                                        "write 1 #3 /rooms/r4=4"}));
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen.back(), "added r4");
    EXPECT_FALSE(set.called);

    transport->acknowledge(1);
    transport->acknowledge(2);
    transport->acknowledge(3, pf::Error{"pendrake.database", 4, "Permission denied"});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return set.called && update.called && refused.called; }));
    EXPECT_TRUE(set.onMain && update.onMain && refused.onMain && observedOnMain);
    EXPECT_FALSE(set.error);
    EXPECT_FALSE(update.error);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, 4);

    // The connection is re-opened after the back end drops it, listens and all.
    DatabaseServerMessage lost;
    lost.kind = DatabaseServerMessage::Kind::ConnectionLost;
    transport->reply(lost);
    DatabaseServerMessage available;
    available.kind = DatabaseServerMessage::Kind::BackendAvailable;
    transport->reply(available);
    EXPECT_EQ(transport->take(), (Lines{"connect token=alice-token", "listen 2 /rooms index=child:/ts"}));

    db.reset();
    pf::MainRunLoop::drain();
    EXPECT_EQ(transport->take(), (Lines{"disconnect 2"}));
}

// A write below a location whose listen has not been answered yet: the child
// it sets shows at once; acknowledged before the data arrives it stays shown
// (the data is on its way), refused it goes; the data then adds only the rest.
TEST(TransportSeamTest, ChildrenAWriteShowedBeforeTheDataStayWhenAcknowledgedAndGoWhenRefused) {
    auto transport = std::make_shared<RecordingDatabase>();
    auto db = cloud::Database::open(transport);
    db->setAuth("alice", "alice-token");
    auto rooms = db->referenceWithPath("rooms");
    Lines seen;
    recordEvents(rooms, seen, true);
    transport->take();

    rooms.child("r1").setValue(1);
    rooms.child("r2").setValue(2);
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen, (Lines{"added r1", "added r2"}));
    transport->acknowledge(1);
    transport->acknowledge(2, pf::Error{"pendrake.database", 4, "Permission denied"});
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen, (Lines{"added r1", "added r2", "removed r2"}));

    DatabaseServerMessage data;
    data.changes = {{*pf::tree::Path::parse("rooms"), tree({{"r0", 0}, {"r1", 1}})}};
    data.listenComplete = *pf::tree::Path::parse("rooms");
    transport->reply(data);
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen, (Lines{"added r1", "added r2", "removed r2", "added r0", R"(value {"r0":0,"r1":1})"}));
}

// One event of a listen's own stream, as the network transport hands it on: a
// put or a patch at a path below the listened location, with its commit.
struct StreamEvent {
    const char* listen;
    std::uint64_t seq;
    const char* kind;  // "put" or "patch"
    const char* path;  // below the listened location ("" = the location)
    pf::Json data;
};

DatabaseServerMessage streamMessage(const StreamEvent& e, bool first) {
    DatabaseServerMessage m;
    auto listen = *pf::tree::Path::parse(e.listen);
    auto base = listen.child(*pf::tree::Path::parse(e.path));
    if (std::string(e.kind) == "put") {
        m.changes = {{base, tree(e.data)}};
    } else {
        for (const auto& [key, value] : e.data.items()) m.changes.emplace_back(base.child(*pf::tree::Path::parse(key)), tree(value));
    }
    if (first) m.listenComplete = listen;
    m.listen = listen;
    m.seq = e.seq;
    return m;
}

// /a and /a/b are both listened, each on a stream of its own, and a/b/n is
// written 1, 2, 3 (commits 2, 3, 4): whichever stream is late, the values
// observed never go back, and what only the ancestor's stream carries (a/c)
// still arrives.
TEST(TransportSeamTest, NestedListensNeverGoBackWhicheverStreamIsLate) {
    using Events = std::vector<StreamEvent>;
    auto ancestor = [](const char* kind) {
        Events out;
        for (std::uint64_t n = 1; n <= 3; ++n) {
            if (std::string(kind) == "put")
                out.push_back({"a", n + 1, "put", "b/n", n});
            else
                out.push_back({"a", n + 1, "patch", "", {{"b/n", n}, {"c", n}}});
        }
        return out;
    };
    auto descendant = [](const char* kind) {
        Events out;
        for (std::uint64_t n = 1; n <= 3; ++n) {
            if (std::string(kind) == "put")
                out.push_back({"a/b", n + 1, "put", "", {{"n", n}}});
            else
                out.push_back({"a/b", n + 1, "patch", "", {{"n", n}}});
        }
        return out;
    };
    auto concat = [](Events first, const Events& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    struct Case {
        const char* name;
        Events events;  // after both first puts (commit 1: b/n = 0)
        pf::Json finalA;
    };
    const pf::Json putFinal = {{"b", {{"n", 3}}}};
    const pf::Json patchFinal = {{"b", {{"n", 3}}}, {"c", 3}};
    std::vector<Case> cases = {
        {"ancestor late, put", concat(descendant("put"), ancestor("put")), putFinal},
        {"ancestor late, patch", concat(descendant("patch"), ancestor("patch")), patchFinal},
        {"descendant late, put", concat(ancestor("put"), descendant("put")), putFinal},
        {"descendant late, patch", concat(ancestor("patch"), descendant("patch")), patchFinal},
        {"interleaved, descendant one behind",
         {{"a", 2, "patch", "", {{"b/n", 1}, {"c", 1}}}, {"a", 3, "patch", "", {{"b/n", 2}, {"c", 2}}},
          {"a/b", 2, "put", "", {{"n", 1}}}, {"a", 4, "patch", "", {{"b/n", 3}, {"c", 3}}},
          {"a/b", 3, "put", "", {{"n", 2}}}, {"a/b", 4, "put", "", {{"n", 3}}}},
         patchFinal},
        // The ancestor's whole value, older than the descendant's: applied around it.
        {"ancestor's late put of the whole location",
         {{"a/b", 2, "put", "", {{"n", 1}}}, {"a/b", 3, "put", "", {{"n", 2}}},
          {"a", 2, "put", "", {{"b", {{"n", 1}}}, {"c", 1}}}, {"a/b", 4, "put", "", {{"n", 3}}},
          {"a", 3, "put", "b/n", 2}, {"a", 4, "put", "b/n", 3}},
         {{"b", {{"n", 3}}}, {"c", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingDatabase>();
        auto db = cloud::Database::open(transport);
        std::vector<std::int64_t> seenAtA, seenAtB;
        pf::Json lastA;
        auto number = [](const pf::Json& v) { return v.is_number() ? v.get<std::int64_t>() : -1; };
        db->referenceWithPath("a").observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) {
            lastA = s.value();
            seenAtA.push_back(number(s.childSnapshotForPath("b/n").value()));
        });
        db->referenceWithPath("a/b").observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) {
            seenAtB.push_back(number(s.childSnapshotForPath("n").value()));
        });
        transport->reply(streamMessage({"a", 1, "put", "", {{"b", {{"n", 0}}}}}, true));
        transport->reply(streamMessage({"a/b", 1, "put", "", {{"n", 0}}}, true));
        for (const auto& e : c.events) transport->reply(streamMessage(e, false));
        pf::MainRunLoop::drain();
        for (const auto* seen : {&seenAtA, &seenAtB}) {
            EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end())) << ::testing::PrintToString(*seen);
            ASSERT_FALSE(seen->empty());
            EXPECT_EQ(seen->back(), 3);
        }
        EXPECT_EQ(lastA, c.finalA);
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// A stream's message that was on its way when its listen ended (the observer
// went, or went and came back) changes nothing: neither the values a listen
// that remains brought, nor the state of a new listen at the same path.
TEST(TransportSeamTest, ALateMessageOfAListenThatEndedChangesNothing) {
    struct Case {
        const char* name;
        const char* removed;  // whose observer goes while its message is on the way
        bool readded;         // and comes back before the message arrives
        StreamEvent late;     // an older commit than what the other listen brought
    };
    const std::vector<Case> cases = {
        {"descendant removed", "a/b", false, {"a/b", 2, "put", "", {{"n", 1}}}},
        {"ancestor removed", "a", false, {"a", 2, "patch", "", {{"b/n", 1}}}},
        {"descendant removed and observed again", "a/b", true, {"a/b", 2, "put", "", {{"n", 1}}}},
        {"ancestor removed and observed again", "a", true, {"a", 2, "put", "", {{"b", {{"n", 1}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingDatabase>();
        auto db = cloud::Database::open(transport);
        auto number = [](const pf::Json& v) { return v.is_number() ? v.get<std::int64_t>() : -1; };
        std::vector<std::int64_t> seenAtA, seenAtB, seenAgain;
        auto observe = [&](const char* path, std::vector<std::int64_t>& seen) {
            const char* at = std::string(path) == "a" ? "b/n" : "n";
            return db->referenceWithPath(path).observeEventType(
                cloud::DataEventType::Value,
                [&seen, at, number](const cloud::DataSnapshot& s) { seen.push_back(number(s.childSnapshotForPath(at).value())); });
        };
        auto handleA = observe("a", seenAtA);
        auto handleB = observe("a/b", seenAtB);
        auto send = [&](StreamEvent e, bool first) {
            auto m = streamMessage(e, first);
            m.listenId = transport->listenId(e.listen);
            transport->reply(std::move(m));
        };
        send({"a", 1, "put", "", {{"b", {{"n", 0}}}}}, true);
        send({"a/b", 1, "put", "", {{"n", 0}}}, true);
        // The late message is the stream's as it was before the observer went.
        StreamEvent late = c.late;
        std::uint64_t lateId = transport->listenId(late.listen);
        // The listen that stays brings commit 3 (n = 2).
        bool keepsA = std::string(c.removed) != "a";
        if (keepsA)
            send({"a", 3, "patch", "", {{"b/n", 2}}}, false);
        else
            send({"a/b", 3, "put", "", {{"n", 2}}}, false);
        pf::MainRunLoop::drain();
        db->referenceWithPath(c.removed).removeObserverWithHandle(keepsA ? handleB : handleA);
        bool revokedAgain = false;
        if (c.readded) {
            db->referenceWithPath(c.removed).observeEventType(
                cloud::DataEventType::Value,
                [&seenAgain, number](const cloud::DataSnapshot& s) { seenAgain.push_back(number(s.value())); },
                [&revokedAgain](const pf::Error&) { revokedAgain = true; });
            ASSERT_NE(transport->listenId(c.removed), lateId);
        }
        auto m = streamMessage(late, false);
        m.listenId = lateId;
        transport->reply(std::move(m));
        // The old stream's end reaches the client too.
        DatabaseServerMessage revoked;
        revoked.kind = DatabaseServerMessage::Kind::ListenRevoked;
        revoked.path = *pf::tree::Path::parse(c.removed);
        revoked.listenId = lateId;
        transport->reply(std::move(revoked));
        pf::MainRunLoop::drain();

        const auto& kept = keepsA ? seenAtA : seenAtB;
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << ::testing::PrintToString(kept);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back(), 2);
        std::optional<pf::Json> cached;
        db->referenceWithPath("a/b/n").observeSingleEventOfType(cloud::DataEventType::Value,
                                                                [&](const cloud::DataSnapshot& s) { cached = s.value(); });
        pf::MainRunLoop::drain();
        ASSERT_TRUE(cached);
        EXPECT_EQ(*cached, 2);
        if (c.readded) {
            EXPECT_FALSE(revokedAgain) << "the old stream's end cancelled the new listen";
            // The new listen shows the cache's value; the old stream's older one never.
            for (auto v : seenAgain) EXPECT_NE(v, 1);
        }
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// A write sent only while connected: never sent without a connection, never
// sent again, and undone with a disconnected error when its connection drops
// or no answer comes in time; an answer in time completes it as any write. A
// plain write in the same place is kept and sent again.
TEST(TransportSeamTest, AWriteSentOnlyWhileConnectedIsNeverSentAgain) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool connected;
        const char* then;  // "drop", "wait" (past the bound) or "answer"
        Lines events;      // the child events it raises
        std::optional<int> code;
    };
    const int disconnected = pf::tree::kErrorDisconnected;
    std::vector<Case> cases = {
        {"not connected", false, "drop", {}, disconnected},
        {"connection dropped", true, "drop", {"added g", "removed g"}, disconnected},
        {"no answer in time", true, "wait", {"added g", "removed g"}, disconnected},
        {"answered in time", true, "answer", {"added g"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingDatabase>();
        auto db = cloud::Database::open(transport);
        if (!c.connected) db->goOffline();
        auto rooms = db->referenceWithPath("rooms");
        Lines seen;
        recordEvents(rooms, seen);
        transport->take();
        std::optional<pf::OptError> result;
        rooms.updateChildValuesWhileConnected({{"g", 1}}, 300ms, [&](const pf::OptError& e, const auto&) { result = e; });
        rooms.updateChildValues({{"p", 2}});
        Lines sent = c.connected ? Lines{"write 1 #1 /rooms/g=1 until-deadline", "write 1 #2 /rooms/p=2"}
                                 : Lines{};
        EXPECT_EQ(transport->take(), sent);
        std::string then = c.then;
        if (then == "drop" && c.connected) {
            DatabaseServerMessage lost;
            lost.kind = DatabaseServerMessage::Kind::ConnectionLost;
            transport->reply(lost);
        } else if (then == "answer") {
            transport->acknowledge(1);
        }
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
        if (then == "answer") pf::MainRunLoop::runFor(pf::Millis(400));  // past the bound: nothing more
        Lines events;
        for (const auto& line : seen)
            if (line.find(" g") != std::string::npos) events.push_back(line);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(*result ? std::optional<int>((*result)->code) : std::nullopt, c.code);
        // Connected again: only the plain write goes (again).
        if (c.connected) {
            DatabaseServerMessage lost;
            lost.kind = DatabaseServerMessage::Kind::ConnectionLost;
            transport->reply(lost);
        }
        db->goOnline();
        DatabaseServerMessage available;
        available.kind = DatabaseServerMessage::Kind::BackendAvailable;
        transport->reply(available);
        Lines writes;
        for (const auto& line : transport->take())
            if (line.rfind("write", 0) == 0) writes.push_back(line.substr(line.find('/')));
        EXPECT_EQ(writes, Lines{"/rooms/p=2"});
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// A member who signs out leaves writes behind that the back end has not answered (a guarded one, a plain one
// and a transaction on their way; one made offline): the next member on the device neither sees them in her
// data nor has them sent under her token. Those on their way are answered as their member's (or given up when
// the connection drops first); the one never sent is told so at once.
TEST(TransportSeamTest, AMembersUnansweredWritesAreNeitherShownToNorSentForTheNextMember) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "connection lost");
        auto transport = std::make_shared<RecordingDatabase>();
        auto db = cloud::Database::open(transport);
        db->setAuth("alice", "alice-token");
        auto rooms = db->referenceWithPath("rooms");
        Lines seen;
        recordEvents(rooms, seen);
        DatabaseServerMessage data;
        data.kind = DatabaseServerMessage::Kind::Data;
        data.listen = pf::tree::Path::parse("rooms");
        data.listenId = transport->listenId("rooms");
        data.changes.emplace_back(*pf::tree::Path::parse("rooms"), tree(pf::Json::object()));
        transport->reply(data);
        pf::MainRunLoop::drain();

        Completion guarded, plain, offline;
        std::optional<pf::OptError> counted;
        rooms.updateChildValuesWhileConnected({{"g", "text"}}, std::chrono::seconds(30), guarded.callback());
        rooms.child("p").setValue("like", plain.callback());
        rooms.child("t").runTransactionBlock(
            [](cloud::MutableData& d) {
                d.setValue(1);
                return cloud::TransactionResult::successWithValue(d);
            },
            [&](const pf::OptError& e, bool, const std::optional<cloud::DataSnapshot>&) { counted = e; });
        const auto writes = [&] {
            Lines out;
            for (const auto& line : transport->take())
                if (line.rfind("write", 0) == 0) out.push_back(line);
            return out;
        };
        ASSERT_EQ(writes().size(), 3u);
        if (!answered) {
            db->goOffline();
            rooms.child("q").setValue("offline", offline.callback());
        }
        pf::MainRunLoop::drain();
        seen.clear();
        transport->take();

        db->setAuth("bob", "bob-token");
        pf::MainRunLoop::drain();
        std::sort(seen.begin(), seen.end());
        const Lines removed = answered ? Lines{"removed g", "removed p", "removed t"}
                                       : Lines{"removed g", "removed p", "removed q", "removed t"};
        EXPECT_EQ(seen, removed);
        if (!answered) {
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return offline.called; }, std::chrono::seconds(10)));
            EXPECT_TRUE(offline.error);
        }
        seen.clear();
        if (answered) {
            for (std::uint64_t id : {1, 2, 3}) transport->acknowledge(id);
        } else {
            db->goOnline();
            DatabaseServerMessage available;
            available.kind = DatabaseServerMessage::Kind::BackendAvailable;
            transport->reply(available);
        }
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return guarded.called && plain.called && counted.has_value(); },
                                              std::chrono::seconds(10)));
        for (auto* c : {&guarded, &plain}) EXPECT_EQ(bool(c->error), !answered);
        EXPECT_EQ(bool(*counted), !answered);
        pf::MainRunLoop::drain();
        EXPECT_EQ(writes(), Lines{});
        EXPECT_EQ(seen, Lines{});
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// Holds each sign-in's reply so the test can answer it.
class RecordingAuth : public cloud::AuthTransport {
public:
    void signIn(const std::string& email, const std::string&, SessionReply reply) override {
        record("signIn " + email, std::move(reply));
    }
    void signInWithCustomToken(const std::string&, SessionReply reply) override {
        record("signInWithCustomToken", std::move(reply));
    }
    void createUser(const std::string& email, const std::string&, SessionReply reply) override {
        record("createUser " + email, std::move(reply));
    }
    void sendPasswordReset(const std::string& email, ErrorReply reply) override {
        lines.push_back("sendPasswordReset " + email);
        reply(std::nullopt);
    }
    void refreshSession(const cloud::AuthSession& session, SessionReply reply) override {
        record("refreshSession " + session.uid + " " + session.idToken, std::move(reply));
    }

    // Answers the oldest open call from another thread.
    void answer(std::optional<cloud::AuthSession> session, pf::OptError error = {}) {
        ASSERT_FALSE(replies.empty());
        auto reply = std::move(replies.front());
        replies.erase(replies.begin());
        std::thread([&] { reply(session, error); }).join();
    }

    Lines lines;
    std::vector<SessionReply> replies;

private:
    void record(std::string line, SessionReply reply) {
        lines.push_back(std::move(line));
        replies.push_back(std::move(reply));
    }
};

// An auth client and a database it signs in, both on recording transports.
struct RecordedAuthAndDatabase {
    RecordedAuthAndDatabase() {
        auth->attachDatabase(db);
        dbTransport->take();
    }
    std::shared_ptr<RecordingAuth> authTransport = std::make_shared<RecordingAuth>();
    std::shared_ptr<RecordingDatabase> dbTransport = std::make_shared<RecordingDatabase>();
    std::shared_ptr<cloud::Auth> auth = cloud::Auth::open(authTransport);
    std::shared_ptr<cloud::Database> db = cloud::Database::open(dbTransport);
};

TEST(TransportSeamTest, AuthClientSpeaksRequestsAndHearsScriptedReplies) {
    RecordedAuthAndDatabase clients;
    auto& [authTransport, dbTransport, auth, db] = clients;

    struct Outcome {
        bool done = false;
        bool onMain = false;
        std::optional<cloud::User> user;
        pf::OptError error;
    };
    auto start = [](Outcome& out) {
        return [&out](std::optional<cloud::User> user, pf::OptError error) {
            out = Outcome{true, pf::isMainThread(), std::move(user), std::move(error)};
        };
    };

    // A refused sign-in: the error reaches the caller, nobody is signed in.
    Outcome wrong;
    auth->signInWithEmail("ann@example.com", "nope", start(wrong));
    authTransport->answer(std::nullopt, pf::Error{cloud::kAuthErrorDomain, 17009, "wrong password"});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return wrong.done; }));
    EXPECT_TRUE(wrong.onMain);
    ASSERT_TRUE(wrong.error);
    EXPECT_EQ(wrong.error->code, 17009);
    EXPECT_FALSE(auth->currentUser());

    // An accepted one: the database sees the uid before the caller hears of it.
    Outcome right;
    Lines databaseAtCompletion;
    auth->signInWithEmail("ann@example.com", "secret1", [&](std::optional<cloud::User> user, pf::OptError error) {
        databaseAtCompletion = dbTransport->lines;
        start(right)(std::move(user), std::move(error));
    });
    const std::int64_t inAnHour = pf::now().millis + 3600 * 1000;
    authTransport->answer(cloud::AuthSession{"u1", "ann@example.com", true, "token-1", inAnHour, "refresh-1"});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return right.done; }));
    EXPECT_TRUE(right.onMain);
    ASSERT_TRUE(right.user);
    EXPECT_EQ(right.user->uid, "u1");
    EXPECT_EQ(databaseAtCompletion, (Lines{"auth 1 token=token-1"}));

    // A forced refresh asks for a fresh token for the signed-in session; the database gets it.
    std::optional<std::string> token;
    auth->getIDTokenForcingRefresh(true, [&](std::optional<std::string> t, pf::OptError) { token = t; });
    authTransport->answer(cloud::AuthSession{"u1", "ann@example.com", true, "token-2", inAnHour, "refresh-1"});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return token.has_value(); }));
    EXPECT_EQ(*token, "token-2");
    EXPECT_EQ(authTransport->lines,
              (Lines{"signIn ann@example.com", "signIn ann@example.com", "refreshSession u1 token-1"}));
    EXPECT_EQ(dbTransport->take(), (Lines{"auth 1 token=token-1", "auth 1 token=token-2"}));

    // A renewal that answers for another member is no renewal: the member is signed out.
    std::optional<pf::OptError> refused;
    auth->getIDTokenForcingRefresh(true, [&](std::optional<std::string>, pf::OptError e) { refused = e; });
    authTransport->answer(cloud::AuthSession{"u2", "eve@example.com", true, "token-eve", inAnHour, "refresh-eve"});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return refused.has_value(); }));
    ASSERT_TRUE(*refused);
    EXPECT_EQ((*refused)->code, cloud::auth_error::kInvalidUserToken);
    pf::MainRunLoop::drain();
    EXPECT_FALSE(auth->currentUser());
    EXPECT_EQ(dbTransport->take(), (Lines{"auth 1 token=none"}));
}

// The ID token is renewed ahead of its expiry with nobody asking, and the
// database is given the fresh one; a renewal the back end cannot answer
// (offline) signs nobody out.
TEST(TransportSeamTest, IdTokenIsRenewedBeforeItExpiresWithoutAnyoneAsking) {
    RecordedAuthAndDatabase clients;
    auto& [authTransport, dbTransport, auth, db] = clients;
    // Short-lived tokens: each is renewed half-way through its life.
    auto session = [](const char* token) {
        return cloud::AuthSession{"u1", "ann@example.com", true, token, pf::now().millis + 400, "refresh-1"};
    };
    bool signedIn = false;
    auth->signInWithEmail("ann@example.com", "secret1", [&](auto&&...) { signedIn = true; });
    authTransport->answer(session("token-1"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return signedIn; }));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return authTransport->replies.size() == 1; }, pf::Millis(3000)));
    EXPECT_EQ(authTransport->lines.back(), "refreshSession u1 token-1");
    authTransport->answer(session("token-2"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return authTransport->replies.size() == 1; }, pf::Millis(3000)));
    EXPECT_EQ(authTransport->lines.back(), "refreshSession u1 token-2");
    authTransport->answer(std::nullopt, pf::Error{cloud::kAuthErrorDomain, cloud::auth_error::kNetworkError, "offline"});
    pf::MainRunLoop::drain();
    EXPECT_TRUE(auth->currentUser());
    EXPECT_EQ(dbTransport->take(), (Lines{"auth 1 token=token-1", "auth 1 token=token-2"}));
}

// Uploads in the chunks the client asks for and reports what it was given.
class RecordingStorage : public cloud::StorageTransport {
public:
    std::string bucket() const override { return "recorded-bucket"; }
    void upload(const std::string& path, const IdToken&, const std::string& contentType,
                std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t chunkSize, Progress progress,
                std::function<bool()> cancelled, MetadataReply reply) override {
        lines.push_back("upload " + path + " " + contentType + " " + std::to_string(data->size()));
        std::thread([=, this] {
            std::int64_t size = static_cast<std::int64_t>(data->size());
            for (std::int64_t sent = 0; sent < size;) {
                sent = std::min<std::int64_t>(size, sent + static_cast<std::int64_t>(chunkSize));
                progress(sent);
            }
            reply(cloud::StorageMetadata{bucket(), path, "x.bin", contentType, size, 1, 1}, std::nullopt);
        }).join();
    }
    void metadata(const std::string& path, const IdToken&, MetadataReply reply) override {
        lines.push_back("metadata " + path);
    }
    void downloadUrl(const std::string& path, const IdToken&, UrlReply reply) override {
        lines.push_back("downloadUrl " + path);
    }
    void read(const std::string& path, const IdToken&, std::int64_t, DataReply reply) override {
        lines.push_back("read " + path);
    }
    void remove(const std::string& path, const IdToken&, ErrorReply reply) override {
        lines.push_back("remove " + path);
    }

    Lines lines;
};

TEST(TransportSeamTest, StorageUploadProgressAndResultReachTheTaskOnTheMainQueue) {
    auto transport = std::make_shared<RecordingStorage>();
    auto storage = cloud::Storage::open(transport);
    std::vector<std::int64_t> progress;
    std::optional<cloud::StorageMetadata> done;
    bool onMain = true;
    std::vector<std::uint8_t> bytes(cloud::Storage::kChunkSize + 1);
    cloud::StorageMetadata type;
    type.contentType = "app/x";
    auto task = storage->referenceWithPath("a//b/x.bin")
                    .putData(bytes, type,
                             [&](std::optional<cloud::StorageMetadata> m, pf::OptError) {
                                 onMain &= pf::isMainThread();
                                 done = m;
                             });
    task->observeStatus(cloud::StorageTaskStatus::Progress, [&](const cloud::StorageTaskSnapshot& s) {
        onMain &= pf::isMainThread();
        progress.push_back(s.completedUnitCount);
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done.has_value(); }));
    EXPECT_TRUE(onMain);
    auto total = static_cast<std::int64_t>(cloud::Storage::kChunkSize + 1);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{total - 1, total}));
    EXPECT_EQ(done->fullPath, "a/b/x.bin");
    EXPECT_EQ(transport->lines, (Lines{"upload a/b/x.bin app/x " + std::to_string(total)}));
}

}  // namespace

// A listen refused on its way cancels the observers it was asked for; one that joined it on the way was not
// asked for yet (the back end may have decided before it came, under rules since changed): it is asked for
// again, and cancelled only when that ask is refused too.
TEST(TransportSeamTest, AnObserverThatJoinedARefusedListenOnItsWayIsAskedForAgain) {
    auto transport = std::make_shared<RecordingDatabase>();
    auto db = cloud::Database::open(transport);
    db->setAuth("alice", "alice-token");
    transport->take();
    auto messages = db->referenceWithPath("c/messages");
    Lines seen;
    auto observe = [&](cloud::DataEventType type, const std::string& name) {
        messages.observeEventType(
            type, [&seen, name](const cloud::DataSnapshot& s) { seen.push_back(name + " " + s.key()); },
            [&seen, name](const pf::Error&) { seen.push_back(name + " cancelled"); });
    };
    auto revoke = [&] {
        DatabaseServerMessage revoked;
        revoked.kind = DatabaseServerMessage::Kind::ListenRevoked;
        revoked.path = *pf::tree::Path::parse("c/messages");
        revoked.listenId = transport->listenId("c/messages");
        transport->reply(std::move(revoked));
        pf::MainRunLoop::drain();
    };
    observe(cloud::DataEventType::ChildAdded, "first");
    const std::uint64_t refused = transport->listenId("c/messages");
    EXPECT_EQ(transport->take(), (Lines{"listen 1 /c/messages"}));
    observe(cloud::DataEventType::ChildAdded, "second");  // joins the listen on its way
    revoke();
    EXPECT_EQ(seen, (Lines{"first cancelled"}));
    EXPECT_EQ(transport->take(), (Lines{"listen 1 /c/messages"}));
    EXPECT_NE(transport->listenId("c/messages"), refused);

    DatabaseServerMessage data;
    data.changes = {{*pf::tree::Path::parse("c/messages"), tree({{"m1", {{"text", "hi"}}}})}};
    data.listenComplete = *pf::tree::Path::parse("c/messages");
    data.listen = *pf::tree::Path::parse("c/messages");
    data.listenId = transport->listenId("c/messages");
    transport->reply(data);
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen, (Lines{"first cancelled", "second m1"}));

    // Asked for itself and refused: cancelled, and not asked for again.
    seen.clear();
    observe(cloud::DataEventType::ChildRemoved, "third");  // joins a listen answered already
    revoke();
    EXPECT_EQ(seen, (Lines{"second cancelled", "third cancelled"}));
    EXPECT_TRUE(transport->take().empty());
    observe(cloud::DataEventType::ChildAdded, "fourth");
    EXPECT_EQ(transport->take(), (Lines{"listen 1 /c/messages"}));
    revoke();
    EXPECT_EQ(seen.back(), "fourth cancelled");
    EXPECT_TRUE(transport->take().empty());
    db.reset();
    pf::MainRunLoop::drain();
}

namespace {

// To a back end that serves queries, a location shown through one bounded or limited query (a group's newest
// messages) listens to that window only; a second view there, or a listen below it, has it listen to all of
// the location again (the window would leave out what they show), and it goes back once they end. A page read
// once there is one read of that page's window, which leaves the listen as it is.
TEST(TransportSeamTest, AListenOfOneQueryAsksForItsWindowOnly) {
    auto transport = std::make_shared<RecordingDatabase>();
    transport->queries = true;
    auto db = cloud::Database::open(transport);
    db->setAuth("alice", "alice-token");
    transport->take();
    auto chat = db->referenceWithPath("chat");
    const std::string window = "listen 1 /chat index=child:/t query=child:/t startAfter=3 startKey=m3 last=2";
    const std::string whole = "listen 1 /chat index=child:/t";
    Lines seen;
    chat.queryOrderedByChild("t").queryStartingAfterValue(3, "m3").queryLimitedToLast(2).observeEventType(
        cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s) { seen.push_back("added " + s.key()); });
    EXPECT_EQ(transport->take(), (Lines{window}));

    std::optional<pf::Json> page;
    chat.queryOrderedByChild("t").queryEndingBeforeValue(3, "m3").queryLimitedToLast(2).observeSingleEventOfType(
        cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) { page = s.value(); });
    EXPECT_EQ(transport->take(), (Lines{"get 1 /chat query=child:/t endBefore=3 endKey=m3 last=2"}));
    DatabaseServerMessage answer;
    answer.kind = DatabaseServerMessage::Kind::GetResult;
    answer.requestId = transport->lastRequestId;
    answer.current = tree({{"m1", {{"t", 1}}}, {"m2", {{"t", 2}}}});
    transport->reply(answer);
    pf::MainRunLoop::drain();
    EXPECT_EQ(page, (pf::Json{{"m1", {{"t", 1}}}, {"m2", {{"t", 2}}}}));

    // A second query there is a listen of its own window; the first goes on.
    const std::string later = "listen 1 /chat index=child:/t query=child:/t startAt=2 startKey=m2";
    const auto from = chat.queryOrderedByChild("t").queryStartingAtValue(2, "m2");
    auto receipts = from.observeEventType(cloud::DataEventType::ChildChanged, [](const cloud::DataSnapshot&) {});
    EXPECT_EQ(transport->take(), (Lines{later}));
    chat.removeObserverWithHandle(receipts);
    EXPECT_EQ(transport->take(), (Lines{"unlisten 1 /chat"}));
    // A refusal of one of them cancels that view alone.
    bool refused = false;
    from.observeEventType(
        cloud::DataEventType::ChildChanged, [](const cloud::DataSnapshot&) {},
        [&](const pf::Error&) { refused = true; });
    EXPECT_EQ(transport->take(), (Lines{later}));
    DatabaseServerMessage revoked;
    revoked.kind = DatabaseServerMessage::Kind::ListenRevoked;
    revoked.path = *pf::tree::Path::parse("chat");
    revoked.listenId = transport->listenIds["/chat"];
    transport->reply(std::move(revoked));
    pf::MainRunLoop::drain();
    EXPECT_TRUE(refused);
    EXPECT_EQ(transport->take(), (Lines{}));

    auto all = chat.observeEventType(cloud::DataEventType::Value, [](const cloud::DataSnapshot&) {});
    EXPECT_EQ(transport->take(), (Lines{"unlisten 1 /chat", whole}));
    chat.removeObserverWithHandle(all);
    EXPECT_EQ(transport->take(), (Lines{"unlisten 1 /chat", window}));
    auto one = chat.child("m4").observeEventType(cloud::DataEventType::Value, [](const cloud::DataSnapshot&) {});
    EXPECT_EQ(transport->take(), (Lines{"listen 1 /chat/m4", "unlisten 1 /chat", whole}));
    chat.child("m4").removeObserverWithHandle(one);
    EXPECT_EQ(transport->take(), (Lines{"unlisten 1 /chat/m4", "unlisten 1 /chat", window}));
}

// Two observers of one window take turns at its first events, each turn a run of its own: those runs hold
// about what the events do (each reserved room for the whole window: 2000 runs of 1000 events, hundreds of
// megabytes for a window of a thousand texts).
TEST(TransportSeamTest, AWindowsFirstEventsForTwoObserversHoldNoMoreThanTheEvents) {
    auto transport = std::make_shared<RecordingDatabase>();
    auto db = cloud::Database::open(transport);
    auto window = db->referenceWithPath("chat").queryOrderedByChild("t").queryLimitedToLast(1000);
    std::size_t added = 0;
    for (int observer = 0; observer < 2; ++observer)
        window.observeEventType(cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot&) { ++added; });
    pf::Json texts = pf::Json::object();
    for (int i = 0; i < 1000; ++i) texts["m" + std::to_string(10000 + i)] = {{"t", i}};
    auto data = streamMessage({"chat", 1, "put", "", texts}, true);
    const std::size_t before = allocatedBytes();
    transport->reply(std::move(data));  // the runs wait on the main queue
    const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());
    EXPECT_LT(held, std::size_t(32) << 20) << "bytes held by the first events' runs";
    pf::MainRunLoop::drain();
    EXPECT_EQ(added, 2000u);
    db.reset();
    pf::MainRunLoop::drain();
}

// Windows of a location given up for one whole listen (a listen below it began) leave what they brought to
// the listens that overlap them: the listen below, answering with an older commit, does not undo it,
// whichever window brought the newest.
TEST(TransportSeamTest, WindowsGivenUpForAWholeListenKeepWhatTheyBrought) {
    for (const bool secondBringsNewest : {false, true}) {
        SCOPED_TRACE(secondBringsNewest ? "the second window brought the newest" : "one window");
        auto transport = std::make_shared<RecordingDatabase>();
        transport->queries = true;
        auto db = cloud::Database::open(transport);
        auto chat = db->referenceWithPath("chat");
        auto send = [&](const StreamEvent& e, bool first) {
            auto m = streamMessage(e, first);
            m.listenId = transport->listenId(e.listen);
            transport->reply(std::move(m));
        };
        chat.queryOrderedByChild("t").queryLimitedToLast(2).observeEventType(cloud::DataEventType::ChildAdded,
                                                                            [](const cloud::DataSnapshot&) {});
        send({"chat", 1, "put", "", {{"m3", {{"t", 3}, {"x", 0}}}, {"m4", {{"t", 4}, {"x", 0}}}}}, true);
        if (secondBringsNewest) {
            chat.queryOrderedByChild("t").queryStartingAtValue(4).observeEventType(cloud::DataEventType::ChildChanged,
                                                                                  [](const cloud::DataSnapshot&) {});
            send({"chat", 2, "put", "", {{"m4", {{"t", 4}, {"x", 0}}}}}, true);
        }
        send({"chat", 4, "patch", "", {{"m4/x", 2}}}, false);  // commit 4, on the newest window
        pf::MainRunLoop::drain();

        std::vector<pf::Json> seen;
        chat.child("m4").observeEventType(cloud::DataEventType::Value,
                                          [&](const cloud::DataSnapshot& s) { seen.push_back(s.childSnapshotForPath("x").value()); });
        ASSERT_NE(transport->take().size(), 0u);
        send({"chat/m4", 3, "put", "", {{"t", 4}, {"x", 1}}}, true);  // commit 3: older than the windows' last
        pf::MainRunLoop::drain();
        for (const auto& x : seen) EXPECT_EQ(x, 2) << "the listen below undid the windows' newest commit";
        std::optional<pf::Json> cached;
        chat.child("m4/x").observeSingleEventOfType(cloud::DataEventType::Value,
                                                    [&](const cloud::DataSnapshot& s) { cached = s.value(); });
        pf::MainRunLoop::drain();
        EXPECT_EQ(cached, pf::Json(2));
        db.reset();
        pf::MainRunLoop::drain();
    }
}

}  // namespace
