#pragma once
// The served server's handler work, per client (peer address): at most
// maxRunningPerClient jobs of one client run at once, and at most maxRunning of
// all (the handler threads); the others wait here (not in the handler pool, where
// they would queue first come first served behind every client's). A free handler
// takes the next job of the client with the fewest running, among equals the one
// whose last job started longest ago (a client that had none waiting first): a
// member's one read waits behind no flooder's queue, only for a handler to free.
// Nor does a client whose answers wait unread past maxUnsentBytesPerClient
// start more: a client that asks and never reads holds that much memory at
// most, not an answer per connection. While what all clients left unread passes
// maxUnsentBytes, only clients holding little of it (kLittleUnsent) start more:
// many addresses asking and not reading never hold up a member's reads.
//
// Large jobs (a large body to parse and write, a large answer to build) run on at
// most maxLargeRunning of the handlers, the others kept for small ones: however
// many addresses ask for large answers, a member's small read waits for no
// large job to end, only for a small one. Among the jobs that may start, the
// same turns by client apply; a client's small jobs go before its large ones.
//
// Work that is refused rather than queued without end (password hashing) runs on
// a pool of its own, refusableThreads jobs at once, at most maxRefusable running
// or waiting, a client's at most maxRunningPerClient of them. The waiting ones
// take turns by client, one job a turn, the client with the fewest jobs there
// first (among equals, the one whose turn came longest ago): a client's one job
// waits behind at most one job of each other client, and not behind those that
// keep several there. When all places are taken, a client with fewer jobs there
// takes the newest waiting job's place of the client with the most: a few
// clients cannot keep everyone else out. A job that goes first (a device that
// signed in before, an address with no failures) starts before every job that
// does not, and takes the newest waiting place of such a job when all are taken;
// of several threads, one in four is kept for them: members are not queued
// behind addresses that only fail.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace backend {

class ServedScheduler : public std::enable_shared_from_this<ServedScheduler> {
public:
    // Runs work on a pool of threads.
    using Post = std::function<void(std::function<void()> work)>;
    // A job is handed its turn, which ends when the last hold on it goes: the job passes it on
    // with its answer, so the answer's bytes count before the client's next job starts.
    using Job = std::function<void(std::shared_ptr<void> turn)>;
    // What a job costs a handler: Large for a body or answer of a megabyte or more.
    enum class Cost { Small, Large };
    struct Limits {
        std::size_t maxRunningPerClient = 4;
        std::size_t maxUnsentBytesPerClient = 64 * 1024 * 1024;
        std::size_t maxRefusable = 34;
        std::size_t refusableThreads = 2;
        std::size_t maxRunning = 0;  // jobs running at once of all clients; 0: no cap but the clients'
        std::size_t maxLargeRunning = 0;  // large jobs running at once of all clients; 0: no cap but maxRunning
        std::size_t maxUnsentBytes = 0;   // of all clients; 0: no cap but the clients'
    };
    // What a client may leave unread and still start jobs while all clients' pass maxUnsentBytes.
    static constexpr std::size_t kLittleUnsent = 1024 * 1024;

    ServedScheduler(Limits limits, Post handlers, Post refusable);
    ServedScheduler(const ServedScheduler&) = delete;
    ServedScheduler& operator=(const ServedScheduler&) = delete;

    // Runs job on the handlers once the client's turn comes (and, for a large one, a handler for
    // large work is free).
    void run(const std::string& client, Job job, Cost cost = Cost::Small);
    // Runs a small job on this thread, in a turn of the client, when run() would start it at once (a
    // handler free to it, and no job of its waiting: nothing overtaken); else false and job untouched.
    bool runHere(const std::string& client, Job& job);
    // Runs job on the refusable pool in the client's turn; false (and nothing run) when the client's
    // share is full, or every place is taken by clients with no more jobs there than this one would
    // have (by jobs that go first, for one that does). A waiting job whose place another client takes
    // is let go after refused runs (on the thread that took the place).
    bool runOrRefuse(const std::string& client, std::function<void()> job, std::function<void()> refused = {},
                     bool first = false);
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
        std::deque<Job> waiting, waitingLarge;
        // When it came (idle before) and when its last job started, in one count of both.
        std::uint64_t came = 0, lastStart = 0;  // lastStart 0: none started since it came
        bool startable(const Limits& limits, bool largeFull, bool unsentFull) const {
            return (!waiting.empty() || (!largeFull && !waitingLarge.empty())) &&
                   running < limits.maxRunningPerClient && unsent <= limits.maxUnsentBytesPerClient &&
                   (!unsentFull || unsent <= kLittleUnsent);
        }
    };
    struct Turn;
    struct Refusable {
        std::function<void()> job, refused;
    };
    struct RefusableJobs {
        std::size_t running = 0;
        std::deque<Refusable> waiting[2];  // those that go first, the others
        std::size_t count() const { return running + waiting[0].size() + waiting[1].size(); }
    };
    // Moves the jobs that may start now to start (counted as running); forgets an idle client.
    void forgetIfIdleLocked(const std::string& client);
    struct Started {
        std::string client;
        Job job;
        bool large = false;
    };
    void takeStartableLocked(std::vector<Started>& start);
    void start(std::vector<Started> jobs);
    void endTurn(const std::string& client, bool large);
    // Starts the next waiting refusable job, in client turns, while threads are free.
    struct RefusableStart {
        std::string client;
        std::function<void()> job;
        bool first = false;
    };
    void startRefusableLocked(std::vector<RefusableStart>& start);
    void postRefusable(std::vector<RefusableStart> start);
    void endRefusable(const std::string& client, bool first);

    const Limits limits_;
    const Post handlers_, refusable_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ClientJobs> jobs_;
    std::size_t running_ = 0;     // jobs of all clients on the handlers
    std::size_t runningLarge_ = 0;  // of them, large ones
    std::size_t unsent_ = 0;        // of all clients
    std::uint64_t stamps_ = 0;    // clients come and jobs started, counted
    bool closed_ = false;
    std::size_t refusableRunning_ = 0;  // on the pool
    std::size_t refusableRunningRest_ = 0;  // of them, jobs that do not go first
    std::size_t refusableCount_ = 0;    // running and waiting
    std::unordered_map<std::string, RefusableJobs> refusableOf_;
    // Clients with jobs waiting that go first, and with others, each once, in turn order.
    std::deque<std::string> refusableTurns_[2];
};

}  // namespace backend
