#include "sync/MyHV_DataDownloader.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "model/MyHV_Utils.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"

namespace {

constexpr const char* kPartial = ".part";
// Temporary files of a run that ended mid-download.
constexpr auto kLeftOver = std::chrono::hours(24);

void removeLeftOvers(const std::string& folder) {
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != kPartial) continue;
        std::error_code old;
        auto written = entry.last_write_time(old);
        if (!old && now - written > kLeftOver) std::filesystem::remove(entry.path(), old);
    }
}

// The sweep runs once per folder and run, not at every download.
bool firstDownloadInto(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    return swept.insert(folder).second;
}

// One body on its way to a file, on the transfer thread; then finished or discarded.
struct FileSink {
    std::string folder, prefix, extension;
    std::size_t maxBytes = 0;
    std::string temporary;
    int fd = -1;
    std::size_t written = 0;
    bool tooLarge = false;
    bool notMedia = false;  // another status than 2xx: an error page is never the file
    bool writeFailed = false;

    ~FileSink() { discard(); }

    bool open() {
        if (fd >= 0) return true;
        if (!pf::makePrivateFolder(folder)) return false;
        if (firstDownloadInto(folder)) removeLeftOvers(folder);
        temporary = folder + "/download-XXXXXX" + kPartial;
        fd = ::mkstemps(temporary.data(), static_cast<int>(std::char_traits<char>::length(kPartial)));
        if (fd < 0) temporary.clear();
        return fd >= 0;
    }

    bool take(const pf::http::Response& head, std::string_view chunk) {
        if (head.statusCode < 200 || head.statusCode >= 300) {
            notMedia = true;
            return false;
        }
        const auto announced = head.expectedContentLength();
        if ((announced > 0 && static_cast<std::uint64_t>(announced) > maxBytes) || chunk.size() > maxBytes - written) {
            tooLarge = true;
            return false;
        }
        if (!open()) {
            writeFailed = true;
            return false;
        }
        for (std::size_t done = 0; done < chunk.size();) {
            ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        written += chunk.size();
        return true;
    }

    // The whole file under a new name of its own; the temporary name is never taken for a whole file.
    std::optional<std::string> finish() {
        if (!open()) return std::nullopt;  // an empty body still makes a file
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (!closed) return std::nullopt;
        std::string name = folder + "/" + prefix + "-XXXXXX" + (extension.empty() ? "" : "." + extension);
        const int suffix = extension.empty() ? 0 : static_cast<int>(extension.size() + 1);
        int reserved = ::mkstemps(name.data(), suffix);
        if (reserved < 0) return std::nullopt;
        ::close(reserved);
        if (::rename(temporary.c_str(), name.c_str()) != 0) {
            ::unlink(name.c_str());
            return std::nullopt;
        }
        temporary.clear();
        return name;
    }

    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!temporary.empty()) ::unlink(temporary.c_str());
        temporary.clear();
    }
};

}  // namespace

std::string MyHV_DataDownloader::mediaFolder() {
    return pf::cachesFolder() + "/media";
}

std::shared_ptr<MyHV_DataDownloader> MyHV_DataDownloader::create(pf::http::Client* http) {
    return std::shared_ptr<MyHV_DataDownloader>(new MyHV_DataDownloader(http));
}

bool MyHV_DataDownloader::isPastCap(const pf::OptError& error) {
    return error && error->domain == pf::http::kErrorDomain && error->code == pf::http::kErrorBodyTooLarge;
}

std::int32_t MyHV_DataDownloader::progressValue(std::int64_t received, std::int64_t expected) {
    if (expected <= 0) return 0;
    float share = static_cast<float>(received) / static_cast<float>(expected);
    return static_cast<std::int32_t>(share);
}

void MyHV_DataDownloader::downloadDataFromUrl(const std::string& url, Completion completion, Progress progress,
                                              std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:downloadDataFromUrl");
    progressHandler_ = std::move(progress);
    completionHandler_ = std::move(completion);
    if (!pf::http::mayFetchMedia(url)) {
        // Not on the community's storage: never requested; the caller shows its placeholder.
        pf::mainQueue().async([self = shared_from_this()] {
            auto completion = std::move(self->completionHandler_);
            self->completionHandler_ = nullptr;
            self->progressHandler_ = nullptr;
            if (completion) completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
        });
        return;
    }
    pf::http::Client& client = http_ ? *http_ : pf::http::Client::shared();
    auto self = shared_from_this();  // held by the transfer until it ends
    bool responded = false;
    pf::http::Request request(url);
    request.maxBodyBytes = maxBytes;
    request.media = true;
    client.download(
        std::move(request),
        [self, responded](std::int64_t received, std::int64_t expected) mutable {
            if (!responded) {
                responded = true;
                MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:URLSession:dataTask");
            }
            if (self->progressHandler_) self->progressHandler_(progressValue(received, expected));
        },
        [self](pf::http::Response response) {
            MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:URLSession:task");
            auto completion = std::move(self->completionHandler_);
            self->completionHandler_ = nullptr;
            self->progressHandler_ = nullptr;
            if (!completion) return;
            if (response.error) {
                std::optional<Data> partial;
                if (response.statusCode != 0) partial = std::move(response.body);
                completion(std::move(partial), response.error);
            } else if (response.statusCode >= 200 && response.statusCode < 300) {
                completion(std::move(response.body), std::nullopt);
            } else {
                completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
            }
        },
        pf::mainQueue());
}

void MyHV_DataDownloader::downloadFileFromUrl(const std::string& url, const std::string& folder,
                                              const std::string& prefix, const std::string& extension,
                                              FileCompletion completion, Progress progress, std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:downloadFileFromUrl");
    progressHandler_ = std::move(progress);
    fileCompletionHandler_ = std::move(completion);
    auto self = shared_from_this();  // held by the transfer until it ends
    shownProgress_ = -1;
    auto finish = [self](std::optional<std::string> path, pf::OptError error) {
        pf::mainQueue().async([self, path = std::move(path), error = std::move(error)]() mutable {
            auto completion = std::move(self->fileCompletionHandler_);
            self->fileCompletionHandler_ = nullptr;
            // The reports come through a concurrent queue and may still be on their way: a whole file
            // reports its end before its completion.
            if (path && self->progressHandler_ && self->shownProgress_ < 1) self->progressHandler_(1);
            self->progressHandler_ = nullptr;
            if (completion) completion(std::move(path), std::move(error));
        });
    };
    if (!pf::http::mayFetchMedia(url)) return finish(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
    auto sink = std::make_shared<FileSink>();
    sink->folder = folder;
    sink->prefix = prefix;
    sink->extension = extension;
    sink->maxBytes = maxBytes;
    pf::http::Client& client = http_ ? *http_ : pf::http::Client::shared();
    pf::http::Request request(url);
    request.media = true;
    request.onBodyChunk = [sink](const pf::http::Response& head, std::string_view chunk) {
        return sink->take(head, chunk);
    };
    client.download(
        std::move(request),
        // Reported on the main queue, each value once.
        [self, last = std::make_shared<std::atomic<std::int32_t>>(-1)](std::int64_t received, std::int64_t expected) {
            const std::int32_t value = progressValue(received, expected);
            if (last->exchange(value) == value) return;
            pf::mainQueue().async([self, value] {
                if (!self->progressHandler_ || value <= self->shownProgress_) return;
                self->shownProgress_ = value;
                self->progressHandler_(value);
            });
        },
        // Closed and renamed off the main thread.
        [sink, finish](pf::http::Response response) {
            if (sink->tooLarge) {
                sink->discard();
                return finish(std::nullopt, pf::Error{pf::http::kErrorDomain, pf::http::kErrorBodyTooLarge,
                                                      "the file is larger than " + std::to_string(sink->maxBytes) +
                                                          " bytes, the most it may take"});
            }
            if (sink->notMedia || response.statusCode < 200 || response.statusCode >= 300) {
                sink->discard();
                return finish(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
            }
            if (response.error || sink->writeFailed) {
                sink->discard();
                if (sink->writeFailed) pf::logLine("downloadFileFromUrl: cannot write in " + sink->folder);
                return finish(std::nullopt, response.error ? response.error
                                                           : pf::OptError(MyHV_Utils::createGenericErrorWithCode(0)));
            }
            auto path = sink->finish();
            sink->discard();
            if (!path) return finish(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
            finish(std::move(path), std::nullopt);
        },
        pf::globalQueue(pf::QueuePriority::Default));
}
