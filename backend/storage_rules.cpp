#include "backend/storage_rules.h"

#include <array>
#include <map>
#include <string_view>
#include <vector>

#include "backend/chat_functions.h"
#include "backend/database_engine.h"
#include "backend/storage_service.h"

namespace backend {

namespace {

// One request as a folder's rule sees it: auth, data, the names that the
// folder's pattern bound ("$root", "$cid", ...) and the database tree.
class StorageRuleContext {
public:
    StorageRuleContext(const DatabaseEngine& database, const StorageRequest& request,
                       const std::vector<std::string>& chatTenants, std::map<std::string, std::string, std::less<>> bound)
        : database_(database), request_(request), chatTenants_(chatTenants), bound_(std::move(bound)) {}

    // auth != null
    bool signedIn() const { return request_.uid.has_value(); }
    const std::string& uid() const { return *request_.uid; }
    // auth.uid == $name
    bool authIs(std::string_view name) const { return signedIn() && uid() == bound(name); }
    const std::string& bound(std::string_view name) const { return bound_.find(name)->second; }

    // data.exists() && data.uploader == auth.uid
    bool isUploader() const { return signedIn() && request_.uploader && *request_.uploader == uid(); }
    // A write where no object is stored yet.
    bool isNewObject() const { return request_.operation == StorageOperation::Write && !request_.uploader; }
    // data.exists() && data.uploader == "" (the server side's, or stored before uploaders were kept)
    bool storedByServer() const { return request_.uploader && request_.uploader->empty(); }

    // root.child($root).child(keys...), as committed
    db::NodePtr environmentChild(std::vector<std::string> keys) const {
        keys.insert(keys.begin(), bound("$root"));
        return database_.committedNode(db::Path(std::move(keys)));
    }
    const DatabaseEngine& database() const { return database_; }
    const std::vector<std::string>& chatTenants() const { return chatTenants_; }

private:
    const DatabaseEngine& database_;
    const StorageRequest& request_;
    const std::vector<std::string>& chatTenants_;
    std::map<std::string, std::string, std::less<>> bound_;
};

using StorageRule = bool (*)(const StorageRuleContext&);

// The text of a leaf below node (keys joined with '/'), "" when there is none.
std::string textBelow(const db::NodePtr& node, std::vector<std::string> keys) {
    db::NodePtr leaf = db::getNode(node, db::Path(std::move(keys)));
    if (!leaf || !leaf->isLeaf() || !leaf->leafValue().is_string()) return {};
    return leaf->leafValue().get<std::string>();
}

// ---- roles, as the database rules name them ----

bool signedIn(const StorageRuleContext& c) {
    return c.signedIn();
}

// The object's uploader, and nobody else: for folders that no database record
// names (yet), whose objects reach others only as download addresses.
bool isUploader(const StorageRuleContext& c) {
    return c.isUploader();
}

// A signed-in member puts a new object; only its uploader replaces or deletes it.
bool newOrUploader(const StorageRuleContext& c) {
    return c.signedIn() && (c.isNewObject() || c.isUploader());
}

// auth.uid == $uid
bool isOwnMember(const StorageRuleContext& c) {
    return c.authIs("$uid");
}

// root.child($root).child('admins').child(auth.uid).val() == true
bool isAdministrator(const StorageRuleContext& c) {
    if (!c.signedIn()) return false;
    db::NodePtr flag = c.environmentChild({"admins", c.uid()});
    return flag && flag->isLeaf() && flag->leafValue() == pf::Json(true);
}

// A chat profile ($id): the member itself, or the owner of group $id in a tenant the engine serves.
bool ownsProfile(const StorageRuleContext& c) {
    return c.signedIn() && isChatProfileOwner(c.database(), c.uid(), c.bound("$id"), c.chatTenants());
}

// ---- conversations: <root>/conversations/$cid/info ----

db::NodePtr conversationInfo(const StorageRuleContext& c) {
    return c.environmentChild({"conversations", c.bound("$cid"), "info"});
}
bool isPublicGroup(const db::NodePtr& info) {
    return textBelow(info, {"details", "conversation_type"}) == "PUBLIC_GROUP";
}
bool isActiveMember(const StorageRuleContext& c, const db::NodePtr& info) {
    return c.signedIn() && textBelow(info, {"users", c.uid(), "status"}) == "ACTIVE";
}

// Those who read the conversation's info (its picture): a member entry, whatever
// its status (an invitation shows the group), or every member for a public
// group. Before the conversation is written (a new group's picture goes up
// first), its uploader alone.
bool readsConversationInfo(const StorageRuleContext& c) {
    db::NodePtr info = conversationInfo(c);
    if (!info) return c.isUploader();
    return c.signedIn() && (db::getNode(info, db::Path({"users", c.uid()})) || isPublicGroup(info));
}

// Those who read its messages, and so their attachments: an active member, or
// every member for a public group. One who was invited, left or declined reads none.
bool readsConversationMessages(const StorageRuleContext& c) {
    db::NodePtr info = conversationInfo(c);
    if (!info) return c.isUploader();
    return isActiveMember(c, info) || (c.signedIn() && isPublicGroup(info));
}

// The conversation's picture: its administrator, or any active member when it has none.
bool editsConversationDetails(const StorageRuleContext& c) {
    db::NodePtr info = conversationInfo(c);
    if (!info) return newOrUploader(c);
    return isActiveMember(c, info) && (textBelow(info, {"details", "with_admin"}) != "ENABLED" ||
                                       textBelow(info, {"details", "adminId"}) == c.uid());
}

// Message attachments: put by those who may send (an active member, every
// member in a public group); replaced or deleted only by their uploader.
bool sendsInConversation(const StorageRuleContext& c) {
    db::NodePtr info = conversationInfo(c);
    if (!info) return newOrUploader(c);
    bool sender = isActiveMember(c, info) || (c.signedIn() && isPublicGroup(info));
    return sender && (c.isNewObject() || c.isUploader());
}

// ---- posts: <root>/posts/$pid/details ----

db::NodePtr postDetails(const StorageRuleContext& c) {
    return c.environmentChild({"posts", c.bound("$pid"), "details"});
}

// Every member reads a post; before the post is written (its pictures go up
// first), its uploader alone.
bool readsPost(const StorageRuleContext& c) {
    return postDetails(c) ? c.signedIn() : c.isUploader();
}

// New objects: its author, or an administrator. A picture stays its uploader's (one put before the
// post was written too): whoever writes the record under that id takes none of another member's
// pictures; the author replaces her own and the server side's.
bool writesPost(const StorageRuleContext& c) {
    db::NodePtr details = postDetails(c);
    if (!details) return newOrUploader(c);
    if (!c.signedIn()) return false;
    if (c.isUploader() || isAdministrator(c)) return true;
    return textBelow(details, {"creatorId"}) == c.uid() && (c.isNewObject() || c.storedByServer());
}

// ---- the folders ----

struct StorageFolder {
    // Segments joined with '/'; "$name" stands for any one segment and binds it.
    std::string_view pattern;
    StorageRule read;
    StorageRule write;  // create, replace and delete
};

// The environment roots are the top-level names other than these.
constexpr std::array<std::string_view, 4> kNotEnvironments = {"apps", "profiles", "images", "files"};

constexpr std::array<StorageFolder, 9> kStorageFolders = {{
    // The chat engine's, beside the environments: profile photos (member or group),
    // message pictures and files.
    {"profiles/$id/$file", signedIn, ownsProfile},
    {"images/$file", isUploader, newOrUploader},
    {"files/$upload/$file", isUploader, newOrUploader},
    // The app's, below an environment root ("demo", "prod"), where the
    // database keeps the record that names them.
    {"$root/users/$uid/details/$kind/$file", signedIn, isOwnMember},
    {"$root/conversations/$cid/details/$kind/$file", readsConversationInfo, editsConversationDetails},
    {"$root/conversations/$cid/media/$kind/$file", readsConversationMessages, sendsInConversation},
    {"$root/posts/$pid/main/$kind/$file", readsPost, writesPost},
    {"$root/sections/$sid/details/$kind/$file", signedIn, isAdministrator},
    {"$root/utils/$file", signedIn, isAdministrator},
}};

std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The names the pattern binds in path, or nothing when the path is not in that folder.
std::optional<std::map<std::string, std::string, std::less<>>> matchFolder(std::string_view pattern,
                                                                           const std::vector<std::string_view>& path) {
    auto want = segmentsOf(pattern);
    if (want.size() != path.size()) return std::nullopt;
    std::map<std::string, std::string, std::less<>> bound;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (path[i].empty()) return std::nullopt;
        if (want[i].front() != '$') {
            if (want[i] != path[i]) return std::nullopt;
            continue;
        }
        if (want[i] == "$root") {
            for (auto name : kNotEnvironments)
                if (path[i] == name) return std::nullopt;
        }
        bound.emplace(want[i], path[i]);
    }
    return bound;
}

}  // namespace

bool storageRulesAllow(const DatabaseEngine& database, const StorageRequest& request,
                       const std::vector<std::string>& chatTenants) {
    auto path = segmentsOf(request.path);
    for (const auto& folder : kStorageFolders) {
        auto bound = matchFolder(folder.pattern, path);
        if (!bound) continue;
        StorageRuleContext context(database, request, chatTenants, std::move(*bound));
        return request.operation == StorageOperation::Read ? folder.read(context) : folder.write(context);
    }
    return false;
}

pf::Error storageRefusal(const StorageRequest& request) {
    const char* verb = request.operation == StorageOperation::Read    ? "read"
                       : request.operation == StorageOperation::Write ? "write"
                                                                      : "delete";
    if (!request.uid) {
        return makeStorageError(storage_error::kUnauthenticated,
                                std::string("A valid ID token is required to ") + verb + " " + request.path + ".");
    }
    return makeStorageError(storage_error::kUnauthorized,
                            std::string("The storage rules do not let this member ") + verb + " " + request.path + ".");
}

}  // namespace backend
