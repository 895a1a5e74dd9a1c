#pragma once
// Other members' public profiles: answered from the local store or, when not stored yet, read once from
// the database; kept observed; stored as the users node client receives them, with the member's picture
// media row kept in step with the profile's addresses; searched by keyword in the store and on the
// server; listed from the store. Stateless; any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Users_Public_Manager final : public MyHV_RecordInterfaces::UsersPublicManager,
                                        public MyHV_NodeClientInterfaces::UsersPublicManager {
public:
    explicit MyHV_Users_Public_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using SearchCompletion = std::function<void(std::optional<std::vector<std::string>> userIds, pf::OptError error)>;

    // Exactly once: (stored user, nothing) at once on the caller's thread, else after one read of the
    // server (background queue) with the user or with code 0 whatever went wrong; then the member's
    // observers are started. An empty or unusable id completes at once with code 0 and starts nothing.
    void getUserPublic(const std::string& userId, Completion completion) override;
    // The member's public status, counters and details observers, each registered once.
    void synchUserPublic(const std::string& userId);

    void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details, const std::string& userId) override;
    void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status, const std::string& userId) override;
    void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters,
                                const std::string& userId) override;
    // The member's picture row ("user_details_<user id>") follows the details' addresses (refresh rule).
    void checkMedia(const std::shared_ptr<MyHV_User_Public_Details>& details, const std::string& userId);

    // Up to five answers: the store's ids first (only when it found someone, at once on the caller's
    // thread), then one per server query (main queue): ids, possibly none, or code 99 for an empty query.
    void getUsersWithKeyword(const std::string& keyword, SearchCompletion completion);
    // The stored members other than the signed-in one and not "DISABLED", last names Z to A.
    std::vector<std::shared_ptr<MyHV_User_Public>> getAllUsersOnDBExceptMyUser();

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
