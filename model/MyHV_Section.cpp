/*
 * Builds a section record from a details part and a counters part, converts it to and from JSON,
 * and fetches its pictures. Incoming JSON is merged into the existing parts, and output is
 * gathered from them under the same two keys. Both picture getters share one helper, which picks
 * the address by media part and goes through the session's services, so the details must be wired
 * before a picture or a composed title is asked for.
 */
#include "model/MyHV_Section.h"

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_MediaFetch_p.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_RecordInterfaces.h"

namespace {

using myhv_detail::kDetails;
using myhv_detail::kCounters;

void fetchSectionPicture(const MyHV_Section_Details& details, myhv_detail::MediaPart part,
                         MyHV_Section_Details::PictureCompletion completion) {
    const pf::Json& url = part == myhv_detail::MediaPart::Data ? details.image_url() : details.thumbnail_url();
    const pf::Json& sectionId = details.sectionId();
    // The callbacks hold the services pointer and a copy of the id, not the details record, so
    // they stay valid if that record is released before a download ends.
    auto services = details.wiredServices();
    myhv_detail::fetchMedia(
        *services, MyHV_MediaIds::getSection_MediaId(MyHV_Json::keyText(sectionId)), url, part,
        [completion, part](std::shared_ptr<MyHV_Media> item, pf::OptError error) {
            if (!completion) return;
            // Without an item the caller gets a null picture together with the error, so the
            // picture must be checked before use.
            completion(item ? MyHV_Picture::fromData(myhv_detail::partBytes(*item, part)) : nullptr, std::move(error));
        },
        [services, sectionId] {
            myhv_detail::postMediaEvent(*services, MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_DETAILS_MEDIA,
                                        MyHV_Events::MyHV_EVENT_USERINFO_SECTION_ID, sectionId);
        });
}

}  // namespace

// MyHV_Section_Details

bool MyHV_Section_Details::isStatusAvailable() const {
    // Only "DISABLED" makes a section unavailable; the empty default counts as available.
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

std::string MyHV_Section_Details::getTitleWithSpecialization() const {
    const std::string& plain = MyHV_Json::text(title());
    bool forEverySpecialization = MyHV_Json::isText(section_specialization(), MyHV_RecordInterfaces::kSpecializationAll);
    bool privileged = false;
    if (auto logged = services().get<MyHV_RecordInterfaces::UserLoggedManager>())
        privileged = logged->isAdmin() || logged->isSponsor();
    auto specializations = services().get<MyHV_RecordInterfaces::SpecializationManager>();
    std::size_t known = specializations ? specializations->getAllSpecializationIds().size() : 0;
    // With one known specialization an ordinary member sees just "News"; with two, a section tied
    // to one of them becomes "<name> > News". Administrators and sponsors get the prefix in either
    // case. Once the managers are released, privileged stays false and known is 0, so the plain
    // title is returned.
    if (!privileged && (forEverySpecialization || known < 2)) return plain;
    std::string name = specializations
                           ? specializations->getSpecializationNameWithId(MyHV_Json::text(section_specialization()))
                           : std::string();
    return name + " > " + plain;
}

void MyHV_Section_Details::getImageWithCompletion(PictureCompletion completion) const {
    trace("getImageWithCompletion");
    fetchSectionPicture(*this, myhv_detail::MediaPart::Data, std::move(completion));
}

void MyHV_Section_Details::getThumbnailWithCompletion(PictureCompletion completion) const {
    trace("getThumbnailWithCompletion");
    fetchSectionPicture(*this, myhv_detail::MediaPart::Thumbnail, std::move(completion));
}

// MyHV_Section_Counters

void MyHV_Section_Counters::setSingleCounter(const std::string& key, const pf::Json& value) {
    trace("setSingleCounter");
    setCounterByKey(key, value);
}

// MyHV_Section

MyHV_Section::MyHV_Section() {
    reset();
}

void MyHV_Section::reset() {
    details_ = std::make_shared<MyHV_Section_Details>();
    counters_ = std::make_shared<MyHV_Section_Counters>();
    // The parts were just replaced, so they have to be adopted again; anyone still holding the old
    // parts keeps them unchanged.
    wireParts();
}

void MyHV_Section::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Input that is not an object leaves both parts as they were.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
    myhv_detail::mergePart(dictionary, kCounters, counters_);
}

pf::Json MyHV_Section::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    myhv_detail::putPart(out, kCounters, counters_, mode);
    return out;
}
