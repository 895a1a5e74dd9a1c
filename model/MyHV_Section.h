#pragma once
// A section, a channel of posts shared by every member on the device: sections/<sectionId> with
// "details" and "counters".
#include <functional>
#include <memory>
#include <string>

#include "model/MyHV_Picture.h"
#include "model/MyHV_Record.h"
#include "platform/foundation/error.h"

// Key "details". The description's key is "description", its field `desc`. Colours are hexadecimal texts,
// "TRASPARENT", or "" for the screen's default.
class MyHV_Section_Details final : public MyHV_LeafRecord {
#define MYHV_SECTION_DETAILS_FIELDS(X)                                                                             \
    X(sectionId, SectionId, "sectionId", NotEmpty, kNone, EmptyText, nullptr)                                      \
    X(section_type, Section_type, "section_type", String, kNone, EmptyText, nullptr)                               \
    X(section_specialization, Section_specialization, "section_specialization", String, kNone, EmptyText, nullptr) \
    X(title, Title, "title", String, kNone, EmptyText, nullptr)                                                    \
    X(desc, Desc, "description", String, kNone, EmptyText, nullptr)                                                \
    X(image_url, Image_url, "image_url", String, kNone, EmptyText, nullptr)                                        \
    X(thumbnail_url, Thumbnail_url, "thumbnail_url", String, kNone, EmptyText, nullptr)                            \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr)                \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)                \
    X(sequence, Sequence, "sequence", Number, kNone, Zero, nullptr)                                                \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)          \
    X(color_title_text, Color_title_text, "color_title_text", String, kNone, EmptyText, nullptr)                   \
    X(color_title_back, Color_title_back, "color_title_back", String, kNone, EmptyText, nullptr)                   \
    X(color_desc_text, Color_desc_text, "color_desc_text", String, kNone, EmptyText, nullptr)                      \
    X(color_desc_back, Color_desc_back, "color_desc_back", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Section_Details, MYHV_SECTION_DETAILS_FIELDS)

    using PictureCompletion = std::function<void(std::shared_ptr<const MyHV_Picture> picture, pf::OptError error)>;

    bool isStatusAvailable() const;
    // `title` alone for members who are neither administrator nor sponsor when the section is meant for
    // every specialization or fewer than two specializations are known; otherwise
    // "<specialization name> > <title>".
    std::string getTitleWithSpecialization() const;
    // The section picture (thumbnail) from the media cache (item "section_details_<sectionId>"); after a
    // download "MyHV_EVENT_SECTIONS_UPDATED_DETAILS_MEDIA" follows the completion. Failures are code 0.
    void getImageWithCompletion(PictureCompletion completion) const;
    void getThumbnailWithCompletion(PictureCompletion completion) const;
};

// Key "counters".
class MyHV_Section_Counters final : public MyHV_LeafRecord {
#define MYHV_SECTION_COUNTERS_FIELDS(X)                                                                           \
    X(counter_post_created, Counter_post_created, "counter_post_created", Not0, kNone, Zero, nullptr)             \
    X(counter_post_likes, Counter_post_likes, "counter_post_likes", Not0, kNone, Zero, nullptr)                   \
    X(counter_post_visualizations, Counter_post_visualizations, "counter_post_visualizations", Not0, kNone, Zero, \
      nullptr)                                                                                                    \
    X(counter_messages_sent, Counter_messages_sent, "counter_messages_sent", Not0, kNone, Zero, nullptr)          \
    X(counter_livestreaming_seconds, Counter_livestreaming_seconds, "counter_livestreaming_seconds", Not0, kNone, \
      Zero, nullptr)                                                                                              \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Section_Counters, MYHV_SECTION_COUNTERS_FIELDS)

    // One of the five counters or "timestamp_update" through the not-0 rule; other keys change nothing.
    void setSingleCounter(const std::string& key, const pf::Json& value);
};

// sections/<sectionId>.
class MyHV_Section final : public MyHV_Record {
public:
    MyHV_Section();
    MyHV_Section(const MyHV_Section&) = delete;
    MyHV_Section& operator=(const MyHV_Section&) = delete;

    const char* className() const override { return "MyHV_Section"; }
    void reset();
    // Merges the parts present under "details" and "counters".
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Section_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Section_Details> v) { setPart(details_, std::move(v)); }
    const std::shared_ptr<MyHV_Section_Counters>& counters() const { return counters_; }
    void setCounters(std::shared_ptr<MyHV_Section_Counters> v) { setPart(counters_, std::move(v)); }

protected:
    void wireParts() override {
        adopt(details_);
        adopt(counters_);
    }

private:
    std::shared_ptr<MyHV_Section_Details> details_;
    std::shared_ptr<MyHV_Section_Counters> counters_;
};
