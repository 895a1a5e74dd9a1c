#include "chat_ui/MyConversationOpenings.h"

#include "screen_parts/MyScreenParts.h"
#include "chat_ui/MyChatSettingsViewController.h"

void openConversationSettings(ui::ViewController& presenter, const std::string& conversationId) {
    pushScreen(presenter, MyChatSettingsViewController::initWithConversation(conversationId));
}
