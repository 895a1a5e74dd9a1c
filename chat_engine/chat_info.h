#pragma once
// The engine's settings ("Chat-Info"): written keys with their defaults. The
// base addresses are filled from the embedded back end at run time and may be
// overridden by a JSON settings file.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/json.h"

namespace chat {

struct ChatInfo {
    std::string tenant = "chat";
    bool groupsMode = true;
    std::int64_t tabBarIndex = 0;
    std::string baseURL;
    std::string archiveConversationURI = "/api/%@/conversations/%@";
    std::string archiveAndCloseSupportConversationURI = "/supportapi/%@/groups/%@";
    std::string deleteProfilePhotoURI;
    std::optional<std::string> profileImageBaseURL;
    std::string storageBucket;

    // Defaults overwritten by each key present with a value of the right type.
    static ChatInfo fromDictionary(const pf::Json& dictionary, ChatInfo defaults);
    static ChatInfo fromDictionary(const pf::Json& dictionary);
    // Reads a JSON file; a missing or unreadable file leaves the defaults.
    static ChatInfo fromFile(const std::string& path, ChatInfo defaults);
    static ChatInfo fromFile(const std::string& path);
    // The settings of a host that names only its application id: that tenant,
    // groups mode off, no cloud-function addresses; no settings file is read.
    static ChatInfo forAppId(const std::string& appId);
    // The running back end's addresses (same keys as the file), then the
    // settings file, which overrides them.
    static ChatInfo forBackend(const pf::Json& backendAddresses, const std::string& settingsPath);
};

}  // namespace chat
