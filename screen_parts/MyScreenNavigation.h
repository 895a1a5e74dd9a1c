#pragma once
// How a screen opens a screen of another screen library. The screen libraries include neither each other nor
// the shell: they ask the member's session for this interface, which the shell implements once
// (app/MyShellNavigation.h) and sets at start-up. While none is set (a screen tested on its own) the requests
// do nothing. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"

class MyHV_Conversation;
class MyHV_Media;
class MyHV_User_Public;

class MyScreenNavigation {
public:
    // Who the member picker starts with: a new group's chosen members (they can be unselected again), or the
    // people already in a conversation (locked, leading the answer).
    enum class MemberPick { Group, Invitation };

    virtual ~MyScreenNavigation() = default;

    // Each pushes its screen on the navigation controller of `from`, animated, with the bottom bar hidden
    // (the web page keeps the bar); nothing when `from` has no navigation controller.
    virtual void openConversation(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) = 0;
    virtual void openConversationSettings(ui::ViewController& from, const std::string& conversationId) = 0;
    // The pictures, videos and documents shared in the conversation.
    virtual void openConversationMedia(ui::ViewController& from, const std::string& conversationId) = 0;
    // The conversation's live video room; a failure to reach it shows the connection error instead.
    virtual void openLiveRoom(ui::ViewController& from, const std::string& conversationId) = 0;
    // With sendEnabled, the profile's send row opens the one-to-one conversation with the member.
    virtual void openMemberProfile(ui::ViewController& from, std::shared_ptr<MyHV_User_Public> user,
                                   bool sendEnabled) = 0;
    virtual void openWebPage(ui::ViewController& from, const std::string& url, const std::string& title) = 0;
    // The member picker over the directory; `picked` gets the confirmed ids (never on back).
    virtual void pickMembers(ui::ViewController& from, MemberPick mode, std::vector<std::string> ids,
                             std::function<void(const std::vector<std::string>& ids)> picked) = 0;
    // The media picker in message mode for mediaType ("IMAGE", "VIDEO", "OTHER"; the camera first when
    // withCamera); `picked` gets its record at most once, on confirm.
    virtual void pickMessageMedia(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                                  std::function<void(std::shared_ptr<MyHV_Media> media)> picked) = 0;
    // Slides the lateral menu open (when it is the root).
    virtual void openLateralMenu() = 0;
    // The window's tint while a system dialog (the mail composer) is up: plain black, then the app's again.
    virtual void setSystemDialogShown(bool shown) = 0;
};

// The signed-in member's navigation (held by the current session); nothing while none is set.
std::shared_ptr<MyScreenNavigation> screenNavigation();

