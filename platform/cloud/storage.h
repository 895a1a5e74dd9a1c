#pragma once
// The file-storage client: references to paths in a bucket of a back end,
// uploads with progress, metadata, download addresses and deletion.
//
// Completions and task observers run on the main queue. Errors carry the
// domain "FIRStorageErrorDomain": -13010 object not found, -13020 not signed
// in, -13030 back end offline, -13040 cancelled, -13050 invalid path.
// Every request carries the signed-in member's ID token to the back end, whose
// storage rules decide who may put, replace, delete and read each object (and
// so who is handed its download address); with an authentication client and
// nobody signed in, the client refuses with -13020 before sending anything.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/transport.h"
#include "platform/foundation/error.h"

namespace cloud {

class Auth;
class Storage;

inline constexpr const char* kStorageErrorDomain = "FIRStorageErrorDomain";
namespace storage_error {
inline constexpr std::int64_t kUnauthenticated = -13020;
}  // namespace storage_error

struct StorageTaskSnapshot {
    std::int64_t completedUnitCount = 0;
    std::int64_t totalUnitCount = 0;
    std::optional<StorageMetadata> metadata;  // on success
    pf::OptError error;                       // on failure
};

enum class StorageTaskStatus { Progress, Success, Failure };

class StorageUploadTask : public std::enable_shared_from_this<StorageUploadTask> {
public:
    using Handler = std::function<void(const StorageTaskSnapshot&)>;
    using Handle = std::uint64_t;

    // Observers added after the task ended are not called.
    Handle observeStatus(StorageTaskStatus status, Handler handler);
    void removeObserverWithHandle(Handle handle);
    void removeAllObservers();
    // Stops the upload; its completion gets -13040.
    void cancel();
    StorageTaskSnapshot snapshot() const;

private:
    friend class StorageReference;
    struct Entry {
        StorageTaskStatus status;
        Handler handler;
    };
    void report(StorageTaskStatus status, const StorageTaskSnapshot& snapshot);  // main queue

    mutable std::mutex mutex_;
    std::map<Handle, Entry> observers_;
    Handle next_ = 1;
    StorageTaskSnapshot snapshot_;
    bool cancelled_ = false;
    bool ended_ = false;
};

class StorageReference {
public:
    using MetadataCompletion = std::function<void(std::optional<StorageMetadata>, pf::OptError)>;
    using UrlCompletion = std::function<void(std::optional<std::string> url, pf::OptError)>;
    using DataCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>, pf::OptError)>;
    using ErrorCompletion = std::function<void(pf::OptError)>;

    // Segments joined with "/", empty segments dropped ("a//b/" is "a/b").
    StorageReference child(const std::string& path) const;
    StorageReference parent() const;  // the root's parent is the root
    StorageReference root() const;
    const std::string& fullPath() const { return path_; }
    std::string name() const;
    std::string bucket() const;

    // metadata: the content type is taken from it when given.
    std::shared_ptr<StorageUploadTask> putData(std::vector<std::uint8_t> data,
                                               std::optional<StorageMetadata> metadata = std::nullopt,
                                               MetadataCompletion completion = {}) const;
    void downloadURLWithCompletion(UrlCompletion completion) const;
    void metadataWithCompletion(MetadataCompletion completion) const;
    void dataWithMaxSize(std::int64_t maxSize, DataCompletion completion) const;
    void deleteWithCompletion(ErrorCompletion completion) const;

private:
    friend class Storage;
    template <class Value>
    using ReadCompletion = std::function<void(std::optional<Value>, pf::OptError)>;
    template <class Value>
    using ReadSender = std::function<void(StorageTransport&, const std::string& path, const StorageTransport::IdToken&,
                                          ReadCompletion<Value> reply)>;
    // Sends a read with the signed-in member's ID token; its answer, or the
    // refusal before sending, reaches completion on the main queue.
    template <class Value>
    void sendRead(ReadCompletion<Value> completion, ReadSender<Value> send) const;

    StorageReference(std::shared_ptr<Storage> storage, std::string path)
        : storage_(std::move(storage)), path_(std::move(path)) {}
    std::shared_ptr<Storage> storage_;
    std::string path_;
};

class Storage : public std::enable_shared_from_this<Storage> {
public:
    // Upload chunk size: one progress event per chunk.
    static constexpr std::size_t kChunkSize = 256 * 1024;

    static std::shared_ptr<Storage> open(std::shared_ptr<StorageTransport> transport,
                                         std::shared_ptr<Auth> auth = {});
    StorageReference reference();
    StorageReference referenceWithPath(const std::string& path);
    std::string bucket() const;

private:
    friend class StorageReference;
    Storage(std::shared_ptr<StorageTransport> transport, std::shared_ptr<Auth> auth)
        : transport_(std::move(transport)), auth_(std::move(auth)) {}
    // Calls then with the signed-in member's ID token (nothing without an
    // authentication client), or with -13020 when nobody is signed in.
    void withIdToken(std::function<void(StorageTransport::IdToken, pf::OptError)> then) const;
    std::shared_ptr<StorageTransport> transport_;
    std::shared_ptr<Auth> auth_;
};

}  // namespace cloud
