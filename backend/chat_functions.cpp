#include "backend/chat_functions.h"

#include <optional>

#include "platform/foundation/log.h"

namespace backend {

namespace {

constexpr int kSent = 100;
constexpr int kServerReceived = 200;
constexpr int kRecipientReceived = 250;
constexpr int kRecipientSeen = 300;

pf::Json valueOf(const db::NodePtr& node) { return node ? node->toJson() : pf::Json(); }

std::int64_t statusOf(const pf::Json& v) {
    if (!v.is_object()) return 0;
    auto it = v.find("status");
    return it != v.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::optional<std::string> textOf(const pf::Json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A member's write acts only for the owner of the written branch; the server's
// own writes (these functions' copies) carry no writer.
bool writtenByOwner(const TriggerChange& change, const std::string& owner) {
    return !change.writerUid || *change.writerUid == owner;
}

db::Path pathOf(const std::string& text) {
    auto p = db::Path::parse(text);
    return p ? *p : db::Path{};
}

}  // namespace

ChatFunctions::ChatFunctions(DatabaseEngine& database, std::string tenant)
    : database_(database), tenant_(std::move(tenant)) {
    triggers_.push_back(database_.addTrigger(usersPath() + "{uid}/messages/{cid}/{mid}",
                                             [this](const TriggerChange& c) { messageWritten(c); }));
    triggers_.push_back(database_.addTrigger(usersPath() + "{uid}/conversations/{cid}",
                                             [this](const TriggerChange& c) { conversationWritten(c); }));
}

ChatFunctions::~ChatFunctions() {
    for (auto id : triggers_) database_.removeTrigger(id);
}

void ChatFunctions::messageWritten(const TriggerChange& change) {
    const std::string& uid = change.params.at("uid");
    const std::string& cid = change.params.at("cid");
    const std::string& mid = change.params.at("mid");
    if (!writtenByOwner(change, uid)) return;
    pf::Json before = valueOf(change.before);
    pf::Json after = valueOf(change.after);
    if (!after.is_object()) return;

    // A new message of the member: the engine never writes "sender", so its
    // presence marks a copy made here.
    if (before.is_null() && !after.contains("sender")) {
        if (textOf(after, "channel_type").value_or("direct") != "direct") return;  // groups fan out elsewhere
        if (!after.contains("text") || !after["timestamp"].is_number()) return;
        if (cid == uid) return;
        pf::Json stamp = {{"sender", uid}, {"recipient", cid}, {"status", kSent}};
        pf::Json copy = after;
        copy.update(stamp);
        std::string ownPath = usersPath() + uid + "/messages/" + cid + "/" + mid;
        std::string copyPath = usersPath() + cid + "/messages/" + uid + "/" + mid;
        // Never overwrite a copy the recipient already has.
        database_.runTransaction(pathOf(copyPath), [&](const pf::Json& current) -> std::optional<pf::Json> {
            if (!current.is_null()) return std::nullopt;
            return copy;
        });
        database_.updateChildValues(pathOf(ownPath), stamp);

        pf::Json summary = {{"last_message_text", after["text"]},
                            {"sender", uid},
                            {"recipient", cid},
                            {"channel_type", "direct"},
                            {"timestamp", after["timestamp"]},
                            {"status", kConversationStatus}};
        if (auto n = textOf(after, "sender_fullname")) summary["sender_fullname"] = *n;
        if (auto n = textOf(after, "recipient_fullname")) summary["recipient_fullname"] = *n;
        pf::Json mine = summary;
        mine["is_new"] = false;
        pf::Json theirs = summary;
        theirs["is_new"] = true;
        database_.setValue(pathOf(usersPath() + uid + "/conversations/" + cid), mine);
        database_.setValue(pathOf(usersPath() + cid + "/conversations/" + uid), theirs);
        return;
    }

    // The recipient's device took the message in: tell the sender's copy.
    if (textOf(after, "sender") == cid && statusOf(after) == kServerReceived && statusOf(before) < kServerReceived) {
        std::string senderCopy = usersPath() + cid + "/messages/" + uid + "/" + mid;
        database_.runTransaction(pathOf(senderCopy), [](const pf::Json& current) -> std::optional<pf::Json> {
            if (!current.is_object() || statusOf(current) >= kRecipientReceived) return std::nullopt;
            pf::Json next = current;
            next["status"] = kRecipientReceived;
            return next;
        });
    }
}

void ChatFunctions::conversationWritten(const TriggerChange& change) {
    const std::string& uid = change.params.at("uid");
    const std::string& cid = change.params.at("cid");
    if (!writtenByOwner(change, uid)) return;
    pf::Json before = valueOf(change.before);
    pf::Json after = valueOf(change.after);
    auto flag = [](const pf::Json& v) {
        return v.is_object() && v.contains("is_new") && v["is_new"].is_boolean() && v["is_new"].get<bool>();
    };
    bool wasNew = flag(before);
    bool isNew = flag(after);
    if (!wasNew || isNew || !after.is_object()) return;
    if (textOf(after, "channel_type").value_or("direct") != "direct") return;
    // The member opened the conversation: everything the other member sent is seen.
    std::string senderFolder = usersPath() + cid + "/messages/" + uid;
    database_.runTransaction(pathOf(senderFolder), [&](const pf::Json& current) -> std::optional<pf::Json> {
        if (!current.is_object()) return std::nullopt;
        pf::Json next = current;
        bool changed = false;
        for (auto item : next.items()) {
            pf::Json& message = item.value();
            if (!message.is_object() || textOf(message, "sender") != cid) continue;
            auto s = statusOf(message);
            if (s >= kSent && s < kRecipientSeen) {
                message["status"] = kRecipientSeen;
                changed = true;
            }
        }
        if (!changed) return std::nullopt;
        return next;
    });
}

}  // namespace backend
