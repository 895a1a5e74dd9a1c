/*
 * Keeps each object as a file named by a hash, with its metadata as a row in SQLite. beginUpload
 * opens a temporary file and gives out an id, appendUpload writes and hashes each chunk, and
 * finishUpload syncs the file and hands it to commit, which renames it into place, writes the row
 * and runs the hooks. abortUpload drops an upload instead, and putObject drives the same steps for
 * server-side bytes. mutex_ guards the database, the upload table and the byte counters; each
 * Upload has its own mutex for its file and hash. Where both are held, the upload's is taken
 * first.
 */
#include "backend/storage_service.h"

#include <cerrno>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/date.h"
#include "platform/foundation/unicode.h"

namespace backend {

namespace {

// Two lower-case digits a byte, the high half first: 0xaf gives "af".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

// The object's file name: 64 hex digits whatever the path's length or slashes, so objects lie side
// by side in one folder. The zero byte keeps bucket "ab" with path "c" apart from bucket "a" with
// path "bc". It is built with a count because the literal "\0" would make an empty string. A
// change here would leave files already stored out of reach.
std::string objectKey(const std::string& bucket, const std::string& path) {
    return pf::crypto::sha256Hex(bucket + std::string(1, '\0') + path);
}

// "a/b/c.jpg" gives "c.jpg"; a path without a slash is returned whole.
std::string lastSegment(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A download token shaped like the hosted service's (a random UUID v4).
std::string newDownloadToken() {
    auto b = pf::crypto::randomBytes(16);
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xb7
    // becomes 0x47, and 0xff becomes 0xbf. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string h = hex(b.data(), b.size());
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// A write or sync that failed for want of room (the disk's, a quota's, a file size limit's), or because
// the disk failed to write.
bool storageNoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO; }

pf::Error storageNoRoomError() {
    return makeStorageError(storage_error::kNoRoom, "No room on the server's disk (full, or failing to write); try again later.");
}

// write may take fewer bytes than it was offered, so the loop goes on from done: of 10 bytes it
// may take 6, then 4. A size of 0 succeeds without a write. On false, part of the data may already
// be in the file, so the caller must not go on with that upload.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads columns by position, so each SELECT that feeds it must list them in this order: bucket,
// path, content_type, size, sha256, download_token, created, updated, uploader. The name is not
// stored but cut from the path.
ObjectMetadata metadataFromRow(const sql::Statement& st) {
    ObjectMetadata m;
    m.bucket = st.text(0);
    m.path = st.text(1);
    m.name = lastSegment(m.path);
    m.contentType = st.text(2);
    m.size = st.integer(3);
    m.sha256 = st.text(4);
    m.downloadToken = st.text(5);
    m.createdMillis = st.integer(6);
    m.updatedMillis = st.integer(7);
    m.uploader = st.text(8);
    return m;
}

}  // namespace

// One upload between beginUpload and its finish or abort. It is held by shared_ptr, so a call that
// has already looked it up can keep using it after another call takes it out of uploads_.
struct StorageService::Upload {
    std::mutex mutex;
    std::string bucket, path, contentType, tempFile, uploader;
    // Negative when the length was not announced; finishUpload then accepts whatever length
    // arrived.
    std::int64_t expected = -1;
    std::int64_t written = 0;
    int fd = -1;
    // Fed chunk by chunk in the order written, so the digest is ready at the end without reading
    // the file again.
    crypto_hash_sha256_state hash{};
    // Once set it stays set: file, hash and written may no longer agree, so later appends get the
    // same error and finishUpload discards the file.
    bool failed = false;
    pf::OptError why;               // of a failed one
    std::int64_t storedAtBegin = 0;  // the uploader's stored bytes when it began
    std::int64_t counted = 0;        // its bytes in inProgress_
    bool client = true;              // a client's, which leaves the disk's share free

    // Closes the file only; the temporary file itself is removed by finishUpload, abortUpload or
    // commit, or by the next open.
    ~Upload() {
        if (fd >= 0) ::close(fd);
    }
};

// A description from the caller is kept; an empty one is filled in by code, with a general text
// for codes not listed.
pf::Error makeStorageError(std::int64_t code, std::string description) {
    if (description.empty()) {
        switch (code) {
            case storage_error::kObjectNotFound: description = "Object does not exist."; break;
            case storage_error::kBucketNotFound: description = "Bucket does not exist."; break;
            case storage_error::kQuotaExceeded: description = "Quota for the bucket has been exceeded."; break;
            case storage_error::kUnauthenticated: description = "User is not authenticated."; break;
            case storage_error::kUnauthorized: description = "User does not have permission to access the object."; break;
            case storage_error::kRetryLimitExceeded: description = "Max retry time for operation exceeded."; break;
            case storage_error::kCancelled: description = "User cancelled the operation."; break;
            case storage_error::kInvalidArgument: description = "Invalid argument."; break;
            default: description = "An unknown error occurred."; break;
        }
    }
    return pf::Error{kStorageErrorDomain, code, std::move(description)};
}

// Returns nothing for a good path, otherwise the first reason found. The limit of 1024 counts
// bytes, not characters.
pf::OptError validateObjectPath(std::string_view path) {
    auto bad = [](const char* why) { return makeStorageError(storage_error::kInvalidArgument, why); };
    if (path.empty()) return bad("The object path is empty.");
    if (path.size() > 1024) return bad("The object path is too long.");
    // Read as unsigned char, because with a signed char the bytes of non-ASCII text would be
    // negative and count as below 0x20.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return bad("The object path holds a control character.");
    }
    if (!pf::unicode::isValidUtf8(path)) return bad("The object path is not UTF-8 text.");
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the last round starts at 2, the
    // size, and finds an empty segment. For "a" the start moves to 2, past the size of 1, and the
    // loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty()) return bad("The object path has an empty segment.");
        if (segment == "." || segment == "..") return bad("The object path has a relative segment.");
        start = end + 1;
    }
    return std::nullopt;
}

std::unique_ptr<StorageService> StorageService::open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                     std::string* errorText) {
    // sodium_init gives 1 when the library was already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return nullptr;
    std::unique_ptr<StorageService> service(new StorageService());
    service->objectsDir_ = folder + "/storage/objects";
    service->uploadsDir_ = folder + "/storage/uploads";
    if (!pf::makePrivateFolder(folder + "/storage") || !pf::makePrivateFolder(service->objectsDir_) ||
        !pf::makePrivateFolder(service->uploadsDir_)) {
        if (errorText) *errorText = "cannot create the storage folders";
        return nullptr;
    }
    // Uploads that a previous run left unfinished can never be finished.
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(service->uploadsDir_, ec)) {
        std::filesystem::remove(entry.path(), ec);
    }
    service->db_ = sql::Database::open(folder + "/storage.sqlite", errorText);
    if (!service->db_ || !service->migrate()) return nullptr;
    constexpr std::int64_t kDefaultBytesPerMember = std::int64_t{1024} * 1024 * 1024;
    constexpr std::int64_t kDefaultFreeDiskPercent = 10;
    constexpr std::int64_t kDefaultFreeDiskMaxBytes = std::int64_t{1024} * 1024 * 1024;
    pf::Json section = settings->ensureSection(
        "storage", {{"bucket", "pendrake-demo.appspot.com"},
                    {"max_object_bytes", std::int64_t{100} * 1024 * 1024},
                    {"max_bytes_per_member", kDefaultBytesPerMember},
                    {"min_free_disk_percent", kDefaultFreeDiskPercent},
                    {"min_free_disk_max_bytes", kDefaultFreeDiskMaxBytes}});
    // Each value falls back to the same default when its key is absent from the section.
    service->defaultBucket_ = section.value("bucket", std::string("pendrake-demo.appspot.com"));
    service->maxObjectBytes_ = section.value("max_object_bytes", std::int64_t{100} * 1024 * 1024);
    service->maxBytesPerMember_ = section.value("max_bytes_per_member", kDefaultBytesPerMember);
    // Zero or less does not mean "no limit" here: it brings the default quota back.
    if (service->maxBytesPerMember_ <= 0) service->maxBytesPerMember_ = kDefaultBytesPerMember;
    // 0 switches the free-disk check off, and the cap of 90 leaves uploads some room whatever the
    // setting says.
    service->freeDiskPercent_ =
        std::clamp<std::int64_t>(section.value("min_free_disk_percent", kDefaultFreeDiskPercent), 0, 90);
    // 0 means no upper bound in bytes, so the percentage alone applies.
    service->freeDiskMaxBytes_ = std::max<std::int64_t>(section.value("min_free_disk_max_bytes", kDefaultFreeDiskMaxBytes), 0);
    return service;
}

StorageService::~StorageService() = default;

bool StorageService::migrate() {
    // Each step and its version bump in one transaction, from the file's version on.
    int version = db_->userVersion();
    auto step = [&](int to, const char* sql) {
        // version is read once, before the steps: a file at version 1 skips the first step and
        // runs the second, and a new file at 0 runs both. The steps must therefore stay in rising
        // order, and a schema change needs a new step, since files already past a step do not run
        // it again.
        if (version >= to) return true;
        // SQLite rolls back table changes and the user version together, so a failed step leaves
        // the file at its former version and is tried again at the next open.
        bool ok = db_->exec("BEGIN") && db_->exec(sql) && db_->setUserVersion(to) && db_->exec("COMMIT");
        if (!ok) db_->exec("ROLLBACK");
        return ok;
    };
    return step(1,
                "CREATE TABLE IF NOT EXISTS objects ("
                " bucket TEXT NOT NULL, path TEXT NOT NULL, content_type TEXT NOT NULL,"
                " size INTEGER NOT NULL, sha256 TEXT NOT NULL, download_token TEXT NOT NULL,"
                " created INTEGER NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY(bucket, path))") &&
           // Objects stored before uploaders were kept count as the server side's.
           step(2, "ALTER TABLE objects ADD COLUMN uploader TEXT NOT NULL DEFAULT ''");
}

Result<std::string> StorageService::beginUpload(const std::string& bucket, const std::string& path,
                                                const std::string& contentType, std::int64_t expectedSize,
                                                const std::string& uploader) {
    // Callers of this overload count as clients, so the disk's free share is held against them;
    // putObject passes false instead.
    return beginUpload(bucket, path, contentType, expectedSize, uploader, true);
}

// Makes the checks that need no data, then creates the temporary file. The announced size is only
// tested here, not reserved: appendUpload counts the real bytes and tests the limits again.
Result<std::string> StorageService::beginUpload(const std::string& bucket, const std::string& path,
                                                const std::string& contentType, std::int64_t expectedSize,
                                                const std::string& uploader, bool client) {
    if (!hasBucket(bucket)) return Result<std::string>::fail(makeStorageError(storage_error::kBucketNotFound));
    if (auto err = validateObjectPath(path)) return Result<std::string>::fail(*err);
    // Served back as the Content-Type header.
    if (contentType.size() > 255 ||
        std::any_of(contentType.begin(), contentType.end(), [](unsigned char c) { return c < 0x20 || c > 0x7e; }))
        return Result<std::string>::fail(makeStorageError(storage_error::kInvalidArgument));
    if (expectedSize > maxObjectBytes_) return Result<std::string>::fail(makeStorageError(storage_error::kQuotaExceeded));
    auto upload = std::make_shared<Upload>();
    upload->bucket = bucket;
    upload->path = path;
    // An empty type becomes the generic binary one, so that the stored row has a type to serve.
    upload->contentType = contentType.empty() ? "application/octet-stream" : contentType;
    upload->expected = expectedSize;
    upload->uploader = uploader;
    upload->client = client;
    std::string id = pf::crypto::randomAlphanumeric(32);
    upload->tempFile = uploadsDir_ + "/" + id;
    std::unique_lock lock(mutex_);
    // An unknown size counts as 0, which still refuses the upload when the disk is already below
    // its share.
    if (client)
        if (auto refused = diskShareRefusalLocked(std::max<std::int64_t>(expectedSize, 0)))
            return Result<std::string>::fail(std::move(*refused));
    if (!uploader.empty()) {
        // Leaves out the object at this same path, since the new one replaces it: a member with a
        // full quota can still swap a file for one of equal size.
        upload->storedAtBegin = storedBytesLocked(uploader, bucket, path);
        auto under = inProgress_.find(uploader);
        std::int64_t inProgress = under == inProgress_.end() ? 0 : under->second;
        // With a quota of 1000, 600 stored and 300 in progress, an announced 100 just fits and 101
        // is refused.
        if (upload->storedAtBegin + inProgress + std::max<std::int64_t>(expectedSize, 0) > maxBytesPerMember_)
            return Result<std::string>::fail(quotaExceeded());
    }
    // The file is opened without the lock so that slow disk work does not hold up other calls.
    // Nobody else can reach the upload yet, as its id enters uploads_ only afterwards.
    lock.unlock();
    upload->fd = ::open(upload->tempFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (upload->fd < 0)
        return Result<std::string>::fail(storageNoRoom(errno) ? storageNoRoomError() : makeStorageError(storage_error::kUnknown));
    crypto_hash_sha256_init(&upload->hash);
    lock.lock();
    uploads_[id] = std::move(upload);
    return Result<std::string>::ok(id);
}

// Chunks of one upload run one at a time under its own mutex, while mutex_ is taken only briefly
// for the counters, so different uploads can write at once.
pf::OptError StorageService::appendUpload(const std::string& uploadId, const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(uploadId);
        if (it == uploads_.end()) return makeStorageError(storage_error::kInvalidArgument, "Unknown upload.");
        upload = it->second;
    }
    std::lock_guard lock(upload->mutex);
    if (upload->failed) return upload->why ? *upload->why : makeStorageError(storage_error::kUnknown);
    auto fail = [&](pf::Error why) {
        upload->failed = true;
        upload->why = why;
        return why;
    };
    // Tested on what really arrives, because the announced size may be unknown or too small.
    if (upload->written + static_cast<std::int64_t>(size) > maxObjectBytes_)
        return fail(makeStorageError(storage_error::kQuotaExceeded));
    const auto bytes = static_cast<std::int64_t>(size);
    {
        std::lock_guard counting(mutex_);
        // The disk's share kept free holds whatever the number of members, each within her quota.
        if (upload->client)
            if (auto refused = diskShareRefusalLocked(bytes)) return fail(std::move(*refused));
        if (!upload->uploader.empty()) {
            // Counted before it is written: a member's uploads at once do not pass her quota together.
            std::int64_t& mine = inProgress_[upload->uploader];
            // mine covers the member's running uploads, this one included. With a quota of 1000,
            // 600 stored and 350 in progress, a chunk of 50 fits and one of 51 fails the upload.
            if (upload->storedAtBegin + mine + bytes > maxBytesPerMember_) return fail(quotaExceeded());
            mine += bytes;
            // Remembers this upload's part of the shared counter, so that releaseLocked can take
            // back exactly that much. Bytes of a failed write stay counted until the upload is
            // finished or aborted.
            upload->counted += bytes;
        }
        // Added for server-side writes too: the disk may not show these bytes as used yet, and
        // diskShareRefusalLocked subtracts them so that chunks written at once do not claim the
        // same room.
        writing_ += bytes;
    }
    bool written = writeAll(upload->fd, data, size);
    // Saved at once, since later calls may overwrite errno.
    int writeError = errno;
    {
        std::lock_guard counting(mutex_);
        writing_ -= bytes;
    }
    if (!written)
        return fail(storageNoRoom(writeError) ? storageNoRoomError()
                                              : makeStorageError(storage_error::kUnknown, "Cannot write the object."));
    crypto_hash_sha256_update(&upload->hash, data, size);
    upload->written += static_cast<std::int64_t>(size);
    return std::nullopt;
}

// Ends the upload whether it succeeds or not. The id leaves uploads_ first, so a second finish, an
// abort or a new append with it finds no upload.
Result<ObjectMetadata> StorageService::finishUpload(const std::string& uploadId) {
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(uploadId);
        if (it == uploads_.end()) {
            return Result<ObjectMetadata>::fail(makeStorageError(storage_error::kInvalidArgument, "Unknown upload."));
        }
        upload = it->second;
        uploads_.erase(it);
    }
    std::unique_lock lock(upload->mutex);
    // The bytes must reach the disk before commit records the object; otherwise a power cut could
    // leave a row whose file is incomplete.
    bool synced = !upload->failed && ::fsync(upload->fd) == 0;
    // Worked out before close, which may change errno.
    bool full = !upload->failed && !synced && storageNoRoom(errno);
    ::close(upload->fd);
    upload->fd = -1;
    // An announced 10 bytes with 8 written ends here as "The upload ended early.", though the sync
    // itself went well.
    if (!synced || (upload->expected >= 0 && upload->written != upload->expected)) {
        ::unlink(upload->tempFile.c_str());
        {
            std::lock_guard counting(mutex_);
            releaseLocked(*upload);
        }
        // The first failure, kept by appendUpload, tells more than the general errors below, so it
        // goes first.
        if (upload->why) return Result<ObjectMetadata>::fail(*upload->why);
        if (full) return Result<ObjectMetadata>::fail(storageNoRoomError());
        return Result<ObjectMetadata>::fail(
            makeStorageError(storage_error::kUnknown, synced ? "The upload ended early." : "Cannot write the object."));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&upload->hash, digest);
    return commit(*upload, hex(digest, sizeof digest));
}

// An unknown id is ignored, so aborting twice, or after a finish, does nothing. Waiting for the
// upload's mutex lets a running append end before the file is closed.
void StorageService::abortUpload(const std::string& uploadId) {
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(uploadId);
        if (it == uploads_.end()) return;
        upload = it->second;
        uploads_.erase(it);
    }
    std::lock_guard lock(upload->mutex);
    if (upload->fd >= 0) ::close(upload->fd);
    upload->fd = -1;
    ::unlink(upload->tempFile.c_str());
    std::lock_guard counting(mutex_);
    releaseLocked(*upload);
}

// Takes the upload's bytes off its member's running total; the caller holds mutex_. With a total
// of 500 and 200 counted, 300 stays; at 0 the entry goes, so the map does not keep members with
// nothing in progress. Uploads without an uploader have nothing counted and return at once.
void StorageService::releaseLocked(Upload& upload) {
    if (upload.counted == 0) return;
    auto it = inProgress_.find(upload.uploader);
    if (it != inProgress_.end() && (it->second -= upload.counted) <= 0) inProgress_.erase(it);
    // Makes a second call for the same upload harmless.
    upload.counted = 0;
}

// The sum runs over all buckets, leaving out the one object that is about to be replaced. COALESCE
// turns the NULL sum of no rows into 0. The caller holds mutex_.
std::int64_t StorageService::storedBytesLocked(const std::string& uploader, const std::string& bucket,
                                               const std::string& path) const {
    auto st = db_->prepare("SELECT COALESCE(SUM(size), 0) FROM objects WHERE uploader = ? AND NOT (bucket = ? AND path = ?)");
    st.bind(1, uploader).bind(2, bucket).bind(3, path);
    return st.step() ? st.integer(0) : 0;
}

namespace {
// (Blocks on a disk of many terabytes times their size stay far within 64 bits.)
std::int64_t diskBytes(const struct statvfs& disk) {
    // f_blocks is counted in units of f_frsize, not of f_bsize.
    return static_cast<std::int64_t>(disk.f_blocks) * static_cast<std::int64_t>(disk.f_frsize);
}
}  // namespace

// With 10 percent and a cap of 1 GiB, a disk of 5,000,000,000 bytes keeps 500,000,000, while one
// of 100,000,000,000 keeps the cap, 1,073,741,824, instead of 10,000,000,000. Dividing before
// multiplying keeps the product small.
std::int64_t StorageService::keptBytes(std::int64_t diskSize) const {
    // A share of a large disk would hold far more than any need idle, and refuse every upload on a disk
    // that is merely mostly used.
    const std::int64_t share = diskSize / 100 * freeDiskPercent_;
    return freeDiskMaxBytes_ > 0 ? std::min(share, freeDiskMaxBytes_) : share;
}

// Returns an error when writing bytes more would eat into the kept share, otherwise nothing. The
// caller holds mutex_, because writing_ is read here. With the share at 0, or when statvfs fails,
// no upload is refused on this ground.
std::optional<pf::Error> StorageService::diskShareRefusalLocked(std::int64_t bytes) const {
    struct statvfs disk {};
    if (freeDiskPercent_ <= 0 || ::statvfs(objectsDir_.c_str(), &disk) != 0) return std::nullopt;
    // f_bavail is the room open to ordinary processes, without the blocks reserved for root.
    const std::int64_t free =
        static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize) - writing_;
    const std::int64_t size = diskBytes(disk);
    if (free - bytes >= keptBytes(size)) return std::nullopt;
    std::string kept = std::to_string(freeDiskPercent_) + "%";
    // Names the byte cap when that is the limit in force, as the percentage would then overstate
    // what is kept.
    if (keptBytes(size) < size / 100 * freeDiskPercent_) kept = std::to_string(keptBytes(size)) + " bytes";
    return makeStorageError(storage_error::kNoRoom,
                            "The server keeps " + kept + " of its disk free: no room for this upload; try again later.");
}

pf::Error StorageService::quotaExceeded() const {
    return makeStorageError(storage_error::kQuotaExceeded, "The member's storage quota (" +
                                                               std::to_string(maxBytesPerMember_) +
                                                               " bytes) has no room for this upload.");
}

// Turns a finished temporary file into the stored object. finishUpload calls it with the upload's
// mutex held and the file already synced and closed.
Result<ObjectMetadata> StorageService::commit(Upload& upload, const std::string& digest) {
    const std::string& bucket = upload.bucket;
    const std::string& path = upload.path;
    ObjectMetadata meta;
    std::vector<FinalizeHook> hooks;
    {
        std::lock_guard lock(mutex_);
        // Comes before the quota test: from here on the bytes count as stored, no longer as in
        // progress.
        releaseLocked(upload);
        // Checked again on what is stored now: the member's other uploads may have finished meanwhile.
        if (!upload.uploader.empty() &&
            storedBytesLocked(upload.uploader, bucket, path) + upload.written > maxBytesPerMember_) {
            ::unlink(upload.tempFile.c_str());
            return Result<ObjectMetadata>::fail(quotaExceeded());
        }
        std::string target = objectsDir_ + "/" + objectKey(bucket, path);
        // Both folders lie under the same storage folder, and on one file system rename replaces
        // an older object in a single step, so the object's name never points to a half-written
        // file.
        if (::rename(upload.tempFile.c_str(), target.c_str()) != 0) {
            bool full = storageNoRoom(errno);
            ::unlink(upload.tempFile.c_str());
            return Result<ObjectMetadata>::fail(
                full ? storageNoRoomError() : makeStorageError(storage_error::kUnknown, "Cannot store the object."));
        }
        std::int64_t now = pf::now().millis;
        // created is missing from the update list, so a replaced object keeps its first creation
        // time. The download token is replaced, so addresses handed out for the former object no
        // longer match.
        auto st = db_->prepare(
            "INSERT INTO objects(bucket, path, content_type, size, sha256, download_token, created, updated, uploader)"
            " VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(bucket, path) DO UPDATE SET content_type = excluded.content_type,"
            " size = excluded.size, sha256 = excluded.sha256, download_token = excluded.download_token,"
            " updated = excluded.updated, uploader = excluded.uploader");
        std::string token = newDownloadToken();
        st.bind(1, bucket).bind(2, path).bind(3, upload.contentType).bind(4, upload.written).bind(5, digest);
        st.bind(6, token).bind(7, now).bind(8, now).bind(9, upload.uploader);
        st.step();
        if (st.isFull()) return Result<ObjectMetadata>::fail(storageNoRoomError());
        if (!st.ok()) return Result<ObjectMetadata>::fail(makeStorageError(storage_error::kUnknown));
        // Read back instead of filled in from the upload, because for a replaced object the
        // creation time is the older one in the row.
        auto read = db_->prepare(
            "SELECT bucket, path, content_type, size, sha256, download_token, created, updated, uploader FROM objects"
            " WHERE bucket = ? AND path = ?");
        read.bind(1, bucket).bind(2, path);
        if (!read.step()) return Result<ObjectMetadata>::fail(makeStorageError(storage_error::kUnknown));
        meta = metadataFromRow(read);
        // Copied so that the hooks can run after mutex_ is released: a hook may then call methods
        // that take mutex_, such as metadata or putObject.
        hooks = hooks_;
    }
    for (auto& hook : hooks) hook(meta);
    return Result<ObjectMetadata>::ok(meta);
}

// Passes no uploader and client = false, so neither a member's quota nor the disk's free share
// applies; the object size limit still does. Empty bytes store an object of size 0.
Result<ObjectMetadata> StorageService::putObject(const std::string& bucket, const std::string& path,
                                                 const std::vector<std::uint8_t>& bytes,
                                                 const std::string& contentType) {
    auto id = beginUpload(bucket, path, contentType, static_cast<std::int64_t>(bytes.size()), {}, false);
    if (!id) return Result<ObjectMetadata>::fail(*id.error);
    // A failed append leaves the upload registered with its temporary file, so it must be aborted
    // here. finishUpload needs no such step, as it clears up after itself.
    if (auto err = appendUpload(*id, bytes.data(), bytes.size())) {
        abortUpload(*id);
        return Result<ObjectMetadata>::fail(*err);
    }
    return finishUpload(*id);
}

// A missing object is an error, kObjectNotFound, not an empty result.
Result<ObjectMetadata> StorageService::metadata(const std::string& bucket, const std::string& path) const {
    if (!hasBucket(bucket)) return Result<ObjectMetadata>::fail(makeStorageError(storage_error::kBucketNotFound));
    if (auto err = validateObjectPath(path)) return Result<ObjectMetadata>::fail(*err);
    std::lock_guard lock(mutex_);
    auto st = db_->prepare(
        "SELECT bucket, path, content_type, size, sha256, download_token, created, updated, uploader FROM objects"
        " WHERE bucket = ? AND path = ?");
    st.bind(1, bucket).bind(2, path);
    if (!st.step()) return Result<ObjectMetadata>::fail(makeStorageError(storage_error::kObjectNotFound));
    return Result<ObjectMetadata>::ok(metadataFromRow(st));
}

// Loads the whole object into memory, so maxSize bounds the allocation; an object of exactly
// maxSize is still read.
Result<std::vector<std::uint8_t>> StorageService::readObject(const std::string& bucket, const std::string& path,
                                                             std::int64_t maxSize) const {
    auto meta = metadata(bucket, path);
    if (!meta) return Result<std::vector<std::uint8_t>>::fail(*meta.error);
    if (meta->size > maxSize) {
        return Result<std::vector<std::uint8_t>>::fail(
            makeStorageError(storage_error::kInvalidArgument, "The object is larger than the maximum size."));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(meta->size));
    std::FILE* f = std::fopen(objectFile(bucket, path).c_str(), "rb");
    if (!f) return Result<std::vector<std::uint8_t>>::fail(makeStorageError(storage_error::kObjectNotFound));
    // An empty vector's data() may be null, so fread is skipped for it.
    std::size_t n = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // A file shorter than its row says is an error, not a shorter result.
    if (n != bytes.size()) return Result<std::vector<std::uint8_t>>::fail(makeStorageError(storage_error::kUnknown));
    return Result<std::vector<std::uint8_t>>::ok(std::move(bytes));
}

// The row goes first and decides the answer. The file is then unlinked without a check: one left
// behind has no row to find it by, and a later upload to the same path renames over it.
pf::OptError StorageService::deleteObject(const std::string& bucket, const std::string& path) {
    if (!hasBucket(bucket)) return makeStorageError(storage_error::kBucketNotFound);
    if (auto err = validateObjectPath(path)) return err;
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("DELETE FROM objects WHERE bucket = ? AND path = ?");
    st.bind(1, bucket).bind(2, path);
    st.step();
    if (!st.ok()) return makeStorageError(storage_error::kUnknown);
    // changes() speaks of the last statement on this connection, so it must be read before mutex_
    // is released.
    if (db_->changes() == 0) return makeStorageError(storage_error::kObjectNotFound);
    ::unlink((objectsDir_ + "/" + objectKey(bucket, path)).c_str());
    return std::nullopt;
}

// Covers every bucket, sorted by bucket and then path; no objects give an empty list.
std::vector<ObjectMetadata> StorageService::listObjects() const {
    std::lock_guard lock(mutex_);
    std::vector<ObjectMetadata> out;
    auto st = db_->prepare(
        "SELECT bucket, path, content_type, size, sha256, download_token, created, updated, uploader FROM objects"
        " ORDER BY bucket, path");
    while (st.step()) out.push_back(metadataFromRow(st));
    return out;
}

// Only works out the file's place; the file need not exist, so callers look up the metadata first.
std::string StorageService::objectFile(const std::string& bucket, const std::string& path) const {
    return objectsDir_ + "/" + objectKey(bucket, path);
}

// commit copies the list under the same lock, so a hook added while an object is being committed
// may first run for the next one. Hooks run in the order added.
void StorageService::addFinalizeHook(FinalizeHook hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

}  // namespace backend
