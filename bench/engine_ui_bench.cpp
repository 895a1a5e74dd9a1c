// Opening a one-to-one conversation of the chat engine whose store holds
// 1,000 or 100,000 messages and drawing its first page of bubbles, against
// reading the same page from the chat store directly (what the screen cannot
// do with less). Each count has its own member file, so the page query sees
// only that many rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "bench/qt_bench_main.h"
#include "bench/temp_folder.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_message_cells.h"
#include "chat_engine_ui/chat_message_components.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "tests/support/hostile_texts.h"

// After the engine: Qt's "emit" keyword would eat a member of that name.
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace {

std::map<std::int64_t, double> g_storeMillis;  // by stored count, set by BM_StorePage, which runs first
std::map<std::int64_t, double> g_openMillis;   // by stored count

struct Engine {
    bench_support::TempFolder folder;
    std::shared_ptr<backend::Backend> server;
    std::shared_ptr<chat::ChatManager> manager;

    explicit Engine(int stored) {
        pf::setLogSink({});
        pf::MainRunLoop::bindToCurrentThread();
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(folder.file("backend"), options);
        chat::ChatManager::Services services;
        services.database = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *services.database, "alice");
        services.documentsFolder = folder.path();
        manager = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, services);
        manager->startWithUser(chat::ChatUser("alice", "Alice"));
        std::vector<chat::ChatMessage> messages;
        for (int i = 0; i < stored; ++i) {
            chat::ChatMessage m;
            m.messageId = "m" + std::to_string(i);
            m.storedConversationId = "bob";
            m.sender = i % 2 ? "alice" : "bob";
            m.recipient = i % 2 ? "bob" : "alice";
            m.senderFullname = i % 2 ? "Alice" : "Bob";
            m.text = "message number " + std::to_string(i) + (i % 7 ? "" : " see https://example.com/page");
            m.date = 1.7e9 + i;
            m.status = 100;
            m.mtype = "text";
            m.channel_type = "direct";
            messages.push_back(std::move(m));
        }
        manager->chatDB()->insertMessages(std::move(messages));
        manager->chatDB()->waitForWrites();
    }
    ~Engine() {
        manager->dispose();
        pf::MainRunLoop::drain();
    }
};

Engine& engine(std::int64_t stored) {
    static std::map<std::int64_t, std::unique_ptr<Engine>> engines;
    auto& e = engines[stored];
    if (!e) e = std::make_unique<Engine>(int(stored));
    return *e;
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_StorePage(benchmark::State& state) {
    auto& e = engine(state.range(0));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto page = e.manager->chatDB()->getAllMessagesForConversation("bob", 0, 40);
        benchmark::DoNotOptimize(page);
    }
    g_storeMillis[state.range(0)] = millis(std::chrono::steady_clock::now() - start) / double(state.iterations());
}
BENCHMARK(BM_StorePage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OpenConversationFirstPage(benchmark::State& state) {
    auto& e = engine(state.range(0));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh handler each time: restored from the store as the first opening does.
        e.manager->removeConversationHandler("bob");
        auto screen = std::make_shared<chat::ChatMessagesVC>();
        screen->engine = e.manager;
        screen->recipient = chat::ChatUser("bob", "Bob");
        auto nav = std::make_shared<ui::NavigationController>(screen);
        nav->view()->setFrame(ui::Rect(0, 0, 390, 844));
        nav->view()->layoutIfNeeded();
        // The stored page may land after the screen is up; the bubbles are drawn when it has.
        pf::MainRunLoop::runUntil([&] { return !screen->conversationHandler->messages().empty(); });
        pf::MainRunLoop::drain();
        screen->view()->layoutIfNeeded();
        benchmark::DoNotOptimize(screen->messagesTable().tableView().visibleCells().size());
        screen->removeObservers();
    }
    double ms = millis(std::chrono::steady_clock::now() - start) / double(state.iterations());
    g_openMillis[state.range(0)] = ms;
    if (g_storeMillis[state.range(0)] > 0) state.counters["x_store_page"] = ms / g_storeMillis[state.range(0)];
    if (state.range(0) != 1000 && g_openMillis[1000] > 0) state.counters["x_1k"] = ms / g_openMillis[1000];
}
BENCHMARK(BM_OpenConversationFirstPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The veil over a picture message on its way out (a 400 x 200 bubble picture
// at scale 2), through the engine's image layer and back, against Qt's painter
// multiplying the same grey at half opacity over the same picture.
QImage g_bubblePicture;
double g_qtVeilMicros = 0;  // set by BM_VeilQtPainter, which runs first

const QImage& bubblePicture() {
    if (g_bubblePicture.isNull()) {
        g_bubblePicture = QImage(400, 200, QImage::Format_ARGB32);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x) g_bubblePicture.setPixel(x, y, qRgb(x % 256, y, (x + y) % 256));
    }
    return g_bubblePicture;
}

void BM_VeilQtPainter(benchmark::State& state) {
    const QImage& source = bubblePicture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QImage canvas = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        painter.setOpacity(0.5);
        painter.fillRect(canvas.rect(), QColor::fromRgbF(0.55f, 0.55f, 0.55f));
        painter.end();
        benchmark::DoNotOptimize(canvas.constBits());
    }
    g_qtVeilMicros = millis(std::chrono::steady_clock::now() - start) * 1000 / double(state.iterations());
}
BENCHMARK(BM_VeilQtPainter)->Unit(benchmark::kMicrosecond);

void BM_VeilThroughImageLayer(benchmark::State& state) {
    ui::Image picture(bubblePicture());
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto shown = chat::ChatImageViewUtil::pictureForStatus(picture, chat::status::kUploading);
        benchmark::DoNotOptimize(shown);
    }
    double micros = millis(std::chrono::steady_clock::now() - start) * 1000 / double(state.iterations());
    if (g_qtVeilMicros > 0) state.counters["x_qt_painter"] = micros / g_qtVeilMicros;
}
BENCHMARK(BM_VeilThroughImageLayer)->Unit(benchmark::kMicrosecond);

// A row of a member's text set up as the conversation's table does it (the text set, the row measured, then
// placed), on the main thread: "a" + 30,000 combining marks (0), 5,000 letters of six marks each (1).
void BM_TextRowOfMarks(benchmark::State& state) {
    ui::Application::shared();
    std::string text = state.range(0) == 0 ? "a" : "";
    if (state.range(0) == 0) {
        for (int i = 0; i < 30'000; ++i) text += "\xCC\x81";
    } else {
        for (int letter = 0; letter < 5'000; ++letter) {
            text += letter % 12 == 11 ? " " : "e";
            for (int mark = 0; mark < 6; ++mark) text += "\xCC\x81";
        }
    }
    chat::ChatMessage m;
    m.messageId = "m";
    m.text = text;
    m.sender = "mallory";
    m.date = 1'700'000'000;
    const chat::RowComponents components{{"m", chat::analyzeMessageText(text)}};
    for (auto _ : state) {
        chat::ChatMessageCell cell("CellMessageLeft", false, false, false);
        cell.configure(m, {m}, 0, components, std::nullopt);
        const ui::Size size = cell.sizeThatFits(ui::Size{390, 10000});
        cell.setFrame(ui::Rect(0, 0, 390, size.height));
        cell.layoutIfNeeded();
        benchmark::DoNotOptimize(cell.messageBackgroundView().frame());
    }
}
BENCHMARK(BM_TextRowOfMarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A bubble of one of the twelve costly texts (range(0), tests/support/hostile_texts.h) set up, measured,
// placed and drawn as the conversation's table does when the row shows; a first pass, not timed, loads the
// fonts of its scripts.
void BM_TextRowOfHostileText(benchmark::State& state) {
    ui::Application::shared();
    static const auto texts = testing_support::hostileTexts();
    const auto& [name, text] = texts.at(std::size_t(state.range(0)));
    state.SetLabel(name);
    chat::ChatMessage m;
    m.messageId = "m";
    m.sender = "mallory";
    m.date = 1'700'000'000;
    auto show = [&](const std::string& shown) {
        m.text = shown;
        const chat::RowComponents components{{"m", chat::analyzeMessageText(shown)}};
        chat::ChatMessageCell cell("CellMessageLeft", false, false, false);
        cell.configure(m, {m}, 0, components, std::nullopt);
        const ui::Size size = cell.sizeThatFits(ui::Size{390, 10000});
        cell.setFrame(ui::Rect(0, 0, 390, std::min(size.height, 4000.0)));
        cell.layoutIfNeeded();
        benchmark::DoNotOptimize(cell.widget()->grab());
    };
    show("warm " + text);
    int pass = 0;
    for (auto _ : state) show(std::to_string(pass++) + text);
    state.counters["text_kb"] = double(text.size()) / 1024;
}
BENCHMARK(BM_TextRowOfHostileText)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench_support::runQtBenchmarks(argc, argv); }
