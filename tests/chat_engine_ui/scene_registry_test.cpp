// The scenes and segues of the storyboard "Chat" as the engine's screens open each other.
#include <gtest/gtest.h>

#include <memory>

#include "chat_engine_ui/chat_archived_conversations_tvc.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"

namespace {

using ui::Storyboard;

TEST(ChatSceneRegistryTest, EveryEntrySceneMakesAFreshControllerOfItsKind) {
    ui::Application::shared();
    chat::ChatUIManager::registerScenes();
    struct Case {
        const char* identifier;
        std::function<bool(ui::ViewController&)> isExpected;
    } cases[] = {
        {"ChatNavigationController",
         [](ui::ViewController& c) {
             auto* nav = dynamic_cast<ui::NavigationController*>(&c);
             return nav && dynamic_cast<chat::ChatConversationsVC*>(nav->viewControllers().front().get());
         }},
        {"ArchivedConversations",
         [](ui::ViewController& c) { return dynamic_cast<chat::ChatArchivedConversationsTVC*>(&c) != nullptr; }},
        {"MessagesNavigationController",
         [](ui::ViewController& c) {
             auto* nav = dynamic_cast<ui::NavigationController*>(&c);
             return nav && dynamic_cast<chat::ChatMessagesVC*>(nav->viewControllers().front().get());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto first = Storyboard::instantiate("Chat", c.identifier);
        auto second = Storyboard::instantiate("Chat", c.identifier);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first, second);
        EXPECT_TRUE(c.isExpected(*first));
    }
    EXPECT_EQ(Storyboard::segueDestination("Chat", "CHAT_SEGUE"), "ChatMessagesVC");
    EXPECT_FALSE(Storyboard::instantiate("Chat", "NoSuchScene"));
    EXPECT_FALSE(Storyboard::instantiate("Main", "ChatNavigationController"));
    auto segues = Storyboard::segueIdentifiers("Chat");
    EXPECT_NE(std::find(segues.begin(), segues.end(), "CHAT_SEGUE"), segues.end());
}

TEST(ChatSceneRegistryTest, SeguesPushOnTheNavigationStackOrPresentWithoutOne) {
    ui::Application::shared();
    Storyboard::registerScene("Test", "Detail", [] { return std::make_shared<ui::ViewController>(); });
    Storyboard::registerSegue("Test", "PUSH", "Detail", ui::SegueKind::Push);
    Storyboard::registerSegue("Test", "BROKEN", "Missing", ui::SegueKind::Push);
    ui::TestDriver driver;
    auto source = std::make_shared<ui::ViewController>();
    auto nav = std::make_shared<ui::NavigationController>(source);
    driver.showWindow(nav);
    ui::ViewController* prepared = nullptr;
    auto pushed = Storyboard::performSegue("Test", "PUSH", *source, [&](ui::ViewController& d) { prepared = &d; }, false);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(prepared, pushed.get());
    EXPECT_EQ(nav->topViewController(), pushed.get());
    EXPECT_FALSE(Storyboard::performSegue("Test", "BROKEN", *source));
    EXPECT_FALSE(Storyboard::performSegue("Test", "UNKNOWN", *source));
    EXPECT_EQ(nav->viewControllers().size(), 2u);

    // Without a navigation controller the destination is presented.
    auto lone = std::make_shared<ui::ViewController>();
    driver.window()->setRootViewController(lone);
    auto presented = Storyboard::performSegue("Test", "PUSH", *lone, {}, false);
    ASSERT_TRUE(presented);
    EXPECT_EQ(lone->presentedViewController(), presented.get());
    driver.settle();
    pf::MainRunLoop::drain();
}

}  // namespace
