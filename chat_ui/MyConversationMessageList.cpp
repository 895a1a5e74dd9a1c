#include "chat_ui/MyConversationMessageList.h"

#include <algorithm>
#include <unordered_set>

#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"

std::string MyConversationMessageList::idOf(const MyHV_Message& message) {
    const auto& details = message.details();
    return details && details->messageId().is_string() ? details->messageId().get<std::string>() : "";
}

std::int64_t MyConversationMessageList::creationOf(const MyHV_Message& message) {
    return message.details() ? MyHV_Json::int64(message.details()->timestamp_creation()) : 0;
}

MyConversationMessageList::Messages MyConversationMessageList::getAllNonDuplicatedElements(
    const Messages& batch) const {
    Messages fresh;
    std::unordered_set<std::string> seen;
    for (const auto& message : batch) {
        if (!message) continue;
        std::string id = idOf(*message);
        if (id.empty() || index_.count(id) || !seen.insert(id).second) continue;
        fresh.push_back(message);
    }
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const MessagePtr& a, const MessagePtr& b) { return isCreatedBefore(*a, *b); });
    return fresh;
}

namespace {

// In the database's order, so every device shows messages of one millisecond alike.
bool createdBefore(const MyConversationMessageList::MessagePtr& a, const MyConversationMessageList::MessagePtr& b) {
    return isCreatedBefore(*a, *b);
}

}  // namespace

std::size_t MyConversationMessageList::merge(const Messages& batch, bool prepend) {
    Messages fresh = getAllNonDuplicatedElements(batch);
    for (const auto& message : batch)
        if (message) updateMessageToShow(message);
    if (fresh.empty()) return 0;
    if (prepend) {
        rows_.insert(rows_.begin(), fresh.begin(), fresh.end());
        reindex(0);
        return fresh.size();
    }
    const auto from = std::size_t(std::upper_bound(rows_.begin(), rows_.end(), fresh.front(), createdBefore) -
                                  rows_.begin());
    const auto middle = std::ptrdiff_t(rows_.size());
    rows_.insert(rows_.end(), fresh.begin(), fresh.end());
    std::inplace_merge(rows_.begin() + std::ptrdiff_t(from), rows_.begin() + middle, rows_.end(), createdBefore);
    reindex(from);
    return fresh.size();
}

bool MyConversationMessageList::updateMessageToShow(const MessagePtr& message) {
    auto it = index_.find(idOf(*message));
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    rows_[at] = message;
    const bool early = at > 0 && createdBefore(message, rows_[at - 1]);
    const bool late = at + 1 < rows_.size() && createdBefore(rows_[at + 1], message);
    if (!early && !late) return true;
    rows_.erase(rows_.begin() + std::ptrdiff_t(at));
    const auto to = std::size_t(
        (early ? std::upper_bound(rows_.begin(), rows_.begin() + std::ptrdiff_t(at), message, createdBefore)
               : std::upper_bound(rows_.begin() + std::ptrdiff_t(at), rows_.end(), message, createdBefore)) -
        rows_.begin());
    rows_.insert(rows_.begin() + std::ptrdiff_t(to), message);
    reindex(std::min(at, to));
    return true;
}

std::optional<std::size_t> MyConversationMessageList::indexOf(const std::string& messageId) const {
    auto it = index_.find(messageId);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

void MyConversationMessageList::clear() {
    rows_.clear();
    index_.clear();
}

void MyConversationMessageList::reindex(std::size_t from) {
    for (std::size_t i = from; i < rows_.size(); ++i) index_[idOf(*rows_[i])] = i;
}
