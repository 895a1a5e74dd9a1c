// Thumbnails of a 4000x3000 JPEG through media::thumbnailFromBytes against
// QImageReader's scaled decoding called directly, and the first page of a PDF
// through media::PdfDocument against Poppler called directly. Each pair runs
// interleaved in one loop, so the ratio compares like with like;
// media_over_raw below 1 means the wrapper is faster.
#include <benchmark/benchmark.h>
#include <poppler/qt6/poppler-qt6.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>

#include "bench/qt_bench_main.h"
#include "bench/temp_folder.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/image.h"
#include "platform/media/image_tools.h"
#include "platform/media/pdf_document.h"
#include "platform/ui/application.h"
#include "platform/ui/image.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

const media::Bytes& bigJpeg() {
    static const media::Bytes bytes = [] {
        QImage image(4000, 3000, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 4000, 3000);
        g.setColorAt(0, Qt::darkBlue);
        g.setColorAt(1, Qt::yellow);
        p.fillRect(image.rect(), g);
        for (int i = 0; i < 400; ++i)
            p.fillRect((i * 97) % 3900, (i * 61) % 2900, 100, 100, QColor::fromHsv(i % 360, 200, 200));
        p.end();
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        return media::Bytes(out.begin(), out.end());
    }();
    return bytes;
}

void reportRatio(benchmark::State& state, Clock::duration mine, Clock::duration raw, const char* rawName) {
    double n = double(state.iterations());
    double mineMs = std::chrono::duration<double, std::milli>(mine).count() / n;
    double rawMs = std::chrono::duration<double, std::milli>(raw).count() / n;
    state.counters["media_ms"] = mineMs;
    state.counters[rawName] = rawMs;
    state.counters["media_over_raw"] = rawMs > 0 ? mineMs / rawMs : 0;
}

void BM_Thumbnail4000x3000Jpeg_MediaVsQImageReader(benchmark::State& state) {
    const auto& bytes = bigJpeg();
    Clock::duration mine{}, raw{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto thumb = media::thumbnailFromBytes(bytes, {400, 400});
        benchmark::DoNotOptimize(thumb);
        auto t1 = Clock::now();
        QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        reader.setScaledSize(QSize(400, 300));
        QImage direct = reader.read();
        benchmark::DoNotOptimize(direct);
        auto t2 = Clock::now();
        if (!thumb.image || direct.isNull()) state.SkipWithError("decoding failed");
        mine += t1 - t0;
        raw += t2 - t1;
    }
    reportRatio(state, mine, raw, "qimagereader_ms");
}
BENCHMARK(BM_Thumbnail4000x3000Jpeg_MediaVsQImageReader)->Unit(benchmark::kMillisecond);

// Opens the document and draws page 1 at 1240 pixels wide, as the reader's first screen does.
void BM_PdfFirstPage_MediaVsPoppler(benchmark::State& state) {
    bench_support::TempFolder folder;
    std::string path = folder.file("doc.pdf");
    {
        QPdfWriter writer(QString::fromStdString(path));
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter p(&writer);
        for (int page = 0; page < 5; ++page) {
            if (page) writer.newPage();
            for (int line = 0; line < 60; ++line)
                p.drawText(
                    200, 200 + line * 150,
                    QString("Page %1, line %2: the quick brown fox jumps over the lazy dog").arg(page + 1).arg(line));
            p.drawEllipse(1000, 1000, 3000, 3000);
        }
    }
    constexpr double kWidth = 1240;
    Clock::duration mine{}, raw{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto opened = media::PdfDocument::openNow(path);
        auto page = opened.document ? opened.document->renderPageNow(0, kWidth) : media::PdfDocument::Rendered{};
        benchmark::DoNotOptimize(page);
        auto t1 = Clock::now();
        auto document = Poppler::Document::load(QString::fromStdString(path));
        document->setRenderHint(Poppler::Document::Antialiasing);
        document->setRenderHint(Poppler::Document::TextAntialiasing);
        auto first = document->page(0);
        double dpi = 72.0 * kWidth / first->pageSizeF().width();
        QImage direct = first->renderToImage(dpi, dpi);
        benchmark::DoNotOptimize(direct);
        auto t2 = Clock::now();
        if (!page.image || direct.isNull()) state.SkipWithError("rendering failed");
        mine += t1 - t0;
        raw += t2 - t1;
    }
    reportRatio(state, mine, raw, "poppler_ms");
}
BENCHMARK(BM_PdfFirstPage_MediaVsPoppler)->Unit(benchmark::kMillisecond);

// What a message row's thumbnail costs the thread that decodes it: the whole picture (as cells did, on the
// main thread, at each setup) against the picture decoded straight to a 200 x 150 point row at two pixels
// a point (as they now do, on a worker). Also the largest resident size reached, read from the process.
void BM_RowThumbnail_WholeVsFitted(benchmark::State& state) {
    const auto& bytes = bigJpeg();
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Clock::duration fitted{}, whole{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto small = ui::Image::fromBytes(view, ui::Size{400, 300});
        benchmark::DoNotOptimize(small);
        auto t1 = Clock::now();
        auto full = ui::Image::fromBytes(view);
        benchmark::DoNotOptimize(full);
        auto t2 = Clock::now();
        if (!small || !full) state.SkipWithError("decoding failed");
        fitted += t1 - t0;
        whole += t2 - t1;
    }
    reportRatio(state, fitted, whole, "whole_ms");
}
BENCHMARK(BM_RowThumbnail_WholeVsFitted)->Unit(benchmark::kMillisecond);

// A thin, tall page (3 x 600 points) drawn at the reader's width on the workers, as the reader draws it:
// it comes out at the pixel budget (tens of megabytes). Also the resident memory the drawings leave
// behind once all are freed (resident_kept_mib), which the allocator's arenas used to keep.
void BM_TallPdfPageOnWorkers(benchmark::State& state) {
    bench_support::TempFolder folder;
    const std::string path = folder.file("tall.pdf");
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs(
            "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 3 600]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n",
            file);
        std::fclose(file);
    }
    auto document = media::PdfDocument::openNow(path).document;
    if (!document) return state.SkipWithError("the PDF did not open");
    const std::size_t before = testing_support::residentBytes();
    double pixels = 0;
    for (auto _ : state) {
        // Several at once, as quick zoom steps and page turns queue them.
        std::vector<std::future<media::PdfDocument::Rendered>> drawings;
        for (int i = 0; i < 3; ++i) {
            auto promise = std::make_shared<std::promise<media::PdfDocument::Rendered>>();
            drawings.push_back(promise->get_future());
            pf::globalQueue().async([document, promise] { promise->set_value(document->renderPageNow(0, 390 * 4)); });
        }
        for (auto& drawing : drawings) {
            auto page = drawing.get();
            if (!page.image) return state.SkipWithError("rendering failed");
            pixels = page.image->size().width * page.image->size().height;
        }
    }
    state.counters["page_mpixels"] = pixels / 1e6;
    state.counters["resident_kept_mib"] = double(testing_support::residentBytes() - before) / (1 << 20);
}
BENCHMARK(BM_TallPdfPageOnWorkers)->Unit(benchmark::kMillisecond)->Iterations(4);

// A small, legal progressive JPEG (range 0: 4 = CMYK, 3 = RGB 4:4:4) of range(1) x range(1) * 32/31 pixels
// (6200 x 6400 is the costly picture of a hostile member) named as the thumbnail of 24 picture messages,
// each asking for its row's thumbnail as the cells do, all at once; range(2) = 1 gives each row bytes of
// its own (the same picture with a byte after its end), so nothing is shared. The largest resident size
// reached while they decode (peak_rss_mib) and above the start (peak_over_start_mib), and the time until
// every row has its answer.
void BM_ProgressiveThumbnailsOf24Rows(benchmark::State& state) {
    const int bands = int(state.range(0)), width = int(state.range(1)), height = width * 32 / 31;
    static std::map<std::pair<int, int>, std::vector<std::uint8_t>> pictures;
    auto& picture = pictures[{bands, width}];
    if (picture.empty()) picture = testing_support::progressiveJpeg(width, height, bands);
    if (picture.empty()) return state.SkipWithError("the picture was not made");
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> rows;
    for (int row = 0; row < 24; ++row) {
        auto bytes = picture;
        if (state.range(2)) bytes.push_back(std::uint8_t(row));
        rows.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    }
    const std::size_t start = testing_support::residentBytes();
    testing_support::PeakMemory peak;
    int shown = 0;
    for (auto _ : state) {
        int answered = 0;
        for (const auto& bytes : rows)
            ui::Image::decodeInBackground(bytes, ui::Size{480, 360}, [&](std::optional<ui::Image> image) {
                ++answered;
                if (image) ++shown;
            });
        if (!pf::MainRunLoop::runUntil([&] { return answered == 24; }, std::chrono::minutes(5)))
            return state.SkipWithError("the rows had no answer");
    }
    state.counters["file_kb"] = double(picture.size()) / 1024;
    state.counters["peak_rss_mib"] = double(peak.peak()) / (1 << 20);
    state.counters["peak_over_start_mib"] = double(peak.peak() - start) / (1 << 20);
    state.counters["thumbnails_shown"] = double(shown) / double(state.iterations());
}
BENCHMARK(BM_ProgressiveThumbnailsOf24Rows)
    ->Args({4, 6200, 0})
    ->Args({3, 6200, 0})
    ->Args({3, 4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A progressive greyscale JPEG of 6200 x 6400 whose last scan is sent range(0) times more (legal; the
// decoder walks every block for each: a hostile member's small file), decoded to a 480 x 360 row through
// ui::Image (Qt) and pf::image::thumbnail (libvips), each against its library called directly. 0 repeats
// is the picture as an encoder writes it. shown_* says whether the wrapper gave a picture (a picture past
// the scans' bounds is refused from its bytes).
void BM_RepeatedScanJpeg_WrappersVsLibraries(benchmark::State& state) {
    const int repeats = int(state.range(0));
    static std::map<int, std::vector<std::uint8_t>> pictures;
    auto& picture = pictures[repeats];
    if (picture.empty()) picture = testing_support::repeatedScanJpeg(6200, 6400, repeats);
    if (picture.empty()) return state.SkipWithError("the picture was not made");
    const std::string_view view(reinterpret_cast<const char*>(picture.data()), picture.size());
    Clock::duration ui{}, qt{}, thumb{}, vips{};
    bool shownUi = false, shownThumb = false;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto mine = ui::Image::fromBytes(view, ui::Size{480, 360});
        auto t1 = Clock::now();
        QByteArray data = QByteArray::fromRawData(view.data(), qsizetype(view.size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setScaledSize(QSize(349, 360));
        QImage direct = reader.read();
        benchmark::DoNotOptimize(direct);
        auto t2 = Clock::now();
        auto small = pf::image::thumbnail(picture, 480, 360);
        auto t3 = Clock::now();
        VipsImage* out = nullptr;
        if (vips_thumbnail_buffer(picture.data(), picture.size(), &out, 480, "height", 360, nullptr) == 0) {
            VipsImage* memory = vips_image_copy_memory(out);
            if (memory) g_object_unref(memory);
            g_object_unref(out);
        }
        auto t4 = Clock::now();
        shownUi = mine.has_value();
        shownThumb = small.has_value();
        ui += t1 - t0;
        qt += t2 - t1;
        thumb += t3 - t2;
        vips += t4 - t3;
    }
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / double(state.iterations());
    };
    state.counters["file_kb"] = double(picture.size()) / 1024;
    state.counters["ui_image_ms"] = ms(ui);
    state.counters["qimagereader_ms"] = ms(qt);
    state.counters["pf_thumbnail_ms"] = ms(thumb);
    state.counters["vips_thumbnail_ms"] = ms(vips);
    state.counters["shown_ui"] = shownUi;
    state.counters["shown_thumbnail"] = shownThumb;
}
BENCHMARK(BM_RepeatedScanJpeg_WrappersVsLibraries)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepeatedScanJpeg_WrappersVsLibraries)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return bench_support::runQtBenchmarks(argc, argv); }
