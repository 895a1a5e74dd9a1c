#pragma once
// The location service the app would start: asks permission when it may, keeps the last location and
// posts "EVENT_LOCATION_FOUND_LOCATION" and "EVENT_LOCATION_PERMISSION_CHANGED" (no object, no user
// info). Without a location source on the machine it reads as restricted. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/location_manager.h"

class MyLocationManager : public media::LocationManagerDelegate,
                          public std::enable_shared_from_this<MyLocationManager> {
public:
    static constexpr const char* EVENT_LOCATION_FOUND_LOCATION = "EVENT_LOCATION_FOUND_LOCATION";
    static constexpr const char* EVENT_LOCATION_PERMISSION_CHANGED = "EVENT_LOCATION_PERMISSION_CHANGED";

    // On the machine's default source; created (and started) on first use.
    static std::shared_ptr<MyLocationManager> instance();
    // On the given source (null: none) and started at once.
    static std::shared_ptr<MyLocationManager> make(std::shared_ptr<media::LocationSource> source);

    bool permissionEnabled() const;
    bool canAskPermission() const;
    void askPermission();
    const std::optional<media::Location>& getLocation() const { return lastLocation_; }

    void didUpdateLocations(const std::vector<media::Location>& locations) override;
    void didChangeAuthorizationStatus(media::AuthorizationStatus status) override;

    explicit MyLocationManager(std::shared_ptr<media::LocationSource> source);

private:
    void start();

    std::unique_ptr<media::LocationManager> locationManager_;
    std::optional<media::Location> lastLocation_;
};
