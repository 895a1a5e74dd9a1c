#include "chat_ui/MyConversationOpenings.h"

#include <memory>

#include "app/MyScreenParts.h"
#include "chat_ui/MyChatSettingsViewController.h"

void openConversationSettings(ui::ViewController& presenter, const std::string& conversationId) {
    pushScreen(presenter, std::make_shared<MyChatSettingsViewController>(conversationId));
}
