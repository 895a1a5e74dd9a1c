// The order of a member's own messages on her screen, against `pendrake-backend serve` as a child process
// that is frozen (SIGSTOP) and resumed while she sends: over HTTP/1.1 on a plain port, and over HTTP/2 on a
// TLS port (agreed in the handshake).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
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
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/image.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

namespace {

using namespace std::chrono_literals;
using chat::ChatManager;
using chat::ChatUser;
using serve_process::ServeProcess;

class ServedSendOrderTest : public ::testing::TestWithParam<bool> {
protected:
    static bool overTls() { return GetParam(); }

    void SetUp() override {
        std::string folder = dir.file("backend");
        backend::useFastPasswordHashing(folder);
        {
            auto made = backend::Backend::open(folder);
            ASSERT_TRUE(made);
            auto anna = made->services().accounts().createUser("anna@example.com", "pw-anna");
            ASSERT_TRUE(anna);
            annaId = anna->account.uid;
            annaToken = anna->idToken;
            for (const char* name : {"bruno", "carla", "dario", "elena"}) {
                auto other = made->services().accounts().createUser(std::string(name) + "@example.com", "pw-other");
                ASSERT_TRUE(other);
                others.push_back(other->account.uid);
            }
            options.bucket = made->services().storage().defaultBucket();
        }
        std::vector<std::string> args{"serve", "--listen", "127.0.0.1:0"};
        if (overTls()) {
            auto files = tls_files::makeSelfSignedCertificate(dir.path(), "served", "IP:127.0.0.1");
            ASSERT_FALSE(files.certificate.empty());
            args.insert(args.end(), {"--tls-cert", files.certificate, "--tls-key", files.key});
            options.caFile = files.authority;
        }
        args.push_back(folder);
        serve = std::make_unique<ServeProcess>(args);
        std::string line = serve->firstLine();
        const std::string scheme = overTls() ? "https" : "http";
        ASSERT_EQ(line.rfind("listening on " + scheme + "://127.0.0.1:", 0), 0u) << line << serve->errorText();
        options.baseUrl = scheme + "://127.0.0.1:" + std::to_string(serve_process::portOf(line));
    }
    void TearDown() override {
        if (serve && serve->pid() > 0) ::kill(serve->pid(), SIGCONT);
        anna.reset();
        pf::MainRunLoop::drain();
        pf::setNowSource({});
    }

    // Anna's engine on a device of its own (its folder, its clock as it is when called).
    void startAnna(const std::string& device) {
        anna.reset();
        pf::MainRunLoop::drain();
        auto database = connected();
        ASSERT_TRUE(database);
        std::filesystem::create_directories(dir.file(device));
        ChatManager::Services services;
        services.database = database;
        // Nobody signed in to storage: each picture is refused before its upload (the bucket is known, so
        // nothing is asked of the server first) and never reaches the server, frozen or not.
        services.storage =
            cloud::Storage::open(cloud::networkStorage(options), cloud::Auth::open(cloud::networkAuth(options)));
        services.documentsFolder = dir.file(device);
        anna = std::make_shared<ChatManager>(chat::ChatInfo{}, services);
        ASSERT_TRUE(anna->startWithUser(ChatUser(annaId, "Anna")));
    }

    // Anna's database client of the server, trusting its certificate.
    std::shared_ptr<cloud::Database> connected() {
        return served_wire::connectedNetworkMember(options.baseUrl, annaId, annaToken,
                                                   [&](cloud::NetworkOptions& o) { o.caFile = options.caFile; });
    }

    void freeze() { ASSERT_TRUE(serve->freeze()); }

    std::shared_ptr<chat::ChatConversationHandler> opened(const std::string& with) {
        auto h = anna->getConversationHandlerForRecipient(ChatUser(with, with));
        h->connect();
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return !h->isRestoring() && h->isConnected(); }, 30s));
        return h;
    }

    // The time the server stamped on Anna's message, read by a client of its own.
    std::int64_t serverStamp(const std::string& with, const std::string& id) {
        auto reader = connected();
        if (!reader) return 0;
        std::optional<pf::Json> value;
        reader->referenceWithPath("apps/chat/users/" + annaId + "/messages/" + with + "/" + id + "/timestamp")
            .observeSingleEventOfType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) { value = s.value(); });
        pf::MainRunLoop::runUntil([&] { return value.has_value(); }, 30s);
        return value && value->is_number_integer() ? value->get<std::int64_t>() : 0;
    }

    // What each message says, in the order the screen shows them.
    static std::vector<std::string> shown(const chat::ChatConversationHandler& h) {
        std::vector<std::string> out;
        for (const auto& m : h.messages()) out.push_back(m.typeImage() ? "picture" : m.text.value_or(""));
        return out;
    }

    testing_support::TempDir dir;
    cloud::NetworkOptions options;
    std::string annaId, annaToken;
    std::vector<std::string> others;
    std::unique_ptr<ServeProcess> serve;
    std::shared_ptr<ChatManager> anna;
};
INSTANTIATE_TEST_SUITE_P(Wire, ServedSendOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// Anna sends a text, a picture, a text into a frozen server and two pictures after it; the pictures never reach
// the server. The server stamps each text with the time it takes it, the held one after the resume, later than
// the attempts of the pictures sent after it; the device's clock may be off the server's, or set since its
// connection learnt how far off it was. On her screen her messages show in the order she sent them, each
// picture below the text sent before it, and the conversation opened again reads the same order from her store.
TEST_P(ServedSendOrderTest, OwnMessagesShowInTheOrderSentWhateverTimeTheServerStampsOnThem) {
    const struct {
        const char* name;
        std::int64_t deviceAheadMillis;  // of the server's clock
        std::int64_t setAfterConnecting;  // the device's clock set by this much once the connection learnt it
    } cases[] = {{"same clock", 0, 0},
                 {"device two minutes slow", -120000, 0},
                 {"device two minutes fast", 120000, 0},
                 {"device clock set back a minute after connecting", 0, -60000}};
    ASSERT_EQ(others.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto deviceClock = [](std::int64_t ahead) {
            pf::setNowSource([ahead] {
                return pf::Date::fromMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() +
                                            ahead);
            });
        };
        deviceClock(c.deviceAheadMillis);
        ASSERT_NO_FATAL_FAILURE(startAnna("anna-" + std::to_string(i)));
        // Its estimate of the server's clock is off by as much until it connects again.
        if (c.setAfterConnecting != 0) deviceClock(c.deviceAheadMillis + c.setAfterConnecting);
        auto conversation = opened(others[i]);
        std::vector<std::pair<std::string, pf::OptError>> told;
        auto tell = [&told](const chat::ChatMessage& m, const pf::OptError& e) { told.emplace_back(*m.messageId, e); };
        auto sendPicture = [&] {
            std::size_t before = told.size();
            conversation->sendImageMessage(pf::image::solid(8, 8, 0, 0, 0), std::nullopt, tell);
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() > before; }, 30s));
            ASSERT_TRUE(told.back().second) << "the picture was sent";
        };
        conversation->sendTextMessage("before the freeze", tell);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() == 1; }, 30s));
        ASSERT_FALSE(told.back().second);
        ASSERT_NO_FATAL_FAILURE(sendPicture());

        ASSERT_NO_FATAL_FAILURE(freeze());
        conversation->sendTextMessage("during the freeze", tell);
        std::string held;
        for (const auto& m : conversation->messages())
            if (m.text == "during the freeze") held = *m.messageId;
        ASSERT_NO_FATAL_FAILURE(sendPicture());
        ASSERT_NO_FATAL_FAILURE(sendPicture());
        ASSERT_EQ(::kill(serve->pid(), SIGCONT), 0);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return told.size() == 5; }, 60s));
        ASSERT_EQ(told.back().first, held);
        ASSERT_FALSE(told.back().second) << told.back().second->description;
        // The server's copy has come back with its stamp.
        const double stamp = double(serverStamp(others[i], held)) / 1000.0;
        ASSERT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return conversation->findMessageInMemoryById(held)->date == stamp; }, 30s));

        const std::vector<std::string> sent = {"before the freeze", "picture", "during the freeze", "picture",
                                               "picture"};
        EXPECT_EQ(shown(*conversation), sent);
        const auto& messages = conversation->messages();
        for (std::size_t k = 1; k < messages.size(); ++k) EXPECT_LE(messages[k - 1].date, messages[k].date) << k;

        anna->chatDB()->waitForWrites();
        anna->removeConversationHandler(others[i]);
        conversation.reset();
        auto again = anna->getConversationHandlerForRecipient(ChatUser(others[i], others[i]));
        ASSERT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return !again->isRestoring() && again->messages().size() == sent.size(); }, 30s));
        EXPECT_EQ(shown(*again), sent);
    }
}

}  // namespace
