#pragma once
// The one place the chat screens open a conversation, or its settings, from. Both push on the navigation
// controller of `from`, animated. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/view_controller.h"

class MyHV_Conversation;

// The app's conversation screen for the conversation, with the bottom bar hidden.
void openConversationScreen(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation);
// The settings of the conversation.
void openConversationSettings(ui::ViewController& from, const std::string& conversationId);
