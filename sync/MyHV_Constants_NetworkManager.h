#pragma once
// Node client of "demo/constants": observes the whole node and stores every constant it receives;
// readers take constants from the store, never from the network.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_NodeClient.h"

class MyHV_Constant;

class MyHV_Constants_NetworkManager : public MyHV_NodeClient {
public:
    using Completion = std::function<void(std::shared_ptr<MyHV_Constant> constant, pf::OptError error)>;

    MyHV_Constants_NetworkManager(MyHV_NetworkManager& network,
                                  std::shared_ptr<const MyHV_NodeClientServices> services);

    cloud::DatabaseReference getConstants() const;
    cloud::DatabaseReference getConstantPath(const std::string& constantId) const;

    // Starts the value observer of the constants node, once. Each delivery stores every constant again
    // and posts "MyHV_EVENT_CONSTANTS_UPDATED" (when there was at least one).
    void synchConstants();
    // One read of the whole node, stored as a delivery of synchConstants is; done runs once, on the
    // background queue, also when the read is refused, dropped with this client, or still unanswered
    // after kReadBound (offline).
    void readConstants(std::function<void()> done);
    static constexpr std::chrono::seconds kReadBound{10};
    // Reads one constant and stores it; the completion runs on the background queue with the stored
    // record, or with code 0 when the constant does not exist, the id is unusable or the read is refused.
    void checkConstant(const std::string& constantId, Completion completion);
};
