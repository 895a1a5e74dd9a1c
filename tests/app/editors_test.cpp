// The reusable editing screens: the two text editors' typing limits and save/back contract, the value
// picker's single and multiple choice, and the web page's address rule and Home.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "people_ui/MyWebViewViewController.h"
#include "member_fixture.h"
#include "platform/ui/localized.h"

namespace {

using app_testing::MemberFixture;

std::string repeat(std::size_t n, const std::string& piece = "a") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TextEditorLimits, ChangesAreCountedInUtf16UnitsAndAPasteOverTheLimitIsRefusedWhole) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        const char* what;
        std::string current;
        ui::TextRange range;
        std::string replacement;
        std::size_t limit;
        bool accepted;
    };
    const Case cases[] = {
        {"the 100th character", repeat(99), {99, 0}, "b", 100, true},
        {"the 101st character", repeat(100), {100, 0}, "b", 100, false},
        {"a paste that fits exactly", repeat(40), {40, 0}, repeat(60), 100, true},
        {"a paste one over", repeat(50), {50, 0}, repeat(51), 100, false},
        {"a replacement that keeps the length", repeat(100), {10, 5}, "bcdef", 100, true},
        {"an emoji as the 100th and 101st units", repeat(99), {99, 0}, emoji, 100, false},
        {"deleting at the limit", repeat(100), {99, 1}, "", 100, true},
        {"deleting above the limit", repeat(150), {0, 1}, "", 100, true},
        {"shortening above the limit", repeat(150), {0, 10}, "xy", 100, true},
        {"growing above the limit", repeat(150), {0, 1}, "xy", 100, false},
        {"a range past the end", "abc", {2, 5}, "", 100, false},
        {"a location past the end", "abc", {4, 0}, "x", 100, false},
        {"the 10,000th unit", repeat(9999), {9999, 0}, "b", 10000, true},
        {"the 10,001st unit", repeat(10000), {0, 0}, "b", 10000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptsTextChange(c.current, c.range, c.replacement, c.limit), c.accepted) << c.what;
    EXPECT_EQ(MyModifierStringOneLineViewController::kMaxLength, 100u);
    EXPECT_EQ(MyModifierStringViewController::kMaxLength, 10000u);
}

class EditorScreensTest : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        show(std::make_shared<ui::ViewController>());
    }
    template <class Screen>
    std::shared_ptr<Screen> push(std::shared_ptr<Screen> screen) {
        nav->pushViewController(screen, false);
        driver.settle();
        return screen;
    }
    bool popped(const ui::ViewController& screen) {
        return driver.runUntil([&] { return nav->topViewController() != &screen; });
    }
};

TEST_F(EditorScreensTest, OneLineEditorStopsAtOneHundredAndHandsTheTextOnlyOnSave) {
    auto editor = push(std::make_shared<MyModifierStringOneLineViewController>(std::string("Milano"),
                                                                               std::string("City"),
                                                                               std::nullopt));
    std::vector<std::string> saved;
    editor->setSavedPressed([&](const std::string& text) { saved.push_back(text); });
    EXPECT_EQ(editor->inputText(), "Milano");
    EXPECT_TRUE(editor->inputField().isFirstResponder()) << "the keyboard opens at once";

    auto& field = dynamic_cast<ui::TextField&>(editor->inputField());
    field.setText(repeat(99));
    ASSERT_TRUE(driver.type(field, "bc"));
    EXPECT_EQ(editor->inputText(), repeat(99) + "b") << "the 101st character is refused";
    ASSERT_TRUE(driver.pressBackspace(field, 2));
    EXPECT_EQ(editor->inputText(), repeat(98));
    ASSERT_TRUE(driver.pressReturn(field));
    EXPECT_FALSE(field.isFirstResponder()) << "Return ends editing";

    field.setText("");
    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(popped(*editor));
    EXPECT_EQ(saved, std::vector<std::string>{""}) << "saving an empty input hands the empty text";
}

// The editors open with the keyboard focus in their input, after the text they were given: the first keys
// typed, sent as the keyboard sends them (to the focused widget) while the editor is still sliding in, are
// neither lost nor overwritten when it has appeared.
TEST_F(EditorScreensTest, TheFirstKeysTypedReachTheInputAfterItsText) {
    for (bool multiLine : {false, true}) {
        std::shared_ptr<MyModifierStringViewControllerBase> editor;
        if (multiLine) {
            editor = std::make_shared<MyModifierStringViewController>(std::string("Ospedale "), std::nullopt,
                                                                      std::nullopt);
        } else {
            editor = std::make_shared<MyModifierStringOneLineViewController>(std::string("Ospedale "), std::nullopt,
                                                                             std::nullopt);
        }
        ASSERT_TRUE(pushScreen(*nav->topViewController(), editor));  // animated, as the screens open them
        ASSERT_FALSE(editor->isAppeared()) << multiLine << ": typed before the push has ended";
        driver.typeIntoFocus("milano");
        ASSERT_TRUE(driver.runUntil([&] { return editor->isAppeared(); })) << multiLine;
        EXPECT_EQ(editor->inputText(), "Ospedale milano") << multiLine;
        nav->popToRootViewControllerAnimated(false);
        driver.settle();
    }
}

TEST_F(EditorScreensTest, GoingBackNeverCallsTheBlock) {
    for (bool multiLine : {false, true}) {
        std::shared_ptr<MyModifierStringViewControllerBase> editor;
        if (multiLine) {
            editor = push(std::make_shared<MyModifierStringViewController>(std::string("a\nb"), std::nullopt,
                                                                           std::string("Affiliation")));
        } else {
            editor = push(std::make_shared<MyModifierStringOneLineViewController>(std::nullopt, std::nullopt,
                                                                                  std::nullopt));
        }
        int calls = 0;
        editor->setSavedPressed([&](const std::string&) { ++calls; });
        ASSERT_TRUE(driver.tap("backButton")) << multiLine;
        ASSERT_TRUE(popped(*editor)) << multiLine;
        EXPECT_EQ(calls, 0) << multiLine;
    }
}

TEST_F(EditorScreensTest, MultiLineEditorTakesLineBreaksAndSavesOnce) {
    auto editor = push(std::make_shared<MyModifierStringViewController>(std::string("Ospedale"), std::nullopt,
                                                                        std::nullopt));
    std::vector<std::string> saved;
    editor->setSavedPressed([&](const std::string& text) { saved.push_back(text); });
    auto& input = dynamic_cast<ui::TextView&>(editor->inputField());
    input.setText("");
    ASSERT_TRUE(driver.type(input, "Ospedale\nSud"));
    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(popped(*editor));
    EXPECT_EQ(saved, std::vector<std::string>{"Ospedale\nSud"});
}

TEST_F(EditorScreensTest, ValuePickerHandsTheChosenIdsInListOrder) {
    const std::vector<std::string> ids{"A", "B", "C"}, values{"Alpha", "Beta", "Gamma"};
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> preselected;
        bool onlyOne;
        std::optional<std::vector<std::string>> invalid;
        std::vector<std::string> taps;  // shown texts, in order
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"single: B after A", std::vector<std::string>{"A"}, true, std::nullopt, {"Beta"}, {"B"}},
        {"single: the chosen one again", std::vector<std::string>{"A"}, true, std::nullopt, {"Alpha"}, {}},
        {"single: A twice", std::nullopt, true, std::nullopt, {"Alpha", "Alpha"}, {}},
        {"a preselected id not in the list", std::vector<std::string>{"X"}, true, std::nullopt, {}, {}},
        {"multiple: list order, not tap order", std::vector<std::string>{"C"}, false, std::nullopt, {"Alpha"},
         {"A", "C"}},
        {"multiple: untapping", std::vector<std::string>{"A", "B"}, false, std::nullopt, {"Alpha"}, {"B"}},
        {"an invalid id cannot be chosen", std::nullopt, false, std::vector<std::string>{"B"}, {"Beta", "Gamma"},
         {"C"}},
    };
    for (const auto& c : cases) {
        std::shared_ptr<MyPickerStringMultiValueKeyViewController> picker;
        if (c.invalid) {
            picker = std::make_shared<MyPickerStringMultiValueKeyViewController>(c.preselected, ids, *c.invalid, values,
                                                                                  "Pick");
        } else {
            picker = std::make_shared<MyPickerStringMultiValueKeyViewController>(c.preselected, ids, values, "Pick",
                                                                                  c.onlyOne);
        }
        push(picker);
        std::optional<std::vector<std::string>> answer;
        int calls = 0;
        picker->setSavedPressed([&](const std::vector<std::string>& chosen) {
            answer = chosen;
            ++calls;
        });
        for (const auto& text : c.taps) ASSERT_TRUE(driver.tap(text)) << c.what << ": " << text;
        ASSERT_TRUE(driver.tap("saveButton")) << c.what;
        ASSERT_TRUE(popped(*picker)) << c.what;
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(answer, c.expected) << c.what;
    }
}

TEST_F(EditorScreensTest, ValuePickerWithoutABlockStillPopsOnSave) {
    auto picker = push(std::make_shared<MyPickerStringMultiValueKeyViewController>(
        std::nullopt, std::vector<std::string>{"A"}, std::vector<std::string>{"Alpha"}, "Pick", true));
    ASSERT_TRUE(driver.tap("Alpha"));
    EXPECT_TRUE(picker->isSelected("A"));
    ASSERT_TRUE(driver.tap("saveButton"));
    EXPECT_TRUE(popped(*picker));
}

TEST(WebPageAddresses, OnlyHttpAndHttpsWithAHostAreLoaded) {
    struct Case {
        const char* url;
        bool loadable;
    };
    const Case cases[] = {
        {"https://pendrake.demo", true},  {"http://example.org/a?b=c", true}, {"https://", false},
        {"file:///etc/passwd", false},    {"javascript:alert(1)", false},     {"pendrake.demo", false},
        {"", false},                      {"ftp://example.org", false},       {"HTTPS//x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MyWebViewViewController::isWebAddress(c.url), c.loadable) << c.url;
}

TEST_F(EditorScreensTest, AnInvalidAddressShowsAnErrorAndHomePopsToTheRoot) {
    push(std::make_shared<ui::ViewController>());
    auto page = push(std::make_shared<MyWebViewViewController>("file:///etc/passwd", "Contacts"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocWebPageInvalidAddress"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(page->webViewNew(), nullptr) << "nothing is handed to the web engine";
    EXPECT_FALSE(page->errorLabel().isHidden());
    EXPECT_EQ(page->titlePage().text(), "Contacts");
    ASSERT_TRUE(driver.tap("homeButton"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->viewControllers().size() == 1; }));
}

}  // namespace
