// The facade: isolated instances, the launch configuration, the per-member flags and the specializations.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "model/MyHV_Message.h"
#include "model/MyHV_RecordServices.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/string_table.h"
#include "platform/foundation/user_defaults.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Session.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_fixture.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_Login_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using namespace services_testing;

class FacadeTest : public ServicesFixture {
protected:
    // A new instance in a folder of its own, on the same back end, once the fixture's has gone.
    void startAnotherInstance() {
        MyPendrake::Options options;
        options.dataFolder = otherFolder.path();
        options.backend = server;
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
    }
    testing_support::TempDir otherFolder;
};

TEST_F(FacadeTest, ConfigureMakesEveryManagerAndInstallsTheInterfaces) {
    auto data = MyPendrake::dataManager();
    ASSERT_TRUE(data);
    // The eleven managers exist, and each shared object is made once.
    EXPECT_TRUE(data->messagesManager() && data->postsManager() && data->usersPublicManager() &&
                data->usersPrivateManager() && data->conversationsManager() && data->invitationsManager() &&
                data->constantsManager() && data->sectionsManager() && data->userLoggedManager() &&
                data->mediaManager() && data->unreadMessageManager());
    EXPECT_EQ(MyPendrake::dataManager(), data);
    EXPECT_EQ(MyPendrake::dbManager(), MyPendrake::dbManager());
    EXPECT_TRUE(MyPendrake::dbManager()->messagesDBManager());

    auto network = MyPendrake::networkManager();
    EXPECT_TRUE(network->loginNetworkManager());
    EXPECT_TRUE(network->usersNetworkManager());
    EXPECT_TRUE(network->constantsNetworkManager());

    // The records and node clients reach this instance's managers.
    auto records = instance->session()->recordServices();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->get<MyHV_RecordInterfaces::DataManager>(), std::shared_ptr<MyHV_RecordInterfaces::DataManager>(data));
    EXPECT_EQ(records->get<MyHV_RecordInterfaces::UserLoggedManager>(),
              std::shared_ptr<MyHV_RecordInterfaces::UserLoggedManager>(data->userLoggedManager()));
    EXPECT_EQ(MyPendrake::dbManager()->recordServices(), records);
    auto clientServices = network->nodeClientServices();
    ASSERT_TRUE(clientServices);
    EXPECT_EQ(clientServices->get<MyHV_NodeClientInterfaces::UserLoggedManager>(),
              std::shared_ptr<MyHV_NodeClientInterfaces::UserLoggedManager>(data->userLoggedManager()));
    EXPECT_EQ(clientServices->get<MyHV_RecordInterfaces::DataManager>(), std::shared_ptr<MyHV_RecordInterfaces::DataManager>(data));
    EXPECT_EQ(clientServices->recordServices(), records);
    EXPECT_EQ(records->get<MyHV_RecordInterfaces::MediaManager>(),
              std::shared_ptr<MyHV_RecordInterfaces::MediaManager>(data->mediaManager()));
    EXPECT_EQ(records->get<MyHV_RecordInterfaces::SpecializationManager>(),
              std::shared_ptr<MyHV_RecordInterfaces::SpecializationManager>(MyPendrake::specializationManager()));
    // A record the store makes is this member's.
    auto stored = MyPendrake::dbManager()->makeRecord<MyHV_Message>();
    EXPECT_EQ(stored->recordServices(), records);
    EXPECT_EQ(stored->recipients()->recordServices(), records);

    // Its files live in its own folder.
    EXPECT_EQ(MyPendrake::dataFolder(), dir.path() + "/app");
    EXPECT_EQ(MyPendrake::coreDataManager()->storePath(), dir.path() + "/app/Documents/demo_MyPendrakeDataBase.sqlite");
}

TEST_F(FacadeTest, TearDownLeavesNothingInstalledAndAFreshInstanceStartsEmpty) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    MyPendrake::userDefaults()->setString("x", "LEFTOVER");
    auto records = instance->session()->recordServices();
    instance.reset();

    // Nothing answers for the instance that went: no default instance takes its place.
    EXPECT_FALSE(MyPendrake::dataManager());
    EXPECT_FALSE(MyPendrake::networkManager());
    // A record of the instance that went finds nothing.
    EXPECT_FALSE(records->get<MyHV_RecordInterfaces::DataManager>());
    EXPECT_FALSE(records->get<MyHV_RecordInterfaces::MediaManager>());
    EXPECT_FALSE(records->userLoggedId());

    // A new instance in another folder on the same back end: none of the first one's state.
    startAnotherInstance();
    EXPECT_FALSE(MyPendrake::userDefaults()->stringForKey("LEFTOVER"));
    EXPECT_FALSE(MyPendrake::loginManager()->getUserLoggedId());
    EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
}

// A read on a worker holds the table manager it reads with: the store under it stays until that read lets it
// go, whatever ends the session meanwhile (a feed's read of the news sections met a freed store at a
// sign-out).
TEST_F(FacadeTest, ATableManagerInUseKeepsItsStoreUntilItIsLetGo) {
    auto table = MyPendrake::dbManager()->sectionsDBManager();
    ASSERT_TRUE(table);
    std::weak_ptr<MyHV_CoreDataManager> core = MyPendrake::coreDataManager();
    instance.reset();
    EXPECT_FALSE(core.expired());
    EXPECT_TRUE(table->getAllSectionsOfType("NORMAL", "").empty()) << "nobody is signed in any more";
    table.reset();
    EXPECT_TRUE(core.expired());
    startAnotherInstance();
}

TEST_F(FacadeTest, AnInstanceMadeWhileAnotherLivesStandsInForItUntilItGoes) {
    auto first = MyPendrake::dataManager();
    MyPendrake::configure();  // a second call changes nothing
    EXPECT_EQ(MyPendrake::dataManager()->userLoggedManager(), first->userLoggedManager());
    {
        testing_support::TempDir other;
        MyPendrake::Options options;
        options.dataFolder = other.path();
        options.backend = server;
        MyPendrake::Instance second(std::move(options));
        MyPendrake::configure();
        EXPECT_NE(MyPendrake::dataManager(), first);
        EXPECT_EQ(second.session()->recordServices()->get<MyHV_RecordInterfaces::DataManager>(),
                  std::shared_ptr<MyHV_RecordInterfaces::DataManager>(MyPendrake::dataManager()));
        // The first instance's records still answer for the first instance.
        EXPECT_EQ(instance->session()->recordServices()->get<MyHV_RecordInterfaces::DataManager>(),
                  std::shared_ptr<MyHV_RecordInterfaces::DataManager>(first));
    }
    EXPECT_EQ(MyPendrake::dataManager(), first);
    EXPECT_EQ(instance->session()->recordServices()->get<MyHV_RecordInterfaces::MediaManager>(),
              std::shared_ptr<MyHV_RecordInterfaces::MediaManager>(first->mediaManager()));
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
}

TEST_F(FacadeTest, AnInstanceStartsItsOwnEmbeddedBackEndWithTheDemoData) {
    instance.reset();
    testing_support::TempDir folder;
    backend::useFastPasswordHashing(folder.path() + "/backend");
    MyPendrake::Options options;
    options.dataFolder = folder.path();
    instance = std::make_unique<MyPendrake::Instance>(std::move(options));
    MyPendrake::configure();
    auto own = MyPendrake::backend();
    ASSERT_TRUE(own);
    EXPECT_NE(own, server);
    EXPECT_EQ(own->dataFolder(), folder.path() + "/backend");
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/backend/" + backend::kDemoMarkerFile));
    ASSERT_TRUE(waitFor([] { return MyPendrake::networkManager()->isConnected(); }));
    instance.reset();
    EXPECT_FALSE(MyPendrake::backend());
}

TEST_F(FacadeTest, FirstOpeningIsKeptPerMember) {
    EXPECT_FALSE(MyPendrake::isFirstOpeningDone());  // nobody signed in
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    EXPECT_FALSE(MyPendrake::isFirstOpeningDone());
    MyPendrake::setFirstOpeningDone();
    EXPECT_TRUE(MyPendrake::isFirstOpeningDone());
    EXPECT_EQ(MyPendrake::userDefaults()->stringForKey(std::string("MY_HV_FIRST_OPENING_DONE_") + kAnnaId), "YES");

    MyPendrake::loginManager()->logout({});
    ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
    EXPECT_FALSE(MyPendrake::isFirstOpeningDone());

    // Only exactly "YES" counts.
    MyPendrake::userDefaults()->setString("yes", "MY_HV_FIRST_OPENING_DONE_demoCarlaAdmin");
    EXPECT_FALSE(MyPendrake::isFirstOpeningDone());
}

TEST_F(FacadeTest, CongressSelectionRoundTrips) {
    EXPECT_FALSE(MyPendrake::getCongressSelected());
    MyPendrake::setCongressSelected("EHRA 2026");
    EXPECT_EQ(MyPendrake::getCongressSelected(), "EHRA 2026");
}

TEST_F(FacadeTest, DebugUserPrintLogsTheStoredMemberOnlyWhenSignedIn) {
    MyPendrake::debugUserPrint();
    EXPECT_FALSE(logs.contains("DATABASE USER:"));
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    MyPendrake::debugUserPrint();
    EXPECT_TRUE(logs.contains("DATABASE USER:"));
    EXPECT_TRUE(logs.contains("anna.rossi@pendrake.demo"));
}

TEST(SpecializationManagerTest, NamesById) {
    MyHV_SpecializationManager manager;
    EXPECT_EQ(manager.getSpecializationAll(), "ALL");
    EXPECT_EQ(manager.getAllSpecializationIds(), std::vector<std::string>{"Tarvessa_ID"});
    EXPECT_EQ(manager.getAllSpecializationNames(), std::vector<std::string>{"Tarvessa"});
    const std::pair<std::string, std::string> cases[] = {
        {"ALL", "ALL"}, {"Tarvessa_ID", "Tarvessa"}, {"tarvessa_id", ""}, {"Other_ID", ""}, {"", ""}};
    for (const auto& [id, name] : cases) EXPECT_EQ(manager.getSpecializationNameWithId(id), name) << id;
}

}  // namespace

namespace {

// A messages manager that offers nothing the node clients call.
struct BareMessagesManager : MyHV_Managers::MessagesManager {};

TEST_F(FacadeTest, AnInterfaceNothingImplementsFailsAtStartUp) {
    testing_support::TempDir other;
    MyPendrake::Options options;
    options.dataFolder = other.path();
    options.backend = server;
    options.factories.messages = [](const MyHV_SessionRef&) { return std::make_shared<BareMessagesManager>(); };
    MyPendrake::Instance unwired(std::move(options));
    try {
        MyPendrake::configure();
        FAIL() << "configure accepted a messages manager the node clients cannot call";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("MyHV_NodeClientInterfaces::MessagesManager"), std::string::npos) << error.what();
    }
}

TEST_F(FacadeTest, WithoutLocalisedStringsTheSessionDoesNotStart) {
    testing_support::TempDir other;
    MyPendrake::Options options;
    options.dataFolder = other.path();
    options.backend = server;
    options.strings = std::make_shared<pf::StringTable>();
    MyPendrake::Instance unwired(std::move(options));
    EXPECT_THROW(MyPendrake::configure(), std::logic_error);
}

// The app's session and the process's own users of the defaults (the chat engine's first-synchronisation
// flags, the text size) write one file: neither may put back what the other has changed since it read it,
// or a restart after signing out and in as another member signs the first one in again.
TEST(SessionDefaults, TheAppsSessionAndTheProcessKeepOneDefaultsFile) {
    const std::string path = pf::UserDefaults::standard().filePath();
    MyHV_SessionOptions options;
    options.dataFolder = path.substr(0, path.rfind('/'));
    auto session = MyHV_Session::create(std::move(options));
    auto login = session->userDefaults();
    login->setString("demoCarlaAdmin", "qa-last-member");
    pf::UserDefaults::standard().setBool(true, "qa-engine-flag");
    pf::UserDefaults onDisk(path);
    EXPECT_EQ(onDisk.stringForKey("qa-last-member").value_or(""), "demoCarlaAdmin");
    EXPECT_TRUE(onDisk.boolForKey("qa-engine-flag"));
    login->removeObjectForKey("qa-last-member");
    pf::UserDefaults::standard().removeObjectForKey("qa-engine-flag");
}

TEST(NodeClientServices, AClientMadeWithoutAnInterfaceItCallsNamesIt) {
    MyHV_NodeClientServices services;
    try {
        services.require<MyHV_RecordInterfaces::DataManager, MyHV_NodeClientInterfaces::MessagesStore>("MyHV_Messages_NetworkManager");
        FAIL() << "an empty bundle was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "MyHV_Messages_NetworkManager: MyHV_RecordInterfaces::DataManager is not wired");
    }
}

}  // namespace
