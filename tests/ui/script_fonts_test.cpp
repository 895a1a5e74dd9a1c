// The fallback fonts of every script loaded on the main thread ahead of the messages that need them, in
// slices the event loop runs between.
#include <gtest/gtest.h>

#include <QChar>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <set>

#include "platform/ui/application.h"
#include "platform/ui/script_fonts.h"
#include "platform/ui/test_driver.h"
#include "tests/support/hostile_texts.h"

namespace {

TEST(ScriptFonts, EveryScriptOfTheHostileTextsHasASampleLetter) {
    std::set<int> sampled;
    for (char32_t letter : ui::scriptSampleLetters()) sampled.insert(QChar::script(letter));
    for (const auto& [name, text] : testing_support::hostileTexts()) {
        const auto units = QString::fromStdString(text.substr(0, 4000)).toUcs4();
        for (char32_t cp : units) {
            const auto script = QChar::script(cp);
            if (script > QChar::Script_Common) {
                EXPECT_TRUE(sampled.count(script)) << name << " U+" << std::hex << std::uint32_t(cp);
            }
        }
    }
    EXPECT_GT(sampled.size(), 100u);
}

TEST(ScriptFonts, TheWarmUpLetsTheEventLoopRunBetweenLetters) {
    ui::TestDriver driver;
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(0);
    ui::warmScriptFonts({ui::Font::system(16)}, 0);
    ASSERT_TRUE(ui::warmingScriptFonts());
    ui::warmScriptFonts({ui::Font::system(14)}, 0);  // one at a time: this one is not started
    ASSERT_TRUE(driver.runUntil([] { return !ui::warmingScriptFonts(); }, pf::Millis(120000)));
    // The loop ran between any two letters: never all of them in one turn.
    EXPECT_GE(std::size_t(turns), ui::scriptSampleLetters().size());
}

}  // namespace
