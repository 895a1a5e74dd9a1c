#include "chat_engine_ui/chat_avatar_cache.h"

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/image.h"

namespace chat {

std::string ChatAvatarCache::urlAsKey(const std::string& url) {
    // Any other text is hashed whole too, so no two addresses share a picture.
    return ChatDiskImageCache::urlAsKey(url).value_or("raw_" + pf::crypto::sha256Hex(url));
}

std::optional<ui::Image> ChatMemoryAvatarCache::getCachedImage(const std::string& key, int size, bool circle) {
    std::lock_guard lock(mutex_);
    std::string sized = size > 0 ? sizedKey(key, size) : key;
    if (auto it = memory_.find(sized); it != memory_.end()) return it->second;
    auto full = memory_.find(key);
    if (full == memory_.end()) return std::nullopt;
    if (size <= 0) return full->second;
    // Circles are drawn by the round image views; the sized variant is what is stored.
    auto scaled = full->second.scaledTo(ui::Size{double(size), double(size)});
    memory_[sized] = scaled;
    (void)circle;
    return scaled;
}

void ChatMemoryAvatarCache::addImageToMemoryCache(const ui::Image& image, const std::string& key) {
    std::lock_guard lock(mutex_);
    memory_[key] = image;
}

void ChatMemoryAvatarCache::getImage(const std::string& url, int size, bool circle, Completion completion) {
    std::string key = urlAsKey(url);
    if (auto cached = getCachedImage(key, size, circle)) {
        completion(url, ChatAvatarAnswer{cached, false});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (fetching_.count(url)) {
            completion(url, ChatAvatarAnswer{std::nullopt, true});
            return;
        }
        if (!fetcher_) {
            completion(url, ChatAvatarAnswer{});
            return;
        }
        fetching_.insert(url);
    }
    fetcher_(url, [this, url, key, size, circle, completion](std::optional<std::string> bytes) {
        std::optional<ui::Image> image = bytes ? ui::Image::fromBytes(*bytes) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            fetching_.erase(url);
            if (image) memory_[key] = *image;
        }
        std::optional<ui::Image> result = image && size > 0 ? getCachedImage(key, size, circle) : image;
        pf::mainQueue().async([completion, url, result] { completion(url, ChatAvatarAnswer{result, false}); });
    });
}

std::string ChatEngineAvatarCache::sizedKeyOf(const std::string& key, int size, bool circle) {
    return ChatDiskImageCache::sizedKey(key, size, circle);
}

std::optional<ui::Image> ChatEngineAvatarCache::getCachedImage(const std::string& key, int size, bool circle) {
    return ChatImageViewUtil::toUiImage(disk_->getCachedImage(key, size, circle));
}

void ChatEngineAvatarCache::getImage(const std::string& url, int size, bool circle, Completion completion) {
    disk_->getImage(url, size, circle, [completion](const std::string& address, const std::optional<pf::image::Image>& image) {
        // The disk cache never answers early for an address already downloading.
        completion(address, ChatAvatarAnswer{ChatImageViewUtil::toUiImage(image), false});
    });
}

void ChatEngineAvatarCache::addImageToMemoryCache(const ui::Image& image, const std::string& key) {
    if (auto converted = ChatImageViewUtil::fromUiImage(image)) disk_->addImageToMemoryCache(*converted, key);
}

}  // namespace chat
