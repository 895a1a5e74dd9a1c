// The order of a member's own messages on her screen, against `pendrake-backend serve` as a child process
// that is frozen (SIGSTOP) and resumed while she sends.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/lost_answer.h"
#include "backend/serve_process.h"
#include "backend/services.h"
#include "chat_engine/chat_manager.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/network_transport.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/image.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using chat::ChatManager;
using chat::ChatUser;
using serve_process::ServeProcess;

class ServedSendOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string folder = dir.file("backend");
        backend::useFastPasswordHashing(folder);
        std::string bucket;
        {
            auto made = backend::Backend::open(folder);
            ASSERT_TRUE(made);
            auto anna = made->services().accounts().createUser("anna@example.com", "pw-anna");
            auto bruno = made->services().accounts().createUser("bruno@example.com", "pw-bruno");
            ASSERT_TRUE(anna && bruno);
            annaId = anna->account.uid;
            annaToken = anna->idToken;
            brunoId = bruno->account.uid;
            bucket = made->services().storage().defaultBucket();
        }
        serve = std::make_unique<ServeProcess>(std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", folder});
        std::string line = serve->firstLine();
        ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve->errorText();
        cloud::NetworkOptions options;
        options.baseUrl = "http://127.0.0.1:" + std::to_string(serve_process::portOf(line));
        options.bucket = bucket;  // known: a picture sent into the freeze asks the server nothing before its upload
        auto database = served_wire::connectedNetworkMember(options.baseUrl, annaId, annaToken);
        ASSERT_TRUE(database);
        std::filesystem::create_directories(dir.file("anna"));
        ChatManager::Services services;
        services.database = database;
        // Nobody signed in to storage: each picture is refused before its upload, so it never reaches the server,
        // frozen or not.
        services.storage =
            cloud::Storage::open(cloud::networkStorage(options), cloud::Auth::open(cloud::networkAuth(options)));
        services.documentsFolder = dir.file("anna");
        anna = std::make_shared<ChatManager>(chat::ChatInfo{}, services);
        ASSERT_TRUE(anna->startWithUser(ChatUser(annaId, "Anna")));
    }
    void TearDown() override {
        if (serve && serve->pid() > 0) ::kill(serve->pid(), SIGCONT);
        anna.reset();
        pf::MainRunLoop::drain();
    }

    std::shared_ptr<chat::ChatConversationHandler> opened() {
        auto h = anna->getConversationHandlerForRecipient(ChatUser(brunoId, "Bruno"));
        h->connect();
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return !h->isRestoring() && h->isConnected(); }, 30s));
        return h;
    }

    // What each message says, in the order the screen shows them.
    static std::vector<std::string> shown(const chat::ChatConversationHandler& h) {
        std::vector<std::string> out;
        for (const auto& m : h.messages()) out.push_back(m.typeImage() ? "picture" : m.text.value_or(""));
        return out;
    }

    testing_support::TempDir dir;
    std::string annaId, annaToken, brunoId;
    std::unique_ptr<ServeProcess> serve;
    std::shared_ptr<ChatManager> anna;
};

// Anna's text goes into a frozen server, and the pictures she sends after it never reach the server. The server
// stamps the text with the time it takes it, after the resume, later than those pictures' attempts: on her
// screen it still shows above them, and below the picture that failed before it, as she sent them. The
// conversation opened again reads the same order from her store.
TEST_F(ServedSendOrderTest, AnOwnMessageHeldThroughAFreezeStaysAboveTheOnesSentAfterItThatNeverReachedTheServer) {
    auto toBruno = opened();
    std::vector<std::pair<std::string, pf::OptError>> told;
    auto tell = [&told](const chat::ChatMessage& m, const pf::OptError& e) { told.emplace_back(*m.messageId, e); };
    auto sendPicture = [&] {
        std::size_t before = told.size();
        toBruno->sendImageMessage(pf::image::solid(8, 8, 0, 0, 0), std::nullopt, tell);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() > before; }, 30s));
        ASSERT_TRUE(told.back().second) << "the picture was sent";
    };
    toBruno->sendTextMessage("before the freeze", tell);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() == 1; }, 30s));
    ASSERT_FALSE(told.back().second);
    ASSERT_NO_FATAL_FAILURE(sendPicture());

    ASSERT_EQ(::kill(serve->pid(), SIGSTOP), 0);
    toBruno->sendTextMessage("during the freeze", tell);
    const std::string held = *toBruno->messages().back().messageId;
    ASSERT_NO_FATAL_FAILURE(sendPicture());
    ASSERT_NO_FATAL_FAILURE(sendPicture());
    const double lastAttempt = toBruno->findMessageInMemoryById(told.back().first)->date;
    ASSERT_EQ(::kill(serve->pid(), SIGCONT), 0);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() == 5; }, 60s));
    ASSERT_EQ(told.back().first, held);
    ASSERT_FALSE(told.back().second) << told.back().second->description;
    // The server's stamp has come back: the text shows the time the server took it, after the resume.
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] {
            auto m = toBruno->findMessageInMemoryById(held);
            return m->status >= chat::status::kSent && m->date > lastAttempt;
        },
        30s));
    pf::MainRunLoop::runFor(pf::Millis(200));  // any later echo of it

    const std::vector<std::string> sent = {"before the freeze", "picture", "during the freeze", "picture", "picture"};
    EXPECT_EQ(shown(*toBruno), sent);
    for (std::size_t i = 1; i < toBruno->messages().size(); ++i)
        EXPECT_LE(toBruno->messages()[i - 1].date, toBruno->messages()[i].date) << i;

    anna->chatDB()->waitForWrites();
    anna->removeConversationHandler(brunoId);
    toBruno.reset();
    auto again = anna->getConversationHandlerForRecipient(ChatUser(brunoId, "Bruno"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !again->isRestoring() && again->messages().size() == sent.size(); }, 30s));
    EXPECT_EQ(shown(*again), sent);
}

}  // namespace
