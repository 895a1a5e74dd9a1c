// The login screen on a served back end: the remembered server signs in, or an alert says why not within
// 20 s and the screen is usable again; a community that signs its own certificate is reached once the
// member gives that certificate with the button beside the Server field.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/MyLoginViewController.h"
#include "app/MyShellNavigation.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_in_process.h"
#include "backend/services.h"
#include "http/loopback_server.h"
#include "member_fixture.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/user_defaults.h"
#include "platform/http/trust.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/test_driver.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

constexpr const char* kServedAnnaEmail = "anna.rossi@pendrake.demo";
constexpr const char* kServedAnnaPassword = "anna-demo-1";
// The bound the member is promised: an answer within 20 s, never a spinner without end.
constexpr pf::Millis kAnswerBound{20000};

// The demo community served over TLS in this process, as `pendrake-backend serve` does, with a
// certificate a private authority issued for 127.0.0.1.
class ServedLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ui::Application::shared();
        certificate = tls_files::makeAuthoritySignedCertificate(dir.path(), "community", "IP:127.0.0.1");
        ASSERT_FALSE(certificate.certificate.empty());
        std::string folder = dir.file("backend");
        backend::useFastPasswordHashing(folder);
        backend::BackendOptions options;
        options.durable = false;
        backend = backend::Backend::open(folder, options);
        ASSERT_TRUE(backend);
        ASSERT_FALSE(backend::loadDemoDataOnce(*backend, backend::defaultDemoFolder()));
        served = backend::ServedInProcess::start(*backend, "127.0.0.1", 0,
                                                 backend::ServedServer::Tls{certificate.certificate, certificate.key});
        ASSERT_TRUE(served);
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        closeApp();
        served.reset();
        backend.reset();
        pf::MainRunLoop::drain();
    }

    // The app on this device, with the server remembered (a fresh data folder each time).
    void openApp(const std::string& server) {
        std::string folder = freshFolder();
        pf::UserDefaults(folder + "/UserDefaults.json").setString(server, MyPendrake::kBackendUrlDefaultsKey);
        startApp(folder);
    }
    std::string freshFolder() {
        std::string folder = dir.file("app" + std::to_string(++apps));
        pf::makePrivateFolder(folder);
        return folder;
    }
    // The app on that data folder, with the back end it chooses at start.
    void startApp(const std::string& folder) {
        MyPendrake::Options options;
        options.dataFolder = folder;
        pf::UserDefaults defaults(options.dataFolder + "/UserDefaults.json");
        MyPendrake::chooseBackend(options, &defaults);
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        MyPendrake::setNavigation(std::make_shared<MyShellNavigation>());
        login = std::make_shared<MyLoginViewController>();
        root->presentViewController(std::make_shared<ui::NavigationController>(login), false);
        driver.settle();
    }
    void closeApp() {
        if (root && root->presentedViewController()) root->dismissViewControllerAnimated(false);
        driver.settle();
        login.reset();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    void tapLogin() {
        login->usernameField().setText(kServedAnnaEmail);
        login->passwordField().setText(kServedAnnaPassword);
        ASSERT_TRUE(driver.tap("loginButton"));
    }
    // The alert's message once it shows within the bound, "" otherwise.
    std::string alertWithinBound() {
        if (!driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, kAnswerBound)) return "";
        return driver.presentedAlert()->message();
    }
    bool spinnerGone() {
        return driver.runUntil(
            [&] {
                auto* hud = login->hudPresenter().hud();
                return !hud || !hud->isShown();
            },
            pf::Millis(5000));
    }
    bool signedIn() {
        return driver.runUntil(
            [&] {
                return root->presentedViewController() == nullptr ||
                       dynamic_cast<MyLoadingViewController*>(driver.topViewController()) != nullptr;
            },
            pf::Millis(45000));
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    tls_files::CertificateFiles certificate;
    std::shared_ptr<backend::Backend> backend;
    std::unique_ptr<backend::ServedInProcess> served;
    std::unique_ptr<MyPendrake::Instance> instance;
    std::shared_ptr<MyLoginViewController> login;
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
    int apps = 0;
};

TEST_F(ServedLoginTest, ASelfSignedCommunitySignsInOnceTheMemberGivesItsCertificate) {
    openApp(served->baseUrl());
    EXPECT_EQ(login->serverField().text(), served->baseUrl());

    // Without the certificate: why, with the fingerprint of the certificate that was refused.
    tapLogin();
    std::string refused = alertWithinBound();
    auto refusedFingerprint = pf::http::pemCertificateFingerprints(*pf::readWholeFile(certificate.certificate));
    ASSERT_EQ(refusedFingerprint.size(), 1u);
    EXPECT_NE(refused.find("is not trusted"), std::string::npos) << refused;
    EXPECT_NE(refused.find(refusedFingerprint.front()), std::string::npos) << refused;
    EXPECT_NE(refused.find("\"Certificate\""), std::string::npos) << refused;
    EXPECT_TRUE(spinnerGone());
    ASSERT_TRUE(driver.answerAlert("Ok"));

    // The member gives the community's authority with the button beside the Server field, in the file
    // picker's screen.
    ASSERT_TRUE(driver.tap("serverCertificateButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.topAs<media::FileDialogViewController>() != nullptr; }));
    EXPECT_EQ(driver.topAs<media::FileDialogViewController>()->kind(), media::PickerKind::Certificate);
    driver.topAs<media::FileDialogViewController>()->choose(certificate.authority);
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    auto authority = pf::http::pemCertificateFingerprints(*pf::readWholeFile(certificate.authority));
    ASSERT_EQ(authority.size(), 1u);
    EXPECT_NE(driver.presentedAlert()->message().find(authority.front()), std::string::npos)
        << driver.presentedAlert()->message();
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // Kept for this device: a copy in the data folder, remembered for the next start.
    std::string kept = MyLoginViewController::keptServerCertificatePath(MyPendrake::dataFolder());
    EXPECT_EQ(pf::readWholeFile(kept), pf::readWholeFile(certificate.authority));
    EXPECT_EQ(MyPendrake::userDefaults()->stringForKey(MyPendrake::kBackendCaDefaultsKey), kept);
    EXPECT_EQ(MyPendrake::backendCaFile(), kept);

    // What the member typed is still there after the picker's screen.
    EXPECT_EQ(login->usernameField().text(), kServedAnnaEmail);
    EXPECT_EQ(login->passwordField().text(), kServedAnnaPassword);
    ASSERT_TRUE(driver.tap("loginButton"));
    EXPECT_TRUE(signedIn()) << driver.describeScreenStack();
}

// A new device: the member types the server and gives its certificate in either order. Both are
// remembered, the field keeps what was typed across the picker's screen, and the first Login signs in to
// the server just named, without a restart; the next start uses it too.
TEST_F(ServedLoginTest, OnANewDeviceTheFirstLoginSignsInToTheServerJustNamedInEitherOrder) {
    const std::string server = served->baseUrl();
    auto authority = pf::http::pemCertificateFingerprints(*pf::readWholeFile(certificate.authority));
    ASSERT_EQ(authority.size(), 1u);
    for (bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server, then certificate" : "certificate, then server");
        std::string folder = freshFolder();
        startApp(folder);  // nothing remembered: the back end on this device
        ASSERT_EQ(MyPendrake::backendUrl(), "");
        // The counters the app's root starts before anyone signs in.
        auto unread = [] {
            return std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
                MyPendrake::dataManager()->unreadMessageManager());
        };
        unread()->initialize();
        login->usernameField().setText(kServedAnnaEmail);
        if (serverFirst) login->serverField().setText(server);
        ASSERT_TRUE(driver.tap("serverCertificateButton"));
        ASSERT_TRUE(driver.runUntil([&] { return driver.topAs<media::FileDialogViewController>() != nullptr; }));
        driver.topAs<media::FileDialogViewController>()->choose(certificate.authority);
        ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
        EXPECT_NE(driver.presentedAlert()->message().find(authority.front()), std::string::npos);
        EXPECT_NE(driver.presentedAlert()->message().find(serverFirst ? server : "the server you name next"),
                  std::string::npos)
            << driver.presentedAlert()->message();
        ASSERT_TRUE(driver.answerAlert("Ok"));
        EXPECT_EQ(login->serverField().text(), serverFirst ? server : "");
        EXPECT_EQ(login->usernameField().text(), kServedAnnaEmail);
        if (!serverFirst) login->serverField().setText(server);

        tapLogin();
        EXPECT_TRUE(signedIn()) << driver.describeScreenStack()
                                << (driver.presentedAlert() ? driver.presentedAlert()->message() : "");
        EXPECT_EQ(MyPendrake::backendUrl(), server);
        std::string kept = MyLoginViewController::keptServerCertificatePath(folder);
        EXPECT_EQ(MyPendrake::backendCaFile(), kept);
        EXPECT_EQ(pf::readWholeFile(kept), pf::readWholeFile(certificate.authority));
        EXPECT_EQ(MyPendrake::loginManager()->loginUser()->getCurrentUserIdLoggedIn(), "demoAnnaRossi");
        EXPECT_TRUE(unread()->isInitialized()) << "the counters stopped with the old back end";
        pf::UserDefaults defaults(folder + "/UserDefaults.json");
        EXPECT_EQ(defaults.stringForKey(MyPendrake::kBackendUrlDefaultsKey), server);
        EXPECT_EQ(defaults.stringForKey(MyPendrake::kBackendCaDefaultsKey), kept);
        EXPECT_EQ(defaults.stringForKey(MyPendrake::kBackendCaServerDefaultsKey), server);

        // The next start uses the same server and certificate.
        closeApp();
        startApp(folder);
        EXPECT_EQ(MyPendrake::backendUrl(), server);
        EXPECT_EQ(MyPendrake::backendCaFile(), kept);
        EXPECT_EQ(login->serverField().text(), server);
        closeApp();
    }
}

// A file that holds no certificate changes nothing and says so.
TEST_F(ServedLoginTest, AFileWithoutACertificateIsRefused) {
    openApp(served->baseUrl());
    std::string notPem = dir.file("notes.pem");
    ASSERT_FALSE(pf::writeFileAtomically(notPem, "these are notes"));
    media::Pickers::setProvider(std::make_shared<app_testing::FilePicker>(notPem));
    ASSERT_TRUE(driver.tap("serverCertificateButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_NE(driver.presentedAlert()->message().find("holds no certificate"), std::string::npos);
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_FALSE(MyPendrake::userDefaults()->stringForKey(MyPendrake::kBackendCaDefaultsKey));
    EXPECT_EQ(MyPendrake::backendCaFile(), "");
}

// Every reason a remembered server cannot be used is told within 20 s, and the screen signs in again
// afterwards (here on the same device's next choice).
TEST_F(ServedLoginTest, AServerThatCannotBeUsedIsNamedWithinTwentySeconds) {
    testing_support::LoopbackServer notABackEnd;  // answers 404 to everything
    ASSERT_TRUE(notABackEnd.start());
    // Its configuration answers, its database is always busy: the version read never gets an answer.
    testing_support::LoopbackServer silentDatabase;
    silentDatabase.server().Get("/v1/config", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(pf::Json{{"databaseUrl", silentDatabase.url("")}}.dump(), "application/json");
    });
    silentDatabase.server().Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    ASSERT_TRUE(silentDatabase.start());
    std::string plainPort = std::to_string(notABackEnd.port());
    struct Case {
        std::string server;
        const char* cause;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()), "cannot be reached"},
        {"https://no-such-host.invalid:8443", "cannot be found"},
        {"https://127.0.0.1:" + plainPort, "No secure connection"},
        {notABackEnd.url(""), "not a Pendrake server"},
        {silentDatabase.url(""), "its database did not"},
    };
    for (const auto& c : cases) {
        openApp(c.server);
        tapLogin();
        std::string message = alertWithinBound();
        EXPECT_NE(message.find(c.cause), std::string::npos) << c.server << ": " << message;
        EXPECT_TRUE(spinnerGone()) << c.server;
        EXPECT_TRUE(MyPendrake::loginManager()->loginUser()->getCurrentUserIdLoggedIn().empty());
        if (!message.empty()) {
            EXPECT_TRUE(driver.answerAlert("Ok"));
        }
        closeApp();
    }
}

}  // namespace
