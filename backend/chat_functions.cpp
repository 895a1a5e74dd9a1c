#include "backend/chat_functions.h"

#include <cctype>
#include <optional>

#include "platform/foundation/log.h"
#include "platform/image/image.h"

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

namespace {
// The tenant as a literal inside a route pattern.
std::string escapedForPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}
}  // namespace

ChatFunctions::ChatFunctions(DatabaseEngine& database, std::string tenant, Functions* functions,
                             StorageService* storage)
    : database_(database), tenant_(std::move(tenant)), functions_(functions), storage_(storage) {
    if (functions_) {
        std::string t = escapedForPattern(tenant_);
        routes_.push_back(functions_->onRequest("DELETE", "/api/" + t + "/conversations/([^/]+)",
                                                [this](const FunctionRequest& r) { return archiveRequest(r); }));
        routes_.push_back(functions_->onRequest("PUT", "/supportapi/" + t + "/groups/([^/]+)",
                                                [this](const FunctionRequest& r) { return closeSupportRequest(r); }));
        if (storage_) {
            routes_.push_back(functions_->onRequest(
                "DELETE", "/api/" + t + "/profiles/([^/]+)/photo",
                [this](const FunctionRequest& r) { return deleteProfilePhotoRequest(r); }));
        }
    }
    triggers_.push_back(database_.addTrigger(usersPath() + "{uid}/messages/{cid}/{mid}",
                                             [this](const TriggerChange& c) { messageWritten(c); }));
    triggers_.push_back(database_.addTrigger(usersPath() + "{uid}/conversations/{cid}",
                                             [this](const TriggerChange& c) { conversationWritten(c); }));
    triggers_.push_back(
        database_.addTrigger(groupsPath() + "{gid}", [this](const TriggerChange& c) { groupWritten(c); }));
    triggers_.push_back(database_.addTrigger(usersPath() + "{uid}/groups/{gid}",
                                             [this](const TriggerChange& c) { memberGroupCopyWritten(c); }));
}

void ChatFunctions::putContact(const std::string& uid, const std::string& firstname, const std::string& lastname,
                               const std::string& email, const std::string& imageurl, DatabaseEngine::WriteDone done) {
    auto path = db::Path::parse("apps/" + tenant_ + "/contacts/" + uid);
    if (uid.empty() || !path || path->size() != 4) {
        if (done) done(pf::Error{"backend", 3, "not a member id: " + uid});
        return;
    }
    database_.setValue(*path,
                       {{"uid", uid},
                        {"firstname", firstname},
                        {"lastname", lastname},
                        {"email", email},
                        {"imageurl", imageurl},
                        {"timestamp", database_.serverTimeMillis()}},
                       std::move(done));
}

ChatFunctions::~ChatFunctions() {
    for (auto id : routes_) functions_->remove(id);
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
        if (textOf(after, "channel_type").value_or("direct") == "group") {
            groupMessageWritten(uid, cid, mid, after);
            return;
        }
        if (textOf(after, "channel_type").value_or("direct") != "direct") return;
        if (!after.contains("text") || !after["timestamp"].is_number()) return;
        if (cid == uid) return;
        pf::Json stamp = {{"sender", uid}, {"recipient", cid}, {"status", kSent}};
        stampServerTime(after, stamp);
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
                            {"timestamp", copy["timestamp"]},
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

void ChatFunctions::stampServerTime(const pf::Json& message, pf::Json& stamp) const {
    // The engine writes the server-timestamp placeholder, so a message stored
    // with a time ahead of the server's clock carries a client's time: the
    // server's own stands in for it, in the sender's copy too.
    std::int64_t now = database_.serverTimeMillis();
    if (message["timestamp"].get<double>() > static_cast<double>(now)) stamp["timestamp"] = now;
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

namespace {

std::vector<std::string> memberIds(const pf::Json& group) {
    std::vector<std::string> ids;
    if (group.is_object() && group.contains("members") && group["members"].is_object()) {
        for (const auto& item : group["members"].items()) ids.push_back(item.key());
    }
    return ids;
}

bool isMember(const pf::Json& group, const std::string& uid) {
    return group.is_object() && group.contains("members") && group["members"].is_object() &&
           group["members"].contains(uid);
}

}  // namespace

void ChatFunctions::groupMessageWritten(const std::string& uid, const std::string& gid, const std::string& mid,
                                        const pf::Json& message) {
    if (!message.contains("text") || !message["timestamp"].is_number()) return;
    pf::Json group = database_.value(pathOf(groupsPath() + gid));
    // Only members speak in a group; anything else stays in the writer's own branch.
    if (!isMember(group, uid)) return;
    // One write for every copy, the sender's stamp and every summary.
    pf::Json stamp = {{"sender", uid}, {"recipient", gid}, {"status", kSent}};
    stampServerTime(message, stamp);
    pf::Json copy = message;
    copy.update(stamp);
    pf::Json summary = {{"last_message_text", message["text"]},
                        {"sender", uid},
                        {"recipient", gid},
                        {"recipient_fullname", textOf(group, "name").value_or("")},
                        {"channel_type", "group"},
                        {"timestamp", copy["timestamp"]},
                        {"status", kConversationStatus}};
    if (auto n = textOf(message, "sender_fullname")) summary["sender_fullname"] = *n;
    pf::Json update = pf::Json::object();
    for (const auto& member : memberIds(group)) {
        std::string own = member + "/messages/" + gid + "/" + mid;
        if (member == uid) {
            for (const auto& [key, value] : stamp.items()) update[own + "/" + key] = value;
        } else {
            update[own] = copy;
        }
        pf::Json theirs = summary;
        theirs["is_new"] = member != uid;
        update[member + "/conversations/" + gid] = theirs;
    }
    database_.updateChildValues(pathOf("apps/" + tenant_ + "/users"), update);
}

pf::Json ChatFunctions::groupSummary(const pf::Json& group, const std::string& gid, const std::string& text,
                                     bool isNew) const {
    return {{"last_message_text", text},
            {"sender", textOf(group, "owner").value_or("")},
            {"recipient", gid},
            {"recipient_fullname", textOf(group, "name").value_or("")},
            {"channel_type", "group"},
            {"timestamp", database_.serverTimeMillis()},
            {"status", kConversationStatus},
            {"is_new", isNew}};
}

void ChatFunctions::groupWritten(const TriggerChange& change) {
    const std::string& gid = change.params.at("gid");
    pf::Json before = valueOf(change.before);
    pf::Json after = valueOf(change.after);
    if (!after.is_object()) return;  // a deleted group leaves the members' copies as they were
    std::string owner = textOf(after, "owner").value_or("");
    std::string name = textOf(after, "name").value_or("");
    // Every member gets the group as it is now; a removed member too, so its
    // copy shows it is no longer in.
    std::vector<std::string> copies = memberIds(after);
    for (const auto& old : memberIds(before)) {
        if (!isMember(after, old)) copies.push_back(old);
    }
    pf::Json update = pf::Json::object();
    for (const auto& uid : copies) update[uid + "/groups/" + gid] = after;
    // A new name reaches the summaries the members already have, so their lists show it.
    auto renamed = textOf(before, "name");
    for (const auto& uid : memberIds(after)) {
        if (!isMember(before, uid) || !renamed || *renamed == name) continue;
        if (database_.value(pathOf(usersPath() + uid + "/conversations/" + gid)).is_object())
            update[uid + "/conversations/" + gid + "/recipient_fullname"] = name;
    }
    for (const auto& uid : memberIds(after)) {
        if (isMember(before, uid)) continue;
        update[uid + "/conversations/" + gid] =
            before.is_null() ? groupSummary(after, gid, "Group \"" + name + "\" created", uid != owner)
                             : groupSummary(after, gid, "Added to the group \"" + name + "\"", true);
    }
    if (!update.empty()) database_.updateChildValues(pathOf("apps/" + tenant_ + "/users"), update);
}

void ChatFunctions::memberGroupCopyWritten(const TriggerChange& change) {
    const std::string& uid = change.params.at("uid");
    const std::string& gid = change.params.at("gid");
    // Only the member's own write counts; the copies written above carry no writer.
    if (!change.writerUid || *change.writerUid != uid) return;
    pf::Json after = valueOf(change.after);
    auto name = textOf(after, "name");
    if (!name) return;
    pf::Json group = database_.value(pathOf(groupsPath() + gid));
    // A rename reaches the others only when the owner made it.
    if (textOf(group, "owner") != uid || textOf(group, "name") == name) return;
    database_.updateChildValues(pathOf(groupsPath() + gid), {{"name", *name}});
}

bool ChatFunctions::archive(const std::string& uid, const std::string& cid) {
    bool moved = false;
    // One transaction over the member's branch: the summary is never in both lists or in neither.
    database_.runTransaction(pathOf(usersPath() + uid), [&](const pf::Json& current) -> std::optional<pf::Json> {
        moved = false;
        if (!current.is_object() || !current.contains("conversations") || !current["conversations"].contains(cid)) {
            return std::nullopt;
        }
        pf::Json next = current;
        next["archived_conversations"][cid] = next["conversations"][cid];
        next["conversations"].erase(cid);
        moved = true;
        return next;
    });
    return moved;
}

HttpResponse ChatFunctions::archiveRequest(const FunctionRequest& request) {
    const std::string& cid = request.http.matches.at(0);
    if (db::validateKey(cid)) return HttpResponse::error(400, "Invalid conversation id.");
    if (!archive(request.caller->uid, cid)) return HttpResponse::error(404, "No such conversation.");
    return HttpResponse::json(200, {{"success", true}});
}

HttpResponse ChatFunctions::closeSupportRequest(const FunctionRequest& request) {
    const std::string& gid = request.http.matches.at(0);
    if (db::validateKey(gid)) return HttpResponse::error(400, "Invalid group id.");
    pf::Json group = database_.value(pathOf(groupsPath() + gid));
    if (!isMember(group, request.caller->uid)) return HttpResponse::error(403, "Not a member of the group.");
    // Closing ends the support conversation for every member.
    for (const auto& uid : memberIds(group)) archive(uid, gid);
    return HttpResponse::json(200, {{"success", true}});
}

namespace {
constexpr const char* kProfilePhoto = "photo.jpg";
constexpr const char* kProfileThumb = "thumb_photo.jpg";
}  // namespace

HttpResponse ChatFunctions::deleteProfilePhotoRequest(const FunctionRequest& request) {
    const std::string& id = request.http.matches.at(0);
    if (db::validateKey(id) || id == "." || id == "..") return HttpResponse::error(400, "Invalid profile id.");
    if (!isChatProfileOwner(database_, request.caller->uid, id, tenant_))
        return HttpResponse::error(403, "Only the profile's owner may delete its photo.");
    const std::string& bucket = storage_->defaultBucket();
    for (const char* file : {kProfilePhoto, kProfileThumb}) {
        auto error = storage_->deleteObject(bucket, "profiles/" + id + "/" + file);
        if (error && error->code != storage_error::kObjectNotFound) {
            return HttpResponse::error(500, "Cannot delete the photo: " + error->description);
        }
    }
    return HttpResponse::json(200, {{"success", true}});
}

bool isChatProfileOwner(const DatabaseEngine& database, const std::string& uid, const std::string& id,
                        const std::string& tenant) {
    if (uid.empty() || id.empty()) return false;
    if (id == uid) return true;
    if (db::validateKey(id)) return false;
    auto ownsGroupOf = [&](const std::string& t) {
        return textOf(database.value(pathOf("apps/" + t + "/groups/" + id)), "owner") == uid;
    };
    if (!tenant.empty()) return ownsGroupOf(tenant);
    db::NodePtr apps = database.node(pathOf("apps"));
    if (!apps || apps->isLeaf()) return false;
    for (const auto& [t, node] : apps->children()) {
        if (ownsGroupOf(t)) return true;
    }
    return false;
}

void installProfileThumbnails(StorageService& storage) {
    storage.addFinalizeHook([&storage](const ObjectMetadata& meta) {
        // profiles/{id}/photo.jpg only; the thumbnail written here comes back through this hook.
        static const std::string kPrefix = "profiles/";
        static const std::string kSuffix = std::string("/") + kProfilePhoto;
        const std::string& path = meta.path;
        if (path.rfind(kPrefix, 0) != 0 || path.size() <= kPrefix.size() + kSuffix.size() ||
            path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            return;
        }
        std::string id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
        if (id.find('/') != std::string::npos) return;
        auto bytes = storage.readObject(meta.bucket, path, std::int64_t(64) << 20);
        if (!bytes) return;
        pf::OptError error;
        auto thumb = pf::image::thumbnail(*bytes, kProfileThumbnailSide, kProfileThumbnailSide, &error);
        auto jpeg = thumb ? pf::image::encodeJPEG(*thumb, 85, &error) : std::nullopt;
        if (!jpeg) {
            pf::logLine("backend: no thumbnail for " + path + ": " + (error ? error->description : std::string()));
            return;
        }
        auto written = storage.putObject(meta.bucket, kPrefix + id + "/" + kProfileThumb, *jpeg, "image/jpeg");
        if (!written) pf::logLine("backend: cannot store the thumbnail of " + path);
    });
}

}  // namespace backend
