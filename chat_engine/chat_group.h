#pragma once
// A group: owner, name, members {user id: 1} and creation date, with the two
// member encodings (the tree's dictionary and the groups store's text).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "platform/foundation/json.h"

namespace chat {

class ChatContactsDB;

struct ChatGroup {
    std::optional<std::string> key;
    std::optional<std::string> groupId;
    std::optional<std::string> user;
    std::optional<std::string> name;
    std::optional<std::string> owner;
    double createdOn = 0;  // seconds since 1970
    pf::Json members = pf::Json::object();
    std::vector<ChatUser> membersFull;

    ChatGroup() = default;
    ChatGroup(std::string id, std::string groupName) : groupId(std::move(id)), name(std::move(groupName)) {}

    bool isMember(const std::string& uid) const { return members.is_object() && members.contains(uid); }
    bool imAdmin(const std::string& me) const { return owner && *owner == me; }
    std::string ownerFullname() const;
    // Reads the members from the contacts store (members it does not hold are left out) on the store's
    // queue, then sets membersFull and calls completion on the main queue, where the screens read it.
    // The shared group stays alive until then.
    static void completeGroupMembersMetadata(const std::shared_ptr<ChatGroup>& group, ChatContactsDB& contacts,
                                             std::function<void()> completion);
    static std::string memberPath(const std::string& uid) { return "members/" + uid; }
    // The four children written at creation; createdOn is the server's time.
    pf::Json asDictionary() const;
    static ChatGroup fromTree(const std::string& key, const pf::Json& value);

    static pf::Json membersArray2Dictionary(const std::vector<std::string>& ids);
    static std::vector<std::string> membersDictionary2Array(const pf::Json& members);
    static std::vector<std::string> membersString2Array(const std::string& text);
    static pf::Json membersString2Dictionary(const std::string& text);
    static std::string membersArray2String(const std::vector<std::string>& ids);
    static std::string membersDictionary2String(const pf::Json& members);
};

}  // namespace chat
