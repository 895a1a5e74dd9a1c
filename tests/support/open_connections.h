#pragma once
// This process's established TCP connections to a port (of any address), read from its sockets and the
// kernel's tables: what a client holds to a server, over HTTP/1.1 or HTTP/2 alike.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {

inline std::size_t connectionsTo(int port) {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::size_t count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = remote.rfind(':');
            bool toPort = colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port;
            if (toPort && state == "01" && inodes.count(inode)) ++count;  // 01: established
        }
    }
    return count;
}

}  // namespace testing_support
