#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "platform/foundation/file_util.h"
#include "platform/media/pdf_document.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "support/peak_memory.h"
#include "support/test_support.h"

namespace {

class PdfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();  // the PDF writer needs fonts
        plain = dir.file("plain.pdf");
        media_testing::writePdf(plain, 3);
        locked = dir.file("locked.pdf");
        hasLocked = media_testing::encryptPdf(plain, locked, "s3cret");
    }
    // Thin, tall pages (3 x 600 points), as a member may send.
    std::string writeTallPdf(int pages = 1) {
        std::string tall = dir.file("tall" + std::to_string(pages) + ".pdf");
        std::string kids, objects;
        for (int i = 0; i < pages; ++i) {
            kids += std::to_string(3 + i) + " 0 R ";
            objects += std::to_string(3 + i) + " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 3 600]>>endobj\n";
        }
        const std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" +
                                kids + "]/Count " + std::to_string(pages) + ">>endobj\n" + objects +
                                "trailer<</Root 1 0 R>>\n%%EOF\n";
        EXPECT_FALSE(pf::writeFileAtomically(tall, pdf));
        return tall;
    }
    testing_support::TempDir dir;
    std::string plain, locked;
    bool hasLocked = false;
};

TEST_F(PdfTest, LockedDocumentOpensOnlyWithItsPasswordAndRendersPageOne) {
    if (!hasLocked) GTEST_SKIP() << "qpdf is not installed (scripts/setup.sh)";
    struct Case {
        std::optional<std::string> password;
        std::optional<int> error;
    };
    const Case cases[] = {
        {std::nullopt, media::kPdfNeedsPassword},
        {"wrong", media::kPdfWrongPassword},
        {"", media::kPdfWrongPassword},
        {"s3cret", std::nullopt},
    };
    for (const auto& c : cases) {
        auto opened = media::PdfDocument::openNow(locked, c.password);
        if (c.error) {
            EXPECT_FALSE(opened.document) << c.password.value_or("(none)");
            ASSERT_TRUE(opened.error);
            EXPECT_EQ(opened.error->code, *c.error);
            continue;
        }
        ASSERT_TRUE(opened.document) << opened.error->description;
        EXPECT_EQ(opened.document->pageCount(), 3);
        auto page = opened.document->renderPageNow(0, 600);
        ASSERT_TRUE(page.image);
        EXPECT_EQ(page.image->size().width, 600);
        ui::Size points = opened.document->pageSize(0);
        EXPECT_NEAR(page.image->size().height, 600 * points.height / points.width, 1.0);
    }
}

TEST_F(PdfTest, UnreadableFilesAndMissingPagesAreErrors) {
    std::string junk = dir.file("junk.pdf");
    ASSERT_FALSE(pf::writeFileAtomically(junk, "%PDF-1.4 nothing else"));
    for (const auto& path : {junk, dir.file("missing.pdf")}) {
        auto opened = media::PdfDocument::openNow(path);
        EXPECT_FALSE(opened.document);
        ASSERT_TRUE(opened.error);
        EXPECT_EQ(opened.error->code, media::kPdfUnreadable);
    }
    auto opened = media::PdfDocument::openNow(plain);
    ASSERT_TRUE(opened.document);
    EXPECT_EQ(opened.document->renderPageNow(3, 100).error->code, media::kPdfNoSuchPage);
    EXPECT_EQ(opened.document->renderPageNow(-1, 100).error->code, media::kPdfNoSuchPage);
}

// A page's shape is the sender's: a thin, tall page rendered to a screen's width would take hundreds of
// megabytes, so its resolution is lowered to keep the picture within the pixel budget, shape kept.
TEST_F(PdfTest, ATallPageRendersWithinThePixelBudget) {
    auto opened = media::PdfDocument::openNow(writeTallPdf());
    ASSERT_TRUE(opened.document) << opened.error->description;
    for (double width : {800.0, 3200.0}) {
        auto page = opened.document->renderPageNow(0, width);
        ASSERT_TRUE(page.image) << width;
        ui::Size size = page.image->size();
        EXPECT_LE(size.width * size.height, media::PdfDocument::kMaxPagePixels * 1.01) << width;
        EXPECT_NEAR(size.height / size.width, 200.0, 2.0) << width;
    }
    // An ordinary page keeps the width asked for.
    EXPECT_EQ(media::PdfDocument::openNow(plain).document->renderPageNow(0, 800).image->size().width, 800);
}

class PdfReaderTest : public PdfTest {
protected:
    void SetUp() override {
        PdfTest::SetUp();
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
};

struct CloseRecorder : media::PdfReaderDelegate {
    int closed = 0;
    void dismissReaderViewController(media::PdfReaderViewController& reader) override {
        ++closed;
        PdfReaderDelegate::dismissReaderViewController(reader);
    }
};

TEST_F(PdfReaderTest, ReaderAsksForThePasswordUntilItIsRightThenPagesAndZooms) {
    if (!hasLocked) GTEST_SKIP() << "qpdf is not installed (scripts/setup.sh)";
    auto reader = std::make_shared<media::PdfReaderViewController>(locked);
    auto delegate = std::make_shared<CloseRecorder>();
    reader->setDelegate(delegate);
    root->presentViewController(reader, false);

    auto typePassword = [&](const std::string& password) {
        ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
        auto* alert = driver.presentedAlert();
        ASSERT_EQ(alert->textFields().size(), 1u);
        EXPECT_TRUE(alert->textFields()[0]->isSecureTextEntry());
        alert->textFields()[0]->setText(password);
        ASSERT_TRUE(driver.answerAlert("Open"));
    };
    typePassword("nope");
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_NE(driver.presentedAlert()->message().find("not right"), std::string::npos);
    typePassword("s3cret");
    ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() >= 1 && !reader->isRendering(); }));
    EXPECT_FALSE(driver.presentedAlert());
    EXPECT_EQ(reader->currentPage(), 0);
    EXPECT_EQ(reader->pageCount(), 3);
    auto* label = driver.findByName("pdfPageNumber");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->displayedText(), "1 / 3");
    double pageWidth = reader->shownPage()->size().width;

    ASSERT_TRUE(driver.tap("pdfNextPage"));
    ASSERT_TRUE(driver.runUntil([&] { return !reader->isRendering(); }));
    EXPECT_EQ(driver.findByName("pdfPageNumber")->displayedText(), "2 / 3");
    ASSERT_TRUE(driver.tap("pdfZoomIn"));
    ASSERT_TRUE(driver.runUntil([&] { return !reader->isRendering(); }));
    EXPECT_NEAR(reader->shownPage()->size().width, pageWidth * 1.5, 1.0);

    ASSERT_TRUE(driver.tap("pdfClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
    EXPECT_EQ(delegate->closed, 1);
}

TEST_F(PdfReaderTest, CancellingThePasswordClosesTheReader) {
    if (!hasLocked) GTEST_SKIP() << "qpdf is not installed (scripts/setup.sh)";
    auto reader = std::make_shared<media::PdfReaderViewController>(locked);
    root->presentViewController(reader, false);
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

TEST_F(PdfReaderTest, ADocumentThatDoesNotOpenAlertsAndTheReaderDismissesItself) {
    auto reader = std::make_shared<media::PdfReaderViewController>(dir.file("missing.pdf"));
    root->presentViewController(reader, false);
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(root->presentedViewController(), driver.presentedAlert());
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(PdfReaderTest, PagingStopsAtBothEnds) {
    auto reader = std::make_shared<media::PdfReaderViewController>(plain);
    root->presentViewController(reader, false);
    ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() >= 1; }));
    reader->previousPage();
    EXPECT_EQ(reader->currentPage(), 0);
    reader->showPage(10);
    EXPECT_EQ(reader->currentPage(), 2);
    reader->nextPage();
    EXPECT_EQ(reader->currentPage(), 2);
    reader->setZoom(100);
    EXPECT_EQ(reader->zoom(), 4);
    ASSERT_TRUE(driver.runUntil([&] { return !reader->isRendering(); }));
}

// A thin, tall page is drawn once, at its pixel budget (tens of megabytes), and zooming stretches that
// drawing instead of drawing it again. Opening, zooming, paging and closing the reader a few times stays
// within the app's memory bound, and each closing gives the pages' memory back: the rounds do not pile up.
TEST_F(PdfReaderTest, TallPagesZoomedAndClosedRoundAfterRoundGiveTheirMemoryBack) {
    const std::string tall = writeTallPdf(2);
    testing_support::PeakMemory peak;
    for (int round = 0; round < 3; ++round) {
        const std::size_t before = testing_support::residentBytes();
        {
            auto reader = std::make_shared<media::PdfReaderViewController>(tall);
            root->presentViewController(reader, true);
            ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() >= 1 && !reader->isRendering(); }));
            const ui::Size drawn = reader->shownPage()->size();
            EXPECT_LE(drawn.width * drawn.height, media::PdfDocument::kMaxPagePixels * 1.01);
            auto* pages = driver.findByName("pdfPages");
            auto* page = driver.findByName("pdfPage");
            ASSERT_TRUE(pages && page);
            for (int step = 0; step < 6; ++step) {
                reader->zoomIn();
                ASSERT_TRUE(driver.runUntil([&] { return !reader->isRendering(); }));
                driver.settle();
            }
            EXPECT_EQ(reader->zoom(), 4);
            EXPECT_NEAR(page->frame().width(), pages->frame().width() * 4, 1.0) << "the zoomed page is stretched";
            EXPECT_NEAR(page->frame().height() / page->frame().width(), 200.0, 2.0);
            EXPECT_EQ(reader->renderedPages(), 1) << "drawn once, not again at each zoom step";
            for (int index : {1, 0, 1}) {
                reader->showPage(index);
                ASSERT_TRUE(driver.runUntil([&] { return !reader->isRendering(); }));
                driver.settle();
            }
            EXPECT_EQ(reader->renderedPages(), 4);
            reader->close();
            ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
        }
        driver.settle();
        const std::size_t after = testing_support::residentBytes();
        if (testing_support::kResidentGrowthIsMeaningful) {
            EXPECT_LT(after, before + (std::size_t{24} << 20))
                << "round " << round << ": resident memory kept after closing, bytes: " << after - before;
        }
    }
    RecordProperty("peakResidentMiB", std::to_string(peak.peak() >> 20));
    if (testing_support::kResidentGrowthIsMeaningful) {
        EXPECT_LT(peak.peak(), std::size_t{300} << 20) << "peak resident memory, bytes";
    }
}

}  // namespace
