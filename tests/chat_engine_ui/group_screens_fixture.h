#pragma once
// The group screens over the engines' fixture: Bob's engine follows its
// groups and conversations, Carol gets a third engine on the same back end,
// Alice's contacts store knows all three, a picker answers with a picture
// file, and Alice's file storage may refuse every upload.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine_ui/chat_create_group_vc.h"
#include "chat_engine_ui/chat_group_info_vc.h"
#include "chat_engine_ui/chat_group_members_vc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_pickers.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/foundation/file_util.h"
#include "platform/media/camera.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/pickers.h"
#include "platform/ui/label.h"
#include "support/wrapped_transports.h"

namespace engine_ui_testing {

// Answers every pick with one file.
class GroupPhotoPicker : public media::PickerProvider {
public:
    explicit GroupPhotoPicker(std::string path) : path_(std::move(path)) {}
    void pick(ui::ViewController&, media::PickerKind, media::PickDone done) override {
        pf::mainQueue().async([done, path = path_] { done(path); });
    }

private:
    std::string path_;
};

// The back end's storage, except that every upload is refused.
class RefusingUploads : public testing_support::PassingStorage {
public:
    using PassingStorage::PassingStorage;
    void upload(const std::string&, const IdToken&, const std::string&, std::shared_ptr<const std::vector<std::uint8_t>>,
                std::size_t, Progress, std::function<bool()>, MetadataReply reply) override {
        pf::mainQueue().async([reply] { reply(std::nullopt, pf::Error{"storage", 403, "upload refused"}); });
    }
};

class GroupScreensFixture : public EngineScreensFixture {
protected:
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        media::CameraCapture::setForceSynthetic(false);
        carol.reset();
        EngineScreensFixture::TearDown();
    }

    // Alice's and Bob's engines (Bob following his groups and lists), Alice's contacts and window.
    void startGroupEngines() {
        startEngines(backendInfo());
        bob->initGroupsHandler();
        bob->getAndStartConversationsHandler();
        auto store = chat::ChatManager::getInstance()->contactsDB();
        store->insertOrUpdateContactSyncronized(chat::ChatUser(alice, "Alice Liddell"));
        store->insertOrUpdateContactSyncronized(chat::ChatUser("bob", "Bob Builder"));
        store->insertOrUpdateContactSyncronized(chat::ChatUser("carol", "Carol Danvers"));
        store->waitForWrites();
        showAliceApp();
    }
    void startCarol() {
        carol = startMember("carol", "Carol Danvers");
        ASSERT_TRUE(carol);
        carol->initGroupsHandler();
        carol->getAndStartConversationsHandler();
    }
    // Taps the control, then gives the first screen of the navigation controller it presented.
    template <class Screen>
    Screen* tapToPresent(const std::string& control) {
        if (!driver.tap(control)) return nullptr;
        driver.settle();
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        return nav && !nav->viewControllers().empty() ? dynamic_cast<Screen*>(nav->viewControllers().front().get())
                                                      : nullptr;
    }
    // The cropping screen of a new photo, when one is shown.
    media::CropViewController* cropScreen() {
        for (auto* shown = tabs->presentedViewController(); shown; shown = shown->presentedViewController())
            if (auto* crop = dynamic_cast<media::CropViewController*>(shown)) return crop;
        return nullptr;
    }
    // Waits for the cropping screen and confirms the whole picture.
    bool confirmCrop() {
        if (!driver.runUntil([&] { return cropScreen() != nullptr; }, pf::Millis(10000))) return false;
        cropScreen()->done();
        driver.settle();
        return true;
    }
    // The group's photo as Alice's engine caches it under the photo's address.
    std::optional<pf::image::Image> cachedGroupPhoto(const std::string& gid) {
        auto engine = chat::ChatManager::getInstance();
        auto url = chat::profileImageURLOf(engine->info(), gid);
        auto key = url ? chat::ChatDiskImageCache::urlAsKey(*url) : std::nullopt;
        return key ? engine->imageCache()->getCachedImage(*key) : std::nullopt;
    }
    // A picture file the picker hands over.
    std::string pictureFile(const std::string& name, int width, int height) {
        auto png = ui::Image::filled(ui::Size{double(width), double(height)}, ui::Color::rgba(0.9, 0.5, 0.1)).pngData();
        std::string file = dir.file(name);
        EXPECT_FALSE(pf::writeFileAtomically(file, std::string(png.begin(), png.end())));
        return file;
    }

    // A group written straight into the tree (owner Alice) and its conversation opened on her screen.
    std::string groupWithBob(const std::string& name) {
        auto engine = chat::ChatManager::getInstance();
        chat::ChatGroup group(engine->newGroupId(), name);
        group.owner = alice;
        group.members = chat::ChatGroup::membersArray2Dictionary({"bob", alice});
        bool done = false;
        engine->createGroup(group, [&](const chat::ChatGroup&, const pf::OptError& error) {
            EXPECT_FALSE(error);
            done = true;
        });
        EXPECT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(10000)));
        driver.settle();
        list().openConversationWithUser_orGroup(std::nullopt, *engine->groupById(*group.groupId), std::nullopt,
                                                std::nullopt);
        driver.settle();
        return *group.groupId;
    }
    chat::ChatMessagesVC* messagesScreen() {
        return dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController());
    }
    // From the open group conversation: its title opens the info screen.
    chat::ChatGroupInfoVC* openGroupInfo() {
        auto* screen = messagesScreen();
        if (!screen || !screen->usernameButton) return nullptr;
        // A waiting overlay still fading out takes the first taps.
        if (!driver.runUntil([&] { return driver.tap(*screen->usernameButton); })) return nullptr;
        driver.settle();
        return dynamic_cast<chat::ChatGroupInfoVC*>(chatNavigation().topViewController());
    }
    chat::ChatGroupMembersVC* openMembers() {
        if (!driver.tap("membersRow")) return nullptr;
        driver.settle();
        return dynamic_cast<chat::ChatGroupMembersVC*>(chatNavigation().topViewController());
    }
    // The rows' texts, sorted (the contacts store gives the members in no particular order).
    std::vector<std::string> rowTexts(chat::ChatGroupMembersVC& members) {
        std::vector<std::string> texts;
        auto& table = members.tableView();
        for (int row = 0; row < table.numberOfRowsInSection(0); ++row) {
            auto* cell = table.cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0));
            auto* label = cell ? dynamic_cast<ui::Label*>(cell->viewWithTag(1)) : nullptr;
            texts.push_back(label ? label->text() : "");
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::optional<chat::ChatConversation> conversationOf(chat::ChatManager& engine, const std::string& id) {
        if (!engine.conversationsHandler()) return std::nullopt;
        for (const auto& c : engine.conversationsHandler()->conversations())
            if (c.conversationId == id) return c;
        return std::nullopt;
    }

    std::shared_ptr<chat::ChatManager> carol;
};

}  // namespace engine_ui_testing
