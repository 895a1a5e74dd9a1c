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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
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
    std::size_t maxBodyBytes;
};

void setError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(HttpResponse::error(status, message).body, "application/json");
}

// The one byte range asked for as [first, last] within size bytes; nothing
// when it cannot be served (several ranges, past the end, malformed).
std::optional<std::pair<std::int64_t, std::int64_t>> singleRange(const std::string& header, std::int64_t size) {
    const std::string prefix = "bytes=";
    if (header.rfind(prefix, 0) != 0 || size <= 0) return std::nullopt;
    std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos) return std::nullopt;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto number = [](const std::string& text) -> std::optional<std::int64_t> {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(text);
    };
    auto first = number(spec.substr(0, dash));
    auto last = number(spec.substr(dash + 1));
    if (!first) {  // "-n": the last n bytes
        if (!last || *last == 0) return std::nullopt;
        return std::pair{std::max<std::int64_t>(0, size - *last), size - 1};
    }
    if (*first >= size || (last && *last < *first)) return std::nullopt;
    return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}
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
    httplib::Server::HandlerResponse checkHead(const httplib::Request& req, httplib::Response& res);
    // The route for method and path; pathKnown tells a 405 from a 404.
    std::shared_ptr<Route> findRoute(const std::string& method, const std::string& path, std::smatch* match,
                                     bool* pathKnown) const;
};

std::shared_ptr<Route> HttpServer::Impl::findRoute(const std::string& method, const std::string& path,
                                                   std::smatch* match, bool* pathKnown) const {
    std::smatch local;
    std::lock_guard lock(mutex);
    for (auto& r : routes) {
        if (!std::regex_match(path, match ? *match : local, r->pattern)) continue;
        if (pathKnown) *pathKnown = true;
        if (r->method == method || (method == "HEAD" && r->method == "GET")) return r;
    }
    return nullptr;
}

// Runs once the request head is read and before its body is.
httplib::Server::HandlerResponse HttpServer::Impl::checkHead(const httplib::Request& req, httplib::Response& res) {
    using Result = httplib::Server::HandlerResponse;
    // The library would serve any number of overlapping ranges; dispatch serves
    // one, from the Range header, so the parsed list is dropped. The request
    // object is the library's own mutable one, passed here as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto route = findRoute(req.method, req.path, nullptr, nullptr);
    std::size_t limit = route ? route->maxBodyBytes : 0;
    bool chunked = req.has_header("Transfer-Encoding");
    std::string lengthText = req.get_header_value("Content-Length");
    if (chunked) {
        res.set_header("Connection", "close");
        setError(res, 411, "A request body needs a Content-Length.");
        return Result::Handled;
    }
    if (!lengthText.empty()) {
        bool digits = lengthText.size() <= 18 && lengthText.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(lengthText) > limit) {
            // The body stays unread, so the connection cannot carry another request.
            res.set_header("Connection", "close");
            setError(res, digits ? 413 : 400, digits ? "The request body is too large." : "Bad Content-Length.");
            return Result::Handled;
        }
    }
    return Result::Unhandled;
}

void HttpServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    HttpResponse out;
    if (refusing.load()) {
        out = HttpResponse::error(503, "The back end is offline.");
    } else {
        std::smatch match;
        bool pathKnown = false;
        std::shared_ptr<Route> route = findRoute(req.method, req.path, &match, &pathKnown);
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
            setError(res, 404, "Not found.");
            return;
        }
        std::int64_t start = 0;
        std::int64_t length = out.fileSize;
        res.set_header("Accept-Ranges", "bytes");
        if (std::string range = req.get_header_value("Range"); !range.empty() && out.status == 200) {
            auto span = singleRange(range, out.fileSize);
            if (!span) {
                res.set_header("Content-Range", "bytes */" + std::to_string(out.fileSize));
                setError(res, 416, "The range cannot be served.");
                return;
            }
            start = span->first;
            length = span->second - span->first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" + std::to_string(out.fileSize));
        }
        res.set_content_provider(static_cast<std::size_t>(length), out.contentType,
                                 [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     if (std::fseek(file.get(), static_cast<long>(start + static_cast<std::int64_t>(offset)),
                                                    SEEK_SET) != 0)
                                         return false;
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
    pf::Json section = impl_->settings->ensureSection("http", {{"port", 0},
                                                               {"read_timeout_ms", 2000},
                                                               {"write_timeout_ms", 5000},
                                                               {"worker_threads", 32},
                                                               {"keep_alive_max_count", 100},
                                                               {"max_body_bytes", std::int64_t{100} * 1024 * 1024}});
    int wanted = section.value("port", 0);
    auto millis = [&](const char* key, std::int64_t fallback) {
        return std::chrono::milliseconds(std::max<std::int64_t>(1, section.value(key, fallback)));
    };
    auto server = std::make_unique<httplib::Server>();
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    // Also on the library's own error responses.
    server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    server->set_pre_routing_handler(
        [impl](const httplib::Request& req, httplib::Response& res) { return impl->checkHead(req, res); });
    // A client that goes quiet longer than this loses its connection, so slow
    // clients hold a worker only briefly; the pool leaves room beside them.
    server->set_read_timeout(millis("read_timeout_ms", 2000));
    server->set_write_timeout(millis("write_timeout_ms", 5000));
    // Head and body go out in separate writes; without this each response
    // waits for the client's delayed acknowledgement (about 40 ms).
    server->set_tcp_nodelay(true);
    std::size_t workers = static_cast<std::size_t>(std::clamp(section.value("worker_threads", 32), 4, 1024));
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server->set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, section.value("keep_alive_max_count", 100))));
    // The largest body any route takes; each route's own limit is checked first.
    server->set_payload_max_length(static_cast<std::size_t>(
        std::max<std::int64_t>(0, section.value("max_body_bytes", std::int64_t{100} * 1024 * 1024))));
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

std::uint64_t HttpServer::addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler,
                                   std::size_t maxBodyBytes) {
    std::lock_guard lock(impl_->mutex);
    auto route = std::make_shared<Route>(
        Route{impl_->nextId++, method, std::regex(pathPattern), std::move(handler), maxBodyBytes});
    impl_->routes.push_back(route);
    return route->id;
}

void HttpServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

void HttpServer::setRefusing(bool refusing) { impl_->refusing.store(refusing); }

}  // namespace backend
