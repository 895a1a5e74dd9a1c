// Unread counters and badges over the signed-in member's store: counts per conversation type, pending
// invitations, new posts, the re-posted events and the member switch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "services/MyPendrake.h"
#include "services_member_fixture.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "sync/sync_fixture.h"

using namespace services_testing;
using namespace MyHV_Events;

namespace {

// The demo's private group, where Bruno's last message is unread for Anna.
constexpr const char* kDemoPrivateGroup = "-DemoConvGroup0001";

class UnreadCountersTest : public MemberFixture {
protected:
    // An open (or other) membership of the signed-in member and its stored conversation.
    void storeConversation(const std::string& cid, const std::string& type, const std::string& status = "OPEN",
                           bool withConversationRow = true) {
        storeMembership(cid, type, status);
        if (withConversationRow) {
            db()->conversationsDBManager()->insertUpdateConversation(
                cid, {{"details", {{"conversationId", cid}, {"conversation_type", type}, {"name", cid}}}});
        }
    }
    // Messages of another member, stored "RECEIVED" (unread).
    void storeMessages(const std::string& cid, const std::string& type, int count, const std::string& kind = "TEXT") {
        for (int i = 0; i < count; ++i) {
            const auto mid = cid + "_m" + std::to_string(next_++);
            db()->messagesDBManager()->insertUpdateMessage_withDictionary(mid,
                                                                          {{"details",
                                                                            {{"messageId", mid},
                                                                             {"conversationId", cid},
                                                                             {"conversation_type", type},
                                                                             {"message_type", kind},
                                                                             {"senderId", kBruno},
                                                                             {"timestamp_creation", 1000 + next_}}}});
        }
    }
    void storeInvitation(const std::string& id, const std::string& status) {
        db()->invitationsDBManager()->insertUpdateInvitation(id, {{"details",
                                                                   {{"invitationId", id},
                                                                    {"conversationId", "c"},
                                                                    {"invited_UserId", kAnna},
                                                                    {"invited_by_UserId", kBruno},
                                                                    {"status", status},
                                                                    {"timestamp_creation", 5}}}});
    }
    void storePost(const std::string& pid, const std::string& section, std::int64_t created, const std::string& cid,
                   const std::string& availability = "ENABLED", const std::string& creator = kCarla,
                   const pf::Json& main = pf::Json::object()) {
        pf::Json post = {{"details",
                          {{"postId", pid},
                           {"sectionId", section},
                           {"creatorId", creator},
                           {"conversationId", cid},
                           {"timestamp_creation", created},
                           {"availability_status", availability}}}};
        if (!main.empty()) post["main"] = main;
        db()->postsDBManager()->insertUpdatePost(pid, post);
    }
    void setFlags(const std::string& pid, const std::string& visualized, const std::string& status = "NONE") {
        db()->usersPrivateDBManager()->insertUpdateUserPrivatePost(
            kAnna, pid, {{"postId", pid}, {"status", status}, {"visualized", visualized}});
    }
    // Anna signed in, the demo posts and her flags on them landed (a demo post not yet flagged counts as new,
    // and stops counting when its flags come): the section badges a test measures against.
    struct SectionBadges {
        std::int64_t admin = 0, news = 0, sponsor = 0;
    };
    SectionBadges badgesOnceTheDemoPostsLanded() {
        signInAnna();
        auto counters = unread();
        counters->initialize();
        EXPECT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation("-DemoConvPublic0001") > 0; }));
        settle();
        counters->refreshData();
        return {counters->getAdminBadge(), counters->getNewsBadge(), counters->getSponsorBadge()};
    }
    int next_ = 0;
};

TEST_F(UnreadCountersTest, BadgeTotalsMixPrivatePublicAndInvitationCounts) {
    signInAnna();
    storeConversation("cPub", "PUBLIC_GROUP");
    storeConversation("cOne", "1_V_1");
    storeConversation("cGroup", "PRIVATE_GROUP");
    storeConversation("cLeft", "PRIVATE_GROUP", "LEFT");
    storeMessages("cPub", "PUBLIC_GROUP", 2);
    storeMessages("cOne", "1_V_1", 3);
    storeMessages("cGroup", "PRIVATE_GROUP", 4);
    storeMessages("cGroup", "PRIVATE_GROUP", 5, "SYSTEM");  // never counted
    storeMessages("cLeft", "PRIVATE_GROUP", 7);             // no counter for a conversation that was left
    storeInvitation("inv1", "PENDING");
    storeInvitation("inv2", "PENDING");
    storeInvitation("inv3", "REJECTED");

    auto counters = unread();
    counters->initialize();
    // The demo group's messages arrive through its observer: let them all land before counting, or
    // the totals below race them.
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation("-DemoConvPublic0001") > 0; }));
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation(kDemoPrivateGroup) > 0; }));
    settle();
    // Bruno's last message in the demo's private group is unread for Anna.
    const auto demoPrivate = counters->getUnreadMessages_Conversation(kDemoPrivateGroup);
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cOne"), 3);
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cLeft"), 0);
    // The demo post's public group is open too; its messages arrive through the observer.
    const auto demoGroup = counters->getUnreadMessages_Conversation("-DemoConvPublic0001");
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cPub"), 2);
    EXPECT_EQ(counters->getUnreadMessages_PublicConversations(), 2 + demoGroup);
    EXPECT_EQ(counters->getUnreadMessages_PrivateConversations(), 3 + 4 + demoPrivate);
    EXPECT_EQ(counters->getPublicConversations_WithUnreadMessages(), 2);  // cPub and the demo group
    EXPECT_EQ(counters->getPrivateConversations_WithUnreadMessages(), 3);  // with the demo's private group
    const auto news = counters->getNewsBadge();
    EXPECT_EQ(counters->getTotalBadge(), news + (2 + demoGroup) + 7 + demoPrivate + 2);
}

TEST_F(UnreadCountersTest, NewPostsAndTheUnreadOfOpenedPostsMakeTheSectionBadges) {
    const auto [admin0, news0, sponsor0] = badgesOnceTheDemoPostsLanded();
    auto counters = unread();

    const auto now = MyHV_Utils::getCurrentTimestampNumber();
    const std::int64_t threeDays = 259200000;
    // Administrator section: one never-flagged post (new, however old), one opened with 2 unread messages,
    // one unopened inside three days, one outside.
    storePost("pOld", "demoSectionNews", now - 10 * threeDays, "");
    storePost("pOpened", "demoSectionNews", now, "cPost");
    setFlags("pOpened", "YES");
    // An hour either side of the bound: the test may take seconds on a loaded machine.
    const std::int64_t hour = 3600000;
    storePost("pInside", "demoSectionNews", now - threeDays + hour, "");
    setFlags("pInside", "NO");
    storePost("pOutside", "demoSectionNews", now - threeDays - hour, "");
    setFlags("pOutside", "NO");
    storeConversation("cPost", "PUBLIC_GROUP");
    storeMessages("cPost", "PUBLIC_GROUP", 2);
    counters->refreshData();

    EXPECT_EQ(counters->getAdminBadge() - admin0, 1 + 2 + 1 + 0);
    EXPECT_EQ(counters->getNewsBadge() - news0, 2);  // the news page holds the administrator sections
    EXPECT_EQ(counters->getSponsorBadge() - sponsor0, 0);
    // The opened post is a favourite of the member: its group's unread messages count there.
    db()->usersPrivateDBManager()->insertUpdateUserPrivatePost(
        kAnna, "pOpened", {{"postId", "pOpened"}, {"status", "FAVORITE"}, {"visualized", "YES"}});
    EXPECT_EQ(counters->getPostsFavorite_WithUnreadMessages(), 2);
    // Anna's only post is the demo one, discussed in the demo group (whose messages and read pointer
    // may still be arriving: the two agree once they are in).
    EXPECT_TRUE(waitFor([&] {
        counters->refreshData();
        return counters->getPostsCreatedByMe_WithUnreadMessages() ==
               counters->getUnreadMessages_Conversation("-DemoConvPublic0001");
    }));
    EXPECT_EQ(counters->getTotalBadge(), counters->getNewsBadge() + counters->getUnreadMessages_PublicConversations() +
                                             counters->getUnreadMessages_PrivateConversations());
}

// The badges count posts by id, conversation and status only: long texts change nothing, and every kind
// of post counts where it did.
TEST_F(UnreadCountersTest, BadgesCountEachKindOfPostWhateverItsTexts) {
    const auto [admin0, news0, sponsor0] = badgesOnceTheDemoPostsLanded();
    auto counters = unread();
    const auto favorite0 = counters->getPostsFavorite_WithUnreadMessages();

    const auto now = MyHV_Utils::getCurrentTimestampNumber();
    const pf::Json longTexts = {{"title", std::string(200'000, 'T')}, {"message", std::string(300'000, 'M')}};
    struct Row {
        const char* post;
        const char* section;
        const char* flags;  // "" for none, else visualized
        const char* availability;
        const char* creator;
        int unread;  // messages in the post's group
        bool favorite;
    };
    const Row rows[] = {
        {"kNew", "demoSectionNews", "", "ENABLED", kCarla, 0, false},           // admin +1
        {"kOpened", "demoSectionNews", "YES", "ENABLED", kCarla, 2, false},     // admin +2
        {"kHidden", "demoSectionNews", "", "DISABLED", kCarla, 5, false},       // nowhere
        {"kSponsorNew", "demoSectionSponsor", "", "ENABLED", kCarla, 0, false},  // sponsor +1
        {"kSponsorOpened", "demoSectionSponsor", "YES", "ENABLED", kCarla, 3, true},  // sponsor +3, favourites +3
        {"kElsewhere", "sectionUnknown", "", "ENABLED", kCarla, 6, false},      // nowhere
        {"kMine", "sectionUnknown", "YES", "ENABLED", kAnna, 4, false},         // mine +4
        {"kMineHidden", "sectionUnknown", "YES", "DISABLED", kAnna, 7, true},   // nowhere
    };
    for (const auto& row : rows) {
        const std::string cid = std::string("c_") + row.post;
        storePost(row.post, row.section, now, cid, row.availability, row.creator, longTexts);
        if (*row.flags || row.favorite) setFlags(row.post, *row.flags ? row.flags : "NO", row.favorite ? "FAVORITE" : "NONE");
        storeConversation(cid, "PUBLIC_GROUP");
        storeMessages(cid, "PUBLIC_GROUP", row.unread);
    }
    counters->refreshData();

    EXPECT_EQ(counters->getAdminBadge() - admin0, 1 + 2);
    EXPECT_EQ(counters->getNewsBadge() - news0, 1);
    EXPECT_EQ(counters->getSponsorBadge() - sponsor0, 1 + 3);
    EXPECT_EQ(counters->getPostsFavorite_WithUnreadMessages() - favorite0, 3);
    // Anna's demo post is discussed in the demo group, whose messages may still be arriving.
    EXPECT_TRUE(waitFor([&] {
        counters->refreshData();
        return counters->getPostsCreatedByMe_WithUnreadMessages() ==
               4 + counters->getUnreadMessages_Conversation("-DemoConvPublic0001");
    }));
}

TEST_F(UnreadCountersTest, EventsUpdateOneCounterAndArePostedAgain) {
    signInAnna();
    auto counters = unread();
    counters->initialize();
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation(kDemoPrivateGroup) > 0; }));
    settle();
    const auto demoPrivate = counters->getUnreadMessages_Conversation(kDemoPrivateGroup);
    auto& center = *MyPendrake::notificationCenter();
    sync_testing::EventRecorder events({MyHV_EVENT_UNREAD_MESSAGE_UPDATED}, center);

    // A conversation opened after start-up gets its counter with the first message event.
    storeConversation("cNew", "1_V_1");
    storeMessages("cNew", "1_V_1", 1);
    const pf::Json info = {{MyHV_EVENT_USERINFO_CONVERSATION_ID, "cNew"}, {MyHV_EVENT_USERINFO_MESSAGE_ID, "x"}};
    center.post(MyHV_EVENT_MESSAGE_ADDED, nullptr, info);
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cNew"), 1);
    // The demo group's own messages may still be arriving from the sign-in: look at cNew's events only.
    std::vector<pf::Json> reposted;
    for (const auto& e : events.events())
        if (e.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, "") == "cNew") reposted.push_back(e.userInfo);
    ASSERT_EQ(reposted.size(), 1u);
    EXPECT_EQ(reposted[0], info);

    // An open membership whose conversation is not stored yet gets no counter.
    storeConversation("cNotStored", "PRIVATE_GROUP", "OPEN", false);
    center.post(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS, nullptr,
                {{MyHV_EVENT_USERINFO_CONVERSATION_ID, "cNotStored"}});
    EXPECT_FALSE(counters->getCounterByConversation("cNotStored"));

    // Leaving drops the counter and its count.
    storeConversation("cNew", "1_V_1", "LEFT");
    center.post(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS, nullptr,
                {{MyHV_EVENT_USERINFO_CONVERSATION_ID, "cNew"}});
    EXPECT_EQ(counters->getUnreadMessages_PrivateConversations(), demoPrivate);
    EXPECT_FALSE(counters->getCounterByConversation("cNew"));

    // A new post changes no counter but is still announced, with its post id.
    events.clear();
    center.post(MyHV_EVENT_POST_ADDED, nullptr, {{MyHV_EVENT_USERINFO_POST_ID, "p1"}});
    std::size_t postEvents = 0;
    for (const auto& e : events.events())
        if (e.userInfo == pf::Json{{MyHV_EVENT_USERINFO_POST_ID, "p1"}}) ++postEvents;
    EXPECT_EQ(postEvents, 1u);
}

// What the member has read by the read pointer never counts as unread, whatever order the observer brings
// the messages in: Carla's message that came before the member's own later reply (which moved the pointer
// past it), and the message the pointer names on a device that has just signed in. Of the messages of the
// pointer's millisecond, those with an earlier key are read and those with a later one stay unread.
TEST_F(UnreadCountersTest, MessagesThePointerHasPassedAreNotUnread) {
    writeConversation("cReply", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kCarla, "ACTIVE"}});
    writeMembership(kAnna, "cReply", "PRIVATE_GROUP", "OPEN");
    writeMessage("cReply", "mCarlaAsks", "PRIVATE_GROUP", kCarla, 2000);
    writeMessage("cReply", "mAnnaAnswers", "PRIVATE_GROUP", kAnna, 3000);

    writeConversation("cPointer", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kCarla, "ACTIVE"}});
    writeMembership(kAnna, "cPointer", "PRIVATE_GROUP", "OPEN", 4000);
    writeTree("users/" + std::string(kAnna) + "/private/conversations/cPointer/last_message_readId", "mNamed");
    writeMessage("cPointer", "mNamed", "PRIVATE_GROUP", kCarla, 4000);
    writeMessage("cPointer", "mSameTime", "PRIVATE_GROUP", kCarla, 4000);
    writeMessage("cPointer", "mKeyBefore", "PRIVATE_GROUP", kCarla, 4000);
    writeMessage("cPointer", "mAfter", "PRIVATE_GROUP", kCarla, 4001);

    auto counters = unread();
    counters->initialize();
    signInAnna();
    auto status = [&](const std::string& mid) {
        auto m = db()->messagesDBManager()->getMessageById(mid);
        return m ? m->status() : std::string("<none>");
    };
    ASSERT_TRUE(waitFor([&] { return status("mAnnaAnswers") == "SENT" && status("mAfter") != "<none>"; }));
    settle();
    EXPECT_EQ(status("mCarlaAsks"), "READ");
    EXPECT_EQ(tree("conversations/cReply/messages/mCarlaAsks/recipients/" + std::string(kAnna) + "/status"), "READ");
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cReply"), 0);

    EXPECT_EQ(status("mNamed"), "READ");
    EXPECT_EQ(status("mKeyBefore"), "READ");
    EXPECT_EQ(status("mSameTime"), "RECEIVED");
    EXPECT_EQ(status("mAfter"), "RECEIVED");
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cPointer"), 2);

    // Her other device reads on to the later key of that millisecond: read here too.
    writeTree("users/" + std::string(kAnna) + "/private/conversations/cPointer/last_message_readId", "mSameTime");
    EXPECT_TRUE(waitFor([&] { return status("mSameTime") == "READ"; }));
    EXPECT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation("cPointer") == 1; }));
    EXPECT_EQ(status("mAfter"), "RECEIVED");
}

// Her other device read on while this one was signed out: at the next sign-in what the pointer passed is read
// here too, not only what arrives afterwards.
TEST_F(UnreadCountersTest, APointerMovedWhileSignedOutReadsWhatItPassedAtTheNextSignIn) {
    writeConversation("cAway", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kCarla, "ACTIVE"}});
    writeMembership(kAnna, "cAway", "PRIVATE_GROUP", "OPEN");
    writeMessage("cAway", "mSeen", "PRIVATE_GROUP", kCarla, 5000);
    writeMessage("cAway", "mLater", "PRIVATE_GROUP", kCarla, 6000);
    auto status = [&](const std::string& mid) {
        auto m = db()->messagesDBManager()->getMessageById(mid);
        return m ? m->status() : std::string("<none>");
    };
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return status("mLater") == "RECEIVED" && status("mSeen") == "RECEIVED"; }));
    ASSERT_NO_FATAL_FAILURE(logout());
    const std::string membership = "users/" + std::string(kAnna) + "/private/conversations/cAway/";
    writeTree(membership + "last_message_read_timestamp", 5000);
    writeTree(membership + "last_message_readId", "mSeen");
    signInAnna();
    EXPECT_TRUE(waitFor([&] { return status("mSeen") == "READ"; }));
    EXPECT_EQ(status("mLater"), "RECEIVED");
}

// A message handled on another thread while the list is rebuilt is counted: the rebuild never swaps in
// a count read before it. Each time the rebuild reads a count, another thread stores a new unread message
// in two conversations and announces them; at most one of the two is read last, so a rebuild that lets
// the handling in between its reads and its swap leaves the other one behind the store.
TEST_F(UnreadCountersTest, AMessageHandledDuringARebuildIsCounted) {
    signInAnna();
    const std::vector<std::string> busy = {"cBusyA", "cBusyB"};
    for (const auto& cid : busy) {
        storeConversation(cid, "1_V_1");
        storeMessages(cid, "1_V_1", 1);
    }
    auto counters = unread();
    counters->initialize();
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation(kDemoPrivateGroup) > 0; }));
    settle();
    auto& center = *MyPendrake::notificationCenter();

    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0, handled = 0;
    std::thread handler([&] {
        for (int done = 0;; ++done) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return asked > done || asked < 0; });
            if (asked < 0) return;
            lock.unlock();
            for (const auto& cid : busy) {
                storeMessages(cid, "1_V_1", 1);
                center.post(MyHV_EVENT_MESSAGE_ADDED, nullptr, {{MyHV_EVENT_USERINFO_CONVERSATION_ID, cid}});
            }
            lock.lock();
            ++handled;
            changed.notify_all();
        }
    });
    const auto rebuilding = std::this_thread::get_id();
    auto previous = pf::setLogSink([&](std::string_view line) {
        if (std::this_thread::get_id() != rebuilding || line.find("getUnreadMessagesNum") == std::string_view::npos)
            return;
        std::unique_lock lock(mutex);
        if (handled < asked) return;  // the last one is still held back
        ++asked;
        changed.notify_all();
        // Bounded: a handling held back until the rebuild ends cannot finish here.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return handled == asked; });
    });
    counters->refreshData();
    pf::setLogSink(previous);
    {
        std::lock_guard lock(mutex);
        asked = -1;
        changed.notify_all();
    }
    handler.join();
    settle();
    for (const auto& cid : busy) {
        EXPECT_EQ(counters->getUnreadMessages_Conversation(cid),
                  static_cast<std::int64_t>(db()->messagesDBManager()->getUnreadMessagesNum(cid, 0)))
            << cid;
    }
}

TEST_F(UnreadCountersTest, LoggedOutEventEmptiesTheCounters) {
    signInAnna();
    storeConversation("cOne", "1_V_1");
    storeMessages("cOne", "1_V_1", 3);
    auto counters = unread();
    counters->initialize();
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation(kDemoPrivateGroup) > 0; }));
    settle();
    ASSERT_EQ(counters->getUnreadMessages_PrivateConversations(),
              3 + counters->getUnreadMessages_Conversation(kDemoPrivateGroup));
    MyPendrake::notificationCenter()->post(MyHV_EVENT_LOGGED_OUT);
    EXPECT_TRUE(counters->counters().empty());
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cOne"), 0);
}

}  // namespace

namespace {

TEST_F(UnreadCountersTest, MemberSwitchRebuildsTheCountersForTheNewMember) {
    writeConversation("cAnnaOnly", "PRIVATE_GROUP", {{kAnna, "ACTIVE"}, {kCarla, "ACTIVE"}});
    writeMembership(kAnna, "cAnnaOnly", "PRIVATE_GROUP", "OPEN");
    writeMessage("cAnnaOnly", "mA1", "PRIVATE_GROUP", kCarla, 5000);
    writeConversation("cBrunoOnly", "1_V_1", {{kBruno, "ACTIVE"}, {kCarla, "ACTIVE"}});
    writeMembership(kBruno, "cBrunoOnly", "1_V_1", "OPEN");
    writeMessage("cBrunoOnly", "mB1", "1_V_1", kCarla, 5000);
    writeMessage("cBrunoOnly", "mB2", "1_V_1", kCarla, 5001);

    auto counters = unread();
    counters->initialize();
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation("cAnnaOnly") == 1; }));
    EXPECT_FALSE(counters->getCounterByConversation("cBrunoOnly"));

    logout();
    EXPECT_TRUE(counters->counters().empty());
    EXPECT_EQ(counters->getUnreadMessages_PrivateConversations(), 0);

    signInBruno();
    ASSERT_TRUE(waitFor([&] { return counters->getUnreadMessages_Conversation("cBrunoOnly") == 2; }));
    EXPECT_FALSE(counters->getCounterByConversation("cAnnaOnly"));
    EXPECT_EQ(counters->getUnreadMessages_Conversation("cAnnaOnly"), 0);
}

}  // namespace
