#pragma once
// Where the conversation's video button leads: the live room of the conversation's session, joined with
// the member's token. The one place the chat screens reach the live room through. Main thread only.
#include <string>

#include "platform/ui/view_controller.h"

struct MyLiveRoomRequest {
    std::string sessionId;  // the conversation's streamingId
    std::string token;      // the member's token for that session, never empty
    std::string conversationId;
};

// Opens the live room from `presenter`; false (with the member told why) when it could not be opened.
bool openLiveRoom(ui::ViewController& presenter, const MyLiveRoomRequest& request);
