#pragma once
// The realtime database on the served back end: the REST and event-stream
// protocol of hosted JSON-tree databases over DatabaseEngine, with the
// extensions docs/served_backend.md lists (the /.session stream and its
// on-disconnect writes, X-Pendrake-Seq, X-Pendrake-Write-Id, client-computed ETags).
//
// Every request and stream is made by the member its ID token names (verified
// by the accounts service; a token that does not verify gets 401, never a
// signed-out caller) through an engine connection of its own, so the rules,
// listen re-checks and on-disconnect writes are the engine's. A stream whose
// token expires or is revoked ends with auth_revoked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace backend {

class Backend;
class ServedServer;

class ServedDatabase {
public:
    // Adds the database routes to server. The back end outlives this object;
    // destroying it ends every stream and session.
    ServedDatabase(Backend& backend, ServedServer& server);
    ~ServedDatabase();
    ServedDatabase(const ServedDatabase&) = delete;
    ServedDatabase& operator=(const ServedDatabase&) = delete;

    // This server run's id (sessions name it, so a client tells a restart).
    const std::string& runId() const;
    // Open listen streams and sessions (tests).
    std::size_t openStreams() const;
    std::size_t openSessions() const;
    // Receipts of writes sent with a write id, kept to answer their repeats (tests).
    std::size_t writeReceipts() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace backend
