// The chat-view kit's two hot paths, each against the same work done by hand:
// - preparing the layouts of 1,000 mixed messages (text, picture with caption, system) off the main
//   thread, against QTextLayout laying out the same texts (message, caption or system text, and the
//   time) at the same widths and fonts;
// - inserting 50 newer items at the newest edge of a list of 10,000, against inserting 50 rows at the
//   top of a list model over a deque of 10,000 item heights, with the rows' y offsets restacked. The
//   kit's figure includes handing the cells on screen their new items, which the model does not do;
//   BM_RawWidgetCells does just that part with plain widgets (the same cells, places and sizes as
//   the kit's), so the kit is also set against the model plus that.
#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QWidget>
#include <QTextLayout>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "chat_kit/ORVChatViewController.h"
#include "chat_kit/TGChatInputTextPanel.h"
#include "chat_kit/conversation/TGMessageCellLayouts.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_size.h"

namespace {

constexpr int kMessages = 1000;
constexpr double kCellWidth = 375;
double g_rawLayoutMillis = 0;
double g_rawInsertMillis = 0;
double g_kitInsertMillis = 0;
// The kit's cells on screen before and after its insert, and its list's size: the raw widget
// benchmark replays the same changes.
std::vector<QRect> g_kitCellsBefore, g_kitCellsAfter;
QSize g_kitListSize;

void ensureApp() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pf::setLogSink({});
    pf::MainRunLoop::bindToCurrentThread();
    ui::Application::shared();
}

double millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Sample {
    std::string type;  // TEXT, MEDIA, SYSTEM
    std::string text;
};

std::vector<Sample> samples() {
    const std::vector<std::string> words = {"the", "echo", "shows", "a", "dilated", "left", "ventricle", "with",
                                            "reduced", "ejection", "fraction", "see", "https://pendrake.example/x"};
    std::vector<Sample> out;
    for (int i = 0; i < kMessages; ++i) {
        std::string s;
        int n = 2 + (i * 7) % 30;
        for (int w = 0; w < n; ++w) s += words[std::size_t((i + w * 3) % int(words.size()))] + " ";
        out.push_back({i % 10 == 0 ? "SYSTEM" : i % 10 < 3 ? "MEDIA" : "TEXT", s});
    }
    return out;
}

std::vector<std::shared_ptr<MyHV_Message>> messages(const std::vector<Sample>& list) {
    std::vector<std::shared_ptr<MyHV_Message>> out;
    std::int64_t t = 1700000000000;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto m = std::make_shared<MyHV_Message>();
        m->details()->setMessageId("m" + std::to_string(i));
        m->details()->setMessage_type(list[i].type);
        m->details()->setConversation_type("PRIVATE_GROUP");
        m->details()->setSenderId(i % 2 ? "someone" : "other");
        m->details()->setSender_fullname("Bruno Bianchi");
        m->details()->setTimestamp_creation(t + std::int64_t(i) * 1000);
        if (list[i].type == "MEDIA") {
            m->media()->setFile_type("IMAGE");
            m->media()->setCaption(list[i].text);
            m->media()->setThumbnail_width(600);
            m->media()->setThumbnail_height(300);
        } else {
            m->details()->setText(list[i].text);
        }
        out.push_back(m);
    }
    return out;
}

// One QTextLayout pass, as the layouts measure a text.
double layOut(const QString& text, const QFont& font, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0, w = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        w = std::max(w, line.naturalTextWidth());
    }
    layout.endLayout();
    return y + w;
}

void BM_RawQTextLayoutMessages(benchmark::State& state) {
    ensureApp();
    auto list = samples();
    QFont body = ui::detail::toQFont(ui::preferredFont(ui::TextStyle::Body));
    QFont time = ui::detail::toQFont(ui::Font::system(12));
    QFont name = ui::detail::toQFont(ui::Font::boldSystem(16));
    QFont system = ui::detail::toQFont(ui::Font::system(13));
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double sum = std::async(std::launch::async, [&] {
                         double s = 0;
                         for (const auto& m : list) {
                             QString text = QString::fromStdString(m.text);
                             if (m.type == "SYSTEM") {
                                 s += layOut("23:45\u2028" + text, system, 282);
                                 continue;
                             }
                             s += layOut(text, body, m.type == "MEDIA" ? 257 : 257);
                             s += layOut("23:45", time, 1e6) + layOut("Bruno Bianchi", name, 1e6);
                         }
                         return s;
                     }).get();
        total += millis(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    g_rawLayoutMillis = total / double(state.iterations());
}

void BM_KitLayoutsOffMainThread(benchmark::State& state) {
    ensureApp();
    auto list = messages(samples());
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double sum = std::async(std::launch::async, [&] {
                         double s = 0;
                         std::weak_ptr<ORVChatViewController> none;
                         for (const auto& m : list) {
                             ORVChatItemCellLayoutPtr layout;
                             std::string type = m->details()->message_type().get<std::string>();
                             if (type == "SYSTEM")
                                 layout = std::make_shared<chat_kit::TGSystemMessageCellLayout>(m, kCellWidth, none);
                             else if (type == "MEDIA")
                                 layout = std::make_shared<chat_kit::TGMediaImageMessageCellLayout>(m, kCellWidth, none);
                             else
                                 layout = std::make_shared<chat_kit::TGTextMessageCellLayout>(m, kCellWidth, none);
                             s += layout->height();
                         }
                         return s;
                     }).get();
        total += millis(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    double mine = total / double(state.iterations());
    if (g_rawLayoutMillis > 0) state.counters["ratio_vs_raw_qtextlayout"] = mine / g_rawLayoutMillis;
}

constexpr int kListSize = 10000;
constexpr int kInserted = 50;

// The least a list of the same items has to do: a list model over a deque of item heights told of
// the rows it gains, then the y offset of every row stacked again from the heights (one pass, as the
// kit restacks its cached heights).
class HeightListModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(heights_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::SizeHintRole || !index.isValid() || index.row() >= rowCount()) return {};
        return heights_[std::size_t(index.row())];
    }
    void insertHeights(int row, const std::vector<double>& heights) {
        beginInsertRows({}, row, row + int(heights.size()) - 1);
        heights_.insert(heights_.begin() + row, heights.begin(), heights.end());
        endInsertRows();
        restack();
    }
    void removeHeights(int row, int count) {
        beginRemoveRows({}, row, row + count - 1);
        heights_.erase(heights_.begin() + row, heights_.begin() + row + count);
        endRemoveRows();
        restack();
    }
    double contentHeight() const { return contentHeight_; }

private:
    void restack() {
        offsets_.resize(heights_.size());
        double y = 8;
        for (std::size_t i = 0; i < heights_.size(); ++i) {
            offsets_[i] = y;
            y += heights_[i];
        }
        contentHeight_ = y + 8;
    }
    std::deque<double> heights_;
    std::vector<double> offsets_;
    double contentHeight_ = 0;
};

void BM_RawListModelInsert(benchmark::State& state) {
    ensureApp();
    HeightListModel model;
    std::vector<double> base, newer(kInserted, 64.0);
    for (int i = 0; i < kListSize; ++i) base.push_back(40 + i % 50);
    model.insertHeights(0, base);
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        model.insertHeights(0, newer);
        auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += millis(elapsed);
        benchmark::DoNotOptimize(model.contentHeight());
        model.removeHeights(0, kInserted);  // back to 10,000 rows, outside the timing
    }
    state.SetItemsProcessed(state.iterations() * kInserted);
    g_rawInsertMillis = total / double(state.iterations());
}

struct FixedLayout : ORVChatItemCellLayout {
    explicit FixedLayout(double h) {
        setReuseIdentifier(ORVChatItemCell::kReuseIdentifier);
        setWidth(kCellWidth);
        setHeight(h);
    }
    void calculateLayout() override {}
};

class BenchChat : public ORVChatViewController {
public:
    std::shared_ptr<ORVChatInputPanel> makeInputPanel(ui::Rect frame) override {
        return std::make_shared<TGChatInputTextPanel>(frame);
    }
    void viewWillAppear(bool) override {
        if (collectionView()) return;
        setContainerViewXib(view().get());
        loadChatStuff();
        collectionView()->registerClass<ORVChatItemCell>(ORVChatItemCell::kReuseIdentifier);
    }
};

void BM_KitInsertNewerItems(benchmark::State& state) {
    ensureApp();
    ui::TestDriver driver;
    auto chat = std::make_shared<BenchChat>();
    driver.showWindow(chat);
    driver.settle();
    ORVChatViewController::Layouts base;
    ORVChatViewController::IndexSet baseIndexes;
    for (int i = 0; i < kListSize; ++i) {
        base.push_back(std::make_shared<FixedLayout>(40 + i % 50));
        baseIndexes.insert(std::size_t(i));
    }
    chat->insertLayouts(std::move(base), baseIndexes, false);
    // 50 as the model does; 1 as a new message arrives.
    const int inserted = int(state.range(0));
    ORVChatViewController::IndexSet indexes;
    for (int i = 0; i < inserted; ++i) indexes.insert(std::size_t(i));
    auto cellRects = [&] {
        std::vector<QRect> rects;
        for (auto* cell : chat->collectionView()->visibleCells()) rects.push_back(cell->widget()->geometry());
        return rects;
    };
    double total = 0;
    const bool likeTheModel = inserted == kInserted;
    if (likeTheModel) g_kitCellsBefore = cellRects();
    for (auto _ : state) {
        ORVChatViewController::Layouts newer;
        for (int i = 0; i < inserted; ++i) newer.push_back(std::make_shared<FixedLayout>(64));
        auto start = std::chrono::steady_clock::now();
        chat->insertLayouts(std::move(newer), indexes, false);
        auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += millis(elapsed);
        benchmark::DoNotOptimize(chat->layouts().size());
        if (likeTheModel && g_kitCellsAfter.empty()) g_kitCellsAfter = cellRects();
        chat->deleteLayoutsAtIndexes(indexes, false);  // back to 10,000 items, outside the timing
    }
    g_kitListSize = chat->collectionView()->widget()->size();
    state.SetItemsProcessed(state.iterations() * inserted);
    double mine = total / double(state.iterations());
    if (!likeTheModel) return;
    g_kitInsertMillis = mine;
    if (g_rawInsertMillis > 0) {
        state.counters["ratio_vs_height_list_model"] = mine / g_rawInsertMillis;
    }
}

// What the kit's insert costs on screen at the least, done with plain widgets: the cells the kit
// shows before its insert (each a widget holding a content widget holding an item widget, as the
// kit's cells are) take the places and sizes the kit gives the cells after it, their content and
// item widgets resized with them, and the cells no longer needed are hidden. Untimed, everything
// goes back. The ratio counter sets the kit against this plus the height list model's insert.
void BM_RawWidgetCells(benchmark::State& state) {
    ensureApp();
    if (g_kitCellsBefore.empty() || g_kitCellsAfter.empty()) {
        state.SkipWithError("runs after BM_KitInsertNewerItems");
        return;
    }
    QWidget window;
    window.resize(g_kitListSize);
    QWidget list(&window);
    list.setGeometry(QRect(QPoint(0, 0), g_kitListSize));
    struct Cell {
        QWidget* cell;
        QWidget* content;
        QWidget* item;
    };
    std::vector<Cell> cells;
    for (const QRect& r : g_kitCellsBefore) {
        auto* cell = new QWidget(&list);
        auto* content = new QWidget(cell);
        auto* item = new QWidget(content);
        cell->setGeometry(r);
        content->setGeometry(0, 0, r.width(), r.height());
        item->setGeometry(0, 0, r.width(), r.height());
        cells.push_back({cell, content, item});
    }
    window.show();
    QCoreApplication::processEvents();
    const std::size_t shown = std::min(g_kitCellsAfter.size(), cells.size());
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < shown; ++i) {
            const QRect& r = g_kitCellsAfter[i];
            cells[i].item->setGeometry(0, 0, r.width(), r.height());
            cells[i].cell->setGeometry(r);
            cells[i].content->setGeometry(0, 0, r.width(), r.height());
        }
        for (std::size_t i = shown; i < cells.size(); ++i) cells[i].cell->hide();
        auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += millis(elapsed);
        for (std::size_t i = 0; i < cells.size(); ++i) {  // back, outside the timing
            const QRect& r = g_kitCellsBefore[i];
            cells[i].item->setGeometry(0, 0, r.width(), r.height());
            cells[i].cell->setGeometry(r);
            cells[i].content->setGeometry(0, 0, r.width(), r.height());
            cells[i].cell->show();
        }
    }
    double floor = total / double(state.iterations());
    state.counters["cells_placed"] = double(shown);
    state.counters["cells_hidden"] = double(cells.size() - shown);
    if (g_rawInsertMillis > 0 && g_kitInsertMillis > 0)
        state.counters["kit_vs_model_plus_cells"] = g_kitInsertMillis / (g_rawInsertMillis + floor);
}

}  // namespace

BENCHMARK(BM_RawQTextLayoutMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitLayoutsOffMainThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListModelInsert)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitInsertNewerItems)->Arg(kInserted)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWidgetCells)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
