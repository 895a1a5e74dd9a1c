// The conversation lists of one member, fed by summaries written on the back
// end as its server functions write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "support/wrapped_transports.h"

namespace {

using chat::ChatConversation;

class ChatConversationsTest : public chat_testing::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        std::filesystem::create_directories(dir.file("alice"));
        start();
    }
    void TearDown() override {
        manager.reset();
        server->database().flush();
        pf::MainRunLoop::drain();
    }

    void start() {
        stop();
        chat::ChatManager::Services services;
        holding = std::make_shared<testing_support::HoldingDatabase>(backend::inProcessDatabase(server));
        services.database = cloud::Database::open(holding);
        backend::signInDatabase(*server, *services.database, "alice");
        services.documentsFolder = dir.file("alice");
        manager = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, services);
        ASSERT_TRUE(manager->startWithUser(chat::ChatUser("alice", "Alice")));
        events.clear();
    }
    void stop() {
        if (manager) manager->chatDB()->waitForWrites();
        manager.reset();
    }
    std::shared_ptr<chat::ChatConversationsHandler> lists() {
        auto h = manager->getAndStartConversationsHandler();
        for (std::int64_t code = 0; code <= 5; ++code) {
            h->events().observeEvent(code, [this, code](const ChatConversation& c) { events.push_back({code, c}); });
        }
        return h;
    }

    static pf::Json summary(const std::string& from, std::int64_t ms, bool isNew = true, int status = 2) {
        return {{"sender", from},       {"recipient", "alice"},   {"sender_fullname", from + " F"},
                {"recipient_fullname", "Alice"}, {"last_message_text", "hi " + from},
                {"timestamp", ms},      {"is_new", isNew},        {"status", status},
                {"channel_type", "direct"}};
    }
    void write(const std::string& path, pf::Json value) {
        server->database().setValue(*backend::db::Path::parse("apps/chat/users/alice/" + path), std::move(value));
        server->database().flush();
    }
    // One write below the member, as the server functions move a summary between the lists.
    void update(pf::Json values) {
        server->database().updateChildValues(*backend::db::Path::parse("apps/chat/users/alice"), values);
        server->database().flush();
    }
    // Until the handler has heard all that both locations hold: a value of the handler's own
    // query comes after its child events.
    bool heard() {
        int values = 0;
        auto root = manager->services().database->reference();
        for (const char* location : {"conversations", "archived_conversations"}) {
            root.child(std::string("apps/chat/users/alice/") + location)
                .queryOrderedByChild("timestamp")
                .observeSingleEventOfType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++values; });
        }
        return pf::MainRunLoop::runUntil([&] { return values == 2; }, pf::Millis(20000));
    }
    pf::Json tree(const std::string& path) {
        return server->database().value(*backend::db::Path::parse("apps/chat/users/alice/" + path));
    }
    bool settle(std::size_t count) {
        return pf::MainRunLoop::runUntil([&] { return events.size() >= count; });
    }
    static const ChatConversation* find(const std::vector<ChatConversation>& list, const std::string& id) {
        auto at = std::find_if(list.begin(), list.end(), [&](const ChatConversation& l) { return l.conversationId == id; });
        return at == list.end() ? nullptr : &*at;
    }
    // `who`'s summary archived and heard, then moved out of the archive while offline: `moved` gets the
    // move's answer once the connection is back.
    void unarchiveOffline(chat::ChatConversationsHandler& h, const std::string& who, std::optional<pf::OptError>& moved) {
        write("archived_conversations/" + who, summary(who, 1000, false));
        ASSERT_TRUE(heard());
        ASSERT_TRUE(find(h.archivedConversations(), who));
        const ChatConversation archived = *find(h.archivedConversations(), who);
        manager->services().database->goOffline();
        h.moveOutOfArchive(archived, [&moved](const pf::OptError& error) { moved = error; });
        pf::MainRunLoop::runFor(pf::Millis(50));
    }

    struct Event {
        std::int64_t code;
        ChatConversation conversation;
    };
    std::vector<Event> events;
    std::shared_ptr<chat::ChatManager> manager;
    // Alice's database messages, held when a test asks (all pass otherwise).
    std::shared_ptr<testing_support::HoldingDatabase> holding;
};

TEST_F(ChatConversationsTest, SummariesWithoutMandatoryKeysAreDiscarded) {
    struct Case {
        const char* drop;
        bool kept;
    } cases[] = {{"recipient", false}, {"last_message_text", false}, {"sender", false},
                 {"timestamp", false}, {"status", false},            {"channel_type", true}};
    for (const auto& c : cases) {
        auto v = summary("bob", 1000);
        v.erase(c.drop);
        EXPECT_EQ(chat::ChatConversationsHandler::isValidConversationValue(v), c.kept) << c.drop;
    }
    auto emptySender = summary("bob", 1000);
    emptySender["sender"] = "";
    EXPECT_TRUE(chat::ChatConversationsHandler::isValidConversationValue(emptySender));

    auto h = lists();
    auto bad = summary("bob", 1000);
    bad.erase("sender");
    write("conversations/bob", bad);
    write("conversations/carol", summary("carol", 2000));
    ASSERT_TRUE(settle(1));
    pf::MainRunLoop::drain();
    ASSERT_EQ(h->conversations().size(), 1u);
    EXPECT_EQ(h->conversations()[0].conversationId, "carol");
}

TEST_F(ChatConversationsTest, NewMessagesMoveToTheTopAndReadFlagsStayInPlace) {
    write("conversations/bob", summary("bob", 1000));
    write("conversations/carol", summary("carol", 2000, true, 0));
    auto h = lists();
    ASSERT_TRUE(settle(2));
    ASSERT_EQ(h->conversations().size(), 2u);
    EXPECT_EQ(h->conversations()[0].conversationId, "carol");
    EXPECT_EQ(h->conversations()[0].status, 2);  // 0 from the tree reads as 2

    events.clear();
    write("conversations/bob", summary("bob", 3000, true, 0));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(events[0].code, chat::kConversationChanged);
    EXPECT_EQ(events[0].conversation.indexInMemory, 1);
    EXPECT_EQ(events[0].conversation.status, 2);  // also on the change path
    EXPECT_EQ(h->conversations()[0].conversationId, "bob");

    events.clear();
    write("conversations/carol/is_new", false);
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(events[0].code, chat::kConversationReadStatusChanged);
    EXPECT_EQ(events[0].conversation.indexInMemory, 1);
    EXPECT_FALSE(h->conversations()[1].is_new);

    std::vector<ChatConversation> list = h->conversations();
    ChatConversation ghost;
    ghost.conversationId = "ghost";
    EXPECT_EQ(chat::ChatConversationsHandler::removeConversationInMemory(ghost, list), -1);
    EXPECT_EQ(list.size(), 2u);

    // After a restart the lists come from the store and the newest is not doubled.
    start();
    h = lists();
    ASSERT_EQ(h->conversations().size(), 2u);
    ASSERT_TRUE(heard());
    EXPECT_EQ(h->conversations().size(), 2u);
    EXPECT_EQ(h->conversations()[0].conversationId, "bob");

    // The diagnostic dump lists the stored conversations, newest first, between its two rulers.
    testing_support::LogCapture log;
    h->printAllConversations();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("***** CONVERSATIONS DUMP"), std::string::npos);
    EXPECT_NE(lines[1].find("id: bob, user: "), std::string::npos);
    EXPECT_NE(lines[2].find("id: carol, user: "), std::string::npos);
    EXPECT_NE(lines[3].find("END."), std::string::npos);
}

TEST_F(ChatConversationsTest, OpenConversationIsMarkedRead) {
    auto h = lists();
    h->currentOpenConversationId = "bob";
    write("conversations/bob", summary("bob", 1000, true));
    ASSERT_TRUE(settle(1));
    EXPECT_FALSE(events[0].conversation.is_new);
    server->database().flush();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return tree("conversations/bob/is_new") == false; }));
    // A summary of another conversation keeps its flag.
    write("conversations/carol", summary("carol", 2000, true));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->conversations().size() == 2; }));
    EXPECT_TRUE(h->conversations()[0].is_new);
    EXPECT_EQ(tree("conversations/carol/is_new"), true);
}

TEST_F(ChatConversationsTest, ArchivingKeepsTheSummaryWhicheverOrderTheMoveArrivesIn) {
    write("conversations/bob", summary("bob", 1000));
    write("conversations/carol", summary("carol", 2000));
    auto h = lists();
    ASSERT_TRUE(settle(2));

    // Removal first, then the archived copy.
    write("conversations/bob", nullptr);
    write("archived_conversations/bob", summary("bob", 1000));
    // The archived copy first, then the removal.
    write("archived_conversations/carol", summary("carol", 2000));
    write("conversations/carol", nullptr);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->archivedConversations().size() == 2 && h->conversations().empty(); }));
    manager->chatDB()->waitForWrites();
    auto archived = manager->chatDB()->getAllConversationsForUser("alice", true, 0);
    ASSERT_EQ(archived.size(), 2u);
    EXPECT_TRUE(manager->chatDB()->getAllConversationsForUser("alice", false, 0).empty());

    // Back from the archive: event 5, then the active summary's event 0.
    events.clear();
    write("archived_conversations/carol", nullptr);
    write("conversations/carol", summary("carol", 2500));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->conversations().size() == 1; }));
    std::vector<std::int64_t> codes;
    for (const auto& e : events) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{chat::kArchivedConversationRemoved, chat::kConversationAdded}));
    manager->chatDB()->waitForWrites();
    EXPECT_EQ(manager->chatDB()->getAllConversationsForUser("alice", false, 0).size(), 1u);
    EXPECT_EQ(manager->chatDB()->getAllConversationsForUser("alice", true, 0).size(), 1u);
}

// A summary reaching the live list tells whether it brings a message the device had not held: not when
// it only left the archive as it was (the member brought it back), whichever half of the move comes first;
// so when a new message took it out of the archive, or it is new.
TEST_F(ChatConversationsTest, ASummaryBackFromTheArchiveAsItWasBringsNoNewMessage) {
    struct Case {
        const char* name;
        bool removalFirst;
        std::int64_t backAt;  // the archived copy is at 1000
        bool archivedBefore;
        bool newMessage;
    };
    const Case cases[] = {
        {"brought back, removal first", true, 1000, true, false},
        {"brought back, live copy first", false, 1000, true, false},
        {"a new message, removal first", true, 3000, true, true},
        {"a new message, live copy first", false, 3000, true, true},
        {"a conversation never archived", true, 1000, false, true},
    };
    auto h = lists();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string who = "member" + std::to_string(round++);
        if (c.archivedBefore) {
            write("archived_conversations/" + who, summary(who, 1000));
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] {
                return std::any_of(h->archivedConversations().begin(), h->archivedConversations().end(),
                                   [&](const ChatConversation& a) { return a.conversationId == who; });
            }));
        }
        events.clear();
        if (c.archivedBefore && c.removalFirst) write("archived_conversations/" + who, nullptr);
        write("conversations/" + who, summary(who, c.backAt));
        if (c.archivedBefore && !c.removalFirst) write("archived_conversations/" + who, nullptr);
        ASSERT_TRUE(heard());
        std::vector<bool> told;
        for (const auto& e : events) {
            if (e.code == chat::kConversationAdded && e.conversation.conversationId == who)
                told.push_back(e.conversation.newMessage);
        }
        EXPECT_EQ(told, std::vector<bool>{c.newMessage});
    }
}

// Every conversation reaches the list it is in on the server, and the store, whatever its time
// and whenever it moved there: a move keeps the conversation's timestamp, older than the newest one
// listed. Bob's conversation is at time 1000, Carol's at 2000, both active at first.
TEST_F(ChatConversationsTest, MovedAndOlderConversationsReachTheirListWhateverTheirTime) {
    enum Op { Archive, Unarchive, Put, Restart, Stop, Start };
    struct Step {
        Op op;
        const char* who = "";
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> active, archived;  // newest first
        std::vector<std::int64_t> lastEvents;       // the last step's events for its conversation
    };
    const std::map<std::string, std::int64_t> time = {{"bob", 1000}, {"carol", 2000}, {"dave", 500}};
    const std::vector<std::int64_t> moved = {chat::kConversationDeleted, chat::kArchivedConversationAdded};
    const std::vector<std::int64_t> back = {chat::kArchivedConversationRemoved, chat::kConversationAdded};
    const std::vector<std::int64_t> added = {chat::kConversationAdded};
    const std::vector<std::string> none, both = {"carol", "bob"}, three = {"carol", "bob", "dave"};
    const Case cases[] = {
        {"newest archived first, then older", {{Archive, "carol"}, {Restart}, {Archive, "bob"}}, none, both, moved},
        {"older archived first, then newer", {{Archive, "bob"}, {Restart}, {Archive, "carol"}}, none, both, moved},
        {"archived while stopped", {{Archive, "carol"}, {Stop}, {Archive, "bob"}, {Start, "bob"}}, none, both, moved},
        {"back from the archive with its time", {{Archive, "bob"}, {Restart}, {Unarchive, "bob"}}, both, none, back},
        {"back while stopped", {{Archive, "bob"}, {Stop}, {Unarchive, "bob"}, {Start, "bob"}}, both, none, back},
        {"older than the newest listed", {{Restart}, {Put, "dave"}}, three, none, added},
        {"older, written while stopped", {{Stop}, {Put, "dave"}, {Start, "dave"}}, three, none, added},
    };
    auto ids = [](const std::vector<ChatConversation>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.conversationId.value_or(""));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->database().setValue(*backend::db::Path::parse("apps/chat/users/alice"), nullptr);
        server->database().flush();
        stop();
        std::filesystem::remove_all(dir.file("alice"));
        std::filesystem::create_directories(dir.file("alice"));
        write("conversations/bob", summary("bob", 1000));
        write("conversations/carol", summary("carol", 2000));
        start();
        auto h = lists();
        ASSERT_TRUE(heard());

        std::string who;
        for (const auto& step : c.steps) {
            events.clear();
            who = step.who;
            if (step.op == Archive || step.op == Unarchive) {
                std::string from = step.op == Archive ? "conversations/" : "archived_conversations/";
                std::string to = step.op == Archive ? "archived_conversations/" : "conversations/";
                update({{from + who, nullptr}, {to + who, summary(who, time.at(who))}});
            }
            if (step.op == Put) write("conversations/" + who, summary(who, time.at(who)));
            if (step.op == Stop || step.op == Restart) stop();
            if (step.op == Start || step.op == Restart) {
                start();
                h = lists();
            }
            if (manager) {
                ASSERT_TRUE(heard());
            }
        }
        std::vector<std::int64_t> codes;
        for (const auto& e : events) {
            if (e.conversation.conversationId == who) codes.push_back(e.code);
        }
        EXPECT_EQ(codes, c.lastEvents);

        for (const char* phase : {"now", "after a restart"}) {
            SCOPED_TRACE(phase);
            EXPECT_EQ(ids(h->conversations()), c.active);
            EXPECT_EQ(ids(h->archivedConversations()), c.archived);
            manager->chatDB()->waitForWrites();
            EXPECT_EQ(ids(manager->chatDB()->getAllConversationsForUser("alice", false, 0)), c.active);
            EXPECT_EQ(ids(manager->chatDB()->getAllConversationsForUser("alice", true, 0)), c.archived);
            start();
            h = lists();
            ASSERT_TRUE(heard());
            // Nothing changed while stopped: nothing to report.
            EXPECT_TRUE(events.empty());
        }
    }
}

// Bringing a conversation back from the archive does not wait for the store: while the store is
// busy with earlier writes, the handler hears the move and reports it.
TEST_F(ChatConversationsTest, BackFromTheArchiveWithoutWaitingForTheStore) {
    write("archived_conversations/bob", summary("bob", 1000));
    auto h = lists();
    ASSERT_TRUE(settle(1));
    manager->chatDB()->waitForWrites();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> heldUntilReleased{false};
    ChatConversation busy;
    busy.conversationId = "busy";
    manager->chatDB()->insertOrUpdateConversation(busy, [released, &heldUntilReleased](bool) {
        heldUntilReleased = released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    events.clear();
    write("archived_conversations/bob", nullptr);
    ASSERT_TRUE(settle(1));
    release.set_value();
    manager->chatDB()->waitForWrites();
    EXPECT_TRUE(heldUntilReleased);
    EXPECT_EQ(events[0].code, chat::kArchivedConversationRemoved);
    EXPECT_TRUE(h->archivedConversations().empty());
    auto row = manager->chatDB()->getConversationById("bob");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->archived);
}

// Unarchiving moves the archived summary back to the live list, unless a newer one got there first: a
// message written while the member was offline takes the summary out of the archive on the server, and
// her move, arriving later, leaves that newer summary (and its unread mark) in place.
TEST_F(ChatConversationsTest, UnarchivingNeverPutsTheArchivedSummaryOverANewerOne) {
    struct Case {
        const char* name;
        bool newerMeanwhile;
    };
    const Case cases[] = {{"nothing meanwhile", false}, {"a newer message while offline", true}};
    auto h = lists();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string who = "member" + std::to_string(round++);
        std::optional<pf::OptError> moved;
        ASSERT_NO_FATAL_FAILURE(unarchiveOffline(*h, who, moved));
        if (c.newerMeanwhile) {
            pf::Json fresh = summary(who, 3000, true);
            fresh["last_message_text"] = "are you there?";
            // As the server writes a message's summary: the archived copy goes in the same write.
            update({{"conversations/" + who, fresh}, {"archived_conversations/" + who, nullptr}});
        }
        manager->services().database->goOnline();
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return moved.has_value(); }, pf::Millis(20000)));
        EXPECT_FALSE(*moved);
        ASSERT_TRUE(heard());
        EXPECT_TRUE(tree("archived_conversations/" + who).is_null());
        pf::Json live = tree("conversations/" + who);
        EXPECT_EQ(live["timestamp"], c.newerMeanwhile ? 3000 : 1000);
        EXPECT_EQ(live["is_new"], c.newerMeanwhile);
        EXPECT_TRUE(h->archivedConversations().empty());
        auto listed = std::find_if(h->conversations().begin(), h->conversations().end(),
                                   [&](const ChatConversation& l) { return l.conversationId == who; });
        ASSERT_NE(listed, h->conversations().end());
        EXPECT_EQ(listed->date, c.newerMeanwhile ? 3.0 : 1.0);  // seconds
    }
}

// Unarchived while offline, Bob writes meanwhile, then archived again in the same run: the conversation
// is listed live with Bob's summary after the reconnection and archived after the archive, also when the
// archived list's data comes late on the new connection (until the unarchive has its answer, or until
// the archive has landed on the copy this device still holds).
TEST_F(ChatConversationsTest, ArchivingAgainAfterAnOfflineUnarchiveListsItArchived) {
    enum class Late { Nothing, UntilUnarchived, UntilArchived };
    struct Case {
        const char* name;
        Late late;
    };
    const Case cases[] = {{"in order", Late::Nothing},
                          {"archived data after the unarchive's answer", Late::UntilUnarchived},
                          {"archived data after the archive", Late::UntilArchived}};
    auto h = lists();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string who = "member" + std::to_string(round++);
        std::optional<pf::OptError> moved;
        ASSERT_NO_FATAL_FAILURE(unarchiveOffline(*h, who, moved));
        update({{"conversations/" + who, summary(who, 3000, true)}, {"archived_conversations/" + who, nullptr}});
        if (c.late != Late::Nothing) {
            holding->hold([](const cloud::DatabaseServerMessage& m) {
                return m.kind == cloud::DatabaseServerMessage::Kind::Data && m.listen &&
                       m.listen->toString().find("archived_conversations") != std::string::npos;
            });
        }
        manager->services().database->goOnline();
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return moved.has_value(); }, pf::Millis(20000)));
        EXPECT_FALSE(*moved);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return find(h->conversations(), who) != nullptr; }, pf::Millis(20000)));
        if (c.late == Late::UntilUnarchived) holding->release();
        ASSERT_TRUE(heard());
        const ChatConversation* listed = find(h->conversations(), who);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->date, 3.0);  // seconds
        EXPECT_FALSE(find(h->archivedConversations(), who));

        // Archived again, as the list's swipe does: the row goes, the server moves the summary.
        h->removeLocalConversation(ChatConversation(*listed));
        update({{"archived_conversations/" + who, tree("conversations/" + who)}, {"conversations/" + who, nullptr}});
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return find(h->archivedConversations(), who) != nullptr; },
                                              pf::Millis(20000)));
        EXPECT_EQ(find(h->archivedConversations(), who)->date, 3.0);
        EXPECT_FALSE(find(h->conversations(), who));
        // (The held first data is older than the archive's change, which this transport passed by.)
        if (c.late == Late::UntilArchived) holding->release();
        ASSERT_TRUE(heard());
    }
}

// However many conversations are archived, each is listed, and a restart with nothing changed
// reports (and rewrites) none of them.
TEST_F(ChatConversationsTest, EveryArchivedConversationIsListedAndARestartReportsNone) {
    pf::Json archive = pf::Json::object();
    for (int i = 0; i < 160; ++i) {
        std::string id = "m" + std::to_string(1000 + i);
        archive[id] = summary(id, 1000 + i);
    }
    write("archived_conversations", archive);
    auto h = lists();
    ASSERT_TRUE(heard());
    EXPECT_EQ(h->archivedConversations().size(), 160u);
    start();
    h = lists();
    ASSERT_TRUE(heard());
    EXPECT_EQ(h->archivedConversations().size(), 160u);
    EXPECT_EQ(h->archivedConversations().front().conversationId, "m1159");
    EXPECT_TRUE(events.empty());
}

}  // namespace
