#pragma once
// Whom what a member holds on the served server (event streams, uploads in progress) is counted under:
// her account; or, for an account signed up within the last day, the address (an IPv6 one by its /64)
// it was signed up from, together with every other account signed up from there meanwhile. So one
// person who signs up many accounts holds, for a day, what one member may, and when the server is full
// the holders holding most are the first to give up a place.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace backend {

class ServedHolders {
public:
    static constexpr std::int64_t kNewForMillis = std::int64_t{24} * 3600 * 1000;

    // client: the sign-up's client key (SignInClient::key of its peer address).
    void signedUp(const std::string& uid, const std::string& client, std::int64_t nowMillis);
    // "member <uid>", or "new accounts of <client>" while the account is new.
    std::string holderOf(const std::string& uid, std::int64_t nowMillis);

private:
    void expireLocked(std::int64_t nowMillis);
    std::mutex mutex_;
    struct NewAccount {
        std::string client;
        std::int64_t at = 0;
    };
    std::unordered_map<std::string, NewAccount> newAccounts_;
    std::deque<std::pair<std::int64_t, std::string>> order_;  // (signed up, uid), oldest first
};

}  // namespace backend
