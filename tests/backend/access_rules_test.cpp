// The access rules file on the real back end: three members and the
// administrator read and write both trees through their own connections, and
// every case gets the answer the rules promise. Triggers learn the writer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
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
        if (m.kind == DatabaseMessage::Kind::ListenRevoked) listens_[m.path] = false;
        if (m.kind == DatabaseMessage::Kind::Data && m.listenComplete) listens_[*m.listenComplete] = true;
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
        {kDario, "apps/t1/groups/g2", R"({"owner":"demoDarioNeri","name":"D","members":{"demoDarioNeri":1}})", true,
         "creating a group"},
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
    std::lock_guard lock(mutex);
    ASSERT_EQ(writers.size(), 3u);
    EXPECT_EQ(writers[0], std::optional<std::string>(kAnna));
    EXPECT_EQ(writers[1], std::nullopt);
    EXPECT_EQ(writers[2], std::optional<std::string>(kBruno));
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
