/*
 * Turns sections of the settings file into bounded limits for the server, its database and its
 * routes, and fits the connection limits to the open files the process may have. Each reader hands
 * ensureSection the values of a default-constructed struct, reads the keys back with the same
 * values as fallbacks, and moves a number outside its range to the nearest bound instead of
 * refusing it. ServedLimits::fromSettings also takes in the database's limits, then raises some
 * totals so that they hold the smaller bounds under them. fitToOpenFiles works on limits already
 * read, with a file count such as raiseOpenFilesLimit reports.
 */
#include "backend/served_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "backend/account_settings.h"
#include "platform/cloud/database_wire.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

// The answer wait stays this far inside the client's wait for a write's answer.
constexpr std::int64_t kMostAnswerWaitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(cloud::kDatabaseWriteTimeout).count() - 10000;
// The default has to lie within the upper bound that databaseLimits clamps to, or an untouched
// settings file would get a shorter wait than it states. With a client timeout of 60 s the bound
// would be 50000 ms.
static_assert(ServedDatabaseLimits{}.answerWaitMs <= kMostAnswerWaitMs);

// The longest keep-alive period of the session stream.
constexpr std::int64_t kMostSessionKeepAliveSeconds = 5;

// Here d keeps the defaults, both as the values offered to the file and as fallbacks, while l
// collects the bounded result.
ServedDatabaseLimits databaseLimits(SettingsFile& settings) {
    ServedDatabaseLimits d;
    pf::Json s = settings.ensureSection(
        "database", {{"keep_alive_seconds", d.keepAliveSeconds},
                     {"session_keep_alive_seconds", d.sessionKeepAliveSeconds},
                     {"max_write_bytes", d.maxWriteBytes},
                     {"write_receipt_seconds", d.receiptKeepMillis / 1000},
                     {"max_write_receipts_per_member", d.maxReceiptsPerMember},
                     {"max_write_receipts", d.maxReceipts},
                     {"max_forgotten_write_ids", d.maxForgottenWriteIds},
                     {"answer_wait_ms", d.answerWaitMs}});
    // The fallback serves only a missing key; a number that is present but out of range goes to
    // the nearer end. For keep_alive_seconds, 0 becomes 1 and 7200 becomes 3600.
    auto number = [&](const char* key, std::int64_t fallback, std::int64_t least, std::int64_t most) {
        return std::clamp<std::int64_t>(s.value(key, fallback), least, most);
    };
    ServedDatabaseLimits l;
    l.answerWaitMs = number("answer_wait_ms", d.answerWaitMs, 100, kMostAnswerWaitMs);
    l.keepAliveSeconds = number("keep_alive_seconds", d.keepAliveSeconds, 1, 3600);
    // A longer period (a data folder written before the 5 s default kept 15) would drop healthy
    // connections: it is capped.
    const std::int64_t sessionKeepAliveWanted = s.value("session_keep_alive_seconds", d.sessionKeepAliveSeconds);
    l.sessionKeepAliveSeconds = std::clamp<std::int64_t>(sessionKeepAliveWanted, 1, kMostSessionKeepAliveSeconds);
    // The test needs the number as it was before the clamp, which is why it is read without
    // number(): 15 gives 5 and a log line, while 0 becomes 1 silently.
    if (sessionKeepAliveWanted > kMostSessionKeepAliveSeconds)
        pf::logLine("served: database.session_keep_alive_seconds " + std::to_string(sessionKeepAliveWanted) +
                    " is above " + std::to_string(kMostSessionKeepAliveSeconds) + "; " +
                    std::to_string(kMostSessionKeepAliveSeconds) +
                    " is used, as clients take a longer silence for a lost connection");
    l.maxWriteBytes = static_cast<std::size_t>(
        number("max_write_bytes", static_cast<std::int64_t>(d.maxWriteBytes), 1024, std::int64_t{256} * 1024 * 1024));
    // The file holds seconds and the struct milliseconds. The clamp comes before the
    // multiplication, so the product is at most 2,592,000,000 (30 days), which needs the 64-bit
    // type that number() returns.
    l.receiptKeepMillis = 1000 * number("write_receipt_seconds", d.receiptKeepMillis / 1000, 1, 30 * 24 * 3600);
    l.maxReceiptsPerMember = static_cast<std::size_t>(
        number("max_write_receipts_per_member", static_cast<std::int64_t>(d.maxReceiptsPerMember), 1, 1000000));
    l.maxReceipts =
        static_cast<std::size_t>(number("max_write_receipts", static_cast<std::int64_t>(d.maxReceipts), 1, 10000000));
    l.maxForgottenWriteIds = static_cast<std::size_t>(
        number("max_forgotten_write_ids", static_cast<std::int64_t>(d.maxForgottenWriteIds), 1, 100000000));
    return l;
}

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown, and the lower bound turns that
// into 2 threads. 4 cores also give 2, 12 give 6, and 16 or more give 8.
std::size_t ServedLimits::ioThreadsForCores() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

// The order of the reads matters where one limit bounds another: handlerThreads, maxHeadBytes and
// the database's limits must be set before the lines that use them.
ServedLimits ServedLimits::fromSettings(SettingsFile& settings) {
    ServedLimits d;
    pf::Json s = settings.ensureSection(
        "served", {{"io_threads", 0},
                   {"handler_threads", d.handlerThreads},
                   {"max_handlers_per_client", d.maxHandlersPerClient},
                   {"password_threads", d.passwordThreads},
                   {"max_queued_password_requests", d.maxQueuedPasswordRequests},
                   {"max_unsent_bytes_per_client", d.maxUnsentBytesPerClient},
                   {"max_unsent_bytes", d.maxUnsentBytes},
                   {"max_request_line_bytes", d.head.maxRequestLine},
                   {"max_field_line_bytes", d.head.maxFieldLine},
                   {"max_head_bytes", d.head.maxHeadBytes},
                   {"max_header_fields", d.head.maxFields},
                   {"head_timeout_ms", d.headTimeoutMs},
                   {"body_timeout_ms", d.bodyTimeoutMs},
                   {"idle_timeout_ms", d.idleTimeoutMs},
                   {"write_timeout_ms", d.writeTimeoutMs},
                   {"max_connections", d.maxConnections},
                   {"max_connections_per_client", d.maxConnectionsPerClient},
                   {"max_signed_out_streams_per_client", d.maxStrangerStreamsPerClient},
                   {"max_streams_per_member", d.maxStreamsPerMember},
                   {"max_streams_per_connection", d.maxStreamsPerConnection},
                   {"max_streams", d.maxStreams},
                   {"min_body_bytes_per_second", d.minBodyBytesPerSecond},
                   {"max_body_bytes_per_client", d.maxBodyBytesPerClient},
                   {"max_body_bytes", d.maxBodyBytes},
                   {"max_uploads_per_member", d.maxUploadsPerMember},
                   {"max_uploads", d.maxUploads},
                   {"max_stream_queue_bytes", d.maxStreamQueueBytes},
                   {"max_stream_queue_bytes_per_member", d.maxStreamQueueBytesPerMember},
                   {"max_members_stream_queue_bytes", d.maxMembersStreamQueueBytes},
                   {"listen_piece_bytes", d.listenPieceBytes}});
    // The clamp works on the signed number and the cast comes last. Cast first, a -1 in the file
    // would turn into a huge size_t and end at the upper bound instead of the lower one.
    auto count = [&](const char* key, std::size_t fallback, std::int64_t least, std::int64_t most) {
        return static_cast<std::size_t>(std::clamp(s.value(key, static_cast<std::int64_t>(fallback)), least, most));
    };
    // The range is 1 ms to 24 hours, so 0 does not switch a timeout off: it becomes 1 ms.
    auto millis = [&](const char* key, std::int64_t fallback) {
        return std::clamp<std::int64_t>(s.value(key, fallback), 1, std::int64_t{24} * 3600 * 1000);
    };
    ServedLimits l;
    // 0: from the cores (a settings file moved to another machine follows it).
    l.ioThreads = count("io_threads", 0, 0, 64);
    // A negative number was clamped to 0 above, so it selects the automatic count as well.
    if (l.ioThreads == 0) l.ioThreads = d.ioThreads;
    l.handlerThreads = count("handler_threads", d.handlerThreads, 1, 1024);
    // The upper bound is the handler count just read, so 4 handler threads and a wish for 16 per
    // client give 4. As handlerThreads is at least 1, the range passed to clamp is never reversed.
    l.maxHandlersPerClient =
        count("max_handlers_per_client", d.maxHandlersPerClient, 1, static_cast<std::int64_t>(l.handlerThreads));
    l.passwordThreads = count("password_threads", d.passwordThreads, 1, 64);
    l.maxQueuedPasswordRequests = count("max_queued_password_requests", d.maxQueuedPasswordRequests, 0, 100000);
    l.head.maxHeadBytes = count("max_head_bytes", d.head.maxHeadBytes, 256, std::int64_t{16} * 1024 * 1024);
    // A single line may not be allowed more than the whole head: max_head_bytes 4096 with
    // max_request_line_bytes 8192 gives 4096. The head's own minimum of 256 keeps this above the
    // line's minimum of 16.
    l.head.maxRequestLine =
        std::min(l.head.maxHeadBytes, count("max_request_line_bytes", d.head.maxRequestLine, 16, 1 << 20));
    l.head.maxFieldLine =
        std::min(l.head.maxHeadBytes, count("max_field_line_bytes", d.head.maxFieldLine, 16, 1 << 20));
    l.head.maxFields = count("max_header_fields", d.head.maxFields, 1, 100000);
    l.headTimeoutMs = millis("head_timeout_ms", d.headTimeoutMs);
    l.bodyTimeoutMs = millis("body_timeout_ms", d.bodyTimeoutMs);
    l.idleTimeoutMs = millis("idle_timeout_ms", d.idleTimeoutMs);
    l.writeTimeoutMs = millis("write_timeout_ms", d.writeTimeoutMs);
    l.maxConnections = count("max_connections", d.maxConnections, 1, 1 << 24);
    // A member's app holds about forty connections (one per listen): room for about 25 behind one address.
    l.maxConnectionsPerClient = count("max_connections_per_client", d.maxConnectionsPerClient, 1, 1 << 24);
    l.maxStrangerStreamsPerClient =
        count("max_signed_out_streams_per_client", d.maxStrangerStreamsPerClient, 1, 1 << 24);
    l.maxStreamsPerMember = count("max_streams_per_member", d.maxStreamsPerMember, 1, 1 << 24);
    l.maxStreamsPerConnection = count("max_streams_per_connection", d.maxStreamsPerConnection, 1, 1 << 16);
    l.maxStreams = count("max_streams", d.maxStreams, 1, 1 << 30);
    l.minBodyBytesPerSecond = count("min_body_bytes_per_second", d.minBodyBytesPerSecond, 0, std::int64_t{1} << 30);
    // The shift needs the 64-bit operand, since 1 << 40 would overflow an int; the bounds up to 1
    // << 30 fit without it.
    l.maxBodyBytesPerClient =
        count("max_body_bytes_per_client", d.maxBodyBytesPerClient, 1024, std::int64_t{1} << 40);
    l.maxBodyBytes = count("max_body_bytes", d.maxBodyBytes, 1024, std::int64_t{1} << 40);
    l.maxUploadsPerMember = count("max_uploads_per_member", d.maxUploadsPerMember, 1, 1 << 24);
    l.maxUploads = count("max_uploads", d.maxUploads, 1, 1 << 24);
    l.maxStreamQueueBytes = count("max_stream_queue_bytes", d.maxStreamQueueBytes, 1024, std::int64_t{1} << 32);
    l.maxStreamQueueBytesPerMember =
        count("max_stream_queue_bytes_per_member", d.maxStreamQueueBytesPerMember, 64 * 1024, std::int64_t{1} << 40);
    l.maxMembersStreamQueueBytes =
        count("max_members_stream_queue_bytes", d.maxMembersStreamQueueBytes, 64 * 1024, std::int64_t{1} << 40);
    l.listenPieceBytes = count("listen_piece_bytes", d.listenPieceBytes, 1024, std::int64_t{1} << 32);
    l.maxUnsentBytesPerClient =
        count("max_unsent_bytes_per_client", d.maxUnsentBytesPerClient, 64 * 1024, std::int64_t{1} << 40);
    l.maxUnsentBytes = count("max_unsent_bytes", d.maxUnsentBytes, 64 * 1024, std::int64_t{1} << 40);
    // Read before the raising below, which depends on database.maxWriteBytes.
    l.database = databaseLimits(settings);
    // The largest write is always taken by an address holding no other body, and by the server
    // holding none.
    l.maxBodyBytesPerClient = std::max(l.maxBodyBytesPerClient, l.database.maxWriteBytes);
    // Compares with the client bound after it was raised. If both bounds are 1024 and
    // max_write_bytes is 1048576, both end at 1048576; in the opposite order the total would stay
    // at 1024.
    l.maxBodyBytes = std::max(l.maxBodyBytes, l.maxBodyBytesPerClient);
    l.maxUnsentBytes = std::max(l.maxUnsentBytes, l.maxUnsentBytesPerClient);
    // A holder's bound takes one stream's whole, and the bound in all one holder's.
    l.maxStreamQueueBytesPerMember = std::max(l.maxStreamQueueBytesPerMember, l.maxStreamQueueBytes);
    // Again the inner bound is raised first: 200000 for a stream, 100000 for a member and 65536
    // for all members end as 200000 in all three.
    l.maxMembersStreamQueueBytes = std::max(l.maxMembersStreamQueueBytes, l.maxStreamQueueBytesPerMember);
    return l;
}

// Lowers the limits to what openFiles can carry, with 1 as the least. With 1024 files, 768 are
// spare, so at most 576 connections, 288 per client and 96 uploads remain. A later call with a
// larger count does not bring back what an earlier one took away.
void ServedLimits::fitToOpenFiles(std::size_t openFiles) {
    constexpr std::size_t kFixedReserve = 256;
    // The test avoids an unsigned wrap: with 256 files or fewer, spare is 0 and the three limits
    // all become 1.
    std::size_t spare = openFiles > kFixedReserve ? openFiles - kFixedReserve : 0;
    // Three quarters of the spare files, written without a multiplication by 3, which would
    // overflow when openFiles is the size_t maximum that stands for no limit.
    maxConnections = std::max<std::size_t>(1, std::min(maxConnections, spare - spare / 4));
    // Half of the connections just fitted, even when the files did not force a cut: 100
    // connections in all hold one client to 50. One client can therefore take every connection
    // only when the total is 1.
    maxConnectionsPerClient = std::max<std::size_t>(1, std::min(maxConnectionsPerClient, maxConnections / 2));
    // Half of the quarter that connections leave free; the other half stays unassigned.
    maxUploads = std::max<std::size_t>(1, std::min(maxUploads, spare / 4 / 2));
}

// These limits have a floor but no ceiling, so a large number in the file is kept as it is.
ServedRouteLimits ServedRouteLimits::fromSettings(SettingsFile& settings) {
    ServedRouteLimits d;
    pf::Json accounts =
        settings.ensureSection("accounts", {{"max_signups_per_client_per_hour", d.maxSignupsPerClientPerHour},
                                            {"max_password_requests_per_client_per_minute",
                                             d.maxPasswordRequestsPerClientPerMinute}});
    pf::Json messaging = settings.ensureSection(
        "messaging", {{"max_topics_per_token", d.maxTopicsPerToken},
                      {"max_registrations_per_client_per_hour", d.maxRegistrationsPerClientPerHour}});
    // The storage service reads the same key: the largest object it stores is the largest upload.
    pf::Json storage = settings.ensureSection("storage", {{"max_object_bytes", d.maxUploadBytes}});
    ServedRouteLimits l;
    // Zero and negative numbers become 1, so this limit cannot be turned off by setting it to 0.
    l.maxSignupsPerClientPerHour =
        std::max<std::int64_t>(1, accounts.value("max_signups_per_client_per_hour", d.maxSignupsPerClientPerHour));
    l.maxPasswordRequestsPerClientPerMinute = std::max<std::int64_t>(
        1, accounts.value("max_password_requests_per_client_per_minute", d.maxPasswordRequestsPerClientPerMinute));
    l.maxRegistrationsPerClientPerHour = std::max<std::int64_t>(
        1, messaging.value("max_registrations_per_client_per_hour", d.maxRegistrationsPerClientPerHour));
    l.maxTopicsPerToken = static_cast<std::size_t>(std::max<std::int64_t>(
        1, messaging.value("max_topics_per_token", static_cast<std::int64_t>(d.maxTopicsPerToken))));
    // Unlike the limits above, 0 is kept. A negative number is raised to 0 before the cast, which
    // would otherwise make it an enormous size.
    l.maxUploadBytes = static_cast<std::size_t>(
        std::max<std::int64_t>(0, storage.value("max_object_bytes", static_cast<std::int64_t>(d.maxUploadBytes))));
    return l;
}

// Raises the soft limit on open files to the hard one, which a process may do without privileges.
// If the limits cannot be read, the result is a default OpenFilesLimit.
OpenFilesLimit raiseOpenFilesLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
    auto count = [](rlim_t n) {
        return n == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n);
    };
    // Both fields start from the soft limit, and now changes only once setrlimit has succeeded, so
    // a refused raise still reports the limit in force. Soft 1024 and hard 4096 give 4096 in now.
    OpenFilesLimit out{count(r.rlim_cur), count(r.rlim_cur)};
    if (r.rlim_cur < r.rlim_max) {
        // The hard limit is passed back unchanged, because an unprivileged process that lowers it
        // cannot raise it again.
        rlimit raised{r.rlim_max, r.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = count(r.rlim_max);
    }
    return out;
}

}  // namespace backend
