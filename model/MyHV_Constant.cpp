/*
 * Routes a constant's conversions to its one part: the value under "details" is merged in or
 * written out, and a null part is skipped both ways.
 */
#include "model/MyHV_Constant.h"

#include "model/MyHV_Composite_p.h"

namespace {
using myhv_detail::kDetails;
}  // namespace

bool MyHV_Constant_Details::isStatusAvailable() const {
    // An empty status counts as available too.
    return !MyHV_Json::isText(availability_status(), "DISABLED");
}

MyHV_Constant::MyHV_Constant() {
    reset();
}

void MyHV_Constant::reset() {
    details_ = std::make_shared<MyHV_Constant_Details>();
    wireParts();
}

void MyHV_Constant::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // Anything but an object leaves the details untouched.
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kDetails, details_);
}

pf::Json MyHV_Constant::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kDetails, details_, mode);
    return out;
}
