// Posts end to end on the demo back end, as two members use them, with screenshots of the screens: Carla
// (administrator) writes a post with a section, title, message, a cropped picture from the library and a PDF
// -> success -> the post leads the section feed for Anna -> Anna likes it and takes the like back -> makes it
// a favourite, which joins its discussion -> the details open the picture viewer and the PDF reader -> a
// slide show of seven pictures counts 1/7, then 2/7 after a swipe. Also the news feed, the sections tab and
// the sponsor area as Anna sees them.
//
// The screenshots go to $PENDRAKE_TOUR_DIR when set (PENDRAKE_TOUR_DIR=docs makes the committed ones), else to
// a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "app/member_fixture.h"
#include "backend/demo.h"
#include "content_ui/MyPostDetailsViewController.h"
#include "content_ui/MyPostFeeds.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostPreviewCells.h"
#include "content_ui/MySectionsViewController.h"
#include "content_ui/MySlideShowViewController.h"
#include "content_ui/MySponsorViewController.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Private.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/media/pickers.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

using namespace app_testing;
using MyHV_Json::text;

// The library answers with the demo picture, the document picker with the demo PDF.
class TourFixturePicker : public media::PickerProvider {
public:
    // Calls done before it returns, so the tests have no system dialog to drive. Only the Document
    // kind gets the PDF; whatever other kind is asked for gets the picture.
    void pick(ui::ViewController&, media::PickerKind kind, media::PickDone done) override {
        std::string folder = backend::defaultDemoFolder() + "/files/";
        done(folder + (kind == media::PickerKind::Document ? "reference-note.pdf" : "echo-finding.png"));
    }
};

// Both tests share the fixture's driver, back end, navigation controller and app instance.
// switchMember replaces the instance and its screens while the back end stays, which is how one
// member's post reaches the other.
class PostsTour : public MemberFixture {
protected:
    // The picker is set once the base fixture is up, and before a test opens a screen that could
    // ask for a file.
    void SetUp() override {
        MemberFixture::SetUp();
        media::Pickers::setProvider(std::make_shared<TourFixturePicker>());
    }
    // The provider is set through a static call and would outlive this fixture, so it is taken out
    // before the base tears down the app.
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        MemberFixture::TearDown();
    }
    // The number in a name gives the picture's place in the whole tour, not the order of capture:
    // the second test fills in 00, 02 and 05.
    void shot(const std::string& name) {
        driver.runFor(0.4);  // fades, transitions and thumbnails end
        settleNetwork();
        saveTourShot("posts-" + name + ".png", 0);
    }
    // Another member on the same back end: a new app instance with its own data folder.
    void switchMember(const std::string& email, const std::string& password) {
        // The order matters here. An empty screen takes the window first, requests under way then
        // finish while the old instance still exists, and only after that do the navigation
        // controller and the instance go.
        driver.showWindow(std::make_shared<ui::ViewController>());
        settleNetwork();
        nav.reset();
        instance.reset();
        MyPendrake::Options options;
        // The folder name contains the email, so the new instance does not start from data stored
        // by the member before.
        options.dataFolder = dir.path() + "/app-" + email;
        options.backend = server;
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        // Sign-in needs the back end, so the new instance has to be connected first.
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }));
        signIn(email, password);
    }
    // In the feed table a post is a table section and its footer is the last row: with 5 rows the
    // footer is row 4. Gives null when no cell of that type is there, so callers check the result
    // before use.
    MyPostPreviewFooterTableViewCell* footerOf(MyPostFeedViewController& feed, int section) {
        int rows = feed.tableView().numberOfRowsInSection(section);
        return dynamic_cast<MyPostPreviewFooterTableViewCell*>(
            feed.tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(rows - 1, section)));
    }
};

TEST_F(PostsTour, CarlaWritesAPostAnnaLikesFavouritesAndOpensItsMedia) {
    signIn("carla.admin@pendrake.demo", "carla-demo-3");
    auto sections = show(std::make_shared<MySectionsViewController>());
    ASSERT_TRUE(driver.tap("buttonCreatePost"));
    // This reference is used again after several screens have opened on top and closed, which
    // works because the editor stays on the navigation stack below them.
    auto& editor = top<MyPostModifierViewController>();

    // The first section Carla may write on is taken instead of a fixed one, so the test does not
    // depend on a section's name. Its title is kept because the picker row is found by that text.
    auto writable = content_ui::sectionsManager()->getAllSectionsToWriteOn();
    ASSERT_FALSE(writable.empty());
    auto section = writable.front();
    std::string sectionTitle = section->details()->getTitleWithSpecialization();
    // Editor rows are found by their localized placeholder, so each field has to be tapped while
    // it is still unset.
    ASSERT_TRUE(driver.tap(ui::Localized("strlocPostCreator_ChooseSection_PlaceHolder")));
    top<MyPickerStringMultiValueKeyViewController>();
    ASSERT_TRUE(driver.tap(sectionTitle));
    ASSERT_TRUE(driver.tap("saveButton"));
    top<MyPostModifierViewController>();

    const std::string title = "Echo of the week";
    ASSERT_TRUE(driver.tap(ui::Localized("strlocPostCreator_ChooseTitle_PlaceHolder")));
    ASSERT_TRUE(driver.type(top<MyModifierStringOneLineViewController>().inputField(), title));
    ASSERT_TRUE(driver.tap("saveButton"));
    top<MyPostModifierViewController>();
    ASSERT_TRUE(driver.tap(ui::Localized("strlocPostCreator_ChooseMessage_PlaceHolder")));
    ASSERT_TRUE(driver.type(top<MyModifierStringViewController>().inputField(), "Which view shows it best?"));
    ASSERT_TRUE(driver.tap("saveButton"));
    top<MyPostModifierViewController>();

    // Each medium comes from the media picker screen: a cropped picture, then a document.
    for (const char* source : {"strlocMediaPicker_PickerMedia_Image", "strlocMediaPicker_PickerMedia_Document"}) {
        // The same placeholder is tapped in both rounds, so the row for adding media has to remain
        // after the first medium is in.
        ASSERT_TRUE(driver.tap(ui::Localized("strlocPostCreator_ChooseMedia_PlaceHolder")));
        auto& picker = top<MyMediaPickerViewController>();
        ASSERT_TRUE(driver.tap("mediaRow"));
        ASSERT_TRUE(waitForAlert());
        ASSERT_TRUE(driver.answerAlert(ui::Localized(source)));
        // Only the picture passes through the crop screen; the document goes straight on to being
        // prepared.
        if (std::string(source) == "strlocMediaPicker_PickerMedia_Image") {
            media::CropViewController* crop = nullptr;
            // The crop screen is presented some time after the alert is answered, so the wait
            // looks it up on each pass and accepts it only once it has appeared.
            ASSERT_TRUE(driver.runUntil([&] {
                crop = dynamic_cast<media::CropViewController*>(picker.presentedViewController());
                return crop && crop->isAppeared();
            }));
            crop->done();
        }
        // Both conditions are needed: the choice may be registered while its file is still being
        // prepared, and confirming has to wait for the finished medium.
        ASSERT_TRUE(driver.runUntil([&] { return picker.dataChanged() && !picker.isPreparing(); }));
        // A crop screen still closing would lie over the confirm button.
        ASSERT_TRUE(driver.runUntil([&] { return picker.presentedViewController() == nullptr; }));
        ASSERT_TRUE(driver.tap("confirmButton"));
        top<MyPostModifierViewController>();
    }
    // The media keep the order in which they were picked, picture then PDF. The details screen is
    // later opened by the same positions, rows 0 and 1.
    ASSERT_TRUE(driver.runUntil([&] { return editor.medias().size() == 2; }));
    EXPECT_EQ(text(editor.medias()[0]->media_type()), "IMAGE");
    EXPECT_EQ(text(editor.medias()[1]->media_type()), "PDF");
    shot("01-editor");
    // The post has its id before it is uploaded. It is read now because Anna's feed is matched by
    // id, which is firmer than matching by title.
    std::string postId = text(editor.postToUpload()->details()->postId());

    ASSERT_TRUE(driver.tap("saveButton"));
    // Saving uploads two files as well as the post, hence the long limit of 30 seconds.
    ASSERT_TRUE(waitForAlert(pf::Millis(30000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocAlertSuccessTitle"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    top<MySectionsViewController>();
    (void)sections;

    // Anna sees it first in the section's feed.
    switchMember(kAnnaEmail, kAnnaPassword);
    // Only the id is carried over from Carla's section; the section itself is looked up again in
    // the manager of Anna's instance.
    auto annaSection = content_ui::sectionsManager()->getSection(text(section->details()->sectionId()));
    ASSERT_TRUE(annaSection);
    auto feed = show(std::make_shared<MyPostSectionViewController>(annaSection));
    // Each pass reloads the feed so that a post arriving late gets into the list. The empty check
    // comes first because front() on an empty list is undefined. Requiring the match at the front
    // also proves that the new post leads.
    ASSERT_TRUE(driver.runUntil([&] {
        feed->reloadData();
        return !feed->toShow().empty() && text(feed->toShow().front()->details()->postId()) == postId;
    }, pf::Millis(20000)));
    EXPECT_EQ(text(feed->toShow().front()->main()->title()), title);
    driver.settle();
    shot("03-section-feed");

    auto* footer = footerOf(*feed, 0);
    ASSERT_TRUE(footer);
    // The starting count is read, not assumed, so the demo data may hold any number. If it is 3,
    // the label goes from (3) to (4) after the like and back to (3) when it is taken back.
    std::int64_t likes = MyHV_Json::int64(feed->toShow().front()->counters()->counter_likes());
    EXPECT_EQ(footer->likesLabel().text(), "(" + std::to_string(likes) + ")");
    ASSERT_TRUE(driver.tap(footer->buttonLikeNo()));
    EXPECT_EQ(footer->likesLabel().text(), "(" + std::to_string(likes + 1) + ")");
    EXPECT_TRUE(footer->buttonLikeNo().isHidden());
    EXPECT_TRUE(content_ui::postsManager()->isLike(postId));
    ASSERT_TRUE(driver.tap(footer->buttonLikeYes()));
    EXPECT_EQ(footer->likesLabel().text(), "(" + std::to_string(likes) + ")");
    EXPECT_FALSE(content_ui::postsManager()->isLike(postId));

    // Details: favourite, which joins the discussion group.
    ASSERT_TRUE(driver.tap(*feed->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(1, 0))));
    auto& details = top<MyPostDetailsViewController>();
    // The button for adding a favourite shows only once the post is loaded and known not to be a
    // favourite yet, so the tap below waits for it.
    ASSERT_TRUE(driver.runUntil([&] { return details.post() && !details.favoriteNotButton().isHidden(); }));
    // Anna did not write this post, so she is not offered the button to change it.
    EXPECT_TRUE(details.modifyButton().isHidden());
    ASSERT_TRUE(driver.tap(details.favoriteNotButton()));
    ASSERT_TRUE(driver.runUntil([&] { return !details.favoriteButton().isHidden(); }, pf::Millis(15000)));
    EXPECT_TRUE(content_ui::postsManager()->isFavorite(postId));
    std::string conversationId = text(details.post()->details()->conversationId());
    // The membership is waited for separately, as it may arrive later than the favourite itself. A
    // null membership just means another pass.
    ASSERT_TRUE(driver.runUntil([&] {
        auto membership = content_ui::userLoggedManager()->getUserLoggedPrivateConversation(conversationId);
        return membership && MyHV_Json::isText(membership->status(), "OPEN");
    }, pf::Millis(15000)));
    // Table section 1 of the details holds one row per medium.
    ASSERT_EQ(details.tableView().numberOfRowsInSection(1), 2);
    shot("04-post-details");

    // The picture viewer, then the PDF reader.
    auto openMediaRow = [&](int row) {
        auto* cell = dynamic_cast<MyPostPreviewMediaTableViewCell*>(
            details.tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(row, 1)));
        // A row outside the visible area may have no cell, so it is scrolled into view, laid out
        // and looked up a second time.
        if (!cell) {
            details.tableView().scrollToRowAtIndexPath(ui::IndexPath::forRow(row, 1), ui::ScrollPosition::Top, false);
            driver.settle();
            cell = dynamic_cast<MyPostPreviewMediaTableViewCell*>(
                details.tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(row, 1)));
        }
        ASSERT_TRUE(cell);
        EXPECT_FALSE(cell->buttonOpenMedia().isHidden());
        // The handler is called directly instead of tapping, so the result does not depend on how
        // much of the button is on screen.
        cell->onClick_media();
    };
    openMediaRow(0);
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() != nullptr; }, pf::Millis(15000)));
    auto* viewerNav = dynamic_cast<ui::NavigationController*>(nav->presentedViewController());
    ASSERT_TRUE(viewerNav);
    EXPECT_TRUE(dynamic_cast<media::PictureViewerController*>(viewerNav->topViewController()));
    nav->dismissViewControllerAnimated(false);
    // The viewer has to be gone before the PDF is opened; otherwise the next wait for a presented
    // screen would be met at once by the old one.
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));
    openMediaRow(1);
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() != nullptr; }, pf::Millis(15000)));
    // The reader may be presented on its own or inside a navigation controller, and both are
    // accepted. The screen stack is printed only if neither matches.
    EXPECT_TRUE(dynamic_cast<media::PdfReaderViewController*>(nav->presentedViewController()) ||
                dynamic_cast<media::PdfReaderViewController*>(
                    dynamic_cast<ui::NavigationController*>(nav->presentedViewController())
                        ? dynamic_cast<ui::NavigationController*>(nav->presentedViewController())->topViewController()
                        : nullptr))
        << driver.describeScreenStack();
    nav->dismissViewControllerAnimated(false);
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));

    // A slide show of seven pictures.
    std::vector<ui::Image> pictures;
    // Multiples of one colour give seven different pictures: 0x203040, then 0x406080, up to
    // 0xE151C0, which still fits in 24 bits.
    for (int i = 0; i < 7; ++i) pictures.push_back(ui::Image::filled(ui::Size{300, 200}, ui::Color::rgb(0x203040 * (i + 1))));
    auto slides = std::make_shared<MySlideShowViewController>("Pictures", pictures);
    nav->pushViewController(slides, false);
    driver.settle();
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "1/7"; }));
    ASSERT_TRUE(driver.swipe(*slides->view(), ui::SwipeLeft));
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "2/7"; }));
    // The counter on screen starts at one and the page index at zero, so "2/7" goes with index 1.
    EXPECT_EQ(slides->currentPageIndex(), 1u);
}

TEST_F(PostsTour, AnnaSeesTheNewsTheSectionsAndTheSponsorArea) {
    signIn();
    auto news = show(std::make_shared<MyNewsViewController>());
    // Without this wait an empty list would let the loop below pass without comparing anything.
    ASSERT_TRUE(driver.runUntil([&] { return !news->toShow().empty(); }));
    // Starts at 1 so that each post has one before it: three posts give the pairs 0-1 and 1-2.
    // Newest comes first, and equal times are allowed.
    for (std::size_t i = 1; i < news->toShow().size(); ++i) {
        EXPECT_GE(MyHV_Json::int64(news->toShow()[i - 1]->details()->timestamp_creation()),
                  MyHV_Json::int64(news->toShow()[i]->details()->timestamp_creation()));
    }
    shot("00-news");

    // The section cells in the server's colours (the two-row layout).
    serverSet("demo/constants/SECTION_VISUALIZATION_MODE/details/value", "VISUALIZATION_MODE_2");
    // The changed setting has to reach the app before the sections screen is built, so that the
    // screen is laid out in the new mode from the start.
    ASSERT_TRUE(driver.runUntil([] { return content_ui::sectionsManager()->getSectionVisualizationMode() == "VISUALIZATION_MODE_2"; },
                                pf::Millis(10000)));
    auto sections = show(std::make_shared<MySectionsViewController>());
    ASSERT_GE(sections->toShow().size(), 1u);
    EXPECT_EQ(sections->tableView().numberOfRowsInSection(2), 2);
    shot("02-sections");

    show(std::make_shared<MySponsorViewController>());
    EXPECT_TRUE(driver.find("Sponsor News"));
    shot("05-sponsor");
}

}  // namespace
