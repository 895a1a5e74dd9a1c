/*
 * Holds the bodies behind the shared test helpers. One set of record services is built on first
 * use and kept for the whole run; hooks wire fakes into it and records ask through it. The fake
 * managers answer from maps that a test fills.
 */
#include "model_fakes.h"

#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/string_table.h"

namespace model_test {

std::shared_ptr<MyHV_RecordServices> testServices() {
    // The services hold the centre weakly: this keeps it.
    static const std::shared_ptr<pf::NotificationCenter> center(&pf::NotificationCenter::defaultCenter(), [](auto*) {});
    static const auto services = [] {
        auto made = std::make_shared<MyHV_RecordServices>();
        made->wireStrings(pf::appStringTable());
        made->wireNotifications(center);
        return made;
    }();
    return services;
}

// The callback keeps a pointer to this recorder, so the destructor must remove the observer before
// the list goes away.
EventRecorder::EventRecorder(const std::string& name) {
    token_ = pf::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [this](const pf::Notification& n) { userInfos.push_back(n.userInfo); });
}

EventRecorder::~EventRecorder() {
    pf::NotificationCenter::defaultCenter().removeObserver(token_);
}

void FakeUsersPublicManager::getUserPublic(const std::string& userId, Completion completion) {
    asked.push_back(userId);
    if (deferred) {
        pending.emplace_back(userId, std::move(completion));
        return;
    }
    auto it = users.find(userId);
    if (it == users.end()) {
        completion(nullptr, pf::Error::generic(0));
    } else {
        completion(it->second, std::nullopt);
    }
}

void FakeUsersPublicManager::add(const std::string& userId, const std::string& firstname, const std::string& lastname) {
    auto user = wire(std::make_shared<MyHV_User_Public>());
    user->details()->setFromDictionary(
        {{"userId", userId}, {"firstname", firstname}, {"lastname", lastname}, {"thumbnail_url", "https://x/t"}});
    users[userId] = user;
}

// The queue is moved out first, so a completion that asks again can't change the list being
// walked. Deferring is switched off meanwhile, otherwise getUserPublic would only queue each
// request again. Each id is therefore noted in "asked" a second time.
void FakeUsersPublicManager::answerPending() {
    auto all = std::move(pending);
    pending.clear();
    bool was = deferred;
    deferred = false;
    for (auto& [id, completion] : all) getUserPublic(id, completion);
    deferred = was;
}

std::shared_ptr<MyHV_User_Private_Conversation> FakeUserLoggedManager::getUserLoggedPrivateConversation(
    const std::string& conversationId) {
    auto it = memberships.find(conversationId);
    return it == memberships.end() ? nullptr : it->second;
}

}  // namespace model_test
