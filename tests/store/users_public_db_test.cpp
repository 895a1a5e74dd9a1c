// Public users table: owner separation, literal keyword search (%, _, quotes,
// non-ASCII), the descending binary last-name order, search copies.
#include <gtest/gtest.h>

#include "store/MyHV_Users_Public_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

class UsersPublicDBTest : public StoreFixture {
protected:
    MyHV_Users_Public_DBManager& users() { return *db->usersPublicDBManager(); }

    // Writes only the details part, as the member signed in at that moment. Specialization and
    // affiliation are the same for everyone, so a search for either tells whether that column is
    // searched at all.
    void storeUser(const std::string& id, const std::string& first, const std::string& last,
                   const std::string& city = "Roma", const std::string& availability = "ENABLED") {
        users().insertUpdateUserPublicDetails(id, {{"userId", id},
                                                   {"firstname", first},
                                                   {"lastname", last},
                                                   {"city", city},
                                                   {"specialization", "CARDIO"},
                                                   {"affiliation", "Ospedale"},
                                                   {"availability_status", availability}});
    }
    // Keeps the list order, because the expected vectors check sorting as well as content.
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<MyHV_User_Public>>& list) {
        std::vector<std::string> out;
        for (auto& u : list) out.push_back(MyHV_Json::text(u->details()->userId()));
        return out;
    }
};

TEST_F(UsersPublicDBTest, NothingStored) {
    EXPECT_FALSE(users().getUserPublicById("u1"));
    EXPECT_TRUE(users().getUserSearchWithKeyword("a").empty());
    EXPECT_TRUE(users().getAllUsersOnDBExceptMyUser().empty());
    EXPECT_TRUE(users().getAllUsersWithStatus("ONLINE").empty());
}

TEST_F(UsersPublicDBTest, RowsStoredForAnotherSignedInMemberNeverAppear) {
    signIn("bob");
    storeUser("u1", "Anna", "Rossi");
    signIn("alice");
    EXPECT_FALSE(users().getUserPublicById("u1"));
    EXPECT_TRUE(users().getUserSearchWithKeyword("rossi").empty());
    EXPECT_TRUE(users().getAllUsersOnDBExceptMyUser().empty());
    // The same user id is now stored under both members. bob's row must keep Rossi, so a row
    // belongs to the pair of owner and user id.
    storeUser("u1", "Anna", "Bianchi");
    signIn("bob");
    EXPECT_EQ(users().getUserPublicById("u1")->details()->lastname(), "Rossi");
}

TEST_F(UsersPublicDBTest, KeywordSearchIsLiteralCaseInsensitiveAndAccentSensitive) {
    storeUser("u1", "Anna", "Rossi", "Milano");
    storeUser("u2", "Marco", "De Luca", "Napoli");
    storeUser("u3", "Giulia", "Rossi_Bianchi", "Torino");
    // Starting with a digit, this last name sorts below the letters, so u4 comes last in the
    // "cardio" and "luca" results.
    storeUser("u4", "Luca", "100% Verdi", "Bari");
    storeUser("u5", "Seán", "O'Brien", "Dublin \"Centre\"");
    storeUser("u6", "Jürgen", "Müller", "München");
    storeUser("u7", "Ольга", "Иванова", "Москва");
    // Expected ids follow last names in descending order: for ROSSI, "Rossi_Bianchi" comes before
    // "Rossi", because a longer name sorts above its own prefix.
    struct Case {
        std::string keyword;
        std::vector<std::string> expected;  // in list order
    } cases[] = {
        {"ROSSI", {"u3", "u1"}},       // capitals find small letters
        {"ssi_", {"u3"}},              // "_" is no wildcard
        {"_", {"u3"}},
        {"%", {"u4"}},                 // "%" is no wildcard
        {"0% v", {"u4"}},
        {"de luca", {"u2"}},           // two words, same blank
        {"de  luca", {}},              // another blank
        {"o'brien", {"u5"}},           // quotes are plain text
        {"\"centre\"", {"u5"}},
        {"MÜLL", {"u6"}},              // case folding beyond ASCII
        {"mull", {}},                  // accents are not ignored
        {"münchen", {"u6"}},
        {"ИВАН", {"u7"}},
        {"cardio", {"u7", "u3", "u1", "u5", "u6", "u2", "u4"}},  // specialization is searched
        {"ospedale", {}},              // affiliation is not
        {"", {}},
        {"luca", {"u2", "u4"}},        // last name of one, first name of another
    };
    for (const Case& c : cases) EXPECT_EQ(ids(users().getUserSearchWithKeyword(c.keyword)), c.expected) << c.keyword;
}

TEST_F(UsersPublicDBTest, AMemberMatchingInSeveralColumnsIsListedOnce) {
    // First name, last name and city all contain "rom", yet the member is one row and must not be
    // repeated per matching column.
    storeUser("u1", "Roma", "Romano", "Roma");
    EXPECT_EQ(ids(users().getUserSearchWithKeyword("rom")), (std::vector<std::string>{"u1"}));
}

TEST_F(UsersPublicDBTest, DirectoryLeavesOutTheSignedInMemberAndUnavailableMembers) {
    // All three live in Roma, so the keyword matches everyone and only the directory's own filter
    // leaves out alice and the disabled u2.
    storeUser("alice", "Alice", "Zeta");
    storeUser("u1", "Anna", "Rossi");
    storeUser("u2", "Bruno", "Bianchi", "Roma", "DISABLED");
    EXPECT_EQ(ids(users().getAllUsersOnDBExceptMyUser()), (std::vector<std::string>{"u1"}));
    // The search keeps both.
    EXPECT_EQ(ids(users().getUserSearchWithKeyword("roma")), (std::vector<std::string>{"alice", "u1", "u2"}));
}

// Names compare byte by byte with their original capitals. Á starts with 0xC3 in UTF-8 and leads,
// small r and d come next, then Z, V and B. Sorting the lower-cased search copies would give d, f,
// c, b, e, a instead.
TEST_F(UsersPublicDBTest, LastNameOrderIsBinaryAndDescending) {
    storeUser("a", "x", "Bianchi");
    storeUser("b", "x", "rossi");
    storeUser("c", "x", "Verdi");
    storeUser("d", "x", "Álvarez");
    storeUser("e", "x", "de Santis");
    storeUser("f", "x", "Zanetti");
    EXPECT_EQ(ids(users().getAllUsersOnDBExceptMyUser()), (std::vector<std::string>{"d", "b", "e", "f", "c", "a"}));
}

TEST_F(UsersPublicDBTest, PartsShareOneRowAndOnlyDetailsRewriteTheSearchCopies) {
    // The counters arrive before any details, so the row is created for the signed-in alice with
    // its lastname column still unset.
    users().insertUpdateUserPublicCounters("u1", {{"counter_post_created", 4}});
    auto row = users().getDBUserById("u1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ownerId, "alice");
    EXPECT_FALSE(row->lastname);

    storeUser("u1", "ANNA", "ROSSI", "MILANO");
    row = users().getDBUserById("u1");
    // The columns hold lower-cased copies for searching, while the record read back further down
    // still says ROSSI.
    EXPECT_EQ(row->firstname, "anna");
    EXPECT_EQ(row->lastname, "rossi");
    EXPECT_EQ(row->city, "milano");
    EXPECT_EQ(row->specialization, "cardio");
    EXPECT_EQ(row->affiliation, "ospedale");
    EXPECT_FALSE(row->status);
    EXPECT_EQ(core->countEntitiesOfType<DB_Users_Public>(pd::store::Predicate{}), 1);

    auto user = users().getUserPublicById("u1");
    EXPECT_EQ(user->counters()->counter_post_created(), 4);
    EXPECT_EQ(user->details()->lastname(), "ROSSI");

    // Status and counters leave the copies as they were.
    auto before = users().getDBUserById("u1");
    MyHV_User_Public_Status status;
    status.setFromDictionary({{"status", "ONLINE"}, {"last_online_timestamp", 77}});
    // The lastname copy and the stored details JSON must match the row as read before this call,
    // so a status write may not rewrite them.
    users().insertUpdateUserPublicStatus(status, "u1");
    auto afterRow = users().getDBUserById("u1");
    EXPECT_EQ(afterRow->lastname, before->lastname);
    EXPECT_EQ(afterRow->json_details, before->json_details);
    EXPECT_EQ(users().getUserPublicById("u1")->status()->last_online_timestamp(), 77);
    EXPECT_TRUE(users().getAllUsersWithStatus("ONLINE").empty());  // nothing writes the status column
}

TEST_F(UsersPublicDBTest, ANewRecordTakesItsIdsOnlyFromTheDictionary) {
    auto stored = users().insertUpdateUserPublic("u9", {{"counters", {{"counter_post_likes", 2}}}});
    // The id argument names the row but is not copied into the record: details()->userId() is
    // empty although the row's userId column is u9. A caller that needs the id inside the details
    // has to put it in the dictionary.
    EXPECT_EQ(stored->details()->userId(), "");
    EXPECT_EQ(users().getDBUserById("u9")->userId, "u9");
}

}  // namespace
