#pragma once
// Where a profile's photo lives (a member id or a group id): the storage
// object "profiles/{id}/{file}" and its download address, built from the
// settings' download base (a format that receives the storage bucket). Also
// the two sign-ins that turn an account into the engine's member record.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_info.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/auth.h"

namespace chat {

inline constexpr const char* kProfilePhotoFile = "photo.jpg";
inline constexpr const char* kProfileThumbFile = "thumb_photo.jpg";

std::string filePathOfProfile(const std::string& profileId, const std::string& fileName);
std::string profileImagePathOf(const std::string& profileId);
// Nothing without "profile-image-base-url" in the settings.
std::optional<std::string> profileBaseURL(const ChatInfo& info, const std::string& profileId);
std::optional<std::string> fileURLOfProfile(const ChatInfo& info, const std::string& profileId,
                                            const std::string& fileName);
std::optional<std::string> profileImageURLOf(const ChatInfo& info, const std::string& profileId);
std::optional<std::string> profileThumbImageURLOf(const ChatInfo& info, const std::string& profileId);

// The profile whose picture a conversation shows: the other party's, or the group's.
std::optional<std::string> pictureProfileIdOf(const ChatConversation& conversation);
// The other party's thumbnail of a conversation (the group's for a group).
std::optional<std::string> thumbImageURL(const ChatInfo& info, const ChatConversation& conversation);
// The summary's node: the archived list's when the record is archived.
std::string conversationRefPath(const ChatPaths& paths, const ChatConversation& conversation);

// Member ids of a group for the info screen: "a, b, c".
std::string groupMembersAsStringForUI(const std::vector<std::string>& memberIds);
// First names joined by commas without blanks, the last member without one.
std::string groupMembersFullnamesAsStringForUI(const std::vector<ChatUser>& members);

class ChatAuth {
public:
    using Completion = std::function<void(const std::optional<ChatUser>& user, const pf::OptError& error)>;
    // The member record of the signed-in account (id and e-mail; names empty).
    static void authWithEmail(cloud::Auth& auth, const std::string& email, const std::string& password,
                              Completion completion);
    static void authWithCustomToken(cloud::Auth& auth, const std::string& token, Completion completion);
};

}  // namespace chat
