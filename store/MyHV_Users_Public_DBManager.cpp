/*
 * Keeps each member's public node for the signed-in member, turning a row's three JSON columns
 * into a record and back. Dictionary writes share one path: loadOrNew gives the stored record or a
 * blank one, the dictionary is merged into it, and saveColumns writes back just the parts the call
 * names. A details save also derives the lower-cased columns that the keyword search reads, so
 * what the search finds depends on it. Each query is limited to the current owner, and the
 * directory lists leave through one shared last-name sort.
 */
#include "store/MyHV_Users_Public_DBManager.h"

#include <set>

#include "platform/foundation/unicode.h"
#include "store/store_tables_p.h"

using namespace pd::store;

namespace {

// Leaves the column as it was when textColumn gives no value.
void takeSearchCopy(const pf::Json& field, Text& column) {
    if (auto text = textColumn(field)) column = MyHV_Users_Public_DBManager::searchCopy(*text);
}

}  // namespace

MyHV_Users_Public_DBManager::MyHV_Users_Public_DBManager(MyHV_DBManager& db) : db_(db) {}

// Both the stored columns and the search keyword pass through here and must be lowered alike:
// "Berg" would not be found in a stored "berg". After a change here, existing rows keep the old
// form until their details are saved again.
std::string MyHV_Users_Public_DBManager::searchCopy(const std::string& text) { return pf::unicode::toLower(text); }

MyHV_Users_Public_DBManager::UserPtr MyHV_Users_Public_DBManager::getUserPublicById(const std::string& userId) {
    // getDBUserById opens its own StoreRead inside this one, so the guard has to allow nesting on
    // one thread.
    StoreRead call(db_, "MyHV_Users_Public_DBManager:getUserPublicById");
    auto row = getDBUserById(userId);
    return row ? userPublicFromDB(*row) : nullptr;
}

std::optional<DB_Users_Public> MyHV_Users_Public_DBManager::getDBUserById(const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Public_DBManager:getDBUserById");
    // SQL IS also matches NULL with NULL, where = would not, so a null key can still find its row.
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Public>(
        Predicate{"userId IS ? AND ownerId IS ?", {keyArg(userId), keyArg(db_.getUserLoggedId())}}));
}

MyHV_Users_Public_DBManager::UserPtr MyHV_Users_Public_DBManager::userPublicFromDB(const DB_Users_Public& row) {
    StoreRead call(db_, "MyHV_Users_Public_DBManager:userPublicFromDB");
    auto user = db_.makeRecord<MyHV_User_Public>();
    // Each JSON column may be unset; that part then stays as makeRecord built it.
    if (row.json_details) user->details()->setFromJson(*row.json_details);
    if (row.json_counters) user->counters()->setFromJson(*row.json_counters);
    if (row.json_status) user->status()->setFromJson(*row.json_status);
    return user;
}

std::vector<MyHV_Users_Public_DBManager::UserPtr> MyHV_Users_Public_DBManager::sortedByLastName(
    std::vector<UserPtr> users) {
    // Plain binary text order, descending: Z before A, small letters before capitals.
    std::stable_sort(users.begin(), users.end(), [](const UserPtr& a, const UserPtr& b) {
        // The swapped operands make the order descending: for a = "Adams" and b = "Zorn", "Zorn" <
        // "Adams" is false, so Adams does not go first. Equal names keep their incoming order,
        // which in a search is the order of the column passes.
        return MyHV_Json::text(b->details()->lastname()) < MyHV_Json::text(a->details()->lastname());
    });
    return users;
}

std::vector<MyHV_Users_Public_DBManager::UserPtr> MyHV_Users_Public_DBManager::getUserSearchWithKeyword(
    const std::string& keyword) {
    StoreRead call(db_, "MyHV_Users_Public_DBManager:getUserSearchWithKeyword");
    std::vector<UserPtr> users;
    // A text never contains the empty text.
    if (keyword.empty()) return users;
    // The columns hold lower-cased copies; instr() takes the keyword literally.
    std::string needle = searchCopy(keyword);
    auto owner = keyArg(db_.getUserLoggedId());
    // Holds row ids across the four passes. For "Berg", a row with last name "bergman" and city
    // "bergen" is added in the first pass and refused by insert in the third.
    std::set<std::int64_t> seen;
    for (const char* column : {"lastname", "firstname", "city", "specialization"}) {
        // A placeholder can bind a value but not a column name, so the name is joined in from the
        // fixed list above while the keyword stays bound. A NULL column makes instr() NULL, which
        // is not > 0, so that row does not match.
        auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Users_Public>(
            Predicate{std::string("instr(") + column + ", ?) > 0 AND ownerId IS ?", {needle, owner}});
        // A failed fetch loses this column's matches only; the other passes still count.
        if (!rows) continue;
        for (const auto& row : *rows)
            if (seen.insert(row.rowId).second) users.push_back(userPublicFromDB(row));
    }
    return sortedByLastName(std::move(users));
}

std::vector<MyHV_Users_Public_DBManager::UserPtr> MyHV_Users_Public_DBManager::getAllUsersOnDBExceptMyUser() {
    StoreRead call(db_, "MyHV_Users_Public_DBManager:getAllUsersOnDBExceptMyUser");
    auto me = db_.getUserLoggedId();
    std::vector<UserPtr> users;
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Users_Public>(Predicate{"ownerId IS ?", {keyArg(me)}});
    if (!rows) return users;
    for (const auto& row : *rows) {
        // With nobody signed in, me is empty and no row is skipped.
        if (me && row.userId == me) continue;
        auto user = userPublicFromDB(row);
        // Availability is read from the decoded details, so it cannot be part of the query and the
        // record must be built first.
        if (user->details()->isStatusAvailable()) users.push_back(std::move(user));
    }
    return sortedByLastName(std::move(users));
}

std::vector<MyHV_Users_Public_DBManager::UserPtr> MyHV_Users_Public_DBManager::getAllUsersWithStatus(
    const std::string& status) {
    StoreRead call(db_, "MyHV_Users_Public_DBManager:getAllUsersWithStatus");
    std::vector<UserPtr> users;
    // Filters on the row's own status column, which is separate from the json_status that fills
    // the record's status part.
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Users_Public>(
        Predicate{"ownerId IS ? AND status IS ?", {keyArg(db_.getUserLoggedId()), keyArg(status)}});
    if (!rows) return users;
    for (const auto& row : *rows) {
        auto user = userPublicFromDB(row);
        if (user->details()->isStatusAvailable()) users.push_back(std::move(user));
    }
    return sortedByLastName(std::move(users));
}

MyHV_Users_Public_DBManager::UserPtr MyHV_Users_Public_DBManager::loadOrNew(const std::string& userId) {
    // A new record takes no id from the argument: its ids come from the dictionary.
    if (auto stored = getUserPublicById(userId)) return stored;
    return db_.makeRecord<MyHV_User_Public>();
}

MyHV_Users_Public_DBManager::UserPtr MyHV_Users_Public_DBManager::insertUpdateUserPublic(
    const std::string& userId, const pf::Json& dictionary) {
    // Held over load, merge and save, so that another caller waiting for the store lock cannot
    // change the row between the read and the write.
    StoreCall call(db_, "MyHV_Users_Public_DBManager:insertUpdateUserPublic");
    auto user = loadOrNew(userId);
    user->setFromDictionary(dictionary);
    saveUserPublic(*user, userId);
    return user;
}

MyHV_Users_Public_DBManager::UserPtr MyHV_Users_Public_DBManager::insertUpdateUserPublic(
    const MyHV_User_Public& user, const std::string& userId) {
    // The given record is left unchanged; the caller gets back a different one, the stored record
    // with these values merged in.
    return insertUpdateUserPublic(userId, user.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_User_Public_Details> MyHV_Users_Public_DBManager::insertUpdateUserPublicDetails(
    const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:insertUpdateUserPublicDetails");
    auto user = loadOrNew(userId);
    user->details()->setFromDictionary(dictionary);
    // The whole record was loaded, but only the details columns are written, so stored status and
    // counters stay as they are.
    saveUserPublicDetails(*user, userId);
    return user->details();
}

std::shared_ptr<MyHV_User_Public_Details> MyHV_Users_Public_DBManager::insertUpdateUserPublicDetails(
    const MyHV_User_Public_Details& details, const std::string& userId) {
    return insertUpdateUserPublicDetails(userId, details.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_User_Public_Status> MyHV_Users_Public_DBManager::insertUpdateUserPublicStatus(
    const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:insertUpdateUserPublicStatus");
    auto user = loadOrNew(userId);
    user->status()->setFromDictionary(dictionary);
    saveUserPublicStatus(*user, userId);
    return user->status();
}

std::shared_ptr<MyHV_User_Public_Status> MyHV_Users_Public_DBManager::insertUpdateUserPublicStatus(
    const MyHV_User_Public_Status& status, const std::string& userId) {
    return insertUpdateUserPublicStatus(userId, status.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_User_Public_Counters> MyHV_Users_Public_DBManager::insertUpdateUserPublicCounters(
    const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:insertUpdateUserPublicCounters");
    auto user = loadOrNew(userId);
    user->counters()->setFromDictionary(dictionary);
    saveUserPublicCounters(*user, userId);
    return user->counters();
}

std::shared_ptr<MyHV_User_Public_Counters> MyHV_Users_Public_DBManager::insertUpdateUserPublicCounters(
    const MyHV_User_Public_Counters& counters, const std::string& userId) {
    return insertUpdateUserPublicCounters(userId, counters.getDictionary(kDatabaseMode));
}

// The mask picks the parts to write: saveUserPublicCounters passes 4, so 4 & kStatus and 4 &
// kDetails are 0 and only json_counters changes. The row is fetched again first, so the parts left
// out keep their stored values when the entity is updated.
void MyHV_Users_Public_DBManager::saveColumns(const MyHV_User_Public& user, const std::string& userId,
                                              unsigned columns) {
    auto owner = db_.getUserLoggedId();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Public>(
        Predicate{"userId IS ? AND ownerId IS ?", {keyArg(userId), keyArg(owner)}}));
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Users_Public>();
        // Needed for a new row only; an existing one was found by this same id.
        row->userId = userId;
    }
    row->ownerId = owner;
    if (columns & kStatus) row->json_status = user.status()->getJson(kDatabaseMode);
    if (columns & kCounters) row->json_counters = user.counters()->getJson(kDatabaseMode);
    if (columns & kDetails) {
        const auto& details = *user.details();
        row->json_details = details.getJson(kDatabaseMode);
        // Taken from the same details as the JSON above, so both are written in one update.
        takeSearchCopy(details.firstname(), row->firstname);
        takeSearchCopy(details.lastname(), row->lastname);
        takeSearchCopy(details.city(), row->city);
        takeSearchCopy(details.affiliation(), row->affiliation);
        takeSearchCopy(details.specialization(), row->specialization);
    }
    db_.coreDataManager().updateEntity(*row);
    // The row must be handed to updateEntity before this save. No completion handler is given, so
    // callers learn nothing of the outcome.
    db_.coreDataManager().saveWithCompletion({});
}

void MyHV_Users_Public_DBManager::saveUserPublic(const MyHV_User_Public& user, const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:saveUserPublic");
    saveColumns(user, userId, kDetails | kStatus | kCounters);
}

void MyHV_Users_Public_DBManager::saveUserPublicDetails(const MyHV_User_Public& user, const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:saveUserPublicDetails");
    saveColumns(user, userId, kDetails);
}

void MyHV_Users_Public_DBManager::saveUserPublicStatus(const MyHV_User_Public& user, const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:saveUserPublicStatus");
    saveColumns(user, userId, kStatus);
}

void MyHV_Users_Public_DBManager::saveUserPublicCounters(const MyHV_User_Public& user, const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Public_DBManager:saveUserPublicCounters");
    saveColumns(user, userId, kCounters);
}
