#include "chat_ui/MyConversationOpening.h"

#include "screen_parts/MyScreenParts.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Utils.h"

void openConversationScreen(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) {
    if (!conversation || !conversation->details()) return;
    const auto& id = conversation->details()->conversationId();
    if (!id.is_string() || id.get<std::string>().empty()) return;
    pushScreen(from, std::make_shared<MyConversationChatViewController>(id.get<std::string>()));
}

void openConversationSettings(ui::ViewController& from, const std::string& conversationId) {
    pushScreen(from, MyChatSettingsViewController::initWithConversation(conversationId));
}
