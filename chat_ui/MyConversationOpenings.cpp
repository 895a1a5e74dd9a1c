#include "chat_ui/MyConversationOpenings.h"

#include "app/MyUtils.h"
#include "platform/ui/localized.h"

void openConversationSettings(ui::ViewController&, const std::string&) {
    // The settings screen joins the chat screens separately; until then the member is told.
    alertWithTitle(
        ui::Localized("strlocChatSettings_Title"),
        ui::LocalizedWithDefault("strlocChatSettings_NotAvailable", "The chat settings are not available here."));
}
