#include "chat_engine/chat_manager.h"

#include "platform/foundation/log.h"

namespace chat {

namespace {
std::shared_ptr<ChatManager>& defaultInstance() {
    static std::shared_ptr<ChatManager> instance;
    return instance;
}
}  // namespace

ChatManager::ChatManager(ChatInfo info, Services services)
    : info_(std::move(info)), services_(std::move(services)), store_(std::make_shared<ChatDB>()) {}

ChatManager::~ChatManager() { dispose(); }

std::shared_ptr<ChatManager> ChatManager::configure(ChatInfo info, Services services) {
    auto& instance = defaultInstance();
    if (instance) instance->dispose();
    instance = std::make_shared<ChatManager>(std::move(info), std::move(services));
    return instance;
}

std::shared_ptr<ChatManager> ChatManager::getInstance() { return defaultInstance(); }

void ChatManager::resetInstance() {
    auto& instance = defaultInstance();
    if (instance) instance->dispose();
    instance.reset();
}

bool ChatManager::startWithUser(const ChatUser& member) {
    dispose();
    if (!member.userId) return false;
    loggedUser_ = member;
    if (!store_->createDBWithName(*member.userId, services_.documentsFolder)) return false;
    if (services_.auth && !authListener_) {
        authListener_ = services_.auth->addAuthStateDidChangeListener(
            [this](const std::optional<cloud::User>& account) { signedIn(account); });
    }
    return true;
}

void ChatManager::signedIn(const std::optional<cloud::User>& account) {
    if (!account) {
        pf::logLine("Signed out.");
        if (authListener_) services_.auth->removeAuthStateDidChangeListener(*authListener_);
        authListener_.reset();
        return;
    }
    // Only the member that was started gets its services.
    if (!loggedUser_ || account->uid != loggedUser_->userId.value_or("")) return;
    pf::logLine("Signed in.");
    if (servicesStarted_) return;
    servicesStarted_ = true;
    for (const auto& service : services_.signedInServices) service->start(*loggedUser_);
    if (info_.groupsMode && services_.groupsService) services_.groupsService->start(*loggedUser_);
}

void ChatManager::dispose() {
    if (conversationsHandler_) conversationsHandler_->dispose();
    conversationsHandler_.reset();
    for (auto& [id, handler] : handlers_) handler->dispose();
    handlers_.clear();
    if (authListener_ && services_.auth) services_.auth->removeAuthStateDidChangeListener(*authListener_);
    authListener_.reset();
    if (servicesStarted_) {
        for (const auto& service : services_.signedInServices) service->dispose();
        if (services_.groupsService) services_.groupsService->dispose();
    }
    servicesStarted_ = false;
    loggedUser_.reset();
}

std::shared_ptr<ChatConversationHandler> ChatManager::handlerFor(const std::string& id, const std::string& name,
                                                                 const char* channel) {
    if (auto it = handlers_.find(id); it != handlers_.end()) return it->second;
    if (!loggedUser_ || id.empty()) return nullptr;
    auto handler = std::make_shared<ChatConversationHandler>(services_.database, store_, paths(), *loggedUser_, id,
                                                             name, channel, services_.documentsFolder, services_.storage);
    handlers_[id] = handler;
    handler->restoreMessagesFromDB();
    pf::logLine("Restored messages (" + std::string(channel == kChannelGroup ? "group" : "recipient") + ": " + id +
                ") count: " + std::to_string(handler->messages().size()));
    return handler;
}

std::shared_ptr<ChatConversationHandler> ChatManager::getConversationHandlerForRecipient(const ChatUser& recipient) {
    return handlerFor(recipient.userId.value_or(""), recipient.fullname(), kChannelDirect);
}

std::shared_ptr<ChatConversationHandler> ChatManager::getConversationHandlerForGroup(const std::string& groupId,
                                                                                     const std::string& name) {
    return handlerFor(groupId, name, kChannelGroup);
}

std::shared_ptr<ChatConversationsHandler> ChatManager::getAndStartConversationsHandler() {
    if (conversationsHandler_) return conversationsHandler_;
    if (!loggedUser_) return nullptr;
    conversationsHandler_ = std::make_shared<ChatConversationsHandler>(services_.database, store_, paths(), *loggedUser_);
    conversationsHandler_->restoreConversationsFromDB();
    conversationsHandler_->connect();
    return conversationsHandler_;
}

void ChatManager::removeConversationHandler(const std::string& conversationId) {
    pf::logLine("Removing conversation handler with key: " + conversationId);
    handlers_.erase(conversationId);
}

}  // namespace chat
