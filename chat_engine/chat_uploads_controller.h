#pragma once
// The process-wide registry of uploads in flight, by upload id. ChatUpload is
// the base record; a concrete upload kind brings its own start and cancel.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/error.h"

namespace chat {

class ChatUploadsController;

class ChatUpload : public std::enable_shared_from_this<ChatUpload> {
public:
    virtual ~ChatUpload() = default;
    virtual void start() {}
    virtual void cancel() {}
    // Earlier creation first: negative, zero or positive.
    int compare(const ChatUpload& other) const;

    float progress = 0;
    std::shared_ptr<ChatUploadsController> uploadsController;  // set by the registry; cleared on removal
    std::int64_t currentState = 0;
    std::string uploadDescription;
    std::chrono::system_clock::time_point creationDate = std::chrono::system_clock::now();
    std::string uploadId;
};

class ChatUploadsController : public std::enable_shared_from_this<ChatUploadsController> {
public:
    ChatUploadsController();
    static std::shared_ptr<ChatUploadsController> getSharedInstance();

    // Replaces an upload of the same id.
    void addDataController(const std::shared_ptr<ChatUpload>& upload);
    // Cancels the upload, then drops its entry (if any).
    void removeDataController(const std::shared_ptr<ChatUpload>& upload);
    void didFinishConnection(const std::shared_ptr<ChatUpload>& upload, const pf::OptError& error);

    const std::map<std::string, std::shared_ptr<ChatUpload>>& currentUploads() const { return currentUploads_; }

private:
    std::map<std::string, std::shared_ptr<ChatUpload>> currentUploads_;
};

}  // namespace chat
