// The conversation screen on stored messages: the first page and pulling older pages, a picture row,
// the keyboard and the growing panel, newer-message fetches that are coalesced rather than dropped, and
// the errors the member is told about.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "people_ui/MyContactProfileViewController.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "content_ui/MyLiveStreamingViewController.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "platform/media/crop_view_controller.h"
#include "backend/inprocess_transport.h"
#include "conversation_fixture.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Utils.h"
#include "platform/media/pickers.h"
#include "platform/http/media_origins.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Media_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "held_answers_link.h"
#include "support/test_support.h"
#include "support/wrapped_transports.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using chat_testing::kAnnaId;

using app_testing::FilePicker;
using chat_testing::kBrunoId;

class ConversationScreen : public chat_testing::ConversationFixture {
protected:
    void SetUp() override {
        ConversationFixture::SetUp();
        signIn();
        ASSERT_NO_FATAL_FAILURE(startConversationWithBruno());
    }
    // "cGroup", a private group "Reparto" of Anna (its creator) and Bruno.
    void storeGroupOfAnnaAndBruno() {
        MyPendrake::dbManager()->conversationsDBManager()->insertUpdateConversation(
            "cGroup", {{"details",
                        {{"conversationId", "cGroup"},
                         {"conversation_type", "PRIVATE_GROUP"},
                         {"creatorId", kAnnaId},
                         {"name", "Reparto"}}},
                       {"users",
                        {{kAnnaId, {{"userId", kAnnaId}, {"status", "ACTIVE"}}},
                         {kBrunoId, {{"userId", kBrunoId}, {"status", "ACTIVE"}}}}}});
    }
    // `count` messages from Bruno, one a second, numbered from `first`.
    void storeTexts(int first, int count) {
        for (int i = first; i < first + count; ++i)
            storeMessage(conversationId, "m" + std::to_string(1000 + i), base + i * 1000,
                         "message " + std::to_string(i));
    }
    // A text of Bruno's as the server holds it.
    pf::Json serverText(const std::string& id, std::int64_t created, const std::string& text) {
        return {{"details",
                 {{"messageId", id},
                  {"conversationId", conversationId},
                  {"conversation_type", "1_V_1"},
                  {"message_type", "TEXT"},
                  {"senderId", kBrunoId},
                  {"sender_fullname", "Bruno Bianchi"},
                  {"timestamp_creation", created},
                  {"text", text}}}};
    }
    // Whether a row holding the text shows (at least partly) in the table's frame.
    static bool textInView(MyConversationChatViewController& chat, const std::string& text) {
        auto& table = chat.tableView();
        for (auto* cell : table.visibleCells())
            if (cell->accessibilityLabel().find(text) != std::string::npos &&
                cell->frame().maxY() > table.contentOffset().y &&
                cell->frame().y() < table.contentOffset().y + table.frame().height())
                return true;
        return false;
    }
    // Scrolls the newest row to the bottom edge, as a member reading the newest.
    void scrollToNewest(MyConversationChatViewController& chat) {
        chat.tableView().scrollToRowAtIndexPath(ui::IndexPath{0, int(chat.getAllMessagesShown().size()) - 1},
                                                ui::ScrollPosition::Bottom, false);
        driver.settle();
    }
    std::set<std::string> shownIds(const MyConversationChatViewController& chat) {
        std::set<std::string> ids;
        for (const auto& m : chat.getAllMessagesShown()) ids.insert(MyConversationMessageList::idOf(*m));
        return ids;
    }
    bool pull(MyConversationChatViewController& chat) {
        driver.pullToRefresh(chat.tableView());
        return driver.runUntil([&] { return !chat.isFetchingPrevious(); }, pf::Millis(15000));
    }

    // Writes an 800 x 600 picture the library picker hands over, for pickAndConfirmPicture.
    void offerPicture() {
        const std::string path = dir.path() + "/ecografia.png";
        auto bytes = ui::Image::filled(ui::Size{800, 600}, ui::Color::rgb(0x3C9D62)).pngData();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        media::Pickers::setProvider(std::make_shared<FilePicker>(path));
    }
    // The attach menu's picture choice: the media picker opens the library by itself, crops, and sends on confirm.
    void pickAndConfirmPicture() {
        ASSERT_TRUE(driver.tap("attachButton"));
        ASSERT_TRUE(waitForAlert());
        ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocChat_Input_Image")));
        // The picker opens the library by itself at once: on a busy machine its crop screen may cover it
        // before it was ever seen on top, so wait for the crop screen the picker presents.
        MyMediaPickerViewController* picker = nullptr;
        media::CropViewController* crop = nullptr;
        ASSERT_TRUE(driver.runUntil(
            [&] {
                picker = dynamic_cast<MyMediaPickerViewController*>(nav->topViewController());
                crop = picker ? dynamic_cast<media::CropViewController*>(picker->presentedViewController()) : nullptr;
                return crop && crop->isAppeared();
            },
            pf::Millis(10000)))
            << driver.describeScreenStack();
        crop->done();
        ASSERT_TRUE(driver.runUntil([&] { return picker->dataChanged() && !picker->isPreparing(); }));
        ASSERT_TRUE(driver.runUntil([&] { return picker->presentedViewController() == nullptr; }));
        ASSERT_TRUE(driver.tap("confirmButton"));
        ASSERT_TRUE(waitForTop<MyConversationChatViewController>()) << driver.describeScreenStack();
    }
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        ConversationFixture::TearDown();
    }
};

TEST_F(ConversationScreen, OpensOnTheNewestPageAndPullingAddsOlderPages) {
    storeTexts(0, 59);
    // The newest: a stored 400 x 300 picture whose bytes and thumbnail are not on the device.
    storeMessage(conversationId, "m2000", base + 100'000, "", kBrunoId, MyHV_Message::kStatusRead,
                 {{"file_type", "IMAGE"},
                  {"file_size", "245 KB"},
                  {"caption", "Radiografia"},
                  {"thumbnail_width", 400},
                  {"thumbnail_height", 300}});
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_EQ(chat->getAllMessagesShown().size(), 25u) << "the newest page, not the history";
    EXPECT_EQ(MyConversationMessageList::idOf(*chat->getAllMessagesShown().back()), "m2000");

    const std::size_t last = chat->getAllMessagesShown().size() - 1;
    auto* picture = cellAt<MyMessage_MediaImage_In_NoSender_TableViewCell>(*chat, last);
    ASSERT_TRUE(picture) << "the newest row is on screen";
    EXPECT_DOUBLE_EQ(picture->thumbnail().frame().width(), 200);
    EXPECT_DOUBLE_EQ(picture->thumbnail().frame().height(), 150);
    EXPECT_FALSE(picture->downloadInfo().isHidden());
    EXPECT_EQ(picture->downloadInfo().text(), "  245 KB  ");
    EXPECT_FALSE(picture->downloadIcon().isHidden());
    EXPECT_EQ(picture->textView().text(), "Radiografia");
    ASSERT_TRUE(driver.runUntil([&] { return picture->thumbnailLoading().isHidden(); }, pf::Millis(10000)))
        << "a thumbnail that cannot be fetched stops the spinner";
    EXPECT_FALSE(picture->thumbnail().isHidden()) << "and shows the empty picture";

    // A tap on the picture (not on the row under it) asks for its bytes; they cannot be fetched either:
    // the member is told, no viewer opens.
    ASSERT_TRUE(driver.tap(picture->thumbnail()));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));

    ASSERT_TRUE(pull(*chat));
    EXPECT_EQ(chat->getAllMessagesShown().size(), 50u) << "a pull adds 25 older messages";
    ASSERT_TRUE(pull(*chat));
    const auto& rows = chat->getAllMessagesShown();
    EXPECT_EQ(rows.size(), 62u) << "60 messages and the conversation's two system messages";
    EXPECT_EQ(shownIds(*chat).size(), rows.size()) << "no message shown twice";
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(MyConversationMessageList::creationOf(*rows[i - 1]), MyConversationMessageList::creationOf(*rows[i]));
    EXPECT_FALSE(chat->isHistoryExhausted());
    ASSERT_TRUE(pull(*chat));
    settleNetwork();
    driver.runUntil([&] { return chat->isHistoryExhausted(); }, pf::Millis(10000));
    EXPECT_TRUE(chat->isHistoryExhausted()) << "the database had nothing older";
    EXPECT_EQ(chat->getAllMessagesShown().size(), 62u);
}

// A stretch of the conversation not read yet (the list's window passed over a burst; here kept in the store
// from an earlier session, the list's listen stopped): pulling reads it from the server a page at a time,
// newest first, and the rows shown stay in order, each once, with nothing missing between its pages and the
// history stored below it.
TEST_F(ConversationScreen, PullingReadsAStretchNotYetReadInOrderWithoutGapsOrRepeats) {
    auto manager = std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    ASSERT_TRUE(manager);
    manager->stopSynchMessagesForConversation(conversationId);
    settleNetwork();
    const std::string path = "demo/conversations/" + conversationId + "/messages/";
    auto idOf = [](int i) { return "m" + std::to_string(1000 + i); };
    for (int i = 0; i < 160; ++i)
        server->database().setValue(*backend::db::Path::parse(path + idOf(i)),
                                    serverText(idOf(i), base + i * 1000, "message " + std::to_string(i)));
    server->database().flush();
    // The device holds the 30 oldest and the 30 newest; the 100 between are the stretch.
    storeTexts(0, 30);
    storeTexts(130, 30);
    MyPendrake::dbManager()->messagesDBManager()->insertMessageGap(conversationId, {base + 130'000, idOf(130)},
                                                                   {base + 29'000, idOf(29)});

    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    for (int pulls = 0; pulls < 20 && !chat->isHistoryExhausted(); ++pulls) {
        ASSERT_TRUE(pull(*chat));
        settleNetwork();
    }
    ASSERT_TRUE(chat->isHistoryExhausted());
    const auto& rows = chat->getAllMessagesShown();
    EXPECT_EQ(rows.size(), 162u) << "160 messages and the conversation's two system messages";
    EXPECT_EQ(shownIds(*chat).size(), rows.size()) << "no message shown twice";
    for (int i = 0; i < 160; ++i) EXPECT_TRUE(shownIds(*chat).count(idOf(i))) << idOf(i) << " missing";
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(isCreatedBefore(*rows[i - 1], *rows[i])) << "rows out of order at " << i;
    EXPECT_TRUE(MyPendrake::dbManager()->messagesDBManager()->getMessageGaps(conversationId).empty());
}

// The conversation's record may not name its last message yet, or name one that has not reached the
// device (its summary and its messages come by separate listens): the opening still lands on the newest row.
TEST_F(ConversationScreen, OpensOnTheNewestRowWhateverTheRecordSaysItsLastMessageIs) {
    auto table = MyPendrake::dbManager()->conversationsDBManager();
    for (const char* lastMessage : {"", "not-yet-stored"}) {
        SCOPED_TRACE(lastMessage);
        const std::string id = std::string("cWard") + lastMessage;
        table->insertUpdateConversation(
            id, {{"details", {{"conversationId", id}, {"conversation_type", "PRIVATE_GROUP"}, {"creatorId", kAnnaId}}},
                 {"users",
                  {{kAnnaId, {{"userId", kAnnaId}, {"status", "ACTIVE"}}},
                   {kBrunoId, {{"userId", kBrunoId}, {"status", "ACTIVE"}}}}}});
        if (*lastMessage)
            table->insertUpdateConversationLastMessage(id, {{"messageId", lastMessage}, {"timestamp_creation", base + 99'000}});
        for (int i = 0; i < 40; ++i)
            storeMessage(id, id + std::to_string(1000 + i), base + i * 1000, "turno " + std::to_string(i));
        auto chat = open(id);
        ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
        ASSERT_EQ(chat->getAllMessagesShown().size(), 25u);
        const std::size_t last = chat->getAllMessagesShown().size() - 1;
        EXPECT_EQ(MyConversationMessageList::idOf(*chat->getAllMessagesShown()[last]), id + "1039");
        EXPECT_TRUE(chat->tableView().cellForRowAtIndexPath(ui::IndexPath{0, int(last)})) << "the newest row is on screen";
    }
}

TEST_F(ConversationScreen, OpeningReachesBackToTheFirstUnreadMessageAndReadsIt) {
    storeTexts(0, 30);
    for (int i = 30; i < 70; ++i)
        storeMessage(conversationId, "m" + std::to_string(1000 + i), base + i * 1000, "new " + std::to_string(i),
                     kBrunoId, MyHV_Message::kStatusReceived);
    auto messages = std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    ASSERT_EQ(MyConversationMessageList::idOf(*messages->getFirstUnreadMessageForConversation(conversationId)),
              "m1030");
    auto chat = open(conversationId);
    EXPECT_EQ(chat->getAllMessagesShown().size(), 40u) << "from the first unread message on, not the whole history";
    EXPECT_EQ(MyConversationMessageList::idOf(*chat->getAllMessagesShown().front()), "m1030");
    EXPECT_TRUE(cellAt<MyMessage_Text_In_NoSender_TableViewCell>(*chat, 0)) << "the first unread row is on screen";
    EXPECT_EQ(messages->getFirstUnreadMessageForConversation(conversationId), nullptr) << "all of them are read";
}

TEST_F(ConversationScreen, PagingErrorsNeverEndTheHistory) {
    storeTexts(0, 30);
    auto chat = open(conversationId);
    auto first = chat->getAllMessagesShown().front();
    chat->previousPageAnswered(std::nullopt, pf::Error::generic(0), first);
    EXPECT_FALSE(chat->isHistoryExhausted()) << "a failed page leaves the history open";
    EXPECT_EQ(chat->getAllMessagesShown().size(), 25u);
    ASSERT_TRUE(pull(*chat));
    EXPECT_EQ(chat->getAllMessagesShown().size(), 32u) << "the next pull reads again (with the two system messages)";
    chat->previousPageAnswered(MyConversationChatViewController::Messages{}, std::nullopt, first);
    EXPECT_TRUE(chat->isHistoryExhausted()) << "only an empty answer ends it";
}

TEST_F(ConversationScreen, KeyboardAndGrowingPanelRaiseTheTable) {
    storeTexts(0, 30);
    auto chat = open(conversationId);
    driver.resizeWindow(ui::Size{390, 540});  // a container of 476 points: at most 5 lines
    driver.settle();
    auto& panel = *chat->inputPanel();
    auto& table = chat->tableView();
    const double H = chat->containerAll().bounds().size.height;
    ASSERT_LE(H, 480);
    EXPECT_DOUBLE_EQ(panel.frame().maxY(), H);

    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "uno"));
    driver.raiseKeyboard(200);
    ASSERT_TRUE(driver.runUntil([&] { return chat->keyboardHeight() == 200; }));
    driver.runFor(0.4);
    EXPECT_DOUBLE_EQ(panel.frame().maxY(), H - 200) << "the panel sits on the keyboard";
    EXPECT_DOUBLE_EQ(table.contentInset().bottom, 200);

    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "\ndue\ntre\nquattro\ncinque"));
    driver.runFor(0.4);
    const double five = panel.frame().height();
    EXPECT_GT(five, MyConversationInput::kBaseHeight);
    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "\nsei"));
    driver.runFor(0.4);
    EXPECT_DOUBLE_EQ(panel.frame().height(), five) << "five lines are the most on a short container";
    EXPECT_DOUBLE_EQ(panel.frame().maxY(), H - 200);
    const double extra = five - MyConversationInput::kBaseHeight;
    EXPECT_DOUBLE_EQ(table.contentInset().bottom, 200 + extra);

    // The keyboard moves: the table keeps the panel's growth under its last row.
    driver.raiseKeyboard(250);
    ASSERT_TRUE(driver.runUntil([&] { return chat->keyboardHeight() == 250; }));
    driver.runFor(0.4);
    EXPECT_DOUBLE_EQ(table.contentInset().bottom, 250 + extra);
    EXPECT_DOUBLE_EQ(panel.frame().maxY(), H - 250);
    driver.lowerKeyboard();
    ASSERT_TRUE(driver.runUntil([&] { return chat->keyboardHeight() == 0; }));
    driver.runFor(0.4);
    EXPECT_DOUBLE_EQ(table.contentInset().bottom, extra);
    EXPECT_DOUBLE_EQ(panel.frame().maxY(), H);
}

TEST_F(ConversationScreen, NewerMessagesAreFetchedAgainNotDropped) {
    storeTexts(0, 3);
    auto chat = open(conversationId);
    ASSERT_EQ(chat->getAllMessagesShown().size(), 5u);

    storeTexts(3, 1);
    chat->fetchNextMessages(-1);
    ASSERT_TRUE(chat->isFetchingNext());
    storeTexts(4, 1);
    chat->fetchNextMessages(-1);  // as an event arriving while the first fetch still counts as running
    ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext(); }));
    EXPECT_TRUE(shownIds(*chat).count("m1004")) << "the second event's message is fetched after the first";
    EXPECT_EQ(chat->getAllMessagesShown().size(), 7u);

    // Covered by another screen, the conversation hears nothing; it catches up when it shows again.
    nav->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    storeTexts(5, 1);
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
                                           {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId},
                                            {MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, "m1005"}});
    driver.settle();
    EXPECT_FALSE(shownIds(*chat).count("m1005"));
    nav->popViewControllerAnimated(false);
    ASSERT_TRUE(driver.runUntil([&] { return shownIds(*chat).count("m1005") == 1; }));
    EXPECT_EQ(chat->getAllMessagesShown().size(), 8u);
}

// Back from a covering screen, the conversation takes what it was told meanwhile, a shown row stored again
// and a new message, and reads nothing else again: it read every shown row again,
// and with texts of a megabyte shown that held the store for seconds, the window waiting on it.
TEST_F(ConversationScreen, BackFromACoveringScreenOnlyWhatItWasToldIsReadAgain) {
    storeTexts(0, 5);
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto shownText = [&](const std::string& id) {
        for (const auto& m : chat->getAllMessagesShown())
            if (MyConversationMessageList::idOf(*m) == id) return MyHV_Json::text(m->details()->text());
        return std::string("<not shown>");
    };
    auto tell = [&](const std::string& id) {
        MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
                                               {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId},
                                                {MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, id}});
    };
    const std::size_t rows = chat->getAllMessagesShown().size();
    nav->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    storeMessage(conversationId, "m1001", base + 1000, "told while covered");
    tell("m1001");
    storeMessage(conversationId, "m1002", base + 2000, "never told");
    storeMessage(conversationId, "m1005", base + 5000, "new while covered");
    tell("m1005");
    driver.settle();
    EXPECT_EQ(shownText("m1001"), "message 1") << "covered, it waits";
    nav->popViewControllerAnimated(false);
    ASSERT_TRUE(driver.runUntil([&] { return shownText("m1005") != "<not shown>" && !chat->isFetchingNext(); }));
    EXPECT_EQ(shownText("m1001"), "told while covered");
    EXPECT_EQ(shownText("m1002"), "message 2") << "a shown row nothing named is not read again";
    EXPECT_EQ(chat->getAllMessagesShown().size(), rows + 1);
}

// A pull answered while a newer-messages read is still out ends only the pull: the read still counts as
// running, and an event meanwhile waits for it (the pull's end took both fetches for done, and the read
// queued after it ran beside the first, whose end then told the chain idle with the second still out).
// Opening reads its rows off the main thread: a page of long texts is megabytes to parse (a group of 1 MB
// texts stalled the window 266-449 ms each time it was opened), with the first unread first.
TEST_F(ConversationScreen, OpeningReadsItsRowsOffTheMainThread) {
    storeTexts(0, 30);
    testing_support::LogCapture log;
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return shownIds(*chat).count("m1029") == 1; }, pf::Millis(15000)));
    for (const char* read : {"MyHV_Messages_DBManager:getPreviousMessagesForConversation",
                             "MyHV_Messages_DBManager:getNextMessagesForConversation",
                             "MyHV_Messages_DBManager:getFirstUnreadMessageForConversation"}) {
        EXPECT_EQ(log.callsOf(read, true), 0) << read;
    }
    EXPECT_GT(log.callsOf("MyHV_Messages_DBManager:getPreviousMessagesForConversation", false), 0);
}

// A shown row stored again (its receipts, its sent mark) is read again off the main thread: a text of a
// megabyte cost the main thread a parse at each of its receipts.
TEST_F(ConversationScreen, AShownRowStoredAgainIsReadOffTheMainThread) {
    storeTexts(0, 5);
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return shownIds(*chat).count("m1004") == 1; }, pf::Millis(15000)));
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    storeMessage(conversationId, "m1004", base + 4000, "message 4, stored again");
    testing_support::LogCapture log;
    for (const char* event : {MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS})
        MyPendrake::notificationCenter()->post(event, nullptr,
                                               {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId},
                                                {MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, "m1004"}});
    ASSERT_TRUE(driver.runUntil([&] { return textInView(*chat, "message 4, stored again"); }));
    EXPECT_EQ(log.callsOf("MyHV_Messages_DBManager:getMessageById", true), 0);
    EXPECT_GT(log.callsOf("MyHV_Messages_DBManager:getMessageById", false), 0);
}

TEST_F(ConversationScreen, APullAnsweredWhileNewerMessagesAreReadEndsOnlyThePull) {
    storeTexts(0, 30);
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_FALSE(chat->isHistoryExhausted());
    storeTexts(30, 1);
    {
        // The newer-messages read waits off the main thread for the store this thread holds.
        std::unique_lock store(MyPendrake::dbManager()->dbSynchObject());
        chat->fetchNextMessages(-1);
        ASSERT_TRUE(pull(*chat));
        EXPECT_TRUE(chat->isFetchingNext()) << "the newer-messages read is still out";
        storeTexts(31, 1);
        chat->fetchNextMessages(-1);  // an event meanwhile: queued behind the read
    }
    ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext(); }));
    EXPECT_EQ(shownIds(*chat).count("m1030") + shownIds(*chat).count("m1031"), 2u);
}

// Rows taller than their estimate (long texts, pictures) read again while the member is at the newest:
// after another screen covered the conversation, and when a message already shown is fetched again. The
// rows in view stay in view: the reload measures rows again from their estimates, and the offset kept as
// it was lay past the end of the content, leaving the member a blank conversation until she scrolled.
TEST_F(ConversationScreen, RowsInViewStayInViewWhenTheShownRowsAreReadAgain) {
    std::string tall;
    for (int line = 0; line < 12; ++line) tall += "line " + std::to_string(line) + "\n";
    for (int i = 0; i < 20; ++i)
        storeMessage(conversationId, "m" + std::to_string(1000 + i), base + i * 1000, tall + std::to_string(i));
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto& table = chat->tableView();
    auto newestInView = [&] {
        for (auto* cell : table.visibleCells())
            if (cell->accessibilityLabel().find(tall + "19") != std::string::npos &&
                cell->frame().maxY() > table.contentOffset().y &&
                cell->frame().y() < table.contentOffset().y + table.frame().height())
                return true;
        return false;
    };
    table.scrollToRowAtIndexPath(ui::IndexPath{0, int(chat->getAllMessagesShown().size()) - 1},
                                 ui::ScrollPosition::Bottom, false);
    driver.settle();
    ASSERT_TRUE(newestInView());

    nav->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    nav->popViewControllerAnimated(false);
    ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext(); }));
    driver.settle();
    EXPECT_TRUE(newestInView()) << "back from a covering screen: offset " << table.contentOffset().y << " of "
                                << table.contentSize().height;

    chat->fetchNextMessages(-1);  // an event for a message already shown
    ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext(); }));
    driver.settle();
    EXPECT_TRUE(newestInView()) << "after reading the shown rows again: offset " << table.contentOffset().y << " of "
                                << table.contentSize().height;
}

// Anna reads the newest row, her own text; Bruno's texts the server stamped before it come after (his
// sends held through a freeze). They join above her text and the newest row stays in view: it was left
// below the bottom edge, her last texts out of sight until she scrolled.
TEST_F(ConversationScreen, TheNewestRowStaysInViewWhenOlderMessagesArriveBelowTheReader) {
    for (int i = 0; i < 20; ++i)
        storeMessage(conversationId, "m" + std::to_string(1000 + i), base + i * 1000, "text " + std::to_string(i));
    storeMessage(conversationId, "own", base + 30'000, "mine, the newest", kAnnaId, MyHV_Message::kStatusSent);
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto& table = chat->tableView();
    auto inView = [&](const std::string& text) { return textInView(*chat, text); };
    scrollToNewest(*chat);
    ASSERT_TRUE(inView("mine, the newest"));

    for (int i = 0; i < 2; ++i) {
        const std::string id = "late" + std::to_string(i);
        storeMessage(conversationId, id, base + 25'000 + i * 1000, "late " + std::to_string(i));
        MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
                                               {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId},
                                                {MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, id}});
    }
    ASSERT_TRUE(driver.runUntil([&] { return shownIds(*chat).count("late1") == 1 && !chat->isFetchingNext(); }));
    driver.settle();
    EXPECT_TRUE(inView("mine, the newest")) << "offset " << table.contentOffset().y << " of "
                                            << table.contentSize().height;
    EXPECT_TRUE(inView("late 1"));
}

// Anna reads the newest rows when 1,000 texts arrive in one write: the listen's window of the newest shows,
// and the stretch it passed over is read in pages, newest first, each told as history. The pages join above
// what she reads and the newest row stays in view (the view followed each page's newest row up to the oldest
// page's, far above the newest, where she no longer saw new messages come); every message shows once, in order.
TEST_F(ConversationScreen, PagesOfAStretchPassedOverByABurstJoinAboveTheNewestRowInView) {
    const std::string path = "demo/conversations/" + conversationId + "/messages";
    auto idOf = [](int i) { return "m" + std::to_string(10000 + i); };
    auto textFor = [](int i) { return "burst " + std::to_string(i) + "."; };
    auto write = [&](int from, int to) {
        pf::Json texts = pf::Json::object();
        for (int i = from; i < to; ++i) texts[idOf(i)] = serverText(idOf(i), base + i * 10, textFor(i));
        server->database().updateChildValues(*backend::db::Path::parse(path), texts);
        server->database().flush();
    };
    auto table = MyPendrake::dbManager()->messagesDBManager();
    auto storedCount = [&] { return table->getMessagesForConversation(conversationId, 2000).size(); };
    write(0, 20);
    ASSERT_TRUE(driver.runUntil([&] { return storedCount() == 22u; }, pf::Millis(30000)));
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto& view = chat->tableView();
    scrollToNewest(*chat);
    ASSERT_TRUE(textInView(*chat, textFor(19)));

    write(20, 1020);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            return chat->getAllMessagesShown().size() == 1022u && table->getMessageGaps(conversationId).empty() &&
                   !chat->isFetchingNext();
        },
        pf::Millis(120000)))
        << chat->getAllMessagesShown().size() << " rows shown";
    driver.settle();
    EXPECT_TRUE(textInView(*chat, textFor(1019)))
        << "offset " << view.contentOffset().y << " of " << view.contentSize().height;
    const auto& rows = chat->getAllMessagesShown();
    EXPECT_EQ(shownIds(*chat).size(), rows.size()) << "no message shown twice";
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(isCreatedBefore(*rows[i - 1], *rows[i])) << "rows out of order at " << i;
}

// Anna reads the newest row when 3,000 newer texts are stored: the screen reads them forward in pages that
// grow while they come back full, so the newest shows after a few reads, not one per 500 rows; the rows stay
// in order, each once.
TEST_F(ConversationScreen, ABurstOfNewerRowsReachesTheNewestInAFewGrowingReads) {
    storeTexts(0, 30);
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    scrollToNewest(*chat);
    const std::size_t before = chat->getAllMessagesShown().size();
    constexpr int kBurst = 3000;
    for (int i = 30; i < 30 + kBurst; ++i)
        storeMessage(conversationId, "m" + std::to_string(1000 + i), base + i * 1000, "burst " + std::to_string(i));
    testing_support::LogCapture log;
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
                                           {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId},
                                            {MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID,
                                             "m" + std::to_string(1000 + 30 + kBurst - 1)}});
    ASSERT_TRUE(driver.runUntil(
        [&] { return chat->getAllMessagesShown().size() == before + kBurst && !chat->isFetchingNext(); },
        pf::Millis(60000)))
        << chat->getAllMessagesShown().size() << " rows shown";
    driver.settle();
    EXPECT_TRUE(textInView(*chat, "burst " + std::to_string(30 + kBurst - 1)));
    // Pages of 500, 1,000 and 2,000 and the read that finds nothing newer (one per 500: seven).
    EXPECT_LE(log.callsOf("MyHV_Messages_Manager:getNextMessages", false), 4);
    const auto& rows = chat->getAllMessagesShown();
    EXPECT_EQ(shownIds(*chat).size(), rows.size()) << "no message shown twice";
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(isCreatedBefore(*rows[i - 1], *rows[i])) << "rows out of order at " << i;
}

// Bruno's messages carry a time a minute ahead of Anna's clock. What comes after them still shows at once,
// on screen and where a new opening would place it: Anna's own message, sent or failed (the first sent
// one is older than every row shown), and Bruno's later messages timed by the server, also one that
// arrives while another screen covers the conversation.
TEST_F(ConversationScreen, MessagesAfterAPeerWhoseClockRunsAheadShowAtOnce) {
    storeTexts(0, 30);
    auto annaMessages =
        std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto showsAtOnce = [&](const std::string& text, bool failed) {
        SCOPED_TRACE(text);
        std::optional<std::size_t> row;
        ASSERT_TRUE(driver.runUntil(
            [&] {
                settleNetwork();
                const auto& shown = chat->getAllMessagesShown();
                for (std::size_t i = 0; i < shown.size(); ++i)
                    if (shown[i]->details()->text() == text && shown[i]->isStatusFailed() == failed) row = i;
                return row.has_value();
            },
            pf::Millis(15000)))
            << "not shown while the screen is open";
        const auto& rows = chat->getAllMessagesShown();
        EXPECT_EQ(shownIds(*chat).size(), rows.size()) << "no message shown twice";
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_LE(MyConversationMessageList::creationOf(*rows[i - 1]),
                      MyConversationMessageList::creationOf(*rows[i]))
                << "rows " << i - 1 << " and " << i;
        EXPECT_TRUE(cellAt<MyMessageTextCell>(*chat, *row)) << "its row is on screen";
    };
    auto& panel = *chat->inputPanel();
    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "Eccomi"));
    ASSERT_TRUE(driver.tap(panel.sendButton()));
    ASSERT_NO_FATAL_FAILURE(showsAtOnce("Eccomi", false));

    server->setOnline(false);
    ASSERT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() == ui::Localized("strlocDisconnected"); },
                                pf::Millis(15000)));
    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "Non parte"));
    ASSERT_TRUE(driver.tap(panel.sendButton()));
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert("Ok"));
    ASSERT_NO_FATAL_FAILURE(showsAtOnce("Non parte", true));
    server->setOnline(true);
    ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(15000)));

    startBruno();
    ASSERT_NO_FATAL_FAILURE(brunoAcceptsHisInvitation());
    auto brunoSends = [&](const std::string& text) {
        std::string id;
        messagesOf(*bruno)->sendMessageText(text, conversationId,
                                            [&](std::shared_ptr<MyHV_Message> message, pf::OptError error) {
                                                EXPECT_FALSE(error);
                                                if (message) id = MyConversationMessageList::idOf(*message);
                                            });
        EXPECT_TRUE(driver.runUntil(
            [&] {
                settleNetwork();
                return !id.empty() && annaMessages->getMessageById(id);
            },
            pf::Millis(15000)))
            << "Anna's client stores " << text;
    };
    brunoSends("Arrivo");
    ASSERT_NO_FATAL_FAILURE(showsAtOnce("Arrivo", false));

    nav->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    brunoSends("Sono qui");
    nav->popViewControllerAnimated(false);
    ASSERT_NO_FATAL_FAILURE(showsAtOnce("Sono qui", false));
}

TEST_F(ConversationScreen, APickedPictureIsSentWithItsThumbnail) {
    ASSERT_NO_FATAL_FAILURE(offerPicture());
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    const auto rows = chat->getAllMessagesShown().size();
    ASSERT_NO_FATAL_FAILURE(pickAndConfirmPicture());
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return chat->getAllMessagesShown().size() == rows + 1;
        },
        pf::Millis(20000)))
        << alertText();
    auto* cell = cellAt<MyMessage_MediaImage_Out_TableViewCell>(*chat, rows);
    ASSERT_TRUE(cell);
    EXPECT_DOUBLE_EQ(cell->thumbnail().frame().width(), 200) << "400 x 300 thumbnail of an 800 x 600 picture";
    EXPECT_DOUBLE_EQ(cell->thumbnail().frame().height(), 150);
    ASSERT_TRUE(driver.runUntil([&] { return !cell->thumbnail().isHidden(); }));
    EXPECT_TRUE(cell->downloadInfo().isHidden()) << "the sender's own bytes are on the device";
}

TEST_F(ConversationScreen, APictureWhoseSendingFailsShowsAtOnceWithTheErrorMark) {
    ASSERT_NO_FATAL_FAILURE(offerPicture());
    auto database = MyPendrake::database();
    // Each case fails the message once its picture is stored: the upload gets its addresses first.
    auto cut = std::make_shared<std::atomic<bool>>(false);
    server->services().storage().addFinalizeHook(
        [weak = std::weak_ptr(database), cut](const backend::ObjectMetadata& meta) {
            if (meta.path.find("/media/media/") == std::string::npos || !cut->exchange(false)) return;
            if (auto db = weak.lock()) db->goOffline();
        });
    struct Case {
        const char* name;
        bool connectionDrops;  // or the database refuses the write, after the device's own echo of it
    };
    for (const Case& c : {Case{"the connection drops", true}, Case{"the database refuses it", false}}) {
        SCOPED_TRACE(c.name);
        auto chat = open(conversationId);
        ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
        const auto rows = chat->getAllMessagesShown().size();
        cut->store(c.connectionDrops);
        if (!c.connectionDrops)
            server->database().setRule("demo/conversations/{cid}/messages/{mid}", backend::Access::SignedIn,
                                       backend::Access::Denied);
        ASSERT_NO_FATAL_FAILURE(pickAndConfirmPicture());
        ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
        EXPECT_EQ(alertText(),
                  ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
        ASSERT_TRUE(driver.answerAlert("Ok"));
        EXPECT_FALSE(cut->load()) << "the upload went through";
        // Nothing else happens in the conversation: the failed row must come by itself, and stay failed.
        MyMessage_MediaImage_Out_TableViewCell* cell = nullptr;
        EXPECT_TRUE(driver.runUntil(
            [&] {
                cell = chat->getAllMessagesShown().size() == rows + 1
                           ? cellAt<MyMessage_MediaImage_Out_TableViewCell>(*chat, rows)
                           : nullptr;
                return cell && cell->shownMarks() == MyMessageCellRules::DeliveryMarks{false, false, false, true};
            },
            pf::Millis(10000)))
            << chat->getAllMessagesShown().size() - rows << " new rows; the newest one's status "
            << chat->getAllMessagesShown().back()->status();
        settleNetwork();
        EXPECT_TRUE(chat->getAllMessagesShown().back()->isStatusFailed());
        server->database().clearRules();
        database->goOnline();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(15000)));
    }
}

TEST_F(ConversationScreen, VideoRowsShowThePlayMarkAndNeverTheDownloadMark) {
    storeMessage(
        conversationId, "v1", base, "", kBrunoId, MyHV_Message::kStatusRead,
        {{"file_type", "VIDEO"}, {"file_size", "3.1 MB"}, {"thumbnail_width", 1242}, {"thumbnail_height", 2208}});
    storeMessage(conversationId, "v2", base + 1000, "", kAnnaId, MyHV_Message::kStatusFailed,
                 {{"file_type", "VIDEO"}, {"file_size", "1 MB"}});
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    const auto n = chat->getAllMessagesShown().size();
    auto* in = cellAt<MyMessageMediaVideo_In_NoSender_TableViewCell>(*chat, n - 2);
    auto* out = cellAt<MyMessage_MediaVideo_Out_TableViewCell>(*chat, n - 1);
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(in->playIcon().isHidden());
    EXPECT_TRUE(in->downloadIcon().isHidden());
    EXPECT_EQ(in->downloadInfo().text(), "  3.1 MB  ");
    EXPECT_DOUBLE_EQ(in->thumbnail().frame().width(), 112.5);
    EXPECT_DOUBLE_EQ(in->thumbnail().frame().height(), 200);
    EXPECT_EQ(out->shownMarks(), (MyMessageCellRules::DeliveryMarks{false, false, false, true}))
        << "a failed own message shows the error mark";
}

TEST_F(ConversationScreen, DocumentsNoViewerShowsAreOfferedToBeSaved) {
    // Kept as bytes (a row of an older store) or as a file of the media cache (a download).
    testing_support::TempDir files;
    const std::string file = files.file("document-abc.dat");
    std::ofstream(file) << "PK";
    for (const bool inFile : {false, true}) {
        const std::string id = inFile ? "m3001" : "m3000";
        storeMessage(conversationId, id, base + (inFile ? 1000 : 0), "", kBrunoId, MyHV_Message::kStatusRead,
                     {{"file_type", "OTHER"},
                      {"file_size", "12 KB"},
                      {"caption", "Programma.docx"},
                      {"file_url", "https://files.pendrake.demo/programma.docx"}});
        MyHV_Media media;
        media.setMediaId("conversation_media_" + id);
        if (inFile)
            media.setData_file(file);
        else
            media.setData(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'P', 'K', 3, 4}));
        media.setDataValid();
        MyPendrake::dbManager()->mediaDBManager()->insertUpdateMedia(media);
    }
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    for (const std::size_t fromEnd : {2u, 1u}) {
        SCOPED_TRACE(fromEnd == 1 ? "file" : "bytes");
        auto* document =
            cellAt<MyMessage_MediaDoc_In_NoSender_TableViewCell>(*chat, chat->getAllMessagesShown().size() - fromEnd);
        ASSERT_TRUE(document);
        EXPECT_TRUE(document->downloadIcon().isHidden()) << "the bytes are on the device";
        EXPECT_TRUE(document->downloadInfo().isHidden());
        EXPECT_DOUBLE_EQ(document->thumbnail().frame().width(), 100) << "no thumbnail size: the bounding box";
        document->onClick_Thumbnail();
        ASSERT_TRUE(waitForAlert());
        bool saveAs = false;
        for (const auto& action : driver.presentedAlert()->actions())
            saveAs = saveAs || action->title() == ui::LocalizedWithDefault("strlocMedia_SaveAs", "Save as...");
        EXPECT_TRUE(saveAs) << alertText();
        EXPECT_TRUE(driver.openedURLs().empty()) << "never handed to an outside program";
        ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocAlertButtonCancel")));
        ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() == nullptr; }));
    }
}

// A document the app refuses to take (past its cap) says so; one that cannot be fetched is a connection
// problem.
TEST_F(ConversationScreen, ADocumentThatCannotBeFetchedSaysWhy) {
    const auto route =
        server->services().httpServer().addRoute("GET", "/files/huge.pdf", [](const backend::HttpRequest&) {
            backend::HttpResponse answer;
            answer.contentType = "application/pdf";
            answer.filePath = "/dev/zero";
            answer.fileSize = std::int64_t{300} << 20;
            return answer;
        });
    // Served as if the community's storage were there (only its download routes are media otherwise).
    auto files = pf::http::allowMediaFrom(server->services().baseUrl() + "/files/");
    struct Case {
        const char* id;
        std::string url;
        const char* message;
    };
    const Case cases[] = {
        {"m3100", server->services().baseUrl() + "/files/huge.pdf", "strlocErrorFileTooLarge"},
        {"m3101", server->services().baseUrl() + "/files/missing.pdf", "strlocErrorConnection"},
    };
    for (const auto& c : cases) {
        storeMessage(conversationId, c.id, base + (c.id == cases[0].id ? 0 : 1000), "", kBrunoId,
                     MyHV_Message::kStatusRead, {{"file_type", "PDF"}, {"file_size", "300 MB"}, {"file_url", c.url}});
        // Its row in the media table, as the messages manager keeps it.
        MyHV_Media_Manager::RowFields fields;
        fields.dataUrl = c.url;
        fields.mediaTypeOfNewRow = "PDF";
        MyPendrake::dataManager()->mediaManager()->refreshMediaRow(MyHV_Media_Manager::getMessage_MediaId(c.id),
                                                                   fields);
    }
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        auto* document = cellAt<MyMessage_MediaDoc_In_NoSender_TableViewCell>(
            *chat, chat->getAllMessagesShown().size() - std::size(cases) + i);
        ASSERT_TRUE(document);
        document->onClick_Thumbnail();
        ASSERT_TRUE(waitForAlert(pf::Millis(30000)));
        EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized(cases[i].message));
        ASSERT_TRUE(driver.answerAlert("Ok"));
        ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() == nullptr; }));
    }
    server->services().httpServer().removeRoute(route);
}

// The other member's picture in the header is decoded on a worker at the size shown, never on the main
// thread (a member chooses how large her picture is).
TEST_F(ConversationScreen, TheHeadersPictureIsDecodedOffTheMainThread) {
    auto& storage = server->services().storage();
    const auto picture = ui::Image::filled(ui::Size{2400, 1800}, ui::Color::rgb(0x2060C0)).pngData();
    auto meta = storage.putObject(storage.defaultBucket(), "users/" + std::string(kBrunoId) + "/thumbnail.png", picture,
                                  "image/png");
    ASSERT_TRUE(meta);
    server->database().setValue(
        *backend::db::Path::parse("demo/users/" + std::string(kBrunoId) + "/public/details/thumbnail_url"),
        server->services().downloadUrl(*meta));
    const auto onMain = ui::Image::decodesOnMainThread();
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            const auto& image = chat->headerIcon().image();
            return image && image->pixelAt(int(image->size().width / 2), int(image->size().height / 2)) ==
                                ui::Color::rgb(0x2060C0);
        },
        pf::Millis(30000)));
    EXPECT_EQ(ui::Image::decodesOnMainThread(), onMain) << "decoded on the main thread";
    EXPECT_LT(chat->headerIcon().image()->size().width, 2400) << "decoded whole, not at the size shown";
}

TEST_F(ConversationScreen, VideoCallOpensTheConversationsLiveRoom) {
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_FALSE(chat->conversation()->details()->streamingId().is_null()) << "the conversation has its session";
    ASSERT_TRUE(driver.tap("videoCallButton"));
    auto nav = chat->navigationController();
    ASSERT_TRUE(nav);
    EXPECT_TRUE(driver.runUntil(
        [&] { return dynamic_cast<MyLiveStreamingViewController*>(nav->topViewController()) != nullptr; },
        pf::Millis(15000)))
        << alertText();
    // Its media button leads to the conversation's media list.
    dynamic_cast<MyLiveStreamingViewController*>(nav->topViewController())->onClick_openMedia();
    ASSERT_TRUE(driver.runUntil([&] { return dynamic_cast<MyChatMediaViewController*>(nav->topViewController()) != nullptr; }));
}

TEST_F(ConversationScreen, InAGroupOthersMessagesShowTheSenderAndOfferTheirProfile) {
    storeGroupOfAnnaAndBruno();
    MyHV_Message message;
    message.setFromDictionary({{"details",
                                {{"messageId", "g1"},
                                 {"conversationId", "cGroup"},
                                 {"conversation_type", "PRIVATE_GROUP"},
                                 {"message_type", "TEXT"},
                                 {"senderId", kBrunoId},
                                 {"sender_fullname", "Bruno Bianchi"},
                                 {"timestamp_creation", base},
                                 {"text", "Riunione alle 8"}}}});
    auto table = MyPendrake::dbManager()->messagesDBManager();
    table->insertUpdateMessage(message);
    table->insertUpdateMessage_withNewStatus("g1", MyHV_Message::kStatusRead);

    auto chat = open("cGroup");
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    EXPECT_EQ(chat->titleUp().text(), "Reparto");
    auto* cell = cellAt<MyMessage_Text_In_TableViewCell>(*chat, chat->getAllMessagesShown().size() - 1);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->sender().text(), "Bruno Bianchi");
    EXPECT_FALSE(cell->sender().isHidden());
    ASSERT_TRUE(driver.tap(*cell));
    ASSERT_TRUE(waitForAlert());
    const std::string profile = ui::Localized("strlocChat_Message_Options_Info_User") + " Bruno Bianchi";
    ASSERT_TRUE(driver.answerAlert(profile));
    auto* shown = waitForTop<MyContactProfileViewController>(pf::Millis(15000));
    ASSERT_TRUE(shown) << driver.describeScreenStack();
    EXPECT_EQ(shown->profileName().text(), "Bruno Bianchi");
}

// The header names the group's members who are in it now: not one who left, declined or is only invited.
TEST_F(ConversationScreen, TheGroupsHeaderNamesItsActiveMembers) {
    MyPendrake::dbManager()->conversationsDBManager()->insertUpdateConversation(
        "cMixed", {{"details",
                    {{"conversationId", "cMixed"},
                     {"conversation_type", "PRIVATE_GROUP"},
                     {"creatorId", kAnnaId},
                     {"name", "Turni"}}},
                   {"users",
                    {{kAnnaId, {{"userId", kAnnaId}, {"status", "ACTIVE"}}},
                     {kBrunoId, {{"userId", kBrunoId}, {"status", "LEFT"}}},
                     {"demoCarlaAdmin", {{"userId", "demoCarlaAdmin"}, {"status", "REJECT"}}}}}});
    auto chat = open("cMixed");
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    EXPECT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() == "Anna Rossi"; }, pf::Millis(15000)))
        << chat->titleDetails().text();
}

TEST_F(ConversationScreen, OfflineTheHeaderSaysSoAndAFailedSendKeepsTheText) {
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    server->setOnline(false);
    ASSERT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() == ui::Localized("strlocDisconnected"); },
                                pf::Millis(15000)));
    auto& panel = *chat->inputPanel();
    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "Ciao"));
    ASSERT_TRUE(driver.tap(panel.sendButton()));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(panel.inputField().text(), "Ciao") << "the member can try again";
    // The message stored as failed shows at once, not only when some later message arrives.
    auto failedRow = [&] {
        for (const auto& m : chat->getAllMessagesShown())
            if (m->details() && m->details()->text() == "Ciao") return m->isStatusFailed();
        return false;
    };
    EXPECT_TRUE(driver.runUntil(failedRow, pf::Millis(15000)));
    server->setOnline(true);
    ASSERT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() != ui::Localized("strlocDisconnected"); },
                                pf::Millis(15000)));
}

// The member's own message that failed to send is hers: tapping it offers no profile (Bruno's messages
// around it, whose profile a group offers, stay out of it), whether it failed just now or was stored failed
// and shows again on opening, in a one-to-one conversation and in a group.
TEST_F(ConversationScreen, TappingTheMembersOwnFailedMessageOpensNothing) {
    storeGroupOfAnnaAndBruno();
    struct Case {
        const char* name;
        bool group;
        bool sentNow;  // else stored failed before the screen opens
    } cases[] = {{"one-to-one, just failed", false, true},
                 {"one-to-one, stored failed", false, false},
                 {"group, just failed", true, true},
                 {"group, stored failed", true, false}};
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.group ? std::string("cGroup") : conversationId;
        const std::string text = std::string("Mine ") + std::to_string(++serial);
        // Before now: a message sent now comes after them.
        const std::int64_t at = MyHV_Utils::getCurrentTimestampNumber() - 5'000;
        auto store = [&](const std::string& messageId, std::int64_t created, const std::string& body,
                         const std::string& sender, const std::string& status) {
            auto stored = storeMessage(id, messageId, created, body, sender, status);
            if (!c.group) return;
            pf::Json row = stored->getDictionary(MyHV_Mode::Database);
            row["details"]["conversation_type"] = "PRIVATE_GROUP";
            MyHV_Message message;
            message.setFromDictionary(row);
            auto table = MyPendrake::dbManager()->messagesDBManager();
            table->insertUpdateMessage(message);
            table->insertUpdateMessage_withNewStatus(messageId, status);
        };
        for (int i = 0; i < 3; ++i)
            store("b" + std::to_string(serial * 10 + i), at + i * 1000, "Bruno's", kBrunoId,
                  MyHV_Message::kStatusRead);
        if (!c.sentNow) store("a" + std::to_string(serial), at + 4000, text, kAnnaId, MyHV_Message::kStatusFailed);
        auto chat = open(id);
        ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
        if (c.sentNow) {
            server->setOnline(false);
            ASSERT_TRUE(driver.runUntil(
                [&] { return chat->titleDetails().text() == ui::Localized("strlocDisconnected"); },
                pf::Millis(15000)));
            auto& panel = *chat->inputPanel();
            ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), text));
            ASSERT_TRUE(driver.tap(panel.sendButton()));
            ASSERT_TRUE(waitForAlert());
            ASSERT_TRUE(driver.answerAlert("Ok"));
        }
        std::optional<std::size_t> row;
        ASSERT_TRUE(driver.runUntil(
            [&] {
                const auto& shown = chat->getAllMessagesShown();
                for (std::size_t i = 0; i < shown.size(); ++i)
                    if (shown[i]->details() && shown[i]->details()->text() == text && shown[i]->isStatusFailed())
                        row = i;
                return row.has_value();
            },
            pf::Millis(15000)));
        chat->tableView().scrollToRowAtIndexPath(ui::IndexPath{0, int(*row)}, ui::ScrollPosition::Bottom, false);
        driver.settle();
        auto* cell = cellAt<MyMessageTextCell>(*chat, *row);
        ASSERT_TRUE(cell);
        ASSERT_TRUE(cell->getMessage() && cell->getMessage()->isStatusFailed());
        ASSERT_FALSE(cell->sentFlagError().isHidden());
        // On its bubble or beside it on the row.
        for (ui::View* part : {static_cast<ui::View*>(&cell->bubble()), static_cast<ui::View*>(cell)}) {
            ASSERT_TRUE(driver.tap(*part));
            driver.settle();  // the sheet would be up at once
            EXPECT_EQ(driver.presentedAlert(), nullptr) << alertText();
            EXPECT_EQ(driver.topAs<MyConversationChatViewController>(), chat.get()) << driver.describeScreenStack();
            if (driver.presentedAlert()) driver.answerAlert(ui::Localized("strlocAlertButtonCancel"));
            driver.settle();
        }
        server->setOnline(true);
        ASSERT_TRUE(driver.runUntil(
            [&] { return chat->titleDetails().text() != ui::Localized("strlocDisconnected"); }, pf::Millis(15000)));
    }
}

// The details line says "not connected" for as long as the connection is down, in every conversation type
// whose line has a text of its own (the members of a group, the last time the other member was online),
// also when that text is looked up again after the drop; back online, the line's own text returns. A
// conversation covered by another screen while the connection changes shows it when it is shown again.
TEST_F(ConversationScreen, OfflineTheDetailsLineKeepsSayingSoUntilTheConnectionIsBack) {
    storeGroupOfAnnaAndBruno();
    const std::string notConnected = ui::Localized("strlocDisconnected");
    for (const std::string& id : {std::string("cGroup"), conversationId}) {
        SCOPED_TRACE(id);
        server->setOnline(true);
        auto chat = open(id);
        ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
        ASSERT_TRUE(driver.runUntil(
            [&] { return !chat->titleDetails().text().empty() && chat->titleDetails().text() != notConnected; },
            pf::Millis(15000)));
        const std::string online = chat->titleDetails().text();
        server->setOnline(false);
        ASSERT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() == notConnected; }, pf::Millis(15000)));
        driver.runFor(1.0);  // the looked-up texts of the header's refresh come in meanwhile
        EXPECT_EQ(chat->titleDetails().text(), notConnected);
        EXPECT_FALSE(chat->titleDetails().isHidden());
        server->setOnline(true);
        EXPECT_TRUE(driver.runUntil([&] { return chat->titleDetails().text() == online; }, pf::Millis(15000)))
            << chat->titleDetails().text();

        // The connection drops and comes back while another screen covers the conversation (which then
        // hears no events): shown again, the header tells the connection as it is then.
        for (bool onlineAtReturn : {false, true}) {
            SCOPED_TRACE(onlineAtReturn ? "back online while covered" : "dropped while covered");
            nav->pushViewController(std::make_shared<ui::ViewController>(), false);
            driver.settle();
            server->setOnline(onlineAtReturn);
            settleNetwork();
            nav->popViewControllerAnimated(false);
            EXPECT_TRUE(driver.runUntil(
                [&] { return chat->titleDetails().text() == (onlineAtReturn ? online : notConnected); },
                pf::Millis(15000)))
                << chat->titleDetails().text();
        }
    }
}

TEST_F(ConversationScreen, SettingsButtonOpensTheConversationSettings) {
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_TRUE(driver.tap("settingsButton"));
    ASSERT_TRUE(waitForTop<MyChatSettingsViewController>(pf::Millis(15000))) << driver.describeScreenStack();
}

TEST_F(ConversationScreen, ProfileButtonForAMemberThatCannotBeReadShowsTheError) {
    auto conversations = MyPendrake::dbManager()->conversationsDBManager();
    conversations->insertUpdateConversation(
        "cGhost", {{"details", {{"conversationId", "cGhost"}, {"conversation_type", "1_V_1"}, {"creatorId", kAnnaId}}},
                   {"users",
                    {{kAnnaId, {{"userId", kAnnaId}, {"status", "ACTIVE"}}},
                     {"ghostMember", {{"userId", "ghostMember"}, {"status", "ACTIVE"}}}}}});
    auto chat = open("cGhost");
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_TRUE(driver.tap("profileButton"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    EXPECT_EQ(nav->topViewController(), chat.get()) << "no empty profile is pushed";
}

// The one-to-one header names the other member once both her place in the conversation and her public
// record are stored, whichever comes last: her entry stored (and announced) after the screen read the
// conversation on loading but before it listens (a new conversation's invitee on a busy machine), or her
// public details read only after the header first asked for them (no record at first).
TEST_F(ConversationScreen, TheOneToOneHeaderNamesTheOtherMemberWhenHerRecordsComeLate) {
    auto conversations = MyPendrake::dbManager()->conversationsDBManager();
    auto member = [](const std::string& id) { return pf::Json{{"userId", id}, {"status", "ACTIVE"}}; };
    auto storeOneToOne = [&](const std::string& id, pf::Json users) {
        conversations->insertUpdateConversation(
            id, {{"details", {{"conversationId", id}, {"conversation_type", "1_V_1"}, {"creatorId", kAnnaId}}},
                 {"users", std::move(users)}});
    };
    {
        SCOPED_TRACE("her entry stored while the screen loads");
        storeOneToOne("cNew", {{kAnnaId, member(kAnnaId)}});
        auto chat = std::make_shared<MyConversationChatViewController>("cNew");
        chat->loadViewIfNeeded();
        conversations->insertUpdateConversationUser("cNew", kBrunoId, member(kBrunoId));
        MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_USERS, nullptr,
                                               {{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, "cNew"}});
        show(chat);
        EXPECT_TRUE(driver.runUntil([&] { return chat->titleUp().text() == "Bruno Bianchi"; }, pf::Millis(15000)))
            << "\"" << chat->titleUp().text() << "\"";
    }
    {
        SCOPED_TRACE("her public record read after the header asked");
        storeOneToOne("cLate", {{kAnnaId, member(kAnnaId)}, {"lateMember", member("lateMember")}});
        auto chat = open("cLate");
        ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
        settleNetwork();
        ASSERT_TRUE(chat->titleUp().text().empty()) << "no record yet: " << chat->titleUp().text();
        serverSet("demo/users/lateMember/public/details",
                  {{"userId", "lateMember"}, {"firstname", "Livia"}, {"lastname", "Neri"}});
        EXPECT_TRUE(driver.runUntil([&] { return chat->titleUp().text() == "Livia Neri"; }, pf::Millis(15000)))
            << "\"" << chat->titleUp().text() << "\"";
    }
}

// A device that holds only the newest messages of a group (its observer started at the read pointer):
// opening the conversation reads the older page at once, with no pull, and the row it placed stays in view.
class ConversationShortFirstPage : public chat_testing::ConversationFixture {
protected:
    // A private group of Anna and Bruno on the server with `total` messages of Bruno, one a second, and
    // Anna's read pointer on the message numbered `pointerAt`: her device stores that one and the newer.
    void writeGroupHistory(const std::string& cid, int total, int pointerAt) {
        const std::int64_t joined = MyHV_Utils::getCurrentTimestampNumber() - 3'600'000;
        auto member = [&](const char* id) {
            return pf::Json{{"userId", id},
                            {"status", "ACTIVE"},
                            {"timestamp_joined", joined},
                            {"timestamp_invited", joined},
                            {"timestamp_status_update", joined}};
        };
        serverSet("demo/conversations/" + cid + "/info",
                  {{"details",
                    {{"conversationId", cid},
                     {"conversation_type", "PRIVATE_GROUP"},
                     {"creatorId", kBrunoId},
                     {"with_admin", "DISABLED"},
                     {"name", "History"},
                     {"streamingId", ""},
                     {"timestamp_creation", joined},
                     {"timestamp_update", joined},
                     {"availability_status", "ENABLED"}}},
                   {"users", {{kAnnaId, member(kAnnaId)}, {kBrunoId, member(kBrunoId)}}}});
        for (int i = 0; i < total; ++i) {
            const std::string mid = messageId(cid, i);
            serverSet("demo/conversations/" + cid + "/messages/" + mid,
                      {{"details",
                        {{"messageId", mid},
                         {"conversationId", cid},
                         {"conversation_type", "PRIVATE_GROUP"},
                         {"message_type", "TEXT"},
                         {"senderId", kBrunoId},
                         {"sender_fullname", "Bruno Bianchi"},
                         {"timestamp_creation", joined + 1000 * (i + 1)},
                         {"text", "history " + std::to_string(i)},
                         {"timestamp_update", joined + 1000 * (i + 1)},
                         {"availability_status", "ENABLED"}}}});
        }
        serverSet("demo/users/" + std::string(kAnnaId) + "/private/conversations/" + cid,
                  {{"conversationId", cid},
                   {"conversation_type", "PRIVATE_GROUP"},
                   {"status", "OPEN"},
                   {"status_notifications", "ENABLED"},
                   {"timestamp_invited", joined},
                   {"timestamp_joined", joined},
                   {"timestamp_update", joined},
                   {"last_message_readId", messageId(cid, pointerAt)},
                   {"last_message_read_timestamp", joined + 1000 * (pointerAt + 1)}});
    }
    // Message ids are unique across conversations, as the database's own keys are.
    static std::string messageId(const std::string& cid, int i) { return cid + "-m" + std::to_string(100 + i); }
    std::size_t storedCount(const std::string& cid) {
        return MyPendrake::dbManager()->messagesDBManager()->getMessagesForConversation(cid, 0).size();
    }
};

TEST_F(ConversationShortFirstPage, OpeningReadsTheOlderPageAtOnceAndKeepsItsRowInView) {
    struct Case {
        int total, pointerAt;
    };
    const Case cases[] = {{3, 2}, {30, 10}, {30, 28}};
    int index = 0;
    for (Case c : cases) writeGroupHistory("-HistoryGroup" + std::to_string(index++), c.total, c.pointerAt);
    signIn();
    index = 0;
    for (Case c : cases) {
        const std::string cid = "-HistoryGroup" + std::to_string(index++);
        const std::string label = cid + " total " + std::to_string(c.total);
        const std::size_t onDevice = std::size_t(c.total - c.pointerAt);
        ASSERT_TRUE(driver.runUntil([&] { return storedCount(cid) >= onDevice; }, pf::Millis(15000))) << label;
        settleNetwork();
        ASSERT_EQ(storedCount(cid), onDevice) << label << ": only the messages from the read pointer on";

        auto chat = open(cid);
        const std::size_t older = std::min<std::size_t>(c.pointerAt, MyConversationChatViewController::kPageSize);
        ASSERT_TRUE(
            driver.runUntil([&] { return chat->getAllMessagesShown().size() == onDevice + older; }, pf::Millis(15000)))
            << label << ": shown " << chat->getAllMessagesShown().size();
        ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingPrevious(); })) << label;
        const auto& rows = chat->getAllMessagesShown();
        EXPECT_EQ(MyConversationMessageList::idOf(*rows.front()), messageId(cid, c.pointerAt - int(older))) << label;
        EXPECT_EQ(MyConversationMessageList::idOf(*rows.back()), messageId(cid, c.total - 1)) << label;
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_LT(MyConversationMessageList::creationOf(*rows[i - 1]),
                      MyConversationMessageList::creationOf(*rows[i]))
                << label;
        // The row the opening placed for the member (the first unread one, else the last) is still in view,
        // also when the older page is longer than the screen.
        const bool unread = c.pointerAt + 1 < c.total;
        const std::size_t targetRow = older + (unread ? 1 : 0);
        ASSERT_EQ(MyConversationMessageList::idOf(*rows[targetRow]),
                  messageId(cid, unread ? c.pointerAt + 1 : c.total - 1))
            << label;
        const auto visible = chat->tableView().indexPathsForVisibleRows();
        EXPECT_TRUE(std::any_of(visible.begin(), visible.end(), [&](const ui::IndexPath& at) {
            return at.row == int(targetRow);
        })) << label;
        nav.reset();
        driver.settle();
    }
}

}  // namespace

namespace {

class ConversationLateAnswers : public chat_testing::ConversationFixture {
protected:
    void SetUp() override {
        backendLink = link;
        ConversationFixture::SetUp();
        signIn();
        ASSERT_NO_FATAL_FAILURE(startConversationWithBruno());
        // A send whose answer does not come is told failed soon.
        MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
    }
    void holdAnswers() {
        link->database->hold([](const cloud::DatabaseServerMessage& m) {
            return m.kind == cloud::DatabaseServerMessage::Kind::Data ||
                   m.kind == cloud::DatabaseServerMessage::Kind::WriteResult;
        });
    }
    // Types the text and taps Send; the row it makes (empty when none shows).
    MyConversationMessageList::MessagePtr send(MyConversationChatViewController& chat, const std::string& words) {
        auto& panel = *chat.inputPanel();
        EXPECT_TRUE(driver.type(panel.inputField().internalTextView(), words));
        EXPECT_TRUE(driver.tap(panel.sendButton()));
        MyConversationMessageList::MessagePtr row;
        driver.runUntil([&] { return (row = rowOf(chat, words)) != nullptr; }, pf::Millis(15000));
        return row;
    }
    static MyConversationMessageList::MessagePtr rowOf(MyConversationChatViewController& chat,
                                                       const std::string& words) {
        for (const auto& m : chat.getAllMessagesShown())
            if (m->details() && m->details()->text() == words) return m;
        return nullptr;
    }
    std::string storedStatus(const std::string& id) {
        auto stored = MyPendrake::dbManager()->messagesDBManager()->getMessageById(id);
        return stored ? stored->status() : "<none>";
    }

    std::shared_ptr<chat_ui_testing::HeldAnswersLink> link = std::make_shared<chat_ui_testing::HeldAnswersLink>();
};

// The server took the text but its answer came after the "Connection problem" alert: once the text is known
// sent the alert goes, the text it left in the field for another try goes too (no duplicate invited), and the
// row shows it sent.
TEST_F(ConversationLateAnswers, ATextToldFailedThenKnownSentTakesTheAlertDownAndEmptiesTheField) {
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    auto& panel = *chat->inputPanel();
    holdAnswers();
    ASSERT_TRUE(send(*chat, "Ciao"));
    ASSERT_TRUE(waitForAlert(pf::Millis(15000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    EXPECT_EQ(panel.inputField().text(), "Ciao");

    link->database->release();
    EXPECT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return driver.presentedAlert() == nullptr;
        },
        pf::Millis(15000)))
        << "still up: " << alertText();
    EXPECT_TRUE(driver.runUntil([&] { return panel.inputField().text().empty(); }, pf::Millis(15000)))
        << "the field still holds \"" << panel.inputField().text() << "\"";
    EXPECT_TRUE(driver.runUntil(
        [&] {
            auto row = rowOf(*chat, "Ciao");
            return row && row->status() == MyHV_Message::kStatusSent;
        },
        pf::Millis(15000)));
}

// Anna signs out while her text waits for its answer: the failure told after that is hers, not for whoever is
// at the screen now, so no alert shows; signed in again, her text ends sent (the server had it), never
// "sending" for good.
TEST_F(ConversationLateAnswers, AFailureAnsweredAfterTheSignOutIsNotShownAndTheTextEndsSentOnSigningInAgain) {
    auto chat = open(conversationId);
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    holdAnswers();
    const auto answered = [&] { return logs.callsOf("MyHV_Messages_NetworkManager:sendMessage:response", true); };
    const int answeredBefore = answered();
    auto row = send(*chat, "Ciao");
    ASSERT_TRUE(row);
    const std::string id = MyConversationMessageList::idOf(*row);
    bool out = false;
    MyPendrake::loginManager()->logout([&](pf::OptError) { out = true; });
    ASSERT_TRUE(driver.runUntil([&] { return out; }, pf::Millis(15000)));
    // The answer comes (failed: none came in time) after the sign-out.
    ASSERT_TRUE(driver.runUntil([&] { return answered() > answeredBefore; }, pf::Millis(15000)));
    driver.settle();
    EXPECT_EQ(alertText(), "") << "an answer for a member who has signed out";

    link->database->release();
    signIn();
    EXPECT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return storedStatus(id) == MyHV_Message::kStatusSent;
        },
        pf::Millis(15000)))
        << "stored " << storedStatus(id);
}

}  // namespace
