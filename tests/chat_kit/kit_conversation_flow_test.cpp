// The conversation screen on the chat-view kit, as a member uses it on the demo back end: a one-to-one
// conversation with text, picture and system messages; sending text; the keyboard; a growing input
// panel; a window resize; and the developer page that opens the screen.
//
// The screenshot goes to $PENDRAKE_TOUR_DIR when set (docs/chat-kit.png is made with
// PENDRAKE_TOUR_DIR=docs), else to a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/member_fixture.h"
#include "backend/inprocess_transport.h"
#include "backend/storage_service.h"
#include "chat_kit/conversation/MyConversationViewController.h"
#include "chat_kit/conversation/TGSmallViews.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Picture.h"
#include "platform/ui/window.h"
#include "platform/foundation/date.h"
#include "platform/ui/image.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/localized.h"
#include "platform/ui/text_size.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "support/wrapped_transports.h"

namespace {

using chat_kit::MyConversationViewController;

// The screen with its first layout made off the main thread held until let go, noting on which thread
// the screen went.
class HeldLayoutScreen : public MyConversationViewController {
public:
    // Shared between test and screen, so it outlives the screen: the destructor writes goneOn here
    // and the test reads it afterwards.
    struct Probe {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool letGo = false;
        std::atomic<int> goneOn{0};  // 0 still there, 1 the main thread, 2 another thread
        bool isHeld() {
            std::lock_guard lock(mutex);
            return held;
        }
        // letGo stays true, so a layout call that comes after the release passes without waiting.
        void release() {
            std::lock_guard lock(mutex);
            letGo = true;
            changed.notify_all();
        }
    };
    HeldLayoutScreen(std::string conversationId, std::shared_ptr<Probe> probe)
        : MyConversationViewController(std::move(conversationId)), probe_(std::move(probe)) {}
    // Runs before the base class takes its views down, on the thread that dropped the last
    // reference, which is the thread the tests ask about.
    ~HeldLayoutScreen() override { probe_->goneOn = pf::isMainThread() ? 1 : 2; }
    // Blocks only off the main thread; a wait on the main thread would stop the test that has to
    // call release(). The wait gives up the mutex, so isHeld() can look in meanwhile.
    LayoutClass cellLayoutClassForItemType(const Item& item) const override {
        if (!pf::isMainThread()) {
            std::unique_lock lock(probe_->mutex);
            probe_->held = true;
            probe_->changed.wait(lock, [&] { return probe_->letGo; });
        }
        return MyConversationViewController::cellLayoutClassForItemType(item);
    }

private:
    std::shared_ptr<Probe> probe_;
};

// The screen, noting on which thread it went.
class ProbedScreen : public MyConversationViewController {
public:
    // The flag belongs to the test as well as to the screen, because it is read after the screen
    // has been destroyed.
    ProbedScreen(std::string conversationId, std::shared_ptr<std::atomic<int>> goneOn)
        : MyConversationViewController(std::move(conversationId)), goneOn_(std::move(goneOn)) {}
    ~ProbedScreen() override { *goneOn_ = pf::isMainThread() ? 1 : 2; }

private:
    std::shared_ptr<std::atomic<int>> goneOn_;
};

// Newest first as the store lists them: by creation time, and of one millisecond's messages the later key
// (in the database's key order, where "10" follows "9") first.
TEST(KitConversationOrder, OneMillisecondsMessagesGoNewestFirstInTheDatabasesKeyOrder) {
    auto message = [](const std::string& id, std::int64_t ms) {
        auto m = std::make_shared<MyHV_Message>();
        m->details()->setMessageId(id);
        m->details()->setTimestamp_creation(ms);
        return m;
    };
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> given;
        std::vector<std::string> shown;
    };
    // The first two cases give the same pair in both orders, so the result cannot rest on the
    // order given. "9" and "10" tell numeric key order from plain string order, which would put
    // "10" before "9". The last case shows that time comes before key: "-Mz" is the greatest key
    // but one millisecond older, so it goes last.
    const Case cases[] = {
        {{{"-Ma", 1000}, {"-Mb", 1000}}, {"-Mb", "-Ma"}},
        {{{"-Mb", 1000}, {"-Ma", 1000}}, {"-Mb", "-Ma"}},
        {{{"9", 1000}, {"10", 1000}}, {"10", "9"}},
        {{{"-Mz", 999}, {"-Ma", 1000}, {"-Mb", 1000}}, {"-Mb", "-Ma", "-Mz"}},
    };
    for (const auto& c : cases) {
        chat_kit::Messages messages;
        for (const auto& [id, ms] : c.given) messages.push_back(message(id, ms));
        MyConversationViewController::sortNewestFirst(messages);
        std::vector<std::string> ids;
        for (const auto& m : messages) ids.push_back(m->details()->messageId().get<std::string>());
        EXPECT_EQ(ids, c.shown);
    }
}

class KitConversationFlow : public app_testing::MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
        // A failed ASSERT inside signIn() returns from signIn() only, so the failure has to be
        // asked for here to stop the set-up.
        ASSERT_FALSE(HasFatalFailure());
        conversationId = openConversationWithBruno();
        ASSERT_FALSE(conversationId.empty());
    }
    std::shared_ptr<MyHV_Messages_Manager> messages() {
        return std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    }
    std::string openConversationWithBruno() {
        auto conversations =
            std::dynamic_pointer_cast<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
        std::string id;
        bool done = false;
        // The callback writes to locals by reference, so the function must not return before it
        // has run. On an error there is no conversation and the id stays empty, which SetUp()
        // turns into a failure.
        conversations->createOrOpenConversationWithUserId(app_testing::kBrunoId, [&](auto conversation, pf::OptError) {
            if (conversation) id = conversation->details()->conversationId().template get<std::string>();
            done = true;
        });
        driver.runUntil([&] { return done; }, pf::Millis(60000));
        settleNetwork();
        return id;
    }
    // Takes the call to make as a function, so that text, picture and system messages share one
    // way of waiting for the completion. The ASSERT ends this helper, not the test that called it.
    void send(const std::function<void(MyHV_Messages_Manager::MessageCompletion)>& sender) {
        bool done = false;
        sender([&](MyHV_Messages_Manager::MessagePtr, pf::OptError error) {
            EXPECT_FALSE(error);
            done = true;
        });
        ASSERT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(60000)));
        settleNetwork();
    }
    // Bruno's message as his app writes it.
    void brunoSays(const std::string& text, std::int64_t ago, const std::string& fileType = "") {
        says(app_testing::kBrunoId, "Bruno Bianchi", text, ago, fileType);
    }
    // Writes the record straight to the server, so it reaches the member's app as an arrival.
    // "ago" in milliseconds sets the creation time and also ends the key: Bruno with 10000 gives
    // "-KitFlowBruno10000". Two messages of one sender with the same "ago" would overwrite each
    // other.
    void says(const std::string& senderId, const std::string& fullname, const std::string& text, std::int64_t ago,
              const std::string& fileType = "") {
        std::int64_t now = pf::now().millis - ago;
        std::string id = "-KitFlow" + fullname.substr(0, fullname.find(' ')) + std::to_string(ago);
        serverSet("demo/conversations/" + conversationId + "/messages/" + id,
                  {{"details",
                    {{"messageId", id}, {"conversationId", conversationId}, {"conversation_type", "1_V_1"},
                     {"message_type", fileType.empty() ? "TEXT" : "MEDIA"}, {"senderId", senderId}, {"sender_fullname", fullname},
                     {"timestamp_creation", now}, {"text", text}, {"timestamp_update", now},
                     {"availability_status", "ENABLED"}}},
                   {"media",
                    {{"file_type", fileType}, {"file_url", ""}, {"file_size", ""}, {"caption", ""}, {"thumbnail_url", ""},
                     {"thumbnail_width", 0}, {"thumbnail_height", 0}, {"timestamp_update", now}}}});
    }
    std::shared_ptr<MyConversationViewController> openScreen() {
        auto screen = std::make_shared<MyConversationViewController>(conversationId);
        show(screen);
        return screen;
    }
    std::size_t count(MyConversationViewController& screen, const char* reuseIdentifier) {
        std::size_t n = 0;
        for (const auto& layout : screen.layouts()) n += layout->reuseIdentifier() == reuseIdentifier;
        return n;
    }
    // Item 0 is the newest message. The result is null when the list has no cell for it or the
    // cell is of another kind, so callers check it, and they ask again after a wait because the
    // list may have changed its cells.
    chat_kit::TGBaseMessageCell* newestCell(MyConversationViewController& screen) {
        return dynamic_cast<chat_kit::TGBaseMessageCell*>(
            screen.collectionView()->cellForItemAtIndexPath(ui::IndexPath{0, 0}));
    }
    // Text for failure messages: id, type, creation time and status of each message in the order
    // shown.
    static std::string describe(const chat_kit::Messages& list) {
        std::string out;
        for (const auto& m : list)
            out += m->details()->messageId().dump() + "/" + m->details()->message_type().dump() + "/" +
                   m->details()->timestamp_creation().dump() + "/" + m->status() + " ";
        return out;
    }
    // Looks in the screen's list of messages, not at what is painted, so a message scrolled out of
    // view counts as shown.
    bool shows(MyConversationViewController& screen, const std::string& text) {
        for (const auto& message : screen.getAllMessagesShown())
            if (message->details()->text() == text) return true;
        return false;
    }
    // Empty both when nothing is laid out and when the newest item is not a message bubble, so
    // waiting for a given text also waits for its layout.
    std::string newestText(MyConversationViewController& screen) {
        auto* layout = screen.layouts().empty() ? nullptr
                                                : dynamic_cast<chat_kit::TGBaseMessageCellLayout*>(screen.layouts()[0].get());
        return layout ? layout->myhv_message()->details()->text().get<std::string>() : "";
    }
    // Twelve of Bruno's messages, all stored before the screen opens (it fetches only newer arrivals).
    std::shared_ptr<MyConversationViewController> openWithHistory() {
        for (int i = 0; i < 12; ++i) brunoSays("Line " + std::to_string(i) + " of a long case discussion", 60000 - i * 1000);
        if (!driver.runUntil([&] { return messages()->getMessagesForConversation(conversationId, 0).size() >= 12; },
                             pf::Millis(60000)))
            return nullptr;
        settleNetwork();
        auto screen = openScreen();
        if (!driver.runUntil([&] { return screen->layouts().size() >= 12 && !screen->isFetching(); }, pf::Millis(60000)))
            return nullptr;
        driver.runFor(0.5);  // the first fill's animated scroll ends
        return screen;
    }
    // The item crossing the anchor line at the newest-message edge, and how far it reaches past it.
    std::pair<int, double> anchorOf(MyConversationViewController& screen) {
        auto& list = *screen.collectionView();
        double line = list.contentOffset().y + list.contentInset().top;
        std::pair<int, double> anchor{-1, 0};
        for (int i = 0; i < list.numberOfItemsInSection(0); ++i) {
            auto f = list.layoutAttributesForItemAtIndexPath(ui::IndexPath{0, i})->frame;
            if (f.y() < line) anchor = {i, (f.y() - line) / f.height()};
        }
        return anchor;
    }
    void shot(const std::string& name) { saveTourShot(name + ".png"); }

    std::string conversationId;
};

TEST_F(KitConversationFlow, ShowsTextPictureAndSystemBubblesAndSendsText) {
    // One message of each kind is stored before the screen opens, so the first load has to produce
    // all three cell classes.
    send([&](auto done) { messages()->sendSystemMessageJoinToConversation(conversationId, done); });
    ui::Image picture = ui::Image::filled(ui::Size{600, 300}, ui::Color::rgb(0x74BD91));
    ui::Image thumbnail = ui::Image::filled(ui::Size{300, 150}, ui::Color::rgb(0x74BD91));
    send([&](auto done) {
        messages()->sendMessageMedia("The echo, four chambers", picture.pngData(), thumbnail.pngData(), "IMAGE",
                                     conversationId, done);
    });
    brunoSays("Have a look at this echo: https://pendrake.example/case/12", 5000);
    ASSERT_TRUE(driver.runUntil([&] { return messages()->getMessagesForConversation(conversationId, 0).size() >= 3; },
                                pf::Millis(60000)));
    settleNetwork();

    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->layouts().size() >= 3 && !screen->isFetching(); },
                                pf::Millis(60000)));
    EXPECT_GE(count(*screen, "TGSystemMessageCell"), 1u);
    EXPECT_EQ(count(*screen, "TGMediaImageMessageCell"), 1u)
        << describe(screen->getAllMessagesShown());
    EXPECT_GE(count(*screen, "TGTextMessageCell"), 1u);
    EXPECT_TRUE(shows(*screen, "Have a look at this echo: https://pendrake.example/case/12"));
    // The bubble exists before its picture does, so the image view is waited for separately.
    EXPECT_TRUE(driver.runUntil([&] { return driver.findByName("messagePicture") != nullptr; }));
    EXPECT_TRUE(screen->isScrolledAtBottom());

    // Sending: the panel hands on the trimmed text; the bubble comes at the bottom with its delivery mark.
    auto* panel = screen->textPanel();
    ASSERT_TRUE(panel);
    // The microphone and the send button take turns: an empty field shows the first, typed text
    // the second. The check after the send expects the microphone back.
    EXPECT_FALSE(panel->micButton().isHidden());
    ASSERT_TRUE(driver.type("chatInputField", "hello"));
    EXPECT_TRUE(panel->micButton().isHidden());
    EXPECT_FALSE(panel->sendButton().isHidden());
    // The send button is tapped only once the progress overlay has gone.
    waitForHudGone(screen->hud());
    ASSERT_TRUE(driver.tap("chatSendButton")) << driver.describeScreenStack();
    ASSERT_TRUE(driver.runUntil([&] { return newestText(*screen) == "hello"; }, pf::Millis(60000)));
    EXPECT_TRUE(driver.runUntil([&] { return panel->inputField().text().empty(); })) << "cleared after the send";
    EXPECT_FALSE(panel->micButton().isHidden());
    auto* cell = newestCell(*screen);
    ASSERT_TRUE(cell);
    EXPECT_TRUE(screen->isIndexPathOfCollectionViewVisible(ui::IndexPath{0, 0}, 1)) << "at the bottom, in full";
    // The cell is looked up anew on each turn, because an update may replace or reuse the one
    // found before.
    ASSERT_TRUE(driver.runUntil([&] {
        auto* c = newestCell(*screen);
        return c && !c->deliveryStatusView().checkmark1ImageView().isHidden();
    }, pf::Millis(60000))) << "one check once sent";
    EXPECT_TRUE(newestCell(*screen)->deliveryStatusView().checkmark2ImageView().isHidden()) << "Bruno has not read it";
    shot("chat-kit");

    // Bruno reads it: the shown bubble gets its second check in place.
    auto* sent = dynamic_cast<chat_kit::TGBaseMessageCellLayout*>(screen->layouts()[0].get());
    ASSERT_TRUE(sent);
    std::string sentId = sent->myhv_message()->details()->messageId().get<std::string>();
    // Only the recipient's entry is written, not the whole message, so the second check has to
    // come from a recipients update on a bubble that is already shown.
    serverSet("demo/conversations/" + conversationId + "/messages/" + sentId + "/recipients/" + app_testing::kBrunoId,
              {{"userId", app_testing::kBrunoId}, {"status", "READ"}, {"timestamp_update", pf::now().millis}});
    EXPECT_TRUE(driver.runUntil([&] {
        auto* c = newestCell(*screen);
        return c && !c->deliveryStatusView().checkmark2ImageView().isHidden();
    }, pf::Millis(60000))) << "two checks once read by all";
}

TEST_F(KitConversationFlow, KeyboardGrowingPanelResizeAndTrimmedSend) {
    auto screen = openWithHistory();
    ASSERT_TRUE(screen);
    auto& list = *screen->collectionView();
    auto* panel = screen->textPanel();
    // Positions with the keyboard down, against which the lift of 216 is measured.
    double panelBottom = panel->frame().maxY();
    double inset = list.contentInset().top;

    // The keyboard lifts the panel and the list's inset; an input with the focus keeps it up.
    struct KeyboardSetting {
        KeyboardSetting() { ui::KeyboardFrameSource::shared().setKeyboardHeight(216); }
        ~KeyboardSetting() { ui::KeyboardFrameSource::shared().setKeyboardHeight(0); }
    } keyboardSetting;
    driver.raiseKeyboard(216);
    driver.runFor(0.5);
    EXPECT_EQ(panel->frame().maxY(), panelBottom - 216);
    EXPECT_EQ(list.contentInset().top, inset + 216);

    // Typing grows the panel up to the line limit of the parent's height.
    double container = screen->containerView()->bounds().height();
    // The limit comes from the height of the screen's container, so the test works it out from the
    // same size instead of fixing a number that depends on the window.
    int maxLines = TGChatInputTextPanel::maxNumberOfLinesForSize(screen->containerView()->bounds().size);
    EXPECT_EQ(panel->inputField().maxNumberOfLines(), maxLines);
    ASSERT_TRUE(driver.type("chatInputField", "one"));
    // Taken with text in the field; it is the height that a single line must give again later.
    double oneLine = panel->frame().height();
    std::string many;
    // Every turn adds a line break, so with "one" in front the field holds maxLines + 4 lines,
    // more than the limit allows.
    for (int i = 0; i < maxLines + 3; ++i) many += "\nline";
    ASSERT_TRUE(driver.type("chatInputField", many));
    driver.runFor(0.5);
    double grown = panel->frame().height();
    EXPECT_GT(grown, oneLine);
    // The inset is the keyboard plus the panel, so the newest message stays just above the panel
    // as it grows.
    EXPECT_EQ(list.contentInset().top, 216 + grown) << "the list follows the panel";
    EXPECT_EQ(panel->frame().maxY(), container - 216);
    // Two further lines past the limit must change nothing; the field has to scroll inside
    // instead.
    ASSERT_TRUE(driver.type("chatInputField", "\nmore\nand more"));
    driver.runFor(0.5);
    EXPECT_EQ(panel->frame().height(), grown) << "no taller than " << maxLines << " lines";
    // Text the screen sets sizes the panel as typed text does.
    panel->setText("short");
    EXPECT_TRUE(driver.runUntil([&] { return panel->frame().height() == oneLine; })) << panel->frame().height();
    // This text starts with a line break and has maxLines + 4 lines, so the panel must reach the
    // same limit as with typing.
    panel->setText(many);
    EXPECT_TRUE(driver.runUntil([&] { return panel->frame().height() == grown; })) << panel->frame().height();

    // "  hi \n" is sent as "hi".
    panel->setText("  hi \n");
    driver.lowerKeyboard();
    driver.runFor(0.5);
    ASSERT_TRUE(driver.tap("chatSendButton"));
    ASSERT_TRUE(driver.runUntil([&] { return newestText(*screen) == "hi"; }, pf::Millis(60000)));

    // A resize keeps the message at the anchor line in place.
    list.setContentOffset(ui::Point{0, 120});
    driver.settle();
    // Taken after settling and before the resize. No message arrives in between, so the index
    // still names the same item afterwards.
    auto [anchor, fraction] = anchorOf(*screen);
    ASSERT_GE(anchor, 0);
    ui::Size size = driver.window()->frame().size;
    driver.resizeWindow(ui::Size{size.width - 80, size.height - 40});
    driver.runFor(0.5);
    auto f = list.layoutAttributesForItemAtIndexPath(ui::IndexPath{0, anchor})->frame;
    double newAnchorLine = list.contentOffset().y + list.contentInset().top;
    // Items may wrap differently at the new width, so the distance is compared as a share of the
    // new height. A share of -0.5 and a height of 85 give floor(-42.5) = -43; the tolerance of 1
    // allows for rounding.
    EXPECT_NEAR(f.y() - newAnchorLine, std::floor(fraction * f.height()), 1.0)
        << "the anchored message keeps its place at the newest-message edge";
    EXPECT_EQ(list.frame().width(), size.width - 80);
}

TEST_F(KitConversationFlow, HeaderAndAttachButtonsOpenSettingsAndThePicturePicker) {
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->isLoaded() && !screen->isFetching(); }, pf::Millis(60000)));
    // The button is hidden only when the constant is stored with a value other than "ENABLED".
    // With no such constant the left side is false and the button must show.
    auto streaming = MyPendrake::dataManager()->constantsManager()->getConstantValue("STREAMING_ENABLED");
    EXPECT_EQ(screen->headerButtonRight().isHidden(), streaming && *streaming != "ENABLED");

    waitForHudGone(screen->hud());
    ASSERT_TRUE(driver.tap("headerButtonSettings"));
    EXPECT_TRUE(waitForTop<MyChatSettingsViewController>());
    // Back to the conversation, without animation, so that the attach button can be tapped next.
    nav->popViewControllerAnimated(false);
    driver.settle();
    ASSERT_TRUE(driver.tap("chatAttachButton"));
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert("Photo from library"));
    EXPECT_TRUE(driver.runUntil([&] {
        // Searches the whole stack, not only its top, since the picker may itself have something
        // above it.
        for (auto* controller : driver.screenStack())
            if (dynamic_cast<MyMediaPickerViewController*>(controller)) return true;
        return false;
    })) << driver.describeScreenStack();
}

// A picture covers nothing while it uploads: its row shows it sending (the clock), then sent (one check) or,
// when the upload fails, failed (no marks) with the error alert, as a text's row does.
TEST_F(KitConversationFlow, APictureIsSendingInItsRowWhileItUploadsThenSentOrFailed) {
    // The thumbnail's upload waits in the back end until the test lets it finish.
    struct Hold {
        // Three flags lead the upload through the test: "on" arms the hook for one thumbnail,
        // "reached" tells the test that the upload is waiting, "release" lets it go on.
        std::atomic<bool> on{false}, reached{false}, release{false};
        ~Hold() { release = true; }
    };
    auto hold = std::make_shared<Hold>();
    server->services().storage().addFinalizeHook([hold](const backend::ObjectMetadata& meta) {
        // exchange(false) disarms the hook as it fires, so one arming holds one thumbnail and a
        // later upload is not caught by mistake. Objects outside the thumbnail folder pass before
        // the flag is touched.
        if (meta.path.find("/media/thumbnail/") == std::string::npos || !hold->on.exchange(false)) return;
        hold->reached = true;
        while (!hold->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->isLoaded() && !screen->isFetching(); }, pf::Millis(60000)));
    ASSERT_TRUE(waitForHudGone(screen->hud()));
    // Returns the message behind the first row, or null when there is none, so it can be asked at
    // any moment inside a wait.
    auto newest = [&]() -> chat_kit::MessagePtr {
        auto* layout = screen->layouts().empty()
                           ? nullptr
                           : dynamic_cast<chat_kit::TGBaseMessageCellLayout*>(screen->layouts()[0].get());
        return layout ? layout->myhv_message() : nullptr;
    };
    // Puts the row's marks into one word: "clock" while sending, "check" once sent, empty when
    // failed. A missing cell has a word of its own, or it would pass for a failed row.
    auto marks = [&] {
        auto* cell = newestCell(*screen);
        if (!cell) return std::string("no cell");
        auto& status = cell->deliveryStatusView();
        return std::string(status.clockView().isHidden() ? "" : "clock") +
               (status.checkmark1ImageView().isHidden() ? "" : "check");
    };
    const ui::Image picture = ui::Image::filled(ui::Size{600, 300}, ui::Color::rgb(0x74BD91));
    // The successful round comes first, while the connection is up; the second cuts it in the
    // middle of the upload.
    for (bool uploads : {true, false}) {
        const std::string caption = uploads ? "uploaded" : "not uploaded";
        SCOPED_TRACE(caption);
        // The old flags are cleared before the hook is armed. After the first round "release" is
        // still true, and arming first could let the second upload through unheld.
        hold->reached = false;
        hold->release = false;
        hold->on = true;
        screen->sendMediaImageMessage(picture.pngData(), picture.pngData(), caption);
        ASSERT_TRUE(driver.runUntil([&] { return hold->reached.load(); }, pf::Millis(60000)));
        // Waits for everything at once: the caption in the newest row, the sending state, no fetch
        // under way, the clock alone, and no overlay. Looking at these one by one could catch
        // different moments.
        EXPECT_TRUE(driver.runUntil(
            [&] {
                auto m = newest();
                return m && m->media()->caption() == caption && m->isSending() && !screen->isFetching() &&
                       marks() == "clock" && !(screen->hud().hud() && screen->hud().hud()->isShown());
            },
            pf::Millis(10000)))
            << "while it uploads: the newest row " << (newest() ? newest()->status() : "none") << " (" << marks()
            << "), the overlay " << (screen->hud().hud() && screen->hud().hud()->isShown() ? "shown" : "hidden");
        // The connection goes while the upload is still held, so the failure strikes a row already
        // shown as sending.
        if (!uploads) server->setOnline(false);
        hold->release = true;
        if (uploads) {
            EXPECT_TRUE(driver.runUntil([&] { return newest() && newest()->isSent() && marks() == "check"; },
                                        pf::Millis(60000)))
                << newest()->status() << " (" << marks() << ")";
            EXPECT_EQ(driver.presentedAlert(), nullptr);
        } else {
            ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
            EXPECT_EQ(alertText(),
                      ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
            ASSERT_TRUE(driver.answerAlert("Ok"));
            // The row keeps its place with no marks at all, just as the bubble geometry gives a
            // failed message no box for them.
            EXPECT_TRUE(driver.runUntil(
                [&] { return newest() && newest()->isStatusFailed() && marks().empty(); }, pf::Millis(10000)))
                << newest()->status() << " (" << marks() << ")";
            // The wait makes sure the app is connected again before the test leaves the loop.
            server->setOnline(true);
            ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(60000)));
        }
        EXPECT_EQ(newest()->media()->caption(), caption) << "the same row, not another one";
    }
}

TEST_F(KitConversationFlow, AShortHistoryAsksForOneOlderPageAndThenStops) {
    auto screen = openWithHistory();
    ASSERT_TRUE(screen);
    // Fewer than 20 shown: an older page was asked for at once; the server had nothing older.
    EXPECT_TRUE(screen->noMorePreviousDBMessagesToLoad());
    auto& list = *screen->collectionView();
    // A pull this far would normally ask for an older page. Here the earlier empty answer has to
    // prevent it, so both checks follow at once, without running the event loop first.
    list.setContentOffset(ui::Point{0, list.contentSize().height + 200});  // far past the oldest message
    EXPECT_FALSE(screen->isFetching()) << "no older page is asked for again";
    // The overlay object may not exist yet, hence the test for null before isShown().
    EXPECT_FALSE(screen->hud().hud() && screen->hud().hud()->isShown());
}

// In a window the member reaches older messages with the wheel: turned on past the oldest message shown, it
// must pull the list far enough for the older page.
TEST_F(KitConversationFlow, TheWheelTurnedPastTheOldestMessageLoadsAnOlderPage) {
    // Sixty of Anna's own notes (none unread): the first load shows the newest of them and a page before.
    for (int i = 0; i < 60; ++i) says(app_testing::kAnnaId, "Anna Rossi", "Note " + std::to_string(i), 120000 - i * 1000);
    ASSERT_TRUE(driver.runUntil([&] { return messages()->getMessagesForConversation(conversationId, 0).size() >= 60; },
                                pf::Millis(60000)));
    settleNetwork();
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->layouts().size() >= 20 && !screen->isFetching(); },
                                pf::Millis(60000)));
    driver.runFor(0.5);  // the first fill's animated scroll ends
    const auto firstShown = screen->getAllMessagesShown();
    // With all 60 shown there would be no older page left and the wheel could prove nothing.
    ASSERT_LT(firstShown.size(), 60u);
    // The list is newest first, so the last entry is the oldest one shown.
    auto oldest = [&] { return screen->getAllMessagesShown().back()->details()->timestamp_creation().get<std::int64_t>(); };
    const std::int64_t oldestBefore = oldest();

    auto& list = *screen->collectionView();
    // Two wheel notches up, delivered as a window delivers them: to the widget under the pointer (a bubble)
    // and, while nobody takes them, to its parents in turn (Qt passes on only the window's own events).
    const QPoint centre = list.widget()->rect().center();
    // Without a child widget at this point the loop below would have nothing to start from and the
    // wheel would never be sent.
    ASSERT_TRUE(list.widget()->childAt(centre)) << "no message under the pointer";
    // Goes up from the innermost widget, with the position worked out again for each one, until a
    // widget accepts the event. It also stops at the window and at widgets that do not pass mouse
    // events on. The 240 is two notches of 120, in Qt's eighths of a degree.
    auto wheelUp = [&] {
        for (QWidget* w = list.widget()->childAt(centre); w; w = w->parentWidget()) {
            QPointF at = w->mapFromGlobal(list.widget()->mapToGlobal(QPointF(centre)));
            QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);  // accepted until a handler ignores it
            if (QApplication::sendEvent(w, &wheel) && wheel.isAccepted()) break;
            if (w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation)) break;
        }
    };
    // One turn moves the list only a little, so it is repeated until the number of messages
    // changes. The 200 turns bound the loop if the wheel has no effect; the comparison after it
    // then fails.
    for (int turn = 0; turn < 200 && screen->getAllMessagesShown().size() == firstShown.size(); ++turn) {
        wheelUp();
        driver.runFor(0.01);
    }
    ASSERT_TRUE(driver.runUntil([&] { return !screen->isFetching(); }, pf::Millis(60000)));
    EXPECT_GT(screen->getAllMessagesShown().size(), firstShown.size()) << "the wheel never asked for an older page";
    // More messages alone could be new arrivals, so the test also asks that the oldest one is now
    // older than before.
    EXPECT_LT(oldest(), oldestBefore);
    driver.runFor(0.5);  // the wheel rests: the list springs back inside its content
    EXPECT_LE(list.contentOffset().y, list.maxOffsetY());
}

TEST_F(KitConversationFlow, ATextSizeChangeKeepsTheMessageAtTheEdgeInPlace) {
    auto screen = openWithHistory();
    ASSERT_TRUE(screen);
    auto& list = *screen->collectionView();
    list.setContentOffset(ui::Point{0, 100});
    driver.settle();
    auto [anchor, fraction] = anchorOf(*screen);
    ASSERT_GE(anchor, 0);
    // Read before the size changes, since the layouts are measured again afterwards.
    double before = screen->layouts()[std::size_t(anchor)]->height();
    // The text size category is a setting of the whole process; the destructor puts Large back
    // even when an ASSERT ends the test early.
    struct Restore {
        ~Restore() { ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::Large); }
    } restore;
    ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::ExtraExtraExtraLarge);
    driver.settle();
    auto f = list.layoutAttributesForItemAtIndexPath(ui::IndexPath{0, anchor})->frame;
    EXPECT_GT(f.height(), before) << "measured again at the larger size";
    double line = list.contentOffset().y + list.contentInset().top;
    // The same rule as after a resize: the share of the item beyond the line stays, while its
    // height has grown.
    EXPECT_NEAR(f.y() - line, std::floor(fraction * f.height()), 1.0);
}

TEST_F(KitConversationFlow, OnlyShownMessagesAreReadAndABurstAllAppears) {
    // The video is the older of the two, so reading "up to the newest shown message" would wrongly
    // mark it as read. That is what the two status checks tell apart.
    brunoSays("A video of the case", 20000, "VIDEO");
    brunoSays("Did you see the video?", 10000);
    ASSERT_TRUE(driver.runUntil([&] { return messages()->getMessagesForConversation(conversationId, 0).size() >= 2; },
                                pf::Millis(60000)));
    settleNetwork();
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return shows(*screen, "Did you see the video?") && !screen->isFetching(); },
                                pf::Millis(60000)));
    EXPECT_FALSE(shows(*screen, "A video of the case")) << "videos have no cell here";
    settleNetwork();
    // The ids end in the ages given above: 10000 is the text, 20000 the video.
    EXPECT_EQ(messages()->getMessageById("-KitFlowBruno10000")->status(), "READ");
    EXPECT_EQ(messages()->getMessageById("-KitFlowBruno20000")->status(), "RECEIVED") << "not shown, so not read";

    // Five messages in a row while the screen is open: every one appears, newest at the bottom.
    for (int i = 5; i >= 1; --i) brunoSays("Burst " + std::to_string(6 - i), i);
    ASSERT_TRUE(driver.runUntil([&] {
        for (int i = 1; i <= 5; ++i)
            if (!shows(*screen, "Burst " + std::to_string(i))) return false;
        return true;
    }, pf::Millis(60000))) << describe(screen->getAllMessagesShown());
    EXPECT_EQ(newestText(*screen), "Burst 5");
}

TEST_F(KitConversationFlow, AReusedPictureCellShowsNoOldPictureAndDropsLateOnes) {
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->isLoaded() && !screen->isFetching(); }, pf::Millis(60000)));
    // Builds a picture message by hand, without store or server, with just the fields the layout
    // needs. It takes the app's record services explicitly because no manager created it.
    auto picture = [&](const std::string& id) {
        auto m = std::make_shared<MyHV_Message>();
        m->details()->setMessageId(id);
        m->details()->setMessage_type("MEDIA");
        m->details()->setConversation_type("1_V_1");
        m->details()->setSenderId(app_testing::kBrunoId);
        m->media()->setFile_type("IMAGE");
        m->media()->setThumbnail_width(0);  // no size stored: the square box, no NaN frame
        m->setRecordServices(MyPendrake::recordServices());
        return std::make_shared<chat_kit::TGMediaImageMessageCellLayout>(m, 375, screen);
    };
    // Encoded and read back, so the cell gets a picture from bytes, as it would from a download.
    auto pic = ui::Image::fromBytes(ui::Image::filled(ui::Size{20, 10}, ui::Color::redColor()).pngData());
    ASSERT_TRUE(pic);

    auto cell = std::make_shared<chat_kit::TGMediaImageMessageCell>();
    auto first = picture("-KitPicA");
    EXPECT_EQ(first->thumbnailImageViewFrame.size, (ui::Size{200, 200}));
    cell->setLayout(first);
    cell->applyThumbnail("-KitPicA", pic);
    EXPECT_TRUE(cell->thumbnailImageView().image());

    cell->prepareForReuse();
    EXPECT_FALSE(cell->thumbnailImageView().image()) << "a reused cell starts without a picture";
    // The cell now belongs to the second message while the first one's picture is still on its
    // way, as happens when a list scrolls quickly.
    cell->setLayout(picture("-KitPicB"));
    // The id passed with the picture is compared with the message the cell shows now. Without that
    // check the first picture would appear in the second bubble.
    cell->applyThumbnail("-KitPicA", pic);
    EXPECT_FALSE(cell->thumbnailImageView().image()) << "the first message's late picture is dropped";
    cell->applyThumbnail("-KitPicB", pic);
    EXPECT_TRUE(cell->thumbnailImageView().image());
}

TEST_F(KitConversationFlow, TextLinksAreOnlyWebMailAndPhoneAddresses) {
    // A layout built with no screen behind it; the attributed text comes from the message alone.
    auto layoutOf = [&](const std::string& text) {
        auto m = std::make_shared<MyHV_Message>();
        m->details()->setMessageId("-KitLink");
        m->details()->setMessage_type("TEXT");
        m->details()->setConversation_type("1_V_1");
        m->details()->setSenderId(app_testing::kBrunoId);
        m->details()->setText(text);
        return chat_kit::TGTextMessageCellLayout(m, 375, {});
    };
    // Bare addresses and the bracket form both become links, with the bracket form giving the
    // address and not its label. The last two show that the scheme decides: script and file
    // addresses give no link at all.
    struct {
        const char* text;
        std::vector<std::string> links;
    } cases[] = {
        {"see https://pendrake.example/a and mailto:team@pendrake.example", {"https://pendrake.example/a", "mailto:team@pendrake.example"}},
        {"[the case](https://pendrake.example/c)", {"https://pendrake.example/c"}},
        {"[click](javascript:alert(1))", {}},
        {"[open](file:///etc/passwd)", {}},
    };
    for (const auto& c : cases) {
        auto layout = layoutOf(c.text);
        std::vector<std::string> links;
        for (const auto& [range, url] : layout.attributedText().links()) links.push_back(url);
        EXPECT_EQ(links, c.links) << c.text;
    }
    auto start = layoutOf("start");
    // "start" is marked as a command that carries its own name, but "started" is not, so matching
    // the beginning of a word is not enough.
    ASSERT_EQ(start.attributedText().highlights().size(), 1u);
    EXPECT_EQ(start.attributedText().highlights()[0].userInfo, (pf::Json{{"command", "start"}}));
    EXPECT_TRUE(layoutOf("started").attributedText().highlights().empty());
}

// A group's header names its members who are in it now: not one who left, declined or is only invited.
TEST_F(KitConversationFlow, AGroupsHeaderNamesItsActiveMembers) {
    // Written straight to the local store, with one member in each of three states. The exact
    // comparison below fails if the name of a member who left or is only invited joins Anna's.
    MyPendrake::dbManager()->conversationsDBManager()->insertUpdateConversation(
        "cMixed", {{"details",
                    {{"conversationId", "cMixed"},
                     {"conversation_type", "PRIVATE_GROUP"},
                     {"creatorId", app_testing::kAnnaId},
                     {"name", "Turni"}}},
                   {"users",
                    {{app_testing::kAnnaId, {{"userId", app_testing::kAnnaId}, {"status", "ACTIVE"}}},
                     {app_testing::kBrunoId, {{"userId", app_testing::kBrunoId}, {"status", "LEFT"}}},
                     {app_testing::kCarlaId, {{"userId", app_testing::kCarlaId}, {"status", "PENDING"}}}}}});
    // openScreen() reads this field, so from here on it opens the group and not the conversation
    // with Bruno made by SetUp().
    conversationId = "cMixed";
    auto screen = openScreen();
    ASSERT_TRUE(driver.runUntil([&] { return screen->titleUp().text() == "Turni"; }, pf::Millis(60000)));
    EXPECT_TRUE(driver.runUntil([&] { return screen->titleDetails().text() == "Anna Rossi"; }, pf::Millis(60000)))
        << screen->titleDetails().text();
}

// The other member's picture, in the header and in a message's sender view, is decoded on a worker at the
// size shown, never on the main thread (a member chooses how large her picture is).
TEST_F(KitConversationFlow, TheMembersPictureIsDecodedOffTheMainThread) {
    // One flat colour over the whole picture, so scaling it down leaves the centre pixel unchanged
    // and shows() can recognise it at any size.
    const ui::Color blue = ui::Color::rgb(0x2060C0);
    auto& storage = server->services().storage();
    // 2400 x 1800 is far larger than the 37-point view, which makes a full decode easy to tell
    // from one at the size shown.
    auto meta =
        storage.putObject(storage.defaultBucket(), std::string("users/") + app_testing::kBrunoId + "/thumbnail.png",
                          ui::Image::filled(ui::Size{2400, 1800}, blue).pngData(), "image/png");
    ASSERT_TRUE(meta);
    serverSet(std::string("demo/users/") + app_testing::kBrunoId + "/public/details/thumbnail_url",
              server->services().downloadUrl(*meta));
    settleNetwork();
    brunoSays("With my picture", 1000);
    std::shared_ptr<MyHV_Message> his;
    // The message object itself is kept, because the sender view is given a message and finds the
    // picture through it.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            for (const auto& message : messages()->getMessagesForConversation(conversationId, 0))
                if (message->details()->text() == "With my picture") his = message;
            return his != nullptr;
        },
        pf::Millis(60000)));
    auto shows = [&](const ui::ImageView& view) {
        const auto& image = view.image();
        return image && image->pixelAt(int(image->size().width / 2), int(image->size().height / 2)) == blue;
    };
    // A running count. It is taken after the test's own picture work and just before the views are
    // made, so a rise can only come from decoding during the loads.
    const auto onMain = ui::Image::decodesOnMainThread();
    auto screen = openScreen();
    auto sender = std::make_shared<chat_kit::TGSenderImageView>(ui::Rect(0, 0, 37, 37));
    sender->updateMessage(his);
    for (ui::ImageView* view : {&screen->headerIcon(), &sender->imageView()}) {
        SCOPED_TRACE(view == &screen->headerIcon() ? "header" : "sender");
        ASSERT_TRUE(driver.runUntil([&] { return shows(*view); }, pf::Millis(30000)));
        // The width shows how the picture was decoded: scaling a full-size image only when
        // painting would leave 2400 here.
        EXPECT_LT(view->image()->size().width, 2400) << "decoded whole, not at the size shown";
    }
    EXPECT_EQ(ui::Image::decodesOnMainThread(), onMain) << "decoded on the main thread";
}

// A member who leaves while the screen's layouts are still being made: the layout work holds the screen
// last, and the screen (its views, the spinning indicator's Qt timer) still goes on the main thread.
TEST_F(KitConversationFlow, AScreenLeftWhileItsLayoutsAreMadeGoesOnTheMainThread) {
    brunoSays("Still there?", 1000);
    ASSERT_TRUE(driver.runUntil([&] { return !messages()->getMessagesForConversation(conversationId, 0).empty(); },
                                pf::Millis(60000)));
    settleNetwork();
    auto probe = std::make_shared<HeldLayoutScreen::Probe>();
    // An owner of nothing, used for its deleter, which a shared_ptr runs even for a null pointer.
    // If an ASSERT ends the test early, it still lets the waiting worker go; otherwise that thread
    // would stay blocked.
    std::shared_ptr<void> letGoAtTheEnd(nullptr, [probe](void*) { probe->release(); });
    {
        // The inner scope drops the test's own reference. After it the screen is held by the
        // window and by the layout work only.
        auto screen = std::make_shared<HeldLayoutScreen>(conversationId, probe);
        show(screen);
        ASSERT_TRUE(driver.runUntil([&] { return probe->isHeld(); }, pf::Millis(60000)));
    }
    // Another controller takes the window, so the worker's reference is the last one left.
    show(std::make_shared<ui::ViewController>());
    EXPECT_EQ(probe->goneOn, 0) << "the layout work still holds the screen";
    probe->release();
    // The deletion may be passed on to the main thread, so the event loop has to keep running
    // until the flag changes.
    ASSERT_TRUE(driver.runUntil([&] { return probe->goneOn != 0; }, pf::Millis(60000)));
    EXPECT_EQ(probe->goneOn, 1) << "the screen went on a worker thread";
}

// Recipients updates posted on other threads while the member leaves: their handlers read the store off
// the main thread, and the screen still goes on the main thread.
TEST_F(KitConversationFlow, AScreenLeftWhileRecipientsUpdatesArePostedGoesOnTheMainThread) {
    brunoSays("Anyone?", 1000);
    ASSERT_TRUE(driver.runUntil([&] { return !messages()->getMessagesForConversation(conversationId, 0).empty(); },
                                pf::Millis(60000)));
    settleNetwork();
    auto stored = messages()->getMessagesForConversation(conversationId, 0);
    const std::string messageId = stored.front()->details()->messageId().get<std::string>();
    // Both ids are given so that the handler recognises its own conversation and goes on to read
    // the message from the store.
    const pf::Json info{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, messageId},
                        {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}};
    auto center = MyPendrake::notificationCenter();
    // The fault looked for depends on timing, so the short race is run twelve times, with a new
    // screen and a new flag in each round.
    for (int round = 0; round < 12; ++round) {
        auto goneOn = std::make_shared<std::atomic<int>>(0);
        // No reference is kept here, so apart from the window only work started by the screen or
        // its handlers can hold it.
        show(std::make_shared<ProbedScreen>(conversationId, goneOn));
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        // Two threads post without a pause, which makes it likely that a handler is holding the
        // screen at the moment the window lets it go.
        for (int i = 0; i < 2; ++i)
            posters.emplace_back([&] {
                while (!stop) center->post(MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS, nullptr, info);
            });
        driver.runFor(0.05);
        show(std::make_shared<ui::ViewController>());  // the window lets the screen go
        // The posters stop only after the screen was replaced, or there would be no race. They use
        // this round's locals by reference, so they must be joined before the round ends, and
        // before an ASSERT can leave it.
        stop = true;
        for (auto& poster : posters) poster.join();
        ASSERT_TRUE(driver.runUntil([&] { return *goneOn != 0; }, pf::Millis(60000))) << round;
        ASSERT_EQ(*goneOn, 1) << "round " << round << ": the screen went on a posting thread";
    }
}

TEST_F(KitConversationFlow, TheHeaderNamesTheOtherMemberAndKeepsTheOfflineState) {
    auto screen = openScreen();
    EXPECT_EQ(screen->conversationId(), conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return screen->isLoaded() && !screen->isFetching(); }, pf::Millis(60000)));
    // The name is the member's public one, read from the server: as slow as the machine is loaded.
    ASSERT_TRUE(driver.runUntil([&] { return screen->titleUp().text() == "Bruno Bianchi"; }, pf::Millis(30000)));
    EXPECT_NE(screen->titleDetails().text().find("Last seen"), std::string::npos);
    // A long name or member list is cut short before the header's settings and call buttons, not drawn under them.
    const ui::View* buttons = driver.find("headerButtonSettings");
    ASSERT_TRUE(buttons);
    for (ui::Label* title : {&screen->titleUp(), &screen->titleDetails(), &screen->titleCentered()})
        EXPECT_LE(title->frame().maxX(), buttons->frame().x()) << title->accessibilityIdentifier();

    // Offline, the header says so, and a late answer does not take it back.
    server->setOnline(false);
    ASSERT_TRUE(driver.runUntil([] { return !MyPendrake::networkManager()->isConnected(); }, pf::Millis(30000)));
    EXPECT_TRUE(driver.runUntil([&] { return screen->titleDetails().text() == "Not connected"; }, pf::Millis(30000)));
    // Sets the header up again while offline, which could bring back the name's details or the
    // last-seen text. The short run that follows gives a late answer time to arrive and do damage.
    screen->setupNavigationItems();
    settleNetwork();
    driver.runFor(0.2);
    EXPECT_EQ(screen->titleDetails().text(), "Not connected");
    server->setOnline(true);
}

// The back end's answers held from the moment the member's invitation of Bruno goes out: the new
// conversation is answered, and stored, with Anna alone until the test lets the answers through.
class InvitationHeldDatabase : public testing_support::HoldingDatabase {
public:
    using HoldingDatabase::HoldingDatabase;
    void send(cloud::DatabaseRequest request) override {
        // Looks at writes only until the invitation is found; after that requests pass through
        // untouched.
        if (request.kind == cloud::DatabaseRequest::Kind::Write && !invitationSent) {
            if (auto id = invitationOfBruno(request)) {
                // The hold is set before the request is passed on, so its answer cannot slip
                // through in between. Data and write results are held; other kinds of server
                // message still go through.
                hold([](const cloud::DatabaseServerMessage& m) {
                    return m.kind == cloud::DatabaseServerMessage::Kind::Data ||
                           m.kind == cloud::DatabaseServerMessage::Kind::WriteResult;
                });
                // A plain string, written before the atomic flag. A thread that sees the flag as
                // true therefore also sees the whole id, so the test must read the flag first.
                conversationId = *id;
                invitationSent = true;  // set last: the test reads the id once this is seen
            }
        }
        HoldingDatabase::send(std::move(request));
    }
    std::atomic<bool> invitationSent{false};
    std::string conversationId;

private:
    // The conversation Bruno's invitation is for, when the write is his invitation (with his entry there).
    static std::optional<std::string> invitationOfBruno(const cloud::DatabaseRequest& request) {
        auto has = [](const std::vector<std::string>& keys, const std::string& key) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        bool invitation = false;
        std::optional<std::string> conversation;
        for (const auto& [path, value] : request.ops) {
            const auto& keys = path.keys();
            if (!has(keys, app_testing::kBrunoId)) continue;
            if (has(keys, "invitations")) invitation = true;
            auto at = std::find(keys.begin(), keys.end(), "conversations");
            // The second test guards against a path that ends at "conversations", where there is
            // no next key to read.
            if (at != keys.end() && at + 1 != keys.end()) conversation = *(at + 1);
        }
        return invitation ? conversation : std::nullopt;
    }
};

class InvitationHeldLink : public MyHV_BackendLink {
public:
    std::shared_ptr<backend::Backend> open(const std::string&, bool) override { return nullptr; }
    // Only the database goes through the holding wrapper; sign-in, storage and messaging talk to
    // the back end directly. The wrapper is kept in a field so that the test can reach it to read
    // the id and release the answers.
    MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
        database = std::make_shared<InvitationHeldDatabase>(backend::inProcessDatabase(server));
        return {database, backend::inProcessAuth(server), backend::inProcessStorage(server),
                backend::inProcessMessaging(server)};
    }
    std::shared_ptr<InvitationHeldDatabase> database;
};

class KitNewConversation : public KitConversationFlow {
protected:
    // Calls the member fixture's set-up and skips that of KitConversationFlow, which would open
    // the conversation with Bruno and wait for it to be answered. The test needs it to be new and
    // still unanswered.
    void SetUp() override {
        // Has to be set before the base set-up, so that the app starts on the wrapped database.
        backendLink = link;
        MemberFixture::SetUp();
        signIn();
        ASSERT_FALSE(HasFatalFailure());
        // The held invitation is not told failed while the test holds it.
        MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::minutes(5));
    }
    std::shared_ptr<InvitationHeldLink> link = std::make_shared<InvitationHeldLink>();
};

// A new one-to-one shown before its invitation is answered (from the chats list, say): the stored
// conversation holds the member alone, and the header names the other member once he is stored, not only
// when the screen first reads it.
TEST_F(KitNewConversation, TheHeaderNamesTheOtherMemberStoredAfterTheScreenOpened) {
    auto conversations =
        std::dynamic_pointer_cast<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
    // Shared and captured by value, because the answer may come at a moment when this function has
    // already ended at an ASSERT.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    conversations->createOrOpenConversationWithUserId(app_testing::kBrunoId,
                                                      [answered](auto, pf::OptError) { *answered = true; });
    // After this wait the answers are held and the id is complete, so it can be read on the next
    // line.
    ASSERT_TRUE(driver.runUntil([&] { return link->database->invitationSent.load(); }, pf::Millis(30000)));
    conversationId = link->database->conversationId;
    EXPECT_FALSE(answered->load()) << "the new conversation is answered once its invitation is";
    auto db = MyPendrake::dbManager();
    auto table = db ? db->conversationsDBManager() : nullptr;
    // Reads the local store directly to confirm the starting point: the conversation is there,
    // with one user. With Bruno already stored, the header could name him at its first read and
    // the test would prove nothing.
    auto stored = table ? table->getConversationById(conversationId) : nullptr;
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->users()->snapshot().size(), 1u) << "the window this test needs did not open";

    auto screen = openScreen();
    // Waits for the load alone, not for the end of fetching as other tests do, since answers from
    // the server are being held.
    ASSERT_TRUE(driver.runUntil([&] { return screen->isLoaded(); }, pf::Millis(30000)));
    driver.settle();
    // The name must still be missing here; otherwise the wait after the release would succeed
    // without any update of the header.
    EXPECT_NE(screen->titleUp().text(), "Bruno Bianchi");

    // Lets the held answers through. Bruno's entry is stored from them, and the open screen has to
    // pick it up without being opened again.
    link->database->release();
    EXPECT_TRUE(driver.runUntil([&] { return screen->titleUp().text() == "Bruno Bianchi"; }, pf::Millis(30000)))
        << "the header says \"" << screen->titleUp().text() << "\"";
    EXPECT_TRUE(driver.runUntil([&] { return answered->load(); }, pf::Millis(30000)));
    settleNetwork();
}

}  // namespace
