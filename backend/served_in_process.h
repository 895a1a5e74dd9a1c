#pragma once
// The back end served from this process on a port, as `pendrake-backend serve` serves it: for the app's
// tests and benchmarks that reach it as a device does.

#include <memory>
#include <optional>
#include <string>

#include "backend/served_server.h"
#include "platform/foundation/error.h"

namespace backend {

class Backend;
class ServedDatabase;

class ServedInProcess {
public:
    // The server with the settings' limits, the database's and the services' routes, started on host:port
    // (0: any free one) with its address as the public one; nothing, with the error, when it did not start.
    static std::unique_ptr<ServedInProcess> start(Backend& backend, const std::string& host, int port,
                                                  std::optional<ServedServer::Tls> tls = std::nullopt,
                                                  pf::OptError* error = nullptr);
    ~ServedInProcess();
    ServedInProcess(const ServedInProcess&) = delete;
    ServedInProcess& operator=(const ServedInProcess&) = delete;

    ServedServer& server() { return *server_; }
    std::string baseUrl() const { return server_->baseUrl(); }

private:
    ServedInProcess() = default;
    std::unique_ptr<ServedServer> server_;
    std::unique_ptr<ServedDatabase> database_;
};

}  // namespace backend
