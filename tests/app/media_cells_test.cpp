#include <gtest/gtest.h>

#include "model/MyHV_RecordServices.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/image.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

MyHV_Media::Bytes pictureBytes(int width, int height, unsigned rgb) {
    return MyHV_Media::makeBytes(
        ui::Image::filled(ui::Size{double(width), double(height)}, ui::Color::rgb(rgb)).pngData());
}

struct RecordingViewers : MyHV_RecordInterfaces::Viewers {
    struct Shown {
        void* presenter;
        int width;
    };
    std::vector<Shown> shown;
    void showImage(void* presenter, std::shared_ptr<const MyHV_Picture> picture) override {
        shown.push_back({presenter, picture ? picture->width : -1});
    }
    void showVideo(void*, std::shared_ptr<const Bytes>) override {}
    void showVideoStreaming(void*, const std::string&) override {}
    void showPdf(void*, const std::string&, std::function<void()> completion) override { completion(); }
};

// Thumbnail downloads that the test answers one by one, in the order it chooses.
struct HeldDownloads : MyHV_RecordInterfaces::MediaManager {
    struct Pending {
        std::shared_ptr<MyHV_Media> media;
        Completion completion;
    };
    std::vector<Pending> pending;
    std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override {
        auto media = std::make_shared<MyHV_Media>();
        media->setMediaId(mediaId);
        media->setThumbnail_url("https://media.example/" + mediaId);
        return media;
    }
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media>, Completion completion, Progress) override {
        completion(pf::Error{"test", 0, "no data"});
    }
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                            Progress) override {
        pending.push_back({std::move(media), std::move(completion)});
    }
    void answer(std::size_t index, MyHV_Media::Bytes bytes) {
        pending[index].media->setNewThumbnail(std::move(bytes));
        pending[index].completion(std::nullopt);
    }
};

class MediaCellsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        payloads->viewers = viewers;
        records->wire<MyHV_RecordInterfaces::MediaManager>(downloads);
        records->wireNotifications(testing_support::defaultCenter());
    }
    void TearDown() override { pf::MainRunLoop::drain(); }
    std::shared_ptr<RecordingViewers> viewers = std::make_shared<RecordingViewers>();
    std::shared_ptr<MyHV_PayloadServices> payloads = std::make_shared<MyHV_PayloadServices>();
    // The member's records reach these downloads.
    std::shared_ptr<HeldDownloads> downloads = std::make_shared<HeldDownloads>();
    std::shared_ptr<MyHV_RecordServices> records = std::make_shared<MyHV_RecordServices>();
};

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

    MyHV_Media bare;
    bare.setCaption("other");
    ui::ViewController otherScreen;
    cell.setMedia(bare, &otherScreen);
    EXPECT_EQ(cell.label().text(), "Ward plan");
    ASSERT_TRUE(cell.imageV().image().has_value());

    cell.openImage();
    ASSERT_EQ(viewers->shown.size(), 1u);
    EXPECT_EQ(viewers->shown[0].presenter, &screen);
    EXPECT_EQ(viewers->shown[0].width, 8);
}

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
    second.setThumbnail_data(MyHV_Media::makeBytes({'n', 'o', 'p', 'e'}));
    cell.setMedia(second, &screen);
    EXPECT_FALSE(cell.imageV().image().has_value());
    EXPECT_EQ(cell.label().text(), "") << "a caption-less media shows no stale caption";

    // The media screen replaces the caption with the byte size.
    cell.setLabel("4 bytes");
    EXPECT_EQ(cell.label().text(), "4 bytes");
}

struct AffiliationCase {
    pf::Json affiliation;
    bool single;
};

TEST_F(MediaCellsTest, ContactCellShowsOneCentredNameWithoutAffiliationElseNameAboveAffiliation) {
    const AffiliationCase cases[] = {
        {"", true}, {"NULL", true}, {"null", true}, {nullptr, true}, {"Ospedale San Carlo", false},
    };
    MyContactProfileTableViewCell cell(MyContactProfileTableViewCell::kReuseIdentifier);
    cell.setFrame(ui::Rect(0, 0, 320, 60));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.affiliation.dump());
        MyUtils::resetCell(cell);
        MyHV_User_Public user;
        user.setRecordServices(records);
        user.details()->setUserId("u1");
        user.details()->setFirstname("Anna");
        user.details()->setLastname("Rossi");
        user.details()->setAffiliation(c.affiliation);
        cell.setUser(user);
        pf::MainRunLoop::drain();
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
        EXPECT_DOUBLE_EQ(cell.profileImage().cornerRadius(), cell.profileImage().frame().size.width / 2);
    }
}

TEST_F(MediaCellsTest, ContactCellShowsTheArrivingThumbnailAndDropsOneMeantForTheMemberItShowedBefore) {
    MyContactProfileTableViewCell cell(MyContactProfileTableViewCell::kReuseIdentifier);
    cell.setFrame(ui::Rect(0, 0, 320, 60));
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
    MyUtils::resetCell(cell);
    cell.setUser(*second);
    auto placeholder = cell.profileImage().image();
    ASSERT_EQ(downloads->pending.size(), 2u);

    downloads->answer(0, pictureBytes(5, 5, 0x00FF00));
    pf::MainRunLoop::drain();
    EXPECT_EQ(cell.profileImage().image(), placeholder) << "the first member's picture arrived late";

    downloads->answer(1, pictureBytes(7, 7, 0x0000FF));
    pf::MainRunLoop::drain();
    ASSERT_TRUE(cell.profileImage().image().has_value());
    EXPECT_EQ(cell.profileImage().image()->size().width, 7);
    EXPECT_TRUE(cell.profileImage().clipsToBounds());
    EXPECT_DOUBLE_EQ(cell.profileImage().cornerRadius(), cell.profileImage().frame().size.width / 2);
}

}  // namespace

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
    unread.setDetails(nullptr);
    cell.setUser(unread);
    pf::MainRunLoop::drain();
    for (auto* label : {&cell.profileName(), &cell.profileAffiliation(), &cell.profileNameCentered()})
        EXPECT_EQ(label->text(), "") << "never the name of the member the row showed before";
    ASSERT_TRUE(cell.profileImage().image().has_value());
}

TEST_F(MediaCellsTest, SwitchCellSetsItsLabelAndSwitchWithoutSendingAChange) {
    MySearchSwitchTableViewCell cell(MySearchSwitchTableViewCell::kReuseIdentifier);
    int changes = 0;
    cell.switchButton().addTarget(ui::ValueChanged, [&](ui::Control&) { ++changes; });
    cell.setMyLabelText("Mute");
    for (bool on : {true, false, true}) {
        cell.setSwitchValue(on);
        EXPECT_EQ(cell.switchButton().isOn(), on);
    }
    EXPECT_EQ(cell.myLabel().text(), "Mute");
    EXPECT_EQ(cell.switchButton().accessibilityLabel(), "Mute");
    EXPECT_EQ(changes, 0);
}
