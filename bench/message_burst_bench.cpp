// A burst of messages into a group, as the reader's window feels it. Anna is signed in on the embedded back
// end; Bruno writes range(0) short texts into their group (range(1) to a write: all in one, or 50 at a time,
// each write answered before the next), straight into the back end's tree.
//  - BM_BurstIntoOpenGroup: Anna has the group open; until the last text is among the rows shown.
//  - BM_BurstWithChatsTabShown: Anna has the app's chats tab shown; until its row shows the unread count.
//  range(2) 1 (the open group and the chats tab): Anna's app reaches the back end as a device does, over TLS
//  on loopback (one HTTP/2 connection), not in its own process; Bruno's writes are applied as a REST write is.
//  - BM_ComingBackToUnread: the texts came while Anna's app was closed; from the start of a new app on the
//    same data until the chats tab shows them all unread (manual time), then opening the group until the
//    first unread row shows (open_ms; opened_at_first_unread 0 when it did not within a minute).
// Counters: longest_stall_ms, the longest the main thread did not answer a 5 ms timer (the window froze);
// last_shown_ms, from the first write to the last text shown; rss_mb at the end.
#include <benchmark/benchmark.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/MyAppTabBarController.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/served_in_process.h"
#include "bench/qt_bench_main.h"
#include "bench/demo_backend.h"
#include "bench/temp_folder.h"
#include "chat_ui/MyChatsRowCells.h"
#include "chat_ui/MyChatsViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/tree/path.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "tests/support/tls_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kGroup = "-DemoConvGroup0001";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double rssMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// The longest the main thread let a 5 ms timer wait past its time.
class StallProbe {
public:
    StallProbe() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count() - 5);
            last_ = now;
        });
        last_ = Clock::now();
        timer_.start();
    }
    double longestMs() const { return std::max(0.0, longest_); }

private:
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

pf::Json brunoText(int i, std::int64_t at) {
    const std::string id = "-Burst" + std::to_string(10'000'000 + i);
    return {{"details",
             {{"messageId", id},
              {"conversationId", kGroup},
              {"conversation_type", "PRIVATE_GROUP"},
              {"message_type", "TEXT"},
              {"senderId", "demoBrunoBianchi"},
              {"sender_fullname", "Bruno Bianchi"},
              {"timestamp_creation", at},
              {"timestamp_update", at},
              {"text", "Short text number " + std::to_string(i) + " of the burst."},
              {"availability_status", "ENABLED"}}},
            {"media", {{"file_type", ""}, {"timestamp_update", at}}},
            {"recipients",
             {{"demoAnnaRossi", {{"userId", "demoAnnaRossi"}, {"status", "PENDING"}, {"timestamp_update", at}}},
              {"demoCarlaAdmin", {{"userId", "demoCarlaAdmin"}, {"status", "PENDING"}, {"timestamp_update", at}}}}}};
}

std::string lastId(int count) {
    return "-Burst" + std::to_string(10'000'000 + count - 1);
}

// Bruno's texts, `perWrite` to a write, each write stored before the next, on a thread of their own.
std::thread writeBurst(backend::Backend& server, int count, int perWrite) {
    return std::thread([&server, count, perWrite] {
        const auto path = *pf::tree::Path::parse(std::string("demo/conversations/") + kGroup + "/messages");
        const std::int64_t start = server.database().serverTimeMillis();
        for (int from = 0; from < count; from += perWrite) {
            pf::Json values = pf::Json::object();
            for (int i = from; i < std::min(count, from + perWrite); ++i) {
                pf::Json text = brunoText(i, start + i);
                const std::string id = text["details"]["messageId"].get<std::string>();
                values[id] = std::move(text);
            }
            if (auto error = server.database().updateChildValuesAndWait(path, values))
                std::fprintf(stderr, "write refused: %s\n", error->description.c_str());
        }
    });
}

// The embedded back end with the demo data, and Anna's app on it (made again by `start`).
struct World : bench_support::DemoWorld {
    explicit World(bool served = false) {
        if (!served) return;
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto certificate = tls_files::makeAuthoritySignedCertificate(folder.path(), "burst", "IP:127.0.0.1");
        if (certificate.certificate.empty()) {
            std::fprintf(stderr, "openssl could not make a certificate\n");
            std::abort();
        }
        pf::OptError error;
        serving = backend::ServedInProcess::start(*server, "127.0.0.1", 0,
                                                 backend::ServedServer::Tls{certificate.certificate, certificate.key},
                                                 &error);
        if (!serving) {
            std::fprintf(stderr, "serving failed: %s\n", error ? error->description.c_str() : "");
            std::abort();
        }
        backendUrl = serving->baseUrl();
        backendCaFile = certificate.authority;
    }
    ~World() {
        stop();
        serving.reset();
        server.reset();
        pf::MainRunLoop::drain();
    }
    std::unique_ptr<backend::ServedInProcess> serving;

    // Anna's app, signed in, once the group's messages are listened to.
    void start() {
        startAnnasApp();
        // The chain after the sign-in, which starts the conversations.
        bool done = false;
        MyPendrake::dataManager()->initializeProfileJustLoggedIn([&](pf::OptError) { done = true; });
        driver.runUntil([&] { return done; }, pf::Millis(60000));
        // Until the group's messages are listened to.
        auto messages = MyPendrake::networkManager()->messagesNetworkManager();
        const std::string at = messages->getMessagesPath(kGroup).description();
        driver.runUntil([&] { return messages->getHandlerForPath(at, MyHV_HANDLER_TYPE_ADDED, false) != nullptr; },
                        pf::Millis(60000));
    }
    void stop() {
        if (!instance) return;
        driver.showWindow(std::make_shared<ui::ViewController>());
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        driver.settle();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    bool stored(const std::string& messageId) {
        return MyPendrake::dbManager()->messagesDBManager()->getMessageById(messageId) != nullptr;
    }
    std::uint64_t unread() { return MyPendrake::dbManager()->messagesDBManager()->getUnreadMessagesNum(kGroup, 0); }
};

// The app's tab bar, the chats tab shown, as after the sign-in.
MyChatsViewController& showChatsTab(World& world) {
    auto tabs = std::make_shared<MyAppTabBarController>();
    world.driver.showWindow(tabs);
    return *std::dynamic_pointer_cast<MyChatsViewController>(
        tabs->navigationControllerAt(MyAppTabBarController::Chats)->viewControllers().front());
}

// The group's row of the chats tab shows `count` unread.
bool chatsRowShows(ui::TableView& table, const std::string& count) {
    for (auto* cell : table.visibleCells())
        if (auto* row = dynamic_cast<MyChatsTableViewCell*>(cell))
            if (!row->unreadLabel().isHidden() && row->unreadLabel().text() == count) return true;
    return false;
}

// BURST_COUNT=<n> writes n texts instead (a quick look).
int burstCount(const benchmark::State& state) {
    const char* count = std::getenv("BURST_COUNT");
    return count ? std::atoi(count) : int(state.range(0));
}

// How long a run may take: shorter in a quick look.
pf::Millis burstTimeout() {
    return pf::Millis(std::getenv("BURST_COUNT") ? 60'000 : 600'000);
}

void report(benchmark::State& state, double stall, double lastShown, int iterations) {
    state.counters["longest_stall_ms"] = stall / iterations;
    state.counters["last_shown_ms"] = lastShown / iterations;
    state.counters["rss_mb"] = rssMegabytes();
    state.SetItemsProcessed(state.iterations() * burstCount(state));
}

void BM_BurstIntoOpenGroup(benchmark::State& state) {
    const int count = burstCount(state), perWrite = int(state.range(1));
    double stall = 0, lastShown = 0;
    for (auto _ : state) {
        World world(state.range(2) != 0);
        world.start();
        auto chat = std::make_shared<MyConversationChatViewController>(kGroup);
        world.driver.showWindow(std::make_shared<ui::NavigationController>(chat));
        world.driver.runUntil([&] { return chat->isLoaded() && !chat->getAllMessagesShown().empty(); });
        world.driver.settle();
        const std::string last = lastId(count);
        auto shown = [&] {
            const auto& rows = chat->getAllMessagesShown();
            return !rows.empty() && rows.back() && rows.back()->details() &&
                   MyHV_Json::text(rows.back()->details()->messageId()) == last;
        };
        StallProbe probe;
        const auto start = Clock::now();
        auto writer = writeBurst(*world.server, count, perWrite);
        const bool done = world.driver.runUntil(shown, burstTimeout());
        const double seconds = msSince(start) / 1000;
        writer.join();
        if (!done) {
            std::fprintf(stderr, "stored: %d, rows shown: %zu\n", int(world.stored(last)), chat->getAllMessagesShown().size());
            state.SkipWithError("the last text never showed");
        }
        state.SetIterationTime(seconds);
        stall += probe.longestMs();
        lastShown += seconds * 1000;
    }
    report(state, stall, lastShown, int(state.iterations()));
}
BENCHMARK(BM_BurstIntoOpenGroup)
    ->ArgNames({"texts", "per_write", "served"})
    ->Args({10'000, 10'000, 0})
    ->Args({10'000, 50, 0})
    ->Args({10'000, 10'000, 1})
    ->Args({10'000, 50, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BurstWithChatsTabShown(benchmark::State& state) {
    const int count = burstCount(state), perWrite = int(state.range(1));
    double stall = 0, lastShown = 0;
    for (auto _ : state) {
        World world(state.range(2) != 0);
        world.start();
        auto* chats = &showChatsTab(world);
        world.driver.runUntil([&] { return chatsRowShows(chats->tableView(), std::to_string(world.unread())); });
        world.driver.settle();
        const std::string expected = std::to_string(world.unread() + std::uint64_t(count));
        StallProbe probe;
        const auto start = Clock::now();
        auto writer = writeBurst(*world.server, count, perWrite);
        const bool done =
            world.driver.runUntil([&] { return chatsRowShows(chats->tableView(), expected); }, burstTimeout());
        const double seconds = msSince(start) / 1000;
        writer.join();
        if (!done) {
            for (auto* cell : chats->tableView().visibleCells())
                if (auto* row = dynamic_cast<MyChatsTableViewCell*>(cell))
                    std::fprintf(stderr, "row %s: %s%s\n", row->titleLabel().text().c_str(),
                                 row->unreadLabel().text().c_str(), row->unreadLabel().isHidden() ? " (hidden)" : "");
            std::fprintf(stderr, "expected %s\n", expected.c_str());
            state.SkipWithError("the chats tab never showed every text unread");
        }
        state.SetIterationTime(seconds);
        stall += probe.longestMs();
        lastShown += seconds * 1000;
    }
    report(state, stall, lastShown, int(state.iterations()));
}
BENCHMARK(BM_BurstWithChatsTabShown)
    ->ArgNames({"texts", "per_write", "served"})
    ->Args({10'000, 10'000, 0})
    ->Args({10'000, 50, 0})
    ->Args({10'000, 10'000, 1})
    ->Args({10'000, 50, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ComingBackToUnread(benchmark::State& state) {
    const int count = burstCount(state), perWrite = int(state.range(1));
    double stall = 0, open = 0, firstUnreadShown = 0;
    for (auto _ : state) {
        World world;
        // Anna has read the group on this device, then closed the app.
        world.start();
        world.driver.runUntil([&] { return world.stored("-DemoMsgGroup000002"); });
        world.stop();
        auto writer = writeBurst(*world.server, count, perWrite);
        writer.join();

        StallProbe probe;
        const auto start = Clock::now();
        world.start();
        auto* chats = &showChatsTab(world);
        const std::string expected = std::to_string(count + 1);
        const bool listed =
            world.driver.runUntil([&] { return chatsRowShows(chats->tableView(), expected); }, burstTimeout());
        state.SetIterationTime(msSince(start) / 1000);
        if (!listed) state.SkipWithError("the chats tab never showed every text unread");

        // The first unread is Bruno's demo text, the one before the burst.
        const auto opening = Clock::now();
        auto chat = std::make_shared<MyConversationChatViewController>(kGroup);
        world.driver.showWindow(std::make_shared<ui::NavigationController>(chat));
        auto firstUnreadInView = [&] {
            if (!chat->isLoaded()) return false;
            const auto& rows = chat->getAllMessagesShown();
            auto* table = world.driver.findAs<ui::TableView>("tableView");
            if (!table) return false;
            for (const auto& ip : table->indexPathsForVisibleRows())
                if (std::size_t(ip.row) < rows.size() &&
                    MyHV_Json::text(rows[std::size_t(ip.row)]->details()->messageId()) == "-DemoMsgGroup000002")
                    return true;
            return false;
        };
        // Not at the first unread within a minute: it opened elsewhere (counted, not timed).
        if (world.driver.runUntil(firstUnreadInView, pf::Millis(60'000))) ++firstUnreadShown;
        open += msSince(opening);
        stall += probe.longestMs();
    }
    const double n = double(state.iterations());
    state.counters["longest_stall_ms"] = stall / n;
    state.counters["open_ms"] = open / n;
    state.counters["opened_at_first_unread"] = firstUnreadShown / n;
    state.counters["rss_mb"] = rssMegabytes();
}
BENCHMARK(BM_ComingBackToUnread)
    ->Args({10'000, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_support::runQtBenchmarks(argc, argv);
}
