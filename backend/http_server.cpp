#include "backend/http_server.h"

// Debian ships cpp-httplib as a shared library built with these features; the
// declarations seen here must match the ones it was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/foundation/log.h"

namespace backend {

std::string HttpRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const pf::Json& value) {
    HttpResponse r;
    r.status = status;
    r.body = value.dump();
    return r;
}

HttpResponse HttpResponse::error(int status, const std::string& message) {
    return json(status, {{"error", {{"code", status}, {"message", message}}}});
}

namespace {
struct Route {
    std::uint64_t id;
    std::string method;
    std::regex pattern;
    HttpHandler handler;
};
}  // namespace

struct HttpServer::Impl {
    std::shared_ptr<SettingsFile> settings;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Route>> routes;
    std::uint64_t nextId = 1;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> refusing{false};

    void dispatch(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    HttpResponse out;
    if (refusing.load()) {
        out = HttpResponse::error(503, "The back end is offline.");
    } else {
        std::shared_ptr<Route> route;
        std::smatch match;
        bool pathKnown = false;
        {
            std::lock_guard lock(mutex);
            for (auto& r : routes) {
                if (!std::regex_match(req.path, match, r->pattern)) continue;
                pathKnown = true;
                if (r->method == req.method || (req.method == "HEAD" && r->method == "GET")) {
                    route = r;
                    break;
                }
            }
        }
        if (!route) {
            out = pathKnown ? HttpResponse::error(405, "Method not allowed.") : HttpResponse::error(404, "Not found.");
        } else {
            HttpRequest request;
            request.method = req.method;
            request.path = req.path;
            for (std::size_t i = 1; i < match.size(); ++i) request.matches.push_back(match[i].str());
            for (const auto& p : req.params) request.params.emplace(p.first, p.second);
            for (const auto& h : req.headers) request.headers.emplace(h.first, h.second);
            request.body = req.body;
            try {
                out = route->handler(request);
            } catch (const std::exception&) {
                out = HttpResponse::error(500, "Internal error.");
            }
        }
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.filePath.empty()) {
        std::shared_ptr<std::FILE> file(std::fopen(out.filePath.c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!file) {
            res.status = 404;
            res.set_content(HttpResponse::error(404, "Not found.").body, "application/json");
            return;
        }
        res.set_content_provider(static_cast<std::size_t>(out.fileSize), out.contentType,
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
                                     std::size_t want = std::min(length, sizeof buf);
                                     std::size_t n = std::fread(buf, 1, want, file.get());
                                     if (n == 0) return false;
                                     return sink.write(buf, n);
                                 });
    } else {
        res.set_content(out.body, out.contentType);
    }
}

HttpServer::HttpServer(std::shared_ptr<SettingsFile> settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
}

HttpServer::~HttpServer() { stop(); }

pf::OptError HttpServer::start() {
    if (running()) return std::nullopt;
    pf::Json section = impl_->settings->ensureSection("http", {{"port", 0}});
    int wanted = section.value("port", 0);
    auto server = std::make_unique<httplib::Server>();
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    // Stopping waits for idle kept-alive connections; keep that wait short.
    server->set_keep_alive_timeout(1);
    int port = 0;
    if (wanted > 0 && wanted < 65536 && server->bind_to_port("127.0.0.1", wanted)) {
        port = wanted;
    } else {
        if (wanted > 0) pf::logLine("backend: HTTP port " + std::to_string(wanted) + " busy, choosing another");
        port = server->bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) return pf::Error{"backend", 2, "cannot bind the loopback HTTP server"};
    if (port != wanted) impl_->settings->updateSection("http", {{"port", port}});
    httplib::Server* raw = server.get();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->port = port;
        impl_->server = std::move(server);
    }
    impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it here.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::nullopt;
}

void HttpServer::stop() {
    std::unique_ptr<httplib::Server> server;
    {
        std::lock_guard lock(impl_->mutex);
        server = std::move(impl_->server);
    }
    if (!server) return;
    server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server != nullptr;
}

int HttpServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::uint64_t HttpServer::addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    auto route = std::make_shared<Route>(Route{impl_->nextId++, method, std::regex(pathPattern), std::move(handler)});
    impl_->routes.push_back(route);
    return route->id;
}

void HttpServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

void HttpServer::setRefusing(bool refusing) { impl_->refusing.store(refusing); }

}  // namespace backend
