// The public users manager: profile lookups, their observers and picture rows, and the keyword search
// that answers up to five times.
#include <gtest/gtest.h>

#include "model/MyHV_Media.h"
#include "model/MyHV_User_Public.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services_fixture.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using namespace services_testing;

// Looks up members' public profiles as the signed-in Carla and checks what each lookup leaves
// behind: a stored profile, a picture row in the media store and the observers on the network
// client. A first lookup goes to the server and answers later; once the profile is stored, the
// answer comes before the call returns. Tests therefore call settle() before counting handlers, so
// that late registrations are included. Searching and listing work on members already stored, so
// those tests look their members up first.
class UsersPublicManagerTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
        users = MyPendrake::dataManager()->usersPublicManager();
        client = MyPendrake::networkManager()->usersNetworkManager();
    }
    using Lookup = Answer<std::shared_ptr<MyHV_User_Public>, pf::OptError>;
    std::shared_ptr<MyHV_Users_Public_Manager> users;
    std::shared_ptr<MyHV_Users_NetworkManager> client;
};

// The addresses are set on the server before the first lookup, so the picture row can be traced
// from the profile just read.
TEST_F(UsersPublicManagerTest, AProfileIsReadOnceThenAnsweredFromTheStoreBeforeTheCallReturns) {
    serverSet("demo/users/demoBrunoBianchi/public/details/image_url", "https://files/bruno.jpg");
    serverSet("demo/users/demoBrunoBianchi/public/details/thumbnail_url", "https://files/bruno_t.jpg");
    Lookup first;
    users->getUserPublic("demoBrunoBianchi", first.callback());
    ASSERT_TRUE(first.wait());
    auto [user, error] = first.at(0);
    ASSERT_FALSE(error);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->details()->firstname(), "Bruno");
    settle();
    EXPECT_EQ(client->handlerCount(), 3u);  // status, counters, details

    // The picture row follows the profile: addresses copied, bytes to be fetched.
    auto row = MyPendrake::dataManager()->mediaManager()->getMedia("user_details_demoBrunoBianchi");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->data_url(), "https://files/bruno.jpg");
    EXPECT_EQ(row->thumbnail_url(), "https://files/bruno_t.jpg");
    EXPECT_EQ(row->data_status(), "DATA_NOT_VALID");
    EXPECT_EQ(row->thumbnail_data_status(), "DATA_NOT_VALID");
    EXPECT_EQ(row->media_type(), "IMAGE");

    // A plain bool read right after the call proves that the answer came from the store and did
    // not wait for the server.
    bool answered = false;
    users->getUserPublic("demoBrunoBianchi",
                         [&](std::shared_ptr<MyHV_User_Public> stored, pf::OptError e) { answered = stored && !e; });
    EXPECT_TRUE(answered);
    settle();
    EXPECT_EQ(client->handlerCount(), 3u);  // registered once

    // A new thumbnail address on the server reaches the row through the observer.
    serverSet("demo/users/demoBrunoBianchi/public/details/thumbnail_url", "https://files/bruno_t2.jpg");
    // No lookup is made after the change, so only the observers registered earlier can bring the
    // new address.
    ASSERT_TRUE(waitFor([&] {
        auto r = MyPendrake::dataManager()->mediaManager()->getMedia("user_details_demoBrunoBianchi");
        return r && r->thumbnail_url() == "https://files/bruno_t2.jpg";
    }));
}

TEST_F(UsersPublicManagerTest, AMemberWithoutAPublicNodeIsCode0AndStillObserved) {
    Lookup lookup;
    users->getUserPublic("nobodyHere", lookup.callback());
    ASSERT_TRUE(lookup.wait());
    auto [user, error] = lookup.at(0);
    EXPECT_FALSE(user);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->domain, "");
    settle();
    // The three observers are in place although nothing was found, so a profile created later can
    // still be noticed.
    EXPECT_EQ(client->handlerCount(), 3u);
}

TEST_F(UsersPublicManagerTest, AnUnusableIdIsRefusedAtOnce) {
    for (const std::string id : {"", "a/b", "a.b"}) {
        std::optional<pf::OptError> result;
        users->getUserPublic(id, [&](std::shared_ptr<MyHV_User_Public>, pf::OptError e) { result = e; });
        ASSERT_TRUE(result && *result) << id;
        EXPECT_EQ((*result)->code, 0);
    }
    settle();
    // Unlike a member who is merely missing, an unusable id registers no observer at all.
    EXPECT_EQ(client->handlerCount(), 0u);
}

TEST_F(UsersPublicManagerTest, KeywordSearchAnswersFromTheStoreFirstThenOncePerServerQuery) {
    Lookup lookup;
    // Anna must be in the store first; without this lookup the search would have no stored member
    // to answer with at once.
    users->getUserPublic(kAnnaId, lookup.callback());
    ASSERT_TRUE(lookup.wait());

    using Search = Answer<std::optional<std::vector<std::string>>, pf::OptError>;
    Search found;
    users->getUsersWithKeyword("Rossi", found.callback());
    ASSERT_EQ(found.size(), 1u);  // the store's answer, before the call returned
    EXPECT_EQ(std::get<0>(found.at(0)), std::vector<std::string>{kAnnaId});
    ASSERT_TRUE(found.wait(5));
    settle();
    // One answer from the store and four from server queries make five. Settling first would let a
    // sixth one show.
    EXPECT_EQ(found.size(), 5u);
    bool serverFoundAnna = false;
    // Index 0 is the store's answer and is left out, so Anna has to be found by at least one
    // server query. A query that finds nobody gives no list, hence the check on ids.
    for (std::size_t i = 1; i < 5; ++i) {
        auto [ids, error] = found.at(i);
        if (ids)
            for (const auto& id : *ids) serverFoundAnna = serverFoundAnna || id == kAnnaId;
    }
    EXPECT_TRUE(serverFoundAnna);

    Search none;
    users->getUsersWithKeyword("zzzz", none.callback());
    EXPECT_EQ(none.size(), 0u);  // the store found nobody: no answer from it
    ASSERT_TRUE(none.wait(4));
    settle();
    ASSERT_EQ(none.size(), 4u);
    // With no store answer, the four items are the server queries; each reports its own failure
    // with code 99 and no list, not an empty list.
    for (std::size_t i = 0; i < 4; ++i) {
        auto [ids, error] = none.at(i);
        EXPECT_FALSE(ids);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 99);
    }
}

TEST_F(UsersPublicManagerTest, StoredMembersExceptTheSignedInOneLastNameDescending) {
    // Carla is looked up as well, so her absence from the result comes from being signed in and
    // not from missing in the store. The other two come in descending order, Rossi before Bianchi.
    for (const char* id : {kAnnaId, "demoBrunoBianchi", "demoCarlaAdmin"}) {
        Lookup lookup;
        users->getUserPublic(id, lookup.callback());
        ASSERT_TRUE(lookup.wait());
    }
    std::vector<std::string> names;
    for (const auto& user : users->getAllUsersOnDBExceptMyUser()) names.push_back(user->details()->lastname());
    EXPECT_EQ(names, (std::vector<std::string>{"Rossi", "Bianchi"}));
}

}  // namespace
