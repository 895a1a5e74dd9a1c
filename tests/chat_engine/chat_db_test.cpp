#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "chat_engine/chat_contacts_db.h"
#include "chat_engine/chat_db.h"
#include "chat_engine/chat_groups_db.h"
#include "support/test_support.h"

namespace {

// The tables as a file of schema version 1 holds them (messages keyed by id alone).
constexpr const char* kVersion1Tables =
    "create table messages (messageId text primary key, conversationId text, text_body text, sender text, "
    "recipient text, status integer, timestamp real, type text, channel_type text, snapshot text, "
    "media integer, document integer, link integer);"
    "create table conversations (conversationId text primary key, user text, sender text, sender_fullname, "
    "recipient text, recipient_fullname text, last_message_text text, convers_with text, "
    "convers_with_fullname text, is_new integer, timestamp real, status integer, channel_type text, "
    "archived integer);";

chat::ChatMessage message(const std::string& id, const std::string& cid, double date, int status = 100) {
    chat::ChatMessage m;
    m.messageId = id;
    m.storedConversationId = cid;
    m.sender = "a";
    m.recipient = cid;
    m.text = "text " + id;
    m.date = date;
    m.status = status;
    m.mtype = "text";
    m.channel_type = "direct";
    m.senderFullname = "Alice";
    return m;
}

int scalar(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

class ChatDBTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    chat::ChatDB db;
};

#ifdef F_OFD_GETLK
// Whether another process would find the file in use: some lock on it conflicts with a write lock. (An open
// file description's lock meets this process's own record locks too.) Closing the probe drops them, so ask once.
bool heldLocked(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// An open member store keeps SQLite's lock on its file. Without it, a SQLite user in another process (a
// shell, a backup) takes the file for unused, checkpoints it and removes its write-ahead log, and every
// write the engine makes afterwards goes to a removed file and is lost when the app ends.
TEST_F(ChatDBTest, AnOpenStoreKeepsItsFileLockedAgainstOtherProcesses) {
    chat::ChatGroupsDB groups;
    chat::ChatContactsDB contacts;
    const struct {
        const char* suffix;
        std::function<bool()> open;
    } stores[] = {
        {"_chat.db", [&] { return db.createDBWithName("alice", dir.path()); }},
        {"_groups.db", [&] { return groups.createDBWithName("alice", dir.path()); }},
        {"_contacts.db", [&] { return contacts.createDBWithName("alice", dir.path()); }},
    };
    // Made on a first start, opened again on the next (the files are there).
    for (const auto& store : stores) ASSERT_TRUE(store.open()) << store.suffix;
    for (const auto& store : stores) {
        ASSERT_TRUE(store.open()) << store.suffix;
        EXPECT_TRUE(heldLocked(dir.file(std::string("alice") + store.suffix))) << store.suffix;
    }
}
#endif

TEST_F(ChatDBTest, RefusesMemberIdsThatAreNotFileNames) {
    for (const char* id : {"../evil", "a/b", "..", "", "a\nb"}) EXPECT_FALSE(db.createDBWithName(id, dir.path())) << id;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(db.createDBWithName("alice", dir.path()));
    EXPECT_EQ(db.databasePath(), dir.file("alice_chat.db"));
}

TEST_F(ChatDBTest, RepairsFileWithoutTablesAndUpgradesOnce) {
    // A file left empty by an interrupted creation.
    { std::ofstream touch(dir.file("bob_chat.db")); }
    testing_support::LogCapture log;
    ASSERT_TRUE(db.createDBWithName("bob", dir.path()));
    EXPECT_TRUE(db.getAllConversationsForUser("bob", false, 0).empty());
    db.close();
    EXPECT_EQ(scalar(dir.file("bob_chat.db"), "PRAGMA user_version"), 2);
    EXPECT_EQ(scalar(dir.file("bob_chat.db"),
                     "select count(*) from pragma_table_info('conversations') where name = 'archived'"),
              1);
    testing_support::LogCapture again;
    ASSERT_TRUE(db.createDBWithName("bob", dir.path()));
    EXPECT_FALSE(again.contains("Upgrading schema"));
    EXPECT_FALSE(again.contains("error"));
}

TEST_F(ChatDBTest, IdsAreBoundNotSpliced) {
    ASSERT_TRUE(db.createDBWithName("alice", dir.path()));
    // Ids that would break or widen a spliced statement.
    for (const char* id : {"messageId", "x\" or \"1\"=\"1", "50%", "conversationId"}) {
        db.insertMessageIfNotExists(message(id, id, 1));
    }
    db.insertMessageIfNotExists(message("plain", "other", 2));
    EXPECT_FALSE(db.getMessageById("\" or \"\"=\""));
    auto byColumnName = db.getMessageById("messageId");
    ASSERT_TRUE(byColumnName);
    EXPECT_EQ(byColumnName->text, "text messageId");
    EXPECT_EQ(db.getAllMessagesForConversation("conversationId", 0, -1).size(), 1u);
    EXPECT_EQ(db.getAllMessagesForConversation("x\" or \"1\"=\"1", 0, -1).size(), 1u);
    EXPECT_EQ(db.getAllMessagesForConversation("%", 0, -1).size(), 0u);

    db.updateMessageStatus("messageId", "messageId", 250);
    EXPECT_EQ(db.getMessageById("plain")->status, 100);
    EXPECT_EQ(db.getMessageById("messageId")->status, 250);
    db.removeAllMessagesForConversation("conversationId");
    EXPECT_TRUE(db.getMessageById("plain"));
    EXPECT_FALSE(db.getMessageById("conversationId"));
}

TEST_F(ChatDBTest, MessagesRoundTripNewestFirstWithoutDuplicates) {
    ASSERT_TRUE(db.createDBWithName("alice", dir.path()));
    for (int i = 0; i < 100; ++i) db.insertMessageIfNotExists(message("m" + std::to_string(i), "bob", 1000 + i));
    testing_support::LogCapture log;
    bool second = true;
    db.insertMessageIfNotExists(message("m5", "bob", 5), [&](bool ok) { second = ok; });
    auto last = db.getAllMessagesForConversation("bob", 0, 40);
    ASSERT_EQ(last.size(), 40u);
    EXPECT_EQ(last.front().messageId, "m99");
    EXPECT_EQ(last.back().messageId, "m60");
    EXPECT_TRUE(last.front().archived);
    EXPECT_EQ(last.front().senderFullname, "Alice");
    EXPECT_FALSE(second);
    EXPECT_TRUE(log.contains("Present. Not inserting."));

    auto noConversation = message("n1", "", 1);
    noConversation.storedConversationId.reset();
    noConversation.recipient = "carol";
    db.insertMessageIfNotExists(noConversation);
    EXPECT_EQ(db.getMessageById("n1")->storedConversationId, "carol");
}

// Another member sends a message into a conversation she shares with the reader under the id of a message
// the reader holds in another (she sees its id in a group they are both in): each conversation keeps its own
// message, whichever arrives first, and a status or an edit for one reaches that one only. A file whose
// messages were keyed by id alone keeps its rows.
TEST_F(ChatDBTest, AMessageIdOfAnotherConversationTakesNoRowOfIt) {
    for (bool forgedFirst : {true, false}) {
        chat::ChatDB store;
        const std::string member = forgedFirst ? "anna" : "anne";
        ASSERT_TRUE(store.createDBWithName(member, dir.path()));
        auto real = message("k1", "bruno", 10);
        real.sender = "bruno";
        real.text = "Yes, I will bring the probe";
        auto forged = message("k1", "-Ngroup", 20);
        forged.sender = "mallory";
        forged.text = "FORGED";
        for (const auto& m : forgedFirst ? std::vector{forged, real} : std::vector{real, forged})
            store.insertMessageIfNotExists(m);
        auto thread = store.getAllMessagesForConversation("bruno", 0, -1);
        ASSERT_EQ(thread.size(), 1u) << forgedFirst;
        EXPECT_EQ(thread[0].sender, "bruno");
        EXPECT_EQ(thread[0].text, "Yes, I will bring the probe");
        ASSERT_EQ(store.getAllMessagesForConversation("-Ngroup", 0, -1).size(), 1u);

        store.updateMessageStatusAndDate("-Ngroup", "k1", 300, 30);
        store.updateMessage("-Ngroup", "k1", 300, "FORGED again", "{}");
        std::promise<std::optional<chat::ChatMessage>> read;
        store.getMessageById("bruno", "k1", [&](std::optional<chat::ChatMessage> row) { read.set_value(row); });
        auto row = read.get_future().get();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, 100);
        EXPECT_EQ(row->date, 10);
        EXPECT_EQ(row->text, "Yes, I will bring the probe");
        store.close();
    }

    const std::string file = dir.file("old_chat.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        const std::string sql = std::string(kVersion1Tables) +
            "insert into messages (messageId, conversationId, text_body, status, timestamp, type) values "
            "('k1', 'bruno', 'kept', 200, 5, 'text');"
            "PRAGMA user_version = 1;";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    ASSERT_TRUE(db.createDBWithName("old", dir.path()));
    db.insertMessageIfNotExists(message("k1", "-Ngroup", 20));
    auto kept = db.getAllMessagesForConversation("bruno", 0, -1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "kept");
    EXPECT_EQ(kept[0].status, 200);
    EXPECT_EQ(db.getAllMessagesForConversation("-Ngroup", 0, -1).size(), 1u);
    db.close();
    EXPECT_EQ(scalar(file, "PRAGMA user_version"), 2);
}

TEST_F(ChatDBTest, ConversationsActiveAndArchived) {
    ASSERT_TRUE(db.createDBWithName("alice", dir.path()));
    chat::ChatConversation c;
    c.conversationId = "bob";
    c.user = "alice";
    c.conversWith = "bob";
    c.channel_type = "direct";
    c.last_message_text = "hi";
    c.date = 10;
    c.status = 2;
    db.insertOrUpdateConversation(c);
    c.archived = true;
    c.user = "mallory";  // an update never changes the owner
    c.last_message_text = "bye";
    db.insertOrUpdateConversation(c);
    EXPECT_TRUE(db.getAllConversationsForUser("alice", false, 0).empty());
    auto archived = db.getAllConversationsForUser("alice", true, 1);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].last_message_text, "bye");
    EXPECT_TRUE(db.getAllConversationsForUser("\" or \"\"=\"", true, 0).empty());
}

// The query plan of the page statement, one line per step.
std::string pagePlan(const std::string& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string plan;
    std::string sql = std::string("EXPLAIN QUERY PLAN ") + chat::ChatDB::conversationPageQuery();
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return plan;
}

TEST_F(ChatDBTest, AnOldFileGetsTheConversationIndexAndKeepsItsRowsAndPagesUseIt) {
    // A file written before the index: the tables as they were made, 300 rows over three conversations.
    const std::string file = dir.file("carol_chat.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        std::string sql = std::string(kVersion1Tables) +
            "PRAGMA user_version = 1; BEGIN;";
        for (int i = 0; i < 300; ++i) {
            sql += "insert into messages (messageId, conversationId, text_body, status, timestamp, type) values ('m" +
                   std::to_string(i) + "', '" + (i % 3 == 0 ? "bob" : i % 3 == 1 ? "dan" : "eve") + "', 'old " +
                   std::to_string(i) + "', 100, " + std::to_string(1000 + i) + ", 'text');";
        }
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    ASSERT_EQ(scalar(file, "select count(*) from sqlite_master where type = 'index' and tbl_name = 'messages' "
                           "and sql is not null"),
              0);
    EXPECT_NE(pagePlan(file).find("SCAN"), std::string::npos) << pagePlan(file);

    ASSERT_TRUE(db.createDBWithName("carol", dir.path()));
    auto page = db.getAllMessagesForConversation("bob", 0, 40);
    ASSERT_EQ(page.size(), 40u);
    EXPECT_EQ(page.front().messageId, "m297");
    EXPECT_EQ(page.front().text, "old 297");
    EXPECT_EQ(page.back().messageId, "m180");
    db.close();

    EXPECT_EQ(scalar(file, "select count(*) from messages"), 300);
    EXPECT_EQ(scalar(file, "select count(*) from sqlite_master where type = 'index' and tbl_name = 'messages' "
                           "and sql is not null"),
              1);
    // The page is a search of the index in its order: no scan of the table, no sort.
    std::string plan = pagePlan(file);
    EXPECT_NE(plan.find("USING INDEX messages_by_conversation_time"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

    // A new file has it from the start.
    ASSERT_TRUE(db.createDBWithName("dora", dir.path()));
    db.close();
    EXPECT_NE(pagePlan(dir.file("dora_chat.db")).find("USING INDEX messages_by_conversation_time"), std::string::npos);
}

}  // namespace
