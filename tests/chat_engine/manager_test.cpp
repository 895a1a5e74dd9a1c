#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_service.h"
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
                                               if (u) uid = u->uid;
                                               done = true;
                                           });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, pf::Millis(20000)));
        ASSERT_FALSE(uid.empty());
    }
    void TearDown() override {
        chat::ChatManager::resetInstance();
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
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser("someone-else", "S")));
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
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return first->groupsHandler() != nullptr; }));
    EXPECT_TRUE(first->presenceHandler());
    auto handler = first->getConversationHandlerForRecipient(chat::ChatUser("bob", "Bob"));
    handler->connect();
    EXPECT_EQ(first->getConversationHandlerForRecipient(chat::ChatUser("bob", "Bob")), handler);

    auto second = chat::ChatManager::configure(chat::ChatInfo{}, services);
    EXPECT_EQ(chat::ChatManager::getInstance(), second);
    EXPECT_FALSE(first->loggedUser());
    EXPECT_FALSE(handler->isConnected());
    EXPECT_EQ(contacts->disposed, 1);
    EXPECT_FALSE(first->groupsHandler());
    EXPECT_FALSE(first->presenceHandler());
    EXPECT_FALSE(first->connectionStatusHandler());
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
    EXPECT_EQ(chat::ChatService::deleteProfilePhotoService(info, "u1"), "https://f.example/photos/chat/u1");
    info.deleteProfilePhotoURI = "/photos/%@";
    EXPECT_EQ(chat::ChatService::deleteProfilePhotoService(info, "u1"), "https://f.example/photos/chat");
    // An id is one path segment, whatever it holds.
    EXPECT_EQ(chat::ChatService::archiveConversationService(info, "a/../b"),
              "https://f.example/api/chat/conversations/a%2F..%2Fb");
}

TEST_F(ChatManagerTest, ArchivingMovesTheSummaryThroughTheBackEnd) {
    auto info = chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
    services.signedInServices.clear();
    auto manager = std::make_shared<chat::ChatManager>(info, services);
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser(uid, "Me")));
    pf::Json summary = {{"sender", "bob"}, {"recipient", uid}, {"last_message_text", "hi"}, {"timestamp", 1000},
                        {"status", 2},     {"is_new", true}};
    server->database().setValue(*backend::db::Path::parse("apps/chat/users/" + uid + "/conversations/bob"), summary);
    auto lists = manager->getAndStartConversationsHandler();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return lists->conversations().size() == 1; }));

    chat::ChatConversation conversation = lists->conversations()[0];
    std::optional<pf::OptError> result;
    chat::ChatService::archiveConversation(info, *services.auth, conversation, [&](const pf::OptError& e) { result = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }, pf::Millis(20000)));
    EXPECT_FALSE(*result);
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return lists->conversations().empty() && lists->archivedConversations().size() == 1; }));
    EXPECT_TRUE(server->database().value(*backend::db::Path::parse("apps/chat/users/" + uid + "/conversations")).is_null());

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
    pf::http::Request request(*url);
    request.headers.set("Authorization", "Bearer " + *token);
    auto response = pf::http::Client::shared().perform(request);
    EXPECT_EQ(response.statusCode, 200) << *url;
    EXPECT_EQ(response.body, (std::vector<std::uint8_t>{1, 2, 3}));
}
