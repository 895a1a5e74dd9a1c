// Laying out 1,000 chat-bubble texts on a background thread through the text
// library, against QTextLayout driven by hand on the same strings, font and
// width (the same wrap mode and line loop).
#include <benchmark/benchmark.h>

#include <QTextLayout>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/text/text_layout.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_p.h"

namespace {

constexpr int kTexts = 1000;
constexpr double kBubbleWidth = 260;
double g_rawMillis = 0;  // set by BM_RawQTextLayout, which runs first

// Builds the same texts on every call, so both benchmarks lay out identical input. Text 0 has 3
// words taken from indices 0, 3 and 6: "hello coming meeting ".
std::vector<std::string> bubbleTexts() {
    const std::vector<std::string> words = {"hello", "are", "you", "coming", "tonight?", "the", "meeting", "moved",
                                            "to", "eight", "👍", "sure", "see", "you", "there", "https://example.org/x"};
    std::vector<std::string> out;
    for (int i = 0; i < kTexts; ++i) {
        std::string s;
        // Gives 3 to 42 words. As 7 and 40 share no factor, any 40 texts in a row take each length
        // once: i = 0, 1, 2 give 3, 10, 17.
        int n = 3 + (i * 7) % 40;
        for (int w = 0; w < n; ++w) s += words[std::size_t((i + w * 3) % int(words.size()))] + " ";
        out.push_back(s);
    }
    return out;
}

void ensureApp() {
    // Qt reads this when its application object is constructed, so it has to be set first. The
    // final 0 keeps a platform already chosen in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pf::MainRunLoop::bindToCurrentThread();
    ui::Application::shared();
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs work() on a fresh thread per iteration (off the main thread, as chat
// lists measure their bubbles); answers the mean milliseconds per iteration.
template <class Work>
double timeOffMainThread(benchmark::State& state, Work work) {
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // get() blocks until the work is done, so what the lambda captures by reference outlives
        // the thread. The wall time measured includes starting the thread and handing back the
        // result.
        double sum = std::async(std::launch::async, work).get();
        total += millis(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
    return total / double(state.iterations());
}

void BM_RawQTextLayout(benchmark::State& state) {
    ensureApp();
    auto texts = bubbleTexts();
    QFont font = ui::detail::toQFont(ui::Font::system(16));
    g_rawMillis = timeOffMainThread(state, [&] {
        double heights = 0;
        for (const auto& t : texts) {
            QTextLayout layout(QString::fromUtf8(t.data(), qsizetype(t.size())), font);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            double y = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width decides how much text the line takes, so it must be set before
                // height() is read and before the next createLine(), which returns an invalid line
                // once the text is used up.
                line.setLineWidth(kBubbleWidth);
                line.setPosition(QPointF(0, y));
                y += line.height();
            }
            layout.endLayout();
            heights += y;
        }
        return heights;
    });
}

void BM_TextLayoutOffMainThread(benchmark::State& state) {
    ensureApp();
    auto texts = bubbleTexts();
    ui::Font font = ui::Font::system(16);
    double mine = timeOffMainThread(state, [&] {
        double heights = 0;
        for (const auto& t : texts) {
            // The height of 1e6 leaves the width as the limit that matters, as in the raw loop.
            auto layout = text::TextLayout::make(text::TextContainer::withSize({kBubbleWidth, 1e6}), text::AttributedString(t, font));
            heights += layout->boundingSize().height;
        }
        return heights;
    });
    // Left out when the raw benchmark did not run, for example under a filter; 6 ms against 4 ms
    // would give 1.5.
    if (g_rawMillis > 0) state.counters["ratio_vs_raw_qtextlayout"] = mine / g_rawMillis;
}

}  // namespace

// Benchmarks run in the order registered, so the raw one must stay first for the ratio to have its
// divisor.
BENCHMARK(BM_RawQTextLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLayoutOffMainThread)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
