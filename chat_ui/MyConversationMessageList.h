#pragma once
// The rows of a conversation in order of creation time, oldest first, with the set of their message ids: a
// message repeated in the list or within the batch gets one row. A batch that comes after the rows is
// merged in time proportional to its own size (no scan of the rows shown); one holding messages older than
// the newest row (a device whose clock runs behind another's) places them by their time, as a new opening
// would show them. Qt-free; used on the main thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class MyHV_Message;

class MyConversationMessageList {
public:
    using MessagePtr = std::shared_ptr<MyHV_Message>;
    using Messages = std::vector<MessagePtr>;

    // The messages whose id is in neither the list nor earlier in the batch, oldest first (messages without
    // an id are skipped).
    Messages getAllNonDuplicatedElements(const Messages& batch) const;
    // Adds the batch's new messages before the rows (prepend: an older page) or among them by their time,
    // and replaces the rows of messages already shown by the batch's newer records; answers the number of
    // rows added.
    std::size_t merge(const Messages& batch, bool prepend);
    // Replaces the row of that message, moving it when its creation time changed (an own message's device
    // time replaced by the server's); false when it is not shown.
    bool updateMessageToShow(const MessagePtr& message);
    std::optional<std::size_t> indexOf(const std::string& messageId) const;

    const Messages& messages() const { return rows_; }
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    MessagePtr first() const { return rows_.empty() ? nullptr : rows_.front(); }
    MessagePtr last() const { return rows_.empty() ? nullptr : rows_.back(); }
    void clear();

    static std::string idOf(const MyHV_Message& message);
    static std::int64_t creationOf(const MyHV_Message& message);

private:
    void reindex(std::size_t from);

    Messages rows_;
    std::unordered_map<std::string, std::size_t> index_;  // message id -> row
};
