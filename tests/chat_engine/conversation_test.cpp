// Two members, each with an engine instance and documents folder, on one
// embedded back end with the chat server functions installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/inprocess_transport.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_image_cache.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "support/test_support.h"

namespace {

using chat::ChatManager;
using chat::ChatUser;

// One event a handler delivered: the code it was observed under and the message held by value, so
// an entry keeps the status it had at that moment. sawStatus relies on this to find an earlier 100
// after the message has moved on to 250.
struct Event {
    std::int64_t code;
    chat::ChatMessage message;
};

// Runs two whole engines against one server. member() builds an engine, open() gives a connected
// handler whose events go into a vector, and tree() and serverWrites() reach the server's database
// directly, so a test can compare four places: handler memory, local store, server tree and the
// other member.
class ChatConversationTest : public chat_testing::BackendFixture {
protected:
    // The base comes first because the server it makes is used by everything below; without a
    // server the ASSERT ends SetUp before any engine is built.
    void SetUp() override {
        BackendFixture::SetUp();
        ASSERT_TRUE(server);
        // The back end installs them once; asking again must not add a second set.
        functions = &server->services().chatFunctions("chat");
        ASSERT_EQ(functions, &server->services().chatFunctions("chat"));
        // The folders are made before member() hands them to the engines as documentsFolder.
        std::filesystem::create_directories(dir.file("alice"));
        std::filesystem::create_directories(dir.file("bob"));
        alice = member("alice", "Alice Liddell");
        bob = member("bob", "Bob Builder");
    }
    // Both engines are let go before the flush and the drain, so that database work and main-loop
    // callbacks left over from the test run while the fixture's server is still there.
    void TearDown() override {
        alice.reset();
        bob.reset();
        server->database().flush();
        pf::MainRunLoop::drain();
    }

    // Builds an engine with its own database client signed in as uid. A second call with the same
    // uid gives a new engine on the same documents folder, which is how a test restarts a member
    // with the messages stored before. A storageAuth replaces only the sign-in used for storage;
    // the database stays signed in as uid.
    std::shared_ptr<ChatManager> member(const std::string& uid, const std::string& name,
                                        std::shared_ptr<cloud::Auth> storageAuth = {}) {
        auto db = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *db, uid);
        ChatManager::Services services;
        services.database = db;
        services.storage =
            cloud::Storage::open(backend::inProcessStorage(server), storageAuth ? storageAuth : signedInAs(uid));
        services.documentsFolder = dir.file(uid);
        auto manager = std::make_shared<ChatManager>(chat::ChatInfo{}, services);
        // EXPECT and not ASSERT, since gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(manager->startWithUser(ChatUser(uid, name)));
        return manager;
    }

    // Observers are attached before connect(), so events raised while connecting are recorded too.
    // They hold the vector by reference, so it has to live as long as the handler can still
    // deliver. The handler is returned even if the wait times out; the failure is then recorded by
    // the EXPECT.
    std::shared_ptr<chat::ChatConversationHandler> open(ChatManager& m, const std::string& with,
                                                        std::vector<Event>& events) {
        auto h = m.getConversationHandlerForRecipient(ChatUser(with, with));
        // The two codes the tests compare with kMessageAdded (0) and kMessageChanged (2). The code
        // is captured by value because the loop variable is gone when an event arrives.
        for (std::int64_t code : {0, 2}) {
            h->events().observeEvent(code, [&events, code](const chat::ChatMessage& msg) {
                events.push_back({code, msg});
            });
        }
        h->connect();
        // Both conditions are needed: the stored messages have landed, and the handler is
        // observing the server.
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return !h->isRestoring() && h->isConnected(); }));
        return h;
    }
    // A message from Bob as Alice's store keeps it.
    static chat::ChatMessage storedFromBob(const std::string& id, double seconds) {
        // The date is in seconds, as the engine keeps it, while the server's timestamp is in
        // milliseconds: a message stored with 1044 matches a node with timestamp 1044000.
        chat::ChatMessage m;
        m.messageId = id;
        m.storedConversationId = "bob";
        m.recipient = "alice";
        m.sender = "bob";
        m.text = "text " + id;
        m.mtype = "text";
        m.channel_type = "direct";
        m.status = 100;
        m.date = seconds;
        return m;
    }
    // Writes a node of Alice's conversation with Bob on the server, as the chat functions would.
    void serverWrites(const std::string& id, const pf::Json& value) {
        // Writes on the server itself and not through a member's client. setValue replaces the
        // whole node, so the value must carry all its keys, also when only the status is meant to
        // change.
        server->database().setValue(*backend::db::Path::parse("apps/chat/users/alice/messages/bob/" + id), value);
        server->database().flush();
    }

    // Reads the server's own copy, past the members' clients; a path with nothing under it gives
    // null, which tests use to show that nothing was written.
    pf::Json tree(const std::string& path) { return server->database().value(*backend::db::Path::parse(path)); }

    // Code, status and id must match in the same event. The position is not looked at, so this
    // shows that a state was passed through, not in which order.
    bool sawStatus(const std::vector<Event>& events, std::int64_t code, int status, const std::string& id) {
        for (const auto& e : events)
            if (e.code == code && e.message.status == status && e.message.messageId == id) return true;
        return false;
    }

    // Not owned: points at the object the server's services returned.
    backend::ChatFunctions* functions = nullptr;
    std::shared_ptr<ChatManager> alice, bob;
};

// Follows one message through its states: 0 when added, 100 once written, 250 when Bob's engine
// has received it, and 300 when Bob's conversation summary stops being new.
TEST_F(ChatConversationTest, AliceSendsBobReceivesAndDeliveryStatesFlowBack) {
    std::vector<Event> aliceEvents, bobEvents;
    auto toBob = open(*alice, "bob", aliceEvents);
    auto toAlice = open(*bob, "alice", bobEvents);

    // Two layers: the outer optional says whether the callback has run, the inner one whether it
    // reported an error.
    std::optional<pf::OptError> sent;
    toBob->sendTextMessage("hi", [&](const chat::ChatMessage&, const pf::OptError& e) { sent = e; });
    // Checked without running the main loop: the added event is delivered before sendTextMessage
    // returns.
    ASSERT_FALSE(aliceEvents.empty());
    EXPECT_EQ(aliceEvents[0].code, chat::kMessageAdded);
    EXPECT_EQ(aliceEvents[0].message.status, 0);
    // Copied, because aliceEvents grows during the waits below and references into it may then
    // dangle.
    std::string id = *aliceEvents[0].message.messageId;

    // Waits for the last state of this phase; the earlier 100 is then looked up among the recorded
    // events, as it may have passed between two checks of the condition.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return sawStatus(aliceEvents, chat::kMessageChanged, 250, id); }));
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(sawStatus(aliceEvents, chat::kMessageChanged, 100, id));
    EXPECT_EQ(toBob->findMessageInMemoryById(id)->status, 250);

    // Exactly the keys the engine wrote plus the server's three.
    pf::Json own = tree("apps/chat/users/alice/messages/bob/" + id);
    std::set<std::string> keys;
    // Collected into a set, so the comparison does not depend on key order, yet a key too many
    // fails it just as a missing one does.
    for (auto& [k, v] : own.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"channel_type", "language", "recipient", "recipient_fullname", "sender",
                                           "sender_fullname", "status", "text", "timestamp", "type"}));
    EXPECT_EQ(own["sender"], "alice");
    EXPECT_EQ(own["recipient"], "bob");

    ASSERT_EQ(toAlice->messages().size(), 1u);
    EXPECT_EQ(toAlice->messages()[0].text, "hi");
    // The two copies carry different states: Bob's own copy stands at 200 while Alice's has
    // reached 250.
    EXPECT_EQ(tree("apps/chat/users/bob/messages/alice/" + id)["status"], 200);
    // The sent message's date is the server's time, as on Bob's copy.
    EXPECT_DOUBLE_EQ(toBob->findMessageInMemoryById(id)->date, toAlice->messages()[0].date);

    // Summaries for both members; only Bob's is new.
    EXPECT_EQ(tree("apps/chat/users/alice/conversations/bob")["is_new"], false);
    EXPECT_EQ(tree("apps/chat/users/bob/conversations/alice")["is_new"], true);
    EXPECT_EQ(tree("apps/chat/users/bob/conversations/alice")["status"], 2);

    // Without this wait the store could still answer with a status from before its pending writes.
    alice->chatDB()->waitForWrites();
    bob->chatDB()->waitForWrites();
    EXPECT_EQ(alice->chatDB()->getMessageById(id)->status, 250);
    EXPECT_TRUE(bob->chatDB()->getMessageById(id));

    // Bob opens the conversation: the sender's copy turns seen.
    server->database().updateChildValues(*backend::db::Path::parse("apps/chat/users/bob/conversations/alice"),
                                         {{"is_new", false}});
    // The 300 is a follow-up write made on the server, so the flush has to finish before the tree
    // is read; the main loop plays no part here.
    server->database().flush();
    EXPECT_EQ(tree("apps/chat/users/alice/messages/bob/" + id)["status"], 300);
}

TEST_F(ChatConversationTest, NobodySendsInAnotherMembersName) {
    // Bob writes into his own branch a message claiming to come from Alice.
    auto db = cloud::Database::open(backend::inProcessDatabase(server));
    // A separate client signed in as Bob, so the write goes around his engine, which would fill in
    // the sender itself.
    backend::signInDatabase(*server, *db, "bob");
    bool done = false;
    db->reference()
        .child("apps/chat/users/bob/messages/carol/forged")
        .setValue({{"text", "x"}, {"type", "text"}, {"sender", "alice"}, {"timestamp", 1}, {"status", 200}},
                  [&](const pf::OptError&, const cloud::DatabaseReference&) { done = true; });
    // Waits only for the write to complete and ignores whether it was refused. What counts is the
    // tree afterwards: no copy for Carol and no receipt for Alice.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    server->database().flush();
    EXPECT_TRUE(tree("apps/chat/users/carol").is_null());
    // A delivery receipt for a message the sender never sent creates nothing.
    EXPECT_TRUE(tree("apps/chat/users/alice").is_null());
}

TEST_F(ChatConversationTest, RestartedMemberRestoresFortyAndReceivesOnlyNewer) {
    std::vector<Event> aliceEvents, bobEvents;
    auto toBob = open(*alice, "bob", aliceEvents);
    {
        // Held only within this block, so the test no longer keeps Bob's handler alive when his
        // engine is released below.
        auto toAlice = open(*bob, "alice", bobEvents);
        for (int i = 0; i < 45; ++i) toBob->sendTextMessage("m" + std::to_string(i));
        // Counts messages in Bob's handler, so all 45 have come through his engine before it is
        // stopped. The longer limit allows for that many round trips.
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return toAlice->messages().size() == 45; }, pf::Millis(20000)));
        server->database().flush();
        pf::MainRunLoop::drain();
    }
    bob.reset();
    // Bob has no engine now, so this message waits on the server and is missing from his store.
    toBob->sendTextMessage("while away");
    server->database().flush();
    pf::MainRunLoop::drain();

    // Same uid, so the same documents folder and the messages kept there.
    bob = member("bob", "Bob Builder");
    bobEvents.clear();
    // Does not use open(), because the restored messages must be looked at before connecting
    // brings in newer ones. Getting the handler is enough to start the restore.
    auto h = bob->getConversationHandlerForRecipient(ChatUser("alice", "Alice"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !h->isRestoring(); }));
    // Of m0 to m44 the newest forty come back, m5 to m44; the message sent meanwhile makes 41
    // after connect().
    ASSERT_EQ(h->messages().size(), 40u);
    double newestRestored = h->messages().back().date;
    EXPECT_EQ(h->messages().back().text, "m44");
    // Observed only after the restore, so bobEvents holds what connecting delivers and none of the
    // restored messages.
    h->events().observeEvent(0, [&](const chat::ChatMessage& m) { bobEvents.push_back({0, m}); });
    h->connect();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->messages().size() == 41; }));
    EXPECT_EQ(h->messages().back().text, "while away");
    // Equal dates are allowed, because observing starts at the newest restored message and so may
    // include that date itself.
    for (const auto& e : bobEvents) EXPECT_GE(e.message.date, newestRestored) << *e.message.text;
}

TEST_F(ChatConversationTest, UnsentMessageWithADeviceDateDoesNotHideNewerOnes) {
    // Left at "sending" by an earlier run, dated by a clock a day ahead.
    chat::ChatMessage stale;
    stale.messageId = "stale";
    stale.storedConversationId = "bob";
    stale.recipient = "bob";
    stale.sender = "alice";
    stale.text = "never sent";
    stale.mtype = "text";
    stale.channel_type = "direct";
    // One day ahead, in seconds. If observing started from this date, the message Bob sends now
    // would lie before the start and would not arrive.
    stale.date = pf::now().secondsSince1970() + 86400;
    alice->chatDB()->insertMessageIfNotExists(stale);
    std::vector<Event> aliceEvents, bobEvents;
    auto toBob = open(*alice, "bob", aliceEvents);
    // Opening the conversation turns the leftover into a failed message instead of leaving it as
    // sending.
    EXPECT_EQ(toBob->findMessageInMemoryById("stale")->status, -100);
    auto toAlice = open(*bob, "alice", bobEvents);
    toAlice->sendTextMessage("are you there?");
    // Two messages: the failed leftover and the one from Bob.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return toBob->messages().size() == 2; }));
}

// Alice's own messages as her store kept them when the app stopped, and their copies on the server
// (stamped by the chat functions): the server's copy tells what became of each.
TEST_F(ChatConversationTest, OwnMessageWhoseServerCopyArrivesTakesTheServersState) {
    // One conversation per case: the status in Alice's store, the one on the server, and the one
    // that both her handler and her store must end with.
    struct Case {
        const char* with;
        std::int32_t stored;
        int onServer;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"carol", chat::status::kSending, 100, 100},  // cut off while sending, but written: sent
        {"dave", chat::status::kUploading, 100, 100},
        {"erin", chat::status::kSending, 300, 300},   // and seen meanwhile
        {"fred", chat::status::kSent, 250, 250},      // received while the app was stopped
    };
    // A minute back, in seconds; the server node gets the same moment times 1000, so both copies
    // agree on the date.
    double date = pf::now().secondsSince1970() - 60;
    // All stores and server nodes are filled before the first handler opens, so each handler
    // restores the old status first and meets the server's copy when it connects.
    for (const auto& c : cases) {
        chat::ChatMessage m;
        m.messageId = std::string("m-") + c.with;
        m.storedConversationId = c.with;
        m.recipient = c.with;
        m.sender = "alice";
        m.text = "to " + std::string(c.with);
        m.mtype = "text";
        m.channel_type = "direct";
        m.status = c.stored;
        m.date = date;
        alice->chatDB()->insertMessageIfNotExists(m);
        server->database().setValue(
            *backend::db::Path::parse("apps/chat/users/alice/messages/" + std::string(c.with) + "/" + *m.messageId),
            {{"text", *m.text}, {"type", "text"}, {"channel_type", "direct"}, {"sender", "alice"},
             {"recipient", c.with}, {"status", c.onServer}, {"timestamp", std::int64_t(date * 1000)}});
    }
    server->database().flush();
    std::vector<Event> events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.with);
        std::string id = std::string("m-") + c.with;
        auto h = open(*alice, c.with, events);
        // open() returns once connected, but the server's copy may arrive later, so the status is
        // waited for.
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return h->findMessageInMemoryById(id)->status == c.expected; }))
            << h->findMessageInMemoryById(id)->status;
        // The new status must also reach the store, or the next start would restore the old one.
        alice->chatDB()->waitForWrites();
        EXPECT_EQ(alice->chatDB()->getMessageById(id)->status, c.expected);
    }
}

TEST_F(ChatConversationTest, RefusedWriteFailsTheMessage) {
    // One kind of access stays open to signed-in members, so open() can still connect; the other
    // is denied, so the send is refused.
    server->database().setRule("apps/chat/users/alice/messages/carol", backend::Access::SignedIn,
                               backend::Access::Denied);
    std::vector<Event> events;
    auto toCarol = open(*alice, "carol", events);
    std::optional<pf::OptError> result;
    // The status is checked inside the callback: the message handed to it has already been marked
    // as failed.
    toCarol->sendTextMessage("hello", [&](const chat::ChatMessage& m, const pf::OptError& e) {
        result = e;
        EXPECT_EQ(m.status, -100);
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // The first event is the added message. It stays in memory and in the store with -100 instead
    // of being removed, as the checks below show.
    std::string id = *events[0].message.messageId;
    EXPECT_EQ(toCarol->findMessageInMemoryById(id)->status, -100);
    EXPECT_TRUE(sawStatus(events, chat::kMessageChanged, -100, id));
    alice->chatDB()->waitForWrites();
    EXPECT_EQ(alice->chatDB()->getMessageById(id)->status, -100);
}

}  // namespace

// A picture message goes through more states than a text: 5 when it is added with its file already
// on disk, 0 once the upload has given way to sending, then 100 when written.
TEST_F(ChatConversationTest, PictureIsStoredLocallyUploadedAndSent) {
    std::vector<Event> aliceEvents, bobEvents;
    auto toBob = open(*alice, "bob", aliceEvents);
    auto toAlice = open(*bob, "alice", bobEvents);
    auto picture = pf::image::solid(40, 30, 200, 10, 10);
    std::optional<pf::OptError> result;
    double lastProgress = 0;
    toBob->sendImageMessage(
        picture, pf::Json{{"caption", "red"}},
        [&](const chat::ChatMessage&, const pf::OptError& e) { result = e; }, [&](double f) { lastProgress = f; });

    ASSERT_FALSE(aliceEvents.empty());
    // Refers into aliceEvents, so it is used only before the main loop runs again; later events
    // may move the vector's contents. The id is copied for use afterwards.
    const auto& local = aliceEvents[0].message;
    EXPECT_EQ(aliceEvents[0].code, chat::kMessageAdded);
    EXPECT_EQ(local.status, 5);
    EXPECT_EQ(local.mtype, "image");
    EXPECT_EQ(local.metadata->width, 40);
    EXPECT_EQ(local.metadata->height, 30);
    std::string id = *local.messageId;
    // The file is there as soon as the call returns, before the upload has been waited for.
    EXPECT_TRUE(std::filesystem::exists(*toBob->mediaFolderPath() + "/" + id + ".png"));
    EXPECT_TRUE(local.imageExistsInMediaFolder(dir.file("alice")));

    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_FALSE(*result);
    EXPECT_DOUBLE_EQ(lastProgress, 1.0);
    EXPECT_TRUE(sawStatus(aliceEvents, chat::kMessageChanged, 0, id));
    EXPECT_TRUE(sawStatus(aliceEvents, chat::kMessageChanged, 100, id));

    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !toAlice->messages().empty(); }));
    const auto& received = toAlice->messages()[0];
    ASSERT_TRUE(received.metadata && received.metadata->src);
    std::string url = *received.metadata->src;
    // The slash in the object's path is percent-encoded in the address, so it is searched for as
    // %2F.
    EXPECT_NE(url.find("images%2F"), std::string::npos) << url;
    EXPECT_EQ(received.metadata->width, 40);
    EXPECT_EQ(received.text, "Image: " + url);
    EXPECT_EQ(received.attributes, (pf::Json{{"caption", "red"}}));
    alice->chatDB()->waitForWrites();
    auto stored = alice->chatDB()->getMessageById(id);
    ASSERT_TRUE(stored);
    // The store must hold the uploaded picture's address too, not only the copy sent to Bob.
    EXPECT_EQ(stored->metadata->src, url);
}

// Only storage gets a client that is not signed in; the database still knows Alice, so the
// conversation connects and the failure comes from the upload alone.
TEST_F(ChatConversationTest, FailedPictureUploadFailsTheMessageAndKeepsItsFile) {
    // Storage refuses members that are not signed in.
    alice = member("alice", "Alice Liddell", cloud::Auth::open(backend::inProcessAuth(server)));
    std::vector<Event> events;
    auto toBob = open(*alice, "bob", events);
    std::optional<pf::OptError> result;
    chat::ChatMessage reported;
    toBob->sendImageMessage(pf::image::solid(8, 8, 0, 0, 0), std::nullopt,
                            [&](const chat::ChatMessage& m, const pf::OptError& e) {
                                reported = m;
                                result = e;
                            });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_EQ(reported.status, -100);
    std::string id = *events[0].message.messageId;
    EXPECT_EQ(toBob->findMessageInMemoryById(id)->status, -100);
    alice->chatDB()->waitForWrites();
    EXPECT_EQ(alice->chatDB()->getMessageById(id)->status, -100);
    // The picture outlives the failure, so the failed message can still show it.
    EXPECT_TRUE(std::filesystem::exists(*toBob->mediaFolderPath() + "/" + id + ".png"));
    // Flushed first, so a message write still under way would show up in the tree.
    server->database().flush();
    EXPECT_TRUE(tree("apps/chat/users/alice/messages/bob/" + id).is_null());
}

namespace {

TEST_F(ChatConversationTest, PictureTravelsFromAlicesPickToBobsMediaFolder) {
    std::vector<Event> aliceEvents, bobEvents;
    auto toBob = open(*alice, "bob", aliceEvents);
    auto toAlice = open(*bob, "alice", bobEvents);
    // The picked photo as the picker hands it over: JPEG bytes, decoded upright.
    auto picked = pf::image::decode(*pf::image::encodeJPEG(pf::image::solid(64, 48, 0, 0, 220)));
    ASSERT_TRUE(picked);
    std::optional<pf::OptError> sent;
    toBob->sendImageMessage(*picked, std::nullopt, [&](const chat::ChatMessage&, const pf::OptError& e) { sent = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return sent.has_value(); }, pf::Millis(20000)));
    ASSERT_FALSE(*sent);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !toAlice->messages().empty(); }));
    // A copy, since the handler's list may change while the main loop runs.
    chat::ChatMessage received = toAlice->messages()[0];
    ASSERT_TRUE(received.typeImage());
    // Receiving the message does not fetch its picture; the file appears only after downloadImage.
    EXPECT_FALSE(received.imageExistsInMediaFolder(dir.file("bob")));

    // The table asks twice for the same picture while it downloads: one
    // download, one completion for each row that asked.
    auto downloader = toAlice->imageDownloader();
    std::vector<std::pair<chat::ChatIndexPath, bool>> done;
    // Notes the row and whether a picture 64 wide came with it. An error makes the test fail in
    // the callback itself.
    auto record = [&](const chat::ChatIndexPath& at, const std::optional<pf::image::Image>& image,
                      const pf::OptError& error) {
        EXPECT_FALSE(error);
        done.push_back({at, image && image->width() == 64});
    };
    downloader->downloadImage(received, {0, 3}, record);
    EXPECT_TRUE(downloader->isDownloading(*received.messageId));
    // The second request is made before the main loop runs, so it finds the first download still
    // under way and joins it.
    downloader->downloadImage(received, {0, 7}, record);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done.size() == 2; }, pf::Millis(20000)));
    // runUntil stops at the second completion; this extra time lets a surplus third one show
    // itself.
    pf::MainRunLoop::runFor(pf::Millis(50));
    ASSERT_EQ(done.size(), 2u);
    // Completions come in the order of the requests, each with the index path of the row that
    // asked.
    EXPECT_EQ(done[0], std::make_pair(chat::ChatIndexPath{0, 3}, true));
    EXPECT_EQ(done[1], std::make_pair(chat::ChatIndexPath{0, 7}, true));
    EXPECT_FALSE(downloader->isDownloading(*received.messageId));
    auto path = received.imagePathFromMediaFolder(dir.file("bob"));
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).filename(), *received.messageId + ".png");
    // Decoding the saved file shows that a whole picture was written, not merely that a file
    // exists.
    auto file = pf::readWholeFile(*path);
    ASSERT_TRUE(file);
    auto onDisk = pf::image::decode(pf::image::Bytes(file->begin(), file->end()));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->width(), 64);

    // Finished: asking again downloads again.
    downloader->downloadImage(received, {1, 0}, record);
    // The file is already in the media folder at this point, so a true here shows that the
    // downloader does not answer from it.
    EXPECT_TRUE(downloader->isDownloading(*received.messageId));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done.size() == 3; }, pf::Millis(20000)));
}

// A picture refused once (it is no picture) is refused again at once, with no second download, as every
// row set up again asks for it; a failed transfer is tried again.
TEST_F(ChatConversationTest, PictureDownloadsThatCannotWorkCompleteOnceWithAnError) {
    // Not connected: the test needs only the handler's downloader.
    auto handler = bob->getConversationHandlerForRecipient(ChatUser("alice", "alice"));
    auto& storage = server->services().storage();
    // Stored as image/png although the bytes are no picture, so the transfer succeeds and it is
    // the decoding that fails.
    auto page = storage.putObject(storage.defaultBucket(), "images/page.png", {'<', 'p', '>'}, "image/png");
    ASSERT_TRUE(page);
    // downloadedAgain is what isDownloading must answer right after the second request: false for
    // a refusal that is remembered or known at once, true for a transfer that is tried anew.
    struct Case {
        const char* name;
        std::optional<std::string> address;
        bool downloadedAgain;
    } cases[] = {
        {"no address", std::nullopt, false},
        {"not a picture", server->services().downloadUrl(*page), false},
        {"missing", server->services().baseUrl() + "/v0/b/none/o/x.png?alt=media", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        chat::ChatMessage m;
        // Each case gets its own id, m0 to m2, since the downloader is asked about downloads by
        // message id and one case must not answer for another.
        m.messageId = "m" + std::to_string(n++);
        m.storedConversationId = "alice";
        m.mtype = "image";
        m.metadata->src = c.address;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Fresh for each attempt and captured by reference, so the callback has to run before
            // the attempt ends; the waits below see to that.
            int calls = 0;
            pf::OptError error;
            handler->imageDownloader()->downloadImage(
                m, {0, 1},
                [&](const chat::ChatIndexPath&, const std::optional<pf::image::Image>& image, const pf::OptError& e) {
                    ++calls;
                    error = e;
                    EXPECT_FALSE(image);
                });
            // Only the second attempt is checked, because the difference between the cases lies in
            // what the first one left behind.
            if (attempt == 1)
                EXPECT_EQ(handler->imageDownloader()->isDownloading(*m.messageId), c.downloadedAgain) << c.name;
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return calls > 0; }, pf::Millis(20000))) << c.name;
            // Gives a second completion time to arrive, so that the count of exactly one means
            // something.
            pf::MainRunLoop::runFor(pf::Millis(30));
            EXPECT_EQ(calls, 1) << c.name;
            EXPECT_TRUE(error) << c.name;
            EXPECT_FALSE(handler->imageDownloader()->isDownloading(*m.messageId)) << c.name;
            EXPECT_FALSE(m.imageExistsInMediaFolder(dir.file("bob"))) << c.name;
        }
    }
}

// Two handlers observe the same conversation through the same engine. Disposing the old one must
// take away only its own observers, or the newer one would go quiet.
TEST_F(ChatConversationTest, DisposingAnOldHandlerLeavesANewerOneOfTheSameConversationReceiving) {
    std::vector<Event> oldEvents, newEvents, bobEvents;
    auto old = open(*alice, "bob", oldEvents);
    // The engine was restarted while a screen still held the old handler.
    alice->removeConversationHandler("bob");
    auto newer = open(*alice, "bob", newEvents);
    // After the removal the manager builds a new handler instead of handing back the old one.
    ASSERT_NE(old, newer);
    old.reset();  // the old screen goes: its handler disposes
    ASSERT_TRUE(newer->isConnected());

    auto toAlice = open(*bob, "alice", bobEvents);
    // isConnected alone does not prove that messages still arrive, so one is sent through.
    toAlice->sendTextMessage("still there?");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newer->messages().size() == 1; }));
    EXPECT_EQ(newer->messages()[0].text, "still there?");
    ASSERT_FALSE(newEvents.empty());
    EXPECT_EQ(newEvents.back().code, chat::kMessageAdded);
}

TEST_F(ChatConversationTest, AMessageLookedUpStaysThatMessageWhenAnOlderOneArrives) {
    for (double seconds : {100.0, 200.0, 300.0})
        alice->chatDB()->insertMessageIfNotExists(storedFromBob("m" + std::to_string(int(seconds)), seconds));
    std::vector<Event> events;
    auto h = open(*alice, "bob", events);
    ASSERT_EQ(h->messages().size(), 3u);
    // The held message must not depend on its place in the list: m200 moves from index 1 to 2 when
    // the older one goes in.
    auto held = h->findMessageInMemoryById("m200");
    ASSERT_TRUE(held);

    // An older message that the handler did not have arrives through a change of its status:
    // it goes in before the one held.
    pf::Json older{{"type", "text"}, {"text", "late"}, {"sender", "bob"}, {"timestamp", 150000},
                   {"status", 100}, {"channel_type", "direct"}};
    // Timestamp 150000 is 150 seconds, before the newest stored message at 300, so this first
    // write alone lies outside what the handler observes from there. The second write, with status
    // 250, reaches it as a change.
    serverWrites("m150", older);
    older["status"] = 250;
    serverWrites("m150", older);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->messages().size() == 4; }));
    EXPECT_EQ(h->messages()[1].messageId, "m150");
    EXPECT_EQ(held->messageId, "m200");
    EXPECT_EQ(held->text, "text m200");
}

TEST_F(ChatConversationTest, StoreReadsRunOffTheMainThreadAndLandInOrder) {
    // Every read that makes its caller wait, and whether that caller is the main thread.
    int mainThreadWaits = 0;
    // Only calls on the main thread touch the counter, so a plain int is enough.
    alice->chatDB()->onWaitingRead = [&] {
        if (pf::isMainThread()) ++mainThreadWaits;
    };
    // s0 to s44 are dated 1000 to 1044 seconds. The newest forty, s5 to s44, are restored, so
    // "early" at 10 stays in the store alone.
    for (int i = 0; i < 45; ++i) alice->chatDB()->insertMessageIfNotExists(storedFromBob("s" + std::to_string(i), 1000 + i));
    alice->chatDB()->insertMessageIfNotExists(storedFromBob("early", 10));  // stored, not among the 40 restored

    std::vector<Event> events;
    // Set up by hand, because open() would run the main loop until connected and the state before
    // that is what is checked first.
    auto h = alice->getConversationHandlerForRecipient(ChatUser("bob", "Bob"));
    h->events().observeEvent(chat::kMessageAdded, [&](const chat::ChatMessage& m) { events.push_back({0, m}); });
    h->events().observeEvent(chat::kMessageChanged, [&](const chat::ChatMessage& m) { events.push_back({2, m}); });
    h->connect();  // waits for the restore: observing starts at its newest message
    EXPECT_TRUE(h->isRestoring());
    EXPECT_FALSE(h->isConnected());
    EXPECT_TRUE(h->messages().empty());
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return h->isConnected(); }));
    ASSERT_EQ(h->messages().size(), 40u);
    EXPECT_EQ(h->messages().front().messageId, "s5");
    EXPECT_EQ(h->messages().back().messageId, "s44");
    // Each restored message raises its own added event, oldest first.
    ASSERT_EQ(events.size(), 40u);
    EXPECT_EQ(events.front().message.messageId, "s5");

    // Two changes in a row: the first about a message only the store holds (asked off the main
    // thread), the second about one in memory; they land in the order they came.
    events.clear();
    pf::Json early{{"type", "text"}, {"text", "text early"}, {"sender", "bob"}, {"timestamp", 10000},
                   {"status", 100}, {"channel_type", "direct"}};
    // Dated 10 seconds, long before the start of observing at 1044, whereas s44 lies exactly on
    // that start and is picked up as new.
    serverWrites("early", early);
    pf::MainRunLoop::drain();
    pf::Json s44{{"type", "text"}, {"text", "text s44"}, {"sender", "bob"}, {"timestamp", 1044000},
                 {"status", 100}, {"channel_type", "direct"}};
    serverWrites("s44", s44);
    // s44 is new to the tree: Alice's handler marks it delivered before the changes below.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return tree("apps/chat/users/alice/messages/bob/s44")["status"] == 200; }));
    server->database().flush();
    pf::MainRunLoop::drain();
    // Drops the events of s44 being marked delivered, so only the two changes to 250 are left to
    // count.
    events.clear();
    early["status"] = 250;
    s44["status"] = 250;
    // Both writes are made before a single flush, unlike with serverWrites, so the second change
    // can arrive while the first still waits for the store.
    server->database().setValue(*backend::db::Path::parse("apps/chat/users/alice/messages/bob/early"), early);
    server->database().setValue(*backend::db::Path::parse("apps/chat/users/alice/messages/bob/s44"), s44);
    server->database().flush();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] {
        int changed = 0;
        for (const auto& e : events) changed += e.code == chat::kMessageChanged && e.message.status == 250;
        return changed == 2;
    }));
    std::vector<std::string> order;
    for (const auto& e : events)
        if (e.code == chat::kMessageChanged && e.message.status == 250) order.push_back(*e.message.messageId);
    // Applying the change to s44 at once, because it is in memory, would give the opposite order.
    EXPECT_EQ(order, (std::vector<std::string>{"early", "s44"}));
    EXPECT_EQ(h->messages().size(), 40u);  // the stored one is changed, not added
    EXPECT_EQ(mainThreadWaits, 0);

    // A handler gone before its stored messages arrive gets nothing, and nothing breaks.
    alice->removeConversationHandler("bob");
    // Only a weak pointer is kept, so after the removal nothing in the test holds the handler.
    // That it has expired shows that the read under way does not keep it alive either.
    std::weak_ptr<chat::ChatConversationHandler> gone = alice->getConversationHandlerForRecipient(ChatUser("bob", "Bob"));
    alice->removeConversationHandler("bob");
    EXPECT_TRUE(gone.expired());
    // Time for the stored messages to come back to a handler that is gone.
    pf::MainRunLoop::runFor(pf::Millis(50));
    // The hook refers to a counter local to this test, while Alice's engine lives on until
    // TearDown, so it is taken off here.
    alice->chatDB()->onWaitingRead = nullptr;
}

TEST_F(ChatConversationTest, ThePictureFlowCachesThePictureForItsBubble) {
    std::vector<Event> events;
    auto toBob = open(*alice, "bob", events);
    // Twice as wide as high, so the fitted picture fills the box in width and half of it in
    // height, which shows that the proportions are kept.
    toBob->sendImageMessage(pf::image::solid(800, 400, 0, 200, 0), std::nullopt, {});
    ASSERT_FALSE(events.empty());
    std::string id = events[0].message.messageId.value_or("");
    // Read without running the main loop, so the picture is cached by the time sendImageMessage
    // returns. The cache is shared by all engines in the process; the key combines the member's
    // folder with the message id.
    auto cached = chat::ChatImageCache::getSharedInstance()->getImage(
        chat::ChatConversationHandler::pictureCacheKey(dir.file("alice"), id));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->image.width(), chat::ChatConversationHandler::kCachedPictureBox);
    EXPECT_EQ(cached->image.height(), chat::ChatConversationHandler::kCachedPictureBox / 2);
}

}  // namespace
