// The table of differences from the public protocol in docs/served_backend.md, run as it stands: each
// row's requests against a served back end, and the answer the row says.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "platform/cloud/database_wire.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// Turns the rows of a Markdown table into HTTP requests and expected answers. differencesTable
// finds the table and cuts its lines with cells and codeSpans; requestSpan and headerSpan then
// sort the code spans into requests, headers and expected text. The test puts the fixture's data
// back before each row, then either sends the requests in order and checks the last answer, or
// opens an event stream and checks its events one by one. Placeholders are filled while the table
// is read, so the rows hold the fixture's real tokens.
struct RowRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream() const {
        for (const auto& [k, v] : headers)
            if (k == "Accept" && v == "text/event-stream") return true;
        return false;
    }
};

struct Row {
    std::string what;
    std::vector<RowRequest> requests;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the answer
    std::vector<std::string> spans;                            // the body, or the stream's events
};

// Splits at pipes outside backticks and keeps the backticks for codeSpans: "| a | `b|c` | 200 |"
// gives " a ", " `b|c` " and " 200 ". A cell is stored only when its closing pipe is met, so text
// after the last pipe is dropped.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    bool code = false;
    for (char c : line.substr(1)) {
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            out.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

std::vector<std::string> codeSpans(const std::string& cell) {
    std::vector<std::string> out;
    for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        auto end = cell.find('`', at + 1);
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// Spans are split by hand: std::regex recurses once per character, and a row's long key overflows the
// stack of a sanitizer build.
std::optional<std::pair<std::string, std::string>> headerSpan(const std::string& span) {
    const auto colon = span.find(": ");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string name = span.substr(0, colon);
    // Only letters, digits and hyphens may form a name, so an event such as `put {"a": 1}` is not
    // taken for a header although it contains ": ".
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return std::nullopt;
    return std::pair{name, span.substr(colon + 2)};
}

// "METHOD path [body]", or nothing.
std::optional<RowRequest> requestSpan(const std::string& span) {
    const auto space = span.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string method = span.substr(0, space);
    if (method != "GET" && method != "PUT" && method != "PATCH" && method != "POST" && method != "DELETE")
        return std::nullopt;
    // The second space ends the path and everything after it is the body, so a JSON body may
    // contain spaces but a path may not.
    const auto end = span.find(' ', space + 1);
    std::string path = span.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    if (path.empty() || path.find_first_of("\t\r\n") != std::string::npos) return std::nullopt;
    return RowRequest{method, std::move(path), end == std::string::npos ? std::string() : span.substr(end + 1), {}};
}

// The rows, their placeholders filled.
std::vector<Row> differencesTable(const std::function<std::string(const std::string&)>& fill) {
    std::ifstream in(PENDRAKE_SOURCE_DIR "/docs/served_backend.md");
    std::string line;
    // Consumes lines up to and including the heading. If the heading is absent the stream is
    // exhausted, no rows result, and the test fails on its empty-table check.
    while (std::getline(in, line) && line != "## Differences from the hosted services") {
    }
    std::vector<Row> rows;
    bool table = false;
    while (std::getline(in, line)) {
        // Before the table, other lines are skipped; once it has begun, the first line that does
        // not start with "| " ends it.
        if (line.rfind("| ", 0) != 0) {
            if (table) break;
            continue;
        }
        if (!table) {
            table = true;
            std::getline(in, line);  // the separator
            continue;
        }
        auto c = cells(line);
        if (c.size() < 3) continue;
        Row row;
        row.what = c[0];
        for (const auto& text : codeSpans(c[1])) {
            std::string span = fill(text);
            // A request is tried first, and a header joins the request before it. A header span
            // ahead of the row's first request is dropped.
            if (auto r = requestSpan(span)) {
                row.requests.push_back(std::move(*r));
            } else if (auto h = headerSpan(span); h && !row.requests.empty()) {
                row.requests.back().headers.push_back(*h);
            }
        }
        // Skips to the cell's first digit, and atoi stops after the number: " 401 `{...}`" gives
        // 401.
        row.status = std::atoi(c[2].c_str() + c[2].find_first_of("0123456789"));
        for (const auto& text : codeSpans(c[2])) {
            std::string span =
                text.find("<none>") == std::string::npos && text.find("<any>") == std::string::npos ? fill(text) : text;
            if (auto h = headerSpan(span)) {
                row.headers.push_back(*h);
            } else {
                row.spans.push_back(span);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A request and its answer (as far as its Content-Length when the connection stays open).
Reply send(int port, const RowRequest& r) {
    raw_http::RawConnection c(port);
    std::string target;
    // Queries in the table can be written with plain quotes: `orderBy="x"` goes out as
    // orderBy=%22x%22.
    for (char ch : r.target) target += ch == '"' ? std::string("%22") : std::string(1, ch);
    std::string text = r.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool connection = false, length = false;
    for (const auto& [k, v] : r.headers) {
        text += k + ": " + v + "\r\n";
        connection = connection || k == "Connection";
        length = length || k == "Content-Length" || k == "Transfer-Encoding";
    }
    if (!connection) text += "Connection: close\r\n";
    // An empty PUT, PATCH or POST still announces a length of 0. A row that gives its own
    // Content-Length or Transfer-Encoding keeps it unaltered, which lets a row state its own
    // framing.
    if (!length && (!r.body.empty() || r.method == "PUT" || r.method == "PATCH" || r.method == "POST"))
        text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    c.send(text + "\r\n" + r.body);
    // With the added "Connection: close", the end of the connection marks the end of the answer. A
    // row that sets Connection itself, whatever the value, takes the loop below.
    if (!connection) return parseReply(c.readUntilClosed(std::chrono::seconds(20)));
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            Reply head = parseReply(got);
            auto length = head.headers.find("content-length");
            // The 4 is the blank line's "\r\n\r\n": with the head ending at 100 and a length of 7,
            // 111 bytes complete the answer. Without a Content-Length, reading goes on until the
            // 20 seconds are up.
            if (length != head.headers.end() && got.size() >= end + 4 + std::stoull(length->second)) break;
        }
        got += c.readSome(std::chrono::milliseconds(200));
    }
    return parseReply(got);
}

class Differences : public ::testing::Test {
protected:
    // The placeholders of the table: <anna>, <bruno>, <annaUid>, <tag of v>, <N x>.
    std::string fill(std::string text) {
        static const std::regex placeholder(R"(<(anna|bruno|annaUid|tag of ([^>]*)|(\d+) x)>)");
        std::string out;
        std::smatch m;
        // Only the text after each match is searched again, so filled-in values are never
        // rescanned and a long run from <N x> never passes through the regex. <3 x> becomes "xxx".
        while (std::regex_search(text, m, placeholder)) {
            out += m.prefix().str();
            if (m[1] == "anna") out += f.annaToken;
            if (m[1] == "bruno") out += f.brunoToken;
            if (m[1] == "annaUid") out += f.annaUid;
            if (m[2].matched) out += cloud::databaseEtag(pf::Json::parse(m[2].str()));
            if (m[3].matched) out += std::string(std::stoul(m[3].str()), 'x');
            // The suffix is copied out before text changes, since m refers into text; nothing may
            // read m after this line until the next search.
            text = m.suffix().str();
        }
        return out + text;
    }
    // Gives each row the same starting data, whatever earlier rows wrote. Only public, Anna's node
    // and inbox are put back, so a row that writes elsewhere leaves its data to the rows after it.
    void reset() {
        auto& db = f.backend().database();
        auto at = [](const std::string& p) { return *pf::tree::Path::parse(p); };
        ASSERT_FALSE(db.setValueAndWait(at("public"), pf::Json::parse(R"({"q":{"x":1,"y":2},"t":1})")));
        ASSERT_FALSE(db.setValueAndWait(at("users/" + f.annaUid), pf::Json{{"s", 5}}));
        ASSERT_FALSE(db.setValueAndWait(at("inbox"), nullptr));
    }

    ServedFixture f;
};

TEST_F(Differences, EachRowOfTheTableIsARequestAndItsAnswer) {
    auto rows = differencesTable([&](const std::string& text) { return fill(text); });
    ASSERT_FALSE(rows.empty()) << "no table under \"Differences from the hosted services\"";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(row.requests.empty());
        reset();
        const auto& first = row.requests.front();
        // The first request alone decides whether the row is a stream; later ones are then the
        // writes that the stream should hear.
        if (first.stream()) {
            std::map<std::string, std::string> headers;
            for (const auto& [k, v] : first.headers)
                if (k != "Accept") headers[k] = v;
            EventReader stream(f.port(), first.target, headers);
            EXPECT_EQ(stream.head().status, row.status) << stream.head().body;
            for (std::size_t i = 0; i < row.spans.size(); ++i) {
                // The other requests wait until the opening event has been read, so their effects
                // appear as later events. A stream row with fewer than two spans never sends them.
                if (i == 1)
                    for (std::size_t k = 1; k < row.requests.size(); ++k) send(f.port(), row.requests[k]);
                auto event = stream.nextData();
                ASSERT_TRUE(event) << "event " << i;
                const std::string& want = row.spans[i];
                auto space = want.find(' ');
                EXPECT_EQ(event->event, want.substr(0, space));
                // "put {...}" checks the event's name and its data; a span without a space checks
                // the name alone.
                if (space != std::string::npos) {
                    EXPECT_EQ(event->data, want.substr(space + 1));
                }
            }
            continue;
        }
        Reply answer;
        // Earlier requests only prepare the state: their answers are overwritten, and the last one
        // is compared with the row.
        for (const auto& r : row.requests) answer = send(f.port(), r);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        // A row with no body span leaves the body unchecked, and of several spans only the first
        // is compared.
        if (!row.spans.empty()) {
            EXPECT_EQ(answer.body, row.spans.front());
        }
        for (const auto& [name, value] : row.headers) {
            // The answer's headers are looked up by lower-case name, while the table may write
            // them in any case.
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (value == "<none>") {
                EXPECT_EQ(answer.headers.count(lower), 0u) << name;
            } else if (value == "<any>") {
                EXPECT_EQ(answer.headers.count(lower), 1u) << name;
            } else {
                EXPECT_EQ(answer.header(lower), value) << name;
            }
        }
    }
}

}  // namespace
