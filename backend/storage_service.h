#pragma once
// Stored files of the embedded back end: objects addressed by bucket and path.
//
// Object bytes live under <data folder>/storage/objects, named by a digest of
// bucket and path (a user path never becomes a file-system path); metadata and
// download tokens live in <data folder>/storage.sqlite. Uploads are resumable
// sessions (begin, append chunks, finish) so clients can report progress; a
// finished object replaces the old one atomically and gets a new download token.
// What a member's uploads store (and are storing) counts against a quota per
// member, the "storage" settings' max_bytes_per_member: an upload past it is
// refused as kQuotaExceeded. One that finds the disk full is kNoRoom, and so is a
// client's that would leave less of the disk free than the "storage" settings'
// min_free_disk_percent, at most min_free_disk_max_bytes (the server's own puts may use that share).
//
// Errors carry the domain "FIRStorageErrorDomain" and the service's codes.
// Thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/account_result.h"
#include "backend/account_settings.h"
#include "backend/account_sqlite.h"
#include "platform/foundation/error.h"

namespace backend {

inline constexpr const char* kStorageErrorDomain = "FIRStorageErrorDomain";

namespace storage_error {
inline constexpr std::int64_t kUnknown = -13000;
inline constexpr std::int64_t kObjectNotFound = -13010;
inline constexpr std::int64_t kBucketNotFound = -13011;
inline constexpr std::int64_t kQuotaExceeded = -13013;
inline constexpr std::int64_t kUnauthenticated = -13020;
inline constexpr std::int64_t kUnauthorized = -13021;
inline constexpr std::int64_t kRetryLimitExceeded = -13030;
inline constexpr std::int64_t kCancelled = -13040;
inline constexpr std::int64_t kInvalidArgument = -13050;
// Not one of the hosted service's: the server's disk has no room left (the served back end answers 503).
inline constexpr std::int64_t kNoRoom = -13900;
}  // namespace storage_error

pf::Error makeStorageError(std::int64_t code, std::string description = {});

struct ObjectMetadata {
    std::string bucket;
    std::string path;  // full path inside the bucket, e.g. "demo/users/u1/details/image/x.jpg"
    std::string name;  // last segment
    std::string contentType;
    std::int64_t size = 0;
    std::string sha256;  // hex digest of the bytes
    std::string downloadToken;
    std::int64_t createdMillis = 0;
    std::int64_t updatedMillis = 0;
    // The uid of the member whose upload stored it; empty when the server side put it.
    std::string uploader;
};

// Nothing for a valid object path: not empty, at most 1024 bytes, no empty
// segment, no "." or ".." segment, no control character, valid UTF-8 bytes only
// above 0x7f being left as they are.
pf::OptError validateObjectPath(std::string_view path);

class StorageService {
public:
    static std::unique_ptr<StorageService> open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                std::string* errorText = nullptr);
    ~StorageService();

    const std::string& defaultBucket() const { return defaultBucket_; }
    bool hasBucket(const std::string& bucket) const { return bucket == defaultBucket_; }

    // Resumable upload. expectedSize < 0: unknown. uploader: the member whose upload it is (empty for the
    // server side), kept with the object for the storage rules.
    Result<std::string> beginUpload(const std::string& bucket, const std::string& path, const std::string& contentType,
                                    std::int64_t expectedSize, const std::string& uploader = {});
    pf::OptError appendUpload(const std::string& uploadId, const std::uint8_t* data, std::size_t size);
    Result<ObjectMetadata> finishUpload(const std::string& uploadId);
    void abortUpload(const std::string& uploadId);

    // One-shot put (demo data, functions).
    Result<ObjectMetadata> putObject(const std::string& bucket, const std::string& path,
                                     const std::vector<std::uint8_t>& bytes, const std::string& contentType);
    Result<ObjectMetadata> metadata(const std::string& bucket, const std::string& path) const;
    Result<std::vector<std::uint8_t>> readObject(const std::string& bucket, const std::string& path,
                                                 std::int64_t maxSize) const;
    pf::OptError deleteObject(const std::string& bucket, const std::string& path);
    std::vector<ObjectMetadata> listObjects() const;

    // The file holding an object's bytes (for streaming by the HTTP server).
    std::string objectFile(const std::string& bucket, const std::string& path) const;

    // Called after each finished upload or put, on the uploading thread.
    using FinalizeHook = std::function<void(const ObjectMetadata&)>;
    void addFinalizeHook(FinalizeHook hook);

private:
    struct Upload;
    StorageService() = default;
    bool migrate();
    // client: a client's upload, which leaves the disk's share free.
    Result<std::string> beginUpload(const std::string& bucket, const std::string& path, const std::string& contentType,
                                    std::int64_t expectedSize, const std::string& uploader, bool client);
    Result<ObjectMetadata> commit(Upload& upload, const std::string& digest);
    // The refusal when `bytes` more, beside the writes under way, would not leave the disk's share free (the
    // disk asked once for both).
    std::optional<pf::Error> diskShareRefusalLocked(std::int64_t bytes) const;
    // Of a disk of diskSize bytes, what members' uploads leave free.
    std::int64_t keptBytes(std::int64_t diskSize) const;
    // Bytes of the objects a member's uploads stored, but the one at bucket/path (which an upload replaces).
    std::int64_t storedBytesLocked(const std::string& uploader, const std::string& bucket,
                                   const std::string& path) const;
    // An upload's bytes no longer count as in progress.
    void releaseLocked(Upload& upload);
    pf::Error quotaExceeded() const;

    mutable std::mutex mutex_;
    std::unique_ptr<sql::Database> db_;
    std::string objectsDir_;
    std::string uploadsDir_;
    std::string defaultBucket_;
    std::int64_t maxObjectBytes_ = 0;
    std::int64_t maxBytesPerMember_ = 0;
    std::int64_t freeDiskPercent_ = 0;
    std::int64_t freeDiskMaxBytes_ = 0;  // 0: the share uncapped
    std::int64_t writing_ = 0;  // bytes of uploads being written now
    std::map<std::string, std::int64_t> inProgress_;  // bytes of uploads under way, per member
    std::map<std::string, std::shared_ptr<Upload>> uploads_;
    std::vector<FinalizeHook> hooks_;
};

}  // namespace backend
