#pragma once
// An entry of an observer registry: which observer runs on which database location, so that it can be
// found again and removed. A registry holds at most one entry per (absolutePath, handlerType).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cloud/database_reference.h"

// Observers of the value and child-changed events.
inline constexpr char MyHV_HANDLER_TYPE_UPDATE[] = "MyHV_HANDLER_TYPE_UPDATE";
// Observers of the child-added event (on a query of the location).
inline constexpr char MyHV_HANDLER_TYPE_ADDED[] = "MyHV_HANDLER_TYPE_ADDED";

class MyHV_NetworkData_Handler {
public:
    const std::string& handlerType() const { return handlerType_; }
    void setHandlerType(std::string type) { handlerType_ = std::move(type); }
    // The description of the observed reference: the look-up key.
    const std::string& absolutePath() const { return absolutePath_; }
    void setAbsolutePath(std::string path) { absolutePath_ = std::move(path); }
    // The reference through which the observer is removed.
    const cloud::DatabaseReference& refPath() const { return refPath_; }
    void setRefPath(cloud::DatabaseReference ref) { refPath_ = std::move(ref); }
    std::uint64_t handler() const { return handler_; }
    void setHandler(std::uint64_t handle) { handler_ = handle; }

private:
    std::string handlerType_;
    std::string absolutePath_;
    cloud::DatabaseReference refPath_;
    std::uint64_t handler_ = 0;
};

// An ordered registry, owned by a node client and guarded by that client's lock.
using MyHV_HandlerList = std::vector<std::shared_ptr<MyHV_NetworkData_Handler>>;
