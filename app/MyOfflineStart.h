#pragma once
// A saved member's start while the back end cannot be reached. The login screen's automatic sign-in waits
// for the server; when the connection has not come after kOfflineStartBound, the login flow closes on the
// member's stored community, shown not connected. The sign-in is then tried every few seconds (the
// database client stays off its connection meanwhile); once it succeeds the connection comes back and the
// minimum-version check and the post-login chain run without a screen. A refused version, or a sign-in or
// chain that fails otherwise than for want of the server, presents the login flow again, whose automatic
// sign-in says what went wrong. Main thread only.
#include "platform/foundation/dispatch.h"

class MyLoginViewController;

inline constexpr pf::Millis kOfflineStartBound{5000};

// Armed by the login screen's automatic sign-in, again when that sign-in met no server (unless it is armed
// already). Does nothing for a member without a stored community on
// this device (first opening not done), nor when the connection comes in time, nor once the member has
// moved on from the screen (an alert, another screen of the flow, other credentials typed).
void armOfflineStart(MyLoginViewController& screen);
