#include "chat_engine/chat_image_download_manager.h"

#include <filesystem>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"

namespace chat {

namespace {
pf::Error downloadError(std::int64_t code, const std::string& text) { return pf::Error{"chat.download", code, text}; }
}  // namespace

ChatImageDownloadManager::ChatImageDownloadManager(std::string documentsFolder)
    : documents_(std::move(documentsFolder)) {}

void ChatImageDownloadManager::downloadImage(const ChatMessage& message, const ChatIndexPath& indexPath,
                                             Completion completion) {
    std::string id = message.messageId.value_or("");
    std::optional<std::string> address = message.metadata ? message.metadata->src : std::nullopt;
    auto fail = [&](const pf::Error& error) {
        pf::mainQueue().async([completion, indexPath, error] {
            if (completion) completion(indexPath, std::nullopt, error);
        });
    };
    if (auto it = refused_.find(id); it != refused_.end() && address && it->second.first == *address)
        return fail(it->second.second);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
        pf::logLine("Image " + address.value_or("") + " already downloading (messageId: " + id + ").");
        it->second.push_back({indexPath, std::move(completion)});
        return;
    }
    pf::logLine("Downloading image. URL: " + address.value_or(""));
    auto scheme = address ? address->substr(0, address->find("://")) : std::string();
    if (id.empty() || !address || (scheme != "http" && scheme != "https")) {
        pf::logLine("ERROR - Can't download image, URL is null");
        return fail(downloadError(1, "the message has no picture address"));
    }
    if (!pf::http::mayFetchMedia(*address)) return fail(downloadError(3, "the picture is not on the community's storage"));
    auto path = message.imagePathFromMediaFolder(documents_);
    if (!path) return fail(downloadError(2, "the message's picture has no place in the media folder"));

    tasks_[id].push_back({indexPath, std::move(completion)});
    pf::http::Request request(*address);
    request.timeout = std::chrono::seconds(60);
    request.maxBodyBytes = kMaxDownloadBytes;
    request.media = true;
    auto self = shared_from_this();
    std::string target = *path;
    pf::http::Client::shared().send(
        std::move(request),
        [self, id, target, address = *address](pf::http::Response response) {
            pf::logLine("Image downloaded: " + address);
            if (response.error || !response.ok()) {
                pf::Error error = response.error ? *response.error
                                                 : downloadError(response.statusCode, "the server answered " +
                                                                                          std::to_string(response.statusCode));
                pf::logLine(error.description);
                return pf::mainQueue().async([self, id, error] { self->finished(id, std::nullopt, error); });
            }
            pf::OptError decodeError;
            // Straight to the largest size it is shown at; past the pixel budget or broken: an error.
            auto image = pf::image::thumbnail(response.body, kMaxSide, kMaxSide, &decodeError);
            if (!image) {
                pf::Error error = downloadError(
                    3, "the downloaded data is not a picture" + (decodeError ? ": " + decodeError->description : ""));
                pf::logLine(error.description);
                return pf::mainQueue().async([self, id, address, error] {
                    self->refuse(id, address, error);
                    self->finished(id, std::nullopt, error);
                });
            }
            pf::logLine("Saving image to: " + target);
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
            auto png = pf::image::encodePNG(*image);
            pf::OptError writeError =
                png ? pf::writeFileAtomically(target, std::string(png->begin(), png->end()))
                    : pf::OptError(downloadError(4, "cannot encode the picture"));
            if (writeError) pf::logLine("ChatImageDownloadManager: Error saving image: " + writeError->description);
            pf::mainQueue().async([self, id, image] { self->finished(id, image, std::nullopt); });
        },
        pf::globalQueue());
}

void ChatImageDownloadManager::refuse(const std::string& messageId, const std::string& address,
                                      const pf::Error& error) {
    if (refused_.size() >= kMostRefused) refused_.erase(refused_.begin());
    refused_[messageId] = {address, error};
}

void ChatImageDownloadManager::finished(const std::string& messageId, const std::optional<pf::image::Image>& image,
                                        const pf::OptError& error) {
    auto it = tasks_.find(messageId);
    if (it == tasks_.end()) return;
    auto waiters = std::move(it->second);
    tasks_.erase(it);
    for (const auto& w : waiters) {
        if (w.completion) w.completion(w.indexPath, image, error);
    }
}

}  // namespace chat
