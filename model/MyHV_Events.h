#pragma once
// The names of the notifications the data layer posts ("MyHV_EVENT_...") and the user-info keys that
// carry the affected ids. One list, so that posters and observers spell them alike.
#include <string>
#include <vector>

#include "platform/foundation/json.h"

namespace MyHV_Events {

inline constexpr char MyHV_EVENT_CONNECTED[] = "MyHV_EVENT_CONNECTED";
inline constexpr char MyHV_EVENT_CONSTANTS_UPDATED[] = "MyHV_EVENT_CONSTANTS_UPDATED";
inline constexpr char MyHV_EVENT_CONVERSATION_ADDED[] = "MyHV_EVENT_CONVERSATION_ADDED";
inline constexpr char MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS[] = "MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS";
inline constexpr char MyHV_EVENT_CONVERSATION_UPDATED_DETAILS[] = "MyHV_EVENT_CONVERSATION_UPDATED_DETAILS";
inline constexpr char MyHV_EVENT_CONVERSATION_UPDATED_DETAILS_MEDIA[] = "MyHV_EVENT_CONVERSATION_UPDATED_DETAILS_MEDIA";
inline constexpr char MyHV_EVENT_CONVERSATION_UPDATED_USERS[] = "MyHV_EVENT_CONVERSATION_UPDATED_USERS";
inline constexpr char MyHV_EVENT_DISCONNECTED[] = "MyHV_EVENT_DISCONNECTED";
inline constexpr char MyHV_EVENT_INVITATION_ADDED[] = "MyHV_EVENT_INVITATION_ADDED";
inline constexpr char MyHV_EVENT_INVITATION_UPDATED[] = "MyHV_EVENT_INVITATION_UPDATED";
inline constexpr char MyHV_EVENT_LOGGED_IN[] = "MyHV_EVENT_LOGGED_IN";
inline constexpr char MyHV_EVENT_LOGGED_OUT[] = "MyHV_EVENT_LOGGED_OUT";
// Posted, with the member's id, when a saved member's start goes on without the back end: her stored rows
// show while she is not signed in (MyHV_EVENT_LOGGED_IN follows once she is).
inline constexpr char MyHV_EVENT_RESUMED_OFFLINE[] = "MyHV_EVENT_RESUMED_OFFLINE";
// Posted on the main thread when the session has changed back ends while nobody was signed in
// (MyHV_Session::switchBackend): whoever holds a cloud client of the old one takes the new one's.
inline constexpr char MyHV_EVENT_BACKEND_SWITCHED[] = "MyHV_EVENT_BACKEND_SWITCHED";
// Posted by the logout on its own thread while the member is still signed in, with the member's id: what
// must run under the member's own credentials (a device registration to remove, listeners to stop) runs
// in its observers, synchronously.
inline constexpr char MyHV_EVENT_WILL_LOG_OUT[] = "MyHV_EVENT_WILL_LOG_OUT";
inline constexpr char MyHV_EVENT_MEDIA_DATA_DOWNLOADED[] = "MyHV_EVENT_MEDIA_DATA_DOWNLOADED";
inline constexpr char MyHV_EVENT_MESSAGE_ADDED[] = "MyHV_EVENT_MESSAGE_ADDED";
inline constexpr char MyHV_EVENT_MESSAGE_UPDATED_MEDIA[] = "MyHV_EVENT_MESSAGE_UPDATED_MEDIA";
inline constexpr char MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS[] = "MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS";
inline constexpr char MyHV_EVENT_POST_ADDED[] = "MyHV_EVENT_POST_ADDED";
inline constexpr char MyHV_EVENT_POST_UPDATED_COUNTERS[] = "MyHV_EVENT_POST_UPDATED_COUNTERS";
inline constexpr char MyHV_EVENT_POST_UPDATED_DETAILS[] = "MyHV_EVENT_POST_UPDATED_DETAILS";
inline constexpr char MyHV_EVENT_POST_UPDATED_MAIN[] = "MyHV_EVENT_POST_UPDATED_MAIN";
inline constexpr char MyHV_EVENT_POST_UPDATED_MAIN_MEDIA[] = "MyHV_EVENT_POST_UPDATED_MAIN_MEDIA";
inline constexpr char MyHV_EVENT_PUBLIC_VERSION_UPDATED[] = "MyHV_EVENT_PUBLIC_VERSION_UPDATED";
inline constexpr char MyHV_EVENT_SECTIONS_UPDATED[] = "MyHV_EVENT_SECTIONS_UPDATED";
inline constexpr char MyHV_EVENT_SECTIONS_UPDATED_COUNTERS[] = "MyHV_EVENT_SECTIONS_UPDATED_COUNTERS";
inline constexpr char MyHV_EVENT_SECTIONS_UPDATED_DETAILS_MEDIA[] = "MyHV_EVENT_SECTIONS_UPDATED_DETAILS_MEDIA";
inline constexpr char MyHV_EVENT_UNREAD_MESSAGE_UPDATED[] = "MyHV_EVENT_UNREAD_MESSAGE_UPDATED";
inline constexpr char MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS[] = "MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PRIVATE_COUNTERS[] = "MyHV_EVENT_USER_UPDATED_PRIVATE_COUNTERS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PRIVATE_DETAILS[] = "MyHV_EVENT_USER_UPDATED_PRIVATE_DETAILS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS[] = "MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS[] = "MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS[] = "MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS";
inline constexpr char MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS_MEDIA[] = "MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS_MEDIA";
inline constexpr char MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS[] = "MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS";

// User-info keys.
inline constexpr char MyHV_EVENT_USERINFO_CONVERSATION_ID[] = "MyHV_EVENT_USERINFO_CONVERSATION_ID";
inline constexpr char MyHV_EVENT_USERINFO_INVITATION_ID[] = "MyHV_EVENT_USERINFO_INVITATION_ID";
inline constexpr char MyHV_EVENT_USERINFO_MEDIA_ID[] = "MyHV_EVENT_USERINFO_MEDIA_ID";
inline constexpr char MyHV_EVENT_USERINFO_MESSAGE_ID[] = "MyHV_EVENT_USERINFO_MESSAGE_ID";
// "MyHV_EVENT_MESSAGE_ADDED" of messages received together: every id, in order of arrival (the last is the
// message id's).
inline constexpr char MyHV_EVENT_USERINFO_MESSAGE_IDS[] = "MyHV_EVENT_USERINFO_MESSAGE_IDS";
// ... true: the messages are history read later (a page of a stretch the conversation's listen passed over),
// older than the newest ones stored.
inline constexpr char MyHV_EVENT_USERINFO_HISTORY[] = "MyHV_EVENT_USERINFO_HISTORY";
inline constexpr char MyHV_EVENT_USERINFO_POST_ID[] = "MyHV_EVENT_USERINFO_POST_ID";
inline constexpr char MyHV_EVENT_USERINFO_SECTION_ID[] = "MyHV_EVENT_USERINFO_SECTION_ID";
inline constexpr char MyHV_EVENT_USERINFO_USER_ID[] = "MyHV_EVENT_USERINFO_USER_ID";
// The version event carries the new value under this key.
inline constexpr char APP_MIN_VERSION_ALLOWED[] = "APP_MIN_VERSION_ALLOWED";

// The messages a "MyHV_EVENT_MESSAGE_ADDED" tells of: its ids, or its one id; texts only.
inline std::vector<std::string> messageIdsOf(const pf::Json& userInfo) {
    std::vector<std::string> ids;
    if (!userInfo.is_object()) return ids;
    if (auto list = userInfo.find(MyHV_EVENT_USERINFO_MESSAGE_IDS); list != userInfo.end() && list->is_array()) {
        for (const auto& id : *list)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    } else if (auto id = userInfo.find(MyHV_EVENT_USERINFO_MESSAGE_ID); id != userInfo.end() && id->is_string()) {
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

inline bool isHistoryEvent(const pf::Json& userInfo) {
    if (!userInfo.is_object()) return false;
    auto flag = userInfo.find(MyHV_EVENT_USERINFO_HISTORY);
    return flag != userInfo.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace MyHV_Events
