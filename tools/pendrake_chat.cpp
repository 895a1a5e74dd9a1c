#include "tools/pendrake_chat.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "backend/backend.h"
#include "backend/services.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_conversations_handler.h"
#include "chat_engine/chat_manager.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_User_Public.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/dispatch.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"

namespace {

// Where the served back end's last chat addresses are kept, for a start without the server.
std::string keptAddressesPath() { return MyPendrake::dataFolder() + "/chat/server-addresses.json"; }

// The chat addresses a served back end gave this device last time, when they were for the same server.
std::optional<pf::Json> keptAddresses(const std::string& url) {
    auto text = pf::readWholeFile(keptAddressesPath());
    pf::Json kept = text ? pf::Json::parse(*text, nullptr, false) : pf::Json();
    if (!kept.is_object() || kept.value("server", "") != url || !kept.contains("chat") || !kept["chat"].is_object())
        return std::nullopt;
    return kept["chat"];
}

// The chat engine's addresses: from the embedded back end, or from a served one's configuration (asked,
// then kept; without `ask`, only the kept ones).
std::optional<pf::Json> chatEngineAddresses(bool ask) {
    std::string url = MyPendrake::backendUrl();
    if (url.empty()) {
        auto server = MyPendrake::backend();
        if (!server) return std::nullopt;
        return server->services().chatAddresses();
    }
    if (!ask) return keptAddresses(url);
    cloud::NetworkOptions options;
    options.baseUrl = url;
    auto config = cloud::fetchNetworkConfig(options);
    if (!config.config || !config.config->contains("chat") || !(*config.config)["chat"].is_object()) {
        pf::logLine("The chat engine's addresses cannot be read from " + url + "/v1/config: " +
                    (config.error ? config.error->description : "no \"chat\" entry"));
        return std::nullopt;
    }
    pf::Json chat = (*config.config)["chat"];
    std::error_code ec;
    std::filesystem::create_directories(MyPendrake::dataFolder() + "/chat", ec);
    if (auto error = pf::writeFileAtomically(keptAddressesPath(), pf::Json{{"server", url}, {"chat", chat}}.dump()))
        pf::logLine("The chat engine's addresses cannot be kept: " + error->description);
    return chat;
}

std::shared_ptr<chat::ChatManager> configureEngineWith(const std::optional<pf::Json>& addresses) {
    if (!addresses) return nullptr;
    std::string folder = MyPendrake::dataFolder();
    auto info = chat::ChatInfo::forBackend(*addresses, folder + "/Chat-Info.json");
    chat::ChatManager::Services services;
    services.database = MyPendrake::database();
    services.auth = MyPendrake::auth();
    services.storage = MyPendrake::storage();
    services.messaging = MyPendrake::messaging();
    services.documentsFolder = folder + "/chat";
    std::error_code ec;
    std::filesystem::create_directories(services.documentsFolder, ec);
    // The embedded back end's functions serve the configured tenant, also one named by the settings file
    // (a served back end serves the tenants its own settings name).
    if (auto server = MyPendrake::backend()) server->services().chatFunctions(info.tenant);
    return chat::ChatManager::configure(std::move(info), std::move(services));
}

}  // namespace

std::shared_ptr<chat::ChatManager> configureChatEngine() { return configureEngineWith(chatEngineAddresses(true)); }

std::shared_ptr<chat::ChatManager> configureChatEngineOffline() {
    return configureEngineWith(chatEngineAddresses(false));
}

std::string chatMemberName(const cloud::User& account) { return chatMemberName(account.uid, account.email); }

std::string chatMemberName(const std::string& uid, const std::string& email) {
    if (auto data = MyPendrake::dataManager()) {
        if (auto logged = data->userLoggedManager()) {
            if (auto user = logged->getUserLoggedPublic(); user && !user->details()->fullname().empty())
                return user->details()->fullname();
        }
    }
    std::string local = email.substr(0, email.find('@'));
    for (auto& c : local)
        if (c == '.' || c == '_') c = ' ';
    return local.empty() ? uid : chat::capitalizedWords(local);
}

std::optional<chat::ChatUser> chatMemberContact(const cloud::User& account) {
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->userLoggedManager() : nullptr;
    auto details = logged ? logged->getUserLoggedPublicDetails() : nullptr;
    if (!details || details->fullname().find_first_not_of(' ') == std::string::npos) return std::nullopt;
    chat::ChatUser contact;
    contact.userId = account.uid;
    contact.firstname = MyHV_Json::text(details->firstname());
    contact.lastname = MyHV_Json::text(details->lastname());
    if (!account.email.empty()) contact.email = account.email;
    // The picture every other screen shows: the engine shows it too, and a new address is a new picture.
    const std::string& picture = MyHV_Json::text(details->thumbnail_url());
    if (!picture.empty()) contact.imageurl = picture;
    else contact.imageurl.reset();  // a published one stays
    return contact;
}

int commandChat(const std::string& recipientId, const std::string& text) {
    auto manager = configureChatEngine();
    auto account = MyPendrake::auth() ? MyPendrake::auth()->currentUser() : std::nullopt;
    if (!manager || !account) {
        std::fprintf(stderr, "pendrake: the chat engine cannot start\n");
        return 1;
    }
    if (!manager->startWithUser(chat::ChatUser(account->uid, chatMemberName(*account)))) {
        std::fprintf(stderr, "pendrake: the chat store cannot be opened\n");
        return 1;
    }
    // The recipient's name as the directory has it, so both lists show names.
    std::string recipientName = recipientId;
    if (auto data = MyPendrake::dataManager(); data && data->usersPublicManager()) {
        bool found = false;
        data->usersPublicManager()->getUserPublic(recipientId, [&](auto user, auto) {
            if (user && !user->details()->fullname().empty()) recipientName = user->details()->fullname();
            found = true;
        });
        pf::MainRunLoop::runUntil([&] { return found; }, pf::Millis(5000));
    }
    auto handler = manager->getConversationHandlerForRecipient(chat::ChatUser(recipientId, recipientName));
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

int commandChatListen(int seconds) {
    auto manager = configureChatEngine();
    auto account = MyPendrake::auth() ? MyPendrake::auth()->currentUser() : std::nullopt;
    if (!manager || !account || !manager->startWithUser(chat::ChatUser(account->uid, chatMemberName(*account)))) {
        std::fprintf(stderr, "pendrake: the chat engine cannot start\n");
        return 1;
    }
    auto conversations = manager->getAndStartConversationsHandler();
    if (!conversations) return 1;
    std::printf("Listening to the chat engine for %d seconds\n", seconds);
    std::fflush(stdout);
    std::set<std::string> printed;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pf::MainRunLoop::runFor(pf::Millis(100));
        for (const auto& c : conversations->conversations()) {
            std::string line = c.conversationId.value_or("") + "\t" + c.sender.value_or("") + "\t" +
                               c.last_message_text.value_or("");
            if (!printed.insert(line).second) continue;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    chat::ChatManager::resetInstance();
    return 0;
}
