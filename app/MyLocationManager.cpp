/*
 * Sits between the platform's location manager and the app: it receives locations and permission
 * changes as delegate, keeps the last location and posts notifications without content, so
 * listeners read the value through getLocation(). Setting up takes two steps, construction and
 * then start(), and make() does both.
 */
#include "app/MyLocationManager.h"

#include <mutex>

#include "platform/foundation/notification_center.h"

std::shared_ptr<MyLocationManager> MyLocationManager::instance() {
    static std::mutex mutex;
    static std::shared_ptr<MyLocationManager> shared;
    std::lock_guard lock(mutex);
    if (!shared) shared = make(media::defaultLocationSource());
    return shared;
}

std::shared_ptr<MyLocationManager> MyLocationManager::make(std::shared_ptr<media::LocationSource> source) {
    auto manager = std::make_shared<MyLocationManager>(std::move(source));
    manager->start();
    return manager;
}

MyLocationManager::MyLocationManager(std::shared_ptr<media::LocationSource> source)
    : locationManager_(std::make_unique<media::LocationManager>(std::move(source))) {}

void MyLocationManager::start() {
    // weak_from_this() is empty until a shared_ptr owns the object, so doing this in the
    // constructor would register no delegate.
    locationManager_->setDelegate(weak_from_this());
    if (canAskPermission()) askPermission();
    locationManager_->startUpdatingLocation();
}

bool MyLocationManager::permissionEnabled() const {
    auto status = locationManager_->authorizationStatus();
    return status == media::AuthorizationStatus::AuthorizedAlways ||
           status == media::AuthorizationStatus::AuthorizedWhenInUse;
}

bool MyLocationManager::canAskPermission() const {
    auto status = locationManager_->authorizationStatus();
    return status != media::AuthorizationStatus::Restricted && status != media::AuthorizationStatus::Denied;
}

void MyLocationManager::askPermission() {
    locationManager_->requestWhenInUseAuthorization();
}

void MyLocationManager::didUpdateLocations(const std::vector<media::Location>& locations) {
    if (locations.empty()) return;
    // Of a batch of three, the third is kept.
    lastLocation_ = locations.back();
    pf::NotificationCenter::defaultCenter().post(EVENT_LOCATION_FOUND_LOCATION, nullptr, pf::Json());
}

void MyLocationManager::didChangeAuthorizationStatus(media::AuthorizationStatus status) {
    auto& center = pf::NotificationCenter::defaultCenter();
    if (status == media::AuthorizationStatus::Restricted || status == media::AuthorizationStatus::Denied) {
        // Cleared before the posts, so a listener that reads getLocation() in response finds none.
        // A refusal therefore posts twice: first the location event, then the permission event.
        lastLocation_.reset();
        center.post(EVENT_LOCATION_FOUND_LOCATION, nullptr, pf::Json());
    }
    center.post(EVENT_LOCATION_PERMISSION_CHANGED, nullptr, pf::Json());
}
