// The post and section screens' rules: the rows a post gets and their heights by feed, the 200-unit preview,
// the "new" window, the editor's checks in order, the sections' layout modes and colours, the sponsor rows
// by environment, and likes: the count shown follows the server's, and a like the server refuses.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <memory>
#include <string>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/MyWholeTextViewController.h"
#include "app/member_fixture.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "content_ui/MyPostDetailsViewController.h"
#include "content_ui/MyPostFeeds.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostPreviewCells.h"
#include "content_ui/MyPostsCommon.h"
#include "content_ui/MySectionsViewController.h"
#include "content_ui/MySponsorViewController.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "platform/cloud/database.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/resources.h"
#include "platform/media/mail_composer.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/refresh_control.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using namespace app_testing;
using content_ui::FeedKind;
using content_ui::PostRow;

// Builds a post in memory without touching a manager or the server. Each medium gets its own id,
// "m0", "m1" and so on, so asking for two gives two different media and not one updated twice.
std::shared_ptr<MyHV_Post> postWith(const std::string& title, const std::string& message, int medias) {
    auto post = std::make_shared<MyHV_Post>();
    post->main()->setTitle(title);
    post->main()->setMessage(message);
    for (int i = 0; i < medias; ++i) {
        auto media = std::make_shared<MyHV_Post_Main_Media>();
        media->setMediaId("m" + std::to_string(i));
        post->main()->medias()->insertUpdateMedia(media);
    }
    return post;
}

// Pins which rows a post gets and in what order, since vector equality compares both. An empty
// title or message gives no row, and neither does the word "null" in lower or upper case. However
// many media a post has, they share one Media row: the case with two media expects just one.
TEST(PostFeedLayout, RowsOfAPostAndTheirHeightsByFeed) {
    struct Case {
        const char* title;
        const char* message;
        int medias;
        std::vector<PostRow> rows;
    } cases[] = {
        {"Title", "Message", 1, {PostRow::Profile, PostRow::Title, PostRow::Message, PostRow::Media, PostRow::Footer}},
        {"", "Message", 2, {PostRow::Profile, PostRow::Message, PostRow::Media, PostRow::Footer}},
        {"null", "", 0, {PostRow::Profile, PostRow::Footer}},
        {"NULL", "null", 0, {PostRow::Profile, PostRow::Footer}},
    };
    for (const auto& c : cases) EXPECT_EQ(content_ui::postRowsInFeed(*postWith(c.title, c.message, c.medias)), c.rows) << c.title;

    // Only the footer's height depends on the feed: 40 in the news, 30 in the sponsor and section
    // feeds. Profile and media rows keep the same fixed heights in the three feeds.
    for (FeedKind kind : {FeedKind::News, FeedKind::Sponsor, FeedKind::Section}) {
        EXPECT_EQ(content_ui::feedRowHeight(PostRow::Profile, kind), 60);
        EXPECT_EQ(content_ui::feedRowHeight(PostRow::Media, kind), 160);
        EXPECT_EQ(content_ui::feedRowHeight(PostRow::Footer, kind), kind == FeedKind::News ? 40 : 30);
        // Title and message rows have no fixed number: the automatic dimension leaves their height
        // to the text they hold.
        EXPECT_EQ(content_ui::feedRowHeight(PostRow::Title, kind), ui::TableView::automaticDimension);
        EXPECT_EQ(content_ui::feedRowHeight(PostRow::Message, kind), ui::TableView::automaticDimension);
    }
}

// The limit counts UTF-16 units while the strings hold UTF-8 bytes, so neither bytes nor
// characters give the right cut. 198 letters and the pair make exactly 200 units and are kept
// whole; the "b" after them is what brings the dots. The accented letter takes two bytes but one
// unit, so 150 + 1 + 49 fills the preview. A message of exactly 200 units is shown without dots.
TEST(PostFeedLayout, PreviewKeepsTwoHundredUnitsAndNeverSplitsACharacter) {
    const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    struct Case {
        std::string message;
        std::string preview;
    } cases[] = {
        {std::string(250, 'a'), std::string(200, 'a') + "..."},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "..."},
        // The 200th unit would be the first half of a pair: the pair is left out whole.
        {std::string(199, 'a') + pair + "b", std::string(199, 'a') + "..."},
        {std::string(198, 'a') + pair + "b", std::string(198, 'a') + pair + "..."},
        {std::string(150, 'a') + "\xC3\xA8" + std::string(100, 'b'), std::string(150, 'a') + "\xC3\xA8" + std::string(49, 'b') + "..."},
    };
    // The number printed on a failure is the message's size in bytes, not in units: the case of
    // 199 letters, the pair and "b" prints 204.
    for (const auto& c : cases) EXPECT_EQ(content_ui::previewText(c.message), c.preview) << c.message.size();
    EXPECT_EQ(content_ui::utf16Length(pair), 2u);
}

// An empty value and "null" give the caller's fallback. The keyword for a clear background matches
// in capitals only, and hex values are read with or without the leading "#".
TEST(SectionColours, KeywordHexAndFallback) {
    ui::Color fallback = ui::Color::darkGrayColor();
    EXPECT_EQ(sectionColor("", fallback), fallback);
    EXPECT_EQ(sectionColor("null", fallback), fallback);
    EXPECT_EQ(sectionColor("TRASPARENT", fallback), ui::Color::clearColor());
    // The expected colour comes from the hex parser itself, so this pins the path taken by a
    // keyword in mixed case, which is parsed like any other hex text, and not a particular colour.
    EXPECT_EQ(sectionColor("Trasparent", fallback), MyUtils::colorFromHexString("Trasparent"));
    EXPECT_EQ(sectionColor("#74BD91", fallback), ui::Color::rgb(0x74BD91));
    EXPECT_EQ(sectionColor("74BD91", fallback), ui::Color::rgb(0x74BD91));
}

// The demo environment has a fixed title and its own icon, while "prod" takes its title from the
// localized strings, so the expected title there follows the language in use.
TEST(SponsorRows, SponsorNewsRowByEnvironment) {
    EXPECT_EQ(MySponsorViewController::sponsorNewsRow("demo"),
              (std::pair<std::string, std::string>{"Sponsor News", "red_circle_icon.png"}));
    EXPECT_EQ(MySponsorViewController::sponsorNewsRow("prod"),
              (std::pair<std::string, std::string>{ui::Localized("strlocSponsor_News"), "sponsor_logo.png"}));
    // Both schemes are removed wherever they stand in the text, not just at its start, and the
    // paths and the space between the two addresses are kept.
    EXPECT_EQ(MySponsorContactsViewController::shownWebsite("https://a.org/x http://b.org"), "a.org/x b.org");
}

// Base of the screen tests: each one starts with the fixture's default member signed in. The base
// SetUp has to run first, because it prepares what signIn works with.
class PostScreens : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
    }
    // Writes a constant on the server and waits until the client reads the same value back, so a
    // reloadData right after it works with the new one. The helper returns void because
    // ASSERT_TRUE needs that, and a timeout leaves only this helper: the calling test is marked as
    // failed but goes on.
    void setConstant(const std::string& name, const std::string& value) {
        serverSet("demo/constants/" + name + "/details/value", value);
        ASSERT_TRUE(driver.runUntil([&] { return content_ui::constantValue(name) == value; }, pf::Millis(10000)));
    }
    // Gives an empty string when no alert is up, so it can be streamed into a failure message
    // without a check for null.
    std::string alertMessage() const {
        auto* alert = driver.presentedAlert();
        return alert ? alert->message() : "";
    }
};

// The same helpers with another member signed in. SetUp calls MemberFixture's directly and passes
// over PostScreens', which would sign in the default member first.
class PostScreensAsBruno : public PostScreens {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    }
};

// The mode is matched exactly: the first mode gives three rows of 80, automatic and 30, and the
// same word in lower case falls to the two-row layout of 180 and 30. The rows are looked up in
// table section 2; section 0 holds a single row in its place above them.
TEST_F(PostScreens, SectionRowsFollowTheVisualisationMode) {
    struct Case {
        const char* mode;
        std::vector<double> heights;
    } cases[] = {
        {"VISUALIZATION_MODE_1", {80, ui::TableView::automaticDimension, 30}},
        {"VISUALIZATION_MODE_2", {180, 30}},
        {"visualization_mode_1", {180, 30}},
    };
    auto sections = show(std::make_shared<MySectionsViewController>());
    ASSERT_FALSE(sections->toShow().empty());
    EXPECT_EQ(sections->tableView().numberOfRowsInSection(0), 1);
    for (const auto& c : cases) {
        setConstant("SECTION_VISUALIZATION_MODE", c.mode);
        sections->reloadData();
        // The row count is asserted before the heights are read, so the loop below does not ask
        // for a row the table lacks.
        ASSERT_EQ(sections->tableView().numberOfRowsInSection(2), int(c.heights.size())) << c.mode;
        for (std::size_t row = 0; row < c.heights.size(); ++row)
            EXPECT_EQ(sections->heightForRowAtIndexPath(sections->tableView(), ui::IndexPath::forRow(int(row), 2)),
                      c.heights[row])
                << c.mode << " row " << row;
    }
}

// Only the exact word "ENABLED" adds the third table section. In lower case it counts as not
// enabled, just like "DISABLED".
TEST_F(PostScreens, SponsorNewsSectionOnlyWhenEnabled) {
    auto sponsor = show(std::make_shared<MySponsorViewController>());
    for (const auto& [value, sectionsShown] : {std::pair{"ENABLED", 3}, std::pair{"enabled", 2}, std::pair{"DISABLED", 2}}) {
        setConstant("WITH_SPONSOR_SECTION", value);
        sponsor->reloadData();
        EXPECT_EQ(sponsor->numberOfSectionsInTableView(sponsor->tableView()), sectionsShown) << value;
    }
}

// The constant is set before the screen is shown, so the sponsor news row is there from the first
// load. The title is taken from the same function and root node as the row, so the test holds
// whichever title the environment gives.
TEST_F(PostScreens, TheSponsorFeedCarriesTheTitleOfItsRow) {
    setConstant("WITH_SPONSOR_SECTION", "ENABLED");
    auto sponsor = show(std::make_shared<MySponsorViewController>());
    const std::string rowTitle = MySponsorViewController::sponsorNewsRow(MyHV_NetworkManager::kRootNode).first;
    ASSERT_TRUE(driver.tap(rowTitle));
    auto* feed = waitForTop<MySponsorNewsViewController>();
    ASSERT_TRUE(feed) << driver.describeScreenStack();
    EXPECT_EQ(feed->pageTitle().text(), rowTitle);
}

TEST_F(PostScreens, AnEmptyFeedSaysWhyItIsEmpty) {
    // Anna has written one post and made none a favourite.
    struct Case {
        const char* what;
        std::shared_ptr<MyPostSectionViewController> feed;
        std::string note;
    };
    // An empty note in a case means that no note may be visible. The own posts feed has a post to
    // show, so it must not explain itself as the favourites do.
    const Case cases[] = {
        {"favourites", MyPostSectionViewController::initWithMyFavoritePost(),
         ui::Localized("strlocFeed_Empty_Favorites")},
        {"own posts", MyPostSectionViewController::initWithMyPost(), ""},
    };
    for (const auto& c : cases) {
        show(c.feed);
        driver.settle();
        auto* note = dynamic_cast<ui::Label*>(driver.findByName("emptyNote"));
        // A label that is absent and one that is hidden both count as no note, since a screen may
        // do either.
        bool shown = note && !note->isHidden();
        EXPECT_EQ(shown ? note->text() : "", c.note) << c.what;
        auto texts = driver.visibleTexts();
        // Counting the text among all that is visible shows that the note is drawn once and is not
        // repeated by another label. Without a note there is nothing to count.
        if (!c.note.empty()) {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.note), 1) << c.what;
        }
    }
}

// Each step satisfies one check and expects the save to stop at the next: changes, section, title,
// message. Several things are missing at the start, so a changed order of the checks would show a
// different alert and fail here.
TEST_F(PostScreens, EditorChecksChangesSectionTitleAndMessageInOrder) {
    auto editor = show(MyPostModifierViewController::initToCreate());
    // Saves, compares title and text of the alert, and answers it. Without the answer the alert
    // would still be up, and the next call could read the old one instead of its own.
    auto saveShows = [&](const char* key) {
        editor->onClick_Save();
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized(key));
        ASSERT_TRUE(driver.answerAlert("Ok"));
    };
    saveShows("strlocPostCreator_Error_No_Changes");
    editor->messageChosen("A message");
    saveShows("strlocPostCreator_Error_No_Section");
    auto writable = content_ui::sectionsManager()->getAllSectionsToWriteOn();
    ASSERT_FALSE(writable.empty());
    // A section the member may write to is taken from the manager instead of a fixed id, so this
    // test stops at the title check and not at a refusal by the server.
    editor->sectionChosen({MyHV_Json::text(writable.front()->details()->sectionId())});
    saveShows("strlocPostCreator_Error_No_Title");
    // The word "null" counts as no title whatever its letter case, so the same error is expected
    // as for a title never given.
    editor->titleChosen("NuLL");
    saveShows("strlocPostCreator_Error_No_Title");
    editor->titleChosen("A title");
    // The message given earlier would pass the last check, so it is emptied here to reach the
    // message error.
    editor->messageChosen("");
    saveShows("strlocPostCreator_Error_No_Message");
}

// The editor's errors say what happened: a post the server refuses says it was refused (not the connection
// text), and a media item that cannot be saved is named by its place and caption.
TEST_F(PostScreens, EditorErrorsSayWhatHappened) {
    auto editor = show(MyPostModifierViewController::initToCreate());
    editor->sectionChosen({"demoSectionNews"});  // the administrators' section: not Anna's to post in
    editor->titleChosen("Not for members");
    editor->messageChosen("A message");
    // All the local checks pass this time, so the alert comes from the server's answer. That is
    // why the wait is longer than for the editor's own errors.
    editor->onClick_Save();
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocPostCreator_Error_Refused"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // The refused save must have finished its traffic before the second half starts, or its late
    // answers could mix with those of the next editor.
    settleNetwork();

    // A picture added to a post of Carla's: the file storage refuses it.
    auto carlas = content_ui::postsManager()->getPost("-DemoPost0000000002", nullptr);
    ASSERT_TRUE(carlas);
    auto other = show(MyPostModifierViewController::initWithPostToModify(carlas));
    auto picture = pf::readWholeFile(pf::resourcesFolder() + "/icon_pdf.png");
    ASSERT_TRUE(picture);
    // One shared, constant buffer serves as both the picture and its thumbnail. The content does
    // not matter here, as long as there are bytes to upload.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(picture->begin(), picture->end());
    auto media = std::make_shared<MyHV_Media>();
    media->setMedia_type("IMAGE");
    media->setCaption("Echo loop");
    media->setData(bytes);
    media->setThumbnail_data(bytes);
    other->mediaAdded(media);
    // Read after the item is added: new media go to the end, so the size is also the item's place
    // counted from 1. On a post with two media the added one would be number 3.
    const int place = int(other->medias().size());
    other->onClick_Save();
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " +
                               ui::LocalizedFormat("strlocPostCreator_Error_media_refused", place, "Echo loop"));
    // Both sides of the comparison above are built from the same localized format, so they would
    // also agree if that text left the caption out. This line makes sure the caption is really in
    // what the member reads.
    EXPECT_NE(alertText().find("Echo loop"), std::string::npos);
    ASSERT_TRUE(driver.answerAlert("Ok"));
}

// A change is judged by content and not by the fact that a chooser answered: empty answers on a
// new post equal what it already holds. Otherwise opening a chooser and coming back would count as
// an edit.
TEST_F(PostScreens, UnchangedChoicesLeaveTheEditorUnchanged) {
    auto editor = show(MyPostModifierViewController::initToCreate());
    editor->sectionChosen({});
    editor->titleChosen("");
    editor->messageChosen("");
    EXPECT_FALSE(editor->somethingChanged());
}

// Age and the opened flag decide together. Two days is within the window and five days is not;
// then only the opened flag of the younger post is changed, so the mark's disappearance cannot
// come from its age.
TEST_F(PostScreens, NewMarkWithinThreeDaysUntilOpened) {
    auto posts = content_ui::postsManager();
    // Post 1 is two days old, post 2 five days: both get a flags entry first (the previews were seen).
    for (const char* id : {"-DemoPost0000000001", "-DemoPost0000000002"}) {
        bool done = false;
        // The flag is written asynchronously. The test waits for the answer because the cells
        // below read the stored flags, and a late write could change what they show.
        posts->setPreviewisualized(id, [&](pf::OptError) { done = true; });
        ASSERT_TRUE(driver.runUntil([&] { return done; }));
    }
    // Uses a fresh cell each time, so nothing from an earlier post is left in it. The label is
    // judged only when the cell has stopped reading, as setPost returns before the flags are
    // known. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
    auto newShown = [&](const char* id) {
        MyPostPreviewProfileTableViewCell cell;
        cell.setPost(posts->getPost(id, nullptr), nullptr);
        EXPECT_TRUE(driver.runUntil([&] { return !cell.isReading(); }));
        return !cell.newsLabel().isHidden();
    };
    EXPECT_TRUE(newShown("-DemoPost0000000001"));
    EXPECT_FALSE(newShown("-DemoPost0000000002"));
    bool opened = false;
    posts->setVisualized("-DemoPost0000000001", [&](pf::OptError) { opened = true; });
    ASSERT_TRUE(driver.runUntil([&] { return opened; }));
    EXPECT_FALSE(newShown("-DemoPost0000000001"));
}

TEST_F(PostScreens, ARefusedLikeShowsTheErrorAndPutsFlagAndCountBack) {
    auto news = show(std::make_shared<MyNewsViewController>());
    ASSERT_FALSE(news->toShow().empty());
    std::string postId = MyHV_Json::text(news->toShow().front()->details()->postId());
    // The footer is the last row of a post, so its index comes from the row count: a post with
    // five rows has it at 4. This holds whether or not the post has a title, a message or media.
    int rows = news->tableView().numberOfRowsInSection(0);
    auto* footer = dynamic_cast<MyPostPreviewFooterTableViewCell*>(
        news->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(rows - 1, 0)));
    ASSERT_TRUE(footer);
    // Kept as text and compared as text later, so the test does not depend on how many likes the
    // front post has.
    std::string before = footer->likesLabel().text();

    MyPendrake::database()->goOffline();
    // Going offline is noticed with a delay. The tap must wait for the network manager to report
    // it, or the like could start while the client still believes it is connected.
    ASSERT_TRUE(driver.runUntil([] { return !MyPendrake::networkManager()->isConnected(); }));
    ASSERT_TRUE(driver.tap(footer->buttonLikeNo()));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // The like has to be undone in three places: the count on the label, the button that is shown,
    // and the flag in the store. Any one of them left behind would show a like the server never
    // had.
    EXPECT_EQ(footer->likesLabel().text(), before);
    EXPECT_FALSE(footer->buttonLikeNo().isHidden());
    EXPECT_FALSE(content_ui::postsManager()->isLike(postId));
    // Undoes the goOffline above, so what runs after the checks finds the connection open again.
    MyPendrake::database()->goOnline();
}

TEST_F(PostScreens, ALikeShowsTheStoredCountAfterThePictureViewerAndTheUnlikeTakesItBack) {
    // The first demo post has a picture and no likes.
    const std::string postId = "-DemoPost0000000001";
    // On the post's own screen the footer is row 3 of section 0 and the media are in section 1,
    // unlike in the feed, where all the rows of a post share one section.
    auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
    ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }));
    driver.settle();
    // Looked up again at each use and never kept: scrolling and redraws may give the row another
    // cell, and an old pointer would then show a stale count.
    auto footer = [&] {
        return dynamic_cast<MyPostPreviewFooterTableViewCell*>(
            details->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(3, 0)));
    };
    // Two counts are followed separately: this one is the store's, the next one belongs to the
    // post object the screen holds. The screen's may lag behind until it takes the new value from
    // the store.
    auto storedLikes = [&] {
        return MyHV_Json::int64(content_ui::postsManager()->getStoredPost(postId)->counters()->counter_likes());
    };
    auto screenLikes = [&] { return MyHV_Json::int64(details->post()->counters()->counter_likes()); };
    // Leaves and returns to the screen as a member would, which makes it redraw. The media row is
    // scrolled into view before its cell is asked for, and the footer afterwards, since a row off
    // the screen may have no cell. The viewer opens only when the picture is there, hence the
    // longer wait, and the progress display must be gone before anything is tapped again.
    auto openPictureAndComeBack = [&] {
        details->tableView().scrollToRowAtIndexPath(ui::IndexPath::forRow(0, 1), ui::ScrollPosition::Top, false);
        driver.settle();
        auto* media = dynamic_cast<MyPostPreviewMediaTableViewCell*>(
            details->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 1)));
        ASSERT_TRUE(media);
        media->onClick_media();
        ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() != nullptr; }, pf::Millis(15000)));
        nav->dismissViewControllerAnimated(false);
        ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));
        ASSERT_TRUE(waitForHudGone(details->hudPresenter()));
        details->tableView().scrollToRowAtIndexPath(ui::IndexPath::forRow(3, 0), ui::ScrollPosition::Top, false);
        driver.settle();
    };
    // Opening the post counts Anna's view, and the screen shows the count when it comes back: it comes
    // first, so its redraw does not fall between a tap and the check of what the tap shows.
    ASSERT_TRUE(driver.runUntil(
        [&] { return MyHV_Json::int64(details->post()->counters()->counter_visualizations()) == 1; },
        pf::Millis(10000)));
    driver.settle();
    ASSERT_TRUE(footer());
    EXPECT_EQ(footer()->likesLabel().text(), "(0)");

    // The order matters: the unlike can only follow the like. The count goes from "(0)" to "(1)"
    // and back, so each step also checks that the one before it left a clean state.
    struct Step {
        bool like;
        const char* shown;
        std::int64_t stored;
    } steps[] = {{true, "(1)", 1}, {false, "(0)", 0}};
    for (const auto& s : steps) {
        ASSERT_TRUE(footer());
        // The button shown is the one for the present state: the "No" button is there while the
        // post is not liked and makes the like, and the "Yes" button takes it back.
        ASSERT_TRUE(driver.tap(s.like ? footer()->buttonLikeNo() : footer()->buttonLikeYes()));
        // Checked straight after the tap with no wait: the label must move at once, before the
        // server has counted anything.
        EXPECT_EQ(footer()->likesLabel().text(), s.shown);
        // The server counts it, the database sends the count, and the screen takes it from the store.
        ASSERT_TRUE(driver.runUntil([&] { return storedLikes() == s.stored; }, pf::Millis(10000))) << s.shown;
        ASSERT_TRUE(driver.runUntil([&] { return screenLikes() == s.stored; }, pf::Millis(10000))) << s.shown;
        // The redraw after coming back must show the same number. A count that added the member's
        // own like on top of the server's would give "(2)" here, and a stale one "(0)".
        openPictureAndComeBack();
        ASSERT_TRUE(footer());
        EXPECT_EQ(footer()->likesLabel().text(), s.shown);
        EXPECT_EQ(footer()->buttonLikeYes().isHidden(), !s.like) << s.shown;
        EXPECT_EQ(content_ui::postsManager()->isLike(postId), s.like);
        // Read directly from the server's database, so a count that is right only on the client
        // does not pass.
        EXPECT_EQ(server->database().value(*backend::db::Path::parse("demo/posts/" + postId + "/counters/counter_likes")),
                  s.stored);
    }
}

// Every demo post, as a member who wrote none of them: the favourite is added and taken back without an
// alert, and the discussion opens on its conversation. A post without a discussion offers none to open and
// is a favourite all the same.
TEST_F(PostScreensAsBruno, EachDemoPostIsFavouritedAndOpensItsDiscussion) {
    // Puts a post with an empty conversationId straight on the server, where the loop below needs
    // one case without a discussion. The client learns of it by synchronisation, hence the wait
    // that follows.
    serverSet("demo/posts/-DemoPostWithoutTalk",
              {{"details",
                {{"postId", "-DemoPostWithoutTalk"}, {"sectionId", "demoSectionCongresses"},
                 {"creatorId", kCarlaId}, {"post_type", "TYPE_NORMAL"}, {"conversationId", ""},
                 {"timestamp_creation", server->serverTimeMillis()}, {"availability_status", "ENABLED"}}},
               {"main", {{"title", "No discussion"}, {"message", "Made elsewhere"}}}});
    auto posts = content_ui::postsManager();
    ASSERT_TRUE(driver.runUntil([&] { return posts->getStoredPost("-DemoPostWithoutTalk") != nullptr; },
                                pf::Millis(10000)));
    // A copy taken once: the loops below run over it, so writes made meanwhile do not disturb
    // them.
    const pf::Json all = server->database().value(*backend::db::Path::parse("demo/posts"));
    // The five include the post just added. Fixing the number makes a change in the demo data fail
    // here instead of quietly shortening the loop.
    ASSERT_EQ(all.size(), 5u);
    // Bruno has seen every post already: opening one writes no flag beside the favourite's.
    for (const auto& [postId, post] : all.items())
        serverSet("demo/users/demoBrunoBianchi/private/posts/" + postId,
                  {{"postId", postId}, {"status", "NONE"}, {"like", "NO"}, {"visualized", "YES"},
                   {"preview_visualized", "YES"}, {"timestamp_update", 1000}});
    // The flags written above carry the status "NONE". They must all have reached the client
    // before the first tap, or one arriving late could take back a favourite just made.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            for (const auto& [postId, post] : all.items())
                if (!posts->isVisualized(postId) || !posts->isPreviewVisualized(postId)) return false;
            return true;
        },
        pf::Millis(10000)));
    for (const auto& [postId, post] : all.items()) {
        SCOPED_TRACE(postId);
        // Taken from the server's copy of the post, so what the screen offers is compared with an
        // independent source.
        const std::string discussion = post["details"].value("conversationId", "");
        auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
        ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }, pf::Millis(10000)));
        settleNetwork();
        // Adding comes first because every post starts with the status "NONE". The second pass
        // returns it there, so each post is tried in both directions.
        for (bool favourite : {true, false}) {
            // As with likes, the "Not" button is the one shown while the post is no favourite, so
            // it is the one tapped to add it.
            ASSERT_TRUE(driver.tap(favourite ? details->favoriteNotButton() : details->favoriteButton()));
            // The screen shows the stored flag once the operation has answered.
            ASSERT_TRUE(driver.runUntil(
                [&] {
                    return posts->isFavorite(postId) == favourite &&
                           details->favoriteButton().isHidden() == !favourite &&
                           details->favoriteNotButton().isHidden() == favourite;
                },
                pf::Millis(10000)))
                << "favourite " << favourite << ": stored " << posts->isFavorite(postId) << ", buttons "
                << details->favoriteButton().isHidden() << details->favoriteNotButton().isHidden() << ", alert "
                << alertMessage();
            settleNetwork();
            // Checked after the network has settled, because an error may arrive later than the
            // change on the buttons.
            EXPECT_FALSE(driver.presentedAlert()) << alertMessage();
        }
        // The button is hidden exactly when the post has no discussion. For such a post the loop
        // moves on, as there is nothing to tap.
        EXPECT_EQ(details->conversationButton().isHidden(), discussion.empty());
        if (discussion.empty()) continue;
        ASSERT_TRUE(driver.tap(details->conversationButton()));
        EXPECT_EQ(top<MyConversationChatViewController>().conversationId(), discussion);
        EXPECT_FALSE(driver.presentedAlert()) << alertMessage();
    }
}

// Two taps on the discussion button before the temporary join answers open one discussion screen; once it
// is left, the button opens it again.
TEST_F(PostScreensAsBruno, TwoTapsOnTheDiscussionOpenOneScreen) {
    const pf::Json all = server->database().value(*backend::db::Path::parse("demo/posts"));
    std::string postId;
    // Any post with a discussion will do; the loop simply keeps the last one it meets.
    for (const auto& [id, post] : all.items())
        if (!post["details"].value("conversationId", "").empty()) postId = id;
    ASSERT_FALSE(postId.empty());
    auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
    ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }, pf::Millis(10000)));
    settleNetwork();
    ASSERT_FALSE(content_ui::postsManager()->isFavorite(postId));
    // Counts the discussion screens in the whole navigation stack and not just the top one,
    // because a second screen would cover the first and look the same from above.
    auto discussions = [&] {
        int count = 0;
        for (const auto& screen : nav->viewControllers())
            count += dynamic_cast<MyConversationChatViewController*>(screen.get()) != nullptr;
        return count;
    };
    // The first round shows that the second tap is ignored. The second shows that this ends when
    // the screen is left: if the button stayed blocked, the wait for a discussion would run out
    // with round 1 in the message.
    for (int round = 0; round < 2; ++round) {
        details->onClick_openConversation();
        details->onClick_openConversation();
        ASSERT_TRUE(driver.runUntil([&] { return discussions() > 0; }, pf::Millis(20000))) << round;
        // A count of 1 reached in the wait above proves little, as another screen could still be
        // on its way. Letting the network settle gives the second tap time to have its effect.
        settleNetwork();
        EXPECT_EQ(discussions(), 1) << round;
        nav->popToViewController(details.get(), false);
        settleNetwork();
    }
}

// A post of a 600 KB title and a megabyte of message: the feed's rows show a few lines of each, the post's
// rows more lines, each with a link that opens the whole text on a screen of its own (laid out off the main
// thread there).
TEST_F(PostScreens, APostOfAMegabyteShowsPreviewsAndItsWholeTextOnAScreenOfItsOwn) {
    // Repeats a whole word until at least the given size is reached, so the result may run a
    // little over. Both words take 12 bytes with their space: the title is exactly 600,000 bytes,
    // the message 83,334 words or 1,000,008 bytes.
    auto words = [](std::size_t bytes, const char* word) {
        std::string out;
        while (out.size() < bytes) out += word;
        return out;
    };
    const std::string title = words(600'000, "tachycardia "), message = words(1'000'000, "bradycardia ");
    const std::string postId = "-LongPost";
    serverSet("demo/posts/" + postId,
              {{"details",
                {{"postId", postId}, {"sectionId", "demoSectionNews"}, {"creatorId", kCarlaId},
                 {"post_type", "TYPE_NORMAL"}, {"conversationId", ""},
                 {"timestamp_creation", server->serverTimeMillis()}, {"availability_status", "ENABLED"}}},
               {"main", {{"title", title}, {"message", message}}}});
    auto posts = content_ui::postsManager();
    ASSERT_TRUE(driver.runUntil([&] { return posts->getStoredPost(postId) != nullptr; }, pf::Millis(20000)));
    // A line of the title's and of the message's fonts, with room between lines.
    const double titleLine = 17 * 1.5, messageLine = 14 * 1.5;

    auto news = show(std::make_shared<MyNewsViewController>());
    // Being in the store is not yet being in the feed: the list is read separately, so the test
    // waits for the post to appear in it before looking for its place.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            for (const auto& post : news->toShow())
                if (post && post->details() && MyHV_Json::text(post->details()->postId()) == postId) return true;
            return false;
        },
        pf::Millis(20000)));
    settleNetwork();
    const auto& shown = news->toShow();
    // The feed has one table section for each post, in the order of toShow, so the post's position
    // in the list is also its section number.
    const int section = int(std::find_if(shown.begin(), shown.end(), [&](const auto& post) {
                                return MyHV_Json::text(post->details()->postId()) == postId;
                            }) -
                            shown.begin());
    // Row 0 is the profile, 1 the title and 2 the message, since this post has both texts. Each is
    // scrolled to the top first, so the height measured is that of a row really laid out.
    for (int row : {1, 2}) {
        news->tableView().scrollToRowAtIndexPath(ui::IndexPath::forRow(row, section), ui::ScrollPosition::Top, false);
        driver.settle();
        const double lines = row == 1 ? MyPostPreviewTitleTableViewCell::kLinesInFeed * titleLine
                                      : MyPostPreviewTextTableViewCell::kLinesInFeed * messageLine;
        // The 40 units on top leave room for margins. A row that laid out the whole text would be
        // thousands of lines high and far beyond this limit.
        EXPECT_LE(news->tableView().rectForRowAtIndexPath(ui::IndexPath::forRow(row, section)).height(), lines + 40)
            << "feed row " << row;
    }

    auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
    ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }, pf::Millis(10000)));
    settleNetwork();
    auto& table = details->tableView();
    for (int row : {1, 2}) {
        SCOPED_TRACE(row == 1 ? "title" : "message");
        table.scrollToRowAtIndexPath(ui::IndexPath::forRow(row, 0), ui::ScrollPosition::Top, false);
        driver.settle();
        const double lines = row == 1 ? MyPostPreviewTitleTableViewCell::kLinesInPost * titleLine
                                      : MyPostPreviewTextTableViewCell::kLinesInPost * messageLine;
        // The allowance is larger than in the feed because the row also carries the link to the
        // whole text.
        EXPECT_LE(table.rectForRowAtIndexPath(ui::IndexPath::forRow(row, 0)).height(), lines + 60);
        auto* cell = dynamic_cast<MyPostPreviewLabelTableViewCell*>(table.cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0)));
        ASSERT_TRUE(cell);
        // The link must be visible, as this is the only sign that the text was cut. It is asserted
        // first so that the tap does not go to a hidden label.
        ASSERT_FALSE(cell->moreLabel().isHidden());
        ASSERT_TRUE(driver.tap(cell->moreLabel()));
        auto& whole = top<MyWholeTextViewController>();
        // A plain comparison inside EXPECT_TRUE: EXPECT_EQ would print both texts on a failure, up
        // to two megabytes of them.
        EXPECT_TRUE(whole.textView().text() == (row == 1 ? title : message));
        // The whole-text screen must be left before the next row is tried, because the table
        // belongs to the screen beneath it.
        whole.onClick_back();
        ASSERT_TRUE(waitForTop<MyPostDetailsViewController>());
    }
}

// A post may carry megabytes of text: the feed and the post's screen read posts off the main thread, on
// showing and when a shown post changes.
TEST_F(PostScreens, TheFeedAndThePostReadPostsOffTheMainThread) {
    // Created before the first screen, so the reads made on showing the feed are captured too.
    testing_support::LogCapture log;
    auto news = show(std::make_shared<MyNewsViewController>());
    ASSERT_FALSE(news->toShow().empty());
    const std::string postId = MyHV_Json::text(news->toShow().front()->details()->postId());
    settleNetwork();
    const std::string title = "A title changed on another device";
    // Two separate writes reach the client one by one. The wait below asks for both on the same
    // post, so the feed has read the changed post again before the calls are counted.
    serverSet("demo/posts/" + postId + "/counters/counter_likes", 3);
    serverSet("demo/posts/" + postId + "/main/title", title);
    ASSERT_TRUE(driver.runUntil([&] {
        // Fetched again on each turn, as the list may be replaced when posts are read anew.
        const auto& front = news->toShow().front();
        return MyHV_Json::text(front->main()->title()) == title &&
               MyHV_Json::int64(front->counters()->counter_likes()) == 3;
    }));
    auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
    ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }));
    // The posts, and what a post's first row reads and records (its author, its preview seen).
    for (const char* read : {"MyHV_Posts_DBManager:getAllPostsForSection", "MyHV_Posts_DBManager:getPostById",
                             "MyHV_Users_Public_Manager:getUserPublic", "MyHV_Posts_Manager:setPreviewisualized"}) {
        // The flag picks the thread: true counts the calls made on the main thread, false those
        // made off it.
        EXPECT_EQ(log.callsOf(read, true), 0) << read;
        // Without this the check above would also pass for a call that was never made, or whose
        // name had changed in the log.
        EXPECT_GT(log.callsOf(read, false), 0) << read;
    }
}

TEST_F(PostScreens, TheNewsFeedShowsNewCountersOfItsPostsAsTheyArrive) {
    auto news = show(std::make_shared<MyNewsViewController>());
    ASSERT_FALSE(news->toShow().empty());
    std::string postId = MyHV_Json::text(news->toShow().front()->details()->postId());
    settleNetwork();
    // Finds the footer anew at each call, so the value is the one on the row now and not on a cell
    // the table has replaced. A missing footer gives an empty text, which matches neither expected
    // count.
    auto likesShown = [&] {
        int rows = news->tableView().numberOfRowsInSection(0);
        auto* footer = dynamic_cast<MyPostPreviewFooterTableViewCell*>(
            news->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(rows - 1, 0)));
        return footer ? footer->likesLabel().text() : "";
    };
    EXPECT_EQ(likesShown(), "(0)");
    // Written on the server, as if another member had liked the post; the open feed gets no tap or
    // reload from the test.
    serverSet("demo/posts/" + postId + "/counters/counter_likes", 3);
    EXPECT_TRUE(driver.runUntil([&] { return likesShown() == "(3)"; }, pf::Millis(10000))) << likesShown();
}

// The member's own flags changed on another device (or landing after the counters that came of them): the
// feed's heart and the post's favourite follow the store, with no counter changing to redraw them.
TEST_F(PostScreens, TheMembersOwnFlagsSetElsewhereShowOnTheFeedAndOnThePost) {
    const std::string postId = "-DemoPost0000000003";  // Carla's, in the news
    const std::string flags = std::string("demo/users/") + kAnnaId + "/private/posts/" + postId;
    // Writes the whole entry each time with both seen flags already set, so only the like and the
    // status differ from one call to the next.
    auto setFlags = [&](const char* like, const char* status) {
        serverSet(flags, {{"postId", postId}, {"like", like}, {"status", status}, {"visualized", "YES"},
                          {"preview_visualized", "YES"}, {"timestamp_update", 1000}});
    };
    auto news = show(std::make_shared<MyNewsViewController>());
    // The list is taken by reference from the screen, and the position found in it is the post's
    // table section.
    const auto& shown = news->toShow();
    auto at = std::find_if(shown.begin(), shown.end(), [&](const auto& post) {
        return post && post->details() && MyHV_Json::text(post->details()->postId()) == postId;
    });
    ASSERT_NE(at, shown.end());
    const int section = int(at - shown.begin());
    const ui::IndexPath footerRow = ui::IndexPath::forRow(news->tableView().numberOfRowsInSection(section) - 1, section);
    // The footer has to be on the screen, or the table may have no cell for it and the heart could
    // not be read.
    news->tableView().scrollToRowAtIndexPath(footerRow, ui::ScrollPosition::Bottom, false);
    settleNetwork();
    // Both buttons are checked together, so a footer showing the two at once, or neither, does not
    // count as liked.
    auto heartShown = [&] {
        auto* footer = dynamic_cast<MyPostPreviewFooterTableViewCell*>(news->tableView().cellForRowAtIndexPath(footerRow));
        return footer && !footer->buttonLikeYes().isHidden() && footer->buttonLikeNo().isHidden();
    };
    ASSERT_FALSE(heartShown());
    for (bool like : {true, false}) {
        // Only the member's flags are written and the like counter stays as it is, so the redraw
        // can come only from the flags.
        setFlags(like ? "YES" : "NO", "NONE");
        EXPECT_TRUE(driver.runUntil([&] { return heartShown() == like; }, pf::Millis(10000))) << "like " << like;
    }

    auto details = show(std::make_shared<MyPostDetailsViewController>(postId));
    ASSERT_TRUE(driver.runUntil([&] { return details->post() != nullptr; }, pf::Millis(10000)));
    settleNetwork();
    // The same on the post's screen for the favourite. The like is held at "NO" throughout, so the
    // status alone has to bring the change.
    for (bool favourite : {true, false}) {
        setFlags("NO", favourite ? "FAVORITE" : "NONE");
        EXPECT_TRUE(driver.runUntil(
            [&] {
                return details->favoriteButton().isHidden() == !favourite &&
                       details->favoriteNotButton().isHidden() == favourite;
            },
            pf::Millis(10000)))
            << "favourite " << favourite;
    }
}

// Another member's edit of a post the feed shows (its title and text, or its details) reaches the feed while it
// is open, not only when it is shown again.
TEST_F(PostScreens, AnEditMadeElsewhereShowsOnTheOpenFeed) {
    const std::string post = "demo/posts/-DemoPost0000000003";  // Carla's, in the news
    auto news = show(std::make_shared<MyNewsViewController>());
    settleNetwork();
    // Compares whole texts and not parts of them. The old title is the beginning of the edited
    // one, so a search for a part would still find it after the edit, and the check that it is
    // gone would fail.
    auto shows = [&](const std::string& text) {
        const auto texts = driver.visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    // Establishes that the old title is on the screen first; otherwise its absence later would say
    // nothing about the edit.
    ASSERT_TRUE(driver.runUntil([&] { return shows("Welcome to Pendrake"); }, pf::Millis(10000)));
    serverSet(post + "/main/title", "Welcome to Pendrake, edited");
    EXPECT_TRUE(driver.runUntil([&] { return shows("Welcome to Pendrake, edited"); }, pf::Millis(10000)));
    EXPECT_FALSE(shows("Welcome to Pendrake"));
    serverSet(post + "/main/message", "The demo community, edited.");
    EXPECT_TRUE(driver.runUntil([&] { return shows("The demo community, edited."); }, pf::Millis(10000)));
}

TEST_F(PostScreens, ModifyingKeepsServerMediaWithTheirCaptionsAndSizesWithoutUploading) {
    // The first demo post is Anna's; its two media have no rows on this device.
    auto posts = content_ui::postsManager();
    auto post = posts->getPost("-DemoPost0000000001", nullptr);
    ASSERT_TRUE(post);
    auto editor = show(MyPostModifierViewController::initWithPostToModify(post));
    // The editor lists both media from the post alone, although this device has stored nothing
    // about them.
    ASSERT_EQ(editor->medias().size(), 2u);
    // Only the title changes: it lets the save pass the check for changes while leaving the media
    // untouched.
    editor->titleChosen("An unusual echo finding, follow-up");
    editor->onClick_Save();
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    // The success alert uses the same localized text for its title and its message, so the key
    // appears twice on purpose.
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocAlertSuccessTitle"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    settleNetwork();
    // The result is read on the server, because saving writes the media back with the post: a
    // field the client failed to carry over would be lost there.
    auto medias = server->database().value(*backend::db::Path::parse("demo/posts/-DemoPost0000000001/main/medias"));
    ASSERT_TRUE(medias.is_object());
    ASSERT_EQ(medias.size(), 2u);
    const auto& picture = medias["-DemoPostMedia00001"];
    EXPECT_EQ(picture["caption"], "Apical four-chamber view");
    // The size is stored as readable text, while the thumbnail's width and the sequence are
    // numbers. The sequence counts from 1.
    EXPECT_EQ(picture["file_size"], "18.1 KB");
    EXPECT_EQ(picture["thumbnail_width"], 160);
    EXPECT_EQ(picture["sequence"], 1);
    // The address must still name the original file under the medium's own id, which shows that
    // the save kept it and made no new upload. Only a part is searched for, as the rest of the
    // address varies.
    EXPECT_NE(picture["file_url"].get<std::string>().find("-DemoPostMedia00001.png"), std::string::npos);
    EXPECT_EQ(medias["-DemoPostMedia00002"]["caption"], "Echo report");
    EXPECT_EQ(medias["-DemoPostMedia00002"]["sequence"], 2);
}

// Only the caption of a post's medium that was never downloaded here: the picker shows the medium (its
// thumbnail and size) and takes the new caption, which reaches the post on the server, its file unchanged.
TEST_F(PostScreens, ACaptionAloneOfAServerMediumIsChangedWithoutItsBytes) {
    auto post = content_ui::postsManager()->getPost("-DemoPost0000000001", nullptr);
    ASSERT_TRUE(post);
    auto editor = show(MyPostModifierViewController::initWithPostToModify(post));
    ASSERT_EQ(editor->medias().size(), 2u);
    // A shared pointer to the editor's own medium, so the new caption can be checked on it later
    // without asking the editor again.
    auto medium = editor->medias()[0];
    // The condition this test rests on: the file's bytes are not on this device, so nothing that
    // follows may need them.
    ASSERT_FALSE(medium->data());
    editor->cell_OnCLickModify_onMedia(medium);
    auto& picker = top<MyMediaPickerViewController>();
    // The preview row and the thumbnail arrive separately, so the wait asks for both before the
    // picker is used.
    ASSERT_TRUE(driver.runUntil([&] {
        auto* preview = dynamic_cast<ImageCenteredTableViewCell*>(driver.findByName("mediaPreview"));
        return preview && picker.mediaSelected()->thumbnail_data();
    }));
    EXPECT_TRUE(driver.find("18.1 KB"));

    ASSERT_TRUE(driver.tap("captionRow"));
    auto& captionEditor = top<MyModifierStringViewControllerBase>();
    // The text is typed after the caption already in the field, so the result is the old caption
    // followed by the addition.
    ASSERT_TRUE(driver.type(captionEditor.inputField(), " (annotated)"));
    captionEditor.savePressed();
    // Compares addresses, so the test goes on only with the very picker it left and not with a new
    // one that lacks the choice. The editor is checked the same way below.
    ASSERT_TRUE(driver.runUntil([&] { return driver.topAs<MyMediaPickerViewController>() == &picker; }));
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.topAs<MyPostModifierViewController>() == editor.get(); }));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    // The caption is already on the editor's medium before anything is saved, and the lack of an
    // alert shows that the picker did not insist on the file.
    EXPECT_EQ(medium->caption(), "Apical four-chamber view (annotated)");

    editor->onClick_Save();
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocAlertSuccessTitle"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    settleNetwork();
    auto picture = server->database().value(
        *backend::db::Path::parse("demo/posts/-DemoPost0000000001/main/medias/-DemoPostMedia00001"));
    EXPECT_EQ(picture["caption"], "Apical four-chamber view (annotated)");
    // A changed caption with the same file address shows that only the text was replaced.
    EXPECT_NE(picture["file_url"].get<std::string>().find("-DemoPostMedia00001.png"), std::string::npos);
}

TEST_F(PostScreens, AReusedMediaRowDropsTheThumbnailOfThePostItShowedBefore) {
    auto post = content_ui::postsManager()->getPost("-DemoPost0000000001", nullptr);
    ASSERT_TRUE(post);
    auto first = post->main()->medias()->elements().front();
    // This cell is the control. It proves that the thumbnail does arrive and show when the cell is
    // left alone, so an empty picture in the second cell cannot be put down to a failed download.
    MyPostPreviewMediaTableViewCell cell;
    // The thumbnail of the first fill is downloaded; it must still show when nothing replaced the cell.
    cell.setMedia(first, "-DemoPost0000000001", true);
    ASSERT_TRUE(driver.runUntil([&] { return cell.imageView().image().has_value(); }, pf::Millis(10000)));

    MyPostPreviewMediaTableViewCell reused;
    // A media with no picture of its own, wired to the session through a stored post.
    auto otherPost = content_ui::postsManager()->getPost("-DemoPost0000000002", nullptr);
    ASSERT_TRUE(otherPost);
    auto other = std::make_shared<MyHV_Post_Main_Media>();
    other->setMediaId("-NoThumbnail");
    otherPost->main()->medias()->insertUpdateMedia(other);
    // The three calls follow each other without letting the event loop run, so an answer to the
    // first fill can only arrive when the cell already belongs to the other medium.
    reused.setMedia(first, "-DemoPost0000000001", true);
    MyUtils::resetCell(reused);
    reused.setMedia(other, "-DemoPost0000000002", true);
    settleNetwork();
    // A little more time after the network is quiet, so that a late thumbnail would have had the
    // chance to appear before its absence is checked.
    driver.runFor(0.3);
    EXPECT_FALSE(reused.imageView().image().has_value());
}

TEST_F(PostScreens, ContactMailOpensOnlyWhenMailCanBeSent) {
    auto contacts = show(std::make_shared<MySponsorContactsViewController>());
    EXPECT_EQ(contacts->getContactEmail(), "info@pendrake.demo");
    // Selects the row directly instead of tapping its text, because the address shown changes
    // later in the test.
    auto tapMailRow = [&] { contacts->didSelectRowAtIndexPath(contacts->tableView(), ui::IndexPath::forRow(0, 0)); };
    // The application keeps every address handed over in this process (other tests, repeats).
    const std::size_t opened = driver.openedURLs().size();
    // No mail program: the member reads why, and can take the address along.
    media::MailComposer::setCanSendMailOverride(false);
    ASSERT_TRUE(driver.tap("info@pendrake.demo"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.openedURLs().size(), opened);
    EXPECT_FALSE(contacts->tableView().indexPathForSelectedRow()) << "the row stays marked behind the alert";
    EXPECT_EQ(alertText(), ui::Localized("strlocMailNotStartedTitle") + " / " +
                               ui::LocalizedFormat("strlocMailNotAvailable", "info@pendrake.demo"));
    EXPECT_NE(alertText().find("info@pendrake.demo"), std::string::npos);
    // Cleared first, so the address found afterwards can only have come from the alert's button.
    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocMailCopyAddress")));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "info@pendrake.demo");
    EXPECT_EQ(driver.presentedAlert(), nullptr);

    media::MailComposer::setCanSendMailOverride(true);
    tapMailRow();
    // Exactly one more address than at the start: the refused attempt before it handed over none,
    // and this one was not handed over twice.
    ASSERT_EQ(driver.openedURLs().size(), opened + 1);
    EXPECT_EQ(driver.openedURLs().back(), "mailto:info@pendrake.demo");
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    // An address no mail program may be handed (it would smuggle in a header): told so, not silence.
    setConstant("CONTACTS_EMAIL", "info@pendrake.demo?bcc=someone@else.demo");
    tapMailRow();
    ASSERT_TRUE(waitForAlert());
    // The number stays where the successful opening left it, so the altered address did not go out
    // in any form.
    EXPECT_EQ(driver.openedURLs().size(), opened + 1);
    EXPECT_EQ(alertText(), ui::Localized("strlocMailNotStartedTitle") + " / " +
                               ui::LocalizedFormat("strlocMailNotHandedOver", "info@pendrake.demo?bcc=someone@else.demo"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // Removes the override, which would otherwise stay in force for the tests that run after this
    // one.
    media::MailComposer::setCanSendMailOverride(std::nullopt);
    // The word "NULL" stands for no address, so the screen uses its built-in one instead of
    // showing the word.
    setConstant("CONTACTS_EMAIL", "NULL");
    EXPECT_EQ(contacts->getContactEmail(), MySponsorContactsViewController::kFallbackEmail);
}

TEST_F(PostScreens, ReferenceNoteOpensFromStorageAndAFailedDownloadShowsAnError) {
    auto utils = show(std::make_shared<MySponsorUtilsViewController>());
    // The second half of the test cuts the address at "token=". If that text were missing, find
    // would give npos and the substr would keep the whole address, so its presence is checked
    // first.
    EXPECT_NE(MySponsorUtilsViewController::getUtilsUrl_02().find("alt=media&token="), std::string::npos);
    utils->openPdf();
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() != nullptr; }, pf::Millis(10000)));
    EXPECT_TRUE(dynamic_cast<media::PdfReaderViewController*>(nav->presentedViewController()));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    // The reader must be closed before the second attempt, or it would still be there when that
    // attempt is judged.
    nav->dismissViewControllerAnimated(false);
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));

    std::string url = MySponsorUtilsViewController::getUtilsUrl_02();
    // Everything up to the token is kept, so the request goes to the same file and differs only in
    // its token.
    setConstant(kUtilsPdfUrlConstant, url.substr(0, url.find("token=")) + "token=00000000-0000-0000-0000-000000000000");
    utils->openPdf();
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    // The progress display has to go on the failing path as well; left up, it would block the
    // screen behind the alert.
    EXPECT_TRUE(waitForHudGone(utils->hudPresenter()));
}

// Pulling must end the spinner by itself, both on a feed with posts and on the favourites, which
// are empty for this member: a refresh that finds nothing has to end too.
TEST_F(PostScreens, PullToRefreshAlwaysEnds) {
    auto news = show(std::make_shared<MyNewsViewController>());
    driver.pullToRefresh(news->tableView());
    ASSERT_TRUE(news->tableView().refreshControl());
    EXPECT_TRUE(driver.runUntil([&] { return !news->tableView().refreshControl()->isRefreshing(); }));
    auto favourites = show(MyPostSectionViewController::initWithMyFavoritePost());
    EXPECT_EQ(favourites->pageTitle().text(), ui::Localized("strlocSection_MyFavorite"));
    driver.pullToRefresh(favourites->tableView());
    EXPECT_TRUE(driver.runUntil([&] { return !favourites->tableView().refreshControl()->isRefreshing(); }));
    // The administrators' feed uses the same class with its own title and without the right-hand
    // button.
    auto admin = show(MyPostSectionViewController::initWithAdminPost());
    EXPECT_TRUE(admin->buttonRight().isHidden());
    EXPECT_EQ(admin->pageTitle().text(), ui::Localized("strlocAdmin_News"));
}

}  // namespace
