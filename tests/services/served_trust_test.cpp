// A session on a served back end whose certificate a private authority issued: once the session is given
// that authority, every HTTPS client the app builds loads a picture from the server (downloads, the
// records' pictures and documents, the chat engine's avatars and message pictures); without it, none
// does. Also given later, as the member does on the login screen.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/composition_root/MyPendrakeInstance.h"
#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_image_download_manager.h"
#include "http/tls_picture_server.h"
#include "platform/foundation/dispatch.h"
#include "store/MyHV_PayloadInterfaces.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using Picture = std::vector<std::uint8_t>;
// Starts loading the address; `done` gets whether the picture arrived whole, on the main queue.
using Load = std::function<void(const std::string& address, std::function<void(bool)> done)>;

struct ClientPath {
    const char* name;
    Load load;
};

std::vector<ClientPath> everyClientPath(const std::string& folder) {
    auto same = [](const Picture& bytes) { return bytes == testing_support::TlsPictureServer::picture(); };
    // The picture decoded as the chat engine does: 4 x 3.
    auto decoded = [](const std::optional<pf::image::Image>& image) {
        return image && image->width() == 4 && image->height() == 3;
    };
    return {
        {"downloads (network manager)",
         [same](const std::string& address, std::function<void(bool)> done) {
             MyPendrake::networkManager()->downloadDataFromUrl(
                 address,
                 [same, done](std::optional<Picture> data, pf::OptError) {
                     pf::mainQueue().async([done, ok = data && same(*data)] { done(ok); });
                 },
                 nullptr);
         }},
        {"records' pictures and documents (payload reader)",
         [same](const std::string& address, std::function<void(bool)> done) {
             MyHV_RecordInterfaces::HttpAddressReader().read(
                 address,
                 [same, done](std::shared_ptr<const Picture> bytes, pf::OptError) { done(bytes && same(*bytes)); });
         }},
        {"the chat engine's avatars",
         [decoded, folder](const std::string& address, std::function<void(bool)> done) {
             auto cache = std::make_shared<chat::ChatDiskImageCache>(folder + "/avatars");
             cache->getImage(address,
                             [cache, decoded, done](const std::string&, const std::optional<pf::image::Image>& image) {
                                 done(decoded(image));
                             });
         }},
        {"the chat engine's message pictures",
         [decoded, folder](const std::string& address, std::function<void(bool)> done) {
             auto downloads = std::make_shared<chat::ChatImageDownloadManager>(folder + "/engine");
             chat::ChatMessage message;
             message.messageId = "-Picture1";
             message.storedConversationId = "-Conversation1";
             message.metadata->src = address;
             downloads->downloadImage(
                 message, {},
                 [downloads, decoded, done](const chat::ChatIndexPath&, const std::optional<pf::image::Image>& image,
                                            const pf::OptError&) { done(decoded(image)); });
         }},
    };
}

// Whether the path loaded the picture; nothing when it never answered.
std::optional<bool> loadThrough(const ClientPath& path, const std::string& address) {
    std::optional<bool> loaded;
    path.load(address, [&](bool ok) { loaded = ok; });
    pf::MainRunLoop::runUntil([&] { return loaded.has_value(); }, pf::Millis(60000));
    return loaded;
}

TEST(ServedBackendTrust, EveryClientOfTheAppLoadsFromTheServerWithTheAuthorityTheSessionWasGiven) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::TempDir dir;
    testing_support::TlsPictureServer server(dir.path());
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::string atStart;  // the session's authority file as it is made
        std::string later;    // given afterwards
        bool loads;
    } cases[] = {
        {"no authority", "", "", false},
        {"the authority from the start", server.authority(), "", true},
        {"the authority given later", "", server.authority(), true},
    };
    int run = 0;
    for (const auto& c : cases) {
        std::string folder = dir.file("app" + std::to_string(++run));
        MyPendrake::Options options;
        options.dataFolder = folder;
        options.backendUrl = server.base();
        options.backendCaFile = c.atStart;
        MyPendrake::Instance instance(std::move(options));
        if (!c.later.empty()) MyPendrake::setBackendCaFile(c.later);
        EXPECT_EQ(MyPendrake::backendCaFile(), c.loads ? server.authority() : "") << c.name;
        for (const auto& path : everyClientPath(folder)) {
            auto loaded = loadThrough(path, server.pictureAddress());
            ASSERT_TRUE(loaded) << c.name << ": " << path.name << " never answered";
            EXPECT_EQ(*loaded, c.loads) << c.name << ": " << path.name;
        }
    }
    // The session's trust went with it.
    auto loaded = loadThrough(everyClientPath(dir.path())[1], server.pictureAddress());  // the payload reader
    EXPECT_FALSE(loaded.value_or(true));
}

}  // namespace
