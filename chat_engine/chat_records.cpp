#include "chat_engine/chat_records.h"

#include <cmath>
#include <filesystem>
#include <string_view>

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_util.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace chat {

std::optional<std::string> textAt(const pf::Json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

std::int64_t integer(const pf::Json& v, const char* key) {
    if (!v.is_object()) return 0;
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return 0;
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(d);
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

void putIf(pf::Json& d, const char* key, const std::optional<std::string>& v) {
    if (v) d[key] = *v;
}

}  // namespace

std::int32_t statusFromTreeValue(const pf::Json& value) {
    std::int64_t s = integer(value, "status");
    if (s <= status::kSent) return status::kSent;
    if (s > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(s);
}

std::string ChatUser::fullname() const {
    if (storedFullname) return *storedFullname;
    return firstname.value_or("") + " " + lastname.value_or("");
}

pf::Json ChatUser::asDictionary() const {
    pf::Json d = pf::Json::object();
    putIf(d, "uid", userId);
    putIf(d, "firstname", firstname);
    putIf(d, "lastname", lastname);
    putIf(d, "email", email);
    putIf(d, "imageurl", imageurl);
    return d;
}

bool ChatUser::isEqualToUser(const ChatUser& o) const {
    if (this == &o) return true;
    auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && *a == *b;
    };
    return same(lastname, o.lastname) && same(firstname, o.firstname) && same(email, o.email) &&
           same(userId, o.userId);
}

pf::Json ChatMessageMetadata::asDictionary() const {
    pf::Json d = pf::Json::object();
    putIf(d, "src", src);
    if (width != 0) d["width"] = width;
    if (height != 0) d["height"] = height;
    return d;
}

std::optional<ChatMessageMetadata> ChatMessageMetadata::fromDictionary(const pf::Json& value) {
    if (!value.is_object()) return std::nullopt;
    ChatMessageMetadata m;
    m.src = textAt(value, "src");
    m.width = integer(value, "width");
    m.height = integer(value, "height");
    return m;
}

void ChatMessage::setCorrectText(const std::optional<std::string>& raw) {
    text = trim(raw.value_or(""));
    if (typeImage() && text->empty()) {
        text = imageTextPlaceholder(metadata && metadata->src ? *metadata->src : "");
    }
}

ChatMessage ChatMessage::fromTree(const std::string& key, const pf::Json& v, std::optional<std::string> refPath) {
    ChatMessage m;
    m.attributes = v.is_object() && v.contains("attributes") ? std::optional<pf::Json>(v["attributes"]) : std::nullopt;
    m.metadata = v.is_object() && v.contains("metadata") ? ChatMessageMetadata::fromDictionary(v["metadata"])
                                                          : std::nullopt;
    m.messageId = key;
    m.storedConversationId = textAt(v, "conversationId");
    // Read from a conversation's messages: that conversation is its own, whatever the sender wrote.
    if (refPath) {
        std::string_view path(*refPath);
        if (path.ends_with("/" + key)) path.remove_suffix(key.size() + 1);
        if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size())
            m.storedConversationId = std::string(path.substr(slash + 1));
    }
    m.refPath = std::move(refPath);
    m.mtype = textAt(v, "type");
    if (m.attributes && m.attributes->is_object()) {
        if (auto sub = textAt(*m.attributes, "subtype"); sub && (*sub == "info" || sub->rfind("info/", 0) == 0)) {
            m.mtype = "info";
        }
    }
    m.setCorrectText(textAt(v, "text"));
    m.lang = textAt(v, "language");
    m.subtype = textAt(v, "subtype");
    m.media = m.typeImage();
    m.channel_type = textAt(v, "channel_type").value_or(kChannelDirect);
    m.sender = textAt(v, "sender");
    m.senderFullname = textAt(v, "sender_fullname");
    m.date = static_cast<double>(integer(v, "timestamp")) / 1000.0;
    m.status = statusFromTreeValue(v);
    m.recipient = textAt(v, "recipient");
    m.recipientFullName = textAt(v, "recipient_fullname");
    return m;
}

pf::Json ChatMessage::asFirebaseMessage() const {
    pf::Json d = pf::Json::object();
    d["timestamp"] = {{".sv", "timestamp"}};
    d["text"] = text.value_or("");
    d["channel_type"] = channel_type.value_or(kChannelDirect);
    putIf(d, "sender_fullname", senderFullname);
    putIf(d, "subtype", subtype);
    putIf(d, "recipient_fullname", recipientFullName);
    putIf(d, "type", mtype);
    if (attributes) d["attributes"] = *attributes;
    if (metadata) d["metadata"] = metadata->asDictionary();
    putIf(d, "language", lang);
    return d;
}

pf::Json ChatMessage::snapshot() const {
    pf::Json d = pf::Json::object();
    putIf(d, "sender", sender);
    putIf(d, "sender_fullname", senderFullname);
    putIf(d, "recipient", recipient);
    putIf(d, "recipient_fullname", recipientFullName);
    putIf(d, "channel_type", channel_type);
    putIf(d, "language", lang);
    d["timestamp"] = static_cast<std::int64_t>(date * 1000.0);
    d["status"] = status;
    putIf(d, "type", mtype);
    putIf(d, "subtype", subtype);
    if (metadata) d["metadata"] = metadata->asDictionary();
    if (attributes) d["attributes"] = *attributes;
    return d;
}

std::string ChatMessage::snapshotAsJSONString() const {
    try {
        return snapshot().dump();
    } catch (const std::exception& e) {
        pf::logLine(std::string("Error: ") + e.what());
        return {};
    }
}

bool isValidMessageValue(const pf::Json& value) {
    static const std::pair<const char*, const char*> kMandatory[] = {
        {"type", "MSG:TYPE is mandatory. Discarding message."},
        {"text", "MSG:TEXT is mandatory. Discarding message."},
        {"sender", "MSG:SENDER is mandatory. Discarding message."},
        {"timestamp", "MSG:TIMESTAMP is mandatory. Discarding message."},
    };
    for (const auto& [key, line] : kMandatory) {
        if (!value.is_object() || !value.contains(key)) {
            pf::logLine(line);
            return false;
        }
    }
    return true;
}

ChatConversation ChatConversation::fromTree(const std::string& key, const pf::Json& v, const std::string& me) {
    ChatConversation c;
    c.key = key;
    c.conversationId = key;
    c.last_message_text = textAt(v, "last_message_text");
    c.recipient = textAt(v, "recipient");
    c.sender = textAt(v, "sender");
    c.senderFullname = textAt(v, "sender_fullname");
    c.recipientFullname = textAt(v, "recipient_fullname");
    c.channel_type = textAt(v, "channel_type");
    c.date = static_cast<double>(v.is_object() && v.contains("timestamp") && v["timestamp"].is_number()
                                     ? v["timestamp"].get<double>()
                                     : 0.0) /
             1000.0;
    c.is_new = v.is_object() && v.contains("is_new") && v["is_new"].is_boolean() && v["is_new"].get<bool>();
    c.status = static_cast<std::int32_t>(integer(v, "status"));
    if (v.is_object() && v.contains("attributes")) c.attributes = v["attributes"];
    c.user = me;
    if (c.channel_type && *c.channel_type == kChannelGroup) {
        c.conversWith = c.recipient;
        c.conversWith_fullname = c.recipientFullname;
    } else if (c.sender && *c.sender == me) {
        c.conversWith = c.recipient;
        c.conversWith_fullname = c.recipientFullname;
    } else {
        c.conversWith = c.sender;
        c.conversWith_fullname = c.senderFullname;
    }
    return c;
}

std::optional<std::string> ChatMessage::imagePathFromMediaFolder(const std::string& documents) const {
    // The folder of the conversation it was read in, never one its sender names.
    auto folder = mediaFolderPathOfRecipient(documents, storedConversationId.value_or(""));
    auto file = safeFileComponent(imageFilename());
    if (!folder || !file) return std::nullopt;
    return *folder + "/" + *file;
}

bool ChatMessage::imageExistsInMediaFolder(const std::string& documents) const {
    auto path = imagePathFromMediaFolder(documents);
    std::error_code ec;
    return path && std::filesystem::exists(*path, ec);
}

std::string ChatMessage::dateFormattedForListView() const { return pf::formatDate(pf::Date::fromSeconds(date), "HH:mm"); }

std::string ChatConversation::lastMessageTextShown() const {
    std::string text = last_message_text.value_or("");
    if (isDirect()) return text;
    // The server's functions write a new group's notices in English; each reads in the member's language.
    auto between = [&](const std::string& before, const std::string& after) -> std::optional<std::string> {
        if (text.size() < before.size() + after.size() || text.compare(0, before.size(), before) != 0 ||
            text.compare(text.size() - after.size(), after.size(), after) != 0)
            return std::nullopt;
        return text.substr(before.size(), text.size() - before.size() - after.size());
    };
    auto filled = [](const std::string& format, const std::string& name) {
        auto at = format.find("%@");
        return at == std::string::npos ? format : format.substr(0, at) + name + format.substr(at + 2);
    };
    if (auto name = between("Group \"", "\" created")) return filled(ChatLocal::translate("GroupCreatedNotice"), *name);
    if (auto name = between("Added to the group \"", "\"")) return filled(ChatLocal::translate("AddedToGroupNotice"), *name);
    return text;
}

std::string ChatConversation::textForLastMessage(const std::string& me) const {
    std::string text = lastMessageTextShown();
    if (sender && *sender == me) return ChatLocal::translate("You") + ": " + text;
    return text;
}

std::string ChatConversation::dateFormattedForListView() const { return timeFromNowToStringFormattedForConversation(date); }

}  // namespace chat
