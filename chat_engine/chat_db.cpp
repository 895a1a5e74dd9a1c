/*
 * Stores chat messages and conversations in an SQLite file and rebuilds them as records on
 * reading. The SQL for writing and upgrading sits in one state object, which the public methods
 * reach through a serial queue. Writes are queued and report through an optional completion, while
 * reads either block the caller or hand their rows to a callback. Because tasks run in the order
 * they were queued, a read sees the writes queued before it. Opening a file creates the tables,
 * then upgrades an older layout, then adds the index, and that order matters.
 */
#include "chat_engine/chat_db.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string_view>
#include <variant>

#include "chat_engine/chat_sqlite.h"
#include "chat_engine/chat_util.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/log.h"

namespace chat {

namespace {

// A message is keyed by its conversation and its id: another member can send a message into one
// conversation under the id of a message of another, and neither takes the other's row.
constexpr const char* kMessagesColumnsDefinition =
    "(messageId text, conversationId text, text_body text, "
    "sender text, recipient text, status integer, timestamp real, type text, channel_type text, snapshot text, "
    "media integer, document integer, link integer, primary key (conversationId, messageId))";
// Shares its column list with the rebuild in keyMessagesByConversation, so new and upgraded files
// end up with the same table. An existing messages table is left as it is by "if not exists"; only
// the upgrade changes its key.
const std::string kMessagesTable = std::string("create table if not exists messages ") + kMessagesColumnsDefinition;
// The archived column is absent here: open() adds it in the upgrade step, which a brand new file
// also passes through.
constexpr const char* kConversationsTable =
    "create table if not exists conversations (conversationId text primary key, user text, sender text, "
    "sender_fullname, recipient text, recipient_fullname text, last_message_text text, convers_with text, "
    "convers_with_fullname text, is_new integer, timestamp real, status integer, channel_type text)";
// A conversation's page is read newest first: without this index every page is a scan of all
// messages and a sort.
constexpr const char* kMessagesByConversationIndex =
    "create index if not exists messages_by_conversation_time on messages (conversationId, timestamp)";
// messageFromStatement reads these columns by position, so a change of order here must be made
// there too. The trailing space lets callers append their "where" directly.
constexpr const char* kMessageColumns =
    "select messageId, conversationId, sender, recipient, text_body, status, timestamp, type, channel_type, "
    "snapshot from messages ";
// Read by position in conversationFromStatement, from 0 for conversationId to 13 for archived. It
// can only be prepared once open() has added the archived column.
constexpr const char* kConversationColumns =
    "SELECT conversationId, user, sender, sender_fullname, recipient, recipient_fullname, last_message_text, "
    "convers_with, convers_with_fullname, channel_type, is_new, timestamp, status, archived FROM conversations ";
// 1: conversations.archived; 2: messages keyed by conversation and id.
constexpr int kSchemaVersion = 2;

// Builds a message from a row of kMessageColumns. Fields without a column of their own (subtype,
// full names, language, attributes, metadata) come out of the snapshot JSON.
ChatMessage messageFromStatement(sqlite3_stmt* st) {
    ChatMessage m;
    m.messageId = columnText(st, 0);
    m.storedConversationId = columnText(st, 1);
    m.sender = columnText(st, 2);
    m.recipient = columnText(st, 3);
    m.text = columnText(st, 4);
    m.status = sqlite3_column_int(st, 5);
    m.date = sqlite3_column_double(st, 6);
    m.mtype = columnText(st, 7);
    m.channel_type = columnText(st, 8);
    // Clears whatever a new message starts with, so a row whose snapshot has no metadata yields a
    // message without any.
    m.metadata.reset();
    if (auto snap = columnText(st, 9)) {
        // Parsing is asked not to throw: text that is not valid JSON, or not an object, fails the
        // check below and the message still loads from its plain columns.
        pf::Json d = pf::Json::parse(*snap, nullptr, false);
        if (d.is_object()) {
            auto s = [&](const char* k) { return textAt(d, k); };
            m.subtype = s("subtype");
            m.senderFullname = s("sender_fullname");
            m.recipientFullName = s("recipient_fullname");
            m.lang = s("language");
            if (d.contains("attributes")) m.attributes = d["attributes"];
            if (d.contains("metadata")) m.metadata = ChatMessageMetadata::fromDictionary(d["metadata"]);
        }
    }
    // Set for each message read from the store, not taken from a column. It is unrelated to the
    // archived flag of a conversation, which is a stored value.
    m.archived = true;
    return m;
}

// Builds a conversation from a row of kConversationColumns. SQLite reads a NULL integer as 0, so a
// row that predates the archived column comes back as not archived.
ChatConversation conversationFromStatement(sqlite3_stmt* st) {
    ChatConversation c;
    c.conversationId = columnText(st, 0);
    c.user = columnText(st, 1);
    c.sender = columnText(st, 2);
    c.senderFullname = columnText(st, 3);
    c.recipient = columnText(st, 4);
    c.recipientFullname = columnText(st, 5);
    c.last_message_text = columnText(st, 6);
    c.conversWith = columnText(st, 7);
    c.conversWith_fullname = columnText(st, 8);
    c.channel_type = columnText(st, 9);
    c.is_new = sqlite3_column_int(st, 10) != 0;
    c.date = sqlite3_column_double(st, 11);
    c.status = sqlite3_column_int(st, 12);
    c.archived = sqlite3_column_int(st, 13) != 0;
    return c;
}

}  // namespace

// The connection plus the statements that need more than one step. Queued tasks hold it by shared
// pointer, so it lives until the last of them has finished.
struct ChatDB::State : SqliteConnection {
    // Looks for the pair, not the id alone: the same id in another conversation does not count as
    // present.
    bool hasMessage(const std::string& cid, const std::string& id) {
        bool found = false;
        run("select 1 from messages where conversationId = ? and messageId = ?", {cid, id},
            [&](sqlite3_stmt*) { found = true; });
        return found;
    }

    // Returns true only when a row was written. A message already stored gives false just as a
    // missing id or a failed insert does, and the stored row keeps its old values.
    bool insertMessageIfNotExists(const ChatMessage& m) {
        auto cid = m.conversationId();
        if (!cid) {
            pf::logLine("ERROR: CAN'T INSERT A MESSAGE WITHOUT A CONVERSATION ID. MESSAGE ID: " +
                        m.messageId.value_or("") + " MESSAGE TEXT: " + m.text.value_or(""));
            return false;
        }
        if (!m.messageId) {
            pf::logLine("ERROR: CAN'T INSERT A MESSAGE WITHOUT THE ID. MESSAGE ID:  MESSAGE TEXT: " +
                        m.text.value_or("") + " MESSAGE CONVID: " + *cid);
            return false;
        }
        if (hasMessage(*cid, *m.messageId)) {
            pf::logLine("Present. Not inserting.");
            return false;
        }
        // Leaves media, document and link NULL. The values must follow the order of the column
        // list, since they are bound by position.
        return run("insert into messages (messageId, conversationId, sender, recipient, text_body, status, "
                   "timestamp, type, channel_type, snapshot) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {*m.messageId, *cid, opt(m.sender), opt(m.recipient), opt(m.text),
                    static_cast<std::int64_t>(m.status), m.date, opt(m.mtype), opt(m.channel_type),
                    m.snapshotAsJSONString()});
    }

    // Looks the row up first, then updates or inserts. Both steps belong to one queued task, so no
    // other task can add or delete the row in between.
    bool insertOrUpdateConversation(const ChatConversation& c) {
        if (!c.conversationId) return false;
        bool exists = false;
        run("select 1 from conversations where conversationId = ?", {*c.conversationId},
            [&](sqlite3_stmt*) { exists = true; });
        auto b = [](bool v) { return static_cast<std::int64_t>(v ? 1 : 0); };
        // An update keeps user, convers_with and channel_type as first inserted; passing other
        // values for them in a later call has no effect.
        if (exists) {
            return run(
                "UPDATE conversations SET sender = ?, sender_fullname = ?, recipient = ?, "
                "recipient_fullname = ?, convers_with_fullname = ?, last_message_text = ?, "
                "is_new = ?, timestamp = ?, status = ?, archived = ? WHERE conversationId = ?",
                {opt(c.sender), opt(c.senderFullname), opt(c.recipient), opt(c.recipientFullname),
                 opt(c.conversWith_fullname), opt(c.last_message_text), b(c.is_new), c.date,
                 static_cast<std::int64_t>(c.status), b(c.archived), *c.conversationId});
        }
        return run(
            "insert into conversations (conversationId, user, sender, sender_fullname, "
            "recipient, recipient_fullname, last_message_text, convers_with, "
            "convers_with_fullname, is_new, timestamp, status, channel_type, archived) "
            "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {*c.conversationId, opt(c.user), opt(c.sender), opt(c.senderFullname), opt(c.recipient),
             opt(c.recipientFullname), opt(c.last_message_text), opt(c.conversWith), opt(c.conversWith_fullname),
             b(c.is_new), c.date, static_cast<std::int64_t>(c.status), opt(c.channel_type), b(c.archived)});
    }

    // A file whose messages are keyed by id alone gets them keyed by conversation and id, every row kept.
    bool keyMessagesByConversation() {
        bool keyed = false;
        // pk is a column's place in the primary key, counting from 1, and 0 for a column outside
        // it. A table just created by open() already has conversationId in its key, so nothing is
        // copied.
        run("select 1 from pragma_table_info('messages') where name = 'conversationId' and pk > 0", {},
            [&](sqlite3_stmt*) { keyed = true; });
        if (keyed) return true;
        // Named on both sides of the copy, so it does not depend on the column order of the old
        // table.
        const std::string columns =
            "messageId, conversationId, text_body, sender, recipient, status, timestamp, type, channel_type, "
            "snapshot, media, document, link";
        // SQLite cannot change a primary key in place, hence the new table, copy, drop and rename.
        // The chain stops at the first failure, and the rollback then brings back the old table
        // with its rows. Dropping the old table also drops its indexes.
        bool ok = exec("BEGIN") &&
                  exec((std::string("create table messages_keyed ") + kMessagesColumnsDefinition).c_str()) &&
                  exec(("insert into messages_keyed (" + columns + ") select " + columns + " from messages").c_str()) &&
                  exec("drop table messages") && exec("alter table messages_keyed rename to messages");
        if (!ok) {
            exec("ROLLBACK");
            pf::logLine("Failed to key table messages by conversation");
            return false;
        }
        return exec("COMMIT");
    }

    // Returns false with the connection closed when the tables cannot be created or the messages
    // cannot be rekeyed.
    bool open(const std::string& file) {
        if (!openFile(file, "chat")) return false;
        // A file left without tables by an interrupted creation repairs itself here.
        bool ok = exec(kMessagesTable.c_str()) && exec(kConversationsTable);
        if (!ok) {
            close();
            return false;
        }
        // A new SQLite file reports version 0, so it takes the upgrade path too: it gains
        // archived, is found already keyed, and is marked 2. A file at version 1 that has archived
        // only gets its messages rekeyed.
        int version = 0;
        run("PRAGMA user_version", {}, [&](sqlite3_stmt* st) { version = sqlite3_column_int(st, 0); });
        if (version < kSchemaVersion) {
            pf::logLine("Upgrading schema");
            // Adding a column that exists is an error in SQLite, and an earlier upgrade may have
            // added it and then stopped at the rekeying, so the table itself is asked rather than
            // the version.
            bool has = false;
            run("select 1 from pragma_table_info('conversations') where name = 'archived'", {},
                [&](sqlite3_stmt*) { has = true; });
            if (!has && !exec("alter table conversations add column archived integer")) {
                pf::logLine("Failed to alter table conversations");
            }
            if (version < 2 && !keyMessagesByConversation()) {
                close();
                return false;
            }
            exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        }
        // At every open, so files made before the index (or that lost it) get it, keeping their rows;
        // a failure leaves a slower store, not a broken one.
        if (!exec(kMessagesByConversationIndex)) pf::logLine("Failed to index table messages");
        return true;
    }
};

ChatDB::ChatDB() : state_(std::make_shared<State>()), queue_(pf::makeSerialQueue("db.chat.sqlite")) {}

// Waits for the tasks already queued, so pending writes reach the file before it is closed.
ChatDB::~ChatDB() {
    auto s = state_;
    queue_->sync([s] { s->close(); });
}

bool ChatDB::createDBWithName(const std::string& userId, const std::string& folder) {
    return openMemberFile(*queue_, *state_, userId, folder, "_chat.db");
}

void ChatDB::close() {
    queue_->sync([s = state_] { s->close(); });
}

// The local can be captured by reference because sync returns only after the lambda has run.
std::string ChatDB::databasePath() const {
    std::string p;
    queue_->sync([&] { p = state_->path; });
    return p;
}

namespace {
// Completions are optional. They run inside the queued task, so a slow one holds up the tasks
// behind it.
void finish(const ChatDB::Done& done, bool ok) {
    if (done) done(ok);
}
}  // namespace

void ChatDB::insertMessageIfNotExists(const ChatMessage& message, Done done) {
    queue_->async([s = state_, message, done] { finish(done, s->insertMessageIfNotExists(message)); });
}

void ChatDB::insertMessages(std::vector<ChatMessage> messages, Done done) {
    // Shared, not copied: the task may be copied on its way to the queue.
    auto batch = std::make_shared<const std::vector<ChatMessage>>(std::move(messages));
    // One transaction covers the batch, sparing a commit per message. Without an open database it
    // reports false at once.
    queue_->async([s = state_, batch, done] {
        if (!s->db) return finish(done, false);
        s->exec("BEGIN");
        bool ok = true;
        // The insert stands left of && so that it runs even after an earlier false. With three
        // messages of which the second is already stored, the first and third are still inserted
        // and committed, and the completion gets false.
        for (const auto& m : *batch) ok = s->insertMessageIfNotExists(m) && ok;
        finish(done, s->exec("COMMIT") && ok);
    });
}

// A message that is not stored is not created: an UPDATE matching no row changes nothing and is no
// error to SQLite.
void ChatDB::updateMessageStatus(const std::string& cid, const std::string& id, std::int32_t status, Done done) {
    queue_->async([s = state_, cid, id, status, done] {
        finish(done, s->run("UPDATE messages SET status = ? WHERE conversationId = ? and messageId = ?",
                            {static_cast<std::int64_t>(status), cid, id}));
    });
}

// The timestamp is also the sort key of conversationPageQuery, so a new date can move the message
// to another place in its conversation's pages.
void ChatDB::updateMessageStatusAndDate(const std::string& cid, const std::string& id, std::int32_t status,
                                        double date, Done done) {
    queue_->async([s = state_, cid, id, status, date, done] {
        finish(done, s->run("UPDATE messages SET status = ?, timestamp = ? WHERE conversationId = ? and messageId = ?",
                            {static_cast<std::int64_t>(status), date, cid, id}));
    });
}

// The snapshot is replaced whole, not merged. Fields that messageFromStatement takes from it are
// lost on the next read if snapshotJSON leaves them out. The timestamp stays.
void ChatDB::updateMessage(const std::string& cid, const std::string& id, std::int32_t status,
                           const std::string& text, const std::string& snapshotJSON, Done done) {
    queue_->async([s = state_, cid, id, status, text, snapshotJSON, done] {
        finish(done, s->run("UPDATE messages SET status = ?, snapshot = ?, text_body = ? WHERE conversationId = ? and "
                            "messageId = ?",
                            {static_cast<std::int64_t>(status), snapshotJSON, text, cid, id}));
    });
}

// The pair is the primary key, so at most one row matches; the callback gets an empty optional
// when none does.
void ChatDB::getMessageById(const std::string& cid, const std::string& id, MessageDone done) {
    queue_->async([s = state_, cid, id, done] {
        std::optional<ChatMessage> row;
        s->run((std::string(kMessageColumns) + "where conversationId = ? and messageId = ?").c_str(), {cid, id},
               [&](sqlite3_stmt* st) { row = messageFromStatement(st); });
        if (done) done(std::move(row));
    });
}

// Deletes messages only. The conversation's own row stays until removeConversation, which in turn
// leaves the messages alone.
void ChatDB::removeAllMessagesForConversation(const std::string& cid, Done done) {
    queue_->async(
        [s = state_, cid, done] { finish(done, s->run("DELETE FROM messages WHERE conversationId = ?", {cid})); });
}

void ChatDB::insertOrUpdateConversation(const ChatConversation& c, Done done) {
    queue_->async([s = state_, c, done] { finish(done, s->insertOrUpdateConversation(c)); });
}

// Makes a conversation active without overwriting one that already is. An active row is left
// untouched and reported as success; an archived or absent one is written from c with archived
// off.
void ChatDB::reactivateConversation(const ChatConversation& c, Done done) {
    queue_->async([s = state_, c, done] {
        std::optional<bool> archived;
        if (c.conversationId)
            s->run("select ifnull(archived, 0) from conversations where conversationId = ?", {*c.conversationId},
                   [&](sqlite3_stmt* st) { archived = sqlite3_column_int(st, 0) != 0; });
        // An empty optional does not equal false, so an absent row goes on to the write below. So
        // does a conversation without an id, which insertOrUpdateConversation then refuses.
        if (archived == false) return finish(done, true);
        ChatConversation active = c;
        active.archived = false;
        finish(done, s->insertOrUpdateConversation(active));
    });
}

// Deletes only while the row's flag matches the list the caller means. If the conversation has
// since been archived, a call with archived false finds no match and the row survives. NULL counts
// as not archived.
void ChatDB::removeConversation(const std::string& cid, bool archived, Done done) {
    queue_->async([s = state_, cid, archived, done] {
        finish(done, s->run("DELETE FROM conversations WHERE conversationId = ? and ifnull(archived, 0) = ?",
                            {cid, static_cast<std::int64_t>(archived ? 1 : 0)}));
    });
}


// The static string keeps the returned pointer valid for later callers. Among equal timestamps the
// higher rowid comes first, which gives pages a fixed order. The limit is bound before the offset:
// count 10 and start 20 give the 21st to 30th newest messages.
const char* ChatDB::conversationPageQuery() {
    static const std::string query =
        std::string(kMessageColumns) + "WHERE conversationId = ? order by timestamp desc, rowid desc limit ? offset ?";
    return query.c_str();
}

std::vector<ChatMessage> ChatDB::getAllMessagesForConversation(const std::string& cid, int start, int count) {
    // Called on the caller's thread before the blocking read starts; the callback overloads do not
    // call it.
    if (onWaitingRead) onWaitingRead();
    return readRows<ChatMessage>(*queue_, *state_, conversationPageQuery(),
                                 {cid, static_cast<std::int64_t>(count), static_cast<std::int64_t>(start)},
                                 messageFromStatement);
}

// Searches across conversations. An id is unique only within its conversation, so use the overload
// that takes cid when the conversation is known.
std::optional<ChatMessage> ChatDB::getMessageById(const std::string& id) {
    if (onWaitingRead) onWaitingRead();
    return last(readRows<ChatMessage>(*queue_, *state_, std::string(kMessageColumns) + "where messageId = ?", {id},
                                      messageFromStatement));
}

// The same page as the blocking overload, but the rows are handed over inside the queued task and
// the caller does not wait.
void ChatDB::getAllMessagesForConversation(const std::string& cid, int start, int count, MessagesDone done) {
    queue_->async([s = state_, cid, start, count, done] {
        std::vector<ChatMessage> rows;
        s->run(conversationPageQuery(), {cid, static_cast<std::int64_t>(count), static_cast<std::int64_t>(start)},
               [&](sqlite3_stmt* st) { rows.push_back(messageFromStatement(st)); });
        if (done) done(std::move(rows));
    });
}

void ChatDB::getMessageById(const std::string& id, MessageDone done) {
    queue_->async([s = state_, id, done] {
        std::optional<ChatMessage> row;
        // Each match overwrites the one before, so with the same id in several conversations a
        // single row is delivered, and no order is set to say which.
        s->run((std::string(kMessageColumns) + "where messageId = ?").c_str(), {id},
               [&](sqlite3_stmt* st) { row = messageFromStatement(st); });
        if (done) done(std::move(row));
    });
}

std::vector<ChatConversation> ChatDB::getAllConversationsForUser(const std::string& uid, bool archived, int limit) {
    std::string sql = std::string(kConversationColumns) + "WHERE user = ? and archived = ? order by timestamp desc";
    std::vector<Value> values{uid, static_cast<std::int64_t>(archived ? 1 : 0)};
    // A limit of 0 means no limit. The placeholder and its value must be added together, or the
    // bound values no longer fit the statement.
    if (limit != 0) {
        sql += " limit ?";
        values.emplace_back(static_cast<std::int64_t>(limit));
    }
    return readRows<ChatConversation>(*queue_, *state_, sql, values, conversationFromStatement);
}

// Takes no account of user or archived flag, unlike getAllConversationsForUser.
std::vector<ChatConversation> ChatDB::getAllConversations() {
    return readRows<ChatConversation>(*queue_, *state_, std::string(kConversationColumns) + "order by timestamp desc", {},
                                      conversationFromStatement);
}

std::optional<ChatConversation> ChatDB::getConversationById(const std::string& cid) {
    return last(readRows<ChatConversation>(*queue_, *state_, std::string(kConversationColumns) +
                                           "where conversationId = ?", {cid}, conversationFromStatement));
}

// An empty task run synchronously: by the time it has had its turn, the writes queued before it
// are done.
void ChatDB::waitForWrites() {
    queue_->sync([] {});
}

}  // namespace chat
