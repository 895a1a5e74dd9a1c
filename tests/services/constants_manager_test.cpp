// The constants manager: defaults, stored values, and the observer that fills the store.
#include <gtest/gtest.h>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Events.h"
#include "services/MyHV_Constants_Manager.h"
#include "services_fixture.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_DBManager.h"

namespace {

using namespace services_testing;

// Works on the local store and the embedded server alike: store() puts a row straight into the
// database table, while the observer test changes the server and waits for the row to arrive.
class ConstantsManagerTest : public ServicesFixture {
protected:
    std::shared_ptr<MyHV_Constants_Manager> constants() { return MyPendrake::dataManager()->constantsManager(); }
    // Goes past the manager and the server, in the same details/value shape that the observer test
    // sets on the server.
    void store(const std::string& id, pf::Json value) {
        MyPendrake::dbManager()->constantsDBManager()->insertUpdateConstant(
            id, pf::Json{{"details", {{"constantId", id}, {"value", std::move(value)}}}});
    }
};

TEST_F(ConstantsManagerTest, NothingStoredGivesTheDefaults) {
    // The raw row is absent although the getter for the mode below still answers, so the default
    // comes from the getter and is not written to the store.
    EXPECT_EQ(constants()->getConstant("ARCHITECTURE_MODE"), nullptr);
    EXPECT_EQ(constants()->getArchitectureMode(), "TABBAR");
    EXPECT_EQ(constants()->getSectionVisualizationMode(), "VISUALIZATION_MODE_1");
    EXPECT_FALSE(constants()->getConstantValue("ADMIN_EMAILS"));
}

TEST_F(ConstantsManagerTest, StoredValuesAreAnsweredAsStored) {
    const std::pair<pf::Json, std::string> cases[] = {
        {"LATERAL_MENU", "LATERAL_MENU"}, {"", ""}, {"tabbar", "tabbar"}, {42, "42"}};
    // Each round overwrites the same constant, so a value kept from the round before would show.
    // The number 42 comes back as the text "42", and "tabbar" keeps its lower case.
    for (const auto& [value, expected] : cases) {
        store("ARCHITECTURE_MODE", value);
        EXPECT_EQ(constants()->getArchitectureMode(), expected) << value.dump();
        ASSERT_TRUE(constants()->getConstant("ARCHITECTURE_MODE"));
    }
}

TEST_F(ConstantsManagerTest, TheObserverStoresTheServerConstantsAndKeepsThemWhenTheNodeGoes) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    EventRecorder events({MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED});
    serverSet("demo/constants/ARCHITECTURE_MODE/details/value", "LATERAL_MENU");
    constants()->initializeConstants();
    constants()->initializeConstants();  // registered once
    ASSERT_TRUE(waitFor([&] { return constants()->getArchitectureMode() == "LATERAL_MENU"; }));
    EXPECT_EQ(constants()->getConstantValue("ADMIN_EMAILS"), "carla.admin@pendrake.demo");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED) >= 1; }));

    serverSet("demo/constants", nullptr);
    // Gives the removal time to reach the observer; checking at once could pass merely because the
    // news had not arrived.
    settle();
    EXPECT_EQ(constants()->getArchitectureMode(), "LATERAL_MENU");
    EXPECT_EQ(constants()->getConstantValue("ADMIN_EMAILS"), "carla.admin@pendrake.demo");
    // The constants are shared by every member of the device: they survive the logout.
    MyPendrake::loginManager()->logout({});
    // Another member signs in, so the value must come from the store that the device's members
    // share.
    ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
    EXPECT_EQ(constants()->getArchitectureMode(), "LATERAL_MENU");
}

}  // namespace
