#pragma once
// The one place the chat screens open a conversation from: pushes the app's conversation screen for it on
// the navigation controller of `from`, animated, with the bottom bar hidden. Main thread only.
#include <memory>

#include "platform/ui/view_controller.h"

class MyHV_Conversation;

void openConversationScreen(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation);
