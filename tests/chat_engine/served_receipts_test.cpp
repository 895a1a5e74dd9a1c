// Delivery receipts of the chat engine between two members, each with an engine on a network database
// client of its own, against `pendrake-backend serve` as a child process (its rules and chat functions):
// over HTTP/1.1 on a plain port, and over HTTP/2 on a TLS port (agreed in the handshake).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "backend/backend.h"
#include "backend/lost_answer.h"
#include "backend/serve_process.h"
#include "backend/services.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

namespace {

using namespace std::chrono_literals;
using chat::ChatManager;
using chat::ChatUser;
using serve_process::ServeProcess;

// One signed-up member, copied out of the backend that created it so it stays usable after that
// backend closes. The tests pick members by position: accounts[0] is anna and accounts[1] is
// bruno, the order of the loop in SetUp.
struct Account {
    std::string uid, token;
};

// The bool parameter picks the wire: false serves plain HTTP, true serves TLS. Each test case
// builds its own folder, child server and pair of engines, so nothing carries over from one case
// to the next.
class ServedReceiptsTest : public ::testing::TestWithParam<bool> {
protected:
    static bool overTls() { return GetParam(); }

    void SetUp() override {
        std::string folder = dir.file("backend");
        backend::useFastPasswordHashing(folder);
        {
            // The accounts are made in-process, and the enclosing block ends before the server
            // starts, so this backend has let go of the folder by the time the child process opens
            // it.
            auto made = backend::Backend::open(folder);
            ASSERT_TRUE(made);
            for (const char* name : {"anna", "bruno"}) {
                auto s = made->services().accounts().createUser(std::string(name) + "@example.com", "pw-" + std::string(name));
                ASSERT_TRUE(s);
                accounts.push_back({s->account.uid, s->idToken});
            }
        }
        // Port 0 lets the system choose a free port, so the real one is known only from the line
        // the server prints once it listens.
        std::vector<std::string> args{"serve", "--listen", "127.0.0.1:0"};
        if (overTls()) {
            auto files = tls_files::makeSelfSignedCertificate(dir.path(), "served", "IP:127.0.0.1");
            ASSERT_FALSE(files.certificate.empty());
            args.insert(args.end(), {"--tls-cert", files.certificate, "--tls-key", files.key});
            // Stays empty on the plain port, where connected() passes it on as an empty caFile.
            authority = files.authority;
        }
        args.push_back(folder);
        serve = std::make_unique<ServeProcess>(args);
        std::string line = serve->firstLine();
        const std::string scheme = overTls() ? "https" : "http";
        ASSERT_EQ(line.rfind("listening on " + scheme + "://127.0.0.1:", 0), 0u) << line << serve->errorText();
        url = scheme + "://127.0.0.1:" + std::to_string(serve_process::portOf(line));
        anna = member(accounts[0], "Anna");
        bruno = member(accounts[1], "Bruno");
        // member() reports failure as null because gtest's ASSERT macros work only in functions
        // returning void; the fatal check has to be made here.
        ASSERT_TRUE(anna && bruno);
    }
    // The engines go first, then the main loop runs what they left queued, while the server
    // process and the folder still exist.
    void TearDown() override {
        anna.reset();
        bruno.reset();
        pf::MainRunLoop::drain();
    }

    // A member's database client of the server, trusting its certificate.
    std::shared_ptr<cloud::Database> connected(const Account& account) {
        return served_wire::connectedNetworkMember(url, account.uid, account.token,
                                                   [&](cloud::NetworkOptions& o) { o.caFile = authority; });
    }

    // Starts an engine whose documents folder is named after the member, which keeps the two
    // stores apart. Calling it again with the same name finds the folder as it was left, since
    // create_directories accepts an existing one; that is how a test restarts a member with her
    // stored messages. Null means the client did not connect or the engine did not start.
    std::shared_ptr<ChatManager> member(const Account& account, const std::string& name) {
        auto db = connected(account);
        if (!db) return nullptr;
        std::filesystem::create_directories(dir.file(name));
        ChatManager::Services services;
        services.database = db;
        services.documentsFolder = dir.file(name);
        auto manager = std::make_shared<ChatManager>(chat::ChatInfo{}, services);
        if (!manager->startWithUser(ChatUser(account.uid, name))) return nullptr;
        manager->getAndStartConversationsHandler();
        return manager;
    }

    // Returns a handler once it has both restored its stored messages and connected. A timeout is
    // recorded as a failure but the handler is returned all the same, so the calling test goes on.
    static std::shared_ptr<chat::ChatConversationHandler> opened(ChatManager& m, const std::string& with) {
        auto h = m.getConversationHandlerForRecipient(ChatUser(with, with));
        h->connect();
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return !h->isRestoring() && h->isConnected(); }));
        return h;
    }

    // A conversation that has not reached the list yet counts as not new, so this can be polled
    // from the start.
    static bool listsAsNew(ChatManager& m, const std::string& conversationId) {
        auto found = m.conversationsHandler()->findConversationInMemoryById(conversationId);
        return found && found->conversation.is_new;
    }

    testing_support::TempDir dir;
    std::vector<Account> accounts;
    // Declared after dir, so the server process object is destroyed before the temporary folder it
    // serves from.
    std::unique_ptr<ServeProcess> serve;
    std::string url;
    std::string authority;  // over TLS: the server's self-signed certificate
    std::shared_ptr<ChatManager> anna, bruno;
};
INSTANTIATE_TEST_SUITE_P(Wire, ServedReceiptsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// The reader taps the unread conversation in the list: its summary turns read (the sender's copy
// turns "seen") before the message screen connects the conversation and takes the message in.
TEST_P(ServedReceiptsTest, EachSenderSeesItsMessageReadWhenTheOtherOpensTheConversationFromTheList) {
    // Both directions run on the same two engines. In the second pass the reader is Anna, who
    // still has the handler she sent through in the first.
    std::vector<std::pair<std::shared_ptr<ChatManager>, std::shared_ptr<ChatManager>>> directions = {{anna, bruno},
                                                                                                     {bruno, anna}};
    for (auto& [sender, reader] : directions) {
        std::string senderId = *sender->loggedUser()->userId, readerId = *reader->loggedUser()->userId;
        SCOPED_TRACE(senderId + " writes to " + readerId);
        // The reader's screen of this conversation is not open (an earlier one is gone with its handler).
        reader->removeConversationHandler(senderId);
        auto toReader = opened(*sender, readerId);
        // Filled by the send's callback, which captures it by reference. The wait below requires
        // it, so the later uses of *id are sound.
        std::optional<std::string> id;
        toReader->sendTextMessage("hello " + readerId,
                                  [&](const chat::ChatMessage& m, const pf::OptError& e) {
                                      EXPECT_FALSE(e);
                                      id = m.messageId;
                                  });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return id && listsAsNew(*reader, senderId); }, 30s));

        reader->conversationsHandler()->updateConversationIsNew(senderId, false);
        auto toSender = opened(*reader, senderId);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return toSender->findMessageInMemoryById(*id).has_value(); }, 30s));

        // The status is a floor, not an exact value: received passes, and so does whatever is
        // ordered above it.
        EXPECT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return toReader->findMessageInMemoryById(*id)->status >= chat::status::kRecipientReceived; }, 30s))
            << "status " << toReader->findMessageInMemoryById(*id)->status;
        // Rows are written in the background, so the store is read only after its pending writes
        // are done.
        sender->chatDB()->waitForWrites();
        auto row = sender->chatDB()->getMessageById(*id);
        ASSERT_TRUE(row);
        EXPECT_GE(row->status, chat::status::kRecipientReceived);
    }
}

// Bruno reads Anna's messages while her app is stopped: when she starts again and opens the conversation,
// each of them shows seen, not only the newest (memory and her store's rows).
TEST_P(ServedReceiptsTest, MessagesReadWhileTheSenderWasStoppedAllShowSeenWhenSheStartsAgain) {
    const std::string annaId = accounts[0].uid, brunoId = accounts[1].uid;
    std::vector<std::string> ids;
    {
        auto toBruno = opened(*anna, brunoId);
        for (const char* text : {"one", "two", "three"}) {
            // Each send waits for its own callback before the next begins, so the ids are in
            // sending order and "three" is the newest message.
            std::size_t before = ids.size();
            toBruno->sendTextMessage(text, [&](const chat::ChatMessage& m, const pf::OptError& e) {
                EXPECT_FALSE(e);
                ids.push_back(*m.messageId);
            });
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return ids.size() > before; }, 30s));
        }
    }
    // Being new is not enough, as "one" already makes the conversation new. Waiting for the text
    // "three" makes sure Bruno's mark comes after the last message.
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] {
            auto found = bruno->conversationsHandler()->findConversationInMemoryById(annaId);
            return found && found->conversation.is_new && found->conversation.last_message_text == "three";
        },
        30s));
    // Her rows must be on disk before the engine goes, because the restarted one reads the same
    // folder.
    anna->chatDB()->waitForWrites();
    anna.reset();
    pf::MainRunLoop::drain();

    bruno->conversationsHandler()->updateConversationIsNew(annaId, false);
    // The server has marked all three seen before Anna's app starts again.
    auto annasView = connected(accounts[0]);
    ASSERT_TRUE(annasView);
    bool allSeen = false;
    auto node = annasView->reference().child("apps/chat/users/" + annaId + "/messages/" + brunoId);
    auto handle = node.observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) {
        pf::Json v = s.value();
        // Worked out afresh for each snapshot: exactly three entries, each sent id among them,
        // each with status seen. An entry without a status reads as 0.
        allSeen = v.is_object() && v.size() == ids.size();
        for (const auto& id : ids)
            allSeen = allSeen && v.contains(id) && v[id].value("status", 0) == chat::status::kRecipientSeen;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return allSeen; }, 30s));
    // The observer writes to locals of this test, so it is removed before the client is released.
    node.removeObserverWithHandle(handle);
    annasView.reset();

    anna = member(accounts[0], "Anna");
    ASSERT_TRUE(anna);
    auto toBruno = opened(*anna, brunoId);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // The statuses may reach memory after the handler has connected, so each message gets its
        // own wait.
        EXPECT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return toBruno->findMessageInMemoryById(id)->status == chat::status::kRecipientSeen; }, 30s))
            << "status " << toBruno->findMessageInMemoryById(id)->status;
    }
    anna->chatDB()->waitForWrites();
    for (const auto& id : ids) EXPECT_EQ(anna->chatDB()->getMessageById(id)->status, chat::status::kRecipientSeen) << id;
}

}  // namespace
