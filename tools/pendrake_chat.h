#pragma once
// The chat engine on the app's embedded back end, for the command-line client.
#include <memory>
#include <optional>
#include <string>

namespace cloud {
struct User;
}
namespace chat {
class ChatManager;
struct ChatUser;
}

// Configures the default chat engine instance: the running back end's
// addresses, overridden by "<data folder>/Chat-Info.json" when present, and
// the documents folder "<data folder>/chat". Nothing when the back end is down.
std::shared_ptr<chat::ChatManager> configureChatEngine();
// The same without asking the back end: a served one's addresses as this device kept them when it was
// last configured with them; nothing when none were kept for that server.
std::shared_ptr<chat::ChatManager> configureChatEngineOffline();

// Starts the engine for the signed-in member, sends text to the recipient and
// waits until the send completes; prints the conversation. 0 on success.
int commandChat(const std::string& recipientId, const std::string& text);

// Starts the engine for the signed-in member and prints its conversation list's summaries (conversation
// id, sender id, last text), one line each time one is added or changes, until the seconds have passed.
int commandChatListen(int seconds);

// The member's name for the engine: the app's profile name, else one made from the address
// ("anna.rossi@..." gives "Anna Rossi").
std::string chatMemberName(const cloud::User& account);
std::string chatMemberName(const std::string& uid, const std::string& email);

// The member's record for the engine's contact directory, from the app's profile; nothing until the
// profile has been read (a record made from the address alone would overwrite the member's real name).
// Its picture address is the profile's thumbnail, which the engine shows as the member's picture.
std::optional<chat::ChatUser> chatMemberContact(const cloud::User& account);
