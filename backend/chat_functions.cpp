#include "backend/chat_functions.h"

#include <cctype>
#include <future>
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

// The same reads on a node of the tree, for decisions taken under the tree lock.
std::int64_t statusOfNode(const db::NodePtr& message) {
    db::NodePtr s = message && !message->isLeaf() ? message->child("status") : nullptr;
    return s && s->isLeaf() && s->leafValue().is_number() ? s->leafValue().get<std::int64_t>() : 0;
}

std::optional<std::string> textOfNode(const db::NodePtr& node, const char* key) {
    db::NodePtr v = node && !node->isLeaf() ? node->child(key) : nullptr;
    if (!v || !v->isLeaf() || !v->leafValue().is_string()) return std::nullopt;
    return v->leafValue().get<std::string>();
}

db::NodePtr nodeBelow(const db::NodePtr& from, std::vector<std::string> keys) {
    return db::getNode(from, db::Path(std::move(keys)));
}

// Adds a summary to a multi-path update below the tenant's users. A summary
// written to the live list takes the conversation out of the member's archive
// in the same write, so it is never listed twice and the member's device
// hears it leave the archive.
void putSummary(pf::Json& update, const db::NodePtr& users, const std::string& uid, const std::string& cid,
                pf::Json summary) {
    update[uid + "/conversations/" + cid] = std::move(summary);
    if (nodeBelow(users, {uid, "archived_conversations", cid})) update[uid + "/archived_conversations/" + cid] = nullptr;
}

// Whether a member's summary of cid, live or archived, is a one-to-one thread's: a group's fan-out never
// writes into it (nor its copies beside it), whatever group took that id.
bool isDirectThreadOf(const db::NodePtr& users, const std::string& uid, const std::string& cid) {
    for (const char* list : {"conversations", "archived_conversations"}) {
        if (textOfNode(nodeBelow(users, {uid, list, cid}), "channel_type") == "direct") return true;
    }
    return false;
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

db::Path ChatFunctions::usersRoot() const { return pathOf("apps/" + tenant_ + "/users"); }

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
        // A one-to-one thread is keyed by the other member's uid, never by a group's id.
        if (cid == uid || isChatGroupId(cid)) return;
        pf::Json stamp = {{"sender", uid}, {"recipient", cid}, {"status", kSent}};
        stampServerTime(after, stamp);
        pf::Json copy = after;
        copy.update(stamp);
        // The others see the sender under the name of her contact record, never another the message claims.
        auto name = senderName(uid, after);
        if (name) copy["sender_fullname"] = *name;

        pf::Json summary = {{"last_message_text", after["text"]},
                            {"sender", uid},
                            {"recipient", cid},
                            {"channel_type", "direct"},
                            {"timestamp", copy["timestamp"]},
                            {"status", kConversationStatus}};
        if (name) summary["sender_fullname"] = *name;
        if (auto n = publishedName(cid).value_or(textOf(after, "recipient_fullname").value_or("")); !n.empty())
            summary["recipient_fullname"] = n;
        pf::Json mine = summary;
        mine["is_new"] = false;
        pf::Json theirs = summary;
        theirs["is_new"] = true;
        // One write for the copy, the sender's stamp and both summaries: a
        // failure or a crash leaves all of them or none.
        database_.runUpdateTransaction(
            usersRoot(), [&](const db::NodePtr& users) -> std::optional<pf::Json> {
                pf::Json update = pf::Json::object();
                // Never overwrite a copy the recipient already has (one the sender removed from her own
                // copies to send another message under its id), nor tell her list of it.
                const bool held = nodeBelow(users, {cid, "messages", uid, mid}) != nullptr;
                if (!held) update[cid + "/messages/" + uid + "/" + mid] = copy;
                // Nor stamp a message its sender removed meanwhile.
                if (nodeBelow(users, {uid, "messages", cid, mid})) {
                    for (const auto& [key, value] : stamp.items())
                        update[uid + "/messages/" + cid + "/" + mid + "/" + key] = value;
                }
                putSummary(update, users, uid, cid, mine);
                if (!held) putSummary(update, users, cid, uid, theirs);
                return update;
            });
        return;
    }

    // The recipient's device took the message in: tell the sender's copy.
    if (textOf(after, "sender") == cid && statusOf(after) == kServerReceived && statusOf(before) < kServerReceived) {
        std::string senderCopy = usersPath() + cid + "/messages/" + uid + "/" + mid;
        database_.runUpdateTransaction(pathOf(senderCopy), [](const db::NodePtr& current) -> std::optional<pf::Json> {
            if (!current || current->isLeaf() || statusOfNode(current) >= kRecipientReceived) return std::nullopt;
            return pf::Json{{"status", kRecipientReceived}};
        });
    }
}

std::optional<std::string> ChatFunctions::publishedName(const std::string& uid) const {
    pf::Json contact = database_.value(pathOf("apps/" + tenant_ + "/contacts/" + uid));
    std::string name = textOf(contact, "firstname").value_or("");
    std::string last = textOf(contact, "lastname").value_or("");
    if (!last.empty()) name += (name.empty() ? "" : " ") + last;
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> ChatFunctions::senderName(const std::string& uid, const pf::Json& message) const {
    if (auto name = publishedName(uid)) return name;
    // A member who has published no contact (the host publishes one at sign-in) is named as its message says.
    return textOf(message, "sender_fullname");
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
    // Only the status of each message that changes is written.
    database_.runUpdateTransaction(pathOf(senderFolder), [&](const db::NodePtr& folder) -> std::optional<pf::Json> {
        if (!folder || folder->isLeaf()) return std::nullopt;
        pf::Json update = pf::Json::object();
        for (const auto& [mid, message] : folder->children()) {
            if (textOfNode(message, "sender") != cid) continue;
            auto s = statusOfNode(message);
            if (s >= kSent && s < kRecipientSeen) update[mid + "/status"] = kRecipientSeen;
        }
        if (update.empty()) return std::nullopt;
        return update;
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
    auto name = senderName(uid, message);
    if (name) copy["sender_fullname"] = *name;
    pf::Json summary = {{"last_message_text", message["text"]},
                        {"sender", uid},
                        {"recipient", gid},
                        {"recipient_fullname", textOf(group, "name").value_or("")},
                        {"channel_type", "group"},
                        {"timestamp", copy["timestamp"]},
                        {"status", kConversationStatus}};
    if (name) summary["sender_fullname"] = *name;
    database_.runUpdateTransaction(
        usersRoot(), [&](const db::NodePtr& users) -> std::optional<pf::Json> {
            pf::Json update = pf::Json::object();
            for (const auto& member : memberIds(group)) {
                if (isDirectThreadOf(users, member, gid)) continue;
                std::string own = member + "/messages/" + gid + "/" + mid;
                // A member who already holds a message of that id (another member's, which the sender removed
                // from her own copies to send one of her own under its id) keeps it, and her list is left as it is.
                if (member != uid && nodeBelow(users, {member, "messages", gid, mid})) continue;
                if (member == uid) {
                    for (const auto& [key, value] : stamp.items()) update[own + "/" + key] = value;
                } else {
                    update[own] = copy;
                }
                pf::Json theirs = summary;
                theirs["is_new"] = member != uid;
                putSummary(update, users, member, gid, std::move(theirs));
            }
            return update;
        });
}

pf::Json ChatFunctions::groupSummary(const pf::Json& group, const std::string& gid, const std::string& text,
                                     bool isNew) const {
    std::string owner = textOf(group, "owner").value_or("");
    pf::Json summary = {{"last_message_text", text},
                        {"sender", owner},
                        {"recipient", gid},
                        {"recipient_fullname", textOf(group, "name").value_or("")},
                        {"channel_type", "group"},
                        {"timestamp", database_.serverTimeMillis()},
                        {"status", kConversationStatus},
                        {"is_new", isNew}};
    // The lists show who made the group by name, as for a message.
    if (auto name = publishedName(owner)) summary["sender_fullname"] = *name;
    return summary;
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
    auto renamed = textOf(before, "name");
    pf::Json created = groupSummary(after, gid, "Group \"" + name + "\" created", true);
    pf::Json added = groupSummary(after, gid, "Added to the group \"" + name + "\"", true);
    database_.runUpdateTransaction(
        usersRoot(), [&](const db::NodePtr& users) -> std::optional<pf::Json> {
            pf::Json update = pf::Json::object();
            for (const auto& uid : copies) update[uid + "/groups/" + gid] = after;
            // A new name reaches the summaries the members already have, so their lists show it.
            for (const auto& uid : memberIds(after)) {
                if (!isMember(before, uid) || !renamed || *renamed == name) continue;
                db::NodePtr summary = nodeBelow(users, {uid, "conversations", gid});
                if (summary && !summary->isLeaf()) update[uid + "/conversations/" + gid + "/recipient_fullname"] = name;
            }
            for (const auto& uid : memberIds(after)) {
                if (isMember(before, uid) || isDirectThreadOf(users, uid, gid)) continue;
                pf::Json summary = before.is_null() ? created : added;
                if (before.is_null()) summary["is_new"] = uid != owner;
                putSummary(update, users, uid, gid, std::move(summary));
            }
            if (update.empty()) return std::nullopt;
            return update;
        });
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

ChatFunctions::Archived ChatFunctions::archive(const std::vector<std::string>& uids, const std::string& cid,
                                               std::optional<std::int64_t> applyBy, bool groupOnly) {
    // Checked again just before it writes: the caller has given up by then (a close may have waited for
    // the group's committed record).
    if (applyBy && database_.serverTimeMillis() >= *applyBy) return {0, std::nullopt, true};
    std::size_t moved = 0;
    // The answer waits for the commit: a caller told it is archived never finds it back after a refused write.
    std::promise<pf::OptError> stored;
    auto done = stored.get_future();
    // One write of the moved summaries and their removals, decided under the
    // tree lock: a summary is never in both lists or in neither.
    database_.runUpdateTransaction(
        usersRoot(), [&](const db::NodePtr& users) -> std::optional<pf::Json> {
            moved = 0;
            pf::Json update = pf::Json::object();
            for (const auto& uid : uids) {
                db::NodePtr summary = nodeBelow(users, {uid, "conversations", cid});
                if (!summary || update.contains(uid + "/conversations/" + cid)) continue;
                if (groupOnly && textOfNode(summary, "channel_type") == "direct") continue;
                update[uid + "/archived_conversations/" + cid] = summary->toJson();
                update[uid + "/conversations/" + cid] = nullptr;
                ++moved;
            }
            if (update.empty()) return std::nullopt;
            return update;
        },
        [&stored](pf::OptError error) { stored.set_value(std::move(error)); });
    pf::OptError error = done.get();
    return {moved, error, false};
}

HttpResponse ChatFunctions::archiveRequest(const FunctionRequest& request) {
    const std::string& cid = request.http.matches.at(0);
    if (db::validateKey(cid)) return HttpResponse::error(400, "Invalid conversation id.");
    auto archived = archive({request.caller->uid}, cid, request.applyBy);
    if (archived.late) return pastDeadline();
    if (archived.error) return HttpResponse::error(503, "Cannot archive the conversation now.");
    if (archived.moved == 0) return HttpResponse::error(404, "No such conversation.");
    return HttpResponse::json(200, {{"success", true}});
}

HttpResponse ChatFunctions::closeSupportRequest(const FunctionRequest& request) {
    const std::string& gid = request.http.matches.at(0);
    if (db::validateKey(gid)) return HttpResponse::error(400, "Invalid group id.");
    pf::Json group = database_.committedValue(pathOf(groupsPath() + gid));
    const std::string& caller = request.caller->uid;
    if (!isMember(group, caller)) return HttpResponse::error(403, "Not a member of the group.");
    // Its owner closes it for every member; another member closes it in its own list. Only a group's
    // summaries move: a one-to-one thread that shares the id is none of the group's.
    const bool owner = textOf(group, "owner") == caller;
    auto archived = archive(owner ? memberIds(group) : std::vector<std::string>{caller}, gid, request.applyBy, true);
    if (archived.late) return pastDeadline();
    if (archived.error) return HttpResponse::error(503, "Cannot close the group now.");
    return HttpResponse::json(200, {{"success", true}});
}

namespace {
constexpr const char* kProfilePhoto = "photo.jpg";
constexpr const char* kProfileThumb = "thumb_photo.jpg";
}  // namespace

HttpResponse ChatFunctions::deleteProfilePhotoRequest(const FunctionRequest& request) {
    const std::string& id = request.http.matches.at(0);
    if (db::validateKey(id) || id == "." || id == "..") return HttpResponse::error(400, "Invalid profile id.");
    if (!isChatProfileOwner(database_, request.caller->uid, id, {tenant_}))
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
                        const std::vector<std::string>& tenants) {
    if (uid.empty() || id.empty()) return false;
    if (id == uid) return true;
    // Only a group's id begins with "-" (a member's uid never does): any other id is a member's, or may
    // become one, and is hers alone.
    if (!isChatGroupId(id) || db::validateKey(id)) return false;
    // The owner as committed, in the tenants the engine serves: a group of the same id in a tenant of
    // its own grants nothing.
    for (const auto& tenant : tenants) {
        if (db::validateKey(tenant)) continue;
        db::NodePtr owner = database.committedNode(pathOf("apps/" + tenant + "/groups/" + id + "/owner"));
        if (owner && owner->isLeaf() && owner->leafValue() == pf::Json(uid)) return true;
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
