#include "sync/MyHV_Constants_NetworkManager.h"

#include <atomic>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"

MyHV_Constants_NetworkManager::MyHV_Constants_NetworkManager(MyHV_NetworkManager& network,
                                                             std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_NodeClient(network, "MyHV_Constants_NetworkManager", std::move(services),
                      RequiredInterfaces<MyHV_NodeClientInterfaces::ConstantsStore>{}) {}

cloud::DatabaseReference MyHV_Constants_NetworkManager::getConstants() const {
    return root().child("constants");
}

cloud::DatabaseReference MyHV_Constants_NetworkManager::getConstantPath(const std::string& constantId) const {
    return getConstants().child(constantId);
}

namespace {

// Stores every constant of the node's value; posts the update when there was one.
void storeConstants(const pf::Json& value, MyHV_NodeClientInterfaces::ConstantsStore& store,
                    const MyHV_NodeClientServices& services) {
    if (!value.is_object()) return;  // no constants at all
    std::size_t stored = 0;
    for (const auto& [constantId, dictionary] : value.items()) {
        if (!dictionary.is_object()) {
            pf::logLine("synchConstants: skipping malformed constant " + constantId);
            continue;
        }
        store.insertUpdateConstant(constantId, dictionary);
        ++stored;
    }
    if (stored > 0)
        services.notificationCenter().post(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED, nullptr, pf::Json::object());
}

// Calls done once: when fired, or when the last holder lets go unfired (a read dropped unanswered).
class DoneOnce {
public:
    explicit DoneOnce(std::function<void()> done) : done_(std::move(done)) {}
    ~DoneOnce() {
        if (!fired_.exchange(true)) pf::globalQueue(pf::QueuePriority::Background).async(std::move(done_));
    }
    void fire() {
        if (!fired_.exchange(true)) done_();
    }

private:
    std::function<void()> done_;
    std::atomic<bool> fired_{false};
};

}  // namespace

void MyHV_Constants_NetworkManager::synchConstants() {
    MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:synchConstants");
    auto ref = getConstants();
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                "MyHV_Constants_NetworkManager:synchConstants",
                [store = hook<MyHV_NodeClientInterfaces::ConstantsStore>(),
                 services = sharedServices()](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:synchConstants:response");
                    storeConstants(snapshot.value(), *store, *services);
                });
}

void MyHV_Constants_NetworkManager::readConstants(std::function<void()> done) {
    auto once = std::make_shared<DoneOnce>(std::move(done));
    pf::after(kReadBound, pf::globalQueue(pf::QueuePriority::Background), [weak = std::weak_ptr<DoneOnce>(once)] {
        if (auto once = weak.lock()) once->fire();
    });
    readOnce(getConstants(), "MyHV_Constants_NetworkManager:readConstants", {},
             [once, store = hook<MyHV_NodeClientInterfaces::ConstantsStore>(),
              services = sharedServices()](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 if (snapshot) storeConstants(snapshot->value(), *store, *services);
                 once->fire();
             });
}

void MyHV_Constants_NetworkManager::checkConstant(const std::string& constantId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:checkConstant");
    if (!isValidPathId(constantId)) {
        if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return;
    }
    readOnce(getConstantPath(constantId), "MyHV_Constants_NetworkManager:checkConstant", constantId,
             [constantId, completion, store = hook<MyHV_NodeClientInterfaces::ConstantsStore>()](
                 std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:checkConstant:response");
                 pf::Json value = snapshot ? snapshot->value() : pf::Json();
                 if (!value.is_object()) {
                     if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
                     return;
                 }
                 auto stored = store->insertUpdateConstant(constantId, value);
                 if (completion) completion(std::move(stored), std::nullopt);
             });
}
