/*
 * Implements the member's private data: conversation memberships, post flags, counters and
 * settings, joined under one node that reads and writes them by key. What has been read in a
 * conversation is kept as a time and a message id, and both read tests give that pair to the same
 * ordering function, on opposite sides. Whether a post is new depends first on the member's own
 * flag and then on the creation time the posts manager has stored.
 */
#include "model/MyHV_User_Private.h"

#include <algorithm>

#include "model/MyHV_Composite_p.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"

namespace {
constexpr char kConversations[] = "conversations";
constexpr char kPosts[] = "posts";
using myhv_detail::kCounters;
using myhv_detail::kDetails;
}  // namespace

// MyHV_User_Private_Counters

void MyHV_User_Private_Counters::setSingleCounter(const std::string& key, const pf::Json& value) {
    trace("setSingleCounter");
    setCounterByKey(key, value);
}

// MyHV_User_Private_Conversation

void MyHV_User_Private_Conversation::copy(const MyHV_User_Private_Conversation& other) {
    trace("copy");
    // Slots are assigned directly and not through the setters, so an empty or null value in the
    // other membership replaces a value held here.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i != kIdx_conversation_type) values_[i] = other.values_[i];
    }
}

// With the pointer at time 1000 and message "b", a message of time 2000 lies after it: this
// returns true and hasRead returns false.
bool MyHV_User_Private_Conversation::readPointerIsBefore(std::int64_t time, std::string_view messageId) const {
    return isCreatedBefore(MyHV_Json::int64(last_message_read_timestamp()), MyHV_Json::text(last_message_readId()),
                           time, messageId);
}

bool MyHV_User_Private_Conversation::hasRead(std::int64_t time, std::string_view messageId) const {
    const std::string& named = MyHV_Json::text(last_message_readId());
    // The id is compared first because a message is not created before itself, so the ordering
    // alone would report the named message as unread. The test for an empty id keeps a pointer
    // that names nothing from matching an empty messageId. Such a pointer at 1000 leaves a message
    // of time 1000 unread and one of time 999 read.
    return (!named.empty() && messageId == named) ||
           isCreatedBefore(time, messageId, MyHV_Json::int64(last_message_read_timestamp()), named);
}

void MyHV_User_Private_Conversation::traceKeyPosition(std::size_t position) const {
    MyHV_Utils::logCurrentMethod("MyHV_User_Private_Conversation:setFromDictionary:" + std::to_string(position));
}

// MyHV_User_Private_Post

void MyHV_User_Private_Post::copy(const MyHV_User_Private_Post& other) {
    trace("copy");
    // Unlike the membership's copy, no field keeps its old value here.
    values_ = other.values_;
}

bool MyHV_User_Private_Post::isNew() const {
    if (isOpened()) return false;
    auto manager = services().get<MyHV_RecordInterfaces::PostsManager>();
    // Without a posts manager the age cannot be found, and an unopened post counts as new.
    if (!manager) return true;
    const std::string id = MyHV_Json::text(postId());
    auto creation = manager->getStoredPostCreationTime(id);
    if (!creation) {
        // Not stored: read from the server meanwhile.
        manager->getPost(id, [](auto, auto) {});
        // The answer does not wait for the request; a later call can judge by age if the creation
        // time is stored by then.
        return true;
    }
    // The creation time in whole seconds; a post stamped up to three days ahead is new too.
    constexpr double kThreeDays = 259200.0;
    double created = MyHV_Utils::getDateFromTimestamp(*creation).secondsSince1970();
    double now = static_cast<double>(MyHV_Utils::getCurrentTimestampNumber()) / 1000.0;
    // The distance has no sign, so a device clock running behind the post's time gives no negative
    // age. With created = 1000000, now = 1259199.5 gives 259199.5 and the post is new; at 1259200
    // the distance is exactly 259200 and it no longer is.
    double distance = now > created ? now - created : created - now;
    return distance < kThreeDays;
}

// MyHV_User_Private_Conversations

MyHV_User_Private_Conversations::ChildPtr MyHV_User_Private_Conversations::getConversationById(
    const std::string& conversationId) const {
    trace("getConversationById");
    return findById(conversationId);
}

void MyHV_User_Private_Conversations::insertUpdateConversation(const ChildPtr& conversation) {
    trace("insertUpdateConversation");
    insertOrUpdate(conversation);
}

void MyHV_User_Private_Conversations::orderByRecentActivity() {
    std::lock_guard lock(mutex_);
    // A null entry gets the lowest possible time, so it sorts to the end and is never
    // dereferenced.
    auto readTime = [](const ChildPtr& c) {
        return c ? MyHV_Json::int64(c->last_message_read_timestamp()) : INT64_MIN;
    };
    // The sort is stable, so memberships with equal times keep their order: times 5, null, 9, 5
    // become 9, 5, 5, null. The lock is held throughout because the shared list itself is
    // rearranged.
    std::stable_sort(elements_.begin(), elements_.end(),
                     [&](const ChildPtr& a, const ChildPtr& b) { return readTime(a) > readTime(b); });
}

// MyHV_User_Private_Posts

MyHV_User_Private_Posts::ChildPtr MyHV_User_Private_Posts::getPostById(const std::string& postId) const {
    trace("getPostById");
    return findById(postId);
}

void MyHV_User_Private_Posts::insertUpdatePost(const ChildPtr& post) {
    trace("insertUpdatePost");
    insertOrUpdate(post);
}

// MyHV_User_Private

MyHV_User_Private::MyHV_User_Private() {
    reset();
}

// Lists taken earlier from conversations() or posts() are no longer part of this record
// afterwards. Wiring has to follow the four assignments because it works on the members as they
// then stand.
void MyHV_User_Private::reset() {
    conversations_ = std::make_shared<MyHV_User_Private_Conversations>();
    posts_ = std::make_shared<MyHV_User_Private_Posts>();
    counters_ = std::make_shared<MyHV_User_Private_Counters>();
    details_ = std::make_shared<MyHV_User_Private_Details>();
    wireParts();
}

void MyHV_User_Private::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    if (!dictionary.is_object()) return;
    // The keys are merged one by one, so an update holding only "posts" leaves the other three
    // parts as they were.
    myhv_detail::mergePart(dictionary, kConversations, conversations_);
    myhv_detail::mergePart(dictionary, kPosts, posts_);
    myhv_detail::mergePart(dictionary, kCounters, counters_);
    myhv_detail::mergePart(dictionary, kDetails, details_);
}

pf::Json MyHV_User_Private::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    myhv_detail::putPart(out, kConversations, conversations_, mode);
    myhv_detail::putPart(out, kPosts, posts_, mode);
    myhv_detail::putPart(out, kCounters, counters_, mode);
    myhv_detail::putPart(out, kDetails, details_, mode);
    return out;
}
