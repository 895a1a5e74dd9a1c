/*
 * Turns a picture address into a hashed key and looks that key up in memory, then on disk, then
 * over HTTP. A request that misses both levels joins or creates an entry in tasks_; launch picks
 * the credentials, start sends the request, and finished stores the picture and answers the
 * waiters. Profile sources redirect a download to another address while the key stays that of the
 * profile's own address. The memory level, the downloads, the sources and the token settings share
 * mutex_, which is not recursive: methods ending in Locked expect it held, and disk writes,
 * decoding and callbacks run without it.
 */
#include "chat_engine/chat_disk_image_cache.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "chat_engine/chat_image_util.h"
#include "chat_engine/chat_profile.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"

namespace chat {

namespace {

// An absolute http(s) address in one spelling: scheme and host in lower case, the scheme's own port left
// out, the fragment dropped; path and query kept as they are.
std::optional<std::string> normalizedAddress(const std::string& address) {
    auto scheme = address.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::nullopt;
    // An address holding a blank or a line break is refused as a whole, not trimmed or escaped.
    if (address.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    std::string name = address.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "http" && name != "https") return std::nullopt;
    auto start = scheme + 3;
    // The host ends at the first slash, question mark or hash sign, or at the end of the text when
    // none follows.
    auto hostEnd = std::min(address.find_first_of("/?#", start), address.size());
    std::string host = address.substr(start, hostEnd - start);
    if (host.empty()) return std::nullopt;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string defaultPort = name == "https" ? ":443" : ":80";
    // Only the port that belongs to the scheme goes: under https "Pics:443" becomes "pics", while
    // "pics:80" keeps its port. The strict size comparison leaves a host that consists of the port
    // alone as it is, so the host never becomes empty here.
    if (host.size() > defaultPort.size() && host.ends_with(defaultPort)) host.resize(host.size() - defaultPort.size());
    std::string rest = address.substr(hostEnd, address.find('#', hostEnd) - hostEnd);
    // A missing path and a bare slash must give the same key, so the slash is added, also in front
    // of a query: "?a=1" becomes "/?a=1".
    if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
    return name + "://" + host + rest;
}

// Scales first and cuts the circle from the small picture. An invalid result becomes nothing, so
// callers need only test the optional.
std::optional<pf::image::Image> variantOf(const pf::image::Image& full, std::int64_t size, bool circle) {
    auto side = static_cast<double>(size);
    auto scaled = ChatImageUtil::scaleImage(full, {side, side});
    if (circle) scaled = ChatImageUtil::circleImage(scaled);
    if (!scaled.isValid()) return std::nullopt;
    return scaled;
}

}  // namespace

ChatDiskImageCache::ChatDiskImageCache(std::string documentsFolder, ChatInfo info)
    : documents_(std::move(documentsFolder)), info_(std::move(info)) {}

// The instance is made on first use and has to be owned by a shared_ptr, because start refuses to
// download when weak_from_this gives nothing.
std::shared_ptr<ChatDiskImageCache> ChatDiskImageCache::getSharedInstance() {
    static std::shared_ptr<ChatDiskImageCache> shared = std::make_shared<ChatDiskImageCache>(pf::documentsFolder());
    return shared;
}

// Prefix and provider change under one lock, so launch never pairs the old prefix with the new
// provider. An empty prefix turns the token off for every download.
void ChatDiskImageCache::setAuthorization(std::string prefix, TokenProvider tokens) {
    std::lock_guard lock(mutex_);
    authorizedPrefix_ = std::move(prefix);
    tokens_ = std::move(tokens);
}

std::optional<std::string> ChatDiskImageCache::urlAsKey(const std::string& address) {
    // The whole address: the same path on another host, or with another query, is another picture.
    auto normal = normalizedAddress(address);
    if (!normal) return std::nullopt;
    // The key is "img_" and 64 hex digits, so it can serve as a file name whatever the address
    // contains. As all keys have the same length, none is the beginning of another, and the
    // deletions by prefix rely on that.
    return "img_" + pf::crypto::sha256Hex(*normal);
}

std::string ChatDiskImageCache::sizedKey(const std::string& key, std::int64_t size, bool circle) {
    return key + "_sized_" + std::to_string(size) + (circle ? "_circle" : "") + ".png";
}

// Stores or replaces one picture, then evicts until both bounds hold. The size counted is width
// times height times bands: a 1024 by 1024 picture with 4 bands counts 4 MiB, so eight of them
// fill the default 32 MiB and a ninth pushes out the one read longest ago.
void ChatDiskImageCache::putLocked(const std::string& key, const pf::image::Image& image) {
    // The old entry goes through eraseLocked first; overwriting it in place would leave its bytes
    // in memoryBytes_ for good.
    if (auto it = memoryObjects_.find(key); it != memoryObjects_.end()) eraseLocked(it);
    MemoryEntry entry{image, std::size_t(image.width()) * std::size_t(image.height()) * std::size_t(image.bands()),
                      ++reads_};
    memoryBytes_ += entry.bytes;
    memoryObjects_[key] = std::move(entry);
    // The pictures read longest ago go until both bounds hold (the newest always stays).
    while (memoryObjects_.size() > 1 &&
           (memoryObjects_.size() > std::size_t(std::max<std::int64_t>(1, maxSize)) || memoryBytes_ > maxMemoryBytes)) {
        auto oldest = memoryObjects_.begin();
        // A linear search is enough, as the map holds about maxSize entries. The entry just added
        // has the highest lastRead, so it is never the one chosen while another remains.
        for (auto it = memoryObjects_.begin(); it != memoryObjects_.end(); ++it)
            if (it->second.lastRead < oldest->second.lastRead) oldest = it;
        eraseLocked(oldest);
    }
}

// Counts as a read: the entry gets the next value of reads_, which moves it to the end of the
// eviction order.
std::optional<pf::image::Image> ChatDiskImageCache::findLocked(const std::string& key) {
    auto it = memoryObjects_.find(key);
    if (it == memoryObjects_.end()) return std::nullopt;
    it->second.lastRead = ++reads_;
    return it->second.image;
}

// Every removal from memoryObjects_ has to come through here to keep memoryBytes_ equal to the sum
// of the entries. The returned iterator is the next entry, which lets loops erase while they walk.
std::map<std::string, ChatDiskImageCache::MemoryEntry>::iterator ChatDiskImageCache::eraseLocked(
    std::map<std::string, MemoryEntry>::iterator it) {
    memoryBytes_ -= it->second.bytes;
    return memoryObjects_.erase(it);
}

void ChatDiskImageCache::addImageToMemoryCache(const pf::image::Image& image, const std::string& key) {
    pf::logLine("adding to memory for key: " + key);
    if (!image.isValid() || key.empty()) return;
    std::lock_guard lock(mutex_);
    putLocked(key, image);
}

// Writes both levels, memory first, so the picture can be found even when there is no folder or
// the file cannot be written. The folder is pruned only after a successful write, the one moment
// it can have grown.
void ChatDiskImageCache::addImageToCache(const pf::image::Image& image, const std::string& key) {
    pf::logLine("adding for key: " + key);
    if (!image.isValid() || key.empty()) return;
    {
        std::lock_guard lock(mutex_);
        putLocked(key, image);
    }
    if (!cacheFolderPath().empty() && ChatImageUtil::saveImageAsPNG(image, key, cacheFolderPath())) pruneFolder();
}

// Adds up the picture files and, above maxDiskBytes, removes them in order of their write time.
// With files of 30, 20 and 20 MiB, oldest first, the total of 70 exceeds the default 64, and
// removing the first brings it to 40, which ends the loop.
void ChatDiskImageCache::pruneFolder() const {
    struct File {
        std::filesystem::path path;
        std::filesystem::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<File> files;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolderPath(), ec)) {
        std::error_code e;
        // The file of profile sources is neither counted nor removed: losing it would lose the
        // addresses the profile pictures come from.
        if (!entry.is_regular_file(e) || entry.path().filename() == "profile_sources.json") continue;
        File file{entry.path(), entry.last_write_time(e), entry.file_size(e)};
        if (e) continue;
        total += file.size;
        files.push_back(std::move(file));
    }
    if (total <= maxDiskBytes) return;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.written < b.written; });
    // The newest file, just written, stays.
    for (std::size_t i = 0; i + 1 < files.size() && total > maxDiskBytes; ++i) {
        std::error_code rm;
        // A file that could not be removed still counts, so the loop goes on to the next one.
        if (std::filesystem::remove(files[i].path, rm)) total -= files[i].size;
    }
}

std::optional<pf::image::Image> ChatDiskImageCache::getCachedImage(const std::string& key) {
    return getCachedImage(key, 0, false);
}

// Tries the wanted variant in memory, then its file, then derives it from the full picture's file.
// Size 0 means the full picture, and circle then has no effect. File reads and decoding happen
// outside the lock.
std::optional<pf::image::Image> ChatDiskImageCache::getCachedImage(const std::string& key, std::int64_t size,
                                                                   bool circle) {
    if (key.empty()) return std::nullopt;
    std::string lookup = size == 0 ? key : sizedKey(key, size, circle);
    {
        std::lock_guard lock(mutex_);
        if (auto found = findLocked(lookup)) return found;
    }
    if (auto stored = loadImage(lookup)) {
        // Only the memory level is filled. Writing the file again would renew its write time and
        // change its place in the pruning order.
        addImageToMemoryCache(*stored, lookup);
        return stored;
    }
    if (size == 0) return std::nullopt;
    // The sized variant from the full file, shrunk while it is decoded.
    if (cacheFolderPath().empty()) return std::nullopt;
    // The full picture is read from its file even when memory holds it, and it is not put into
    // memory here; only the variant is stored, in both levels.
    auto bytes = pf::readWholeFile(cacheFolderPath() + "/" + key);
    if (!bytes) return std::nullopt;
    auto side = static_cast<double>(size);
    auto scaled = ChatImageUtil::scaledImageFromData(pf::image::Bytes(bytes->begin(), bytes->end()), {side, side});
    if (!scaled) return std::nullopt;
    auto variant = circle ? ChatImageUtil::circleImage(*scaled) : *scaled;
    if (!variant.isValid()) return std::nullopt;
    addImageToCache(variant, lookup);
    return variant;
}

std::shared_ptr<ChatImageDownloadTask> ChatDiskImageCache::getImage(const std::string& address,
                                                                    Completion completion) {
    return getImage(address, 0, false, std::move(completion));
}

// Answers from the cache, joins a running download or starts one. Null is returned in all cases
// but the last, so null does not mean failure: the completion tells the outcome.
std::shared_ptr<ChatImageDownloadTask> ChatDiskImageCache::getImage(const std::string& address, std::int64_t size,
                                                                    bool circle, Completion completion) {
    auto key = urlAsKey(address);
    if (!key) {
        pf::logLine("ERROR - Can't download image, URL is null");
        if (completion) completion(address, std::nullopt);
        return nullptr;
    }
    if (auto cached = getCachedImage(*key, size, circle)) {
        if (completion) completion(address, cached);
        return nullptr;
    }
    std::string from;
    {
        std::lock_guard lock(mutex_);
        // Each waiter keeps its own size and shape, so one download can serve a list row and a
        // full view of the same address.
        if (auto it = tasks_.find(address); it != tasks_.end()) {
            pf::logLine("Image " + address + " already downloading.");
            it->second.waiters.push_back({size, circle, std::move(completion)});
            return nullptr;
        }
        // The entry is made under the same lock as the search above, so two threads asking at once
        // cannot both start a download.
        auto& task = tasks_[address];
        task.waiters.push_back({size, circle, std::move(completion)});
        // The profile's source, when it has one, is recorded in the entry; finished compares it
        // with the source valid at that time.
        from = task.from = sourceOfKeyLocked(*key).value_or(address);
    }
    // Called after the lock is released, because launch and finished both take mutex_.
    launch(address, from);
    return std::make_shared<ChatImageDownloadTask>(ChatImageDownloadTask{address});
}

// Decides whether and with which credentials to fetch; used for the first attempt and again when
// the source has changed meanwhile.
void ChatDiskImageCache::launch(const std::string& address, const std::string& from) {
    // The test is on the address really fetched, so a profile source has to pass it too. A refusal
    // still goes through finished, otherwise the waiters would never be answered and the entry
    // would block later requests for this address.
    if (!pf::http::mayFetchMedia(from)) {
        // A contact's picture elsewhere than the community's storage: the placeholder stays.
        finished(address, urlAsKey(address).value_or(""), false, {});
        return;
    }
    TokenProvider tokens;
    {
        std::lock_guard lock(mutex_);
        // The prefix is compared with from, not with the address asked for: a picture redirected
        // to another place gets no token unless that place begins with the prefix. The provider is
        // copied and called outside the lock.
        if (tokens_ && !authorizedPrefix_.empty() && from.rfind(authorizedPrefix_, 0) == 0) tokens = tokens_;
    }
    pf::logLine("Downloading image. URL: " + from);
    if (tokens) {
        std::weak_ptr<ChatDiskImageCache> weak = weak_from_this();
        // The provider may answer late, so it holds only a weak reference to the cache. With no
        // token the download still starts, without the header.
        tokens([weak, address, from](std::optional<std::string> token) {
            if (auto self = weak.lock()) self->start(address, from, token);
        });
    } else {
        start(address, from, std::nullopt);
    }
}

void ChatDiskImageCache::start(const std::string& address, const std::string& from,
                               const std::optional<std::string>& token) {
    pf::http::Request request(from);
    request.timeout = std::chrono::seconds(60);
    request.maxBodyBytes = kMaxDownloadBytes;
    request.media = true;
    if (token) request.headers.set("Authorization", "Bearer " + *token);
    // The strong reference goes into the response handler and keeps the cache alive until the
    // response has been handled.
    auto self = weak_from_this().lock();
    auto key = urlAsKey(address).value_or("");
    if (!self) {
        // Not shared-owned: nothing can outlive the call, so the download fails at once.
        finished(address, key, false, {});
        return;
    }
    pf::http::Client::shared().send(
        std::move(request),
        [self, address, key](pf::http::Response response) {
            pf::logLine("Image downloaded: " + address);
            if (response.error) pf::logLine("ERRORR: " + address + " > " + response.error->description);
            self->finished(address, key, response.ok(), response.body);
        },
        pf::globalQueue());
}

// Ends a download, whatever its outcome. Under the lock it either takes the waiters and removes
// the entry, or, when the profile's source has changed, keeps both and downloads again. Decoding
// and storing follow on the calling thread, and the completions are then queued on the main queue,
// with nothing as the picture after a failure.
void ChatDiskImageCache::finished(const std::string& address, const std::string& key, bool ok,
                                  const std::vector<std::uint8_t>& body) {
    std::vector<Waiter> waiters;
    std::string newer;
    {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(address); it != tasks_.end()) {
            // The profile got another picture while this one came: its waiters want the new one.
            if (auto source = sourceOfKeyLocked(key).value_or(address); source != it->second.from) {
                // The entry stays in tasks_ with the new source, so requests arriving meanwhile
                // still join it. When the source was removed, the address itself is the new
                // source. This body is dropped even if it arrived intact.
                newer = it->second.from = source;
            } else {
                waiters = std::move(it->second.waiters);
                tasks_.erase(it);
            }
        }
    }
    if (!newer.empty()) {
        std::weak_ptr<ChatDiskImageCache> weak = weak_from_this();
        // Going through the main queue also keeps launch and finished from calling each other
        // directly when the new source is refused.
        pf::mainQueue().async([weak, address, newer] {
            if (auto self = weak.lock()) self->launch(address, newer);
        });
        return;
    }
    // Decoded no larger than the cache keeps it; a picture past the pixel budget or broken is none.
    std::optional<pf::image::Image> full = ok ? pf::image::thumbnail(body, kMaxSide, kMaxSide) : std::nullopt;
    // One result per waiter at the same index; those left unset reach their completions as
    // nothing.
    std::vector<std::optional<pf::image::Image>> results(waiters.size());
    if (full) {
        // Variants of an older picture of this address are stale now.
        deleteObjectsFromMemoryStartingWith(key + "_sized_");
        deleteFilesFromCacheStartingWith(key + "_sized_");
        addImageToCache(*full, key);
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            const auto& w = waiters[i];
            if (w.size == 0) {
                results[i] = full;
                continue;
            }
            std::string lookup = sizedKey(key, w.size, w.circle);
            {
                std::lock_guard lock(mutex_);
                // An earlier waiter in this loop may have made the same variant: of two waiters
                // for size 40 with a circle, the second normally takes the first one's picture
                // from memory.
                results[i] = findLocked(lookup);
            }
            if (results[i]) continue;
            results[i] = variantOf(*full, w.size, w.circle);
            if (results[i]) addImageToCache(*results[i], lookup);
        }
    }
    pf::mainQueue().async([address, waiters = std::move(waiters), results = std::move(results)] {
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            if (waiters[i].completion) waiters[i].completion(address, results[i]);
        }
    });
}

// Reads one file of the cache folder, limited to kMaxSide as downloads are. It does not touch the
// memory level; the caller decides whether to keep the result there.
std::optional<pf::image::Image> ChatDiskImageCache::loadImage(const std::string& fileName) const {
    if (cacheFolderPath().empty()) return std::nullopt;
    auto bytes = pf::readWholeFile(cacheFolderPath() + "/" + fileName);
    if (!bytes) return std::nullopt;
    return pf::image::thumbnail(pf::image::Bytes(bytes->begin(), bytes->end()), kMaxSide, kMaxSide);
}

void ChatDiskImageCache::deleteFileWithName(const std::string& fileName) const {
    if (cacheFolderPath().empty()) return;
    std::string path = cacheFolderPath() + "/" + fileName;
    pf::logLine("Image path: " + path);
    std::error_code ec;
    // A file that does not exist is no error for remove, so deleting twice is harmless and also
    // ends in "Image deleted."
    std::filesystem::remove(path, ec);
    if (ec) pf::logLine("Error removing image to cache path? (" + path + ") - " + ec.message());
    pf::logLine(std::filesystem::exists(path, ec) ? "Error deleting image." : "Image deleted.");
}

// Removes exactly this key from both levels. Variants have keys of their own and stay; the
// deletions by prefix or by profile take those.
void ChatDiskImageCache::deleteImageFromCacheWithKey(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = memoryObjects_.find(key); it != memoryObjects_.end()) eraseLocked(it);
    }
    deleteFileWithName(key);
}

void ChatDiskImageCache::removeCachedImage(const std::string& key, std::int64_t size, bool circle) {
    std::string lookup = size == 0 ? key : sizedKey(key, size, circle);
    pf::logLine("sized_key " + lookup);
    deleteImageFromCacheWithKey(lookup);
}

// Does nothing when the folder is missing, as the iterator then starts at its end. An empty
// partialKey matches every name, the file of profile sources included.
void ChatDiskImageCache::deleteFilesFromCacheStartingWith(const std::string& partialKey) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolderPath(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(partialKey, 0) != 0) continue;
        std::error_code rm;
        std::filesystem::remove(entry.path(), rm);
        if (rm) pf::logLine("Error removing file in cache path? (" + entry.path().string() + ") - " + rm.message());
    }
}

void ChatDiskImageCache::deleteObjectsFromMemoryStartingWith(const std::string& partialKey) {
    std::lock_guard lock(mutex_);
    // The map is sorted, so keys with a common beginning lie side by side: the walk starts at the
    // first possible one and stops at the first that differs.
    for (auto it = memoryObjects_.lower_bound(partialKey);
         it != memoryObjects_.end() && it->first.rfind(partialKey, 0) == 0;) {
        it = eraseLocked(it);
    }
}

// At most two keys, for the photo and the thumbnail; none when info_ yields no usable address. It
// reads only info_ and takes no lock, so it may be called with mutex_ held.
std::vector<std::string> ChatDiskImageCache::profileKeys(const std::string& profileId) const {
    std::vector<std::string> keys;
    for (const auto& address : {profileImageURLOf(info_, profileId), profileThumbImageURLOf(info_, profileId)}) {
        if (!address) continue;
        if (auto key = urlAsKey(*address)) keys.push_back(*key);
    }
    return keys;
}

bool ChatDiskImageCache::ownedByProfile(const std::vector<std::string>& profileKeys, const std::string& key) {
    for (const auto& own : profileKeys) {
        // The variant test includes "_sized_": key K owns "K" and "K_sized_40.png", but not "K2".
        if (key == own || key.rfind(own + "_sized_", 0) == 0) return true;
    }
    return false;
}

void ChatDiskImageCache::deleteFilesFromDiskCacheOfProfile(const std::string& profileId) {
    auto keys = profileKeys(profileId);
    // Without keys nothing can belong to the profile, so the folder is not scanned.
    if (keys.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolderPath(), ec)) {
        if (!ownedByProfile(keys, entry.path().filename().string())) continue;
        std::error_code rm;
        std::filesystem::remove(entry.path(), rm);
        if (rm) pf::logLine("Error removing file in cache path? (" + entry.path().string() + ") - " + rm.message());
    }
}

void ChatDiskImageCache::deleteObjectsFromMemoryCacheOfProfile(const std::string& profileId) {
    auto keys = profileKeys(profileId);
    std::lock_guard lock(mutex_);
    for (auto it = memoryObjects_.begin(); it != memoryObjects_.end();) {
        it = ownedByProfile(keys, it->first) ? eraseLocked(it) : std::next(it);
    }
}

// The old entries go first because addImageToCache replaces only the full pictures; variants of
// the old one would otherwise still be found. The image is stored under both keys, and sized
// requests derive new variants from it.
void ChatDiskImageCache::updateProfile(const std::string& profileId, const pf::image::Image& image) {
    deleteObjectsFromMemoryCacheOfProfile(profileId);
    deleteFilesFromDiskCacheOfProfile(profileId);
    for (const auto& key : profileKeys(profileId)) addImageToCache(image, key);
}

namespace {
constexpr const char* kSourcesFile = "profile_sources.json";
}  // namespace

// Reads the file once per instance, on first need; after that sources_ is what counts.
void ChatDiskImageCache::loadSourcesLocked() {
    if (sourcesLoaded_) return;
    // Set before reading, so a missing or unreadable file is not tried again at each lookup.
    sourcesLoaded_ = true;
    if (cacheFolderPath().empty()) return;
    auto text = pf::readWholeFile(cacheFolderPath() + "/" + kSourcesFile);
    // With exceptions turned off, broken text gives a value that is not an object, and the sources
    // simply start empty.
    auto stored = text ? pf::Json::parse(*text, nullptr, false) : pf::Json();
    if (!stored.is_object()) return;
    for (const auto& [id, address] : stored.items())
        if (address.is_string()) sources_[id] = address.get<std::string>();
}

// Keys are hashes and cannot be turned back into a profile id, so the keys of each known profile
// are computed and compared. The first match is returned.
std::optional<std::string> ChatDiskImageCache::sourceOfKeyLocked(const std::string& key) {
    loadSourcesLocked();
    for (const auto& [id, address] : sources_) {
        for (const auto& own : profileKeys(id))
            if (own == key) return address;
    }
    return std::nullopt;
}

std::optional<std::string> ChatDiskImageCache::profileSource(const std::string& profileId) {
    std::lock_guard lock(mutex_);
    loadSourcesLocked();
    auto it = sources_.find(profileId);
    return it == sources_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The new source is recorded before the old entries are dropped, so a download that ends later
// sees the change in finished and fetches again.
void ChatDiskImageCache::setProfileSource(const std::string& profileId, const std::string& address) {
    if (profileId.empty()) return;
    pf::Json saved = pf::Json::object();
    {
        std::lock_guard lock(mutex_);
        loadSourcesLocked();
        auto it = sources_.find(profileId);
        // Nothing happens when nothing changes: removing a source that is not there, or setting
        // the same one again, neither drops pictures nor posts a notification.
        if (it == sources_.end() ? address.empty() : it->second == address) return;
        if (address.empty())
            sources_.erase(profileId);
        else
            sources_[profileId] = address;
        // The whole map is copied under the lock so that the file can be written without holding
        // it.
        for (const auto& [id, source] : sources_) saved[id] = source;
    }
    pf::logLine("New picture of profile " + profileId + ": " + address);
    deleteObjectsFromMemoryCacheOfProfile(profileId);
    if (!cacheFolderPath().empty()) {
        deleteFilesFromDiskCacheOfProfile(profileId);
        std::error_code ec;
        std::filesystem::create_directories(cacheFolderPath(), ec);
        // The old files go before the new address is written: a stop between the two leaves the
        // old address without pictures, not old pictures under a new address. If writing fails,
        // the new source holds only as long as this instance.
        if (auto e = pf::writeFileAtomically(cacheFolderPath() + "/" + kSourcesFile, saved.dump()))
            pf::logLine("Cannot keep the profile pictures' addresses: " + e->description);
    }
    // Posted last and without the lock, so an observer may ask for the picture at once and no
    // longer meets the dropped entries.
    pf::NotificationCenter::defaultCenter().post(kProfilePictureChanged, this, {{"profileId", profileId}});
}

// Expects the address exactly as it was given to getImage: tasks_ is keyed by that text, not by
// the normalized form.
bool ChatDiskImageCache::isDownloading(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return tasks_.count(address) > 0;
}

std::size_t ChatDiskImageCache::memoryCount() const {
    std::lock_guard lock(mutex_);
    return memoryObjects_.size();
}

// The pixel bytes counted by putLocked, not the size of the PNG files.
std::size_t ChatDiskImageCache::memoryBytes() const {
    std::lock_guard lock(mutex_);
    return memoryBytes_;
}

}  // namespace chat
