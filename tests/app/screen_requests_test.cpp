// In the lateral-menu layout, the menu button of every tab's root asks the screens' navigation for the menu.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat_ui/MyChatsViewController.h"
#include "content_ui/MyPostFeeds.h"
#include "content_ui/MySectionsViewController.h"
#include "content_ui/MySponsorViewController.h"
#include "member_fixture.h"
#include "people_ui/MyContactsViewController.h"
#include "screen_parts/MySystem.h"
#include "services/MyPendrake.h"
#include "support/recording_navigation.h"

namespace {

class TabMenuButtonTest : public app_testing::LateralMenuMemberFixture {
protected:
    void SetUp() override {
        LateralMenuMemberFixture::SetUp();
        MyPendrake::setNavigation(navigation);
    }
    std::shared_ptr<testing_support::RecordingNavigation> navigation =
        std::make_shared<testing_support::RecordingNavigation>();
};

TEST_F(TabMenuButtonTest, EachTabsMenuButtonOpensTheLateralMenu) {
    ASSERT_TRUE(MySystem::withLateralMenu());
    const std::pair<const char*, std::function<ui::Button&()>> tabs[] = {
        {"news", [&]() -> ui::Button& { return show(std::make_shared<MyNewsViewController>())->header().leftButton(); }},
        {"discussions", [&]() -> ui::Button& { return show(std::make_shared<MySectionsViewController>())->buttonLeft(); }},
        {"chats", [&]() -> ui::Button& { return show(std::make_shared<MyChatsViewController>())->buttonLeft(); }},
        {"users", [&]() -> ui::Button& { return show(std::make_shared<MyContactsViewController>())->buttonLeft(); }},
        {"sponsor", [&]() -> ui::Button& { return show(std::make_shared<MySponsorViewController>())->buttonLeft(); }},
    };
    for (const auto& [tab, menuButton] : tabs) {
        navigation->requests.clear();
        ASSERT_TRUE(driver.tap(menuButton())) << tab;
        EXPECT_EQ(navigation->requests, (std::vector<std::string>{"lateral menu"})) << tab;
    }
}

}  // namespace
