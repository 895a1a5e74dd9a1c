/*
 * Maps plain C++ structs onto SQLite tables. Each struct pairs its fields with a compile-time
 * array of column names and member pointers, so a template written once can take the table from
 * entityName, walk columns and reach each field through its pointer. A field, its entry in columns
 * and its column in store_schema.cpp have to change together, and an existing store file gains a
 * new column only through a new migration step.
 */
#pragma once
// The rows of the local store. Each row type knows its table and its
// columns; the generic fetch and write operations of MyHV_CoreDataManager work
// on any of them. A row with rowId 0 is new and not yet written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pd::store {

using Text = std::optional<std::string>;
using Blob = std::optional<std::vector<std::uint8_t>>;

// Ties one SQL column name to the field that holds it. The row type is a parameter because a
// member pointer belongs to its class, so entries of two row types cannot be mixed in one array.
template <class Row>
struct ColumnDef {
    const char* name;
    // The alternative in use tells the column's kind: index 0 is text, 1 an integer, 2 bytes. A
    // field of another type, such as bool, does not compile in a columns array until an
    // alternative is added here.
    std::variant<Text Row::*, std::int64_t Row::*, Blob Row::*> member;
};

}  // namespace pd::store

// The structs stand outside pd::store, so the aliases spare their fields the prefix. The table
// name is the struct's name turned into text (DB_Posts gives "DB_Posts"), so renaming a struct
// also changes the table it refers to. The last line has no semicolon because the place of use
// supplies it.
#define PD_STORE_ROW_BASE(NAME)                                   \
    static constexpr const char* entityName = #NAME;             \
    std::int64_t rowId = 0;                                       \
    using Text = pd::store::Text;                                 \
    using Blob = pd::store::Blob;                                 \
    using Column = pd::store::ColumnDef<NAME>

// Found by userId together with ownerId, so one user can have a row under several owners. The
// index on that pair is not unique: the table accepts a second row with the same pair, and
// avoiding one is up to the writer.
struct DB_Users_Public {
    PD_STORE_ROW_BASE(DB_Users_Public);
    // An unset text stands for NULL and differs from an empty string. A NULL key is matched with
    // IS, as rowsWithKeys does for the owner, since = does not match NULL.
    Text userId, ownerId, status, json_details, json_status, json_counters, firstname, lastname, city, affiliation,
        specialization;
    // The size is written by hand and has to equal the number of entries. One entry too many does
    // not compile, but a size left too large does, and fills the end with entries whose name is
    // null. The fields are declared above because this initialiser can only name members already
    // declared.
    static constexpr std::array<Column, 11> columns{{
        {"userId", &DB_Users_Public::userId},
        {"ownerId", &DB_Users_Public::ownerId},
        {"status", &DB_Users_Public::status},
        {"json_details", &DB_Users_Public::json_details},
        {"json_status", &DB_Users_Public::json_status},
        {"json_counters", &DB_Users_Public::json_counters},
        {"firstname", &DB_Users_Public::firstname},
        {"lastname", &DB_Users_Public::lastname},
        {"city", &DB_Users_Public::city},
        {"affiliation", &DB_Users_Public::affiliation},
        {"specialization", &DB_Users_Public::specialization},
    }};
};

// Keyed by userId alone. There is no ownerId column, so rowsWithKeys, which filters on one, does
// not fit this type.
struct DB_Users_Private {
    PD_STORE_ROW_BASE(DB_Users_Private);
    Text userId, json_details, json_counters;
    static constexpr std::array<Column, 3> columns{{
        {"userId", &DB_Users_Private::userId},
        {"json_details", &DB_Users_Private::json_details},
        {"json_counters", &DB_Users_Private::json_counters},
    }};
};

struct DB_Users_Private_Conversations {
    PD_STORE_ROW_BASE(DB_Users_Private_Conversations);
    Text userId, conversationId, json_details;
    // A plain integer rather than an optional, because the table declares the column NOT NULL
    // DEFAULT 0; 0 therefore also stands for "no time set".
    std::int64_t timestamp_update = 0;
    static constexpr std::array<Column, 4> columns{{
        {"userId", &DB_Users_Private_Conversations::userId},
        {"conversationId", &DB_Users_Private_Conversations::conversationId},
        {"json_details", &DB_Users_Private_Conversations::json_details},
        {"timestamp_update", &DB_Users_Private_Conversations::timestamp_update},
    }};
};

// Same shape as DB_Users_Private_Conversations, with a post in place of the conversation; both
// have an index on userId and timestamp_update for reading one user's rows in time order.
struct DB_Users_Private_Posts {
    PD_STORE_ROW_BASE(DB_Users_Private_Posts);
    Text userId, postId, json_details;
    std::int64_t timestamp_update = 0;
    static constexpr std::array<Column, 4> columns{{
        {"userId", &DB_Users_Private_Posts::userId},
        {"postId", &DB_Users_Private_Posts::postId},
        {"json_details", &DB_Users_Private_Posts::json_details},
        {"timestamp_update", &DB_Users_Private_Posts::timestamp_update},
    }};
};

struct DB_Posts {
    PD_STORE_ROW_BASE(DB_Posts);
    Text postId, ownerId, sectionId, conversationId, json_main, json_details, json_counters;
    std::int64_t timestamp_creation = 0;
    static constexpr std::array<Column, 8> columns{{
        {"postId", &DB_Posts::postId},
        {"ownerId", &DB_Posts::ownerId},
        {"sectionId", &DB_Posts::sectionId},
        {"conversationId", &DB_Posts::conversationId},
        {"json_main", &DB_Posts::json_main},
        {"json_details", &DB_Posts::json_details},
        {"json_counters", &DB_Posts::json_counters},
        {"timestamp_creation", &DB_Posts::timestamp_creation},
    }};
};

// Has no owner or user column, so section rows are shared by the whole store file.
struct DB_Sections {
    PD_STORE_ROW_BASE(DB_Sections);
    Text sectionId, json_details, json_counters;
    static constexpr std::array<Column, 3> columns{{
        {"sectionId", &DB_Sections::sectionId},
        {"json_details", &DB_Sections::json_details},
        {"json_counters", &DB_Sections::json_counters},
    }};
};

// The second key part is userId here, not ownerId, so an owner filter written for posts or
// messages does not carry over.
struct DB_Invitations {
    PD_STORE_ROW_BASE(DB_Invitations);
    Text invitationId, userId, status, json_details;
    std::int64_t timestamp_creation = 0;
    static constexpr std::array<Column, 5> columns{{
        {"invitationId", &DB_Invitations::invitationId},
        {"userId", &DB_Invitations::userId},
        {"status", &DB_Invitations::status},
        {"json_details", &DB_Invitations::json_details},
        {"timestamp_creation", &DB_Invitations::timestamp_creation},
    }};
};

// The row has no time column. Time order has to come from DB_Messages or
// DB_Users_Private_Conversations, whose times are indexed.
struct DB_Conversations {
    PD_STORE_ROW_BASE(DB_Conversations);
    Text conversationId, ownerId, conversation_type, json_details, json_counters, json_users, json_last_message;
    static constexpr std::array<Column, 7> columns{{
        {"conversationId", &DB_Conversations::conversationId},
        {"ownerId", &DB_Conversations::ownerId},
        {"conversation_type", &DB_Conversations::conversation_type},
        {"json_details", &DB_Conversations::json_details},
        {"json_counters", &DB_Conversations::json_counters},
        {"json_users", &DB_Conversations::json_users},
        {"json_last_message", &DB_Conversations::json_last_message},
    }};
};

struct DB_Messages {
    PD_STORE_ROW_BASE(DB_Messages);
    // conversation_type is held here as well as on the conversation, so messages can be selected
    // by type and status through one index without a join.
    Text messageId, ownerId, conversationId, conversation_type, message_type, status, json_details, json_media,
        json_recipients;
    std::int64_t timestamp_creation = 0;
    static constexpr std::array<Column, 10> columns{{
        {"messageId", &DB_Messages::messageId},
        {"ownerId", &DB_Messages::ownerId},
        {"conversationId", &DB_Messages::conversationId},
        {"conversation_type", &DB_Messages::conversation_type},
        {"message_type", &DB_Messages::message_type},
        {"status", &DB_Messages::status},
        {"json_details", &DB_Messages::json_details},
        {"json_media", &DB_Messages::json_media},
        {"json_recipients", &DB_Messages::json_recipients},
        {"timestamp_creation", &DB_Messages::timestamp_creation},
    }};
};

// A stretch of a conversation the device may not hold yet (messages it was not brought, to be read in
// pages): those after the lower edge and before the upper one, in the database's order (time, then key).
struct DB_Message_Gaps {
    PD_STORE_ROW_BASE(DB_Message_Gaps);
    // Both edges lie outside the gap. With lower edge (100, "a") and upper edge (200, "c"), a
    // message at (100, "b") is inside, while (200, "c") is not.
    Text ownerId, conversationId, upper_key, lower_key;
    std::int64_t upper_time = 0, lower_time = 0;
    static constexpr std::array<Column, 6> columns{{
        {"ownerId", &DB_Message_Gaps::ownerId},
        {"conversationId", &DB_Message_Gaps::conversationId},
        {"upper_time", &DB_Message_Gaps::upper_time},
        {"upper_key", &DB_Message_Gaps::upper_key},
        {"lower_time", &DB_Message_Gaps::lower_time},
        {"lower_key", &DB_Message_Gaps::lower_key},
    }};
};

struct DB_Constants {
    PD_STORE_ROW_BASE(DB_Constants);
    Text constantId, json_details;
    static constexpr std::array<Column, 2> columns{{
        {"constantId", &DB_Constants::constantId},
        {"json_details", &DB_Constants::json_details},
    }};
};

struct DB_Media {
    PD_STORE_ROW_BASE(DB_Media);
    Text mediaId, ownerId, media_type, data_url, data_status, data_size, thumbnail_url, thumbnail_data_status,
        caption;
    // Unset bytes and empty bytes stay different: SqliteStatement::bind writes NULL for the one
    // and a zero-length blob for the other, and columnBlob reads them back apart.
    Blob data, thumbnail_data;
    std::int64_t thumbnail_width = 0, thumbnail_height = 0, timestamp_update = 0;
    Text data_file;  // documents and videos: the file holding the data (data stays empty)
    static constexpr std::array<Column, 15> columns{{
        {"mediaId", &DB_Media::mediaId},
        {"ownerId", &DB_Media::ownerId},
        {"media_type", &DB_Media::media_type},
        {"data_url", &DB_Media::data_url},
        {"data_status", &DB_Media::data_status},
        {"data_size", &DB_Media::data_size},
        {"thumbnail_url", &DB_Media::thumbnail_url},
        {"thumbnail_data_status", &DB_Media::thumbnail_data_status},
        {"caption", &DB_Media::caption},
        {"data", &DB_Media::data},
        {"thumbnail_data", &DB_Media::thumbnail_data},
        {"thumbnail_width", &DB_Media::thumbnail_width},
        {"thumbnail_height", &DB_Media::thumbnail_height},
        {"timestamp_update", &DB_Media::timestamp_update},
        {"data_file", &DB_Media::data_file},
    }};
};

#undef PD_STORE_ROW_BASE
