// The built-in factories of the managers the data manager holds through interfaces. A manager that
// does not exist yet is an inert stand-in: its steps only log, so sign-in and logout run through.
#include "model/MyHV_Utils.h"
#include "services/MyHV_ManagerInterfaces.h"

namespace {

class PendingMessagesManager final : public MyHV_Managers::MessagesManager {};

class PendingPostsManager final : public MyHV_Managers::PostsManager {
public:
    void initializePosts() override { MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:initializePosts"); }
};

class PendingConversationsManager final : public MyHV_Managers::ConversationsManager {
public:
    void initializeConversations() override {
        MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:initializeConversations");
    }
    void logout() override { MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:logout"); }
    void enablePushForConversation(const std::string&) override {
        MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:enablePushForConversation");
    }
    void disablePushForConversation(const std::string&) override {
        MyHV_Utils::logCurrentMethod("MyHV_Conversations_Manager:disablePushForConversation");
    }
};

class PendingInvitationsManager final : public MyHV_Managers::InvitationsManager {
public:
    void initializeInvitation() override {
        MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:initializeInvitation");
    }
    void logout() override { MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:logout"); }
};

class PendingSectionsManager final : public MyHV_Managers::SectionsManager {
public:
    void initializeSections() override { MyHV_Utils::logCurrentMethod("MyHV_Sections_Manager:initializeSections"); }
};

class PendingUnreadMessagesCounterManager final : public MyHV_Managers::UnreadMessagesCounterManager {};

}  // namespace

namespace MyHV_ManagerFactories {

std::shared_ptr<MyHV_Managers::MessagesManager> makeMessagesManager() {
    return std::make_shared<PendingMessagesManager>();
}
std::shared_ptr<MyHV_Managers::PostsManager> makePostsManager() { return std::make_shared<PendingPostsManager>(); }
std::shared_ptr<MyHV_Managers::ConversationsManager> makeConversationsManager() {
    return std::make_shared<PendingConversationsManager>();
}
std::shared_ptr<MyHV_Managers::InvitationsManager> makeInvitationsManager() {
    return std::make_shared<PendingInvitationsManager>();
}
std::shared_ptr<MyHV_Managers::SectionsManager> makeSectionsManager() {
    return std::make_shared<PendingSectionsManager>();
}
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> makeUnreadMessagesCounterManager() {
    return std::make_shared<PendingUnreadMessagesCounterManager>();
}

}  // namespace MyHV_ManagerFactories
