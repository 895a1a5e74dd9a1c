// The message screen's pure rules: links in message texts (ranges in UTF-16
// code units), the addresses the mini browser opens, status icons, picture
// sizes, sender names and the status texts of the information screen.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_info_message_tvc.h"
#include "chat_engine_ui/chat_message_cells.h"
#include "chat_engine_ui/chat_message_components.h"
#include "chat_engine_ui/chat_mini_browser_vc.h"
#include "platform/foundation/date.h"
#include "platform/ui/application.h"

namespace {

using chat::ChatMessage;

TEST(MessageLinksTest, WebAndChatLinksWithUtf16Ranges) {
    struct Case {
        const char* text;
        std::vector<std::pair<long, std::string>> urls;   // location, link
        std::vector<std::pair<long, std::string>> chats;
    } cases[] = {
        {"no links here", {}, {}},
        {"see https://example.com/a?b=1.", {{4, "https://example.com/a?b=1"}}, {}},
        {"www.pendrake.org and http://x.io", {{0, "www.pendrake.org"}, {21, "http://x.io"}}, {}},
        {"path example.com/docs here", {{5, "example.com/docs"}}, {}},
        {"(http://a.b/c_(d))", {{1, "http://a.b/c_(d)"}}, {}},
        // The emoji is two UTF-16 units: the link starts at 3, not at 5 (its UTF-8 bytes).
        {"😀 https://e.it", {{3, "https://e.it"}}, {}},
        {"àè http://é.it/ü", {{3, "http://é.it/ü"}}, {}},
        {"open chat://bob_1 now", {{5, "chat://bob_1"}}, {{5, "chat://bob_1"}}},
        {"mail to mailto:x@y.z", {{8, "mailto:x@y.z"}}, {}},
        {"HTTPS://UPPER.CASE/X", {{0, "HTTPS://UPPER.CASE/X"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto components = chat::analyzeMessageText(c.text);
        // The counts are asserted, not just expected, because the loops below index the matches by
        // the expected count and would read past a shorter result.
        ASSERT_EQ(components.urlsMatches.size(), c.urls.size());
        for (std::size_t i = 0; i < c.urls.size(); ++i) {
            // Only the start of the range is compared here; the link text on the next line stands
            // in for its length.
            EXPECT_EQ(components.urlsMatches[i].range.location, c.urls[i].first);
            EXPECT_EQ(components.urlsMatches[i].link, c.urls[i].second);
        }
        ASSERT_EQ(components.chatLinkMatches.size(), c.chats.size());
        for (std::size_t i = 0; i < c.chats.size(); ++i) {
            EXPECT_EQ(components.chatLinkMatches[i].range.location, c.chats[i].first);
            EXPECT_EQ(components.chatLinkMatches[i].link, c.chats[i].second);
        }
    }
    // A chat link wins over the web link it also matches; outside any link there is none.
    auto components = chat::analyzeMessageText("open chat://bob_1 now");
    // The chat link covers units 5 to 16, so 7 falls inside it and 1 falls in the word "open".
    EXPECT_EQ(chat::linkAtIndex(components, 7).kind, chat::ChatLinkKind::ChatLink);
    EXPECT_EQ(chat::linkAtIndex(components, 1).kind, chat::ChatLinkKind::None);
    auto web = chat::analyzeMessageText("see https://example.com/a");
    // A range includes its first unit: 4 is the "h" of the address, and 3 is the space just before
    // it.
    EXPECT_EQ(chat::linkAtIndex(web, 4).kind, chat::ChatLinkKind::URL);
    EXPECT_EQ(chat::linkAtIndex(web, 3).kind, chat::ChatLinkKind::None);
}

TEST(MessageLinksTest, TheMiniBrowserOpensOnlyWebAddresses) {
    struct Case {
        const char* link;
        std::optional<std::string> address;
    } cases[] = {
        {"https://example.com/a", "https://example.com/a"},
        {"HTTP://example.com", "HTTP://example.com"},
        {" www.example.com\n", "http://www.example.com"},
        {"www2.example.com/x", "http://www2.example.com/x"},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:x@y.z", std::nullopt},
        {"chat://bob", std::nullopt},
        {"example.com/docs", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(chat::browsableAddress(c.link), c.address);
    }
    // Both a user and a non-empty password are needed, otherwise there is no header value. With
    // both, the value is "Basic " and the Base64 form of user, colon and password.
    EXPECT_FALSE(chat::ChatMiniBrowserVC::basicAuthorization("user", ""));
    EXPECT_FALSE(chat::ChatMiniBrowserVC::basicAuthorization(std::nullopt, "pw"));
    EXPECT_EQ(chat::ChatMiniBrowserVC::basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(MessageCellsTest, EveryStatusSetsOrClearsItsIconOnAReusedRow) {
    // Comes before the first view is made: the views stand on Qt widgets, which need an
    // application object to exist.
    ui::Application::shared();
    struct Case {
        std::int32_t status;
        const char* icon;  // "" clears
    } cases[] = {{0, "chat_watch.png"},         {5, "chat_watch.png"},        {50, "chat_watch.png"},
                 {100, "chat_check.png"},       {200, "chat_check.png"},      {250, "chat_double_check.png"},
                 {300, "chat_double_check.png"}, {-100, "chat_failed.png"},   {7, ""}};
    ui::ImageView view(ui::Rect(0, 0, 12, 12));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each row starts from another message's mark, as a reused cell does.
        view.setImage(ui::Image::filled(ui::Size{4, 4}, ui::Color::redColor()));
        ChatMessage message;
        message.status = c.status;
        // Status 7 has no icon, and its row must remove the red picture set just above. Leaving
        // the view alone for such a status would show another message's mark on a reused row.
        chat::ChatMessageCell::setStatusImage(message, view);
        if (*c.icon) {
            ASSERT_TRUE(view.image());
            // Both sides are dereferenced so that the pictures themselves are compared, not the
            // holders around them.
            EXPECT_EQ(*view.image(), *ui::Image::named(c.icon));
        } else {
            EXPECT_FALSE(view.image());
        }
    }
}

// The width is 200 in each row and the height follows the picture's proportions, up to 200. So 400
// x 300 gives 200 * 300 / 400 = 150, while 300 x 600 would give 400 and is held at 200. A zero on
// either side leaves no proportion to work from and gives the full 200 x 200 square.
TEST(MessageCellsTest, PictureSizesAndSenderNames) {
    struct Case {
        std::int64_t width, height;
        double w, h;
    } cases[] = {{400, 300, 200, 150}, {300, 600, 200, 200}, {200, 200, 200, 200},
                 {1000, 10, 200, 2},   {0, 300, 200, 200},   {300, 0, 200, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ChatMessage message;
        message.metadata = chat::ChatMessageMetadata{c.width, c.height, std::nullopt};
        EXPECT_EQ(chat::ChatMessageCell::computeImageSize(message), (ui::Size{c.w, c.h}));
    }
    ChatMessage none;
    // Cleared explicitly, so the case holds whatever metadata a new message starts with.
    none.metadata.reset();
    EXPECT_EQ(chat::ChatMessageCell::computeImageSize(none), (ui::Size{200, 200}));

    ChatMessage m;
    m.sender = "bob";
    // A name that is empty, blank or the literal text "(null)" counts as no name, and the sender's
    // id is shown instead.
    for (const char* name : {"(null)", "  \t", ""}) {
        m.senderFullname = name;
        EXPECT_EQ(chat::ChatMessageCell::displayUserOfMessage(m), "bob") << name;
    }
    m.senderFullname = " Bob Builder ";
    EXPECT_EQ(chat::ChatMessageCell::displayUserOfMessage(m), "Bob Builder");
}

// Text bubbles: a short text gets a bubble just around it; a long one takes the widest bubble (72% of the
// row) and grows in height; each side sits at its own edge.
TEST(MessageCellsTest, TextBubbleSizesFollowTheText) {
    ui::Application::shared();
    // Measures one text in a fresh cell: configure it, ask for its height at a row width of 390,
    // give the cell that height, then lay it out. The bubble's frame is read only after the
    // layout, which is what places it.
    auto bubbleFor = [](const std::string& text, bool outgoing) {
        chat::ChatMessageCell cell(outgoing ? "CellMessageRight" : "CellMessageLeft", outgoing, false, false);
        ChatMessage m;
        m.messageId = "m";
        m.text = text;
        m.sender = "bob";
        m.date = pf::now().secondsSince1970();
        // The link analysis is keyed by message id, so this key has to equal the messageId set
        // above.
        chat::RowComponents components{{"m", chat::analyzeMessageText(text)}};
        cell.configure(m, {m}, 0, components, std::nullopt);
        ui::Size size = cell.sizeThatFits(ui::Size{390, 10000});
        cell.setFrame(ui::Rect(0, 0, 390, size.height));
        cell.layoutIfNeeded();
        // make_pair copies the frame, so the result stays valid after the cell is destroyed on
        // return.
        return std::make_pair(cell.messageBackgroundView().frame(), size.height);
    };
    auto [shortBubble, shortRow] = bubbleFor("Hi", false);
    auto [longBubble, longRow] =
        bubbleFor(std::string(40, 'w') + " " + std::string(60, 'x') + " and more words to wrap", false);
    auto [mine, mineRow] = bubbleFor("Hi", true);
    EXPECT_LT(shortBubble.width(), 100);
    // In a row of 390 the widest bubble is 280.8 points. The lower bound below, 234, leaves room
    // for a line that breaks a little before that limit.
    EXPECT_LE(longBubble.width(), 390 * 0.72);
    EXPECT_GT(longBubble.width(), 390 * 0.6);
    EXPECT_GT(longBubble.height(), 2 * shortBubble.height());
    EXPECT_GT(longRow, shortRow);
    EXPECT_EQ(shortBubble.x(), 8);
    // The outgoing bubble ends 8 points from the right edge, at 382, mirroring the incoming one
    // that starts at 8.
    EXPECT_EQ(mine.maxX(), 390 - 8);
    EXPECT_EQ(mine.size, shortBubble.size);
}

// A member's text carrying runs of thousands of marks shows them cut to a few per character (the message
// keeps its text); a text with nothing to cut keeps its links marked.
TEST(MessageCellsTest, RunsOfMarksAreCutInTheBubbleAndTheMessageKeepsItsText) {
    ui::Application::shared();
    // One letter followed by 3000 combining acute accents, each two bytes in UTF-8 and one UTF-16
    // unit. Four of them remain in the shown text.
    std::string marks = "a";
    for (int i = 0; i < 3000; ++i) marks += "\xCC\x81";
    struct Case {
        std::string text;
        std::string shown;
        // Link ranges are computed on the full text, so they no longer fit once marks are cut. In
        // the first row the link starts at unit 3006 of the message but at unit 10 of the shown
        // text, and a highlight at the old place would be wrong. The second row, with two marks,
        // is shown whole and its range still fits.
        bool linked;
    } cases[] = {
        {marks + " see https://pendrake.example", "a\xCC\x81\xCC\x81\xCC\x81\xCC\x81 see https://pendrake.example", false},
        {"e\xCC\x81\xCC\x81 see https://pendrake.example", "e\xCC\x81\xCC\x81 see https://pendrake.example", true},
    };
    for (const auto& c : cases) {
        chat::ChatMessageCell cell("CellMessageLeft", false, false, false);
        ChatMessage m;
        m.messageId = "m";
        m.text = c.text;
        m.sender = "mallory";
        m.date = pf::now().secondsSince1970();
        cell.configure(m, {m}, 0, {{"m", chat::analyzeMessageText(c.text)}}, std::nullopt);
        const text::AttributedString& shown = cell.messageLabel().attributedText();
        EXPECT_EQ(shown.string(), c.shown);
        EXPECT_EQ(!shown.highlights().empty(), c.linked);
        EXPECT_EQ(*m.text, c.text);
    }
}

// A bubble given a megabyte (a link at its start) lays out the start its kTextLines lines show, keeps the
// link marked, and is as tall as those lines; the message keeps its text.
TEST(MessageCellsTest, AMegabyteBubbleShowsTheStartItsLinesHold) {
    ui::Application::shared();
    std::string text = "see https://pendrake.example ";
    while (text.size() < 1'000'000) text += "tachycardia ";
    chat::ChatMessageCell cell("CellMessageLeft", false, false, false), few("CellMessageLeft", false, false, false);
    ChatMessage m;
    m.messageId = "m";
    m.text = text;
    m.sender = "mallory";
    m.date = pf::now().secondsSince1970();
    cell.configure(m, {m}, 0, {{"m", chat::analyzeMessageText(text)}}, std::nullopt);
    const text::AttributedString& shown = cell.messageLabel().attributedText();
    EXPECT_LT(shown.string().size(), 100'000u);
    // Comparing exactly as many bytes as are shown proves a true prefix: nothing is altered inside
    // and no ellipsis is added at the end.
    EXPECT_EQ(text.compare(0, shown.string().size(), shown.string()), 0) << "a start of the text";
    EXPECT_FALSE(shown.highlights().empty());
    EXPECT_EQ(*m.text, text);
    // As tall as a bubble of a start that fills its lines.
    ChatMessage start = m;
    // The text is plain ASCII, so cutting at a byte count can't split a character, and the link at
    // the start survives the cut.
    start.text = text.substr(0, 20'000);
    few.configure(start, {start}, 0, {{"m", chat::analyzeMessageText(*start.text)}}, std::nullopt);
    // Equal heights show that the line limit sets the height, not the length of the text: both
    // texts hold more than the lines can show.
    EXPECT_EQ(cell.sizeThatFits(ui::Size{390, 0}).height, few.sizeThatFits(ui::Size{390, 0}).height);
}

// Day headers over a conversation, "now" being Wednesday 13 March 2019, 12:00 in a fixed zone of UTC+1.
TEST(MessageCellsTest, DayHeadersAcrossDays) {
    // Time zone, locale, translation table and clock are process-wide settings, changed here so
    // that the expected words don't depend on the machine. The locale is remembered to be put back
    // at the end.
    auto locale = pf::currentLocale();
    pf::setCurrentTimeZone(pf::TimeZone::fixed(3600));
    pf::setCurrentLocale(pf::Locale::withIdentifier("en_US"));
    chat::ChatLocal::setTableOverride({{"today", "today"}, {"yesterday", "yesterday"}});
    // Hours and minutes are added to the day's midnight, so at(12, 23, 59) is 60 seconds before 13
    // March begins.
    auto at = [](int day, int hour, int minute = 0) {
        // 13 March 2019 00:00 UTC+1 is 1552431600 s; days count from it.
        return 1552431600.0 + (day - 13) * 86400.0 + hour * 3600.0 + minute * 60.0;
    };
    pf::setNowSource([&] { return pf::Date::fromSeconds(at(13, 12)); });
    // A first row has a header unless it is from today; a later row has one only when its calendar
    // day comes after that of the row before. Calendar days count, not spans of 24 hours: 23:59 on
    // the 12th is "yesterday" though just over 12 hours old. The wording turns from weekday to
    // date somewhere between seven and ten days back.
    struct Case {
        const char* name;
        std::vector<double> dates;  // the conversation, oldest first
        int row;
        const char* header;  // "" when none
    } cases[] = {
        {"first row from today", {at(13, 9)}, 0, ""},
        {"first row just after midnight", {at(13, 0, 1)}, 0, ""},
        {"first row from yesterday", {at(12, 23, 59)}, 0, "yesterday"},
        {"same day as the row before", {at(12, 8), at(12, 20)}, 1, ""},
        {"a later day, today", {at(10, 8), at(13, 8)}, 1, "today"},
        {"a later day, yesterday", {at(11, 8), at(12, 8)}, 1, "yesterday"},
        {"five days old starts a day", {at(1, 8), at(8, 8)}, 1, "Friday"},
        {"seven days old: still a weekday", {at(1, 8), at(6, 8)}, 1, "Wednesday"},
        {"ten days old starts a day", {at(1, 8), at(3, 8)}, 1, "03 Mar"},
        {"first row ten days old", {at(3, 8)}, 0, "03 Mar"},
        {"an older message after a newer one", {at(12, 8), at(11, 8)}, 1, ""},
        {"a date after today", {at(13, 8), at(14, 8)}, 1, "Thursday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatMessage> messages;
        for (double d : c.dates) {
            ChatMessage m;
            m.date = d;
            messages.push_back(m);
        }
        // EXPECT rather than ASSERT, so a failing row doesn't leave the function before the
        // settings below are restored.
        EXPECT_EQ(chat::ChatMessageCell::dayHeader(messages[std::size_t(c.row)], messages, c.row), c.header);
    }
    // The clock's lambda refers to the local "at", so it must be removed before this function
    // returns; later tests also need the real time back.
    pf::setNowSource({});
    pf::setCurrentTimeZone(pf::TimeZone::system());
    pf::setCurrentLocale(locale);
    chat::ChatLocal::setTableOverride(nullptr);
}

TEST(MessageInfoTest, StatusTextsAndRows) {
    chat::ChatLocal::setTableOverride({{"Failed", "Failed"}, {"Sent", "Sent"}, {"Recipient seen", "Recipient seen"}});
    EXPECT_EQ(chat::ChatInfoMessageTVC::statusText(-100), "(-100) Failed");
    EXPECT_EQ(chat::ChatInfoMessageTVC::statusText(100), "(100) Sent");
    EXPECT_EQ(chat::ChatInfoMessageTVC::statusText(300), "(300) Recipient seen");
    // A status without a text of its own is shown as the bare number, with no brackets.
    EXPECT_EQ(chat::ChatInfoMessageTVC::statusText(5), "5");
    chat::ChatInfoMessageTVC screen;
    screen.message.mtype = "text";
    screen.message.attributes = pf::Json::object();
    auto rows = screen.rows();
    // Holds "rows" by reference, so it reads the new list after the reassignment below. A missing
    // caption gives "?", which can't be mistaken for the "-" of an empty value.
    auto value = [&](const std::string& caption) {
        for (const auto& [c, v] : rows)
            if (c == caption) return v;
        return std::string("?");
    };
    EXPECT_EQ(value("Subtype"), "-");
    EXPECT_EQ(value("Attributes"), "-");
    screen.message.attributes = pf::Json{{"a", 1}, {"b", "x"}, {"c", true}};
    // The rows are built from the message at the time of the call, so they are fetched again after
    // the attributes change.
    rows = screen.rows();
    EXPECT_EQ(value("Attributes"), "3 attributes");
    chat::ChatLocal::setTableOverride(nullptr);
}

}  // namespace
