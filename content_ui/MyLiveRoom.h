#pragma once
// Opening a conversation's live video room.
#include <string>

#include "platform/ui/view_controller.h"

// Opens the live room of the conversation from a screen inside a navigation controller: reads the
// conversation's video session (asking the live-stream service when none is stored yet), the video hub's
// address and service key from the server constants and a token for the signed-in member, then pushes the
// room, animated, with the bottom bar hidden. The room sends the "joined" system message itself once it
// has connected and published. Any failure shows the connection error and pushes nothing. Main thread.
void presentLiveRoom(ui::ViewController& presenter, const std::string& conversationId);
