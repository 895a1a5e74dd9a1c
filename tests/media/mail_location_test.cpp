#include <gtest/gtest.h>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/location_manager.h"
#include "platform/media/mail_composer.h"
#include "platform/ui/application.h"
#include "platform/ui/resources.h"

namespace {

TEST(MailComposer, ComposedMailIsHandedOverAsAMailtoAddress) {
    auto& app = ui::Application::shared();
    std::size_t before = app.openURLRequests().size();
    ASSERT_TRUE(media::MailComposer::canSendMail());
    EXPECT_TRUE(media::MailComposer::compose({"info@pendrake.example"}, "Hello there", "Line 1\nLine 2 & more"));
    ASSERT_EQ(app.openURLRequests().size(), before + 1);
    EXPECT_EQ(app.openURLRequests().back(),
              "mailto:info@pendrake.example?subject=Hello%20there&body=Line%201%0ALine%202%20%26%20more");
}

TEST(MailComposer, RecipientsThatAreNotPlainAddressesAreRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"no-at-sign"},
        {"a@b.org?cc=boss@corp.example"},
        {"a@b.org&body=x"},
        {"a@b.org\r\nBcc: x@y.org"},
        {"a@@b.org"},
        {"@b.org"},
        {"ok@b.org", "bad address@b.org"},
    };
    std::size_t before = ui::Application::shared().openURLRequests().size();
    for (const auto& recipients : refused) {
        EXPECT_FALSE(media::MailComposer::mailtoAddress(recipients)) << (recipients.empty() ? "" : recipients.back());
        EXPECT_FALSE(media::MailComposer::compose(recipients));
    }
    EXPECT_EQ(ui::Application::shared().openURLRequests().size(), before);
    EXPECT_EQ(media::MailComposer::mailtoAddress({"a@b.org", "c.d+e@f-g.org"}), "mailto:a@b.org,c.d+e@f-g.org");
}

TEST(MailComposer, UnavailableMailSendsNothing) {
    media::MailComposer::setCanSendMailOverride(false);
    std::size_t before = ui::Application::shared().openURLRequests().size();
    EXPECT_FALSE(media::MailComposer::canSendMail());
    EXPECT_FALSE(media::MailComposer::compose({"info@pendrake.example"}));
    EXPECT_EQ(ui::Application::shared().openURLRequests().size(), before);
    media::MailComposer::setCanSendMailOverride(std::nullopt);
}

// Forwards the manager's news as the app's notifications, as the app's location manager does.
struct NotifyingDelegate : media::LocationManagerDelegate {
    std::vector<std::string> posted;
    void didUpdateLocations(const std::vector<media::Location>& locations) override {
        if (locations.empty()) return;
        pf::NotificationCenter::defaultCenter().post("EVENT_LOCATION_FOUND_LOCATION");
    }
    void didChangeAuthorizationStatus(media::AuthorizationStatus) override {
        pf::NotificationCenter::defaultCenter().post("EVENT_LOCATION_PERMISSION_CHANGED");
    }
};

TEST(LocationManager, FakeSourceMovesTheLastLocationAndTheDelegateIsTold) {
    auto source = std::make_shared<media::FakeLocationSource>();
    media::LocationManager manager(source);
    auto delegate = std::make_shared<NotifyingDelegate>();
    manager.setDelegate(delegate);
    std::vector<std::string> seen;
    auto& center = pf::NotificationCenter::defaultCenter();
    pf::ScopedObserver found(center, center.addObserver("EVENT_LOCATION_FOUND_LOCATION", nullptr, nullptr,
                                                        [&](const pf::Notification& n) { seen.push_back(n.name); }));
    pf::ScopedObserver permission(center,
                                  center.addObserver("EVENT_LOCATION_PERMISSION_CHANGED", nullptr, nullptr,
                                                     [&](const pf::Notification& n) { seen.push_back(n.name); }));

    EXPECT_EQ(manager.authorizationStatus(), media::AuthorizationStatus::NotDetermined);
    manager.requestWhenInUseAuthorization();
    EXPECT_EQ(manager.authorizationStatus(), media::AuthorizationStatus::AuthorizedWhenInUse);
    source->moveTo(45.0, 9.0);  // not updating yet: nothing
    EXPECT_FALSE(manager.location());
    manager.startUpdatingLocation();
    source->moveTo(45.4642, 9.19);
    ASSERT_TRUE(manager.location());
    EXPECT_DOUBLE_EQ(manager.location()->latitude, 45.4642);
    source->moveTo(41.9028, 12.4964);
    EXPECT_DOUBLE_EQ(manager.location()->longitude, 12.4964);
    EXPECT_EQ(seen, (std::vector<std::string>{"EVENT_LOCATION_PERMISSION_CHANGED", "EVENT_LOCATION_FOUND_LOCATION",
                                              "EVENT_LOCATION_FOUND_LOCATION"}));
    manager.stopUpdatingLocation();
    EXPECT_FALSE(source->isUpdating());
}

TEST(LocationManager, NoSourceIsRestrictedAndNeverCalls) {
    media::LocationManager manager(nullptr);
    auto delegate = std::make_shared<NotifyingDelegate>();
    manager.setDelegate(delegate);
    EXPECT_EQ(manager.authorizationStatus(), media::AuthorizationStatus::Restricted);
    manager.requestWhenInUseAuthorization();
    manager.startUpdatingLocation();
    EXPECT_EQ(manager.authorizationStatus(), media::AuthorizationStatus::Restricted);
    EXPECT_FALSE(manager.location());
}

TEST(LocationManager, TheDemoRouteReplaysItsPositions) {
    auto path = ui::pathForResource("demo", "location.nmea");
    ASSERT_TRUE(path);
    auto source = media::nmeaReplaySource(*path);
    ASSERT_TRUE(source);
    media::LocationManager manager(source);
    manager.requestWhenInUseAuthorization();
    manager.startUpdatingLocation();
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] {
            ui::Application::shared().processEvents();
            return manager.location().has_value();
        },
        pf::Millis(10000)));
    EXPECT_NEAR(manager.location()->latitude, 45.4642, 0.001);
    EXPECT_NEAR(manager.location()->longitude, 9.19, 0.001);
    EXPECT_FALSE(media::nmeaReplaySource(*path + ".missing"));
}

}  // namespace
