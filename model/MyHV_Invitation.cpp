#include "model/MyHV_Invitation.h"

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Utils.h"

namespace {
using myhv_detail::kDetails;
}  // namespace

MyHV_Invitation::MyHV_Invitation() {
    reset();
}

void MyHV_Invitation::reset() {
    details_ = std::make_shared<MyHV_Invitation_Details>();
    status_ = "PENDING";
    wireParts();
}

void MyHV_Invitation::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
}

pf::Json MyHV_Invitation::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    return out;
}

std::optional<pf::Date> MyHV_Invitation::timestamp_creation_asDate() const {
    trace("timestamp_creation_asDate");
    if (!details_ || details_->timestamp_creation().is_null()) return std::nullopt;
    std::int64_t millis = MyHV_Json::int64(details_->timestamp_creation());
    if (millis < 1) return std::nullopt;
    return MyHV_Utils::getDateFromTimestamp(millis);
}

std::string MyHV_Invitation::timestamp_creation_asString() const {
    trace("timestamp_creation_asString");
    auto date = timestamp_creation_asDate();
    return date ? MyHV_Utils::timeFromNowToString(*date) : std::string();
}
