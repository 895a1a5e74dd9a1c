// Which addresses media may be fetched from: origins a storage client registered, nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http/media_origins.h"
#include "support/test_support.h"

using namespace pf::http;

namespace {

TEST(MediaOrigins, AnAddressesOriginIsSchemeHostAndPortInOneSpelling) {
    struct Case {
        const char* address;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://Files.Example/v0/b/x/o/p.jpg?alt=media", "https://files.example:443"},
        {"HTTP://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"http://h.example", "http://h.example:80"},
        {"https://h.example:443#x", "https://h.example:443"},
        {"https://[::1]:9000/a", "https://[::1]:9000"},
        {"https://[::1]/a", "https://[::1]:443"},
        {"https://files.example@127.0.0.1/a", std::nullopt},  // a user name hides the real host
        {"https://files.example\\@127.0.0.1/a", std::nullopt},
        {"https://files.example /a", std::nullopt},
        {"https://h.example:99999/a", std::nullopt},
        {"https://h.example:80x/a", std::nullopt},
        {"https://:443/a", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://h.example/a", std::nullopt},
        {"/relative/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(originOf(c.address), c.origin) << c.address;
}

TEST(MediaOrigins, OnlyRegisteredOriginsAreFetchedWhileTheirHandleLives) {
    const std::string stored = "http://127.0.0.1:41234/v0/b/bucket/o/p.jpg?alt=media&token=t";
    EXPECT_FALSE(mayFetchMedia(stored));
    {
        auto one = allowMediaFrom("http://127.0.0.1:41234");
        auto two = allowMediaFrom("http://127.0.0.1:41234/");
        ASSERT_TRUE(one && two);
        EXPECT_TRUE(mayFetchMedia(stored));
        for (const char* elsewhere : {"http://127.0.0.1:41235/v0/b/bucket/o/p.jpg", "https://127.0.0.1:41234/p.jpg",
                                      "http://127.0.0.2:41234/p.jpg", "http://localhost:41234/p.jpg",
                                      "http://127.0.0.1:41234@evil.example/p.jpg", "not an address"})
            EXPECT_FALSE(mayFetchMedia(elsewhere)) << elsewhere;
        one.reset();
        EXPECT_TRUE(mayFetchMedia(stored)) << "the other registration still holds";
    }
    EXPECT_FALSE(mayFetchMedia(stored));
    EXPECT_FALSE(allowMediaFrom("not an address"));
}

// On the community's own server only its storage download routes are media: its event stream and other
// routes are not, nor a path that resolves out of the routes.
TEST(MediaOrigins, OnTheCommunitysServerOnlyStorageDownloadsAreMedia) {
    auto storage = allowStorageDownloadsFrom("http://127.0.0.1:41236/");
    auto profiles = allowMediaFrom("http://127.0.0.1:41237/v0/b/%@/o");
    ASSERT_TRUE(storage && profiles);
    struct Case {
        const char* address;
        bool fetched;
    } cases[] = {
        {"http://127.0.0.1:41236/v0/b/bucket/o/chats%2Fp.jpg?alt=media&token=t", true},
        {"http://127.0.0.1:41236/v0/b/bucket/o/p.jpg", true},
        {"http://127.0.0.1:41237/v0/b/bucket/o/users%2Fu%2Fphoto.png", true},
        {"http://127.0.0.1:41236/.session?n=1", false},
        {"http://127.0.0.1:41236/.session", false},
        {"http://127.0.0.1:41236/", false},
        {"http://127.0.0.1:41236/v0/bucket", false},
        {"http://127.0.0.1:41236/v0/b/../../.session", false},
        {"http://127.0.0.1:41236/v0/b/%2E%2e/%2e%2E/.session", false},
        {"http://127.0.0.1:41236/v0/b/./../x", false},
        {"http://127.0.0.1:41237/.session?v0/b/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mayFetchMedia(c.address), c.fetched) << c.address;
}

TEST(MediaOrigins, ARefusedAddressIsLoggedOnce) {
    testing_support::LogCapture log;
    const std::string outside = "http://10.0.0.7:9/tracker.png?reader=anna";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(mayFetchMedia(outside));
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.find(outside) != std::string::npos;
    EXPECT_EQ(lines, 1);
}

}  // namespace
