// The saved member resumed while the back end cannot be reached: the member id the store and the managers
// use, until an account signs in or out.
#include <gtest/gtest.h>

#include "platform/cloud/auth.h"
#include "services/MyHV_Login_User.h"
#include "services_fixture.h"
#include "store/MyHV_DBManager.h"

namespace {

using namespace services_testing;

class OfflineMemberTest : public ServicesFixture {
protected:
    std::optional<std::string> memberId() { return MyPendrake::loginManager()->getUserLoggedId(); }
    void savedSignedIn(const std::string& id) {
        auto saved = MyPendrake::loginManager()->loginUser();
        saved->saveLoginUser(id, kAnnaEmail, kAnnaPassword);
    }
};

TEST_F(OfflineMemberTest, OnlyASavedMemberWithAutoLoginIsResumed) {
    auto login = MyPendrake::loginManager();
    EXPECT_FALSE(login->resumeSavedLoginOffline());  // nobody saved
    EXPECT_FALSE(memberId());

    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    login->logout({});  // auto-login off
    EXPECT_FALSE(login->resumeSavedLoginOffline());
    EXPECT_FALSE(memberId());
}

TEST_F(OfflineMemberTest, TheResumedMemberAnswersUntilAnAccountSignsInOrOut) {
    auto login = MyPendrake::loginManager();
    savedSignedIn(kAnnaId);
    ASSERT_TRUE(login->resumeSavedLoginOffline());
    EXPECT_EQ(memberId(), kAnnaId);
    EXPECT_EQ(MyPendrake::dbManager()->getUserLoggedId(), kAnnaId);  // the store's rows are hers
    EXPECT_FALSE(login->isUserLogged());                              // not signed in

    login->logout({});
    EXPECT_FALSE(memberId());

    savedSignedIn(kAnnaId);
    ASSERT_TRUE(login->resumeSavedLoginOffline());
    ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
    EXPECT_EQ(memberId(), "demoCarlaAdmin");
    // The account signed in replaced the resumed member for good: a sign-out at the service leaves nobody.
    ASSERT_FALSE(MyPendrake::auth()->signOut());
    EXPECT_FALSE(memberId());
}

}  // namespace
