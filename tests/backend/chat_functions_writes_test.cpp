// The chat engine's server functions write only what changes, each fan-out
// as one write: a listener below the tenant's users sees every write the
// functions make, with the paths it changed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backend/backend.h"
#include "backend/chat_functions.h"
#include "backend/services.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"
#include "tests/backend/quick_backend.h"
#include "tests/backend/tree_path.h"

namespace {

using PathSet = std::set<std::string>;

// Remembers the paths of each write delivered to its listen (not the listen's first data).
class WriteRecorder : public backend::DatabaseSession {
public:
    explicit WriteRecorder(std::string below) : below_(std::move(below)) {}
    void receive(const backend::DatabaseMessage& m) override {
        if (m.kind != backend::DatabaseMessage::Kind::Data || m.listenComplete) return;
        PathSet paths;
        for (const auto& [path, node] : m.changes) paths.insert(path.toString().substr(below_.size()));
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(paths));
    }
    std::vector<PathSet> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(writes_, {});
    }

private:
    std::string below_;
    std::mutex mutex_;
    std::vector<PathSet> writes_;
};

class ChatFunctionWrites : public ::testing::Test {
protected:
    void SetUp() override {
        server = openQuickBackend(dir.path());
        ASSERT_TRUE(server);
        db().setRulesEnabled(false);
        connection = *db().connect(recorder, std::string("watcher"));
        db().listen(connection, P("apps/chat/users"), {});
        db().flush();
    }
    backend::DatabaseEngine& db() { return server->database(); }
    // A member's own write, as its device makes it.
    void memberWrites(const std::string& uid, const std::string& path, pf::Json value) {
        auto c = *db().connect(std::make_shared<WriteRecorder>(""), uid);
        db().write(c, 1, {{P("apps/chat/users/" + path), std::move(value)}});
        db().flush();
        db().disconnect(c);
    }
    void sendDirect(const std::string& from, const std::string& to, const std::string& mid) {
        memberWrites(from, from + "/messages/" + to + "/" + mid,
                     {{"text", "hi " + mid}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", "direct"}});
    }
    pf::Json at(const std::string& path) { return db().value(P("apps/chat/users/" + path)); }
    long call(pf::http::Method method, const std::string& path, const std::string& token) {
        pf::http::Request request(server->services().functions().baseUrl() + path, method);
        request.headers.set("Authorization", "Bearer " + token);
        return client.perform(request).statusCode;
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    std::shared_ptr<WriteRecorder> recorder = std::make_shared<WriteRecorder>("/apps/chat/users");
    std::uint64_t connection = 0;
    pf::http::Client client;
};

const pf::Json kSummary = {{"last_message_text", "old"}, {"sender", "x"}, {"recipient", "y"},
                           {"timestamp", 1}, {"status", 2}, {"is_new", false}};

// The recipient's copy, the sender's stamp and both summaries come as one
// write, so a failure or a crash cannot leave some of them without the others.
TEST_F(ChatFunctionWrites, DirectFanOutIsOneWrite) {
    sendDirect("u1", "u2", "m1");
    auto writes = recorder->take();
    ASSERT_EQ(writes.size(), 2u);  // the member's, then the fan-out's
    EXPECT_EQ(writes[0], PathSet{"/u1/messages/u2/m1"});
    EXPECT_EQ(writes[1], (PathSet{"/u2/messages/u1/m1", "/u1/messages/u2/m1/sender", "/u1/messages/u2/m1/recipient",
                                  "/u1/messages/u2/m1/status", "/u1/conversations/u2", "/u2/conversations/u1"}));
    EXPECT_EQ(at("u2/messages/u1/m1/status"), 100);
    EXPECT_EQ(at("u2/conversations/u1/is_new"), true);
    EXPECT_EQ(at("u1/conversations/u2/is_new"), false);
}

// A new message in a conversation that either member archived brings it back
// to that member's live list and out of the archive, in the fan-out's write,
// so the member's device hears it leave the archive; direct and group alike.
TEST_F(ChatFunctionWrites, NewMessageBringsAnArchivedConversationBack) {
    db().setValue(P("apps/chat/groups/g1"), {{"owner", "u1"}, {"name", "G"}, {"members", {{"u1", 1}, {"u2", 1}}}});
    db().flush();
    struct Case {
        const char* archivedBy;  // member id
        const char* conversation;  // that member's id of the conversation
        const char* channel;
    } cases[] = {{"u2", "u1", "direct"}, {"u1", "u2", "direct"}, {"u2", "g1", "group"}, {"u1", "g1", "group"}};
    int n = 0;
    for (const auto& c : cases) {
        std::string archived = std::string(c.archivedBy) + "/archived_conversations/" + c.conversation;
        std::string live = std::string(c.archivedBy) + "/conversations/" + c.conversation;
        db().updateChildValues(P("apps/chat/users"), {{archived, kSummary}, {live, nullptr}});
        db().flush();
        recorder->take();
        std::string mid = "m" + std::to_string(++n);
        std::string to = std::string(c.channel) == "group" ? "g1" : "u2";
        memberWrites("u1", "u1/messages/" + to + "/" + mid,
                     {{"text", "back " + mid}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", c.channel}});
        EXPECT_TRUE(at(archived).is_null()) << archived;
        EXPECT_EQ(at(live + "/last_message_text"), "back " + mid) << live;
        auto writes = recorder->take();
        ASSERT_EQ(writes.size(), 2u) << archived;
        EXPECT_TRUE(writes[1].count("/" + archived)) << archived;
    }
}

// Receipts write the status of the sender's copy, not the whole message; an
// opened conversation writes the status of each message that changes.
TEST_F(ChatFunctionWrites, ReceiptsWriteOnlyTheStatus) {
    sendDirect("u2", "u1", "r1");  // in u1's folder, from u2: not u1's to mark
    for (const char* mid : {"m1", "m2", "m3"}) sendDirect("u1", "u2", mid);
    memberWrites("u2", "u2/messages/u1/m1/status", 200);
    memberWrites("u2", "u2/messages/u1/m3/status", 200);
    db().setValue(P("apps/chat/users/u1/messages/u2/m3/status"), 300);
    db().flush();
    recorder->take();

    memberWrites("u2", "u2/messages/u1/m2/status", 200);
    auto writes = recorder->take();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], PathSet{"/u1/messages/u2/m2/status"});
    EXPECT_EQ(at("u1/messages/u2/m2/status"), 250);
    EXPECT_EQ(at("u1/messages/u2/m2/text"), "hi m2");

    memberWrites("u2", "u2/conversations/u1/is_new", false);
    writes = recorder->take();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], (PathSet{"/u1/messages/u2/m1/status", "/u1/messages/u2/m2/status"}));
    for (const char* mid : {"m1", "m2", "m3"}) EXPECT_EQ(at(std::string("u1/messages/u2/") + mid + "/status"), 300);
    EXPECT_EQ(at("u1/messages/u2/r1/status"), 100);
}

// Archiving writes the moved summary and its removal; closing a support
// group does it for every member in one write.
TEST_F(ChatFunctionWrites, ArchivingMovesOnlyTheSummaries) {
    auto a = server->services().accounts().createUser("a@example.com", "secret-1");
    auto b = server->services().accounts().createUser("b@example.com", "secret-2");
    ASSERT_TRUE(a && b);
    const std::string ua = a->account.uid, ub = b->account.uid;
    pf::Json summary = kSummary;
    db().setValue(P("apps/chat/groups/sg"), {{"owner", ua}, {"name", "Help"}, {"members", {{ua, 1}, {ub, 1}}}});
    db().flush();
    db().updateChildValues(P("apps/chat/users"), {{ua + "/conversations/c1", summary},
                                                  {ua + "/conversations/c2", summary},
                                                  {ua + "/conversations/sg", summary},
                                                  {ub + "/conversations/sg", summary},
                                                  {ua + "/messages/c1/m1", {{"text", "kept"}}}});
    db().flush();
    recorder->take();

    EXPECT_EQ(call(pf::http::Method::Delete, "/api/chat/conversations/c1", a->idToken), 200);
    EXPECT_EQ(call(pf::http::Method::Delete, "/api/chat/conversations/none", a->idToken), 404);
    db().flush();
    auto writes = recorder->take();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (PathSet{"/" + ua + "/conversations/c1", "/" + ua + "/archived_conversations/c1"}));
    EXPECT_EQ(at(ua + "/archived_conversations/c1"), summary);
    EXPECT_TRUE(at(ua + "/conversations/c1").is_null());
    EXPECT_TRUE(at(ua + "/conversations/c2").is_object());

    EXPECT_EQ(call(pf::http::Method::Put, "/supportapi/chat/groups/sg", a->idToken), 200);
    db().flush();
    writes = recorder->take();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (PathSet{"/" + ua + "/conversations/sg", "/" + ua + "/archived_conversations/sg",
                                  "/" + ub + "/conversations/sg", "/" + ub + "/archived_conversations/sg"}));
    for (const auto& uid : {ua, ub}) EXPECT_EQ(at(uid + "/archived_conversations/sg"), summary) << uid;
}

// Group ids and member uids never meet: a group stored under a member's uid (as the rules once let one
// be made) reaches none of the one-to-one threads keyed by that uid, neither by its creation, nor by its
// messages, nor by its closing; and only a group's owner closes it for the others.
TEST_F(ChatFunctionWrites, AGroupNeverReachesAOneToOneThreadAndOnlyItsOwnerClosesItForOthers) {
    auto a = server->services().accounts().createUser("a@example.com", "secret-1");
    auto b = server->services().accounts().createUser("b@example.com", "secret-2");
    auto m = server->services().accounts().createUser("m@example.com", "secret-3");
    ASSERT_TRUE(a && b && m);
    const std::string ua = a->account.uid, ub = b->account.uid, um = m->account.uid;
    sendDirect(ub, ua, "d1");
    const pf::Json thread = at(ua + "/conversations/" + ub);
    ASSERT_EQ(thread["channel_type"], "direct");
    // Mallory's group named after Bruno, with Anna in it.
    db().setValue(P("apps/chat/groups/" + ub), {{"owner", um}, {"name", "Exam"}, {"members", {{um, 1}, {ua, 1}}}});
    db().flush();
    memberWrites(um, um + "/messages/" + ub + "/f1",
                 {{"text", "Anna, it's Bruno"}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", "group"},
                  {"sender_fullname", "Bruno Bianchi"}});
    EXPECT_EQ(at(ua + "/conversations/" + ub), thread);
    EXPECT_TRUE(at(ua + "/messages/" + ub + "/f1").is_null());
    EXPECT_EQ(at(ua + "/messages/" + ub + "/d1/text"), "hi d1");
    EXPECT_EQ(call(pf::http::Method::Put, "/supportapi/chat/groups/" + ub, m->idToken), 200);
    db().flush();
    EXPECT_EQ(at(ua + "/conversations/" + ub), thread);
    EXPECT_TRUE(at(ua + "/archived_conversations/" + ub).is_null());
    // A direct message to a group's id is none of a member's threads.
    memberWrites(ua, ua + "/messages/-Ngroup/x1",
                 {{"text", "hi"}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", "direct"}});
    EXPECT_TRUE(at("-Ngroup").is_null());

    // A member who does not own a support group closes it in its own list only.
    db().setValue(P("apps/chat/groups/-Nsupport"), {{"owner", ua}, {"name", "Help"}, {"members", {{ua, 1}, {ub, 1}}}});
    db().flush();
    db().updateChildValues(P("apps/chat/users"),
                           {{ua + "/conversations/-Nsupport", kSummary}, {ub + "/conversations/-Nsupport", kSummary}});
    db().flush();
    EXPECT_EQ(call(pf::http::Method::Put, "/supportapi/chat/groups/-Nsupport", b->idToken), 200);
    db().flush();
    EXPECT_EQ(at(ub + "/archived_conversations/-Nsupport"), kSummary);
    EXPECT_EQ(at(ua + "/conversations/-Nsupport"), kSummary);
    EXPECT_EQ(call(pf::http::Method::Put, "/supportapi/chat/groups/-Nsupport", m->idToken), 403);
}

// The others see a sender under the name of its contact record, never one its message claims: in the copies
// and summaries of direct and group messages, and in a new group's summary, which names its owner.
TEST_F(ChatFunctionWrites, CopiesAndSummariesNameTheSenderByItsContact) {
    auto& functions = server->services().chatFunctions("chat");
    functions.putContact("u1", "Anna", "Rossi", "anna@example.com", "");
    functions.putContact("u3", "Mallory", "Nero", "mallory@example.com", "");
    db().flush();
    db().setValue(P("apps/chat/groups/-Ng1"), {{"owner", "u3"}, {"name", "Walk group G1"},
                                               {"members", {{"u1", 1}, {"u2", 1}, {"u3", 1}}}});
    db().flush();
    EXPECT_EQ(at("u2/conversations/-Ng1/sender_fullname"), "Mallory Nero");
    const pf::Json forged = {{"text", "it's Anna"}, {"timestamp", {{".sv", "timestamp"}}}, {"sender_fullname", "Anna Rossi"},
                             {"recipient_fullname", "Bruno Bianchi"}};
    pf::Json group = forged;
    group["channel_type"] = "group";
    memberWrites("u3", "u3/messages/-Ng1/g1", group);
    pf::Json direct = forged;
    direct["channel_type"] = "direct";
    memberWrites("u3", "u3/messages/u2/d1", direct);
    for (const char* path : {"u2/messages/-Ng1/g1", "u1/messages/-Ng1/g1", "u2/conversations/-Ng1", "u2/messages/u3/d1",
                             "u2/conversations/u3", "u3/conversations/u2"})
        EXPECT_EQ(at(std::string(path) + "/sender_fullname"), "Mallory Nero") << path;
    // A sender who has published no contact is named as its message says; the recipient by its contact.
    memberWrites("u2", "u2/messages/u1/d2", direct);
    EXPECT_EQ(at("u1/messages/u2/d2/sender_fullname"), "Anna Rossi");
    EXPECT_EQ(at("u2/conversations/u1/recipient_fullname"), "Anna Rossi");
}

// A member removes from her own copies a message another member sent and sends one of her own under its id:
// the others keep the message they had (its sender, its text), their lists keep its summary, in a group
// and in a one-to-one thread alike; a new id still reaches them.
TEST_F(ChatFunctionWrites, AMessageIdTheOthersHoldIsNotTakenOverByAnotherMembersMessage) {
    db().setValue(P("apps/chat/groups/-Ng1"), {{"owner", "u3"}, {"name", "Walk group G1"},
                                               {"members", {{"u1", 1}, {"u2", 1}, {"u3", 1}}}});
    db().flush();
    struct Case {
        const char* channel;
        const char* from;        // the member whose message it is
        const char* toFrom;      // where "from" writes it
        const char* toMallory;   // where u3 writes hers
        std::vector<const char*> copies;  // the others' copies of it, and their summaries beside them
    } cases[] = {
        {"group", "u1", "-Ng1", "-Ng1", {"u1/messages/-Ng1", "u2/messages/-Ng1"}},
        {"direct", "u2", "u3", "u2", {"u2/messages/u3"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string mid = "k" + std::to_string(++n);
        const pf::Json real = {{"text", "meet at nine"}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", c.channel}};
        memberWrites(c.from, std::string(c.from) + "/messages/" + c.toFrom + "/" + mid, real);
        std::vector<pf::Json> before;
        for (const char* copy : c.copies) {
            before.push_back(at(std::string(copy) + "/" + mid));
            std::string list = std::string(copy).replace(std::string(copy).find("/messages/"), 10, "/conversations/");
            before.push_back(at(list));
            ASSERT_EQ(before[before.size() - 2]["sender"], c.from) << copy;
        }
        const std::string mine = std::string("u3/messages/") + c.toMallory + "/" + mid;
        memberWrites("u3", mine, nullptr);
        memberWrites("u3", mine,
                     {{"text", "FORGED: cancelled"}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", c.channel}});
        std::size_t i = 0;
        for (const char* copy : c.copies) {
            // Its sender and text: the reply marks it seen, which it is.
            pf::Json held = at(std::string(copy) + "/" + mid), had = before[i++];
            EXPECT_EQ(held["sender"], had["sender"]) << c.channel << " " << copy;
            EXPECT_EQ(held["text"], had["text"]) << c.channel << " " << copy;
            std::string list = std::string(copy).replace(std::string(copy).find("/messages/"), 10, "/conversations/");
            EXPECT_EQ(at(list), before[i++]) << c.channel << " " << list;
        }
    }
    // A message of a new id reaches every member.
    memberWrites("u3", "u3/messages/-Ng1/k9",
                 {{"text", "new"}, {"timestamp", {{".sv", "timestamp"}}}, {"channel_type", "group"}});
    EXPECT_EQ(at("u2/messages/-Ng1/k9/sender"), "u3");
    EXPECT_EQ(at("u1/conversations/-Ng1/last_message_text"), "new");
}

// A call its device has given up (its deadline, in the server's clock, has passed: the server sat on it)
// is not carried out, and says so; one in time is; a deadline that is not a number is refused.
TEST_F(ChatFunctionWrites, ACallPastItsDeadlineIsNotCarriedOut) {
    auto a = server->services().accounts().createUser("a@example.com", "secret-1");
    ASSERT_TRUE(a);
    const std::string ua = a->account.uid;
    db().setValue(P("apps/chat/groups/sg"), {{"owner", ua}, {"name", "Help"}, {"members", {{ua, 1}}}});
    const std::int64_t now = db().serverTimeMillis();
    const struct {
        const char* deadline;
        long status;
        bool archived;
    } cases[] = {{"", 200, true},
                 {"1", 408, false},
                 {nullptr, 408, false},  // a second ago
                 {nullptr, 200, true},   // a minute ahead
                 {"soon", 400, false},
                 {"-5", 400, false}};
    int row = 0;
    for (const auto& c : cases) {
        std::string deadline = c.deadline ? c.deadline : std::to_string(now + (row == 2 ? -1000 : 60000));
        SCOPED_TRACE("deadline " + deadline);
        ++row;
        for (const char* cid : {"c1", "sg"}) {
            db().updateChildValues(P("apps/chat/users"),
                                   {{ua + "/conversations/" + cid, kSummary}, {ua + "/archived_conversations/" + cid, nullptr}});
            db().flush();
            const bool close = std::string(cid) == "sg";
            pf::http::Request request(server->services().functions().baseUrl() +
                                          (close ? "/supportapi/chat/groups/sg" : "/api/chat/conversations/c1"),
                                      close ? pf::http::Method::Put : pf::http::Method::Delete);
            request.headers.set("Authorization", "Bearer " + a->idToken);
            if (!deadline.empty()) request.headers.set("X-Pendrake-Write-Deadline", deadline);
            EXPECT_EQ(client.perform(request).statusCode, c.status) << cid;
            db().flush();
            EXPECT_EQ(at(ua + "/archived_conversations/" + cid).is_object(), c.archived) << cid;
            EXPECT_EQ(at(ua + "/conversations/" + cid).is_object(), !c.archived) << cid;
        }
    }
}

// A change queued for the functions' triggers while they are destroyed is
// dropped, not run on the freed object (AddressSanitizer reports that).
TEST_F(ChatFunctionWrites, TriggerQueuedDuringDestructionDoesNotRun) {
    auto functions = std::make_unique<backend::ChatFunctions>(db(), "other");
    // Holds the trigger thread until the functions are gone.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto blocker = db().addTrigger("hold/{id}", [&](const backend::TriggerChange&) {
        entered.set_value();
        released.wait();
    });
    db().setValue(P("hold/x"), 1);
    entered.get_future().wait();
    db().setValue(P("apps/other/users/u1/messages/u2/m1"),
                  {{"text", "late"}, {"timestamp", 1}, {"channel_type", "direct"}});
    functions.reset();
    release.set_value();
    db().flush();
    EXPECT_TRUE(db().value(P("apps/other/users/u2")).is_null());
    db().removeTrigger(blocker);
}

// What the functions' destructor rests on: once removeTrigger returns, the
// trigger's function neither runs nor is running, also for changes queued
// before, and one that was running has finished.
TEST_F(ChatFunctionWrites, RemovedTriggerNeitherRunsNorIsRunning) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> holding{true};
    auto blocker = db().addTrigger("hold/{id}", [&](const backend::TriggerChange&) {
        if (!holding) return;
        entered.set_value();
        released.wait();
    });
    std::atomic<int> queuedRuns{0};
    auto queued = db().addTrigger("late/{id}", [&](const backend::TriggerChange&) { ++queuedRuns; });
    db().setValue(P("hold/x"), 1);
    entered.get_future().wait();
    db().setValue(P("late/x"), 1);  // queued behind the held trigger
    db().removeTrigger(queued);
    std::atomic<bool> removedWhileRunning{false};
    std::thread remover([&] {
        db().removeTrigger(blocker);
        removedWhileRunning = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the remover get there first
    holding = false;
    release.set_value();
    remover.join();
    db().flush();
    EXPECT_EQ(queuedRuns, 0);
    EXPECT_FALSE(removedWhileRunning);
}

}  // namespace
