#include "backend/services.h"

#include <sodium.h>

#include "backend/backend.h"
#include "backend/storage_routes.h"
#include "platform/foundation/log.h"

namespace backend {

std::shared_ptr<BackendServices> BackendServices::open(Backend& backend, pf::OptError* error) {
    const std::string& folder = backend.dataFolder();
    std::shared_ptr<BackendServices> s(new BackendServices());
    std::string why;
    auto fail = [&](const std::string& what) {
        pf::logLine("backend: cannot open " + what + " in " + folder + (why.empty() ? "" : ": " + why));
        if (error) *error = pf::Error{"backend", 3, "cannot open " + what};
        return nullptr;
    };
    s->settings_ = SettingsFile::open(folder);
    if (!(s->accounts_ = AccountService::open(folder, s->settings_, &why))) return fail("the accounts");
    if (!(s->storage_ = StorageService::open(folder, s->settings_, &why))) return fail("the stored files");
    if (!(s->messaging_ = MessagingService::open(folder, &why))) return fail("the topic registry");
    if (!(s->liveStream_ = LiveStreamService::open(folder, s->settings_, &why))) return fail("the live streams");
    s->http_ = std::make_unique<HttpServer>(s->settings_);
    attachStorageRoutes(*s->http_, *s->storage_, s->accounts_.get());
    s->liveStream_->attach(*s->http_);
    s->functions_ = std::make_unique<Functions>(*s->http_, *s->accounts_);
    if (auto err = s->http_->start()) {
        why = err->description;
        return fail("the loopback HTTP server");
    }
    if (auto problems = s->settings_->problems(); !problems.empty()) {
        why.clear();
        for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
        pf::logLine("backend: wrong values in " + s->settings_->path() + ": " + why);
        if (error) *error = pf::Error{"backend", 5, "wrong values in " + s->settings_->path() + ": " + why};
        return nullptr;
    }
    s->http_->setRefusing(!backend.isOnline());
    HttpServer* http = s->http_.get();
    std::weak_ptr<BackendServices> weak = s;
    backend.onOnlineChanged([weak, http](bool online) {
        if (auto alive = weak.lock()) http->setRefusing(!online);
    });
    return s;
}

BackendServices::~BackendServices() {
    // Handlers use the services: stop serving before they go.
    if (http_) http_->stop();
}

std::string BackendServices::downloadUrl(const ObjectMetadata& metadata) const {
    return storageDownloadUrl(http_->baseUrl(), metadata);
}

void useFastPasswordHashing(const std::string& dataFolder) {
    SettingsFile::open(dataFolder)->updateSection(
        "accounts", {{"pwhash_opslimit", crypto_pwhash_OPSLIMIT_MIN}, {"pwhash_memlimit", crypto_pwhash_MEMLIMIT_MIN}});
}

}  // namespace backend
