/*
 * Implements a chat message made of details, media and recipients, each merged from and written to
 * its own dictionary key. Attachments are fetched through the shared media fetch under an id
 * derived from the message id, and a completed download posts an update event. Delivery and read
 * state is computed from the recipient list under its lock, apart from the message's local status.
 * Messages are ordered by creation time, then by key.
 */
#include "model/MyHV_Message.h"

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_MediaFetch_p.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/tree/path.h"

namespace {
using myhv_detail::kDetails;
constexpr char kMedia[] = "media";
constexpr char kRecipients[] = "recipients";
}  // namespace

// Fills the sender's name into each known notice and compares the result with the text. With the
// format "%@ joined" and the sender "Anna", the text "Anna joined" is returned unchanged, while
// "hello" becomes "Anna: hello". Without a sender name, an unmatched text is returned bare.
std::string systemNoticeText(const MyHV_RecordServices& services, const std::string& text,
                             const std::string& senderName) {
    // Replaces the first "%@" and skips its two characters; a format without one is used as it
    // stands.
    auto filled = [&](const std::string& format) {
        auto at = format.find("%@");
        return at == std::string::npos ? format : format.substr(0, at) + senderName + format.substr(at + 2);
    };
    for (const char* kind : {"strloc_myhv_Message_System_Initialization", "strloc_myhv_Message_System_Join",
                             "strloc_myhv_Message_System_Join_Streaming", "strloc_myhv_Message_System_Left"}) {
        const std::string notice = filled(services.localizedString(kind));
        if (notice == text) return notice;
    }
    return senderName.empty() ? text : senderName + ": " + text;
}

// MyHV_Message_Details

bool MyHV_Message_Details::isStatusAvailable() const {
    // A missing or null status counts as available, since isText matches nothing but the exact
    // text.
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

pf::Date MyHV_Message_Details::timestamp_creation_AsDate() const {
    trace("timestamp_creation_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_creation()));
}

pf::Date MyHV_Message_Details::timestamp_update_AsDate() const {
    trace("timestamp_update_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_update()));
}

// MyHV_Message_Media

void MyHV_Message_Media::getDataMessageId(const std::string& messageId, DataCompletion completion) const {
    trace("getDataMessageId");
    std::string mediaId = MyHV_MediaIds::getMessage_MediaId(messageId);
    auto services = wiredServices();
    myhv_detail::fetchMedia(
        *services, mediaId, file_url(), myhv_detail::MediaPart::Data,
        [completion](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            // On failure the completion gets an empty MyHV_MediaData, which tests false, together
            // with the error.
            if (completion) completion(item ? item->dataContent() : MyHV_MediaData{}, std::move(error));
        },
        [services, mediaId] {
            myhv_detail::postMediaEvent(*services, MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_MEDIA,
                                        MyHV_Events::MyHV_EVENT_USERINFO_MEDIA_ID, mediaId);
        });
}

std::shared_ptr<const MyHV_Picture> MyHV_Message_Media::getThumbnailMessageId(const std::string& messageId,
                                                                              PictureCompletion completion) const {
    trace("getThumbnailMessageId");
    std::string mediaId = MyHV_MediaIds::getMessage_MediaId(messageId);
    auto services = wiredServices();
    auto cached = myhv_detail::fetchMedia(
        *services, mediaId, thumbnail_url(), myhv_detail::MediaPart::Thumbnail,
        [completion](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            if (!completion) return;
            // Bytes that cannot be read as a picture give a null picture and no error, so callers
            // must test the picture as well.
            completion(item ? MyHV_Picture::fromData(item->thumbnail_data()) : nullptr, std::move(error));
        },
        [services, mediaId] {
            myhv_detail::postMediaEvent(*services, MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_MEDIA,
                                        MyHV_Events::MyHV_EVENT_USERINFO_MEDIA_ID, mediaId);
        });
    // When the thumbnail is cached, the completion has already run by now, and the caller also
    // gets a picture here. The two are separate objects sharing the same bytes, so a caller using
    // both handles the picture twice.
    return cached ? MyHV_Picture::fromData(cached->thumbnail_data()) : nullptr;
}

// MyHV_Message_Recipient

void MyHV_Message_Recipient::copy(const MyHV_Message_Recipient& other) {
    trace("copy");
    setStatus(other.status());
    setUserId(other.userId());
    setTimestamp_update(other.timestamp_update());
}

// MyHV_Message_Recipients

MyHV_Message_Recipients::ChildPtr MyHV_Message_Recipients::getUserById(const std::string& userId) const {
    trace("getUserById");
    return findById(userId);
}

void MyHV_Message_Recipients::insertUpdateRecipient(const ChildPtr& recipient) {
    trace("insertUpdateRecipient");
    insertOrUpdate(recipient);
}

std::int64_t MyHV_Message_Recipients::getMaxTimestampUpdate() const {
    trace("getMaxTimestampUpdate");
    // The lock is held for the whole scan so that the list cannot change under the loop.
    std::lock_guard lock(mutex_);
    // Starting at 0 means that negative timestamps never win; text timestamps take part through
    // int64, so "1500" beats 900.
    std::int64_t max = 0;
    for (const auto& recipient : elements_) {
        if (!recipient) continue;
        std::int64_t value = MyHV_Json::int64(recipient->timestamp_update());
        if (value > max) max = value;
    }
    return max;
}

bool MyHV_Message_Recipients::isReceivedAtLeastByOne() const {
    trace("isReceivedAtLeastByOne");
    std::lock_guard lock(mutex_);
    for (const auto& recipient : elements_) {
        if (recipient && MyHV_Json::isText(recipient->status(), "RECEIVED")) return true;
    }
    return false;
}

bool MyHV_Message_Recipients::isReadByAll() const {
    trace("isReadByAll");
    std::lock_guard lock(mutex_);
    // When nobody is signed in, no recipient is skipped and each one must have read the message.
    // With the signed-in member on "RECEIVED" and one other on "READ", the answer is true.
    auto me = services().userLoggedId();
    for (const auto& recipient : elements_) {
        if (!recipient) continue;
        if (me && MyHV_Json::isText(recipient->userId(), *me)) continue;
        if (!MyHV_Json::isText(recipient->status(), "READ")) return false;
    }
    return true;
}

// MyHV_Message

MyHV_Message::MyHV_Message() {
    reset();
}

void MyHV_Message::reset() {
    details_ = std::make_shared<MyHV_Message_Details>();
    media_ = std::make_shared<MyHV_Message_Media>();
    recipients_ = std::make_shared<MyHV_Message_Recipients>();
    status_ = kStatusSending;
    // Must come after the parts are created, since it adopts whatever objects the members hold at
    // that moment.
    wireParts();
}

void MyHV_Message::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Anything but a dictionary leaves the message unchanged.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
    myhv_detail::mergePart(dictionary, kMedia, media_);
    myhv_detail::mergePart(dictionary, kRecipients, recipients_);
}

pf::Json MyHV_Message::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    myhv_detail::putPart(out, kMedia, media_, mode);
    myhv_detail::putPart(out, kRecipients, recipients_, mode);
    return out;
}

bool MyHV_Message::isReceived() const {
    return recipients_ && recipients_->isReceivedAtLeastByOne();
}

bool MyHV_Message::isReadByAll() const {
    // A message without a recipients part counts as read by all, matching the answer for an empty
    // list, yet isReceived is false in that case.
    return !recipients_ || recipients_->isReadByAll();
}

bool MyHV_Message::isSentByMe() const {
    trace("isSentByMe");
    auto me = services().userLoggedId();
    return me && details_ && MyHV_Json::isText(details_->senderId(), *me);
}

// A strict order, as sorting needs: equal time and key give false both ways. Times 1000 and 2000
// decide by themselves; the keys are compared only when the times are equal.
bool isCreatedBefore(std::int64_t timeA, std::string_view idA, std::int64_t timeB, std::string_view idB) {
    if (timeA != timeB) return timeA < timeB;
    return pf::tree::KeyLess::compareKeys(idA, idB) < 0;
}

bool isCreatedBefore(const MyHV_Message& a, const MyHV_Message& b) {
    // A message without details counts as time 0 with an empty key, so it sorts before those with
    // a positive creation time.
    auto time = [](const MyHV_Message& m) { return m.details() ? MyHV_Json::int64(m.details()->timestamp_creation()) : 0; };
    auto id = [](const MyHV_Message& m) -> std::string_view {
        const pf::Json* key = m.details() ? &m.details()->messageId() : nullptr;
        // The view points into the string held by the message's details, so no copy is made; it is
        // used only within this call.
        return key && key->is_string() ? std::string_view(key->get_ref<const std::string&>()) : std::string_view();
    };
    return isCreatedBefore(time(a), id(a), time(b), id(b));
}
