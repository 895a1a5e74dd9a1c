#pragma once
// The profile image cache: avatars of members and groups in memory and as PNG
// files in "<documents>/profileImageCache", keyed by their address's path;
// sized (and circular) variants derived on demand and stored beside them; at
// most one download per address at a time.
//
// Both levels are bounded: the memory level by pictures and bytes (the ones read
// longest ago go first), the folder by bytes (the files written longest ago go
// first). A download takes at most kMaxDownloadBytes, on the HTTP client's media
// pool, and its picture is kept at most kMaxSide pixels on a side.
//
// Called on the main thread; a download ends on a background queue, which
// stores the picture and its variants there and then calls every completion of
// that address on the main queue, once each. The memory level and the
// downloads in flight are guarded together by one mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_info.h"
#include "platform/image/image.h"

namespace chat {

// A download in flight, as returned to the caller that started it.
struct ChatImageDownloadTask {
    std::string address;
};

class ChatDiskImageCache : public std::enable_shared_from_this<ChatDiskImageCache> {
public:
    using Completion = std::function<void(const std::string& address, const std::optional<pf::image::Image>& image)>;
    // Gives the member's ID token (or nothing) to the callback, on the main queue.
    using TokenProvider = std::function<void(std::function<void(std::optional<std::string> token)>)>;

    // info gives the profile addresses that the profile operations act on.
    explicit ChatDiskImageCache(std::string documentsFolder, ChatInfo info = {});
    // A process-wide instance on the app's documents folder.
    static std::shared_ptr<ChatDiskImageCache> getSharedInstance();

    // Downloads of addresses that begin with prefix carry the member's ID token
    // as a bearer credential (the engine's profile photos); others never do.
    void setAuthorization(std::string prefix, TokenProvider tokens);

    void addImageToMemoryCache(const pf::image::Image& image, const std::string& key);
    void addImageToCache(const pf::image::Image& image, const std::string& key);
    std::optional<pf::image::Image> getCachedImage(const std::string& key);
    std::optional<pf::image::Image> getCachedImage(const std::string& key, std::int64_t size, bool circle);

    // The picture of an address: at once (completion on the calling thread,
    // result null) when cached or when the address is unusable (with nothing);
    // otherwise after a download (completion on the main queue). A request for
    // an address already downloading waits for that download: it never gets an
    // early nothing, so no placeholder is taken for the real picture. The result
    // is the started download, or null.
    std::shared_ptr<ChatImageDownloadTask> getImage(const std::string& address, Completion completion);
    std::shared_ptr<ChatImageDownloadTask> getImage(const std::string& address, std::int64_t size, bool circle,
                                                    Completion completion);

    // "img_" and the SHA-256 of the whole address (scheme and host in lower case, the scheme's own port
    // and the fragment left out); nothing for anything but an absolute http(s) address.
    static std::optional<std::string> urlAsKey(const std::string& address);
    // "<key>_sized_<size>.png", or "<key>_sized_<size>_circle.png" for the circular variant.
    static std::string sizedKey(const std::string& key, std::int64_t size, bool circle = false);

    std::optional<pf::image::Image> loadImage(const std::string& fileName) const;
    void deleteFileWithName(const std::string& fileName) const;
    void deleteImageFromCacheWithKey(const std::string& key);
    void removeCachedImage(const std::string& key, std::int64_t size, bool circle = false);
    void deleteFilesFromCacheStartingWith(const std::string& partialKey);
    void deleteObjectsFromMemoryStartingWith(const std::string& partialKey);
    // Only the profile's own entries: its photo and thumbnail and their variants
    // (never those of another id that merely begins with this one).
    void deleteFilesFromDiskCacheOfProfile(const std::string& profileId);
    void deleteObjectsFromMemoryCacheOfProfile(const std::string& profileId);
    // Drops the profile's entries, then stores image as its photo and its thumbnail.
    void updateProfile(const std::string& profileId, const pf::image::Image& image);

    // Where a member's picture is kept when the engine's own profile location has none (the host's
    // address in the member's contact record; empty: none). Pictures asked for by the profile's photo
    // or thumbnail address are downloaded from there. Another address is a new picture: the profile's
    // entries go (memory and files) and kProfilePictureChanged is posted on the default notification
    // center with {"profileId": id}. The addresses are kept in the cache folder, so a restart knows
    // which picture its files hold.
    void setProfileSource(const std::string& profileId, const std::string& address);
    std::optional<std::string> profileSource(const std::string& profileId);
    static constexpr const char* kProfilePictureChanged = "ChatProfilePictureChanged";

    // Empty without a documents folder: the cache then keeps pictures in memory only.
    std::string cacheFolderPath() const { return documents_.empty() ? std::string() : documents_ + "/" + cacheFolder; }
    bool isDownloading(const std::string& address) const;
    std::size_t memoryCount() const;

    std::size_t memoryBytes() const;

    std::string cacheFolder = "profileImageCache";
    std::int64_t maxSize = 50;  // pictures in memory
    std::size_t maxMemoryBytes = std::size_t{32} << 20;
    std::size_t maxDiskBytes = std::size_t{64} << 20;
    static constexpr std::size_t kMaxDownloadBytes = std::size_t{4} << 20;
    static constexpr int kMaxSide = 1024;

private:
    struct Waiter {
        std::int64_t size;
        bool circle;
        Completion completion;
    };
    struct Download {
        std::vector<Waiter> waiters;
        std::string from;  // the address it is downloaded from
    };
    // Downloads from `from` what is cached under address (with the member's token where it goes).
    void launch(const std::string& address, const std::string& from);
    void start(const std::string& address, const std::string& from, const std::optional<std::string>& token);
    // The source of the profile that owns key (the caller holds mutex_).
    std::optional<std::string> sourceOfKeyLocked(const std::string& key);
    void loadSourcesLocked();
    void finished(const std::string& address, const std::string& key, bool ok, const std::vector<std::uint8_t>& body);
    static bool ownedByProfile(const std::vector<std::string>& profileKeys, const std::string& key);
    std::vector<std::string> profileKeys(const std::string& profileId) const;

    std::string documents_;
    ChatInfo info_;
    std::string authorizedPrefix_;
    TokenProvider tokens_;
    mutable std::mutex mutex_;
    struct MemoryEntry {
        pf::image::Image image;
        std::size_t bytes = 0;
        std::uint64_t lastRead = 0;
    };
    void putLocked(const std::string& key, const pf::image::Image& image);
    std::optional<pf::image::Image> findLocked(const std::string& key);
    std::map<std::string, MemoryEntry>::iterator eraseLocked(std::map<std::string, MemoryEntry>::iterator it);
    void pruneFolder() const;

    std::map<std::string, MemoryEntry> memoryObjects_;
    std::size_t memoryBytes_ = 0;
    std::uint64_t reads_ = 0;
    std::map<std::string, Download> tasks_;
    std::map<std::string, std::string> sources_;  // profile id -> picture address
    bool sourcesLoaded_ = false;
};

}  // namespace chat
