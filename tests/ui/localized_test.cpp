// Localised strings from the resources' tables, and the formats they are used as.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/json.h"
#include "platform/ui/localized.h"
#include "platform/ui/resources.h"

namespace {

TEST(Localized, KeysComeFromTheEnglishTable) {
    ui::setStringTableOverride(nullptr);
    EXPECT_EQ(ui::Localized("strlocAlertErrorTitle"), "Error");
    EXPECT_EQ(ui::Localized("strloc_tabbar_chats"), "Chats");
    // An unknown key shows itself; the default-value form gives the default.
    EXPECT_EQ(ui::Localized("strlocNoSuchKey"), "strlocNoSuchKey");
    EXPECT_EQ(ui::LocalizedWithDefault("strlocNoSuchKey", ""), "");
}

TEST(Localized, EveryTableIsAnObjectOfTexts) {
    auto path = ui::pathForResource("strings", "en.json");
    ASSERT_TRUE(path);
    std::ifstream in(*path);
    pf::Json table = pf::Json::parse(in, nullptr, false);
    ASSERT_TRUE(table.is_object());
    for (auto& [key, value] : table.items()) {
        EXPECT_TRUE(value.is_string()) << key;
        EXPECT_EQ(key.rfind("strloc", 0), 0u) << key;
    }
}

TEST(Localized, FormatArgumentsFillTheLocalisedText) {
    ui::setStringTableOverride(nullptr);
    EXPECT_EQ(ui::LocalizedFormat("strlocLoginPasswordInvalid", 2, 15), "The password must be 2 to 15 characters long.");
    EXPECT_EQ(ui::LocalizedFormat("strloc_myhv_Message_System_Join", std::string("Anna Rossi")),
              "Anna Rossi joined the conversation");
}

TEST(Localized, OverrideTableReplacesTheFilesUntilCleared) {
    ui::setStringTableOverride(pf::Json{{"strlocAlertErrorTitle", "Errore"}, {"broken", 5}});
    EXPECT_EQ(ui::Localized("strlocAlertErrorTitle"), "Errore");
    EXPECT_EQ(ui::Localized("broken"), "broken");  // a value that is not text is skipped
    ui::setStringTableOverride(nullptr);
    EXPECT_EQ(ui::Localized("strlocAlertErrorTitle"), "Error");
}

struct FormatCase {
    std::string format;
    std::vector<ui::FormatArg> args;
    std::string expected;
};

TEST(Localized, FormatConversions) {
    const std::vector<FormatCase> cases = {
        {"%d to %i", {std::int64_t(2), std::int64_t(15)}, "2 to 15"},
        {"%ld unread", {std::int64_t(1234567890123)}, "1234567890123 unread"},
        {"%@ %@", {std::string("Anna"), std::string("Rossi")}, "Anna Rossi"},
        {"%@: %@", {std::string("Last seen"), std::int64_t(5)}, "Last seen: 5"},  // %@ takes any value
        {"%2$@ before %1$@", {std::string("a"), std::string("b")}, "b before a"},
        {"%.1f MB", {2.25}, "2.2 MB"},
        {"100%%", {}, "100%"},
        {"%02ld:%02ld", {std::int64_t(5), std::int64_t(7)}, "05:07"},
        // Missing arguments and arguments of another kind never crash.
        {"%@ and %d", {}, " and "},
        {"%d items", {std::string("12")}, "12 items"},
        {"%s", {std::string("plain")}, "plain"},
        {"ends with %", {}, "ends with %"},
        {"unknown %k stays", {std::string("x")}, "unknown %k stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::formatString(c.format, c.args), c.expected) << c.format;
}

}  // namespace
