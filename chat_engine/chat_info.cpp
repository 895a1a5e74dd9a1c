/*
 * Layers settings: the core reader takes a ChatInfo by value, overwrites the fields it finds keys
 * for and returns it, so a source applied later wins over an earlier one. The one-argument forms
 * start from the struct's own defaults, and files and back-end addresses pass through the same
 * reader. Missing or mistyped input is not an error; the value from the layer below stays.
 */
#include "chat_engine/chat_info.h"

#include <fstream>

#include "platform/foundation/log.h"

namespace chat {

ChatInfo ChatInfo::fromDictionary(const pf::Json& d, ChatInfo info) {
    if (!d.is_object()) return info;
    // An empty string still counts as a value, so a key written as "" clears its field, while null
    // or a number leaves it as it was.
    auto str = [&](const char* key, std::string& field) {
        if (auto it = d.find(key); it != d.end() && it->is_string()) field = it->get<std::string>();
    };
    str("tenant", info.tenant);
    if (auto it = d.find("groups-mode"); it != d.end() && it->is_boolean()) info.groupsMode = it->get<bool>();
    if (auto it = d.find("conversations-tabbar-index"); it != d.end() && it->is_number_integer()) {
        info.tabBarIndex = it->get<std::int64_t>();
    }
    str("base-url", info.baseURL);
    str("archive-conversation-uri", info.archiveConversationURI);
    str("archive-and-support-conversation-uri", info.archiveAndCloseSupportConversationURI);
    str("delete-profile-photo-uri", info.deleteProfilePhotoURI);
    if (auto it = d.find("profile-image-base-url"); it != d.end() && it->is_string()) {
        info.profileImageBaseURL = it->get<std::string>();
    }
    str("storage-bucket", info.storageBucket);
    return info;
}

ChatInfo ChatInfo::forAppId(const std::string& appId) {
    ChatInfo info;
    info.tenant = appId;
    info.groupsMode = false;
    info.archiveConversationURI.clear();
    info.archiveAndCloseSupportConversationURI.clear();
    return info;
}

ChatInfo ChatInfo::forBackend(const pf::Json& backendAddresses, const std::string& settingsPath) {
    return fromFile(settingsPath, fromDictionary(backendAddresses));
}

ChatInfo ChatInfo::fromDictionary(const pf::Json& d) { return fromDictionary(d, ChatInfo{}); }

ChatInfo ChatInfo::fromFile(const std::string& path) { return fromFile(path, ChatInfo{}); }

ChatInfo ChatInfo::fromFile(const std::string& path, ChatInfo defaults) {
    std::ifstream in(path);
    if (!in) return defaults;
    // The false turns exceptions off: broken text comes back as a discarded value, which the next
    // test catches.
    pf::Json d = pf::Json::parse(in, nullptr, false);
    if (d.is_discarded()) {
        pf::logLine("Chat settings file is not valid JSON: " + path);
        return defaults;
    }
    return fromDictionary(d, std::move(defaults));
}

}  // namespace chat
