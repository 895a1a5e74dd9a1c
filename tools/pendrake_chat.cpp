#include "tools/pendrake_chat.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "backend/backend.h"
#include "backend/services.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "services/MyPendrake.h"

std::shared_ptr<chat::ChatManager> configureChatEngine() {
    auto server = MyPendrake::backend();
    if (!server) return nullptr;
    std::string folder = MyPendrake::dataFolder();
    auto info = chat::ChatInfo::forBackend(server->services().chatAddresses(), folder + "/Chat-Info.json");
    chat::ChatManager::Services services;
    services.database = MyPendrake::database();
    services.auth = MyPendrake::auth();
    services.storage = MyPendrake::storage();
    services.messaging = MyPendrake::messaging();
    services.documentsFolder = folder + "/chat";
    std::error_code ec;
    std::filesystem::create_directories(services.documentsFolder, ec);
    // The back end's functions serve the configured tenant, also one named by the settings file.
    server->services().chatFunctions(info.tenant);
    return chat::ChatManager::configure(std::move(info), std::move(services));
}

int commandChat(const std::string& recipientId, const std::string& text) {
    auto manager = configureChatEngine();
    auto account = MyPendrake::auth() ? MyPendrake::auth()->currentUser() : std::nullopt;
    if (!manager || !account) {
        std::fprintf(stderr, "pendrake: the chat engine cannot start\n");
        return 1;
    }
    if (!manager->startWithUser(chat::ChatUser(account->uid, account->email.empty() ? account->uid : account->email))) {
        std::fprintf(stderr, "pendrake: the chat store cannot be opened\n");
        return 1;
    }
    auto handler = manager->getConversationHandlerForRecipient(chat::ChatUser(recipientId, recipientId));
    if (!handler) return 1;
    handler->connect();
    std::optional<pf::OptError> result;
    handler->sendTextMessage(text, [&](const chat::ChatMessage&, const pf::OptError& e) { result = e; });
    pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000));
    int rc = result && !*result ? 0 : 1;
    if (rc != 0) {
        std::fprintf(stderr, "pendrake: the chat message was not sent: %s\n",
                     result && *result ? (*result)->description.c_str() : "no answer");
    }
    for (const auto& m : handler->messages()) {
        std::printf("  %s: %s (status %d)\n", m.sender.value_or("?").c_str(), m.text.value_or("").c_str(), m.status);
    }
    chat::ChatManager::resetInstance();
    return rc;
}
