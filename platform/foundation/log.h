#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace pf {

// One sink for every log line of the process. Tests capture or silence it.
// The default sink writes to stderr unless PENDRAKE_LOG=off.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; returns the previous one. An empty sink silences logging.
// Waits for lines being written to the old sink, so it may be destroyed as soon
// as this returns. A sink must not call setLogSink itself.
LogSink setLogSink(LogSink sink);

// False while the sink is empty, so callers can skip building costly lines.
bool isLogEnabled();

// Writes one line (no trailing newline added by callers).
void logLine(std::string_view line);

// printf-style helper for short error texts.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Description of the calling thread, in the shape
// "<Thread: 0x...>{number = N, name = main}".
std::string currentThreadDescription();

// Names the calling thread (used by queues and the main run loop).
void setCurrentThreadName(std::string name);

}  // namespace pf
