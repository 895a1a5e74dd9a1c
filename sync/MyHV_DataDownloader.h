#pragma once
// One download of the bytes behind a stored download address, with progress.
//
// A downloader serves exactly one transfer and keeps itself alive until the transfer has ended. The
// progress and completion blocks run on the main queue; the completion runs exactly once.
// - 2xx: the body and no error.
// - Another HTTP status: no data and the generic error with code 0 (an error page is never media).
// - Transport failure: whatever had arrived (nothing when no response came) and the transport's error.
// - An address off the community's storage (pf::http::mayFetchMedia): never requested; no data and the
//   generic error, on the main queue.
// Progress is the share of the announced length received, truncated to an integer (0 while running,
// 1 once complete); while the length is unknown or zero it is reported as 0.
//
// A file download (documents, videos) never holds the body in memory: it is written as it arrives, off the
// main thread, to a temporary file of the folder, and renamed to a new name of its own once whole; on any
// failure (past the cap, another status, a transport error) the temporary file is removed and no path is
// given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace pf::http {
class Client;
}

class MyHV_DataDownloader : public std::enable_shared_from_this<MyHV_DataDownloader> {
public:
    using Data = std::vector<std::uint8_t>;
    using Completion = std::function<void(std::optional<Data> data, pf::OptError error)>;
    using Progress = std::function<void(std::int32_t progress)>;
    // The path of the whole file, or nothing with the error.
    using FileCompletion = std::function<void(std::optional<std::string> path, pf::OptError error)>;
    // What a download keeps whole in memory, by kind (past it, announced or counted as it comes, the
    // transfer stops with pf::http::kErrorBodyTooLarge and its bytes are dropped): any member can name
    // what other members' apps fetch without a tap. Thumbnails and avatars are small pictures; a stored
    // file is at most what the back end stores by default.
    static constexpr std::size_t kMaxThumbnailBytes = std::size_t{4} << 20;
    static constexpr std::size_t kMaxPictureBytes = std::size_t{16} << 20;
    static constexpr std::size_t kMaxFileBytes = std::size_t{100} << 20;
    // The download was stopped at its kind's cap (the file is larger than the app takes).
    static bool isPastCap(const pf::OptError& error);
    // Where downloaded files go: the media folder of the caches.
    static std::string mediaFolder();

    // http: nothing means pf::http::Client::shared(); it must outlive the transfer.
    static std::shared_ptr<MyHV_DataDownloader> create(pf::http::Client* http = nullptr);

    // Runs on the HTTP client's media pool.
    void downloadDataFromUrl(const std::string& url, Completion completion, Progress progress,
                             std::size_t maxBytes = kMaxFileBytes);

    // The body into a new file "<folder>/<prefix>-XXXXXX.<extension>" (the folder made owner-only); past
    // maxBytes (announced or counted) the transfer stops with pf::http::kErrorBodyTooLarge. Temporary files
    // a run left behind for more than a day are removed first.
    void downloadFileFromUrl(const std::string& url, const std::string& folder, const std::string& prefix,
                             const std::string& extension, FileCompletion completion, Progress progress,
                             std::size_t maxBytes = kMaxFileBytes);

    // The progress value for `received` bytes of an announced length (-1 or 0: unknown).
    static std::int32_t progressValue(std::int64_t received, std::int64_t expected);

private:
    explicit MyHV_DataDownloader(pf::http::Client* http) : http_(http) {}

    pf::http::Client* http_;
    Progress progressHandler_;
    std::int32_t shownProgress_ = -1;  // of a file's download, on the main queue
    Completion completionHandler_;
    FileCompletion fileCompletionHandler_;
};
