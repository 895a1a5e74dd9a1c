#pragma once
// The app window hosts the chat engine: its conversations list is the last
// tab of the root tab bar (the engine's tab index points there), and the
// engine starts for the member who signs in and stops at sign-out.
void installChatEngineHost();
// Disposes the engine and its screens' shared state (at the program's end).
void removeChatEngineHost();
