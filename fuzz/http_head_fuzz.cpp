// libFuzzer target for the HTTP server's request head checks: arbitrary bytes
// go to HttpHeadParser as a request's first bytes. It checks that
// - what it takes and what it decides does not depend on how the bytes are
//   split as they arrive (the same bytes whole, one at a time, in odd pieces);
// - a taken head is exactly the bytes up to the first empty line, within every
//   cap, with one plain Content-Length at most, and no Transfer-Encoding;
// - a refusal carries one of the statuses the server answers with, and is
//   made before a cap is passed by more than the byte that broke it;
// - tighter caps never take a head the default caps refuse, nor read it
//   differently;
// - the HTTP library, reading a head the parser took, sees the same method and
//   the same body length, so the two never disagree on where a request ends.
#include "platform/http/cpp_httplib.h"
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http_server.h"

namespace {

void fuzzCheck(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "http_head_fuzz: %s\n", what);
        std::abort();
    }
}

using Parser = backend::HttpHeadParser;

struct Outcome {
    Parser::State state;
    int status;
    std::size_t taken;
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> fields;
    std::uint64_t body;

    bool operator==(const Outcome&) const = default;
};

// Feeds the input in pieces of the given sizes (cycling), as a socket might deliver it.
Outcome parse(std::string_view input, const backend::HttpHeadLimits& limits, std::string_view pieces) {
    Parser parser(limits);
    std::size_t taken = 0, at = 0, turn = 0;
    while (at < input.size()) {
        std::size_t size = pieces.empty() ? input.size() : 1 + static_cast<unsigned char>(pieces[turn++ % pieces.size()]) % 7;
        std::string_view piece = input.substr(at, size);
        std::size_t used = parser.feed(piece);
        fuzzCheck(used <= piece.size(), "took more than it was given");
        if (parser.state() == Parser::State::Reading) fuzzCheck(used == piece.size(), "stopped taking while still reading");
        taken += used;
        at += piece.size();
        if (parser.state() != Parser::State::Reading) {
            fuzzCheck(parser.feed(input.substr(at)) == 0, "took bytes after deciding");
            break;
        }
    }
    bool complete = parser.state() == Parser::State::Complete;
    return Outcome{parser.state(),
                   parser.status(),
                   taken,
                   complete ? parser.method() : std::string(),
                   complete ? parser.target() : std::string(),
                   complete ? parser.version() : std::string(),
                   complete ? parser.fields() : decltype(Outcome::fields){},
                   complete ? parser.bodyBytes() : 0};
}

bool tokenText(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    }
    return true;
}

void checkTaken(std::string_view input, const Outcome& o, const backend::HttpHeadLimits& limits) {
    fuzzCheck(o.taken <= limits.maxHeadBytes, "a taken head is larger than the cap");
    std::string_view head = input.substr(0, o.taken);
    fuzzCheck(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n", "a taken head does not end with an empty line");
    fuzzCheck(head.find("\r\n\r\n") == head.size() - 4, "a taken head goes past its first empty line");
    fuzzCheck(o.fields.size() <= limits.maxFields, "more fields than the cap");
    fuzzCheck(o.version == "HTTP/1.1" || o.version == "HTTP/1.0", "an unserved version was taken");
    fuzzCheck(tokenText(o.method), "a method that is not a token");
    fuzzCheck(head.find('\n') < limits.maxRequestLine, "a request line longer than its cap");
    int lengths = 0, hosts = 0;
    std::string length;
    for (const auto& [name, value] : o.fields) {
        fuzzCheck(tokenText(name), "a field name that is not a token");
        fuzzCheck(name.size() + value.size() + 3 <= limits.maxFieldLine, "a field line longer than its cap");
        for (unsigned char c : value) fuzzCheck(c >= 0x20 ? c != 0x7f : c == '\t', "a control character in a value");
        fuzzCheck(strcasecmp(name.c_str(), "Transfer-Encoding") != 0, "a Transfer-Encoding was taken");
        if (strcasecmp(name.c_str(), "Host") == 0) ++hosts;
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            ++lengths;
            length = value;
        }
    }
    fuzzCheck(hosts <= 1 && (hosts == 1 || o.version == "HTTP/1.0"), "Host missing or repeated");
    fuzzCheck(lengths <= 1, "two Content-Length fields were taken");
    fuzzCheck(length.find_first_not_of("0123456789") == std::string::npos, "a Content-Length that is not a plain decimal");
    if (lengths == 0) fuzzCheck(o.body == 0, "a body without a Content-Length");
    std::size_t digits = length.find_first_not_of('0');
    if (digits != std::string::npos && length.size() - digits <= 18)
        fuzzCheck(o.body == std::stoull(length.substr(digits)), "a body length that is not the Content-Length");
    if (digits == std::string::npos) fuzzCheck(o.body == 0, "a zero Content-Length read as a body");
}

// The library's server, reading one request from memory and stopping at
// routing, to see how it read the head.
class LibraryReader : public httplib::Server {
public:
    struct Seen {
        bool routed = false;
        std::string method;
        bool hasLength = false;
        std::uint64_t length = 0;
        bool chunked = false;
    };

    Seen read(std::string_view bytes) {
        Seen seen;
        set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            seen.routed = true;
            seen.method = req.method;
            seen.hasLength = req.has_header("Content-Length");
            // As the library reads the length when it reads a body.
            seen.length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
            seen.chunked = strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
            return HandlerResponse::Handled;
        });
        MemoryStream stream(bytes);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        return seen;
    }

private:
    class MemoryStream final : public httplib::Stream {
    public:
        explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
        bool is_readable() const override { return true; }
        bool is_writable() const override { return true; }
        ssize_t read(char* ptr, std::size_t size) override {
            std::size_t n = std::min(size, bytes_.size() - at_);
            std::memcpy(ptr, bytes_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
        void get_remote_ip_and_port(std::string&, int&) const override {}
        void get_local_ip_and_port(std::string&, int&) const override {}
        socket_t socket() const override { return 0; }

    private:
        std::string_view bytes_;
        std::size_t at_ = 0;
    };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const backend::HttpHeadLimits defaults;
    backend::HttpHeadLimits tight;
    tight.maxRequestLine = 64;
    tight.maxFieldLine = 48;
    tight.maxHeadBytes = 256;
    tight.maxFields = 4;

    Outcome whole = parse(input, defaults, {});
    fuzzCheck(parse(input, defaults, std::string_view("\0", 1)) == whole, "byte by byte reads differently");
    fuzzCheck(parse(input, defaults, input.substr(0, 16)) == whole, "odd pieces read differently");
    switch (whole.state) {
        case Parser::State::Reading:
            fuzzCheck(whole.taken == size && size < defaults.maxHeadBytes, "still reading past the cap");
            break;
        case Parser::State::Refused: {
            const int statuses[] = {400, 411, 414, 431, 501, 505};
            fuzzCheck(std::find(std::begin(statuses), std::end(statuses), whole.status) != std::end(statuses),
                      "an unexpected refusal status");
            fuzzCheck(whole.taken <= defaults.maxHeadBytes, "refused only after passing the cap");
            break;
        }
        case Parser::State::Complete:
            checkTaken(input, whole, defaults);
            break;
    }

    Outcome small = parse(input, tight, input.substr(0, 8));
    if (small.state == Parser::State::Complete) {
        checkTaken(input, small, tight);
        fuzzCheck(small == whole, "tight caps read a head differently");
    }
    if (small.state == Parser::State::Refused && whole.state == Parser::State::Refused && small.taken == whole.taken &&
        (whole.status == 400 || whole.status == 411))
        fuzzCheck(small.status == whole.status, "the same head refused differently under tight caps");

    if (whole.state == Parser::State::Complete) {
        static LibraryReader library;
        auto seen = library.read(input.substr(0, whole.taken));
        // The library refuses some heads the parser takes (a target with two
        // '?', say); the connection then closes with the body unread. What it
        // routes it must read as the parser did.
        if (seen.routed) {
            fuzzCheck(seen.method == whole.method, "the library reads another method");
            fuzzCheck(!seen.chunked, "the library reads a chunked body");
            fuzzCheck(seen.hasLength ? seen.length == whole.body : whole.body == 0,
                      "the library reads another body length");
        }
    }
    return 0;
}
