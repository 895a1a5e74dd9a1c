#pragma once
// The public node of every member the signed-in member has received
// (DB_Users_Public, one row per member and signed-in member) and the local
// member-directory queries.
//
// Synchronous on the caller's thread, under the store lock, signed-in member
// read inside it on every call; no errors reported; rows never deleted. Rows
// are keyed by the member id passed in, not by an id of the record. A details
// write also refreshes the lower-cased search copies of the name, city,
// affiliation and specialization.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_User_Public.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Users_Public_DBManager {
public:
    using UserPtr = std::shared_ptr<MyHV_User_Public>;

    explicit MyHV_Users_Public_DBManager(MyHV_DBManager& db);

    UserPtr getUserPublicById(const std::string& userId);
    std::optional<DB_Users_Public> getDBUserById(const std::string& userId);
    UserPtr userPublicFromDB(const DB_Users_Public& row);
    // Members whose last name, first name, city or specialization contains the
    // keyword as one piece, ignoring case (not accents); each member once, the
    // signed-in member and unavailable members included; last-name order. The
    // keyword is taken literally: no wildcards, and an empty keyword finds nothing.
    std::vector<UserPtr> getUserSearchWithKeyword(const std::string& keyword);
    // Every available member except the signed-in member, last-name order.
    std::vector<UserPtr> getAllUsersOnDBExceptMyUser();
    // The available members whose row status equals the text (no write sets it).
    std::vector<UserPtr> getAllUsersWithStatus(const std::string& status);

    // Dictionary forms load, merge and save; record forms convert and forward.
    UserPtr insertUpdateUserPublic(const std::string& userId, const pf::Json& dictionary);
    UserPtr insertUpdateUserPublic(const MyHV_User_Public& user, const std::string& userId);
    std::shared_ptr<MyHV_User_Public_Details> insertUpdateUserPublicDetails(const std::string& userId,
                                                                            const pf::Json& dictionary);
    std::shared_ptr<MyHV_User_Public_Details> insertUpdateUserPublicDetails(const MyHV_User_Public_Details& details,
                                                                            const std::string& userId);
    std::shared_ptr<MyHV_User_Public_Status> insertUpdateUserPublicStatus(const std::string& userId,
                                                                          const pf::Json& dictionary);
    std::shared_ptr<MyHV_User_Public_Status> insertUpdateUserPublicStatus(const MyHV_User_Public_Status& status,
                                                                          const std::string& userId);
    std::shared_ptr<MyHV_User_Public_Counters> insertUpdateUserPublicCounters(const std::string& userId,
                                                                              const pf::Json& dictionary);
    std::shared_ptr<MyHV_User_Public_Counters> insertUpdateUserPublicCounters(
        const MyHV_User_Public_Counters& counters, const std::string& userId);

    // Save steps: each writes the owner and its own columns of the member's row.
    void saveUserPublic(const MyHV_User_Public& user, const std::string& userId);
    void saveUserPublicDetails(const MyHV_User_Public& user, const std::string& userId);
    void saveUserPublicStatus(const MyHV_User_Public& user, const std::string& userId);
    void saveUserPublicCounters(const MyHV_User_Public& user, const std::string& userId);

    // The search copy of a name: lower-cased, not trimmed.
    static std::string searchCopy(const std::string& text);

private:
    enum Columns : unsigned { kDetails = 1, kStatus = 2, kCounters = 4 };
    void saveColumns(const MyHV_User_Public& user, const std::string& userId, unsigned columns);
    UserPtr loadOrNew(const std::string& userId);
    std::vector<UserPtr> sortedByLastName(std::vector<UserPtr> users);

    MyHV_DBManager& db_;
};
