#include "chat_engine/chat_image_cache.h"

namespace chat {

ChatImageCache::ChatImageCache() = default;

std::shared_ptr<ChatImageCache> ChatImageCache::getSharedInstance() {
    static std::shared_ptr<ChatImageCache> shared = std::make_shared<ChatImageCache>();
    return shared;
}

void ChatImageCache::touch(ChatImageWrapper& wrapper) {
    wrapper.lastReadTime = ChatImageWrapper::Clock::now();
    wrapper.readOrder = ++reads_;
}

void ChatImageCache::addImage(const pf::image::Image& image, const std::string& key) {
    deleteImage(key);
    auto wrapper = std::make_shared<ChatImageWrapper>();
    wrapper->image = image;
    wrapper->key = key;
    wrapper->bytes = std::size_t(image.width()) * std::size_t(image.height()) * std::size_t(image.bands());
    // Room for the new picture: by count, then by bytes.
    removeOldestImage();
    while (!imageCache_.empty() && bytes_ + wrapper->bytes > maxBytes) {
        std::int64_t kept = maxSize;
        maxSize = 0;  // the next call evicts whatever the count
        removeOldestImage();
        maxSize = kept;
    }
    touch(*wrapper);
    wrapper->createdTime = wrapper->lastReadTime;
    bytes_ += wrapper->bytes;
    imageCache_[key] = std::move(wrapper);
}

void ChatImageCache::removeOldestImage() {
    if (static_cast<std::int64_t>(imageCache_.size()) < maxSize || imageCache_.empty()) return;
    auto oldest = imageCache_.begin();
    for (auto it = imageCache_.begin(); it != imageCache_.end(); ++it) {
        if (it->second->readOrder < oldest->second->readOrder) oldest = it;
    }
    oldest->second->image = {};
    bytes_ -= oldest->second->bytes;
    imageCache_.erase(oldest);
}

std::shared_ptr<ChatImageWrapper> ChatImageCache::getImage(const std::string& key) {
    auto it = imageCache_.find(key);
    if (it == imageCache_.end()) return nullptr;
    touch(*it->second);
    return it->second;
}

void ChatImageCache::deleteImage(const std::string& key) {
    auto it = imageCache_.find(key);
    if (it == imageCache_.end()) return;
    bytes_ -= it->second->bytes;
    imageCache_.erase(it);
}

void ChatImageCache::empty() {
    for (auto& [key, wrapper] : imageCache_) wrapper->image = {};
    imageCache_.clear();
    bytes_ = 0;
}

std::string ChatImageCache::filePathInApp(const std::string& documents, const std::string& name) {
    return documents + "/" + name;
}

}  // namespace chat
