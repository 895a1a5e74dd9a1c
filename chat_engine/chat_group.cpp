#include "chat_engine/chat_group.h"

#include "chat_engine/chat_contacts_db.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/unicode.h"

namespace chat {

std::string ChatGroup::ownerFullname() const {
    std::optional<std::string> found;
    for (const auto& m : membersFull) {
        if (owner && m.userId == owner) found = m.fullname();
    }
    return found ? *found : owner.value_or("");
}

void ChatGroup::completeGroupMembersMetadata(const std::shared_ptr<ChatGroup>& group, ChatContactsDB& contacts,
                                             std::function<void()> completion) {
    contacts.getMultipleContactsByIdsSyncronized(
        membersDictionary2Array(group->members),
        [group, completion = std::move(completion)](const std::vector<ChatUser>& found) {
            // The screens read membersFull on the main thread: it changes only there.
            pf::mainQueue().async([group, found, completion] {
                group->membersFull = found;
                if (completion) completion();
            });
        });
}

pf::Json ChatGroup::asDictionary() const {
    return {{"owner", owner.value_or("")},
            {"name", name.value_or("")},
            {"members", members.is_object() ? members : pf::Json::object()},
            {"createdOn", {{".sv", "timestamp"}}}};
}

ChatGroup ChatGroup::fromTree(const std::string& key, const pf::Json& v) {
    ChatGroup g;
    g.key = key;
    g.groupId = key;
    g.owner = textAt(v, "owner");
    g.name = textAt(v, "name");
    if (v.is_object() && v.contains("members") && v["members"].is_object()) g.members = v["members"];
    if (v.is_object() && v.contains("createdOn") && v["createdOn"].is_number()) {
        g.createdOn = v["createdOn"].get<double>() / 1000.0;
    }
    return g;
}

pf::Json ChatGroup::membersArray2Dictionary(const std::vector<std::string>& ids) {
    pf::Json d = pf::Json::object();
    for (const auto& id : ids) d[id] = 1;
    return d;
}

std::vector<std::string> ChatGroup::membersDictionary2Array(const pf::Json& members) {
    std::vector<std::string> ids;
    if (members.is_object()) {
        for (const auto& item : members.items()) ids.push_back(item.key());
    }
    return ids;
}

std::vector<std::string> ChatGroup::membersString2Array(const std::string& text) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        auto piece = pf::unicode::trimWhitespaceAndNewlines(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) ids.push_back(piece);
        start = end + 1;
    }
    return ids;
}

pf::Json ChatGroup::membersString2Dictionary(const std::string& text) {
    return membersArray2Dictionary(membersString2Array(text));
}

std::string ChatGroup::membersArray2String(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

std::string ChatGroup::membersDictionary2String(const pf::Json& members) {
    return membersArray2String(membersDictionary2Array(members));
}

}  // namespace chat
