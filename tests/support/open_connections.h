#pragma once
// A process's established TCP connections to a port (of any address), read from its sockets and the
// kernel's tables: what a client holds to a server, over HTTP/1.1 or HTTP/2 alike. `process`: "self" or
// another process's id (one that has ended holds none).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {

// Each connection by its socket's inode (the kernel's name for it while it lasts).
inline std::set<std::uint64_t> openConnectionsTo(int port, const std::string& process = "self") {
    const std::string proc = "/proc/" + process;
    std::set<std::string> inodes;
    std::error_code listed;
    for (std::filesystem::directory_iterator it(proc + "/fd", listed), end; !listed && it != end;
         it.increment(listed)) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(it->path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint64_t> connections;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = remote.rfind(':');
            bool toPort = colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port;
            bool established = state == "01";
            if (toPort && established && inodes.count(inode)) connections.insert(std::stoull(inode));
        }
    }
    return connections;
}

inline std::size_t connectionsTo(int port, const std::string& process = "self") {
    return openConnectionsTo(port, process).size();
}

}  // namespace testing_support
