#include "chat_ui/MyConversationOpening.h"

#include <string>

#include "app/MyContactProfileViewController.h"
#include "app/MyScreenParts.h"
#include "model/MyHV_Conversation.h"

void openConversationScreen(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) {
    if (!conversation) return;
    // The display name when it is at hand (a stored member answers at once), else the stored name.
    auto display = std::make_shared<std::string>();
    std::string stored = conversation->getNameWithCompletion([display](std::optional<std::string> name, pf::OptError) {
        if (name) *display = *name;
    });
    std::string name = display->empty() ? stored : *display;
    pushScreen(from, std::make_shared<MyConversationPlaceholderViewController>(conversation, name));
}
