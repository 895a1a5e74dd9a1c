// The rules of the conversation's rows and panel, apart from the screen: which cell a message gets,
// thumbnail sizes, delivery marks, the panel's height rules and how batches merge into the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "chat_ui/MyConversationInput.h"
#include "chat_ui/MyConversationMessageList.h"
#include "chat_ui/MyMessageCellRules.h"
#include "chat_ui/MyMessageCells.h"
#include "screen_parts/MyWholeTextViewController.h"
#include "model/MyHV_Message.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"

namespace {

namespace R = MyMessageCellRules;

TEST(ConversationCellChoice, ThirteenCellsByKindDirectionAndSender) {
    struct Case {
        const char* type;
        const char* file;
        const char* conversation;
        bool mine;
        const char* expected;
    };
    const Case cases[] = {
        {"SYSTEM", "", "1_V_1", false, R::kSystem},
        {"SYSTEM", "", "PUBLIC_GROUP", true, R::kSystem},  // own system messages are not outgoing rows
        {"TEXT", "", "1_V_1", true, R::kTextOut},
        {"TEXT", "", "PRIVATE_GROUP", false, R::kTextIn},
        {"TEXT", "", "1_V_1", false, R::kTextInNoSender},
        {"MEDIA", "IMAGE", "PUBLIC_GROUP", true, R::kImageOut},
        {"MEDIA", "IMAGE", "PUBLIC_GROUP", false, R::kImageIn},
        {"MEDIA", "IMAGE", "1_V_1", false, R::kImageInNoSender},
        {"MEDIA", "VIDEO", "1_V_1", true, R::kVideoOut},
        {"MEDIA", "VIDEO", "PRIVATE_GROUP", false, R::kVideoIn},
        {"MEDIA", "VIDEO", "1_V_1", false, R::kVideoInNoSender},
        {"MEDIA", "PDF", "1_V_1", true, R::kDocOut},
        {"MEDIA", "PPT", "PRIVATE_GROUP", false, R::kDocIn},
        {"MEDIA", "XLS", "1_V_1", false, R::kDocInNoSender},
        {"MEDIA", "OTHER", "1_V_1", false, R::kDocInNoSender},
        {"MEDIA", "AUDIO", "1_V_1", false, R::kUnsupported},
        {"POLL", "", "1_V_1", true, R::kUnsupported},
        {"TEXT", "", "", false, R::kTextIn},  // no type written: a group, with the sender's name
    };
    for (const auto& c : cases)
        EXPECT_STREQ(R::cellIdentifierFor(c.type, c.file, c.conversation, c.mine), c.expected)
            << c.type << " " << c.file << " " << c.conversation << " mine=" << c.mine;
}

TEST(ConversationThumbnail, SizesWithinTheBoundsAndTheGreatestWins) {
    struct Case {
        double w, h;
        R::ThumbnailBounds bounds;
        double ew, eh;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1242, 2208, R::kPictureBounds, 112.5, 200},
        {50, 400, R::kPictureBounds, 25, 200},
        {400, 300, R::kPictureBounds, 200, 150},
        {150, 150, R::kPictureBounds, 150, 150},
        {300, 300, R::kPictureBounds, 200, 200},
        {120, 90, R::kPictureBounds, 400.0 / 3, 100},
        {50, 200, R::kPictureBounds, 50, 200},
        {90, 120, R::kDocumentBounds, 75, 100},
        {60, 60, R::kDocumentBounds, 80, 80},
        {120, 60, R::kDocumentBounds, 100, 50},
        {60, 90, R::kDocumentBounds, 200.0 / 3, 100},
        // A thin, tall or wide shape (a 3 x 600 point PDF page) keeps a box of one side to eight.
        {3, 600, R::kDocumentBounds, 12.5, 100},
        {600, 3, R::kPictureBounds, 200, 25},
        {1, 100000, R::kPictureBounds, 25, 200},
        // No usable ratio: the bounding box, never a division by zero.
        {0, 300, R::kPictureBounds, 200, 200},
        {400, 0, R::kPictureBounds, 200, 200},
        {0, 0, R::kDocumentBounds, 100, 100},
        {-5, 20, R::kPictureBounds, 200, 200},
        {nan, 20, R::kPictureBounds, 200, 200},
    };
    for (const auto& c : cases) {
        auto size = R::thumbnailSize(c.w, c.h, c.bounds);
        EXPECT_NEAR(size.width, c.ew, 1e-6) << c.w << "x" << c.h;
        EXPECT_NEAR(size.height, c.eh, 1e-6) << c.w << "x" << c.h;
    }
}

TEST(ConversationDeliveryMarks, SendingAndFailureComeBeforeTheRecipients) {
    struct Case {
        bool own;
        const char* status;
        bool readByAll;
        R::DeliveryMarks expected;
        const char* why;
    };
    const Case cases[] = {
        {false, "RECEIVED", true, {}, "others' messages carry no marks"},
        {true, "SENDING", false, {true, false, false, false}, "sending: the spinner"},
        {true, "SENDING", true, {true, false, false, false}, "a public-group message still sending: no checks"},
        {true, "FAILED", false, {false, false, false, true}, "a failure shows the error mark"},
        {true, "FAILED", true, {false, false, false, true}, "a failure is never hidden by the recipients"},
        {true, "SENT", true, {false, true, true, false}, "read by all: two checks"},
        {true, "SENT", false, {false, true, false, false}, "sent: one check"},
        {true, "", false, {}, "no status: no marks"},
    };
    for (const auto& c : cases) EXPECT_EQ(R::deliveryMarks(c.own, c.status, c.readByAll), c.expected) << c.why;
    EXPECT_EQ(R::sizeLabelText("1.2 MB"), "  1.2 MB  ");
}

TEST(ConversationInputPanel, HeightAndLineRules) {
    ui::Application::shared();
    auto owner = std::make_shared<MyConversationInput>(ui::Rect(0, 0, 390, 45));
    auto& panel = *owner;
    const std::pair<double, double> heights[] = {{0, 45}, {28, 45}, {36, 45}, {37, 46}, {40, 49}, {120, 129}};
    for (const auto& [field, expected] : heights)
        EXPECT_DOUBLE_EQ(panel.heightForInputFieldHeight(field), expected) << field;
    EXPECT_EQ(MyConversationInput::maxNumberOfLinesForSize({0, 0}), 5);
    EXPECT_EQ(MyConversationInput::maxNumberOfLinesForSize({320, 480}), 5);
    EXPECT_EQ(MyConversationInput::maxNumberOfLinesForSize({320, 481}), 7);
    EXPECT_LE(panel.sendButtonWidth(), 150);
    EXPECT_TRUE(panel.sendButton().isHidden());
    EXPECT_TRUE(panel.micButton().isHidden());
}

// MARK: - Long texts

struct TextHost : MyMessageCellHost {
    void openMediaOnMessage(const std::shared_ptr<MyHV_Message>&) override {}
    std::shared_ptr<MyHV_Media_Manager> cellMediaManager() override { return nullptr; }
    void openWholeTextOfMessage(const std::shared_ptr<MyHV_Message>& message) override { opened.push_back(message); }
    std::vector<std::shared_ptr<MyHV_Message>> opened;
};

TEST(ConversationTextRows, ALongTextIsCutInItsRowAndShownWholeBehindMore) {
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "\n";
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    } cases[] = {
        {"5,000 line breaks", "a" + lines + "b", true},
        {"one long paragraph", [] {
             std::string words;
             for (int i = 0; i < 8000; ++i) words += "word ";
             return words;
         }(), true},
        {"a few lines", "one\ntwo\nthree", false},
    };
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    driver.showWindow(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextHost host;
        auto message = std::make_shared<MyHV_Message>();
        message->setFromDictionary({{"details", {{"messageId", "m1"}, {"text", c.text}, {"sender_fullname", "Bruno"}}}});
        auto cell = std::make_shared<MyMessage_Text_In_TableViewCell>();
        cell->setMessage(message, &host);
        const double width = 390;
        const double height = cell->sizeThatFits(ui::Size{width, 0}).height;
        EXPECT_LT(height, 800) << "a row as tall as " << height;
        root->view()->addSubview(cell);
        cell->setFrame(ui::Rect(0, 0, width, height));
        cell->layoutIfNeeded();
        EXPECT_EQ(cell->textView().text(), c.text) << "the row holds the text whole";
        EXPECT_EQ(message->details()->text(), c.text);
        EXPECT_EQ(!cell->moreLabel().isHidden(), c.cut);
        if (c.cut) {
            ASSERT_TRUE(driver.tap(cell->moreLabel()));
            ASSERT_EQ(host.opened.size(), 1u);
            EXPECT_EQ(host.opened[0], message);
        }
        cell->removeFromSuperview();
    }

    // The message's own screen shows it whole.
    MyWholeTextViewController whole("Bruno", "a" + lines + "b");
    whole.loadViewIfNeeded();
    EXPECT_EQ(whole.textView().text(), "a" + lines + "b");
    EXPECT_FALSE(whole.textView().isEditable());
}

// MARK: - Merging batches

std::shared_ptr<MyHV_Message> message(const std::string& id, std::int64_t created) {
    auto m = std::make_shared<MyHV_Message>();
    m->setFromDictionary({{"details", {{"messageId", id}, {"timestamp_creation", created}, {"text", id}}}});
    return m;
}

std::vector<std::string> ids(const MyConversationMessageList& list) {
    std::vector<std::string> out;
    for (const auto& m : list.messages()) out.push_back(MyConversationMessageList::idOf(*m));
    return out;
}

TEST(ConversationMessageList, MergesPagesWithoutDuplicateRows) {
    MyConversationMessageList list;
    // A page as the store delivers it (newest first), with one message repeated inside the batch.
    EXPECT_EQ(list.merge({message("c", 30), message("b", 20), message("c", 30), message("d", 40)}, false), 3u);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c", "d"}));
    // An older page goes before, an event's batch after; what is shown already is not added again.
    EXPECT_EQ(list.merge({message("a", 10), message("b", 20)}, true), 1u);
    EXPECT_EQ(list.merge({message("d", 40), message("e", 50)}, false), 1u);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(list.indexOf("e"), 4u);
    EXPECT_EQ(list.indexOf("zz"), std::nullopt);
    // A newer record of a shown message replaces its row in place.
    auto edited = message("c", 30);
    edited->details()->setText("edited");
    EXPECT_EQ(list.merge({edited}, false), 0u);
    EXPECT_EQ(list.messages()[2], edited);
    EXPECT_FALSE(list.updateMessageToShow(message("x", 1)));
    // Messages without an id never become rows.
    EXPECT_EQ(list.merge({std::make_shared<MyHV_Message>(), nullptr}, false), 0u);
    EXPECT_EQ(list.size(), 5u);
}

// Messages dated before the newest rows (an own message carrying a device clock that runs behind the
// others') join the rows at their time, after the rows of the same time; a shown message whose time
// changes (the server's time replacing the device's) moves to its place.
TEST(ConversationMessageList, KeepsTheRowsInOrderOfTime) {
    MyConversationMessageList list;
    list.merge({message("a", 10), message("b", 20), message("c", 60), message("d", 70)}, false);
    EXPECT_EQ(list.merge({message("y", 65), message("x", 20), message("z", 90)}, false), 3u);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "x", "c", "y", "d", "z"}));
    EXPECT_EQ(list.indexOf("y"), 4u);
    struct Case {
        const char* id;
        std::int64_t time;
        std::vector<std::string> rows;
    } cases[] = {{"x", 80, {"a", "b", "c", "y", "d", "x", "z"}},
                 {"x", 5, {"x", "a", "b", "c", "y", "d", "z"}},
                 {"z", 60, {"x", "a", "b", "c", "z", "y", "d"}},
                 {"z", 62, {"x", "a", "b", "c", "z", "y", "d"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " at " + std::to_string(c.time));
        EXPECT_TRUE(list.updateMessageToShow(message(c.id, c.time)));
        EXPECT_EQ(ids(list), c.rows);
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(list.indexOf(c.rows[i]), i);
    }
}

// Messages of one millisecond show in key order, as the database lists them on every device, whichever
// arrives first; one whose time changes into that millisecond takes its place among them.
TEST(ConversationMessageList, MessagesOfOneMillisecondShowInKeyOrder) {
    MyConversationMessageList list;
    list.merge({message("a", 10), message("d", 20)}, false);
    list.merge({message("c", 10)}, false);
    list.merge({message("b", 10), message("-z", 10)}, false);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"-z", "a", "b", "c", "d"}));
    EXPECT_TRUE(list.updateMessageToShow(message("d", 10)));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"-z", "a", "b", "c", "d"}));
    EXPECT_TRUE(list.updateMessageToShow(message("a", 11)));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"-z", "b", "c", "d", "a"}));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(list.indexOf(ids(list)[i]), i);
}

}  // namespace
