// Table view scrolling through 10,000 rows with cell reuse, against moving the
// same number of plain Qt widgets (what a screen's worth of rows costs at the
// least), and a full reload of 10,000 rows.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/table_view.h"

namespace {

constexpr int kRows = 10000;
constexpr double kRowHeight = 44;
constexpr double kTableHeight = 600;
constexpr double kStep = 23;  // not a multiple of the row height: rows enter and leave

double g_rawMillisPerPass = 0;  // set by BM_RawWidgetsMove, which runs first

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

}  // namespace

BENCHMARK(BM_RawWidgetsMove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableScroll10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableReload10k)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
