// The signed-in user manager on the embedded back end: bootstrap, profile updates, post flags, the read
// pointer, the notification switch and the roles.
#include <gtest/gtest.h>

#include <atomic>

#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/node.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_fixture.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "support/test_support.h"

namespace {

using namespace services_testing;
using Bytes = std::vector<std::uint8_t>;

// Each test drives the signed-in user manager and then compares two places: the rows in the
// device's store, read through the manager, and the values on the server, read with serverValue().
// Apart from the two bootstrap tests, which call initialize() themselves, the tests begin with
// signInAnna(), which signs in, runs the login chain and lets the traffic settle so that Anna's
// rows are stored. Calls with a completion mostly go through wait(), which turns the answer into a
// return value. What reaches the server or the store after that answer, such as the search entry
// or the observer's echoes, is polled with waitFor().
class UserLoggedManagerTest : public ServicesFixture {
protected:
    // Asked of the data manager on each use, so a test that signs out and in again never holds on
    // to an earlier pointer.
    std::shared_ptr<MyHV_User_Logged_Manager> logged() { return MyPendrake::dataManager()->userLoggedManager(); }
    // The order matters: the chain needs a signed-in member, and settle() lets its traffic come to
    // rest before a test changes anything. Both calls return an optional error, so ASSERT_FALSE
    // means success. The ASSERT macros contain a bare return, which is why this helper is void.
    void signInAnna() {
        ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
        ASSERT_FALSE(runChain());
        settle();
    }
    // Passes the call a completion that records its argument, waits for it and returns the first
    // answer; an empty result means success. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    pf::OptError wait(std::function<void(MyHV_User_Logged_Manager::Completion)> call) {
        Answer<pf::OptError> answer;
        call(answer.callback());
        EXPECT_TRUE(answer.wait());
        return std::get<0>(answer.at(0));
    }
    // Writes the constant straight into the device's store, in the nested shape with its id
    // repeated under details, so a test can set a value without going through the server.
    void storeConstant(const std::string& id, pf::Json value) {
        MyPendrake::dbManager()->constantsDBManager()->insertUpdateConstant(
            id, pf::Json{{"details", {{"constantId", id}, {"value", std::move(value)}}}});
    }
};

TEST_F(UserLoggedManagerTest, BootstrapOfARegisteredMemberTakesTheRegistrationValues) {
    std::string uid = registerMember("nora.neri@pendrake.demo");
    logged()->initialize();
    auto details = logged()->getUserLoggedPublicDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->userId(), uid);
    EXPECT_EQ(details->email(), "nora.neri@pendrake.demo");
    EXPECT_EQ(details->firstname(), "Nora");
    EXPECT_EQ(details->lastname(), "Neri");
    EXPECT_EQ(details->city(), "Genova");
    EXPECT_EQ(details->affiliation(), "Ospedale Galliera");
    EXPECT_EQ(details->specialization(), "Tarvessa_ID");
    ASSERT_TRUE(logged()->getUserLoggedPrivateDetails());
    // Only the type is checked, so any language passes but a missing one does not.
    EXPECT_TRUE(logged()->getUserLoggedPrivateDetails()->language().is_string());
    // After the bootstrap there is one placeholder row for posts and one for conversations, both
    // under this id. Their statuses, NONE and DELETED, differ, so the two must not be treated
    // alike.
    auto post = logged()->getUserLoggedPrivatePost("___INITIALIZATION___");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), "NONE");
    auto membership = logged()->getUserLoggedPrivateConversation("___INITIALIZATION___");
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->status(), "DELETED");
}

TEST_F(UserLoggedManagerTest, BootstrapOfAMemberWhoOnlySignedInHasTheAccountEmailAndNoNames) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    // The login chain has not run here, so the member's row is built from the account alone: its
    // email is known, while the names and the specialization become empty strings.
    logged()->initialize();
    auto details = logged()->getUserLoggedPublicDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->email(), kAnnaEmail);
    EXPECT_EQ(details->firstname(), "");
    EXPECT_EQ(details->specialization(), "");

    // Existing rows are left alone.
    details->setFirstname("Annina");
    logged()->saveUserPublicDetails(details);
    // The second call is the point of this half: if it built the row again from the account, the
    // first name would go back to "" instead of staying "Annina".
    logged()->initialize();
    EXPECT_EQ(logged()->getUserLoggedPublicDetails()->firstname(), "Annina");
}

TEST_F(UserLoggedManagerTest, ADetailsUpdateNeverClearsAStoredValue) {
    signInAnna();
    auto update = std::make_shared<MyHV_User_Public_Details>();
    // An empty string and the text "NULL" both count as no value, so the stored Anna and Rossi
    // stay, and the city is the one field that changes, from Milano to Bergamo.
    update->setFirstname("");
    update->setLastname("NULL");
    update->setCity("Bergamo");
    auto error = wait([&](auto done) { logged()->updateUserPublicDetails(update, done); });
    EXPECT_FALSE(error);
    auto stored = logged()->getUserLoggedPublicDetails();
    EXPECT_EQ(stored->firstname(), "Anna");
    EXPECT_EQ(stored->lastname(), "Rossi");
    EXPECT_EQ(stored->city(), "Bergamo");
    // The caller's record is completed in place.
    EXPECT_EQ(update->email(), kAnnaEmail);
    EXPECT_EQ(update->userId(), kAnnaId);
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/public/details/city"), "Bergamo");
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/public/details/firstname"), "Anna");
    // The search entry holds the lower-cased city and follows the profile write on its own,
    // possibly after the completion, so it is polled and not read once.
    ASSERT_TRUE(waitFor([&] { return serverValue("demo/users_search/demoAnnaRossi/city") == "bergamo"; }));
}

// The fields a member may leave empty are emptied when named emptied (the screen's emptied rows); another
// empty value still leaves them, and the names are never emptied.
TEST_F(UserLoggedManagerTest, ADetailsUpdateEmptiesTheFieldsAMemberMayLeaveEmpty) {
    signInAnna();
    // Both fields get a value first; otherwise an emptied field could not be told from one that
    // was never filled.
    auto filled = std::make_shared<MyHV_User_Public_Details>();
    filled->setCity("Bergamo");
    filled->setAffiliation("Clinic");
    ASSERT_FALSE(wait([&](auto done) { logged()->updateUserPublicDetails(filled, done); }));
    // Once the first update is seen in the search entry, the empty city awaited at the end can
    // only come from the second update.
    ASSERT_TRUE(waitFor([&] { return serverValue("demo/users_search/demoAnnaRossi/city") == "bergamo"; }));

    auto update = std::make_shared<MyHV_User_Public_Details>();
    update->setCity("");
    update->setFirstname("");
    // The third argument names the fields to empty. City is both empty and named, so it is
    // cleared; firstname is too, but it is not a field that may be emptied, so Anna stays.
    // Affiliation is neither set nor named and keeps Clinic.
    EXPECT_FALSE(wait([&](auto done) { logged()->updateUserPublicDetails(update, done, {"city", "firstname"}); }));
    auto stored = logged()->getUserLoggedPublicDetails();
    EXPECT_EQ(stored->city(), "");
    EXPECT_EQ(stored->firstname(), "Anna");
    EXPECT_EQ(stored->affiliation(), "Clinic") << "absent: left as stored";
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/public/details/city"), "");
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/public/details/affiliation"), "Clinic");
    EXPECT_TRUE(waitFor([&] { return serverValue("demo/users_search/demoAnnaRossi/city") == ""; }));
}

TEST_F(UserLoggedManagerTest, AFailedPictureUploadIsReportedAndLeavesThePictureAsItWas) {
    signInAnna();
    std::string id = MyHV_Media_Manager::getUser_MediaId(kAnnaId);
    // The profile and the media row get the same old addresses, and the row gets bytes of its own,
    // so a change to either by the failed upload would show below.
    auto current = logged()->getUserLoggedPublicDetails();
    current->setImage_url("https://files/old.jpg");
    current->setThumbnail_url("https://files/old_t.jpg");
    logged()->saveUserPublicDetails(current);
    MyHV_Media picture;
    picture.setMediaId(id);
    picture.setData_url("https://files/old.jpg");
    picture.setThumbnail_url("https://files/old_t.jpg");
    picture.setNewData(Bytes{1, 1});
    picture.setNewThumbnail(Bytes{2, 2});
    MyPendrake::dbManager()->mediaDBManager()->insertUpdateMedia(picture);

    // Uploads need the connection: this one fails at once.
    MyPendrake::database()->goOffline();
    // The network manager hears of the lost connection some time after goOffline(), so the update
    // must wait until it reports being offline; before that the upload might not fail at once.
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    auto update = std::make_shared<MyHV_User_Public_Details>();
    update->setCity("Como");
    // The new bytes differ from the stored ones in value and length, {7, 7, 7} against {1, 1} and
    // {8, 8} against {2, 2}, so the checks below can tell which pair the row holds.
    auto error = wait([&](auto done) { logged()->updateUserPublicDetails(update, Bytes{7, 7, 7}, Bytes{8, 8}, done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    auto row = MyPendrake::dataManager()->mediaManager()->getMedia(id);
    EXPECT_EQ(row->data_url(), "https://files/old.jpg");
    EXPECT_EQ(*row->data(), (Bytes{1, 1}));
    EXPECT_EQ(*row->thumbnail_data(), (Bytes{2, 2}));
    // The row must also still count as valid: old bytes marked not valid would be taken as bytes
    // still to be fetched.
    EXPECT_TRUE(row->isDataValid() && row->isThumbnailValid());
    // The other fields are sent all the same; not connected, the server did not take them, so the device
    // goes on showing what it had, the picture's addresses unchanged.
    EXPECT_EQ(logged()->getUserLoggedPublicDetails()->city(), "Milano");
    EXPECT_EQ(logged()->getUserLoggedPublicDetails()->image_url(), "https://files/old.jpg");
    MyPendrake::database()->goOnline();
}

TEST_F(UserLoggedManagerTest, ANewPictureIsUploadedAndItsAddressesSaved) {
    signInAnna();
    auto update = std::make_shared<MyHV_User_Public_Details>();
    // The update carries no field of its own, so what changes in the profile comes from the
    // picture alone.
    auto error = wait([&](auto done) { logged()->updateUserPublicDetails(update, Bytes{7, 7, 7}, Bytes{8, 8}, done); });
    ASSERT_FALSE(error);
    auto details = logged()->getUserLoggedPublicDetails();
    // The type is checked first because a null value also differs from "" and would pass the next
    // line.
    ASSERT_TRUE(details->image_url().is_string());
    EXPECT_NE(details->image_url(), "");
    // The address is known only after the upload, so the three places that hold it, the server,
    // the profile and the media row, are compared with each other and not with a fixed text.
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/public/details/image_url"), details->image_url());
    auto row = MyPendrake::dataManager()->mediaManager()->getMedia(MyHV_Media_Manager::getUser_MediaId(kAnnaId));
    EXPECT_EQ(row->data_url(), details->image_url());
    // The bytes just uploaded are already on the device, so the row is valid and nothing has to be
    // downloaded.
    EXPECT_TRUE(row->isDataValid());
}

TEST_F(UserLoggedManagerTest, ALikeOnAPostWithoutFlagsWritesTwiceAndReportsTheSecondWrite) {
    signInAnna();
    std::vector<pf::Json> likes;
    std::mutex mutex;
    // The trigger sees the writes to any member's post entries as the server applies them, and
    // keeps the like value for P7 after each one. A removed entry has no after and is skipped.
    auto trigger = server->database().addTrigger("demo/users/{uid}/private/posts/{pid}",
                                                 [&](const backend::TriggerChange& change) {
                                                     // The trigger may run on a thread other than the
                                                     // test's, so the list is filled under the lock.
                                                     std::lock_guard lock(mutex);
                                                     if (change.params.at("pid") == "P7" && change.after)
                                                         likes.push_back(change.after->toJson()["like"]);
                                                 });
    // The second write's entry is read and stored off the main thread (on it the window waited for the store's
    // writer as a feed showed a new post), and the caller still hears it there.
    testing_support::LogCapture log;
    std::atomic<bool> answeredOnMain{false};
    auto error = wait([&](auto done) {
        // The thread is noted before done() is called, because done() is what releases the wait;
        // noted afterwards, the flag could be read too early.
        logged()->setLikeToPost("P7", [&, done](pf::OptError e) {
            answeredOnMain = pf::isMainThread();
            done(e);
        });
    });
    EXPECT_FALSE(error);
    EXPECT_TRUE(answeredOnMain);
    // The flag selects the thread counted: no call of writePostFlag on the main thread, and
    // exactly one off it.
    EXPECT_EQ(log.callsOf("MyHV_User_Logged_Manager:writePostFlag", true), 0);
    EXPECT_EQ(log.callsOf("MyHV_User_Logged_Manager:writePostFlag", false), 1);
    // Flushing first gives the triggers of both writes their turn, so the list is complete when it
    // is compared.
    server->database().flush();
    {
        std::lock_guard lock(mutex);
        // P7 had no entry, so the first write creates one with like NO and the second sets it to
        // YES. A single write would leave one value here.
        EXPECT_EQ(likes, (std::vector<pf::Json>{"NO", "YES"}));
    }
    // Stored before the write; an echo of the first write may pass through the store on its way.
    EXPECT_TRUE(waitFor([&] { return logged()->getUserLoggedPrivatePost("P7")->like() == "YES"; }));

    // Seen already: answered at once, nothing written.
    ASSERT_FALSE(wait([&](auto done) { logged()->setVisualizedPost("P7", done); }));
    server->database().flush();
    // The observer's echoes of the earlier writes have come back by now.
    settle();
    ASSERT_TRUE(waitFor([&] { return logged()->getUserLoggedPrivatePost("P7")->visualized() == "YES"; }));
    // The trigger adds an item for each write to P7, whichever flag it changes, so the length of
    // the list serves as the number of writes.
    std::size_t writes = likes.size();
    bool answered = false;
    // A plain bool, checked right after the call with no wait, shows that the completion ran
    // before setVisualizedPost() returned.
    logged()->setVisualizedPost("P7", [&](pf::OptError e) { answered = !e; });
    EXPECT_TRUE(answered);
    server->database().flush();
    EXPECT_EQ(likes.size(), writes);
    // The trigger captures the list and the mutex by reference, so it has to go before they leave
    // scope.
    server->database().removeTrigger(trigger);
}

// A post's first opening marks it opened and its preview seen at the same moment (the details screen, then
// its profile cell; or a feed's cell, then the details): neither mark writes over the other, and the view
// is counted once.
TEST_F(UserLoggedManagerTest, OpenedAndPreviewSeenAtOnceBothStayOnAFirstOpening) {
    signInAnna();
    // Each order gets its own post, since a post that has been opened once can no longer show a
    // first opening.
    struct Case {
        const char* postId;
        bool openedFirst;
    } cases[] = {{"-DemoPost0000000003", true}, {"-DemoPost0000000004", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.postId);
        // No flags may be stored for the post beforehand; with an entry in place this would not be
        // a first opening.
        ASSERT_FALSE(logged()->getUserLoggedPrivatePost(c.postId));
        Answer<pf::OptError> opened, seen;
        auto open = [&] { logged()->setVisualizedPost(c.postId, opened.callback()); };
        auto see = [&] { logged()->setPreviewVisualizedPost(c.postId, seen.callback()); };
        // Both calls are made before either is waited for, so the two marks are under way
        // together; waiting in between would hide one overwriting the other.
        if (c.openedFirst) open(), see();
        else see(), open();
        ASSERT_TRUE(opened.wait());
        ASSERT_TRUE(seen.wait());
        EXPECT_FALSE(std::get<0>(opened.at(0)));
        EXPECT_FALSE(std::get<0>(seen.at(0)));
        server->database().flush();
        const std::string entry = std::string("demo/users/") + kAnnaId + "/private/posts/" + c.postId;
        EXPECT_EQ(serverValue(entry + "/visualized"), "YES");
        EXPECT_EQ(serverValue(entry + "/preview_visualized"), "YES");
        // The entry must be complete as well as flagged: whichever mark creates it also has to
        // bring the post id and a numeric update time.
        EXPECT_EQ(serverValue(entry + "/postId"), c.postId);
        EXPECT_TRUE(serverValue(entry + "/timestamp_update").is_number());
        // Two marks were made but one view is counted. A count of 2 would mean that the preview
        // was counted as an opening too.
        EXPECT_EQ(serverValue(std::string("demo/posts/") + c.postId + "/counters/counter_visualizations"), 1);
        // The device ends as the server does once the observer's echoes are in.
        settle();
        EXPECT_TRUE(waitFor([&] {
            auto stored = logged()->getUserLoggedPrivatePost(c.postId);
            return stored && stored->isOpened() && stored->isPreviewOpened();
        }));
    }
}

TEST_F(UserLoggedManagerTest, FlagsOfAnUnusablePostIdAreRefusedWithCode0) {
    signInAnna();
    // An id has to serve as a single key in the server's paths, so an empty one, or one holding
    // '/' or '.', cannot be used.
    for (const std::string id : {"", "a/b", "a.b"}) {
        // The outer optional tells whether the completion ran, the inner one whether it brought an
        // error. Both are checked without waiting, so the refusal has to come before the call
        // returns.
        std::optional<pf::OptError> result;
        logged()->setFavoriteToPost(id, [&](pf::OptError e) { result = e; });
        ASSERT_TRUE(result && *result) << id;
        EXPECT_EQ((*result)->code, 0);
        EXPECT_FALSE(logged()->getUserLoggedPrivatePost(id));
    }
    // This membership has no conversation id set, so it is refused in the same way as an unusable
    // post id.
    auto membership = std::make_shared<MyHV_User_Private_Conversation>();
    std::optional<pf::OptError> result;
    logged()->updateUserPrivateConversation(membership, [&](pf::OptError e) { result = e; });
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->code, 0);
}

TEST_F(UserLoggedManagerTest, TheReadPointerOnlyMovesForward) {
    signInAnna();
    const std::string cid = "-DemoConvPublic0001";
    // After the demo's own pointer (Anna has read her message there).
    const std::int64_t base =
        MyHV_Json::int64(logged()->getUserLoggedPrivateConversation(cid)->last_message_read_timestamp());
    // Times are offsets from the pointer already stored, so 1000 and 2000 both lie after it and
    // each message could move it on its own.
    auto message = [&](const std::string& id, std::int64_t time) {
        auto m = std::make_shared<MyHV_Message>();
        m->details()->setMessageId(id);
        m->details()->setConversationId(cid);
        m->details()->setTimestamp_creation(base + time);
        return m;
    };
    logged()->updateLastMessageRead(message("m2", 2000));
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->last_message_readId(), "m2");
    // m1 is at base + 1000, earlier than the stored base + 2000, so the pointer stays on m2.
    logged()->updateLastMessageRead(message("m1", 1000));
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->last_message_readId(), "m2");
    // The time is the same as m2's, so the ids decide: "m2b" sorts after "m2" and the pointer
    // moves.
    logged()->updateLastMessageRead(message("m2b", 2000));
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->last_message_readId(), "m2b");
    // Within one millisecond, the keys' order: an earlier key does not move it back.
    logged()->updateLastMessageRead(message("m2a", 2000));
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->last_message_readId(), "m2b");
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->last_message_read_timestamp(), base + 2000);
    ASSERT_TRUE(waitFor([&] {
        return serverValue("demo/users/demoAnnaRossi/private/conversations/" + cid + "/last_message_readId") == "m2b";
    }));
    // No membership: nothing stored.
    auto other = message("m9", 9000);
    // At base + 9000 the message is later than anything read so far, so only the lack of a stored
    // membership can stop it.
    other->details()->setConversationId("unknown");
    logged()->updateLastMessageRead(other);
    EXPECT_FALSE(logged()->getUserLoggedPrivateConversation("unknown"));
}

TEST_F(UserLoggedManagerTest, TheNotificationSwitchNeedsAStoredMembership) {
    signInAnna();
    const std::string cid = "-DemoConvPublic0001";
    logged()->disableNotificationForConversation(cid);
    EXPECT_EQ(logged()->getUserLoggedPrivateConversation(cid)->status_notifications(), "DISABLED");
    // Besides the stored flag, the change must be handed on under the conversation's id, and the
    // fixture's log records it.
    EXPECT_TRUE(later.log->contains("conversations.disable:" + cid));
    ASSERT_TRUE(waitFor([&] {
        return serverValue("demo/users/demoAnnaRossi/private/conversations/" + cid + "/status_notifications") ==
               "DISABLED";
    }));
    logged()->enableNotificationForConversation(cid);
    EXPECT_TRUE(later.log->contains("conversations.enable:" + cid));

    // With no membership stored the call has no effect: no row is created and nothing is handed
    // on.
    logged()->enableNotificationForConversation("no-such-conversation");
    EXPECT_FALSE(logged()->getUserLoggedPrivateConversation("no-such-conversation"));
    EXPECT_FALSE(later.log->contains("conversations.enable:no-such-conversation"));
}

TEST_F(UserLoggedManagerTest, RolesCompareTheAccountEmailNotThePublicOne) {
    signInAnna();
    struct Case {
        pf::Json value;  // null: not stored
        bool expected;
    };
    const Case cases[] = {
        {nullptr, false},
        {"null", false},
        {"", false},
        {"x@y.z,,anna.rossi@pendrake.demo", true},
        {"anna.rossi@pendrake.demo", true},
        {"x@y.z, anna.rossi@pendrake.demo", false},
        {"Anna.Rossi@pendrake.demo", false},
        {"anna.rossi@pendrake.demo ", false},
        {"anna.rossi@pendrake.demo.it", false},
    };
    for (const auto& c : cases) {
        // Both constants get the same value, so the two roles have to follow the same matching
        // rules.
        if (!c.value.is_null()) storeConstant("ADMIN_EMAILS", c.value);
        if (!c.value.is_null()) storeConstant("SPONSOR_EMAILS", c.value);
        EXPECT_EQ(logged()->isAdmin(), c.expected) << c.value.dump();
        EXPECT_EQ(logged()->isSponsor(), c.expected) << c.value.dump();
    }

    // A member who writes the administrator's address into the public profile is no administrator.
    storeConstant("ADMIN_EMAILS", kCarlaEmail);
    auto details = logged()->getUserLoggedPublicDetails();
    // The public profile now carries Carla's address, which is on the list, but the account still
    // has Anna's, and the account decides.
    details->setEmail(kCarlaEmail);
    logged()->saveUserPublicDetails(details);
    EXPECT_FALSE(logged()->isAdmin());
    MyPendrake::loginManager()->logout({});
    EXPECT_FALSE(logged()->isAdmin());  // nobody signed in
    ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
    // Carla's account email is the listed one, so the role follows whoever is signed in.
    EXPECT_TRUE(logged()->isAdmin());
}

}  // namespace
