// A member's picture in the engine's list: the member's app names it in the member's contact record,
// and every other member's list shows it in place of the placeholder, live and after a restart.
#include <gtest/gtest.h>

#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/image/image.h"
#include "platform/ui/image_view.h"

namespace {

class ProfilePicturesTest : public engine_ui_testing::EngineScreensFixture {
protected:
    // A picture of one colour in the back end's storage; its download address.
    std::string storedPicture(const std::string& path, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto& storage = server->services().storage();
        auto meta = storage.putObject(storage.defaultBucket(), path, *pf::image::encodePNG(pf::image::solid(200, 200, r, g, b)),
                                      "image/png");
        EXPECT_TRUE(meta);
        return server->services().downloadUrl(*meta);
    }
    // Bob's contact record as his app publishes it (the server's time, the picture's address).
    void bobsContactNames(const std::string& imageurl) {
        server->database().setValue(*backend::db::Path::parse("apps/chat/contacts/bob"),
                                    {{"uid", "bob"}, {"firstname", "Bob"}, {"lastname", "Builder"},
                                     {"imageurl", imageurl}, {"timestamp", server->serverTimeMillis()}});
    }
    std::optional<ui::Image> bobsRowPicture() {
        auto* cell = list().tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 1));
        auto* view = cell ? dynamic_cast<ui::ImageView*>(cell->viewWithTag(chat::kCellImageTag)) : nullptr;
        return view ? view->image() : std::nullopt;
    }
    // The row's picture is mostly of that colour (its middle pixel; the picture is round).
    bool bobsRowShows(double red, double blue) {
        auto picture = bobsRowPicture();
        if (!picture || picture->isNull()) return false;
        auto c = picture->pixelAt(int(picture->size().width / 2), int(picture->size().height / 2));
        return std::abs(c.red - red) < 0.1 && std::abs(c.blue - blue) < 0.1 && c.green < 0.1;
    }
};

TEST_F(ProfilePicturesTest, AMembersNewPictureReplacesThePlaceholderLiveAndAfterARestart) {
    startEngines(backendInfo());
    showAliceApp();
    bobSends("Hi Alice");
    // Nothing at the engine's own address of Bob's photo: the placeholder (its fetch fails meanwhile).
    ASSERT_TRUE(driver.runUntil([&] { return bobsRowPicture() == chat::CellConfigurator::avatarTypeDirect(true); },
                                pf::Millis(10000)));
    driver.runFor(0.3);

    bobsContactNames(storedPicture("users/bob/details/thumbnail/1", 255, 0, 0));
    ASSERT_TRUE(driver.runUntil([&] { return bobsRowShows(1, 0); }, pf::Millis(20000)));
    // A newer picture at the same path: its address (its download token) is new.
    bobsContactNames(storedPicture("users/bob/details/thumbnail/1", 0, 0, 255));
    ASSERT_TRUE(driver.runUntil([&] { return bobsRowShows(0, 1); }, pf::Millis(20000)));

    // Alice's app starts again: her list shows the newer picture.
    tabs.reset();
    driver.settle();
    chat::ChatUIManager::resetInstance();
    startEngines(backendInfo());
    showAliceApp();
    ASSERT_TRUE(driver.runUntil([&] { return bobsRowShows(0, 1); }, pf::Millis(20000)));
}

}  // namespace
