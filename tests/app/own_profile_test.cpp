// The own profile screen: edits on a working copy, the leave question, a saved city, and a picture whose
// upload fails (error alert, picture kept for another try).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "screen_parts/MyModifierStringViewController.h"
#include "people_ui/MyProfileViewController.h"
#include "member_fixture.h"
#include "model/MyHV_User_Public.h"
#include "platform/cloud/database.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/localized.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

using app_testing::FilePicker;
using app_testing::MemberFixture;

// Reads the signed-in member's details from the data manager, not from the screen's working copy,
// so it shows what was really saved. Missing details, a missing city and an emptied city all come
// back as "".
std::string storedCity() {
    auto details = MyPendrake::dataManager()->userLoggedManager()->getUserLoggedPublicDetails();
    return details && details->city().is_string() ? details->city().get<std::string>() : "";
}

// A value that is not a string, null included, counts as empty text.
std::string jsonOr(const pf::Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

class OwnProfileTest : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
        show(std::make_shared<ui::ViewController>());
        // Pushed over a plain controller, so that leaving has a screen to go back to and
        // profileClosed can see the change of the top controller.
        profile = std::make_shared<MyProfileViewController>();
        profile->setHidesBottomBarWhenPushed(true);
        nav->pushViewController(profile, false);
        driver.settle();
    }
    void TearDown() override {
        // The provider is set through a static call and would outlast the test, so the one set by
        // the picture test is taken away here.
        media::Pickers::setProvider(nullptr);
        MemberFixture::TearDown();
    }
    bool profileClosed() {
        // True as soon as another controller is on top, which includes one pushed over the
        // profile. Use it only after a step that should leave the screen.
        return driver.runUntil([&] { return nav->topViewController() != profile.get(); });
    }
    // Through the one-line editor, as the member would.
    void editCity(const std::string& city) {
        // The row is found by its whole text, built from the stored city. It must therefore still
        // show the saved value: a second edit before a save would not find it. Without a stored
        // city the row carries the placeholder, which the second tap looks for.
        ASSERT_TRUE(driver.tap(ui::Localized("strlocProfileCity") + ": " + storedCity()) ||
                    driver.tap(ui::Localized("strlocProfileCity") + ": " + ui::Localized("strlocProfileCityPlaceHolder")));
        auto* editor = waitForTop<MyModifierStringOneLineViewController>();
        ASSERT_TRUE(editor) << driver.describeScreenStack();
        // Cleared first, so that the typed text replaces the old city instead of joining it. For
        // an empty city this is the whole edit.
        dynamic_cast<ui::TextField&>(editor->inputField()).setText("");
        ASSERT_TRUE(driver.type(editor->inputField(), city));
        ASSERT_TRUE(driver.tap("saveButton"));
        // Both screens have a "saveButton". Waiting for the profile to be on top makes sure that
        // the caller's next tap reaches the profile's button and not the editor's.
        ASSERT_TRUE(waitForTop<MyProfileViewController>());
    }

    std::shared_ptr<MyProfileViewController> profile;
};

TEST_F(OwnProfileTest, LeavingWithoutChangesClosesAtOnce) {
    EXPECT_FALSE(profile->isSomethingToSave());
    // A name changed and changed back counts as no change.
    auto first = profile->toSave()->details()->firstname();
    profile->toSave()->details()->setFirstname("Annetta");
    EXPECT_TRUE(profile->isSomethingToSave());
    profile->toSave()->details()->setFirstname(first);
    ASSERT_TRUE(driver.tap("backButton"));
    EXPECT_TRUE(profileClosed());
    EXPECT_EQ(driver.presentedAlert(), nullptr);
}

TEST_F(OwnProfileTest, ACityChangedInTheEditorIsSavedAndShown) {
    EXPECT_NE(driver.find("Email:\n" + std::string(app_testing::kAnnaEmail)), nullptr) << "the e-mail row has two lines";
    editCity("Bergamo");
    EXPECT_NE(driver.find(ui::Localized("strlocProfileCity") + ": Bergamo"), nullptr);
    EXPECT_TRUE(profile->isSomethingToSave());
    EXPECT_NE(storedCity(), "Bergamo") << "nothing is written before save";

    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(waitForAlert(pf::Millis(15000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocSaveDone"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(storedCity(), "Bergamo");
    // The presenter still hands out its indicator after the save, so the label can be checked
    // without catching it while it shows.
    EXPECT_EQ(profile->hudPresenter().hud()->labelText(), ui::Localized("strlocSaving"));
    EXPECT_FALSE(profile->isSomethingToSave()) << "the working copy is read again after the save";
}

TEST_F(OwnProfileTest, AnEmptiedCityShowsThePlaceholderAndLeavingAsksFirst) {
    editCity("");
    EXPECT_NE(driver.find(ui::Localized("strlocProfileCity") + ": " + ui::Localized("strlocProfileCityPlaceHolder")),
              nullptr);
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocConfirmClose") + " / " + ui::Localized("strlocConfirmCloseMessage"));
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocAlertButtonCancel")));
    EXPECT_EQ(nav->topViewController(), profile.get()) << "cancel keeps the edits";
    // The question is raised a second time to try its other answer. The button that confirms
    // carries the same text as the alert's title.
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocConfirmClose")));
    EXPECT_TRUE(profileClosed());
}

// What the member empties is saved empty, or refused with a word: never told saved and kept as it was.
TEST_F(OwnProfileTest, AnEmptiedFieldIsSavedEmptyOrRefusedNeverToldSaved) {
    // Fetched again on each call, so a check sees the record as it is after the save.
    auto stored = [] { return MyPendrake::dataManager()->userLoggedManager()->getUserLoggedPublicDetails(); };
    // One field to empty: empty makes the edit, says is the alert expected from the save, and
    // saved tells whether the store agrees with that alert. The city may be empty, so "" must be
    // stored. The first name is required, so the save is refused and "Anna" must still be there.
    struct Case {
        const char* what;
        std::function<void()> empty;
        std::function<bool()> saved;
        std::string says;
    };
    const Case cases[] = {
        {"the city", [&] { editCity(""); }, [&] { return storedCity().empty(); },
         ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocSaveDone")},
        {"the first name", [&] { profile->toSave()->details()->setFirstname(""); },
         [&] { return stored()->firstname() == "Anna"; },
         ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocProfileNameNeeded")},
    };
    // Saves, and answers the alert; what it said.
    auto save = [&]() -> std::string {
        // A lambda that returns text cannot use ASSERT, so a missing alert comes back as a text
        // that no case expects and the comparison fails with it.
        if (!driver.tap("saveButton") || !waitForAlert(pf::Millis(15000))) return "no alert";
        std::string said = alertText();
        driver.answerAlert("Ok");
        settleNetwork();
        // The next case taps the same screen, which has to be free of the indicator first.
        waitForHudGone(profile->hudPresenter());
        return said;
    };
    // Starts from a city known to be stored. Had it been empty from the beginning, an empty city
    // afterwards would prove nothing.
    editCity("Bergamo");
    save();
    ASSERT_EQ(storedCity(), "Bergamo");
    for (const auto& c : cases) {
        c.empty();
        EXPECT_EQ(save(), c.says) << c.what;
        EXPECT_TRUE(c.saved()) << c.what;
    }
    // Read again from the server: the emptied city stays empty.
    profile->initialize();
    EXPECT_EQ(jsonOr(profile->toSave()->details()->city()), "");
}

TEST_F(OwnProfileTest, AFailedPictureUploadIsAnErrorAndThePictureIsKeptForAnotherTry) {
    std::string path = dir.path() + "/photo.png";
    {
        auto bytes = media::encodePng(ui::Image::filled(ui::Size{300, 200}, ui::Color::rgb(0x2B64B0)));
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before the picker hands out its path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    media::Pickers::setProvider(std::make_shared<FilePicker>(path));
    ASSERT_TRUE(driver.tap(ui::Localized("strlocProfilePicturePlaceHolder")));
    auto* crop = waitForTop<media::CropViewController>();
    ASSERT_TRUE(crop) << driver.describeScreenStack();
    EXPECT_EQ(crop->croppingStyle(), media::CropStyle::Circular);
    EXPECT_FALSE(crop->resetAspectRatioEnabled());
    EXPECT_TRUE(crop->aspectRatioPickerButtonHidden());
    // Accepts the crop as the screen proposes it. The source is 300 by 200 and the result 800 by
    // 800, so the picture is both made square and enlarged.
    crop->done();
    ASSERT_TRUE(waitForTop<MyProfileViewController>());
    ASSERT_TRUE(profile->imageData().has_value());
    auto picture = ui::Image::fromBytes(*profile->imageData());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size().width, 800);
    EXPECT_EQ(picture->size().height, 800);
    EXPECT_TRUE(profile->isSomethingToSave()) << "a new picture is a change";

    // Uploads need the connection.
    MyPendrake::database()->goOffline();
    // The network manager may learn of the lost connection a little later than the database.
    // Saving before it has would not test the offline path.
    ASSERT_TRUE(driver.runUntil([] { return !MyPendrake::networkManager()->isConnected(); }));
    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(waitForAlert(pf::Millis(15000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_TRUE(profile->imageData().has_value()) << "the picture stays for another try";
    ASSERT_TRUE(waitForHudGone(profile->hudPresenter()));
    // The failed save must leave the picture counted as an unsaved change, so going back has to
    // ask.
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocConfirmClose") + " / " + ui::Localized("strlocConfirmCloseMessage"));
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocAlertButtonCancel")));
    // The database is reached through a static accessor, so the connection is restored for the
    // teardown and whatever runs next.
    MyPendrake::database()->goOnline();
}

TEST_F(OwnProfileTest, LogoutClosesTheScreenAndSignsOut) {
    ASSERT_TRUE(driver.tap("Logout"));
    EXPECT_TRUE(profileClosed());
    // Polled, because signing out may end after the screen has closed.
    EXPECT_TRUE(driver.runUntil([] { return !MyPendrake::loginManager()->isUserLogged(); }));
}

}  // namespace
