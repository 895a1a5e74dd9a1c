#include "services/MyHV_Conversations_Manager.h"

#include <algorithm>
#include <mutex>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"
#include "platform/cloud/database_snapshot.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using MyHV_NetworkHelpers::genericError;
using MyHV_SessionAccess::call;
using MyHV_SessionAccess::conversationsClient;
using MyHV_SessionAccess::conversationsTable;
using MyHV_SessionAccess::kOneToOne;
using MyHV_SessionAccess::kPrivateGroup;
using MyHV_SessionAccess::kPublicGroup;
using MyHV_SessionAccess::me;
using MyHV_SessionAccess::messagesManager;
using MyHV_SessionAccess::serverNow;
using MyHV_SessionAccess::userLogged;
using MyHV_SessionAccess::usersClient;

constexpr const char* kOpen = "OPEN";
constexpr const char* kLeft = "LEFT";

using MyHV_Json::text;
using ConversationPtr = MyHV_Conversations_Manager::ConversationPtr;

std::string typeOf(const ConversationPtr& conversation) {
    return conversation && conversation->details() ? text(conversation->details()->conversation_type()) : std::string();
}

std::string idOf(const ConversationPtr& conversation) {
    return conversation && conversation->details() ? text(conversation->details()->conversationId()) : std::string();
}

// The signed-in member's stored membership, or a new one for the conversation.
std::shared_ptr<MyHV_User_Private_Conversation> membershipOrNew(const MyHV_SessionRef& session_,
                                                                const std::string& conversationId) {
    std::shared_ptr<MyHV_User_Private_Conversation> membership;
    auto db = session_.dbManager();
    if (auto id = me(session_); id && db && db->usersPrivateDBManager()) {
        membership = db->usersPrivateDBManager()->getUserPrivateConversationById(*id, conversationId);
    }
    if (!membership) {
        membership = session_.makeRecord<MyHV_User_Private_Conversation>();
        membership->setConversationId(conversationId);
    }
    return membership;
}

// A copy to change and write: the stored record stays as it is until the server has taken the change.
std::shared_ptr<MyHV_User_Private_Conversation> copyOf(const MyHV_SessionRef& session_,
                                                       const std::shared_ptr<MyHV_User_Private_Conversation>& from) {
    auto copy = session_.makeRecord<MyHV_User_Private_Conversation>();
    copy->setFromDictionary(from->getDictionary(MyHV_Mode::Database));
    return copy;
}

}  // namespace

// MARK: - Opening

void MyHV_Conversations_Manager::initializeConversations() {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:initializeConversations");
    // Memberships stored from here on are heard before the stored ones are read: none falls in between.
    std::call_once(observing_, [this] {
        notifications_ = session_.notificationCenter();
        if (!notifications_) return;
        std::weak_ptr<MyHV_Conversations_Manager> weak = weak_from_this();
        auto observe = [&](const char* event, void (MyHV_Conversations_Manager::*heard)(const pf::Json&)) {
            observers_.emplace_back(
                *notifications_,
                notifications_->addObserver(event, nullptr, nullptr, [weak, heard](const pf::Notification& n) {
                    if (auto self = weak.lock()) (*self.*heard)(n.userInfo);
                }));
        };
        observe(MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS,
                &MyHV_Conversations_Manager::membershipChanged);
        observe(MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_USERS, &MyHV_Conversations_Manager::membersChanged);
    });
    auto logged = userLogged(session_);
    auto memberships = logged ? logged->getUserLoggedPrivateConversations() : nullptr;
    if (memberships) {
        memberships->orderByRecentActivity();
        for (const auto& membership : memberships->snapshot()) {
            const std::string id = membership ? text(membership->conversationId()) : std::string();
            if (!MyHV_NodeClient::isValidPathId(id)) continue;
            // Left while this device was told the change had failed: its push topic goes too.
            if (text(membership->status()) == kLeft && pushSubscribed(id)) disablePushForConversation(id);
            if (text(membership->status()) != kOpen) continue;
            bringUp(id, text(membership->status_notifications()), false);
        }
    }
    // The counters belong to the member whose chain just completed.
    auto data = session_.dataManager();
    if (auto unread = data ? std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager())
                           : nullptr) {
        unread->refreshData();
    }
}

void MyHV_Conversations_Manager::bringUp(const std::string& conversationId, const std::string& notifications,
                                         bool whenReadable) {
    {
        std::lock_guard lock(upMutex_);
        broughtUp_.insert(conversationId);
    }
    if (notifications == "ENABLED") enablePushForConversation(conversationId);
    if (notifications == "DISABLED") disablePushForConversation(conversationId);
    std::weak_ptr<MyHV_Conversations_Manager> weak = weak_from_this();
    getConversation(conversationId, [weak, conversationId, whenReadable](ConversationPtr, pf::OptError) {
        auto self = weak.lock();
        if (!self) return;
        if (!whenReadable) {
            if (auto messages = messagesManager(self->session_)) messages->synchMessagesForConversation(conversationId);
            return;
        }
        // Waiting first, then the store: an entry stored meanwhile is seen here or heard by membersChanged.
        {
            std::lock_guard lock(self->upMutex_);
            self->awaitingEntry_.insert(conversationId);
        }
        self->startMessagesIfReadable(conversationId);
    });
}

void MyHV_Conversations_Manager::startMessagesIfReadable(const std::string& conversationId) {
    // Messages are read only by an active member (by anyone in a public group): a listen started before the
    // member's own entry says so is refused for good.
    auto table = conversationsTable(session_);
    auto conversation = table ? table->getConversationById(conversationId) : nullptr;
    const auto self = me(session_);
    auto entry = conversation && conversation->users() && self ? conversation->users()->getUserById(*self) : nullptr;
    if (typeOf(conversation) != kPublicGroup && !(entry && text(entry->status()) == "ACTIVE")) return;
    {
        std::lock_guard lock(upMutex_);
        if (!awaitingEntry_.erase(conversationId)) return;  // started already
    }
    if (auto messages = messagesManager(session_)) messages->synchMessagesForConversation(conversationId);
}

void MyHV_Conversations_Manager::membershipChanged(const pf::Json& info) {
    if (!info.is_object()) return;
    const auto self = me(session_);
    if (!self || text(info.value(MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, pf::Json())) != *self) return;
    const std::string conversationId = text(info.value(MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json()));
    if (!MyHV_NodeClient::isValidPathId(conversationId)) return;
    auto logged = userLogged(session_);
    auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    if (!membership) return;
    if (text(membership->status()) != kOpen) {
        // Left here, on another device, or by a change this device was told had failed and the server took
        // after all: what was brought up stops, and opened again later, it is brought up again.
        if (text(membership->status()) != kLeft) return;
        bool wasUp;
        {
            std::lock_guard lock(upMutex_);
            wasUp = broughtUp_.count(conversationId) > 0;
        }
        if (wasUp) {
            stopConversation(conversationId);
        } else if (pushSubscribed(conversationId)) {
            disablePushForConversation(conversationId);
        }
        return;
    }
    {
        std::lock_guard lock(upMutex_);
        if (broughtUp_.count(conversationId)) return;
    }
    bringUp(conversationId, text(membership->status_notifications()), true);
}

void MyHV_Conversations_Manager::membersChanged(const pf::Json& info) {
    if (!info.is_object()) return;
    const std::string conversationId = text(info.value(MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json()));
    {
        std::lock_guard lock(upMutex_);
        if (!awaitingEntry_.count(conversationId)) return;
    }
    startMessagesIfReadable(conversationId);
}

ConversationPtr MyHV_Conversations_Manager::getConversation(const std::string& conversationId,
                                                            ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:getConversation");
    auto client = conversationsClient(session_);
    auto table = conversationsTable(session_);
    if (!client || !table || !MyHV_NodeClient::isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return nullptr;
    }
    if (auto stored = table->getConversationById(conversationId)) {
        if (completion) completion(stored, std::nullopt);
        client->synchConversation(conversationId);
        return stored;
    }
    std::weak_ptr<MyHV_Conversations_NetworkManager> weakClient = client;
    client->checkConversation(
        conversationId, [conversationId, completion, weakClient](ConversationPtr conversation, pf::OptError error) {
            if (completion) {
                if (error || !conversation) {
                    completion(nullptr, genericError());
                } else {
                    completion(conversation, std::nullopt);
                }
            }
            if (auto client = weakClient.lock()) client->synchConversation(conversationId);
        });
    return nullptr;
}

bool MyHV_Conversations_Manager::isToSynch(const std::string& conversationId) {
    auto logged = userLogged(session_);
    auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    return membership && text(membership->status()) == kOpen;
}

std::vector<ConversationPtr> MyHV_Conversations_Manager::getAllPrivateConversations() {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:getAllPrivateConversations");
    std::vector<ConversationPtr> result;
    auto logged = userLogged(session_);
    auto memberships = logged ? logged->getUserLoggedPrivateConversations() : nullptr;
    if (!memberships) return result;
    for (const auto& membership : memberships->snapshot()) {
        if (!membership || text(membership->status()) != kOpen) continue;
        if (text(membership->conversation_type()) == kPublicGroup) continue;
        auto conversation = getConversation(text(membership->conversationId()), nullptr);
        if (conversation && conversation->details() && conversation->details()->isStatusAvailable()) {
            result.push_back(conversation);
        }
    }
    return result;
}

ConversationPtr MyHV_Conversations_Manager::getConversationWithUser(const std::string& userId) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:getConversationWithUser");
    auto table = conversationsTable(session_);
    auto self = me(session_);
    if (!table || !self) return nullptr;
    for (const auto& conversation : table->getAllConversationsOfType(kOneToOne)) {
        if (!conversation || !conversation->users()) continue;
        const auto& users = *conversation->users();
        std::lock_guard lock(users.mutex());
        bool hasMe = false;
        bool hasOther = false;
        for (const auto& user : users.elements()) {
            if (!user) continue;
            const auto& id = text(user->userId());
            hasMe = hasMe || id == *self;
            hasOther = hasOther || id == userId;
        }
        if (hasMe && hasOther) return conversation;
    }
    return nullptr;
}

// MARK: - Creating

void MyHV_Conversations_Manager::createOrOpenConversationWithUserId(const std::string& userId,
                                                                    ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:createOrOpenConversationWithUserId");
    auto self = me(session_);
    if (!self || !MyHV_NodeClient::isValidPathId(userId) || userId == *self) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    if (auto existing = getConversationWithUser(userId)) {
        if (completion) completion(existing, std::nullopt);
        return;
    }
    auto conversation = session_.makeRecord<MyHV_Conversation>();
    auto& details = *conversation->details();
    details.setConversation_type(kOneToOne);
    details.setCreatorId(*self);
    details.setAdminId(*self);
    details.setWith_admin("DISABLED");
    details.setName("");
    details.setStreamingId("");
    createNewConversation(conversation, std::vector<std::string>{userId}, std::move(completion));
}

void MyHV_Conversations_Manager::createNewConversationWithName(const std::string& name,
                                                               const std::vector<std::string>& userIds,
                                                               std::optional<Bytes> image,
                                                               std::optional<Bytes> thumbnail,
                                                               ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:createNewConversationWithName");
    auto self = me(session_);
    if (!self) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    auto conversation = session_.makeRecord<MyHV_Conversation>();
    auto& details = *conversation->details();
    details.setConversation_type(kPrivateGroup);
    details.setCreatorId(*self);
    details.setAdminId(*self);
    details.setWith_admin("ENABLED");
    details.setName(name);
    details.setStreamingId("");
    createNewConversation(conversation, userIds, std::move(image), std::move(thumbnail), std::move(completion));
}

void MyHV_Conversations_Manager::createNewConversation(ConversationPtr conversation,
                                                       const std::vector<std::string>& userIds,
                                                       std::optional<Bytes> image, std::optional<Bytes> thumbnail,
                                                       ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:createNewConversation");
    auto client = conversationsClient(session_);
    auto data = session_.dataManager();
    if (!conversation || !image || !thumbnail || !client || !data) {
        createNewConversation(std::move(conversation), userIds, std::move(completion));
        return;
    }
    const std::string id = client->createConversationID();
    conversation->details()->setConversationId(id);
    data->uploadSaveNewMedia(
        MyHV_Media_Manager::getConversation_MediaId(id), "IMAGE", std::move(*image), std::move(*thumbnail),
        MyHV_Media_Manager::getConversation_MediaPath_Image(id),
        MyHV_Media_Manager::getConversation_MediaPath_Thumbnail(id),
        [this, keep = shared_from_this(), conversation, userIds, completion](
            std::optional<std::string> dataUrl, std::optional<std::string> thumbnailUrl, pf::OptError) {
            // A failed upload creates the group without a picture address.
            conversation->details()->setImage_url(dataUrl.value_or(""));
            conversation->details()->setThumbnail_url(thumbnailUrl.value_or(""));
            createNewConversation(conversation, userIds, completion);
        });
}

void MyHV_Conversations_Manager::createConversationForPost(const std::shared_ptr<MyHV_Post>& post,
                                                           ConversationCompletion completion,
                                                           std::vector<WritePart> alongside) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:createConversationForPost");
    auto self = me(session_);
    auto client = conversationsClient(session_);
    auto network = session_.networkManager();
    if (!self || !post || !post->details() || !client || !network) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    auto conversation = session_.makeRecord<MyHV_Conversation>();
    auto& details = *conversation->details();
    details.setConversation_type(kPublicGroup);
    details.setCreatorId(*self);
    details.setAdminId(*self);
    details.setWith_admin("DISABLED");
    details.setName(post->main() ? post->main()->title() : pf::Json(""));
    details.setPostId(post->details()->postId());
    details.setStreamingId("");
    // The id the post names: a save after an unknown outcome finds the same discussion.
    std::string id = text(post->details()->conversationId());
    if (id.empty()) id = client->createConversationID();
    if (!MyHV_NodeClient::isValidPathId(id)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    details.setConversationId(id);
    auto creator = session_.makeRecord<MyHV_Conversation_User>();
    creator->setUserId(*self);
    creator->setStatus("ACTIVE");
    conversation->users()->insertUpdateUser(creator);
    // Nothing is written before the live-stream session exists.
    network->streaming_getSessionForConversation(
        id, kPublicGroup, *self,
        [this, keep = shared_from_this(), conversation, id, alongside = std::move(alongside), completion](
            std::optional<std::string> session, pf::OptError error) mutable {
            auto client = conversationsClient(session_);
            if (error || !session || session->empty() || !client) {
                if (completion) completion(nullptr, genericError());
                return;
            }
            conversation->details()->setStreamingId(*session);
            std::vector<WritePart> parts{{client->getConversation(id), conversation->getDictionary(MyHV_Mode::ServerCreation)}};
            for (auto& part : alongside) parts.push_back(std::move(part));
            joinConversationWith(
                id, serverNow(session_), false, std::move(parts), kPublicGroup,
                [this, keep, conversation, id, completion](pf::OptError error) {
                    if (error) {
                        if (completion) completion(nullptr, error);
                        return;
                    }
                    if (auto table = conversationsTable(session_)) {
                        conversation->last_message()->setTimestamp_creation(serverNow(session_));
                        table->insertUpdateConversation(id, conversation->getDictionary(MyHV_Mode::Database));
                    }
                    // The discussion and its post are in: the opening message follows on its own.
                    if (auto messages = messagesManager(session_))
                        messages->initializeMessagesForConversation(conversation, nullptr);
                    if (completion) completion(conversation, std::nullopt);
                });
        });
}

void MyHV_Conversations_Manager::createNewConversation(ConversationPtr conversation,
                                                       const std::vector<std::string>& userIds,
                                                       ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:createNewConversation");
    auto fail = [completion] {
        if (completion) completion(nullptr, genericError());
    };
    auto client = conversationsClient(session_);
    auto network = session_.networkManager();
    auto self = me(session_);
    if (!conversation || !client || !network || !self) return fail();
    auto& details = *conversation->details();
    if (text(details.with_admin()) == "ENABLED") details.setAdminId(*self);
    auto creator = session_.makeRecord<MyHV_Conversation_User>();
    creator->setUserId(*self);
    creator->setStatus("ACTIVE");
    conversation->users()->insertUpdateUser(creator);
    if (MyHV_Utils::isStringEmptyOrNull(details.conversationId()))
        details.setConversationId(client->createConversationID());
    const std::string id = text(details.conversationId());
    if (!MyHV_NodeClient::isValidPathId(id)) return fail();

    // Nothing is written before the live-stream session exists.
    network->streaming_getSessionForConversation(
        id, text(details.conversation_type()), *self,
        [this, keep = shared_from_this(), conversation, userIds, completion, fail, id](
            std::optional<std::string> session, pf::OptError error) {
            auto client = conversationsClient(session_);
            if (error || !session || session->empty() || !client) return fail();
            conversation->details()->setStreamingId(*session);
            client->createConversation(conversation, [this, keep = shared_from_this(), conversation, userIds,
                                                      completion, fail,
                                                      id](ConversationPtr written, pf::OptError error) {
                auto table = conversationsTable(session_);
                auto messages = messagesManager(session_);
                if (error || !written || !table || !messages) return fail();
                conversation->last_message()->setTimestamp_creation(serverNow(session_));
                table->insertUpdateConversation(id, conversation->getDictionary(MyHV_Mode::Database));
                messages->initializeMessagesForConversation(conversation, [this, keep = shared_from_this(),
                                                                           conversation, userIds, completion, fail,
                                                                           id](pf::OptError error) {
                    if (error) return fail();
                    joinConversation(id, MyHV_Json::int64(conversation->details()->timestamp_update()), false, nullptr);
                    if (typeOf(conversation) == kPublicGroup) {
                        if (completion) completion(conversation, std::nullopt);
                        return;
                    }
                    // Answered once the invitations are: the conversation is then stored with its invitees, so
                    // asking again for the one-to-one finds it instead of making a second one. An invitation
                    // told failed leaves it as the back end holds it, with the member alone.
                    inviteUsers(userIds, conversation, [conversation, completion](pf::OptError) {
                        if (completion) completion(conversation, std::nullopt);
                    });
                });
            });
        });
}

void MyHV_Conversations_Manager::joinConversation(const std::string& conversationId, std::int64_t timestampInvited,
                                                  bool convUserUpdate, Completion completion) {
    joinConversationWith(conversationId, timestampInvited, convUserUpdate, {}, "", std::move(completion));
}

void MyHV_Conversations_Manager::joinConversationWith(const std::string& conversationId,
                                                      std::int64_t timestampInvited, bool convUserUpdate,
                                                      std::vector<WritePart> alongside, const std::string& knownType,
                                                      Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:joinConversation");
    if (!me(session_) || !MyHV_NodeClient::isValidPathId(conversationId)) return call(completion, genericError());
    auto join = [this, keep = shared_from_this(), conversationId, timestampInvited, convUserUpdate,
                 alongside = std::move(alongside), completion](ConversationPtr conversation, const std::string& type) {
        auto logged = userLogged(session_);
        auto users = usersClient(session_);
        auto network = session_.networkManager();
        auto self = me(session_);
        if (!logged || !users || !network || !self) return call(completion, genericError());
        const auto now = serverNow(session_);
        auto membership = copyOf(session_, membershipOrNew(session_, conversationId));
        membership->setConversationId(conversationId);
        if (!type.empty()) membership->setConversation_type(type);
        membership->setStatus(kOpen);
        membership->setStatus_notifications("ENABLED");
        membership->setTimestamp_joined(now);
        membership->setTimestamp_invited(type == kPublicGroup ? now : timestampInvited);
        std::vector<WritePart> parts = alongside;
        parts.emplace_back(users->getUserPrivateConversationPath(*self, conversationId),
                           membership->getDictionary(MyHV_Mode::ServerUpdate));
        // Messages are read only by an active member: her entry turns active in the same update as her
        // membership opens, so neither is ever stored without the other.
        std::shared_ptr<MyHV_Conversation_User> entry;
        if (convUserUpdate && type != kPublicGroup) {
            auto current = conversation ? conversation->users()->getUserById(*self) : nullptr;
            auto client = conversationsClient(session_);
            if (!current || !client) return call(completion, genericError());
            entry = session_.makeRecord<MyHV_Conversation_User>();
            entry->copy(*current);
            entry->setStatus("ACTIVE");
            parts.emplace_back(client->getConversationUser(conversationId, *self),
                               entry->getDictionary(MyHV_Mode::InvitationAccepted));
        }
        // The message that says she joined goes in the same update: the others read it exactly when she is in.
        // Only an active member writes one (her entry active already, or turned so here).
        auto messages = messagesManager(session_);
        std::optional<MyHV_Messages_Manager::SystemMessagePart> said;
        auto own = conversation && self ? conversation->users()->getUserById(*self) : nullptr;
        if (type != kPublicGroup && (entry || (own && text(own->status()) == "ACTIVE"))) {
            said = messages ? messages->systemMessageJoinPart(conversationId, type) : std::nullopt;
            if (!said) return call(completion, genericError());
            parts.push_back(said->part);
        }
        bool wasUp;
        {
            // Brought up here, once the own entry is active: the membership this opens is not brought up again.
            std::lock_guard lock(upMutex_);
            wasUp = !broughtUp_.insert(conversationId).second;
        }
        network->updateTogether(parts, [this, keep, conversationId, type, membership, entry, wasUp, said,
                                        completion](pf::OptError error) {
            if (error) {
                if (!wasUp) {
                    std::lock_guard lock(upMutex_);
                    broughtUp_.erase(conversationId);
                }
                restoreMembership(conversationId);
                return call(completion, error);  // code 0 when unanswered; the server's refusal as it came
            }
            if (entry) saveConversationUser(entry, conversationId);
            if (auto logged = userLogged(session_)) logged->saveUserPrivateConversation(membership);
            auto messages = messagesManager(session_);
            if (messages && said) messages->systemMessageWritten(said->message);
            if (messages) messages->synchMessagesForConversation(conversationId);
            enablePushForConversation(conversationId);
            call(completion, std::nullopt);
        });
    };
    // A post's discussion is a public group: nothing to read first (the read would wait out an outage).
    if (!knownType.empty()) return join(nullptr, knownType);
    getConversation(conversationId, [join](ConversationPtr conversation, pf::OptError) {
        join(conversation, typeOf(conversation));
    });
}

// MARK: - Membership

void MyHV_Conversations_Manager::inviteUsers(const std::vector<std::string>& userIds,
                                             const ConversationPtr& conversation, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:inviteUsers");
    if (userIds.empty()) return call(completion, std::nullopt);
    // Answers once every invitation has: an error when any of them failed, never success for a part.
    struct Pending {
        std::mutex mutex;
        std::size_t left;
        bool failed = false;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = userIds.size();
    for (const auto& userId : userIds) {
        inviteUser(userId, conversation, [pending, completion](pf::OptError error) {
            bool last, failed;
            {
                std::lock_guard lock(pending->mutex);
                if (error) pending->failed = true;
                last = --pending->left == 0;
                failed = pending->failed;
            }
            if (last) call(completion, failed ? pf::OptError(genericError()) : std::nullopt);
        });
    }
}

void MyHV_Conversations_Manager::inviteUser(const std::string& userId, const ConversationPtr& conversation,
                                            Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:inviteUser");
    const std::string conversationId = idOf(conversation);
    auto client = conversationsClient(session_);
    auto table = conversationsTable(session_);
    auto network = session_.networkManager();
    auto invitations = network ? network->invitationsNetworkManager() : nullptr;
    auto self = me(session_);
    if (!client || !table || !invitations || !self || !MyHV_NodeClient::isValidPathId(userId) ||
        !MyHV_NodeClient::isValidPathId(conversationId)) {
        return call(completion, genericError());
    }
    auto current = conversation->users()->getUserById(userId);
    if (current && text(current->status()) == "ACTIVE") return call(completion, std::nullopt);
    auto entry = session_.makeRecord<MyHV_Conversation_User>();
    if (current) entry->copy(*current);
    entry->setUserId(userId);
    entry->setStatus("PENDING");
    auto invitation = session_.makeRecord<MyHV_Invitation>();
    auto ref = invitations->getInvitationsForUser(userId).childByAutoId();
    invitation->details()->setInvitationId(ref.key());
    invitation->details()->setConversationId(conversationId);
    invitation->details()->setInvited_UserId(userId);
    invitation->details()->setInvited_by_UserId(*self);
    invitation->details()->setStatus("PENDING");
    // The invitee's entry and her invitation in one update: never an entry she has no invitation for.
    network->updateTogether(
        {{client->getConversationUser(conversationId, userId), entry->getDictionary(MyHV_Mode::InvitationCreated)},
         {ref, invitation->getDictionary(MyHV_Mode::ServerCreation)}},
        [conversation, conversationId, entry, completion, session_ = session_](pf::OptError error) {
            if (error) return call(completion, error);
            conversation->users()->insertUpdateUser(entry);
            // Her entry alone: the stored members may have moved on since this copy was read (another
            // invitee accepted, the server's copy came in).
            if (auto table = conversationsTable(session_)) table->insertUpdateConversationUser(*entry, conversationId);
            // A screen already showing the conversation reads its members again: the invitee is stored only
            // from here, and a header opened before (another device, a retry) names him from then on.
            if (auto center = session_.notificationCenter())
                center->post(MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_USERS, nullptr,
                             pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
            call(completion, std::nullopt);
        });
}

void MyHV_Conversations_Manager::kickUser(const std::string& userId, const std::string& conversationId,
                                          Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:kickUser");
    call(completion, genericError());
}

void MyHV_Conversations_Manager::leaveConversation(const std::string& conversationId, Completion completion) {
    leaveConversationWith(conversationId, {}, std::move(completion));
}

void MyHV_Conversations_Manager::leaveConversationWith(const std::string& conversationId,
                                                       std::vector<WritePart> alongside, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:leaveConversation");
    auto logged = userLogged(session_);
    auto stored = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    auto users = usersClient(session_);
    auto network = session_.networkManager();
    auto self = me(session_);
    // Without a membership there is nothing to leave; nothing is written.
    if (!stored || !users || !network || !self || !MyHV_NodeClient::isValidPathId(conversationId))
        return call(completion, genericError());
    auto table = conversationsTable(session_);
    ConversationPtr conversation = table ? table->getConversationById(conversationId) : nullptr;
    const std::string type = conversation ? typeOf(conversation) : text(stored->conversation_type());
    const bool isPublic = type == kPublicGroup;
    auto membership = copyOf(session_, stored);
    membership->setStatus(kLeft);
    std::vector<WritePart> parts = std::move(alongside);
    parts.emplace_back(users->getUserPrivateConversationPath(*self, conversationId),
                       membership->getDictionary(MyHV_Mode::ServerUpdate));
    // The membership and the conversation's entry leave in one update: the other members see her go exactly
    // when her own records say so, and an entry never keeps letting her read after she has left.
    std::shared_ptr<MyHV_Conversation_User> entry;
    if (!isPublic) {
        auto current = conversation ? conversation->users()->getUserById(*self) : nullptr;
        auto client = conversationsClient(session_);
        if (!current || !client) return call(completion, genericError());
        entry = session_.makeRecord<MyHV_Conversation_User>();
        entry->copy(*current);
        entry->setStatus(kLeft);
        parts.emplace_back(client->getConversationUser(conversationId, *self),
                           entry->getDictionary(MyHV_Mode::ServerUpdate));
    }
    // The message that says she left goes in the same update: the others learn it exactly when she is out.
    auto messages = messagesManager(session_);
    std::optional<MyHV_Messages_Manager::SystemMessagePart> said;
    if (!isPublic) {
        said = messages ? messages->systemMessageLeftPart(conversationId, type) : std::nullopt;
        if (!said) return call(completion, genericError());
        parts.push_back(said->part);
    }
    network->updateTogether(parts, [this, keep = shared_from_this(), conversationId, membership, entry, said,
                                    completion](pf::OptError error) {
        // A failed leave keeps the conversation, its observers and push, and she can try again.
        if (error) {
            restoreMembership(conversationId);
            return call(completion, error);
        }
        if (entry) saveConversationUser(entry, conversationId);
        if (auto logged = userLogged(session_)) logged->saveUserPrivateConversation(membership);
        stopConversation(conversationId);
        if (auto messages = messagesManager(session_); messages && said) messages->systemMessageWritten(said->message);
        call(completion, std::nullopt);
    });
}

void MyHV_Conversations_Manager::restoreMembership(const std::string& conversationId) {
    auto users = usersClient(session_);
    auto self = me(session_);
    if (!users || !self) return;
    // The client has undone the change in its cache: what it holds now is what the back end last said (the
    // change itself when the back end took it after all). The store follows that; a membership the change
    // had added, which the observers cannot take back, is stored as not joined.
    std::weak_ptr<MyHV_Conversations_Manager> weak = weak_from_this();
    users->getUserPrivateConversationPath(*self, conversationId)
        .observeSingleEventOfType(cloud::DataEventType::Value, [weak, conversationId](const cloud::DataSnapshot& snap) {
            auto me_ = weak.lock();
            auto logged = me_ ? userLogged(me_->session_) : nullptr;
            if (!logged) return;
            std::shared_ptr<MyHV_User_Private_Conversation> membership;
            if (snap.value().is_object()) {
                membership = me_->session_.makeRecord<MyHV_User_Private_Conversation>();
                membership->setFromDictionary(snap.value());
                membership->setConversationId(conversationId);
            } else if (auto stored = logged->getUserLoggedPrivateConversation(conversationId)) {
                membership = copyOf(me_->session_, stored);
                membership->setStatus(kLeft);
                membership->setStatus_notifications("DISABLED");
                membership->setTimestamp_update(0);  // whatever the back end sends later is newer
            }
            if (!membership) return;
            logged->saveUserPrivateConversation(membership);
            const bool open = text(membership->status()) == kOpen;
            bool up;
            {
                std::lock_guard lock(me_->upMutex_);
                up = me_->broughtUp_.count(conversationId) > 0;
            }
            if (open && !up) me_->bringUp(conversationId, text(membership->status_notifications()), true);
            if (!open && up) me_->stopConversation(conversationId);
        });
}

void MyHV_Conversations_Manager::stopConversation(const std::string& conversationId) {
    {
        std::lock_guard lock(upMutex_);
        broughtUp_.erase(conversationId);
        awaitingEntry_.erase(conversationId);
    }
    if (auto client = conversationsClient(session_)) client->desynchConversation(conversationId);
    if (auto messages = messagesManager(session_)) messages->stopSynchMessagesForConversation(conversationId);
    disablePushForConversation(conversationId);
}

void MyHV_Conversations_Manager::joinTempPublicConversation(const std::string& conversationId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:joinTempPublicConversation");
    if (!me(session_) || !MyHV_NodeClient::isValidPathId(conversationId)) return call(completion, genericError());
    getConversation(conversationId,
                    [conversationId, completion, session_ = session_](ConversationPtr conversation, pf::OptError) {
                        auto logged = userLogged(session_);
                        if (typeOf(conversation) != kPublicGroup || !logged) return call(completion, genericError());
                        auto membership = membershipOrNew(session_, conversationId);
                        if (MyHV_Utils::isStringEmptyOrNull(membership->status())) {
                            const auto now = serverNow(session_);
                            membership->setConversation_type(kPublicGroup);
                            membership->setTimestamp_joined(now);
                            membership->setTimestamp_invited(now);
                        }
                        membership->setStatus(kLeft);
                        membership->setStatus_notifications("DISABLED");
                        logged->updateUserPrivateConversation(
                            membership, [conversationId, completion, session_ = session_](pf::OptError) {
                                if (auto messages = messagesManager(session_))
                                    messages->synchMessagesForConversation(conversationId);
                                call(completion, std::nullopt);
                            });
                    });
}

void MyHV_Conversations_Manager::leaveTempPublicConversation(const std::string& conversationId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:leaveConversation");
    auto logged = userLogged(session_);
    auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    if (!membership || !MyHV_NodeClient::isValidPathId(conversationId)) return call(completion, genericError());
    membership->setStatus(kLeft);
    logged->updateUserPrivateConversation(
        membership, [this, keep = shared_from_this(), conversationId, completion](pf::OptError error) {
            if (error) return call(completion, genericError());
            if (auto client = conversationsClient(session_)) client->desynchConversation(conversationId);
            if (auto messages = messagesManager(session_)) messages->stopSynchMessagesForConversation(conversationId);
            disablePushForConversation(conversationId);
            call(completion, std::nullopt);
        });
}

void MyHV_Conversations_Manager::changeAdminOfConversation(const std::string& conversationId, const std::string& userId,
                                                           ConversationCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:changeAdminOfConversation");
    auto table = conversationsTable(session_);
    auto conversation = table ? table->getConversationById(conversationId) : nullptr;
    if (!conversation || !MyHV_NodeClient::isValidPathId(userId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    conversation->details()->setAdminId(userId);
    updateConversation(conversation->details(), [conversationId, completion, session_ = session_](
                                                    std::shared_ptr<MyHV_Conversation_Details>, pf::OptError error) {
        if (!completion) return;
        auto table = conversationsTable(session_);
        if (error || !table) return completion(nullptr, genericError());
        completion(table->getConversationById(conversationId), std::nullopt);
    });
}

void MyHV_Conversations_Manager::updateConversation(std::shared_ptr<MyHV_Conversation_Details> details,
                                                    DetailsCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:updateConversation");
    auto client = conversationsClient(session_);
    const std::string id = details ? text(details->conversationId()) : std::string();
    if (!client || !MyHV_NodeClient::isValidPathId(id)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    client->updateConversationDetails(
        details, [details, id, completion, session_ = session_](std::shared_ptr<MyHV_Conversation_Details> written,
                                                                pf::OptError error) {
            if (!error) {
                if (auto table = conversationsTable(session_))
                    table->insertUpdateConversationDetails(id, details->getDictionary(MyHV_Mode::Database));
            }
            if (completion) completion(error ? nullptr : (written ? written : details), error);
        });
}

void MyHV_Conversations_Manager::updateConversation(std::shared_ptr<MyHV_Conversation_Details> details,
                                                    std::optional<Bytes> image, std::optional<Bytes> thumbnail,
                                                    DetailsCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:updateConversation");
    auto data = session_.dataManager();
    const std::string id = details ? text(details->conversationId()) : std::string();
    if (!image || !thumbnail || !data || !MyHV_NodeClient::isValidPathId(id)) {
        updateConversation(std::move(details), std::move(completion));
        return;
    }
    data->uploadSaveNewMedia(
        MyHV_Media_Manager::getConversation_MediaId(id), "IMAGE", std::move(*image), std::move(*thumbnail),
        MyHV_Media_Manager::getConversation_MediaPath_Image(id),
        MyHV_Media_Manager::getConversation_MediaPath_Thumbnail(id),
        [this, keep = shared_from_this(), details, id, completion](
            std::optional<std::string> dataUrl, std::optional<std::string> thumbnailUrl, pf::OptError error) {
            if (error || !dataUrl || !thumbnailUrl) {
                // The picture stays what it was: the stored addresses are written again, never empty ones.
                pf::Error uploadError = error ? *error : genericError();
                auto table = conversationsTable(session_);
                auto stored = table ? table->getConversationById(id) : nullptr;
                if (stored && stored->details()) {
                    details->setImage_url(stored->details()->image_url());
                    details->setThumbnail_url(stored->details()->thumbnail_url());
                }
                updateConversation(details,
                                   [completion, uploadError](std::shared_ptr<MyHV_Conversation_Details>, pf::OptError) {
                                       if (completion) completion(nullptr, uploadError);
                                   });
                return;
            }
            details->setImage_url(*dataUrl);
            details->setThumbnail_url(*thumbnailUrl);
            if (auto table = conversationsTable(session_)) table->insertUpdateConversationDetails(*details);
            updateConversation(details, completion);
        });
}

void MyHV_Conversations_Manager::enablePushForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:enablePushForConversation");
    if (auto push = session_.pushManager(); push && MyHV_NodeClient::isValidPathId(conversationId)) {
        push->registerForPushChannel(conversationId);
    }
}

bool MyHV_Conversations_Manager::pushSubscribed(const std::string& conversationId) {
    auto push = session_.pushManager();
    if (!push) return false;
    const auto topics = push->subscriptions();
    return std::find(topics.begin(), topics.end(), conversationId) != topics.end();
}

void MyHV_Conversations_Manager::disablePushForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:disablePushForConversation");
    if (auto push = session_.pushManager(); push && MyHV_NodeClient::isValidPathId(conversationId)) {
        push->unRegisterForPushChannel(conversationId);
    }
}

void MyHV_Conversations_Manager::updateWritingFlagForUser(const std::string& userId,
                                                          const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:updateWritingFlagForUser");
    if (auto client = conversationsClient(session_)) client->updateWritingFlagForUser(userId, conversationId);
}

void MyHV_Conversations_Manager::logout() {
    MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:logout");
    {
        std::lock_guard lock(upMutex_);
        broughtUp_.clear();
        awaitingEntry_.clear();
    }
    auto logged = userLogged(session_);
    auto memberships = logged ? logged->getUserLoggedPrivateConversations() : nullptr;
    if (!memberships) return;
    auto messages = messagesManager(session_);
    for (const auto& membership : memberships->snapshot()) {
        if (!membership || text(membership->status()) != kOpen) continue;
        const std::string id = text(membership->conversationId());
        disablePushForConversation(id);
        if (messages) messages->stopSynchMessagesForConversation(id);
    }
}

// MARK: - Saves

ConversationPtr MyHV_Conversations_Manager::saveConversation(ConversationPtr conversation) {
    auto table = conversationsTable(session_);
    if (!table || !conversation || idOf(conversation).empty()) return conversation;
    auto stored = table->insertUpdateConversation(*conversation);
    checkMedia(conversation->details());
    return stored ? stored : conversation;
}

void MyHV_Conversations_Manager::saveConversationDetails(std::shared_ptr<MyHV_Conversation_Details> details) {
    auto table = conversationsTable(session_);
    if (!table || !details || text(details->conversationId()).empty()) return;
    table->insertUpdateConversationDetails(*details);
    checkMedia(details);
}

void MyHV_Conversations_Manager::saveConversationCounters(std::shared_ptr<MyHV_Conversation_Counters> counters,
                                                          const std::string& conversationId) {
    auto table = conversationsTable(session_);
    if (table && counters && !conversationId.empty())
        table->insertUpdateConversationCounters(*counters, conversationId);
}

void MyHV_Conversations_Manager::saveConversationUser(std::shared_ptr<MyHV_Conversation_User> user,
                                                      const std::string& conversationId) {
    auto table = conversationsTable(session_);
    if (table && user && !conversationId.empty()) table->insertUpdateConversationUser(*user, conversationId);
}

void MyHV_Conversations_Manager::checkMedia(const std::shared_ptr<MyHV_Conversation_Details>& details) {
    if (!details) return;
    const std::string id = text(details->conversationId());
    auto data = session_.dataManager();
    auto media = data ? data->mediaManager() : nullptr;
    if (id.empty() || !media) return;
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = details->image_url();
    fields.thumbnailUrl = details->thumbnail_url();
    fields.timestampUpdate = details->timestamp_update();
    fields.mediaTypeOfNewRow = "IMAGE";
    media->refreshMediaRow(MyHV_Media_Manager::getConversation_MediaId(id), fields);
}
