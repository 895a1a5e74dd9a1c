// The menu language manager's table and device-language rule, and the location manager over a fake source
// and over none.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/MyLanguageManager.h"
#include "app/MyLocationManager.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/localized.h"
#include "support/test_support.h"

namespace {

// Pins the id order and, for each id, its index, localized name and two icon names, then checks
// what comes back for ids that are not in the table.
TEST(LanguageManager, FiveLanguagesWithTheirKeysAndIcons) {
    testing_support::TempDir dir;
    MyLanguageManager languages(std::make_shared<pf::UserDefaults>(dir.path() + "/defaults.json"));
    struct Row {
        const char* id;
        const char* key;
        const char* menuIcon;
        const char* icon;
    };
    // The order of the rows is part of the expectation. The id list is built from it and
    // getLanguageIndex has to return each row's position, so SPANISH, the fifth row, must give 4.
    const Row table[] = {
        {"ENGLISH", "strlocLanguageEnglish", "language_menu_icon_english.png", "language_icon_english.png"},
        {"ITALIAN", "strlocLanguageItalian", "language_menu_icon_italian.png", "language_icon_italian.png"},
        {"FRENCH", "strlocLanguageFrench", "language_menu_icon_french.png", "language_icon_french.png"},
        {"GERMAN", "strlocLanguageGerman", "language_menu_icon_german.png", "language_icon_german.png"},
        {"SPANISH", "strlocLanguageSpanish", "language_menu_icon_spanish.png", "language_icon_spanish.png"},
    };
    std::vector<std::string> ids;
    for (const auto& row : table) ids.push_back(row.id);
    EXPECT_EQ(languages.getAllLanguageIDs(), ids);
    for (int i = 0; i < 5; ++i) {
        const auto& row = table[i];
        EXPECT_EQ(languages.getLanguageIndex(row.id), i);
        EXPECT_EQ(languages.getLocalizedString(row.id), ui::Localized(row.key));
        EXPECT_EQ(languages.getMenuIcon(row.id), row.menuIcon);
        EXPECT_EQ(languages.getIcon(row.id), row.icon);
    }
    // An unknown id gets index 0, which is also the index of ENGLISH, so the index alone cannot
    // tell the two apart; the empty texts can. The lower-case entry shows that ids are matched
    // with their case.
    for (const char* outside : {"PORTUGUESE", "", "english"}) {
        EXPECT_EQ(languages.getLanguageIndex(outside), 0) << outside;
        EXPECT_EQ(languages.getLocalizedString(outside), "") << outside;
        EXPECT_EQ(languages.getMenuIcon(outside), "") << outside;
        EXPECT_EQ(languages.getIcon(outside), "") << outside;
    }
}

TEST(LanguageManager, DeviceLanguageMapsByItsFirstPartAndIsNeverStored) {
    struct Case {
        const char* device;
        const char* id;
    };
    // The part before the hyphen decides: "es-419" is cut to "es" and gives SPANISH, while "fr" is
    // used whole. An unlisted "pt", an empty string and the upper-case "IT" all fall back to
    // ENGLISH, so this match minds the case as well.
    const Case cases[] = {{"en-GB", "ENGLISH"}, {"it-IT", "ITALIAN"}, {"fr", "FRENCH"},  {"de-CH", "GERMAN"},
                          {"es-419", "SPANISH"}, {"pt-BR", "ENGLISH"}, {"", "ENGLISH"}, {"IT-it", "ENGLISH"}};
    for (const auto& c : cases) EXPECT_EQ(MyLanguageManager::languageForDeviceLanguage(c.device), c.id) << c.device;

    testing_support::TempDir dir;
    auto defaults = std::make_shared<pf::UserDefaults>(dir.path() + "/defaults.json");
    MyLanguageManager languages(defaults);
    // The expected value is worked out through the same static functions, so the check holds
    // whatever language the machine running it is set to.
    EXPECT_EQ(languages.getMenuLanguage(),
              MyLanguageManager::languageForDeviceLanguage(MyLanguageManager::devicePreferredLanguage()));
    // Looked at after getMenuLanguage has run, because a getter that saved its fallback would
    // leave a value here.
    EXPECT_TRUE(defaults->objectForKey("KEY_MENU_LANGUAGE").is_null()) << "the device's choice is not stored";
    languages.changeMenuLanguage("GERMAN");
    EXPECT_EQ(languages.getMenuLanguage(), "GERMAN");
    EXPECT_EQ(defaults->stringForKey("KEY_MENU_LANGUAGE"), "GERMAN");
    languages.changeMenuLanguage("");
    EXPECT_EQ(languages.getMenuLanguage(), "GERMAN") << "no id changes nothing";
}

// Records the names of the two location events in the order they arrive. The subscription is made
// before a test builds its manager, so events posted during construction are caught too, and a
// test clears the list before the step it wants to check.
class LocationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& center = pf::NotificationCenter::defaultCenter();
        for (const char* name :
             {MyLocationManager::EVENT_LOCATION_FOUND_LOCATION, MyLocationManager::EVENT_LOCATION_PERMISSION_CHANGED})
            observers.emplace_back(center, center.addObserver(name, nullptr, nullptr, [this](const pf::Notification& n) {
                                       posted.push_back(n.name);
                                   }));
    }
    std::vector<std::string> posted;
    // Members are destroyed in reverse order, so the observers go before the list that their
    // callbacks write to.
    std::vector<pf::ScopedObserver> observers;
};

TEST_F(LocationManagerTest, NoLocationSourceReadsAsRestrictedWithoutACrash) {
    auto location = MyLocationManager::make(nullptr);
    EXPECT_FALSE(location->permissionEnabled());
    EXPECT_FALSE(location->canAskPermission());
    // Has no expectation of its own: with no source to ask, the call just has to return and leave
    // the location empty.
    location->askPermission();
    EXPECT_FALSE(location->getLocation().has_value());
}

TEST_F(LocationManagerTest, AsksWhenItMayKeepsTheLastLocationAndClearsItWhenPermissionGoes) {
    // Starting from NotDetermined makes the manager ask during make, and the fake source grants
    // it, so no test step has to ask.
    auto source = std::make_shared<media::FakeLocationSource>(media::AuthorizationStatus::NotDetermined);
    auto location = MyLocationManager::make(source);
    EXPECT_TRUE(location->permissionEnabled()) << "asked at start, granted when in use";
    EXPECT_TRUE(source->isUpdating());
    // Drops whatever construction posted, so that the exact comparison below sees the events of
    // moveTo alone.
    posted.clear();
    source->moveTo(45.46, 9.19);
    ASSERT_TRUE(location->getLocation().has_value());
    EXPECT_DOUBLE_EQ(location->getLocation()->latitude, 45.46);
    EXPECT_EQ(posted, std::vector<std::string>{MyLocationManager::EVENT_LOCATION_FOUND_LOCATION});

    posted.clear();
    // Losing permission posts the found-location event too, although the location is gone
    // afterwards. An observer therefore cannot take that event as proof that there is a location
    // and has to look at getLocation.
    source->setAuthorizationStatus(media::AuthorizationStatus::Denied);
    EXPECT_FALSE(location->getLocation().has_value());
    EXPECT_EQ(posted, (std::vector<std::string>{MyLocationManager::EVENT_LOCATION_FOUND_LOCATION,
                                                MyLocationManager::EVENT_LOCATION_PERMISSION_CHANGED}))
        << "the found-location event first";
    EXPECT_FALSE(location->canAskPermission());
}

TEST_F(LocationManagerTest, ADeniedSourceIsNeverAsked) {
    auto source = std::make_shared<media::FakeLocationSource>(media::AuthorizationStatus::Denied);
    auto location = MyLocationManager::make(source);
    EXPECT_FALSE(location->permissionEnabled());
    // Making the manager must leave a Denied status as it was, in contrast to the undetermined
    // source above, where it leads to a grant.
    EXPECT_EQ(source->authorizationStatus(), media::AuthorizationStatus::Denied);
}

}  // namespace
