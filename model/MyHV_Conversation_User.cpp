#include "model/MyHV_Conversation_User.h"

#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/date.h"

// MyHV_Conversation_User

void MyHV_Conversation_User::copy(const MyHV_Conversation_User& other) {
    trace("copy");
    setUserId(other.userId());
    setStatus(other.status());
    setTimestamp_status_update(other.timestamp_status_update());
    setTimestamp_invited(other.timestamp_invited());
    setTimestamp_joined(other.timestamp_joined());
}

bool MyHV_Conversation_User::isUserWriting() const {
    trace("isUserWriting");
    double elapsed =
        pf::now().secondsSince1970() - static_cast<double>(MyHV_Json::int64(timestamp_lastWriting())) / 1000.0;
    return elapsed <= 30.0;
}

// MyHV_Conversation_Users

MyHV_Conversation_Users::ChildPtr MyHV_Conversation_Users::getUserById(const std::string& userId) const {
    trace("getUserById");
    return findById(userId);
}

void MyHV_Conversation_Users::insertUpdateUser(const ChildPtr& user) {
    trace("insertUpdateUser");
    insertOrUpdate(user);
}

std::optional<std::string> MyHV_Conversation_Users::getOtherUserIn1v1Conversation() const {
    trace("getOtherUserIn1v1Conversation");
    auto me = services().userLoggedId();
    std::lock_guard lock(mutex_);
    for (const auto& user : elements_) {
        if (!user) continue;
        if (me && MyHV_Json::isText(user->userId(), *me)) continue;
        return MyHV_Json::keyText(user->userId());
    }
    return std::nullopt;
}

std::vector<MyHV_Conversation_Users::ChildPtr> MyHV_Conversation_Users::getAllUserActive() const {
    trace("getAllUserActive");
    std::lock_guard lock(mutex_);
    std::vector<ChildPtr> out;
    for (const auto& user : elements_) {
        if (user && MyHV_Json::isText(user->status(), "ACTIVE")) out.push_back(user);
    }
    return out;
}

std::vector<MyHV_Conversation_Users::ChildPtr> MyHV_Conversation_Users::getAllUserAlreadyJoinAtThisTimestamp(
    std::int64_t timestamp) const {
    trace("getAllUserAlreadyJoinAtThisTimestamp");
    std::lock_guard lock(mutex_);
    std::vector<ChildPtr> out;
    for (const auto& user : elements_) {
        if (!user) continue;
        std::int64_t joined = MyHV_Json::int64(user->timestamp_joined());
        if (joined > 0 && joined < timestamp && MyHV_Json::isText(user->status(), "ACTIVE")) out.push_back(user);
    }
    return out;
}

std::int64_t MyHV_Conversation_Users::getMaxTimestampUpdate() const {
    trace("getMaxTimestampUpdate");
    std::lock_guard lock(mutex_);
    std::int64_t max = 0;
    for (const auto& user : elements_) {
        if (!user) continue;
        std::int64_t value = MyHV_Json::int64(user->timestamp_status_update());
        if (value > max) max = value;
    }
    return max;
}

void MyHV_Conversation_Users::getPartecipantsList(TextCompletion completion) const {
    namesOf(snapshot(), std::move(completion));
}

void MyHV_Conversation_Users::getActivePartecipantsList(TextCompletion completion) const {
    namesOf(getAllUserActive(), std::move(completion));
}

void MyHV_Conversation_Users::namesOf(std::vector<ChildPtr> members, TextCompletion completion) const {
    auto users = std::make_shared<const std::vector<ChildPtr>>(std::move(members));
    if (users->empty()) {
        // Nobody to look up: the empty text, at once.
        if (completion) completion(std::string(), std::nullopt);
        return;
    }
    getPartecipant(wiredServices(), users, 0, std::string(), std::move(completion));
}

void MyHV_Conversation_Users::getPartecipant(MyHV_RecordServicesPtr services,
                                             std::shared_ptr<const std::vector<ChildPtr>> users, std::int64_t index,
                                             std::string nameList, TextCompletion completion) {
    if (!users || index < 0 || static_cast<std::size_t>(index) >= users->size()) {
        if (completion) completion(std::move(nameList), std::nullopt);
        return;
    }
    auto next = [services, users, index, nameList, completion](std::shared_ptr<MyHV_User_Public> user,
                                                               pf::OptError error) {
        std::string text = nameList;
        if (!error && user && user->details()) {
            std::string name = user->details()->fullname();
            text = MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(text)) ? name : text + "," + name;
        }
        if (static_cast<std::size_t>(index) + 1 < users->size()) {
            getPartecipant(services, users, index + 1, std::move(text), completion);
        } else if (completion) {
            completion(std::move(text), std::move(error));
        }
    };
    const auto& entry = (*users)[static_cast<std::size_t>(index)];
    auto manager = services->get<MyHV_RecordInterfaces::UsersPublicManager>();
    if (!entry || !manager) {
        next(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return;
    }
    manager->getUserPublic(MyHV_Json::text(entry->userId()), next);
}
