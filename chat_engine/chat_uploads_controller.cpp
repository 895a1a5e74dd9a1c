/*
 * Tracks uploads in flight in one map keyed by upload id, and gives each registered upload a
 * strong pointer back to the registry. Adding stores and links an upload; removing cancels it,
 * then unlinks it. A finished connection takes the same removal path.
 */
#include "chat_engine/chat_uploads_controller.h"

#include "platform/foundation/log.h"

namespace chat {

int ChatUpload::compare(const ChatUpload& other) const {
    if (creationDate < other.creationDate) return -1;
    return creationDate > other.creationDate ? 1 : 0;
}

ChatUploadsController::ChatUploadsController() { pf::logLine("Initializing ChatUploadsController..."); }

std::shared_ptr<ChatUploadsController> ChatUploadsController::getSharedInstance() {
    pf::logLine("Creating ChatUploadsController instance...");
    // A function-local static is built once, on the first call, even when threads race to it.
    static std::shared_ptr<ChatUploadsController> shared = [] {
        pf::logLine("Instance created...");
        return std::make_shared<ChatUploadsController>();
    }();
    return shared;
}

void ChatUploadsController::addDataController(const std::shared_ptr<ChatUpload>& upload) {
    if (!upload) return;
    // shared_from_this() throws unless a shared_ptr already owns the registry, as
    // getSharedInstance() arranges.
    upload->uploadsController = shared_from_this();
    currentUploads_[upload->uploadId] = upload;
    pf::logLine("Added controller. Total " + std::to_string(currentUploads_.size()));
}

void ChatUploadsController::removeDataController(const std::shared_ptr<ChatUpload>& upload) {
    if (!upload) return;
    upload->cancel();
    auto it = currentUploads_.find(upload->uploadId);
    // Both id and pointer must match: if B has replaced A under id "x", removing A leaves B
    // registered.
    if (it != currentUploads_.end() && it->second == upload) {
        currentUploads_.erase(it);
        // The registry and the upload held each other; the entry is gone, so is the cycle.
        upload->uploadsController.reset();
    }
    pf::logLine("Controller was removed. Total " + std::to_string(currentUploads_.size()));
}

void ChatUploadsController::didFinishConnection(const std::shared_ptr<ChatUpload>& upload, const pf::OptError&) {
    pf::logLine("Connection for " + (upload ? upload->uploadId : std::string()) + " finished. Finding and removing...");
    pf::logLine("Total controllers: " + std::to_string(currentUploads_.size()));
    // The entry goes on success and failure alike, and cancel() runs in both cases, so an override
    // must tolerate an upload that has already finished.
    removeDataController(upload);
}

}  // namespace chat
