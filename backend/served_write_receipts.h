#pragma once
// Receipts of database writes sent with a write id (X-Pendrake-Write-Id): a
// repeat of a write (its answer was lost and the client sends it again) is
// answered as the first was, not applied again.
//
// They are kept per member, for a time and up to a number per member; past the
// number in all, the member holding the most gives her oldest, so no member's
// writes take another's receipts while she holds fewer. Each is stored with its
// write, in the same commit, so that a server killed after the commit still
// knows it when it comes back. A receipt let go before its time leaves its id
// behind (a hash, for the rest of that time): a repeat of that write is refused,
// never applied again. Those ids are bounded in all the same way.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/database_engine.h"

namespace backend {

// What a write sent with a write id left behind.
struct ServedWriteReceipt {
    std::string fingerprint;  // of the request: a repeat is the same write
    std::string pushName;     // POST: the child it created
    std::uint64_t seq = 0;    // its commit's in this run; 0: an earlier run's
    std::int64_t at = 0;      // ms since 1970
    bool done = false;        // applied and committed; otherwise on its way
    // The request's engine session, kept until its answer settles this receipt
    // when the request stopped waiting first.
    std::shared_ptr<void> awaitingAnswer;
};

class ServedWriteReceipts {
public:
    using Key = std::pair<std::string, std::string>;  // member (empty: signed out), write id
    enum class Claim { Mine, Repeat, OtherWrite, Busy, Forgotten };

    struct Limits {
        std::int64_t keepMillis = 24 * 3600 * 1000;
        std::size_t perMember = 1000;
        std::size_t total = 100000;
        std::size_t forgottenTotal = 1000000;  // ids of receipts let go before their time
    };
    explicit ServedWriteReceipts(Limits limits) : limits_(limits) {}

    // Takes the receipts an earlier run stored (DatabaseEngine::storedRecords).
    void load(const std::vector<std::pair<std::string, std::string>>& records, std::int64_t now);

    // Mine: the caller applies the write and settles it. Repeat: *out says how
    // the first went. OtherWrite: the id named another write. Busy: the first
    // is still on its way after waiting until `until`. Forgotten: the id's write
    // was applied, and its receipt let go before its time.
    Claim claim(const Key& key, const std::string& fingerprint, std::int64_t now,
                std::chrono::steady_clock::time_point until, ServedWriteReceipt* out);

    // The record stored with a claimed write; now and then it also drops the expired ones.
    DatabaseEngine::WriteRecord record(const Key& key, const std::string& pushName, std::int64_t now);

    // A claimed write applied in the commit numbered seq, or (nothing) did not.
    void settle(const Key& key, std::optional<std::uint64_t> seq);

    // The claimed write's request stopped waiting for the engine: its session is
    // kept until the answer comes, which settles the receipt.
    void awaitAnswer(const Key& key, std::shared_ptr<void> session);

    std::size_t size();

private:
    // Ids of one member's receipts let go before their time, oldest first.
    struct ForgottenIds {
        std::deque<std::pair<std::int64_t, std::uint64_t>> byAge;  // (written at, id hash)
        std::unordered_multiset<std::uint64_t> ids;
    };
    void insertLocked(const Key& key, ServedWriteReceipt r);
    void eraseLocked(const Key& key);
    // Erases a settled receipt and keeps its id until its time is up.
    void forgetLocked(const Key& key);
    void trimLocked(std::int64_t now, const std::string& member);
    // Drops the member's ids whose time is up; false when none is left (and of is gone).
    bool dropExpiredLocked(std::map<std::string, ForgottenIds>::iterator of, std::int64_t now);
    void popForgottenLocked(std::map<std::string, ForgottenIds>::iterator of);
    static std::uint64_t idHash(const std::string& id);

    Limits limits_;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::map<Key, ServedWriteReceipt> receipts_;
    std::set<std::pair<std::int64_t, Key>> byAge_;
    std::map<std::string, std::set<std::pair<std::int64_t, std::string>>> byMember_;
    std::set<std::pair<std::size_t, std::string>> holders_;  // (receipts, member)
    std::map<std::string, ForgottenIds> forgotten_;
    std::set<std::pair<std::size_t, std::string>> forgottenHolders_;  // (ids, member)
    std::size_t forgottenCount_ = 0;
    std::int64_t lastDrop_ = 0;
    std::int64_t lastForgottenSweep_ = 0;
};

}  // namespace backend
