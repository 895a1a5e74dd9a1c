// The message screen between Alice (the screens' engine) and Bob: bubbles on
// both sides with their status marks, render batches, the long-press menu
// with copy and info, a link opening the mini browser, and a picture sent
// from the picker's file.
#include <gtest/gtest.h>

#include "chat_engine/chat_image_cache.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_image_preview_vc.h"
#include "chat_engine_ui/chat_info_message_tvc.h"
#include "chat_engine_ui/chat_message_components.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_mini_browser_vc.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/ui/localized.h"
#include "platform/ui/gestures.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/storyboard.h"
#include "platform/foundation/date.h"
#include "platform/foundation/file_util.h"
#include "platform/media/camera.h"
#include "platform/media/pickers.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/window.h"

// Qt's headers last: its keyword macros clash with names in the cloud headers.
#include <QClipboard>
#include <QGuiApplication>

namespace {

using chat::ChatLocal;

class MessagesFlowTest : public engine_ui_testing::EngineScreensFixture {
protected:
    chat::ChatMessageCell* bubble(chat::ChatMessagesVC& screen, int row) {
        return dynamic_cast<chat::ChatMessageCell*>(
            screen.messagesTable().tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0)));
    }
    chat::ChatMessagesVC* openScreen() { return dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController()); }
    // Alice's conversation with Bob, opened from her list.
    chat::ChatMessagesVC* openBob() {
        list().openConversationWithUser(chat::ChatUser("bob", "Bob Builder"));
        driver.settle();
        return openScreen();
    }
    // Bob's own conversation with Alice, laid out off screen.
    std::shared_ptr<chat::ChatMessagesVC> openBobScreen() {
        auto screen = std::make_shared<chat::ChatMessagesVC>();
        screen->engine = bob;
        screen->recipient = chat::ChatUser(alice, "Alice Liddell");
        bobNav = std::make_shared<ui::NavigationController>(screen);
        bobNav->view()->setFrame(ui::Rect(0, 0, 390, 844));
        bobNav->view()->layoutIfNeeded();
        return screen;
    }
    // A stroke to the right from the left edge of a screen.
    void edgeSwipe(ui::ViewController& screen) {
        auto edge = std::make_shared<ui::View>(ui::Rect(0, 300, 10, 40));
        screen.view()->addSubview(edge);
        driver.swipe(*edge, ui::SwipeRight);
        edge->removeFromSuperview();
    }
    std::shared_ptr<ui::NavigationController> bobNav;
    int countLog(const std::string& line) {
        int n = 0;
        for (const auto& l : logs.lines()) n += l.find(line) != std::string::npos;
        return n;
    }
};

TEST_F(MessagesFlowTest, AliceAndBobExchangeTextWithMarksMenuAndLink) {
    startEngines(backendInfo());
    showAliceApp();
    bobSends("Hi Alice");
    ASSERT_TRUE(driver.runUntil([&] { return list().tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 1)) &&
                                             driver.find("Bob Builder"); },
                                pf::Millis(10000)));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    driver.settle();
    auto* screen = openScreen();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(driver.runUntil([&] { return bubble(*screen, 0) != nullptr; }));
    EXPECT_EQ(bubble(*screen, 0)->reuseIdentifier(), "CellMessageLeft");
    EXPECT_EQ(bubble(*screen, 0)->messageLabel().displayedText(), "Hi Alice");
    EXPECT_EQ(bubble(*screen, 0)->usernameLabel().text(), "Bob Builder");

    // Alice answers: a right-hand bubble with the sent mark, then the delivered one.
    ASSERT_TRUE(driver.runUntil([&] { return screen->sendButton().isEnabled(); }));
    ASSERT_TRUE(driver.type(screen->messageTextField(), "Hello Bob"));
    ASSERT_TRUE(driver.tap(screen->sendButton()));
    EXPECT_EQ(screen->messageTextField().text(), "");
    auto statusOf = [&](int row) {
        auto* cell = bubble(*screen, row);
        return cell ? cell->statusImageView().accessibilityLabel() : std::string();
    };
    ASSERT_TRUE(driver.runUntil([&] { return bubble(*screen, 1) != nullptr; }));
    EXPECT_EQ(bubble(*screen, 1)->reuseIdentifier(), "CellMessageRight");
    ASSERT_TRUE(driver.runUntil([&] { return statusOf(1) == "chat_check" || statusOf(1) == "chat_double_check"; },
                                pf::Millis(10000)));
    ASSERT_TRUE(driver.runUntil([&] { return statusOf(1) == "chat_double_check"; }, pf::Millis(10000)));
    shot("engine-conversation");

    // Bob's own screen shows Alice's words on the left.
    auto bobScreen = openBobScreen();
    ASSERT_TRUE(driver.runUntil([&] {
        bobScreen->view()->layoutIfNeeded();
        auto* cell = bubble(*bobScreen, 1);
        return cell && cell->messageLabel().displayedText() == "Hello Bob";
    }));
    EXPECT_EQ(bubble(*bobScreen, 1)->reuseIdentifier(), "CellMessageLeft");
    EXPECT_EQ(bubble(*bobScreen, 0)->reuseIdentifier(), "CellMessageRight");

    // A tap on the conversation closes the keyboard.
    ASSERT_TRUE(driver.type(screen->messageTextField(), "draft"));
    ASSERT_TRUE(screen->messageTextField().isFirstResponder());
    ASSERT_TRUE(driver.tap(bubble(*screen, 0)->messageBackgroundView()));
    EXPECT_FALSE(screen->messageTextField().isFirstResponder());
    screen->messageTextField().setText("");

    // A long press offers copy and info: copy puts the text on the clipboard, info shows the details.
    // While the menu shows, the tap that closes the keyboard is off so that the menu gets the touches.
    ASSERT_TRUE(driver.longPress(bubble(*screen, 1)->messageLabel()));
    EXPECT_FALSE(screen->isTapToDismissInstalled());
    ASSERT_TRUE(driver.answerPopupMenu(ChatLocal::translate("copy")));
    EXPECT_TRUE(screen->isTapToDismissInstalled());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Hello Bob");
    ASSERT_TRUE(driver.longPress(bubble(*screen, 1)->messageLabel()));
    ASSERT_TRUE(driver.answerPopupMenu(ChatLocal::translate("info")));
    driver.settle();
    auto* info = dynamic_cast<chat::ChatInfoMessageTVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message.text, std::optional<std::string>("Hello Bob"));
    EXPECT_TRUE(driver.find("Status: " + chat::ChatInfoMessageTVC::statusText(info->message.status)));
    EXPECT_TRUE(driver.find("Date: " + pf::formatDate(pf::Date::fromSeconds(info->message.date), "dd MMM yyyy HH:mm")));
    shot("engine-message-info");
    // The edge swipe leaves the information screen, not the conversation.
    edgeSwipe(*info);
    ASSERT_EQ(chatNavigation().topViewController(), screen);
    edgeSwipe(*screen);
    EXPECT_EQ(chatNavigation().topViewController(), screen);

    // A link in a message opens the mini browser on that address.
    // A loopback page: an HTML file the back end serves from its file storage.
    auto& storage = server->services().storage();
    std::string html = "<html><head><title>Loopback page</title></head><body>Hello</body></html>";
    auto object = storage.putObject(storage.defaultBucket(), "pages/hello.html",
                                    std::vector<std::uint8_t>(html.begin(), html.end()), "text/html");
    ASSERT_TRUE(object);
    std::string page = server->services().downloadUrl(*object);
    bobSends(page);
    ASSERT_TRUE(driver.runUntil([&] {
        auto* cell = bubble(*screen, 2);
        return cell && cell->messageLabel().displayedText() == page;
    }, pf::Millis(10000)));
    // A tap on the link's first characters (the address wraps, so the label's centre may miss it): the
    // link shows on white for half a second and the mini browser opens.
    auto& linkLabel = bubble(*screen, 2)->messageLabel();
    ASSERT_TRUE(linkLabel.tapAt(ui::Point{6, 10}));
    EXPECT_EQ(linkLabel.attributedText().attributesAt(0).background, ui::Color::whiteColor());
    EXPECT_TRUE(screen->messagesTable().isHighlightTimerRunning());
    driver.settle();
    auto* browserNav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
    ASSERT_TRUE(browserNav);
    auto* browser = dynamic_cast<chat::ChatMiniBrowserVC*>(browserNav->viewControllers().front().get());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->urlPage, page);
    EXPECT_EQ(browser->navigationItem().title(), "");
    ASSERT_TRUE(driver.runUntil([&] { return browser->rightButtonKind() != "spinner"; }, pf::Millis(20000)));
    EXPECT_EQ(browser->rightButtonKind(), "forward");  // loaded
    browser->actionCloseView();
    driver.settle();
    ASSERT_TRUE(driver.runUntil([&] { return !screen->messagesTable().isHighlightTimerRunning(); }, pf::Millis(2000)));
    auto* linkRow = bubble(*screen, 2);
    ASSERT_TRUE(linkRow);
    EXPECT_NE(linkRow->messageLabel().attributedText().attributesAt(0).background, ui::Color::whiteColor());
    // A long press on the link offers its own sheet; the link stays highlighted until the member answers.
    ASSERT_TRUE(driver.longPress(linkRow->messageLabel()));
    EXPECT_EQ(linkRow->messageLabel().attributedText().attributesAt(0).background, ui::Color::whiteColor());
    EXPECT_FALSE(screen->messagesTable().isHighlightTimerRunning());
    ASSERT_TRUE(driver.answerAlert(ChatLocal::translate("Copy link")));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), page);
    EXPECT_NE(linkRow->messageLabel().attributedText().attributesAt(0).background, ui::Color::whiteColor());

    // A chat link is coloured but opens nothing.
    bobSends("chat://bob_1");
    ASSERT_TRUE(driver.runUntil([&] {
        auto* cell = bubble(*screen, 3);
        return cell && cell->messageLabel().displayedText() == "chat://bob_1";
    }, pf::Millis(10000)));
    bubble(*screen, 3)->messageLabel().tapAt(ui::Point{6, 10});
    driver.settle();
    EXPECT_FALSE(tabs->presentedViewController());
    EXPECT_FALSE(screen->messagesTable().isHighlightTimerRunning());
}

TEST_F(MessagesFlowTest, ArrivingMessagesRenderFirstAtOnceThenTogether) {
    startEngines(backendInfo());
    showAliceApp();
    auto* screen = openBob();
    ASSERT_TRUE(screen && screen->conversationHandler);
    driver.runFor(0.7);
    int before = screen->renderCount();
    chat::ChatMessage m;
    m.messageId = "x";
    for (int i = 0; i < 10; ++i) screen->conversationHandler->events().notifyEvent(0, m);
    driver.settle();
    EXPECT_EQ(screen->renderCount(), before + 1);
    EXPECT_EQ(countLog("MESSAGES STILL ARRIVING, NOT RENDERING!"), 9);
    driver.runFor(0.3);
    EXPECT_EQ(screen->renderCount(), before + 1);
    ASSERT_TRUE(driver.runUntil([&] { return screen->renderCount() == before + 2; }, pf::Millis(1000)));
    EXPECT_EQ(countLog("END RECEIVING MESSAGES. RENDERING."), 1);
    // After the window, the next arrival shows at once.
    screen->conversationHandler->events().notifyEvent(0, m);
    driver.settle();
    EXPECT_EQ(screen->renderCount(), before + 3);
}

TEST_F(MessagesFlowTest, SendingRulesAndTheUnreadBadge) {
    startEngines(backendInfo());
    showAliceApp();
    auto* screen = openBob();
    ASSERT_TRUE(screen);
    auto handler = screen->conversationHandler;
    std::size_t count = handler->messages().size();
    // Blank in any script's spaces (ideographic, em, no-break): nothing is sent, the field keeps it.
    for (const char* blank : {"   ", "\u3000", "\u2003\u00a0 \u3000"}) {
        screen->messageTextField().setText(blank);
        screen->sendAction();
        EXPECT_EQ(handler->messages().size(), count);
        EXPECT_EQ(screen->messageTextField().text(), blank);
    }
    screen->sendMessage("  word  ");
    ASSERT_EQ(handler->messages().size(), count + 1);
    EXPECT_EQ(handler->messages().back().text, std::optional<std::string>("  word  "));

    screen->unread_count = 0;
    screen->updateUnreadMessagesCount();
    EXPECT_TRUE(screen->unreadLabel().isHidden());
    screen->unread_count = 3;
    screen->updateUnreadMessagesCount();
    EXPECT_FALSE(screen->unreadLabel().isHidden());
    EXPECT_EQ(screen->unreadLabel().text(), "3");

    // The write box rides on the keyboard.
    driver.raiseKeyboard(300);
    EXPECT_EQ(screen->keyboardOffset(), 300);
    EXPECT_EQ(screen->messageTextField().superview()->frame().maxY(), screen->view()->bounds().height() - 300);
    driver.lowerKeyboard();
    EXPECT_EQ(screen->keyboardOffset(), 0);

    // Popped: nothing of the screen stays registered on the handler.
    auto keep = chatNavigation().viewControllers().back();
    chatNavigation().popViewControllerAnimated(false);
    driver.settle();
    EXPECT_EQ(screen->added_handle, 0u);
    EXPECT_EQ(screen->changed_handle, 0u);
    EXPECT_EQ(screen->connectedHandle, 0u);
    EXPECT_EQ(screen->disconnectedHandle, 0u);
}

// The header follows the engine's connection: while it is down the partner's last known presence is
// stale, so the header says the engine is not connected; back online, the presence again.
TEST_F(MessagesFlowTest, TheHeaderShowsTheEnginesOutageInsteadOfTheLastKnownPresence) {
    startEngines(backendInfo());
    bob->initPresenceHandler();
    showAliceApp();
    auto* screen = openBob();
    ASSERT_TRUE(screen);
    auto header = [&] { return screen->statusLabel->text(); };
    ASSERT_TRUE(driver.runUntil([&] { return header() == ChatLocal::translate("online"); }, pf::Millis(10000)))
        << header();
    for (int round = 0; round < 2; ++round) {
        database->goOffline();
        ASSERT_TRUE(driver.runUntil([&] { return header() == ChatLocal::translate("ChatDisconnected"); }))
            << header();
        EXPECT_FALSE(screen->sendButton().isEnabled());
        EXPECT_FALSE(screen->activityIndicator->isHidden());
        database->goOnline();
        ASSERT_TRUE(driver.runUntil([&] { return header() == ChatLocal::translate("online"); }, pf::Millis(10000)))
            << header();
        EXPECT_TRUE(screen->sendButton().isEnabled());
    }
}

TEST_F(MessagesFlowTest, AGroupScreenHidesTheWriteBoxFromNonMembers) {
    startEngines(backendInfo());
    showAliceApp();
    chat::ChatGroup team("team1", "Team");
    team.members = chat::ChatGroup::membersArray2Dictionary({"bob"});
    // A group the engine knows, without Alice.
    auto opened = std::make_shared<chat::ChatMessagesVC>();
    opened->group = team;
    opened->textToSendAsChatOpens = "hello";
    chatNavigation().pushViewController(opened, false);
    driver.settle();
    auto* screen = opened.get();
    EXPECT_TRUE(screen->isBottomViewHidden());
    EXPECT_TRUE(screen->conversationHandler->messages().empty());  // the opening text was not sent

    team.members = chat::ChatGroup::membersArray2Dictionary({"bob", alice});
    screen->groupAddedOrChanged(team);
    EXPECT_FALSE(screen->isBottomViewHidden());
    screen->sendMessage("now I can");
    EXPECT_EQ(screen->conversationHandler->messages().size(), 1u);
}

// A member removed from the group while typing: the write box goes, and he is told why.
TEST_F(MessagesFlowTest, AMemberRemovedWhileTypingIsTold) {
    startEngines(backendInfo());
    showAliceApp();
    chat::ChatGroup team("team2", "Team");
    team.members = chat::ChatGroup::membersArray2Dictionary({"bob", alice});
    auto opened = std::make_shared<chat::ChatMessagesVC>();
    opened->group = team;
    chatNavigation().pushViewController(opened, false);
    driver.settle();
    auto* screen = opened.get();
    ASSERT_FALSE(screen->isBottomViewHidden());
    screen->messageTextField().setText("half written");

    team.members = chat::ChatGroup::membersArray2Dictionary({"bob"});
    screen->groupAddedOrChanged(team);
    EXPECT_TRUE(screen->isBottomViewHidden());
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(driver.presentedAlert()->message(), chat::ChatLocal::translate("RemovedFromGroupMessage"));
}

// Answers the pickers with one file, as a member choosing it: a picture from the library, a document
// from the documents.
class FixturePicker : public media::PickerProvider {
public:
    explicit FixturePicker(std::string picture, std::string document = {})
        : picture_(std::move(picture)), document_(std::move(document)) {}
    void pick(ui::ViewController&, media::PickerKind kind, media::PickDone done) override {
        auto path = kind == media::PickerKind::Document ? document_ : picture_;
        pf::mainQueue().async([done, path] { done(path); });
    }

private:
    std::string picture_, document_;
};

TEST_F(MessagesFlowTest, APickedPictureShowsItsPlaceholderThenIsSentAndOpensFullScreen) {
    startEngines(backendInfo());
    showAliceApp();
    // A 1600 x 800 picture: sent fitted within 1200 x 1200.
    auto png = media::testPatternImage(ui::Size{1600, 800}).pngData();
    std::string file = dir.file("holiday.png");
    ASSERT_FALSE(pf::writeFileAtomically(file, std::string(png.begin(), png.end())));
    media::Pickers::setProvider(std::make_shared<FixturePicker>(file));
    auto* screen = openBob();
    ASSERT_TRUE(screen);

    // Cancelling the preview sends nothing.
    ASSERT_TRUE(driver.tap("attachButton"));
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedWithDefault("Photo from library", "Photo from library")));
    ASSERT_TRUE(driver.runUntil([&] { return driver.findByName("previewImage") != nullptr; }));
    EXPECT_TRUE(driver.find("> Bob Builder"));
    ASSERT_TRUE(driver.tap("cancelImage"));
    driver.settle();
    EXPECT_TRUE(screen->conversationHandler->messages().empty());
    ASSERT_TRUE(screen->scaledImage);
    EXPECT_EQ(screen->scaledImage->size(), (ui::Size{1200, 600}));

    ASSERT_TRUE(driver.tap("attachButton"));
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedWithDefault("Photo from library", "Photo from library")));
    ASSERT_TRUE(driver.runUntil([&] { return driver.findByName("sendImage") != nullptr; }));
    ASSERT_TRUE(driver.tap("sendImage"));
    ASSERT_TRUE(driver.runUntil([&] { return bubble(*screen, 0) != nullptr; }));
    auto* row = bubble(*screen, 0);
    EXPECT_EQ(row->reuseIdentifier(), "CellImageRight");
    EXPECT_TRUE(row->messageImageView().image());  // the placeholder shows the picture at once
    EXPECT_EQ(row->messageImageView().frame().size, (ui::Size{200, 100}));
    ASSERT_TRUE(driver.runUntil([&] {
        const auto& m = screen->conversationHandler->messages();
        return m.size() == 1 && m[0].status >= chat::status::kSent && m[0].metadata && m[0].metadata->src;
    }, pf::Millis(20000)));
    EXPECT_EQ(screen->conversationHandler->messages().size(), 1u);  // no second bubble
    ASSERT_TRUE(driver.runUntil([&] { return bubble(*screen, 0) && bubble(*screen, 0)->messageImageView().image(); }));

    shot("engine-picture");

    // Bob's screen shows the bubble at once and the picture once it is downloaded into his media folder.
    auto bobScreen = openBobScreen();
    ASSERT_TRUE(driver.runUntil([&] {
        auto* cell = bubble(*bobScreen, 0);
        return cell && cell->reuseIdentifier() == "CellImageLeft";
    }, pf::Millis(10000)));
    ASSERT_TRUE(driver.runUntil([&] {
        bobScreen->view()->layoutIfNeeded();
        auto* cell = bubble(*bobScreen, 0);
        return cell && cell->messageImageView().image();
    }, pf::Millis(20000)));
    EXPECT_EQ(bubble(*bobScreen, 0)->messageImageView().image()->size(), (ui::Size{200, 100}));
    const auto& received = bobScreen->conversationHandler->messages()[0];
    EXPECT_TRUE(received.imageExistsInMediaFolder(dir.file("bob")));
    // Both bubbles' pictures sit in the shared picture cache, each under its own engine's key.
    auto cache = chat::ChatImageCache::getSharedInstance();
    EXPECT_EQ(cache->cacheName, "defaultImageCache");
    auto mine = cache->getImage(screen->messagesTable().pictureKey(received.messageId.value_or("")));
    auto bobs = cache->getImage(bobScreen->messagesTable().pictureKey(received.messageId.value_or("")));
    ASSERT_TRUE(mine && bobs);
    EXPECT_NE(mine, bobs);
    EXPECT_EQ(bobs->image.width(), 200);
    EXPECT_EQ(bobs->image.height(), 100);
    // Once the cache has let it go, the next drawing reads it back from Bob's media folder.
    std::string bobsKey = bobScreen->messagesTable().pictureKey(received.messageId.value_or(""));
    cache->deleteImage(bobsKey);
    bobScreen->messagesTable().reloadDataTableView();
    ASSERT_TRUE(driver.runUntil([&] { return cache->getImage(bobsKey) != nullptr; }, pf::Millis(10000)));
    EXPECT_EQ(cache->getImage(bobsKey)->image.width(), 200);

    // A tap opens it in the gallery, on both sides.
    ASSERT_TRUE(driver.tap(bubble(*screen, 0)->messageImageView()));
    driver.settle();
    auto* gallery = dynamic_cast<media::PictureViewerController*>(driver.topViewController());
    ASSERT_TRUE(gallery);
    EXPECT_EQ(gallery->image().size(), (ui::Size{1200, 600}));
    gallery->close();
    driver.settle();
    driver.window()->setRootViewController(bobNav);
    driver.settle();
    ASSERT_TRUE(driver.tap(bubble(*bobScreen, 0)->messageImageView()));
    driver.settle();
    auto* bobGallery = dynamic_cast<media::PictureViewerController*>(driver.topViewController());
    ASSERT_TRUE(bobGallery);
    EXPECT_EQ(bobGallery->image().size(), (ui::Size{1200, 600}));
    media::Pickers::setProvider(nullptr);
}

TEST_F(MessagesFlowTest, PhotoTakesACameraPictureAndTheFileItemSendsADocumentLink) {
    startEngines(backendInfo());
    showAliceApp();
    std::string document = dir.file("notes 1.txt");
    ASSERT_FALSE(pf::writeFileAtomically(document, "minutes of the meeting"));
    media::Pickers::setProvider(std::make_shared<FixturePicker>(std::string(), document));
    media::CameraCapture::setForceSynthetic(true);
    auto* screen = openBob();
    ASSERT_TRUE(screen);

    // The camera's 1280 x 960 picture is previewed fitted within 1200 x 1200.
    ASSERT_TRUE(driver.tap("attachButton"));
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedWithDefault("Photo", "Photo")));
    ASSERT_TRUE(driver.runUntil([&] { return driver.findByName("previewImage") != nullptr; }));
    ASSERT_TRUE(screen->scaledImage);
    EXPECT_EQ(screen->scaledImage->size(), (ui::Size{1200, 900}));
    ASSERT_TRUE(driver.tap("cancelImage"));
    driver.settle();
    EXPECT_TRUE(screen->conversationHandler->messages().empty());

    // The file item: the document is stored and its address sent as a file link.
    ASSERT_TRUE(driver.tap("attachButton"));
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedWithDefault("Dropbox", "Dropbox")));
    ASSERT_TRUE(driver.runUntil([&] {
        const auto& m = screen->conversationHandler->messages();
        return m.size() == 1 && m[0].status >= chat::status::kSent;
    }, pf::Millis(20000)));
    const auto& sent = screen->conversationHandler->messages()[0];
    EXPECT_EQ(sent.subtype, std::optional<std::string>("dropbox"));
    ASSERT_TRUE(sent.attributes && sent.attributes->contains("link"));
    std::string link = sent.attributes->value("link", std::string());
    EXPECT_EQ(sent.text, std::optional<std::string>(media::Pickers::plainFileName(document) + " " + link));
    EXPECT_EQ(sent.attributes->value("size", 0), 22);
    EXPECT_EQ(link.rfind("http://", 0), 0u) << link;
    EXPECT_NE(link.find("notes_1.txt"), std::string::npos) << link;
    auto rows = chat::analyzeMessageText(*sent.text);
    ASSERT_FALSE(rows.urlsMatches.empty());
    EXPECT_EQ(rows.urlsMatches.back().link, link);  // the bubble's link opens the stored file
    media::CameraCapture::setForceSynthetic(false);
    media::Pickers::setProvider(nullptr);
}

TEST_F(MessagesFlowTest, AFailedUploadLeavesOneBubbleMarkedFailed) {
    startEngines(backendInfo());
    showAliceApp();
    auto* screen = openBob();
    ASSERT_TRUE(screen);
    server->setOnline(false);
    screen->sendImage(media::testPatternImage(ui::Size{300, 200}));
    ASSERT_TRUE(driver.runUntil([&] {
        const auto& m = screen->conversationHandler->messages();
        return m.size() == 1 && m[0].status == chat::status::kFailed;
    }, pf::Millis(20000)));
    ASSERT_TRUE(driver.runUntil([&] {
        auto* cell = bubble(*screen, 0);
        return cell && cell->statusImageView().accessibilityLabel() == "chat_failed";
    }));
    EXPECT_TRUE(bubble(*screen, 0)->messageImageView().image());  // the picture stays in its bubble
    EXPECT_EQ(screen->conversationHandler->messages().size(), 1u);
    server->setOnline(true);
}

TEST_F(MessagesFlowTest, AScreenPictureWhoseWriteIsRefusedIsOneFailedImageMessageNotReportedSent) {
    startEngines(backendInfo());
    showAliceApp();
    auto* screen = openBob();
    ASSERT_TRUE(screen);
    // The upload works; writing the message is refused.
    server->database().setRule("apps/chat/users/" + alice + "/messages/bob", backend::Access::SignedIn,
                               backend::Access::Denied);
    screen->sendImage(media::testPatternImage(ui::Size{300, 200}));
    ASSERT_TRUE(driver.runUntil([&] {
        const auto& m = screen->conversationHandler->messages();
        return m.size() == 1 && m[0].status == chat::status::kFailed;
    }, pf::Millis(20000)));
    chat::ChatMessage sent = screen->conversationHandler->messages()[0];
    ASSERT_TRUE(sent.metadata && sent.metadata->src);
    EXPECT_EQ(sent.mtype, std::optional<std::string>("image"));
    EXPECT_EQ(sent.text, chat::ChatMessage::imageTextPlaceholder(*sent.metadata->src));
    EXPECT_EQ(sent.metadata->width, 300);
    EXPECT_EQ(sent.metadata->height, 200);
    EXPECT_FALSE(sent.attributes);
    auto store = chat::ChatManager::getInstance()->chatDB();
    store->waitForWrites();
    auto stored = store->getMessageById(sent.messageId.value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, chat::status::kFailed);
    EXPECT_EQ(stored->metadata->src, sent.metadata->src);
    EXPECT_TRUE(tree("apps/chat/users/" + alice + "/messages/bob/" + sent.messageId.value_or("")).is_null());
    EXPECT_TRUE(chat::ChatImageCache::getSharedInstance()->getImage(
        screen->messagesTable().pictureKey(sent.messageId.value_or(""))));
    // A refused write is not logged as a sent picture.
    EXPECT_EQ(countLog("Image message successfully sent."), 0);
    EXPECT_EQ(countLog("Image placeholder message created and appended."), 1);
}

TEST_F(MessagesFlowTest, TheFullScreenPictureShowsItsPictureAndCloses) {
    startEngines(backendInfo());
    showAliceApp();
    auto scene = ui::Storyboard::instantiate("Chat", "ChatShowImage");
    auto* nav = dynamic_cast<ui::NavigationController*>(scene.get());
    ASSERT_TRUE(nav);
    auto* show = dynamic_cast<chat::ChatShowImage*>(nav->viewControllers().front().get());
    ASSERT_TRUE(show);
    show->image = ui::Image::filled(ui::Size{40, 30}, ui::Color::redColor());
    tabs->presentViewController(scene, false);
    driver.settle();
    ASSERT_TRUE(show->imageView().image());
    EXPECT_EQ(show->imageView().image()->size(), (ui::Size{40, 30}));
    ASSERT_TRUE(driver.tap("closeImage"));
    driver.settle();
    EXPECT_FALSE(tabs->presentedViewController());
}

}  // namespace
