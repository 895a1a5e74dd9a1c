// Who may open or join a conversation's live stream: the same members who read its messages.
#include <gtest/gtest.h>

#include "backend/database_engine.h"
#include "backend/services.h"
#include "support/test_support.h"
#include "tests/backend/tree_path.h"

namespace {

using backend::DatabaseEngine;
using Membership = backend::LiveStreamService::Guard::Membership;

// Both groups are written with the same users map and differ only in conversation_type, so bruno,
// whose status is LEFT, is refused in cPrivate but admitted in cPublic purely because of the type.
TEST(LiveStreamMembership, OnlyAnActiveEntryOrAPublicGroupLetsAMemberIn) {
    testing_support::TempDir dir;
    pf::OptError e;
    auto engine = DatabaseEngine::open(dir.path(), {}, e);
    ASSERT_TRUE(engine) << (e ? e->description : "");
    // Four entries, one for each status tried. elena is left out on purpose, so her rows cover a
    // uid with no entry at all.
    auto users = pf::Json{{"anna", {{"userId", "anna"}, {"status", "ACTIVE"}}},
                          {"bruno", {{"userId", "bruno"}, {"status", "LEFT"}}},
                          {"carla", {{"userId", "carla"}, {"status", "REJECT"}}},
                          {"dario", {{"userId", "dario"}, {"status", "PENDING"}}}};
    // Each write is waited for and must report no error before the table runs, because the lookups
    // below read this same engine.
    ASSERT_FALSE(engine->setValueAndWait(
        P("demo/conversations/cPrivate/info"),
        {{"details", {{"conversationId", "cPrivate"}, {"conversation_type", "PRIVATE_GROUP"}}}, {"users", users}}));
    ASSERT_FALSE(engine->setValueAndWait(
        P("demo/conversations/cPublic/info"),
        {{"details", {{"conversationId", "cPublic"}, {"conversation_type", "PUBLIC_GROUP"}}}, {"users", users}}));
    // cNowhere is never written, so its row expects NoSuchConversation rather than NotMember,
    // although anna is active in the other two.
    struct Case {
        const char* uid;
        const char* conversation;
        Membership expected;
    } cases[] = {
        {"anna", "cPrivate", Membership::Member},
        {"bruno", "cPrivate", Membership::NotMember},  // left the group
        {"carla", "cPrivate", Membership::NotMember},  // declined the invitation
        {"dario", "cPrivate", Membership::NotMember},  // invited, not yet answered
        {"elena", "cPrivate", Membership::NotMember},
        {"bruno", "cPublic", Membership::Member},
        {"elena", "cPublic", Membership::Member},
        {"anna", "cNowhere", Membership::NoSuchConversation},
    };
    // EXPECT keeps the loop going after a mismatch, and the message names the uid and conversation
    // of the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(backend::liveStreamMembership(*engine, c.uid, c.conversation), c.expected)
            << c.uid << " in " << c.conversation;
}

}  // namespace
