#pragma once
// Shared by the table managers (implementation detail of store/).
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Json.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"

namespace pd::store {

// One table-manager operation: writes its trace line, then holds the store lock
// until it returns (nested operations take the lock again).
class StoreCall {
public:
    StoreCall(MyHV_DBManager& db, const char* tag) : lock_((MyHV_Utils::logCurrentMethod(tag), db.dbSynchObject())) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// A table-manager operation that only reads. On the main thread, while another thread holds the store lock
// (a batch of received messages), it takes none: its fetches read what is committed, on a connection of
// their own (MyHV_CoreDataManager), so the window never waits for a writer. Elsewhere as StoreCall.
class StoreRead {
public:
    StoreRead(MyHV_DBManager& db, const char* tag)
        : lock_((MyHV_Utils::logCurrentMethod(tag), db.dbSynchObject()), std::defer_lock) {
        if (!lock_.try_lock() && !pf::isMainThread()) lock_.lock();
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// A record field as a text column: texts as they are, nothing for null, other
// kinds (a number where an id was expected) as their compact JSON text.
inline Text textColumn(const pf::Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// A record field as a key argument: null matches only rows without a key.
inline SqlValue keyArg(const pf::Json& value) { return sqlText(textColumn(value)); }
inline SqlValue keyArg(const std::optional<std::string>& value) { return sqlText(value); }
inline SqlValue keyArg(const std::string& value) { return SqlValue{value}; }

// The first row of a lookup, or nothing.
template <class E>
std::optional<E> firstRow(std::optional<std::vector<E>> rows) {
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// The owner's rows whose key column holds one of the keys, read a few hundred keys to a query (a batch of
// received messages reads its stored rows at once, not one query per message).
template <class E>
std::vector<E> rowsWithKeys(MyHV_CoreDataManager& store, const char* keyColumn, const std::vector<std::string>& keys,
                            const std::optional<std::string>& owner) {
    constexpr std::size_t kKeysAtOnce = 500;
    std::vector<E> rows;
    for (std::size_t from = 0; from < keys.size(); from += kKeysAtOnce) {
        const std::size_t to = std::min(keys.size(), from + kKeysAtOnce);
        Predicate p{std::string(keyColumn) + " IN (", {}};
        for (std::size_t i = from; i < to; ++i) {
            p.where += i == from ? "?" : ", ?";
            p.args.push_back(keyArg(keys[i]));
        }
        p.where += ") AND ownerId IS ?";
        p.args.push_back(keyArg(owner));
        if (auto found = store.fetchEntitiesOfType<E>(p))
            rows.insert(rows.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    }
    return rows;
}

// The column's value of a max/min row, 0 when none matched.
template <class E>
std::int64_t extremeValue(const std::optional<E>& row, std::int64_t E::*column) {
    return row ? (*row).*column : 0;
}

// Stable sort of records by a 64-bit value, largest first.
template <class Ptr, class Key>
void sortNewestFirst(std::vector<Ptr>& records, Key key) {
    std::stable_sort(records.begin(), records.end(),
                     [&](const Ptr& a, const Ptr& b) { return key(*b) < key(*a); });
}

inline std::int64_t number(const pf::Json& value) { return MyHV_Json::int64(value); }

inline constexpr MyHV_Mode kDatabaseMode = MyHV_Mode::Database;

}  // namespace pd::store
