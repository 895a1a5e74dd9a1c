#pragma once
// The current member's managers as the chat screens use them (nothing when no instance is current), their
// connection-error alert, and the one way those screens move a completion's work onto the main queue. Main thread unless stated.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/ui/view_controller.h"

class MyHV_Conversation;
class MyHV_Conversations_Manager;
class MyHV_Invitations_Manager;
class MyHV_Messages_Manager;
class MyHV_Users_Public_Manager;
class MyHV_User_Logged_Manager;
class MyHV_Media_Manager;

namespace MyChatManagers {

std::shared_ptr<MyHV_Conversations_Manager> conversations();
std::shared_ptr<MyHV_Invitations_Manager> invitations();
std::shared_ptr<MyHV_Messages_Manager> messages();
std::shared_ptr<MyHV_Users_Public_Manager> usersPublic();
std::shared_ptr<MyHV_User_Logged_Manager> userLogged();
std::shared_ptr<MyHV_Media_Manager> media();
std::optional<std::string> loggedUserId();

// The plain alert of every failed chat operation: "strlocAlertErrorTitle" / "strlocErrorConnection".
// Main thread.
void alertConnectionError();
// The alert of an operation that failed with `error`: a refusal by the server (permission denied) says the
// action was not allowed ("strlocErrorNotAllowed"); anything else is the connection alert above.
void alertError(const pf::OptError& error);

// Reads the conversation (store first, else the server) and hands it, or nothing when it cannot be read,
// to `apply` on the main operation queue while the screen lives.
void readConversation(const std::string& conversationId, const ui::ViewController& screen,
                      std::function<void(ui::ViewController& screen, std::shared_ptr<MyHV_Conversation>)> apply);

// Observers of the events that name this conversation (its id in the user info): `changed` runs on the
// main queue while the screen lives. The centre must outlive the observers.
std::vector<pf::ScopedObserver> observeConversation(pf::NotificationCenter& center, const std::string& conversationId,
                                                    std::initializer_list<const char*> events,
                                                    const ui::ViewController& screen,
                                                    std::function<void(ui::ViewController& screen)> changed);

// Runs the work on the main queue: at once when called there, else queued. Any thread.
void onMain(std::function<void()> work);

// A fill token: a cell replaces it at every configuration, so a late answer meant for the record the
// cell showed before finds its token expired and is dropped.
using FillToken = std::shared_ptr<int>;
inline FillToken newFill() { return std::make_shared<int>(0); }

}  // namespace MyChatManagers

// What a chat screen sends once the member confirms a medium in the picker.
struct MyPickedMessageMedia {
    std::vector<std::uint8_t> data, thumbnail;
    std::string fileType, caption;
};

// Opens the media picker in message mode from `from` (through the screens' navigation); `chosen` runs on
// the main queue with the confirmed medium.
void pushMessageMediaPicker(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                            std::function<void(MyPickedMessageMedia)> chosen);
