/*
 * Runs one conversation: it keeps the messages in memory in ascending date order, mirrors them in
 * the local store and exchanges them with the realtime database. Restored rows, tree events and
 * local sends all end up in the same list, and observers hear of each as added or changed. A
 * restore should come before connect, because the dates it brings decide where the tree query
 * starts. A send is recorded locally first, then written to the tree, and its outcome returns as a
 * status change. A picture first gets a placeholder message, then is uploaded, and only then is
 * written to the tree.
 */
#include "chat_engine/chat_conversation_handler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "chat_engine/chat_image_cache.h"
#include "platform/foundation/date.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"

namespace chat {

// The later initialisers read the members user_, recipientId_ and documents_, because the
// parameters have been moved from by then. Members are initialised in the order of their
// declaration, so those three must stay declared before the ones built from them. The recipient's
// id also serves as the conversation's id.
ChatConversationHandler::ChatConversationHandler(std::shared_ptr<cloud::Database> database,
                                                 std::shared_ptr<ChatDB> store, ChatPaths paths, ChatUser user,
                                                 std::string recipientId, std::string recipientFullname,
                                                 std::string channelType, std::string documentsFolder,
                                                 std::shared_ptr<cloud::Storage> storage)
    : database_(std::move(database)),
      store_(std::move(store)),
      paths_(std::move(paths)),
      user_(std::move(user)),
      senderId_(user_.userId.value_or("")),
      recipientId_(std::move(recipientId)),
      recipientFullname_(std::move(recipientFullname)),
      conversationId_(recipientId_),
      channelType_(std::move(channelType)),
      documents_(std::move(documentsFolder)),
      storage_(std::move(storage)),
      imageDownloader_(std::make_shared<ChatImageDownloadManager>(documents_)) {}

ChatConversationHandler::~ChatConversationHandler() { dispose(); }

cloud::DatabaseReference ChatConversationHandler::messagesRef() const {
    return database_->reference().child(paths_.conversationMessagesPath(senderId_, recipientId_));
}

std::optional<std::string> ChatConversationHandler::mediaFolderPathOfRecipient(const std::string& documents,
                                                                               const std::string& recipientId) {
    return chat::mediaFolderPathOfRecipient(documents, recipientId);
}

// A call made while a restore is still under way is ignored; the pending one delivers the rows.
void ChatConversationHandler::restoreMessagesFromDB() {
    pf::logLine("RESTORING ALL MESSAGES FOR CONVERSATION " + conversationId_);
    if (restoring_) return;
    std::weak_ptr<ChatConversationHandler> weak = weak_from_this();
    if (weak.expired()) {
        // Not shared: nothing could hand the rows back later.
        restored(store_->getAllMessagesForConversation(conversationId_, 0, 40));
        return;
    }
    restoring_ = true;
    store_->getAllMessagesForConversation(conversationId_, 0, 40, [weak](std::vector<ChatMessage> rows) {
        // The rows travel behind a shared pointer, so handing the task to the main queue does not
        // copy the messages.
        auto shared = std::make_shared<std::vector<ChatMessage>>(std::move(rows));
        pf::mainQueue().async([weak, shared] {
            if (auto self = weak.lock()) self->restored(std::move(*shared));
        });
    });
}

// Takes rows newest first and merges them into whatever is already in memory. A message that
// arrived there in the meantime wins over its row.
void ChatConversationHandler::restored(std::vector<ChatMessage> newestFirst) {
    restoring_ = false;
    pf::logLine("Restoring last 40 messages...");
    std::vector<ChatMessage> added;
    // Walking backwards inserts the oldest first. As equal dates are inserted behind each other,
    // rows with the same time keep their stored order.
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
        // No outcome was recorded for such a row, so it is shown as failed. Only the copy in
        // memory changes; childAdded raises the status again if the server's copy turns up.
        if (it->status == status::kSending || it->status == status::kUploading) it->status = status::kFailed;
        if (insertMessageInMemoryIfNotExists(*it)) added.push_back(*it);
    }
    pf::logLine("Restored messages (" + conversationId_ + ") count: " + std::to_string(added.size()));
    // Observers are told after the whole batch is in place, so one that looks at the list during
    // the first event already sees all of it.
    for (const auto& m : added) events_.notifyEvent(kMessageAdded, m);
    if (connectWhenRestored_) {
        connectWhenRestored_ = false;
        connect();
    }
}

void ChatConversationHandler::connect() {
    if (addedHandle_ != 0) return;
    // Connecting now would find no restored dates, and the query would start at 0 and fetch the
    // whole conversation. The request is remembered and carried out by restored.
    if (restoring_) {
        connectWhenRestored_ = true;
        return;
    }
    auto ref = messagesRef();
    // Start at the newest server time: a message that never reached the tree
    // (failed or still sending) only has the device's clock.
    std::int64_t start = 0;
    // With messages dated 100.0 (sent) and 101.5 (failed), the walk from the newest end skips the
    // failed one and start becomes 100000 ms. With no sent message at all, start stays 0.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->status >= status::kSent) {
            start = static_cast<std::int64_t>(it->date * 1000.0);
            break;
        }
    }
    // From the oldest of the member's own messages not yet seen, too: receipts that came while nobody
    // observed (the app stopped, say) reach it only as the server's copy delivered again.
    // Bounded by the restored messages; group messages get no receipts.
    if (channelType_ == kChannelDirect) {
        // Here the walk goes from the oldest end. If the newest server time gave 100000 and an own
        // message of 90.0 is sent but not seen, start drops to 90000.
        for (const auto& m : messages_) {
            if (m.sender == senderId_ && m.status >= status::kSent && m.status < status::kRecipientSeen) {
                start = std::min(start, static_cast<std::int64_t>(m.date * 1000.0));
                break;
            }
        }
    }
    std::weak_ptr<ChatConversationHandler> weak = weak_from_this();
    auto cancel = [](const pf::Error& e) { pf::logLine(e.description); };
    // The start value is inclusive, so the message it came from is delivered again; childAdded
    // recognises it by its key and updates it.
    addedHandle_ = ref.queryOrderedByChild("timestamp")
                       .queryStartingAtValue(start)
                       .observeEventType(
                           cloud::DataEventType::ChildAdded,
                           [weak](const cloud::DataSnapshot& s) {
                               if (auto self = weak.lock()) self->childAdded(s);
                           },
                           cancel);
    // Observed without a start value, because the status of an older message can change too.
    changedHandle_ = ref.observeEventType(
        cloud::DataEventType::ChildChanged,
        [weak](const cloud::DataSnapshot& s) {
            if (auto self = weak.lock()) self->childChanged(s);
        },
        cancel);
}

void ChatConversationHandler::dispose() {
    // Keeps a restore that is still pending from connecting after the disposal.
    connectWhenRestored_ = false;
    if (database_ && (addedHandle_ != 0 || changedHandle_ != 0)) {
        // By handle: another handler of this conversation observes the same location.
        auto ref = messagesRef();
        if (addedHandle_ != 0) ref.removeObserverWithHandle(addedHandle_);
        if (changedHandle_ != 0) ref.removeObserverWithHandle(changedHandle_);
    }
    // Event observers are dropped as well, so whoever calls connect again after this must register
    // anew. With both handles at 0 a second dispose, such as the destructor's, has nothing left to
    // remove.
    events_.removeAllObservers();
    addedHandle_ = 0;
    changedHandle_ = 0;
}

// The index is valid only until the next insert or erase in messages_; code that does either must
// look it up again.
std::optional<std::size_t> ChatConversationHandler::indexInMemory(const std::string& id) const {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i].messageId && *messages_[i].messageId == id) return i;
    }
    return std::nullopt;
}

std::optional<ChatMessage> ChatConversationHandler::findMessageInMemoryById(const std::string& id) const {
    if (auto i = indexInMemory(id)) return messages_[*i];
    return std::nullopt;
}

// Returns false for an id that is already in the list and leaves the known message as it is.
bool ChatConversationHandler::insertMessageInMemoryIfNotExists(const ChatMessage& message) {
    if (indexInMemory(message.messageId.value_or(""))) {
        pf::logLine("message found, skipping insert");
        return false;
    }
    // The binary search needs the list sorted by date, so a date in messages_ must not be edited
    // in place; setDateInMemory takes the message out and inserts it again. A new message goes
    // behind those of equal date: a third one dated 2 added to 1, 2, 2 becomes the last.
    auto pos = std::upper_bound(messages_.begin(), messages_.end(), message,
                                [](const ChatMessage& a, const ChatMessage& b) { return a.date < b.date; });
    messages_.insert(pos, message);
    return true;
}

// Moves a message to its new place in the order. Say the member sent A at 10, B at 11 and C at 12,
// and only A gets a server time, 15. B and C are carried to 15 as well and the order stays A, B,
// C. The caller announces the message itself; this method announces only the carried ones.
void ChatConversationHandler::setDateInMemory(const std::string& id, double date) {
    auto it = std::find_if(messages_.begin(), messages_.end(),
                           [&](const ChatMessage& m) { return m.messageId && *m.messageId == id; });
    // An unknown id or an unchanged date ends here, so a repeated delivery moves nothing.
    if (it == messages_.end() || it->date == date) return;
    // The server stamps the time it took a message, for one held through a freeze well after the attempt.
    // The member's own messages below it that the server has not stamped (still going, or failed) only have
    // the device's time of their attempt: they follow it down, so her screen keeps the order she sent in.
    std::vector<ChatMessage> carried;
    // Only a move to a later time can jump over other messages. The scan ends at the first one
    // dated after the new time, as that one stays below anyway.
    if (date > it->date && it->sender == senderId_) {
        for (auto below = std::next(it); below != messages_.end() && below->date <= date; ++below) {
            if (below->messageId && below->sender == senderId_ && below->status < status::kSent) carried.push_back(*below);
        }
    }
    ChatMessage m = std::move(*it);
    // Has to come before the insert, which refuses an id that is still in the list.
    messages_.erase(it);
    m.date = date;
    insertMessageInMemoryIfNotExists(m);
    // Carried messages are handled in list order, and each lands behind the previous one of equal
    // date, which preserves their sequence.
    for (auto& c : carried) {
        const std::string cid = *c.messageId;
        // Looked up anew for each message, since the previous round has shifted the positions.
        messages_.erase(messages_.begin() + std::ptrdiff_t(*indexInMemory(cid)));
        // Stored too: equal times read back in the order the rows were written, which is the order sent.
        c.date = date;
        insertMessageInMemoryIfNotExists(c);
        store_->updateMessageStatusAndDate(conversationId_, cid, c.status, date);
        events_.notifyEvent(kMessageChanged, c);
    }
}

// Handles new messages from others as well as copies of messages already known, such as the echo
// of an own send or a repeat from the start of the query.
void ChatConversationHandler::childAdded(const cloud::DataSnapshot& snapshot) {
    pf::Json value = snapshot.value();
    if (!isValidMessageValue(value)) {
        pf::logLine("Discarding invalid snapshot: " + value.dump());
        return;
    }
    auto message = ChatMessage::fromTree(snapshot.key(), value, paths_.conversationMessagesPath(senderId_, recipientId_) + "/" + snapshot.key());
    message.storedConversationId = conversationId_;
    // A message without a sender counts as the member's own, so no receipt is written for it.
    bool mine = message.sender ? *message.sender == senderId_ : true;
    // The receipt goes out only while the status is below received, so a message already marked as
    // received or seen is not set back.
    if (message.status < status::kServerReceived && !mine && message.isDirect()) {
        messagesRef().child(snapshot.key()).updateChildValues({{"status", status::kServerReceived}});
    }
    if (auto known = indexInMemory(snapshot.key())) {
        // The echo of our own send carries the server's time. When it is the server's copy (the server
        // stamps the sender) it also says the message was sent, and how far it got: a send cut off by a
        // stop was restored as failed, and receipts may have come while this device was away.
        std::int32_t status = messages_[*known].status;
        // The status is only ever raised here: a copy marked sent lifts a failed message to sent,
        // but does not lower one already marked as seen. An echo without a sender leaves the local
        // status alone.
        if (mine && value.contains("sender") && status < message.status) status = message.status;
        messages_[*known].status = status;
        message.status = status;
        // Follows the last use of the index in known, because the message may change its place in
        // the list here.
        setDateInMemory(snapshot.key(), message.date);
        store_->updateMessageStatusAndDate(conversationId_, snapshot.key(), status, message.date);
    } else {
        insertMessageInMemoryIfNotExists(message);
        store_->insertMessageIfNotExists(message);
    }
    // Sent for known messages too, so observers must be ready to get the same id more than once
    // and treat it as an update.
    events_.notifyEvent(kMessageAdded, message);
}

// Takes in status changes. Whether a change concerns a known message may need a question to the
// store, so the changes line up in changes_ and are applied strictly in order of arrival.
void ChatConversationHandler::childChanged(const cloud::DataSnapshot& snapshot) {
    pf::Json value = snapshot.value();
    if (!isValidMessageValue(value)) {
        pf::logLine("Discarding invalid snapshot: " + value.dump());
        return;
    }
    auto message = ChatMessage::fromTree(snapshot.key(), value);
    message.storedConversationId = conversationId_;
    // Seen (300) counts too: the reader may open the conversation before its device takes the message
    // in, and then the sender's copy goes from sent straight to seen.
    if (message.status != status::kSent && message.status != status::kRecipientReceived &&
        message.status != status::kRecipientSeen)
        return;
    // Queued before the question is asked. If a first change waits for the store and a second
    // concerns a message in memory, the second is answered at once but still waits for the first.
    auto change = std::make_shared<PendingChange>();
    change->message = message;
    changes_.push_back(change);
    // Memory answers the question by itself; stored can keep its initial value, as applyChange
    // looks in memory again.
    if (indexInMemory(snapshot.key())) {
        change->answered = true;
        applyAnsweredChanges();
        return;
    }
    // Whether the store holds it decides between changed and added; asked off the main thread.
    std::weak_ptr<ChatConversationHandler> weak = weak_from_this();
    // The answer arrives on another queue, so it is brought to the main queue before the change or
    // the list is touched.
    store_->getMessageById(conversationId_, snapshot.key(), [weak, change](std::optional<ChatMessage> row) {
        bool stored = row.has_value();
        pf::mainQueue().async([weak, change, stored] {
            auto self = weak.lock();
            if (!self) return;
            change->stored = stored;
            change->answered = true;
            self->applyAnsweredChanges();
        });
    });
}

// Stops at the first change without an answer. That answer calls this method again, so the ones
// waiting behind it are not forgotten.
void ChatConversationHandler::applyAnsweredChanges() {
    while (!changes_.empty() && changes_.front()->answered) {
        auto change = changes_.front();
        // Removed before it is applied, so a nested call started by an observer cannot apply it a
        // second time.
        changes_.pop_front();
        applyChange(change->message, change->stored);
    }
}

void ChatConversationHandler::applyChange(const ChatMessage& message, bool stored) {
    const std::string id = message.messageId.value_or("");
    // Looked up again, because the message may have come into memory while the store was being
    // asked.
    auto known = indexInMemory(id);
    // A message that is only in the store, such as one older than the 40 restored, is updated
    // there and announced without entering the list.
    if (known || stored) {
        if (known) {
            messages_[*known].status = message.status;
            setDateInMemory(id, message.date);
        }
        store_->updateMessageStatusAndDate(conversationId_, id, message.status, message.date);
        events_.notifyEvent(kMessageChanged, message);
    } else {
        // Neither memory nor store knows the message, so its change is the first sight of it and
        // it is announced as added.
        insertMessageInMemoryIfNotExists(message);
        store_->insertMessageIfNotExists(message);
        events_.notifyEvent(kMessageAdded, message);
    }
}

// Fills in what text and picture messages share. Nothing is stored or sent yet; the caller sets
// recipient, type and content.
ChatMessage ChatConversationHandler::newBaseMessage() {
    ChatMessage m;
    // The key is generated on the device without writing to the tree, so the local row and the
    // later tree node carry the same id from the start.
    m.messageId = messagesRef().childByAutoId().key();
    m.sender = senderId_;
    m.senderFullname = user_.fullname();
    // In the server's clock as the database knows it, as the server's stamp will be: a device clock off the
    // server's would put a message not yet stamped among the others by a time they were never stamped in.
    // Never above the member's own messages: it is sent after them, which that estimate may not tell (it is
    // late by a message's travel, and by any step of the device's clock since the connection learnt it).
    m.date = database_ ? static_cast<double>(database_->serverTimeMillis()) / 1000.0 : pf::now().secondsSince1970();
    // The list is ascending, so the first own message from the end is the newest. If it is dated
    // 100.0 and the estimate says 99.2, the new message gets 100.0 and, being inserted behind
    // equal dates, still follows it.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->sender == senderId_) {
            m.date = std::max(m.date, it->date);
            break;
        }
    }
    m.status = status::kSending;
    m.storedConversationId = conversationId_;
    m.lang = pf::currentLocale().languageCode();
    return m;
}

void ChatConversationHandler::sendTextMessage(const std::string& text, SendCompletion completion) {
    sendMessage("text", std::nullopt, text, std::nullopt, std::nullopt, std::nullopt, std::move(completion));
}

void ChatConversationHandler::sendMessage(const std::string& type, const std::optional<std::string>& subtype,
                                          const std::string& text, const std::optional<std::string>& imageURL,
                                          const std::optional<ChatMessageMetadata>& metadata,
                                          const std::optional<pf::Json>& attributes, SendCompletion completion) {
    ChatMessage m = newBaseMessage();
    m.text = text;
    if (imageURL) m.metadata->src = imageURL;
    m.mtype = type;
    m.subtype = subtype;
    if (metadata) m.metadata = metadata;
    m.attributes = attributes;
    m.recipient = recipientId_;
    m.recipientFullName = recipientFullname_;
    m.channel_type = channelType_;
    // The local copy goes in before the write, so the echo from the tree finds the id and updates
    // the message instead of adding a second one.
    createLocalMessage(m);
    writeToTree(m, std::move(completion));
}

// The row is stored with its unfinished status. If no outcome is ever recorded, a later restore
// finds that status and shows the message as failed.
void ChatConversationHandler::createLocalMessage(const ChatMessage& message) {
    insertMessageInMemoryIfNotExists(message);
    store_->insertMessageIfNotExists(message);
    events_.notifyEvent(kMessageAdded, message);
}

// Returns false, with the reason logged, when there is no usable folder or file name, when the
// folder cannot be made, or when encoding or writing fails.
bool ChatConversationHandler::saveImageToRecipientMediaFolderAsPNG(const pf::image::Image& image,
                                                                   const std::string& fileName) {
    auto folder = mediaFolderPath();
    auto safeName = safeFileComponent(fileName);
    if (!folder || !safeName || documents_.empty()) {
        pf::logLine("Error. Image not saved: no media folder for " + recipientId_);
        return false;
    }
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing, and a folder that already
    // exists is no error.
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
        pf::logLine("error creating mediaPath folder (" + *folder + "): " + ec.message());
        return false;
    }
    auto png = pf::image::encodePNG(image);
    std::string path = *folder + "/" + *safeName;
    // A failed encoding is turned into an error value, so both kinds of failure share the handling
    // below.
    pf::OptError error = png ? pf::writeFileAtomically(path, std::string(png->begin(), png->end()))
                             : pf::OptError(pf::Error{"chat", 1, "the picture cannot be encoded"});
    if (error) {
        pf::logLine("error saving image to media path (" + path + "): " + error->description);
        return false;
    }
    pf::logLine("Image saved to gallery.");
    return true;
}

// Puts a picture message on screen before its upload. Nothing goes to the tree here;
// sendImagePlaceholderMessage does that once the address is known.
void ChatConversationHandler::appendImagePlaceholderMessageWithImage(const pf::image::Image& image,
                                                                     const std::optional<pf::Json>& attributes,
                                                                     SendCompletion completion) {
    ChatMessage m = newBaseMessage();
    // A picture that cannot be stored locally is only logged; the message still goes.
    saveImageToRecipientMediaFolderAsPNG(image, m.imageFilename());
    ChatMessageMetadata metadata;
    // An invalid picture is recorded as 0 by 0 instead of being asked for its size.
    metadata.width = image.isValid() ? image.width() : 0;
    metadata.height = image.isValid() ? image.height() : 0;
    m.status = status::kUploading;
    // A temporary text, replaced by sendImageMessage when the upload has succeeded.
    m.text = "Uploading image: " + m.imageFilename() + "...";
    m.mtype = "image";
    m.metadata = metadata;
    m.attributes = attributes;
    m.recipient = recipientId_;
    m.recipientFullName = recipientFullname_;
    m.channel_type = channelType_;
    createLocalMessage(m);
    // Runs before this method returns, which callers may use to work with arguments that are still
    // in scope.
    if (completion) completion(m, std::nullopt);
}

// If the picture cannot be encoded, the completion runs with the error before this method returns;
// otherwise it runs when the upload has ended.
void ChatConversationHandler::uploadImage(const pf::image::Image& image, UploadCompletion completion,
                                          Progress progress) {
    pf::OptError encodeError;
    // An invalid picture never reaches the encoder and so leaves encodeError empty; the general
    // error below covers that case.
    auto png = image.isValid() ? pf::image::encodePNG(image, &encodeError) : std::nullopt;
    if (!png) {
        pf::Error error = encodeError.value_or(pf::Error{"chat", 1, "the picture cannot be encoded"});
        pf::logLine("an error occurred! " + error.description);
        if (completion) completion(std::nullopt, error);
        return;
    }
    // The random name keeps two uploads from landing on the same path.
    uploadData(std::move(*png), "images/" + randomUUID() + ".png", "image/png", std::move(completion),
               std::move(progress));
}

namespace {
// A stored file keeps a readable name: letters, digits, '.', '-' and '_' (others become '_'), never a
// leading dot, never empty.
std::string storableFileName(const std::string& name) {
    std::string out;
    // Only the part after the last slash or backslash is used, so "docs/my plan.pdf" becomes
    // "my_plan.pdf". Bytes are judged one by one, so in the C locale a two-byte UTF-8 letter
    // becomes two underscores.
    for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1))
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    // A name made of dots alone, or one ending in a slash, has nothing left at this point and
    // becomes "file".
    return out.empty() ? "file" : out.substr(0, 120);
}
}  // namespace

// The random folder keeps files of the same name apart, while the last part of the path stays
// readable.
void ChatConversationHandler::uploadFile(std::vector<std::uint8_t> data, const std::string& fileName,
                                         const std::string& contentType, UploadCompletion completion, Progress progress) {
    uploadData(std::move(data), "files/" + randomUUID() + "/" + storableFileName(fileName), contentType,
               std::move(completion), std::move(progress));
}

// Uploads the bytes, then asks for the download address, and only then reports success. The
// completion gets either an address or an error, whichever step fails.
void ChatConversationHandler::uploadData(std::vector<std::uint8_t> data, const std::string& path,
                                         const std::string& contentType, UploadCompletion completion, Progress progress) {
    if (!storage_) {
        pf::logLine("an error occurred! no storage for files");
        if (completion) completion(std::nullopt, pf::Error{"chat", 2, "no storage for files"});
        return;
    }
    auto ref = storage_->referenceWithPath(path);
    pf::logLine("remote file path: " + ref.fullPath());
    cloud::StorageMetadata metadata;
    metadata.contentType = contentType;
    // The callback holds its own copy of ref, since the local one is gone by the time the upload
    // ends.
    auto task = ref.putData(std::move(data), metadata,
                            [ref, completion](std::optional<cloud::StorageMetadata>, pf::OptError error) {
                                if (error) {
                                    pf::logLine("an error occurred!");
                                    if (completion) completion(std::nullopt, error);
                                    return;
                                }
                                ref.downloadURLWithCompletion(
                                    [completion](std::optional<std::string> url, pf::OptError error) {
                                        if (error || !url) {
                                            // An address that is missing without an error gets an
                                            // error of its own, so the completion is not left with
                                            // neither.
                                            pf::OptError e = error ? error : pf::OptError(pf::Error{"chat", 3, "no download address"});
                                            pf::logLine("an error occurred! " + e->description);
                                            if (completion) completion(std::nullopt, e);
                                            return;
                                        }
                                        pf::logLine("Download url: " + *url);
                                        if (completion) completion(url, std::nullopt);
                                    });
                            });
    if (progress && task) {
        task->observeStatus(cloud::StorageTaskStatus::Progress, [progress](const cloud::StorageTaskSnapshot& s) {
            // Reports a share of the whole: 512 of 2048 units give 0.25. The check on the total
            // avoids a division by zero, and the cast keeps integer division from cutting the
            // share to 0.
            if (s.totalUnitCount > 0) progress(static_cast<double>(s.completedUnitCount) / s.totalUnitCount);
        });
    }
}

// Second half of a picture send: expects the placeholder message with its address and final text
// filled in, updates the existing row and list entry, and writes it to the tree.
void ChatConversationHandler::sendImagePlaceholderMessage(const ChatMessage& message, SendCompletion completion) {
    ChatMessage m = message;
    m.status = status::kSending;
    const std::string id = m.messageId.value_or("");
    store_->updateMessage(conversationId_, id, m.status, m.text.value_or(""), m.snapshotAsJSONString());
    // Only the changed fields are copied. The date in memory may have been moved since the
    // placeholder was made, and replacing the whole message could break the order of the list.
    if (auto i = indexInMemory(id)) {
        ChatMessage& known = messages_[*i];
        known.status = m.status;
        known.text = m.text;
        if (!known.metadata) known.metadata = ChatMessageMetadata{};
        known.metadata->src = m.metadata ? m.metadata->src : std::nullopt;
    }
    events_.notifyEvent(kMessageChanged, m);
    writeToTree(m, std::move(completion));
}

// Chains placeholder, upload and tree write. The completion passed in runs once at the end, with
// the failed or the sent message, and not when the placeholder appears.
void ChatConversationHandler::sendImageMessage(const pf::image::Image& image, const std::optional<pf::Json>& attributes,
                                               SendCompletion completion, Progress progress) {
    std::weak_ptr<ChatConversationHandler> weak = weak_from_this();
    // The placeholder's completion runs before append returns, so image is still in scope.
    appendImagePlaceholderMessageWithImage(image, attributes, [&](const ChatMessage& local, const pf::OptError&) {
        pf::logLine("Image placeholder message created and appended.");
        const std::string id = local.messageId.value_or("");
        // The bubble shows the picture while it uploads (its drawing is queued behind this).
        if (image.isValid())
            ChatImageCache::getSharedInstance()->addImage(pf::image::fit(image, kCachedPictureBox, kCachedPictureBox),
                                                          pictureCacheKey(documents_, id));
        // The inner callback outlives this call, so it captures copies of local and completion and
        // a weak reference, and nothing of the picture.
        uploadImage(
            image,
            [weak, local, completion](const std::optional<std::string>& url, const pf::OptError& error) {
                pf::logLine("Image uploaded. Download url: " + url.value_or(""));
                // The handler may be gone by now. The caller's completion is served in either
                // case; only the updates of list, store and tree need the handler.
                auto self = weak.lock();
                if (error || !url) {
                    pf::logLine("Error during image upload.");
                    // Without a handler this update is skipped and the row stays marked as
                    // uploading, which a later restore shows as failed.
                    if (self) self->updateMessageStatus(status::kFailed, local.messageId.value_or(""));
                    ChatMessage failed = local;
                    failed.status = status::kFailed;
                    if (completion) completion(failed, error);
                    return;
                }
                ChatMessage ready = local;
                if (!ready.metadata) ready.metadata = ChatMessageMetadata{};
                ready.metadata->src = *url;
                ready.text = ChatMessage::imageTextPlaceholder(*url);
                ready.status = status::kSending;
                if (self) {
                    // The message keeps the id of the placeholder, so the bubble already on screen
                    // turns into the sent picture.
                    self->sendImagePlaceholderMessage(ready, [completion](const ChatMessage& m, const pf::OptError& e) {
                        if (!e) pf::logLine("Image message successfully sent.");
                        if (completion) completion(m, e);
                    });
                } else if (completion) {
                    // The picture is uploaded but no message is written to the tree, so the caller
                    // gets an error together with the finished message.
                    completion(ready, pf::Error{"chat", 4, "the conversation was closed before the picture was sent"});
                }
            },
            progress);
    });
}

// The message must have an id, which is dereferenced without a check; newBaseMessage supplies it.
// List and store should already hold the message, because the outcome only updates its status
// there.
void ChatConversationHandler::writeToTree(const ChatMessage& message, SendCompletion completion) {
    std::weak_ptr<ChatConversationHandler> weak = weak_from_this();
    auto id = *message.messageId;
    messagesRef().child(id).setValue(
        message.asFirebaseMessage(),
        [weak, message, completion](const pf::OptError& error, const cloud::DatabaseReference&) {
            if (error) pf::logLine("Data could not be saved because of an occurred error: " + error->description);
            ChatMessage sent = message;
            // The result of the write decides the status, and the same value goes to memory,
            // store, observers and the completion.
            sent.status = error ? status::kFailed : status::kSent;
            if (auto self = weak.lock()) self->updateMessageStatus(sent.status, *sent.messageId);
            if (completion) completion(sent, error);
        });
}

// Sets the status in memory, if the message is there, and in the store in either case, then
// announces the change.
void ChatConversationHandler::updateMessageStatus(std::int32_t status, const std::string& messageId) {
    ChatMessage changed;
    if (auto i = indexInMemory(messageId)) {
        messages_[*i].status = status;
        changed = messages_[*i];
    } else {
        // For a message outside the list the event carries just id and status; observers must not
        // read the other fields as the message's content.
        changed.messageId = messageId;
        changed.status = status;
    }
    store_->updateMessageStatus(conversationId_, messageId, status);
    events_.notifyEvent(kMessageChanged, changed);
}

}  // namespace chat
