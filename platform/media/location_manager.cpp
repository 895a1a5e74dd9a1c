/*
 * Feeds positions and authorisation changes from a source to a delegate. A source, whether backed
 * by Qt or moved by hand, calls its single listener, the LocationManager, which keeps the last
 * location and passes the news on to its weakly held delegate. Requests go the other way, from the
 * manager to the source. The factory functions choose which source a manager gets, and a manager
 * without one ignores requests.
 */
#include "platform/media/location_manager.h"

#include <QFile>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QNmeaPositionInfoSource>

#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/resources.h"

namespace media {

namespace {

Location fromQt(const QGeoPositionInfo& info) {
    Location l;
    l.latitude = info.coordinate().latitude();
    l.longitude = info.coordinate().longitude();
    // Without the attribute the accuracy keeps its default of -1, which readers take as unknown.
    if (info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy))
        l.horizontalAccuracy = info.attribute(QGeoPositionInfo::HorizontalAccuracy);
    l.timestampMs = info.timestamp().toMSecsSinceEpoch();
    return l;
}

// A Qt Positioning source. The desktop grants positioning without asking, so
// a request moves "not determined" to "when in use"; an access error denies.
class QtLocationSource : public LocationSource {
public:
    // The Qt source is also the context object of both connections, so they end when it is
    // destroyed. The lambdas capture this, which is valid because this object owns the source.
    explicit QtLocationSource(std::unique_ptr<QGeoPositionInfoSource> source) : source_(std::move(source)) {
        QObject::connect(source_.get(), &QGeoPositionInfoSource::positionUpdated, source_.get(),
                         [this](const QGeoPositionInfo& info) {
                             if (listener_ && info.isValid()) listener_->sourceDidUpdate(fromQt(info));
                         });
        QObject::connect(source_.get(), &QGeoPositionInfoSource::errorOccurred, source_.get(),
                         [this](QGeoPositionInfoSource::Error error) {
                             // Each error is logged, but only access and closed errors change the
                             // status; after others, such as a timeout, it stays as it was.
                             pf::logLine("media: location source error " + std::to_string(int(error)));
                             if (error == QGeoPositionInfoSource::AccessError) setStatus(AuthorizationStatus::Denied);
                             if (error == QGeoPositionInfoSource::ClosedError)
                                 setStatus(AuthorizationStatus::Restricted);
                         });
    }
    AuthorizationStatus authorizationStatus() const override { return status_; }
    // Once the status is decided, further requests do nothing and the listener hears nothing.
    void requestWhenInUseAuthorization() override {
        if (status_ == AuthorizationStatus::NotDetermined) setStatus(AuthorizationStatus::AuthorizedWhenInUse);
    }
    void startUpdates() override { source_->startUpdates(); }
    void stopUpdates() override { source_->stopUpdates(); }

private:
    // Stores the status before calling the listener, so a listener that asks for it during the
    // call gets the new value. Repeated errors of one kind are reported once.
    void setStatus(AuthorizationStatus status) {
        if (status == status_) return;
        status_ = status;
        if (listener_) listener_->sourceDidChangeAuthorization(status);
    }
    std::unique_ptr<QGeoPositionInfoSource> source_;
    AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
};

}  // namespace

std::shared_ptr<LocationSource> systemLocationSource() {
    ui::Application::shared();
    std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
    if (!source) return nullptr;
    return std::make_shared<QtLocationSource>(std::move(source));
}

std::shared_ptr<LocationSource> nmeaReplaySource(const std::string& path) {
    ui::Application::shared();
    auto file = std::make_unique<QFile>(QString::fromStdString(path));
    if (!file->open(QIODevice::ReadOnly)) return nullptr;
    auto source = std::make_unique<QNmeaPositionInfoSource>(QNmeaPositionInfoSource::SimulationMode);
    // The source becomes the file's parent before release() gives up the unique_ptr, so the file
    // stays open for the replay and is deleted with the source.
    file->setParent(source.get());
    source->setDevice(file.release());
    return std::make_shared<QtLocationSource>(std::move(source));
}

// A system source wins even when nmeaFile is given. The bundled route is looked up only if both
// are absent, and a missing resource ends as an empty path and a null result.
std::shared_ptr<LocationSource> defaultLocationSource(const std::string& nmeaFile) {
    if (auto system = systemLocationSource()) return system;
    std::string replay = nmeaFile.empty() ? ui::pathForResource("demo", "location.nmea").value_or("") : nmeaFile;
    if (!replay.empty()) return nmeaReplaySource(replay);
    return nullptr;
}

void FakeLocationSource::requestWhenInUseAuthorization() {
    if (status_ == AuthorizationStatus::NotDetermined) setAuthorizationStatus(answer_);
}

void FakeLocationSource::moveTo(double latitude, double longitude, double accuracy) {
    if (!updating_ || !listener_) return;
    Location l{latitude, longitude, accuracy, QDateTime::currentMSecsSinceEpoch()};
    listener_->sourceDidUpdate(l);
}

// Reports on every call, even when the status is unchanged, unlike the Qt source.
void FakeLocationSource::setAuthorizationStatus(AuthorizationStatus status) {
    status_ = status;
    if (listener_) listener_->sourceDidChangeAuthorization(status);
}

// A source has one listener slot, so giving the same source to a second manager takes the updates
// away from the first.
LocationManager::LocationManager(std::shared_ptr<LocationSource> source) : source_(std::move(source)) {
    if (source_) source_->setListener(this);
}

// The source is shared and may outlive the manager, so its raw listener pointer must be cleared
// here or a later update would call a destroyed object.
LocationManager::~LocationManager() {
    if (source_) {
        source_->stopUpdates();
        source_->setListener(nullptr);
    }
}

AuthorizationStatus LocationManager::authorizationStatus() const {
    return source_ ? source_->authorizationStatus() : AuthorizationStatus::Restricted;
}

void LocationManager::requestWhenInUseAuthorization() {
    if (source_) source_->requestWhenInUseAuthorization();
}

void LocationManager::startUpdatingLocation() {
    if (source_) source_->startUpdates();
}

void LocationManager::stopUpdatingLocation() {
    if (source_) source_->stopUpdates();
}

// The location is stored first, so a delegate reading location() from its callback sees the new
// one. It is kept even when no delegate is left.
void LocationManager::sourceDidUpdate(const Location& location) {
    location_ = location;
    if (auto d = delegate_.lock()) d->didUpdateLocations({location});
}

void LocationManager::sourceDidChangeAuthorization(AuthorizationStatus status) {
    if (auto d = delegate_.lock()) d->didChangeAuthorizationStatus(status);
}

}  // namespace media
