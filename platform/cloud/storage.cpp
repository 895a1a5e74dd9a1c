#include "platform/cloud/storage.h"

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"

namespace cloud {

namespace {

using backend::makeStorageError;
namespace code = backend::storage_error;

std::string normalise(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += '/';
            out.append(path, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

StorageMetadata toClient(const backend::ObjectMetadata& m) {
    return StorageMetadata{m.bucket, m.path, m.name, m.contentType, m.size, m.createdMillis, m.updatedMillis};
}

template <class F>
void onMain(F f) {
    pf::mainQueue().async(std::move(f));
}

}  // namespace

// ---- task ----

StorageUploadTask::Handle StorageUploadTask::observeStatus(StorageTaskStatus status, Handler handler) {
    std::lock_guard lock(mutex_);
    Handle h = next_++;
    if (!ended_) observers_[h] = Entry{status, std::move(handler)};
    return h;
}

void StorageUploadTask::removeObserverWithHandle(Handle handle) {
    std::lock_guard lock(mutex_);
    observers_.erase(handle);
}

void StorageUploadTask::removeAllObservers() {
    std::lock_guard lock(mutex_);
    observers_.clear();
}

void StorageUploadTask::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

StorageTaskSnapshot StorageUploadTask::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void StorageUploadTask::emit(StorageTaskStatus status, const StorageTaskSnapshot& snapshot) {
    std::vector<std::pair<Handle, Handler>> targets;
    {
        std::lock_guard lock(mutex_);
        snapshot_ = snapshot;
        for (auto& [h, e] : observers_) {
            if (e.status == status) targets.emplace_back(h, e.handler);
        }
        if (status != StorageTaskStatus::Progress) ended_ = true;
    }
    for (auto& [h, handler] : targets) {
        bool still = false;
        {
            std::lock_guard lock(mutex_);
            still = observers_.count(h) > 0;
        }
        if (still) handler(snapshot);
    }
    if (status != StorageTaskStatus::Progress) {
        std::lock_guard lock(mutex_);
        observers_.clear();
    }
}

// ---- storage ----

std::shared_ptr<Storage> Storage::open(std::shared_ptr<backend::Backend> backend, std::shared_ptr<Auth> auth) {
    return std::shared_ptr<Storage>(new Storage(std::move(backend), std::move(auth)));
}

StorageReference Storage::reference() { return StorageReference(shared_from_this(), ""); }

StorageReference Storage::referenceWithPath(const std::string& path) { return reference().child(path); }

std::string Storage::bucket() const { return backend_->services().storage().defaultBucket(); }

pf::OptError Storage::checkWrite() const {
    if (!backend_->isOnline()) return makeStorageError(code::kRetryLimitExceeded);
    if (auth_ && !auth_->currentUser()) return makeStorageError(code::kUnauthenticated);
    return std::nullopt;
}

// ---- reference ----

StorageReference StorageReference::child(const std::string& path) const {
    std::string joined = normalise(path_.empty() ? path : path_ + "/" + path);
    return StorageReference(storage_, joined);
}

StorageReference StorageReference::parent() const {
    auto slash = path_.rfind('/');
    return StorageReference(storage_, slash == std::string::npos ? "" : path_.substr(0, slash));
}

StorageReference StorageReference::root() const { return StorageReference(storage_, ""); }

std::string StorageReference::name() const {
    auto slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string StorageReference::bucket() const { return storage_->bucket(); }

std::shared_ptr<StorageUploadTask> StorageReference::putData(std::vector<std::uint8_t> data,
                                                             std::optional<StorageMetadata> metadata,
                                                             MetadataCompletion completion) const {
    auto task = std::make_shared<StorageUploadTask>();
    auto total = static_cast<std::int64_t>(data.size());
    auto fail = [task, completion, total](pf::Error error, std::int64_t done) {
        onMain([task, completion, error, total, done] {
            StorageTaskSnapshot snap{done, total, std::nullopt, error};
            task->emit(StorageTaskStatus::Failure, snap);
            if (completion) completion(std::nullopt, error);
        });
    };
    if (auto err = storage_->checkWrite()) {
        fail(*err, 0);
        return task;
    }
    if (auto err = backend::validateObjectPath(path_)) {
        fail(*err, 0);
        return task;
    }
    std::string contentType = metadata ? metadata->contentType : std::string();
    pf::globalQueue().async([storage = storage_, path = path_, data = std::move(data), contentType, task, completion,
                             fail, total] {
        auto& service = storage->backend()->services().storage();
        auto id = service.beginUpload(service.defaultBucket(), path, contentType, total);
        if (!id) return fail(*id.error, 0);
        std::int64_t done = 0;
        do {
            {
                std::lock_guard lock(task->mutex_);
                if (task->cancelled_) {
                    service.abortUpload(*id);
                    return fail(makeStorageError(code::kCancelled), done);
                }
            }
            if (!storage->backend()->isOnline()) {
                service.abortUpload(*id);
                return fail(makeStorageError(code::kRetryLimitExceeded), done);
            }
            std::size_t n = std::min<std::size_t>(Storage::kChunkSize, static_cast<std::size_t>(total - done));
            if (auto err = service.appendUpload(*id, data.data() + done, n)) {
                service.abortUpload(*id);
                return fail(*err, done);
            }
            done += static_cast<std::int64_t>(n);
            onMain([task, done, total] {
                task->emit(StorageTaskStatus::Progress, StorageTaskSnapshot{done, total, std::nullopt, std::nullopt});
            });
        } while (done < total);
        auto meta = service.finishUpload(*id);
        if (!meta) return fail(*meta.error, done);
        StorageMetadata result = toClient(*meta);
        onMain([task, completion, result, total] {
            task->emit(StorageTaskStatus::Success, StorageTaskSnapshot{total, total, result, std::nullopt});
            if (completion) completion(result, std::nullopt);
        });
    });
    return task;
}

void StorageReference::metadataWithCompletion(MetadataCompletion completion) const {
    pf::globalQueue().async([storage = storage_, path = path_, completion] {
        std::optional<StorageMetadata> out;
        pf::OptError error;
        if (!storage->backend()->isOnline()) {
            error = makeStorageError(code::kRetryLimitExceeded);
        } else {
            auto& service = storage->backend()->services().storage();
            auto meta = service.metadata(service.defaultBucket(), path);
            if (meta) out = toClient(*meta); else error = meta.error;
        }
        onMain([completion, out, error] {
            if (completion) completion(out, error);
        });
    });
}

void StorageReference::downloadURLWithCompletion(UrlCompletion completion) const {
    pf::globalQueue().async([storage = storage_, path = path_, completion] {
        std::optional<std::string> url;
        pf::OptError error;
        if (!storage->backend()->isOnline()) {
            error = makeStorageError(code::kRetryLimitExceeded);
        } else {
            auto& services = storage->backend()->services();
            auto meta = services.storage().metadata(services.storage().defaultBucket(), path);
            if (meta) url = services.downloadUrl(*meta); else error = meta.error;
        }
        onMain([completion, url, error] {
            if (completion) completion(url, error);
        });
    });
}

void StorageReference::dataWithMaxSize(std::int64_t maxSize, DataCompletion completion) const {
    pf::globalQueue().async([storage = storage_, path = path_, maxSize, completion] {
        std::optional<std::vector<std::uint8_t>> out;
        pf::OptError error;
        if (!storage->backend()->isOnline()) {
            error = makeStorageError(code::kRetryLimitExceeded);
        } else {
            auto& service = storage->backend()->services().storage();
            auto bytes = service.readObject(service.defaultBucket(), path, maxSize);
            if (bytes) out = std::move(*bytes.value); else error = bytes.error;
        }
        onMain([completion, out = std::move(out), error] {
            if (completion) completion(out, error);
        });
    });
}

void StorageReference::deleteWithCompletion(ErrorCompletion completion) const {
    pf::OptError early = storage_->checkWrite();
    pf::globalQueue().async([storage = storage_, path = path_, completion, early] {
        pf::OptError error = early;
        if (!error) {
            auto& service = storage->backend()->services().storage();
            error = service.deleteObject(service.defaultBucket(), path);
        }
        onMain([completion, error] {
            if (completion) completion(error);
        });
    });
}

}  // namespace cloud
