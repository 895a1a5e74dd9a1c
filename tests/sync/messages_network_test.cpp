// The messages node client between two members' devices on the embedded back end.
#include <gtest/gtest.h>

#include <set>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace sync_testing;
using namespace MyHV_Events;

const pf::Error kMessagesCode0 = MyHV_Utils::createGenericErrorWithCode(0);

std::shared_ptr<MyHV_Message> textMessage(const std::string& conversationId, const std::string& sender,
                                          const std::string& text, const std::vector<std::string>& recipients) {
    auto message = std::make_shared<MyHV_Message>();
    auto details = message->details();
    details->setConversationId(conversationId);
    details->setConversation_type("1_V_1");
    details->setMessage_type("TEXT");
    details->setSenderId(sender);
    details->setText(text);
    details->setTimestamp_creation(MyHV_Utils::getCurrentTimestampNumber());
    for (const auto& id : recipients) {
        auto recipient = std::make_shared<MyHV_Message_Recipient>();
        recipient->setUserId(id);
        recipient->setStatus("PENDING");
        message->recipients()->insertUpdateRecipient(recipient);
    }
    return message;
}

// A message as another member's app leaves it on the server.
pf::Json serverMessage(const std::string& id, const std::string& conversationId, std::int64_t created,
                       const std::string& sender = "bob") {
    return {{"details",
             {{"messageId", id}, {"conversationId", conversationId}, {"conversation_type", "1_V_1"},
              {"message_type", "TEXT"}, {"senderId", sender}, {"text", "hi " + id}, {"timestamp_creation", created}}},
            {"media", {{"file_type", "TEXT"}}}};
}

struct PageReply {
    std::mutex mutex;
    bool done = false;
    std::optional<std::vector<std::shared_ptr<MyHV_Message>>> page;
    pf::OptError error;
    MyHV_Messages_NetworkManager::ListCompletion block() {
        return [this](std::optional<std::vector<std::shared_ptr<MyHV_Message>>> p, pf::OptError e) {
            std::lock_guard lock(mutex);
            page = std::move(p);
            error = std::move(e);
            done = true;
            pf::mainQueue().async([] {});
        };
    }
    bool wait() {
        return pf::MainRunLoop::runUntil([this] {
            std::lock_guard lock(mutex);
            return done;
        });
    }
    std::set<std::int64_t> times() {
        std::set<std::int64_t> out;
        if (page) {
            for (const auto& m : *page) out.insert(MyHV_Json::int64(m->details()->timestamp_creation()));
        }
        return out;
    }
};

class MessagesNetworkTest : public TwoMembersFixture {
protected:
    std::shared_ptr<MyHV_Messages_NetworkManager> messages(MemberDevice& device) {
        return device.network->messagesNetworkManager();
    }
    std::shared_ptr<MyHV_Message> stored(MemberDevice& device, const std::string& id) {
        return device.db->messagesDBManager()->getMessageById(id);
    }
    void storeConversation(MemberDevice& device, const std::string& id, const std::string& type) {
        device.db->conversationsDBManager()->insertUpdateConversation(
            id, {{"details", {{"conversationId", id}, {"conversation_type", type}}}});
    }
    void storeMembership(MemberDevice& device, const std::string& id, std::int64_t joined, std::int64_t lastRead) {
        device.db->usersPrivateDBManager()->insertUpdateUserPrivateConversation(
            device.userId, id,
            {{"conversationId", id}, {"status", "OPEN"}, {"timestamp_joined", joined},
             {"last_message_read_timestamp", lastRead}, {"timestamp_update", 1}});
    }
    // The server's message of that time (the tests' ids), as the device stored it.
    void storeMessage(MemberDevice& device, const std::string& conversationId, std::int64_t created,
                      const std::string& sender) {
        const std::string id = conversationId + "_t" + std::to_string(created);
        device.db->messagesDBManager()->insertUpdateMessage_withDictionary(
            id, serverMessage(id, conversationId, created, sender));
        // As the messages manager stores one the server has: the device's own sent, another's received.
        device.db->messagesDBManager()->insertUpdateMessage_withNewStatus(
            id, sender == device.userId ? MyHV_Message::kStatusSent : MyHV_Message::kStatusReceived);
    }
    // A recipient's status on the device's stored message ("<none>" before the message or its entry).
    std::string statusOn(MemberDevice& device, const std::string& messageId, const std::string& userId) {
        auto message = stored(device, messageId);
        auto entry = message ? message->recipients()->getUserById(userId) : nullptr;
        return entry ? MyHV_Json::text(entry->status()) : std::string("<none>");
    }
    // The most bytes one of the device's open listens of that location holds of what the server has there now.
    std::size_t largestListenOf(MemberDevice& device, const std::string& location) {
        std::size_t most = 0;
        const auto node = backend->database().node(path(location));
        for (const auto& q : device.transport->openQueries("/" + location))
            most = std::max(most, backend::dbQueryView(node, q).dump().size());
        return most;
    }
    // Times of the conversation's messages handed to the messages manager.
    std::set<std::int64_t> received(MemberDevice& device, const std::string& conversationId) {
        std::set<std::int64_t> out;
        const std::string prefix = "saveMessage:" + conversationId + "_t";
        for (const auto& call : device.managers->calls()) {
            if (call.rfind(prefix, 0) == 0) out.insert(std::stoll(call.substr(prefix.size())));
        }
        return out;
    }

    EventRecorder events{{MyHV_EVENT_MESSAGE_ADDED, MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS}};
};

TEST_F(MessagesNetworkTest, AMessageSentByOneMemberReachesTheOtherWithItsStatusAndRecipients) {
    messages(*alice)->synchConversation("c1");
    messages(*bob)->synchConversation("c1");
    settle();

    auto message = textMessage("c1", "bob", "Ciao Alice", {"alice"});
    message->details()->setTimestamp_creation(1234);  // a device clock far behind
    Reply<MyHV_Message> reply;
    messages(*bob)->sendMessage(message, reply.block());
    const std::string id = MyHV_Json::text(message->details()->messageId());
    ASSERT_FALSE(id.empty());  // a fresh key
    auto local = stored(*bob, id);  // stored before the write
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status(), MyHV_Message::kStatusSending);

    ASSERT_TRUE(reply.wait());
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.record, message);
    EXPECT_EQ(reply.record->status(), MyHV_Message::kStatusSending);

    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_MESSAGE_ADDED) == 2; }));  // both devices
    const pf::Json info{{MyHV_EVENT_USERINFO_MESSAGE_ID, id}, {MyHV_EVENT_USERINFO_CONVERSATION_ID, "c1"}};
    for (const auto& e : events.events()) EXPECT_EQ(e.userInfo, info);

    const std::int64_t serverTime = serverValue("demo/conversations/c1/messages/" + id + "/details/timestamp_creation");
    auto atAlice = stored(*alice, id);
    ASSERT_TRUE(atAlice);
    EXPECT_EQ(atAlice->status(), MyHV_Message::kStatusReceived);
    EXPECT_EQ(atAlice->details()->text(), "Ciao Alice");
    EXPECT_EQ(MyHV_Json::int64(atAlice->details()->timestamp_creation()), serverTime);
    auto entry = atAlice->recipients()->getUserById("alice");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status(), "PENDING");
    EXPECT_EQ(atAlice->recipients()->elements().size(), 1u);
    // The sender's own copy came back: the server's time (as the sender's client first estimates it)
    // replaced the device's.
    EXPECT_NEAR(MyHV_Json::int64(stored(*bob, id)->details()->timestamp_creation()), serverTime, 1000);
    EXPECT_EQ(bob->managers->count("saveMessage:" + id), 1u);
    // The local status never goes to the server.
    EXPECT_FALSE(serverValue("demo/conversations/c1/messages/" + id).contains("status"));
}

TEST_F(MessagesNetworkTest, AMessageWhoseWriteFailsIsStoredAsFailed) {
    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return !bob->network->isConnected(); }));
    auto message = textMessage("c1", "bob", "lost", {"alice"});
    message->details()->setMessageId("m-offline");
    Reply<MyHV_Message> reply;
    messages(*bob)->sendMessage(message, reply.block());
    EXPECT_TRUE(reply.done);  // at once, on the caller's thread
    EXPECT_EQ(reply.error, kMessagesCode0);
    EXPECT_FALSE(reply.record);
    EXPECT_EQ(message->status(), MyHV_Message::kStatusFailed);
    EXPECT_EQ(stored(*bob, "m-offline")->status(), MyHV_Message::kStatusFailed);
    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return bob->network->isConnected(); }));
    settle();
    EXPECT_TRUE(serverValue("demo/conversations/c1/messages").is_null());
}

TEST_F(MessagesNetworkTest, TheObserverStartsAfterTheNewestServerTimeOrAtTheMembersJoinAndReadTimes) {
    struct Case {
        std::string conversation;
        std::string type;              // stored conversation type; "" for none stored
        std::int64_t joined, lastRead;  // stored membership; -1 for none
        std::int64_t storedReceived;    // a stored message from the server; 0 for none
        std::int64_t storedOwnSending;  // an own unsent row with the device's time; 0 for none
        std::set<std::int64_t> expected;
    };
    const std::vector<std::int64_t> onServer{5, 8, 9, 10, 20, 100, 200};
    const std::vector<Case> cases{
        {"s9", "1_V_1", 0, 50, 9, 0, {10, 20, 100, 200}},         // newest 9: from 10
        {"s8", "1_V_1", 0, 20, 8, 0, {20, 100, 200}},             // 8 counts as nothing stored
        {"s1v1", "1_V_1", 100, 20, 0, 0, {20, 100, 200}},         // last-read time, inclusive
        {"sgroup", "PRIVATE_GROUP", 100, 20, 0, 0, {100, 200}},   // later of join and last read
        {"spublic", "PUBLIC_GROUP", 10, 150, 0, 0, {200}},
        {"snone", "", -1, -1, 0, 0, {5, 8, 9, 10, 20, 100, 200}},  // not stored: from 1
        {"snomember", "1_V_1", -1, -1, 0, 0, {5, 8, 9, 10, 20, 100, 200}},
        {"sother", "SOMETHING", 100, 100, 0, 0, {5, 8, 9, 10, 20, 100, 200}},
        // An own row still sending, stamped 150 by the device's clock, must not move the start past 10.
        {"ssending", "1_V_1", 0, 0, 9, 150, {10, 20, 100, 200}},
    };
    for (const auto& c : cases) {
        if (!c.type.empty()) storeConversation(*alice, c.conversation, c.type);
        if (c.joined >= 0) storeMembership(*alice, c.conversation, c.joined, c.lastRead);
        if (c.storedReceived) storeMessage(*alice, c.conversation, c.storedReceived, "bob");
        if (c.storedOwnSending) {
            alice->db->messagesDBManager()->insertUpdateMessage_withDictionary(
                c.conversation + "_own", serverMessage(c.conversation + "_own", c.conversation, c.storedOwnSending,
                                                       "alice"));
            ASSERT_EQ(stored(*alice, c.conversation + "_own")->status(), MyHV_Message::kStatusSending);
        }
        pf::Json list = pf::Json::object();
        for (auto t : onServer) {
            std::string id = c.conversation + "_t" + std::to_string(t);
            list[id] = serverMessage(id, c.conversation, t);
        }
        serverSet("demo/conversations/" + c.conversation + "/messages", list);
        messages(*alice)->synchConversation(c.conversation);
    }
    for (const auto& c : cases) {
        ASSERT_TRUE(waitFor([&] { return received(*alice, c.conversation).size() >= c.expected.size(); }))
            << c.conversation;
    }
    settle();
    for (const auto& c : cases) EXPECT_EQ(received(*alice, c.conversation), c.expected) << c.conversation;
}

TEST_F(MessagesNetworkTest, SynchronisingTwiceStartsOneObserverAndRemovalStopsIt) {
    auto client = messages(*alice);
    client->synchConversation("c1");
    client->synchConversation("c1");
    EXPECT_EQ(client->handlerCount(false), 3u);  // new messages, the server's times of own ones, the window
    client->removeSynchConversation("c1");
    EXPECT_EQ(client->handlerCount(false), 0u);
    serverSet("demo/conversations/c1/messages/c1_t10", serverMessage("c1_t10", "c1", 10));
    settle();
    EXPECT_TRUE(received(*alice, "c1").empty());
}

// A conversation alice is not let into yet (an invitation she has still to accept): the rules refuse its
// listens, which leave both registries; once she is let in, asking again starts them and they receive.
TEST_F(MessagesNetworkTest, ListensRefusedByTheRulesStartAgainOnceAccessIsGranted) {
    serverSet("demo/conversations/c1/messages/m1", serverMessage("m1", "c1", 10));
    auto message = std::make_shared<MyHV_Message>();
    message->setFromDictionary(serverMessage("m1", "c1", 10));
    message->setStatus(MyHV_Message::kStatusSent);
    alice->db->messagesDBManager()->insertUpdateMessage(*message);
    backend->database().setRulesEnabled(true);
    backend->database().setRule("demo/conversations/c1", backend::Access::Denied, backend::Access::Denied);

    auto client = messages(*alice);
    auto observe = [&] {
        client->synchConversation("c1");
        client->synchMessageRecipients(message);
    };
    observe();
    EXPECT_EQ(client->handlerCount(false), 3u);
    EXPECT_EQ(client->handlerCount(true), 1u);
    ASSERT_TRUE(waitFor([&] { return client->handlerCount(false) == 0 && client->handlerCount(true) == 0; }))
        << "a refused listen stayed registered";
    EXPECT_TRUE(log.contains("synchConversation ConversationId c1 with error: "));
    EXPECT_TRUE(log.contains("synchMessageRecipients conversationId c1 with error: "));

    backend->database().clearRules();  // any signed-in member again
    observe();
    EXPECT_EQ(client->handlerCount(false), 3u);
    EXPECT_EQ(client->handlerCount(true), 1u);
    serverSet("demo/conversations/c1/messages/c1_t20", serverMessage("c1_t20", "c1", 20));
    serverSet("demo/conversations/c1/messages/m1/recipients/bob",
              {{"userId", "bob"}, {"status", "RECEIVED"}, {"timestamp_update", 30}});
    EXPECT_TRUE(waitFor([&] { return received(*alice, "c1").count(20) == 1; }));
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS) == 1; }));
    EXPECT_EQ(stored(*alice, "m1")->recipients()->getUserById("bob")->status(), "RECEIVED");
}

// Over a back end that serves queries, a group's message list and the receipts of the member's own messages
// listen to their windows (the list after the newest stored message, the receipts from the oldest watched
// one), never to all the group ever held, which one listen of a large group could not carry. Receipts of an
// older message, those given before the watch began and later ones, still arrive, as do new messages.
TEST_F(MessagesNetworkTest, AGroupsListAndReceiptsListenToTheirWindowsNotToAllOfIt) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    const std::string messagesPath = "/demo/conversations/c1/messages";
    pf::Json list = pf::Json::object();
    for (std::int64_t t = 10; t <= 50; t += 10) {
        const std::string sender = t == 20 ? "carla" : "bob";
        const std::string id = "c1_t" + std::to_string(t);
        list[id] = serverMessage(id, "c1", t, sender);
        storeMessage(carla, "c1", t, sender);
    }
    auto receipt = [](const char* status, std::int64_t at) {
        return pf::Json{{"userId", "bob"}, {"status", status}, {"timestamp_update", at}};
    };
    list["c1_t20"]["recipients"]["bob"] = receipt("RECEIVED", 55);
    serverSet(messagesPath.substr(1), list);
    auto statusOfOwn = [&] {
        auto message = stored(carla, "c1_t20");
        auto bob = message ? message->recipients()->getUserById("bob") : nullptr;
        return bob ? bob->status() : pf::Json();
    };

    auto client = messages(carla);
    client->synchConversation("c1");
    client->synchMessageRecipients(stored(carla, "c1_t20"));
    ASSERT_TRUE(waitFor([&] { return statusOfOwn() == "RECEIVED"; }));
    EXPECT_FALSE(carla.transport->listensWhole(messagesPath));
    serverSet(messagesPath.substr(1) + "/c1_t20/recipients/bob", receipt("READ", 60));
    ASSERT_TRUE(waitFor([&] { return statusOfOwn() == "READ"; }));
    serverSet(messagesPath.substr(1) + "/c1_t60", serverMessage("c1_t60", "c1", 60));
    ASSERT_TRUE(waitFor([&] { return received(carla, "c1").count(60) == 1; }));
    EXPECT_FALSE(carla.transport->listensWhole(messagesPath));
    EXPECT_EQ(received(carla, "c1"), (std::set<std::int64_t>{60}));
}

// The receipts' window starts again further back (an older own message is watched) while the read that
// brings the watched messages up to date is on its way: a receipt given after that read's data and before
// the new observer's first data is in neither, and is read again, for the message read before too.
TEST_F(MessagesNetworkTest, AReceiptGivenWhileTheWindowMovesBackIsReadAgain) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    const std::string messagesPath = "demo/conversations/c1/messages";
    auto receipt = [](const char* status) {
        return pf::Json{{"userId", "bob"}, {"status", status}, {"timestamp_update", 5}};
    };
    pf::Json list = pf::Json::object();
    for (std::int64_t t : {1'000'000, 2'000'000}) {  // further apart than the window's margin
        const std::string id = "c1_t" + std::to_string(t);
        list[id] = serverMessage(id, "c1", t, "carla");
        list[id]["recipients"]["bob"] = receipt(t == 1'000'000 ? "RECEIVED" : "PENDING");
        storeMessage(carla, "c1", t, "carla");
    }
    serverSet(messagesPath, list);
    auto bobsState = [&](const std::string& id) { return statusOn(carla, id, "bob"); };
    auto& transport = *carla.transport;
    auto heldOf = [&](const std::vector<std::uint64_t>& listens) {
        std::vector<std::size_t> out;
        for (auto listen : listens) out.push_back(transport.heldMessages(listen));
        return out;
    };

    transport.holdNewListens(true);
    auto client = messages(carla);
    client->synchMessageRecipients(stored(carla, "c1_t2000000"));
    ASSERT_TRUE(waitFor([&] { return !transport.heldListens().empty(); }));
    const auto first = transport.heldListens();
    ASSERT_TRUE(waitFor([&] {
        auto held = heldOf(first);
        return std::all_of(held.begin(), held.end(), [](std::size_t n) { return n > 0; });
    }));
    const auto before = heldOf(first);
    serverSet(messagesPath + "/c1_t2000000/recipients/bob", receipt("RECEIVED"));
    ASSERT_TRUE(waitFor([&] {
        auto held = heldOf(first);
        for (std::size_t i = 0; i < held.size(); ++i)
            if (held[i] <= before[i]) return false;
        return true;
    }));

    client->synchMessageRecipients(stored(carla, "c1_t1000000"));
    // The first data of the read on its way, from before the receipt, taken and handled.
    for (auto listen : first) transport.release(listen, 1);
    pf::MainRunLoop::drain();
    carla.network->waitForDeliveries();
    transport.holdNewListens(false);
    for (auto listen : transport.heldListens()) transport.release(listen);
    EXPECT_TRUE(waitFor([&] { return bobsState("c1_t1000000") == "RECEIVED"; }));
    EXPECT_TRUE(waitFor([&] { return bobsState("c1_t2000000") == "RECEIVED"; }));
}

// A group's texts of 256 KiB: the database client keeps what its listens hold, and neither the list's window
// (64 messages) nor a page of an own message's receipts (48) holds more than about 4 MiB of them; every
// text, a receipt given before the watch and a later message still come.
TEST_F(MessagesNetworkTest, TheWindowAndReceiptPagesHoldLongTextsWithinTheirBytes) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    const std::string messagesPath = "demo/conversations/c1/messages";
    auto largestListen = [&] { return largestListenOf(carla, messagesPath); };
    constexpr std::size_t kText = 256 * 1024, kBound = 4 * 1024 * 1024 + kText;
    storeMessage(carla, "c1", 1000, "carla");
    pf::Json own = serverMessage("c1_t1000", "c1", 1000, "carla");
    own["recipients"]["bob"] = {{"userId", "bob"}, {"status", "RECEIVED"}, {"timestamp_update", 5}};
    serverSet(messagesPath + "/c1_t1000", own);
    auto client = messages(carla);
    client->synchConversation("c1");
    pf::Json texts = pf::Json::object();
    for (std::int64_t t = 2000; t < 2040; ++t) {
        const std::string id = "c1_t" + std::to_string(t);
        texts[id] = serverMessage(id, "c1", t, "bob");
        texts[id]["details"]["text"] = std::string(kText, 'x');
    }
    serverUpdate(messagesPath, texts);
    auto allTexts = [&] {
        const auto times = received(carla, "c1");
        return std::all_of(texts.begin(), texts.end(), [&](const auto& text) {
            return times.count(MyHV_Json::int64(text["details"]["timestamp_creation"])) > 0;
        });
    };
    ASSERT_TRUE(waitFor(allTexts)) << received(carla, "c1").size();
    EXPECT_TRUE(waitFor([&] { return largestListen() <= kBound; })) << "the window: " << largestListen();

    client->synchMessageRecipients(stored(carla, "c1_t1000"));
    ASSERT_TRUE(waitFor([&] {
        auto message = stored(carla, "c1_t1000");
        auto bob = message ? message->recipients()->getUserById("bob") : nullptr;
        return bob && MyHV_Json::text(bob->status()) == "RECEIVED";
    }));
    EXPECT_TRUE(waitFor([&] { return largestListen() <= kBound; })) << "a page of receipts: " << largestListen();
    serverSet(messagesPath + "/c1_t3000", serverMessage("c1_t3000", "c1", 3000, "bob"));
    ASSERT_TRUE(waitFor([&] { return received(carla, "c1").count(3000) == 1; }));
    EXPECT_TRUE(waitFor([&] { return largestListen() <= kBound; })) << largestListen();
    EXPECT_EQ(carla.transport->listensRefused(), 0u);
}
// An own message watched far back in a group: what the group wrote after it is more than one listen carries
// (here a bound of 64 KiB, texts of 1 KiB). The receipts come through pages of the messages from it on, each
// within the bound: those given before the watch began and later ones, of it and of an own message after.
TEST_F(MessagesNetworkTest, ReceiptsOfAnOldOwnMessageComeInPagesWithinTheListensBound) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    carla.transport->capListens(64 * 1024);
    const std::string messagesPath = "demo/conversations/c1/messages";
    auto receipt = [](const char* status) {
        return pf::Json{{"userId", "bob"}, {"status", status}, {"timestamp_update", 5}};
    };
    pf::Json list = pf::Json::object();
    auto add = [&](std::int64_t t, const std::string& sender) {
        const std::string id = "c1_t" + std::to_string(t);
        storeMessage(carla, "c1", t, sender);
        list[id] = serverMessage(id, "c1", t, sender);
        list[id]["details"]["text"] = std::string(1024, 'x');
        return id;
    };
    const std::string oldOwn = add(1'000'000, "carla");
    for (int i = 1; i <= 200; ++i) add(2'000'000 + i, "bob");
    const std::string newOwn = add(3'000'000, "carla");
    list[oldOwn]["recipients"]["bob"] = receipt("RECEIVED");
    serverSet(messagesPath, list);
    auto bobsState = [&](const std::string& id) { return statusOn(carla, id, "bob"); };

    auto client = messages(carla);
    client->synchMessageRecipients(stored(carla, oldOwn));
    client->synchMessageRecipients(stored(carla, newOwn));
    EXPECT_TRUE(waitFor([&] { return bobsState(oldOwn) == "RECEIVED"; })) << "given before the watch";
    serverSet(messagesPath + "/" + newOwn + "/recipients/bob", receipt("READ"));
    serverSet(messagesPath + "/" + oldOwn + "/recipients/bob", receipt("READ"));
    EXPECT_TRUE(waitFor([&] { return bobsState(oldOwn) == "READ" && bobsState(newOwn) == "READ"; }));
    EXPECT_EQ(carla.transport->listensRefused(), 0u);
    EXPECT_FALSE(carla.transport->listensWhole("/" + messagesPath));
}

// A page of an own message's receipts opened while the group's texts were short takes the later ones as
// they come, up to its 48: when texts of 256 KiB come, it is opened again at as many as fit about 4 MiB, and
// the page of a newer own message is read within that too; every receipt comes.
TEST_F(MessagesNetworkTest, AReceiptsPageOpenedBeforeLongTextsCameHoldsThemWithinItsBytes) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    const std::string messagesPath = "demo/conversations/c1/messages";
    auto largestListen = [&] { return largestListenOf(carla, messagesPath); };
    auto bobsState = [&](const std::string& id) { return statusOn(carla, id, "bob"); };
    auto receipt = [](const char* status) {
        return pf::Json{{"userId", "bob"}, {"status", status}, {"timestamp_update", 5}};
    };
    constexpr std::size_t kText = 256 * 1024, kBound = 4 * 1024 * 1024 + kText;
    storeMessage(carla, "c1", 1000, "carla");
    pf::Json own = serverMessage("c1_t1000", "c1", 1000, "carla");
    own["recipients"]["bob"] = receipt("RECEIVED");
    serverSet(messagesPath + "/c1_t1000", own);
    auto client = messages(carla);
    client->synchConversation("c1");
    client->synchMessageRecipients(stored(carla, "c1_t1000"));
    ASSERT_TRUE(waitFor([&] { return bobsState("c1_t1000") == "RECEIVED"; }));

    pf::Json texts = pf::Json::object();
    for (std::int64_t t = 2000; t < 2040; ++t) {
        const std::string id = "c1_t" + std::to_string(t);
        texts[id] = serverMessage(id, "c1", t, "bob");
        texts[id]["details"]["text"] = std::string(kText, 'x');
    }
    serverUpdate(messagesPath, texts);
    ASSERT_TRUE(waitFor([&] { return received(carla, "c1").size() >= 40; })) << received(carla, "c1").size();
    EXPECT_TRUE(waitFor([&] { return largestListen() <= kBound; })) << "the page of c1_t1000: " << largestListen();

    storeMessage(carla, "c1", 2050, "carla");
    pf::Json newer = serverMessage("c1_t2050", "c1", 2050, "carla");
    newer["recipients"]["bob"] = receipt("RECEIVED");
    serverSet(messagesPath + "/c1_t2050", newer);
    client->synchMessageRecipients(stored(carla, "c1_t2050"));
    EXPECT_TRUE(waitFor([&] { return bobsState("c1_t2050") == "RECEIVED"; }));
    EXPECT_TRUE(waitFor([&] { return largestListen() <= kBound; })) << "with c1_t2050's: " << largestListen();
    serverSet(messagesPath + "/c1_t1000/recipients/bob", receipt("READ"));
    serverSet(messagesPath + "/c1_t2050/recipients/bob", receipt("READ"));
    EXPECT_TRUE(waitFor([&] { return bobsState("c1_t1000") == "READ" && bobsState("c1_t2050") == "READ"; }));
    EXPECT_LE(largestListen(), kBound);
    EXPECT_EQ(carla.transport->listensRefused(), 0u);
}

// An own message still sending has only this device's guess of the server's time, and nobody can have its
// receipt before the server has it: its receipts are watched from its server time once it is sent, not from
// a guess a minute early through every long text of that minute.
TEST_F(MessagesNetworkTest, AMessageStillSendingIsWatchedFromItsServerTimeOnceSent) {
    MemberDevice carla(backend, dir.path(), "carla", true);
    ASSERT_TRUE(waitFor([&] { return carla.network->isConnected(); }));
    const std::string messagesPath = "demo/conversations/c1/messages";
    auto listenedBytes = [&] {
        std::size_t all = 0;
        const auto node = backend->database().node(path(messagesPath));
        for (const auto& q : carla.transport->openQueries("/" + messagesPath))
            all += backend::dbQueryView(node, q).dump().size();
        return all;
    };
    constexpr std::size_t kText = 256 * 1024;
    constexpr std::int64_t kSent = 100'000;
    pf::Json texts = pf::Json::object();
    for (std::int64_t t = kSent - 40'000; t < kSent; t += 1000) {
        const std::string id = "c1_t" + std::to_string(t);
        texts[id] = serverMessage(id, "c1", t, "bob");
        texts[id]["details"]["text"] = std::string(kText, 'x');
    }
    serverUpdate(messagesPath, texts);
    auto client = messages(carla);

    storeMessage(carla, "c1", kSent, "carla");
    auto sending = stored(carla, "c1_t" + std::to_string(kSent));
    ASSERT_TRUE(sending);
    sending->setStatus(MyHV_Message::kStatusSending);
    client->synchMessageRecipients(sending);
    settle();
    EXPECT_LE(listenedBytes(), kText) << "watched while sending";

    pf::Json sent = serverMessage("c1_t" + std::to_string(kSent), "c1", kSent, "carla");
    sent["recipients"]["bob"] = {{"userId", "bob"}, {"status", "RECEIVED"}, {"timestamp_update", 5}};
    serverSet(messagesPath + "/c1_t" + std::to_string(kSent), sent);
    client->synchMessageRecipients(stored(carla, "c1_t" + std::to_string(kSent)));
    EXPECT_TRUE(waitFor([&] { return statusOn(carla, "c1_t" + std::to_string(kSent), "bob") == "RECEIVED"; }));
    EXPECT_LE(listenedBytes(), kText) << "watched once sent";
    serverSet(messagesPath + "/c1_t" + std::to_string(kSent) + "/recipients/bob/status", "READ");
    EXPECT_TRUE(waitFor([&] { return statusOn(carla, "c1_t" + std::to_string(kSent), "bob") == "READ"; }));
}

TEST_F(MessagesNetworkTest, PagesEndBeforeTheOldestStoredAndAPrivateGroupNeverBeforeTheJoin) {
    struct Case {
        std::string conversation, type;
        std::int64_t storedOldest;  // 0: nothing stored
        std::int64_t joined;
        std::int64_t limit;
        std::set<std::int64_t> expected;  // empty: code 0
    };
    const std::vector<Case> cases{
        {"p1", "1_V_1", 60, 0, 3, {30, 40, 50}},           // ends at 59, newest 3
        {"p2", "1_V_1", 0, 0, 2, {90, 100}},               // nothing stored: ends now
        {"p3", "PRIVATE_GROUP", 60, 35, 10, {40, 50}},     // from the join time
        {"p4", "PUBLIC_GROUP", 60, 35, 10, {10, 20, 30, 40, 50}},
        {"p5", "1_V_1", 10, 0, 5, {}},                     // nothing older: code 0
    };
    for (const auto& c : cases) {
        storeConversation(*alice, c.conversation, c.type);
        storeMembership(*alice, c.conversation, c.joined, 0);
        if (c.storedOldest) storeMessage(*alice, c.conversation, c.storedOldest, "bob");
        pf::Json list = pf::Json::object();
        for (std::int64_t t = 10; t <= 100; t += 10) {
            std::string id = c.conversation + "_t" + std::to_string(t);
            list[id] = serverMessage(id, c.conversation, t);
        }
        serverSet("demo/conversations/" + c.conversation + "/messages", list);
        PageReply reply;
        messages(*alice)->checkPreviousMessages(c.conversation, c.limit, reply.block());
        ASSERT_TRUE(reply.wait()) << c.conversation;
        if (c.expected.empty()) {
            EXPECT_EQ(reply.error, kMessagesCode0) << c.conversation;
            EXPECT_FALSE(reply.page);
        } else {
            EXPECT_FALSE(reply.error) << c.conversation;
            EXPECT_EQ(reply.times(), c.expected) << c.conversation;
            EXPECT_EQ(received(*alice, c.conversation), c.expected) << c.conversation;  // each one saved
        }
    }
    EXPECT_EQ(events.count(MyHV_EVENT_MESSAGE_ADDED), 0u);  // paging announces nothing
}

// Messages of one millisecond are in the database's order of their keys: paging back from the oldest stored
// message brings those of its millisecond with an earlier key, the observer started after the newest stored
// one brings those with a later key; none is skipped, and the stored one does not come again.
TEST_F(MessagesNetworkTest, MessagesSharingTheStoredEdgesMillisecondAreNeitherSkippedNorRepeated) {
    struct Case {
        std::string conversation;
        bool paging;  // else the observer
        std::set<std::string> expected;
    };
    const std::vector<Case> cases{
        {"tiePage", true, {"tiePage_40a", "tiePage_50b"}},
        {"tieObserve", false, {"tieObserve_50f", "tieObserve_60h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conversation);
        storeConversation(*alice, c.conversation, "1_V_1");
        storeMembership(*alice, c.conversation, 0, 0);
        pf::Json list = pf::Json::object();
        for (const auto& [time, key] : std::vector<std::pair<std::int64_t, std::string>>{
                 {40, "a"}, {50, "b"}, {50, "d"}, {50, "f"}, {60, "h"}}) {
            const std::string id = c.conversation + "_" + std::to_string(time) + key;
            list[id] = serverMessage(id, c.conversation, time);
        }
        serverSet("demo/conversations/" + c.conversation + "/messages", list);
        // The device holds the middle one of the millisecond, as the server has it.
        const std::string held = c.conversation + "_50d";
        alice->db->messagesDBManager()->insertUpdateMessage_withDictionary(held, list[held]);
        std::set<std::string> got;
        if (c.paging) {
            PageReply reply;
            messages(*alice)->checkPreviousMessages(c.conversation, 10, reply.block());
            ASSERT_TRUE(reply.wait());
            ASSERT_TRUE(reply.page);
            for (const auto& m : *reply.page) got.insert(MyHV_Json::text(m->details()->messageId()));
        } else {
            messages(*alice)->synchConversation(c.conversation);
            ASSERT_TRUE(waitFor([&] { return alice->managers->count("saveMessage:" + c.conversation + "_60h") > 0; }));
            settle();
            for (const auto& call : alice->managers->calls())
                if (call.rfind("saveMessage:" + c.conversation, 0) == 0) got.insert(call.substr(12));
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(MessagesNetworkTest, RecipientStatesAreObservedAndOwnStatesWritten) {
    serverSet("demo/conversations/c1/messages/m1", serverMessage("m1", "c1", 10));
    auto message = std::make_shared<MyHV_Message>();
    message->setFromDictionary(serverMessage("m1", "c1", 10));
    message->setStatus(MyHV_Message::kStatusSent);
    alice->db->messagesDBManager()->insertUpdateMessage(*message);

    // Bob's device writes his own state; alice observes it.
    auto client = messages(*alice);
    client->synchMessageRecipients(message);
    client->synchMessageRecipients(message);
    EXPECT_EQ(client->handlerCount(true), 1u);
    settle();

    std::mutex m;
    std::vector<pf::OptError> results;
    auto collect = [&](pf::OptError e) {
        std::lock_guard lock(m);
        results.push_back(e);
        pf::mainQueue().async([] {});
    };
    messages(*bob)->uploadStatusMessageReceived(message, collect);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS) == 1; }));
    EXPECT_EQ(events.events()[0].userInfo,
              (pf::Json{{MyHV_EVENT_USERINFO_MESSAGE_ID, "m1"}, {MyHV_EVENT_USERINFO_CONVERSATION_ID, "c1"}}));
    pf::Json entry = serverValue("demo/conversations/c1/messages/m1/recipients/bob");
    EXPECT_EQ(entry["userId"], "bob");
    EXPECT_EQ(entry["status"], "RECEIVED");
    EXPECT_TRUE(entry["timestamp_update"].is_number_integer());
    EXPECT_EQ(stored(*alice, "m1")->recipients()->getUserById("bob")->status(), "RECEIVED");

    messages(*bob)->uploadStatusMessageRead(message, collect);  // a change of an existing entry
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS) == 2; }));
    EXPECT_EQ(stored(*alice, "m1")->recipients()->getUserById("bob")->status(), "READ");

    // Read by all: the watch ends, nothing more is brought.
    client->removeSynchForMessageRecipients(message);
    EXPECT_EQ(client->handlerCount(true), 0u);
    messages(*bob)->uploadStatusMessageSent(message, collect);
    messages(*alice)->uploadStatusMessageRead(message, collect);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return results.size() == 4u;
    }));
    settle();
    EXPECT_EQ(events.count(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS), 2u);
    EXPECT_EQ(stored(*alice, "m1")->recipients()->getUserById("bob")->status(), "READ");
    std::lock_guard lock(m);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) EXPECT_FALSE(r);
}

// Alice's own texts watched for their receipts, as her conversation screen watches them: the watch holds one
// listen for the whole conversation (none more where its message list is observed already), whatever she
// sends; a state changed before the watch began is brought too; and nothing is held once every text is read
// or the screen has gone.
TEST_F(MessagesNetworkTest, ReceiptsWatchedHoldOneListenPerConversationWhateverIsSent) {
    constexpr int kBurst = 40;
    for (const bool listObserved : {true, false}) {
        SCOPED_TRACE(listObserved ? "message list observed" : "message list not observed");
        const std::string cid = listObserved ? "observed" : "alone";
        auto client = messages(*alice);
        if (listObserved) client->synchConversation(cid);
        settle();
        const std::size_t before = alice->transport->listens();
        std::vector<std::shared_ptr<MyHV_Message>> sent;
        for (int i = 0; i < kBurst; ++i) {
            auto message = textMessage(cid, "alice", "text " + std::to_string(i), {"bob"});
            Reply<MyHV_Message> reply;
            client->sendMessage(message, reply.block());
            ASSERT_TRUE(reply.wait());
            ASSERT_FALSE(reply.error);
            // Sent: its row shows it so once the server took it.
            message->setStatus(MyHV_Message::kStatusSent);
            sent.push_back(message);
        }
        // The first one was read before Alice's screen watched it.
        Reply<MyHV_Message> firstRead;
        messages(*bob)->uploadStatusMessageRead(sent.front(), [&](pf::OptError e) { firstRead.block()(nullptr, e); });
        ASSERT_TRUE(firstRead.wait());
        alice->transport->takeMostListens();
        for (const auto& message : sent) client->synchMessageRecipients(message);
        auto bobsState = [&](const std::shared_ptr<MyHV_Message>& message) {
            auto row = stored(*alice, MyHV_Json::text(message->details()->messageId()));
            auto entry = row ? row->recipients()->getUserById("bob") : nullptr;
            return entry ? MyHV_Json::text(entry->status()) : std::string("<none>");
        };
        EXPECT_TRUE(waitFor([&] { return bobsState(sent.front()) == "READ"; })) << "read before the watch";
        for (std::size_t i = 1; i < sent.size() / 2; ++i) messages(*bob)->uploadStatusMessageRead(sent[i], nullptr);
        EXPECT_TRUE(waitFor([&] { return bobsState(sent[sent.size() / 2 - 1]) == "READ"; }));
        EXPECT_EQ(alice->transport->takeMostListens(), before + (listObserved ? 0 : 1))
            << "listens held at once while " << kBurst << " texts were watched";
        EXPECT_EQ(client->handlerCount(true), 1u);

        // Read by all: those leave the watch; the screen gone: the rest leave it, and so does its listen.
        for (std::size_t i = 0; i < sent.size() / 2; ++i) client->removeSynchForMessageRecipients(sent[i]);
        EXPECT_EQ(client->handlerCount(true), 1u);
        client->removeSynchForConversationRecipients(cid);
        EXPECT_EQ(client->handlerCount(true), 0u);
        EXPECT_TRUE(waitFor([&] { return alice->transport->listens() == before; }));
        const std::string last = MyHV_Json::text(sent.back()->details()->messageId());
        messages(*bob)->uploadStatusMessageRead(sent.back(), nullptr);
        ASSERT_TRUE(waitFor([&] {
            return serverValue("demo/conversations/" + cid + "/messages/" + last + "/recipients/bob/status") == "READ";
        }));
        settle();
        EXPECT_NE(bobsState(sent.back()), "READ") << "brought after the watch ended";
        if (listObserved) client->removeSynchConversation(cid);
    }
}

// A thousand texts in one write, and then two more writes: every message is stored once and told once, in
// a few events that name them all (each batch's last by its id), not one event per message.
TEST_F(MessagesNetworkTest, ABurstIsStoredAndToldInBatches) {
    messages(*alice)->synchConversation("burst");
    settle();
    events.clear();
    constexpr int kBurst = 1'000;
    pf::Json list = pf::Json::object();
    std::set<std::string> written;
    for (int i = 1; i <= kBurst; ++i) {
        const std::string id = "burst_t" + std::to_string(1000 + i);
        list[id] = serverMessage(id, "burst", 1000 + i);
        written.insert(id);
    }
    serverUpdate("demo/conversations/burst/messages", list);
    for (int i : {1, 2}) {
        const std::string id = "burst_t" + std::to_string(5000 + i);
        serverUpdate("demo/conversations/burst/messages", {{id, serverMessage(id, "burst", 5000 + i)}});
        written.insert(id);
    }
    ASSERT_TRUE(waitFor([&] { return alice->managers->countPrefix("saveMessage:burst_") == written.size(); }));
    settle();
    std::multiset<std::string> told;
    for (const auto& e : events.events()) {
        ASSERT_EQ(e.name, MyHV_EVENT_MESSAGE_ADDED);
        const auto ids = messageIdsOf(e.userInfo);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(e.userInfo.value(MyHV_EVENT_USERINFO_MESSAGE_ID, ""), ids.back());
        EXPECT_EQ(e.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, ""), "burst");
        told.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(told, std::multiset<std::string>(written.begin(), written.end())) << "each told once";
    EXPECT_LE(events.count(MyHV_EVENT_MESSAGE_ADDED), 20u) << "batches, not one event per message";
    EXPECT_EQ(alice->managers->countPrefix("saveMessage:burst_"), written.size()) << "each stored once";
}

TEST_F(MessagesNetworkTest, LogoutInTheMiddleOfABurstStoresNothingUnderTheNextMember) {
    messages(*alice)->synchConversation("burst");
    settle();
    constexpr int kBurst = 400;
    for (int i = 1; i <= kBurst; ++i) {
        std::string id = "burst_t" + std::to_string(1000 + i);
        backend->database().setValue(path("demo/conversations/burst/messages/" + id),
                                     serverMessage(id, "burst", 1000 + i));
    }
    backend->database().flush();
    // Some are stored, the rest are on their way when the member signs out and the next one signs in.
    ASSERT_TRUE(waitFor([&] { return alice->managers->countPrefix("saveMessage:") > 0; }));
    alice->logout();
    const std::size_t storedForAlice = alice->managers->countPrefix("saveMessage:");
    alice->session->signIn("carol");
    settle();
    EXPECT_EQ(alice->managers->countPrefix("saveMessage:"), storedForAlice);
    EXPECT_TRUE(alice->db->messagesDBManager()->getMessagesForConversation("burst", 0).empty());  // as carol
    // A save already running when the member signed out may land without owner, never under carol.
    alice->session->signIn("alice");
    EXPECT_LE(alice->db->messagesDBManager()->getMessagesForConversation("burst", 0).size(), storedForAlice);
}

// A gap the store kept from an earlier session (a page read, the app closed) is read on at the next start,
// down to the message held below it: each message between stored once, nothing before or after it again.
TEST_F(MessagesNetworkTest, AGapKeptInTheStoreIsReadOnAtTheNextStart) {
    pf::Json list = pf::Json::object();
    for (std::int64_t t = 100; t <= 400; ++t) {
        const std::string id = "g_t" + std::to_string(t);
        list[id] = serverMessage(id, "g", t);
    }
    serverSet("demo/conversations/g/messages", list);
    for (std::int64_t t : {100, 400}) storeMessage(*alice, "g", t, "bob");
    alice->db->messagesDBManager()->insertMessageGap("g", {400, "g_t400"}, {100, "g_t100"});
    messages(*alice)->synchConversation("g");
    ASSERT_TRUE(waitFor([&] { return alice->db->messagesDBManager()->getMessageGaps("g").empty(); }));
    settle();
    std::set<std::int64_t> between;
    for (std::int64_t t = 101; t < 400; ++t) between.insert(t);
    EXPECT_EQ(received(*alice, "g"), between);
    EXPECT_EQ(alice->managers->countPrefix("saveMessage:g_t"), between.size()) << "each stored once";
}

}  // namespace
