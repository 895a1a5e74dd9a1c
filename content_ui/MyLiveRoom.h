#pragma once
// Opening a conversation's live video room.
#include <optional>
#include <string>

#include "platform/ui/view_controller.h"
#include "platform/video/video_session.h"

// Opens the live room of the conversation from a screen inside a navigation controller: reads the
// conversation's video session (asking the live-stream service when none is stored yet), the video hub's
// address and service key from the server constants and a token for the signed-in member, then pushes the
// room, animated, with the bottom bar hidden. The room sends the "joined" system message itself once it
// has connected and published. Any failure shows the connection error and pushes nothing. Main thread.
void presentLiveRoom(ui::ViewController& presenter, const std::string& conversationId);

// The video hub's address and service key from the server constants the back end publishes; nothing
// while either is missing or empty (no key is built in). Any thread.
std::optional<pf::video::HubConfig> configuredVideoHub();
// The back end's loopback route for test-room tokens, beside the live-stream token endpoint the
// constants name; nothing when that constant is missing. Any thread.
std::optional<std::string> configuredRoomTokenUrl();
