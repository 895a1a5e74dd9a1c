#pragma once
// The back end's loopback HTTP server (cpp-httplib on 127.0.0.1).
//
// The port comes from the "http" settings section: 0 means "choose one"; the
// port chosen on first start is written back, so download addresses stored by
// clients stay valid across restarts as long as the port is free. Routes may be
// added at any time; each is a method and a regular expression over the decoded
// path (whole match). Handlers run on the server's worker threads.
//
// Hostile clients: a request body larger than its route takes is refused with
// 413 from its Content-Length, before it is read (a body without one with 411);
// a client silent for longer than the read timeout is dropped, a request head
// must arrive whole within the head timeout however its bytes trickle in, one
// client (the local account owning its socket) holds at most
// max_connections_per_client connections (beyond that 503 and close), and the
// worker pool is larger than that; a file response honours one
// byte range (206), and refuses several or one past the end with 416. Every
// response says X-Content-Type-Options: nosniff. Limits come from the "http"
// settings section.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/account_settings.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

struct HttpRequest {
    std::string method;
    std::string path;                  // decoded
    std::vector<std::string> matches;  // capture groups of the route
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;

    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    std::string param(const std::string& name) const;
    // Case-insensitive header lookup.
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // When set, the body is streamed from this file instead (fileSize bytes).
    std::string filePath;
    std::int64_t fileSize = 0;
    std::map<std::string, std::string> headers;

    static HttpResponse json(int status, const pf::Json& value);
    static HttpResponse error(int status, const std::string& message);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    explicit HttpServer(std::shared_ptr<SettingsFile> settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts the listening thread.
    pf::OptError start();
    void stop();
    bool running() const;
    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // Largest body a route takes unless it says otherwise.
    static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024;

    // Returns a route id for removeRoute. Bodies above maxBodyBytes get 413.
    std::uint64_t addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler,
                           std::size_t maxBodyBytes = kDefaultMaxBodyBytes);
    void removeRoute(std::uint64_t id);

    // While refused, every request gets 503 (the back end is offline).
    void setRefusing(bool refusing);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace backend
