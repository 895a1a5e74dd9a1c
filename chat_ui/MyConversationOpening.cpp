#include "chat_ui/MyConversationOpening.h"

#include <string>

#include "app/MyScreenParts.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"

void openConversationScreen(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) {
    if (!conversation || !conversation->details()) return;
    pushScreen(from, std::make_shared<MyConversationChatViewController>(
                         MyHV_Json::text(conversation->details()->conversationId())));
}
