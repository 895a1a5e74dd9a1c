// Alice's engine screens while Bob writes to her: the banner over another
// tab, its tap, the bold unread row, read/unread and archive swipes, the
// archived list and its unarchive swipe, and an archive call that fails.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_archived_conversations_tvc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_notification_alert.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"

namespace {

using chat::ChatLocal;

class ConversationsFlowTest : public engine_ui_testing::EngineScreensFixture {
protected:
    ui::TableViewCell* row(int index = 0) {
        return list().tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(index, 1));
    }
    bool rowIsBold() {
        auto* cell = row();
        auto* name = cell ? dynamic_cast<ui::Label*>(cell->viewWithTag(2)) : nullptr;
        return name && name->font().bold;
    }
    std::string rowName() {
        auto* cell = row();
        auto* name = cell ? dynamic_cast<ui::Label*>(cell->viewWithTag(2)) : nullptr;
        return name ? name->text() : "";
    }
    bool swipeAndTap(const std::string& action) {
        auto* cell = row();
        if (!cell || !driver.swipe(*cell, ui::SwipeLeft)) return false;
        return driver.tap(action);
    }
    std::string summaryPath() { return "apps/chat/users/" + alice + "/conversations/bob"; }
};

TEST_F(ConversationsFlowTest, BannerTapReadUnreadAndArchiveSwipes) {
    startEngines(backendInfo());
    showAliceApp();
    EXPECT_EQ(list().statusLabel->text(), ChatLocal::translate("ChatConnected"));
    EXPECT_TRUE(driver.find(ChatLocal::translate("NoConversationsYet")));
    // Alice looks at another tab; the list keeps observing.
    tabs->setSelectedIndex(0);
    driver.settle();

    bobSends("Hi Alice");
    ASSERT_TRUE(driver.runUntil([&] { return driver.findByName("notification_view") != nullptr; }, pf::Millis(10000)));
    auto& banner = chat::ChatUIManager::getNotificationAlertInstance();
    EXPECT_EQ(banner.senderLabel.lock()->text(), "Bob Builder");
    EXPECT_EQ(banner.messageLabel.lock()->text(), "Hi Alice");
    EXPECT_EQ(banner.sender, "bob");
    ASSERT_TRUE(driver.runUntil([&] { return !banner.animating && banner.hasPendingClose(); }));
    EXPECT_EQ(banner.myWindow->frame().y(), 0);

    ASSERT_TRUE(driver.tap(*banner.messageLabel.lock()));
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_EQ(banner.myWindow->frame().y(), -60);
    driver.settle();
    EXPECT_EQ(rowName(), "Bob Builder");
    EXPECT_TRUE(rowIsBold());
    EXPECT_EQ(list().unread_count, 1);

    // Read, then unread again: the row's style and the stored flag follow.
    ASSERT_TRUE(swipeAndTap(ChatLocal::translate("ReadConversationAction")));
    EXPECT_FALSE(rowIsBold());
    ASSERT_TRUE(driver.runUntil([&] { return tree(summaryPath())["is_new"] == false; }));
    EXPECT_FALSE(chat::ChatManager::getInstance()->chatDB()->getConversationById("bob")->is_new);
    ASSERT_TRUE(swipeAndTap(ChatLocal::translate("UnreadConversationAction")));
    EXPECT_TRUE(rowIsBold());
    ASSERT_TRUE(driver.runUntil([&] { return tree(summaryPath())["is_new"] == true; }));

    // While the list is on screen no banner is raised.
    banner.animateClose();
    driver.settle();
    bobSends("Are you there?");
    ASSERT_TRUE(driver.runUntil([&] { return tree(summaryPath())["last_message_text"] == "Are you there?"; }));
    driver.runFor(0.3);
    EXPECT_EQ(banner.myWindow->frame().y(), -60);

    // Archive: the row goes at once; the server moves the summary to the archived list.
    ASSERT_TRUE(swipeAndTap(ChatLocal::translate("ArchiveConversationAction")));
    EXPECT_TRUE(driver.find(ChatLocal::translate("NoConversationsYet")));
    auto handler = chat::ChatManager::getInstance()->conversationsHandler();
    ASSERT_TRUE(driver.runUntil([&] { return handler->archivedConversations().size() == 1; }, pf::Millis(20000)));
    EXPECT_TRUE(handler->conversations().empty());
    EXPECT_TRUE(tree(summaryPath()).is_null());

    ASSERT_TRUE(driver.tap("archived_action"));
    driver.settle();
    auto* archived = dynamic_cast<chat::ChatArchivedConversationsTVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(archived);
    auto* archivedRow = archived->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0));
    ASSERT_TRUE(archivedRow);
    EXPECT_EQ(dynamic_cast<ui::Label*>(archivedRow->viewWithTag(2))->text(), "Bob Builder");
    auto* badge = dynamic_cast<ui::Label*>(archivedRow->viewWithTag(80));
    ASSERT_TRUE(badge);
    EXPECT_FALSE(badge->isHidden());
    EXPECT_EQ(badge->text(), ChatLocal::translate("ArchivedBadgeLabel"));

    // Opening it clears the flag at the archived node and opens the conversation.
    ASSERT_TRUE(driver.tap(*archivedRow));
    driver.settle();
    auto* messages = dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(messages);
    ASSERT_TRUE(messages->recipient);
    EXPECT_EQ(*messages->recipient->userId, "bob");
    ASSERT_TRUE(driver.runUntil(
        [&] { return tree("apps/chat/users/" + alice + "/archived_conversations/bob")["is_new"] == false; }));
    EXPECT_EQ(handler->currentOpenConversationId, std::optional<std::string>("bob"));

    // Back to the list: the archived screen was popped and observes nothing; the open id is cleared.
    chatNavigation().popToRootViewControllerAnimated(false);
    driver.settle();
    EXPECT_FALSE(handler->currentOpenConversationId);

    // Unarchive: the summary moves back to the active list, in the tree, in the lists and in the store.
    ASSERT_TRUE(driver.tap("archived_action"));
    driver.settle();
    archived = dynamic_cast<chat::ChatArchivedConversationsTVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(archived);
    archivedRow = archived->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0));
    ASSERT_TRUE(archivedRow && driver.swipe(*archivedRow, ui::SwipeLeft));
    ASSERT_TRUE(driver.tap(ChatLocal::translate("UnarchiveConversationAction")));
    ASSERT_TRUE(driver.runUntil(
        [&] { return handler->archivedConversations().empty() && handler->conversations().size() == 1; },
        pf::Millis(20000)));
    // The archived copy goes in a second write, once the live one is in place.
    EXPECT_TRUE(driver.runUntil([&] { return tree("apps/chat/users/" + alice + "/archived_conversations/bob").is_null(); },
                                pf::Millis(20000)));
    EXPECT_EQ(tree(summaryPath())["last_message_text"], "Are you there?");
    EXPECT_TRUE(driver.find(ChatLocal::translate("NoConversationsYet")));
    ASSERT_TRUE(driver.runUntil([&] {
        auto stored = chat::ChatManager::getInstance()->chatDB()->getConversationById("bob");
        return stored && !stored->archived;
    }));
    chatNavigation().popToRootViewControllerAnimated(false);
    driver.settle();
    EXPECT_EQ(rowName(), "Bob Builder");
}

// An unread conversation Alice brings back from the archive herself is no news: no banner slides over the
// archived screen (it took her next tap on Back). One a new message of Bob's brings back is.
TEST_F(ConversationsFlowTest, TheBannerAnnouncesANewMessageNotAConversationBroughtBackAsItWas) {
    startEngines(backendInfo());
    showAliceApp();
    auto handler = chat::ChatManager::getInstance()->conversationsHandler();
    auto& banner = chat::ChatUIManager::getNotificationAlertInstance();
    auto bannerShown = [&] { return banner.myWindow && !banner.myWindow->isHidden() && banner.myWindow->frame().y() > -60; };
    auto archiveAndOpenArchive = [&] {
        ASSERT_TRUE(driver.runUntil([&] { return rowName() == "Bob Builder"; }, pf::Millis(10000)));
        EXPECT_TRUE(rowIsBold());
        ASSERT_TRUE(swipeAndTap(ChatLocal::translate("ArchiveConversationAction")));
        ASSERT_TRUE(driver.runUntil([&] { return handler->archivedConversations().size() == 1; }, pf::Millis(20000)));
        ASSERT_TRUE(driver.tap("archived_action"));
        driver.settle();
        ASSERT_TRUE(dynamic_cast<chat::ChatArchivedConversationsTVC*>(chatNavigation().topViewController()));
    };
    bobSends("Hi Alice");
    ASSERT_NO_FATAL_FAILURE(archiveAndOpenArchive());

    auto* archived = dynamic_cast<chat::ChatArchivedConversationsTVC*>(chatNavigation().topViewController());
    auto* archivedRow = archived->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0));
    ASSERT_TRUE(archivedRow && driver.swipe(*archivedRow, ui::SwipeLeft));
    ASSERT_TRUE(driver.tap(ChatLocal::translate("UnarchiveConversationAction")));
    ASSERT_TRUE(driver.runUntil(
        [&] { return handler->archivedConversations().empty() && handler->conversations().size() == 1; },
        pf::Millis(20000)));
    driver.runFor(0.6);
    EXPECT_FALSE(bannerShown());
    ASSERT_TRUE(driver.tap("Back"));
    driver.settle();
    EXPECT_EQ(chatNavigation().topViewController(), &list());
    EXPECT_EQ(rowName(), "Bob Builder");
    EXPECT_TRUE(rowIsBold());

    ASSERT_NO_FATAL_FAILURE(archiveAndOpenArchive());
    bobSends("Still there?");
    ASSERT_TRUE(driver.runUntil([&] { return bannerShown(); }, pf::Millis(10000)));
    EXPECT_EQ(banner.messageLabel.lock()->text(), "Still there?");
    EXPECT_TRUE(handler->archivedConversations().empty());
}

TEST_F(ConversationsFlowTest, AFailedArchiveCallPutsTheRowBackAndTellsTheMember) {
    auto info = backendInfo();
    info.baseURL = "http://127.0.0.1:9";  // nothing listens there
    startEngines(info);
    showAliceApp();
    bobSends("Hi Alice");
    ASSERT_TRUE(driver.runUntil([&] { return rowName() == "Bob Builder"; }, pf::Millis(10000)));
    ASSERT_TRUE(swipeAndTap(ChatLocal::translate("ArchiveConversationAction")));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(20000)));
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("ArchiveFailedTitle"));
    EXPECT_EQ(rowName(), "Bob Builder");
    auto engine = chat::ChatManager::getInstance();
    EXPECT_EQ(engine->conversationsHandler()->conversations().size(), 1u);
    EXPECT_TRUE(engine->chatDB()->getConversationById("bob"));
    EXPECT_FALSE(tree(summaryPath()).is_null());
    ASSERT_TRUE(driver.answerAlert("OK"));
}

TEST_F(ConversationsFlowTest, ACancelledModalListRemovesItsObservers) {
    startEngines(backendInfo());
    auto root = std::make_shared<ui::ViewController>();
    driver.showWindow(root);
    bool dismissed = false;
    chat::ChatUIManager::getInstance().openConversationsViewAsModal(*root, [&] { dismissed = true; });
    driver.settle();
    auto* nav = dynamic_cast<ui::NavigationController*>(root->presentedViewController());
    ASSERT_TRUE(nav);
    auto keep = nav->viewControllers().front();  // outlives the dismissal
    auto keepNavigation = nav->shared_from_this();
    auto* screen = dynamic_cast<chat::ChatConversationsVC*>(keep.get());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->isModal);
    EXPECT_TRUE(screen->observesConversations());
    EXPECT_TRUE(screen->observesConnection());
    ASSERT_TRUE(driver.tap("cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return dismissed; }));
    EXPECT_FALSE(screen->observesConversations());
    EXPECT_FALSE(screen->observesConnection());

    // Shown again, it observes again.
    root->presentViewController(keepNavigation, false);
    driver.settle();
    EXPECT_TRUE(screen->observesConversations());
    EXPECT_TRUE(screen->observesConnection());
}

// Closing a list depends on how it is shown: presented (by the UI manager or by a host of its
// own) it has a cancel button; in a tab it has none.
TEST_F(ConversationsFlowTest, AListAHostPresentsCanBeClosed) {
    startEngines(backendInfo());
    showAliceApp();
    EXPECT_FALSE(driver.find("cancel"));

    auto root = std::make_shared<ui::ViewController>();
    driver.showWindow(root);
    auto nav = ui::Storyboard::instantiate(chat::kChatStoryboard, chat::scene::kChatNavigationController);
    ASSERT_TRUE(nav);
    root->presentViewController(nav, false);
    driver.settle();
    ASSERT_TRUE(driver.tap("cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

// A tapped row opens its own conversation only: a failed group tapped before leaves nothing behind.
TEST_F(ConversationsFlowTest, AFailedGroupRowLeavesNothingForTheNextRow) {
    startEngines(backendInfo());
    showAliceApp();
    bobSends("Hi Alice");
    ASSERT_TRUE(driver.runUntil([&] { return rowName() == "Bob Builder"; }, pf::Millis(10000)));
    // A group whose creation failed here: stored with status 0 and listed from the store, below Bob.
    auto engine = chat::ChatManager::getInstance();
    chat::ChatConversation failed;
    failed.conversationId = "g-failed";
    failed.user = alice;
    failed.recipient = "";
    failed.recipientFullname = "Team";
    failed.channel_type = chat::kChannelGroup;
    failed.last_message_text = chat::ChatManager::groupCreationFailedText("Team");
    failed.date = 1;
    failed.status = 0;
    engine->chatDB()->insertOrUpdateConversation(failed);
    engine->conversationsHandler()->restoreConversationsFromDB();
    list().tableView().reloadData();
    driver.settle();
    ASSERT_TRUE(row(1));

    ASSERT_TRUE(driver.tap(*row(1)));
    driver.settle();
    EXPECT_EQ(chatNavigation().viewControllers().size(), 1u);
    ASSERT_TRUE(driver.tap(*row(0)));
    driver.settle();
    auto* messages = dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(messages);
    ASSERT_TRUE(messages->recipient);
    EXPECT_EQ(*messages->recipient->userId, "bob");
    EXPECT_FALSE(messages->group);
}

}  // namespace
