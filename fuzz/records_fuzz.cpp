// Feeds arbitrary bytes to every record: as JSON text to setFromJson, and, when they parse, as a
// dictionary to setFromDictionary (whole, and each top-level value on its own, so nested parts see
// values of every kind). Every conversion and record operation then runs on what was taken. A record
// must never crash, and a dictionary it writes must read back into the same dictionary.
//
// Records ask their session's managers (model/MyHV_RecordServices.h), so each record is wired to one
// session of small fakes that answer at once: signed in as "u1", "u2" a known member.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_RecordServices.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/string_table.h"

namespace {

// convert() walks this list, so a mode left out of it is never written by the fuzzer. Database has
// a second role: it is the form roundTrip() compares.
const MyHV_Mode kModes[] = {
    MyHV_Mode::Database,           MyHV_Mode::ServerCreation, MyHV_Mode::ServerUpdate, MyHV_Mode::InvitationCreated,
    MyHV_Mode::InvitationAccepted, MyHV_Mode::UserWriting,    MyHV_Mode::Other};

void require(bool condition) {
    // The condition is evaluated in every build, unlike assert, which NDEBUG removes. The trap
    // ends the process on the spot, so libFuzzer can report the input that led to it.
    if (!condition) __builtin_trap();
}

namespace fake {

using namespace MyHV_RecordInterfaces;

struct Data : DataManager {
    std::optional<std::string> getUserLoggedId() override { return "u1"; }
};

struct Media : MediaManager {
    // No media is ever found, and both downloads below fail before they return. No callback is
    // left pending when an input ends, and the callback may be empty, so it is tested before the
    // call.
    std::shared_ptr<MyHV_Media> getMedia(const std::string&) override { return nullptr; }
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        if (completion) completion(pf::Error::generic(0));
    }
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        if (completion) completion(pf::Error::generic(0));
    }
};

struct UserLogged : UserLoggedManager {
    // There is no private conversation for any id, and the signed-in user is neither admin nor
    // sponsor, so records must cope with a null answer here.
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(const std::string&) override {
        return nullptr;
    }
    void enableNotificationForConversation(const std::string&) override {}
    void disableNotificationForConversation(const std::string&) override {}
    bool isAdmin() override { return false; }
    bool isSponsor() override { return false; }
};

// Knows "u2" only.
struct UsersPublic : UsersPublicManager {
    // Null until the Session constructor fills it, because this record itself needs the services.
    // Every lookup hands out this same object, not a fresh one, so a change made to it would last
    // into later inputs.
    std::shared_ptr<MyHV_User_Public> known;
    void getUserPublic(const std::string& userId, Completion completion) override {
        if (!completion) return;
        // "u2" gets the known record and no error; another id, such as "u1", gets null and an
        // error. Both answers arrive before the call returns.
        if (userId == "u2") {
            completion(known, std::nullopt);
        } else {
            completion(nullptr, pf::Error::generic(0));
        }
    }
};

struct Conversations : ConversationsManager {
    bool isToSynch(const std::string&) override { return false; }
};

struct Posts : PostsManager {
    // The answer is the null return value alone; the completion is never called, unlike in
    // UsersPublic.
    std::shared_ptr<MyHV_Post> getPost(const std::string&, Completion) override { return nullptr; }
    std::optional<std::int64_t> getStoredPostCreationTime(const std::string&) override { return std::nullopt; }
};

struct Specializations : SpecializationManager {
    // "s2" is listed but its name is empty, so a caller going through the ids meets both a named
    // and an unnamed one.
    std::vector<std::string> getAllSpecializationIds() override { return {"s1", "s2"}; }
    std::string getSpecializationNameWithId(const std::string& id) override { return id == "s1" ? "First" : ""; }
};

struct Unread : UnreadMessagesCounter {
    std::int64_t getUnreadMessages_Conversation(const std::string&) override { return 1; }
};

struct Messages : MessagesStore {
    std::vector<std::shared_ptr<MyHV_Message>> getMessagesForConversation(const std::string&, std::int64_t) override {
        return {};
    }
};

// The one session of the process; the services hold the managers weakly, so it keeps them.
struct Session {
    std::shared_ptr<Data> data = std::make_shared<Data>();
    std::shared_ptr<Media> media = std::make_shared<Media>();
    std::shared_ptr<UserLogged> userLogged = std::make_shared<UserLogged>();
    std::shared_ptr<UsersPublic> usersPublic = std::make_shared<UsersPublic>();
    std::shared_ptr<Conversations> conversations = std::make_shared<Conversations>();
    std::shared_ptr<Posts> posts = std::make_shared<Posts>();
    std::shared_ptr<Specializations> specializations = std::make_shared<Specializations>();
    std::shared_ptr<Unread> unread = std::make_shared<Unread>();
    std::shared_ptr<Messages> messages = std::make_shared<Messages>();
    std::shared_ptr<pf::NotificationCenter> center = std::make_shared<pf::NotificationCenter>();
    MyHV_RecordServicesPtr services;

    Session() {
        // The services are wired in full before they are stored in the member, so no record is
        // given a half-wired set.
        auto made = std::make_shared<MyHV_RecordServices>();
        made->wire<DataManager>(data).wire<MediaManager>(media).wire<UserLoggedManager>(userLogged);
        made->wire<UsersPublicManager>(usersPublic).wire<ConversationsManager>(conversations);
        made->wire<PostsManager>(posts).wire<SpecializationManager>(specializations);
        made->wire<UnreadMessagesCounter>(unread).wire<MessagesStore>(messages);
        made->wireStrings(pf::appStringTable()).wireNotifications(center);
        services = made;
        // This comes last because the record takes the finished services, and it is given them
        // before its details are loaded.
        usersPublic->known = std::make_shared<MyHV_User_Public>();
        usersPublic->known->setRecordServices(services);
        usersPublic->known->details()->setFromDictionary({{"userId", "u2"}, {"firstname", "Bruno"}, {"lastname", "B"}});
    }
};

const Session& session() {
    // Built on the first call and then shared by every record of every input, so setup is paid for
    // once.
    static const Session made;
    return made;
}

}  // namespace fake

// A new record of the session.
template <class Record>
std::shared_ptr<Record> make() {
    auto record = std::make_shared<Record>();
    record->setRecordServices(fake::session().services);
    return record;
}

// Checks that the record's store form reads back unchanged, from the dictionary and from its JSON text.
template <class Record>
void roundTrip(Record& record) {
    // The reference is what the record writes, not what the input said. Input the record drops or
    // normalises is therefore no failure; what matters is that its own output survives another
    // read and write.
    pf::Json stored = record.getDictionary(MyHV_Mode::Database);
    // A new record, so that no value left over from the first can hide one lost in reading.
    auto again = make<Record>();
    again->setFromDictionary(stored);
    require(again->getDictionary(MyHV_Mode::Database) == stored);
    // The same check by way of JSON text. If this one fails after the check above has passed, the
    // fault lies in the text step and not in the dictionary.
    auto fromText = make<Record>();
    fromText->setFromJson(record.getJson(MyHV_Mode::Database));
    require(fromText->getDictionary(MyHV_Mode::Database) == stored);
}

// Writes the record in every mode, then the round trip.
template <class Record>
void convert(Record& record) {
    // The other modes need only give an object; the Database form alone must read back.
    for (MyHV_Mode mode : kModes) require(record.getDictionary(mode).is_object());
    roundTrip(record);
}

// The text through setFromJson, then, when it parsed, the dictionary through setFromDictionary.
template <class Record>
std::shared_ptr<Record> feed(std::string_view text, const pf::Json* dictionary) {
    auto record = make<Record>();
    // Text that does not parse is passed in too. For {"a": the dictionary is null, so only this
    // load and the final convert run; for [1] it is set, and setFromDictionary gets an array.
    record->setFromJson(text);
    if (dictionary) {
        // The result of the text load is checked here, before the next line loads the dictionary
        // on top of a record that is already filled.
        roundTrip(*record);
        record->setFromDictionary(*dictionary);
    }
    convert(*record);
    return record;
}

// A part or collection given one value of the input.
template <class Record>
void feedPart(const pf::Json& value) {
    // One record per value, so that values do not pile up in it. The value can be of any JSON
    // kind, not just an object.
    auto record = make<Record>();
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
    // The inserted recipient was never given any data, so the insert has to deal with blank
    // fields.
    m->recipients()->insertUpdateRecipient(make<MyHV_Message_Recipient>());
}

void operations(const std::shared_ptr<MyHV_Conversation>& c, const std::shared_ptr<MyHV_Message>& m) {
    (void)c->isAdmin(std::string("u1"));
    (void)c->getNameWithCompletion(nullptr);
    (void)c->getNameWithCompletion([](std::optional<std::string>, pf::OptError) {});
    (void)c->status();
    (void)c->last_message()->setLastMessage(m);
    (void)c->last_message()->getPreview();
    (void)c->last_message()->timestamp_creation_asString();
    (void)c->users()->getOtherUserIn1v1Conversation();
    (void)c->users()->getAllUserActive();
    (void)c->users()->getAllUserAlreadyJoinAtThisTimestamp(INT64_MAX);
    (void)c->users()->getMaxTimestampUpdate();
    // Called once without a callback and once with one, since a caller may pass either.
    c->users()->getPartecipantsList(nullptr);
    c->users()->getPartecipantsList([](std::string, pf::OptError) {});
    for (const auto& u : c->users()->snapshot()) (void)u->isUserWriting();
    // The counter's value is the conversation's name, so text from the input reaches code that
    // expects a count.
    c->counters()->setSingleCounter("counter_messages", c->details()->name());
    // Converted last, so that what the calls above changed must still round trip.
    convert(*c);
}

void operations(const std::shared_ptr<MyHV_User>& u) {
    auto details = u->userPublic()->details();
    (void)details->fullname();
    (void)details->getDictionaryForUserSearch();
    (void)details->timestamp_creation_AsDate();
    (void)u->isEqualToUser(*u);
    u->userPublic()->counters()->setSingleCounter("counter_post_likes", details->city());
    // The ordering runs on whatever conversations the input gave, and the convert below then
    // covers the reordered collection.
    u->userPrivate()->conversations()->orderByRecentActivity();
    for (const auto& p : u->userPrivate()->posts()->snapshot()) (void)p->isNew();
    convert(*u);
}

void operations(const std::shared_ptr<MyHV_Post>& p) {
    (void)p->main()->medias()->getMaxSequence();
    (void)p->details()->timestamp_creation_AsDate();
    // Each media goes back into the collection it came from, so the insert meets an entry that is
    // already there. The range is evaluated once, before the first insert.
    for (const auto& media : p->main()->medias()->snapshot()) p->main()->medias()->insertUpdateMedia(media);
    p->counters()->setSingleCounter("counter_likes", p->main()->title());
    convert(*p);
}

}  // namespace

// libFuzzer calls this once, before the first input. Building the session here keeps its cost out
// of that input's run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pf::setLogSink({});
    (void)fake::session();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, a failed parse gives a discarded value instead of throwing. The range
    // form stops at the given size, as the bytes have no terminating zero.
    pf::Json parsed = pf::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // Points into the local above, which outlives every use below. Non-null means only that the
    // text parsed; a bare 5 counts too.
    const pf::Json* dictionary = parsed.is_discarded() ? nullptr : &parsed;

    auto message = feed<MyHV_Message>(text, dictionary);
    auto conversation = feed<MyHV_Conversation>(text, dictionary);
    auto user = feed<MyHV_User>(text, dictionary);
    auto post = feed<MyHV_Post>(text, dictionary);
    // The record is dropped after this one call; only the four above are kept for the operations
    // at the end.
    feed<MyHV_Section>(text, dictionary)->details()->getTitleWithSpecialization();
    feed<MyHV_Invitation>(text, dictionary)->timestamp_creation_asString();
    feed<MyHV_Constant>(text, dictionary);

    // Parts and collections on their own, with the first top-level values of the input.
    if (dictionary && dictionary->is_object()) {
        // Bounds the work for a wide object. The test reads the value before lowering it: 3, 2 and
        // 1 pass, and a fourth member sees 0 and stops, so at most 15 parts are fed.
        int budget = 3;
        for (const auto& [key, value] : dictionary->items()) {
            if (budget-- == 0) break;
            // The key is ignored: each value goes to all five types, including shapes meant for
            // another part.
            feedPart<MyHV_Message_Recipients>(value);
            feedPart<MyHV_Conversation_Users>(value);
            feedPart<MyHV_Conversation_LastMessage>(value);
            feedPart<MyHV_User_Private_Conversations>(value);
            feedPart<MyHV_Post_Main>(value);
        }
    }

    // Runs before the conversation's operations, which take this same message as their last
    // message, by then with the blank recipient added.
    operations(message);
    operations(conversation, message);
    operations(user);
    operations(post);
    // Zero lets libFuzzer keep the input in its corpus; -1 would reject it.
    return 0;
}
