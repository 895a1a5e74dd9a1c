// Feeds arbitrary bytes to every record: as JSON text to setFromJson, and, when they parse, as a
// dictionary to setFromDictionary (whole, and each top-level value on its own, so nested parts see
// values of every kind). Every conversion and record operation then runs on what was taken. A record
// must never crash, and a dictionary it writes must read back into the same dictionary.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User.h"
#include "platform/foundation/log.h"

namespace {

const MyHV_Mode kModes[] = {
    MyHV_Mode::Database,           MyHV_Mode::ServerCreation, MyHV_Mode::ServerUpdate, MyHV_Mode::InvitationCreated,
    MyHV_Mode::InvitationAccepted, MyHV_Mode::UserWriting,    MyHV_Mode::Other};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Checks that the record's store form reads back unchanged, from the dictionary and from its JSON text.
template <class Record>
void roundTrip(Record& record) {
    pf::Json stored = record.getDictionary(MyHV_Mode::Database);
    auto again = std::make_shared<Record>();
    again->setFromDictionary(stored);
    require(again->getDictionary(MyHV_Mode::Database) == stored);
    auto fromText = std::make_shared<Record>();
    fromText->setFromJson(record.getJson(MyHV_Mode::Database));
    require(fromText->getDictionary(MyHV_Mode::Database) == stored);
}

// Writes the record in every mode, then the round trip.
template <class Record>
void convert(Record& record) {
    for (MyHV_Mode mode : kModes) require(record.getDictionary(mode).is_object());
    roundTrip(record);
}

// The text through setFromJson, then, when it parsed, the dictionary through setFromDictionary.
template <class Record>
std::shared_ptr<Record> feed(std::string_view text, const pf::Json* dictionary) {
    auto record = std::make_shared<Record>();
    record->setFromJson(text);
    if (dictionary) {
        roundTrip(*record);
        record->setFromDictionary(*dictionary);
    }
    convert(*record);
    return record;
}

// A part or collection given one value of the input.
template <class Record>
void feedPart(const pf::Json& value) {
    auto record = std::make_shared<Record>();
    record->setFromDictionary(value);
    roundTrip(*record);
}

void operations(const std::shared_ptr<MyHV_Message>& m) {
    (void)m->isReadByAll();
    (void)m->isReceived();
    (void)m->isSentByMe();
    (void)m->details()->timestamp_creation_AsDate();
    (void)m->recipients()->getMaxTimestampUpdate();
    (void)m->recipients()->getUserById("u1");
    m->recipients()->insertUpdateRecipient(std::make_shared<MyHV_Message_Recipient>());
}

void operations(const std::shared_ptr<MyHV_Conversation>& c, const std::shared_ptr<MyHV_Message>& m) {
    (void)c->isAdmin(std::string("u1"));
    (void)c->getNameWithCompletion(nullptr);
    (void)c->status();
    (void)c->last_message()->setLastMessage(m);
    (void)c->last_message()->getPreview();
    (void)c->last_message()->timestamp_creation_asString();
    (void)c->users()->getOtherUserIn1v1Conversation();
    (void)c->users()->getAllUserActive();
    (void)c->users()->getAllUserAlreadyJoinAtThisTimestamp(INT64_MAX);
    (void)c->users()->getMaxTimestampUpdate();
    c->users()->getPartecipantsList(nullptr);
    for (const auto& u : c->users()->snapshot()) (void)u->isUserWriting();
    c->counters()->setSingleCounter("counter_messages", c->details()->name());
    convert(*c);
}

void operations(const std::shared_ptr<MyHV_User>& u) {
    auto details = u->userPublic()->details();
    (void)details->fullname();
    (void)details->getDictionaryForUserSearch();
    (void)details->timestamp_creation_AsDate();
    (void)u->isEqualToUser(*u);
    u->userPublic()->counters()->setSingleCounter("counter_post_likes", details->city());
    u->userPrivate()->conversations()->orderByRecentActivity();
    for (const auto& p : u->userPrivate()->posts()->snapshot()) (void)p->isNew();
    convert(*u);
}

void operations(const std::shared_ptr<MyHV_Post>& p) {
    (void)p->main()->medias()->getMaxSequence();
    (void)p->details()->timestamp_creation_AsDate();
    for (const auto& media : p->main()->medias()->snapshot()) p->main()->medias()->insertUpdateMedia(media);
    p->counters()->setSingleCounter("counter_likes", p->main()->title());
    convert(*p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pf::setLogSink({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    pf::Json parsed = pf::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const pf::Json* dictionary = parsed.is_discarded() ? nullptr : &parsed;

    auto message = feed<MyHV_Message>(text, dictionary);
    auto conversation = feed<MyHV_Conversation>(text, dictionary);
    auto user = feed<MyHV_User>(text, dictionary);
    auto post = feed<MyHV_Post>(text, dictionary);
    feed<MyHV_Section>(text, dictionary)->details()->getTitleWithSpecialization();
    feed<MyHV_Invitation>(text, dictionary)->timestamp_creation_asString();
    feed<MyHV_Constant>(text, dictionary);

    // Parts and collections on their own, with the first top-level values of the input.
    if (dictionary && dictionary->is_object()) {
        int budget = 3;
        for (const auto& [key, value] : dictionary->items()) {
            if (budget-- == 0) break;
            feedPart<MyHV_Message_Recipients>(value);
            feedPart<MyHV_Conversation_Users>(value);
            feedPart<MyHV_Conversation_LastMessage>(value);
            feedPart<MyHV_User_Private_Conversations>(value);
            feedPart<MyHV_Post_Main>(value);
        }
    }

    operations(message);
    operations(conversation, message);
    operations(user);
    operations(post);
    return 0;
}
