#include "sync/MyHV_Conversations_NetworkManager.h"

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/database_query.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using MyHV_NodeClientInterfaces::ConversationsManager;
using MyHV_NodeClientInterfaces::ConversationsStore;

const std::string kConversationsClass = "MyHV_Conversations_NetworkManager:";

using MyHV_NetworkHelpers::answerWrite;
using MyHV_NetworkHelpers::genericError;

void postConversationEvent(const MyHV_NodeClientServices& services, const char* name,
                           const std::string& conversationId) {
    services.notificationCenter().post(name, nullptr,
                                       pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
}

using MyHV_NetworkHelpers::usableValue;

}  // namespace

MyHV_Conversations_NetworkManager::MyHV_Conversations_NetworkManager(
    MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_OwnedNodeClient(
          network, "MyHV_Conversations_NetworkManager", std::move(services),
          RequiredInterfaces<MyHV_NodeClientInterfaces::ConversationsManager, MyHV_NodeClientInterfaces::ConversationsStore>{}) {}

cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversations() const {
    return root().child("conversations");
}
cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversation(const std::string& conversationId) const {
    return getConversations().child(conversationId).child("info");
}
cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversationDetails(
    const std::string& conversationId) const {
    return getConversation(conversationId).child("details");
}
cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversationCounters(
    const std::string& conversationId) const {
    return getConversation(conversationId).child("counters");
}
cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversationUsers(
    const std::string& conversationId) const {
    return getConversation(conversationId).child("users");
}
cloud::DatabaseReference MyHV_Conversations_NetworkManager::getConversationUser(const std::string& conversationId,
                                                                               const std::string& userId) const {
    return getConversationUsers(conversationId).child(userId);
}

// MARK: - Writes

std::string MyHV_Conversations_NetworkManager::createConversationID() {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "createConversationID");
    return getConversations().childByAutoId().key();
}

void MyHV_Conversations_NetworkManager::createConversation(const std::shared_ptr<MyHV_Conversation>& conversation,
                                                           ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "createConversation");
    if (!conversation || !conversation->details()) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    auto details = conversation->details();
    if (MyHV_Utils::isStringEmptyOrNull(details->conversationId())) details->setConversationId(createConversationID());
    const std::string conversationId = MyHV_Json::text(details->conversationId());
    if (!isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    updateChildValuesOnRef(getConversation(conversationId), conversation->getDictionary(MyHV_Mode::ServerCreation),
                           answerWrite(conversation, completion, kConversationsClass + "createConversation:response"));
}

void MyHV_Conversations_NetworkManager::updateConversationDetails(
    const std::shared_ptr<MyHV_Conversation_Details>& details, DetailsCompletion completion) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "updateConversationDetails");
    const std::string conversationId = details ? MyHV_Json::text(details->conversationId()) : "";
    if (!isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    updateChildValuesOnRef(
        getConversationDetails(conversationId), details->getDictionary(MyHV_Mode::ServerUpdate),
        answerWrite(details, completion, kConversationsClass + "updateConversationDetails:response"));
}

void MyHV_Conversations_NetworkManager::writeUser(const std::shared_ptr<MyHV_Conversation_User>& user,
                                                  const std::string& conversationId, MyHV_Mode mode,
                                                  const char* operation, UserCompletion completion) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + operation);
    const std::string userId = user ? MyHV_Json::text(user->userId()) : "";
    if (!isValidPathId(userId) || !isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    updateChildValuesOnRef(getConversationUser(conversationId, userId), user->getDictionary(mode),
                           answerWrite(user, completion, kConversationsClass + operation + ":response"));
}

void MyHV_Conversations_NetworkManager::inviteUser(const std::shared_ptr<MyHV_Conversation_User>& user,
                                                   const std::string& conversationId, UserCompletion completion) {
    writeUser(user, conversationId, MyHV_Mode::InvitationCreated, "inviteUser", std::move(completion));
}

void MyHV_Conversations_NetworkManager::joinUser(const std::shared_ptr<MyHV_Conversation_User>& user,
                                                 const std::string& conversationId, UserCompletion completion) {
    writeUser(user, conversationId, MyHV_Mode::InvitationAccepted, "joinUser", std::move(completion));
}

void MyHV_Conversations_NetworkManager::updateUser(const std::shared_ptr<MyHV_Conversation_User>& user,
                                                   const std::string& conversationId, UserCompletion completion) {
    writeUser(user, conversationId, MyHV_Mode::ServerUpdate, "updateUser", std::move(completion));
}

void MyHV_Conversations_NetworkManager::updateWritingFlagForUser(const std::string& userId,
                                                                 const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "updateWritingFlagForUser");
    if (!isValidPathId(userId) || !isValidPathId(conversationId)) return;
    MyHV_Conversation_User user;
    user.setUserId(userId);
    pf::Json dictionary = pf::Json::object();
    dictionary["timestamp_lastWriting"] = user.getDictionary(MyHV_Mode::UserWriting)["timestamp_lastWriting"];
    updateChildValuesOnRef(
        getConversationUser(conversationId, userId), dictionary,
        [userId, conversationId](pf::OptError error, cloud::DatabaseReference) {
            if (error) {
                pf::logLine("updateWritingFlagForUser: userId: " + userId + " - conv: " + conversationId +
                            " - error: " + error->description);
            }
        });
}

// MARK: - Reads and observers

void MyHV_Conversations_NetworkManager::checkConversation(const std::string& conversationId,
                                                          ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "checkConversation");
    if (!isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    Owner owner = currentOwner();
    readOnce(getConversation(conversationId), kConversationsClass + "checkConversation", conversationId,
             [this, owner, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kConversationsClass + "checkConversation:response");
                 std::shared_ptr<MyHV_Conversation> stored;
                 {
                     OwnerScope scope(*this, owner, "checkConversation");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     if (scope && usableValue(value, "checkConversation")) {
                         auto conversation = services().makeRecord<MyHV_Conversation>();
                         conversation->setFromDictionary(value);
                         auto manager = hook<ConversationsManager>();
                         stored = manager ? manager->saveConversation(conversation) : nullptr;
                         if (!stored) stored = conversation;
                     }
                 }
                 if (!completion) return;
                 if (stored) {
                     completion(std::move(stored), std::nullopt);
                 } else {
                     completion(nullptr, genericError());
                 }
             });
}

void MyHV_Conversations_NetworkManager::synchConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversation");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    synchConversationDetails(conversationId);
    synchConversationUsers(conversationId);
    synchConversationCounters(conversationId);
}

void MyHV_Conversations_NetworkManager::synchConversationDetails(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationDetails");
    if (!isValidPathId(conversationId)) return;
    Owner owner = currentOwner();
    auto ref = getConversationDetails(conversationId);
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                kConversationsClass + "synchConversationDetails",
                [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationDetails:response");
                    OwnerScope scope(*this, owner, "synchConversationDetails");
                    pf::Json value = snapshot.value();
                    if (!scope || !usableValue(value, "synchConversationDetails")) return;
                    auto details = services().makeRecord<MyHV_Conversation_Details>();
                    details->setFromDictionary(value);
                    if (auto manager = hook<ConversationsManager>()) manager->saveConversationDetails(details);
                    postConversationEvent(services(), MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_DETAILS,
                                          conversationId);
                });
}

void MyHV_Conversations_NetworkManager::synchConversationUsers(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationUsers");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    auto ref = getConversationUsers(conversationId);
    const std::string key = ref.description();
    if (MyHV_NetworkManager::getHandlerFromList(handlers, key, MyHV_HANDLER_TYPE_UPDATE)) return;
    Owner owner = currentOwner();
    auto apply = [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
        OwnerScope scope(*this, owner, "synchConversationUsers");
        pf::Json value = snapshot.value();
        if (!scope || !usableValue(value, "synchConversationUsers")) return;
        auto user = services().makeRecord<MyHV_Conversation_User>();
        user->setFromDictionary(value);
        if (auto manager = hook<ConversationsManager>()) manager->saveConversationUser(user, conversationId);
        postConversationEvent(services(), MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_USERS, conversationId);
    };
    const std::string cancelLabel = kConversationsClass + "synchConversationUsers";
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationUsers:response");
                    apply(snapshot);
                });
    if (MyHV_NetworkManager::getHandlerFromList(handlers, key, MyHV_HANDLER_TYPE_ADDED)) return;
    auto store = hook<ConversationsStore>();
    auto stored = store ? store->getConversationById(conversationId) : nullptr;
    std::int64_t newest = stored && stored->users() ? stored->users()->getMaxTimestampUpdate() : 0;
    observeOnce(ref, ref.queryOrderedByChild("timestamp_status_update").queryStartingAtValue(newest + 1),
                cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel,
                [apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationUsers:response2");
                    apply(snapshot);
                });
}

void MyHV_Conversations_NetworkManager::synchConversationCounters(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationCounters");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    auto ref = getConversationCounters(conversationId);
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_UPDATE)) return;
    Owner owner = currentOwner();
    const std::string cancelLabel = kConversationsClass + "synchConversationCounters";
    readOnce(
        ref, cancelLabel, "", [this, owner, conversationId](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
            MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationCounters:response");
            OwnerScope scope(*this, owner, "synchConversationCounters");
            if (!scope || !snapshot || !usableValue(snapshot->value(), "synchConversationCounters")) return;
            auto counters = services().makeRecord<MyHV_Conversation_Counters>();
            counters->setFromDictionary(snapshot->value());
            if (auto manager = hook<ConversationsManager>()) {
                manager->saveConversationCounters(counters, conversationId);
            }
            postConversationEvent(services(), MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS, conversationId);
        });
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kConversationsClass + "synchConversationCounters:response2");
                    OwnerScope scope(*this, owner, "synchConversationCounters");
                    if (!scope) return;
                    std::lock_guard counterLock(conversationCounterSynch_);
                    auto store = hook<ConversationsStore>();
                    auto stored = store ? store->getConversationById(conversationId) : nullptr;
                    pf::Json value = snapshot.value();
                    if (value.is_null()) return;
                    if (!stored) {
                        pf::logLine("synchConversationCounters: conversation " + conversationId +
                                    " is not stored, change skipped");
                        return;
                    }
                    auto counters =
                        stored->counters() ? stored->counters() : services().makeRecord<MyHV_Conversation_Counters>();
                    counters->setSingleCounter(snapshot.key(), value);
                    if (auto manager = hook<ConversationsManager>()) {
                        manager->saveConversationCounters(counters, conversationId);
                    }
                    postConversationEvent(services(), MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS,
                                          conversationId);
                });
}

void MyHV_Conversations_NetworkManager::desynchConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kConversationsClass + "desynchConversation");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    for (const auto& ref : {getConversationDetails(conversationId), getConversationUsers(conversationId),
                            getConversationCounters(conversationId)}) {
        MyHV_NetworkManager::removeHandlerFromList(handlers, ref.description());
    }
}
