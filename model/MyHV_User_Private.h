#pragma once
// The signed-in member's private node users/<uid>/private: settings, private counters, the member's own
// membership of every conversation and the member's flags for every post.
#include <memory>
#include <string>
#include <string_view>

#include "model/MyHV_Record.h"

// Key "details".
class MyHV_User_Private_Details final : public MyHV_LeafRecord {
#define MYHV_USER_PRIVATE_DETAILS_FIELDS(X)                              \
    X(language, Language, "language", String, kNone, EmptyText, nullptr) \
    X(push_token, Push_token, "push_token", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Private_Details, MYHV_USER_PRIVATE_DETAILS_FIELDS)
};

// Key "counters".
class MyHV_User_Private_Counters final : public MyHV_LeafRecord {
#define MYHV_USER_PRIVATE_COUNTERS_FIELDS(X)                                                                      \
    X(counter_private_messages_sent, Counter_private_messages_sent, "counter_private_messages_sent", Not0, kNone, \
      Zero, nullptr)                                                                                              \
    X(counter_private_livestreaming_seconds, Counter_private_livestreaming_seconds,                               \
      "counter_private_livestreaming_seconds", Not0, kNone, Zero, nullptr)                                        \
    X(counter_private_conversation_created, Counter_private_conversation_created,                                 \
      "counter_private_conversation_created", Not0, kNone, Zero, nullptr)                                         \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Private_Counters, MYHV_USER_PRIVATE_COUNTERS_FIELDS)

    // One of the four keys through the not-0 rule; any other key changes nothing.
    void setSingleCounter(const std::string& key, const pf::Json& value);
};

// One membership. Status "OPEN", "LEFT", "REJECTED" ("DELETED" on the placeholder of the first sign-in).
class MyHV_User_Private_Conversation final : public MyHV_LeafRecord {
#define MYHV_USER_PRIVATE_CONVERSATION_FIELDS(X)                                                                    \
    X(conversationId, ConversationId, "conversationId", NotEmpty, kNone, EmptyText, nullptr)                        \
    X(conversation_type, Conversation_type, "conversation_type", String, kNone, EmptyText, nullptr)                 \
    X(status, Status, "status", String, kNone, EmptyText, nullptr)                                                  \
    X(status_notifications, Status_notifications, "status_notifications", String, kNone, EmptyText, nullptr)        \
    X(timestamp_invited, Timestamp_invited, "timestamp_invited", Not0, kNone, Zero, nullptr)                        \
    X(timestamp_joined, Timestamp_joined, "timestamp_joined", Not0, kNone, Zero, nullptr)                           \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)                 \
    X(last_message_readId, Last_message_readId, "last_message_readId", String, kNone, EmptyText, nullptr)           \
    X(last_message_read_timestamp, Last_message_read_timestamp, "last_message_read_timestamp", Number, kNone, Zero, \
      nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Private_Conversation, MYHV_USER_PRIVATE_CONVERSATION_FIELDS)

    // Takes every field of the other membership except conversation_type, which keeps its value.
    void copy(const MyHV_User_Private_Conversation& other);
    // The read pointer in the conversation's order (by time, then key): whether it stands before the message
    // of that time and key, and whether that message is read. A pointer naming no message stands at the start
    // of its millisecond; the message it names is read.
    bool readPointerIsBefore(std::int64_t time, std::string_view messageId) const;
    bool hasRead(std::int64_t time, std::string_view messageId) const;
    const pf::Json& collectionId() const {
        return conversationId();
    }

protected:
    // One extra trace line per key: "MyHV_User_Private_Conversation:setFromDictionary:<position>".
    void traceKeyPosition(std::size_t position) const override;
};

// The member's flags for one post: texts "YES"/"NO" and "FAVORITE"/"NONE", compared exactly.
class MyHV_User_Private_Post final : public MyHV_LeafRecord {
#define MYHV_USER_PRIVATE_POST_FIELDS(X)                                                       \
    X(postId, PostId, "postId", NotEmpty, kNone, EmptyText, nullptr)                           \
    X(status, Status, "status", String, kNone, EmptyText, nullptr)                             \
    X(like, Like, "like", String, kNone, Text, "NO")                                           \
    X(visualized, Visualized, "visualized", String, kNone, Text, "NO")                         \
    X(preview_visualized, Preview_visualized, "preview_visualized", String, kNone, Text, "NO") \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_User_Private_Post, MYHV_USER_PRIVATE_POST_FIELDS)

    // Takes all six fields.
    void copy(const MyHV_User_Private_Post& other);
    const pf::Json& collectionId() const {
        return postId();
    }

    bool isLike() const {
        return MyHV_Json::isText(like(), "YES");
    }
    void setLike() {
        setLike("YES");
    }
    void setUnlike() {
        setLike("NO");
    }
    bool isOpened() const {
        return MyHV_Json::isText(visualized(), "YES");
    }
    void setOpened() {
        setVisualized("YES");
    }
    bool isPreviewOpened() const {
        return MyHV_Json::isText(preview_visualized(), "YES");
    }
    void setPreviewOpened() {
        setPreview_visualized("YES");
    }
    bool isFavorite() const {
        return MyHV_Json::isText(status(), "FAVORITE");
    }
    void setStatusFavorite() {
        setStatus("FAVORITE");
    }
    void setStatusNone() {
        setStatus("NONE");
    }
    // NO once opened; otherwise asks the posts manager for the post (which starts keeping it in step with
    // the server): YES when it is not stored, or when it was created less than three days from now.
    bool isNew() const;
};

// Key "conversations": the memberships keyed by conversationId.
class MyHV_User_Private_Conversations final : public MyHV_RecordCollection<MyHV_User_Private_Conversation> {
public:
    const char* className() const override { return "MyHV_User_Private_Conversations"; }
    ChildPtr getConversationById(const std::string& conversationId) const;
    // Copies into the membership with the same id (which keeps its conversation_type), or appends this object.
    void insertUpdateConversation(const ChildPtr& conversation);
    // Sorts the list in place by last_message_read_timestamp, the most recent first.
    void orderByRecentActivity();
};

// Key "posts": the post flags keyed by postId.
class MyHV_User_Private_Posts final : public MyHV_RecordCollection<MyHV_User_Private_Post> {
public:
    const char* className() const override { return "MyHV_User_Private_Posts"; }
    ChildPtr getPostById(const std::string& postId) const;
    void insertUpdatePost(const ChildPtr& post);
};

// users/<uid>/private.
class MyHV_User_Private final : public MyHV_Record {
public:
    MyHV_User_Private();
    MyHV_User_Private(const MyHV_User_Private&) = delete;
    MyHV_User_Private& operator=(const MyHV_User_Private&) = delete;

    const char* className() const override { return "MyHV_User_Private"; }
    void reset();
    // Merges the parts present under "conversations", "posts", "counters" and "details".
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;

    const std::shared_ptr<MyHV_User_Private_Conversations>& conversations() const { return conversations_; }
    void setConversations(std::shared_ptr<MyHV_User_Private_Conversations> v) { setPart(conversations_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Private_Posts>& posts() const { return posts_; }
    void setPosts(std::shared_ptr<MyHV_User_Private_Posts> v) { setPart(posts_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Private_Counters>& counters() const { return counters_; }
    void setCounters(std::shared_ptr<MyHV_User_Private_Counters> v) { setPart(counters_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Private_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_User_Private_Details> v) { setPart(details_, std::move(v)); }

protected:
    void wireParts() override {
        adopt(conversations_);
        adopt(posts_);
        adopt(counters_);
        adopt(details_);
    }

private:
    std::shared_ptr<MyHV_User_Private_Conversations> conversations_;
    std::shared_ptr<MyHV_User_Private_Posts> posts_;
    std::shared_ptr<MyHV_User_Private_Counters> counters_;
    std::shared_ptr<MyHV_User_Private_Details> details_;
};
