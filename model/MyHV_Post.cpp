/*
 * Fills a post from a database dictionary, writes it back, and fetches the bytes and thumbnails of
 * its attached files. The post hands each named part its own sub-dictionary, and the main part in
 * turn passes "medias" to the collection, which builds one child per entry. The post merges, so
 * absent parts stay as they were, while the main part resets before it takes anything. Downloads
 * go through the session's services, so a record must have been given them before its media are
 * asked for.
 */
#include "model/MyHV_Post.h"

#include <limits>

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_MediaFetch_p.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"

namespace {

constexpr char kMain[] = "main";
using myhv_detail::kDetails;
using myhv_detail::kCounters;
constexpr char kMedias[] = "medias";

void postMediaUpdated(const MyHV_RecordServices& services, const pf::Json& mediaId) {
    myhv_detail::postMediaEvent(services, MyHV_Events::MyHV_EVENT_POST_UPDATED_MAIN_MEDIA,
                                MyHV_Events::MyHV_EVENT_USERINFO_MEDIA_ID, mediaId);
}

}  // namespace

// MyHV_Post_Main_Media

void MyHV_Post_Main_Media::copy(const MyHV_Post_Main_Media& other) {
    trace("copy");
    // Only the field values are taken; the services stay this object's own, so insertOrUpdate can
    // refresh a child in place without rewiring it.
    values_ = other.values_;
}

// The setters store values directly, past the keep-old-value rules, so an empty or null value in
// the cache item overwrites what was held here.
void MyHV_Post_Main_Media::copyFromMedia(const MyHV_Media& media) {
    trace("copyFromMedia");
    setFile_type(media.media_type());
    setFile_url(media.data_url());
    setFile_size(media.data_size());
    setCaption(media.caption());
    setThumbnail_url(media.thumbnail_url());
    setThumbnail_width(media.thumbnail_width());
    setThumbnail_height(media.thumbnail_height());
    setTimestamp_update(media.timestamp_update());
}

std::shared_ptr<MyHV_Media> MyHV_Post_Main_Media::getMedia(const std::string& postId) const {
    trace("getMedia");
    auto manager = services().get<MyHV_RecordInterfaces::MediaManager>();
    if (!manager) return nullptr;
    return manager->getMedia(MyHV_MediaIds::getPost_MediaId(postId, MyHV_Json::keyText(mediaId())));
}

void MyHV_Post_Main_Media::getDataForPost(const std::string& postId, DataCompletion completion) const {
    trace("getDataForPost");
    // The last lambda captures the id by value although this is a reference, so changing the
    // record during the download does not alter the id sent with the event.
    const pf::Json& itemId = mediaId();
    // Copying the shared pointer lets the callback keep the services alive even if this record is
    // gone by then. An unwired record throws here, before a fetch starts.
    auto services = wiredServices();
    myhv_detail::fetchMedia(
        *services, MyHV_MediaIds::getPost_MediaId(postId, MyHV_Json::keyText(itemId)), file_url(),
        myhv_detail::MediaPart::Data,
        [completion](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            if (completion) completion(item ? item->dataContent() : MyHV_MediaData{}, std::move(error));
        },
        [services, itemId] { postMediaUpdated(*services, itemId); });
}

void MyHV_Post_Main_Media::getThumbnailForPost(const std::string& postId, PictureCompletion completion) const {
    trace("getThumbnailForPost");
    const pf::Json& itemId = mediaId();
    auto services = wiredServices();
    myhv_detail::fetchMedia(
        *services, MyHV_MediaIds::getPost_MediaId(postId, MyHV_Json::keyText(itemId)), thumbnail_url(),
        myhv_detail::MediaPart::Thumbnail,
        [completion](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            if (!completion) return;
            // A null picture can mean a missing item or bytes that cannot be read as a picture;
            // the error is passed on unchanged in both cases.
            completion(item ? MyHV_Picture::fromData(item->thumbnail_data()) : nullptr, std::move(error));
        },
        [services, itemId] { postMediaUpdated(*services, itemId); });
}

// MyHV_Post_Main_Medias

MyHV_Post_Main_Medias::ChildPtr MyHV_Post_Main_Medias::getByMediaId(const std::string& mediaId) const {
    trace("getByMediaId");
    return findById(mediaId);
}

void MyHV_Post_Main_Medias::insertUpdateMedia(const ChildPtr& media) {
    trace("insertUpdateMedia");
    insertOrUpdate(media);
}

std::int32_t MyHV_Post_Main_Medias::getMaxSequence() const {
    trace("getMaxSequence");
    std::lock_guard lock(mutex_);
    std::int64_t max = 0;
    for (const auto& media : elements_) {
        if (!media) continue;
        std::int64_t value = MyHV_Json::int64(media->sequence());
        if (value > max) max = value;
    }
    // The comparison runs in 64 bits and the result is capped, so it cannot wrap: 3, 12 and 7 give
    // 12, while 3000000000 gives 2147483647. An empty list or only negative sequences give 0.
    return static_cast<std::int32_t>(std::min<std::int64_t>(max, std::numeric_limits<std::int32_t>::max()));
}

// MyHV_Post_Main

void MyHV_Post_Main::reset() {
    resetFields();
    medias_ = std::make_shared<MyHV_Post_Main_Medias>();
    // The collection is new, so it needs the services again; otherwise its children could not
    // fetch media. During construction there are none yet, and setRecordServices wires the parts
    // later.
    wireParts();
}

void MyHV_Post_Main::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Resetting before the type check means that a dictionary of the wrong kind leaves defaults
    // and no media, not the old content.
    reset();
    if (!dictionary.is_object()) return;
    for (const auto& [key, value] : dictionary.items()) {
        if (key == kMedias) {
            // A null counts as absent and keeps the empty collection that reset has just made.
            if (!value.is_null()) medias_->setFromDictionary(value);
        } else {
            takeKey(key, value);
        }
    }
}

pf::Json MyHV_Post_Main::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    putFields(out, mode);
    // The key is left out only if setMedias was given a null pointer.
    if (medias_) out[kMedias] = medias_->getDictionary(mode);
    return out;
}

// MyHV_Post_Details

pf::Date MyHV_Post_Details::timestamp_creation_AsDate() const {
    trace("timestamp_creation_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_creation()));
}

pf::Date MyHV_Post_Details::timestamp_update_AsDate() const {
    trace("timestamp_update_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_update()));
}

// Only the exact text "DISABLED" makes a post unavailable; the empty default and unknown texts
// count as available.
bool MyHV_Post_Details::isStatusAvailable() const {
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

// MyHV_Post_Counters

void MyHV_Post_Counters::setSingleCounter(const std::string& key, const pf::Json& value) {
    trace("setSingleCounter");
    setCounterByKey(key, value);
}

// MyHV_Post

MyHV_Post::MyHV_Post() {
    reset();
}

// Parts are replaced, not cleared, so code still holding an old part pointer keeps the old object
// and no longer sees this post's changes.
void MyHV_Post::reset() {
    details_ = std::make_shared<MyHV_Post_Details>();
    counters_ = std::make_shared<MyHV_Post_Counters>();
    main_ = std::make_shared<MyHV_Post_Main>();
    wireParts();
}

void MyHV_Post::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // There is no reset here: a dictionary holding only "counters" leaves details and main
    // untouched, and one of the wrong kind changes nothing.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
    myhv_detail::mergePart(dictionary, kCounters, counters_);
    myhv_detail::mergePart(dictionary, kMain, main_);
}

pf::Json MyHV_Post::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    myhv_detail::putPart(out, kCounters, counters_, mode);
    myhv_detail::putPart(out, kMain, main_, mode);
    return out;
}
