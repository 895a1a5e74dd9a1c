// Payload wrappers: which source a PDF is shown from, that a PDF whose bytes
// cannot be read or written is reported and never shown, that an address is
// read without blocking the main thread, and the document and video rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_PayloadInterfaces.h"
#include "store/MyHV_Pdf.h"
#include "store/MyHV_Video.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters only, without a terminating zero, so stored bytes compare equal to the
// literal a test started from.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Presents nothing and records every call, so a test reads afterwards what would have been opened.
// The recorded text differs by route: "pdf" is a file handed to showPdf, while "pdf file ..." is
// one handed to showPdfFile. The fake itself never empties the vectors, so a test that compares
// them again has to clear them first.
struct FakeViewers : MyHV_RecordInterfaces::Viewers {
    std::vector<std::string> shown;  // kind of each presented viewer
    std::vector<std::string> pdfContents;
    std::vector<std::string> pdfPaths;
    void showImage(void*, std::shared_ptr<const MyHV_Picture>) override { shown.push_back("image"); }
    void showVideo(void*, std::shared_ptr<const Bytes>) override { shown.push_back("video"); }
    void showVideoStreaming(void*, const std::string& url) override { shown.push_back("stream " + url); }
    void showPdf(void*, const std::string& path, std::function<void()> completion) override {
        shown.push_back("pdf");
        // The contents are taken while the viewer is being called, so later checks do not depend
        // on the file still existing. An unreadable file is recorded as "<missing file>", which
        // fails the comparison instead of ending the test here.
        pdfContents.push_back(pf::readWholeFile(path).value_or("<missing file>"));
        pdfPaths.push_back(path);
        // Runs at once, as if the reader had been closed immediately, so whatever the caller does
        // on closing has happened before this call returns.
        completion();
    }
    std::vector<std::string> offered;  // suggested names of documents offered for saving
    void offerDocument(void*, std::shared_ptr<const Bytes>, const std::string& fileName) override {
        offered.push_back(fileName);
    }
    void showVideoFile(void*, const std::string& path) override { shown.push_back("video file " + path); }
    void showPdfFile(void*, const std::string& path, std::function<void()> completion) override {
        shown.push_back("pdf file " + path);
        completion();
    }
    // Records the name together with the path, where offerDocument records the name alone. The
    // expected string therefore also tells whether a stored file or bytes in memory were offered.
    void offerDocumentFile(void*, const std::string& path, const std::string& fileName) override {
        offered.push_back(fileName + " from " + path);
    }
};

// Answers on the main queue, like the real reader.
struct FakeReader : MyHV_RecordInterfaces::AddressReader {
    std::map<std::string, std::string> pages;
    // The lookup happens at the call, but done runs only when the main queue does, so a test has
    // to drive the main loop to see the result. The lambda holds copies because this frame is gone
    // by then. A known address gives bytes and no error, an unknown one null bytes and an error.
    void read(const std::string& address, Done done) override {
        auto it = pages.find(address);
        std::shared_ptr<const Bytes> bytes;
        if (it != pages.end()) bytes = std::make_shared<const Bytes>(bytesOf(it->second));
        pf::mainQueue().async([bytes, done] {
            done(bytes, bytes ? pf::OptError{} : pf::OptError(pf::Error{"test", 404, "not found"}));
        });
    }
};

struct FakeBundle : MyHV_RecordInterfaces::Bundle {
    std::string folder;
    // The name and the type arrive separately and are joined with a dot: "manual" and "pdf" give
    // folder/manual.pdf. A file that does not exist gives nullopt, not a path that would fail
    // later.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) override {
        std::string path = folder + "/" + name + "." + type;
        if (!std::filesystem::exists(path)) return std::nullopt;
        return path;
    }
};

class PayloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The services share these objects with the fixture's own pointers, so a test can replace
        // an entry in services or read what a fake recorded through its concrete type.
        services->viewers = viewers;
        services->addressReader = reader;
        bundle->folder = resources.path();
        services->bundle = bundle;
        // This address and the bundle file below have different contents, so the text a viewer
        // receives identifies the source it came from.
        reader->pages["https://files.example/doc.pdf"] = "%PDF from address";
        std::ofstream(resources.file("manual.pdf")) << "%PDF from bundle";
    }

    struct Outcome {
        bool called = false;
        pf::OptError error;
    };
    // Shows and drives the main loop until the completion has run.
    Outcome show(const MyHV_Pdf& pdf) {
        // Shared with the completion instead of living on this stack, so a completion that arrives
        // after the wait has given up still writes to valid memory. The result of the wait is not
        // checked here: on a timeout called stays false, and the callers assert on it.
        auto outcome = std::make_shared<Outcome>();
        pdf.showPdf(nullptr, "id", [outcome](pf::OptError e) {
            outcome->called = true;
            outcome->error = std::move(e);
        });
        pf::MainRunLoop::runUntil([&] { return outcome->called; }, pf::Millis(5000));
        return *outcome;
    }

    std::shared_ptr<FakeViewers> viewers = std::make_shared<FakeViewers>();
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FakeBundle> bundle = std::make_shared<FakeBundle>();
    std::shared_ptr<MyHV_PayloadServices> services = std::make_shared<MyHV_PayloadServices>();
    testing_support::TempDir resources;
};

TEST_F(PayloadsTest, PdfSourceIsResourceThenAddressThenBytes) {
    struct Case {
        const char* name;
        bool bytes;
        std::string url;
        std::string resource;
        std::string expected;
    } cases[] = {
        {"bytes only", true, "", "", "%PDF kept bytes"},
        {"address wins over bytes", true, "https://files.example/doc.pdf", "", "%PDF from address"},
        {"resource wins over everything", true, "https://files.example/doc.pdf", "manual.pdf", "%PDF from bundle"},
        {"\"null\" address counts as empty", true, "NULL", "", "%PDF kept bytes"},
    };
    // Each case has its own MyHV_Pdf, so a source set for one case cannot decide the next, and the
    // cleared list makes the size check count this case alone.
    for (const Case& c : cases) {
        viewers->pdfContents.clear();
        MyHV_Pdf pdf(services);
        if (c.bytes) pdf.setFromData(MyHV_Media::makeBytes(bytesOf("%PDF kept bytes")));
        // Both setters run even when the case has an empty string, so the cases also show that an
        // empty address or resource does not count as a source. "NULL" in capitals behaves the
        // same way, and the kept bytes are shown.
        pdf.setFromUrl(c.url);
        pdf.setFromResource(c.resource);
        auto outcome = show(pdf);
        ASSERT_TRUE(outcome.called) << c.name;
        EXPECT_FALSE(outcome.error) << c.name;
        ASSERT_EQ(viewers->pdfContents.size(), 1u) << c.name;
        EXPECT_EQ(viewers->pdfContents[0], c.expected) << c.name;
    }
}

// Here a source is named but fails: the reader has no page for the address, the bundle has no
// absent.pdf, and "manual" has no extension to look up although manual.pdf exists. Each must end
// in a completion with an error, unlike a PDF with no source at all, whose completion is not
// called.
TEST_F(PayloadsTest, APdfWhoseBytesCannotBeHadIsReportedAndNeverShown) {
    struct Case {
        const char* name;
        std::string url;
        std::string resource;
    } cases[] = {
        {"address that cannot be read", "https://files.example/missing.pdf", ""},
        {"resource missing from the bundle", "", "absent.pdf"},
        {"resource name without extension", "", "manual"},
    };
    for (const Case& c : cases) {
        testing_support::LogCapture log;
        MyHV_Pdf pdf(services);
        pdf.setFromUrl(c.url);
        pdf.setFromResource(c.resource);
        auto outcome = show(pdf);
        ASSERT_TRUE(outcome.called) << c.name;
        EXPECT_TRUE(outcome.error) << c.name;
        // The list is not cleared between cases, so a viewer opened by an earlier case would fail
        // the later ones too.
        EXPECT_TRUE(viewers->shown.empty()) << c.name;
    }
}

TEST_F(PayloadsTest, APdfThatCannotBeWrittenIsReportedAndNeverShown) {
    std::string saved = pf::appDataFolder();
    testing_support::TempDir blocked;
    // A plain file takes the name of the caches folder, so no folder can be created there and
    // writing the PDF has to fail.
    std::ofstream(blocked.file("Caches")) << "a file where the folder should be";
    pf::setAppDataFolderOverride(blocked.path());

    testing_support::LogCapture log;
    MyHV_Pdf pdf(services);
    pdf.setFromData(MyHV_Media::makeBytes(bytesOf("%PDF")));
    auto outcome = show(pdf);
    // Put back before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would then run with the blocked folder.
    pf::setAppDataFolderOverride(saved);

    ASSERT_TRUE(outcome.called);
    EXPECT_TRUE(outcome.error);
    EXPECT_TRUE(viewers->shown.empty());
    EXPECT_TRUE(log.contains("Pdf was not successfully saved."));
}

TEST_F(PayloadsTest, EachPdfGetsItsOwnCacheFileWrittenOffTheMainThread) {
    std::string saved = pf::appDataFolder();
    testing_support::TempDir data;
    pf::setAppDataFolderOverride(data.path());
    // With the clock standing still, file names built from the time alone would be the same for
    // both PDFs, and the path comparison below would fail.
    pf::setNowSource([] { return pf::Date::fromMillis(1'700'000'000'000); });  // both in the same millisecond
    // A reader's file left by a run that ended while it was open.
    std::filesystem::create_directories(pf::cachesFolder() + "/pdf");
    const std::string leftOver = pf::cachesFolder() + "/pdf/document-old.pdf";
    std::ofstream(leftOver) << "%PDF old";
    // Backdated by two days so that it looks like a file from an earlier run. The check further
    // down expects showing new PDFs to have removed it.
    std::filesystem::last_write_time(leftOver, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));

    int done = 0;
    for (const char* text : {"%PDF one", "%PDF two"}) {
        MyHV_Pdf::showPdfFromData(services, MyHV_Media::makeBytes(bytesOf(text)), nullptr, "id",
                                  [&](pf::OptError e) {
                                      EXPECT_FALSE(e);
                                      ++done;
                                  });
    }
    // The main loop has not run since the two calls, so a viewer recorded by now would mean that
    // showPdfFromData did the whole job before returning.
    EXPECT_TRUE(viewers->shown.empty()) << "written and shown on the main thread";
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done == 2; }, pf::Millis(5000)));
    pf::setNowSource({});
    pf::setAppDataFolderOverride(saved);

    // Written on a concurrent queue: in either order.
    std::sort(viewers->pdfContents.begin(), viewers->pdfContents.end());
    EXPECT_EQ(viewers->pdfContents, (std::vector<std::string>{"%PDF one", "%PDF two"}));
    ASSERT_EQ(viewers->pdfPaths.size(), 2u);
    // Only the contents were sorted, so an entry of pdfPaths no longer matches the contents at the
    // same index. The path checks therefore compare paths only with each other and with the
    // folder.
    EXPECT_NE(viewers->pdfPaths[0], viewers->pdfPaths[1]);
    for (const auto& path : viewers->pdfPaths)
        EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(data.file("Caches/pdf"))) << path;
    EXPECT_FALSE(std::filesystem::exists(leftOver));
    // Holds when the Documents folder was never created and also when it exists but is empty. Only
    // something stored in it fails the check.
    EXPECT_FALSE(std::filesystem::exists(data.file("Documents")) &&
                 !std::filesystem::is_empty(data.file("Documents")));
}

TEST_F(PayloadsTest, APdfWithNothingToShowDoesNothing) {
    MyHV_Pdf pdf(services);
    pdf.setFromUrl("null");
    bool called = false;
    pdf.showPdf(nullptr, "id", [&](pf::OptError) { called = true; });
    // Gives a completion posted to the main queue its chance to run. Without this the check below
    // would pass merely because nothing had been run yet.
    pf::MainRunLoop::drain();
    EXPECT_FALSE(called);
    EXPECT_TRUE(viewers->shown.empty());
}

TEST_F(PayloadsTest, TheAddressIsReadWithoutBlockingTheCaller) {
    // The platform reader: nothing listens on port 1, so the read fails, but only
    // after showPdf has returned to the main loop.
    services->addressReader = std::make_shared<MyHV_RecordInterfaces::HttpAddressReader>();
    MyHV_Pdf pdf(services);
    pdf.setFromUrl("http://127.0.0.1:1/doc.pdf");
    // The show helper is not used because it drives the main loop itself, and this test needs the
    // state between the return of showPdf and the first turn of the loop.
    auto outcome = std::make_shared<Outcome>();
    pdf.showPdf(nullptr, "id", [outcome](pf::OptError e) {
        outcome->called = true;
        outcome->error = std::move(e);
    });
    EXPECT_FALSE(outcome->called);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return outcome->called; }, pf::Millis(10000)));
    EXPECT_TRUE(outcome->error);
    EXPECT_TRUE(viewers->shown.empty());
}

// The type is matched with its case: "PDF" is shown, but "pdf" gets the general icon and is
// offered as "document". The offered name comes from the address: slides%201.ppt?alt=media loses
// its query and is decoded to "slides 1.ppt". Without an address, PPT falls back to
// "document.ppt", and an address that is only a root gives plain "document".
TEST_F(PayloadsTest, DocumentsShowOnlyPdfsPickTheirIconAndOfferTheOthersForSaving) {
    struct Case {
        const char* type;
        const char* address;
        const char* icon;
        bool shown;
        const char* offeredAs;  // null: not offered
    } cases[] = {
        {"PDF", "", "icon_pdf.png", true, nullptr},
        {"PPT", "https://files.example/talks/slides%201.ppt?alt=media", "icon_ppt.png", false, "slides 1.ppt"},
        {"PPT", "", "icon_ppt.png", false, "document.ppt"},
        {"XLS", "", "icon_xls.png", false, "document.xls"},
        {"OTHER", "https://files.example/", "icon_document.png", false, "document"},
        {"pdf", "", "icon_document.png", false, "document"},
    };
    for (const Case& c : cases) {
        viewers->shown.clear();
        viewers->offered.clear();
        MyHV_Document doc(services, c.type);
        doc.setFromData(MyHV_Media::makeBytes(bytesOf("%PDF doc")));
        doc.setFromUrl(c.address);
        EXPECT_EQ(MyHV_Document::thumbnailNameForType(c.type), c.icon);
        doc.showDocument(nullptr);
        // A PDF is written off the main thread, then shown.
        if (c.shown) pf::MainRunLoop::runUntil([&] { return !viewers->shown.empty(); }, pf::Millis(5000));
        EXPECT_EQ(viewers->shown.size(), c.shown ? 1u : 0u) << c.type;
        EXPECT_EQ(viewers->offered, c.offeredAs ? std::vector<std::string>{c.offeredAs} : std::vector<std::string>{})
            << c.type << " " << c.address;
    }
    // Without bytes nothing is offered.
    viewers->offered.clear();
    MyHV_Document(services, "XLS").showDocument(nullptr);
    EXPECT_TRUE(viewers->offered.empty());
}

// A downloaded document or video is a file of the media cache: shown, played or offered for saving from
// where it is, never read into memory, and kept afterwards.
TEST_F(PayloadsTest, ADownloadedFileIsShownFromWhereItIs) {
    const std::string file = resources.file("document-abc.pdf");
    std::ofstream(file) << "%PDF stored";
    // Null bytes with a path stand for a stored file, while bytes with an empty path, used at the
    // end of this test, stand for data in memory.
    const MyHV_MediaData stored{nullptr, file};
    bool done = false;
    MyHV_Pdf pdf(services);
    pdf.setFrom(stored);
    pdf.showPdf(nullptr, "id", [&](pf::OptError e) {
        EXPECT_FALSE(e);
        done = true;
    });
    // Checked without running the main loop: a stored file needs no writing first, so the viewer
    // is called before showPdf returns.
    EXPECT_TRUE(done);
    MyHV_Document document(services, "PDF");
    document.setFrom(stored);
    document.showDocument(nullptr);
    MyHV_Document slides(services, "PPT");
    slides.setFrom(stored);
    // The address is set after the file and supplies only the offered name. The document offered
    // is still the stored file, as the path in the expected entry shows.
    slides.setFromUrl("https://files.example/talks/slides.ppt");
    slides.showDocument(nullptr);
    MyHV_Video video(services);
    video.setFrom({nullptr, file});
    video.showVideo(nullptr);
    EXPECT_EQ(viewers->shown, (std::vector<std::string>{"pdf file " + file, "pdf file " + file, "video file " + file}));
    EXPECT_EQ(viewers->offered, (std::vector<std::string>{"slides.ppt from " + file}));
    EXPECT_TRUE(std::filesystem::exists(file));
    // Bytes still take the ways they took.
    viewers->shown.clear();
    // The same video object held a file until now, so "video" instead of "video file ..." also
    // shows that setFrom replaces the earlier source.
    video.setFrom({MyHV_Media::makeBytes(bytesOf("movie")), ""});
    video.showVideo(nullptr);
    EXPECT_EQ(viewers->shown, (std::vector<std::string>{"video"}));
}

// For report%202020.pdf?alt=media#p2 the query and fragment are dropped and %20 is decoded, giving
// "report 2020.pdf". A root path yields "/" itself, while no path, an empty string or an unescaped
// blank yields nullopt, so callers have to handle both results.
TEST_F(PayloadsTest, DocumentFileNameIsTheAddressLastPathComponent) {
    struct Case {
        std::string address;
        std::optional<std::string> name;
    } cases[] = {
        {"https://files.example/a/b/report%202020.pdf?alt=media#p2", "report 2020.pdf"},
        {"https://files.example/", "/"},
        {"https://files.example", std::nullopt},
        {"has blank.pdf", std::nullopt},
        {"", std::nullopt},
        {"relative/path/file.xls", "file.xls"},
    };
    for (const Case& c : cases) EXPECT_EQ(MyHV_Document::extractFile(c.address), c.name) << c.address;
}

TEST_F(PayloadsTest, ImageAndVideoWithoutBytesPresentNothing) {
    MyHV_Image image(services);
    image.showImage(nullptr);
    MyHV_Video video(services);
    video.setFromMediaLibrary(resources.file("no-such-video.mov"));
    EXPECT_FALSE(video.getData());
    video.showVideo(nullptr);
    EXPECT_TRUE(viewers->shown.empty());

    // Bytes that do not decode give no picture, yet showImage still calls the viewer, as the
    // "image" entry below shows. Having bytes decides whether something is presented, not whether
    // they decode.
    image.setFromData(MyHV_Media::makeBytes(bytesOf("not a picture")));
    EXPECT_FALSE(image.getImage());
    image.showImage(nullptr);
    std::ofstream(resources.file("clip.mov")) << "movie bytes";
    video.setFromMediaLibrary(resources.file("clip.mov"));
    ASSERT_TRUE(video.getData());
    video.showVideo(nullptr);
    MyHV_Video::showVideoStreaming(services, nullptr, "https://stream.example/x");
    // Exactly three entries: the calls made before any bytes were set must have added nothing.
    EXPECT_EQ(viewers->shown, (std::vector<std::string>{"image", "video", "stream https://stream.example/x"}));
}

// Returns no frame together with an error, whose text the thumbnail test then looks for in the
// log.
struct FailingFrames : MyHV_RecordInterfaces::VideoFrames {
    Frame frameAt(const std::string&, double, std::int32_t, double, double) override {
        return {nullptr, pf::Error{"test", 1, "no frame"}};
    }
};

TEST_F(PayloadsTest, VideoThumbnailWithoutAFrameIsNullAndLogged) {
    testing_support::LogCapture log;
    services->videoFrames = std::make_shared<FailingFrames>();
    MyHV_Video video(services);
    EXPECT_FALSE(video.getVideoThumbnail());
    EXPECT_TRUE(log.contains("err==no frame"));
}

TEST_F(PayloadsTest, AWrapperWithoutWhatItCallsFailsLoudly) {
    auto bytes = MyHV_Media::makeBytes(bytesOf("%PDF doc"));
    MyHV_Image image(nullptr);
    // Bytes are set first because showing an image without any does nothing, and the call would
    // never reach the missing services.
    image.setFromData(bytes);
    EXPECT_THROW(image.showImage(nullptr), std::logic_error);
    EXPECT_THROW(MyHV_Video(services).getVideoThumbnail(), std::logic_error);  // no frame reader
    services->viewers = nullptr;
    MyHV_Pdf pdf(services);
    pdf.setFromData(bytes);
    // The main loop is not run here, so the exception has to leave the showPdf call itself and not
    // a task queued by it.
    EXPECT_THROW(pdf.showPdf(nullptr, "id", nullptr), std::logic_error);
}

}  // namespace
