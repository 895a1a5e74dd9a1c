// A group's gaps read in pages while things change under the reading: `pendrake-backend serve` as a child
// process frozen (SIGSTOP) or killed and started again while a page is read, the member signing out and
// another signing in while her page is on its way, and the app's process killed while it stores a page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/lost_answer.h"
#include "backend/serve_process.h"
#include "backend/served_wire.h"
#include "backend/services.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace std::chrono_literals;
using namespace sync_testing;
using serve_process::ServeProcess;

// Each member's device has read "g1" up to m1000; the server holds m1001..m1600 beside it, more than the
// window of the newest 64 takes: m1001..m1536 are one gap, read in pages (the first of 16).
constexpr int kRead = 1000, kNewest = 1600;
constexpr int kWindowLowest = kNewest - int(MyHV_Messages_NetworkManager::kWindow) + 1;

std::string idOf(int n) { return "m" + std::to_string(n); }

pf::Json groupText(int n, const std::string& sender) {
    return {{"details",
             {{"messageId", idOf(n)}, {"conversationId", "g1"}, {"conversation_type", "PRIVATE_GROUP"},
              {"message_type", "TEXT"}, {"senderId", sender}, {"text", std::string(1024, 'x')},
              {"timestamp_creation", n}}},
            {"media", {{"file_type", "TEXT"}}}};
}

// A message of the gap (below the window) from a recorded "saveMessage:<id>".
bool savesGapMessage(const std::string& call) {
    if (call.rfind("saveMessage:m", 0) != 0) return false;
    const int n = std::atoi(call.c_str() + 13);
    return n > kRead && n < kWindowLowest;
}

// By id, how often the device's member has it as a row of "g1".
std::map<std::string, int> storedRows(MemberDevice& device) {
    std::map<std::string, int> rows;
    for (const auto& m : device.db->messagesDBManager()->getMessagesForConversation("g1", 0))
        ++rows[MyHV_Json::text(m->details()->messageId())];
    return rows;
}

// Every message of the group, once.
void expectEveryMessageOnce(MemberDevice& device, int newest = kNewest) {
    const auto rows = storedRows(device);
    for (int n = kRead; n <= newest; ++n) {
        auto found = rows.find(idOf(n));
        EXPECT_TRUE(found != rows.end() && found->second == 1)
            << idOf(n) << ": " << (found == rows.end() ? 0 : found->second) << " rows";
    }
}

class GapFillServed : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* child = std::getenv("PENDRAKE_GAP_FILL_CHILD")) {
            // The app's process of the last test: the parent's server, store and member.
            url = child;
            storeFolder = std::getenv("PENDRAKE_GAP_FILL_STORE");
            uids["anna"] = std::getenv("PENDRAKE_GAP_FILL_UID");
            tokens["anna"] = std::getenv("PENDRAKE_GAP_FILL_TOKEN");
            return;
        }
        backend::useFastPasswordHashing(folder);
        // The child's rules: any signed-in member reads and writes anywhere.
        std::filesystem::create_directories(resources);
        std::ofstream(resources + "/database.rules.json") << served_wire::kServedOpenToMembersRules;
        backend::BackendOptions options;
        options.rulesText = served_wire::kServedOpenToMembersRules;
        auto made = backend::Backend::open(folder, options);
        ASSERT_TRUE(made);
        for (const char* name : {"anna", "bruno", "mallory"}) {
            auto account = made->services().accounts().createUser(std::string(name) + "@example.com", "pw-" + std::string(name));
            ASSERT_TRUE(account);
            uids[name] = account->account.uid;
            tokens[name] = account->idToken;
        }
        pf::Json texts = pf::Json::object();
        for (int n = kRead; n <= kNewest; ++n) texts[idOf(n)] = groupText(n, uids["mallory"]);
        ASSERT_FALSE(made->database().setValueAndWait(*pf::tree::Path::parse("demo/conversations/g1/messages"), texts));
        made->database().flush();
        made.reset();
        ASSERT_NO_FATAL_FAILURE(startServer(0));
    }
    void TearDown() override {
        if (serve && serve->pid() > 0) ::kill(serve->pid(), SIGCONT);
        pf::MainRunLoop::drain();
    }

    void startServer(int port) {
        serve = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(port), folder},
            serve_process::OpenFiles{}, std::vector<std::string>{"PENDRAKE_RESOURCES_DIR=" + resources});
        const std::string line = serve->firstLine(60s);
        ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve->errorText();
        url = "http://127.0.0.1:" + std::to_string(serve_process::portOf(line));
    }
    void freeze() { serve->freeze(); }
    void kill9() {
        ::kill(serve->pid(), SIGKILL);
        serve->waitExit(60s);
    }

    // A device of `member` on the server, its store in the test's folder; `read` the group up to m1000.
    std::unique_ptr<MemberDevice> device(const std::string& member) {
        auto db = served_wire::connectedNetworkMember(url, uids[member], tokens[member]);
        if (!db) return nullptr;
        databases.push_back(db);
        auto made = std::make_unique<MemberDevice>(storeFolder, uids[member], db);
        made->db->messagesDBManager()->insertUpdateMessage_withDictionary(idOf(kRead), groupText(kRead, uids["mallory"]));
        return made;
    }
    // Whether the device's database client is connected, as it hears it.
    static std::shared_ptr<std::atomic<bool>> connection(MemberDevice& device) {
        auto connected = std::make_shared<std::atomic<bool>>(false);
        device.database->referenceWithPath(".info/connected")
            .observeEventType(cloud::DataEventType::Value,
                              [connected](const cloud::DataSnapshot& s) { *connected = s.value() == true; });
        return connected;
    }
    // Mallory writes a message into the group.
    bool write(int n) {
        auto db = served_wire::connectedNetworkMember(url, uids["mallory"], tokens["mallory"]);
        if (!db) return false;
        std::optional<pf::OptError> done;
        db->referenceWithPath("demo/conversations/g1/messages/" + idOf(n))
            .setValue(groupText(n, uids["mallory"]), [&](pf::OptError e, const cloud::DatabaseReference&) { done = e; });
        return pf::MainRunLoop::runUntil([&] { return done.has_value(); }, 60s) && !*done;
    }
    // Mallory's next message reaches the device, and it holds every message once.
    void nextMessageComes(MemberDevice& device) {
        ASSERT_TRUE(write(kNewest + 1));
        ASSERT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return device.managers->count("saveMessage:" + idOf(kNewest + 1)) == 1; }, 120s))
            << "the next message never came";
        device.network->waitForDeliveries();
        expectEveryMessageOnce(device, kNewest + 1);
    }
    static bool gapsLeft(MemberDevice& device) { return !device.db->messagesDBManager()->getMessageGaps("g1").empty(); }

    testing_support::TempDir dir;
    std::string folder = dir.file("backend");
    std::string storeFolder = dir.path();
    std::string resources = dir.file("resources");
    std::map<std::string, std::string> uids, tokens;
    std::unique_ptr<ServeProcess> serve;
    std::string url;
    std::vector<std::shared_ptr<cloud::Database>> databases;
};

// The first gap page is being stored when the server freezes, or dies; the next page's read goes to it. The
// client notices the loss by its own deadlines, and once the server answers again (resumed, or started again
// on its folder and port) the fill ends: every message stored once, no gap left, and the next message comes.
class ServerStopsMidFill : public GapFillServed, public ::testing::WithParamInterface<bool> {
protected:
    static bool killed() { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(GapFillServed, ServerStopsMidFill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KilledAndStartedAgain" : "FrozenAndResumed"; });

TEST_P(ServerStopsMidFill, TheFillEndsWithNoGapAndNoDuplicateAndTheNextMessageComes) {
    auto anna = device("anna");
    ASSERT_TRUE(anna);
    auto connected = connection(*anna);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return connected->load(); }, 60s));
    std::atomic<bool> stopping{false}, stopped{false};
    anna->managers->onRecord = [&](const std::string& call) {
        if (!savesGapMessage(call) || stopping.exchange(true)) return;
        if (killed()) {
            kill9();
        } else {
            freeze();
        }
        // Set once the storing thread is done with `serve`, which the main thread replaces next.
        stopped = true;
    };
    anna->network->messagesNetworkManager()->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return stopped.load(); }, 60s));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !connected->load(); }, 120s)) << "the loss never noticed";
    if (killed()) {
        ASSERT_NO_FATAL_FAILURE(startServer(serve_process::portOf(url)));
    } else {
        ::kill(serve->pid(), SIGCONT);
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !gapsLeft(*anna); }, 120s)) << "the fill never ended";
    ASSERT_NO_FATAL_FAILURE(nextMessageComes(*anna));
}

// Anna signs out while her gap page is on its way (the server frozen) and Bruno signs in on the same device
// at once, with a gap of the same group left from an earlier session. Nothing of her page is stored for him,
// his gap is read (her fill's end must not end his), and hers is read on when she signs in again.
TEST_F(GapFillServed, ASignOutMidFillLeavesTheNextMembersFillAndHerOwnGapsToBeReadOn) {
    auto anna = device("anna");
    ASSERT_TRUE(anna);
    std::atomic<bool> stopped{false};
    anna->managers->onRecord = [&](const std::string& call) {
        if (savesGapMessage(call) && !stopped.exchange(true)) freeze();
    };
    auto messages = anna->network->messagesNetworkManager();
    messages->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return stopped.load(); }, 60s));
    anna->network->waitForDeliveries();
    ASSERT_TRUE(gapsLeft(*anna));

    // What the sign-out leaves on the client's queue runs only after Bruno has asked for his gap.
    std::promise<void> release;
    messages->runInOrder([held = release.get_future().share()] { held.wait(); });
    anna->logout();
    anna->managers->clear();
    anna->session->signIn(uids["bruno"]);
    auto& table = *anna->db->messagesDBManager();
    table.insertUpdateMessage_withDictionary(idOf(kRead), groupText(kRead, uids["mallory"]));
    table.insertUpdateMessage_withDictionary(idOf(kNewest), groupText(kNewest, uids["mallory"]));
    table.insertMessageGap("g1", {kNewest, idOf(kNewest)}, {kRead, idOf(kRead)});
    messages->synchConversation("g1");
    release.set_value();
    ::kill(serve->pid(), SIGCONT);

    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !gapsLeft(*anna); }, 120s)) << "Bruno's gap never read";
    anna->network->waitForDeliveries();
    expectEveryMessageOnce(*anna);
    for (const auto& call : anna->managers->calls()) {
        if (call.rfind("saveMessage:", 0) == 0) {
            EXPECT_EQ(anna->managers->count(call), 1u) << call << " saved again";
        }
    }

    anna->logout();
    anna->session->signIn(uids["anna"]);
    ASSERT_TRUE(gapsLeft(*anna)) << "Anna's gap is still hers";
    messages->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !gapsLeft(*anna); }, 120s)) << "Anna's gap never read on";
    anna->network->waitForDeliveries();
    expectEveryMessageOnce(*anna);
}

// Anna signs out just as the window's messages are stored (before the client has taken what the window
// passed over for a gap): what the window passed over is still read once she is back.
TEST_F(GapFillServed, ASignOutJustAfterTheWindowIsStoredKeepsWhatItPassedOver) {
    auto anna = device("anna");
    ASSERT_TRUE(anna);
    std::atomic<bool> out{false};
    anna->managers->onRecord = [&](const std::string& call) {
        if (call == "saveMessage:" + idOf(kNewest) && !out.exchange(true)) anna->session->signIn(std::nullopt);
    };
    auto messages = anna->network->messagesNetworkManager();
    messages->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return out.load(); }, 60s));
    anna->network->waitForDeliveries();
    anna->logout();
    anna->session->signIn(uids["anna"]);
    messages->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return anna->db->messagesDBManager()->getMessageById(idOf(kRead + 1)) && !gapsLeft(*anna); }, 120s))
        << "what the window passed over was never read";
    anna->network->waitForDeliveries();
    expectEveryMessageOnce(*anna);
}

// The app's process is killed while it stores a gap page (the page before it stored, the server holding
// nothing back); started again on the same store, it reads the gap on: every message once, the next one comes.
TEST_F(GapFillServed, AProcessKilledWhileStoringAPageReadsItsGapOnAtTheNextStart) {
    if (std::getenv("PENDRAKE_GAP_FILL_CHILD")) {
        // The app: it kills itself halfway through its second gap page.
        auto anna = device("anna");
        if (!anna) std::_Exit(2);
        std::atomic<int> saved{0};
        anna->managers->onRecord = [&](const std::string& call) {
            if (savesGapMessage(call) && ++saved == 24) ::raise(SIGKILL);
        };
        anna->network->messagesNetworkManager()->synchConversation("g1");
        pf::MainRunLoop::runUntil([] { return false; }, 120s);
        std::_Exit(3);
    }
    testing_support::TestChildCommand app({{"PENDRAKE_GAP_FILL_CHILD", url},
                                           {"PENDRAKE_GAP_FILL_STORE", storeFolder},
                                           {"PENDRAKE_GAP_FILL_UID", uids["anna"]},
                                           {"PENDRAKE_GAP_FILL_TOKEN", tokens["anna"]}});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) app.exec();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto anna = device("anna");
    ASSERT_TRUE(anna);
    ASSERT_TRUE(gapsLeft(*anna)) << "the gap was kept";
    anna->network->messagesNetworkManager()->synchConversation("g1");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !gapsLeft(*anna); }, 120s)) << "the gap never read on";
    ASSERT_NO_FATAL_FAILURE(nextMessageComes(*anna));
}

}  // namespace
