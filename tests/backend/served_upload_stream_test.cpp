// The served server takes a storage upload's body as it arrives: into the
// upload's file in the data folder (never whole in memory), moved into place
// when whole, gone when the upload is dropped; its head is judged before any of
// the body is read, and the size cap still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "served_wire.h"

using namespace served_wire;

namespace {

constexpr std::int64_t kUploadCap = 512 * 1024;

// A served back end carrying the served-only routes, with a small object cap.
class StreamedUploadTest : public ::testing::Test {
protected:
    StreamedUploadTest()
        : f_([](const std::string& folder) {
              backend::SettingsFile::open(folder)->updateSection("storage", {{"max_object_bytes", kUploadCap}});
          }) {
        f_.carryServedRoutes();
    }

    std::string bucket() { return f_.backend().services().storage().defaultBucket(); }
    std::string uploadsFolder() { return f_.folder() + "/storage/uploads"; }

    // The sizes of the upload files now in the data folder.
    std::vector<std::uintmax_t> uploadFiles() {
        std::vector<std::uintmax_t> sizes;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(uploadsFolder(), ec))
            sizes.push_back(std::filesystem::file_size(entry.path(), ec));
        return sizes;
    }
    // Waits until the one upload file holds at least `bytes`; false when it does not in time.
    bool uploadFileReaches(std::uintmax_t bytes) {
        for (int i = 0; i < 250; ++i) {
            auto sizes = uploadFiles();
            if (sizes.size() == 1 && sizes[0] >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool noUploadFileWithin(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!uploadFiles().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return uploadFiles().empty();
    }

    std::string head(const std::string& name, std::int64_t length, const std::string& token,
                     const std::string& extra = "") {
        std::string text = "POST /v0/b/" + bucket() + "/o?name=" + name +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(length) + "\r\n";
        if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
        return text + extra + "\r\n";
    }

    static std::string bytesOf(std::size_t n) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        return bytes;
    }

    ServedFixture f_;
};

// Far larger than one read: it reaches the upload's file while it is still arriving (memory holds
// one read of it), and the object is byte-exact. A client that waits for "100 Continue" gets it,
// then its answer.
TEST_F(StreamedUploadTest, ALargeUploadGoesToItsFileAsItArrivesAndArrivesWhole) {
    const std::string bytes = bytesOf(400 * 1024);
    raw_http::RawConnection c(f_.port());
    ASSERT_TRUE(c.send(head("images%2Fbig.bin", std::int64_t(bytes.size()), f_.annaToken,
                            "Expect: 100-continue\r\nConnection: close\r\n")));
    EXPECT_EQ(raw_http::statusOf(c.readSome(std::chrono::seconds(5))), 100);
    const std::size_t half = bytes.size() / 2;
    ASSERT_TRUE(c.send(bytes.substr(0, half)));
    EXPECT_TRUE(uploadFileReaches(half - 64 * 1024)) << (uploadFiles().empty() ? 0 : uploadFiles()[0]);
    ASSERT_TRUE(c.send(bytes.substr(half)));
    auto reply = parseReply(c.readUntilClosed(std::chrono::seconds(20)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().value("size", ""), std::to_string(bytes.size()));
    auto stored = f_.backend().services().storage().readObject(bucket(), "images/big.bin", kUploadCap);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::string(stored->begin(), stored->end()) == bytes);
    EXPECT_TRUE(uploadFiles().empty());
    auto meta = f_.backend().services().storage().metadata(bucket(), "images/big.bin");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->uploader, f_.annaUid);
}

// An upload's connection, kept alive, holds its one place in the server's count while the body
// arrives, and then serves the request sent right behind the body; its close frees the place.
TEST_F(StreamedUploadTest, AKeptAliveUploadsConnectionServesTheRequestBehindItsBodyInItsOnePlace) {
    auto settle = [&](std::size_t count) {
        for (int i = 0; i < 250 && f_.server().connectionCount() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return f_.server().connectionCount();
    };
    ASSERT_EQ(settle(0), 0u);
    const std::string bytes = bytesOf(200 * 1024);
    const std::size_t half = bytes.size() / 2;
    raw_http::RawConnection c(f_.port());
    ASSERT_TRUE(c.send(head("images%2Fkept.bin", std::int64_t(bytes.size()), f_.annaToken) + bytes.substr(0, half)));
    ASSERT_TRUE(uploadFileReaches(half / 2));
    EXPECT_EQ(f_.server().connectionCount(), 1u);
    ASSERT_TRUE(c.send(bytes.substr(half) + "GET /v0/b/" + bucket() +
                       "/o/images%2Fkept.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + f_.annaToken +
                       "\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string text = c.readUntilClosed(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    auto second = text.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << text;
    auto stored = parseReply(text.substr(0, second));
    auto read = parseReply(text.substr(second));
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json().value("size", ""), std::to_string(bytes.size())) << read.body;
    EXPECT_EQ(settle(0), 0u);
}

// An upload whose client goes half way leaves no file and no object.
TEST_F(StreamedUploadTest, AnUploadDroppedHalfWayLeavesNothing) {
    const std::string bytes = bytesOf(300 * 1024);
    {
        raw_http::RawConnection c(f_.port());
        ASSERT_TRUE(c.send(head("images%2Fdropped.bin", std::int64_t(bytes.size()), f_.annaToken) +
                           bytes.substr(0, bytes.size() / 2)));
        ASSERT_TRUE(uploadFileReaches(bytes.size() / 4));
    }
    EXPECT_TRUE(noUploadFileWithin(std::chrono::seconds(5))) << uploadFiles().size();
    EXPECT_FALSE(f_.backend().services().storage().metadata(bucket(), "images/dropped.bin"));
    // The server goes on serving.
    auto small = request(f_.port(), "POST", "/v0/b/" + bucket() + "/o?name=images%2Fsmall.bin", "abc",
                         {{"Authorization", "Bearer " + f_.annaToken}});
    EXPECT_EQ(small.status, 200) << small.body;
}

// Refused from its head: answered at once, before the client sends any of the body, with no file
// made. Above the cap that is 413 as before; a caller the rules or the token refuse, or a bad
// request, is now refused the same way.
TEST_F(StreamedUploadTest, AnUploadRefusedFromItsHeadIsAnsweredBeforeItsBody) {
    struct Case {
        const char* what;
        std::string name;
        std::int64_t length;
        std::string token;
        int status;
    } cases[] = {
        {"above the cap", "images%2Fhuge.bin", kUploadCap + 1, f_.annaToken, 413},
        {"signed out", "images%2Fnobody.bin", 1000, "", 403},
        {"a token that does not verify", "images%2Fforged.bin", 1000, f_.annaToken + "x", 401},
        {"a folder no rule names", "elsewhere%2Fx.bin", 1000, f_.annaToken, 403},
        {"no name", "", 1000, f_.annaToken, 400},
    };
    for (const auto& c : cases) {
        raw_http::RawConnection conn(f_.port());
        std::string text = head(c.name, c.length, c.token);
        if (c.name.empty()) text.replace(text.find("?name="), 6, "?x=");
        ASSERT_TRUE(conn.send(text)) << c.what;
        bool closed = false;
        auto reply = parseReply(conn.readUntilClosed(std::chrono::seconds(5), &closed));
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_TRUE(closed) << c.what;
        EXPECT_TRUE(uploadFiles().empty()) << c.what;
    }
}

// An upload whose body deadline passes while its client is still sending (a large file on a slow
// link) is answered 408 and closed; what the client sends after the answer is dropped by the connection,
// never read into memory the upload let go of (AddressSanitizer builds catch that). The server goes on
// taking uploads.
// Each upload in progress holds a file open: they are capped per member and in all, and past either
// the next is answered 503 at once, before its body; a place is free again once an upload ends.
TEST(StreamedUploadBudget, UploadsInProgressAreCappedPerMemberAndInAll) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served",
                                                           {{"max_uploads_per_member", 2}, {"max_uploads", 3}});
    });
    f.carryServedRoutes();
    std::string bucket = f.backend().services().storage().defaultBucket();
    auto head = [&](const std::string& name, const std::string& token) {
        return "POST /v0/b/" + bucket + "/o?name=" + name +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n"
               "Expect: 100-continue\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    };
    struct Step {
        const char* what;
        const std::string* token;
        int status;  // 100: taken, its body awaited
    };
    const Step steps[] = {
        {"her first", &f.annaToken, 100},
        {"her second", &f.annaToken, 100},
        {"her third, past her cap", &f.annaToken, 503},
        {"his first", &f.brunoToken, 100},
        {"his second, past the cap of all", &f.brunoToken, 503},
    };
    std::vector<std::unique_ptr<raw_http::RawConnection>> uploads;
    int n = 0;
    for (const auto& step : steps) {
        uploads.push_back(std::make_unique<raw_http::RawConnection>(f.port()));
        ASSERT_TRUE(uploads.back()->send(head("images%2Fu" + std::to_string(n++) + ".bin", *step.token)));
        std::string answer = uploads.back()->readSome(std::chrono::seconds(10));
        EXPECT_EQ(raw_http::statusOf(answer), step.status) << step.what << ": " << answer;
    }
    // Her first comes whole: its place is free, and his next is taken.
    ASSERT_TRUE(uploads[0]->send(std::string(1000, 'z')));
    EXPECT_EQ(raw_http::statusOf(uploads[0]->readSome(std::chrono::seconds(10))), 200);
    raw_http::RawConnection next(f.port());
    ASSERT_TRUE(next.send(head("images%2Flater.bin", f.brunoToken)));
    EXPECT_EQ(raw_http::statusOf(next.readSome(std::chrono::seconds(10))), 100);
}

TEST(StreamedUploadDeadline, BytesSentAfterTheDeadlinesAnswerAreDroppedAndTheServerGoesOn) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"body_timeout_ms", 300}});
    });
    f.carryServedRoutes();
    const std::string bucket = f.backend().services().storage().defaultBucket();
    auto head = [&](const std::string& name, std::size_t length) {
        return "POST /v0/b/" + bucket + "/o?name=" + name +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nAuthorization: Bearer " +
               f.annaToken + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        raw_http::RawConnection slow(f.port());
        ASSERT_TRUE(slow.send(head("images%2Fslow.bin", 100000) + std::string(1000, 'a')));
        EXPECT_EQ(raw_http::statusOf(slow.readSome(std::chrono::seconds(5))), 408) << attempt;
        for (int i = 0; i < 4; ++i) {
            slow.send(std::string(8000, char('b' + i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bool closed = false;
        slow.readUntilClosed(std::chrono::seconds(5), &closed);
        EXPECT_TRUE(closed) << attempt;
    }
    raw_http::RawConnection next(f.port());
    ASSERT_TRUE(next.send(head("images%2Fnext.bin", 3) + "abc"));
    EXPECT_EQ(raw_http::statusOf(next.readSome(std::chrono::seconds(5))), 200);
    EXPECT_FALSE(f.backend().services().storage().metadata(bucket, "images/slow.bin"));
}

}  // namespace
