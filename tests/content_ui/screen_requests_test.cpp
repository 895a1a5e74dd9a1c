// What the sponsor area asks the screens' navigation for: the web pages, and the plain tint around the mail
// composer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/member_fixture.h"
#include "content_ui/MySponsorViewController.h"
#include "platform/media/mail_composer.h"
#include "services/MyPendrake.h"
#include "support/recording_navigation.h"

namespace {

// Signs a member in and puts a recording navigation in place of the app's own, so that what a
// screen asks for ends up as text in one list, in the order asked.
class ContentScreenRequests : public app_testing::MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
        // Installed after signIn, so the list starts without anything that signing in might have
        // asked for.
        MyPendrake::setNavigation(navigation);
    }
    void TearDown() override {
        // The override is static and would outlive this test; nullopt withdraws the forced answer.
        media::MailComposer::setCanSendMailOverride(std::nullopt);
        MemberFixture::TearDown();
    }
    std::shared_ptr<testing_support::RecordingNavigation> navigation =
        std::make_shared<testing_support::RecordingNavigation>();
};

TEST_F(ContentScreenRequests, SponsorRowsOpenTheirWebPagesAndTheMailIsWrittenInThePlainTint) {
    auto contacts = show(std::make_shared<MySponsorContactsViewController>());
    const std::string site = contacts->getContactWebsite();
    ASSERT_FALSE(site.empty());
    // Section 1 row 0 opens the website and section 0 row 0 the mail composer, so the website
    // comes first in the list.
    contacts->didSelectRowAtIndexPath(contacts->tableView(), ui::IndexPath::forRow(0, 1));
    media::MailComposer::setCanSendMailOverride(true);
    contacts->didSelectRowAtIndexPath(contacts->tableView(), ui::IndexPath::forRow(0, 0));
    auto utils = show(std::make_shared<MySponsorUtilsViewController>());
    for (int row : {0, 1}) utils->didSelectRowAtIndexPath(utils->tableView(), ui::IndexPath::forRow(row, 0));
    // Comparing the whole list also catches an extra, missing or misplaced request. A web page is
    // recorded as its address, a blank and its title; the mail adds the shown and gone pair
    // between the website and the two utils pages, five entries in all.
    EXPECT_EQ(navigation->requests,
              (std::vector<std::string>{
                  "web page " + site + " " + MySponsorContactsViewController::shownWebsite(site),
                  "system dialog shown", "system dialog gone",
                  "web page " + MySponsorUtilsViewController::getUtilsUrl_00() + " " +
                      MySponsorUtilsViewController::getUtilsTitle_00(),
                  "web page " + MySponsorUtilsViewController::getUtilsUrl_01() + " " +
                      MySponsorUtilsViewController::getUtilsTitle_01()}));
}

}  // namespace
