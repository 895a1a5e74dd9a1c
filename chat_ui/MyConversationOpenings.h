#pragma once
// Screens the conversation opens that live with the other chat screens: the conversation's settings.
// Main thread only.
#include <string>

#include "platform/ui/view_controller.h"

// Pushes the settings of the conversation on the presenter's navigation controller.
void openConversationSettings(ui::ViewController& presenter, const std::string& conversationId);
