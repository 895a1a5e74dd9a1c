/*
 * Joins a member's public and private parts into one record and hands reading and writing of
 * dictionaries on to them. Both constructors go through reset, so the parts exist before the first
 * merge. The id takes no part in either conversion, so a record filled only from a dictionary
 * equals no record but itself until setUserId is called.
 */
#include "model/MyHV_User.h"

#include "model/MyHV_Composite_p.h"

namespace {
constexpr char kPublic[] = "public";
constexpr char kPrivate[] = "private";

// Text comparison: a receiver that is not a text compares unequal.
bool sameText(const pf::Json& a, const pf::Json& b) {
    return a.is_string() && b.is_string() && a == b;
}
}  // namespace

MyHV_User::MyHV_User() {
    reset();
}

MyHV_User::MyHV_User(std::string userId) : userId_(std::move(userId)) {
    reset();
}

// The new parts need wiring of their own, hence wireParts last. Whoever still holds an old part
// keeps the old object.
void MyHV_User::reset() {
    userPublic_ = std::make_shared<MyHV_User_Public>();
    userPrivate_ = std::make_shared<MyHV_User_Private>();
    wireParts();
}

void MyHV_User::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    if (!dictionary.is_object()) return;
    myhv_detail::mergePart(dictionary, kPublic, userPublic_);
    myhv_detail::mergePart(dictionary, kPrivate, userPrivate_);
}

pf::Json MyHV_User::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kPublic, userPublic_, mode);
    myhv_detail::putPart(out, kPrivate, userPrivate_, mode);
    return out;
}

// The cast gives null for a null pointer and for another record type, so both compare unequal.
bool MyHV_User::isEqual(const MyHV_Record* other) const {
    trace("isEqual");
    if (other == this) return true;
    auto user = dynamic_cast<const MyHV_User*>(other);
    return user && isEqualToUser(*user);
}

bool MyHV_User::isEqualToUser(const MyHV_User& other) const {
    trace("isEqualToUser");
    if (&other == this) return true;
    auto mine = userPublic_ ? userPublic_->details() : nullptr;
    auto theirs = other.userPublic_ ? other.userPublic_->details() : nullptr;
    if (!mine || !theirs) return false;
    // A last name that is null on both sides still makes the members differ, even with the same
    // userId.
    return sameText(mine->lastname(), theirs->lastname()) && sameText(mine->firstname(), theirs->firstname()) &&
           userId_ && other.userId_ && *userId_ == *other.userId_;
}
