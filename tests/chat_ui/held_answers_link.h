// In-process transports whose database answers the test can hold, with the connection up.
#pragma once

#include <memory>
#include <string>

#include "backend/inprocess_transport.h"
#include "services/MyHV_Session.h"
#include "support/wrapped_transports.h"

namespace chat_ui_testing {

// The back end's data and answers held while the test asks; what the device sends still reaches the back
// end, which applies it: a frozen server, or answers that come late.
class HeldAnswersLink : public MyHV_BackendLink {
public:
    std::shared_ptr<backend::Backend> open(const std::string&, bool) override { return nullptr; }
    MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
        database = std::make_shared<testing_support::HoldingDatabase>(backend::inProcessDatabase(server));
        return {database, backend::inProcessAuth(server), backend::inProcessStorage(server),
                backend::inProcessMessaging(server)};
    }
    std::shared_ptr<testing_support::HoldingDatabase> database;
};

}  // namespace chat_ui_testing
