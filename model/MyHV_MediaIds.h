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

inline std::string getUser_MediaId(const std::string& userId) {
    return std::string(kUserDetails) + "_" + userId;
}
inline std::string getConversation_MediaId(const std::string& conversationId) {
    return std::string(kConversationDetails) + "_" + conversationId;
}
inline std::string getMessage_MediaId(const std::string& messageId) {
    return std::string(kConversationMedia) + "_" + messageId;
}
inline std::string getSection_MediaId(const std::string& sectionId) {
    return std::string(kSectionDetails) + "_" + sectionId;
}
inline std::string getPost_MediaId(const std::string& postId, const std::string& mediaId) {
    return std::string(kPostMain) + "_" + postId + "_" + mediaId;
}

}  // namespace MyHV_MediaIds
