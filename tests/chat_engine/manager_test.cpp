/*
 * Runs the chat engine against a back end in the same process and checks both ends: what the
 * engine reports and what the server's tree and storage then hold. ChatManagerTest opens the
 * database and auth connections and registers a member; ChatAccountServicesTest adds storage and a
 * started manager. Answers come through the main run loop, so a test keeps the reply in an
 * optional and runs the loop until it is filled. Small transports and a raw socket server supply
 * what the ordinary back end is not asked for: a skewed clock, a frozen process, altered tokens.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_service.h"
#include "platform/cloud/database_wire.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"

namespace {

struct CountingService : chat::ChatMemberService {
    std::vector<std::string> started;
    int disposed = 0;
    void start(const chat::ChatUser& member) override { started.push_back(*member.userId); }
    void dispose() override { ++disposed; }
};

// Registers a member through auth before each test, which also leaves that member signed in; uid
// is therefore the id the back end takes as the caller on these connections. The tests build their
// managers from services themselves, so a test can change services first.
class ChatManagerTest : public chat_testing::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        ASSERT_TRUE(server);
        services.database = cloud::Database::open(backend::inProcessDatabase(server));
        services.auth = cloud::Auth::open(backend::inProcessAuth(server));
        services.auth->attachDatabase(services.database);  // as the app wires them
        services.documentsFolder = dir.path();
        services.signedInServices = {contacts};
        bool done = false;
        services.auth->createUserWithEmail("a@example.com", "secret-password-1",
                                           [&](std::optional<cloud::User> u, pf::OptError) {
                                               // done is set on failure too, so a refused
                                               // registration ends the wait at once and shows up as
                                               // the empty uid asserted below.
                                               if (u) uid = u->uid;
                                               done = true;
                                           });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, pf::Millis(20000)));
        ASSERT_FALSE(uid.empty());
    }
    void TearDown() override {
        chat::ChatManager::resetInstance();
        // Callbacks still queued may refer to the fixture's members, so they run out here while
        // those still exist.
        pf::MainRunLoop::drain();
    }

    // Stands for a service that plugs in at sign-in (the contacts synchroniser).
    std::shared_ptr<CountingService> contacts = std::make_shared<CountingService>();
    chat::ChatManager::Services services;
    std::string uid;
};

TEST_F(ChatManagerTest, SignInStartsServicesOnlyForTheStartedMember) {
    chat::ChatInfo info;
    info.groupsMode = false;
    auto manager = chat::ChatManager::configure(info, services);
    // Nobody is signed in under this id, so the start itself succeeds but presence and the
    // plugged-in services stay off; the connection status handler does not depend on the sign-in.
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser("someone-else", "S")));
    // Absence cannot be waited for, so the loop gets 50 ms in which a wrong start would show.
    pf::MainRunLoop::runFor(pf::Millis(50));
    EXPECT_TRUE(contacts->started.empty());
    EXPECT_FALSE(manager->presenceHandler());
    EXPECT_TRUE(manager->connectionStatusHandler());

    ASSERT_TRUE(manager->startWithUser(chat::ChatUser(uid, "A")));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !contacts->started.empty(); }));
    EXPECT_EQ(contacts->started, std::vector<std::string>{uid});
    EXPECT_TRUE(manager->presenceHandler());
    EXPECT_FALSE(manager->groupsHandler());  // groups mode off
    EXPECT_TRUE(std::filesystem::exists(dir.file(uid + "_chat.db")));
}

TEST_F(ChatManagerTest, ConfiguringAgainDisposesThePreviousManager) {
    auto first = chat::ChatManager::configure(chat::ChatInfo{}, services);
    ASSERT_TRUE(first->startWithUser(chat::ChatUser(uid, "A")));
    // A default ChatInfo has groups mode on, so the groups handler appears once the member is
    // running.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return first->groupsHandler() != nullptr; }));
    EXPECT_TRUE(first->presenceHandler());
    auto handler = first->getConversationHandlerForRecipient(chat::ChatUser("bob", "Bob"));
    handler->connect();
    EXPECT_EQ(first->getConversationHandlerForRecipient(chat::ChatUser("bob", "Bob")), handler);

    // first is still held here, so its destruction cannot do the work: the old manager has to be
    // stopped explicitly, and its emptied state can then be inspected. The recipient's handler is
    // held as well and must have been disconnected.
    auto second = chat::ChatManager::configure(chat::ChatInfo{}, services);
    EXPECT_EQ(chat::ChatManager::getInstance(), second);
    EXPECT_FALSE(first->loggedUser());
    EXPECT_FALSE(handler->isConnected());
    // contacts is shared by both managers' services, and the count of 1 shows that the new manager
    // did not dispose it as well.
    EXPECT_EQ(contacts->disposed, 1);
    EXPECT_FALSE(first->groupsHandler());
    EXPECT_FALSE(first->presenceHandler());
    EXPECT_FALSE(first->connectionStatusHandler());
    // Disposing leaves a last-online time behind; the flush lets the server finish the pending
    // write before the value is read.
    server->database().flush();
    EXPECT_TRUE(server->database().value(*backend::db::Path::parse("apps/chat/presence/" + uid + "/lastOnline")).is_number());
    EXPECT_FALSE(first->getConversationHandlerForRecipient(chat::ChatUser("bob", "Bob")));
}

}  // namespace

TEST_F(ChatManagerTest, SettingsTakeTheRunningBackEndsAddressesUnlessTheFileOverrides) {
    pf::Json addresses = server->services().chatAddresses();
    auto info = chat::ChatInfo::forBackend(addresses, dir.file("absent.json"));
    EXPECT_EQ(info.baseURL, server->services().functions().baseUrl());
    EXPECT_EQ(info.storageBucket, server->services().storage().defaultBucket());
    ASSERT_TRUE(info.profileImageBaseURL);
    EXPECT_NE(info.profileImageBaseURL->find("%@"), std::string::npos);
    EXPECT_EQ(info.tenant, "chat");

    // The temporary stream closes at the end of the statement, so the file is complete when it is
    // read. The keys it names win; the storage bucket is not among them and keeps the back end's
    // value.
    std::ofstream(dir.file("chat.json")) << R"({"base-url": "https://functions.example", "tenant": "acme"})";
    auto overridden = chat::ChatInfo::forBackend(addresses, dir.file("chat.json"));
    EXPECT_EQ(overridden.baseURL, "https://functions.example");
    EXPECT_EQ(overridden.tenant, "acme");
    EXPECT_EQ(overridden.storageBucket, info.storageBucket);
}

TEST(ChatServiceTest, AddressesFillTenantAndId) {
    chat::ChatInfo info;
    info.baseURL = "https://f.example";
    EXPECT_EQ(chat::ChatService::archiveConversationService(info, "c1"), "https://f.example/api/chat/conversations/c1");
    EXPECT_EQ(chat::ChatService::archiveAndCloseSupportConversationService(info, "g1"),
              "https://f.example/supportapi/chat/groups/g1");
    EXPECT_EQ(chat::ChatService::deleteProfilePhotoService(info, "u1"), "https://f.example");
    info.deleteProfilePhotoURI = "/photos/%@/%@";
    // Slots are filled from left to right, the tenant first and then the id; with a single slot,
    // as below, the id is left out.
    EXPECT_EQ(chat::ChatService::deleteProfilePhotoService(info, "u1"), "https://f.example/photos/chat/u1");
    info.deleteProfilePhotoURI = "/photos/%@";
    EXPECT_EQ(chat::ChatService::deleteProfilePhotoService(info, "u1"), "https://f.example/photos/chat");
    // An id is one path segment, whatever it holds.
    EXPECT_EQ(chat::ChatService::archiveConversationService(info, "a/../b"),
              "https://f.example/api/chat/conversations/a%2F..%2Fb");
}

// A database transport whose connection tells a back end clock this far from the device's.
class ClockOnlyDatabase : public cloud::DatabaseTransport {
public:
    // Positive when the back end is ahead of the device, negative when it is behind: -120000 is a
    // clock two minutes slow.
    explicit ClockOnlyDatabase(std::int64_t aheadMillis) : ahead_(aheadMillis) {}
    std::string databaseUrl() const override { return "https://clock.example"; }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver>) override {}
    // Nothing is connected and nothing is sent, so a Database opened on this transport serves for
    // its clock alone.
    std::optional<std::uint64_t> connect(std::optional<std::string>) override { return std::nullopt; }
    void send(cloud::DatabaseRequest) override {}
    std::int64_t serverClockAheadMillis() const override { return ahead_; }

private:
    std::int64_t ahead_;
};

// An archive carries its deadline in the back end's clock as the database learnt it: with that clock two
// minutes behind the device's, the deadline the call names has passed for the server and it is not carried
// out, so a call its member is told failed is never carried out later.
TEST_F(ChatManagerTest, AnArchiveNamesItsDeadlineInTheBackEndsClock) {
    auto info = chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
    // Only the reported clock is skewed; the server that receives the call keeps the real one. In
    // the last case the deadline named is now - 120 s + the call's bound, which the server's clock
    // has already passed.
    const struct {
        const char* name;
        std::optional<std::int64_t> ahead;  // nothing: no database given
        bool archived;
    } cases[] = {{"no clock", std::nullopt, true}, {"same clock", 0, true}, {"server behind", -120000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto live = *backend::db::Path::parse("apps/chat/users/" + uid + "/conversations/bob");
        const auto archived = *backend::db::Path::parse("apps/chat/users/" + uid + "/archived_conversations/bob");
        server->database().setValue(live, {{"sender", "bob"}, {"timestamp", 1}});
        server->database().setValue(archived, nullptr);
        server->database().flush();
        std::shared_ptr<cloud::Database> clock;
        if (c.ahead) clock = cloud::Database::open(std::make_shared<ClockOnlyDatabase>(*c.ahead));
        chat::ChatConversation conversation;
        conversation.conversationId = "bob";
        // The outer optional says that an answer came, the inner one holds the error; a filled
        // result with an empty error inside is success.
        std::optional<pf::OptError> result;
        chat::ChatService::archiveConversation(
            info, *services.auth, conversation, [&](const pf::OptError& e) { result = e; }, clock.get());
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
        EXPECT_EQ(!*result, c.archived);
        server->database().flush();
        EXPECT_EQ(server->database().value(archived).is_object(), c.archived);
        EXPECT_EQ(server->database().value(live).is_object(), !c.archived);
    }
}

// A back end that answers calls until frozen, then reads each request and never answers it (a stopped
// server process), on a connection kept alive from an earlier call as on a new one. Keeps the write deadline
// each request names.
class FreezingServer {
public:
    FreezingServer() {
        listener_ = testing_support::listenOnLoopback(16, port_);
        // Started in the body and not in the initialiser list: acceptor_ is declared before
        // mutex_, connections_ and readers_, and the thread uses them as soon as a connection
        // comes in.
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
                readers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // The order matters. Shutting the listener down ends the acceptor, and after its join no
    // reader can be added. Shutting the connections down then wakes readers blocked in recv, they
    // are joined, and the descriptors are closed last, so that no reader still uses a number the
    // system may hand out again.
    ~FreezingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        // Outside the lock, since a reader may need mutex_ to store a deadline before it can end.
        for (auto& t : readers_) t.join();
        for (int fd : connections_) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void freeze() { frozen_ = true; }
    std::vector<std::int64_t> deadlines() {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

private:
    // Runs on one thread per connection. pending carries bytes over between reads, since a read
    // may end in the middle of a request head or hold several heads; the inner loop takes out
    // those that are complete.
    void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, std::size_t(n));
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                std::string head = pending.substr(0, end);
                pending.erase(0, end + 4);  // the calls carry no body
                // Header names are not case-sensitive, so both sides are lowered for the search.
                // Lowering keeps the position of the bytes, so the offset found also holds in
                // head.
                std::string lower = head, name = cloud::kDatabaseWriteDeadlineHeader;
                for (auto* text : {&lower, &name})
                    for (auto& ch : *text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                if (auto at = lower.find(name); at != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    // stoll skips the space after the colon and stops at the line end: from "name:
                    // 1700" it reads 1700.
                    deadlines_.push_back(std::stoll(head.substr(head.find(':', at) + 1)));
                }
                // Comes after the deadline was stored, so a request that gets no answer is still
                // on record. The connection stays open, which the client sees as silence and not
                // as an error.
                if (frozen_) continue;
                // The length of 2 matches the body {}, so the client knows where the answer ends
                // and can use the connection again. MSG_NOSIGNAL keeps a client that has gone away
                // from ending the process with SIGPIPE.
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> frozen_{false};
    std::thread acceptor_;
    // Guards connections_, readers_ and deadlines_. The joins and closes in the destructor go
    // without it, once the threads that would add entries are gone.
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> readers_;
    std::vector<std::int64_t> deadlines_;
};

// An archive during a freeze is told failed at the one bound of the call, on the connection kept alive from
// the call before it as much as on a new one, and the deadline it names is within that bound: the member
// hears "Not archived" and the server, once it runs again, does not carry the call out.
TEST_F(ChatManagerTest, AnArchiveDuringAFreezeIsToldFailedWithinTheBoundItNamesAsItsDeadline) {
    FreezingServer backEnd;
    chat::ChatInfo info;
    info.baseURL = backEnd.url();
    auto clock = cloud::Database::open(std::make_shared<ClockOnlyDatabase>(0));
    chat::ChatConversation conversation;
    conversation.conversationId = "bob";
    std::optional<pf::OptError> result;
    // result is emptied first, so the wait that follows cannot be satisfied by the previous call's
    // answer.
    auto archive = [&] {
        result.reset();
        chat::ChatService::archiveConversation(
            info, *services.auth, conversation, [&](const pf::OptError& e) { result = e; }, clock.get());
    };
    archive();  // answered: its connection is kept alive
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    ASSERT_FALSE(*result);

    backEnd.freeze();
    // The clock is read before the call, so the deadline may exceed sent + kCallBound by the
    // little time between the two readings; the 1000 ms below allow for that.
    const std::int64_t sent = clock->serverTimeMillis();
    archive();
    // Twice the bound: a call held to a longer limit (the client's whole-transfer default) is not told in time.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, 2 * chat::ChatService::kCallBound))
        << "not told failed within its bound";
    EXPECT_TRUE(*result);
    auto deadlines = backEnd.deadlines();
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_LE(deadlines.back(), sent + chat::ChatService::kCallBound.count() + 1000)
        << "the server may carry out a call its member was told failed";
}

TEST_F(ChatManagerTest, ArchivingMovesTheSummaryThroughTheBackEnd) {
    auto info = chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
    // The counting service plays no part here, and the manager is built directly, without going
    // through configure.
    services.signedInServices.clear();
    auto manager = std::make_shared<chat::ChatManager>(info, services);
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser(uid, "Me")));
    pf::Json summary = {{"sender", "bob"}, {"recipient", uid}, {"last_message_text", "hi"}, {"timestamp", 1000},
                        {"status", 2},     {"is_new", true}};
    server->database().setValue(*backend::db::Path::parse("apps/chat/users/" + uid + "/conversations/bob"), summary);
    auto lists = manager->getAndStartConversationsHandler();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return lists->conversations().size() == 1; }));

    chat::ChatConversation conversation = lists->conversations()[0];
    // Observers are added once the summary is in the list, so its first arrival is not among the
    // events. code is captured by value, as each observer must keep its own.
    std::vector<std::int64_t> events;
    for (std::int64_t code : {chat::kConversationAdded, chat::kConversationDeleted, chat::kConversationChanged,
                              chat::kArchivedConversationAdded, chat::kArchivedConversationRemoved}) {
        lists->events().observeEvent(code, [&events, code](const chat::ChatConversation& c) {
            if (c.conversationId == "bob") events.push_back(code);
        });
    }
    std::optional<pf::OptError> result;
    chat::ChatService::archiveConversation(info, *services.auth, conversation, [&](const pf::OptError& e) { result = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_FALSE(*result);
    // The completion reports the call's answer, while the lists change through the database; the
    // two may arrive in either order, so the lists are awaited separately.
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return lists->conversations().empty() && lists->archivedConversations().size() == 1; }));
    // bob was the one conversation, and a node without children reads as null.
    EXPECT_TRUE(server->database().value(*backend::db::Path::parse("apps/chat/users/" + uid + "/conversations")).is_null());
    // The summary leaves the active list, then arrives in the archived one.
    EXPECT_EQ(events, (std::vector<std::int64_t>{chat::kConversationDeleted, chat::kArchivedConversationAdded}));

    // Nothing left to archive: the refusal reaches the completion.
    result.reset();
    chat::ChatService::archiveConversation(info, *services.auth, conversation, [&](const pf::OptError& e) { result = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_TRUE(*result);

    // Without a deletion path nothing is sent: the completion reports the configuration.
    info.deleteProfilePhotoURI.clear();
    int calls = 0;
    result.reset();
    chat::ChatService::deleteProfilePhoto(info, *services.auth, uid, [&](const pf::OptError& e) {
        result = e;
        ++calls;
    });
    // Runs on for 200 ms to let a second, wrong completion show up in calls.
    pf::MainRunLoop::runFor(pf::Millis(200));
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->code, 8);
}

TEST_F(ChatManagerTest, SignInGivesTheMemberAndItsPhotoAddressServesThePhoto) {
    std::optional<chat::ChatUser> member;
    std::optional<pf::OptError> error;
    auto signIn = [&](const std::string& password) {
        error.reset();
        chat::ChatAuth::authWithEmail(*services.auth, "a@example.com", password,
                                      [&](const std::optional<chat::ChatUser>& u, const pf::OptError& e) {
                                          member = u;
                                          error = e;
                                      });
        return pf::MainRunLoop::runUntil([&] { return error.has_value(); }, pf::Millis(20000));
    };
    ASSERT_TRUE(signIn("wrong-password"));
    EXPECT_TRUE(*error);
    EXPECT_FALSE(member);
    ASSERT_TRUE(signIn("secret-password-1"));
    EXPECT_FALSE(*error);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->userId, uid);
    EXPECT_EQ(member->email, "a@example.com");
    EXPECT_EQ(member->fullname(), " ");

    // The photo uploaded at its object path is served at its address.
    auto storage = cloud::Storage::open(backend::inProcessStorage(server), services.auth);
    bool uploaded = false;
    storage->referenceWithPath(chat::profileImagePathOf(uid))
        .putData({1, 2, 3}, std::nullopt, [&](std::optional<cloud::StorageMetadata>, pf::OptError) { uploaded = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return uploaded; }, pf::Millis(20000)));
    auto info = chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
    auto url = chat::profileImageURLOf(info, uid);
    ASSERT_TRUE(url);
    std::optional<std::string> token;
    services.auth->getIDTokenForcingRefresh(false, [&](std::optional<std::string> t, pf::OptError) { token = t; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return token.has_value(); }, pf::Millis(20000)));
    // Fetched with a plain HTTP client, without the engine's cache, so the bytes come from the
    // server. The member's ID token goes along, since the address gives nothing without it.
    pf::http::Request request(*url);
    request.headers.set("Authorization", "Bearer " + *token);
    auto response = pf::http::Client::shared().perform(request);
    EXPECT_EQ(response.statusCode, 200) << *url;
    EXPECT_EQ(response.body, (std::vector<std::uint8_t>{1, 2, 3}));
}

namespace {

// Hands out sessions whose ID tokens were altered on the way (tampered or
// made to look fresh to the client forever).
class AlteredTokens : public cloud::AuthTransport {
public:
    AlteredTokens(std::shared_ptr<cloud::AuthTransport> inner, std::function<void(cloud::AuthSession&)> alter)
        : inner_(std::move(inner)), alter_(std::move(alter)) {}
    void signIn(const std::string& email, const std::string& password, SessionReply reply) override {
        inner_->signIn(email, password, wrap(std::move(reply)));
    }
    void signInWithCustomToken(const std::string& token, SessionReply reply) override {
        inner_->signInWithCustomToken(token, wrap(std::move(reply)));
    }
    void createUser(const std::string& email, const std::string& password, SessionReply reply) override {
        inner_->createUser(email, password, wrap(std::move(reply)));
    }
    void sendPasswordReset(const std::string& email, ErrorReply reply) override {
        inner_->sendPasswordReset(email, std::move(reply));
    }
    // Wrapped as well; otherwise the first refresh would replace the altered token by a good one.
    void refreshSession(const cloud::AuthSession& session, SessionReply reply) override {
        inner_->refreshSession(session, wrap(std::move(reply)));
    }

private:
    SessionReply wrap(SessionReply reply) {
        // Copies alter_ instead of capturing this, so a reply that comes late does not depend on
        // the transport still existing. A failed call has no session, and its error is passed on
        // as it is.
        return [alter = alter_, reply = std::move(reply)](std::optional<cloud::AuthSession> s, pf::OptError e) {
            if (s) alter(*s);
            reply(std::move(s), std::move(e));
        };
    }
    std::shared_ptr<cloud::AuthTransport> inner_;
    std::function<void(cloud::AuthSession&)> alter_;
};

// Adds storage and a manager already started for the fixture's member. That manager is built in
// SetUp, so a test that changes services afterwards has to build a new one, as the push test does
// to bring in messaging.
class ChatAccountServicesTest : public ChatManagerTest {
protected:
    void SetUp() override {
        ChatManagerTest::SetUp();
        services.signedInServices.clear();
        services.storage = cloud::Storage::open(backend::inProcessStorage(server), services.auth);
        info = chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
        manager = std::make_shared<chat::ChatManager>(info, services);
        ASSERT_TRUE(manager->startWithUser(chat::ChatUser(uid, "Me")));
    }
    void TearDown() override {
        manager.reset();
        ChatManagerTest::TearDown();
    }
    // Flushes first, so that writes still pending on the server are in the value returned.
    pf::Json tree(const std::string& path) {
        server->database().flush();
        return server->database().value(*backend::db::Path::parse(path));
    }
    // For changes that reach the server at an unknown time: the tree is read anew on each turn
    // until test accepts it or 20 seconds are over.
    bool waitForTree(const std::string& path, const std::function<bool(const pf::Json&)>& test) {
        return pf::MainRunLoop::runUntil([&] { return test(tree(path)); }, pf::Millis(20000));
    }
    // Another member's engine on the same back end, signed in through transport.
    std::shared_ptr<chat::ChatManager> otherMember(const std::string& email,
                                                   std::shared_ptr<cloud::AuthTransport> transport) {
        // Database, auth and documents folder are its own, so this member shares the server with
        // the fixture's member but no client state. The account is created through the given
        // transport, so its first session is already altered where that transport alters sessions.
        chat::ChatManager::Services other;
        other.database = cloud::Database::open(backend::inProcessDatabase(server));
        other.auth = cloud::Auth::open(std::move(transport));
        other.auth->attachDatabase(other.database);
        other.documentsFolder = dir.file(email);
        std::filesystem::create_directories(other.documentsFolder);
        std::optional<std::string> otherUid;
        other.auth->createUserWithEmail(email, "secret-password-2", [&](std::optional<cloud::User> u, pf::OptError) {
            otherUid = u ? u->uid : "";
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return otherUid.has_value(); }, pf::Millis(20000)));
        auto m = std::make_shared<chat::ChatManager>(info, other);
        EXPECT_TRUE(m->startWithUser(chat::ChatUser(*otherUid, email)));
        return m;
    }
    std::optional<std::string> upload(const std::string& profileId, const pf::image::Image& image) {
        // The outer optional says that the call was answered, the inner one holds the address
        // given. value_or at the end folds no answer into no address.
        std::optional<std::optional<std::string>> address;
        manager->uploadProfileImage(image, profileId,
                                    [&](const std::optional<std::string>& a, const pf::OptError& e) {
                                        EXPECT_FALSE(e);
                                        address = a;
                                    });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return address.has_value(); }, pf::Millis(20000)));
        return address.value_or(std::nullopt);
    }
    pf::OptError deletePhoto(chat::ChatManager& m, const std::string& profileId) {
        std::optional<pf::OptError> result;
        int calls = 0;
        m.deleteProfileImage(profileId, [&](const pf::OptError& e) {
            result = e;
            ++calls;
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
        // The completion must run once; the extra 20 ms give a second call time to be counted.
        pf::MainRunLoop::runFor(pf::Millis(20));
        EXPECT_EQ(calls, 1);
        // An unanswered call must not read as success, which is an empty error, so it gets an
        // error of its own.
        return result.value_or(pf::Error{"test", -1, "no answer"});
    }
    bool stored(const std::string& path) {
        auto& storage = server->services().storage();
        return static_cast<bool>(storage.metadata(storage.defaultBucket(), path));
    }

    chat::ChatInfo info;
    std::shared_ptr<chat::ChatManager> manager;
};

TEST_F(ChatAccountServicesTest, PushInstanceIsWrittenForTheStartedMemberAndRemovedAtTheNextStart) {
    services.messaging = cloud::Messaging::open(backend::inProcessMessaging(server));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return services.messaging->FCMToken().has_value(); }));
    std::string token = *services.messaging->FCMToken();
    manager = std::make_shared<chat::ChatManager>(info, services);
    // No member started: the device token is handed over, nothing is written.
    manager->registerForNotifications({1, 2, 3});
    EXPECT_EQ(services.messaging->APNSToken(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(tree("apps/chat/users/" + uid + "/instances").is_null());

    ASSERT_TRUE(manager->startWithUser(chat::ChatUser(uid, "Me")));
    manager->registerForNotifications({4, 5});
    std::string path = "apps/chat/users/" + uid + "/instances/" + token;
    ASSERT_TRUE(waitForTree(path, [](const pf::Json& v) { return v.is_object(); }));
    pf::Json instance = tree(path);
    std::set<std::string> keys;
    for (const auto& item : instance.items()) keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"app_name", "device_model", "language", "platform", "platform_version"}));
    EXPECT_EQ(instance["platform"], "iOS");

    // The same manager moves on to another member, so the push instance must leave the first one's
    // branch; otherwise the device would stay registered for a member it no longer runs for.
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser("someone-else", "S")));
    EXPECT_TRUE(waitForTree(path, [](const pf::Json& v) { return v.is_null(); }));
}

TEST_F(ChatAccountServicesTest, OwnContactRecordKeepsChildrenNotNamedAndTakesTheServersTime) {
    auto& functions = server->services().chatFunctions();
    std::atomic<bool> put{false};  // set on the back end's delivery thread
    functions.putContact(uid, "Old", "Name", "a@example.com", "", [&](const pf::OptError&) { put = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return put.load(); }));
    chat::ChatUser me(uid, "");
    // Cleared so that the record takes its names from the first and last name set below.
    me.storedFullname.reset();
    me.firstname = "Anna";
    me.lastname = "Rossi";
    std::optional<pf::OptError> result;
    manager->createContactFor(me, [&](const pf::OptError& e) { result = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_FALSE(*result);
    pf::Json contact = tree("apps/chat/contacts/" + uid);
    EXPECT_EQ(contact["firstname"], "Anna");
    EXPECT_EQ(contact["email"], "a@example.com");  // not named, left in place
    ASSERT_TRUE(contact["timestamp"].is_number_integer());
    // An upper bound is enough: the server set the time during the write, so it cannot be later
    // than the server's clock now.
    EXPECT_LE(contact["timestamp"].get<std::int64_t>(), server->database().serverTimeMillis());

    // Nobody publishes another member's record.
    result.reset();
    manager->createContactFor(chat::ChatUser("someone-else", "S"), [&](const pf::OptError& e) { result = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_TRUE(*result);
    EXPECT_TRUE(tree("apps/chat/contacts/someone-else").is_null());
}

TEST_F(ChatAccountServicesTest, GroupPhotoUploadGivesPhotoThumbnailAndCircularAvatar) {
    server->database().setValue(*backend::db::Path::parse("apps/chat/groups/-G1"),
                                {{"owner", uid}, {"name", "Team"}, {"members", {{uid, 1}}}, {"createdOn", 1}});
    auto address = upload("-G1", pf::image::solid(640, 480, 30, 90, 200));
    EXPECT_EQ(address, chat::profileImageURLOf(info, "-G1"));
    EXPECT_TRUE(stored("profiles/-G1/photo.jpg"));
    ASSERT_TRUE(stored("profiles/-G1/thumb_photo.jpg"));
    auto& storage = server->services().storage();
    auto thumbBytes = storage.readObject(storage.defaultBucket(), "profiles/-G1/thumb_photo.jpg", 1 << 20);
    ASSERT_TRUE(thumbBytes);
    auto thumb = pf::image::decode(*thumbBytes);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), backend::kProfileThumbnailSide);

    // The list cell's avatar: from the cache the upload refreshed, then again
    // downloaded with the member's token once the cache is emptied.
    auto cache = manager->imageCache();
    auto thumbURL = *chat::profileThumbImageURLOf(info, "-G1");
    // The file name under which the cache keeps this variant: the address turned into a key, then
    // marked with the size 120 and the circular form, so it is told apart from the plain picture
    // stored under the bare key.
    std::string circleFile =
        cache->cacheFolderPath() + "/" + chat::ChatDiskImageCache::sizedKey(*chat::ChatDiskImageCache::urlAsKey(thumbURL), 120, true);
    std::optional<pf::image::Image> avatar;
    // False means that nothing has to be awaited: the callback has run by the time getImage
    // returns, so avatar is checked without running the loop.
    EXPECT_FALSE(cache->getImage(thumbURL, 120, true,
                                 [&](const std::string&, const std::optional<pf::image::Image>& i) { avatar = i; }));
    ASSERT_TRUE(avatar);
    EXPECT_TRUE(std::filesystem::exists(circleFile));

    // Memory and disk are separate layers; with one left filled, the next request would not have
    // to go to the server.
    cache->deleteObjectsFromMemoryCacheOfProfile("-G1");
    cache->deleteFilesFromDiskCacheOfProfile("-G1");
    EXPECT_FALSE(std::filesystem::exists(circleFile));
    avatar.reset();
    bool answered = false;
    ASSERT_TRUE(cache->getImage(thumbURL, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& i) {
        avatar = i;
        answered = true;
    }));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answered; }, pf::Millis(20000)));
    ASSERT_TRUE(avatar);
    // The fourth band is the alpha that makes the corners outside the circle transparent.
    EXPECT_EQ(avatar->bands(), 4);
    EXPECT_EQ(avatar->width(), 90);  // 120 x 90 fitted, a 45-point circle at scale 2
    EXPECT_TRUE(std::filesystem::exists(circleFile));

    // Without the member's token the address form reads nothing.
    auto anonymous = std::make_shared<chat::ChatDiskImageCache>(dir.file("anonymous"), info);
    // avatar still holds the downloaded picture, so it is empty at the end only if this callback
    // was given none.
    answered = false;
    anonymous->getImage(thumbURL, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& i) {
        avatar = i;
        answered = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answered; }, pf::Millis(20000)));
    EXPECT_FALSE(avatar);
}

TEST_F(ChatAccountServicesTest, OnlyTheOwnerDeletesAPhotoAndBadTokensAreRefused) {
    server->database().setValue(*backend::db::Path::parse("apps/chat/groups/-G1"),
                                {{"owner", uid}, {"name", "Team"}, {"members", {{uid, 1}}}, {"createdOn", 1}});
    ASSERT_TRUE(upload("-G1", pf::image::solid(64, 64, 1, 2, 3)));
    ASSERT_TRUE(upload(uid, pf::image::solid(64, 64, 3, 2, 1)));

    auto direct = backend::inProcessAuth(server);
    auto intruder = otherMember("b@example.com", direct);
    for (const auto& id : {std::string("-G1"), uid}) {
        auto refused = deletePhoto(*intruder, id);
        ASSERT_TRUE(refused) << id;
        // 403 says that the token is good but its member may not delete this photo; 401, further
        // down, says that the token itself is refused.
        EXPECT_EQ(refused->code, 403) << id;
        EXPECT_TRUE(stored("profiles/" + id + "/photo.jpg")) << id;
    }

    auto tampered = otherMember("c@example.com", std::make_shared<AlteredTokens>(direct, [](cloud::AuthSession& s) {
                                    // Flips one bit of the third character after the first dot,
                                    // which lies in the token's payload, so the signature no
                                    // longer fits.
                                    s.idToken[s.idToken.find('.') + 3] ^= 1;
                                }));
    auto refused = deletePhoto(*tampered, "-G1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 401);

    // A token the client holds as fresh, presented after its expiry.
    auto stale = otherMember("d@example.com", std::make_shared<AlteredTokens>(direct, [](cloud::AuthSession& s) {
                                 // So far ahead that the client sees no reason to refresh. Half
                                 // the maximum leaves room for adding a margin without overflow.
                                 s.expiresAtMillis = std::numeric_limits<std::int64_t>::max() / 2;
                             }));
    pf::Date start = pf::now();
    std::int64_t lifetime = server->services().accounts().idTokenLifetimeSeconds();
    // Client and server read the same clock here, so the jump ages the token for the server as
    // well: with a lifetime of 3600 s the clock would stand 3660 s after start. The lambda refers
    // to locals, so the source has to be reset before they go out of scope, and that is done
    // before the assertion that could return early.
    pf::setNowSource([&] { return pf::Date{start.millis + (lifetime + 60) * 1000}; });
    refused = deletePhoto(*stale, "-G1");
    pf::setNowSource({});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 401);
    EXPECT_TRUE(stored("profiles/-G1/photo.jpg"));

    // The owner deletes both its group's photo and its own; the cache drops them first.
    auto cache = manager->imageCache();
    auto photoKey = *chat::ChatDiskImageCache::urlAsKey(*chat::profileImageURLOf(info, "-G1"));
    ASSERT_TRUE(cache->getCachedImage(photoKey));
    for (const auto& id : {std::string("-G1"), uid}) {
        EXPECT_FALSE(deletePhoto(*manager, id)) << id;
        EXPECT_FALSE(stored("profiles/" + id + "/photo.jpg")) << id;
        EXPECT_FALSE(stored("profiles/" + id + "/thumb_photo.jpg")) << id;
    }
    EXPECT_FALSE(cache->getCachedImage(photoKey));
    EXPECT_FALSE(std::filesystem::exists(cache->cacheFolderPath() + "/" + photoKey));
}

TEST_F(ChatAccountServicesTest, RemovingAConversationEmptiesTheStoreEvenWhenTheTreeRefuses) {
    auto store = manager->chatDB();
    auto summaryPath = "apps/chat/users/" + uid + "/conversations/bob";
    server->database().setValue(*backend::db::Path::parse(summaryPath),
                                {{"sender", "bob"}, {"recipient", uid}, {"last_message_text", "hi"}, {"timestamp", 1000},
                                 {"status", 2}, {"is_new", true}});
    // owner becomes the conversation's user, whose branch of the tree the removal aims at. For
    // someone-else the server refuses the signed-in member's write, and the local store must be
    // emptied all the same.
    struct Case {
        std::string owner;
        bool treeRemoved;
    } cases[] = {{uid, true}, {"someone-else", false}};
    for (const auto& c : cases) {
        chat::ChatConversation conversation;
        conversation.conversationId = "bob";
        conversation.user = c.owner;
        conversation.key = "bob";
        conversation.date = 1;
        store->insertOrUpdateConversation(conversation);
        chat::ChatMessage m;
        // A different id in each round, so the insert is not skipped as already present.
        m.messageId = "m-" + c.owner;
        m.storedConversationId = "bob";
        m.recipient = "bob";
        m.text = "hi";
        store->insertMessageIfNotExists(m);
        // Store writes are queued, so the reads that follow would otherwise run too early.
        store->waitForWrites();
        ASSERT_TRUE(store->getConversationById("bob"));

        manager->removeConversation(conversation);
        store->waitForWrites();
        EXPECT_FALSE(store->getConversationById("bob")) << c.owner;
        EXPECT_TRUE(store->getAllMessagesForConversation("bob", 0, 10).empty()) << c.owner;
        if (c.treeRemoved) { EXPECT_TRUE(waitForTree(summaryPath, [](const pf::Json& v) { return v.is_null(); })); }
    }
}

TEST_F(ChatAccountServicesTest, UnreadFlagIsWrittenAsABoolean) {
    auto path = "apps/chat/users/" + uid + "/conversations/bob";
    server->database().setValue(*backend::db::Path::parse(path), {{"is_new", true}, {"timestamp", 1}});
    auto ref = services.database->reference().child(path);
    manager->updateConversationIsNew(ref, false);
    // The type is tested before the value, so that get<bool> is not asked of a number. The old
    // value true may still be there at first, so the check is repeated until the write arrives.
    ASSERT_TRUE(waitForTree(path + "/is_new", [](const pf::Json& v) { return v.is_boolean() && !v.get<bool>(); }));
    manager->updateConversationIsNew(ref, true);
    EXPECT_TRUE(waitForTree(path + "/is_new", [](const pf::Json& v) { return v == true; }));
}

}  // namespace
