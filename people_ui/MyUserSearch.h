#pragma once
// The member list behind the member directory and the member multi-select: the members known to the
// store, or those a keyword search finds in the store and the database. The working list is guarded by
// its own lock (answers arrive on any thread); each search has a generation, so answers of an older
// search (or of the full list it replaced) are dropped. The signed-in member is never listed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

class MyHV_User_Public;

class MyUserSearch : public std::enable_shared_from_this<MyUserSearch> {
public:
    using UserPtr = std::shared_ptr<MyHV_User_Public>;
    // Runs on the main queue after every answer of the current search (the screen reloads and hides its
    // waiting indicator).
    using Changed = std::function<void()>;

    explicit MyUserSearch(Changed changed) : changed_(std::move(changed)) {}

    // Empty or "null" (any case) restores the full list instead of searching.
    static bool restoresFullList(const std::string& text);
    // The keywords searched for a text: lower-cased; without a blank the whole text, else the first two
    // blank-separated pieces (an empty piece stays, as typed).
    static std::vector<std::string> keywordsFor(const std::string& text);
    // Ascending by last name, literal comparison; equal names keep their order.
    static std::vector<UserPtr> sortedByLastName(std::vector<UserPtr> users);

    // The store's members except the signed-in one, at once (no waiting).
    void loadAll();
    // Starts a keyword search; the list empties now and fills as answers come.
    void search(const std::string& text);
    // A sorted copy of the working list.
    std::vector<UserPtr> sorted() const;
    std::uint64_t generation() const { return generation_.load(); }
    // Whether the working list holds a keyword search's answers (not the full list).
    bool isSearch() const { return isSearch_.load(); }
    // Whether members the current search found are still being read, so an empty list is not its answer yet.
    bool isReadingFoundMembers() const;

private:
    using Ids = std::optional<std::vector<std::string>>;
    void answer(std::uint64_t generation, const Ids& ids, const pf::OptError& error);
    void add(std::uint64_t generation, UserPtr user);
    bool listed(const std::string& userId) const;  // under mutex_
    void notify(std::uint64_t generation);

    Changed changed_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> isSearch_{false};
    // Guards list_ and reading_; never held across a call to a manager.
    mutable std::mutex mutex_;
    std::vector<UserPtr> list_;
    int reading_ = 0;  // members of the current generation being read
};

// The member's user id, the empty text when the record has none.
std::string userIdOf(const MyHV_User_Public& user);
