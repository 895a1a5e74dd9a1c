#pragma once
// Media ids of the media cache: a kind and the owner's id joined by "_" (post media add "_" and the
// post-media id). The media manager and the records build them the same way.
#include <string>

namespace MyHV_MediaIds {

inline constexpr char kUserDetails[] = "user_details";
inline constexpr char kSectionDetails[] = "section_details";
inline constexpr char kConversationDetails[] = "conversation_details";
inline constexpr char kPostMain[] = "post_main";
inline constexpr char kConversationMedia[] = "conversation_media";

// Joined by appending into one string (GCC 12 misreads a chain of string + as out of bounds).
inline std::string joinedId(const char* kind, const std::string& id, const std::string& more = {}) {
    std::string out = kind;
    out.append("_").append(id);
    if (!more.empty()) out.append("_").append(more);
    return out;
}

inline std::string getUser_MediaId(const std::string& userId) { return joinedId(kUserDetails, userId); }
inline std::string getConversation_MediaId(const std::string& conversationId) {
    return joinedId(kConversationDetails, conversationId);
}
inline std::string getMessage_MediaId(const std::string& messageId) { return joinedId(kConversationMedia, messageId); }
inline std::string getSection_MediaId(const std::string& sectionId) { return joinedId(kSectionDetails, sectionId); }
inline std::string getPost_MediaId(const std::string& postId, const std::string& mediaId) {
    std::string out = joinedId(kPostMain, postId);
    return out.append("_").append(mediaId);
}

}  // namespace MyHV_MediaIds
