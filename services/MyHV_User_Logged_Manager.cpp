#include "services/MyHV_User_Logged_Manager.h"

#include "model/MyHV_Constant.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyHV_StoreLockFirst.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using Completion = MyHV_User_Logged_Manager::Completion;

std::optional<std::string> loggedId(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    auto id = data ? data->getUserLoggedId() : std::nullopt;
    if (id && id->empty()) return std::nullopt;
    return id;
}

using MyHV_SessionAccess::publicTable;
using MyHV_SessionAccess::usersClient;

std::shared_ptr<MyHV_Users_Private_DBManager> privateTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->usersPrivateDBManager() : nullptr;
}

// The manager of the current instance (late completions of a torn-down instance find none).
std::shared_ptr<MyHV_User_Logged_Manager> currentLoggedManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? data->userLoggedManager() : nullptr;
}

void fail(const Completion& completion) {
    if (completion) completion(MyHV_Utils::createGenericErrorWithCode(0));
}

bool usableId(const pf::Json& id) {
    return id.is_string() && MyHV_NodeClient::isValidPathId(id.get<std::string>());
}

}  // namespace

// MARK: - Reads

std::shared_ptr<MyHV_User> MyHV_User_Logged_Manager::getUserNewInstance() {
    auto uid = loggedId(session_);
    if (!uid) return nullptr;
    auto user = std::make_shared<MyHV_User>(*uid);
    user->setUserPublic(getUserLoggedPublic());
    user->setUserPrivate(getUserLoggedPrivate());
    return user;
}

std::shared_ptr<MyHV_User> MyHV_User_Logged_Manager::getUserLogged() {
    return getUserNewInstance();
}

std::shared_ptr<MyHV_User_Public> MyHV_User_Logged_Manager::getUserLoggedPublic() {
    auto uid = loggedId(session_);
    auto table = publicTable(session_);
    return uid && table ? table->getUserPublicById(*uid) : nullptr;
}

std::shared_ptr<MyHV_User_Public_Status> MyHV_User_Logged_Manager::getUserLoggedPublicStatus() {
    auto user = getUserLoggedPublic();
    return user ? user->status() : nullptr;
}

std::shared_ptr<MyHV_User_Public_Details> MyHV_User_Logged_Manager::getUserLoggedPublicDetails() {
    auto user = getUserLoggedPublic();
    return user ? user->details() : nullptr;
}

std::shared_ptr<MyHV_User_Public_Counters> MyHV_User_Logged_Manager::getUserLoggedPublicCounters() {
    auto user = getUserLoggedPublic();
    return user ? user->counters() : nullptr;
}

std::shared_ptr<MyHV_User_Private> MyHV_User_Logged_Manager::getUserLoggedPrivate() {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (!uid || !table) return nullptr;
    auto user = table->getUserPrivateById(*uid);
    if (!user) return nullptr;
    if (auto memberships = table->getUserPrivateConversationsById(*uid)) user->setConversations(memberships);
    if (auto posts = table->getUserPrivatePostsById(*uid)) user->setPosts(posts);
    return user;
}

std::shared_ptr<MyHV_User_Private_Details> MyHV_User_Logged_Manager::getUserLoggedPrivateDetails() {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    auto user = uid && table ? table->getUserPrivateById(*uid) : nullptr;
    return user ? user->details() : nullptr;
}

std::shared_ptr<MyHV_User_Private_Counters> MyHV_User_Logged_Manager::getUserLoggedPrivateCounters() {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    auto user = uid && table ? table->getUserPrivateById(*uid) : nullptr;
    return user ? user->counters() : nullptr;
}

std::shared_ptr<MyHV_User_Private_Conversations> MyHV_User_Logged_Manager::getUserLoggedPrivateConversations() {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    return uid && table ? table->getUserPrivateConversationsById(*uid) : nullptr;
}

std::shared_ptr<MyHV_User_Private_Conversation> MyHV_User_Logged_Manager::getUserLoggedPrivateConversation(
    const std::string& conversationId) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    return uid && table ? table->getUserPrivateConversationById(*uid, conversationId) : nullptr;
}

std::shared_ptr<MyHV_User_Private_Posts> MyHV_User_Logged_Manager::getUserLoggedPrivatePosts() {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    return uid && table ? table->getUserPrivatePostsById(*uid) : nullptr;
}

std::shared_ptr<MyHV_User_Private_Post> MyHV_User_Logged_Manager::getUserLoggedPrivatePost(const std::string& postId) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    return uid && table ? table->getUserPrivatePostById(*uid, postId) : nullptr;
}

// MARK: - Bootstrap

void MyHV_User_Logged_Manager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:initialize");
    auto uid = loggedId(session_);
    auto publicRows = publicTable(session_);
    auto privateRows = privateTable(session_);
    if (!uid || !publicRows || !privateRows) return;

    if (!publicRows->getUserPublicById(*uid)) {
        auto login = session_.loginManager();
        auto saved = login ? login->loginUser() : nullptr;
        MyHV_User_Public user;
        auto& details = *user.details();
        details.setUserId(*uid);
        details.setEmail(login ? login->getUserLoggedEmail() : "");
        details.setFirstname(saved ? saved->getName(*uid) : "");
        details.setLastname(saved ? saved->getSurname(*uid) : "");
        details.setCity(saved ? saved->getCity(*uid) : "");
        details.setAffiliation(saved ? saved->getAffiliation(*uid) : "");
        details.setSpecialization(saved ? saved->getSpecialization(*uid) : "");
        publicRows->insertUpdateUserPublic(*uid, user.getDictionary(MyHV_Mode::Database));
    }

    if (!privateRows->getUserPrivateById(*uid)) {
        MyHV_User_Private user;
        user.details()->setLanguage(MyHV_Utils::getDefaultLanguage());
        privateRows->insertUpdateUserPrivate(*uid, user.getDictionary(MyHV_Mode::Database));

        MyHV_User_Private_Posts posts;
        auto post = session_.makeRecord<MyHV_User_Private_Post>();
        post->setPostId(kPlaceholderId);
        post->setStatusNone();
        posts.insertUpdatePost(post);
        privateRows->insertUpdateUserPrivatePosts(*uid, posts.getDictionary(MyHV_Mode::Database));

        MyHV_User_Private_Conversations memberships;
        auto membership = session_.makeRecord<MyHV_User_Private_Conversation>();
        membership->setConversationId(kPlaceholderId);
        membership->setStatus("DELETED");
        memberships.insertUpdateConversation(membership);
        privateRows->insertUpdateUserPrivateConversations(*uid, memberships.getDictionary(MyHV_Mode::Database));
    }
}

// MARK: - Public node

void MyHV_User_Logged_Manager::updateUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details,
                                                       std::optional<Bytes> newImage, std::optional<Bytes> newThumbnail,
                                                       Completion completion, std::set<std::string> emptied) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateUserPublicDetails:withNewImage:withNewThumbnail");
    auto uid = loggedId(session_);
    auto data = session_.dataManager();
    if (!uid || !details) {
        fail(completion);
        return;
    }
    if (!newImage || !newThumbnail || !data) {
        updateUserPublicDetails(details, std::move(completion), emptied);
        return;
    }
    data->uploadSaveNewMedia(
        MyHV_Media_Manager::getUser_MediaId(*uid), "IMAGE", std::move(*newImage), std::move(*newThumbnail),
        MyHV_Media_Manager::getUser_MediaPath_Image(*uid), MyHV_Media_Manager::getUser_MediaPath_Thumbnail(*uid),
        [details, completion, emptied, session_ = session_](std::optional<std::string> dataUrl,
                                                   std::optional<std::string> thumbnailUrl, pf::OptError uploadError) {
            auto self = currentLoggedManager(session_);
            if (!self) {
                fail(completion);
                return;
            }
            if (!uploadError && dataUrl && thumbnailUrl) {
                details->setImage_url(*dataUrl);
                details->setThumbnail_url(*thumbnailUrl);
                self->updateUserPublicDetails(details, completion, emptied);
                return;
            }
            // The other fields are saved all the same; the caller learns that the picture was not.
            self->updateUserPublicDetails(
                details,
                [completion, uploadError](pf::OptError) {
                    if (completion) completion(uploadError ? uploadError : MyHV_Utils::createGenericErrorWithCode(0));
                },
                emptied);
        });
}

void MyHV_User_Logged_Manager::updateUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details,
                                                       Completion completion, const std::set<std::string>& emptied) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateUserPublicDetails");
    auto uid = loggedId(session_);
    if (!uid || !details) {
        fail(completion);
        return;
    }
    // The stored record with the change, stored once the server has taken it: a change told failed is never
    // shown as made (one the server took after all comes back through the own public observer).
    auto stored = session_.makeRecord<MyHV_User_Public_Details>();
    if (auto now = getUserLoggedPublicDetails()) {
        stored->copy(*now);
    } else {
        stored->setUserId(*uid);
    }
    // An empty value (a record's fields are the empty text until set) never clears a stored one, unless the
    // member emptied it and it may be left empty: the names, e-mail, specialization and picture stay.
    using Getter = const pf::Json& (MyHV_User_Public_Details::*)() const;
    using Setter = void (MyHV_User_Public_Details::*)(pf::Json);
    struct Field {
        const char* key;
        Getter get;
        Setter set;
        bool clearable;
    };
    static const Field kFields[] = {
        {"firstname", &MyHV_User_Public_Details::firstname, &MyHV_User_Public_Details::setFirstname, false},
        {"lastname", &MyHV_User_Public_Details::lastname, &MyHV_User_Public_Details::setLastname, false},
        {"nickname", &MyHV_User_Public_Details::nickname, &MyHV_User_Public_Details::setNickname, true},
        {"email", &MyHV_User_Public_Details::email, &MyHV_User_Public_Details::setEmail, false},
        {"details", &MyHV_User_Public_Details::details, &MyHV_User_Public_Details::setDetails, true},
        {"specialization", &MyHV_User_Public_Details::specialization, &MyHV_User_Public_Details::setSpecialization,
         false},
        {"affiliation", &MyHV_User_Public_Details::affiliation, &MyHV_User_Public_Details::setAffiliation, true},
        {"city", &MyHV_User_Public_Details::city, &MyHV_User_Public_Details::setCity, true},
        {"image_url", &MyHV_User_Public_Details::image_url, &MyHV_User_Public_Details::setImage_url, false},
        {"thumbnail_url", &MyHV_User_Public_Details::thumbnail_url, &MyHV_User_Public_Details::setThumbnail_url,
         false},
    };
    for (const auto& field : kFields) {
        const pf::Json& value = ((*details).*field.get)();
        if (!MyHV_Utils::isStringEmptyOrNull(value)) {
            ((*stored).*field.set)(value);
        } else if (field.clearable && emptied.count(field.key)) {
            ((*stored).*field.set)("");
        }
    }
    if (MyHV_Utils::isStringEmptyOrNull(details->email())) {
        auto login = session_.loginManager();
        details->setEmail(login ? login->getUserLoggedEmail() : "");
    }
    if (MyHV_Utils::isStringEmptyOrNull(details->userId())) details->setUserId(*uid);

    if (auto client = usersClient(session_)) {
        client->updateUserPublicDetails(stored, *uid, [session_ = session_, stored, completion](pf::OptError error) {
            auto self = currentLoggedManager(session_);
            if (!error && self) self->saveUserPublicDetails(stored);
            if (completion) completion(std::move(error));
        });
    } else {
        fail(completion);
    }
    setOnlineNow();
}

void MyHV_User_Logged_Manager::updateUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status>, Completion completion) {
    if (completion) completion(std::nullopt);
}

void MyHV_User_Logged_Manager::setOnlineNow() {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setOnlineNow");
    if (!loggedId(session_)) return;
    if (auto client = usersClient(session_)) client->setOnline();
}

// MARK: - Private node

void MyHV_User_Logged_Manager::updateUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership,
                                                             Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateUserPrivateConversation");
    auto client = usersClient(session_);
    if (!loggedId(session_) || !membership || !usableId(membership->conversationId()) || !client) {
        fail(completion);
        return;
    }
    saveUserPrivateConversation(membership);
    client->updateMyUserPrivateConversation(membership, std::move(completion));
    setOnlineNow();
}

void MyHV_User_Logged_Manager::updateUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post,
                                                     Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateUserPrivatePost");
    auto client = usersClient(session_);
    if (!loggedId(session_) || !post || !usableId(post->postId()) || !client) {
        fail(completion);
        return;
    }
    saveUserPrivatePost(post);
    client->updateMyUserPrivatePost(post, std::move(completion));
    setOnlineNow();
}

void MyHV_User_Logged_Manager::updateUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details,
                                                        Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateUserPrivateDetails");
    auto client = usersClient(session_);
    if (!loggedId(session_) || !details || !client) {
        fail(completion);
        return;
    }
    details->setLanguage(MyHV_Utils::getDefaultLanguage());
    auto push = session_.pushManager();
    details->setPush_token(push ? push->getPushToken() : "");
    saveUserPrivateDetails(details);
    client->updateMyUserPrivateDetailsWithCompletion(std::move(completion));
    setOnlineNow();
}

void MyHV_User_Logged_Manager::setNotifications(const std::string& conversationId, bool enabled,
                                                Completion completion) {
    auto membership = getUserLoggedPrivateConversation(conversationId);
    // Only a stored membership has a switch; none is made up here.
    if (!membership || !usableId(membership->conversationId())) return fail(completion);
    const pf::Json before = membership->status_notifications();
    auto push = [session = session_, conversationId](bool on) {
        auto data = session.dataManager();
        auto conversations = data ? data->conversationsManager() : nullptr;
        if (!conversations) return;
        if (on) {
            conversations->enablePushForConversation(conversationId);
        } else {
            conversations->disablePushForConversation(conversationId);
        }
    };
    membership->setStatus_notifications(enabled ? "ENABLED" : "DISABLED");
    saveUserPrivateConversation(membership);
    push(enabled);
    Completion answer;
    if (completion) {
        answer = [session = session_, membership, before, enabled, push, completion](pf::OptError error) {
            auto data = session.dataManager();
            auto self = data ? data->userLoggedManager() : nullptr;
            if (error && self) {
                membership->setStatus_notifications(before);
                self->saveUserPrivateConversation(membership);
                push(!enabled);
            }
            completion(error);
        };
    }
    updateUserPrivateConversation(membership, answer);
}

void MyHV_User_Logged_Manager::setNotificationsForConversation(const std::string& conversationId, bool enabled,
                                                               Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setNotificationsForConversation");
    setNotifications(conversationId, enabled, std::move(completion));
}

void MyHV_User_Logged_Manager::disableNotificationForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:disableNotificationForConversation");
    setNotifications(conversationId, false);
}

void MyHV_User_Logged_Manager::enableNotificationForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:enableNotificationForConversation");
    setNotifications(conversationId, true);
}

bool MyHV_User_Logged_Manager::updateLastMessageRead(const std::shared_ptr<MyHV_Message>& message, bool tell) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:updateLastMessageRead");
    if (!message || !message->details()) return false;
    const auto& details = *message->details();
    const std::string conversationId = MyHV_Json::text(details.conversationId());
    {
        // Compare and save under one lock: two readers racing never move the pointer back.
        MyHV_StoreLockFirst store(session_);
        std::lock_guard lock(readPointerMutex_);
        auto membership = getUserLoggedPrivateConversation(conversationId);
        if (!membership) return false;
        std::int64_t created = MyHV_Json::int64(details.timestamp_creation());
        // The message the pointer names or a later one moves it; the pointer never moves back, also within
        // one millisecond.
        if (!membership->last_message_read_timestamp().is_null() &&
            !membership->readPointerIsBefore(created, MyHV_Json::text(details.messageId())) &&
            MyHV_Json::text(details.messageId()) != MyHV_Json::text(membership->last_message_readId()))
            return false;
        membership->setLast_message_readId(details.messageId());
        membership->setLast_message_read_timestamp(created);
        updateUserPrivateConversation(membership, nullptr);
    }
    if (tell) tellReadPointerMoved(conversationId);
    return true;
}

void MyHV_User_Logged_Manager::tellReadPointerMoved(const std::string& conversationId) {
    // The stored membership moved: the counters follow at once, also when the write cannot reach the server
    // (offline) and no echo of it comes.
    if (auto uid = loggedId(session_))
        session_.post(MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS,
                      pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, *uid},
                               {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
}

// MARK: - Post flags

void MyHV_User_Logged_Manager::changePostFlag(const std::string& postId, PostFlag flag, Completion completion) {
    if (!loggedId(session_) || !MyHV_NodeClient::isValidPathId(postId)) {
        fail(completion);
        return;
    }
    auto entry = getUserLoggedPrivatePost(postId);
    if (entry) {
        writePostFlag(entry, flag, std::move(completion));
        return;
    }
    // A new entry is written once as it is, then again with the change; the caller hears the second write.
    entry = session_.makeRecord<MyHV_User_Private_Post>();
    entry->setPostId(postId);
    // Answered on the main thread: the entry is read and stored again off it, so the window never waits for
    // the store's writer (a feed showing a new post marks it seen).
    auto onMain = [completion](pf::OptError error) {
        if (completion) pf::mainQueue().async([completion, error] { completion(error); });
    };
    updateUserPrivatePost(entry, [entry, flag, onMain, session_ = session_](pf::OptError) {
        pf::globalQueue(pf::QueuePriority::Default).async([entry, flag, onMain, session_] {
            auto self = currentLoggedManager(session_);
            if (!self) {
                fail(onMain);
                return;
            }
            self->writePostFlag(entry, flag, onMain);
        });
    });
}

void MyHV_User_Logged_Manager::writePostFlag(std::shared_ptr<MyHV_User_Private_Post> entry, PostFlag flag,
                                             Completion completion) {
    struct Change {
        const char* key;
        const char* value;
        bool once;  // nothing is written when the entry already shows it
    };
    static constexpr Change kChanges[] = {
        {"like", "YES", false},      {"like", "NO", false},       {"preview_visualized", "YES", true},
        {"visualized", "YES", true}, {"status", "FAVORITE", false}, {"status", "NONE", false},
    };
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:writePostFlag");
    const Change& change = kChanges[static_cast<std::size_t>(flag)];
    auto client = usersClient(session_);
    pf::Json before;
    {
        std::lock_guard lock(postFlagsMutex_);
        // The stored entry holds what other flags set meanwhile (the post opened while its preview was marked).
        auto stored = getUserLoggedPrivatePost(MyHV_Json::text(entry->postId()));
        if (stored) entry = stored;
        pf::Json flags = entry->getDictionary(MyHV_Mode::Database);
        before = flags.value(change.key, pf::Json());
        if (!(change.once && before == change.value) && client) {
            flags[change.key] = change.value;
            entry->setFromDictionary(flags);
            saveUserPrivatePost(entry);
        }
    }
    if (change.once && before == change.value) {
        if (completion) completion(std::nullopt);
        return;
    }
    if (!client) {
        fail(completion);
        return;
    }
    // Only the flag's own child is written: a flag written at the same time (the post opened while its
    // preview was marked) is not undone. A write the server refuses puts the stored flag back as it was, so it
    // never looks saved when it is not; a flag changed again meanwhile is left to that later change.
    client->updateMyUserPrivatePostChildren(
        entry, {change.key},
        [session_ = session_, postId = MyHV_Json::text(entry->postId()), change, before,
         completion](pf::OptError error) {
            auto self = error ? currentLoggedManager(session_) : nullptr;
            std::unique_lock<std::mutex> lock;
            if (self) lock = std::unique_lock(self->postFlagsMutex_);
            if (auto stored = self ? self->getUserLoggedPrivatePost(postId) : nullptr) {
                pf::Json now = stored->getDictionary(MyHV_Mode::Database);
                if (now.value(change.key, pf::Json()) == change.value) {
                    if (before.is_null())
                        now.erase(change.key);
                    else
                        now[change.key] = before;
                    stored->setFromDictionary(now);
                    self->saveUserPrivatePost(stored);
                }
            }
            if (lock.owns_lock()) lock.unlock();
            if (completion) completion(error);
        });
    setOnlineNow();
}

void MyHV_User_Logged_Manager::setLikeToPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setLikeToPost");
    changePostFlag(postId, PostFlag::Like, std::move(completion));
}
void MyHV_User_Logged_Manager::setUnlikeToPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setUnlikeToPost");
    changePostFlag(postId, PostFlag::Unlike, std::move(completion));
}
void MyHV_User_Logged_Manager::setPreviewVisualizedPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setPreviewVisualizedPost");
    changePostFlag(postId, PostFlag::PreviewVisualized, std::move(completion));
}
void MyHV_User_Logged_Manager::setVisualizedPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setVisualizedPost");
    changePostFlag(postId, PostFlag::Visualized, std::move(completion));
}
void MyHV_User_Logged_Manager::setFavoriteToPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setFavoriteToPost");
    changePostFlag(postId, PostFlag::Favorite, std::move(completion));
}
void MyHV_User_Logged_Manager::setUnfavoriteToPost(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_User_Logged_Manager:setUnfavoriteToPost");
    changePostFlag(postId, PostFlag::Unfavorite, std::move(completion));
}

// MARK: - Roles

bool MyHV_User_Logged_Manager::emailListed(const char* constantName) {
    auto data = session_.dataManager();
    auto constants = data ? data->constantsManager() : nullptr;
    auto value = constants ? constants->getConstantValue(constantName) : std::nullopt;
    if (!value || MyHV_Utils::isStringEmptyOrNull(value)) return false;
    auto login = session_.loginManager();
    std::string email = login && loggedId(session_) ? login->getUserLoggedEmail() : "";
    if (email.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value->find(',', start);
        std::string piece = value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty() && piece == email) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

bool MyHV_User_Logged_Manager::isAdmin() {
    return emailListed(MyHV_Constants_Manager::ADMIN_EMAILS);
}

bool MyHV_User_Logged_Manager::isSponsor() {
    return emailListed(MyHV_Constants_Manager::SPONSOR_EMAILS);
}

// MARK: - Saves

void MyHV_User_Logged_Manager::saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details) {
    auto uid = loggedId(session_);
    auto table = publicTable(session_);
    if (!uid || !table || !details) return;
    table->insertUpdateUserPublicDetails(*details, *uid);
    auto data = session_.dataManager();
    if (auto users = data ? data->usersPublicManager() : nullptr) users->checkMedia(details, *uid);
}

void MyHV_User_Logged_Manager::saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status) {
    auto uid = loggedId(session_);
    auto table = publicTable(session_);
    if (uid && table && status) table->insertUpdateUserPublicStatus(*status, *uid);
}

void MyHV_User_Logged_Manager::saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters) {
    auto uid = loggedId(session_);
    auto table = publicTable(session_);
    if (uid && table && counters) table->insertUpdateUserPublicCounters(*counters, *uid);
}

void MyHV_User_Logged_Manager::saveUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (uid && table && details) {
        table->insertUpdateUserPrivateDetails(*uid, details->getDictionary(MyHV_Mode::Database));
    }
}

void MyHV_User_Logged_Manager::saveUserPrivateCounters(std::shared_ptr<MyHV_User_Private_Counters> counters) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (uid && table && counters) {
        table->insertUpdateUserPrivateCounters(*uid, counters->getDictionary(MyHV_Mode::Database));
    }
}

void MyHV_User_Logged_Manager::saveUserPrivateConversations(
    std::shared_ptr<MyHV_User_Private_Conversations> memberships) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (uid && table && memberships) table->insertUpdateUserPrivateConversations(*uid, *memberships);
}

void MyHV_User_Logged_Manager::saveUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (!uid || !table || !membership) return;
    // The server's echo of an older write must not move the read pointer back: a newer stored one stays.
    MyHV_StoreLockFirst store(session_);
    std::lock_guard lock(readPointerMutex_);
    if (auto stored = getUserLoggedPrivateConversation(MyHV_Json::text(membership->conversationId()))) {
        const pf::Json& kept = stored->last_message_read_timestamp();
        if (!kept.is_null() && (membership->last_message_read_timestamp().is_null() ||
                                membership->readPointerIsBefore(MyHV_Json::int64(kept),
                                                                MyHV_Json::text(stored->last_message_readId())))) {
            membership->setLast_message_readId(stored->last_message_readId());
            membership->setLast_message_read_timestamp(MyHV_Json::int64(kept));
        }
    }
    table->insertUpdateUserPrivateConversation(*uid, *membership);
}

void MyHV_User_Logged_Manager::saveUserPrivatePosts(std::shared_ptr<MyHV_User_Private_Posts> posts) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (uid && table && posts) table->insertUpdateUserPrivatePosts(*uid, *posts);
}

void MyHV_User_Logged_Manager::saveUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post) {
    auto uid = loggedId(session_);
    auto table = privateTable(session_);
    if (uid && table && post) table->insertUpdateUserPrivatePost(*uid, *post);
}
