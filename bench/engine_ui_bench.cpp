// Opening a one-to-one conversation of the chat engine whose store holds
// 10,000 messages and drawing its first page of bubbles, against reading the
// same page from the chat store directly (what the screen cannot do with less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "bench/qt_bench_main.h"
#include "bench/temp_folder.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"

// After the engine: Qt's "emit" keyword would eat a member of that name.
#include <QImage>
#include <QPainter>

namespace {

constexpr int kStored = 10000;
double g_storeMillis = 0;  // set by BM_StorePage, which runs first

struct Engine {
    bench_support::TempFolder folder;
    std::shared_ptr<backend::Backend> server;
    std::shared_ptr<chat::ChatManager> manager;

    Engine() {
        pf::setLogSink({});
        pf::MainRunLoop::bindToCurrentThread();
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(folder.file("backend"), options);
        chat::ChatManager::Services services;
        services.database = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *services.database, "alice");
        services.documentsFolder = folder.path();
        manager = chat::ChatManager::configure(chat::ChatInfo{}, services);
        manager->startWithUser(chat::ChatUser("alice", "Alice"));
        std::vector<chat::ChatMessage> messages;
        for (int i = 0; i < kStored; ++i) {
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
        chat::ChatUIManager::resetInstance();
        chat::ChatManager::resetInstance();
        pf::MainRunLoop::drain();
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_StorePage(benchmark::State& state) {
    auto& e = engine();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto page = e.manager->chatDB()->getAllMessagesForConversation("bob", 0, 40);
        benchmark::DoNotOptimize(page);
    }
    g_storeMillis = millis(std::chrono::steady_clock::now() - start) / double(state.iterations());
}
BENCHMARK(BM_StorePage)->Unit(benchmark::kMillisecond);

void BM_OpenConversationFirstPage(benchmark::State& state) {
    auto& e = engine();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh handler each time: restored from the store as the first opening does.
        e.manager->removeConversationHandler("bob");
        auto screen = std::make_shared<chat::ChatMessagesVC>();
        screen->recipient = chat::ChatUser("bob", "Bob");
        auto nav = std::make_shared<ui::NavigationController>(screen);
        nav->view()->setFrame(ui::Rect(0, 0, 390, 844));
        nav->view()->layoutIfNeeded();
        screen->view()->layoutIfNeeded();
        benchmark::DoNotOptimize(screen->messagesTable().tableView().visibleCells().size());
        screen->removeObservers();
    }
    double ms = millis(std::chrono::steady_clock::now() - start) / double(state.iterations());
    if (g_storeMillis > 0) state.counters["x_store_page"] = ms / g_storeMillis;
}
BENCHMARK(BM_OpenConversationFirstPage)->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) { return bench_support::runQtBenchmarks(argc, argv); }
