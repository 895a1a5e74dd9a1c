/*
 * Looks up what a node client was wired with: a missing notification centre or required interface
 * throws std::logic_error, while a missing data manager just means no user id.
 */
#include "sync/MyHV_NodeClientServices.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

std::optional<std::string> MyHV_NodeClientServices::userLoggedId() const {
    const auto& data = get<MyHV_RecordInterfaces::DataManager>();
    return data ? data->getUserLoggedId() : std::nullopt;
}

pf::NotificationCenter& MyHV_NodeClientServices::notificationCenter() const {
    if (!notifications_) throw std::logic_error("MyHV_NodeClientServices: the notification centre is not wired");
    return *notifications_;
}

void MyHV_NodeClientServices::requireOne(const std::string& client, bool wired, const char* mangledName) {
    if (wired) return;
    int status = 0;
    // The result is malloc'ed, hence the copy before free; if demangling fails, the mangled name
    // is reported.
    char* readable = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangledName;
    std::free(readable);
    throw std::logic_error(client + ": " + name + " is not wired");
}
