/*
 * Carries chat messages between the screens, the local store and the server: it sends them, stores
 * what arrives, moves their delivery statuses forward and pages through the history. The sends
 * made here go through sendMessage, while systemMessagePart prepares a write for its caller to
 * make. Arrivals enter by saveMessage or saveMessages and meet in receiveStored, which treats the
 * user's own messages apart from those of others. The tables and clients are fetched from the
 * session at each use and may be null, so the methods have a way out for that. Two things tie the
 * paths together: sendsWaiting_, the ids of sends still running, and the store lock, which keeps
 * "RECEIVED" ahead of "READ".
 */
#include "services/MyHV_Messages_Manager.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/string_table.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"

namespace {

// The message types written and compared here. A system message gets no recipient entries and no
// push notification, and a media message is the one type that sendMessageFailed sends again.
constexpr const char* kText = "TEXT";
constexpr const char* kMedia = "MEDIA";
constexpr const char* kSystem = "SYSTEM";
using MyHV_NetworkHelpers::genericError;
using MyHV_SessionAccess::serverNow;
using MyHV_SessionAccess::conversationsManager;
using MyHV_SessionAccess::conversationsTable;
using MyHV_SessionAccess::kOneToOne;
using MyHV_SessionAccess::kPrivateGroup;
using MyHV_SessionAccess::me;
using MyHV_SessionAccess::userLogged;

using MyHV_Json::text;

// Null when the session has no database manager. The table is asked for at each use instead of
// being kept, so callers have to test the result every time.
std::shared_ptr<MyHV_Messages_DBManager> messagesTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->messagesDBManager() : nullptr;
}

std::shared_ptr<MyHV_Messages_NetworkManager> messagesClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->messagesNetworkManager() : nullptr;
}

// The upper edge of the conversation's newest gap at or below the position (time, key; no key: the whole
// millisecond is above it), if any.
std::optional<MyHV_Messages_DBManager::Edge> gapBelow(const std::shared_ptr<MyHV_Messages_DBManager>& table,
                                                      const std::string& conversationId, std::int64_t time,
                                                      const std::string& key) {
    // Without a table no gap is known, and getPreviousMessages goes on as if the history had none.
    if (!table) return std::nullopt;
    for (const auto& gap : table->getMessageGaps(conversationId)) {  // newest first
        // With upper edges at 500 and 300 and the position at 400, the gap at 500 is passed over
        // and the edge at 300 is returned. In the same millisecond the keys decide: an edge (400,
        // "k5") is at or below the position (400, "k7"), but not below (400, "k4").
        if (gap.upper.time < time || (gap.upper.time == time && (key.empty() || gap.upper.key <= key)))
            return gap.upper;
    }
    return std::nullopt;
}

// The conversation's oldest gap whose stretch reaches above the position (time, key; no key: the whole
// millisecond is below it), if any.
std::optional<MyHV_Messages_DBManager::Gap> gapAbove(const std::shared_ptr<MyHV_Messages_DBManager>& table,
                                                     const std::string& conversationId, std::int64_t time,
                                                     const std::string& key) {
    if (!table) return std::nullopt;
    std::optional<MyHV_Messages_DBManager::Gap> oldest;
    for (const auto& gap : table->getMessageGaps(conversationId)) {  // newest first
        // The list runs from newest to oldest, so each match replaces the one before and the last
        // match is the oldest. With upper edges at 900, 700 and 300 and the position at 500, first
        // 900 and then 700 is kept, 300 does not match, and 700 is the result.
        if (gap.upper.time > time || (gap.upper.time == time && !key.empty() && gap.upper.key > key)) oldest = gap;
    }
    return oldest;
}

// Whether the message lies before the edge in the database's order.
bool isBeforeEdge(const MyHV_Message& message, const MyHV_Messages_DBManager::Edge& edge) {
    // A message without details counts as not before the edge, so getPreviousMessages leaves it in
    // the page.
    if (!message.details()) return false;
    const std::int64_t time = MyHV_Json::int64(message.details()->timestamp_creation());
    // The comparison is strict, so the message at the edge itself is kept: for the edge (500,
    // "k3"), the message (500, "k2") lies before it and (500, "k3") does not.
    return time < edge.time || (time == edge.time && text(message.details()->messageId()) < edge.key);
}

// Whether the message lies below a gap whose lower edge this is (a message held, or without a key the time
// the stretch starts at).
bool isAtOrBeforeLowerEdge(const MyHV_Message& message, const MyHV_Messages_DBManager::Edge& lower) {
    // The opposite effect of isBeforeEdge: getNextMessages removes what this function does not
    // confirm, so a message without details drops out of the page.
    if (!message.details()) return false;
    const std::int64_t time = MyHV_Json::int64(message.details()->timestamp_creation());
    // Without a key the unread stretch begins with the millisecond itself: for the lower time 500,
    // a message at 499 passes and one at 500 does not. With the key "k3" the edge is a message
    // already held, so (500, "k3") passes and (500, "k4") does not.
    if (lower.key.empty()) return time < lower.time;
    return time < lower.time || (time == lower.time && text(message.details()->messageId()) <= lower.key);
}

// Decides from the type written in the message, not from the conversation's record. With any other
// type the message gets no "RECEIVED" or "READ" upload from the receive and read steps, which is
// why fillInDetails sets a missing type before the message is stored or sent.
bool hasDeliveryState(const MyHV_Message_Details& details) {
    const auto& type = text(details.conversation_type());
    return type == kOneToOne || type == kPrivateGroup;
}

// What a message to send leaves out: its conversation's type, and a creation time when it has none.
void fillInDetails(MyHV_Message_Details& details, const std::shared_ptr<MyHV_Conversation>& conversation,
                   std::int64_t now) {
    // A type the message already carries is kept, and without a stored conversation it stays
    // empty.
    if (conversation && conversation->details() && MyHV_Utils::isStringEmptyOrNull(details.conversation_type())) {
        details.setConversation_type(conversation->details()->conversation_type());
    }
    // A creation time of up to 9 counts as none, and a larger one is kept. A media message passes
    // here twice, before its upload and again in sendMessage, and so keeps the time under which it
    // was first shown.
    if (MyHV_Json::int64(details.timestamp_creation()) <= 9) {
        details.setTimestamp_creation(now);
    }
}

// "%@" of the format replaced by the argument (one argument).
std::string formatOne(const std::string& format, const std::string& argument) {
    // Replaces the first marker and leaves later ones alone: "%@ joined" with "Ana" gives "Ana
    // joined". The 2 skips the marker's own two characters, and a format without a marker comes
    // back unchanged.
    auto at = format.find("%@");
    return at == std::string::npos ? format : format.substr(0, at) + argument + format.substr(at + 2);
}

void logLine(const std::string& line) {
    MyHV_Utils::logCurrentMethod(line);
}

// The message's media row as checkMedia refreshes it; nothing without an id.
std::optional<std::pair<std::string, MyHV_Media_Manager::RowFields>> mediaRowOf(
    const MyHV_Messages_Manager::MessagePtr& message) {
    if (!message || !message->details()) return std::nullopt;
    const std::string messageId = text(message->details()->messageId());
    if (messageId.empty()) return std::nullopt;
    // The media part is read without a check and whatever the message's type, so a message with an
    // id must carry one, even if it is empty.
    const auto& part = *message->media();
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = part.file_url();
    fields.thumbnailUrl = part.thumbnail_url();
    fields.timestampUpdate = part.timestamp_update();
    fields.mediaType = part.file_type();
    fields.mediaTypeOfNewRow = part.file_type();
    return std::pair{MyHV_Media_Manager::getMessage_MediaId(messageId), std::move(fields)};
}

}  // namespace

// MARK: - Sending

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::newMessage(const std::string& conversationId,
                                                                    const char* type) {
    // Sets the conversation, the type and the sender, but no message id and no time. The id is
    // made in sendMessage, or earlier by the paths that need it first: the media upload, which
    // builds its storage paths from it, and systemMessagePart.
    auto message = session_.makeRecord<MyHV_Message>();
    message->details()->setConversationId(conversationId);
    message->details()->setMessage_type(type);
    auto logged = userLogged(session_);
    // The sender's name comes from the public profile. While that is not loaded, the user id alone
    // is set and the name stays unset.
    if (auto sender = logged ? logged->getUserLoggedPublicDetails() : nullptr) {
        message->details()->setSenderId(sender->userId());
        message->details()->setSender_fullname(sender->fullname());
    } else if (auto id = me(session_)) {
        message->details()->setSenderId(*id);
    }
    return message;
}

// The returned object is the very message being sent, so its fields can still change while the
// send runs. It is returned even when sendMessage refuses it, and in that case the completion has
// already run before this method returns.
MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::sendMessageText(const std::string& text,
                                                                         const std::string& conversationId,
                                                                         MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessageText");
    auto message = newMessage(conversationId, kText);
    message->details()->setText(text);
    sendMessage(message, std::move(completion));
    return message;
}

void MyHV_Messages_Manager::sendMessageText(MessagePtr message, MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessageText");
    sendMessage(std::move(message), std::move(completion));
}

void MyHV_Messages_Manager::sendMessageMedia(const std::string& caption, std::optional<Bytes> data,
                                             std::optional<Bytes> thumbnail, const std::string& fileType,
                                             const std::string& conversationId, MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessageMedia");
    auto message = newMessage(conversationId, kMedia);
    message->media()->setFile_type(fileType);
    message->media()->setCaption(caption);
    sendMessageMedia(message, std::move(data), std::move(thumbnail), std::move(completion));
}

void MyHV_Messages_Manager::sendMessageMedia(MessagePtr message, std::optional<Bytes> data,
                                             std::optional<Bytes> thumbnail, MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessageMedia");
    if (!message) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // With either part missing nothing is uploaded, and the message goes out as it stands, with
    // whatever media addresses it already carries.
    if (!data || !thumbnail) {
        sendMessage(message, std::move(completion));
        return;
    }
    auto client = messagesClient(session_);
    auto data_manager = session_.dataManager();
    const std::string conversationId = text(message->details()->conversationId());
    // The conversation id becomes part of the storage paths, so it is checked before anything is
    // built from it. The failure is set on the object alone, since no row has been written yet,
    // and the completion gets the message back along with the error.
    if (!client || !data_manager || !MyHV_NodeClient::isValidPathId(conversationId)) {
        message->setStatus(MyHV_Message::kStatusFailed);
        if (completion) completion(message, genericError());
        return;
    }
    // Replaces any id the message had, so a resend goes out under a new id with new storage paths.
    // Whatever has to be looked up under the old id must be read before this point, as
    // sendMessageFailed does.
    const std::string messageId = client->createMessageIdForConversation(conversationId);
    message->details()->setMessageId(messageId);
    // A temporary record that serves to work out the file size and the thumbnail's dimensions. It
    // has to be filled before the upload call below, which moves both buffers away.
    MyHV_Media measure;
    measure.setNewData(*data);
    measure.setNewThumbnail(*thumbnail);
    message->media()->setFile_size(measure.data_size());
    message->media()->setThumbnail_width(measure.thumbnail_width());
    message->media()->setThumbnail_height(measure.thumbnail_height());
    // Registered before the row is stored as "SENDING". settleLeftoverSends runs on another queue
    // and, finding such a row without a waiting send, would take it for a leftover of an earlier
    // run and could mark it failed during the upload.
    sendStarted(messageId);
    showSendingBeforeUpload(message);
    // The captured keep holds this manager alive until the upload answers, which is what makes the
    // use of this in the callback valid.
    data_manager->uploadSaveNewMedia(
        MyHV_Media_Manager::getMessage_MediaId(messageId), text(message->media()->file_type()), std::move(*data),
        std::move(*thumbnail), MyHV_Media_Manager::getMessage_MediaPath_Data(messageId, conversationId),
        MyHV_Media_Manager::getMessage_MediaPath_Thumbnail(messageId, conversationId),
        [this, keep = shared_from_this(), message, completion](
            std::optional<std::string> dataUrl, std::optional<std::string> thumbnailUrl, pf::OptError error) {
            // An upload without an error but with one of the two addresses missing counts as
            // failed too, and the completion then gets a generic error. The id leaves the waiting
            // set first, then the row is marked failed, and the event comes last so that a
            // listener reads the new status.
            if (error || !dataUrl || !thumbnailUrl) {
                message->setStatus(MyHV_Message::kStatusFailed);
                const std::string id = text(message->details()->messageId());
                sendAnswered(id);
                if (auto table = messagesTable(session_)) {
                    table->insertUpdateMessage_withNewStatus(id, MyHV_Message::kStatusFailed);
                    postMessageAdded(id, text(message->details()->conversationId()));
                }
                if (completion) completion(message, error ? error : pf::OptError(genericError()));
                return;
            }
            // Both addresses have to be in the message before sendMessage runs, since the message
            // is handed to the client from there.
            message->media()->setFile_url(*dataUrl);
            message->media()->setThumbnail_url(*thumbnailUrl);
            const std::string id = text(message->details()->messageId());
            // sendMessage can refuse before it touches the waiting set, for instance when no user
            // is logged in, so the id registered before the upload is removed here as well.
            // Removing an id that is already gone does nothing.
            sendMessage(message, [keep, id, completion](MessagePtr sent, pf::OptError sendError) {
                keep->sendAnswered(id);
                if (completion) completion(std::move(sent), std::move(sendError));
            });
        });
}

void MyHV_Messages_Manager::showSendingBeforeUpload(const MessagePtr& message) {
    auto table = messagesTable(session_);
    // Without a table there is no row to show, and the upload goes on all the same.
    if (!table) return;
    auto& details = *message->details();
    const std::string conversationId = text(details.conversationId());
    auto conversations = conversationsTable(session_);
    auto conversation = conversations ? conversations->getConversationById(conversationId) : nullptr;
    // The type and the time are needed already now, because the row is stored before sendMessage
    // gets to fill them in.
    fillInDetails(details, conversation, serverNow(session_));
    message->setStatus(MyHV_Message::kStatusSending);
    const std::string messageId = text(details.messageId());
    table->insertUpdateMessage_withDictionary(messageId, message->getDictionary(MyHV_Mode::Database));
    table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusSending);
    postMessageAdded(messageId, conversationId);
}

// Posted for changes to a stored row as well as for new ones, for example after a failed upload or
// a settled send. A listener must therefore expect the same message id several times and read the
// row again each time.
void MyHV_Messages_Manager::postMessageAdded(const std::string& messageId, const std::string& conversationId) {
    session_.post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED,
                  pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, messageId},
                           {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
}

void MyHV_Messages_Manager::sendMessage(MessagePtr message, MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessage");
    auto client = messagesClient(session_);
    const std::string conversationId = message ? text(message->details()->conversationId()) : std::string();
    // A null message is meant to end here too: it yields an empty conversation id, which
    // isValidPathId has to reject, because the message is dereferenced right below. Unlike the
    // media send, the completion gets no message with the error.
    if (!client || !MyHV_NodeClient::isValidPathId(conversationId) || !me(session_)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    auto& details = *message->details();
    // Also starts the conversation's observers, or its server read when it is not stored.
    std::shared_ptr<MyHV_Conversation> conversation;
    if (auto conversations = conversationsManager(session_)) {
        conversation = conversations->getConversation(conversationId, nullptr);
    } else if (auto table = conversationsTable(session_)) {
        conversation = table->getConversationById(conversationId);
    }
    fillInDetails(details, conversation, serverNow(session_));
    const bool system = text(details.message_type()) == kSystem;
    // Recipient entries are added only when the conversation is at hand with its users; otherwise
    // the message goes out with the recipients it already has. Conversation types other than the
    // two tested below add none either.
    if (!system && conversation && conversation->details() && conversation->users()) {
        const auto self = *me(session_);
        const auto& type = text(conversation->details()->conversation_type());
        // Each person addressed starts as "PENDING". In a private group with the active members A,
        // B and C, a message from A gets entries for B and C, since the sender is left out.
        auto addRecipient = [&](const std::string& userId) {
            auto recipient = session_.makeRecord<MyHV_Message_Recipient>();
            recipient->setUserId(userId);
            recipient->setStatus("PENDING");
            message->recipients()->insertUpdateRecipient(recipient);
        };
        if (type == kPrivateGroup) {
            for (const auto& member : conversation->users()->getAllUserActive()) {
                if (member && text(member->userId()) != self) addRecipient(text(member->userId()));
            }
        } else if (type == kOneToOne) {
            auto other = conversation->users()->getOtherUserIn1v1Conversation();
            if (!other || !MyHV_NodeClient::isValidPathId(*other)) {
                // No one to address: nothing is written under an empty id.
                if (completion) completion(nullptr, genericError());
                return;
            }
            addRecipient(*other);
        }
    }
    // An id already set has to stay: a media message's files and its "SENDING" row were stored
    // under it before this call, and a new one would cut the message off from both.
    if (MyHV_Utils::isStringEmptyOrNull(details.messageId()))
        details.setMessageId(client->createMessageIdForConversation(conversationId));
    const std::string messageId = text(details.messageId());
    // Has to come before the write. The answer removes the id, and if it came first, the id would
    // be added afterwards and count as waiting for good.
    sendStarted(messageId);
    client->sendMessage(message, [keep = shared_from_this(), message, completion, system, conversationId, messageId,
                                  session_ = session_](MessagePtr sent, pf::OptError error) {
        // Removed before settleFromServer is called, because that method does not mark a message
        // failed while its send is still waiting.
        keep->sendAnswered(messageId);
        // Failed as far as this device can tell: the server may have taken it all the same (its answer lost
        // or late), and then it is sent after all.
        if (error) keep->settleFromServer(message);
        // The receive step held back during the send runs before the completion, so the caller
        // hears of the success after the stored row has been brought up to date.
        if (!error && sent) keep->messageSent(text(sent->details()->messageId()), conversationId);
        // With an error the caller gets no message, even if the client handed one over. The
        // message may still turn out to be sent, and that news comes later as an event from
        // settleFromServer.
        if (completion) completion(error ? nullptr : sent, error);
        // A push goes out for a message the server accepted, and not for a system message.
        if (system || error || !sent) return;
        if (auto push = session_.pushManager()) push->sendPushNewMessage(sent, conversationId);
    });
}

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::systemMessage(const std::string& conversationId,
                                                                       const char* key) {
    auto message = newMessage(conversationId, kSystem);
    auto strings = session_.strings();
    // Without a string table the key itself becomes the text. The sender's name is put in here, so
    // the message carries finished text instead of a key, and
    // initializeMessagesForConversationUnlessHeld depends on that when it compares texts.
    const std::string format = strings ? strings->localized(key) : std::string(key);
    message->details()->setText(formatOne(format, text(message->details()->sender_fullname())));
    return message;
}

void MyHV_Messages_Manager::sendSystemMessage(const std::string& conversationId, const char* key,
                                              MessageCompletion completion) {
    sendMessage(systemMessage(conversationId, key), std::move(completion));
}

// Builds a system message without sending it: the result holds the server path, the dictionary to
// write there, and the message itself, which systemMessageWritten takes to store the local row.
// Nothing is stored here or added to the waiting sends, so a part that is not used leaves no
// trace.
std::optional<MyHV_Messages_Manager::SystemMessagePart> MyHV_Messages_Manager::systemMessagePart(
    const std::string& conversationId, const std::string& conversationType, const char* key) {
    auto client = messagesClient(session_);
    if (!client || !me(session_) || !MyHV_NodeClient::isValidPathId(conversationId)) return std::nullopt;
    auto message = systemMessage(conversationId, key);
    auto& details = *message->details();
    const std::string messageId = client->createMessageIdForConversation(conversationId);
    // The new id is checked as well, before a server path is built from it.
    if (!MyHV_NodeClient::isValidPathId(messageId)) return std::nullopt;
    details.setMessageId(messageId);
    if (!conversationType.empty()) details.setConversation_type(conversationType);
    // Set here directly, because a part does not pass through sendMessage, where fillInDetails
    // would otherwise supply the time.
    details.setTimestamp_creation(serverNow(session_));
    message->setStatus(MyHV_Message::kStatusSending);
    // The dictionary is a snapshot for the write, so it is taken last, after the id, the type, the
    // time and the status have been set.
    return SystemMessagePart{{client->getMessagePath(messageId, conversationId),
                              message->getDictionary(MyHV_Mode::ServerCreation)},
                             message};
}

// Uses the same string key as sendSystemMessageJoinToConversation, so a join reads the same
// whether it is written as a part of something larger or sent alone.
std::optional<MyHV_Messages_Manager::SystemMessagePart> MyHV_Messages_Manager::systemMessageJoinPart(
    const std::string& conversationId, const std::string& conversationType) {
    return systemMessagePart(conversationId, conversationType, "strloc_myhv_Message_System_Join");
}

std::optional<MyHV_Messages_Manager::SystemMessagePart> MyHV_Messages_Manager::systemMessageLeftPart(
    const std::string& conversationId, const std::string& conversationType) {
    return systemMessagePart(conversationId, conversationType, "strloc_myhv_Message_System_Left");
}

void MyHV_Messages_Manager::systemMessageWritten(const MessagePtr& message) {
    auto table = messagesTable(session_);
    if (!table || !message) return;
    // Stored as a send stores it before its write: "SENDING" with the estimate of the server's clock, never
    // counted as come back from the server; the server's copy replaces it where the conversation is
    // observed. A copy the observer brought already is not put back to the estimate.
    const std::string messageId = text(message->details()->messageId());
    if (table->getMessageById(messageId)) return;
    table->insertUpdateMessage_withDictionary(messageId, message->getDictionary(MyHV_Mode::Database));
    table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusSending);
    postMessageAdded(messageId, text(message->details()->conversationId()));
}

void MyHV_Messages_Manager::sendSystemMessageJoinStreamingToConversation(const std::string& conversationId,
                                                                         MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendSystemMessageJoinStreamingToConversation");
    sendSystemMessage(conversationId, "strloc_myhv_Message_System_Join_Streaming", std::move(completion));
}

void MyHV_Messages_Manager::sendSystemMessageJoinToConversation(const std::string& conversationId,
                                                                MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendSystemMessageJoinToConversation");
    sendSystemMessage(conversationId, "strloc_myhv_Message_System_Join", std::move(completion));
}

void MyHV_Messages_Manager::sendSystemMessageLeftToConversation(const std::string& conversationId,
                                                                MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendSystemMessageLeftToConversation");
    sendSystemMessage(conversationId, "strloc_myhv_Message_System_Left", std::move(completion));
}

void MyHV_Messages_Manager::initializeMessagesForConversation(const std::shared_ptr<MyHV_Conversation>& conversation,
                                                              Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:initializeMessagesForConversation");
    // A missing conversation gives an empty id, and the refusal is left to sendMessage, so the
    // completion is still called in that case.
    const std::string conversationId =
        conversation && conversation->details() ? text(conversation->details()->conversationId()) : std::string();
    sendSystemMessage(conversationId, "strloc_myhv_Message_System_Initialization",
                      [completion](MessagePtr, pf::OptError error) {
                          if (completion) completion(error);
                      });
}

// Sends the opening system message unless the server already holds one from this user. The server
// is asked, not the local store, so an opening this device has not stored is found as well.
void MyHV_Messages_Manager::initializeMessagesForConversationUnlessHeld(const std::string& conversationId,
                                                                        Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:initializeMessagesForConversationUnlessHeld");
    auto client = messagesClient(session_);
    auto self = me(session_);
    if (!client || !self) {
        if (completion) completion(genericError());
        return;
    }
    // Built before the read because its finished text is what the user's own messages are compared
    // with. Two openings count as the same when that text is equal, including the sender's name in
    // it.
    auto opening = systemMessage(conversationId, "strloc_myhv_Message_System_Initialization");
    client->readMessagesOfSender(
        conversationId, *self,
        [keep = shared_from_this(), opening, completion](std::optional<Messages> own, pf::OptError error) {
            pf::mainQueue().async([keep, opening, completion, own = std::move(own), error] {
                // No list means that the read failed. Nothing is sent then, since an opening may
                // well be there, and the caller gets the error. An empty list is a valid answer
                // and leads to the send.
                if (!own) {
                    if (completion) completion(error ? error : pf::OptError(genericError()));
                    return;
                }
                const std::string& wanted = text(opening->details()->text());
                for (const auto& message : *own) {
                    const auto& details = *message->details();
                    if (text(details.message_type()) == kSystem && text(details.text()) == wanted) {
                        // Finding the opening counts as success: the completion hears no error,
                        // just as it would after a send that worked.
                        if (completion) completion(std::nullopt);
                        return;
                    }
                }
                keep->sendMessage(opening, [completion](MessagePtr, pf::OptError sent) {
                    if (completion) completion(sent);
                });
            });
        });
}

void MyHV_Messages_Manager::sendMessageFailed(MessagePtr message, MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendMessageFailed");
    if (!message || text(message->details()->message_type()) != kMedia) {
        // Only media messages are resent; the caller still hears once.
        if (completion) completion(nullptr, genericError());
        return;
    }
    // The bytes come from the local media row stored under the message's present id. They must be
    // fetched before sendMessageMedia gives the message a new one.
    auto data = session_.dataManager();
    auto media = data && data->mediaManager() ? data->mediaManager()->getMedia(MyHV_Media_Manager::getMessage_MediaId(
                                                    text(message->details()->messageId())))
                                              : nullptr;
    // Both the file and its thumbnail are required. With one of them missing, sendMessageMedia
    // would skip the upload and send the message as it stands, so the resend is refused here.
    if (!media || !media->data() || !media->thumbnail_data()) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // Copies of the stored bytes, because sendMessageMedia moves its buffers into the upload.
    sendMessageMedia(message, Bytes(media->data()->begin(), media->data()->end()),
                     Bytes(media->thumbnail_data()->begin(), media->thumbnail_data()->end()), std::move(completion));
}

// MARK: - Receiving

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::saveMessage(MessagePtr message) {
    // There are three outcomes: the message itself when there is no table or no message id, null
    // when the store refuses the row, and otherwise the stored record as it is after the receive
    // step.
    auto table = messagesTable(session_);
    if (!table || !message) return message;
    const std::string messageId = text(message->details()->messageId());
    if (messageId.empty()) return message;
    auto stored = table->insertUpdateMessage_withDictionary(messageId, message->getDictionary(MyHV_Mode::Database));
    if (!stored) return nullptr;  // the id of a stored message of another conversation: refused
    // Comes after the refusal test, so a message whose id belongs to another conversation does not
    // touch a media row.
    checkMedia(message);
    receiveMessage(messageId);
    // The record as the receive step left it (its status may have changed there).
    if (auto after = table->getMessageById(messageId)) return after;
    return stored ? stored : message;
}

void MyHV_Messages_Manager::saveMessages(Messages messages) {
    auto db = session_.dbManager();
    auto table = messagesTable(session_);
    if (!db || !table) return;
    // Gathers per conversation what saveMessage does one message at a time. Ten new messages from
    // others in one conversation lead to one write of the last message and one queued list of
    // "RECEIVED" entries instead of ten of each.
    Receipts receipts;
    {
        // One transaction for the batch, under the store lock throughout: the "RECEIVED" entries are queued
        // before it is released, so a read marked after it queues its "READ" after them (see receiveMessage).
        MyHV_DBManager::Batch batch(*db);
        std::vector<pf::Json> dictionaries;
        std::vector<MyHV_Messages_DBManager::DictionaryOfId> toStore;
        dictionaries.reserve(messages.size());
        for (const auto& message : messages) {
            const std::string messageId = message ? text(message->details()->messageId()) : "";
            if (messageId.empty()) continue;
            dictionaries.push_back(message->getDictionary(MyHV_Mode::Database));
            toStore.emplace_back(messageId, nullptr);
        }
        // The pointers are filled in once the vector of dictionaries is complete. Taken while it
        // was still growing, they would be left dangling if it ever had to move its elements.
        for (std::size_t i = 0; i < toStore.size(); ++i) toStore[i].second = &dictionaries[i];
        // One read of the stored rows for the batch; each stored record goes on as stored, not read again.
        auto stored = table->insertUpdateMessages_withDictionaries(toStore);
        // Their media rows likewise: one read and one save for the batch.
        MyHV_Media_Manager::MediaRows mediaRows;
        // Walks the stored records in step with the messages, so the loop has to skip exactly the
        // ones the first loop skipped. With the ids "a", empty and "b", stored[0] belongs to "a",
        // the empty one does not advance the index, and stored[1] belongs to "b". A refused
        // message has a slot too, holding null.
        std::size_t next = 0;
        for (const auto& message : messages) {
            if (!message || text(message->details()->messageId()).empty()) continue;
            auto record = std::move(stored[next++]);
            if (!record) continue;  // the id of a stored message of another conversation: refused
            if (auto row = mediaRowOf(message)) mediaRows.push_back(std::move(*row));
            receiveStored(std::move(record), &receipts);
        }
        auto data = session_.dataManager();
        if (auto media = data ? data->mediaManager() : nullptr) media->refreshMediaRows(mediaRows);
        if (auto conversations = conversationsTable(session_)) {
            // receiveStored overwrites the entry for a conversation with each message, so what is
            // written here is the last accepted one in the order of the batch.
            for (const auto& [conversationId, stored] : receipts.last) {
                MyHV_Conversation_LastMessage last;
                last.setLastMessage(stored);
                conversations->insertUpdateConversationLastMessage(last, conversationId);
            }
        }
        for (const auto& [conversationId, received] : receipts.received)
            uploadStatuses(conversationId, received, MyHV_Message::kStatusReceived, false);
    }
    // The block above has ended, so the batch's hold on the store is over. These rows were stored
    // as read within it, and nothing still to come has to be queued behind them.
    for (const auto& [conversationId, read] : receipts.read) uploadReads(conversationId, read);
    // Called after the batch is over, and once per conversation however many of its messages moved
    // the pointer, because pointerMoved is a set.
    if (auto logged = receipts.pointerMoved.empty() ? nullptr : userLogged(session_)) {
        for (const auto& conversationId : receipts.pointerMoved) logged->tellReadPointerMoved(conversationId);
    }
}

void MyHV_Messages_Manager::checkMedia(const MessagePtr& message) {
    auto data = session_.dataManager();
    auto media = data ? data->mediaManager() : nullptr;
    auto row = media ? mediaRowOf(message) : std::nullopt;
    if (row) media->refreshMediaRow(row->first, row->second);
}

void MyHV_Messages_Manager::receiveMessage(const std::string& messageId, Receipts* batch) {
    auto table = messagesTable(session_);
    // Works from the stored row and not from the message as it arrived, so a change made to the
    // row in between is seen. Without a row nothing happens.
    if (auto stored = table ? table->getMessageById(messageId) : nullptr) receiveStored(std::move(stored), batch);
}

void MyHV_Messages_Manager::receiveStored(MessagePtr stored, Receipts* batch) {
    auto table = messagesTable(session_);
    if (!table || !stored || !stored->details()) return;
    const auto& details = *stored->details();
    const std::string messageId = text(details.messageId());
    const std::string conversationId = text(details.conversationId());
    if (batch && !conversationId.empty()) {
        batch->last[conversationId] = stored;
    } else if (auto conversations = conversationsTable(session_); conversations && !conversationId.empty()) {
        MyHV_Conversation_LastMessage last;
        last.setLastMessage(stored);
        conversations->insertUpdateConversationLastMessage(last, conversationId);
    }
    auto self = me(session_);
    // With no user id at hand no message counts as the user's own, and it takes the path for
    // messages from others.
    const bool own = self && text(details.senderId()) == *self;
    auto client = messagesClient(session_);
    // The local copy of this device's write, which the server has not acknowledged yet: the send's
    // acknowledgement runs this step again, or the client marks it failed.
    if (own && client && client->deferEchoWhileSending(messageId)) return;
    // The database gave it back, so it is sent, whatever kind of conversation or message it is: a public
    // group's or a system message's first stored "SENDING" would otherwise show as sending for good.
    if (own && stored->status() != MyHV_Message::kStatusSent) {
        stored->setStatus(MyHV_Message::kStatusSent);
        table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusSent);
    }
    // System messages and conversations without delivery statuses stop here. The last message and
    // the status of an own message have been brought up to date by then, but no receipt is sent
    // and the read pointer stays where it is.
    if (text(details.message_type()) == kSystem || !hasDeliveryState(details)) return;
    auto logged = userLogged(session_);
    if (own) {
        logLine("receiveMessage_pre:" + messageId);
        uploadStatusMessageSent(stored, [messageId](pf::OptError) { logLine("receiveMessage_post:" + messageId); });
        // An own message moves the read pointer up to itself, so what others wrote before it
        // counts as read. In a batch the second argument is false, and the conversation is noted
        // so that saveMessages can tell of the move at the end.
        if (logged && logged->updateLastMessageRead(stored, !batch)) {
            if (batch) batch->pointerMoved.insert(conversationId);
        }
        if (batch) batch->memberships.erase(conversationId);  // the pointer moved
        // Others' messages stored before the pointer reached this one stay read whatever order they came in.
        readStoredUpToPointer(conversationId);
        return;
    }
    std::shared_ptr<MyHV_User_Private_Conversation> membership;
    // In a batch the membership is looked up once per conversation and kept, a missing one
    // included, until an own message moves the pointer and drops the entry. Outside a batch it is
    // fetched each time.
    if (!batch) {
        membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    } else if (auto known = batch->memberships.find(conversationId); known != batch->memberships.end()) {
        membership = known->second;
    } else {
        membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
        batch->memberships.emplace(conversationId, membership);
    }
    // The stored status is read and "RECEIVED" queued under the store lock, in one step against every marking
    // of the message read (made under that lock, its "READ" queued after): a read marked after the check
    // queues its "READ" after this "RECEIVED", never before it (the queue sends in order).
    auto db = session_.dbManager();
    if (!db) return;
    // A batch arrives here with the store lock already held, so the lock has to be one that the
    // same thread can take again.
    std::unique_lock receipts(db->dbSynchObject());
    // A message can arrive after the pointer has passed it, for example when it was read on
    // another device. With the pointer at time 800, a message created at 700 is stored as read
    // straight away and goes out as "READ", without a "RECEIVED" before it.
    if (membership && isBeforeReadPointer(*stored, *membership)) {
        stored->setStatus(MyHV_Message::kStatusRead);
        table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusRead);
    }
    if (!client) return;
    if (batch) {
        // The batch holds the store lock since the row was read: its status is the stored one.
        auto& to = stored->status() == MyHV_Message::kStatusRead ? batch->read : batch->received;
        to[conversationId].push_back(stored);
        return;
    }
    // The screen may have marked it read meanwhile: the stored status decides, never the copy read above.
    if (auto current = table->getMessageById(messageId)) stored->setStatus(current->status());
    // Only "RECEIVED" has to be queued under the lock, so that a later "READ" falls in behind it.
    // A message already read has nothing that must follow it, and the lock is released before its
    // upload.
    if (stored->status() == MyHV_Message::kStatusRead) {
        receipts.unlock();
        uploadRead(stored);
    } else {
        client->uploadStatusMessageReceived(stored, nullptr);
    }
}

void MyHV_Messages_Manager::messageSent(const std::string& messageId, const std::string& conversationId) {
    // The server has it: the receive step its copy was held back from. Without a copy (the conversation not
    // observed) the row waits for the server's, as it carries the device's clock.
    auto client = messagesClient(session_);
    if (!client || !client->takeEchoWhileSending(messageId)) return;
    receiveMessage(messageId);
    postMessageAdded(messageId, conversationId);
}

bool MyHV_Messages_Manager::isBeforeReadPointer(const MyHV_Message& message,
                                                const MyHV_User_Private_Conversation& membership) {
    if (!message.details()) return false;
    const auto& details = *message.details();
    return membership.hasRead(MyHV_Json::int64(details.timestamp_creation()), text(details.messageId()));
}

void MyHV_Messages_Manager::readStoredUpToPointer(const std::string& conversationId) {
    auto table = messagesTable(session_);
    auto logged = userLogged(session_);
    auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    if (!table || !membership) return;
    auto client = messagesClient(session_);
    auto self = me(session_);
    // Ends the loop if a status change does not take hold: the same message would come back as the
    // first unread one, its id could not be inserted a second time, and the loop breaks off
    // instead of running forever.
    std::set<std::string> done;
    // Oldest unread first: once one is not before the pointer, no later one is.
    while (auto unread = table->getFirstUnreadMessageForConversation(conversationId)) {
        const std::string id = text(unread->details()->messageId());
        if (!isBeforeReadPointer(*unread, *membership) || !done.insert(id).second) break;
        table->insertUpdateMessage_withNewStatus(id, MyHV_Message::kStatusRead);
        unread->setStatus(MyHV_Message::kStatusRead);
        // Own messages and those without delivery statuses are marked read in the store alone,
        // with no "READ" sent for them.
        const bool ownUnread = self && text(unread->details()->senderId()) == *self;
        if (client && !ownUnread && hasDeliveryState(*unread->details())) uploadRead(unread);
    }
}

void MyHV_Messages_Manager::readMessage(const std::string& messageId) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:readMessage");
    auto table = messagesTable(session_);
    auto stored = table ? table->getMessageById(messageId) : nullptr;
    if (!stored || !stored->details()) return;
    auto self = me(session_);
    // Stored read before its "READ" goes out (see receiveMessage).
    if (stored->status() != MyHV_Message::kStatusRead) {
        table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusRead);
    }
    // Sent even if the row was read already, so another call repeats the upload. Without a known
    // user id the message is treated as coming from someone else.
    if (hasDeliveryState(*stored->details()) && (!self || text(stored->details()->senderId()) != *self)) {
        uploadRead(stored);
    }
    // Runs for every stored message, including own ones, system messages and those without
    // delivery statuses, which skip the upload above.
    if (auto logged = userLogged(session_)) logged->updateLastMessageRead(stored);
}

void MyHV_Messages_Manager::readMessages(const std::string& conversationId, std::vector<std::string> messageIds,
                                         ReadCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:readMessages");
    // An empty list is answered at once on the caller's thread. Otherwise the completion runs on
    // the background queue, so a caller that updates a screen has to change threads itself.
    if (messageIds.empty()) {
        if (completion) completion(0);
        return;
    }
    pf::globalQueue(pf::QueuePriority::Background)
        .async([keep = shared_from_this(), conversationId, ids = std::move(messageIds), completion] {
            const std::size_t marked = keep->readBatch(conversationId, &ids);
            if (completion) completion(marked);
        });
}

void MyHV_Messages_Manager::readAllMessagesOfConversation(const std::string& conversationId,
                                                          ReadCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:readAllMessagesOfConversation");
    pf::globalQueue(pf::QueuePriority::Background).async([keep = shared_from_this(), conversationId, completion] {
        // A null list stands for all messages of the conversation that are stored as "RECEIVED".
        const std::size_t marked = keep->readBatch(conversationId, nullptr);
        if (completion) completion(marked);
    });
}

// Marks messages as read in the store, then queues their "READ" entries and moves the pointer. The
// result counts the rows this call changed, so messages already read, own ones and unknown ids do
// not add to it.
std::size_t MyHV_Messages_Manager::readBatch(const std::string& conversationId,
                                             const std::vector<std::string>* messageIds) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:readBatch");
    auto db = session_.dbManager();
    auto table = messagesTable(session_);
    if (!db || !table || conversationId.empty()) return 0;
    const auto self = me(session_);
    Messages marked;
    auto& store = db->coreDataManager();
    // These ids are only candidates, gathered before the store lock is taken. A row may change in
    // the meantime, so each one is read and tested again below. That is also why the query can
    // leave out the details column.
    std::vector<std::string> ids;
    if (messageIds) {
        ids = *messageIds;
    } else if (auto unread = store.fetchEntitiesOfTypeWithout<DB_Messages>(
                   pd::store::Predicate{"ownerId IS ? AND conversationId IS ? AND status IS ?",
                                        {pd::store::sqlText(db->getUserLoggedId()), pd::store::SqlValue{conversationId},
                                         pd::store::SqlValue{std::string(MyHV_Message::kStatusReceived)}}},
                   "json_details")) {
        for (const auto& row : *unread)
            if (row.messageId) ids.push_back(*row.messageId);
    }
    for (std::size_t from = 0; from < ids.size(); from += kReadAtOnce) {
        // One commit per part, its rows read again in one query under the store lock: thousands unread hold
        // it briefly at a time.
        MyHV_DBManager::Batch batch(*db);
        // The end is capped at the size of the list. If kReadAtOnce were 100, 250 ids would give
        // the ranges 0 to 99, 100 to 199 and 200 to 249.
        const std::vector<std::string> part(ids.begin() + from, ids.begin() + std::min(ids.size(), from + kReadAtOnce));
        auto rows = table->getDBMessagesByIds(part);
        std::set<std::string> markedHere;  // an id given twice is read already the second time
        for (std::size_t i = 0; i < part.size(); ++i) {
            auto& row = rows[i];
            // rows[i] belongs to part[i] and is empty when the id is not stored. The status is
            // tested again because a screen may have read the message since the ids were gathered,
            // and the conversation because the caller's ids could name a message from another one.
            if (!row || row->status != MyHV_Message::kStatusReceived || row->conversationId != conversationId ||
                markedHere.count(part[i]))
                continue;
            auto message = table->messageFromDB(*row);
            if (!message->details() || (self && text(message->details()->senderId()) == *self)) continue;
            row->status = MyHV_Message::kStatusRead;
            // A row that could not be updated is left out of the count, the upload and the
            // pointer, so no "READ" goes out for it.
            if (!store.updateEntity(*row)) continue;
            markedHere.insert(part[i]);
            // The message was built from the row before its status changed, so the copy has to be
            // set to read as well.
            message->setStatus(MyHV_Message::kStatusRead);
            marked.push_back(std::move(message));
        }
        store.saveWithCompletion({});
    }
    if (marked.empty()) return 0;

    // Queued once for all the parts, after the last one has released the store lock.
    uploadReads(conversationId, marked);
    // The pointer moves once, to the newest read in the database's order (of one millisecond, the last key).
    auto newest = std::max_element(marked.begin(), marked.end(),
                                   [](const MessagePtr& a, const MessagePtr& b) { return isCreatedBefore(*a, *b); });
    // The iterator can be dereferenced because an empty list has already returned above.
    if (auto logged = userLogged(session_)) logged->updateLastMessageRead(*newest);
    return marked.size();
}

void MyHV_Messages_Manager::uploadReads(const std::string& conversationId, const Messages& messages) {
    uploadStatuses(conversationId, messages, MyHV_Message::kStatusRead, true);
}

void MyHV_Messages_Manager::uploadStatuses(const std::string& conversationId, const Messages& messages,
                                           const char* status, bool acknowledge) {
    // The member's own recipient entries, queued to go out in order off this thread (see queueOwnStatuses).
    auto client = messagesClient(session_);
    if (!client) return;
    std::vector<std::string> ids;
    for (const auto& message : messages) {
        const std::string id = text(message->details()->messageId());
        // Messages without delivery statuses, and ids that could not stand in a server path, are
        // passed over one by one, so they do not hold back the rest of the list.
        if (hasDeliveryState(*message->details()) && MyHV_NodeClient::isValidPathId(id)) ids.push_back(id);
    }
    if (ids.empty()) return;
    auto done = [keep = shared_from_this(), ids, acknowledge, status = std::string(status)](pf::OptError error) {
        // A failure is logged and not retried here. For reads the acknowledgement is then missing,
        // and sendPendingReads picks them up at the next connection.
        if (error) {
            logLine("uploadStatuses " + status + ": upload failed: " + error->description);
            return;
        }
        // Set for reads and not for "RECEIVED": the acknowledgement is what separates a read the
        // server has taken from one that is stored on this device alone.
        if (acknowledge) keep->acknowledgeReads(ids);
    };
    client->queueOwnStatuses(conversationId, ids, status, std::move(done));
}

void MyHV_Messages_Manager::uploadRead(const MessagePtr& message) {
    auto client = messagesClient(session_);
    if (!client || !message || !message->details()) return;
    const std::string id = text(message->details()->messageId());
    // With an error nothing is recorded, so the read stays unacknowledged and is left to
    // sendPendingReads.
    client->uploadStatusMessageRead(message, [keep = shared_from_this(), id](pf::OptError error) {
        if (!error) keep->acknowledgeReads({id});
    });
}

void MyHV_Messages_Manager::acknowledgeReads(std::vector<std::string> messageIds) {
    // Answers come on the main queue: the store's commit is done off it.
    auto client = messagesClient(session_);
    if (!client) return;
    // The queued work holds the manager weakly, so a commit still waiting does not keep it alive.
    // If the manager is gone by then, the acknowledgement is not recorded.
    client->runInOrder([weak = weak_from_this(), ids = std::move(messageIds)] {
        auto self = weak.lock();
        if (auto table = self ? messagesTable(self->session_) : nullptr)
            table->setOwnRecipientStatus(ids, MyHV_Message::kStatusRead);
    });
}

void MyHV_Messages_Manager::sendPendingReads() {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:sendPendingReads");
    auto table = messagesTable(session_);
    if (!table || !me(session_)) return;
    // Grouped because uploadStatuses queues the entries of one conversation at a time.
    std::map<std::string, Messages> byConversation;
    for (auto& message : table->getReadMessagesNotAcknowledged())
        byConversation[text(message->details()->conversationId())].push_back(std::move(message));
    auto logged = userLogged(session_);
    for (const auto& [conversationId, messages] : byConversation) {
        uploadReads(conversationId, messages);
        // The pointer this device moved over them was refused too: written again as it is stored. One moved
        // since (by the server's membership or a later read here) was written then.
        auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
        if (!membership) continue;
        const std::string pointer = text(membership->last_message_readId());
        // The pointer is written again only if it rests on one of the messages being sent. With
        // m1, m2 and m3 pending, a pointer at m3 is repeated, while a pointer at m9 is left alone.
        const bool ours = std::any_of(messages.begin(), messages.end(),
                                      [&](const MessagePtr& m) { return text(m->details()->messageId()) == pointer; });
        if (ours) logged->updateUserPrivateConversation(membership, nullptr);
    }
}

// The set holds the sends started by this object that have no answer yet, and it lives in memory
// alone. After a restart it is empty, which is how settleLeftoverSends tells old "SENDING" rows
// from sends now running. A media send registers its id twice, but as a set keeps one entry, a
// single removal is enough.
void MyHV_Messages_Manager::sendStarted(const std::string& messageId) {
    std::lock_guard lock(sendsMutex_);
    sendsWaiting_.insert(messageId);
}

void MyHV_Messages_Manager::sendAnswered(const std::string& messageId) {
    std::lock_guard lock(sendsMutex_);
    sendsWaiting_.erase(messageId);
}

bool MyHV_Messages_Manager::isSendWaiting(const std::string& messageId) {
    std::lock_guard lock(sendsMutex_);
    return sendsWaiting_.count(messageId) > 0;
}

void MyHV_Messages_Manager::initializeMessages() {
    auto client = messagesClient(session_);
    if (!client) return;
    // Run on the client's queue and not on the caller's thread, since it reads the store and
    // starts a server check for each leftover. The weak pointer lets the manager go if the session
    // ends first.
    client->runInOrder([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->settleLeftoverSends();
    });
}

void MyHV_Messages_Manager::settleLeftoverSends() {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:settleLeftoverSends");
    auto db = session_.dbManager();
    auto table = messagesTable(session_);
    auto client = messagesClient(session_);
    const auto self = me(session_);
    if (!db || !table || !client || !self) return;
    std::vector<DB_Messages> rows;
    if (auto found = db->coreDataManager().fetchEntitiesOfType<DB_Messages>(pd::store::Predicate{
            "ownerId IS ? AND status IS ?",
            {pd::store::sqlText(*self), pd::store::SqlValue{std::string(MyHV_Message::kStatusSending)}}}))
        rows = std::move(*found);
    for (const auto& row : rows) {
        auto message = table->messageFromDB(row);
        // Only the user's own messages can be unfinished sends of this device, so rows from any
        // other sender are passed over.
        if (!message->details() || text(message->details()->senderId()) != *self) continue;
        const std::string messageId = text(message->details()->messageId());
        // A send still running gets its result from its own callback. For example, a photo being
        // uploaded now is skipped, while a row left as "SENDING" when the app was closed is
        // checked with the server.
        if (isSendWaiting(messageId)) continue;
        settleFromServer(message);
    }
}

void MyHV_Messages_Manager::settleFromServer(const MessagePtr& message) {
    auto client = messagesClient(session_);
    // The user is remembered from the start, because the answer may come much later.
    const auto owner = me(session_);
    if (!client || !owner || !message || !message->details()) return;
    const std::string messageId = text(message->details()->messageId());
    const std::string conversationId = text(message->details()->conversationId());
    // Failed unless the server is found to have it: now when it has not, or, while it cannot be reached, once a
    // send would have been given up. The read goes on and saves the server's copy when there is one; its
    // receive step stores the message sent, also after it was shown failed.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto settle = [weak = weak_from_this(), owner = *owner, messageId, conversationId](bool found) {
        auto keep = weak.lock();
        // If another user has logged in since, or nobody is logged in any more, the answer no
        // longer concerns the current session, and neither the store nor the screens are touched.
        if (!keep || me(keep->session_) != owner) return;
        auto table = messagesTable(keep->session_);
        auto stored = table ? table->getMessageById(messageId) : nullptr;
        // Marked failed only if the row is still "SENDING" and no send of the same id is running.
        // A message the receive step has meanwhile stored as sent is therefore not turned back
        // into a failed one.
        if (!found && stored && stored->isSending() && !keep->isSendWaiting(messageId))
            table->insertUpdateMessage_withNewStatus(messageId, MyHV_Message::kStatusFailed);
        // Posted in either case, also when the row did not change, so that the screens read its
        // current status.
        keep->postMessageAdded(messageId, conversationId);
    };
    // Settled once: by the bound unless the read answered first, then only by the read's answer.
    if (auto network = session_.networkManager())
        pf::after(network->guardedWriteBound(), pf::globalQueue(), [settle, settled] {
            // exchange returns the earlier value, so whichever side comes first sees false and
            // settles, and the other sees true.
            if (!settled->exchange(true)) settle(false);
        });
    // If the time runs out first, the message is marked failed, and a copy found later still leads
    // to a second event so that it shows as sent. A late answer without a copy changes nothing. If
    // the read answers first, its result counts and the timer does nothing.
    client->checkMessage(message, [settle, settled](MessagePtr found, pf::OptError) {
        const bool timedOut = settled->exchange(true);
        if (!timedOut || found) settle(found != nullptr);
    });
}

void MyHV_Messages_Manager::initialize() {
    // Runs once per object, and a run without a notification center uses that one run up. The
    // center must therefore exist before the first call, or the reconnect step is not set up at
    // all.
    std::call_once(initialized_, [this] {
        auto center = session_.notificationCenter();
        if (!center) return;
        // The observer holds the manager weakly, since a strong pointer kept in the manager's own
        // observer would stop it from ever being released.
        std::weak_ptr<MyHV_Messages_Manager> weak = weak_from_this();
        connected_ = pf::ScopedObserver(
            *center,
            center->addObserver(MyHV_Events::MyHV_EVENT_CONNECTED, nullptr, nullptr, [weak](const pf::Notification&) {
                auto self = weak.lock();
                auto client = self ? messagesClient(self->session_) : nullptr;
                if (!client) return;
                // Off the posting thread, where the session's end waits for it.
                client->runInOrder([weak] {
                    // Tested again because the manager can go away between the event and the
                    // moment the queued work runs.
                    if (auto self = weak.lock()) self->sendPendingReads();
                });
            }));
        connectedCenter_ = center;
    });
}

void MyHV_Messages_Manager::saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient> recipient,
                                                 const std::string& messageId) {
    auto table = messagesTable(session_);
    if (!table || !recipient || messageId.empty()) return;
    table->insertUpdateMessageRecipient(*recipient, messageId);
    // The check for "read by all" works on the stored message, so it has to follow the update of
    // this recipient.
    receiveRecipient(messageId);
}

void MyHV_Messages_Manager::receiveRecipient(const std::string& messageId) {
    auto table = messagesTable(session_);
    auto stored = table ? table->getMessageById(messageId) : nullptr;
    // Once everyone has read the message, its recipients have nothing more to report, and
    // observing them is ended.
    if (stored && stored->isReadByAll()) stopSynchMessageRecipients(stored);
}

void MyHV_Messages_Manager::synchMessagesForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:synchMessagesForConversation");
    if (auto client = messagesClient(session_); client && MyHV_NodeClient::isValidPathId(conversationId)) {
        client->synchConversation(conversationId);
    }
}

void MyHV_Messages_Manager::stopSynchMessagesForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:stopSynchMessagesForConversation");
    auto client = messagesClient(session_);
    if (!client) return;
    client->removeSynchConversation(conversationId);
    // Only this conversation's read marks: the other conversations' go on (the logout ends them all).
    client->removeSynchForConversationRecipients(conversationId);
}

void MyHV_Messages_Manager::synchMessageRecipients(const MessagePtr& message) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:synchMessageRecipients");
    // No observer is started where it could bring nothing new: for a message everyone has read, or
    // for one in a public group, where sendMessage adds no recipient entries.
    if (!message || message->isReadByAll() || text(message->details()->conversation_type()) == "PUBLIC_GROUP") return;
    if (auto client = messagesClient(session_)) client->synchMessageRecipients(message);
}

void MyHV_Messages_Manager::stopSynchMessageRecipients(const MessagePtr& message) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:stopSynchMessageRecipients");
    if (auto client = messagesClient(session_); client && message) client->removeSynchForMessageRecipients(message);
}

void MyHV_Messages_Manager::stopSynchMessageRecipientsOfConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:stopSynchMessageRecipientsOfConversation");
    if (auto client = messagesClient(session_)) client->removeSynchForConversationRecipients(conversationId);
}

void MyHV_Messages_Manager::stopSynchAllMessageRecipients() {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:stopSynchAllMessageRecipients");
    if (auto client = messagesClient(session_)) client->removeAllHandlersOnMessages(true);
}

void MyHV_Messages_Manager::uploadStatus(const MessagePtr& message, const char* status, Completion completion) {
    auto table = messagesTable(session_);
    auto client = messagesClient(session_);
    const std::string messageId = message ? text(message->details()->messageId()) : std::string();
    if (!table || !client || messageId.empty()) {
        if (completion) completion(genericError());
        return;
    }
    // The status is set on the object and in the store before the upload. If the upload fails, the
    // local status stays and the caller hears of the error.
    message->setStatus(status);
    table->insertUpdateMessage_withNewStatus(messageId, status);
    // Held as a string so that the comparisons below look at the characters. Two plain character
    // pointers would be compared by address.
    const std::string which = status;
    auto done = [completion](pf::OptError error) {
        if (completion) completion(error);
    };
    if (which == MyHV_Message::kStatusSent) {
        client->uploadStatusMessageSent(message, done);
    } else if (which == MyHV_Message::kStatusReceived) {
        client->uploadStatusMessageReceived(message, done);
    } else {
        // Any status other than the two tested above is uploaded as "READ".
        client->uploadStatusMessageRead(message, done);
    }
}

void MyHV_Messages_Manager::uploadStatusMessageSent(const MessagePtr& message, Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusSent, std::move(completion));
}
// receiveStored does not use this method for messages from others. It queues their "RECEIVED" on
// the client directly, because the stored status must stay as it is there and the order is secured
// by the store lock.
void MyHV_Messages_Manager::uploadStatusMessageReceived(const MessagePtr& message, Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusReceived, std::move(completion));
}
void MyHV_Messages_Manager::uploadStatusMessageRead(const MessagePtr& message, Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusRead, std::move(completion));
}

// MARK: - Paging and queries

void MyHV_Messages_Manager::getPreviousMessages(const std::string& conversationId, const MessagePtr& firstMessage,
                                                std::int64_t limit, bool onlyOnDB, ListCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:getPreviousMessages");
    auto table = messagesTable(session_);
    // Without a first message the position is the largest possible time, so the page begins at the
    // newest stored message.
    const std::int64_t before = firstMessage && firstMessage->details()
                                    ? MyHV_Json::int64(firstMessage->details()->timestamp_creation())
                                    : std::numeric_limits<std::int64_t>::max();
    // The id separates messages of the same millisecond. Without it, those sharing the first
    // message's time could be repeated or left out at the border between two pages.
    const std::string from = firstMessage && firstMessage->details() ? text(firstMessage->details()->messageId()) : "";
    Messages stored =
        table ? table->getPreviousMessagesForConversation(conversationId, before, limit, from) : Messages{};
    auto client = messagesClient(session_);
    // A stretch below the first message shown not read yet (a gap): the page stops at it, and with nothing
    // left above it, the gap's next page is read first. Older history (below every gap) as before.
    if (auto gap = gapBelow(table, conversationId, before, from)) {
        // What lies below the gap is left out, as messages between it and the page are not here
        // yet. With the gap's upper edge at 300, rows at 450 and 350 stay and one at 200 is
        // dropped.
        std::erase_if(stored, [&](const MessagePtr& m) { return isBeforeEdge(*m, *gap); });
        // A page shorter than the limit is returned as it is. The next call starts from its oldest
        // message, finds nothing left above the gap and then has the gap filled. With onlyOnDB
        // set, the result may be empty.
        if (onlyOnDB || !stored.empty() || !client) {
            if (completion) completion(stored, std::nullopt);
            return;
        }
        client->fillGaps(conversationId, [weak = weak_from_this(), conversationId, firstMessage, limit,
                                          completion](pf::OptError error) {
            auto self = weak.lock();
            if (!self || error) {
                // A failed read gives no list and an error, so the caller can tell it from an
                // empty list, which means that nothing was found.
                if (completion) completion(std::nullopt, error ? error : pf::OptError(genericError()));
                return;
            }
            // Starts over with the same position, because filling may have moved the gap's edge or
            // closed the gap. It repeats until there is a message above the gap, no gap is left
            // below the position, or a read fails.
            self->getPreviousMessages(conversationId, firstMessage, limit, false, completion);
        });
        return;
    }
    // More than four stored messages count as a page, even if the limit is higher. With a limit of
    // 20, five stored messages are returned at once, while four make it ask the server for more.
    if (onlyOnDB || stored.size() > 4 || !client || !MyHV_NodeClient::isValidPathId(conversationId)) {
        if (completion) completion(stored, std::nullopt);
        return;
    }
    client->checkPreviousMessages(conversationId, limit,
                                  [stored, completion](std::optional<Messages> fetched, pf::OptError) {
                                      // A failed page is dropped: the store's messages alone. A fetched
                                      // message already among the stored ones is not listed twice.
                                      Messages all = stored;
                                      // insert reports whether an id is new, which filters out
                                      // doubles. With a and b stored and b and c fetched, the list
                                      // becomes a, b, c: the stored messages first, then the new
                                      // ones in the order they were fetched.
                                      std::set<std::string> ids;
                                      for (const auto& m : stored) ids.insert(text(m->details()->messageId()));
                                      if (fetched) {
                                          for (const auto& m : *fetched)
                                              if (m && m->details() && ids.insert(text(m->details()->messageId())).second)
                                                  all.push_back(m);
                                      }
                                      if (completion) completion(all, std::nullopt);
                                  });
}

void MyHV_Messages_Manager::getNextMessages(const std::string& conversationId, const MessagePtr& lastMessage,
                                            std::int64_t limit, ListCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Messages_Manager:getNextMessages");
    auto table = messagesTable(session_);
    // Without a last message the position is 0, so the page begins at the oldest stored message.
    const std::int64_t after =
        lastMessage && lastMessage->details() ? MyHV_Json::int64(lastMessage->details()->timestamp_creation()) : 0;
    const std::string from = lastMessage && lastMessage->details() ? text(lastMessage->details()->messageId()) : "";
    // A stretch above the last message shown not read yet (a gap): the page stops at it, and while it is
    // short of its limit, the gap's oldest page is read first (a page cut short would tell the reader that
    // nothing newer is left, and the rows past the gap would never be asked for). Rows past the gap are not
    // read: with a burst's gap filled from its newest end, they are thousands, read again at every page.
    const auto gap = gapAbove(table, conversationId, after, from);
    // The last millisecond the query may return. A lower edge at 500 without a key gives 499,
    // since the gap begins with 500 itself. With the key "k3" it gives 500, because the message
    // "k3" is held, and later keys of that millisecond are removed below.
    const std::optional<std::int64_t> until =
        gap ? std::optional(gap->lower.key.empty() ? gap->lower.time - 1 : gap->lower.time) : std::nullopt;
    Messages page =
        table ? table->getNextMessagesForConversation(conversationId, after, limit, from, until) : Messages{};
    auto client = messagesClient(session_);
    if (gap) {
        std::erase_if(page, [&](const MessagePtr& m) { return !isAtOrBeforeLowerEdge(*m, gap->lower); });
        // With a limit of 20, 20 messages below the gap are returned, while 12 lead to the gap
        // being read first. A limit of 0 or less sets no full size, so any message at all is
        // enough. Without a client a short page is returned too, as nothing can be filled.
        if ((limit > 0 ? std::int64_t(page.size()) >= limit : !page.empty()) || !client) {
            if (completion) completion(page, std::nullopt);
            return;
        }
        // The gap's id is passed along so that the gap nearest above the reader is filled.
        // getPreviousMessages names none.
        client->fillGaps(
            conversationId,
            [weak = weak_from_this(), conversationId, lastMessage, limit, completion](pf::OptError error) {
                auto self = weak.lock();
                if (!self || error) {
                    if (completion) completion(std::nullopt, error ? error : pf::OptError(genericError()));
                    return;
                }
                // Starts over from the same message, so the new page contains both the rows found
                // before and those just read.
                self->getNextMessages(conversationId, lastMessage, limit, completion);
            },
            gap->id);
        return;
    }
    // With no gap above, the stored messages are all there is to return, and the server is not
    // asked. A short page then really means the end of what is stored.
    if (completion) completion(page, std::nullopt);
}

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::getMessageById(const std::string& messageId) {
    auto table = messagesTable(session_);
    return table ? table->getMessageById(messageId) : nullptr;
}

std::int64_t MyHV_Messages_Manager::getMessageTimestamp(const std::string& messageId) {
    auto table = messagesTable(session_);
    // A result of 0 also stands for a missing table, so it cannot be taken as a real creation
    // time.
    return table ? table->getMessageTimestamp(messageId) : 0;
}

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::getFirstUnreadMessageForConversation(
    const std::string& conversationId) {
    auto table = messagesTable(session_);
    return table ? table->getFirstUnreadMessageForConversation(conversationId) : nullptr;
}

MyHV_Messages_Manager::MessagePtr MyHV_Messages_Manager::getLastMessageForConversation(
    const std::string& conversationId) {
    auto conversations = conversationsTable(session_);
    auto conversation = conversations ? conversations->getConversationById(conversationId) : nullptr;
    if (!conversation || !conversation->last_message()) return nullptr;
    // The conversation's record supplies the id alone, and the full message is read from the
    // messages table. The result is therefore null when the conversation names a message that is
    // not stored.
    const auto& id = text(conversation->last_message()->messageId());
    return id.empty() ? nullptr : getMessageById(id);
}

MyHV_Messages_Manager::Messages MyHV_Messages_Manager::getMessagesForConversation(const std::string& conversationId,
                                                                                  std::int64_t limit) {
    auto table = messagesTable(session_);
    // A negative limit is passed on as 0, so the table does not get to see a negative number.
    return table ? table->getMessagesForConversation(conversationId, limit < 0 ? 0 : limit) : Messages{};
}

MyHV_Messages_Manager::Messages MyHV_Messages_Manager::getMessagesForConversation_ofType(
    const std::string& conversationId, const std::string& messageType) {
    auto table = messagesTable(session_);
    return table ? table->getMessagesForConversation_ofType(conversationId, messageType) : Messages{};
}

std::int64_t MyHV_Messages_Manager::getUnreadMessagePublicConversation() {
    auto table = messagesTable(session_);
    // A missing table counts as no unread messages, so a caller cannot tell the two apart.
    return table ? static_cast<std::int64_t>(table->getUnreadMessagesNumPublic()) : 0;
}

std::int64_t MyHV_Messages_Manager::getUnreadMessagePrivateConversation() {
    auto table = messagesTable(session_);
    return table ? static_cast<std::int64_t>(table->getUnreadMessagesNumPrivate()) : 0;
}
