#pragma once
// Location on Qt Positioning, shaped like the location manager the screens
// expect: authorisation states, start/stop of updates, the last location and
// a delegate told of new locations and of authorisation changes. The source
// is the system's default when it has one, else an NMEA file replay (the
// demo), else none, which reads as "restricted". Tests use the fake source.
// Main thread only; the delegate is called on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace media {

enum class AuthorizationStatus { NotDetermined, Restricted, Denied, AuthorizedAlways, AuthorizedWhenInUse };

struct Location {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;  // metres; negative when unknown
    std::int64_t timestampMs = 0;
};

class LocationSource;

class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void didUpdateLocations(const std::vector<Location>& locations) {}
    virtual void didChangeAuthorizationStatus(AuthorizationStatus status) {}
};

// Where locations come from.
class LocationSource {
public:
    struct Listener {
        virtual ~Listener() = default;
        virtual void sourceDidUpdate(const Location& location) = 0;
        virtual void sourceDidChangeAuthorization(AuthorizationStatus status) = 0;
    };
    virtual ~LocationSource() = default;
    virtual AuthorizationStatus authorizationStatus() const = 0;
    virtual void requestWhenInUseAuthorization() = 0;
    virtual void startUpdates() = 0;
    virtual void stopUpdates() = 0;
    void setListener(Listener* listener) { listener_ = listener; }  // not owned; cleared by the manager

protected:
    Listener* listener_ = nullptr;
};

// The system's default positioning source, or nothing when the system has none.
std::shared_ptr<LocationSource> systemLocationSource();
// Replays the NMEA sentences of a file in their own time.
std::shared_ptr<LocationSource> nmeaReplaySource(const std::string& path);
// The system's source, else a replay of the NMEA file (the demo route of the
// resources when none is given), else nothing.
std::shared_ptr<LocationSource> defaultLocationSource(const std::string& nmeaFile = {});

// A source the test moves by hand.
class FakeLocationSource : public LocationSource {
public:
    explicit FakeLocationSource(AuthorizationStatus status = AuthorizationStatus::NotDetermined) : status_(status) {}
    AuthorizationStatus authorizationStatus() const override { return status_; }
    void requestWhenInUseAuthorization() override;
    void startUpdates() override { updating_ = true; }
    void stopUpdates() override { updating_ = false; }
    bool isUpdating() const { return updating_; }
    // Delivers a location while updating (ignored otherwise).
    void moveTo(double latitude, double longitude, double accuracy = 5);
    void setAuthorizationStatus(AuthorizationStatus status);
    // What requestWhenInUseAuthorization grants (when not yet determined).
    void setAnswerToRequest(AuthorizationStatus status) { answer_ = status; }

private:
    AuthorizationStatus status_;
    AuthorizationStatus answer_ = AuthorizationStatus::AuthorizedWhenInUse;
    bool updating_ = false;
};

class LocationManager : private LocationSource::Listener {
public:
    // A null source: no positioning on this machine ("restricted").
    explicit LocationManager(std::shared_ptr<LocationSource> source);
    ~LocationManager() override;
    LocationManager(const LocationManager&) = delete;
    LocationManager& operator=(const LocationManager&) = delete;

    void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) { delegate_ = std::move(delegate); }
    AuthorizationStatus authorizationStatus() const;
    void requestWhenInUseAuthorization();
    void startUpdatingLocation();
    void stopUpdatingLocation();
    const std::optional<Location>& location() const { return location_; }

private:
    void sourceDidUpdate(const Location& location) override;
    void sourceDidChangeAuthorization(AuthorizationStatus status) override;

    std::shared_ptr<LocationSource> source_;
    std::weak_ptr<LocationManagerDelegate> delegate_;
    std::optional<Location> location_;
};

}  // namespace media
