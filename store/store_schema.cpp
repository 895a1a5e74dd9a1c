/*
 * Creates the store's tables and indexes and upgrades older files one version at a time.
 * migrateStore compares the version kept in the file with the current one and passes each step
 * still due, in order, to runStep, which commits the step and its new version number together. A
 * step that files have already passed is not run on them again, so a change to the schema needs a
 * new step at the end of the list and a higher kStoreSchemaVersion.
 */
#include "store/store_schema.h"

#include <functional>
#include <vector>

#include "store/store_sqlite.h"

namespace pd::store {
namespace {

// Runs one step inside its own transaction together with the version bump, so
// a crash mid-step leaves the file at the previous version, unchanged.
pf::OptError runStep(SqliteDatabase& db, std::int64_t version, const std::function<pf::OptError()>& step) {
    // IMMEDIATE takes the write lock at the start, so another writer makes this line fail and not
    // some statement halfway through the step. SQLite does not nest BEGIN, so a step must not open
    // or commit a transaction itself.
    if (auto err = db.exec("BEGIN IMMEDIATE")) return err;
    pf::OptError err = step();
    if (!err) err = db.exec("PRAGMA user_version = " + std::to_string(version));
    if (!err) err = db.exec("COMMIT");
    if (err) {
        // After some errors, such as a full disk, SQLite may already have rolled back, and a
        // second ROLLBACK would fail. The result of the ROLLBACK is dropped so that the caller
        // gets the error that stopped the step.
        if (db.inTransaction()) db.exec("ROLLBACK");
        return err;
    }
    return std::nullopt;
}

}  // namespace

// Plain CREATE TABLE without IF NOT EXISTS: a second run fails on the first table, so the version
// check in migrateStore is what keeps it to one run per file.
pf::OptError migrateTo1(SqliteDatabase& db) {
    return db.exec(R"sql(
CREATE TABLE DB_Users_Public (
    userId TEXT, ownerId TEXT, status TEXT, json_details TEXT, json_status TEXT, json_counters TEXT,
    firstname TEXT, lastname TEXT, city TEXT, affiliation TEXT, specialization TEXT);
CREATE INDEX DB_Users_Public_key ON DB_Users_Public (userId, ownerId);

CREATE TABLE DB_Users_Private (userId TEXT, json_details TEXT, json_counters TEXT);
CREATE INDEX DB_Users_Private_key ON DB_Users_Private (userId);

CREATE TABLE DB_Users_Private_Conversations (
    userId TEXT, conversationId TEXT, json_details TEXT, timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Users_Private_Conversations_key ON DB_Users_Private_Conversations (userId, conversationId);

CREATE TABLE DB_Users_Private_Posts (
    userId TEXT, postId TEXT, json_details TEXT, timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Users_Private_Posts_key ON DB_Users_Private_Posts (userId, postId);

CREATE TABLE DB_Posts (
    postId TEXT, ownerId TEXT, sectionId TEXT, conversationId TEXT, json_main TEXT, json_details TEXT,
    json_counters TEXT, timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Posts_key ON DB_Posts (postId, ownerId);

CREATE TABLE DB_Sections (sectionId TEXT, json_details TEXT, json_counters TEXT);
CREATE INDEX DB_Sections_key ON DB_Sections (sectionId);

CREATE TABLE DB_Invitations (
    invitationId TEXT, userId TEXT, status TEXT, json_details TEXT, timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Invitations_key ON DB_Invitations (invitationId, userId);

CREATE TABLE DB_Conversations (
    conversationId TEXT, ownerId TEXT, conversation_type TEXT, json_details TEXT, json_counters TEXT,
    json_users TEXT, json_last_message TEXT);
CREATE INDEX DB_Conversations_key ON DB_Conversations (conversationId, ownerId);

CREATE TABLE DB_Messages (
    messageId TEXT, ownerId TEXT, conversationId TEXT, conversation_type TEXT, message_type TEXT, status TEXT,
    json_details TEXT, json_media TEXT, json_recipients TEXT, timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Messages_key ON DB_Messages (messageId, ownerId);

CREATE TABLE DB_Constants (constantId TEXT, json_details TEXT);
CREATE INDEX DB_Constants_key ON DB_Constants (constantId);

CREATE TABLE DB_Media (
    mediaId TEXT, ownerId TEXT, media_type TEXT, data_url TEXT, data_status TEXT, data_size TEXT,
    thumbnail_url TEXT, thumbnail_data_status TEXT, caption TEXT, data BLOB, thumbnail_data BLOB,
    thumbnail_width INTEGER NOT NULL DEFAULT 0, thumbnail_height INTEGER NOT NULL DEFAULT 0,
    timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Media_key ON DB_Media (mediaId, ownerId);
)sql");
}

// In these indexes the columns compared for equality come first and a time, where there is one,
// comes last. For one ownerId and conversationId the entries of DB_Messages_page thus lie in time
// order, and a newest page can be read from the end without sorting.
pf::OptError migrateTo2(SqliteDatabase& db) {
    return db.exec(R"sql(
CREATE INDEX DB_Messages_page ON DB_Messages (ownerId, conversationId, timestamp_creation);
CREATE INDEX DB_Messages_kind ON DB_Messages (ownerId, conversationId, message_type);
CREATE INDEX DB_Messages_unread ON DB_Messages (ownerId, conversationId, status, timestamp_creation);
CREATE INDEX DB_Messages_unread_type ON DB_Messages (ownerId, conversation_type, status);
CREATE INDEX DB_Users_Public_owner ON DB_Users_Public (ownerId, status);
CREATE INDEX DB_Users_Private_Conversations_time ON DB_Users_Private_Conversations (userId, timestamp_update);
CREATE INDEX DB_Users_Private_Posts_time ON DB_Users_Private_Posts (userId, timestamp_update);
CREATE INDEX DB_Posts_section ON DB_Posts (ownerId, sectionId);
CREATE INDEX DB_Posts_time ON DB_Posts (ownerId, timestamp_creation);
CREATE INDEX DB_Invitations_status ON DB_Invitations (userId, status);
CREATE INDEX DB_Invitations_time ON DB_Invitations (userId, timestamp_creation);
CREATE INDEX DB_Conversations_type ON DB_Conversations (ownerId, conversation_type);
)sql");
}

// Rows written before this step read NULL in the new column, which becomes an unset data_file; the
// existing rows are not rewritten.
pf::OptError migrateTo3(SqliteDatabase& db) {
    return db.exec("ALTER TABLE DB_Media ADD COLUMN data_file TEXT;");
}

// The table starts empty, so an upgraded file has no gaps recorded for the conversations it
// already holds.
pf::OptError migrateTo4(SqliteDatabase& db) {
    return db.exec(R"sql(
CREATE TABLE DB_Message_Gaps (
    ownerId TEXT, conversationId TEXT, upper_time INTEGER NOT NULL DEFAULT 0, upper_key TEXT,
    lower_time INTEGER NOT NULL DEFAULT 0, lower_key TEXT);
CREATE INDEX DB_Message_Gaps_key ON DB_Message_Gaps (ownerId, conversationId);
)sql");
}

// SQLite cannot alter an index, so it is dropped and built again under the same name. messageId
// and ownerId stay in front, so lookups by key still use it. The transaction in runStep keeps a
// crash between the two statements from leaving the table without its index.
pf::OptError migrateTo5(SqliteDatabase& db) {
    return db.exec(R"sql(
DROP INDEX DB_Messages_key;
CREATE INDEX DB_Messages_key ON DB_Messages (messageId, ownerId, timestamp_creation);
)sql");
}

pf::OptError migrateTo6(SqliteDatabase& db) {
    return db.exec(R"sql(
DROP INDEX DB_Posts_key;
CREATE INDEX DB_Posts_key ON DB_Posts (postId, ownerId, timestamp_creation);
)sql");
}

// A newly created file reports version 0 and so goes through all the steps.
pf::OptError migrateStore(SqliteDatabase& db) {
    auto version = db.queryInt64("PRAGMA user_version");
    if (!version) return db.lastError();
    if (*version > kStoreSchemaVersion) {
        // The error's code is the file's version number, not an SQLite result code.
        return pf::Error{"MyHV_Store", *version,
                         "store file version " + std::to_string(*version) + " is newer than this app's " +
                             std::to_string(kStoreSchemaVersion)};
    }
    using Step = pf::OptError (*)(SqliteDatabase&);
    // The entry at index i brings a file from version i to i + 1, so order matters. There must be
    // at least kStoreSchemaVersion entries, or the lookup below reads past the end.
    static const std::vector<Step> steps{&migrateTo1, &migrateTo2, &migrateTo3, &migrateTo4, &migrateTo5, &migrateTo6};
    // For a file at version 4, next is 5 and then 6, which picks steps[4] and steps[5]; at version
    // 6 the loop does not run.
    for (std::int64_t next = *version + 1; next <= kStoreSchemaVersion; ++next) {
        Step step = steps[static_cast<std::size_t>(next - 1)];
        // Stops at the first failure. Steps already committed stay, and the next call goes on from
        // the version they reached.
        if (auto err = runStep(db, next, [&] { return step(db); })) return err;
    }
    return std::nullopt;
}

}  // namespace pd::store
