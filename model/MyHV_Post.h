#pragma once
// A post: posts/<postId> with "main" (title, message, attached media), "details" and "counters".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "model/MyHV_Record.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"

class MyHV_Media;

// One attached file: posts/<postId>/main/medias/<mediaId>. Its bytes live in the media cache item
// "post_main_<postId>_<mediaId>".
class MyHV_Post_Main_Media final : public MyHV_LeafRecord {
#define MYHV_POST_MAIN_MEDIA_FIELDS(X)                                                      \
    X(mediaId, MediaId, "mediaId", NotEmpty, kNone, EmptyText, nullptr)                     \
    X(sequence, Sequence, "sequence", Number, kNone, Zero, nullptr)                         \
    X(file_type, File_type, "file_type", String, kNone, EmptyText, nullptr)                 \
    X(file_url, File_url, "file_url", String, kNone, EmptyText, nullptr)                    \
    X(file_size, File_size, "file_size", String, kNone, EmptyText, nullptr)                 \
    X(caption, Caption, "caption", String, kNone, EmptyText, nullptr)                       \
    X(thumbnail_url, Thumbnail_url, "thumbnail_url", String, kNone, EmptyText, nullptr)     \
    X(thumbnail_width, Thumbnail_width, "thumbnail_width", Number, kNone, Zero, nullptr)    \
    X(thumbnail_height, Thumbnail_height, "thumbnail_height", Number, kNone, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Post_Main_Media, MYHV_POST_MAIN_MEDIA_FIELDS)

    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // A picture's bytes, or the file holding a document or video.
    using DataCompletion = std::function<void(MyHV_MediaData data, pf::OptError error)>;
    using PictureCompletion = std::function<void(std::shared_ptr<const MyHV_Picture> picture, pf::OptError error)>;

    // Takes all ten fields as they are.
    void copy(const MyHV_Post_Main_Media& other);
    // Takes a cache item's kind, address, size, caption and thumbnail fields; mediaId and sequence stay.
    void copyFromMedia(const MyHV_Media& media);
    // This item's media cache item for the post, or nothing.
    std::shared_ptr<MyHV_Media> getMedia(const std::string& postId) const;
    // The file's bytes, downloaded when not valid; after a download "MyHV_EVENT_POST_UPDATED_MAIN_MEDIA"
    // (with this item's mediaId) follows the completion. Every failure is the generic error of code 0.
    void getDataForPost(const std::string& postId, DataCompletion completion) const;
    // The thumbnail as a picture (nothing, without error, when the bytes are no picture).
    void getThumbnailForPost(const std::string& postId, PictureCompletion completion) const;
    const pf::Json& collectionId() const {
        return mediaId();
    }
};

// Key "medias" of the main part: the attached files keyed by mediaId.
class MyHV_Post_Main_Medias final : public MyHV_RecordCollection<MyHV_Post_Main_Media> {
public:
    const char* className() const override { return "MyHV_Post_Main_Medias"; }
    ChildPtr getByMediaId(const std::string& mediaId) const;
    // Copies into the item with the same mediaId, or appends this very object.
    void insertUpdateMedia(const ChildPtr& media);
    // The largest sequence (numeric comparison, starting from 0).
    std::int32_t getMaxSequence() const;
};

// Key "main": a leaf whose "medias" is a collection; reset gives an empty collection, so a dictionary
// without "medias" leaves no media items.
class MyHV_Post_Main final : public MyHV_LeafRecord {
#define MYHV_POST_MAIN_FIELDS(X)                                      \
    X(title, Title, "title", String, kNone, EmptyText, nullptr)       \
    X(message, Message, "message", String, kNone, EmptyText, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Post_Main, MYHV_POST_MAIN_FIELDS)

    void reset() override;
    void setFromDictionary(const pf::Json& dictionary) override;
    // The fields and "medias" (an empty object when there are no items).
    pf::Json getDictionary(MyHV_Mode mode) const override;

    const std::shared_ptr<MyHV_Post_Main_Medias>& medias() const {
        return medias_;
    }
    void setMedias(std::shared_ptr<MyHV_Post_Main_Medias> v) {
        setPart(medias_, std::move(v));
    }

protected:
    void wireParts() override {
        adopt(medias_);
    }

private:
    std::shared_ptr<MyHV_Post_Main_Medias> medias_;
};

// Key "details".
class MyHV_Post_Details final : public MyHV_LeafRecord {
#define MYHV_POST_DETAILS_FIELDS(X)                                                                 \
    X(postId, PostId, "postId", NotEmpty, kNone, EmptyText, nullptr)                                \
    X(sectionId, SectionId, "sectionId", NotEmpty, kNone, EmptyText, nullptr)                       \
    X(creatorId, CreatorId, "creatorId", NotEmpty, kNone, EmptyText, nullptr)                       \
    X(post_type, Post_type, "post_type", String, kNone, EmptyText, nullptr)                         \
    X(conversationId, ConversationId, "conversationId", NotEmpty, kNone, EmptyText, nullptr)        \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr) \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Post_Details, MYHV_POST_DETAILS_FIELDS)

    // 0 gives the start of 1970.
    pf::Date timestamp_creation_AsDate() const;
    pf::Date timestamp_update_AsDate() const;
    bool isStatusAvailable() const;
};

// Key "counters".
class MyHV_Post_Counters final : public MyHV_LeafRecord {
#define MYHV_POST_COUNTERS_FIELDS(X)                                                                                 \
    X(counter_likes, Counter_likes, "counter_likes", Not0, kNone, Zero, nullptr)                                     \
    X(counter_visualizations, Counter_visualizations, "counter_visualizations", Not0, kNone, Zero, nullptr)          \
    X(counter_messages_sent, Counter_messages_sent, "counter_messages_sent", Not0, kNone, Zero, nullptr)             \
    X(counter_streaming_seconds, Counter_streaming_seconds, "counter_streaming_seconds", Not0, kNone, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Post_Counters, MYHV_POST_COUNTERS_FIELDS)

    // One of the four counters or "timestamp_update" through the not-0 rule; other keys change nothing.
    void setSingleCounter(const std::string& key, const pf::Json& value);
};

// posts/<postId>.
// How much of a stored post a list reads: all of it, or its details only (for counts, which show no text).
enum class MyHV_PostParts { whole, detailsOnly };

class MyHV_Post final : public MyHV_Record {
public:
    MyHV_Post();
    MyHV_Post(const MyHV_Post&) = delete;
    MyHV_Post& operator=(const MyHV_Post&) = delete;

    const char* className() const override { return "MyHV_Post"; }
    // New details, counters and main parts.
    void reset();
    // Merges the parts present under "details", "counters" and "main".
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Post_Main>& main() const { return main_; }
    void setMain(std::shared_ptr<MyHV_Post_Main> v) { setPart(main_, std::move(v)); }
    const std::shared_ptr<MyHV_Post_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Post_Details> v) { setPart(details_, std::move(v)); }
    const std::shared_ptr<MyHV_Post_Counters>& counters() const { return counters_; }
    void setCounters(std::shared_ptr<MyHV_Post_Counters> v) { setPart(counters_, std::move(v)); }

protected:
    void wireParts() override {
        adopt(details_);
        adopt(counters_);
        adopt(main_);
    }

private:
    std::shared_ptr<MyHV_Post_Main> main_;
    std::shared_ptr<MyHV_Post_Details> details_;
    std::shared_ptr<MyHV_Post_Counters> counters_;
};
