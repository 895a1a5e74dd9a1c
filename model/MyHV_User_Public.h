#pragma once
// What a member publishes about themselves: users/<uid>/public with "details", "status" and "counters".
#include <functional>
#include <memory>
#include <string>

#include "model/MyHV_Picture.h"
#include "model/MyHV_Record.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"

// Key "details": the profile.
class MyHV_User_Public_Details final : public MyHV_LeafRecord {
#define MYHV_USER_PUBLIC_DETAILS_FIELDS(X)                                                          \
    X(userId, UserId, "userId", NotEmpty, kNone, EmptyText, nullptr)                                \
    X(firstname, Firstname, "firstname", String, kNone, EmptyText, nullptr)                         \
    X(lastname, Lastname, "lastname", String, kNone, EmptyText, nullptr)                            \
    X(nickname, Nickname, "nickname", String, kNone, EmptyText, nullptr)                            \
    X(email, Email, "email", String, kNone, EmptyText, nullptr)                                     \
    X(details, Details, "details", String, kNone, EmptyText, nullptr)                               \
    X(specialization, Specialization, "specialization", String, kNone, EmptyText, nullptr)          \
    X(affiliation, Affiliation, "affiliation", String, kNone, EmptyText, nullptr)                   \
    X(city, City, "city", String, kNone, EmptyText, nullptr)                                        \
    X(image_url, Image_url, "image_url", String, kNone, EmptyText, nullptr)                         \
    X(thumbnail_url, Thumbnail_url, "thumbnail_url", String, kNone, EmptyText, nullptr)             \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr) \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Public_Details, MYHV_USER_PUBLIC_DETAILS_FIELDS)

    using PictureCompletion = std::function<void(std::shared_ptr<const MyHV_Picture> picture, pf::OptError error)>;

    // "<firstname> <lastname>", nothing trimmed (an empty first name gives a leading blank).
    std::string fullname() const;
    // The copy written below users_search/<uid>: userId as held; firstname, lastname, the specialization's
    // name, city, affiliation and availability_status trimmed and lower-cased; "timestamp_update" always
    // the server-timestamp placeholder.
    pf::Json getDictionaryForUserSearch() const;
    // The specialization manager's display name of `specialization`, "" when unknown.
    std::string getSpecializationName() const;
    // YES unless availability_status is exactly "DISABLED".
    bool isStatusAvailable() const;
    pf::Date timestamp_creation_AsDate() const;
    pf::Date timestamp_update_AsDate() const;
    // The same record, or another details record with equal lastname, firstname, email and userId (a field
    // holding nothing equals nothing).
    bool isEqual(const MyHV_Record* other) const;
    bool isEqualToUser(const MyHV_User_Public_Details& other) const;
    // Takes all fourteen fields of the other record.
    void copy(const MyHV_User_Public_Details& other);
    // The profile picture (thumbnail) from the media cache (item "user_details_<userId>"), downloaded when
    // needed; after a download "MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS_MEDIA" follows the completion.
    void getImageWithCompletion(PictureCompletion completion) const;
    void getThumbnailWithCompletion(PictureCompletion completion) const;
};

// Key "status": the last time the member was marked online.
class MyHV_User_Public_Status final : public MyHV_LeafRecord {
#define MYHV_USER_PUBLIC_STATUS_FIELDS(X) \
    X(last_online_timestamp, Last_online_timestamp, "last_online_timestamp", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Public_Status, MYHV_USER_PUBLIC_STATUS_FIELDS)

    pf::Date last_online_timestamp_AsDate() const;
    // When the member was last seen, for the screens; "unknown" (localized) for a time out of any sane range.
    std::string last_online_asString() const;
};

// Key "counters".
class MyHV_User_Public_Counters final : public MyHV_LeafRecord {
#define MYHV_USER_PUBLIC_COUNTERS_FIELDS(X)                                                                          \
    X(counter_public_messages_sent, Counter_public_messages_sent, "counter_public_messages_sent", Not0, kNone, Zero, \
      nullptr)                                                                                                       \
    X(counter_post_created, Counter_post_created, "counter_post_created", Not0, kNone, Zero, nullptr)                \
    X(counter_post_likes, Counter_post_likes, "counter_post_likes", Not0, kNone, Zero, nullptr)                      \
    X(counter_post_visualizations, Counter_post_visualizations, "counter_post_visualizations", Not0, kNone, Zero,    \
      nullptr)                                                                                                       \
    X(counter_public_livestreaming_seconds, Counter_public_livestreaming_seconds,                                    \
      "counter_public_livestreaming_seconds", Not0, kNone, Zero, nullptr)                                            \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Public_Counters, MYHV_USER_PUBLIC_COUNTERS_FIELDS)

    // One of the five counter keys or "timestamp_update", through the not-0 rule; other keys change nothing.
    void setSingleCounter(const std::string& key, const pf::Json& value);
};

// users/<uid>/public.
class MyHV_User_Public final : public MyHV_Record {
public:
    MyHV_User_Public();
    MyHV_User_Public(const MyHV_User_Public&) = delete;
    MyHV_User_Public& operator=(const MyHV_User_Public&) = delete;

    const char* className() const override { return "MyHV_User_Public"; }
    void reset();
    // Merges the parts present under "details", "status" and "counters".
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;

    const std::shared_ptr<MyHV_User_Public_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_User_Public_Details> v) { setPart(details_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Public_Status>& status() const { return status_; }
    void setStatus(std::shared_ptr<MyHV_User_Public_Status> v) { setPart(status_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Public_Counters>& counters() const { return counters_; }
    void setCounters(std::shared_ptr<MyHV_User_Public_Counters> v) { setPart(counters_, std::move(v)); }

protected:
    void wireParts() override {
        adopt(details_);
        adopt(status_);
        adopt(counters_);
    }

private:
    std::shared_ptr<MyHV_User_Public_Details> details_;
    std::shared_ptr<MyHV_User_Public_Status> status_;
    std::shared_ptr<MyHV_User_Public_Counters> counters_;
};
