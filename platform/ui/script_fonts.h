#pragma once
// The fonts a script falls back to are loaded the first time a text of that script is laid out on a thread:
// reading and matching the font files costs 5-40 ms a script, and a message mixing two dozen scripts held
// the window for hundreds of milliseconds when it first showed. Qt keeps what it loads per thread, so only
// the main thread can take that cost for itself; it takes it here in slices, before a message asks for it.
#include <vector>

#include "platform/ui/color.h"

namespace ui {

// Lays out one letter of each script Unicode knows in each font, one letter per turn of the event loop,
// once delayMs have passed; the fonts are then held for the process, so Qt keeps what they loaded. Main
// thread; a call while one runs does nothing.
void warmScriptFonts(std::vector<Font> fonts, int delayMs);
// A warm-up started and not ended yet.
bool warmingScriptFonts();
// The same at once, on the calling thread.
void warmScriptFontsNow(const std::vector<Font>& fonts);
// One letter of each script, in code point order.
const std::vector<char32_t>& scriptSampleLetters();

}  // namespace ui
