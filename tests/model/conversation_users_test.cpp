#include <gtest/gtest.h>

#include <stdexcept>

#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_ServerValue.h"
#include "model_fakes.h"
#include "platform/foundation/date.h"

using model_test::SignedIn;
using pf::Json;

namespace {

std::shared_ptr<MyHV_Conversation_User> member(const std::string& id, const std::string& status,
                                               std::int64_t statusUpdate = 0, std::int64_t joined = 0) {
    auto u = std::make_shared<MyHV_Conversation_User>();
    u->setFromDictionary({{"userId", id},
                          {"status", status},
                          {"timestamp_status_update", statusUpdate},
                          {"timestamp_joined", joined},
                          {"timestamp_invited", 3},
                          {"timestamp_lastWriting", 4}});
    return u;
}

TEST(ConversationUser, PlaceholdersOfAFreshEntryByMode) {
    using S = std::set<std::string>;
    const std::map<MyHV_Mode, S> expected{
        {MyHV_Mode::Database, {}},
        {MyHV_Mode::ServerCreation, {"/timestamp_invited", "/timestamp_joined", "/timestamp_status_update"}},
        {MyHV_Mode::ServerUpdate, {"/timestamp_status_update"}},
        {MyHV_Mode::InvitationCreated, {"/timestamp_invited", "/timestamp_status_update"}},
        {MyHV_Mode::InvitationAccepted, {"/timestamp_joined", "/timestamp_status_update"}},
        {MyHV_Mode::UserWriting, {"/timestamp_lastWriting"}},
        {MyHV_Mode::Other, {}},
    };
    MyHV_Conversation_User u;
    for (const auto& [mode, paths] : expected) {
        Json d = u.getDictionary(mode);
        EXPECT_EQ(model_test::placeholderPaths(d), paths) << MyHV_ModeName(mode);
        EXPECT_EQ(d.size(), 6u);
        for (const char* key : {"timestamp_invited", "timestamp_joined", "timestamp_lastWriting"}) {
            if (!paths.count(std::string("/") + key)) {
                EXPECT_EQ(d[key], 0) << key;
            }
        }
    }
}

TEST(ConversationUsers, InsertUpdateKeepsLastWritingAndIdentity) {
    MyHV_Conversation_Users users;
    auto first = member("u1", "PENDING", 1);
    users.insertUpdateUser(first);
    auto update = member("u1", "ACTIVE", 9, 8);
    update->setTimestamp_lastWriting(99);
    users.insertUpdateUser(update);
    ASSERT_EQ(users.elements().size(), 1u);
    EXPECT_EQ(users.elements()[0], first);
    EXPECT_EQ(first->status(), "ACTIVE");
    EXPECT_EQ(first->timestamp_status_update(), 9);
    EXPECT_EQ(first->timestamp_joined(), 8);
    EXPECT_EQ(first->timestamp_lastWriting(), 4);
    EXPECT_EQ(users.getUserById("u1"), first);
    EXPECT_FALSE(users.getUserById("u2"));
}

TEST(ConversationUsers, OtherMemberOfAOneToOne) {
    struct Case {
        const char* name;
        std::optional<std::string> me;
        std::vector<std::string> ids;
        std::optional<std::string> other;
    };
    const Case cases[] = {
        {"me first", "me", {"me", "you"}, "you"},
        {"me last", "me", {"you", "me"}, "you"},
        {"only me", "me", {"me"}, std::nullopt},
        {"empty", "me", {}, std::nullopt},
        {"nobody signed in", std::nullopt, {"me", "you"}, "me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn session(c.me);
        MyHV_Conversation_Users users;
        model_test::wire(users);
        for (const auto& id : c.ids) users.insertUpdateUser(member(id, "LEFT"));
        EXPECT_EQ(users.getOtherUserIn1v1Conversation(), c.other);
    }
}

TEST(ConversationUsers, ActiveMembersAndJoinTimes) {
    MyHV_Conversation_Users users;
    users.setElements({member("a", "ACTIVE", 0, 10), member("p", "PENDING", 0, 5), member("l", "LEFT", 0, 5),
                       member("r", "REJECT", 0, 5), member("s", "active", 0, 5), member("b", "ACTIVE", 0, 30),
                       member("z", "ACTIVE", 0, 0)});
    std::vector<std::string> active;
    for (const auto& u : users.getAllUserActive()) active.push_back(MyHV_Json::text(u->userId()));
    EXPECT_EQ(active, (std::vector<std::string>{"a", "b", "z"}));
    std::vector<std::string> joined;
    for (const auto& u : users.getAllUserAlreadyJoinAtThisTimestamp(30)) joined.push_back(MyHV_Json::text(u->userId()));
    EXPECT_EQ(joined, std::vector<std::string>{"a"});
}

TEST(ConversationUsers, MaxStatusUpdate) {
    MyHV_Conversation_Users users;
    EXPECT_EQ(users.getMaxTimestampUpdate(), 0);
    users.setElements({member("a", "ACTIVE", -3)});
    EXPECT_EQ(users.getMaxTimestampUpdate(), 0);
    users.setElements({member("a", "ACTIVE", 4), member("b", "ACTIVE", 40), member("c", "ACTIVE", 14)});
    EXPECT_EQ(users.getMaxTimestampUpdate(), 40);
}

TEST(ConversationUser, IsUserWriting) {
    const std::int64_t now = 1'700'000'000'000;
    pf::setNowSource([now] { return pf::Date::fromMillis(now); });
    struct Case {
        Json lastWriting;
        bool writing;
    };
    const Case cases[] = {{now - 10'000, true}, {now - 30'000, true}, {now - 31'000, false},
                          {now + 60'000, true}, {0, false},           {"junk", false}};
    for (const auto& c : cases) {
        MyHV_Conversation_User u;
        u.setTimestamp_lastWriting(c.lastWriting);
        EXPECT_EQ(u.isUserWriting(), c.writing) << c.lastWriting;
    }
    pf::setNowSource({});
}

}  // namespace

namespace {

using model_test::FakeUsersPublicManager;
using model_test::ScopedHook;

class Participants : public ::testing::Test {
protected:
    std::shared_ptr<FakeUsersPublicManager> users = std::make_shared<FakeUsersPublicManager>();
    ScopedHook<MyHV_RecordInterfaces::UsersPublicManager> hook{users};
    MyHV_Conversation_Users members;

    void SetUp() override {
        model_test::wire(members);
        users->add("a", "Ann", "Alba");
        users->add("b", "Bob", "Bell");
        users->add("c", "Cid", "Cole");
    }
    void setMembers(const std::vector<std::string>& ids) {
        for (const auto& id : ids) members.insertUpdateUser(member(id, "LEFT"));
    }
    std::pair<std::string, pf::OptError> run() {
        std::pair<std::string, pf::OptError> result{"<not called>", std::nullopt};
        members.getPartecipantsList([&](std::string text, pf::OptError error) { result = {text, error}; });
        return result;
    }
};

TEST_F(Participants, NamesJoinedByCommasInListOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string text;
        pf::OptError error;
    };
    const Case cases[] = {
        {"all found", {"c", "a", "b"}, "Cid Cole,Ann Alba,Bob Bell", std::nullopt},
        {"first missing", {"x", "a", "b"}, "Ann Alba,Bob Bell", std::nullopt},
        {"middle missing", {"a", "x", "b"}, "Ann Alba,Bob Bell", std::nullopt},
        {"last missing reports its error", {"a", "b", "x"}, "Ann Alba,Bob Bell", pf::Error::generic(0)},
        {"only member missing", {"x"}, "", pf::Error::generic(0)},
        {"no members", {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        members.setElements({});
        setMembers(c.ids);
        auto [text, error] = run();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Participants, TheActiveListNamesOnlyActiveMembers) {
    members.insertUpdateUser(member("a", "LEFT"));
    members.insertUpdateUser(member("b", "ACTIVE"));
    members.insertUpdateUser(member("c", "PENDING"));
    std::string text = "<not called>";
    members.getActivePartecipantsList([&](std::string t, pf::OptError) { text = t; });
    EXPECT_EQ(text, "Bob Bell");
    EXPECT_EQ(run().first, "Ann Alba,Bob Bell,Cid Cole");
}

TEST_F(Participants, LookupsRunOneAfterTheOther) {
    setMembers({"a", "b"});
    users->deferred = true;
    auto result = std::make_shared<std::string>("<not called>");
    members.getPartecipantsList([result](std::string text, pf::OptError) { *result = text; });
    EXPECT_EQ(users->asked, std::vector<std::string>{"a"});
    members.setElements({});  // the request works on its snapshot
    users->answerPending();
    users->deferred = true;
    EXPECT_EQ(users->asked, (std::vector<std::string>{"a", "a", "b"}));
    users->answerPending();
    EXPECT_EQ(*result, "Ann Alba,Bob Bell");
}

TEST(ParticipantsOfASessionThatHasGone, EveryLookupFails) {
    MyHV_Conversation_Users members;
    members.insertUpdateUser(member("a", "ACTIVE"));
    EXPECT_THROW(members.getPartecipantsList([](std::string, pf::OptError) {}), std::logic_error);  // unwired
    members.setRecordServices(model_test::goneSession<MyHV_RecordInterfaces::UsersPublicManager, FakeUsersPublicManager>());
    pf::OptError error;
    std::string text = "<not called>";
    members.getPartecipantsList([&](std::string t, pf::OptError e) {
        text = t;
        error = e;
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(error, pf::Error::generic(0));
}

}  // namespace
