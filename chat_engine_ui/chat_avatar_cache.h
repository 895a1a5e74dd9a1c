#pragma once
// What the engine's screens need of a profile picture cache: cache keys of
// addresses, cached (sized, circular) pictures, a fetch that answers at once
// when the same address is already being fetched, and the memory level the
// cells fill with placeholders. ChatMemoryAvatarCache is the plain in-memory
// form with an optional fetcher.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ui/image.h"

namespace chat {

struct ChatAvatarAnswer {
    std::optional<ui::Image> image;
    // The address was already being fetched: no picture now, the running fetch fills the cache.
    bool alreadyFetching = false;
};

class ChatAvatarCache {
public:
    using Completion = std::function<void(const std::string& url, const ChatAvatarAnswer& answer)>;
    virtual ~ChatAvatarCache() = default;

    // A hash of the whole address (ChatDiskImageCache::urlAsKey), or of the whole text when it is no address.
    static std::string urlAsKey(const std::string& url);
    static std::string sizedKey(const std::string& key, int size) { return key + "_sized_" + std::to_string(size); }

    // The keys this cache files pictures under (the engine's disk cache names its sized variants its own way).
    virtual std::string keyOf(const std::string& url) { return urlAsKey(url); }
    virtual std::string sizedKeyOf(const std::string& key, int size, bool circle) { return sizedKey(key, size); }

    virtual std::optional<ui::Image> getCachedImage(const std::string& key, int size, bool circle) = 0;
    // The completion may run at once on the calling thread or later on any thread.
    virtual void getImage(const std::string& url, int size, bool circle, Completion completion) = 0;
    virtual void addImageToMemoryCache(const ui::Image& image, const std::string& key) = 0;
};

class ChatMemoryAvatarCache : public ChatAvatarCache {
public:
    // Fetches the bytes of an address and calls back once (any thread) with them or nothing.
    using Fetcher = std::function<void(const std::string& url, std::function<void(std::optional<std::string>)>)>;
    explicit ChatMemoryAvatarCache(Fetcher fetcher = {}) : fetcher_(std::move(fetcher)) {}

    std::optional<ui::Image> getCachedImage(const std::string& key, int size, bool circle) override;
    void getImage(const std::string& url, int size, bool circle, Completion completion) override;
    void addImageToMemoryCache(const ui::Image& image, const std::string& key) override;

    std::size_t memoryCount();
    std::size_t memoryBytes();
    // Pictures any member chooses fill it: the ones read longest ago go past either bound.
    std::size_t maxCount = 50;
    std::size_t maxMemoryBytes = std::size_t{32} << 20;
    // Fetched pictures are decoded no larger than this on a side.
    static constexpr int kMaxSide = 1024;

private:
    struct Entry {
        ui::Image image;
        std::size_t bytes = 0;
        std::uint64_t lastRead = 0;
    };
    void putLocked(const std::string& key, const ui::Image& image);
    std::optional<ui::Image> findLocked(const std::string& key);

    std::mutex mutex_;
    std::map<std::string, Entry> memory_;
    std::size_t memoryBytes_ = 0;
    std::uint64_t reads_ = 0;
    std::set<std::string> fetching_;
    Fetcher fetcher_;
};

// The engine's profile picture cache (memory, files, downloads) seen through the screens' interface.
class ChatDiskImageCache;
class ChatEngineAvatarCache : public ChatAvatarCache {
public:
    explicit ChatEngineAvatarCache(std::shared_ptr<ChatDiskImageCache> disk) : disk_(std::move(disk)) {}
    std::string sizedKeyOf(const std::string& key, int size, bool circle) override;
    std::optional<ui::Image> getCachedImage(const std::string& key, int size, bool circle) override;
    void getImage(const std::string& url, int size, bool circle, Completion completion) override;
    void addImageToMemoryCache(const ui::Image& image, const std::string& key) override;

private:
    std::shared_ptr<ChatDiskImageCache> disk_;
};

}  // namespace chat
