#pragma once
// The shared memory cache of message pictures ("defaultImageCache"): at most
// maxSize pictures by key and maxBytes of pixels; adding to a full cache first
// evicts the ones read longest ago. Main thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/image/image.h"

namespace chat {

struct ChatImageWrapper {
    using Clock = std::chrono::system_clock;
    Clock::time_point lastReadTime;
    Clock::time_point createdTime;
    std::optional<Clock::time_point> modifiedTime;
    pf::image::Image image;
    std::string key;
    std::size_t bytes = 0;
    // Orders reads that share one clock tick.
    std::uint64_t readOrder = 0;
};

class ChatImageCache {
public:
    ChatImageCache();
    static std::shared_ptr<ChatImageCache> getSharedInstance();

    void addImage(const pf::image::Image& image, const std::string& key);
    void removeOldestImage();
    // The entry, or nothing; a hit counts as a read.
    std::shared_ptr<ChatImageWrapper> getImage(const std::string& key);
    void deleteImage(const std::string& key);
    void empty();
    std::size_t count() const { return imageCache_.size(); }
    std::size_t bytes() const { return bytes_; }

    // The documents folder with the name appended.
    static std::string filePathInApp(const std::string& documents, const std::string& name);

    std::string cacheName = "defaultImageCache";
    std::int64_t maxSize = 50;
    std::size_t maxBytes = std::size_t{48} << 20;

private:
    void touch(ChatImageWrapper& wrapper);
    std::unordered_map<std::string, std::shared_ptr<ChatImageWrapper>> imageCache_;
    std::uint64_t reads_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace chat
