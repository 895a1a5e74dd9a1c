#pragma once
// Cloud transports that wrap a real one (the in-process back end's, say) and pass everything on, for a
// test that changes one part of what goes through.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/transport.h"

namespace testing_support {

// Holds the back end's messages while asked (every one, or those a filter picks) and passes them on in
// order when released; what the client sends goes through.
class HoldingDatabase : public cloud::DatabaseTransport,
                        public cloud::DatabaseReceiver,
                        public std::enable_shared_from_this<HoldingDatabase> {
public:
    using Filter = std::function<bool(const cloud::DatabaseServerMessage&)>;

    explicit HoldingDatabase(std::shared_ptr<cloud::DatabaseTransport> inner) : inner_(std::move(inner)) {}

    std::string databaseUrl() const override { return inner_->databaseUrl(); }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override {
        receiver_ = std::move(receiver);
        inner_->setReceiver(weak_from_this());
    }
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        return inner_->connect(std::move(idToken));
    }
    void send(cloud::DatabaseRequest request) override { inner_->send(std::move(request)); }
    void receive(const cloud::DatabaseServerMessage& message) override {
        {
            std::lock_guard lock(mutex_);
            if (holding_ && holding_(message)) {
                held_.push_back(message);
                return;
            }
        }
        if (auto receiver = receiver_.lock()) receiver->receive(message);
    }

    void hold(Filter which = [](const cloud::DatabaseServerMessage&) { return true; }) {
        std::lock_guard lock(mutex_);
        holding_ = std::move(which);
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Passes on what was held, in order, and holds nothing more.
    void release() {
        std::deque<cloud::DatabaseServerMessage> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = nullptr;
            held.swap(held_);
        }
        auto receiver = receiver_.lock();
        for (const auto& message : held)
            if (receiver) receiver->receive(message);
    }

private:
    std::shared_ptr<cloud::DatabaseTransport> inner_;
    std::weak_ptr<cloud::DatabaseReceiver> receiver_;
    std::mutex mutex_;
    Filter holding_;
    std::deque<cloud::DatabaseServerMessage> held_;
};

// Passes every call on; a test overrides what it changes (uploads, usually).
class PassingStorage : public cloud::StorageTransport {
public:
    explicit PassingStorage(std::shared_ptr<cloud::StorageTransport> inner) : inner_(std::move(inner)) {}
    std::string bucket() const override { return inner_->bucket(); }
    void upload(const std::string& path, const IdToken& idToken, const std::string& contentType,
                std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t chunkSize, Progress progress,
                std::function<bool()> cancelled, MetadataReply reply) override {
        inner_->upload(path, idToken, contentType, std::move(data), chunkSize, std::move(progress),
                       std::move(cancelled), std::move(reply));
    }
    void metadata(const std::string& path, const IdToken& idToken, MetadataReply reply) override {
        inner_->metadata(path, idToken, std::move(reply));
    }
    void downloadUrl(const std::string& path, const IdToken& idToken, UrlReply reply) override {
        inner_->downloadUrl(path, idToken, std::move(reply));
    }
    void read(const std::string& path, const IdToken& idToken, std::int64_t maxSize, DataReply reply) override {
        inner_->read(path, idToken, maxSize, std::move(reply));
    }
    void remove(const std::string& path, const IdToken& idToken, ErrorReply reply) override {
        inner_->remove(path, idToken, std::move(reply));
    }

protected:
    std::shared_ptr<cloud::StorageTransport> inner_;
};

}  // namespace testing_support
