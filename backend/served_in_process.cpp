/*
 * Puts a listening server in front of a Backend and owns it. start() builds the server, the
 * database over it and the routes before it opens the port, so no request finds a route missing;
 * the destructor stops the server before it frees either object.
 */
#include "backend/served_in_process.h"

#include "backend/backend.h"
#include "backend/served_database.h"
#include "backend/services.h"

namespace backend {

std::unique_ptr<ServedInProcess> ServedInProcess::start(Backend& backend, const std::string& host, int port,
                                                        std::optional<ServedServer::Tls> tls, pf::OptError* error) {
    std::unique_ptr<ServedInProcess> s(new ServedInProcess);
    auto& services = backend.services();
    s->server_ = std::make_unique<ServedServer>(ServedLimits::fromSettings(services.settings()), &services.httpServer());
    s->database_ = std::make_unique<ServedDatabase>(backend, *s->server_);
    services.servedRoutes().attachToServedServer(*s->server_, services);
    if (auto failed = s->server_->start(host, port, std::move(tls))) {
        if (error) *error = std::move(failed);
        // Returning here destroys s, so the destructor calls stop() on a server whose start()
        // failed.
        return nullptr;
    }
    services.httpServer().setPublicBaseUrl(s->server_->baseUrl());
    return s;
}

ServedInProcess::~ServedInProcess() {
    server_->stop();
    database_.reset();
    server_.reset();
}

}  // namespace backend
