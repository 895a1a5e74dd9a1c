/*
 * Ties a session to a back end for as long as an Instance lives. The constructor fills in the
 * embedded link if the options name none, creates the session and makes it current; the destructor
 * undoes this in reverse.
 */
#include "app/composition_root/MyPendrakeInstance.h"

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "platform/foundation/log.h"
#include "services/MyHV_Session.h"

namespace {

class EmbeddedBackendLink : public MyHV_BackendLink {
public:
    std::shared_ptr<backend::Backend> open(const std::string& folder, bool loadDemoData) override {
        pf::OptError error;
        auto opened = backend::Backend::open(folder, {}, &error);
        if (opened) {
            // Each step runs only if the one before gave no error, and all share one error
            // variable. A failure at any of them returns null, even if the back end itself had
            // opened.
            if (loadDemoData) error = backend::loadDemoDataOnce(*opened, backend::defaultDemoFolder());
            if (!error) error = backend::publishLiveStreamConstants(*opened);
        }
        if (error) pf::logLine("MyHV_Session: the back end cannot start: " + error->description);
        return error ? nullptr : opened;
    }

    MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
        MyHV_CloudTransports transports;
        transports.database = backend::inProcessDatabase(server);
        transports.auth = backend::inProcessAuth(server);
        transports.storage = backend::inProcessStorage(server);
        transports.messaging = backend::inProcessMessaging(server);
        return transports;
    }
};

// How a session reaches an embedded back end: what an Instance gives a session whose options name no other.
std::shared_ptr<MyHV_BackendLink> embeddedBackendLink() {
    // The link holds no data, so one object serves every instance in the process.
    static const auto link = std::make_shared<EmbeddedBackendLink>();
    return link;
}

}  // namespace

MyPendrake::Instance::Instance(Options options) {
    if (!options.backendLink) options.backendLink = embeddedBackendLink();
    state_ = MyHV_Session::create(std::move(options));
    previous_ = MyPendrake::makeCurrent(state_);
}

MyPendrake::Instance::~Instance() {
    // The session stops being current before it shuts down, so nobody gets a closing session as
    // the current one. previous_ is weak and does not prolong the other session's life.
    MyPendrake::endCurrent(state_, previous_);
    state_->shutDown();
}

const std::string& MyPendrake::Instance::dataFolder() const {
    return state_->dataFolder();
}

const std::shared_ptr<MyHV_Session>& MyPendrake::Instance::session() const {
    return state_;
}
