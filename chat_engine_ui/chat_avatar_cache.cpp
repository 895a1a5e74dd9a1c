/*
 * Keeps profile pictures for the list cells, in two forms behind one interface. The memory form
 * answers from a bounded map, scales full pictures to the size asked for, and otherwise runs its
 * fetcher, one fetch per address at a time. Its map, byte total, read counter and set of running
 * fetches share one mutex; the Locked helpers expect the caller to hold it. The engine form passes
 * requests to the disk cache and converts between the two image types.
 */
#include "chat_engine_ui/chat_avatar_cache.h"

#include <algorithm>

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

// Requires mutex_ to be held. memoryBytes_ must equal the sum of the entries' bytes, so each
// insert and erase adjusts it.
void ChatMemoryAvatarCache::putLocked(const std::string& key, const ui::Image& image) {
    // An old picture under the same key is taken out first, so its bytes are not counted twice.
    if (auto it = memory_.find(key); it != memory_.end()) {
        memoryBytes_ -= it->second.bytes;
        memory_.erase(it);
    }
    ui::Size size = image.size();
    // Counts four bytes a pixel: a 50 by 50 picture costs 10000 bytes, and one of 1024 by 1024
    // costs 4 MiB, so eight of those fill the default bound.
    Entry entry{image, std::size_t(size.width) * std::size_t(size.height) * 4, ++reads_};
    memoryBytes_ += entry.bytes;
    memory_[key] = std::move(entry);
    // The pictures read longest ago go until both bounds hold (the newest always stays).
    while (memory_.size() > 1 &&
           (memory_.size() > std::max<std::size_t>(1, maxCount) || memoryBytes_ > maxMemoryBytes)) {
        auto oldest = memory_.begin();
        // A linear scan is enough, since the count bound keeps the map small.
        for (auto it = memory_.begin(); it != memory_.end(); ++it)
            if (it->second.lastRead < oldest->second.lastRead) oldest = it;
        memoryBytes_ -= oldest->second.bytes;
        memory_.erase(oldest);
    }
}

// Requires mutex_ to be held. A hit takes the next value of reads_, which serves as a clock for
// eviction, and returns a copy that stays valid if the entry is later evicted.
std::optional<ui::Image> ChatMemoryAvatarCache::findLocked(const std::string& key) {
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::nullopt;
    it->second.lastRead = ++reads_;
    return it->second.image;
}

std::optional<ui::Image> ChatMemoryAvatarCache::getCachedImage(const std::string& key, int size, bool circle) {
    std::lock_guard lock(mutex_);
    std::string sized = size > 0 ? sizedKey(key, size) : key;
    if (auto found = findLocked(sized)) return found;
    // No variant of this size yet: the full picture is scaled once and stored, so the next request
    // for key "k" at size 50 finds "k_sized_50" directly.
    auto full = findLocked(key);
    if (!full || size <= 0) return full;
    // Circles are drawn by the round image views; the sized variant is what is stored.
    auto scaled = full->scaledTo(ui::Size{double(size), double(size)});
    putLocked(sized, scaled);
    (void)circle;
    return scaled;
}

void ChatMemoryAvatarCache::addImageToMemoryCache(const ui::Image& image, const std::string& key) {
    std::lock_guard lock(mutex_);
    putLocked(key, image);
}

std::size_t ChatMemoryAvatarCache::memoryCount() {
    std::lock_guard lock(mutex_);
    return memory_.size();
}

std::size_t ChatMemoryAvatarCache::memoryBytes() {
    std::lock_guard lock(mutex_);
    return memoryBytes_;
}

void ChatMemoryAvatarCache::getImage(const std::string& url, int size, bool circle, Completion completion) {
    std::string key = urlAsKey(url);
    if (auto cached = getCachedImage(key, size, circle)) {
        completion(url, ChatAvatarAnswer{cached, false});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Keyed by address alone, so a request for another size also counts as already running.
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
    // Called with the mutex released, because a fetcher may call back at once and the callback
    // takes the same mutex.
    fetcher_(url, [this, url, key, size, circle, completion](std::optional<std::string> bytes) {
        // No bytes and bytes that do not decode both end as no picture.
        std::optional<ui::Image> image =
            bytes ? ui::Image::fromBytes(*bytes, ui::Size{double(kMaxSide), double(kMaxSide)}) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            // Cleared on failure too, or the address would count as running for good and never be
            // fetched again.
            fetching_.erase(url);
            if (image) putLocked(key, *image);
        }
        // getCachedImage takes the mutex itself, so the block above must have released it. It also
        // stores the scaled variant.
        std::optional<ui::Image> result = image && size > 0 ? getCachedImage(key, size, circle) : image;
        pf::mainQueue().async([completion, url, result] { completion(url, ChatAvatarAnswer{result, false}); });
    });
}

// Here the round shape is part of the key, unlike in the base class, so callers must pass the same
// circle value when storing and when looking up.
std::string ChatEngineAvatarCache::sizedKeyOf(const std::string& key, int size, bool circle) {
    return ChatDiskImageCache::sizedKey(key, size, circle);
}

std::optional<ui::Image> ChatEngineAvatarCache::getCachedImage(const std::string& key, int size, bool circle) {
    return ChatImageViewUtil::toUiImage(disk_->getCachedImage(key, size, circle));
}

void ChatEngineAvatarCache::getImage(const std::string& url, int size, bool circle, Completion completion) {
    disk_->getImage(url, size, circle,
                    [completion](const std::string& address, const std::optional<pf::image::Image>& image) {
                        // The disk cache never answers early for an address already downloading.
                        completion(address, ChatAvatarAnswer{ChatImageViewUtil::toUiImage(image), false});
                    });
}

void ChatEngineAvatarCache::addImageToMemoryCache(const ui::Image& image, const std::string& key) {
    // A picture that cannot be converted is dropped without notice.
    if (auto converted = ChatImageViewUtil::fromUiImage(image)) disk_->addImageToMemoryCache(*converted, key);
}

}  // namespace chat
