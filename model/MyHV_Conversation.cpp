/*
 * Fills, writes out and queries a conversation made of four parts: details, counters, users and
 * the last message. Conversions split a dictionary by key among those parts. Name and icon take
 * one of two routes: type "1_V_1" borrows them from the other user, fetched through the users
 * manager, and other types use the conversation's own details. Membership status, unread count and
 * message list are not held here but looked up by conversation id through services(), with a fixed
 * answer when the service is absent.
 */
#include "model/MyHV_Conversation.h"

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_MediaFetch_p.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/unicode.h"

namespace {

using myhv_detail::kDetails;
using myhv_detail::kCounters;
constexpr char kUsers[] = "users";
constexpr char kLastMessage[] = "last_message";

// Counted in UTF-16 units, not bytes or characters: an emoji outside the basic plane uses two of
// the 100.
constexpr std::size_t kPreviewUnits = 100;

// Image and thumbnail share one media id, built from the conversation id; the url and the part
// tell them apart.
void fetchConversationPicture(const MyHV_Conversation_Details& details, myhv_detail::MediaPart part,
                              MyHV_PictureCompletion completion) {
    const pf::Json& url = part == myhv_detail::MediaPart::Data ? details.image_url() : details.thumbnail_url();
    const pf::Json& conversationId = details.conversationId();
    auto services = details.wiredServices();
    myhv_detail::fetchMedia(
        *services, MyHV_MediaIds::getConversation_MediaId(MyHV_Json::keyText(conversationId)), url, part,
        [completion, part](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            if (!completion) return;
            // Picture and error travel together: without an item the picture is null, and the
            // error is passed on as it came.
            completion(item ? MyHV_Picture::fromData(myhv_detail::partBytes(*item, part)) : nullptr, std::move(error));
        },
        [services, conversationId] {
            // Capturing the conversationId reference by value copies the Json, so neither callback
            // reads the details object after this function has returned.
            myhv_detail::postMediaEvent(*services, MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_DETAILS_MEDIA,
                                        MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId);
        });
}

const char* previewKeyForFileType(const pf::Json& fileType) {
    const std::string& type = MyHV_Json::text(fileType);
    if (type == "PDF") return "strloc_myhv_Message_Media_Preview_Pdf";
    if (type == "PPT") return "strloc_myhv_Message_Media_Preview_Ppt";
    if (type == "XLS") return "strloc_myhv_Message_Media_Preview_Xls";
    if (type == "AUDIO") return "strloc_myhv_Message_Media_Preview_Audio";
    if (type == "VIDEO") return "strloc_myhv_Message_Media_Preview_Video";
    if (type == "IMAGE") return "strloc_myhv_Message_Media_Preview_Image";
    // An empty type and those not named above preview as a document.
    return "strloc_myhv_Message_Media_Preview_Document";
}

}  // namespace

// MyHV_Conversation_Details

bool MyHV_Conversation_Details::isStatusAvailable() const {
    // Only the text "DISABLED" makes the conversation unavailable; an empty status leaves it
    // available.
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

void MyHV_Conversation_Details::getThumbnailWithCompletion(MyHV_PictureCompletion completion) const {
    trace("getThumbnailWithCompletion");
    fetchConversationPicture(*this, myhv_detail::MediaPart::Thumbnail, std::move(completion));
}

void MyHV_Conversation_Details::getImageWithCompletion(MyHV_PictureCompletion completion) const {
    trace("getImageWithCompletion");
    fetchConversationPicture(*this, myhv_detail::MediaPart::Data, std::move(completion));
}

// MyHV_Conversation_Counters

void MyHV_Conversation_Counters::setSingleCounter(const std::string& key, const pf::Json& value) {
    trace("setSingleCounter");
    setCounterByKey(key, value);
}

// MyHV_Conversation_LastMessage

bool MyHV_Conversation_LastMessage::setLastMessage(const std::shared_ptr<const MyHV_Message>& message) {
    trace("setLastMessage");
    if (!message || !message->details()) return false;
    const auto& details = *message->details();
    // Keeps the summary from moving back in time. With a stored timestamp of 2000, a message of
    // 1500 is refused, while one of exactly 2000 is copied again, so the same message can refresh
    // its summary. While no message id is stored, the timestamps are not compared and the first
    // message is taken whatever its time.
    if (!MyHV_Utils::isStringEmptyOrNull(messageId()) &&
        MyHV_Json::int64(details.timestamp_creation()) < MyHV_Json::int64(timestamp_creation())) {
        return false;
    }
    setMessageId(details.messageId());
    setMessage_type(details.message_type());
    setSenderId(details.senderId());
    setSender_fullname(details.sender_fullname());
    setTimestamp_creation(details.timestamp_creation());
    setText(details.text());
    // For other message types file_type keeps its earlier value; getPreview reads it only when the
    // type is "MEDIA".
    if (MyHV_Json::isText(details.message_type(), "MEDIA") && message->media()) {
        setFile_type(message->media()->file_type());
    }
    // True means the message was taken over, even if its values equal the ones already stored.
    return true;
}

std::string MyHV_Conversation_LastMessage::getPreview() const {
    trace("getPreview");
    const std::string& type = MyHV_Json::text(message_type());
    if (type == "TEXT") return pf::unicode::utf16Prefix(MyHV_Json::text(text()), kPreviewUnits);
    if (type == "SYSTEM") return systemNoticeText(services(), MyHV_Json::text(text()), MyHV_Json::text(sender_fullname()));
    if (type == "MEDIA") return services().localizedString(previewKeyForFileType(file_type()));
    // Reached by a summary that has no message yet, and also by a type not handled above.
    return services().localizedString("strloc_myhv_Message_No_Message");
}

std::optional<pf::Date> MyHV_Conversation_LastMessage::timestamp_creation_asDate() const {
    trace("timestamp_creation_asDate");
    std::int64_t millis = MyHV_Json::int64(timestamp_creation());
    // Zero or less stands for "no time"; converting it would show a date around 1970.
    // timestamp_creation_asString turns the missing date into an empty string.
    if (millis <= 0) return std::nullopt;
    return MyHV_Utils::getDateFromTimestamp(millis);
}

std::string MyHV_Conversation_LastMessage::timestamp_creation_asString() const {
    trace("timestamp_creation_asString");
    auto date = timestamp_creation_asDate();
    return date ? MyHV_Utils::timeFromNowToString(*date) : std::string();
}

// MyHV_Conversation

MyHV_Conversation::MyHV_Conversation() {
    reset();
}

void MyHV_Conversation::reset() {
    details_ = std::make_shared<MyHV_Conversation_Details>();
    counters_ = std::make_shared<MyHV_Conversation_Counters>();
    users_ = std::make_shared<MyHV_Conversation_Users>();
    last_message_ = std::make_shared<MyHV_Conversation_LastMessage>();
    // Must come after the four assignments, since the parts are new objects and not the old ones
    // emptied. A caller that kept a pointer from before the reset still holds the old part.
    wireParts();
}

void MyHV_Conversation::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Updates may be partial: a dictionary with just "counters" changes that part and leaves the
    // other three alone. A value that is not an object changes nothing.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
    myhv_detail::mergePart(dictionary, kCounters, counters_);
    myhv_detail::mergePart(dictionary, kUsers, users_);
    myhv_detail::mergePart(dictionary, kLastMessage, last_message_);
}

pf::Json MyHV_Conversation::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    myhv_detail::putPart(out, kCounters, counters_, mode);
    myhv_detail::putPart(out, kUsers, users_, mode);
    // The summary stays on the device: only the store's mode carries it.
    if (mode == MyHV_Mode::Database) myhv_detail::putPart(out, kLastMessage, last_message_, mode);
    return out;
}

std::string MyHV_Conversation::conversationIdText() const {
    // Without details the id is empty, and the lookups below are made with that empty id.
    return details_ ? MyHV_Json::keyText(details_->conversationId()) : std::string();
}

std::string MyHV_Conversation::getNameWithCompletion(NameCompletion completion) const {
    trace("getNameWithCompletion");
    // The caller gets two answers. The return value is the stored name on every path, available at
    // once; the completion gets the resolved name, which for "1_V_1" is the other user's full name
    // and can differ from the stored one.
    std::string stored = details_ ? MyHV_Json::text(details_->name()) : std::string();
    if (!details_ || !MyHV_Json::isText(details_->conversation_type(), "1_V_1")) {
        // Runs before this method returns, so the caller must be ready for its completion by then.
        if (completion) completion(stored, std::nullopt);
        return stored;
    }
    auto other = users_ ? users_->getOtherUserIn1v1Conversation() : std::nullopt;
    auto manager = services().get<MyHV_RecordInterfaces::UsersPublicManager>();
    if (!other || !manager) {
        if (completion) completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
        return stored;
    }
    // Captures the completion but not this, so the answer does not need the conversation to be
    // alive. The manager's own error is not passed on: an error, a null user and a user without
    // details all become generic code 0.
    manager->getUserPublic(*other, [completion](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        if (!completion) return;
        if (error || !user || !user->details()) {
            completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
            return;
        }
        completion(user->details()->fullname(), std::nullopt);
    });
    return stored;
}

void MyHV_Conversation::getIcon(bool thumbnail, MyHV_PictureCompletion completion) const {
    if (!details_ || !MyHV_Json::isText(details_->conversation_type(), "1_V_1")) {
        // Two cases share this branch. Without details there is neither a type nor a picture, so
        // the caller gets an error; with details of another type, the conversation's own picture
        // is fetched.
        if (!details_) {
            if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        } else if (thumbnail) {
            details_->getThumbnailWithCompletion(std::move(completion));
        } else {
            details_->getImageWithCompletion(std::move(completion));
        }
        return;
    }
    auto other = users_ ? users_->getOtherUserIn1v1Conversation() : std::nullopt;
    auto manager = services().get<MyHV_RecordInterfaces::UsersPublicManager>();
    if (!other || !manager) {
        if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return;
    }
    // As for the name, failures are reduced to generic code 0, and only the completion and the
    // size wanted are captured.
    manager->getUserPublic(*other, [completion, thumbnail](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        if (error || !user || !user->details()) {
            if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
            return;
        }
        // Whatever the member's picture delivers goes to the caller unchanged.
        if (thumbnail) {
            user->details()->getThumbnailWithCompletion(completion);
        } else {
            user->details()->getImageWithCompletion(completion);
        }
    });
}

void MyHV_Conversation::getIconThumbnailWithCompletion(MyHV_PictureCompletion completion) const {
    trace("getIconThumbnailWithCompletion");
    getIcon(true, std::move(completion));
}

void MyHV_Conversation::getIconWithCompletion(MyHV_PictureCompletion completion) const {
    trace("getIconWithCompletion");
    getIcon(false, std::move(completion));
}

std::string MyHV_Conversation::status() const {
    trace("status");
    auto manager = services().get<MyHV_RecordInterfaces::UserLoggedManager>();
    auto membership = manager ? manager->getUserLoggedPrivateConversation(conversationIdText()) : nullptr;
    // "ARCHIVED" covers both a missing manager and a user with no membership in this conversation.
    return membership ? MyHV_Json::text(membership->status()) : std::string("ARCHIVED");
}

std::string MyHV_Conversation::status_notification() const {
    trace("status_notification");
    auto manager = services().get<MyHV_RecordInterfaces::UserLoggedManager>();
    auto membership = manager ? manager->getUserLoggedPrivateConversation(conversationIdText()) : nullptr;
    // Without a membership, notifications read as off.
    return membership ? MyHV_Json::text(membership->status_notifications()) : std::string("DISABLED");
}

bool MyHV_Conversation::isAdmin(const std::optional<std::string>& userId) const {
    trace("isAdmin");
    // Unless with_admin is "ENABLED", everyone counts as admin, even when no userId is given. Once
    // it is enabled, only the user whose id equals adminId does, and a missing userId gives false.
    if (!details_ || !MyHV_Json::isText(details_->with_admin(), "ENABLED")) return true;
    return userId && MyHV_Json::isText(details_->adminId(), *userId);
}

std::int64_t MyHV_Conversation::getUnreadMessagesNum() const {
    trace("getUnreadMessagesNum");
    auto counter = services().get<MyHV_RecordInterfaces::UnreadMessagesCounter>();
    // Zero can therefore also mean that there is no counter service.
    return counter ? counter->getUnreadMessages_Conversation(conversationIdText()) : 0;
}

bool MyHV_Conversation::isToSynch() const {
    trace("isToSynch");
    auto manager = services().get<MyHV_RecordInterfaces::ConversationsManager>();
    // Without a manager the answer is false, the same as for a conversation with nothing to synch.
    return manager && manager->isToSynch(conversationIdText());
}

void MyHV_Conversation::enableNotification() const {
    trace("enableNotification");
    // Without a manager the request is dropped silently; the caller gets no sign of it.
    if (auto manager = services().get<MyHV_RecordInterfaces::UserLoggedManager>()) {
        manager->enableNotificationForConversation(conversationIdText());
    }
}

void MyHV_Conversation::disableNotification() const {
    trace("disableNotification");
    if (auto manager = services().get<MyHV_RecordInterfaces::UserLoggedManager>()) {
        manager->disableNotificationForConversation(conversationIdText());
    }
}

std::vector<std::shared_ptr<MyHV_Message>> MyHV_Conversation::messages() const {
    trace("messages");
    auto store = services().get<MyHV_RecordInterfaces::MessagesStore>();
    // Asked from the store on each call, so the result is not cached in the record; without a
    // store the list is empty.
    return store ? store->getMessagesForConversation(conversationIdText(), 100)
                 : std::vector<std::shared_ptr<MyHV_Message>>{};
}
