/*
 * Turns each navigation request into a concrete screen, so that the callers need only the
 * MyScreenNavigation interface and not the screens' headers. Most requests build a view controller
 * and push it from the calling screen, or hand over to a free function that does the opening. The
 * two pick requests also pass a callback to the picker, which is how the choice gets back to the
 * caller. The class keeps no state; the lateral menu and the app delegate are reached through
 * their instance calls.
 */
#include "app/MyShellNavigation.h"

#include "app/MyAppDelegate.h"
#include "app/MyLateralMenuViewController.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "chat_ui/MyConversationOpening.h"
#include "content_ui/MyLiveRoom.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "people_ui/MyContactProfileViewController.h"
#include "people_ui/MyContactsInviteViewController.h"
#include "people_ui/MyWebViewViewController.h"
#include "screen_parts/MyScreenParts.h"

void MyShellNavigation::openConversation(ui::ViewController& from,
                                         const std::shared_ptr<MyHV_Conversation>& conversation) {
    openConversationScreen(from, conversation);
}

// The leading :: in the call below is needed: without it the name would find this method first and
// call itself without end.
void MyShellNavigation::openConversationSettings(ui::ViewController& from, const std::string& conversationId) {
    ::openConversationSettings(from, conversationId);
}

void MyShellNavigation::openConversationMedia(ui::ViewController& from, const std::string& conversationId) {
    pushScreen(from, MyChatMediaViewController::initWithConversation(conversationId));
}

void MyShellNavigation::openLiveRoom(ui::ViewController& from, const std::string& conversationId) {
    presentLiveRoom(from, conversationId);
}

void MyShellNavigation::openMemberProfile(ui::ViewController& from, std::shared_ptr<MyHV_User_Public> user,
                                          bool sendEnabled) {
    pushScreen(from, std::make_shared<MyContactProfileViewController>(std::move(user), sendEnabled));
}

void MyShellNavigation::openWebPage(ui::ViewController& from, const std::string& url, const std::string& title) {
    // Pushes on the navigation controller directly. A screen that is not inside one has nowhere to
    // push, and the request then does nothing.
    if (auto* nav = from.navigationController())
        nav->pushViewController(std::make_shared<MyWebViewViewController>(url, title), true);
}

void MyShellNavigation::pickMembers(ui::ViewController& from, MemberPick mode, std::vector<std::string> ids,
                                    std::function<void(const std::vector<std::string>& ids)> picked) {
    // Both modes use the same picker class; the mode decides whether the ids go in as already
    // selected (Group) or as already invited.
    auto picker = mode == MemberPick::Group ? MyContactsInviteViewController::initWithIdAlreadySelected(std::move(ids))
                                            : MyContactsInviteViewController::initWithIdAlreadyInvited(std::move(ids));
    // The callback is set before the push, so the picker is never on screen without a receiver for
    // its result.
    picker->setSavedPressed(std::move(picked));
    pushScreen(from, picker);
}

void MyShellNavigation::pickMessageMedia(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                                         std::function<void(std::shared_ptr<MyHV_Media> media)> picked) {
    auto picker = MyMediaPickerViewController::initForMessage(mediaType, withCamera);
    picker->setSavedPressed(std::move(picked));
    pushScreen(from, picker);
}

void MyShellNavigation::openLateralMenu() {
    MyLateralMenuViewController::instance()->openMenu();
}

void MyShellNavigation::setSystemDialogShown(bool shown) {
    auto* app = MyAppDelegate::instance();
    // Without an app delegate there is no window to tint, so the call is dropped.
    if (!app) return;
    // The calls must come in pairs: shown resets the window's colour for the time of the dialog,
    // and not shown sets it again.
    if (shown) {
        app->resetWindowColor();
    } else {
        app->setWindowColor();
    }
}
