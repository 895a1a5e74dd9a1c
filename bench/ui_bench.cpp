// Table view scrolling through 10,000 rows with cell reuse, against moving the
// same number of plain Qt widgets (what a screen's worth of rows costs at the
// least), and a full reload of 10,000 rows; an inverted collection view
// scrolling through 10,000 items, against the table's figure.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/script_fonts.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_p.h"
#include "platform/ui/text_view.h"
#include "tests/support/hostile_texts.h"

namespace {

constexpr int kRows = 10000;
constexpr double kRowHeight = 44;
constexpr double kTableHeight = 600;
constexpr double kStep = 23;  // not a multiple of the row height: rows enter and leave

double g_rawMillisPerPass = 0;    // set by BM_RawWidgetsMove, which runs first
double g_tableMillisPerPass = 0;  // set by BM_TableScroll10k

double millisPerPass(std::chrono::steady_clock::duration total, benchmark::IterationCount n) {
    return n ? std::chrono::duration<double, std::milli>(total).count() / double(n) : 0;
}

class Rows : public ui::TableViewDataSource {
public:
    int numberOfRowsInSection(ui::TableView&, int) override { return kRows; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) override {
        auto cell = table.dequeueReusableCell("row", ip);
        cell->textLabel().setText("Row " + std::to_string(ip.row));
        cell->detailTextLabel().setText("detail");
        return cell;
    }
};

void ensureApp() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pf::MainRunLoop::bindToCurrentThread();
    ui::Application::shared();
}

// Scrolls the whole list once per iteration; items are rows passed.
void BM_TableScroll10k(benchmark::State& state) {
    ensureApp();
    Rows rows;
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, kTableHeight));
    table->registerClass<ui::TableViewCell>("row");
    table->setRowHeight(kRowHeight);
    table->setDataSource(&rows);
    table->reloadData();
    double end = kRows * kRowHeight - kTableHeight;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (double y = 0; y <= end; y += kStep) table->setContentOffset(ui::Point{0, y});
        table->setContentOffset(ui::Point{0, 0});
    }
    double mine = millisPerPass(std::chrono::steady_clock::now() - start, state.iterations());
    g_tableMillisPerPass = mine;
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["cells_made"] = double(table->cellsCreated());
    if (g_rawMillisPerPass > 0) state.counters["ratio_vs_raw_widgets"] = mine / g_rawMillisPerPass;
}

// The floor: the widgets of one screen of rows, only moved by the same steps
// (their texts are set once; the table sets a text only when a row enters).
void BM_RawWidgetsMove(benchmark::State& state) {
    ensureApp();
    QWidget container;
    container.resize(390, int(kTableHeight));
    int visible = int(kTableHeight / kRowHeight) + 2;
    std::vector<std::unique_ptr<QLabel>> labels;
    for (int i = 0; i < visible; ++i) {
        labels.push_back(std::make_unique<QLabel>(&container));
        labels.back()->setText(QString("Row %1").arg(i));
    }
    double end = kRows * kRowHeight - kTableHeight;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (double y = 0; y <= end; y += kStep) {
            int first = int(y / kRowHeight);
            for (int i = 0; i < visible; ++i) {
                labels[std::size_t(i)]->setGeometry(0, int((first + i) * kRowHeight - y), 390, int(kRowHeight));
            }
        }
    }
    g_rawMillisPerPass = millisPerPass(std::chrono::steady_clock::now() - start, state.iterations());
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TableReload10k(benchmark::State& state) {
    ensureApp();
    Rows rows;
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, kTableHeight));
    table->registerClass<ui::TableViewCell>("row");
    table->setRowHeight(kRowHeight);
    table->setDataSource(&rows);
    for (auto _ : state) table->reloadData();
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Items stacked at the table's row height, found by binary search as a chat list's layout does.
class StackLayout : public ui::CollectionViewLayout {
public:
    void prepareLayout() override {
        frames_.clear();
        int n = collectionView()->numberOfItemsInSection(0);
        for (int i = 0; i < n; ++i) frames_.push_back(ui::Rect(0, i * kRowHeight, 390, kRowHeight));
    }
    ui::Size collectionViewContentSize() const override { return ui::Size{390, frames_.size() * kRowHeight}; }
    std::vector<ui::LayoutAttributes> layoutAttributesForElementsInRect(const ui::Rect& rect) const override {
        std::vector<ui::LayoutAttributes> out;
        auto it = std::lower_bound(frames_.begin(), frames_.end(), rect.y(), [](const ui::Rect& f, double y) { return f.maxY() <= y; });
        for (; it != frames_.end() && it->y() < rect.maxY(); ++it) {
            ui::LayoutAttributes a;
            a.indexPath = ui::IndexPath{0, int(it - frames_.begin())};
            a.frame = *it;
            out.push_back(a);
        }
        return out;
    }
    std::optional<ui::LayoutAttributes> layoutAttributesForItemAtIndexPath(ui::IndexPath ip) const override {
        if (ip.row < 0 || ip.row >= int(frames_.size())) return std::nullopt;
        ui::LayoutAttributes a;
        a.indexPath = ip;
        a.frame = frames_[std::size_t(ip.row)];
        return a;
    }

private:
    std::vector<ui::Rect> frames_;
};

// The same two labels per item as the table's cells.
class ItemCell : public ui::CollectionViewCell {
public:
    ItemCell() {
        title = std::make_shared<ui::Label>(ui::Rect(15, 4, 300, 20));
        detail = std::make_shared<ui::Label>(ui::Rect(15, 24, 300, 16));
        contentView().addSubview(title);
        contentView().addSubview(detail);
    }
    std::shared_ptr<ui::Label> title, detail;
};

class Items : public ui::CollectionViewDataSource {
public:
    int numberOfItemsInSection(ui::CollectionView&, int) override { return kRows; }
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView& cv, ui::IndexPath ip) override {
        auto cell = std::static_pointer_cast<ItemCell>(cv.dequeueReusableCell("item", ip));
        cell->title->setText("Row " + std::to_string(ip.row));
        cell->detail->setText("detail");
        return cell;
    }
};

// An inverted (flipped) chat-style list scrolled through once per iteration.
void BM_InvertedCollectionScroll10k(benchmark::State& state) {
    ensureApp();
    Items items;
    auto cv = std::make_shared<ui::CollectionView>(ui::Rect(0, 0, 390, kTableHeight), std::make_shared<StackLayout>());
    cv->registerClass<ItemCell>("item");
    cv->setTransform(ui::AffineTransform::verticalFlip());
    cv->setDataSource(&items);
    cv->reloadData();
    double end = kRows * kRowHeight - kTableHeight;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (double y = 0; y <= end; y += kStep) cv->setContentOffset(ui::Point{0, y});
        cv->setContentOffset(ui::Point{0, 0});
    }
    double mine = millisPerPass(std::chrono::steady_clock::now() - start, state.iterations());
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["cells_made"] = double(cv->cellsCreated());
    if (g_tableMillisPerPass > 0) state.counters["ratio_vs_table"] = mine / g_tableMillisPerPass;
}

}  // namespace

// A 30-line label (a message row's text) holding a megabyte of words, measured as a row is.
void BM_LabelMeasureMegabyteText(benchmark::State& state) {
    ui::Application::shared();
    std::string words;
    while (words.size() < (1u << 20)) words += "tachycardia ";
    ui::Label label;
    label.setFont(ui::Font::system(16));
    label.setNumberOfLines(30);
    label.setText(words);
    for (auto _ : state) benchmark::DoNotOptimize(label.sizeThatFits(ui::Size{280, 0}));
}

namespace {

// Texts a member may write that are costly to shape: a base letter carrying `marks` combining acute
// accents, `repeats` times.
std::string marksText(int repeats, int marks) {
    std::string cluster = "a";
    for (int i = 0; i < marks; ++i) cluster += "\xCC\x81";  // U+0301
    std::string text;
    for (int i = 0; i < repeats; ++i) text += cluster;
    return text;
}

}  // namespace

// A message row's 30-line label set up for a message and measured at the row's width, as a reused cell is
// at every reload: range(0) repeats of a letter carrying range(1) combining marks ("a" + 30,000 marks is a
// 60 KB message), each pass a message not measured before (first_ms: the first measure, the main thread's
// stall when it arrives), then eight rows set up again with the texts already shown (again_ms, as at a
// reload or scroll).
void BM_RowLabelOfMarks(benchmark::State& state) {
    ensureApp();
    const std::string text = marksText(int(state.range(0)), int(state.range(1)));
    ui::Label label;
    label.setFont(ui::Font::system(16));
    label.setNumberOfLines(30);
    int pass = 0;
    double first = 0, again = 0;
    for (auto _ : state) {
        const std::string mine = std::to_string(pass++) + text;
        auto t0 = std::chrono::steady_clock::now();
        label.setText(mine);
        benchmark::DoNotOptimize(label.sizeThatFits(ui::Size{280, 0}));
        benchmark::DoNotOptimize(label.sizeThatFits(ui::Size{280, 0}));  // a row asks more than once
        auto t1 = std::chrono::steady_clock::now();
        for (int row = 0; row < 8; ++row) {
            label.setText(row % 2 ? text : mine);
            benchmark::DoNotOptimize(label.sizeThatFits(ui::Size{280, 0}));
        }
        auto t2 = std::chrono::steady_clock::now();
        first += std::chrono::duration<double, std::milli>(t1 - t0).count();
        again += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["text_kb"] = double(text.size()) / 1024;
    state.counters["first_ms"] = first / double(state.iterations());
    state.counters["again_ms"] = again / double(state.iterations());
}

// A name of 1.2 MB of marks on one line (a chats tab row's sender): measured and drawn at a row's width.
void BM_OneLineNameOfMarks(benchmark::State& state) {
    ensureApp();
    const std::string name = marksText(1, 600'000);
    for (auto _ : state) {
        ui::Label label(ui::Rect(0, 0, 320, 24), name);
        label.setFont(ui::Font::system(15));
        label.setNumberOfLines(1);
        benchmark::DoNotOptimize(label.sizeThatFits(ui::Size{0, 0}));
        benchmark::DoNotOptimize(label.widget()->grab());
    }
    state.counters["text_kb"] = double(name.size()) / 1024;
}

// The whole-text screen's view given a 1 MB text (range(0) letters each carrying range(1) marks) and drawn
// at a phone's size, until it holds the whole text (a long one is made ready off the main thread).
// longest_main_ms: the longest the main thread was held in one step (the text set and drawn, or a task of
// its queue and a drawing after it), the stall a reader feels.
void BM_WholeTextOfMarks(benchmark::State& state) {
    ensureApp();
    const std::string text = marksText(int(state.range(0)), int(state.range(1)));
    double longest = 0;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        ui::TextView view(ui::Rect(0, 0, 390, 700));
        view.setEditable(false);
        view.setFont(ui::Font::system(16));
        auto start = Clock::now();
        view.setText(text);
        benchmark::DoNotOptimize(view.widget()->grab());
        longest = std::max(longest, ms(Clock::now() - start));
        // A long text's whole comes in another document; a short one is in at once.
        auto* first = static_cast<QPlainTextEdit*>(view.widget())->document();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (text.size() > ui::TextView::kShownAtOnceBytes &&
               static_cast<QPlainTextEdit*>(view.widget())->document() == first && Clock::now() < deadline) {
            start = Clock::now();
            if (pf::MainRunLoop::drain() > 0) {
                benchmark::DoNotOptimize(view.widget()->grab());
                longest = std::max(longest, ms(Clock::now() - start));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    state.counters["text_kb"] = double(text.size()) / 1024;
    state.counters["longest_main_ms"] = longest;
}

namespace {

const std::vector<std::pair<std::string, std::string>>& hostile() {
    static const auto texts = testing_support::hostileTexts();
    return texts;
}

constexpr int kRowLines = 30;
constexpr double kRowWidth = 280;

}  // namespace

// A message row's 30-line label given one of the hostile texts (range(0), tests/support/hostile_texts.h) as it
// arrives: set, measured and drawn at a row's width, each pass a text not measured before (the main
// thread's stall per row shown). A first pass, not timed, loads the fonts of its scripts.
void BM_RowLabelOfHostileText(benchmark::State& state) {
    ensureApp();
    const auto& [name, text] = hostile().at(std::size_t(state.range(0)));
    state.SetLabel(name);
    auto show = [&](const std::string& shown) {
        ui::Label label;
        label.setFont(ui::Font::system(16));
        label.setNumberOfLines(kRowLines);
        label.setText(shown);
        const ui::Size size = label.sizeThatFits(ui::Size{kRowWidth, 0});
        label.setFrame(ui::Rect(0, 0, kRowWidth, size.height));
        benchmark::DoNotOptimize(label.widget()->grab());
    };
    show("warm " + text);
    int pass = 0;
    for (auto _ : state) show(std::to_string(pass++) + text);
    state.counters["text_kb"] = double(text.size()) / 1024;
    // What such a label lays out (UTF-16 units), and the lines it shows.
    const auto laid = ui::detail::layOutLines(
        ui::detail::shownFormOfUtf8(text, kRowLines * ui::detail::kClustersPerLine),
        ui::detail::toQFont(ui::Font::system(16)), kRowWidth, kRowLines);
    state.counters["laid_units"] = double(laid.text.size());
    state.counters["lines"] = laid.lines;
}
BENCHMARK(BM_RowLabelOfHostileText)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Iterations(10);

// The baselines: QTextLayout given the text, 31 lines made at the row's width (the 31st tells that the text
// goes on) and 30 drawn, as a Qt program shows the start of a long text.
void BM_RawRowOfHostileText(benchmark::State& state) {
    ensureApp();
    const auto& [name, text] = hostile().at(std::size_t(state.range(0)));
    state.SetLabel(name);
    QFont font = QApplication::font();
    font.setPixelSize(16);
    auto show = [&](const QString& shown) {
        QTextLayout layout(shown, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        double y = 0;
        for (int i = 0; i <= kRowLines; ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(kRowWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        QImage image(int(kRowWidth), int(std::min(y, 2000.0)) + 1, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        for (int i = 0; i < std::min(kRowLines, layout.lineCount()); ++i) layout.lineAt(i).draw(&painter, QPointF());
    };
    // range(1) 1: only the start a label lays out (the least a row of the text can cost), else the whole.
    const QString given = state.range(1) ? ui::detail::layOutLines(
                                               ui::detail::shownFormOfUtf8(text, kRowLines * ui::detail::kClustersPerLine),
                                               font, kRowWidth, kRowLines)
                                               .text
                                         : QString::fromStdString(text);
    show("warm " + given);
    int pass = 0;
    for (auto _ : state) show(QString::number(pass++) + given);
    state.counters["text_kb"] = double(text.size()) / 1024;
}
BENCHMARK(BM_RawRowOfHostileText)->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(10);

// The twelve hostile texts measured as a row's label measures them, the first time a thread lays them out:
// the fallback fonts of their scripts load then. Each pass runs on a new thread, which Qt gives fonts of its
// own; range(0) 1 first lays out one letter of every script there (ui::warmScriptFontsNow, not timed), as
// the app's main thread does once its window shows. The fonts' files and matches that Qt shares between
// threads stay loaded after the first pass, so this is the part each thread pays.
void BM_HostileRowsFirstMeasuredOnAThread(benchmark::State& state) {
    ensureApp();
    const QFont font = ui::detail::toQFont(ui::Font::system(16));
    for (auto _ : state) {
        double seconds = 0;
        std::thread([&] {
            if (state.range(0)) ui::warmScriptFontsNow({ui::Font::system(16)});
            const auto start = std::chrono::steady_clock::now();
            for (const auto& [name, text] : hostile()) {
                benchmark::DoNotOptimize(ui::detail::layOutLines(
                    ui::detail::shownFormOfUtf8(text, kRowLines * ui::detail::kClustersPerLine), font, kRowWidth,
                    kRowLines));
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }).join();
        state.SetIterationTime(seconds);
    }
    state.SetLabel(state.range(0) ? "fonts warmed" : "cold");
}
BENCHMARK(BM_HostileRowsFirstMeasuredOnAThread)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A label of "as many lines as the text needs" (a post's title or message row, an alert's message) given
// range(0) KB of words, set, measured and drawn at a phone's width.
void BM_AnyLinesLabelOfLongText(benchmark::State& state) {
    ensureApp();
    std::string words;
    while (words.size() < std::size_t(state.range(0)) * 1024) words += "tachycardia ";
    int pass = 0;
    for (auto _ : state) {
        ui::Label label;
        label.setFont(ui::Font::system(14));
        label.setNumberOfLines(0);
        label.setText(std::to_string(pass++) + words);
        const ui::Size size = label.sizeThatFits(ui::Size{366, 0});
        label.setFrame(ui::Rect(0, 0, 366, std::min(size.height, 4000.0)));
        benchmark::DoNotOptimize(label.widget()->grab());
    }
}
BENCHMARK(BM_AnyLinesLabelOfLongText)->Arg(600)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

// A screen of round member pictures painted again (a list redrawn under a badge or a scroll): 20 views of
// 44 points showing a 256-pixel picture. Arg 1 is the floor: the same pictures made round once and only
// drawn.
void BM_RoundPicturesPainted(benchmark::State& state) {
    ensureApp();
    constexpr int kPictures = 20;
    constexpr double kSide = 44;
    QImage picture(256, 256, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(40, 120, 200));
    QPainter(&picture).fillRect(64, 64, 128, 128, QColor(240, 200, 30));
    auto screen = std::make_shared<ui::View>(ui::Rect(0, 0, 390, kPictures * kSide));
    std::vector<QImage> rounded;
    for (int i = 0; i < kPictures; ++i) {
        auto view = std::make_shared<ui::ImageView>(ui::Rect(8, i * kSide, kSide, kSide), ui::Image(picture));
        view->makeCircular();
        screen->addSubview(view);
        QImage shape{int(kSide), int(kSide), QImage::Format_ARGB32_Premultiplied};
        shape.fill(Qt::transparent);
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(picture.scaled(int(kSide), int(kSide), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        p.drawEllipse(QRectF(0, 0, kSide, kSide));
        rounded.push_back(shape);
    }
    QImage target(390, int(kPictures * kSide), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::white);
        if (state.range(0) == 0) {
            screen->widget()->render(&target);
        } else {
            QPainter p(&target);
            for (int i = 0; i < kPictures; ++i) p.drawImage(QPointF(8, i * kSide), rounded[std::size_t(i)]);
        }
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_RoundPicturesPainted)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RowLabelOfMarks)->Args({1, 30'000})->Args({5'000, 6})->Args({30'000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLineNameOfMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeTextOfMarks)->Args({1, 500'000})->Args({50'000, 9})->Args({1'000'000, 0})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawWidgetsMove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableScroll10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableReload10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvertedCollectionScroll10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelMeasureMegabyteText)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
