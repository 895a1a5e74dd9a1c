#pragma once
// An embedded back end in a temp folder, a database client on it and a network manager over that client.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/tree/path.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace sync_testing {

// Records the notifications of the given names, from any thread.
class EventRecorder {
public:
    // Observes the given centre (the default one unless told), which must outlive the recorder.
    explicit EventRecorder(std::vector<std::string> names,
                           pf::NotificationCenter& center = pf::NotificationCenter::defaultCenter()) {
        for (auto& name : names) {
            observers_.emplace_back(center,
                                    center.addObserver(name, nullptr, nullptr, [this](const pf::Notification& n) {
                                        {
                                            std::lock_guard lock(mutex_);
                                            events_.push_back(n);
                                        }
                                        pf::mainQueue().async([] {});  // wakes a waiting test
                                    }));
        }
    }
    std::vector<pf::Notification> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<pf::Notification> events_;
    std::vector<pf::ScopedObserver> observers_;
};

inline backend::db::Path path(const std::string& text) {
    return *backend::db::Path::parse(text);
}

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend::BackendOptions options;
        options.durable = false;
        // The node clients are tested on made-up trees: rules on, any signed-in client reads and writes
        // (the shipped rules are tested on the demo tree by the back end's and the services' tests).
        options.rulesText = R"({"rules": {".read": "auth != null", ".write": "auth != null"}})";
        backend = backend::Backend::open(dir.path(), options);
        ASSERT_TRUE(backend);
        database = cloud::Database::open(backend::inProcessDatabase(backend));
        backend::signInDatabase(*backend, *database, "syncMember");
    }

    void TearDown() override {
        // Work still running on a client's queue must not outlive what the test tears down next.
        if (network) network->waitForDeliveries();
        network.reset();
        pf::MainRunLoop::drain();
    }

    std::shared_ptr<MyHV_NetworkManager> makeNetwork(std::shared_ptr<cloud::Database> db = {}) {
        MyHV_NetworkManager::Services services;
        services.database = db ? db : database;
        services.notifications = testing_support::defaultCenter();
        return MyHV_NetworkManager::create(std::move(services));
    }

    void startNetwork() {
        network = makeNetwork();
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return network->isConnected(); }));
    }

    // A write made on the server, as another member's app would.
    void serverSet(const std::string& at, pf::Json value) {
        backend->database().setValue(path(at), std::move(value));
        backend->database().flush();
    }
    void serverUpdate(const std::string& at, const pf::Json& values) {
        backend->database().updateChildValues(path(at), values);
        backend->database().flush();
    }
    pf::Json serverValue(const std::string& at) { return backend->database().value(path(at)); }

    // Drives the main loop until pred holds (background work wakes it through the main queue). The limit
    // is generous: a sign-up's password hash alone can take seconds on a loaded machine.
    static bool waitFor(const std::function<bool()>& pred) { return pf::MainRunLoop::runUntil(pred, pf::Millis(30000)); }
    // Lets queued deliveries settle: drives the loop for a short while.
    static void settle() { pf::MainRunLoop::runFor(pf::Millis(150)); }

    testing_support::LogCapture log;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> backend;
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<MyHV_NetworkManager> network;
};

}  // namespace sync_testing
