/*
 * Answers a repeated write from the receipt of its first run rather than applying it twice.
 * claim() takes a write id under the mutex, the caller stores record()'s row along with its write,
 * and settle() marks the receipt done or erases it, waking the repeats that wait in claim().
 * load() refills the receipts from stored rows after a restart. receipts_, byAge_, byMember_ and
 * holders_ index the same receipts and must change together, which insertLocked() and
 * eraseLocked() see to; functions ending in Locked expect mutex_ to be held.
 */
#include "backend/served_write_receipts.h"

#include <algorithm>

#include "platform/foundation/json.h"

namespace backend {

namespace {

// Fixed width, so that stored keys sort by time.
std::string receiptTime(std::int64_t ms) {
    // Pads with zeros to 15 digits: 1700000000000 has 13 and becomes "001700000000000". Without
    // them "999" would sort after "1000".
    std::string digits = std::to_string(ms);
    return std::string(digits.size() < 15 ? 15 - digits.size() : 0, '0') + digits;
}

}  // namespace

void ServedWriteReceipts::load(const std::vector<std::pair<std::string, std::string>>& records, std::int64_t now) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : records) {
        // A key reads time/member/id. The member is what lies between the first and last slash, so
        // "001700000000000//abc" belongs to the empty, signed-out member. At most 18 digits are
        // taken because 18 fit in an int64 whatever they are, so stoll below cannot overflow.
        auto first = key.find('/');
        auto last = key.rfind('/');
        if (first == std::string::npos || first == 0 || first > 18 || first == last) continue;
        ServedWriteReceipt r;
        auto stored = pf::Json::parse(value, nullptr, false);
        if (!stored.is_object() || key.find_first_not_of("0123456789") != first) continue;
        r.at = std::stoll(key.substr(0, first));
        r.fingerprint = stored.value("f", "");
        r.pushName = stored.value("name", "");
        r.done = true;
        if (r.at < now - limits_.keepMillis) continue;
        insertLocked({key.substr(first + 1, last - first - 1), key.substr(last + 1)}, std::move(r));
    }
    // Names are copied first because trimLocked() can erase entries of byMember_, which would
    // break a loop running over it.
    std::vector<std::string> members;
    for (const auto& [member, ids] : byMember_) members.push_back(member);
    for (const auto& member : members) trimLocked(now, member);
}

ServedWriteReceipts::Claim ServedWriteReceipts::claim(const Key& key, const std::string& fingerprint,
                                                      std::int64_t now, std::chrono::steady_clock::time_point until,
                                                      ServedWriteReceipt* out) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looked up afresh on each pass, since waiting releases the lock: the first write may have
        // been settled, or erased because it failed, in which case this caller can claim the id
        // itself.
        auto it = receipts_.find(key);
        if (it == receipts_.end()) {
            // dropExpiredLocked() has to come before the lookup in ids: it removes hashes whose
            // time is up, and when it returns false the entry is gone and of must not be used.
            if (auto of = forgotten_.find(key.first);
                of != forgotten_.end() && dropExpiredLocked(of, now) && of->second.ids.count(idHash(key.second)))
                return Claim::Forgotten;
            ServedWriteReceipt r;
            r.fingerprint = fingerprint;
            r.at = now;
            insertLocked(key, std::move(r));
            trimLocked(now, key.first);
            return Claim::Mine;
        }
        if (it->second.fingerprint != fingerprint) return Claim::OtherWrite;
        if (it->second.done) {
            *out = it->second;
            return Claim::Repeat;
        }
        if (settled_.wait_until(lock, until) == std::cv_status::timeout) return Claim::Busy;
    }
}

DatabaseEngine::WriteRecord ServedWriteReceipts::record(const Key& key, const std::string& pushName, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = receipts_.find(key);
    DatabaseEngine::WriteRecord record;
    // Uses the claim's time, not now, so that the stored key and the receipt in memory have the
    // same age.
    std::int64_t at = it != receipts_.end() ? it->second.at : now;
    if (it != receipts_.end()) it->second.pushName = pushName;
    record.key = receiptTime(at) + "/" + key.first + "/" + key.second;
    record.value = pf::Json{{"f", it != receipts_.end() ? it->second.fingerprint : ""}, {"name", pushName}}.dump();
    // At most once a minute. With a now of 1700000000000 and a day to keep, dropBefore is
    // "001699913600000"; the clamp to 0 keeps a minus sign out of the digits.
    if (now - lastDrop_ >= 60 * 1000) {
        lastDrop_ = now;
        record.dropBefore = receiptTime(std::max<std::int64_t>(0, now - limits_.keepMillis));
    }
    return record;
}

void ServedWriteReceipts::settle(const Key& key, std::optional<std::uint64_t> seq) {
    std::shared_ptr<void> released;  // let go outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = receipts_.find(key);
        if (it == receipts_.end() || it->second.done) return;
        released = std::move(it->second.awaitingAnswer);
        if (seq) {
            it->second.done = true;
            it->second.seq = *seq;
        } else {
            // Erasing frees the id, so that a waiting repeat or a later one can get Mine and apply
            // the write.
            eraseLocked(key);
        }
    }
    settled_.notify_all();
}

void ServedWriteReceipts::awaitAnswer(const Key& key, std::shared_ptr<void> session) {
    std::lock_guard lock(mutex_);
    auto it = receipts_.find(key);
    if (it != receipts_.end() && !it->second.done) it->second.awaitingAnswer = std::move(session);
}

std::size_t ServedWriteReceipts::size() {
    std::lock_guard lock(mutex_);
    return receipts_.size();
}

void ServedWriteReceipts::insertLocked(const Key& key, ServedWriteReceipt r) {
    byAge_.emplace(r.at, key);
    auto& mine = byMember_[key.first];
    // holders_ is ordered by count, so the entry with the old count must go before the count
    // changes: from 3 receipts to 4, {3, member} is replaced by {4, member}.
    holders_.erase({mine.size(), key.first});
    mine.emplace(r.at, key.second);
    holders_.emplace(mine.size(), key.first);
    receipts_[key] = std::move(r);
}

void ServedWriteReceipts::eraseLocked(const Key& key) {
    auto it = receipts_.find(key);
    if (it == receipts_.end()) return;
    byAge_.erase({it->second.at, key});
    auto member = byMember_.find(key.first);
    holders_.erase({member->second.size(), key.first});
    member->second.erase({it->second.at, key.second});
    if (member->second.empty())
        byMember_.erase(member);
    else
        holders_.emplace(member->second.size(), key.first);
    receipts_.erase(it);
}

void ServedWriteReceipts::forgetLocked(const Key& key) {
    std::int64_t at = receipts_.at(key).at;
    eraseLocked(key);
    auto& of = forgotten_[key.first];
    forgottenHolders_.erase({of.ids.size(), key.first});
    std::uint64_t hash = idHash(key.second);
    of.byAge.emplace_back(at, hash);
    of.ids.insert(hash);
    forgottenHolders_.emplace(of.ids.size(), key.first);
    // Past the bound in all, the member with the most ids kept gives her oldest.
    if (++forgottenCount_ > limits_.forgottenTotal) popForgottenLocked(forgotten_.find(forgottenHolders_.rbegin()->second));
}

void ServedWriteReceipts::popForgottenLocked(std::map<std::string, ForgottenIds>::iterator of) {
    auto& ids = of->second;
    forgottenHolders_.erase({ids.ids.size(), of->first});
    // Erases one element by iterator; erasing by value would also drop another id with the same
    // hash, while byAge still lists it.
    ids.ids.erase(ids.ids.find(ids.byAge.front().second));
    ids.byAge.pop_front();
    --forgottenCount_;
    if (ids.ids.empty())
        forgotten_.erase(of);
    else
        forgottenHolders_.emplace(ids.ids.size(), of->first);
}

bool ServedWriteReceipts::dropExpiredLocked(std::map<std::string, ForgottenIds>::iterator of, std::int64_t now) {
    // front() is valid because an entry of forgotten_ holds at least one id: popForgottenLocked()
    // erases the entry along with its last.
    while (of->second.byAge.front().first < now - limits_.keepMillis) {
        bool last = of->second.byAge.size() == 1;
        popForgottenLocked(of);
        if (last) return false;
    }
    return true;
}

std::uint64_t ServedWriteReceipts::idHash(const std::string& id) { return std::hash<std::string>{}(id); }

// Drops expired receipts, and the oldest beyond the limits: the member's own past hers, then, past the
// limit in all, those of the members holding the most. Writes on their way stay, unless they expired (an
// answer that long overdue is not coming). What goes before its time leaves its id.
void ServedWriteReceipts::trimLocked(std::int64_t now, const std::string& member) {
    while (!byAge_.empty() && byAge_.begin()->first < now - limits_.keepMillis) {
        // A copy, because eraseLocked() removes the byAge_ element that a reference would point
        // into.
        Key key = byAge_.begin()->second;
        eraseLocked(key);
    }
    if (now - lastForgottenSweep_ >= 60 * 1000) {
        lastForgottenSweep_ = now;
        // of++ steps on before the call, which may erase the entry it is given.
        for (auto of = forgotten_.begin(); of != forgotten_.end();) dropExpiredLocked(of++, now);
    }
    // Forgets the oldest settled receipt of a member; false when she holds none.
    auto forgetOldest = [&](const std::string& of) {
        auto found = byMember_.find(of);
        if (found == byMember_.end()) return false;
        for (const auto& [at, id] : found->second) {
            Key key{of, id};
            if (!receipts_.at(key).done) continue;
            forgetLocked(key);
            return true;
        }
        return false;
    };
    // (Forgetting while more than perMember, at least 1, remain never empties it: mine stays.)
    while (byMember_.count(member) && byMember_[member].size() > limits_.perMember && forgetOldest(member)) {
    }
    while (receipts_.size() > limits_.total) {
        bool forgot = false;
        for (auto holder = holders_.rbegin(); !forgot && holder != holders_.rend(); ++holder) {
            std::string of = holder->second;
            forgot = forgetOldest(of);
            // Leaves before ++holder runs: forgetting has just erased the element holder referred
            // to.
            if (forgot) break;
        }
        if (!forgot) break;
    }
}

}  // namespace backend
