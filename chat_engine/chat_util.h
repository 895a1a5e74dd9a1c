#pragma once
// Paths of the engine's tree below "apps/{tenant}" and small helpers.
#include <cstddef>
#include <optional>
#include <string>

#include "chat_engine/chat_local.h"

namespace chat {

struct ChatPaths {
    std::string tenant;

    std::string conversationPath(const std::string& uid, const std::string& cid) const {
        return "apps/" + tenant + "/users/" + uid + "/conversations/" + cid;
    }
    std::string conversationMessagesPath(const std::string& me, const std::string& cid) const {
        return "apps/" + tenant + "/users/" + me + "/messages/" + cid;
    }
    std::string conversationsPath(const std::string& uid) const {
        return "/apps/" + tenant + "/users/" + uid + "/conversations";
    }
    std::string archivedConversationsPath(const std::string& uid) const {
        return "/apps/" + tenant + "/users/" + uid + "/archived_conversations";
    }
    std::string mainGroupsPath() const { return "/apps/" + tenant + "/groups"; }
    std::string groupsPath(const std::string& me) const { return "/apps/" + tenant + "/users/" + me + "/groups"; }
    std::string contactsPath() const { return "/apps/" + tenant + "/contacts"; }
    std::string contactPath(const std::string& uid) const { return contactsPath() + "/" + uid; }
    std::string userPath(const std::string& uid) const { return "/apps/" + tenant + "/users/" + uid; }
};

// Replaces each of . # $ [ ] - by "_"; "/" stays.
std::string sanitizedNode(const std::string& node);

// An id as one file-name component: nothing when it is empty, ".", "..", or
// holds "/" or a control character.
std::optional<std::string> safeFileComponent(const std::string& id);

// The pictures folder of a conversation's messages in the documents folder:
// "chatConversationsMedia/{recipient}/media"; nothing for an id that cannot be a file name.
std::optional<std::string> mediaFolderPathOfRecipient(const std::string& documents, const std::string& recipientId);

// n characters drawn uniformly from letters and digits.
std::string randomString(std::size_t n);
// A random (version 4) UUID in upper-case text form.
std::string randomUUID();

// The engine's small helpers under one name; each is the free function of the same name.
struct ChatUtil {
    static constexpr auto& sanitizedNode = chat::sanitizedNode;
    static constexpr auto& safeFileComponent = chat::safeFileComponent;
    static constexpr auto& mediaFolderPathOfRecipient = chat::mediaFolderPathOfRecipient;
    static constexpr auto& randomString = chat::randomString;
    static constexpr auto& randomUUID = chat::randomUUID;
    static constexpr auto& timeFromNowToStringFormattedForConversation =
        chat::timeFromNowToStringFormattedForConversation;
    static constexpr auto& isYesterday = chat::isYesterday;
    static constexpr auto& daysBetweenDates = chat::daysBetweenDates;
};

}  // namespace chat
