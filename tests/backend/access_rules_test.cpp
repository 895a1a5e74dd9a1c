// The access rules file on the real back end: three members and the
// administrator read and write both trees through their own connections, and
// every case gets the answer the rules promise. Triggers learn the writer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "tests/backend/demo_backend.h"
#include "tests/backend/tree_path.h"

using backend::DatabaseMessage;
using backend::db::Path;

namespace {

constexpr const char* kAnna = "demoAnnaRossi";
constexpr const char* kBruno = "demoBrunoBianchi";
constexpr const char* kCarla = "demoCarlaAdmin";  // the administrator
constexpr const char* kDario = "demoDarioNeri";   // a member in no conversation
constexpr const char* kSara = "demoSaraSponsor";  // a sponsor, not an administrator

// One connection's view of what the back end answered.
class Probe : public backend::DatabaseSession {
public:
    void receive(const DatabaseMessage& m) override {
        std::lock_guard lock(mutex_);
        if (m.kind == DatabaseMessage::Kind::WriteResult) writes_[m.requestId] = !m.error && !m.stale;
        if (m.kind == DatabaseMessage::Kind::ListenRevoked) {
            listens_[m.path] = false;
            ++revoked_[m.path];
        }
        if (m.kind == DatabaseMessage::Kind::Data && m.listenComplete) listens_[*m.listenComplete] = true;
        if (m.kind == DatabaseMessage::Kind::Data && !m.listenComplete)
            for (const auto& [path, node] : m.changes) received_.insert(path);
    }
    // How often the listen at p was refused or revoked.
    int revoked(const Path& p) {
        std::lock_guard lock(mutex_);
        return revoked_[p];
    }
    // The locations of the data that came since the last call (not the listens' first data).
    std::set<Path> takeReceived() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }
    std::optional<bool> write(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = writes_.find(id);
        return it == writes_.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    std::optional<bool> listen(const Path& p) {
        std::lock_guard lock(mutex_);
        auto it = listens_.find(p);
        return it == listens_.end() ? std::nullopt : std::optional<bool>(it->second);
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, bool> writes_;
    std::map<Path, bool> listens_;
    std::map<Path, int> revoked_;
    std::set<Path> received_;
};

class AccessRules : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = openDemoBackend(dir_.path());
        ASSERT_TRUE(server_);
        auto& db = server_->database();
        // A private group of Anna and Bruno, with one message.
        db.setValue(P("demo/conversations/cPriv"),
                    pf::Json::parse(R"({"info":{"details":{"conversationId":"cPriv","conversation_type":"PRIVATE_GROUP",
                      "creatorId":"demoAnnaRossi","with_admin":"ENABLED","adminId":"demoAnnaRossi","name":"Private"},
                      "users":{"demoAnnaRossi":{"userId":"demoAnnaRossi","status":"ACTIVE"},
                               "demoBrunoBianchi":{"userId":"demoBrunoBianchi","status":"ACTIVE"}}},
                      "messages":{"m1":{"details":{"messageId":"m1","conversationId":"cPriv","senderId":"demoAnnaRossi","text":"hi"},
                        "recipients":{"demoBrunoBianchi":{"userId":"demoBrunoBianchi","status":"SENT"}}}}})"));
        db.setValue(P("demo/mailbox/demoAnnaRossi/invitations/inv1"),
                    pf::Json::parse(R"({"details":{"invitationId":"inv1","conversationId":"cPriv",
                      "invited_UserId":"demoAnnaRossi","invited_by_UserId":"demoBrunoBianchi","status":"PENDING"}})"));
        db.setValue(P("apps/t1/groups/g1"),
                    pf::Json::parse(
                        R"({"owner":"demoAnnaRossi","name":"G","members":{"demoAnnaRossi":1,"demoBrunoBianchi":1}})"));
        db.setValue(P("apps/t1/users/demoBrunoBianchi/messages/demoAnnaRossi/m1"),
                    pf::Json::parse(R"({"text":"hi","sender":"demoAnnaRossi","status":100})"));
        db.setValue(P("apps/t1/contacts/demoAnnaRossi"), pf::Json::parse(R"({"uid":"demoAnnaRossi"})"));
        db.setValue(P("demo/sponsors/demoSaraSponsor"), true);
        db.flush();
        for (const char* uid : {kAnna, kBruno, kCarla, kDario, kSara}) connection(uid);
        connection(nullptr);
    }

    std::uint64_t connection(const char* uid) {
        std::string key = uid ? uid : "";
        auto it = connections_.find(key);
        if (it != connections_.end()) return it->second.first;
        auto probe = std::make_shared<Probe>();
        auto id = server_->database().connect(probe, uid ? std::optional<std::string>(uid) : std::nullopt);
        EXPECT_TRUE(id);
        connections_[key] = {*id, probe};
        return *id;
    }
    Probe& probe(const char* uid) { return *connections_[uid ? uid : ""].second; }

    bool canRead(const char* uid, const std::string& path) {
        auto& db = server_->database();
        db.listen(connection(uid), P(path), {});
        db.flush();
        auto r = probe(uid).listen(P(path));
        EXPECT_TRUE(r) << path;
        db.unlisten(connection(uid), P(path));
        return r.value_or(false);
    }

    bool canWrite(const char* uid, std::vector<backend::DatabaseEngine::WriteOp> ops) {
        auto& db = server_->database();
        auto id = ++nextRequest_;
        db.write(connection(uid), id, std::move(ops));
        db.flush();
        auto r = probe(uid).write(id);
        EXPECT_TRUE(r);
        return r.value_or(false);
    }
    bool canWrite(const char* uid, const std::string& path, const std::string& json) {
        return canWrite(uid, {{P(path), pf::Json::parse(json)}});
    }

    testing_support::TempDir dir_;
    std::shared_ptr<backend::Backend> server_;
    std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<Probe>>> connections_;
    std::uint64_t nextRequest_ = 0;
};

// A new post's value.
std::string post(const char* id, const char* creator, const char* section) {
    return pf::Json{{"details", {{"postId", id}, {"creatorId", creator}, {"sectionId", section}}},
                    {"main", {{"title", "t"}}}}
        .dump();
}

struct ReadCase {
    const char* who;
    const char* path;
    bool granted;
};

struct WriteCase {
    const char* who;
    const char* path;
    std::string value;
    bool granted;
    const char* what;
};

}  // namespace

TEST_F(AccessRules, ReadsOfBothTrees) {
    const ReadCase cases[] = {
        // the app's tree
        {nullptr, "demo/public", true},
        {nullptr, "demo/constants", false},
        {kBruno, "demo/constants", true},
        {kBruno, "demo/sections", true},
        {kBruno, "demo", false},
        {kBruno, "", false},
        {kAnna, "demo/users/demoAnnaRossi/private", true},
        {kBruno, "demo/users/demoAnnaRossi/private", false},  // another member's private node
        {kBruno, "demo/users/demoAnnaRossi/public", true},
        {kBruno, "demo/users", false},
        {kDario, "demo/users_search", true},
        {kAnna, "demo/mailbox/demoAnnaRossi", true},
        {kBruno, "demo/mailbox/demoAnnaRossi", false},
        {kCarla, "demo/admins/demoCarlaAdmin", true},
        {kBruno, "demo/admins/demoCarlaAdmin", false},
        {kSara, "demo/sponsors/demoSaraSponsor", true},
        {kBruno, "demo/sponsors/demoSaraSponsor", false},
        {kBruno, "demo/conversations/cPriv/info", true},
        {kBruno, "demo/conversations/cPriv/messages", true},
        {kDario, "demo/conversations/cPriv/info", false},  // a conversation one is not in
        {kDario, "demo/conversations/cPriv/messages", false},
        {kCarla, "demo/conversations/cPriv/messages/m1", false},
        {kDario, "demo/conversations/-DemoConvPublic0001/info", true},  // a public group
        {kDario, "demo/conversations/-DemoConvPublic0001/messages", true},
        {kDario, "demo/conversations/notYetCreated/info", true},
        {kDario, "demo/conversations", false},
        {kDario, "demo/posts", true},
        {nullptr, "demo/posts", false},
        // the chat engine's tree
        {kBruno, "apps/t1/users/demoBrunoBianchi", true},
        {kAnna, "apps/t1/users/demoBrunoBianchi/messages", false},
        {kBruno, "apps/t1/groups/g1", true},
        {kDario, "apps/t1/groups/g1", false},
        {kDario, "apps/t1/groups", false},
        {kDario, "apps/t1/contacts", true},
        {nullptr, "apps/t1/contacts", false},
        {kDario, "apps/t1/presence", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canRead(c.who, c.path), c.granted) << (c.who ? c.who : "signed out") << " reads " << c.path;
}

TEST_F(AccessRules, WritesOfTheAppTree) {
    const WriteCase cases[] = {
        {kBruno, "demo/users/demoAnnaRossi/public/details/firstname", R"("Mallory")", false, "another's profile"},
        {kAnna, "demo/users/demoAnnaRossi/public/details/firstname", R"("Annina")", true, "own profile"},
        // Every message carries its sender's name, and every reader's listen gets them all: a name is short.
        {kAnna, "demo/users/demoAnnaRossi/public/details/firstname", "\"" + std::string(200, 'a') + "\"", true,
         "a first name of 200 bytes"},
        {kAnna, "demo/users/demoAnnaRossi/public/details/firstname", "\"" + std::string(201, 'a') + "\"", false,
         "a first name of 201 bytes"},
        {kAnna, "demo/users/demoAnnaRossi/public/details/lastname",
         [] {
             std::string marks = "\"a";
             for (int i = 0; i < 600'000; ++i) marks += "\xcc\x81";  // U+0301
             return marks + "\"";
         }(),
         false, "a last name of 1.2 MB of marks"},
        {kAnna, "demo/users/demoAnnaRossi/public/details",
         R"({"userId":"demoAnnaRossi","firstname":")" + std::string(300, 'm') + R"(","lastname":"Rossi"})", false,
         "a whole profile with a long first name"},
        {kAnna, "demo/users/demoAnnaRossi/public/details", R"({"userId":"demoBrunoBianchi"})", false,
         "own profile naming another (.validate)"},
        {kAnna, "demo/users/demoAnnaRossi/private/details/language", R"("ENGLISH")", true, "own private node"},
        {kBruno, "demo/users/demoAnnaRossi/private/details/language", R"("ENGLISH")", false,
         "another's private node, even with the value it holds"},
        {kBruno, "demo/users/demoAnnaRossi", "null", false, "replacing a parent of another's nodes"},
        {kAnna, "demo/users", R"({"demoAnnaRossi":{"public":{"details":{"userId":"demoAnnaRossi"}}}})", false,
         "replacing the parent of every member"},
        {kBruno, "demo", "null", false, "deleting the whole tree"},
        {kCarla, "demo", "null", false, "the administrator deleting the whole tree"},
        {kBruno, "demo/public/APP_MIN_VERSION_ALLOWED", "999999", false, "raising the minimum version"},
        {kCarla, "demo/public/APP_MIN_VERSION_ALLOWED", "102", true, "the administrator sets the minimum version"},
        {nullptr, "demo/public/APP_MIN_VERSION_ALLOWED", "102", false, "signed out, with the value it holds"},
        {kBruno, "demo/constants/ADMIN_EMAILS/details/value", R"("bruno.bianchi@pendrake.demo")", false,
         "making oneself administrator"},
        {kCarla, "demo/constants/X/details", R"({"constantId":"X","value":"1"})", true, "administrator constant"},
        {kBruno, "demo/sections/demoSectionNews/details/title", R"("Hacked")", false, "a section"},
        {kCarla, "demo/sections/demoSectionNews/details/title", R"("News")", true, "administrator section"},
        {kBruno, "demo/sections/demoSectionNews/counters/counter_livestreaming_seconds", "30", true,
         "live-stream seconds grow"},
        {kBruno, "demo/sections/demoSectionNews/counters/counter_livestreaming_seconds", "-5", false,
         "live-stream seconds shrink"},
        {kBruno, "demo/sections/nope/counters/counter_livestreaming_seconds", "5", false,
         "a section that is not there"},
        {kBruno, "demo/users_search/demoBrunoBianchi", R"({"userId":"demoBrunoBianchi","firstname":"bruno"})", true,
         "own search copy"},
        {kBruno, "demo/users_search/demoAnnaRossi", R"({"userId":"demoAnnaRossi","firstname":"x"})", false,
         "another's search copy"},
        // mailbox
        {kBruno, "demo/mailbox/demoAnnaRossi/invitations/inv2",
         R"({"details":{"invitationId":"inv2","conversationId":"cPriv","invited_UserId":"demoAnnaRossi","invited_by_UserId":"demoBrunoBianchi","status":"PENDING"}})",
         true, "an invitation sent by an active member"},
        {kBruno, "demo/mailbox/demoAnnaRossi/invitations/inv3",
         R"({"details":{"invitationId":"inv3","conversationId":"cPriv","invited_UserId":"demoAnnaRossi","invited_by_UserId":"demoCarlaAdmin","status":"PENDING"}})",
         false, "an invitation in another's name"},
        {kDario, "demo/mailbox/demoAnnaRossi/invitations/inv4",
         R"({"details":{"invitationId":"inv4","conversationId":"cPriv","invited_UserId":"demoAnnaRossi","invited_by_UserId":"demoDarioNeri","status":"PENDING"}})",
         false, "an invitation to a conversation one is not in"},
        {kBruno, "demo/mailbox/demoAnnaRossi/invitations/inv1/details/status", R"("ACCEPTED")", false,
         "answering another's invitation"},
        {kAnna, "demo/mailbox/demoAnnaRossi/invitations/inv1/details/status", R"("ACCEPTED")", true,
         "answering one's own invitation"},
        {kBruno, "demo/mailbox/demoAnnaRossi", R"({"spam":{"x":1}})", false, "writing into another's mailbox"},
        // conversations
        {kDario, "demo/conversations/cNew/info",
         R"({"details":{"conversationId":"cNew","creatorId":"demoDarioNeri","conversation_type":"1_V_1"},"users":{"demoDarioNeri":{"userId":"demoDarioNeri","status":"ACTIVE"}}})",
         true, "creating a conversation"},
        {kDario, "demo/conversations/cNew/info",
         R"({"details":{"conversationId":"cNew","creatorId":"demoAnnaRossi","conversation_type":"1_V_1"},"users":{"demoDarioNeri":{"userId":"demoDarioNeri","status":"ACTIVE"}}})",
         false, "creating a conversation in another's name"},
        {kBruno, "demo/conversations/cPriv/info",
         R"({"details":{"conversationId":"cPriv","creatorId":"demoBrunoBianchi"},"users":{"demoBrunoBianchi":{"userId":"demoBrunoBianchi","status":"ACTIVE"}}})",
         false, "replacing a conversation"},
        {kBruno, "demo/conversations/cPriv/info/details/name", R"("Renamed")", false, "details by a non-administrator"},
        {kAnna, "demo/conversations/cPriv/info/details/name", R"("Renamed")", true, "details by the administrator"},
        {kBruno, "demo/conversations/cPriv/info/users/demoDarioNeri",
         R"({"userId":"demoDarioNeri","status":"PENDING"})", true, "an active member invites"},
        {kBruno, "demo/conversations/cPriv/info/users/demoDarioNeri",
         pf::Json{{"userId", kDario}, {"status", "PENDING"}, {"note", std::string(1000, 'n')}}.dump(), false,
         "a pending member's entry rewritten with a note"},
        {kBruno, "demo/conversations/cPriv/info/users/demoDarioNeri",
         pf::Json{{"userId", kDario}, {"status", "PENDING"}, {"timestamp_invited", {{"junk", std::string(100000, 'j')}}}}
             .dump(),
         false, "a pending member's entry with junk below a time"},
        {kBruno, "demo/conversations/cPriv/info/users/demoDarioNeri/status", R"("OWNER")", false,
         "a status no flow writes"},
        {kBruno, "demo/conversations/cPriv/info/users/demoDarioNeri",
         pf::Json{{"userId", kDario},
                  {"status", "PENDING"},
                  {"timestamp_invited", {{".sv", "timestamp"}}},
                  {"timestamp_status_update", {{".sv", "timestamp"}}},
                  {"timestamp_joined", 0},
                  {"timestamp_lastWriting", 0}}
             .dump(),
         true, "an invitation as the app writes it"},
        {kCarla, "demo/conversations/cPriv/info/users/demoCarlaAdmin",
         R"({"userId":"demoCarlaAdmin","status":"ACTIVE"})", false, "joining a private group uninvited"},
        {kDario, "demo/conversations/cPriv/info/users/demoDarioNeri",
         R"({"userId":"demoDarioNeri","status":"ACTIVE"})", true, "an invited member joins"},
        {kDario, "demo/conversations/-DemoConvPublic0001/info/users/demoDarioNeri",
         R"({"userId":"demoDarioNeri","status":"ACTIVE"})", true, "joining a public group"},
        {kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi/userId", R"("demoAnnaRossi")", false,
         "a member entry naming another (.validate)"},
        {kBruno, "demo/conversations/cPriv/info/counters/counter_messages", "99", false, "conversation counters"},
        // messages
        {kBruno, "demo/conversations/cPriv/messages/m2",
         R"({"details":{"messageId":"m2","conversationId":"cPriv","senderId":"demoBrunoBianchi","text":"yo"}})", true,
         "sending as oneself"},
        {kBruno, "demo/conversations/cPriv/messages/m3",
         R"({"details":{"messageId":"m3","conversationId":"cPriv","senderId":"demoAnnaRossi","text":"forged"}})", false,
         "sending in another's name"},
        {kCarla, "demo/conversations/cPriv/messages/m4",
         R"({"details":{"messageId":"m4","conversationId":"cPriv","senderId":"demoCarlaAdmin","text":"hi"}})", false,
         "sending to a conversation one is not in"},
        {kBruno, "demo/conversations/cPriv/messages/m1/details/text", R"("edited")", false,
         "editing another's message"},
        {kBruno, "demo/conversations/cPriv/messages/m1/recipients/demoBrunoBianchi",
         R"({"userId":"demoBrunoBianchi","status":"READ"})", true, "own delivery state"},
        {kBruno, "demo/conversations/cPriv/messages/m1/recipients/demoAnnaRossi",
         R"({"userId":"demoAnnaRossi","status":"READ"})", false, "another's delivery state"},
        // posts
        {kBruno, "demo/posts/p1", post("p1", kBruno, "demoSectionClinicalCases"), true, "a post by its author"},
        {kBruno, "demo/posts/p2", post("p2", kAnna, "demoSectionClinicalCases"), false, "a post in another's name"},
        {kBruno, "demo/posts/p3", post("p3", kBruno, "demoSectionNews"), false,
         "a post in the administrators' section"},
        {kCarla, "demo/posts/p4", post("p4", kCarla, "demoSectionNews"), true, "the administrator posts news"},
        {kSara, "demo/posts/p5", post("p5", kSara, "demoSectionSponsor"), true,
         "a sponsor posts in the sponsors' section"},
        {kBruno, "demo/posts/p6", post("p6", kBruno, "demoSectionSponsor"), false,
         "a member who is no sponsor posts in the sponsors' section"},
        {kSara, "demo/posts/p7", post("p7", kSara, "demoSectionNews"), false,
         "a sponsor in the administrators' section"},
        {kCarla, "demo/posts/p8", post("p8", kCarla, "demoSectionSponsor"), true,
         "the administrator in the sponsors' section"},
        {kBruno, "demo/sponsors/demoBrunoBianchi", "true", false, "making oneself a sponsor"},
        {kAnna, "demo/posts/-DemoPost0000000001/details/sectionId", R"("demoSectionSponsor")", false,
         "moving one's post into the sponsors' section"},
        {kAnna, "demo/posts/-DemoPost0000000001/details/sectionId", R"("demoSectionNews")", false,
         "moving one's post into the administrators' section"},
        {kAnna, "demo/posts/-DemoPost0000000001/details/sectionId", R"("demoSectionCongresses")", true,
         "moving one's post to another normal section"},
        {kSara, "demo/posts/-DemoPost0000000004/main", R"({"title":"mine now"})", false,
         "a sponsor rewriting another's sponsor post"},
        {kBruno, "demo/posts/-DemoPost0000000001/main", R"({"title":"mine now"})", false, "rewriting another's post"},
        {kAnna, "demo/posts/-DemoPost0000000001/main", R"({"title":"edited"})", true, "the author edits"},
        {kBruno, "demo/posts/-DemoPost0000000001/counters/counter_streaming_seconds", "10", true,
         "live-stream seconds of a post"},
        {kBruno, "demo/posts/-DemoPost0000000001/counters/counter_likes", "1000", false, "likes"},
        {kBruno, "elsewhere/x", "1", false, "outside both trees"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted)
            << (c.who ? c.who : "signed out") << ": " << c.what << " (" << c.path << ")";
}

// The system message that says a member joined or left is written in the same update as its own entry's
// change (accepting, leaving), and nothing else is: once out, the member sends nothing, not even that message.
// A system message is one of the app's notices about its own sender, made from the kind and the sender's
// public name, a message's kind is one the app knows, and a message's sender name is the sender's own.
TEST_F(AccessRules, ASystemMessageGoesOnlyWithItsMembersOwnJoinOrLeave) {
    auto& db = server_->database();
    db.setValue(P("demo/conversations/cPriv/info/users/demoCarlaAdmin"),
                pf::Json{{"userId", kCarla}, {"status", "PENDING"}});
    db.flush();
    // The notice each demo member's app writes: Bruno's and Carla's public names are "Bruno Bianchi" and
    // "Carla Verdi".
    auto notice = [](const char* sender, const char* type) -> std::string {
        if (std::string(type) != "SYSTEM") return "said";
        if (sender == std::string(kBruno)) return "Bruno Bianchi left the group";
        if (sender == std::string(kCarla)) return "Carla Verdi joined the conversation";
        return "Anna Rossi left the group";
    };
    auto message = [&](const char* mid, const char* sender, const char* type, std::string text = {},
                       std::optional<std::string> name = std::nullopt) {
        pf::Json details = {{"messageId", mid},
                            {"conversationId", "cPriv"},
                            {"senderId", sender},
                            {"message_type", type},
                            {"text", text.empty() ? notice(sender, type) : text}};
        if (name) details["sender_fullname"] = *name;
        return pf::Json{{"details", details}};
    };
    auto entry = [](const char* uid) { return P("demo/conversations/cPriv/info/users/" + std::string(uid) + "/status"); };
    auto at = [](const char* mid) { return P("demo/conversations/cPriv/messages/" + std::string(mid)); };
    struct Case {
        const char* who;
        std::vector<backend::DatabaseEngine::WriteOp> ops;
        bool granted;
        const char* what;
    };
    // Refused ones first: a refused update changes nothing, so each case starts from the same entries.
    const Case cases[] = {
        {kBruno, {{entry(kBruno), "LEFT"}, {at("l2"), message("l2", kBruno, "TEXT")}}, false,
         "a text in the leave's update"},
        {kBruno, {{entry(kBruno), "LEFT"}, {at("l3"), message("l3", kAnna, "SYSTEM")}}, false,
         "a system message in another's name"},
        {kCarla, {{entry(kCarla), "ACTIVE"}, {at("j2"), message("j2", kCarla, "TEXT")}}, false,
         "a text in the accept's update"},
        {kCarla, {{at("j3"), message("j3", kCarla, "SYSTEM")}}, false, "an invitee's system message, not accepting"},
        {kCarla, {{entry(kCarla), "REJECT"}, {at("j4"), message("j4", kCarla, "SYSTEM")}}, false,
         "a system message with a refusal"},
        {kDario, {{at("x1"), message("x1", kDario, "SYSTEM")}}, false, "a system message from one never in it"},
        // what an active member who stays may claim
        {kBruno, {{at("f1"), message("f1", kBruno, "SYSTEM")}}, false, "that it left, staying"},
        {kBruno, {{at("f2"), message("f2", kBruno, "SYSTEM", "Anna Rossi left the group")}}, false,
         "that another left"},
        {kBruno, {{at("f3"), message("f3", kBruno, "SYSTEM", "Anna Rossi joined the conversation")}}, false,
         "that another joined"},
        {kBruno, {{at("f4"), message("f4", kBruno, "SYSTEM", "The meeting is cancelled")}}, false,
         "a notice of its own words"},
        {kBruno, {{at("f5"), message("f5", kBruno, "SYSTEM", "Anna Rossi joined the live session")}}, false,
         "that another joined the live session"},
        {kBruno, {{at("f6"), message("f6", kBruno, "TEXT", "send me the answers", "Anna Rossi")}}, false,
         "a text under another's name"},
        {kBruno, {{at("f7"), message("f7", kBruno, "TEXT", "hello", "Bruno")}}, false,
         "a text under a name that is not its public name"},
        {kCarla, {{entry(kCarla), "ACTIVE"}, {at("f8"), message("f8", kCarla, "SYSTEM", "Carla Verdi left the group")}},
         false, "accepting with a notice that it left"},
        // a kind is one the app knows, exactly: a near one is no ordinary message
        {kBruno, {{at("k1"), message("k1", kBruno, " SYSTEM", "Anna Rossi left the group")}}, false,
         "a kind with a blank before it"},
        {kBruno, {{at("k2"), message("k2", kBruno, "system", "Anna Rossi left the group")}}, false,
         "a kind in another case"},
        {kBruno, {{at("k3"), message("k3", kBruno, "NOTICE", "hello")}}, false, "a kind the app does not know"},
        {kBruno, {{at("s2"), message("s2", kBruno, "TEXT", "hello", "Bruno Bianchi")}}, true,
         "a text under its own public name"},
        {kBruno, {{at("s5"), message("s5", kBruno, "MEDIA", "photo.jpg")}}, true, "a picture's message"},
        {kBruno, {{at("s3"), message("s3", kBruno, "SYSTEM", "The conversation has started")}}, true,
         "the notice that starts a conversation"},
        {kBruno, {{at("s4"), message("s4", kBruno, "SYSTEM", "Bruno Bianchi joined the live session")}}, true,
         "that it joined the live session"},
        {kBruno, {{at("s1"), message("s1", kBruno, "SYSTEM", "Bruno Bianchi joined the conversation")}}, true,
         "that it joined (a creator in its new conversation)"},
        {kBruno, {{entry(kBruno), "LEFT"}, {at("l1"), message("l1", kBruno, "SYSTEM")}}, true,
         "leaving with the message that says so"},
        {kCarla, {{entry(kCarla), "ACTIVE"}, {at("j1"), message("j1", kCarla, "SYSTEM")}}, true,
         "accepting with the message that says so"},
    };
    for (const auto& c : cases) EXPECT_EQ(canWrite(c.who, c.ops), c.granted) << c.what;
    ASSERT_EQ(db.value(entry(kBruno)), "LEFT");
    const WriteCase after[] = {
        {kBruno, "demo/conversations/cPriv/messages/l4", message("l4", kBruno, "SYSTEM").dump(), false,
         "a system message after leaving"},
        {kBruno, "demo/conversations/cPriv/messages/l5", message("l5", kBruno, "TEXT").dump(), false,
         "a text after leaving"},
    };
    for (const auto& c : after) EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted) << c.what;
    EXPECT_FALSE(canWrite(kBruno, {{entry(kBruno), "LEFT"}, {at("l6"), message("l6", kBruno, "SYSTEM")}}))
        << "its entry left as it is, with the message again";
    // Having left, the member is back only when invited again: its own entry stays "LEFT".
    const WriteCase own[] = {
        {kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi",
         R"({"userId":"demoBrunoBianchi","status":"ACTIVE"})", false, "back in without an invitation"},
        {kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi",
         R"({"userId":"demoBrunoBianchi","status":"PENDING"})", false, "invited by itself"},
        {kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi", "null", false, "its entry removed"},
        {kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi",
         R"({"userId":"demoBrunoBianchi","status":"LEFT"})", true, "its entry left as it is"},
    };
    for (const auto& c : own) EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted) << c.what;
    ASSERT_TRUE(canWrite(kAnna, "demo/conversations/cPriv/info/users/demoBrunoBianchi",
                         R"({"userId":"demoBrunoBianchi","status":"PENDING"})"))
        << "invited again by an active member";
    EXPECT_TRUE(canWrite(kBruno, "demo/conversations/cPriv/info/users/demoBrunoBianchi",
                         R"({"userId":"demoBrunoBianchi","status":"ACTIVE"})"))
        << "accepting the new invitation";
}

// Member entries change only as the app's flows write them: an active member invites (a new entry, or one
// that is not active, made "PENDING"); its own member accepts, declines and leaves; other changes and
// removals are the administrator's, in a group that has one. Each case starts from the same groups.
TEST_F(AccessRules, MemberEntriesChangeOnlyAsInvitingAnsweringLeavingAndTheAdministratorWriteThem) {
    auto& db = server_->database();
    auto group = [](const char* cid, const char* withAdmin, const char* adminId) {
        pf::Json users = pf::Json::object();
        const std::pair<const char*, const char*> statuses[] = {
            {kAnna, "ACTIVE"}, {kBruno, "ACTIVE"}, {kCarla, "PENDING"}, {kDario, "LEFT"}, {kSara, "REJECT"}};
        for (const auto& [uid, status] : statuses) users[uid] = {{"userId", uid}, {"status", status}};
        return pf::Json{
            {"info",
             {{"details",
               {{"conversationId", cid},
                {"conversation_type", "PRIVATE_GROUP"},
                {"creatorId", kAnna},
                {"with_admin", withAdmin},
                {"adminId", adminId}}},
              {"users", users}}},
            {"messages",
             {{"m1",
               {{"details", {{"messageId", "m1"}, {"conversationId", cid}, {"senderId", kAnna}, {"text", "hi"}}}}}}}};
    };
    auto reset = [&] {
        db.setValue(P("demo/conversations/cAdm"), group("cAdm", "ENABLED", kAnna));     // Anna administers
        db.setValue(P("demo/conversations/cFlat"), group("cFlat", "DISABLED", kAnna));  // no administrator
        db.setValue(P("demo/conversations/cGone"), group("cGone", "ENABLED", kDario));  // its administrator left
        db.flush();
    };
    auto entry = [](const char* uid, const char* status) {
        return status ? pf::Json{{"userId", uid}, {"status", status}}.dump() : std::string("null");
    };
    struct Case {
        const char* who;
        const char* cid;
        const char* of;      // whose entry
        const char* status;  // nothing: removed
        bool granted;
        const char* what;
    };
    const Case cases[] = {
        // another member's entry, by a member who is no administrator
        {kBruno, "cAdm", kAnna, "LEFT", false, "a member marks the administrator left"},
        {kBruno, "cAdm", kAnna, nullptr, false, "a member removes the administrator"},
        {kBruno, "cAdm", kAnna, "PENDING", false, "a member makes the active administrator invited again"},
        {kBruno, "cAdm", kCarla, "REJECT", false, "a member declines another's invitation"},
        {kBruno, "cAdm", kCarla, "ACTIVE", false, "a member accepts another's invitation"},
        {kBruno, "cAdm", kCarla, nullptr, false, "a member removes an invitee"},
        {kBruno, "cFlat", kAnna, nullptr, false, "a member removes another where nobody administers"},
        {kAnna, "cFlat", kBruno, "LEFT", false, "the creator where nobody administers"},
        {kAnna, "cGone", kBruno, nullptr, false, "a member of a group whose administrator left"},
        // invitations, by any active member
        {kBruno, "cAdm", kDario, "PENDING", true, "inviting again one who left"},
        {kBruno, "cAdm", kSara, "PENDING", true, "inviting again one who declined"},
        {kBruno, "cAdm", kCarla, "PENDING", true, "inviting again one who is invited"},
        {kBruno, "cFlat", "newMember", "PENDING", true, "inviting a new member"},
        {kCarla, "cAdm", "newMember", "PENDING", false, "an invitee invites"},
        {kDario, "cAdm", "newMember", "PENDING", false, "one who left invites"},
        // the administrator
        {kAnna, "cAdm", kBruno, "LEFT", true, "the administrator marks a member left"},
        {kAnna, "cAdm", kBruno, nullptr, true, "the administrator removes a member"},
        {kAnna, "cAdm", kCarla, nullptr, true, "the administrator withdraws an invitation"},
        {kAnna, "cAdm", kDario, "ACTIVE", false, "the administrator brings one back without his answer"},
        {kDario, "cGone", kBruno, nullptr, false, "an administrator who left"},
        // one's own entry
        {kCarla, "cAdm", kCarla, "ACTIVE", true, "accepting"},
        {kCarla, "cAdm", kCarla, "REJECT", true, "declining"},
        {kBruno, "cAdm", kBruno, "LEFT", true, "leaving"},
        {kAnna, "cAdm", kAnna, "LEFT", true, "the administrator leaves"},
        {kBruno, "cAdm", kBruno, "ACTIVE", true, "its status kept"},
        {kBruno, "cAdm", kBruno, "REJECT", false, "declining once in"},
        {kBruno, "cAdm", kBruno, "PENDING", false, "invited by oneself"},
        {kBruno, "cAdm", kBruno, nullptr, false, "one's own entry removed"},
        {kDario, "cAdm", kDario, "ACTIVE", false, "back in after leaving, uninvited"},
        {kSara, "cAdm", kSara, "ACTIVE", false, "back in after declining, uninvited"},
        {kSara, "cAdm", kSara, "PENDING", false, "invited again by oneself"},
    };
    for (const auto& c : cases) {
        reset();
        SCOPED_TRACE(c.what);
        const std::string path = std::string("demo/conversations/") + c.cid + "/info/users/" + c.of;
        EXPECT_EQ(canWrite(c.who, path, entry(c.of, c.status)), c.granted)
            << c.who << ": " << c.what << " (" << c.cid << ", " << c.of << " " << (c.status ? c.status : "removed")
            << ")";
    }
}

// Leaving, accepting and declining as one update of the member's own membership and its entry; one path
// that is not the member's own refuses it whole. Delivery states are written only while active, and one
// who left learns nothing from them of which message ids exist.
TEST_F(AccessRules, OwnMembershipAndEntryInOneUpdateAndDeliveryStatesOnlyWhileActive) {
    auto& db = server_->database();
    db.setValue(P("demo/conversations/cPriv/info/users/demoCarlaAdmin"),
                pf::Json{{"userId", kCarla}, {"status", "PENDING"}});
    db.setValue(P("demo/conversations/cPriv/info/users/demoDarioNeri"),
                pf::Json{{"userId", kDario}, {"status", "LEFT"}});
    db.flush();
    const pf::Json read = {{"userId", kBruno}, {"status", "READ"}};
    const WriteCase recipients[] = {
        {kBruno, "demo/conversations/cPriv/messages/m1/recipients/demoBrunoBianchi", read.dump(), true, "active"},
        {kDario, "demo/conversations/cPriv/messages/m1/recipients/demoDarioNeri",
         pf::Json{{"userId", kDario}, {"status", "READ"}}.dump(), false, "left, an existing message"},
        {kDario, "demo/conversations/cPriv/messages/nope/recipients/demoDarioNeri",
         pf::Json{{"userId", kDario}, {"status", "READ"}}.dump(), false, "left, a missing message"},
        {kCarla, "demo/conversations/cPriv/messages/m1/recipients/demoCarlaAdmin",
         pf::Json{{"userId", kCarla}, {"status", "READ"}}.dump(), false, "invited"},
        {kBruno, "demo/conversations/cPriv/messages/nope/recipients/demoBrunoBianchi", read.dump(), false,
         "active, a missing message"},
    };
    for (const auto& c : recipients) EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted) << c.what;

    auto membership = [](const char* uid) { return "demo/users/" + std::string(uid) + "/private/conversations/cPriv"; };
    auto entry = [](const char* uid) { return "demo/conversations/cPriv/info/users/" + std::string(uid); };
    // Bruno's leave together with Anna's entry: refused whole.
    EXPECT_FALSE(canWrite(kBruno, {{P(membership(kBruno) + "/status"), "LEFT"},
                                   {P(entry(kBruno) + "/status"), "LEFT"},
                                   {P(entry(kAnna) + "/status"), "LEFT"}}));
    EXPECT_EQ(db.value(P(entry(kBruno) + "/status")), "ACTIVE");
    EXPECT_TRUE(
        canWrite(kCarla, {{P(membership(kCarla)),
                           {{"conversationId", "cPriv"}, {"status", "OPEN"}, {"status_notifications", "ENABLED"}}},
                          {P(entry(kCarla) + "/status"), "ACTIVE"},
                          {P(entry(kCarla) + "/timestamp_joined"), 5}}))
        << "accepting";
    EXPECT_TRUE(canWrite(kBruno, {{P(membership(kBruno) + "/status"), "LEFT"}, {P(entry(kBruno) + "/status"), "LEFT"}}))
        << "leaving";
    ASSERT_TRUE(canWrite(kAnna, entry(kDario), pf::Json{{"userId", kDario}, {"status", "PENDING"}}.dump()));
    EXPECT_TRUE(
        canWrite(kDario, {{P(membership(kDario) + "/status"), "REJECTED"}, {P(entry(kDario) + "/status"), "REJECT"}}))
        << "declining";
    EXPECT_EQ(db.value(P(entry(kDario) + "/status")), "REJECT");
}

// A delivery state never goes back: a "RECEIVED" that arrives after the member's "READ" (written whole,
// or as the status alone as a multi-path read writes it) is refused and "READ" stays.
TEST_F(AccessRules, DeliveryStatesNeverGoBack) {
    auto& db = server_->database();
    const std::string entry = "demo/conversations/cPriv/messages/m1/recipients/demoBrunoBianchi";
    const struct {
        const char* stored;  // nullptr: no entry yet
        const char* written;
        bool granted;
    } cases[] = {
        {nullptr, "RECEIVED", true}, {nullptr, "READ", true},       {"PENDING", "RECEIVED", true},
        {"PENDING", "READ", true},   {"SENT", "RECEIVED", true},    {"RECEIVED", "RECEIVED", true},
        {"RECEIVED", "READ", true},  {"READ", "READ", true},        {"READ", "RECEIVED", false},
        {"READ", "PENDING", false},  {"RECEIVED", "PENDING", false}, {"RECEIVED", "SENT", false},
    };
    for (const auto& c : cases) {
        for (bool statusAlone : {false, true}) {
            SCOPED_TRACE(std::string(c.stored ? c.stored : "none") + " -> " + c.written +
                         (statusAlone ? " (status alone)" : " (whole entry)"));
            if (c.stored)
                db.setValue(P(entry), pf::Json{{"userId", kBruno}, {"status", c.stored}, {"timestamp_update", 5}});
            else
                db.setValue(P(entry), nullptr);
            db.flush();
            const bool granted =
                statusAlone && c.stored
                    ? canWrite(kBruno, {{P(entry + "/status"), c.written}, {P(entry + "/timestamp_update"), 6}})
                    : canWrite(kBruno, entry, pf::Json{{"userId", kBruno}, {"status", c.written}}.dump());
            EXPECT_EQ(granted, c.granted);
            EXPECT_EQ(db.value(P(entry + "/status")), c.granted ? pf::Json(c.written) : pf::Json(c.stored));
        }
    }
}

TEST_F(AccessRules, WritesOfTheChatEngineTree) {
    const WriteCase cases[] = {
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/m9", R"({"text":"hi","channel_type":"direct"})",
         true, "own message"},
        {kBruno, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/m9", R"({"text":"forged"})", false,
         "a message copy in another's tree"},
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/m10",
         R"({"text":"hi","sender":"demoBrunoBianchi"})", false, "own copy naming a sender"},
        {kBruno, "apps/t1/users/demoBrunoBianchi/messages/demoAnnaRossi/m1/status", "200", true,
         "the delivery state of a received copy"},
        {kBruno, "apps/t1/users/demoBrunoBianchi/messages/demoAnnaRossi/m1/sender", R"("demoCarlaAdmin")", false,
         "changing a copy's sender"},
        {kAnna, "apps/t1/users/demoAnnaRossi/instances/tok", R"({"platform":"linux"})", true, "own push instance"},
        {kAnna, "apps/t1/users/demoBrunoBianchi/conversations/x", R"({"is_new":true})", false, "another's summaries"},
        {kDario, "apps/t1/groups/-g2", R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1}})", true,
         "creating a group (its id a push key, as the engine makes it)"},
        {kDario, "apps/t1/groups/demoBrunoBianchi",
         R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1,"demoAnnaRossi":1}})", false,
         "a group whose id is a member's uid"},
        {kDario, "apps/t1/groups/demoDarioNeri", R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1}})",
         false, "a group named after its own owner (his profile photo's id)"},
        {kDario, "apps/t1/groups/g5", R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1}})", false,
         "a group id that may become a member's uid"},
        {kDario, "apps/dariotenant/groups/demoAnnaRossi",
         R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1}})", false,
         "a group named after a member, in a tenant of one's own"},
        {kDario, "apps/t1/groups/g3", R"({"owner":"demoAnnaRossi","name":"D","members":{"demoAnnaRossi":1}})", false,
         "a group in another's name"},
        {kDario, "apps/t1/groups/g4", R"({"owner":"demoDarioNeri","name":"D","members":{"demoAnnaRossi":1}})", false,
         "a group without its owner (.validate)"},
        {kAnna, "apps/t1/groups/g1/members/demoDarioNeri", "1", true, "the owner adds a member"},
        {kBruno, "apps/t1/groups/g1/members/demoCarlaAdmin", "1", false, "a member adds a member"},
        {kDario, "apps/t1/groups/g1", "null", false, "deleting another's group"},
        {kAnna, "apps/t1/groups/g1/owner", R"("demoBrunoBianchi")", false, "handing over ownership"},
        {kAnna, "apps/t1/presence/demoAnnaRossi/connections/c1", "true", true, "own presence"},
        {kAnna, "apps/t1/presence/demoBrunoBianchi/connections/c1", "true", false, "another's presence"},
        {kAnna, "apps/t1/contacts/demoAnnaRossi/firstname", R"("A")", false, "contact records"},
        {kAnna, "apps/t1", "null", false, "the whole tenant"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted)
            << (c.who ? c.who : "signed out") << ": " << c.what << " (" << c.path << ")";
}

// Rules are not filters, for writes too: a node is written whole only where a
// .write at or above it grants it, whatever the rules below grant. Beside each
// refused whole-node write, the writes the app makes in its place; a
// multi-path update is checked path by path, each path a write at its location.
TEST_F(AccessRules, WholeNodeWritesNeedAGrantAtOrAboveThem) {
    auto& db = server_->database();
    pf::Json bruno = db.value(P("demo/users/demoBrunoBianchi"));
    ASSERT_TRUE(bruno.contains("public") && bruno.contains("private"));
    pf::Json ownChanged = bruno;
    ownChanged["public"]["details"]["city"] = "Roma";
    pf::Json users = db.value(P("demo/users"));
    users[kBruno] = ownChanged;
    pf::Json search = db.value(P("demo/users_search"));
    ASSERT_TRUE(search.contains(kBruno));
    pf::Json searchUnchanged = search;
    search[kBruno]["city"] = "roma";
    pf::Json mailbox = db.value(P("demo/mailbox/demoAnnaRossi"));
    mailbox["invitations"]["inv1"]["details"]["status"] = "ACCEPTED";
    pf::Json groups = db.value(P("apps/t1/groups"));
    groups["g1"]["name"] = "G2";  // Anna's own group
    pf::Json chatUsers = db.value(P("apps/t1/users"));
    chatUsers[kBruno]["instances"]["tok"] = {{"platform", "linux"}};
    const WriteCase cases[] = {
        {kBruno, "demo/users/demoBrunoBianchi", ownChanged.dump(), false, "one's own user node whole"},
        {kBruno, "demo/users/demoBrunoBianchi", bruno.dump(), false, "one's own user node whole, unchanged"},
        {kBruno, "demo/users/demoBrunoBianchi", "null", false, "one's own user node deleted"},
        {kBruno, "demo/users", users.dump(), false, "every member's node, only one's own changed"},
        {kBruno, "demo/users_search", search.dump(), false, "the search copies whole, only one's own changed"},
        {kBruno, "demo/users_search", searchUnchanged.dump(), false, "the search copies whole, unchanged"},
        {kAnna, "demo/mailbox/demoAnnaRossi", mailbox.dump(), false, "one's own mailbox whole"},
        {kAnna, "demo/mailbox/demoAnnaRossi", "null", false, "one's own mailbox deleted"},
        {kBruno, "demo/sections/demoSectionNews/counters", R"({"counter_livestreaming_seconds":100000})", false,
         "a section's counters whole"},
        {kAnna, "apps/t1/groups", groups.dump(), false, "every group, only one's own changed"},
        {kBruno, "apps/t1/users", chatUsers.dump(), false, "every member's chat tree, only one's own changed"},
        // what the app writes instead
        {kBruno, "demo/users/demoBrunoBianchi/public/details/city", R"("Roma")", true, "one's own profile"},
        {kBruno, "demo/users_search/demoBrunoBianchi", search[kBruno].dump(), true, "one's own search copy whole"},
        {kAnna, "demo/mailbox/demoAnnaRossi/invitations/inv1/details/status", R"("ACCEPTED")", true,
         "answering one's own invitation"},
        {kBruno, "demo/sections/demoSectionNews/counters/counter_livestreaming_seconds", "100000", true,
         "adding live-stream seconds"},
        {kAnna, "apps/t1/groups/g1/name", R"("G2")", true, "renaming one's own group"},
        {kBruno, "apps/t1/users/demoBrunoBianchi/instances/tok", R"({"platform":"linux"})", true,
         "one's own push instance"},
        {kBruno, "apps/t1/users/demoBrunoBianchi", db.value(P("apps/t1/users/demoBrunoBianchi")).dump(), true,
         "one's own chat tree whole"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted)
            << (c.who ? c.who : "signed out") << ": " << c.what << " (" << c.path << ")";
    // The profile chain's update of a member's node: one path per part, each granted where it lies.
    EXPECT_TRUE(canWrite(kBruno, {{P("demo/users/demoBrunoBianchi/public"), bruno["public"]},
                                  {P("demo/users/demoBrunoBianchi/private"), bruno["private"]}}));
    EXPECT_FALSE(canWrite(kBruno, {{P("demo/users/demoBrunoBianchi"), bruno}}));
}

// A message's time is the server's: the placeholder resolved when it is
// stored. A member cannot date a message 2100 (or an hour ago), in either tree.
TEST_F(AccessRules, MessageTimesAreTheServers) {
    auto appMessage = [](const char* id, const pf::Json& time) {
        return pf::Json{{"details",
                         {{"messageId", id},
                          {"conversationId", "cPriv"},
                          {"senderId", kBruno},
                          {"text", "hi"},
                          {"timestamp_creation", time}}}}
            .dump();
    };
    const pf::Json serverTime = {{".sv", "timestamp"}};
    const std::int64_t y2100 = 4102444800000;
    const std::int64_t anHourAgo = server_->database().serverTimeMillis() - 3600 * 1000;
    auto engineMessage = [](const pf::Json& time) { return pf::Json{{"text", "hi"}, {"timestamp", time}}.dump(); };
    const WriteCase cases[] = {
        {kBruno, "demo/conversations/cPriv/messages/t1", appMessage("t1", y2100), false, "an app message dated 2100"},
        {kBruno, "demo/conversations/cPriv/messages/t2", appMessage("t2", anHourAgo), false,
         "an app message dated an hour ago"},
        {kBruno, "demo/conversations/cPriv/messages/t3", appMessage("t3", serverTime), true,
         "an app message with the server's time"},
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/x1", engineMessage(y2100), false,
         "a chat message dated 2100"},
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/x2", engineMessage(serverTime), true,
         "a chat message with the server's time"},
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/x2/timestamp", std::to_string(y2100), false,
         "redating one's own chat message"},
        {kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/x2/status", "200", true,
         "a delivery state, the time left as it is"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canWrite(c.who, c.path, c.value), c.granted) << c.who << ": " << c.what << " (" << c.path << ")";
    auto& db = server_->database();
    std::int64_t stored = db.value(P("demo/conversations/cPriv/messages/t3/details/timestamp_creation")).get<std::int64_t>();
    EXPECT_LE(stored, db.serverTimeMillis());
    EXPECT_GT(stored, anHourAgo);
}

// The chat functions copy a message with the server's time when its own lies
// ahead of the server's clock (a write the rules did not see): the
// recipients' copies, the summaries and the sender's own copy.
TEST_F(AccessRules, ChatCopiesOfAMessageFromTheFutureTakeTheServersTime) {
    auto& db = server_->database();
    server_->services().chatFunctions("t1");
    db.setValue(P("apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/f1"),
                {{"text", "from 2100"}, {"timestamp", 4102444800000}, {"channel_type", "direct"}});
    db.setValue(P("apps/t1/users/demoAnnaRossi/messages/g1/f2"),
                {{"text", "group from 2100"}, {"timestamp", 4102444800000}, {"channel_type", "group"}});
    db.flush();
    const std::int64_t now = db.serverTimeMillis();
    const char* const stamped[] = {
        "apps/t1/users/demoBrunoBianchi/messages/demoAnnaRossi/f1/timestamp",
        "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/f1/timestamp",
        "apps/t1/users/demoBrunoBianchi/conversations/demoAnnaRossi/timestamp",
        "apps/t1/users/demoAnnaRossi/conversations/demoBrunoBianchi/timestamp",
        "apps/t1/users/demoBrunoBianchi/messages/g1/f2/timestamp",
        "apps/t1/users/demoAnnaRossi/messages/g1/f2/timestamp",
        "apps/t1/users/demoBrunoBianchi/conversations/g1/timestamp",
        "apps/t1/users/demoAnnaRossi/conversations/g1/timestamp",
    };
    for (const char* path : stamped) {
        pf::Json t = db.value(P(path));
        ASSERT_TRUE(t.is_number()) << path;
        EXPECT_LE(t.get<std::int64_t>(), now) << path;
        EXPECT_GT(t.get<std::int64_t>(), now - 60 * 1000) << path;
    }
}

// A listen is checked again whenever the data its grant rests on changes: a
// member removed from a conversation or a group has its listens cancelled
// (once, as the hosted service cancels them) and gets nothing more, while the
// remaining members keep receiving.
TEST_F(AccessRules, AListenEndsWithTheMembershipItRestsOn) {
    auto& db = server_->database();
    db.setValue(P("apps/t1/groups/g1/members/demoDarioNeri"), 1);
    db.flush();
    struct Listen {
        const char* who;
        const char* path;
    };
    const Listen listens[] = {
        {kAnna, "demo/conversations/cPriv/messages"}, {kBruno, "demo/conversations/cPriv/messages"},
        {kAnna, "demo/conversations/cPriv/info"},     {kBruno, "demo/conversations/cPriv/info"},
        {kAnna, "apps/t1/groups/g1"},                 {kBruno, "apps/t1/groups/g1"},
        {kDario, "apps/t1/groups/g1"},
    };
    for (const auto& l : listens) db.listen(connection(l.who), P(l.path), {});
    db.flush();
    for (const auto& l : listens) ASSERT_EQ(probe(l.who).listen(P(l.path)), true) << l.who << " " << l.path;

    // The conversation's administrator and the group's owner remove Bruno.
    EXPECT_TRUE(canWrite(kAnna, "demo/conversations/cPriv/info/users/demoBrunoBianchi", "null"));
    EXPECT_TRUE(canWrite(kAnna, "apps/t1/groups/g1/members/demoBrunoBianchi", "null"));
    for (const auto& l : listens)
        EXPECT_EQ(probe(l.who).revoked(P(l.path)), std::string(l.who) == kBruno ? 1 : 0) << l.who << " " << l.path;
    for (const char* who : {kAnna, kBruno, kDario}) probe(who).takeReceived();

    // The next message and the next change of the group.
    EXPECT_TRUE(canWrite(kAnna, "demo/conversations/cPriv/messages/m7",
                         R"({"details":{"messageId":"m7","conversationId":"cPriv","senderId":"demoAnnaRossi","text":"after"}})"));
    EXPECT_TRUE(canWrite(kAnna, "apps/t1/groups/g1/name", R"("Without Bruno")"));
    EXPECT_EQ(probe(kBruno).takeReceived(), std::set<Path>{});
    EXPECT_EQ(probe(kAnna).takeReceived(),
              (std::set<Path>{P("demo/conversations/cPriv/messages/m7"), P("apps/t1/groups/g1/name")}));
    EXPECT_EQ(probe(kDario).takeReceived(), std::set<Path>{P("apps/t1/groups/g1/name")});
    for (const auto& l : listens)
        EXPECT_LE(probe(l.who).revoked(P(l.path)), 1) << "cancelled twice: " << l.who << " " << l.path;

    // Added again, Bruno may listen again.
    EXPECT_TRUE(canWrite(kAnna, "apps/t1/groups/g1/members/demoBrunoBianchi", "1"));
    EXPECT_TRUE(canRead(kBruno, "apps/t1/groups/g1"));

    // A grant that rests on a value: Dario reads a public group's messages until it is public no more;
    // a change beside that value leaves the listen alone.
    const Path publicMessages = P("demo/conversations/-DemoConvPublic0001/messages");
    db.listen(connection(kDario), publicMessages, {});
    db.flush();
    ASSERT_EQ(probe(kDario).listen(publicMessages), true);
    db.setValue(P("demo/conversations/-DemoConvPublic0001/info/details/name"), "Renamed");
    db.flush();
    EXPECT_EQ(probe(kDario).revoked(publicMessages), 0);
    db.setValue(P("demo/conversations/-DemoConvPublic0001/info/details/conversation_type"), "PRIVATE_GROUP");
    db.flush();
    EXPECT_EQ(probe(kDario).revoked(publicMessages), 1);
}

// What a client sees: the observers of a listen that lost its grant get their
// cancel callback once, with permission denied, and no event after it; the
// remaining member's observers go on.
TEST_F(AccessRules, ARemovedMembersObserversAreCancelledOnce) {
    auto client = [&](const char* uid) {
        auto d = cloud::Database::open(backend::inProcessDatabase(server_));
        backend::signInDatabase(*server_, *d, uid);
        return d;
    };
    auto anna = client(kAnna);
    auto bruno = client(kBruno);
    auto settle = [&] {
        for (int i = 0; i < 3; ++i) {
            server_->database().flush();
            pf::MainRunLoop::drain();
        }
    };
    std::map<std::string, std::vector<std::string>> seen;  // per member: keys added, "cancel <code>"
    for (auto& [who, d] : {std::pair{kAnna, anna}, std::pair{kBruno, bruno}}) {
        auto& lines = seen[who];
        d->reference().child("demo/conversations/cPriv/messages").observeEventType(
            cloud::DataEventType::ChildAdded, [&lines](const cloud::DataSnapshot& s) { lines.push_back(s.key()); },
            [&lines](const pf::Error& e) { lines.push_back("cancel " + std::to_string(e.code)); });
    }
    settle();
    for (const char* who : {kAnna, kBruno}) EXPECT_EQ(seen[who], std::vector<std::string>{"m1"}) << who;

    anna->reference().child("demo/conversations/cPriv/info/users/demoBrunoBianchi").removeValue();
    settle();
    anna->reference().child("demo/conversations/cPriv/messages/m8").updateChildValues(
        {{"details",
          {{"messageId", "m8"}, {"conversationId", "cPriv"}, {"senderId", kAnna}, {"text", "after"},
           {"timestamp_creation", {{".sv", "timestamp"}}}}}});
    settle();
    EXPECT_EQ(seen[kAnna], (std::vector<std::string>{"m1", "m8"}));
    EXPECT_EQ(seen[kBruno],
              (std::vector<std::string>{"m1", "cancel " + std::to_string(backend::db::kErrorPermissionDenied)}));
    anna.reset();
    bruno.reset();
    pf::MainRunLoop::drain();
}

// A multi-path write is one write: one refused path refuses all.
TEST_F(AccessRules, MultiPathWriteIsRefusedWhole) {
    EXPECT_FALSE(canWrite(kBruno, {{P("demo/users/demoBrunoBianchi/public/details/city"), "Roma"},
                                   {P("demo/users/demoAnnaRossi/public/details/city"), "Roma"}}));
    EXPECT_EQ(server_->database().value(P("demo/users/demoBrunoBianchi/public/details/city")), "Torino");
    EXPECT_TRUE(canWrite(kBruno, {{P("demo/users/demoBrunoBianchi/public/details/city"), "Roma"},
                                  {P("demo/users_search/demoBrunoBianchi/city"), "roma"}}));
}

// Triggers learn who wrote: the connection's uid, also for its on-disconnect
// writes; nothing for server-side writes.
TEST_F(AccessRules, TriggersLearnTheWriter) {
    std::mutex mutex;
    std::vector<std::optional<std::string>> writers;
    server_->database().addTrigger("apps/{tenant}/users/{uid}/messages/{cid}/{mid}",
                                   [&](const backend::TriggerChange& c) {
                                       std::lock_guard lock(mutex);
                                       writers.push_back(c.writerUid);
                                   });
    EXPECT_TRUE(canWrite(kAnna, "apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/w1", R"({"text":"a"})"));
    server_->database().setValue(P("apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/w2"), {{"text", "b"}});
    auto& db = server_->database();
    auto bruno = connection(kBruno);
    db.onDisconnect(bruno, 1, backend::DatabaseEngine::OnDisconnectKind::Set,
                    P("apps/t1/users/demoBrunoBianchi/messages/demoAnnaRossi/w3"), {{"text", "bye"}});
    db.flush();
    db.disconnect(bruno);
    db.flush();
    // A registration outlives the member's credential: it still runs as that
    // member's write, never as the server's own (which triggers trust).
    for (bool refused : {false, true}) {
        auto probe = std::make_shared<Probe>();
        auto anna = *db.connect(probe, std::string(kAnna));
        db.onDisconnect(anna, 2, backend::DatabaseEngine::OnDisconnectKind::Set,
                        P("apps/t1/users/demoAnnaRossi/messages/demoBrunoBianchi/w4"), {{"text", refused ? "x" : "y"}});
        db.flush();
        db.revokeAuth(anna, pf::Error{"FIRAuthErrorDomain", 17021, "expired"}, refused);
        db.disconnect(anna);
        db.flush();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(writers.size(), 5u);
    EXPECT_EQ(writers[0], std::optional<std::string>(kAnna));
    EXPECT_EQ(writers[1], std::nullopt);
    EXPECT_EQ(writers[2], std::optional<std::string>(kBruno));
    EXPECT_EQ(writers[3], std::optional<std::string>(kAnna));
    EXPECT_EQ(writers[4], std::optional<std::string>(kAnna));
}

// An on-disconnect registration is checked as the write it would make.
TEST_F(AccessRules, OnDisconnectRegistrationObeysTheRules) {
    auto& db = server_->database();
    auto bruno = connection(kBruno);
    db.onDisconnect(bruno, 7, backend::DatabaseEngine::OnDisconnectKind::Set,
                    P("demo/users/demoAnnaRossi/public/status/last_online_timestamp"), 1);
    db.disconnect(bruno);
    db.flush();
    EXPECT_NE(db.value(P("demo/users/demoAnnaRossi/public/status/last_online_timestamp")), 1);
}

// A malformed rules file stops the back end with the line.
TEST(AccessRulesFile, MalformedFileStopsTheBackEnd) {
    testing_support::TempDir dir;
    backend::BackendOptions options;
    options.rulesText = "{\n  \"rules\": {\n    \".read\": \"auth.uid ==\"\n  }\n}\n";
    pf::OptError e;
    testing_support::LogCapture log;
    EXPECT_FALSE(backend::Backend::open(dir.path(), options, &e));
    ASSERT_TRUE(e);
    EXPECT_NE(e->description.find("line 3"), std::string::npos) << e->description;
    EXPECT_TRUE(log.contains("line 3"));
    // The shipped file parses.
    std::string error;
    EXPECT_TRUE(backend::db::Ruleset::load(backend::defaultRulesFile(), &error)) << error;
}
