// Messages table: owner separation, local status rules, strict paging bounds
// with the limit taken before the availability filter, orders, counts.
#include <gtest/gtest.h>

#include "store/MyHV_Messages_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

struct Msg {
    std::string id;
    std::int64_t time = 0;
    std::string sender = "bob";
    std::string type = "TEXT";
    std::string conversation = "c1";
    std::string conversationType = "1_V_1";
    std::string availability = "ENABLED";
};

pf::Json dictionaryOf(const Msg& m) {
    return {{"details",
             {{"messageId", m.id},
              {"conversationId", m.conversation},
              {"conversation_type", m.conversationType},
              {"message_type", m.type},
              {"senderId", m.sender},
              {"timestamp_creation", m.time},
              {"text", "hello " + m.id},
              {"availability_status", m.availability}}},
            {"media", {{"file_type", m.type == "MEDIA" ? "IMAGE" : ""}}},
            {"recipients", pf::Json::object()}};
}

class MessagesDBTest : public StoreFixture {
protected:
    MyHV_Messages_DBManager& messages() { return *db->messagesDBManager(); }
    std::shared_ptr<MyHV_Message> store(const Msg& m) {
        return messages().insertUpdateMessage_withDictionary(m.id, dictionaryOf(m));
    }
    void storeTimes(int from, int to) {
        for (int t = from; t <= to; ++t) store({.id = "m" + std::to_string(t), .time = t});
    }
    static std::vector<std::int64_t> times(const MyHV_Messages_DBManager::Messages& list) {
        std::vector<std::int64_t> out;
        for (auto& m : list) out.push_back(MyHV_Json::int64(m->details()->timestamp_creation()));
        return out;
    }
};

TEST_F(MessagesDBTest, NothingStored) {
    EXPECT_FALSE(messages().getMessageById("m1"));
    EXPECT_FALSE(messages().getDBMessageById("m1"));
    EXPECT_TRUE(messages().getNextMessagesForConversation("c1", 0, 20).empty());
    EXPECT_TRUE(messages().getPreviousMessagesForConversation("c1", 100, 20).empty());
    EXPECT_TRUE(messages().getMessagesForConversation_ofType("c1", "MEDIA").empty());
    EXPECT_EQ(messages().getMessageMaxTimestampForConversation("c1"), 0);
    EXPECT_EQ(messages().getMessageMinTimestampForConversation("c1"), 0);
    EXPECT_FALSE(messages().getFirstUnreadMessageForConversation("c1"));
    EXPECT_EQ(messages().getUnreadMessagesNum("c1", 0), 0u);
    EXPECT_EQ(messages().getUnreadMessagesNumPublic(), 0u);
    EXPECT_EQ(messages().getUnreadMessagesNumPrivate(), 0u);
}

TEST_F(MessagesDBTest, RoundTripKeepsEveryPart) {
    auto stored = store({.id = "m1", .time = 42});
    EXPECT_EQ(MyHV_Json::text(stored->details()->text()), "hello m1");
    auto read = messages().getMessageById("m1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getDictionary(MyHV_Mode::Database), stored->getDictionary(MyHV_Mode::Database));
    auto row = messages().getDBMessageById("m1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ownerId, "alice");
    EXPECT_EQ(row->conversationId, "c1");
    EXPECT_EQ(row->conversation_type, "1_V_1");
    EXPECT_EQ(row->message_type, "TEXT");
    EXPECT_EQ(row->timestamp_creation, 42);
}

TEST_F(MessagesDBTest, EachSignedInMemberSeesOnlyTheirOwnRows) {
    storeTimes(1, 3);
    messages().insertUpdateMessage_withNewStatus("m1", "READ");

    signIn("bob");
    EXPECT_FALSE(messages().getMessageById("m1"));
    EXPECT_TRUE(messages().getMessagesForConversation("c1", 0).empty());
    EXPECT_EQ(messages().getMessageMaxTimestampForConversation("c1"), 0);
    EXPECT_EQ(messages().getUnreadMessagesNum("c1", 0), 0u);
    EXPECT_FALSE(messages().getFirstUnreadMessageForConversation("c1"));
    // Bob's own copy of m1 is a row of its own, with his status rule.
    store({.id = "m1", .time = 1, .sender = "bob"});
    EXPECT_EQ(messages().getMessageById("m1")->status(), "SENDING");

    signIn("alice");
    EXPECT_EQ(messages().getMessageById("m1")->status(), "READ");
    EXPECT_EQ(messages().getMessagesForConversation("c1", 0).size(), 3u);

    signIn(std::nullopt);  // nobody: only rows without an owner
    EXPECT_FALSE(messages().getMessageById("m1"));
}

TEST_F(MessagesDBTest, FirstStoreSetsTheLocalStatusAndLaterStoresKeepIt) {
    struct Case {
        const char* name;
        std::optional<std::string> signedInAs;
        std::string sender;
        const char* expected;
    } cases[] = {
        {"own message", "alice", "alice", "SENDING"},
        {"other member's message", "alice", "bob", "RECEIVED"},
        {"no sender", "alice", "", "RECEIVED"},
        {"nobody signed in", std::nullopt, "alice", "RECEIVED"},
    };
    int n = 0;
    for (const Case& c : cases) {
        signIn(c.signedInAs);
        std::string id = "s" + std::to_string(n++);
        EXPECT_EQ(store({.id = id, .time = 5, .sender = c.sender})->status(), "SENDING")
            << "the merged record is returned as built";
        EXPECT_EQ(messages().getMessageById(id)->status(), c.expected) << c.name;

        // A later status sticks through later full stores.
        messages().insertUpdateMessage_withNewStatus(id, "READ");
        store({.id = id, .time = 6, .sender = c.sender});
        auto read = messages().getMessageById(id);
        EXPECT_EQ(read->status(), "READ") << c.name;
        EXPECT_EQ(MyHV_Json::int64(read->details()->timestamp_creation()), 6) << c.name;
    }
}

// A message id is another member's claim when it arrives for another conversation (or from another sender)
// than its stored row's: the stored message keeps its conversation, sender and text, and stays listed where
// it was; an update of its own conversation and sender still lands, as does one that fills a row a
// recipients save started.
TEST_F(MessagesDBTest, AStoredMessageIsNotTakenOverByOneOfAnotherConversationWithItsId) {
    store({.id = "m1", .time = 5, .sender = "anna", .conversation = "g1", .conversationType = "PRIVATE_GROUP"});
    struct Case {
        const char* what;
        Msg claim;
    } refused[] = {
        {"another conversation", {.id = "m1", .time = 9, .sender = "anna", .conversation = "g3"}},
        {"another sender", {.id = "m1", .time = 9, .sender = "mallory", .conversation = "g1"}},
        {"both", {.id = "m1", .time = 9, .sender = "mallory", .conversation = "g3"}},
    };
    for (const auto& c : refused) {
        auto claim = dictionaryOf(c.claim);
        claim["details"]["text"] = "FORGED";
        EXPECT_FALSE(messages().insertUpdateMessage_withDictionary("m1", claim)) << c.what;
        auto kept = messages().getMessageById("m1");
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(MyHV_Json::text(kept->details()->conversationId()), "g1") << c.what;
        EXPECT_EQ(MyHV_Json::text(kept->details()->senderId()), "anna") << c.what;
        EXPECT_EQ(MyHV_Json::text(kept->details()->text()), "hello m1") << c.what;
        EXPECT_EQ(messages().getMessagesForConversation("g1", 0).size(), 1u) << c.what;
        EXPECT_TRUE(messages().getMessagesForConversation("g3", 0).empty()) << c.what;
    }
    EXPECT_TRUE(store({.id = "m1", .time = 7, .sender = "anna", .conversation = "g1"}));
    EXPECT_EQ(MyHV_Json::int64(messages().getMessageById("m1")->details()->timestamp_creation()), 7);
    messages().insertUpdateMessageRecipient("m2", "alice", {{"userId", "alice"}, {"status", "READ"}});
    EXPECT_TRUE(store({.id = "m2", .time = 8, .conversation = "g3"}));
    EXPECT_EQ(MyHV_Json::text(messages().getMessageById("m2")->details()->conversationId()), "g3");
}

// A batch stores what one store at a time would: new rows with their first status, stored ones updated with
// their status kept, a claim on another conversation's id refused, an id twice in one batch one row; the
// records come back as a read of the rows gives them, in the batch's order.
TEST_F(MessagesDBTest, ABatchStoresWhatOneAtATimeWould) {
    store({.id = "kept", .time = 1, .conversation = "g1"});
    messages().insertUpdateMessage_withNewStatus("kept", "READ");
    const std::vector<Msg> batch = {
        {.id = "new", .time = 2},
        {.id = "own", .time = 3, .sender = "alice"},
        {.id = "kept", .time = 4, .conversation = "g1"},
        {.id = "kept", .time = 9, .sender = "mallory", .conversation = "g3"},  // a claim: refused
        {.id = "twice", .time = 5},
        {.id = "twice", .time = 6},
    };
    std::vector<pf::Json> dictionaries;
    for (const auto& m : batch) dictionaries.push_back(dictionaryOf(m));
    std::vector<MyHV_Messages_DBManager::DictionaryOfId> entries;
    for (std::size_t i = 0; i < batch.size(); ++i) entries.emplace_back(batch[i].id, &dictionaries[i]);
    auto stored = messages().insertUpdateMessages_withDictionaries(entries);
    ASSERT_EQ(stored.size(), batch.size());
    const char* statuses[] = {"RECEIVED", "SENDING", "READ", nullptr, "RECEIVED", "RECEIVED"};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!statuses[i]) {
            EXPECT_FALSE(stored[i]) << i;
            continue;
        }
        ASSERT_TRUE(stored[i]) << i;
        auto read = messages().getMessageById(batch[i].id);
        EXPECT_EQ(stored[i]->status(), statuses[i]) << i;
        if (i + 2 < batch.size() || i + 1 == batch.size())  // the first of two is not the stored one
            EXPECT_EQ(stored[i]->getDictionary(MyHV_Mode::Database), read->getDictionary(MyHV_Mode::Database)) << i;
    }
    EXPECT_EQ(MyHV_Json::int64(messages().getMessageById("kept")->details()->timestamp_creation()), 4);
    EXPECT_EQ(MyHV_Json::int64(messages().getMessageById("twice")->details()->timestamp_creation()), 6);
    EXPECT_EQ(messages().getMessagesForConversation("c1", 0).size(), 3u);  // new, own, twice once
    EXPECT_TRUE(messages().getMessagesForConversation("g3", 0).empty());
}

// The rows of many ids are what a lookup of each gives, in the ids' order, across the queries' bounds of 500
// ids: a stored one, one read already, one not stored, one given twice.
TEST_F(MessagesDBTest, RowsOfManyIdsAreWhatALookupOfEachGives) {
    store({.id = "a", .time = 1});
    store({.id = "b", .time = 2, .sender = "alice"});
    messages().insertUpdateMessage_withNewStatus("b", "READ");
    std::vector<std::string> ids;
    for (int i = 0; i < 1'100; ++i) ids.push_back("none" + std::to_string(i));
    for (std::size_t at : {0, 499, 500, 999, 1'000, 1'099}) ids[at] = at % 2 ? "a" : "b";
    const auto rows = messages().getDBMessagesByIds(ids);
    ASSERT_EQ(rows.size(), ids.size());
    auto columns = [](const DB_Messages& r) {
        return std::tuple(r.messageId, r.ownerId, r.conversationId, r.conversation_type, r.message_type, r.status,
                          r.json_details, r.json_media, r.json_recipients, r.timestamp_creation);
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto one = messages().getDBMessageById(ids[i]);
        ASSERT_EQ(rows[i].has_value(), one.has_value()) << i;
        if (one) {
            EXPECT_TRUE(columns(*rows[i]) == columns(*one)) << i;
        }
    }
    EXPECT_EQ(rows[0]->status, "READ");
    EXPECT_EQ(rows[499]->status, "RECEIVED");
}

TEST_F(MessagesDBTest, StatusForAnUnknownIdCreatesARowWithOnlyKeyOwnerAndStatus) {
    auto result = messages().insertUpdateMessage_withNewStatus("ghost", "FAILED");
    EXPECT_EQ(result->status(), "FAILED");
    auto row = messages().getDBMessageById("ghost");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->messageId, "ghost");
    EXPECT_EQ(row->ownerId, "alice");
    EXPECT_EQ(row->status, "FAILED");
    EXPECT_FALSE(row->json_details);
    EXPECT_FALSE(row->conversationId);
    EXPECT_EQ(row->timestamp_creation, 0);
    // The full store that follows fills it and keeps the status.
    store({.id = "ghost", .time = 9, .sender = "alice"});
    EXPECT_EQ(messages().getMessageById("ghost")->status(), "FAILED");
}

TEST_F(MessagesDBTest, PagesAreStrictlyAfterOrBeforeTheTimeAndNewestFirst) {
    storeTimes(1, 30);
    struct Case {
        bool next;
        std::int64_t time;
        std::int64_t limit;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {true, 10, 5, {15, 14, 13, 12, 11}},  // the 5 oldest after 10, newest first
        {false, 10, 3, {9, 8, 7}},            // the 3 newest before 10
        {true, 29, 20, {30}},
        {false, 1, 20, {}},
        {true, 30, 20, {}},
        {false, 31, 2, {30, 29}},
    };
    for (const Case& c : cases) {
        auto page = c.next ? messages().getNextMessagesForConversation("c1", c.time, c.limit)
                           : messages().getPreviousMessagesForConversation("c1", c.time, c.limit);
        EXPECT_EQ(times(page), c.expected) << (c.next ? "next after " : "previous before ") << c.time;
    }
    // Limit 0 (or less): everything.
    EXPECT_EQ(messages().getMessagesForConversation("c1", 0).size(), 30u);
    EXPECT_EQ(messages().getNextMessagesForConversation("c1", 0, -1).size(), 30u);
    EXPECT_EQ(times(messages().getMessagesForConversation("c1", 3)), (std::vector<std::int64_t>{3, 2, 1}));
    // Other conversations never leak in.
    store({.id = "other", .time = 11, .conversation = "c2"});
    EXPECT_EQ(times(messages().getNextMessagesForConversation("c1", 10, 1)), (std::vector<std::int64_t>{11}));
    EXPECT_EQ(messages().getMessageById("other")->details()->conversationId(), "c2");
}

// Messages of one millisecond (two members writing at once) are listed by key as the database orders them,
// whatever order they were stored in, and paging from a message of that millisecond, whatever the limit,
// reaches each of them once.
TEST_F(MessagesDBTest, MessagesOfOneMillisecondAreOrderedByKeyAndPagesReachEachOnce) {
    store({.id = "x", .time = 4});
    for (const char* id : {"-Nc", "10", "-Na", "9", "-Nb"}) store({.id = id, .time = 5});
    store({.id = "y", .time = 6});
    const std::vector<std::string> oldestFirst = {"x", "9", "10", "-Na", "-Nb", "-Nc", "y"};
    auto ids = [](const MyHV_Messages_DBManager::Messages& list) {
        std::vector<std::string> out;
        for (auto& m : list) out.push_back(MyHV_Json::text(m->details()->messageId()));
        return out;
    };
    EXPECT_EQ(ids(messages().getMessagesForConversation("c1", 0)),
              std::vector<std::string>(oldestFirst.rbegin(), oldestFirst.rend()));
    for (std::int64_t limit = 1; limit <= 4; ++limit) {
        SCOPED_TRACE("pages of " + std::to_string(limit));
        std::vector<std::string> back, forward;
        auto page = messages().getPreviousMessagesForConversation("c1", 100, limit);
        for (int guard = 0; !page.empty() && guard < 10; ++guard) {
            for (const auto& id : ids(page)) back.push_back(id);
            const auto& oldest = page.back()->details();
            page = messages().getPreviousMessagesForConversation(
                "c1", MyHV_Json::int64(oldest->timestamp_creation()), limit, MyHV_Json::text(oldest->messageId()));
        }
        EXPECT_EQ(back, std::vector<std::string>(oldestFirst.rbegin(), oldestFirst.rend()));
        page = messages().getNextMessagesForConversation("c1", 0, limit);
        for (int guard = 0; !page.empty() && guard < 10; ++guard) {
            auto some = ids(page);
            forward.insert(forward.end(), some.rbegin(), some.rend());
            const auto& newest = page.front()->details();
            page = messages().getNextMessagesForConversation(
                "c1", MyHV_Json::int64(newest->timestamp_creation()), limit, MyHV_Json::text(newest->messageId()));
        }
        EXPECT_EQ(forward, oldestFirst);
    }
    // The first unread message is the first in that order, whichever was stored first.
    std::vector<std::string> unread;
    while (auto first = messages().getFirstUnreadMessageForConversation("c1")) {
        unread.push_back(MyHV_Json::text(first->details()->messageId()));
        messages().insertUpdateMessage_withNewStatus(unread.back(), "READ");
        if (unread.size() > oldestFirst.size()) break;
    }
    EXPECT_EQ(unread, oldestFirst);
}

TEST_F(MessagesDBTest, ADisabledMessageTakesItsPlaceInTheLimitButIsNotReturned) {
    storeTimes(1, 10);
    store({.id = "m3", .time = 3, .availability = "DISABLED"});
    store({.id = "m8", .time = 8, .availability = "DISABLED"});
    EXPECT_EQ(times(messages().getNextMessagesForConversation("c1", 0, 5)),
              (std::vector<std::int64_t>{5, 4, 2, 1}));
    EXPECT_EQ(times(messages().getPreviousMessagesForConversation("c1", 11, 3)),
              (std::vector<std::int64_t>{10, 9}));
    EXPECT_TRUE(messages().getMessageById("m3"));  // lookups still find it
}

TEST_F(MessagesDBTest, MediaListAndTimes) {
    store({.id = "a", .time = 5, .type = "MEDIA"});
    store({.id = "b", .time = 9, .type = "MEDIA"});
    store({.id = "c", .time = 7, .type = "TEXT"});
    store({.id = "d", .time = 8, .type = "MEDIA", .availability = "DISABLED"});
    store({.id = "e", .time = 2, .type = "MEDIA", .conversation = "c2"});
    EXPECT_EQ(times(messages().getMessagesForConversation_ofType("c1", "MEDIA")),
              (std::vector<std::int64_t>{9, 5}));
    EXPECT_EQ(messages().getMessageMaxTimestampForConversation("c1"), 9);
    EXPECT_EQ(messages().getMessageMinTimestampForConversation("c1"), 5);
}

TEST_F(MessagesDBTest, UnreadCountsAndTheFirstUnreadMessage) {
    store({.id = "own", .time = 1, .sender = "alice"});                   // SENDING: not unread
    store({.id = "sys", .time = 2, .type = "SYSTEM"});                    // RECEIVED but SYSTEM
    store({.id = "r1", .time = 3});                                       // RECEIVED
    store({.id = "r2", .time = 4});                                       // RECEIVED, read below
    store({.id = "g1", .time = 5, .conversation = "g", .conversationType = "PRIVATE_GROUP"});
    store({.id = "p1", .time = 6, .conversation = "p", .conversationType = "PUBLIC_GROUP"});
    store({.id = "p2", .time = 7, .type = "SYSTEM", .conversation = "p", .conversationType = "PUBLIC_GROUP"});
    messages().insertUpdateMessage_withNewStatus("r2", "READ");

    for (std::int64_t anyTime : {0, 3, 1000}) EXPECT_EQ(messages().getUnreadMessagesNum("c1", anyTime), 1u);
    EXPECT_EQ(messages().getUnreadMessagesNumPublic(), 1u);
    EXPECT_EQ(messages().getUnreadMessagesNumPrivate(), 2u);  // "1_V_1" + "PRIVATE_GROUP"
    // The oldest RECEIVED message, system messages included.
    auto first = messages().getFirstUnreadMessageForConversation("c1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->details()->messageId(), "sys");
}

TEST_F(MessagesDBTest, RecipientsAreInsertedOrReplacedByUserId) {
    store({.id = "m1", .time = 1, .sender = "alice"});
    auto r = messages().insertUpdateMessageRecipient("m1", "bob", {{"userId", "bob"}, {"status", "PENDING"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), "PENDING");
    MyHV_Message_Recipient carol;
    carol.setFromDictionary({{"userId", "carol"}, {"status", "SENT"}, {"timestamp_update", 5}});
    messages().insertUpdateMessageRecipient(carol, "m1");
    r = messages().insertUpdateMessageRecipient("m1", "bob", {{"userId", "bob"}, {"status", "READ"}});
    EXPECT_EQ(r->status(), "READ");

    auto read = messages().getMessageById("m1");
    ASSERT_EQ(read->recipients()->elements().size(), 2u);
    EXPECT_EQ(read->recipients()->getUserById("bob")->status(), "READ");
    EXPECT_EQ(read->recipients()->getUserById("carol")->status(), "SENT");
    EXPECT_EQ(read->details()->text(), "hello m1");  // the full save kept the rest

    // The recipients-only form replaces them all and touches no other column.
    messages().insertUpdateMessageRecipients("m1", {{"dave", {{"userId", "dave"}, {"status", "RECEIVED"}}}});
    read = messages().getMessageById("m1");
    ASSERT_EQ(read->recipients()->elements().size(), 1u);
    EXPECT_EQ(read->recipients()->getUserById("dave")->status(), "RECEIVED");
    EXPECT_EQ(read->status(), "SENDING");
}

TEST_F(MessagesDBTest, PagesCountsAndLookupsUseIndexes) {
    storeTimes(1, 200);
    std::int64_t before = core->fullScanSteps();
    messages().getNextMessagesForConversation("c1", 100, 20);
    messages().getPreviousMessagesForConversation("c1", 100, 20);
    messages().getMessagesForConversation_ofType("c1", "MEDIA");
    messages().getMessageMaxTimestampForConversation("c1");
    messages().getMessageMinTimestampForConversation("c1");
    messages().getFirstUnreadMessageForConversation("c1");
    messages().getUnreadMessagesNum("c1", 0);
    messages().getUnreadMessagesNumPublic();
    messages().getUnreadMessagesNumPrivate();
    messages().getMessageById("m150");
    EXPECT_EQ(core->fullScanSteps(), before);
    core->fetchAllEntitiesOfType<DB_Messages>();  // the counter does see a scan
    EXPECT_GT(core->fullScanSteps(), before);
}

TEST_F(MessagesDBTest, ARowStartedByARecipientsSaveGetsItsStatusFromTheFirstFullStore) {
    messages().insertUpdateMessageRecipients("early", {{"alice", {{"userId", "alice"}, {"status", "SENT"}}}});
    EXPECT_FALSE(messages().getDBMessageById("early")->status);
    store({.id = "early", .time = 3, .sender = "bob"});
    EXPECT_EQ(messages().getMessageById("early")->status(), "RECEIVED");
    EXPECT_EQ(messages().getUnreadMessagesNum("c1", 0), 1u);
}

// A read is pending until the server takes it: "READ" here while the member's own entry is not. Only others'
// messages of conversations with delivery states count; the acknowledgement clears them and keeps the
// other recipients.
TEST_F(MessagesDBTest, ReadsNotAcknowledgedAreOthersReadMessagesWhoseOwnEntryIsNotRead) {
    struct Case {
        Msg message;
        const char* status;
        const char* ownEntry;  // nullptr: none
        bool pending;
    };
    const Case cases[] = {
        {{.id = "p1", .time = 3}, "READ", "RECEIVED", true},
        {{.id = "p2", .time = 2, .conversationType = "PRIVATE_GROUP"}, "READ", nullptr, true},
        {{.id = "q1", .time = 1}, "RECEIVED", "RECEIVED", false},
        {{.id = "q2", .time = 1}, "READ", "READ", false},
        {{.id = "q3", .time = 1, .sender = "alice"}, "READ", nullptr, false},
        {{.id = "q4", .time = 1, .conversationType = "PUBLIC_GROUP"}, "READ", nullptr, false},
    };
    for (const auto& c : cases) {
        store(c.message);
        messages().insertUpdateMessage_withNewStatus(c.message.id, c.status);
        if (c.ownEntry)
            messages().insertUpdateMessageRecipient(c.message.id, "alice",
                                                    {{"userId", "alice"}, {"status", c.ownEntry}});
        messages().insertUpdateMessageRecipient(c.message.id, "carol", {{"userId", "carol"}, {"status", "PENDING"}});
    }
    std::vector<std::string> pending;
    for (const auto& m : messages().getReadMessagesNotAcknowledged())
        pending.push_back(MyHV_Json::text(m->details()->messageId()));
    EXPECT_EQ(pending, (std::vector<std::string>{"p2", "p1"}));  // oldest first

    messages().setOwnRecipientStatus({"p1", "p2", "unknown"}, "READ");
    EXPECT_TRUE(messages().getReadMessagesNotAcknowledged().empty());
    EXPECT_FALSE(messages().getMessageById("unknown"));
    for (const char* id : {"p1", "p2"}) {
        auto stored = messages().getMessageById(id);
        EXPECT_EQ(stored->recipients()->getUserById("alice")->status(), "READ") << id;
        EXPECT_EQ(stored->recipients()->getUserById("carol")->status(), "PENDING") << id;
        EXPECT_EQ(stored->status(), "READ") << id;
    }
}

}  // namespace

// A gap read from both ends at once: each end narrows it, and ends that meet or cross close it.
TEST_F(MessagesDBTest, AGapWhoseEndsMeetOrCrossCloses) {
    using Edge = MyHV_Messages_DBManager::Edge;
    struct Case {
        Edge lower;
        Edge moved;
        bool fromBelow;
        bool open;
    } cases[] = {
        {{100, "m100"}, {150, "m150"}, false, true},  // the top end moved down, still above the lower one
        {{100, "m100"}, {150, "m150"}, true, true},   // the lower end moved up, still below the top one
        {{100, "m100"}, {100, "m100"}, false, false},  // the top end reached the lower one
        {{100, "m100"}, {200, "m200"}, true, false},   // the lower end reached the top one
        {{100, "m100"}, {250, "m250"}, true, false},   // ... and passed it
        {{100, "m100"}, {90, "m090"}, false, false},   // the top end passed the lower one
        {{100, ""}, {100, "m100"}, false, true},      // an empty lower key starts before every key of its time
        {{100, ""}, {99, "m099"}, false, false},
    };
    for (const auto& c : cases) {
        const auto at = &c - cases;
        const std::string conversation = "c" + std::to_string(at);
        messages().insertMessageGap(conversation, {200, "m200"}, c.lower);
        const auto id = messages().getMessageGaps(conversation).at(0).id;
        messages().narrowMessageGap(id, c.moved, c.fromBelow);
        const auto gaps = messages().getMessageGaps(conversation);
        ASSERT_EQ(gaps.size(), c.open ? 1u : 0u) << "case " << at;
        if (!c.open) continue;
        const auto& kept = c.fromBelow ? gaps[0].lower : gaps[0].upper;
        EXPECT_EQ(std::make_pair(kept.time, kept.key), std::make_pair(c.moved.time, c.moved.key)) << "case " << at;
    }
}
