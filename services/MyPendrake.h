#pragma once
// The facade of the data layer: the seven shared objects (data manager, login manager, store stack,
// store facade, network manager, push manager, specialization manager), each created on first use,
// the launch configuration and the per-member first-opening flag.
//
// The shared objects belong to the current instance. The programs and tests make an isolated instance
// (MyPendrake::Instance, which the composition root builds with its back end): its own data folder, user
// defaults, credential store, local store and back end, current while it lives and torn down with it.
// An accessor called before any instance was made gets the default instance: the app data folder, the
// user defaults and credential store of the process, and no back end (only the composition root reaches
// one). Once an isolated instance has been made, no default instance is made any more: with no instance
// current the accessors answer nothing, so late callbacks of a torn-down instance find nothing and do
// nothing.
//
// Every accessor may be called from any thread.
#include <memory>
#include <optional>
#include <string>

#include "services/MyHV_Session.h"

// The back end, cloud, foundation and manager classes named below are declared by MyHV_Session.h.
class MyPendrake {
public:
    MyPendrake() = delete;

    // How an instance is made (services/MyHV_Session.h).
    using Options = MyHV_SessionOptions;

    // An isolated instance with its own back end, current while it lives. The composition root defines
    // it (app/composition_root/MyPendrakeInstance.h): it builds the instance's session with its back end.
    class Instance;

    // The seven shared objects; nothing only when no instance is current (see above).
    static std::shared_ptr<MyHV_Data_Manager> dataManager();
    static std::shared_ptr<MyHV_Login_Manager> loginManager();
    static std::shared_ptr<MyHV_CoreDataManager> coreDataManager();
    static std::shared_ptr<MyHV_DBManager> dbManager();
    // Its creation starts the connection-state and minimum-version watches.
    static std::shared_ptr<MyHV_NetworkManager> networkManager();
    static std::shared_ptr<MyHV_PushManager> pushManager();
    static std::shared_ptr<MyHV_SpecializationManager> specializationManager();

    // The platform services of the current instance.
    static std::shared_ptr<pf::UserDefaults> userDefaults();
    static std::shared_ptr<pf::CredentialStore> credentialStore();
    // The embedded back end; nothing when the current instance uses a served one (see backendUrl).
    static std::shared_ptr<backend::Backend> backend();
    // The served back end the current instance talks to; empty with the embedded one.
    static std::string backendUrl();
    // The authorities' PEM file for the served back end's certificate; empty: the system's trust store.
    static std::string backendCaFile();
    // Trusts that file for the served back end from now on (the member gave its certificate).
    static void setBackendCaFile(const std::string& file);
    // Has the current instance use another back end from now on, without a restart, while no member is
    // signed in (MyHV_Session::switchBackend); false when it cannot (then a start with it is needed).
    static bool switchBackend(const std::string& url, const std::string& caFile);
    // Where the current instance's back end is, for messages: its URL or its folder.
    static std::string backendDescription();

    // The served back end chosen for this process and device: PENDRAKE_BACKEND_URL, otherwise the server
    // remembered in the user defaults by the login screen (kBackendUrlDefaultsKey), otherwise none (the
    // embedded back end); its certificate's authority: PENDRAKE_BACKEND_CA, otherwise, for the remembered
    // server, the file the member gave on the login screen (kBackendCaDefaultsKey) when it was given for
    // that server (kBackendCaServerDefaultsKey) or before any server was named.
    static constexpr const char* kBackendUrlDefaultsKey = "PENDRAKE_SERVER_URL";
    static constexpr const char* kBackendCaDefaultsKey = "PENDRAKE_SERVER_CA";
    static constexpr const char* kBackendCaServerDefaultsKey = "PENDRAKE_SERVER_CA_FOR";
    static void chooseBackend(Options& options, const pf::UserDefaults* defaults);
    // The server the remembered certificate was given for; "" while none was named (it goes with the
    // server remembered next).
    static std::string rememberedCertificateServer(const pf::UserDefaults& defaults);
    // The options of the app's own instance: the app data folder, with the back end chosen for it
    // (chooseBackend with that folder's user defaults, where the login screen remembers a server).
    static Options appOptions();
    static std::shared_ptr<cloud::Database> database();
    static std::shared_ptr<cloud::Auth> auth();
    static std::shared_ptr<cloud::Storage> storage();
    static std::shared_ptr<cloud::Messaging> messaging();
    // The current instance's notification centre, where its managers and node clients post their events
    // (the process's default centre for the app's default instance); the screens observe it.
    static std::shared_ptr<pf::NotificationCenter> notificationCenter();
    // The services a record the screens make for the current member holds (null before configure).
    static MyHV_RecordServicesPtr recordServices();
    // The current instance's data folder, "" when none is current.
    static std::string dataFolder();
    // How the current member's screens open each other (screen_parts/MyScreenNavigation.h), which the shell
    // sets; nothing while none is set or no instance is current.
    static std::shared_ptr<MyScreenNavigation> navigation();
    static void setNavigation(std::shared_ptr<MyScreenNavigation> navigation);

    // Once at launch, before any other data-layer call: database persistence on, then initialize on the
    // data, login, store stack, store facade, network and push managers, in that order; then the
    // managers are installed as the instances of the interfaces the records and node clients call.
    static void configure();

    // The per-member first-opening flag ("MY_HV_FIRST_OPENING_DONE_<member id>" = "YES").
    static void setFirstOpeningDone();
    static bool isFirstOpeningDone();
    // The flag of the given member (a saved member who is not signed in yet).
    static bool isFirstOpeningDoneFor(const std::string& userId);
    // Logs the signed-in member rebuilt from the store (nothing calls it).
    static void debugUserPrint();
    static void setCongressSelected(const std::string& congress);
    static std::optional<std::string> getCongressSelected();

private:
    // The instances' stack of current sessions: the new one is current, and the one it stood in for (if any)
    // is current again when it goes.
    static std::weak_ptr<MyHV_Session> makeCurrent(const std::shared_ptr<MyHV_Session>& session);
    static void endCurrent(const std::shared_ptr<MyHV_Session>& session, const std::weak_ptr<MyHV_Session>& previous);
};
