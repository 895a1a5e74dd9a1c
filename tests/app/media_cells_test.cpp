#include <gtest/gtest.h>

#include "model/MyHV_RecordServices.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat_ui/MyChatSideCells.h"
#include "chat_ui/MyChatsRowCells.h"
#include "content_ui/MyPostPreviewCells.h"
#include "content_ui/MySectionsViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_User_Public.h"
#include "people_ui/MyContactProfileViewController.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/string_table.h"
#include "platform/ui/application.h"
#include "platform/ui/image.h"
#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Real PNG bytes of a single colour, so the decoding under test has something valid to read. The
// tests pick a different width for each picture (5 and 7, or 40 and 300) and recognise a picture
// later by its width alone.
MyHV_Media::Bytes pictureBytes(int width, int height, unsigned rgb) {
    return MyHV_Media::makeBytes(
        ui::Image::filled(ui::Size{double(width), double(height)}, ui::Color::rgb(rgb)).pngData());
}

// Stands in for the full-screen viewers and notes who asked for an image and how wide it was. A
// null picture is noted as width -1, which keeps "opened with nothing" apart from "not opened".
struct RecordingViewers : MyHV_RecordInterfaces::Viewers {
    struct Shown {
        // Only compared with the address of a test's screen and not dereferenced, so it may
        // outlive that screen.
        void* presenter;
        int width;
    };
    std::vector<Shown> shown;
    void showImage(void* presenter, std::shared_ptr<const MyHV_Picture> picture) override {
        shown.push_back({presenter, picture ? picture->width : -1});
    }
    void showVideo(void*, std::shared_ptr<const Bytes>) override {}
    void showVideoStreaming(void*, const std::string&) override {}
    // Completes before returning, so a caller that waits for the viewer to close is not left
    // hanging. The completion must not be empty: calling an empty std::function throws.
    void showPdf(void*, const std::string&, std::function<void()> completion) override { completion(); }
};

// Thumbnail downloads that the test answers one by one, in the order it chooses.
struct HeldDownloads : MyHV_RecordInterfaces::MediaManager {
    // Both halves of an open request. The media is shared, so it stays alive until the answer even
    // if the record that asked for it is gone.
    struct Pending {
        std::shared_ptr<MyHV_Media> media;
        Completion completion;
    };
    // In the order of the requests. Entries are not removed when answered, so an index stays good
    // for the whole test, but answering the same one twice would run its completion twice.
    std::vector<Pending> pending;
    // A new media on each call, with an address but no bytes, so the picture can only come from a
    // download.
    std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override {
        auto media = std::make_shared<MyHV_Media>();
        media->setMediaId(mediaId);
        media->setThumbnail_url("https://media.example/" + mediaId);
        return media;
    }
    // Fails before returning; only thumbnails are held back here.
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        completion(pf::Error{"test", 0, "no data"});
    }
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                            Progress) override {
        pending.push_back({std::move(media), std::move(completion)});
    }
    // The bytes go into the media before the completion runs, because the completion reports only
    // success or an error and its receiver has to find the picture in the media. The index is not
    // checked, so a test first asserts how many requests are pending.
    void answer(std::size_t index, MyHV_Media::Bytes bytes) {
        pending[index].media->setNewThumbnail(std::move(bytes));
        pending[index].completion(std::nullopt);
    }
};

// Pictures stored on the device: each record asks for its picture when a row shows it, and gets `next`.
struct StoredPictures : MyHV_RecordInterfaces::MediaManager {
    // Read at the moment a record asks for its media, so a change affects later requests and not
    // media already handed out. Null gives media with addresses but no bytes.
    MyHV_Media::Bytes next;
    std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override {
        auto media = std::make_shared<MyHV_Media>();
        media->setMediaId(mediaId);
        media->setThumbnail_url("https://media.example/" + mediaId);
        media->setData_url("https://media.example/" + mediaId);
        // Thumbnail and full data get the same bytes, so a record finds the picture whichever of
        // the two it reads.
        if (next) {
            media->setNewThumbnail(next);
            media->setNewData(next);
        }
        return media;
    }
    // With no bytes stored, both downloads end in an error at once, so such a record has no way to
    // get a picture later.
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        completion(pf::Error{"test", 0, "no data"});
    }
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        completion(pf::Error{"test", 0, "no data"});
    }
};

// Answers zero for any conversation, so the chats list row can be filled without a real counter.
struct NoUnread : MyHV_RecordInterfaces::UnreadMessagesCounter {
    std::int64_t getUnreadMessages_Conversation(const std::string&) override { return 0; }
};

// Gives each test its own record services, wired to held downloads, and its own recording viewers.
// The members are shared pointers because the services and the test both hold them: the test
// answers or reads the same object that the cells reach.
class MediaCellsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        payloads->viewers = viewers;
        // Only the starting choice: a test that wires another MediaManager into the same records
        // replaces it.
        records->wire<MyHV_RecordInterfaces::MediaManager>(downloads);
        records->wireNotifications(testing_support::defaultCenter());
    }
    // Runs what the test left queued while the fixture's members still exist, so it neither meets
    // destroyed services nor spills into the next test.
    void TearDown() override { pf::MainRunLoop::drain(); }
    std::shared_ptr<RecordingViewers> viewers = std::make_shared<RecordingViewers>();
    std::shared_ptr<MyHV_PayloadServices> payloads = std::make_shared<MyHV_PayloadServices>();
    // The member's records reach these downloads.
    std::shared_ptr<HeldDownloads> downloads = std::make_shared<HeldDownloads>();
    std::shared_ptr<MyHV_RecordServices> records = std::make_shared<MyHV_RecordServices>();
};

// A media without a thumbnail is ignored as a whole: the picture, the caption and the presenting
// screen all stay those of the media before it.
TEST_F(MediaCellsTest, ImageCellShowsTheThumbnailAndCaptionAndKeepsThemForMediaWithoutThumbnail) {
    ImageCenteredTableViewCell cell(ImageCenteredTableViewCell::kReuseIdentifier);
    cell.setPayloadServices(payloads);
    ui::ViewController screen;
    cell.openImage();
    EXPECT_TRUE(viewers->shown.empty()) << "nothing kept yet, nothing to show";

    MyHV_Media media;
    media.setNewThumbnail(pictureBytes(8, 4, 0xFF0000));
    media.setCaption("Ward plan");
    cell.setMedia(media, &screen);
    ASSERT_TRUE(cell.imageV().image().has_value());
    EXPECT_EQ(cell.imageV().image()->size().width, 8);
    EXPECT_EQ(cell.label().text(), "Ward plan");

    // Has a caption and comes with another screen, so taking over either of them by mistake would
    // show in the checks below.
    MyHV_Media bare;
    bare.setCaption("other");
    ui::ViewController otherScreen;
    cell.setMedia(bare, &otherScreen);
    EXPECT_EQ(cell.label().text(), "Ward plan");
    ASSERT_TRUE(cell.imageV().image().has_value());

    cell.openImage();
    ASSERT_EQ(viewers->shown.size(), 1u);
    // Still the first screen, since the second setMedia was ignored. Width 8 proves that the kept
    // picture was passed on, as a missing one would be noted as -1.
    EXPECT_EQ(viewers->shown[0].presenter, &screen);
    EXPECT_EQ(viewers->shown[0].width, 8);
}

// Goes through the steps of a reused row: fill, reset, fill again. The first media leaves a
// picture, a caption and a checkmark behind, so each of them would be noticed if it survived.
TEST_F(MediaCellsTest, ImageCellIsResetAndRefilledOnReuseAndUndecodableBytesLeaveThePictureEmpty) {
    ImageCenteredTableViewCell cell(ImageCenteredTableViewCell::kReuseIdentifier);
    ui::ViewController screen;
    MyHV_Media first;
    first.setNewThumbnail(pictureBytes(8, 4, 0xFF0000));
    first.setCaption("first");
    cell.setMedia(first, &screen);
    cell.setAccessoryType(ui::AccessoryType::Checkmark);

    MyUtils::resetCell(cell);
    EXPECT_EQ(cell.accessoryType(), ui::AccessoryType::None);
    MyHV_Media second;
    // Four bytes that are no picture. Unlike a media without a thumbnail, this one does carry
    // thumbnail data, so the cell takes it in and the failed decoding must leave the image empty
    // instead of keeping the red 8 by 4 one.
    second.setThumbnail_data(MyHV_Media::makeBytes({'n', 'o', 'p', 'e'}));
    cell.setMedia(second, &screen);
    EXPECT_FALSE(cell.imageV().image().has_value());
    EXPECT_EQ(cell.label().text(), "") << "a caption-less media shows no stale caption";

    // The media screen replaces the caption with the byte size.
    cell.setLabel("4 bytes");
    EXPECT_EQ(cell.label().text(), "4 bytes");
}

// The affiliation is JSON because it can be a real null as well as text. When `single` is true,
// only the centred name is to be visible.
struct AffiliationCase {
    pf::Json affiliation;
    bool single;
};

TEST_F(MediaCellsTest, ContactCellShowsOneCentredNameWithoutAffiliationElseNameAboveAffiliation) {
    // Empty text, the words "NULL" and "null", and a JSON null all count as no affiliation. The
    // real one comes last, after four rounds in which its label was hidden, so the cell must also
    // show that label again.
    const AffiliationCase cases[] = {
        {"", true}, {"NULL", true}, {"null", true}, {nullptr, true}, {"Ospedale San Carlo", false},
    };
    MyContactProfileTableViewCell cell(MyContactProfileTableViewCell::kReuseIdentifier);
    cell.setFrame(ui::Rect(0, 0, 320, 60));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.affiliation.dump());
        // One cell serves all the cases, so what an earlier case hid or showed must not decide the
        // next one.
        MyUtils::resetCell(cell);
        MyHV_User_Public user;
        user.setRecordServices(records);
        user.details()->setUserId("u1");
        user.details()->setFirstname("Anna");
        user.details()->setLastname("Rossi");
        user.details()->setAffiliation(c.affiliation);
        cell.setUser(user);
        pf::MainRunLoop::drain();
        // Both name labels carry the name in either layout; the layouts differ only in which
        // labels are hidden.
        EXPECT_EQ(cell.profileName().text(), "Anna Rossi");
        EXPECT_EQ(cell.profileNameCentered().text(), "Anna Rossi");
        EXPECT_EQ(cell.profileName().isHidden(), c.single);
        EXPECT_EQ(cell.profileAffiliation().isHidden(), c.single);
        EXPECT_EQ(cell.profileNameCentered().isHidden(), !c.single);
        if (!c.single) {
            EXPECT_EQ(cell.profileAffiliation().text(), "Ospedale San Carlo");
        }
        // No thumbnail address: the placeholder stays, round.
        ASSERT_TRUE(cell.profileImage().image().has_value());
        EXPECT_TRUE(cell.profileImage().clipsToBounds());
        // Half the width is the radius that turns a square into a circle. It is taken from the
        // frame, so the check holds whatever size the layout gives the picture.
        EXPECT_DOUBLE_EQ(cell.profileImage().cornerRadius(), cell.profileImage().frame().size.width / 2);
    }
}

// Two downloads are open for one cell and are answered oldest first. The answer for the member
// shown before must change nothing, and the one for the current member must still get through.
TEST_F(MediaCellsTest, ContactCellShowsTheArrivingThumbnailAndDropsOneMeantForTheMemberItShowedBefore) {
    MyContactProfileTableViewCell cell(MyContactProfileTableViewCell::kReuseIdentifier);
    cell.setFrame(ui::Rect(0, 0, 320, 60));
    // The caller owns the returned record and keeps it to the end of the test, so a late answer
    // meets a living record and it is the cell that has to turn it away.
    auto member = [this](const char* id) {
        auto user = std::make_unique<MyHV_User_Public>();
        user->setRecordServices(records);
        user->details()->setUserId(id);
        user->details()->setFirstname(id);
        user->details()->setLastname("X");
        user->details()->setThumbnail_url(std::string("https://media.example/") + id);
        return user;
    };
    auto first = member("first");
    auto second = member("second");
    cell.setUser(*first);
    // The reset does not withdraw the first request. It stays at index 0, and the second member's
    // request lands at index 1.
    MyUtils::resetCell(cell);
    cell.setUser(*second);
    // Taken after the second fill and before any answer, so it is what the row shows while it
    // waits.
    auto placeholder = cell.profileImage().image();
    ASSERT_EQ(downloads->pending.size(), 2u);

    // Index 0 belongs to "first" while the row already shows "second". This picture is 5 wide and
    // the right one 7, so a mix-up is visible in the size.
    downloads->answer(0, pictureBytes(5, 5, 0x00FF00));
    pf::MainRunLoop::drain();
    EXPECT_EQ(cell.profileImage().image(), placeholder) << "the first member's picture arrived late";

    downloads->answer(1, pictureBytes(7, 7, 0x0000FF));
    // Decoded on a worker: shown once it is.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] {
        const auto& image = cell.profileImage().image();
        return image && image->size().width == 7;
    }));
    EXPECT_TRUE(cell.profileImage().clipsToBounds());
    EXPECT_DOUBLE_EQ(cell.profileImage().cornerRadius(), cell.profileImage().frame().size.width / 2);
}

}  // namespace

// Other members' pictures in the rows and screens that list them: decoded on a worker straight to the size
// shown, never on the main thread, and a reused row never shows the picture meant for its previous record.
TEST_F(MediaCellsTest, MembersPicturesAreDecodedOffTheMainThreadAtTheSizeShownAndNotOnAReusedRow) {
    auto stored = std::make_shared<StoredPictures>();
    // Replaces the fixture's held downloads. It has to happen before the first row is filled,
    // since the records look up their media through this wiring.
    records->wire<MyHV_RecordInterfaces::MediaManager>(stored);
    records->wireStrings(pf::appStringTable());
    records->wire<MyHV_RecordInterfaces::UnreadMessagesCounter>(std::make_shared<NoUnread>());
    std::vector<std::shared_ptr<void>> kept;  // records and screens live while their pictures come
    // Sets both a thumbnail and a full image address, because some rows ask for the small picture
    // and others for the large one. The id is also part of the address, so "a", "b" and "c" ask
    // for different media.
    auto member = [&](const std::string& id) {
        auto user = std::make_shared<MyHV_User_Public>();
        user->setRecordServices(records);
        user->details()->setUserId(id);
        user->details()->setFirstname(id);
        user->details()->setThumbnail_url("https://media.example/t/" + id);
        user->details()->setImage_url("https://media.example/i/" + id);
        kept.push_back(user);
        return user;
    };
    auto section = [&](const std::string& id) {
        auto made = std::make_shared<MyHV_Section>();
        made->setRecordServices(records);
        made->details()->setSectionId(id);
        made->details()->setThumbnail_url("https://media.example/s/" + id);
        kept.push_back(made);
        return made;
    };
    using Fill = std::function<ui::ImageView&(const std::string& id)>;
    // `make` is called inside the loop, so a cell comes into being only when its turn comes. It
    // returns a Fill that can be called again and again on that same cell, which is how reuse is
    // acted out.
    struct Row {
        const char* name;
        std::function<Fill()> make;  // the cell or screen, and how it shows a record
    };
    // The frame is set before the first fill, because the picture is decoded to the size it is
    // shown at. Keeping the cell also keeps the image views that a Fill returns by reference
    // valid.
    auto cell = [&](auto made) {
        made->setFrame(ui::Rect(0, 0, 375, 100));
        kept.push_back(made);
        return made;
    };
    const Row rows[] = {
        {"member list row",
         [&]() -> Fill {
             auto c =
                 cell(std::make_shared<MyContactProfileTableViewCell>(MyContactProfileTableViewCell::kReuseIdentifier));
             // `c` is captured by value because `make` has returned by the time the Fill runs, and
             // a reference to its local would dangle. What is captured by reference belongs to the
             // test body and outlives all the calls.
             return [&, c](const std::string& id) -> ui::ImageView& {
                 c->setUser(*member(id));
                 return c->profileImage();
             };
         }},
        {"profile picture row",
         [&]() -> Fill {
             auto c =
                 cell(std::make_shared<MyProfilePictureTableViewCell>(MyProfilePictureTableViewCell::kReuseIdentifier));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 // Passes a bare pointer into the member's details; it stays valid because
                 // `member` put the record into `kept`.
                 c->setPlaceholderThenPictureOf(member(id)->details().get());
                 return c->imageView();
             };
         }},
        {"chat member row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MyChatSettingsUserTableViewCell>("member"));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 c->setName(member(id), "");
                 return c->profileImage();
             };
         }},
        {"chats list row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MyChatsTableViewCell>("chat"));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 auto conversation = std::make_shared<MyHV_Conversation>();
                 conversation->setRecordServices(records);
                 conversation->details()->setConversationId(id);
                 conversation->details()->setConversation_type("PRIVATE_GROUP");
                 conversation->details()->setName(id);
                 conversation->details()->setThumbnail_url("https://media.example/c/" + id);
                 kept.push_back(conversation);
                 c->setConversation(conversation);
                 return c->imageThread();
             };
         }},
        {"conversation media row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MyChatMediaTableViewCell>("media"));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 auto message = std::make_shared<MyHV_Message>();
                 message->setRecordServices(records);
                 message->details()->setMessageId(id);
                 message->setMedia(std::make_shared<MyHV_Message_Media>());
                 message->media()->setFile_type("IMAGE");
                 message->media()->setThumbnail_url("https://media.example/m/" + id);
                 kept.push_back(message);
                 c->setMessages(message);
                 return c->thumbnail();
             };
         }},
        {"post author row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MyPostPreviewProfileTableViewCell>("author"));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 c->setPost(nullptr, nullptr);
                 c->setUser(*member(id), pf::Date{}, nullptr);
                 return c->profileImage();
             };
         }},
        {"post picture row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MyPostPreviewMediaTableViewCell>("picture"));
             return [&, c](const std::string& id) -> ui::ImageView& {
                 auto media = std::make_shared<MyHV_Post_Main_Media>();
                 media->setRecordServices(records);
                 media->setMediaId(id);
                 media->setFile_type("IMAGE");
                 media->setThumbnail_url("https://media.example/p/" + id);
                 kept.push_back(media);
                 c->setMedia(media, "post-" + id, true);
                 return c->imageView();
             };
         }},
        {"section header row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MySectionHeaderUITableViewCell>());
             return [&, c](const std::string& id) -> ui::ImageView& {
                 c->setSection(*section(id));
                 return c->imageView();
             };
         }},
        {"section banner row",
         [&]() -> Fill {
             auto c = cell(std::make_shared<MySectionTableViewCell>());
             return [&, c](const std::string& id) -> ui::ImageView& {
                 c->setSection(*section(id));
                 return c->imageView();
             };
         }},
        {"member profile screen",
         [&]() -> Fill {
             // There is no cell to reuse here: each call builds a new screen, so the view for "c"
             // is another object than the one for "a". Without a window nobody loads or shows the
             // screen, so both steps are called by hand, loading first.
             return [&](const std::string& id) -> ui::ImageView& {
                 auto screen = std::make_shared<MyContactProfileViewController>(member(id), false);
                 kept.push_back(screen);
                 screen->loadViewIfNeeded();
                 screen->viewWillAppear(false);
                 return screen->profileImage();
             };
         }},
    };
    // Large enough that decoding it whole would be felt, and one colour, so its pixels tell it apart.
    const ui::Color blue = ui::Color::rgb(0x2060C0), green = ui::Color::rgb(0x20A060);
    const auto large = [](ui::Color colour) {
        return MyHV_Media::makeBytes(ui::Image::filled(ui::Size{2400, 1800}, colour).pngData());
    };
    const auto bluePicture = large(blue), greenPicture = large(green);
    // Judges a view by its centre pixel. The channel differences are added up: between the two
    // colours red differs by 0, green by 64/255 and blue by 96/255, together about 0.63 on a scale
    // of 0 to 1. The limit of 0.05 therefore allows for rounding in the scaling and still tells
    // them apart. A view with no image counts as not showing the colour, so a wait simply goes on.
    auto shows = [](const ui::ImageView& view, ui::Color colour) {
        const auto& image = view.image();
        if (!image || image->isNull()) return false;
        ui::Color at = image->pixelAt(int(image->size().width / 2), int(image->size().height / 2));
        double off = std::abs(at.red - colour.red) + std::abs(at.green - colour.green) + std::abs(at.blue - colour.blue);
        return off < 0.05;
    };
    // Says only that no worker is decoding any more. A finished picture may still be waiting in
    // the main queue, so a drain has to follow before a test concludes that nothing came.
    auto decodesDone = [] { return ui::Image::decodesInBackground() == 0; };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fill fill = row.make();
        // The counter runs on across rows, so it is compared with its value just before the fill
        // and not with zero. It is read after `make`, which leaves out anything decoded while the
        // cell was built.
        const auto onMain = ui::Image::decodesOnMainThread();
        // Must be set before the fill, as the media manager reads it when the record asks for its
        // media.
        stored->next = bluePicture;
        ui::ImageView& view = fill("a");
        // Waiting has to run the main loop, because the decoded picture is delivered there. The 30
        // s are an upper limit for a slow machine; the wait ends as soon as the blue picture
        // shows.
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return shows(view, blue); }, pf::Millis(30000)));
        EXPECT_EQ(ui::Image::decodesOnMainThread(), onMain) << "decoded on the main thread";
        EXPECT_LT(view.image()->size().width, 2400) << "decoded whole, not at the size shown";

        // The row is filled again while its picture decodes, then shows a record with no picture.
        stored->next = greenPicture;
        fill("b");
        // Lets what "b" queued on the main loop run, so that its picture is under way before the
        // row changes again.
        pf::MainRunLoop::drain();
        // From here on a record gets no bytes and its downloads fail, so green in the row after
        // this could only come from "b".
        stored->next = nullptr;
        ui::ImageView& bare = fill("c");
        // An absence proves something only once nothing more can arrive: first the workers finish,
        // then the drain delivers what they left in the queue.
        ASSERT_TRUE(pf::MainRunLoop::runUntil(decodesDone, pf::Millis(30000)));
        pf::MainRunLoop::drain();
        EXPECT_FALSE(shows(bare, green)) << "the previous record's picture came late";
    }
}

// The own profile's picture row given the member's new, cropped picture while the stored one still
// downloads: the late download no longer replaces it.
TEST_F(MediaCellsTest, AProfilePictureSetWhileTheStoredOneDownloadsStays) {
    // The reverse of HeldDownloads: full data is held until the test answers, and thumbnails fail
    // at once. The stored picture can then reach the row only through the held request.
    struct HeldData : MyHV_RecordInterfaces::MediaManager {
        std::vector<std::pair<std::shared_ptr<MyHV_Media>, Completion>> pending;
        std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override {
            auto media = std::make_shared<MyHV_Media>();
            media->setMediaId(mediaId);
            media->setData_url("https://media.example/" + mediaId);
            return media;
        }
        void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media> media, Completion completion,
                                           Progress) override {
            pending.emplace_back(std::move(media), std::move(completion));
        }
        void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
            completion(pf::Error{"test", 0, "no thumbnail"});
        }
    };
    auto held = std::make_shared<HeldData>();
    records->wire<MyHV_RecordInterfaces::MediaManager>(held);
    auto user = std::make_shared<MyHV_User_Public>();
    user->setRecordServices(records);
    user->details()->setUserId("anna");
    user->details()->setImage_url("https://media.example/i/anna");
    auto cell = std::make_shared<MyProfilePictureTableViewCell>(MyProfilePictureTableViewCell::kReuseIdentifier);
    cell->setFrame(ui::Rect(0, 0, 375, 100));

    cell->setPlaceholderThenPictureOf(user->details().get());
    // Waits until the request is really there, since `pending[0]` is used below without a further
    // check.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !held->pending.empty(); }));
    cell->setImage(ui::Image::filled(ui::Size{40, 40}, ui::Color::rgb(0xC02020)));  // the cropped picture
    // Filled in before the completion is called, as the completion itself carries no picture. It
    // is 300 wide against the 40 of the cropped one, so the width tells which of them stayed.
    held->pending[0].first->setNewData(pictureBytes(300, 300, 0x2060C0));
    held->pending[0].second(std::nullopt);
    // Lets the completion's queued work start a decode, if it does. Without this, the count of
    // running decodes could be zero simply because none had begun, and the wait below would end
    // too early. The second drain then delivers the result.
    pf::MainRunLoop::drain();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([] { return ui::Image::decodesInBackground() == 0; }, pf::Millis(30000)));
    pf::MainRunLoop::drain();
    ASSERT_TRUE(cell->imageView().image());
    EXPECT_EQ(cell->imageView().image()->size().width, 40) << "the stored picture came late and replaced it";
}

// The cell goes from one member to the next without a reset in between, so setUser itself has to
// clear the old name and affiliation.
TEST_F(MediaCellsTest, ContactCellForAMemberThatCouldNotBeReadShowsThePlaceholderAndNoName) {
    MyContactProfileTableViewCell cell(MyContactProfileTableViewCell::kReuseIdentifier);
    cell.setFrame(ui::Rect(0, 0, 320, 60));
    MyHV_User_Public anna;
    anna.setRecordServices(records);
    anna.details()->setUserId("u1");
    anna.details()->setFirstname("Anna");
    anna.details()->setLastname("Rossi");
    anna.details()->setAffiliation("Ospedale San Carlo");
    cell.setUser(anna);
    MyHV_User_Public unread;
    unread.setRecordServices(records);
    // A record without details is how a member that could not be read reaches the cell.
    unread.setDetails(nullptr);
    cell.setUser(unread);
    pf::MainRunLoop::drain();
    // The hidden labels are checked too: a leftover name in one of them would appear as soon as
    // the layout changed.
    for (auto* label : {&cell.profileName(), &cell.profileAffiliation(), &cell.profileNameCentered()})
        EXPECT_EQ(label->text(), "") << "never the name of the member the row showed before";
    ASSERT_TRUE(cell.profileImage().image().has_value());
}

// Setting the value from code must stay silent; otherwise, filling a row would look like the
// member flipping the switch.
TEST_F(MediaCellsTest, SwitchCellSetsItsLabelAndSwitchWithoutSendingAChange) {
    MySearchSwitchTableViewCell cell(MySearchSwitchTableViewCell::kReuseIdentifier);
    int changes = 0;
    // Attached before the first value is set, so that an event from any of the three calls would
    // be counted.
    cell.switchButton().addTarget(ui::ValueChanged, [&](ui::Control&) { ++changes; });
    cell.setMyLabelText("Mute");
    // Covers both directions, off to on and on to off, so a change event sent in only one of them
    // would be caught as well.
    for (bool on : {true, false, true}) {
        cell.setSwitchValue(on);
        EXPECT_EQ(cell.switchButton().isOn(), on);
    }
    EXPECT_EQ(cell.myLabel().text(), "Mute");
    // The switch carries no text of its own, so the label's text is also given to it for screen
    // readers.
    EXPECT_EQ(cell.switchButton().accessibilityLabel(), "Mute");
    EXPECT_EQ(changes, 0);
}
