/*
 * Turns calls on storage references into transport requests and brings the answers back to the
 * main queue. A reference is a cleaned path plus a shared hold on its Storage, so the transport
 * lives as long as a reference does. Each request first passes through withIdToken, which supplies
 * a token or a refusal, and only then reaches the transport. An upload also has a task, whose
 * mutex guards what the two sides share: the transport polls its cancel flag, while queued reports
 * update its snapshot and call its observers.
 */
#include "platform/cloud/storage.h"

#include <atomic>

#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"

namespace cloud {

namespace {

// Walks the path one segment at a time and copies the non-empty ones. For "a//b/" it takes "a",
// skips the empty segment at 2, takes "b", then finds an empty one at the end, giving "a/b". An
// empty path, or one of slashes only, gives "", the root.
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

template <class F>
void onMain(F f) {
    pf::mainQueue().async(std::move(f));
}

}  // namespace

// ---- task ----

StorageUploadTask::Handle StorageUploadTask::observeStatus(StorageTaskStatus status, Handler handler) {
    std::lock_guard lock(mutex_);
    Handle h = next_++;
    // After the end nothing is stored, yet the caller still gets a fresh handle; removing it later
    // does nothing.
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
    // Only raises a flag: the upload stops when the transport next asks the function putData gave
    // it.
    cancelled_ = true;
}

StorageTaskSnapshot StorageUploadTask::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void StorageUploadTask::report(StorageTaskStatus status, const StorageTaskSnapshot& snapshot) {
    // Handlers are copied out and called without the lock, since the mutex is not recursive and a
    // handler may call back into the task, for example to remove itself.
    std::vector<std::pair<Handle, Handler>> targets;
    {
        std::lock_guard lock(mutex_);
        snapshot_ = snapshot;
        for (auto& [h, e] : observers_) {
            if (e.status == status) targets.emplace_back(h, e.handler);
        }
        // Set before the handlers run, so an observer added from inside a final handler is not
        // kept either.
        if (status != StorageTaskStatus::Progress) ended_ = true;
    }
    for (auto& [h, handler] : targets) {
        bool still = false;
        {
            std::lock_guard lock(mutex_);
            // Looked up again before each call, because an earlier handler in this round may have
            // removed this one.
            still = observers_.count(h) > 0;
        }
        if (still) handler(snapshot);
    }
    if (status != StorageTaskStatus::Progress) {
        std::lock_guard lock(mutex_);
        // Frees what the handlers captured; one that holds the task itself would otherwise keep it
        // alive for good.
        observers_.clear();
    }
}

// ---- storage ----

std::shared_ptr<Storage> Storage::open(std::shared_ptr<StorageTransport> transport, std::shared_ptr<Auth> auth) {
    if (!transport) return nullptr;
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, as reference() relies on shared_from_this.
    return std::shared_ptr<Storage>(new Storage(std::move(transport), std::move(auth)));
}

StorageReference Storage::reference() { return StorageReference(shared_from_this(), ""); }

StorageReference Storage::referenceWithPath(const std::string& path) { return reference().child(path); }

std::string Storage::bucket() const { return transport_->bucket(); }

// Without an authentication client the request goes on with no token and no error. This case and
// the signed-out one call then before returning, on the caller's thread.
void Storage::withIdToken(std::function<void(StorageTransport::IdToken, pf::OptError)> then) const {
    if (!auth_) return then(std::nullopt, std::nullopt);
    if (!auth_->currentUser()) {
        return then(std::nullopt,
                    pf::Error{kStorageErrorDomain, storage_error::kUnauthenticated, "User is not authenticated."});
    }
    auth_->getIDTokenForcingRefresh(
        false, [then = std::move(then)](std::optional<std::string> token, pf::OptError error) {
            if (!token) {
                // The authentication error's own code is replaced by the storage one; only its
                // description survives, in the message.
                return then(std::nullopt, pf::Error{kStorageErrorDomain, storage_error::kUnauthenticated,
                                                    "No ID token: " + (error ? error->description : std::string())});
            }
            then(std::move(token), std::nullopt);
        });
}

// ---- reference ----

StorageReference StorageReference::child(const std::string& path) const {
    // Cleaning the joined text handles stray slashes on either side: "a/b" with child "/c//d"
    // becomes "a/b/c/d".
    std::string joined = normalise(path_.empty() ? path : path_ + "/" + path);
    return StorageReference(storage_, joined);
}

StorageReference StorageReference::parent() const {
    auto slash = path_.rfind('/');
    // "a/b/c" gives "a/b"; a single segment such as "a" has no slash and gives the root.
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
    // Taken here because data is moved away further down.
    auto total = static_cast<std::int64_t>(data.size());
    std::string contentType = metadata ? metadata->contentType : std::string();
    auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
    auto reply = [task, completion, sent, total](std::optional<StorageMetadata> result, pf::OptError error) {
        // The count is read when the answer arrives, not when the main queue gets to it. A
        // 614400-byte upload that fails after two chunks of 262144 reports 524288 of 614400. The
        // task is updated before completion runs, so completion already sees the final snapshot.
        onMain([task, completion, result = std::move(result), error = std::move(error), done = sent->load(), total] {
            if (result) {
                task->report(StorageTaskStatus::Success, StorageTaskSnapshot{total, total, result, std::nullopt});
            } else {
                task->report(StorageTaskStatus::Failure, StorageTaskSnapshot{done, total, std::nullopt, error});
            }
            if (completion) completion(result, error);
        });
    };
    // Shared and constant, so copies of the callback below and the transport use one buffer.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    storage_->withIdToken([storage = storage_, path = path_, task, total, contentType, sent, bytes, reply](
                                 StorageTransport::IdToken token, pf::OptError error) {
        if (error) return reply(std::nullopt, std::move(error));
        auto progress = [task, sent, total](std::int64_t done) {
            *sent = done;
            onMain([task, done, total] {
                task->report(StorageTaskStatus::Progress, StorageTaskSnapshot{done, total, std::nullopt, std::nullopt});
            });
        };
        // Takes the task's lock because the transport may ask from another thread than the one
        // calling cancel.
        auto cancelled = [task] {
            std::lock_guard lock(task->mutex_);
            return task->cancelled_;
        };
        storage->transport_->upload(path, token, contentType, bytes, Storage::kChunkSize, std::move(progress),
                                    std::move(cancelled), reply);
    });
    return task;
}

// Defined here rather than in the header because its callers are all below; a use from another
// source file would not link.
template <class Value>
void StorageReference::sendRead(ReadCompletion<Value> completion, ReadSender<Value> send) const {
    ReadCompletion<Value> reply = [completion](std::optional<Value> value, pf::OptError error) {
        onMain([completion, value = std::move(value), error = std::move(error)] {
            if (completion) completion(value, error);
        });
    };
    // The captured storage keeps the transport reference valid while send runs.
    storage_->withIdToken([storage = storage_, path = path_, send = std::move(send), reply](
                              StorageTransport::IdToken token, pf::OptError error) {
        if (error) return reply(std::nullopt, std::move(error));
        send(*storage->transport_, path, token, reply);
    });
}

void StorageReference::metadataWithCompletion(MetadataCompletion completion) const {
    // The value type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function.
    sendRead<StorageMetadata>(std::move(completion), [](StorageTransport& t, const std::string& path,
                                                        const StorageTransport::IdToken& token, auto reply) {
        t.metadata(path, token, std::move(reply));
    });
}

void StorageReference::downloadURLWithCompletion(UrlCompletion completion) const {
    sendRead<std::string>(std::move(completion), [](StorageTransport& t, const std::string& path,
                                                    const StorageTransport::IdToken& token, auto reply) {
        t.downloadUrl(path, token, std::move(reply));
    });
}

void StorageReference::dataWithMaxSize(std::int64_t maxSize, DataCompletion completion) const {
    // The limit travels inside the lambda, as the common sender signature has no place for it; the
    // transport is what applies it.
    sendRead<std::vector<std::uint8_t>>(std::move(completion), [maxSize](StorageTransport& t, const std::string& path,
                                                                         const StorageTransport::IdToken& token,
                                                                         auto reply) {
        t.read(path, token, maxSize, std::move(reply));
    });
}

void StorageReference::deleteWithCompletion(ErrorCompletion completion) const {
    // Deletion answers with an error alone, which does not fit sendRead's value-and-error reply,
    // so the same steps are written out here.
    auto reply = [completion](pf::OptError error) {
        onMain([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
    storage_->withIdToken(
        [storage = storage_, path = path_, reply](StorageTransport::IdToken token, pf::OptError error) {
            if (error) return reply(std::move(error));
            storage->transport_->remove(path, token, reply);
        });
}

}  // namespace cloud
