// Messages manager with two members on one back end: Anna on this device, Bruno (and others) writing to
// the tree as their own devices would. Sending, the echo, delivery states against the read pointer,
// paging back through the store and the server, and the refusals that keep empty ids out of paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <numeric>
#include <set>
#include <string_view>
#include <thread>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "support/test_support.h"
#include "support/tiny_picture.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkData_Handler.h"
#include "sync/MyHV_Users_NetworkManager.h"

using namespace services_testing;

namespace {

class MessagesManagerTest : public MemberFixture {
protected:
    // A conversation Anna holds open, observed after her sign-in.
    void openConversation(const std::string& cid, const std::string& type,
                          const std::vector<std::pair<std::string, std::string>>& members,
                          std::int64_t readPointer = 0) {
        writeConversation(cid, type, members);
        writeMembership(kAnna, cid, type, "OPEN", readPointer);
        signInAnna();
        ASSERT_TRUE(waitFor([&] {
            auto c = db()->conversationsDBManager()->getConversationById(cid);
            return c && c->users() && !c->users()->snapshot().empty();
        }));
    }

    struct Sent {
        bool done = false;
        std::shared_ptr<MyHV_Message> message;
        pf::OptError error;
    };
    std::shared_ptr<Sent> sendText(const std::string& text, const std::string& cid) {
        auto sent = std::make_shared<Sent>();
        messages()->sendMessageText(text, cid, [sent](std::shared_ptr<MyHV_Message> m, pf::OptError e) {
            EXPECT_FALSE(sent->done) << "completion called twice";
            sent->done = true;
            sent->message = m;
            sent->error = e;
        });
        return sent;
    }
    std::string storedStatus(const std::string& mid) {
        auto m = db()->messagesDBManager()->getMessageById(mid);
        return m ? m->status() : std::string("<none>");
    }
    static std::shared_ptr<MyHV_Messages_NetworkManager> messagesClient() {
        return MyPendrake::networkManager()->messagesNetworkManager();
    }
    // Whether the messages client holds an observer of that type on the path (in the recipients registry or
    // the conversations one).
    static bool observing(const cloud::DatabaseReference& ref, const char* type, bool onMessages) {
        return messagesClient()->getHandlerForPath(ref.description(), type, onMessages) != nullptr;
    }
    void writeRecipient(const std::string& cid, const std::string& mid, const std::string& uid,
                        const std::string& status) {
        writeTree("conversations/" + cid + "/messages/" + mid + "/recipients/" + uid,
                  {{"userId", uid}, {"status", status}, {"timestamp_update", MyHV_Utils::getCurrentTimestampNumber()}});
    }
};

TEST_F(MessagesManagerTest, PrivateGroupAddressesTheOtherActiveMembersAndTheEchoMarksItSent) {
    openConversation("cGroup", "PRIVATE_GROUP",
                     {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}, {kCarla, "PENDING"}, {"demoDan", "LEFT"}});
    auto sent = sendText("hello", "cGroup");
    ASSERT_TRUE(waitFor([&] { return sent->done; }));
    ASSERT_FALSE(sent->error);
    const std::string mid = MyHV_Json::text(sent->message->details()->messageId());
    const auto node = tree("conversations/cGroup/messages/" + mid);
    ASSERT_TRUE(node.is_object());
    EXPECT_EQ(node["details"]["conversation_type"], "PRIVATE_GROUP");
    EXPECT_GT(node["details"]["timestamp_creation"].get<std::int64_t>(), 9);
    // Exactly the other active member, as "PENDING" (the sender's own entry comes with the echo).
    ASSERT_TRUE(node["recipients"].is_object());
    EXPECT_EQ(node["recipients"][kBruno]["status"], "PENDING");
    for (const auto& [id, entry] : node["recipients"].items()) EXPECT_TRUE(id == kBruno || id == kAnna) << id;

    // The observer brings it back: stored "SENT", own entry "SENT", read pointer on it.
    ASSERT_TRUE(waitFor([&] { return storedStatus(mid) == "SENT"; }));
    ASSERT_TRUE(waitFor(
        [&] { return tree("conversations/cGroup/messages/" + mid + "/recipients/" + kAnna + "/status") == "SENT"; }));
    ASSERT_TRUE(waitFor([&] {
        auto m = data()->userLoggedManager()->getUserLoggedPrivateConversation("cGroup");
        return m && m->last_message_readId() == mid;
    }));
}

TEST_F(MessagesManagerTest, OneToOneWithoutAnotherMemberRefusesAndWritesNothing) {
    openConversation("cAlone", "1_V_1", {{kAnna, "ACTIVE"}});
    auto sent = sendText("anyone?", "cAlone");
    ASSERT_TRUE(sent->done);  // refused at once
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->error->code, 0);
    settle();
    EXPECT_TRUE(tree("conversations/cAlone/messages").is_null());

    auto none = sendText("x", "");  // no conversation id: no path is built
    ASSERT_TRUE(none->done);
    EXPECT_EQ(none->error->code, 0);
}

TEST_F(MessagesManagerTest, OthersMessagesAreReadOnlyWhenStrictlyOlderThanTheReadPointer) {
    const std::int64_t pointer = 500000;
    writeConversation("cOne", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    // Older messages already on the server; the observer starts at the read pointer.
    writeMessage("cOne", "mOlder", "1_V_1", kBruno, pointer - 1);
    writeMessage("cOne", "mAtPointer", "1_V_1", kBruno, pointer);
    writeMembership(kAnna, "cOne", "1_V_1", "OPEN", pointer);
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return storedStatus("mAtPointer") != "<none>"; }));
    EXPECT_EQ(storedStatus("mAtPointer"), "RECEIVED");
    ASSERT_TRUE(waitFor([&] {
        return tree("conversations/cOne/messages/mAtPointer/recipients/" + std::string(kAnna) + "/status") ==
               "RECEIVED";
    }));

    // A new message of Bruno stays unread.
    writeMessage("cOne", "mNew", "1_V_1", kBruno, pointer + 10);
    ASSERT_TRUE(waitFor([&] { return storedStatus("mNew") == "RECEIVED"; }));

    // Paging back reaches the server (the store holds fewer than five older ones): the 1 ms older one is read.
    auto first = db()->messagesDBManager()->getMessageById("mAtPointer");
    ASSERT_TRUE(first);
    bool done = false;
    std::vector<std::string> ids;
    // Answered on the background queue after a server page: handed to the main loop.
    messages()->getPreviousMessages("cOne", first, 25, false,
                                    [&](std::optional<MyHV_Messages_Manager::Messages> page, pf::OptError error) {
                                        pf::mainQueue().async([&, page, error] {
                                            EXPECT_FALSE(done);
                                            EXPECT_FALSE(error);
                                            if (page) {
                                                for (const auto& m : *page)
                                                    ids.push_back(MyHV_Json::text(m->details()->messageId()));
                                            }
                                            done = true;
                                        });
                                    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "mOlder"), ids.end());
    EXPECT_EQ(storedStatus("mOlder"), "READ");
    ASSERT_TRUE(waitFor([&] {
        return tree("conversations/cOne/messages/mOlder/recipients/" + std::string(kAnna) + "/status") == "READ";
    }));

    // Reading moves the message to "READ" and the pointer forward.
    messages()->readMessage("mNew");
    EXPECT_EQ(storedStatus("mNew"), "READ");
    ASSERT_TRUE(waitFor([&] {
        return tree("conversations/cOne/messages/mNew/recipients/" + std::string(kAnna) + "/status") == "READ";
    }));
    EXPECT_EQ(data()->userLoggedManager()->getUserLoggedPrivateConversation("cOne")->last_message_readId(), "mNew");
}

// Opening a conversation with hundreds of unread messages reads them all: one store commit, one upload
// and one move of the read pointer, on the background queue, however many they are.
TEST_F(MessagesManagerTest, ReadingManyMessagesIsOneBatchOffTheMainThread) {
    openConversation("cMany", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    constexpr int kMany = 120;
    auto mid = [](int i) { return "mMany" + std::to_string(1000 + i); };
    for (int i = 0; i < kMany + 2; ++i) writeMessage("cMany", mid(i), "1_V_1", kBruno, 10'000 + i);
    ASSERT_TRUE(waitFor([&] { return db()->messagesDBManager()->getUnreadMessagesNum("cMany", 0) == kMany + 2; }));
    settle();

    struct Marked {
        std::atomic<int> count{-1};
    };
    auto read = [&](auto start) {
        auto marked = std::make_shared<Marked>();
        start([marked](std::size_t n) {
            marked->count = int(n);
            wakeMainLoop();
        });
        EXPECT_TRUE(waitFor([&] { return marked->count >= 0; }));
        settle();
        return marked->count.load();
    };
    // Two of them by id (with an id the store does not hold): only those two.
    EXPECT_EQ(read([&](auto done) { messages()->readMessages("cMany", {mid(kMany), mid(kMany + 1), "mNone"}, done); }),
              2);
    EXPECT_EQ(storedStatus(mid(kMany + 1)), "READ");
    EXPECT_EQ(storedStatus(mid(0)), "RECEIVED");

    testing_support::LogCapture log;
    EXPECT_EQ(read([&](auto done) { messages()->readAllMessagesOfConversation("cMany", done); }), kMany);
    EXPECT_EQ(db()->messagesDBManager()->getUnreadMessagesNum("cMany", 0), 0u);
    for (int i = 0; i < kMany; ++i) {
        EXPECT_EQ(storedStatus(mid(i)), "READ") << i;
        EXPECT_EQ(tree("conversations/cMany/messages/" + mid(i) + "/recipients/" + kAnna + "/status"), "READ") << i;
    }
    // Not a write per message: no status save or status upload of one message, at most two commits (the
    // statuses, then the membership's read pointer) and one pointer move, all off the main thread.
    for (bool main : {true, false}) {
        EXPECT_EQ(log.callsOf("MyHV_Messages_DBManager:saveStatus", main), 0);
        EXPECT_EQ(log.callsOf("MyHV_Messages_NetworkManager:uploadStatusMessageRead", main), 0);
        EXPECT_EQ(log.callsOf("MyHV_User_Logged_Manager:updateLastMessageRead", main), main ? 0 : 1);
    }
    EXPECT_EQ(log.callsOf("MyHV_Messages_Manager:readBatch", false), 1);
    EXPECT_EQ(log.callsOf("MyHV_CoreDataManager:saveWithCompletion", true), 0);
    EXPECT_LE(log.callsOf("MyHV_CoreDataManager:saveWithCompletion", false), 2);
    // The pointer never moves back: it stays on the newest message read.
    auto membership = data()->userLoggedManager()->getUserLoggedPrivateConversation("cMany");
    EXPECT_EQ(membership->last_message_readId(), mid(kMany + 1));

    // Nothing unread: nothing written.
    EXPECT_EQ(read([&](auto done) { messages()->readAllMessagesOfConversation("cMany", done); }), 0);
}

// Two messages of one millisecond read together: the pointer names the later by key, so the member's other
// devices count neither unread.
TEST_F(MessagesManagerTest, ReadingMessagesOfOneMillisecondMovesThePointerToTheLastKey) {
    openConversation("cTie", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    for (const char* id : {"mTieB", "mTieA"}) writeMessage("cTie", id, "1_V_1", kBruno, 20'000);
    ASSERT_TRUE(waitFor([&] { return db()->messagesDBManager()->getUnreadMessagesNum("cTie", 0) == 2; }));
    settle();
    std::atomic<int> marked{-1};
    // By id, as the screen reads the rows it shows, oldest first.
    messages()->readMessages("cTie", {"mTieA", "mTieB"}, [&](std::size_t n) {
        marked = int(n);
        wakeMainLoop();
    });
    ASSERT_TRUE(waitFor([&] { return marked >= 0; }));
    settle();
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(data()->userLoggedManager()->getUserLoggedPrivateConversation("cTie")->last_message_readId(), "mTieB");
}

// Reading by ids marks what reading them one at a time would: only others' unread messages of that
// conversation, once each (an id given twice, one already read, one's own, one not stored and another
// conversation's are left), and the pointer moves to the newest marked. The batch reads its rows in one query.
TEST_F(MessagesManagerTest, ReadingABatchMarksWhatReadingOneAtATimeWould) {
    struct Row {
        std::string id;
        const char* sender;  // nullptr: not stored
        const char* status;  // the stored status before the read
        const char* after;   // the stored status after it
        bool inFar = false;  // a message of another conversation
    };
    const std::vector<Row> table = {
        {"A", kBruno, "RECEIVED", "READ"},
        {"Read", kBruno, "READ", "READ"},
        {"Own", kAnna, "RECEIVED", "RECEIVED"},
        {"Missing", nullptr, nullptr, "<none>"},
        {"B", kBruno, "RECEIVED", "READ"},
        {"A", kBruno, "RECEIVED", "READ"},  // given twice
        {"Far", kBruno, "RECEIVED", "RECEIVED", true},
    };
    const std::vector<std::string> ways = {"One", "Bat"};  // one at a time, then the batch
    writeConversation("cFar", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    writeMembership(kAnna, "cFar", "1_V_1", "OPEN");
    writeConversation("cOne", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    writeMembership(kAnna, "cOne", "1_V_1", "OPEN");
    openConversation("cBat", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    auto mid = [](const std::string& way, const Row& r) { return "m" + way + r.id; };
    std::int64_t time = 30'000;
    for (const auto& way : ways)
        for (std::size_t i = 0; i < 5; ++i)  // the rows given twice are written once
            if (table[i].sender)
                writeMessage("c" + way, mid(way, table[i]), "1_V_1", table[i].sender, ++time);
    for (const auto& way : ways) writeMessage("cFar", mid(way, table.back()), "1_V_1", kBruno, ++time);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& way : ways)
            for (const auto& r : table)
                if (r.sender && storedStatus(mid(way, r)) == "<none>") return false;
        return true;
    }));
    settle();
    for (const auto& way : ways)
        for (const auto& r : table)
            if (r.sender) db()->messagesDBManager()->insertUpdateMessage_withNewStatus(mid(way, r), r.status);

    std::atomic<int> marked{0};
    std::atomic<int> answers{0};
    auto done = [&](std::size_t n) {
        marked += int(n);
        ++answers;
        wakeMainLoop();
    };
    for (const auto& r : table) messages()->readMessages("cOne", {mid("One", r)}, done);
    ASSERT_TRUE(waitFor([&] { return answers == int(table.size()); }));
    settle();
    const int oneAtATime = marked.exchange(0);
    answers = 0;
    testing_support::LogCapture log;
    std::vector<std::string> ids;
    for (const auto& r : table) ids.push_back(mid("Bat", r));
    messages()->readMessages("cBat", ids, done);
    ASSERT_TRUE(waitFor([&] { return answers == 1; }));
    settle();
    EXPECT_EQ(log.callsOf("MyHV_Messages_DBManager:getDBMessagesByIds", false), 1);

    EXPECT_EQ(oneAtATime, 2);
    EXPECT_EQ(marked, oneAtATime);
    for (const auto& way : ways) {
        for (const auto& r : table) {
            SCOPED_TRACE(way + " " + r.id);
            EXPECT_EQ(storedStatus(mid(way, r)), r.after);
            const pf::Json upload = tree("conversations/" + std::string(r.inFar ? "cFar" : "c" + way) + "/messages/" +
                                         mid(way, r) + "/recipients/" + kAnna + "/status");
            if (r.status && std::string(r.status) == "RECEIVED") {  // "READ" goes out for those marked only
                EXPECT_EQ(upload == "READ", std::string(r.after) == "READ");
            }
        }
        EXPECT_EQ(data()->userLoggedManager()->getUserLoggedPrivateConversation("c" + way)->last_message_readId(),
                  "m" + way + "B");
    }
}

TEST_F(MessagesManagerTest, PagingOlderUsesTheStoreAloneWhenItHoldsFiveOrMore) {
    writeConversation("cPage", "PUBLIC_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    for (int i = 0; i < 8; ++i) writeMessage("cPage", "m" + std::to_string(i), "PUBLIC_GROUP", kBruno, 1000 + i);
    writeMembership(kAnna, "cPage", "PUBLIC_GROUP", "OPEN", 0, 900);
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return storedStatus("m7") != "<none>"; }));
    // The observer delivered all eight; five older than m6 are in the store.
    auto from = db()->messagesDBManager()->getMessageById("m6");
    std::optional<MyHV_Messages_Manager::Messages> page;
    bool done = false;
    messages()->getPreviousMessages("cPage", from, 5, false,
                                    [&](std::optional<MyHV_Messages_Manager::Messages> p, pf::OptError) {
                                        page = p;
                                        done = true;
                                    });
    ASSERT_TRUE(done);  // answered at once from the store
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 5u);
    EXPECT_EQ(page->front()->details()->messageId(), "m5");
    // Public groups carry no delivery state: nothing written under recipients.
    EXPECT_TRUE(tree("conversations/cPage/messages/m5/recipients").is_null());

    std::optional<MyHV_Messages_Manager::Messages> next;
    messages()->getNextMessages("cPage", db()->messagesDBManager()->getMessageById("m1"), 2,
                                [&](std::optional<MyHV_Messages_Manager::Messages> p, pf::OptError) { next = p; });
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ(next->front()->details()->messageId(), "m3");  // the oldest two after m1, newest first
}

// Paging back with 4 or 5 older stored messages (the oldest an own public-group message, stored "SENT" as
// it came back from the database), store-only or not, with older messages on the server or none: the server is asked
// only for 4 or fewer, its read ends before the oldest stored message, and no message comes twice.
TEST_F(MessagesManagerTest, PagingBackAsksTheServerOnlyForFewStoredAndNeverListsAMessageTwice) {
    signInAnna();
    struct Case {
        int olderStored;
        bool storeOnly, serverPage;
    };
    int index = 0;
    for (Case c : {Case{4, false, true}, Case{4, false, false}, Case{4, true, true}, Case{5, false, true},
                   Case{5, true, false}}) {
        const std::string cid = "cPaging" + std::to_string(index++);
        const std::string label = cid + " stored " + std::to_string(c.olderStored) + " storeOnly " +
                                  std::to_string(c.storeOnly) + " server " + std::to_string(c.serverPage);
        // Ids of this case's own: one id is one message, of one conversation.
        auto id = [&](const std::string& name) { return cid + "_" + name; };
        writeConversation(cid, "PUBLIC_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
        if (c.serverPage) {
            writeMessage(cid, id("a1000"), "PUBLIC_GROUP", kBruno, 1000);
            writeMessage(cid, id("a1001"), "PUBLIC_GROUP", kBruno, 1001);
        }
        std::vector<std::string> stored{id("own1100")};
        writeMessage(cid, id("own1100"), "PUBLIC_GROUP", kAnna, 1100);
        for (int i = 1; i < c.olderStored; ++i) {
            stored.push_back(id("m" + std::to_string(1100 + i)));
            writeMessage(cid, stored.back(), "PUBLIC_GROUP", kBruno, 1100 + i);
        }
        writeMessage(cid, id("ref2000"), "PUBLIC_GROUP", kBruno, 2000);
        stored.push_back(id("ref2000"));
        for (const auto& mid : stored) {
            auto m = std::make_shared<MyHV_Message>();
            m->setFromDictionary(tree("conversations/" + cid + "/messages/" + mid));
            messages()->saveMessage(m);
        }
        stored.pop_back();
        ASSERT_EQ(storedStatus(id("own1100")), "SENT") << label;
        ASSERT_EQ(db()->messagesDBManager()->getMessagesForConversation(cid, 0).size(), stored.size() + 1) << label;

        bool answered = false;
        std::atomic<bool> returned{false}, answeredAtOnce{false};
        std::vector<std::string> ids;
        messages()->getPreviousMessages(cid, db()->messagesDBManager()->getMessageById(id("ref2000")), 25, c.storeOnly,
                                        [&](std::optional<MyHV_Messages_Manager::Messages> page, pf::OptError) {
                                            answeredAtOnce = !returned;
                                            pf::mainQueue().async([&, page] {
                                                if (page)
                                                    for (const auto& m : *page)
                                                        ids.push_back(MyHV_Json::text(m->details()->messageId()));
                                                answered = true;
                                            });
                                        });
        returned = true;
        ASSERT_TRUE(waitFor([&] { return answered; })) << label;
        const bool asked = !c.storeOnly && c.olderStored <= 4;
        EXPECT_EQ(!answeredAtOnce, asked) << label;
        std::vector<std::string> expected(stored.rbegin(), stored.rend());
        if (asked && c.serverPage) expected.insert(expected.end(), {id("a1000"), id("a1001")});
        EXPECT_EQ(ids, expected) << label;
    }
}

// Paging forward (opening at a first unread message older than a stretch not read yet, a gap): the page
// stops at the gap's lower edge, and from there waits for the gap's oldest messages, never skipping to the
// rows stored above the gap.
TEST_F(MessagesManagerTest, PagingForwardStopsAtAStretchNotYetReadAndGoesOnWithItsOldestMessages) {
    signInAnna();
    writeConversation("cGap", "PUBLIC_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    auto id = [](int i) { return "m" + std::to_string(i); };
    for (int i = 1001; i <= 1040; ++i) writeMessage("cGap", id(i), "PUBLIC_GROUP", kBruno, i);
    // The device holds 1001-1010 and 1031-1040; 1011-1030 are the gap.
    for (int i = 1001; i <= 1040; ++i) {
        if (i > 1010 && i <= 1030) continue;
        auto m = std::make_shared<MyHV_Message>();
        m->setFromDictionary(tree("conversations/cGap/messages/" + id(i)));
        messages()->saveMessage(m);
    }
    db()->messagesDBManager()->insertMessageGap("cGap", {1031, id(1031)}, {1010, id(1010)});
    auto next = [&](int after) {
        std::optional<std::vector<int>> times;
        messages()->getNextMessages("cGap", db()->messagesDBManager()->getMessageById(id(after)), 25,
                                    [&](std::optional<MyHV_Messages_Manager::Messages> page, pf::OptError) {
                                        std::vector<int> found;
                                        for (const auto& m : page.value_or(MyHV_Messages_Manager::Messages{}))
                                            found.push_back(int(MyHV_Json::int64(m->details()->timestamp_creation())));
                                        std::sort(found.begin(), found.end());
                                        pf::mainQueue().async([&times, found] { times = found; });
                                    });
        EXPECT_TRUE(waitFor([&] { return times.has_value(); })) << "after " << after;
        return times.value_or(std::vector<int>{});
    };
    // A page never jumps the gap: short of its limit at the gap, the gap's oldest messages are read first.
    std::vector<int> run(25);
    std::iota(run.begin(), run.end(), 1006);
    EXPECT_EQ(next(1005), run) << "1006-1030 in a run, none of 1031-1040 past the gap";
    db()->messagesDBManager()->insertMessageGap("cGap", {1031, id(1031)}, {1010, id(1010)});
    const auto page = next(1010);
    ASSERT_FALSE(page.empty());
    for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i], 1011 + int(i)) << "the gap's oldest, in a run";
    // The rest of the gap is read on.
    ASSERT_TRUE(waitFor([&] { return db()->messagesDBManager()->getMessageGaps("cGap").empty(); }));
    for (int i = 1011; i <= 1030; ++i) EXPECT_TRUE(db()->messagesDBManager()->getMessageById(id(i))) << i;
    EXPECT_EQ(next(1010).front(), 1011);
}

TEST_F(MessagesManagerTest, SendingWhileDisconnectedAnswersAtOnceAndKeepsTheStoredCopySending) {
    openConversation("cOff", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    server->database().setOnline(false);
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    auto sent = sendText("offline", "cOff");
    ASSERT_TRUE(sent->done);  // before the operation returned
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->error->code, 0);
    EXPECT_FALSE(sent->message);
    auto stored = db()->messagesDBManager()->getMessagesForConversation("cOff", 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0]->status(), "SENT");
    server->database().setOnline(true);
}

TEST_F(MessagesManagerTest, SystemMessagesCarryNoRecipientsAndLeaveTheReadPointer) {
    openConversation("cSys", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    const auto before = data()->userLoggedManager()->getUserLoggedPrivateConversation("cSys")->last_message_readId();
    int calls = 0;
    std::shared_ptr<MyHV_Message> sent;
    messages()->sendSystemMessageJoinToConversation("cSys", [&](std::shared_ptr<MyHV_Message> m, pf::OptError e) {
        ++calls;
        EXPECT_FALSE(e);
        sent = m;
    });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    ASSERT_TRUE(sent);
    const std::string mid = MyHV_Json::text(sent->details()->messageId());
    ASSERT_TRUE(waitFor([&] {
        auto c = db()->conversationsDBManager()->getConversationById("cSys");
        return c && c->last_message() && c->last_message()->messageId() == mid;
    }));
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tree("conversations/cSys/messages/" + mid + "/details/message_type"), "SYSTEM");
    // The member-facing text from the string table, with the sender's name in it, never the key.
    const pf::Json name = tree("conversations/cSys/messages/" + mid + "/details/sender_fullname");
    ASSERT_TRUE(name.is_string());
    EXPECT_EQ(tree("conversations/cSys/messages/" + mid + "/details/text"),
              name.get<std::string>() + " joined the conversation");
    EXPECT_TRUE(tree("conversations/cSys/messages/" + mid + "/recipients").is_null());
    EXPECT_EQ(data()->userLoggedManager()->getUserLoggedPrivateConversation("cSys")->last_message_readId(), before);
}

// The recipients of an own message are watched while another recipient has not read it, and the watch
// stops once the last other recipient turns "READ".
TEST_F(MessagesManagerTest, RecipientsObserverStopsWhenTheLastOtherRecipientHasRead) {
    openConversation("cSeen", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}, {kCarla, "ACTIVE"}});
    auto sent = sendText("seen?", "cSeen");
    ASSERT_TRUE(waitFor([&] { return sent->done; }));
    ASSERT_FALSE(sent->error);
    const std::string mid = MyHV_Json::text(sent->message->details()->messageId());
    ASSERT_TRUE(waitFor([&] { return storedStatus(mid) == "SENT"; }));
    messages()->synchMessageRecipients(db()->messagesDBManager()->getMessageById(mid));
    // One observer for the conversation's watched messages.
    const auto recipients = messagesClient()->getMessagesPath("cSeen");
    ASSERT_TRUE(observing(recipients, MyHV_HANDLER_TYPE_UPDATE, true));

    auto storedRecipientStatus = [&](const char* uid) {
        auto m = db()->messagesDBManager()->getMessageById(mid);
        auto r = m ? m->recipients()->getUserById(uid) : nullptr;
        return r ? MyHV_Json::text(r->status()) : std::string("<none>");
    };
    writeRecipient("cSeen", mid, kBruno, "READ");
    ASSERT_TRUE(waitFor([&] { return storedRecipientStatus(kBruno) == "READ"; }));
    settle();
    EXPECT_TRUE(observing(recipients, MyHV_HANDLER_TYPE_UPDATE, true)) << "Carla has not read it yet";

    writeRecipient("cSeen", mid, kCarla, "READ");
    ASSERT_TRUE(waitFor([&] { return storedRecipientStatus(kCarla) == "READ"; }));
    EXPECT_TRUE(waitFor([&] { return !observing(recipients, MyHV_HANDLER_TYPE_UPDATE, true); }));
    EXPECT_EQ(messagesClient()->handlerCount(true), 0u) << "nothing of the watch is left";
    // A later change of an entry no longer reaches the store.
    writeRecipient("cSeen", mid, kBruno, "RECEIVED");
    settle();
    EXPECT_EQ(storedRecipientStatus(kBruno), "READ");
}

// Stopping one conversation's messages leaves the other open conversations delivering.
TEST_F(MessagesManagerTest, StoppingOneConversationLeavesAnotherDelivering) {
    for (const char* cid : {"cStopped", "cGoingOn"}) {
        writeConversation(cid, "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
        writeMembership(kAnna, cid, "1_V_1", "OPEN");
    }
    signInAnna();
    const auto stopped = messagesClient()->getMessagesPath("cStopped");
    const auto goingOn = messagesClient()->getMessagesPath("cGoingOn");
    ASSERT_TRUE(waitFor([&] {
        return observing(stopped, MyHV_HANDLER_TYPE_ADDED, false) && observing(goingOn, MyHV_HANDLER_TYPE_ADDED, false);
    }));

    messages()->stopSynchMessagesForConversation("cStopped");
    EXPECT_FALSE(observing(stopped, MyHV_HANDLER_TYPE_ADDED, false));
    EXPECT_TRUE(observing(goingOn, MyHV_HANDLER_TYPE_ADDED, false));
    const std::int64_t now = MyHV_Utils::getCurrentTimestampNumber();
    writeMessage("cStopped", "mAfterStop", "1_V_1", kBruno, now);
    writeMessage("cGoingOn", "mGoingOn", "1_V_1", kBruno, now);
    ASSERT_TRUE(waitFor([&] { return storedStatus("mGoingOn") == "RECEIVED"; }));
    settle();
    EXPECT_EQ(storedStatus("mAfterStop"), "<none>");
}

// Ending one conversation (a visit of a post's public discussion, a group left on another device) stops only
// its own watch of read marks: those of Anna's messages in another conversation keep coming in, until the
// logout ends every watch.
TEST_F(MessagesManagerTest, EndingOneConversationKeepsTheReadMarksOfAnotherComing) {
    writeConversation("cVisited", "PUBLIC_GROUP", {{kBruno, "ACTIVE"}});
    writeConversation("cLeftGroup", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    writeMembership(kAnna, "cLeftGroup", "PRIVATE_GROUP", "OPEN");
    openConversation("cMarks", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    const auto marks = messagesClient()->getMessagesPath("cMarks");
    auto sendWatched = [&](const std::string& text, const std::string& cid) {
        auto sent = sendText(text, cid);
        EXPECT_TRUE(waitFor([&] { return sent->done; }));
        const std::string mid = sent->message ? MyHV_Json::text(sent->message->details()->messageId()) : "";
        EXPECT_TRUE(waitFor([&] { return storedStatus(mid) == "SENT"; })) << cid;
        messages()->synchMessageRecipients(db()->messagesDBManager()->getMessageById(mid));
        EXPECT_TRUE(observing(messagesClient()->getMessagesPath(cid), MyHV_HANDLER_TYPE_UPDATE, true)) << cid;
        return mid;
    };
    auto brunoOf = [&](const std::string& mid) {
        auto m = db()->messagesDBManager()->getMessageById(mid);
        auto r = m ? m->recipients()->getUserById(kBruno) : nullptr;
        return r ? MyHV_Json::text(r->status()) : std::string("<none>");
    };

    struct Way {
        const char* name;
        const char* ended;
        std::function<void()> end;
    };
    const Way ways[] = {
        {"a visit of a public discussion ends", "cVisited",
         [&] {
             for (bool join : {true, false}) {
                 bool done = false;
                 auto answered = [&](pf::OptError e) {
                     EXPECT_FALSE(e);
                     done = true;
                 };
                 if (join) conversations()->joinTempPublicConversation("cVisited", answered);
                 else conversations()->leaveTempPublicConversation("cVisited", answered);
                 ASSERT_TRUE(waitFor([&] { return done; }));
             }
         }},
        {"a group left on another device", "cLeftGroup",
         [&] {
             const auto left = messagesClient()->getMessagesPath("cLeftGroup");
             ASSERT_TRUE(waitFor([&] { return observing(left, MyHV_HANDLER_TYPE_ADDED, false); }));
             sendWatched("mine too", "cLeftGroup");
             writeMembership(kAnna, "cLeftGroup", "PRIVATE_GROUP", "LEFT");
             ASSERT_TRUE(waitFor([&] { return !observing(left, MyHV_HANDLER_TYPE_ADDED, false); }));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string mid = sendWatched(way.name, "cMarks");
        way.end();
        settle();
        EXPECT_FALSE(observing(messagesClient()->getMessagesPath(way.ended), MyHV_HANDLER_TYPE_UPDATE, true));
        EXPECT_TRUE(observing(marks, MyHV_HANDLER_TYPE_UPDATE, true));
        writeRecipient("cMarks", mid, kBruno, "READ");
        EXPECT_TRUE(waitFor([&] { return brunoOf(mid) == "READ"; })) << brunoOf(mid);
    }

    logout();
    EXPECT_EQ(messagesClient()->handlerCount(true), 0u);
}

// An own message the database gives back is sent, in every kind of conversation and whichever way it comes:
// just sent from this device, delivered by the observer (written from another device), or read with an
// older page. Only one-to-one and private-group messages get the own "SENT" entry, and only a delivered
// newer one moves the read pointer; a public group's message never spins as "SENDING".
TEST_F(MessagesManagerTest, AnOwnMessageGivenBackIsSentInEveryConversationType) {
    enum class Way { Sent, Observed, Paged };
    struct Case {
        const char* type;
        Way way;
        bool ownEntry, pointerOnIt;
    };
    const Case cases[] = {{"PUBLIC_GROUP", Way::Sent, false, false},
                          {"PUBLIC_GROUP", Way::Observed, false, false},
                          {"PUBLIC_GROUP", Way::Paged, false, false},
                          {"PRIVATE_GROUP", Way::Paged, true, false},
                          {"1_V_1", Way::Observed, true, true}};
    // Paged: the observer starts at the read pointer (5000), after the own message (3000), and brings
    // Bruno's newer one; observed: it starts at the joining time and brings the own one.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string cid = "cOwn" + std::to_string(i);
        writeConversation(cid, c.type, {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
        const bool paged = c.way == Way::Paged;
        writeMembership(kAnna, cid, c.type, "OPEN", paged ? 5000 : 0);
        if (c.way != Way::Sent) writeMessage(cid, cid + "-own", c.type, kAnna, paged ? 3000 : 2000);
        if (paged) writeMessage(cid, cid + "-bruno", c.type, kBruno, 6000);
    }
    signInAnna();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string cid = "cOwn" + std::to_string(i);
        const std::string label = cid + " " + c.type;
        std::string mid = cid + "-own";
        const auto readPointerId = [&] {
            auto m = data()->userLoggedManager()->getUserLoggedPrivateConversation(cid);
            return m ? m->last_message_readId() : pf::Json();
        };
        if (c.way == Way::Sent) {
            ASSERT_TRUE(waitFor([&] { return db()->conversationsDBManager()->getConversationById(cid) != nullptr; }));
            auto before = readPointerId();
            auto sent = sendText("in the " + std::string(c.type), cid);
            ASSERT_TRUE(waitFor([&] { return sent->done; })) << label;
            ASSERT_FALSE(sent->error) << label;
            mid = MyHV_Json::text(sent->message->details()->messageId());
            ASSERT_TRUE(waitFor([&] { return storedStatus(mid) == "SENT"; })) << label << ": " << storedStatus(mid);
            EXPECT_EQ(readPointerId(), before) << label;
        } else if (c.way == Way::Paged) {
            ASSERT_TRUE(waitFor([&] { return storedStatus(cid + "-bruno") != "<none>"; })) << label;
            ASSERT_EQ(storedStatus(mid), "<none>") << label << ": older than where the observer starts";
            bool answered = false;
            messages()->getPreviousMessages(cid, db()->messagesDBManager()->getMessageById(cid + "-bruno"), 25, false,
                                            [&](std::optional<MyHV_Messages_Manager::Messages> page, pf::OptError) {
                                                pf::mainQueue().async([&, page] {
                                                    ASSERT_TRUE(page);
                                                    ASSERT_EQ(page->size(), 1u);
                                                    EXPECT_EQ(page->front()->status(), "SENT") << "answered";
                                                    answered = true;
                                                });
                                            });
            ASSERT_TRUE(waitFor([&] { return answered; })) << label;
        } else {
            ASSERT_TRUE(waitFor([&] { return storedStatus(mid) != "<none>"; })) << label;
        }
        settle();
        EXPECT_EQ(storedStatus(mid), "SENT") << label;
        const pf::Json entry = tree("conversations/" + cid + "/messages/" + mid + "/recipients/" + kAnna + "/status");
        EXPECT_EQ(entry, c.ownEntry ? pf::Json("SENT") : pf::Json()) << label;
        EXPECT_EQ(readPointerId() == pf::Json(mid), c.pointerOnIt) << label;
    }
}

// The screen marks a message read while the receive step is between its first read and its status upload:
// the receive step uploads "READ" from the stored status and never turns it back into "RECEIVED".
TEST_F(MessagesManagerTest, ReceiveStepKeepsAReadWrittenMeanwhile) {
    openConversation("cRace", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    const std::string mid = "mRace";
    // The receive step updates the conversation's last message right after its first read; the next store
    // call after that (asked for the member on this thread) is where the screen's read is slipped in.
    struct Race {
        std::atomic<bool> afterFirstRead{false}, readMeanwhile{false};
    };
    auto race = std::make_shared<Race>();
    auto previousSink = pf::setLogSink([race](std::string_view line) {
        if (line.find("method:MyHV_Conversations_DBManager:insertUpdateConversationLastMessage") !=
            std::string_view::npos)
            race->afterFirstRead = true;
    });
    std::weak_ptr<MyHV_DBManager> weakDb = db();
    std::weak_ptr<MyHV_Messages_Manager> weakMessages = messages();
    db()->setLoggedUserSource([race, weakDb, weakMessages, mid]() -> std::optional<std::string> {
        thread_local bool inside = false;
        if (race->afterFirstRead && !race->readMeanwhile && !inside) {
            inside = true;
            auto store = weakDb.lock();
            auto manager = weakMessages.lock();
            if (store && manager && store->messagesDBManager()->getMessageById(mid)) {
                manager->readMessage(mid);
                race->readMeanwhile = true;
            }
            inside = false;
        }
        return std::string(kAnna);
    });
    writeMessage("cRace", mid, "1_V_1", kBruno, MyHV_Utils::getCurrentTimestampNumber());
    const bool delivered = waitFor([&] { return race->readMeanwhile.load(); });
    settle();
    pf::setLogSink(previousSink);
    db()->setLoggedUserSource([weakData = std::weak_ptr<MyHV_Data_Manager>(data())] {
        auto d = weakData.lock();
        return d ? d->getUserLoggedId() : std::nullopt;
    });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(storedStatus(mid), "READ");
    EXPECT_EQ(tree("conversations/cRace/messages/" + mid + "/recipients/" + kAnna + "/status"), "READ");
}

// Readers on several threads move the read pointer at once: it only ever moves forward, so after each round
// it points at the newest message read.
// The server echoes the membership back after each write; an echo of an older pointer arriving after a
// newer one was saved must leave the newer one in the store.
TEST_F(MessagesManagerTest, AnOlderEchoOfTheMembershipLeavesTheReadPointer) {
    openConversation("cEcho", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    auto logged = data()->userLoggedManager();
    auto m = std::make_shared<MyHV_Message>();
    m->details()->setConversationId("cEcho");
    m->details()->setMessageId("m2000");
    m->details()->setTimestamp_creation(2000);
    logged->updateLastMessageRead(m);

    auto echo = logged->getUserLoggedPrivateConversation("cEcho");
    ASSERT_TRUE(echo);
    echo->setLast_message_readId("m1000");
    echo->setLast_message_read_timestamp(1000);
    echo->setStatus_notifications("DISABLED");  // the rest of the echo is taken
    logged->saveUserPrivateConversation(echo);

    auto stored = logged->getUserLoggedPrivateConversation("cEcho");
    ASSERT_TRUE(stored);
    EXPECT_EQ(MyHV_Json::int64(stored->last_message_read_timestamp()), 2000);
    EXPECT_EQ(stored->last_message_readId(), "m2000");
    EXPECT_EQ(stored->status_notifications(), "DISABLED");
}

TEST_F(MessagesManagerTest, ReadPointerOnlyMovesForwardUnderConcurrentReaders) {
    openConversation("cPointer", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    // The server echoes each write back while the readers run: an older echo must not move the pointer back.
    auto logged = data()->userLoggedManager();
    constexpr int kThreads = 8, kPerThread = 10, kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        const std::int64_t base = 100000 + round * 1000;
        std::barrier start(kThreads);
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t) {
            readers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int k = 0; k < kPerThread; ++k) {
                    const std::int64_t created = base + t + k * kThreads;
                    auto m = std::make_shared<MyHV_Message>();
                    m->details()->setConversationId("cPointer");
                    m->details()->setMessageId("m" + std::to_string(created));
                    m->details()->setTimestamp_creation(created);
                    logged->updateLastMessageRead(m);
                }
            });
        }
        for (auto& r : readers) r.join();
        const std::int64_t newest = base + kThreads * kPerThread - 1;
        auto membership = logged->getUserLoggedPrivateConversation("cPointer");
        ASSERT_TRUE(membership);
        ASSERT_EQ(MyHV_Json::int64(membership->last_message_read_timestamp()), newest) << "round " << round;
        ASSERT_EQ(membership->last_message_readId(), "m" + std::to_string(newest)) << "round " << round;
    }
}

// A read made while not connected reaches the server once the device connects again: the member's entry,
// which the sender's marks follow, and the read pointer, which the member's other devices follow.
TEST_F(MessagesManagerTest, AReadMadeWhileOfflineReachesTheServerOnReconnection) {
    openConversation("cLate", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    const std::int64_t now = MyHV_Utils::getCurrentTimestampNumber();
    writeMessage("cLate", "mLate1", "1_V_1", kBruno, now);
    writeMessage("cLate", "mLate2", "1_V_1", kBruno, now + 1);
    auto entryOf = [&](const std::string& mid) {
        return tree("conversations/cLate/messages/" + mid + "/recipients/" + kAnna + "/status");
    };
    ASSERT_TRUE(waitFor([&] { return entryOf("mLate1") == "RECEIVED" && entryOf("mLate2") == "RECEIVED"; }));

    server->database().setOnline(false);
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    // Both ways a screen reads: the batch and the single message.
    std::atomic<int> marked{-1};
    messages()->readMessages("cLate", {"mLate1"}, [&](std::size_t n) {
        marked = int(n);
        wakeMainLoop();
    });
    ASSERT_TRUE(waitFor([&] { return marked == 1; }));
    messages()->readMessage("mLate2");
    EXPECT_EQ(storedStatus("mLate1"), "READ");
    EXPECT_EQ(storedStatus("mLate2"), "READ");
    settle();
    EXPECT_EQ(entryOf("mLate1"), "RECEIVED");  // refused while offline

    server->database().setOnline(true);
    ASSERT_TRUE(waitFor([] { return MyPendrake::networkManager()->isConnected(); }));
    EXPECT_TRUE(waitFor([&] { return entryOf("mLate1") == "READ" && entryOf("mLate2") == "READ"; }));
    EXPECT_TRUE(waitFor([&] {
        return tree("users/" + std::string(kAnna) + "/private/conversations/cLate/last_message_readId") == "mLate2";
    }));
    // Acknowledged: nothing is sent again at the next connection.
    EXPECT_TRUE(waitFor([] { return db()->messagesDBManager()->getReadMessagesNotAcknowledged().empty(); }));
}

// The server stops answering (its process stopped): what the device sends reaches it, nothing comes back.
class FrozenServerMessagesTest : public MessagesManagerTest {
protected:
    FrozenServerMessagesTest() { backendLink = link; }

    // The stored status of each message of the conversation whenever the screens are told of it.
    struct Statuses {
        std::mutex mutex;
        std::map<std::string, std::vector<std::string>> seen;
        std::vector<std::string> of(const std::string& mid) {
            std::lock_guard lock(mutex);
            return seen[mid];
        }
        std::string firstId() {
            std::lock_guard lock(mutex);
            return seen.empty() ? std::string() : seen.begin()->first;
        }
    };
    std::shared_ptr<Statuses> watch(const std::string& cid) {
        auto statuses = std::make_shared<Statuses>();
        auto center = MyPendrake::notificationCenter();
        observers.emplace_back(
            *center,
            center->addObserver(
                MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr, nullptr, [statuses, cid](const pf::Notification& n) {
                    if (n.userInfo.value(MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json()) != cid) return;
                    const std::string mid =
                        MyHV_Json::text(n.userInfo.value(MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, pf::Json()));
                    auto stored = db()->messagesDBManager()->getMessageById(mid);
                    std::lock_guard lock(statuses->mutex);
                    statuses->seen[mid].push_back(stored ? stored->status() : "<none>");
                    wakeMainLoop();
                }));
        return statuses;
    }
    void TearDown() override {
        observers.clear();
        MessagesManagerTest::TearDown();
    }

    std::shared_ptr<FreezableLink> link = std::make_shared<FreezableLink>();
    std::vector<pf::ScopedObserver> observers;
};

// One check means the server has it: from Send to the server's answer the row is "SENDING"; then "SENT", or
// "FAILED" when the write fails, never "SENT" in between.
TEST_F(FrozenServerMessagesTest, AnOwnMessageIsSendingUntilTheServerAnswers) {
    openConversation("cFrozen", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    // A write cut off on its way fails once the server can no longer apply it: at its bound, short here.
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
    struct Case {
        const char* name;
        bool answered;  // otherwise the connection is lost before the answer comes
        const char* after;
    };
    for (const Case& c : {Case{"answered", true, "SENT"}, Case{"connection lost", false, "FAILED"}}) {
        auto statuses = watch("cFrozen");
        link->database->freeze();
        auto sent = sendText(c.name, "cFrozen");
        // The observer has shown the device's own copy of the write.
        ASSERT_TRUE(waitFor([&] { return !statuses->firstId().empty(); })) << c.name;
        const std::string mid = statuses->firstId();
        settle();
        EXPECT_FALSE(sent->done) << c.name;
        EXPECT_EQ(storedStatus(mid), "SENDING") << c.name;
        const auto beforeAnswer = statuses->of(mid);
        if (c.answered) {
            link->database->resume();
        } else {
            server->database().setOnline(false);
        }
        ASSERT_TRUE(waitFor([&] { return sent->done; })) << c.name;
        EXPECT_EQ(bool(sent->error), !c.answered) << c.name;
        EXPECT_TRUE(waitFor([&] { return storedStatus(mid) == c.after; })) << c.name;
        // The screens were told of the change.
        EXPECT_TRUE(waitFor([&] { return statuses->of(mid).back() == c.after; })) << c.name;
        for (const auto& status : beforeAnswer) EXPECT_EQ(status, "SENDING") << c.name;
        if (!c.answered) {
            for (const auto& status : statuses->of(mid)) EXPECT_NE(status, "SENT") << c.name;
        }
        observers.clear();
    }
}

// Own texts an earlier session left "SENDING" (it was signed out, or the app stopped, before their answers
// came): at the member's next sign-in each is read from the server, sent when the server has it, "FAILED" when
// not, and the screens are told; none shows "sending" for good. Both are older than where the conversation's
// observer starts, so only that read can tell. With the server out of reach at the sign-in, both show failed
// within the bound a send has, as a new send would; the one the server took turns sent once it answers.
TEST_F(FrozenServerMessagesTest, OwnTextsLeftSendingByAnEarlierSessionEndSentOrFailedAtTheNextSignIn) {
    writeMessage("cLeft", "mLater", "1_V_1", kBruno, 2000);
    openConversation("cLeft", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    ASSERT_TRUE(waitFor([&] { return storedStatus("mLater") == "RECEIVED"; }));
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
    struct Case {
        std::string id;
        bool onServer;
        const char* after;
    };
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "server reachable" : "server out of reach");
        const std::string suffix = reachable ? "" : "Frozen";
        const Case cases[] = {{"mTaken" + suffix, true, "SENT"}, {"mLost" + suffix, false, "FAILED"}};
        for (const auto& c : cases) {
            MyHV_Message message;
            message.setFromDictionary({{"details",
                                        {{"messageId", c.id},
                                         {"conversationId", "cLeft"},
                                         {"conversation_type", "1_V_1"},
                                         {"message_type", "TEXT"},
                                         {"senderId", kAnna},
                                         {"timestamp_creation", 1000},
                                         {"text", c.id}}}});
            db()->messagesDBManager()->insertUpdateMessage(message);
            ASSERT_EQ(storedStatus(c.id), "SENDING") << c.id;
        }
        logout();
        for (const auto& c : cases)
            if (c.onServer) writeMessage("cLeft", c.id, "1_V_1", kAnna, 1000);

        auto statuses = watch("cLeft");
        // The server answers nothing of the conversation (the sign-in itself goes through).
        if (!reachable)
            link->database->hold([](const cloud::DatabaseServerMessage& m) {
                return m.kind == cloud::DatabaseServerMessage::Kind::Data && m.listen &&
                       m.listen->toString().find("cLeft") != std::string::npos;
            });
        signInAnna();
        if (!reachable) {
            for (const auto& c : cases)
                EXPECT_TRUE(waitFor([&] { return storedStatus(c.id) == "FAILED"; }))
                    << c.id << ": " << storedStatus(c.id);
            link->database->resume();
        }
        for (const auto& c : cases) {
            EXPECT_TRUE(waitFor([&] { return storedStatus(c.id) == c.after; })) << c.id << ": " << storedStatus(c.id);
            EXPECT_TRUE(waitFor([&] { return !statuses->of(c.id).empty() && statuses->of(c.id).back() == c.after; }))
                << c.id << ": the screens were not told";
        }
        EXPECT_TRUE(tree("conversations/cLeft/messages/" + cases[1].id).is_null()) << "nothing is sent again";
        observers.clear();
    }
}

// A picture's row is there while it uploads, "SENDING", and "FAILED" when the upload fails, as a text's is; an
// upload into a server that stopped answering fails once the connection is noticed lost, as a text does, not
// only when the server comes back.
TEST_F(FrozenServerMessagesTest, APictureIsSendingWhileItUploadsAndFailedWhenTheUploadFails) {
    openConversation("cPicture", "1_V_1", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    enum class End { Refused, Uploaded, ConnectionLost };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c : {Case{"upload failed", End::Refused}, Case{"upload done", End::Uploaded},
                          Case{"connection lost", End::ConnectionLost}}) {
        const std::string label = c.name;
        const bool uploads = c.end == End::Uploaded;
        auto statuses = watch("cPicture");
        link->storage->freeze();
        auto sent = std::make_shared<Sent>();
        messages()->sendMessageMedia(label, testing_support::tinyPng(), testing_support::tinyPng(), "IMAGE", "cPicture",
                                     [sent](std::shared_ptr<MyHV_Message> m, pf::OptError e) {
                                         sent->done = true;
                                         sent->message = m;
                                         sent->error = e;
                                         wakeMainLoop();
                                     });
        ASSERT_TRUE(waitFor([&] { return link->storage->heldUploads() == 1; })) << label;
        ASSERT_TRUE(waitFor([&] { return !statuses->firstId().empty(); })) << label;
        const std::string mid = statuses->firstId();
        EXPECT_EQ(storedStatus(mid), "SENDING") << label;
        EXPECT_FALSE(sent->done) << label;
        auto rows = db()->messagesDBManager()->getMessagesForConversation_ofType("cPicture", "MEDIA");
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& m) {
            return MyHV_Json::text(m->details()->messageId()) == mid;
        })) << label;

        if (c.end == End::ConnectionLost) {
            server->database().setOnline(false);  // the storage stays frozen
        } else {
            link->storage->resume(!uploads);
        }
        ASSERT_TRUE(waitFor([&] { return sent->done; })) << label;
        EXPECT_EQ(bool(sent->error), !uploads) << label;
        const std::string after = uploads ? "SENT" : "FAILED";
        EXPECT_TRUE(waitFor([&] { return storedStatus(mid) == after; })) << label;
        EXPECT_TRUE(waitFor([&] { return statuses->of(mid).back() == after; })) << label;
        if (c.end == End::ConnectionLost) {
            link->storage->resume(false);
            server->database().setOnline(true);
            ASSERT_TRUE(waitFor([] { return MyPendrake::networkManager()->isConnected(); })) << label;
        }
        settle();
        EXPECT_EQ(tree("conversations/cPicture/messages/" + mid).is_object(), uploads) << label;
        observers.clear();
    }
}


// The member's own delivery-state writes held in the database client's hands: while the gate is closed such a
// write waits in the transport's send, which the client calls under its lock (a back end slow to take it).
// Counts those sent while nobody is signed in.
class OwnStatusGate : public testing_support::HoldingDatabase {
public:
    using HoldingDatabase::HoldingDatabase;
    void send(cloud::DatabaseRequest request) override {
        {
            std::unique_lock lock(mutex_);
            if (request.kind == cloud::DatabaseRequest::Kind::SetAuth) signedOut_ = !request.idToken;
            if (isOwnStatus(request)) {
                ++sent_;
                if (signedOut_) ++sentSignedOut_;
                if (closed_) {
                    ++waiting_;
                    wakeMainLoop();
                    // A valve: a thread that waited here under the store lock would otherwise hang the test.
                    opened_.wait_for(lock, std::chrono::seconds(60), [&] { return !closed_; });
                    closed_ = false;
                    --waiting_;
                }
            }
        }
        HoldingDatabase::send(std::move(request));
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        opened_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int sentSignedOut() {
        std::lock_guard lock(mutex_);
        return sentSignedOut_;
    }

private:
    static bool isOwnStatus(const cloud::DatabaseRequest& request) {
        if (request.kind != cloud::DatabaseRequest::Kind::Write) return false;
        const std::string base = request.path.toString();
        const std::string own = std::string("/recipients/") + kAnna;
        for (const auto& [path, value] : request.ops)
            if ((base + "/" + path.toString()).find(own) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable opened_;
    bool closed_ = false, signedOut_ = false;
    int waiting_ = 0, sent_ = 0, sentSignedOut_ = 0;
};

class GatedStatusesTest : public MessagesManagerTest {
protected:
    class Link : public MyHV_BackendLink {
    public:
        std::shared_ptr<backend::Backend> open(const std::string&, bool) override { return nullptr; }
        MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
            gate = std::make_shared<OwnStatusGate>(backend::inProcessDatabase(server));
            return {gate, backend::inProcessAuth(server), backend::inProcessStorage(server),
                    backend::inProcessMessaging(server)};
        }
        std::shared_ptr<OwnStatusGate> gate;
    };
    GatedStatusesTest() { backendLink = link; }

    std::shared_ptr<Link> link = std::make_shared<Link>();
};

// The member's "RECEIVED" entries wait for the database client (its lock held by a write on its way to a slow
// back end): the batch that queued them is stored and told all the same.
TEST_F(GatedStatusesTest, ABatchIsStoredWhileItsReceiptsWaitForTheDatabaseClient) {
    openConversation("cGate", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    settle();
    // One batch, within the conversation's window (a gap would be read, which needs the client's lock).
    constexpr std::size_t kTexts = 60;
    pf::Json texts = pf::Json::object();
    for (std::size_t i = 0; i < kTexts; ++i) {
        const std::string id = "mGate" + std::to_string(1000 + i);
        texts[id] = messageValue("cGate", id, "PRIVATE_GROUP", kBruno, 50'000 + std::int64_t(i));
    }
    struct Told {
        std::mutex mutex;
        std::set<std::string> ids;
    };
    auto told = std::make_shared<Told>();
    auto center = MyPendrake::notificationCenter();
    pf::ScopedObserver added(*center, center->addObserver(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr, nullptr,
                                                          [told](const pf::Notification& n) {
                                                              std::lock_guard lock(told->mutex);
                                                              for (auto& id : MyHV_Events::messageIdsOf(n.userInfo))
                                                                  told->ids.insert(id);
                                                              wakeMainLoop();
                                                          }));
    link->gate->close();
    // One write, not waited for: its delivery to the client may wait for the client's lock.
    server->database().updateChildValues(*backend::db::Path::parse("demo/conversations/cGate/messages"), texts);
    auto storedWhileHeld = [&] {
        std::lock_guard lock(told->mutex);
        return told->ids.size() == kTexts && link->gate->waiting() > 0;
    };
    const bool stored = pf::MainRunLoop::runUntil(storedWhileHeld, std::chrono::seconds(30));
    link->gate->open();
    ASSERT_TRUE(stored);
    settle();
    for (const auto& [id, value] : texts.items()) {
        EXPECT_EQ(storedStatus(id), "RECEIVED");
        EXPECT_EQ(tree("conversations/cGate/messages/" + id + "/recipients/" + kAnna + "/status"), "RECEIVED") << id;
    }
}

// Statuses still queued when the member signs out go before the sign-out, under her credentials; none goes
// after it, and one queued for her afterwards is refused.
TEST_F(GatedStatusesTest, TheLogoutSendsTheStatusesQueuedAndNoneAfterTheSignOut) {
    openConversation("cOut", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
    settle();
    const std::vector<std::string> ids = {"mOut1", "mOut2", "mOut3"};
    {
        auto held = messagesClient()->sendQueuedStatusesAndHold();
        std::int64_t time = 70'000;
        for (const auto& id : ids) writeMessage("cOut", id, "PRIVATE_GROUP", kBruno, ++time);
        ASSERT_TRUE(pf::MainRunLoop::runUntil(
            [&] {
                return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return storedStatus(id) == "RECEIVED"; });
            },
            std::chrono::seconds(30)));
        std::atomic<int> marked{-1};
        messages()->readMessages("cOut", {ids.front()}, [&](std::size_t n) {
            marked = int(n);
            wakeMainLoop();
        });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return marked >= 0; }, std::chrono::seconds(30)));
    }
    logout();
    EXPECT_EQ(tree("conversations/cOut/messages/mOut1/recipients/" + std::string(kAnna) + "/status"), "READ");
    for (const auto& id : {"mOut2", "mOut3"})
        EXPECT_EQ(tree("conversations/cOut/messages/" + std::string(id) + "/recipients/" + kAnna + "/status"),
                  "RECEIVED")
            << id;
    std::atomic<bool> refused{false};
    messagesClient()->queueOwnStatuses("cOut", {"mOut2"}, MyHV_Message::kStatusRead,
                                       [&](pf::OptError error) { refused = error.has_value(); });
    EXPECT_TRUE(refused);
    settle();
    EXPECT_EQ(tree("conversations/cOut/messages/mOut2/recipients/" + std::string(kAnna) + "/status"), "RECEIVED");
    EXPECT_EQ(link->gate->sentSignedOut(), 0);
}

// Statuses queued while the worker cannot send go as one write per conversation, and the server ends with
// what sending each one as it was queued gives: a read after its receipt, reads that move the pointer twice,
// two conversations apart. Each read is acknowledged by the write that carried it.
TEST_F(GatedStatusesTest, WaitingStatusesGoAsOneWritePerConversationAndEndAsSentOneAtATime) {
    struct Case {
        std::string cid;
        std::vector<std::string> texts, reads;  // reads: one readMessages each, in this order
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"cRecRead", {"r1", "r2"}, {"r1"}, {{"r1", "READ"}, {"r2", "RECEIVED"}}},
        {"cPointer", {"p1", "p2", "p3"}, {"p1", "p2"}, {{"p1", "READ"}, {"p2", "READ"}, {"p3", "RECEIVED"}}},
        {"cReceived", {"a1"}, {}, {{"a1", "RECEIVED"}}},
        {"cRead", {"b1"}, {"b1"}, {{"b1", "READ"}}},
    };
    for (const auto& c : cases) {
        writeConversation(c.cid, "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}});
        writeMembership(kAnna, c.cid, "PRIVATE_GROUP", "OPEN");
    }
    signInAnna();
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(cases.begin(), cases.end(), [&](const Case& c) {
            auto stored = db()->conversationsDBManager()->getConversationById(c.cid);
            return stored && stored->users() && !stored->users()->snapshot().empty();
        });
    }));
    settle();
    const int sentBefore = link->gate->sent();
    {
        // While held (and not waited for: waitFor would wait for the worker), every status queued waits.
        auto held = messagesClient()->sendQueuedStatusesAndHold();
        std::int64_t time = 60'000;
        for (const auto& c : cases)
            for (const auto& t : c.texts) writeMessage(c.cid, c.cid + t, "PRIVATE_GROUP", kBruno, ++time);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] {
            return std::all_of(cases.begin(), cases.end(), [&](const Case& c) {
                return std::all_of(c.texts.begin(), c.texts.end(),
                                   [&](const auto& t) { return storedStatus(c.cid + t) == "RECEIVED"; });
            });
        }, std::chrono::seconds(30)));
        for (const auto& c : cases) {
            for (const auto& r : c.reads) {
                std::atomic<int> marked{-1};
                messages()->readMessages(c.cid, {c.cid + r}, [&](std::size_t n) {
                    marked = int(n);
                    wakeMainLoop();
                });
                ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return marked >= 0; }, std::chrono::seconds(30)));
                EXPECT_EQ(marked, 1) << c.cid << r;
            }
        }
        EXPECT_EQ(link->gate->sent(), sentBefore);
    }
    settle();
    EXPECT_EQ(link->gate->sent() - sentBefore, int(cases.size()));
    for (const auto& c : cases) {
        for (const auto& [t, status] : c.expected) {
            EXPECT_EQ(tree("conversations/" + c.cid + "/messages/" + c.cid + t + "/recipients/" + kAnna + "/status"),
                      status)
                << c.cid << t;
        }
    }
    EXPECT_EQ(tree("users/" + std::string(kAnna) + "/private/conversations/cPointer/last_message_readId"), "cPointerp2");
    EXPECT_TRUE(waitFor([] { return db()->messagesDBManager()->getReadMessagesNotAcknowledged().empty(); }));
}

}  // namespace
