#pragma once
// One conversation of the started member: messages in date order, restored
// from the chat store, kept in step with the member's own messages node, and
// sent through it. Lives on the main thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_db.h"
#include "chat_engine/chat_events.h"
#include "chat_engine/chat_image_download_manager.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/database.h"
#include "platform/cloud/storage.h"
#include "platform/image/image.h"

namespace chat {

// Event codes of a conversation handler.
enum ConversationEvent : std::int64_t { kMessageAdded = 0, kMessageDeleted = 1, kMessageChanged = 2 };

// A conversation handler's first handle is 2.
class EventObserverTable : public ObserverTable<ChatMessage> {
public:
    EventObserverTable() : ObserverTable<ChatMessage>(1) {}
};

class ChatConversationHandler : public std::enable_shared_from_this<ChatConversationHandler> {
public:
    using SendCompletion = std::function<void(const ChatMessage& message, const pf::OptError& error)>;

    ChatConversationHandler(std::shared_ptr<cloud::Database> database, std::shared_ptr<ChatDB> store,
                            ChatPaths paths, ChatUser user, std::string recipientId, std::string recipientFullname,
                            std::string channelType, std::string documentsFolder = {},
                            std::shared_ptr<cloud::Storage> storage = {});
    ~ChatConversationHandler();

    // Reads the 40 newest stored messages off the main thread; they join the list on the main queue
    // (event 0 for each one new to it), unless the handler has gone by then. A connect asked for
    // meanwhile waits for them, since the newest of them is where observing starts.
    void restoreMessagesFromDB();
    bool isRestoring() const { return restoring_; }
    void connect();
    // Stops this handler's own two observations (other handlers of the same conversation keep
    // theirs) and empties the event observer table.
    void dispose();
    bool isConnected() const { return addedHandle_ != 0; }

    void sendTextMessage(const std::string& text, SendCompletion completion = {});
    void sendMessage(const std::string& type, const std::optional<std::string>& subtype, const std::string& text,
                     const std::optional<std::string>& imageURL, const std::optional<ChatMessageMetadata>& metadata,
                     const std::optional<pf::Json>& attributes, SendCompletion completion);
    void updateMessageStatus(std::int32_t status, const std::string& messageId);

    // Image messages. The local part stores the picture as PNG in the media
    // folder and shows the message with status 5; the upload gives the
    // picture's address; the send part writes the message with it.
    using UploadCompletion = std::function<void(const std::optional<std::string>& url, const pf::OptError& error)>;
    using Progress = std::function<void(double fraction)>;
    void appendImagePlaceholderMessageWithImage(const pf::image::Image& image, const std::optional<pf::Json>& attributes,
                                                SendCompletion completion);
    void uploadImage(const pf::image::Image& image, UploadCompletion completion, Progress progress = {});
    // Any file (a document to share by its address), stored under a fresh folder with its plain name.
    void uploadFile(std::vector<std::uint8_t> data, const std::string& fileName, const std::string& contentType,
                    UploadCompletion completion, Progress progress = {});
    void sendImagePlaceholderMessage(const ChatMessage& message, SendCompletion completion);
    // The picture flow, the message screen's too: the local message (status 5) with the picture in the
    // shared picture cache for its bubble, the upload, then the image message; a failed upload marks
    // the message -100.
    void sendImageMessage(const pf::image::Image& image, const std::optional<pf::Json>& attributes,
                          SendCompletion completion, Progress progress = {});
    // The shared picture cache's key of a message's picture for one engine's documents folder.
    static std::string pictureCacheKey(const std::string& documents, const std::string& messageId) {
        return documents + "\n" + messageId;
    }
    // A picture waiting for its upload is cached at twice the bubble's width in pixels.
    static constexpr int kCachedPictureBox = 400;
    std::optional<std::string> mediaFolderPath() const { return mediaFolderPathOfRecipient(documents_, recipientId_); }
    // Downloads the pictures of this conversation's image messages into the media folder.
    const std::shared_ptr<ChatImageDownloadManager>& imageDownloader() const { return imageDownloader_; }

    EventObserverTable& events() { return events_; }
    const std::vector<ChatMessage>& messages() const { return messages_; }
    const std::string& conversationId() const { return conversationId_; }
    const std::string& channelType() const { return channelType_; }
    // A copy: the list moves its elements on every insert.
    std::optional<ChatMessage> findMessageInMemoryById(const std::string& id) const;

    static std::optional<std::string> mediaFolderPathOfRecipient(const std::string& documents,
                                                                 const std::string& recipientId);

private:
    void childAdded(const cloud::DataSnapshot& snapshot);
    void childChanged(const cloud::DataSnapshot& snapshot);
    void restored(std::vector<ChatMessage> newestFirst);
    // Changed messages are applied in arrival order; one that memory lacks waits for the store's answer.
    struct PendingChange {
        ChatMessage message;
        bool answered = false;
        bool stored = false;
    };
    void applyAnsweredChanges();
    void applyChange(const ChatMessage& message, bool stored);
    std::optional<std::size_t> indexInMemory(const std::string& id) const;
    void writeToTree(const ChatMessage& message, SendCompletion completion);
    void uploadData(std::vector<std::uint8_t> data, const std::string& path, const std::string& contentType,
                    UploadCompletion completion, Progress progress);
    bool insertMessageInMemoryIfNotExists(const ChatMessage& message);
    void setDateInMemory(const std::string& id, double date);
    ChatMessage newBaseMessage();
    void createLocalMessage(const ChatMessage& message);
    bool saveImageToRecipientMediaFolderAsPNG(const pf::image::Image& image, const std::string& fileName);
    cloud::DatabaseReference messagesRef() const;

    std::shared_ptr<cloud::Database> database_;
    std::shared_ptr<ChatDB> store_;
    ChatPaths paths_;
    ChatUser user_;
    std::string senderId_;
    std::string recipientId_;
    std::string recipientFullname_;
    std::string conversationId_;
    std::string channelType_;
    std::string documents_;
    std::shared_ptr<cloud::Storage> storage_;
    std::vector<ChatMessage> messages_;
    EventObserverTable events_;
    cloud::DatabaseHandle addedHandle_ = 0;
    cloud::DatabaseHandle changedHandle_ = 0;
    std::shared_ptr<ChatImageDownloadManager> imageDownloader_;
    bool restoring_ = false;
    bool connectWhenRestored_ = false;
    std::deque<std::shared_ptr<PendingChange>> changes_;
};

}  // namespace chat
