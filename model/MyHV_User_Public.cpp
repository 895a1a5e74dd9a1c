/*
 * Implements the member's public profile, online status and counters, and the node that joins them
 * under their keys. The profile can compare and copy itself, produce a normalized version for
 * searching, and fetch its image or thumbnail through one shared helper. Specialization names and
 * the text for an unknown time are looked up through services, while dates are worked out from the
 * stored timestamps at each call.
 */
#include "model/MyHV_User_Public.h"

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_MediaFetch_p.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_ServerValue.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"

namespace {

using myhv_detail::kDetails;
constexpr char kStatus[] = "status";
using myhv_detail::kCounters;

// Object equality: a field that holds nothing equals nothing, a text never equals a number.
bool sameValue(const pf::Json& a, const pf::Json& b) {
    // Two JSON nulls compare equal, so null is ruled out first; otherwise two profiles lacking an
    // email would match on it.
    return !a.is_null() && a == b;
}

std::string trimLower(const pf::Json& value) {
    return MyHV_Utils::trimLowerString(MyHV_Json::text(value));
}

// Serves both picture calls: the part selects the URL and later the bytes taken from the item. The
// media id depends only on userId, so image and thumbnail belong to the same cached item.
void fetchUserPicture(const MyHV_User_Public_Details& details, myhv_detail::MediaPart part,
                      MyHV_User_Public_Details::PictureCompletion completion) {
    const pf::Json& url = part == myhv_detail::MediaPart::Data ? details.image_url() : details.thumbnail_url();
    const pf::Json& userId = details.userId();
    auto services = details.wiredServices();
    myhv_detail::fetchMedia(
        *services, MyHV_MediaIds::getUser_MediaId(MyHV_Json::keyText(userId)), url, part,
        [completion, part](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            // The completion may be empty, in which case the result is dropped. Otherwise a
            // missing item is reported as a null picture together with the error.
            if (!completion) return;
            completion(item ? MyHV_Picture::fromData(myhv_detail::partBytes(*item, part)) : nullptr, std::move(error));
        },
        [services, userId] {
            // The capture copies the id itself although the local is a reference, so the event
            // names the member the download was started for, even if the record has changed or
            // gone by then.
            myhv_detail::postMediaEvent(*services, MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS_MEDIA,
                                        MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, userId);
        });
}

}  // namespace

// MyHV_User_Public_Details

std::string MyHV_User_Public_Details::fullname() const {
    trace("fullname");
    return MyHV_Json::formatted(firstname()) + " " + MyHV_Json::formatted(lastname());
}

// Null fields are left out and not written as empty texts. A firstname of " Anna " becomes "anna",
// while a null city gives no "city" key at all. The userId is an identifier, so its case is kept.
pf::Json MyHV_User_Public_Details::getDictionaryForUserSearch() const {
    trace("getDictionaryForUserSearch");
    pf::Json out = pf::Json::object();
    if (!userId().is_null()) out["userId"] = userId();
    if (!firstname().is_null()) out["firstname"] = trimLower(firstname());
    if (!lastname().is_null()) out["lastname"] = trimLower(lastname());
    // The record holds an id, but people search by name, so the name is looked up. The key is
    // written even when the lookup finds nothing, then with an empty text.
    if (!specialization().is_null()) out["specialization"] = MyHV_Utils::trimLowerString(getSpecializationName());
    if (!city().is_null()) out["city"] = trimLower(city());
    if (!affiliation().is_null()) out["affiliation"] = trimLower(affiliation());
    if (!availability_status().is_null()) out["availability_status"] = trimLower(availability_status());
    // Replaces the record's own timestamp_update, so the time of the search copy comes from the
    // database clock and not from the device.
    out["timestamp_update"] = MyHV_ServerValue::timestamp();
    return out;
}

std::string MyHV_User_Public_Details::getSpecializationName() const {
    auto manager = services().get<MyHV_RecordInterfaces::SpecializationManager>();
    // Without a manager the name is empty, which callers cannot tell from an unknown
    // specialization.
    return manager ? manager->getSpecializationNameWithId(MyHV_Json::text(specialization())) : std::string();
}

// Only that exact text disables a member: a missing status or "disabled" in lower case still
// counts as available.
bool MyHV_User_Public_Details::isStatusAvailable() const {
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

pf::Date MyHV_User_Public_Details::timestamp_creation_AsDate() const {
    trace("timestamp_creation_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_creation()));
}

pf::Date MyHV_User_Public_Details::timestamp_update_AsDate() const {
    trace("timestamp_update_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(timestamp_update()));
}

// A null pointer or a record of another type fails the cast and compares unequal.
bool MyHV_User_Public_Details::isEqual(const MyHV_Record* other) const {
    trace("isEqual");
    if (other == this) return true;
    auto details = dynamic_cast<const MyHV_User_Public_Details*>(other);
    return details && isEqualToUser(*details);
}

bool MyHV_User_Public_Details::isEqualToUser(const MyHV_User_Public_Details& other) const {
    trace("isEqualToUser");
    // This shortcut decides the result for a record with a null field: it equals itself, but not a
    // second record with the same contents, because sameValue rejects nulls.
    if (&other == this) return true;
    return sameValue(lastname(), other.lastname()) && sameValue(firstname(), other.firstname()) &&
           sameValue(email(), other.email()) && sameValue(userId(), other.userId());
}

void MyHV_User_Public_Details::copy(const MyHV_User_Public_Details& other) {
    trace("copy");
    // The userId and both timestamps are taken too, so this record then stands for the other
    // member. Nulls are copied like other values, and the setters are not involved.
    for (std::size_t i = 0; i < kFieldCount; ++i) values_[i] = other.values_[i];
}

void MyHV_User_Public_Details::getImageWithCompletion(PictureCompletion completion) const {
    trace("getImageWithCompletion");
    fetchUserPicture(*this, myhv_detail::MediaPart::Data, std::move(completion));
}

void MyHV_User_Public_Details::getThumbnailWithCompletion(PictureCompletion completion) const {
    trace("getThumbnailWithCompletion");
    fetchUserPicture(*this, myhv_detail::MediaPart::Thumbnail, std::move(completion));
}

// MyHV_User_Public_Status

pf::Date MyHV_User_Public_Status::last_online_timestamp_AsDate() const {
    trace("last_online_timestamp_AsDate");
    return MyHV_Utils::getDateFromTimestamp(MyHV_Json::int64(last_online_timestamp()));
}

std::string MyHV_User_Public_Status::last_online_asString() const {
    trace("last_online_asString");
    const pf::Date date = last_online_timestamp_AsDate();
    // The date is checked before the relative text is built, so a time out of range is never shown
    // as a distance from now.
    if (!MyHV_Utils::isPlausibleDate(date)) return services().localizedString("strlocChat_Header_LastOnlineUnknown");
    return MyHV_Utils::timeFromNowToString(date);
}

// MyHV_User_Public_Counters

void MyHV_User_Public_Counters::setSingleCounter(const std::string& key, const pf::Json& value) {
    trace("setSingleCounter");
    setCounterByKey(key, value);
}

// MyHV_User_Public

MyHV_User_Public::MyHV_User_Public() {
    reset();
}

// Parts handed out before stay alive for their holders, but changes made to them no longer reach
// this record.
void MyHV_User_Public::reset() {
    details_ = std::make_shared<MyHV_User_Public_Details>();
    status_ = std::make_shared<MyHV_User_Public_Status>();
    counters_ = std::make_shared<MyHV_User_Public_Counters>();
    wireParts();
}

void MyHV_User_Public::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Null is not an object either, so passing it for an absent node clears nothing.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
    myhv_detail::mergePart(dictionary, kStatus, status_);
    myhv_detail::mergePart(dictionary, kCounters, counters_);
}

// Uses the same three keys that setFromDictionary reads, so a key must change in both or a written
// part is no longer read back. The mode goes to each part unchanged.
pf::Json MyHV_User_Public::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    myhv_detail::putPart(out, kStatus, status_, mode);
    myhv_detail::putPart(out, kCounters, counters_, mode);
    return out;
}
