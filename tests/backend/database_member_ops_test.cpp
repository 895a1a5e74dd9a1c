// A member's write of several locations at once, as the engine receives it from a connection with the
// access rules file loaded. The rules judge each location's new data on its own, so ops of which one lies
// at or below another must be refused: a later op below an earlier one would change what was judged.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend/database_engine.h"
#include "backend/database_rules.h"
#include "backend/demo.h"
#include "support/test_support.h"
#include "tests/backend/tree_path.h"

using backend::DatabaseEngine;
using backend::DatabaseMessage;

namespace {

// The answers to one connection's writes and on-disconnect registrations, by request id.
class MemberOpsProbe : public backend::DatabaseSession {
public:
    // Takes the two kinds of message that end a request and drops the rest. An accepted request is
    // stored too, with an empty error, so it is the presence of the id in the map, not its value,
    // that shows an answer has arrived.
    void receive(const DatabaseMessage& m) override {
        if (m.kind != DatabaseMessage::Kind::WriteResult && m.kind != DatabaseMessage::Kind::OnDisconnectResult) return;
        std::lock_guard lock(mutex_);
        answers_[m.requestId] = m.error;
        cv_.notify_all();
    }
    // Blocks until receive() has stored an entry for this id. The wait releases the mutex, so
    // receive() can get in, and the predicate also covers an answer that came before the call.
    // After ten seconds without one the test is marked failed but goes on.
    pf::OptError answer(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.count(id) > 0; }));
        return answers_[id];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, pf::OptError> answers_;
};

class MemberOps : public ::testing::Test {
protected:
    void SetUp() override {
        pf::OptError e;
        engine_ = DatabaseEngine::open(dir_.path(), {}, e);
        ASSERT_TRUE(engine_) << (e ? e->description : "");
        std::string why;
        auto rules = backend::db::Ruleset::load(backend::defaultRulesFile(), &why);
        ASSERT_TRUE(rules) << why;
        engine_->setRuleset(rules);
        // The cases below build on this data: u1 is an ACTIVE user of c1, where the message is
        // sent, and s1 is the section the posts name. Both writes go straight to the engine, not
        // through the member's connection.
        ASSERT_FALSE(engine_->setValueAndWait(
            P("demo/conversations/c1"),
            pf::Json::parse(R"({"info":{"details":{"conversationId":"c1","creatorId":"u2","conversation_type":"GROUP"},
                              "users":{"u1":{"userId":"u1","status":"ACTIVE"},"u2":{"userId":"u2","status":"ACTIVE"}}}})")));
        ASSERT_FALSE(engine_->setValueAndWait(P("demo/sections/s1/details/title"), "News"));
        // Connects as u1, the id the cases use as one's own; u2 stands for somebody else.
        connection_ = *engine_->connect(probe_, std::string("u1"));
    }

    // Writes the update's keys as one op each, as a member's client sends an update.
    pf::OptError update(const std::string& base, const pf::Json& values) {
        // A key may itself hold slashes: base "demo/posts" with key "p8/details/creatorId" gives
        // an op three levels below the base, inside the one for "p8".
        std::vector<DatabaseEngine::WriteOp> ops;
        for (auto it = values.begin(); it != values.end(); ++it) ops.push_back({P(base + "/" + it.key()), it.value()});
        // Ids start at 1 and are not reused within a test, so answer() cannot return the result of
        // an earlier request.
        auto id = ++nextRequest_;
        engine_->write(connection_, id, std::move(ops));
        return probe_->answer(id);
    }

    // Declared before the engine so that it is destroyed after it, as the engine opens its data in
    // this directory.
    testing_support::TempDir dir_;
    std::unique_ptr<DatabaseEngine> engine_;
    std::shared_ptr<MemberOpsProbe> probe_ = std::make_shared<MemberOpsProbe>();
    std::uint64_t connection_ = 0;
    std::uint64_t nextRequest_ = 0;
};

}  // namespace

TEST_F(MemberOps, OverlappingOpsAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        const char* base;
        const char* values;
        bool accepted;
    };
    // "a" and "a/" are different JSON keys but the same location as a path. "a" and "ab" share
    // leading characters only, so the last case fails if overlap is judged by text prefix instead
    // of whole path segments.
    const Case cases[] = {
        {"a post made in one's own name, then its author changed", "demo/posts",
         R"({"p8":{"details":{"postId":"p8","creatorId":"u1","sectionId":"s1"},"main":{"title":"x"}},
             "p8/details/creatorId":"u2"})",
         false},
        {"a message sent in one's own name, then its sender changed", "demo/conversations/c1/messages",
         R"({"m7":{"details":{"messageId":"m7","conversationId":"c1","senderId":"u1"}},"m7/details/senderId":"u2"})",
         false},
        {"one's profile, then its member id changed", "demo/users/u1/public",
         R"({"details":{"firstname":"Anna"},"details/userId":"u2"})", false},
        {"the same location twice", "demo/users/u1/private", R"({"a":1,"a/":2})", false},
        {"sibling locations", "demo/users/u1/private", R"({"a":1,"ab":2,"b/c":3})", true},
    };
    for (const auto& c : cases) {
        pf::Json values = pf::Json::parse(c.values);
        // Read anew for each case and over the whole base, so a first op applied before the second
        // was refused would show up as a difference.
        pf::Json before = engine_->value(P(c.base));
        pf::OptError answer = update(c.base, values);
        EXPECT_EQ(!answer, c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(engine_->value(P(c.base)), before) << c.what;
        }
    }
}

TEST_F(MemberOps, OverlappingOnDisconnectUpdateIsRefused) {
    // Shares the counter with update(), because the probe keeps both kinds of answer in one map.
    auto id = ++nextRequest_;
    engine_->onDisconnect(connection_, id, DatabaseEngine::OnDisconnectKind::Update, P("demo/posts"),
                          pf::Json::parse(R"({"p8":{"details":{"postId":"p8","creatorId":"u1","sectionId":"s1"}},
                                              "p8/details/creatorId":"u2"})"));
    EXPECT_TRUE(probe_->answer(id));
    // Ending the connection is what would set off a registered update, so the refusal is checked
    // by its effect as well as its answer. The flush comes before the read, and a null value means
    // nothing was stored at p8.
    engine_->disconnect(connection_);
    engine_->flush();
    EXPECT_EQ(engine_->value(P("demo/posts/p8")), pf::Json());
}
