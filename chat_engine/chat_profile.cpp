#include "chat_engine/chat_profile.h"

#include "platform/foundation/log.h"
#include "platform/foundation/unicode.h"

namespace chat {

std::string filePathOfProfile(const std::string& profileId, const std::string& fileName) {
    return "profiles/" + profileId + "/" + fileName;
}

std::string profileImagePathOf(const std::string& profileId) { return filePathOfProfile(profileId, kProfilePhotoFile); }

std::optional<std::string> profileBaseURL(const ChatInfo& info, const std::string& profileId) {
    if (!info.profileImageBaseURL) return std::nullopt;
    std::string base = *info.profileImageBaseURL;
    if (auto at = base.find("%@"); at != std::string::npos) base.replace(at, 2, info.storageBucket);
    return base + "/profiles%2F" + profileId;
}

std::optional<std::string> fileURLOfProfile(const ChatInfo& info, const std::string& profileId,
                                            const std::string& fileName) {
    auto base = profileBaseURL(info, profileId);
    if (!base) return std::nullopt;
    return *base + "%2F" + fileName + "?alt=media";
}

std::optional<std::string> profileImageURLOf(const ChatInfo& info, const std::string& profileId) {
    return fileURLOfProfile(info, profileId, kProfilePhotoFile);
}

std::optional<std::string> profileThumbImageURLOf(const ChatInfo& info, const std::string& profileId) {
    return fileURLOfProfile(info, profileId, kProfileThumbFile);
}

std::optional<std::string> pictureProfileIdOf(const ChatConversation& c) {
    return c.isDirect() ? c.conversWith : c.recipient;
}

std::optional<std::string> thumbImageURL(const ChatInfo& info, const ChatConversation& c) {
    auto id = pictureProfileIdOf(c);
    return id ? profileThumbImageURLOf(info, *id) : std::nullopt;
}

std::string conversationRefPath(const ChatPaths& paths, const ChatConversation& c) {
    std::string user = c.user.value_or("");
    return (c.archived ? paths.archivedConversationsPath(user) : paths.conversationsPath(user)) + "/" +
           c.conversationId.value_or("");
}

std::string groupMembersAsStringForUI(const std::vector<std::string>& memberIds) {
    std::string out;
    for (const auto& id : memberIds) out += (out.empty() ? "" : ", ") + id;
    return out;
}

std::string groupMembersFullnamesAsStringForUI(const std::vector<ChatUser>& members) {
    if (members.empty()) return {};
    const auto& lastId = members.back().userId;
    std::string out;
    for (const auto& m : members) {
        std::string name = pf::unicode::trimWhitespaceAndNewlines(m.fullname());
        auto end = name.find_first_of(" \t\n\r");
        std::string first = end == std::string::npos ? name : name.substr(0, end);
        out += first;
        if (m.userId != lastId) out += ",";
    }
    return out;
}

namespace {
cloud::Auth::AuthCompletion toMember(ChatAuth::Completion completion) {
    return [completion](std::optional<cloud::User> account, pf::OptError error) {
        if (error || !account) {
            pf::logLine("Firebase Auth error: " + (error ? error->description : std::string("no account")));
            if (completion) completion(std::nullopt, error ? error : pf::OptError(pf::Error{"chat", 8, "no account"}));
            return;
        }
        pf::logLine("Firebase Auth success. email: " + account->email +
                    ", emailverified: " + std::to_string(account->emailVerified ? 1 : 0) + ", userid: " + account->uid);
        ChatUser user;
        user.userId = account->uid;
        user.email = account->email;
        if (completion) completion(user, std::nullopt);
    };
}
}  // namespace

void ChatAuth::authWithEmail(cloud::Auth& auth, const std::string& email, const std::string& password,
                             Completion completion) {
    auth.signInWithEmail(email, password, toMember(std::move(completion)));
}

void ChatAuth::authWithCustomToken(cloud::Auth& auth, const std::string& token, Completion completion) {
    auth.signInWithCustomToken(token, toMember(std::move(completion)));
}

}  // namespace chat
