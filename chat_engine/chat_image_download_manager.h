#pragma once
// Downloads the pictures of image messages into the conversation's media
// folder ("<message id>.png") and hands them to the table row that asked. At
// most one download runs per message id; a request for a message already
// downloading waits for that download. Every request that is accepted gets
// exactly one completion, on the main queue: (its index path, the picture,
// nothing) or (its index path, nothing, the error). A picture refused once
// (not a picture, or too costly to decode) is refused again without a download. Requests on the main thread.
// A download takes at most kMaxDownloadBytes on the HTTP client's media pool;
// the picture is decoded (and kept) at most kMaxSide pixels on a side.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "platform/foundation/error.h"
#include "platform/image/image.h"

namespace chat {

struct ChatIndexPath {
    std::int64_t section = 0;
    std::int64_t row = 0;
    bool operator==(const ChatIndexPath&) const = default;
};

class ChatImageDownloadManager : public std::enable_shared_from_this<ChatImageDownloadManager> {
public:
    using Completion = std::function<void(const ChatIndexPath& indexPath,
                                          const std::optional<pf::image::Image>& image, const pf::OptError& error)>;

    // documents: where the media folders of the conversations are.
    explicit ChatImageDownloadManager(std::string documentsFolder);

    static constexpr std::size_t kMaxDownloadBytes = std::size_t{16} << 20;
    static constexpr int kMaxSide = 1600;

    void downloadImage(const ChatMessage& message, const ChatIndexPath& indexPath, Completion completion);
    bool isDownloading(const std::string& messageId) const { return tasks_.count(messageId) > 0; }

private:
    struct Waiter {
        ChatIndexPath indexPath;
        Completion completion;
    };
    void finished(const std::string& messageId, const std::optional<pf::image::Image>& image,
                  const pf::OptError& error);
    void refuse(const std::string& messageId, const std::string& address, const pf::Error& error);

    std::string documents_;
    // Main thread only.
    std::map<std::string, std::vector<Waiter>> tasks_;
    // Pictures downloaded whole and refused (not a picture, or past what a decode may take), by message id
    // with their address: the same bytes are refused again, so each row set up again does not download
    // them again. A failed transfer is not kept: it may work later.
    static constexpr std::size_t kMostRefused = 1024;
    std::map<std::string, std::pair<std::string, pf::Error>> refused_;
};

}  // namespace chat
