// The members screen by the viewer's role (rows, add button, member menu), an
// added member that the back end refuses, a removal while the back end is
// frozen, and group photos on the info screen:
// a refused upload is told and the previous photo stays.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine_ui/group_screens_fixture.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/window.h"

namespace {

using chat::ChatLocal;

class GroupMembersTest : public engine_ui_testing::GroupScreensFixture {
protected:
    // The members screen of a group of Alice, Bob and Carol owned by `owner`, pushed on Alice's chat tab.
    chat::ChatGroupMembersVC* showMembers(const std::string& owner) {
        auto group = std::make_shared<chat::ChatGroup>("g1", "Readers");
        group->owner = owner;
        group->members = chat::ChatGroup::membersArray2Dictionary({alice, "bob", "carol"});
        group->membersFull = {chat::ChatUser(alice, "Alice Liddell"), chat::ChatUser("bob", "Bob Builder"),
                              chat::ChatUser("carol", "Carol Danvers")};
        auto screen = std::make_shared<chat::ChatGroupMembersVC>();
        screen->group = group;
        chatNavigation().pushViewController(screen, false);
        driver.settle();
        return screen.get();
    }
    std::vector<std::string> sheetActions() {
        std::vector<std::string> titles;
        if (auto* sheet = driver.presentedAlert())
            for (const auto& a : sheet->actions()) titles.push_back(a->title());
        return titles;
    }
    std::string admin(const std::string& name) { return name + " (" + ChatLocal::translate("Group administrator") + ")"; }
};

TEST_F(GroupMembersTest, RowsButtonAndMenusFollowTheViewersRole) {
    startGroupEngines();
    const std::string remove = ChatLocal::translate("Member remove");
    const std::string cancel = ChatLocal::translate("Cancel");
    struct Case {
        const char* viewer;  // how Alice stands in the group
        std::string owner;
        std::vector<std::string> rows;
        bool addButton;
        std::string ownRowTap;  // a tap on Alice's own row: the sheet's actions ("" for none)
        std::vector<std::string> otherRowActions;  // a tap on Carol's row
    } cases[] = {
        {"owner", alice, {admin("Alice Liddell"), "Bob Builder", "Carol Danvers"}, true, "", {remove, cancel}},
        {"member", "bob", {"Alice Liddell", admin("Bob Builder"), "Carol Danvers"}, false, cancel, {cancel}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer);
        auto* members = showMembers(c.owner);
        EXPECT_EQ(rowTexts(*members), c.rows);
        EXPECT_EQ(members->addMemberButtonShown(), c.addButton);
        EXPECT_EQ(members->addMemberButton().isEnabled(), c.addButton);
        ASSERT_TRUE(driver.tap(c.rows[0]));
        EXPECT_EQ(sheetActions(), c.ownRowTap.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ownRowTap});
        if (driver.presentedAlert()) driver.answerAlert(cancel);
        // The owner's row never opens a menu.
        ASSERT_TRUE(driver.tap(admin(c.owner == alice ? "Alice Liddell" : "Bob Builder")));
        EXPECT_TRUE(sheetActions().empty());
        ASSERT_TRUE(driver.tap("Carol Danvers"));
        EXPECT_EQ(sheetActions(), c.otherRowActions);
        EXPECT_EQ(driver.presentedAlert() ? driver.presentedAlert()->message() : "", "Carol Danvers");
        // Cancel leaves the list as it was, nothing selected.
        ASSERT_TRUE(driver.answerAlert(cancel));
        EXPECT_EQ(rowTexts(*members), c.rows);
        EXPECT_FALSE(members->tableView().indexPathForSelectedRow());
        chatNavigation().popViewControllerAnimated(false);
        driver.settle();
    }
}

TEST_F(GroupMembersTest, AMemberWhoIsNotTheOwnerCanOnlyLookAtTheInfo) {
    startGroupEngines();
    std::string gid = groupWithBob("Team");
    ASSERT_TRUE(driver.runUntil([&] { return bob->groupById(gid).has_value(); }, pf::Millis(10000)));
    // Bob's view of the group Alice owns.
    auto info = std::make_shared<chat::ChatGroupInfoVC>();
    info->engine = bob;
    info->group = std::make_shared<chat::ChatGroup>(*bob->groupById(gid));
    chatNavigation().pushViewController(info, false);
    driver.settle();
    // Not the owner: the name row opens nothing and a tap on the placeholder photo does nothing.
    ASSERT_TRUE(driver.tap("groupNameRow"));
    driver.settle();
    EXPECT_FALSE(tabs->presentedViewController());
    ASSERT_TRUE(driver.runUntil([&] { return !info->currentProfilePhoto.has_value(); }, pf::Millis(10000)));
    ASSERT_TRUE(driver.tap("profilePhotoButton"));
    driver.settle();
    EXPECT_FALSE(tabs->presentedViewController());
    EXPECT_EQ(chatNavigation().topViewController(), info.get());
    // Everybody reaches the members, without the add button.
    auto* members = openMembers();
    ASSERT_TRUE(members);
    EXPECT_FALSE(members->addMemberButtonShown());
}

TEST_F(GroupMembersTest, AnAddTheBackEndRefusesIsToldAndLeavesTheGroupAsItWas) {
    startGroupEngines();
    std::string gid = groupWithBob("Team");
    ASSERT_TRUE(openGroupInfo());
    auto* members = openMembers();
    ASSERT_TRUE(members);
    ASSERT_TRUE(driver.runUntil([&] { return rowTexts(*members).size() == 2; }));
    // The group is gone on the server meanwhile: its members can no longer be written.
    server->database().setValue(*backend::db::Path::parse("apps/chat/groups/" + gid), nullptr);
    server->database().flush();

    auto* contacts = tapToPresent<chat::ChatSelectUserLocalVC>("addMember");
    ASSERT_TRUE(contacts);
    ASSERT_TRUE(driver.runUntil([&] { return !contacts->synchronizing && contacts->users.size() == 3; }, pf::Millis(10000)));
    ASSERT_TRUE(driver.tap("Carol Danvers"));

    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(10000)));
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("Member not added"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    driver.settle();
    EXPECT_EQ(rowTexts(*members), (std::vector<std::string>{admin("Alice Liddell"), "Bob Builder"}));
    EXPECT_FALSE(members->group->isMember("carol"));
    EXPECT_TRUE(tree("apps/chat/groups/" + gid).is_null());
}

// A frozen back end: what Alice's client sends waits (as in a stopped process's socket) and nothing comes
// back; resume passes both on, in order.
class FrozenLink : public testing_support::HoldingDatabase {
public:
    using HoldingDatabase::HoldingDatabase;
    void send(cloud::DatabaseRequest request) override {
        {
            std::lock_guard lock(mutex_);
            if (frozen_) {
                sent_.push_back(std::move(request));
                return;
            }
        }
        HoldingDatabase::send(std::move(request));
    }
    void freeze() {
        std::lock_guard lock(mutex_);
        frozen_ = true;
        hold();
    }
    void resume() {
        std::deque<cloud::DatabaseRequest> sent;
        {
            std::lock_guard lock(mutex_);
            frozen_ = false;
            sent.swap(sent_);
        }
        for (auto& request : sent) HoldingDatabase::send(std::move(request));
        release();
    }

private:
    std::mutex mutex_;
    bool frozen_ = false;
    std::deque<cloud::DatabaseRequest> sent_;
};

// Removing a member while the back end is frozen: the screen is busy at once, the owner is told when the
// removal is given up, and it is not applied once the back end runs again: the group stays as it was.
TEST_F(GroupMembersTest, ARemovalDuringAFreezeIsBusyThenToldAndNeverAppliedLater) {
    auto link = std::make_shared<FrozenLink>(backend::inProcessDatabase(server));
    database = cloud::Database::open(link);
    auth->attachDatabase(database);
    removalBound = pf::Millis(1500);
    startGroupEngines();
    std::string gid = groupWithBob("Team");
    ASSERT_TRUE(openGroupInfo());
    auto* members = openMembers();
    ASSERT_TRUE(members);
    ASSERT_TRUE(driver.runUntil([&] { return rowTexts(*members).size() == 2; }));

    link->freeze();
    members->removeMember("bob");
    EXPECT_TRUE(members->removalOverlay());
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(20000)));
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("Member not removed"));
    EXPECT_FALSE(members->removalOverlay());
    ASSERT_TRUE(driver.answerAlert("Ok"));

    link->resume();
    server->database().flush();
    driver.settle();
    EXPECT_EQ(tree("apps/chat/groups/" + gid + "/members/bob"), 1);
    EXPECT_TRUE(members->group->isMember("bob"));
    EXPECT_EQ(rowTexts(*members), (std::vector<std::string>{admin("Alice Liddell"), "Bob Builder"}));
}

TEST_F(GroupMembersTest, ARefusedPhotoUploadIsToldAndThePreviousPhotoStays) {
    aliceStorage = std::make_shared<engine_ui_testing::RefusingUploads>(backend::inProcessStorage(server));
    startGroupEngines();
    std::string gid = groupWithBob("Team");
    auto engine = chat::ChatManager::getInstance();
    // The group's photo as the cache holds it.
    auto previous = pf::image::solid(300, 300, 20, 40, 200);
    engine->imageCache()->updateProfile(gid, previous);
    media::Pickers::setProvider(std::make_shared<engine_ui_testing::GroupPhotoPicker>(pictureFile("new.png", 400, 400)));
    auto* info = openGroupInfo();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->currentProfilePhoto);
    auto shown = info->currentProfilePhoto->pixelAt(150, 150);

    // The owner's menu: with a photo shown, "Show Photo" comes first.
    ASSERT_TRUE(driver.tap("profilePhotoButton"));
    EXPECT_EQ(sheetActions(), (std::vector<std::string>{"Show Photo", "Photo", "Photo from library", "Cancel"}));
    ASSERT_TRUE(driver.answerAlert("Photo from library"));
    ASSERT_TRUE(confirmCrop());
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(10000)));
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("Group photo not changed"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    driver.settle();
    ASSERT_TRUE(info->currentProfilePhoto);
    EXPECT_EQ(info->currentProfilePhoto->pixelAt(150, 150), shown);
    ASSERT_TRUE(info->profilePhotoImageView().image());
    EXPECT_EQ(info->profilePhotoImageView().image()->pixelAt(150, 150), shown);
    auto cached = cachedGroupPhoto(gid);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->width(), 300);
    ASSERT_TRUE(info->progressOverlay());
    ASSERT_TRUE(driver.runUntil([&] { return !info->progressOverlay()->isShown(); }));
}

TEST_F(GroupMembersTest, AnUploadedPhotoReplacesThePlaceholderAndStaysCached) {
    startGroupEngines();
    std::string gid = groupWithBob("Team");
    media::Pickers::setProvider(std::make_shared<engine_ui_testing::GroupPhotoPicker>(pictureFile("big.png", 2400, 1200)));
    auto* info = openGroupInfo();
    ASSERT_TRUE(info);
    ASSERT_TRUE(driver.runUntil([&] { return !info->currentProfilePhoto.has_value(); }, pf::Millis(10000)));
    // Without a photo the owner's menu has no "Show Photo".
    ASSERT_TRUE(driver.tap("profilePhotoButton"));
    EXPECT_EQ(sheetActions(), (std::vector<std::string>{"Photo", "Photo from library", "Cancel"}));
    ASSERT_TRUE(driver.answerAlert("Photo from library"));
    ASSERT_TRUE(confirmCrop());
    ASSERT_TRUE(driver.runUntil([&] { return info->currentProfilePhoto.has_value(); }, pf::Millis(10000)));
    EXPECT_EQ(info->currentProfilePhoto->size().width, 1200);
    EXPECT_EQ(info->currentProfilePhoto->size().height, 600);
    // Now "Show Photo" leads the menu and shows the photo full screen.
    ASSERT_TRUE(driver.runUntil([&] { return driver.tap("profilePhotoButton"); }));
    EXPECT_EQ(sheetActions(), (std::vector<std::string>{"Show Photo", "Photo", "Photo from library", "Cancel"}));
    ASSERT_TRUE(driver.answerAlert("Show Photo"));
    driver.settle();
    auto* viewer = dynamic_cast<media::PictureViewerController*>(tabs->presentedViewController());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->image().size().width, 1200);
    viewer->close();
    driver.settle();
    // Opened again, the screen shows it from the cache at once.
    chatNavigation().popViewControllerAnimated(false);
    driver.settle();
    auto* again = openGroupInfo();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->currentProfilePhoto);
    EXPECT_EQ(again->currentProfilePhoto->size().width, 1200);

    // "Photo" takes a camera picture (the test pattern, 1280 x 960); once cropped it is the group's photo.
    media::CameraCapture::setForceSynthetic(true);
    ASSERT_TRUE(driver.runUntil([&] { return driver.tap("profilePhotoButton"); }));
    ASSERT_TRUE(driver.answerAlert("Photo"));
    ASSERT_TRUE(confirmCrop());
    ASSERT_TRUE(driver.runUntil([&] { return again->currentProfilePhoto->size().height == 900; }, pf::Millis(10000)));
    EXPECT_EQ(again->currentProfilePhoto->size().width, 1200);
    auto cached = cachedGroupPhoto(gid);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->height(), 900);
}

}  // namespace
