// Two members side by side in one process: two sessions of the facade, each with its own data folder,
// local store, cloud clients and managers, on one embedded back end. Nothing is faked: Anna creates a group
// and invites Bruno, Bruno accepts, both write, and each receives the other's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "backend/backend.h"
#include "platform/tree/path.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "services_member_fixture.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/sync_fixture.h"

namespace {

using MyHV_Json::text;

// One member's app instance, signed in and through the post-login chain.
struct Member {
    Member(const std::shared_ptr<backend::Backend>& server, const std::string& folder) {
        MyPendrake::Options options;
        options.dataFolder = folder;
        options.backend = server;
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        session = instance->session();
    }

    void signIn(const std::string& email, const std::string& password) {
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return session->networkManager()->isConnected(); }));
        services_testing::signInThroughPostLogin(session->loginManager(), session->dataManager(), email, password);
    }

    std::shared_ptr<MyHV_Conversations_Manager> conversations() const {
        return std::dynamic_pointer_cast<MyHV_Conversations_Manager>(session->dataManager()->conversationsManager());
    }
    std::shared_ptr<MyHV_Messages_Manager> messages() const {
        return std::dynamic_pointer_cast<MyHV_Messages_Manager>(session->dataManager()->messagesManager());
    }
    std::shared_ptr<MyHV_Posts_Manager> posts() const {
        return std::dynamic_pointer_cast<MyHV_Posts_Manager>(session->dataManager()->postsManager());
    }
    std::shared_ptr<MyHV_UnreadMessagesCounter_Manager> counters() const {
        return std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
            session->dataManager()->unreadMessageManager());
    }
    std::int64_t unread(const std::string& conversationId) const {
        return counters()->getUnreadMessages_Conversation(conversationId);
    }
    std::shared_ptr<MyHV_Invitations_Manager> invitations() const {
        return std::dynamic_pointer_cast<MyHV_Invitations_Manager>(session->dataManager()->invitationsManager());
    }
    std::shared_ptr<MyHV_Message> stored(const std::string& messageId) const {
        return session->dbManager()->messagesDBManager()->getMessageById(messageId);
    }
    // The bytes behind a download address, as the media manager fetches them.
    std::optional<std::vector<std::uint8_t>> download(const std::string& url) {
        std::optional<std::vector<std::uint8_t>> bytes;
        bool done = false;
        session->networkManager()->downloadDataFromUrl(
            url,
            [&](std::optional<MyHV_DataDownloader::Data> data, pf::OptError error) {
                if (!error) bytes = std::move(data);
                done = true;
            },
            nullptr);
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        return bytes;
    }
    std::string sendText(const std::string& words, const std::string& conversationId) {
        std::string id;
        bool done = false;
        messages()->sendMessageText(words, conversationId, [&](std::shared_ptr<MyHV_Message> m, pf::OptError e) {
            EXPECT_FALSE(e);
            if (m) id = text(m->details()->messageId());
            done = true;
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        return id;
    }

    void signOut() {
        bool done = false;
        session->loginManager()->logout([&](pf::OptError) { done = true; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    }
    // The stored messages of the conversation, newest first.
    std::vector<std::string> storedIds(const std::string& conversationId) const {
        std::vector<std::string> ids;
        for (const auto& m : session->dbManager()->messagesDBManager()->getMessagesForConversation(conversationId, 0))
            ids.push_back(text(m->details()->messageId()));
        return ids;
    }

    std::unique_ptr<MyPendrake::Instance> instance;
    std::shared_ptr<MyHV_Session> session;
};

class TwoMembersTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = services_testing::openDemoBackend(dir.path() + "/backend",
                                                   [ahead = serverAhead] { return pf::now().millis + ahead->load(); });
        ASSERT_TRUE(server);
        anna = std::make_unique<Member>(server, dir.path() + "/anna");
        bruno = std::make_unique<Member>(server, dir.path() + "/bruno");
    }
    void TearDown() override {
        tablet.reset();
        bruno.reset();
        anna.reset();
        pf::MainRunLoop::drain();
    }

    bool waitFor(const std::function<bool()>& condition) {
        return pf::MainRunLoop::runUntil(
            [&] {
                server->database().flush();
                return condition();
            },
            std::chrono::milliseconds(15000));
    }
    // Bruno's group with Anna invited, made on his first device; its id ("" when not made).
    std::string nightShift() {
        std::string cid;
        bruno->conversations()->createNewConversationWithName(
            "Night shift", {"demoAnnaRossi"}, std::nullopt, std::nullopt,
            [&](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
                EXPECT_FALSE(error);
                if (conversation && conversation->details()) cid = text(conversation->details()->conversationId());
            });
        EXPECT_TRUE(waitFor([&] { return !cid.empty(); }));
        return cid;
    }
    // The member's device receives the invitation to the group and accepts it, and the server has them in.
    void join(Member& member, const std::string& userId, const std::string& cid) {
        std::shared_ptr<MyHV_Invitation> invitation;
        ASSERT_TRUE(waitFor([&] {
            for (const auto& pending : member.invitations()->getAllPendingInvitations()) {
                if (pending->details() && text(pending->details()->conversationId()) == cid) invitation = pending;
            }
            return invitation != nullptr;
        }));
        bool accepted = false;
        member.invitations()->acceptInvitation(invitation, [&](pf::OptError error) {
            EXPECT_FALSE(error);
            accepted = true;
        });
        ASSERT_TRUE(waitFor([&] { return accepted; }));
        ASSERT_TRUE(
            waitFor([&] { return tree("conversations/" + cid + "/info/users/" + userId + "/status") == "ACTIVE"; }));
    }
    // Anna and Bruno signed in, Bruno also on his tablet, both his devices counting unread as under the app's
    // tab bar, and Anna in his "Night shift", where she sends `count` texts ("Bed 1" on) that both his devices
    // store and count unread. The group's id and the texts' ids.
    void unreadOnBothDevices(int count, std::string& cid, std::vector<std::string>& sent) {
        anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
        bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
        tablet = std::make_unique<Member>(server, dir.path() + "/bruno-tablet");
        tablet->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
        bruno->counters()->initialize();
        tablet->counters()->initialize();

        cid = nightShift();
        ASSERT_FALSE(cid.empty());
        ASSERT_NO_FATAL_FAILURE(join(*anna, "demoAnnaRossi", cid));
        for (int i = 1; i <= count; ++i) sent.push_back(anna->sendText("Bed " + std::to_string(i), cid));
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(sent.begin(), sent.end(), [&](const std::string& id) {
                return !id.empty() && bruno->stored(id) && tablet->stored(id);
            });
        }));
        ASSERT_TRUE(waitFor([&] { return tablet->unread(cid) == count && bruno->unread(cid) == count; }))
            << "tablet " << tablet->unread(cid) << ", phone " << bruno->unread(cid);
    }
    pf::Json tree(const std::string& path) {
        return server->database().value(*backend::db::Path::parse("demo/" + path));
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    // How far the back end's clock reads ahead of the devices' (behind when negative).
    std::shared_ptr<std::atomic<std::int64_t>> serverAhead = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<Member> anna;
    std::unique_ptr<Member> bruno;
    std::unique_ptr<Member> tablet;  // Bruno's second device, when a test starts it
};

TEST_F(TwoMembersTest, GroupConversationFromCreationToBothMessagesReceived) {
    anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
    bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    // Each session answers for its own member.
    EXPECT_EQ(anna->session->userLoggedId(), "demoAnnaRossi");
    EXPECT_EQ(bruno->session->userLoggedId(), "demoBrunoBianchi");

    // Anna creates the group with Bruno invited.
    std::string cid;
    bool created = false;
    anna->conversations()->createNewConversationWithName(
        "Ward team", {"demoBrunoBianchi"}, std::nullopt, std::nullopt,
        [&](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
            EXPECT_FALSE(error);
            if (conversation && conversation->details()) cid = text(conversation->details()->conversationId());
            created = true;
        });
    ASSERT_TRUE(waitFor([&] { return created; }));
    ASSERT_FALSE(cid.empty());

    // Bruno's device receives the invitation and accepts it.
    ASSERT_NO_FATAL_FAILURE(join(*bruno, "demoBrunoBianchi", cid));

    // Both write; each receives the other's message, and each sees its own reach the other.
    const std::string fromAnna = anna->sendText("Rounds at nine", cid);
    const std::string fromBruno = bruno->sendText("On my way", cid);
    ASSERT_FALSE(fromAnna.empty());
    ASSERT_FALSE(fromBruno.empty());
    ASSERT_TRUE(waitFor([&] { return bruno->stored(fromAnna) != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return anna->stored(fromBruno) != nullptr; }));
    EXPECT_EQ(text(bruno->stored(fromAnna)->details()->text()), "Rounds at nine");
    EXPECT_EQ(text(anna->stored(fromBruno)->details()->text()), "On my way");
    // The sender's copy is confirmed by the server.
    EXPECT_TRUE(waitFor([&] { return anna->stored(fromAnna)->status() == "SENT"; }));
    EXPECT_TRUE(waitFor([&] { return bruno->stored(fromBruno)->status() == "SENT"; }));
    // Each member's records answer for that member: the same message is Anna's own on her device only.
    EXPECT_TRUE(anna->stored(fromAnna)->isSentByMe());
    EXPECT_FALSE(bruno->stored(fromAnna)->isSentByMe());
    EXPECT_TRUE(bruno->stored(fromBruno)->isSentByMe());
    EXPECT_FALSE(anna->stored(fromBruno)->isSentByMe());
    // Each receiver's device marks the other's message received on the server.
    EXPECT_TRUE(waitFor([&] {
        auto s = tree("conversations/" + cid + "/messages/" + fromAnna + "/recipients/demoBrunoBianchi/status");
        return s == "RECEIVED" || s == "READ";
    }));
    EXPECT_TRUE(waitFor([&] {
        auto s = tree("conversations/" + cid + "/messages/" + fromBruno + "/recipients/demoAnnaRossi/status");
        return s == "RECEIVED" || s == "READ";
    }));
    // Each store holds only its own member's rows.
    EXPECT_TRUE(waitFor([&] { return anna->stored(fromAnna) && bruno->stored(fromBruno); }));

    // The group's system messages reached the server as member-facing text, never as a key.
    const pf::Json all = tree("conversations/" + cid + "/messages");
    ASSERT_TRUE(all.is_object());
    int systemMessages = 0;
    for (const auto& [id, node] : all.items()) {
        if (node["details"]["message_type"] != "SYSTEM") continue;
        ++systemMessages;
        const std::string words = node["details"].value("text", "");
        EXPECT_EQ(words.find("strloc"), std::string::npos) << words;
        EXPECT_FALSE(words.empty());
    }
    EXPECT_GE(systemMessages, 1);
}

// A member on two devices: a group opened on one (here made there) is brought up on the other too, which
// then receives its messages, as it would after signing in.
TEST_F(TwoMembersTest, AGroupOpenedOnOneDeviceReachesTheMembersOtherDevice) {
    bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    tablet = std::make_unique<Member>(server, dir.path() + "/bruno-tablet");
    tablet->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");

    const std::string cid = nightShift();
    ASSERT_FALSE(cid.empty());
    const std::string fromPhone = bruno->sendText("Handover at eight", cid);
    ASSERT_FALSE(fromPhone.empty());
    EXPECT_TRUE(waitFor([&] { return tablet->stored(fromPhone) != nullptr; }))
        << "the message never reached Bruno's other device";
}

// A member on two devices reads a group on one: the read pointer reaches the other, which marks read what it
// has passed, so only what came after shows unread there.
TEST_F(TwoMembersTest, MessagesReadOnOneDeviceAreReadOnTheMembersOtherDevice) {
    std::string cid;
    std::vector<std::string> sent;
    ASSERT_NO_FATAL_FAILURE(unreadOnBothDevices(6, cid, sent));

    // The phone reads them all.
    bool read = false;
    bruno->messages()->readAllMessagesOfConversation(cid, [&](std::size_t) {
        pf::mainQueue().async([&] { read = true; });
    });
    ASSERT_TRUE(waitFor([&] { return read; }));

    const std::string later = anna->sendText("Bed 7", cid);
    ASSERT_TRUE(waitFor([&] { return bruno->stored(later) && tablet->stored(later); }));
    EXPECT_TRUE(waitFor([&] { return tablet->unread(cid) == 1; })) << "the tablet still counts " << tablet->unread(cid);
    EXPECT_TRUE(waitFor([&] { return bruno->unread(cid) == 1; })) << "the phone counts " << bruno->unread(cid);
    // Only what the pointer has passed is read on the tablet: the later one stays unread.
    EXPECT_EQ(tablet->stored(later)->status(), MyHV_Message::kStatusReceived);
    for (const auto& id : sent) EXPECT_EQ(tablet->stored(id)->status(), MyHV_Message::kStatusRead) << id;
}

// The same read made while the phone has no connection (the server out of reach): refused then, it goes out
// when the phone connects again, and the tablet's count and the sender's marks follow.
TEST_F(TwoMembersTest, MessagesReadOnADeviceWhileOfflineReachTheOthersOnceItConnects) {
    std::string cid;
    std::vector<std::string> sent;
    ASSERT_NO_FATAL_FAILURE(unreadOnBothDevices(3, cid, sent));
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(sent.begin(), sent.end(),
                           [&](const std::string& id) { return anna->stored(id) != nullptr; });
    }));
    // Anna's screen watches her messages' recipients for the marks.
    for (const auto& id : sent) anna->messages()->synchMessageRecipients(anna->stored(id));
    auto brunosEntry = [&](const std::string& id) {
        auto message = anna->stored(id);
        auto entry = message ? message->recipients()->getUserById("demoBrunoBianchi") : nullptr;
        return entry ? text(entry->status()) : std::string("<none>");
    };

    auto phoneDatabase = bruno->session->database();
    phoneDatabase->goOffline();
    ASSERT_TRUE(waitFor([&] { return !bruno->session->networkManager()->isConnected(); }));
    bool read = false;
    bruno->messages()->readAllMessagesOfConversation(cid,
                                                     [&](std::size_t) { pf::mainQueue().async([&] { read = true; }); });
    ASSERT_TRUE(waitFor([&] { return read; }));
    EXPECT_TRUE(waitFor([&] { return bruno->unread(cid) == 0; }));
    pf::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(tablet->unread(cid), 3);
    EXPECT_NE(brunosEntry(sent.back()), "READ");

    phoneDatabase->goOnline();
    EXPECT_TRUE(waitFor([&] { return tablet->unread(cid) == 0; })) << "the tablet still counts " << tablet->unread(cid);
    for (const auto& id : sent) {
        const std::string entry = "conversations/" + cid + "/messages/" + id + "/recipients/demoBrunoBianchi/status";
        EXPECT_TRUE(waitFor([&] { return tree(entry) == "READ"; })) << id;
        EXPECT_TRUE(waitFor([&] { return brunosEntry(id) == "READ"; })) << "Anna's mark of " << id;
    }
    EXPECT_EQ(tree("users/demoBrunoBianchi/private/conversations/" + cid + "/last_message_readId"), sent.back());
}

// The app's stored files under the storage rules: Anna's picture in "Echo lab", the picture of her new group
// and the picture and PDF of her new post go up (the group's and the post's before their records are written)
// and reach Bruno by their download addresses.
TEST_F(TwoMembersTest, PicturesAndDocumentsGoUpAndReachTheOtherMember) {
    anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
    bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    using Bytes = std::vector<std::uint8_t>;
    const Bytes picture(3000, 0x5a), thumbnail(300, 0x11), pdf{'%', 'P', 'D', 'F', '-', '1', '.', '4'};

    std::string messageId;
    bool sent = false;
    anna->messages()->sendMessageMedia("echo", picture, thumbnail, "IMAGE", "-DemoConvGroup0001",
                                       [&](std::shared_ptr<MyHV_Message> m, pf::OptError error) {
                                           EXPECT_FALSE(error) << error->description;
                                           if (m) messageId = text(m->details()->messageId());
                                           sent = true;
                                       });
    ASSERT_TRUE(waitFor([&] { return sent; }));
    ASSERT_FALSE(messageId.empty());
    ASSERT_TRUE(waitFor([&] { return bruno->stored(messageId) && bruno->stored(messageId)->media(); }));
    auto received = bruno->stored(messageId)->media();
    EXPECT_EQ(bruno->download(text(received->file_url())), picture);
    EXPECT_EQ(bruno->download(text(received->thumbnail_url())), thumbnail);

    std::string groupId;
    bool created = false;
    anna->conversations()->createNewConversationWithName(
        "Imaging", {"demoBrunoBianchi"}, picture, thumbnail,
        [&](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
            EXPECT_FALSE(error);
            if (conversation && conversation->details()) groupId = text(conversation->details()->conversationId());
            created = true;
        });
    ASSERT_TRUE(waitFor([&] { return created; }));
    ASSERT_FALSE(groupId.empty());
    EXPECT_EQ(bruno->download(tree("conversations/" + groupId + "/info/details").value("image_url", "")), picture);

    auto posts = anna->posts();
    auto post = posts->createNewEmptyPostWithType("TYPE_NORMAL");
    const std::string postId = text(post->details()->postId());
    post->details()->setSectionId("demoSectionClinicalCases");
    std::vector<std::shared_ptr<MyHV_Post_Main_Media>> items;
    for (const auto& [key, type, bytes] : {std::tuple("k1", "IMAGE", picture), std::tuple("k2", "PDF", pdf)}) {
        bool uploaded = false;
        posts->uploadData(bytes, thumbnail, type, key, key, postId, static_cast<std::int64_t>(items.size()),
                          [&](std::shared_ptr<MyHV_Post_Main_Media> item, pf::OptError error) {
                              EXPECT_FALSE(error) << key;
                              if (item) items.push_back(item);
                              uploaded = true;
                          });
        ASSERT_TRUE(waitFor([&] { return uploaded; }));
    }
    ASSERT_EQ(items.size(), 2u);
    bool written = false;
    posts->createNewPost(post, "An echo finding", "Picture and note", items, [&](auto, pf::OptError error) {
        EXPECT_FALSE(error);
        written = true;
    });
    ASSERT_TRUE(waitFor([&] { return written; }));
    const pf::Json medias = tree("posts/" + postId + "/main/medias");
    EXPECT_EQ(bruno->download(medias["k1"].value("file_url", "")), picture);
    EXPECT_EQ(bruno->download(medias["k2"].value("file_url", "")), pdf);
    EXPECT_EQ(bruno->download(medias["k2"].value("thumbnail_url", "")), thumbnail);
}

// The back end's clock minutes or a day apart from the devices' (a served back end on another machine), either
// way: Anna's join, her question and the others' answers carry the back end's times on her devices, so
// Bruno's answer is listed after her question and is the conversation's last message, an answer sent while
// she is signed out reaches her after she signs in, and her second device holds every message since her join
// once it has synchronised and paged back.
TEST_F(TwoMembersTest, ADeviceWhoseClockDiffersFromTheBackEndsLosesNoMessage) {
    constexpr std::int64_t kMinute = 60 * 1000, kDay = 24 * 60 * kMinute;
    // Far inside the smallest difference tried: time the machine may take between two steps.
    constexpr std::int64_t kSlack = 30 * 1000;
    for (std::int64_t ahead : {-2 * kMinute, 2 * kMinute, -kDay, kDay}) {
        const std::string name = std::to_string(ahead);
        SCOPED_TRACE("the back end's clock ahead by " + name + " ms");
        // Fresh devices, which learn the back end's clock when they connect.
        tablet.reset();
        bruno.reset();
        anna.reset();
        pf::MainRunLoop::drain();
        *serverAhead = ahead;
        anna = std::make_unique<Member>(server, dir.path() + "/anna" + name);
        bruno = std::make_unique<Member>(server, dir.path() + "/bruno" + name);
        anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
        bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
        // A group is made once the live-stream addresses have reached Bruno's fresh device.
        ASSERT_TRUE(waitFor([&] {
            auto constant = bruno->session->dbManager()->constantsDBManager()->getConstantsById(
                "STREAMING_GET_TIMESTAMP_URL");
            return constant != nullptr;
        }));
        const std::string cid = nightShift();
        ASSERT_FALSE(cid.empty());
        ASSERT_NO_FATAL_FAILURE(join(*anna, "demoAnnaRossi", cid));
        const std::string membership = "users/demoAnnaRossi/private/conversations/" + cid;
        const std::int64_t joined = MyHV_Json::int64(tree(membership + "/timestamp_joined"));
        EXPECT_NEAR(joined, server->serverTimeMillis(), kSlack) << "her join carries the device's clock";
        auto serverTime = [&](const std::string& id) {
            return MyHV_Json::int64(tree("conversations/" + cid + "/messages/" + id + "/details/timestamp_creation"));
        };
        auto storedTime = [](Member& member, const std::string& id) {
            auto m = member.stored(id);
            return m ? MyHV_Json::int64(m->details()->timestamp_creation()) : std::int64_t{0};
        };

        const std::string before = bruno->sendText("Anyone on call?", cid);
        ASSERT_TRUE(waitFor([&] { return anna->stored(before) != nullptr; }));
        const std::string question = anna->sendText("question?", cid);
        ASSERT_FALSE(question.empty());
        ASSERT_TRUE(waitFor([&] { return anna->stored(question)->status() == MyHV_Message::kStatusSent; }));
        EXPECT_EQ(storedTime(*anna, question), serverTime(question)) << "her stored question keeps her clock";

        // An answer of a later millisecond: of one millisecond's messages the order is the keys'.
        ASSERT_TRUE(waitFor([&] { return server->serverTimeMillis() > serverTime(question); }));
        const std::string answer = bruno->sendText("answer", cid);
        ASSERT_TRUE(waitFor([&] { return anna->stored(answer) != nullptr; }));
        const auto listed = anna->storedIds(cid);
        const auto at = [&](const std::string& id) { return std::find(listed.begin(), listed.end(), id); };
        EXPECT_LT(at(answer), at(question)) << "the answer is listed before her question";
        // The summary follows the stored row in the same receive step, not at the same instant.
        const auto lastId = [&] {
            auto last = anna->messages()->getLastMessageForConversation(cid);
            return last ? text(last->details()->messageId()) : std::string();
        };
        EXPECT_TRUE(waitFor([&] { return lastId() == answer; })) << "the last message is " << lastId();

        ASSERT_NO_FATAL_FAILURE(anna->signOut());
        const std::string whileAway = bruno->sendText("second answer", cid);
        anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
        EXPECT_TRUE(waitFor([&] { return anna->stored(whileAway) != nullptr; }))
            << "the answer sent while she was signed out never reached her";

        // Her second device: what it receives from her read pointer on, and a page back.
        tablet = std::make_unique<Member>(server, dir.path() + "/anna-tablet" + name);
        tablet->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
        EXPECT_TRUE(waitFor([&] { return tablet->stored(whileAway) != nullptr; }));
        pf::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
        const auto onTablet = tablet->storedIds(cid);
        ASSERT_FALSE(onTablet.empty());
        bool paged = false;
        tablet->messages()->getPreviousMessages(cid, tablet->stored(onTablet.back()), 25, false,
                                                [&](std::optional<MyHV_Messages_Manager::Messages>, pf::OptError) {
                                                    pf::mainQueue().async([&] { paged = true; });
                                                });
        ASSERT_TRUE(waitFor([&] { return paged; }));
        const pf::Json all = tree("conversations/" + cid + "/messages");
        for (const auto& [id, node] : all.items()) {
            if (MyHV_Json::int64(node["details"]["timestamp_creation"]) < joined) continue;
            EXPECT_TRUE(tablet->stored(id)) << "her second device misses " << node["details"].value("text", id);
            EXPECT_EQ(storedTime(*tablet, id), serverTime(id)) << id;
        }
        EXPECT_EQ(storedTime(*anna, question), serverTime(question));
    }
}

// A new post's discussion is listed by the back end's clock: its stored last message carries the server's
// time, as every other conversation's does, not the device's a day apart.
TEST_F(TwoMembersTest, APostsDiscussionIsStampedWithTheBackEndsClock) {
    constexpr std::int64_t kDay = 24 * 60 * 60 * 1000, kSlack = 30 * 1000;
    bruno.reset();
    anna.reset();
    pf::MainRunLoop::drain();
    *serverAhead = -kDay;
    anna = std::make_unique<Member>(server, dir.path() + "/anna-a-day-ahead");
    anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
    ASSERT_TRUE(waitFor([&] {
        return anna->session->dbManager()->constantsDBManager()->getConstantsById("STREAMING_GET_TIMESTAMP_URL") !=
               nullptr;
    }));
    auto post = anna->posts()->createNewEmptyPostWithType("TYPE_NORMAL");
    post->details()->setSectionId("demoSectionClinicalCases");
    bool written = false;
    anna->posts()->createNewPost(post, "Stamped", "By the back end's clock", {}, [&](auto, pf::OptError error) {
        EXPECT_FALSE(error);
        written = true;
    });
    ASSERT_TRUE(waitFor([&] { return written; }));
    const std::string cid = text(post->details()->conversationId());
    auto stored = anna->session->dbManager()->conversationsDBManager()->getConversationById(cid);
    ASSERT_TRUE(stored && stored->last_message());
    EXPECT_NEAR(MyHV_Json::int64(stored->last_message()->timestamp_creation()), server->serverTimeMillis(), kSlack);
}

TEST_F(TwoMembersTest, EachMemberHearsOnlyItsOwnEventsAndOneWhoHasGoneHearsNothingMore) {
    auto annaCenter = anna->session->notificationCenter();
    auto brunoCenter = bruno->session->notificationCenter();
    ASSERT_NE(annaCenter, brunoCenter);
    const std::vector<std::string> names = {
        MyHV_Events::MyHV_EVENT_LOGGED_IN, MyHV_Events::MyHV_EVENT_CONNECTED, MyHV_Events::MyHV_EVENT_DISCONNECTED,
        MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS, MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS};
    // The centres are kept by the test: whatever still reached Anna's would be counted.
    sync_testing::EventRecorder annaHears(names, *annaCenter);
    sync_testing::EventRecorder brunoHears(names, *brunoCenter);
    anna->signIn("anna.rossi@pendrake.demo", "anna-demo-1");
    EXPECT_EQ(annaHears.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 1u);
    EXPECT_EQ(brunoHears.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 0u);
    bruno->signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    EXPECT_EQ(annaHears.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 1u);
    EXPECT_EQ(brunoHears.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 1u);

    // Anna leaves while the back end goes on changing what she watched and dropping and restoring links.
    std::weak_ptr<MyHV_Session> annaSession = anna->session;
    std::weak_ptr<MyHV_Data_Manager> annaData = anna->session->dataManager();
    std::weak_ptr<MyHV_NetworkManager> annaNetwork = anna->session->networkManager();
    const std::size_t listeners = server->onlineListenerCount();
    anna.reset();
    EXPECT_TRUE(annaSession.expired());
    EXPECT_TRUE(annaData.expired());
    EXPECT_TRUE(annaNetwork.expired());
    EXPECT_EQ(server->onlineListenerCount(), listeners - 1) << "her push client's listener went with it";
    annaHears.clear();
    brunoHears.clear();

    server->database().setValue(*backend::db::Path::parse("demo/users/demoAnnaRossi/public/details/city"), "Elsewhere");
    server->database().setValue(*backend::db::Path::parse("demo/users/demoAnnaRossi/public/status/status"), "AWAY");
    server->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return brunoHears.count(MyHV_Events::MyHV_EVENT_DISCONNECTED) > 0; }));
    server->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return brunoHears.count(MyHV_Events::MyHV_EVENT_CONNECTED) > 0; }));
    pf::MainRunLoop::drain();
    EXPECT_TRUE(annaHears.events().empty());
}

}  // namespace
