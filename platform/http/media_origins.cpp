#include "platform/http/media_origins.h"

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/log.h"

namespace pf::http {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, int> allowed;  // (origin, path prefix) -> live handles
    std::set<std::string> refused;       // logged already
};

Registry& registry() {
    static auto* r = new Registry();  // lives for the process: handles may outlive static destruction order
    return *r;
}

// Logged addresses are remembered up to this many, so a flood of them cannot grow the set without end.
constexpr std::size_t kRefusalsRemembered = 4096;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The path of an absolute address (what follows its authority, before "?" or "#"); "/" when empty.
std::string pathOf(std::string_view address) {
    auto colon = address.find("://");
    if (colon == std::string_view::npos) return "/";
    std::string_view rest = address.substr(colon + 3);
    auto start = rest.find_first_of("/?#");
    if (start == std::string_view::npos || rest[start] != '/') return "/";
    rest = rest.substr(start);
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// A segment "." or ".." (also percent-encoded): the client or the server would resolve it, so the path
// fetched would not be the one checked.
bool hasDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string segment = lower(path.substr(start, end - start));
        for (std::size_t at; (at = segment.find("%2e")) != std::string::npos;) segment.replace(at, 3, ".");
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// The prefix media paths must have to be fetched under a registration of `address`: its path up to its
// last "/" ("/v0/b/" for ".../v0/b/%@/o", where "%" starts a template), or "/" for every path.
std::string prefixOf(std::string_view address) {
    std::string path = pathOf(address);
    if (auto mark = path.find('%'); mark != std::string::npos) path.resize(mark);
    path.resize(path.rfind('/') + 1);
    return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::string> originOf(std::string_view address) {
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    auto colon = address.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(address.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view authority = address.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (auto at = authority.rfind(':'); at != std::string_view::npos) {
        host = authority.substr(0, at);
        port = authority.substr(at + 1);
    }
    if (host.empty()) return std::nullopt;
    int number = scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) return std::nullopt;
    }
    return scheme + "://" + lower(host) + ":" + std::to_string(number);
}

namespace {

// One registration of an origin, counted while it lives.
class Allowance {
public:
    explicit Allowance(std::pair<std::string, std::string> where) : where_(std::move(where)) {
        std::lock_guard lock(registry().mutex);
        ++registry().allowed[where_];
    }
    ~Allowance() {
        std::lock_guard lock(registry().mutex);
        auto it = registry().allowed.find(where_);
        if (it != registry().allowed.end() && --it->second <= 0) registry().allowed.erase(it);
    }
    Allowance(const Allowance&) = delete;
    Allowance& operator=(const Allowance&) = delete;

private:
    std::pair<std::string, std::string> where_;  // origin, path prefix
};

}  // namespace

MediaOriginHandle allowMediaFrom(const std::string& address) {
    auto origin = originOf(address);
    if (!origin) return nullptr;
    return std::make_shared<const Allowance>(std::make_pair(std::move(*origin), prefixOf(address)));
}

MediaOriginHandle allowStorageDownloadsFrom(const std::string& baseUrl) {
    std::string base = baseUrl;
    if (auto query = base.find_first_of("?#"); query != std::string::npos) base.resize(query);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return allowMediaFrom(base + "/v0/b/");
}

bool mayFetchMedia(const std::string& address) {
    auto origin = originOf(address);
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (origin) {
            const std::string path = pathOf(address);
            if (!hasDotSegment(path))
                for (auto it = r.allowed.lower_bound({*origin, ""}); it != r.allowed.end() && it->first.first == *origin;
                     ++it)
                    if (path.compare(0, it->first.second.size(), it->first.second) == 0) return true;
        }
        if (r.refused.size() >= kRefusalsRemembered || !r.refused.insert(address).second) return false;
    }
    logLine("media: not fetched, not on the community's storage: " + address.substr(0, 300));
    return false;
}

}  // namespace pf::http
