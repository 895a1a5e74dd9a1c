#pragma once
// The served server's handler work, per client (peer address): at most
// maxRunningPerClient jobs of one client run at once, its others wait here in
// order (not in the handler pool, where they would hold handlers from everyone),
// so one client's expensive requests never take every handler from the others.
// Nor does a client whose answers wait unread past maxUnsentBytesPerClient
// start more: a client that asks and never reads holds that much memory at
// most, not an answer per connection.
//
// Work that is refused rather than queued (password hashing) runs on a pool of
// its own, at most maxRefusable requests there at once, a client's at most
// maxRunningPerClient of them.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace backend {

class ServedScheduler : public std::enable_shared_from_this<ServedScheduler> {
public:
    // Runs work on a pool of threads.
    using Post = std::function<void(std::function<void()> work)>;
    // A job is handed its turn, which ends when the last hold on it goes: the job passes it on
    // with its answer, so the answer's bytes count before the client's next job starts.
    using Job = std::function<void(std::shared_ptr<void> turn)>;
    struct Limits {
        std::size_t maxRunningPerClient = 4;
        std::size_t maxUnsentBytesPerClient = 64 * 1024 * 1024;
        std::size_t maxRefusable = 34;
    };

    ServedScheduler(Limits limits, Post handlers, Post refusable);
    ServedScheduler(const ServedScheduler&) = delete;
    ServedScheduler& operator=(const ServedScheduler&) = delete;

    // Runs job on the handlers once the client's turn comes.
    void run(const std::string& client, Job job);
    // Runs job on the refusable pool; false (and nothing run) when it or the client's share is full.
    bool runOrRefuse(const std::string& client, std::function<void()> job);
    // Runs work on the handlers; false (and nothing run) once closed.
    bool post(std::function<void()> work);
    // What a client was sent and has not read went from `from` to `to` bytes on one of its connections.
    void changeUnsent(const std::string& client, std::size_t from, std::size_t to);
    // Once the pools are joined: nothing starts from now on.
    void close();
    // Lets go of the jobs still waiting (they may hold what holds this).
    void dropWaiting();

    // Clients with jobs running or waiting, or bytes unsent (tests).
    std::size_t clients() const;

private:
    struct ClientJobs {
        std::size_t running = 0;
        std::size_t unsent = 0;
        std::deque<Job> waiting;
    };
    struct Turn;
    void takeStartableLocked(const std::string& client, std::vector<Job>& start);
    void start(const std::string& client, std::vector<Job> jobs);
    void endTurn(const std::string& client);

    const Limits limits_;
    const Post handlers_, refusable_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ClientJobs> jobs_;
    bool closed_ = false;
    std::size_t refusableRunning_ = 0;
    std::unordered_map<std::string, std::size_t> refusableOf_;
};

}  // namespace backend
