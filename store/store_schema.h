#pragma once
// Schema of the local store and its upgrades. The file's version lives in
// PRAGMA user_version; each upgrade step runs in its own transaction and the
// steps fall through from the file's version to the current one.
#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

namespace pd::store {

class SqliteDatabase;

inline constexpr std::int64_t kStoreSchemaVersion = 6;

// Version 1: one table per entity with its columns and the key lookups.
pf::OptError migrateTo1(SqliteDatabase& db);
// Version 2: the indexes behind every list, page, count and newest/oldest query.
pf::OptError migrateTo2(SqliteDatabase& db);
// Version 3: a media row's data may live in a file of its own (DB_Media.data_file); rows that hold their
// bytes in DB_Media.data stay as they are and are read as before.
pf::OptError migrateTo3(SqliteDatabase& db);
// Version 4: stretches of conversations not yet read from the server (DB_Message_Gaps).
pf::OptError migrateTo4(SqliteDatabase& db);
// Version 5: a message's key lookup also holds its time, so the time is read from the index alone (behind
// the row's texts, up to megabytes, it is reached only through all their pages).
pf::OptError migrateTo5(SqliteDatabase& db);
// Version 6: the same for a post's key lookup.
pf::OptError migrateTo6(SqliteDatabase& db);

// Brings the file to kStoreSchemaVersion. A file newer than this build is
// refused (its data is left untouched).
pf::OptError migrateStore(SqliteDatabase& db);

}  // namespace pd::store
