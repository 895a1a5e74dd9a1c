#pragma once
// Every limit of the served back end, in one place: read (and completed with
// defaults) from the data folder's settings, and fitted to each other and to the
// process here. docs/served_backend.md and docs/served_routes.md list them.
#include <cstddef>
#include <cstdint>

#include "backend/http_server.h"

namespace backend {

class SettingsFile;

// The database protocol's (the "database" section).
struct ServedDatabaseLimits {
    // How long a request waits for the engine's answer (a commit, a read, an on-disconnect
    // registration) before answering 503 itself: well within the client's wait for a write's answer
    // (cloud::kDatabaseWriteTimeout), so the client hears the server instead of both giving up at once.
    std::int64_t answerWaitMs = 45000;
    std::int64_t keepAliveSeconds = 30;
    // Clients take a session silent for about 15 s as a lost connection: at most 5.
    std::int64_t sessionKeepAliveSeconds = 5;
    std::size_t maxWriteBytes = 16 * 1024 * 1024;
    // Receipts of writes sent with a write id: how long, and how many per member and in all; the ids of
    // receipts let go before their time (about 50 bytes each), in all.
    std::int64_t receiptKeepMillis = std::int64_t{24} * 3600 * 1000;
    std::size_t maxReceiptsPerMember = 1000;
    std::size_t maxReceipts = 100000;
    std::size_t maxForgottenWriteIds = 1000000;
};

struct ServedLimits {
    // Half the cores, 2 to 8: an event heard by thousands of streams is bound by their sockets' sends,
    // which spread over these threads; the rest of the cores run the handlers and the database.
    static std::size_t ioThreadsForCores();
    std::size_t ioThreads = ioThreadsForCores();
    std::size_t handlerThreads = 16;
    // Handlers one client (peer address) runs at once; its further requests wait for them, so
    // one client's expensive requests never take every handler from the others.
    std::size_t maxHandlersPerClient = 4;
    // Nor does a client start more while this much of its answers and events waits unread.
    std::size_t maxUnsentBytesPerClient = 64 * 1024 * 1024;
    // Nor, while all clients leave this much unread, does a client holding more than a little of it.
    std::size_t maxUnsentBytes = 256 * 1024 * 1024;
    // Password hashing (sign-in, sign-up) runs on threads of its own, at most this many requests
    // waiting for them (beyond: 503 with Retry-After), so it never holds up reads and writes. The
    // waiting ones take turns by client, and a client with fewer there takes a place from the one
    // with the most (backend/served_scheduler.h).
    std::size_t passwordThreads = 2;
    std::size_t maxQueuedPasswordRequests = 32;
    HttpHeadLimits head;
    std::int64_t headTimeoutMs = 4000;
    std::int64_t bodyTimeoutMs = 60000;
    std::int64_t idleTimeoutMs = 30000;
    std::int64_t writeTimeoutMs = 30000;
    std::size_t maxConnections = 20000;
    std::size_t maxConnectionsPerClient = 1024;
    // Event streams of strangers (EventStream::setStranger) one address holds: an app holds one session
    // and a listen or two before its member signs in.
    std::size_t maxStrangerStreamsPerClient = 16;
    // Event streams of one member (a listen, a session or a push stream shown her ID token), whatever
    // the addresses: an app holds about forty, so this is a few devices' worth. A member holding a
    // quarter of it or more opens no more while fewer than a quarter of max_connections are free, so
    // members holding few always find a place.
    std::size_t maxStreamsPerMember = 200;
    // HTTP/2 (backend/served_h2_session.h): streams one connection carries at once (SETTINGS_MAX_CONCURRENT_STREAMS;
    // a stream whose handler still runs counts until it has answered, however the client ended it), and
    // streams open on all connections. Each stream also takes one of its address's
    // max_connections_per_client places while open, as a connection of its own would.
    std::size_t maxStreamsPerConnection = 100;
    std::size_t maxStreams = 500000;
    // After the first head_timeout_ms of a body, it must have come at this average rate at least
    // (408 and close): a body trickled a byte at a time holds its place no longer than a few seconds.
    std::size_t minBodyBytesPerSecond = 1024;
    // Memory request bodies being read may hold (counted by their Content-Length from the head on,
    // until their handler is done): per address and in all, the last quarter of all kept for
    // addresses holding little. A body that would pass either is refused before it is read (503 with
    // Retry-After). Uploads go to a file and are not counted.
    std::size_t maxBodyBytesPerClient = 64 * 1024 * 1024;
    std::size_t maxBodyBytes = 512 * 1024 * 1024;
    // Uploads in progress (each holds a file open beside its socket): per member and in all; past
    // either, 503 with Retry-After before the body is read. fitToOpenFiles keeps the total within
    // the files it sets aside.
    std::size_t maxUploadsPerMember = 8;
    std::size_t maxUploads = 512;
    // What an event stream may hold unsent beside the largest event it holds (a member's text of a
    // megabyte is one event, not a backlog); past it, the client does not read and the stream is closed.
    std::size_t maxStreamQueueBytes = 1024 * 1024;
    // What the event streams of one holder (as for max_streams_per_member; the strangers' streams of one
    // address are one too; a listen's first data still to send counts as one event) may hold unsent together beside
    // the largest event among them; past it, its stream holding most is closed. An app's forty streams
    // are mostly idle: the few that hear a group's texts of a megabyte hold a few of them while it reads,
    // far below this, which is what one address may leave unread (max_unsent_bytes_per_client). And
    // what members' streams hold in all: past three quarters of it, the holder holding most (if it holds
    // more than a quarter of its bound) has its stream holding most closed; past all of it, the holder
    // holding most whatever it holds. So many accounts not reading hold this much, and members holding
    // little keep the last quarter.
    std::size_t maxStreamQueueBytesPerMember = 64 * 1024 * 1024;
    std::size_t maxMembersStreamQueueBytes = 256 * 1024 * 1024;
    // A listen's first data larger than this goes in pieces of about this much (served_database_streams.cpp).
    std::size_t listenPieceBytes = 4 * 1024 * 1024;
    // A refused request's body may still be on its way: the connection drops what arrives, closing
    // once nothing came for lingerMs, lingerTotalMs have passed or lingerBytes came, so the client gets
    // to its answer. Twice the database's default largest write: a client sending a body refused for
    // its size reaches its end on a busy machine too (past this it may see a reset instead).
    std::int64_t lingerMs = 1000;
    std::int64_t lingerTotalMs = 10000;
    std::size_t lingerBytes = 32 << 20;

    ServedDatabaseLimits database;

    // Reads (and completes with defaults) the "served" and "database" settings sections.
    static ServedLimits fromSettings(SettingsFile& settings);
    // Lowers the connection caps to what a process allowed openFiles descriptors can hold: a reserve
    // for the stores, the settings and the loopback server, and a quarter of the rest for what
    // connections open beside their sockets (a file being sent, an upload, a relay to the video
    // hub); one client holds at most half of the connections, and uploads in progress at most half of
    // that quarter.
    void fitToOpenFiles(std::size_t openFiles);
};

// The limits of the routes beside the database (backend/served_routes.h), from the "accounts",
// "messaging" and "storage" sections.
struct ServedRouteLimits {
    std::int64_t maxSignupsPerClientPerHour = 100;
    // Sign-ins and sign-ups of one client (peer address) together: this many at once, then one per
    // 60 / this seconds; past that TOO_MANY_ATTEMPTS_TRY_LATER without any password work.
    std::int64_t maxPasswordRequestsPerClientPerMinute = 60;
    std::int64_t maxRegistrationsPerClientPerHour = 100;
    std::size_t maxTopicsPerToken = 2000;
    // One upload is one body: up to the largest object the store takes.
    std::size_t maxUploadBytes = 100 * 1024 * 1024;

    static ServedRouteLimits fromSettings(SettingsFile& settings);
};

// The process's open-files limit after raising its soft limit to the hard one, and before.
struct OpenFilesLimit {
    std::size_t before = 0;
    std::size_t now = 0;
};
OpenFilesLimit raiseOpenFilesLimit();

}  // namespace backend
