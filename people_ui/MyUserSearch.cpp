/*
 * Builds a member list in two ways: loadAll fills it at once from the store, while search sends
 * one query per keyword and lets the answers fill it. An answer passes through answer, which
 * requests the record of each id not yet listed, and then add, which appends it; both end in
 * notify, which hops to the main queue for the callback. Each step carries the generation it
 * started with and leaves the list alone once generation_ has moved on. The callbacks hold the
 * object weakly, so a search needs an object owned by a shared_ptr.
 */
#include "people_ui/MyUserSearch.h"

#include <algorithm>

#include "screen_parts/MyUtils.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/unicode.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"

std::string userIdOf(const MyHV_User_Public& user) {
    const auto& details = user.details();
    // An id that is missing or not a JSON string reads as empty, which add treats as an unusable
    // record.
    return details && details->userId().is_string() ? details->userId().get<std::string>() : "";
}

namespace {

std::string lastNameOf(const MyHV_User_Public& user) {
    const auto& details = user.details();
    return details && details->lastname().is_string() ? details->lastname().get<std::string>() : "";
}

std::string signedInId() {
    auto data = MyPendrake::dataManager();
    return data ? data->getUserLoggedId().value_or("") : "";
}

std::shared_ptr<MyHV_Users_Public_Manager> usersManager() {
    auto data = MyPendrake::dataManager();
    return data ? data->usersPublicManager() : nullptr;
}

}  // namespace

bool MyUserSearch::restoresFullList(const std::string& text) {
    return MyUtils::isStringEmptyOrNull(text);
}

std::vector<std::string> MyUserSearch::keywordsFor(const std::string& text) {
    std::string lower = pf::unicode::toLower(text);
    std::size_t blank = lower.find(' ');
    if (blank == std::string::npos) return {lower};
    std::vector<std::string> keywords{lower.substr(0, blank)};
    // For "Ann Lee Roy", blank is 3 and next is 7, so the second keyword is the 3 characters from
    // 4, "lee", and "roy" is dropped. Two blanks in a row make the second keyword empty.
    std::size_t next = lower.find(' ', blank + 1);
    keywords.push_back(lower.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1));
    return keywords;
}

std::vector<MyUserSearch::UserPtr> MyUserSearch::sortedByLastName(std::vector<UserPtr> users) {
    // The comparison goes by bytes, so "Zed" sorts before "adam". Each pointer is dereferenced, so
    // the list must hold no null entries.
    std::stable_sort(users.begin(), users.end(),
                     [](const UserPtr& a, const UserPtr& b) { return lastNameOf(*a) < lastNameOf(*b); });
    return users;
}

void MyUserSearch::loadAll() {
    // Raised before the store is read, so answers of a running search are already stale when the
    // full list goes in.
    ++generation_;
    isSearch_ = false;
    auto users = usersManager();
    auto all = users ? users->getAllUsersOnDBExceptMyUser() : std::vector<UserPtr>{};
    std::string self = signedInId();
    // Dropping null records here lets listed and the sort dereference without a check. With nobody
    // signed in, self is empty and records without an id go too.
    std::erase_if(all, [&](const UserPtr& user) { return !user || userIdOf(*user) == self; });
    std::lock_guard lock(mutex_);
    list_ = std::move(all);
    reading_ = 0;
}

void MyUserSearch::search(const std::string& text) {
    std::uint64_t generation = ++generation_;
    isSearch_ = true;
    {
        std::lock_guard lock(mutex_);
        list_.clear();
        reading_ = 0;
    }
    auto users = usersManager();
    // Without a manager the callback still runs, so the screen learns that the search ended with
    // nothing.
    if (!users) return notify(generation);
    std::weak_ptr<MyUserSearch> weak = weak_from_this();
    for (const auto& keyword : keywordsFor(text)) {
        users->getUsersWithKeyword(keyword, [weak, generation](Ids ids, pf::OptError error) {
            if (auto self = weak.lock()) self->answer(generation, ids, error);
        });
    }
}

void MyUserSearch::answer(std::uint64_t generation, const Ids& ids, const pf::OptError& error) {
    if (generation != generation_.load()) return;
    if (!ids || error) return notify(generation);
    auto users = usersManager();
    std::string self = signedInId();
    std::weak_ptr<MyUserSearch> weak = weak_from_this();
    for (const auto& id : *ids) {
        if (id.empty() || id == self) continue;
        if (!users) break;
        {
            std::lock_guard lock(mutex_);
            // The generation is tested again under the lock, because a newer search may have reset
            // reading_ since the first test and must not inherit this count.
            if (listed(id) || generation != generation_.load()) continue;
            // Counted before the request goes out, so a reply that comes at once finds its own
            // count to take down.
            ++reading_;
        }
        users->getUserPublic(id, [weak, generation](UserPtr user, pf::OptError) {
            if (auto search = weak.lock()) search->add(generation, std::move(user));
        });
    }
    notify(generation);
}

void MyUserSearch::add(std::uint64_t generation, UserPtr user) {
    // A member that could not be read is left out.
    bool keep = user && !userIdOf(*user).empty() && userIdOf(*user) != signedInId();
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_.load()) {
            // A failed read lowers the count as well, otherwise the search would seem to be
            // reading forever. A stale reply skips this, since the count then belongs to another
            // generation.
            reading_ = std::max(0, reading_ - 1);
            // Two keywords can both request the same member before either record arrives, so
            // duplicates are checked again here.
            if (keep && !listed(userIdOf(*user))) list_.push_back(std::move(user));
        }
    }
    notify(generation);
}

bool MyUserSearch::listed(const std::string& userId) const {
    return std::any_of(list_.begin(), list_.end(), [&](const UserPtr& u) { return userIdOf(*u) == userId; });
}

void MyUserSearch::notify(std::uint64_t generation) {
    std::weak_ptr<MyUserSearch> weak = weak_from_this();
    pf::mainQueue().async([weak, generation] {
        auto self = weak.lock();
        // Tested once more on the main queue, as a new search may start between the posting and
        // the run.
        if (self && generation == self->generation_.load() && self->changed_) self->changed_();
    });
}

bool MyUserSearch::isReadingFoundMembers() const {
    std::lock_guard lock(mutex_);
    return reading_ > 0;
}

std::vector<MyUserSearch::UserPtr> MyUserSearch::sorted() const {
    std::lock_guard lock(mutex_);
    // The by-value parameter copies the list under the lock, so list_ itself keeps its order of
    // arrival.
    return sortedByLastName(list_);
}
