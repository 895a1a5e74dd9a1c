// Runs or inspects a back end data folder on its own.
//
//   pendrake-backend dump <data folder> [path]   prints the database tree (or the
//                                                subtree at path) as JSON
#include <cstdio>
#include <iostream>
#include <string>

#include "backend/backend.h"
#include "platform/foundation/log.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: pendrake-backend dump <data folder> [path]\n");
    return 2;
}

int dump(const std::string& folder, const std::string& pathText) {
    pf::OptError error;
    auto path = backend::db::Path::parse(pathText, &error);
    if (!path) {
        std::fprintf(stderr, "invalid path: %s\n", error ? error->description.c_str() : "");
        return 2;
    }
    backend::BackendOptions options;
    options.rulesEnabled = false;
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
    return usage();
}
