// Link detection in plain text, and which addresses a tap may open.
#include "platform/text/link_detector.h"

#include "text/text_test_support.h"

namespace {

using text::LinkKind;
using text_testing::TextTest;

class LinkDetectorTest : public TextTest {};

// Holds the matched words instead of their range, so the tables can be read as text. The defaulted
// operator== is what lets EXPECT_EQ compare whole vectors of these.
struct Found {
    std::string shown;
    std::string url;
    LinkKind kind;
    bool operator==(const Found&) const = default;
};

// Cuts each match out through QString because the ranges count UTF-16 units. In the "après" text
// below, "bob" starts at unit 34 but at byte 38, so cutting the std::string by the same numbers
// would give the wrong words.
std::vector<Found> found(const std::string& s) {
    QString q = QString::fromStdString(s);
    std::vector<Found> out;
    for (const auto& l : text::detectLinks(s))
        out.push_back(Found{q.mid(l.range.location, l.range.length).toStdString(), l.url, l.kind});
    return out;
}

TEST_F(LinkDetectorTest, FindsAddressesEmailsAndPhonesInATableOfTexts) {
    struct Case {
        std::string text;
        std::vector<Found> want;
    };
    const std::vector<Case> cases = {
        {"no links here", {}},
        {"see https://example.org/a?b=1.", {{"https://example.org/a?b=1", "https://example.org/a?b=1", LinkKind::Address}}},
        {"go to www.example.com, now", {{"www.example.com", "http://www.example.com", LinkKind::Address}}},
        {"(http://example.org/x)", {{"http://example.org/x", "http://example.org/x", LinkKind::Address}}},
        {"https://en.example.org/wiki/Foo_(bar) ok",
         {{"https://en.example.org/wiki/Foo_(bar)", "https://en.example.org/wiki/Foo_(bar)", LinkKind::Address}}},
        {"mail ann.lee+club@example.co.uk!", {{"ann.lee+club@example.co.uk", "mailto:ann.lee+club@example.co.uk", LinkKind::Email}}},
        {"call +39 055 123 4567 today", {{"+39 055 123 4567", "tel:+390551234567", LinkKind::Phone}}},
        {"or 055-123-4567.", {{"055-123-4567", "tel:0551234567", LinkKind::Phone}}},
        {"code 1234 and year 2024 are not phones", {}},
        {"après: https://exemple.fr/é et 👋 bob@example.org",
         {{"https://exemple.fr/é", "https://exemple.fr/é", LinkKind::Address},
          {"bob@example.org", "mailto:bob@example.org", LinkKind::Email}}},
        {"javascript:alert(1) and ftp://files.example.org", {}},
        {"https://user@example.org/x", {{"https://user@example.org/x", "https://user@example.org/x", LinkKind::Address}}},
    };
    // Vectors compare element by element, so the links must also come in the order of the text,
    // whatever their kind: the web address before the e-mail in the "après" case.
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.want) << c.text;
}

TEST_F(LinkDetectorTest, OnlyWebMailAndPhoneAddressesMayBeOpened) {
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://example.org", true},  {"http://example.org/x", true},  {"mailto:bob@example.org", true},
        {"tel:+390551234567", true},    {"tel:123;ext=rm -rf", false},  {"mailto:not an address", false},
        {"javascript:alert(1)", false}, {"file:///etc/passwd", false},  {"sms:123456", false},
        {"https://", false},            {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::isOpenableLink(c.url), c.opens) << c.url;
}

TEST_F(LinkDetectorTest, AddDetectedLinksColoursAndLinksThem) {
    text::AttributedString s("write to bob@example.org");
    // Works on s in place: the text stays as it is, and the link and colour are added over the
    // detected range.
    text::addDetectedLinks(s, ui::Color::blueColor());
    ASSERT_EQ(s.links().size(), 1u);
    EXPECT_EQ(s.links()[0].second, "mailto:bob@example.org");
    // The address starts at 9, after "write to ", so index 10 is inside it and index 2 is in
    // "write", which must keep its colour.
    EXPECT_EQ(s.attributesAt(10).color, ui::Color::blueColor());
    EXPECT_EQ(s.attributesAt(2).color, ui::Color::blackColor());
}

}  // namespace
