#pragma once
// What both ends of the database's network protocol compute alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"

namespace cloud {

// The ETag of a location's value for conditional writes: the lower-case hex
// SHA-256 of its compact JSON text (object keys sorted), "null" for none.
// The client computes the tag of the value it expects, so a compare-and-set
// needs no read first.
std::string databaseEtag(const pf::Json& value);

// How long the app's client waits for the answer to a write. The served back end gives up waiting for a
// commit well before (database.answer_wait_ms), so the client hears the server's answer (503: sent again
// on the same connection) instead of both giving up at once.
inline constexpr std::chrono::seconds kDatabaseWriteTimeout{60};

// Names one write of one client, so that a write sent again after its answer
// was lost applies once: the server answers a repeat as it answered the first.
inline constexpr const char* kDatabaseWriteIdHeader = "X-Pendrake-Write-Id";
// 1 to 128 of A-Z a-z 0-9 - _.
bool isDatabaseWriteId(std::string_view text);
// The moment (ms since 1970, the server's clock) after which the server must not apply the write: its
// client has given it up and told its member it failed. Checked when the write is about to apply.
inline constexpr const char* kDatabaseWriteDeadlineHeader = "X-Pendrake-Write-Deadline";
// How long before a client gives a write up the server stops applying it, so that its answer can still
// arrive in time (a quarter of the wait when that is shorter).
inline constexpr std::chrono::milliseconds kWriteAnswerMargin{2000};
// The deadline to send with a write the client waits for at most `wait` from now, the server's clock
// reading serverNowMillis now.
inline std::int64_t writeDeadlineMillis(std::int64_t serverNowMillis, std::chrono::milliseconds wait) {
    return serverNowMillis + (wait - std::min(kWriteAnswerMargin, wait / 4)).count();
}

}  // namespace cloud
