// Opening a conversation: the screen shows its newest page, so a conversation with 100,000 stored
// messages should open about as fast as one with 1,000. Both are stored for the signed-in member in the
// same local store; each iteration opens the screen in a window and waits until its first page is shown.
// The 100,000 case also times the 1,000 case in the same iteration and reports the ratio.
// The unread cases open a conversation of 1,000 messages whose newest 525 or 600 are unread: the time until
// rows show, and (counters) the time until the store holds none of them unread and how many it still does.
#include <benchmark/benchmark.h>

#include <QPixmap>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "bench/qt_bench_main.h"
#include "bench/demo_backend.h"
#include "bench/temp_folder.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "services/MyHV_Login_Manager.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/store_sqlite.h"
#include "sync/MyHV_NetworkManager.h"
#include "tests/support/hostile_texts.h"

namespace {

constexpr const char* kAnna = "demoAnnaRossi";
constexpr const char* kBruno = "demoBrunoBianchi";

// Anna signed in on the embedded back end, with two one-to-one conversations of 1,000 and 100,000 messages.
struct World : bench_support::DemoWorld {
    World() {
        startAnnasApp();
        store("c1k", 1'000);
        store("c100k", 100'000);
        store("c1k_unread", 1'000);
        // A member's texts of a letter under 30,000 combining marks (60 KB each), eight among 40 messages.
        store("c_marks", 40, [](int i) {
            if (i % 5 != 4) return "message " + std::to_string(i);
            std::string text = "a";
            for (int mark = 0; mark < 30'000; ++mark) text += "\xCC\x81";
            return text;
        });
        // Mallory's other kind: thousands of letters, each carrying six marks (every one is shaped).
        store("c_letters_marks", 40, [](int i) {
            if (i % 5 != 4) return "message " + std::to_string(i);
            std::string text;
            for (int letter = 0; letter < 5'000; ++letter) {
                text += letter % 12 == 11 ? " " : "e";
                for (int mark = 0; mark < 6; ++mark) text += "\xCC\x81";
            }
            return text;
        });
        // Mallory's twelve costly texts (tests/support/hostile_texts.h, 2.7 MB) as the newest of 40 messages.
        store("c_hostile", 40, [](int i) {
            static const auto texts = testing_support::hostileTexts();
            return i < 28 ? "message " + std::to_string(i) : texts[std::size_t(i - 28)].second;
        });
        // The same letters in one word: nowhere to wrap, so any line takes all it is given.
        store("c_word_marks", 40, [](int i) {
            if (i % 5 != 4) return "message " + std::to_string(i);
            std::string text;
            for (int letter = 0; letter < 5'000; ++letter) {
                text += "e";
                for (int mark = 0; mark < 6; ++mark) text += "\xCC\x81";
            }
            return text;
        });
    }

    // The newest `count` messages of the conversation unread again.
    void markUnread(const std::string& conversationId, int total, int count) {
        pf::OptError error;
        auto db = pd::store::SqliteDatabase::open(MyPendrake::coreDataManager()->storePath(), error);
        auto st = db->prepare("UPDATE DB_Messages SET status = ? WHERE conversationId = ? AND timestamp_creation >= ?");
        st->bindAll({std::string("RECEIVED"), conversationId,
                     std::int64_t(1'700'000'000'000) + std::int64_t(total - count) * 1000});
        st->run();
    }
    std::uint64_t unreadLeft(const std::string& conversationId) {
        return MyPendrake::dbManager()->messagesDBManager()->getUnreadMessagesNum(conversationId, 0);
    }

    void store(const std::string& conversationId, int count,
               const std::function<std::string(int)>& textOf = [](int i) { return "message " + std::to_string(i); }) {
        MyPendrake::dbManager()->conversationsDBManager()->insertUpdateConversation(
            conversationId,
            {{"details", {{"conversationId", conversationId}, {"conversation_type", "1_V_1"}, {"creatorId", kAnna}}},
             {"users",
              {{kAnna, {{"userId", kAnna}, {"status", "ACTIVE"}}},
               {kBruno, {{"userId", kBruno}, {"status", "ACTIVE"}}}}}});
        // One transaction on the store's file, as a long-lived member's history would have accumulated.
        pf::OptError error;
        auto db = pd::store::SqliteDatabase::open(MyPendrake::coreDataManager()->storePath(), error);
        db->exec("BEGIN");
        const std::string sql =
            "INSERT INTO DB_Messages (messageId, ownerId, conversationId, conversation_type, message_type, status, "
            "json_details, json_media, json_recipients, timestamp_creation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        for (int i = 0; i < count; ++i) {
            const std::string id = conversationId + "_m" + std::to_string(i);
            const std::int64_t created = 1'700'000'000'000 + std::int64_t(i) * 1000;
            pf::Json details = {{"messageId", id},
                                {"conversationId", conversationId},
                                {"conversation_type", "1_V_1"},
                                {"message_type", "TEXT"},
                                {"senderId", kBruno},
                                {"sender_fullname", "Bruno Bianchi"},
                                {"timestamp_creation", created},
                                {"text", textOf(i)}};
            auto st = db->prepare(sql);
            st->bindAll({id, std::string(kAnna), conversationId, std::string("1_V_1"), std::string("TEXT"),
                         std::string("READ"), details.dump(), std::string("{}"), std::string("{}"), created});
            st->run();
        }
        db->exec("COMMIT");
    }

    // Torn down as the app's tests do: the instance before the back end it talks to, the window's screens
    // (the driver, last declared) first, then the temporary folder.
    ~World() {
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        driver.settle();
        instance.reset();
        server.reset();
        pf::MainRunLoop::drain();
    }

    // Seconds from making the screen to its first page shown; `allRead`: also until nothing of the
    // conversation is unread (10 s at most), into `readSeconds`.
    double open(const std::string& conversationId, double* readSeconds = nullptr) {
        auto start = std::chrono::steady_clock::now();
        auto chat = std::make_shared<MyConversationChatViewController>(conversationId);
        driver.showWindow(std::make_shared<ui::NavigationController>(chat));
        driver.runUntil([&] { return chat->isLoaded() && !chat->getAllMessagesShown().empty(); }, pf::Millis(60000));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (readSeconds) {
            driver.runUntil([&] { return unreadLeft(conversationId) == 0; }, pf::Millis(10000));
            *readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        driver.showWindow(std::make_shared<ui::ViewController>());
        driver.settle();
        return seconds;
    }
};

// Made on first use and destroyed at the end of main: at exit Qt's own statics may already be gone, and a
// crash there would leave the temporary folder behind.
std::unique_ptr<World> g_world;

World& world() {
    if (!g_world) g_world = std::make_unique<World>();
    return *g_world;
}

void BM_OpenConversation_1k(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) state.SetIterationTime(w.open("c1k"));
}
BENCHMARK(BM_OpenConversation_1k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenConversation_100k(benchmark::State& state) {
    auto& w = world();
    double small = 0, large = 0;
    for (auto _ : state) {
        small += w.open("c1k");
        double seconds = w.open("c100k");
        large += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ratio_to_1k"] = small > 0 ? large / small : 0;
}
BENCHMARK(BM_OpenConversation_100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Opening on the first of `range(0)` unread messages (of 1,000).
void BM_OpenConversationUnread(benchmark::State& state) {
    auto& w = world();
    const int unread = int(state.range(0));
    double read = 0, left = 0;
    for (auto _ : state) {
        w.markUnread("c1k_unread", 1'000, unread);
        double readSeconds = 0;
        state.SetIterationTime(w.open("c1k_unread", &readSeconds));
        read += readSeconds;
        left += double(w.unreadLeft("c1k_unread"));
    }
    state.counters["all_read_ms"] = read * 1000 / double(state.iterations());
    state.counters["unread_left"] = left / double(state.iterations());
}
BENCHMARK(BM_OpenConversationUnread)->Arg(525)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A conversation holding eight texts of marks: the time to open it (manual time), and the main thread's
// stall when the table reloads its rows (as when a plain "hello" arrives), when it scrolls a page, and when
// the window draws the rows shown (first after the scroll, then again, as at any later repaint: the mean of
// a few).
void conversationWithTextsOfMarks(benchmark::State& state, const std::string& conversationId) {
    constexpr int kRepaints = 10;
    auto& w = world();
    // range(0): the window's width (a phone's, a desktop's)
    const ui::Rect phone = ui::Screen::mainBounds();
    ui::Screen::setMainBounds(ui::Rect(0, 0, double(state.range(0)), phone.height()));
    double reload = 0, scroll = 0, paint = 0, repaint = 0;
    auto since = [](auto start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto chat = std::make_shared<MyConversationChatViewController>(conversationId);
        w.driver.showWindow(std::make_shared<ui::NavigationController>(chat));
        w.driver.runUntil([&] { return chat->isLoaded() && !chat->getAllMessagesShown().empty(); }, pf::Millis(120000));
        w.driver.settle();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (auto* table = w.driver.findAs<ui::TableView>("tableView")) {
            auto t = std::chrono::steady_clock::now();
            table->reloadData();
            table->layoutIfNeeded();
            reload += since(t);
            t = std::chrono::steady_clock::now();
            w.driver.scroll(*table, -table->frame().height());
            table->layoutIfNeeded();
            scroll += since(t);
            t = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(table->widget()->grab());
            paint += since(t);
            t = std::chrono::steady_clock::now();
            for (int i = 0; i < kRepaints; ++i) benchmark::DoNotOptimize(table->widget()->grab());
            repaint += since(t) / kRepaints;
        } else {
            state.SkipWithError("no table");
        }
        w.driver.showWindow(std::make_shared<ui::ViewController>());
        w.driver.settle();
    }
    ui::Screen::setMainBounds(phone);
    const double n = double(state.iterations());
    state.counters["reload_ms"] = reload / n;
    state.counters["scroll_page_ms"] = scroll / n;
    state.counters["paint_ms"] = paint / n;
    state.counters["repaint_ms"] = repaint / n;
}
void BM_ConversationWithTextsOfMarks(benchmark::State& state) {
    conversationWithTextsOfMarks(state, "c_marks");
}
BENCHMARK(BM_ConversationWithTextsOfMarks)->Arg(390)->Arg(1200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ConversationWithLettersOfMarks(benchmark::State& state) {
    conversationWithTextsOfMarks(state, "c_letters_marks");
}
BENCHMARK(BM_ConversationWithLettersOfMarks)->Arg(390)->Arg(1200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ConversationWithAWordOfMarkedLetters(benchmark::State& state) {
    conversationWithTextsOfMarks(state, "c_word_marks");
}
BENCHMARK(BM_ConversationWithAWordOfMarkedLetters)->Arg(390)->Arg(1200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ConversationWithHostileTexts(benchmark::State& state) {
    conversationWithTextsOfMarks(state, "c_hostile");
}
BENCHMARK(BM_ConversationWithHostileTexts)->Arg(390)->Arg(1200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows a post of a 600 KB title and a 1 MB message gets in a feed, asked as the feed asks for each of its
// rows (their count, each one's height and cell), beside the least that takes: the two texts looked at.
std::shared_ptr<MyHV_Post> megabytePost() {
    auto words = [](std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += "tachycardia ";
        return out;
    };
    auto post = std::make_shared<MyHV_Post>();
    post->main()->setTitle(words(600'000));
    post->main()->setMessage(words(1'000'000));
    return post;
}
void BM_PostRowsOfAMegabytePost(benchmark::State& state) {
    const auto post = megabytePost();
    for (auto _ : state) benchmark::DoNotOptimize(content_ui::postRowsInFeed(*post));
}
BENCHMARK(BM_PostRowsOfAMegabytePost)->Unit(benchmark::kMicrosecond);
void BM_RawPostRowsOfAMegabytePost(benchmark::State& state) {
    const auto post = megabytePost();
    for (auto _ : state) {
        const auto& main = *post->main();
        benchmark::DoNotOptimize(MyHV_Json::text(main.title()).empty() || MyHV_Json::text(main.message()).empty());
    }
}
BENCHMARK(BM_RawPostRowsOfAMegabytePost)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    int rc = bench_support::runQtBenchmarks(argc, argv);
    g_world.reset();
    return rc;
}
