#pragma once
// A read-only window on the running app for programs that drive it from outside with real input
// (tests/real_window). When PENDRAKE_UI_PROBE names a socket path, a local socket there (owner-only)
// answers one-line commands with one line of JSON:
//
//   ping              {"ok":true,"pid":...}
//   views             the key window's frame, the screen stack and front-most controller (class,
//                     title), the focused view, the running animations, and every visible view
//                     front-most first: class, accessibility identifier and label, displayed text
//                     (a password as marks), frame and the part of it not clipped away (global
//                     screen coordinates), enabled (not covered by a presented screen, not a
//                     disabled control), hidden, and whether a click at its middle reaches it
//   widgets <name>    the accessibility tree of the front-most visible view with that accessibility
//                     identifier or label (Qt widgets that are not views, e.g. the file dialog's list)
//
// Each text (label, text, name, value) is its first 4 KiB (never cut inside a character) beside its
// whole length in bytes (labelLength, textLength, nameLength, valueLength).
//
// It never acts on the app. Without the variable nothing is started. Main thread only.
namespace ui {

// Starts the probe once, if PENDRAKE_UI_PROBE is set; needs the application object.
void startUiProbeFromEnvironment();

}  // namespace ui
