// Runs or inspects a back end data folder on its own.
//
//   pendrake-backend dump <data folder> [path]   prints the database tree (or the
//                                                subtree at path) as JSON
//   pendrake-backend accounts <data folder>      lists accounts (never hashes or tokens)
//   pendrake-backend topics <data folder>        lists topic subscriptions and sent topic messages
//   pendrake-backend files <data folder>         lists stored files
//   pendrake-backend serve [--create] <data folder>
//                                                runs the back end (with its video hub)
//                                                until interrupted;
//                                                a folder without a back end is refused
//                                                unless --create makes a new one there
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pendrake-backend dump <data folder> [path]\n"
                 "       pendrake-backend accounts|topics|files <data folder>\n"
                 "       pendrake-backend serve [--create] <data folder>\n");
    return 2;
}

std::shared_ptr<backend::Backend> openForInspection(const std::string& folder) {
    pf::OptError error;
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(folder, options, &error);
    if (!b) std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), error ? error->description.c_str() : "");
    return b;
}

int listAccounts(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    pf::Json out = pf::Json::array();
    for (const auto& a : b->services().accounts().listAccounts())
        out.push_back({{"uid", a.uid}, {"email", a.email}, {"emailVerified", a.emailVerified},
                       {"created", a.createdMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

int listTopics(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    auto& messaging = b->services().messaging();
    pf::Json out = {{"subscriptions", messaging.registry()}, {"sent", pf::Json::array()}};
    for (const auto& m : messaging.sentMessages())
        out["sent"].push_back({{"topic", m.topic}, {"messageId", m.messageId}, {"payload", m.payload},
                               {"sent", m.sentMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

int listFiles(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    pf::Json out = pf::Json::array();
    // Download tokens grant access to the bytes, so they stay out of the listing.
    for (const auto& o : b->services().storage().listObjects())
        out.push_back({{"bucket", o.bucket}, {"path", o.path}, {"contentType", o.contentType}, {"size", o.size},
                       {"sha256", o.sha256}, {"updated", o.updatedMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

volatile std::sig_atomic_t g_stop = 0;

int serve(const std::string& folder, bool create) {
    pf::OptError error;
    backend::BackendOptions options;
    options.create = create;
    auto b = backend::Backend::open(folder, options, &error);
    if (!b) {
        std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), error ? error->description.c_str() : "");
        return 1;
    }
    std::printf("pendrake-backend: serving %s at %s, video hub at %s (Ctrl-C stops)\n", folder.c_str(),
                b->services().baseUrl().c_str(), b->services().videoHub().address().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    pf::MainRunLoop::runUntil([] { return g_stop != 0; }, pf::Millis(24LL * 3600 * 1000 * 365));
    return 0;
}

int dump(const std::string& folder, const std::string& pathText) {
    pf::OptError error;
    auto path = pf::tree::Path::parse(pathText, &error);
    if (!path) {
        std::fprintf(stderr, "invalid path: %s\n", error ? error->description.c_str() : "");
        return 2;
    }
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(folder, options, &error);
    if (!b) {
        std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), error ? error->description.c_str() : "");
        return 1;
    }
    std::cout << b->database().value(*path).dump(2) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink([](std::string_view line) { std::cerr << line << '\n'; });
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "dump" && (argc == 3 || argc == 4)) return dump(argv[2], argc == 4 ? argv[3] : "");
    if (command == "serve" && argc == 4 && std::string(argv[2]) == "--create") return serve(argv[3], true);
    if (argc != 3) return usage();
    if (command == "accounts") return listAccounts(argv[2]);
    if (command == "topics") return listTopics(argv[2]);
    if (command == "files") return listFiles(argv[2]);
    if (command == "serve") return serve(argv[2], false);
    return usage();
}
