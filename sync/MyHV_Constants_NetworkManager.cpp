#include "sync/MyHV_Constants_NetworkManager.h"

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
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

void MyHV_Constants_NetworkManager::synchConstants() {
    MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:synchConstants");
    auto ref = getConstants();
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                "MyHV_Constants_NetworkManager:synchConstants",
                [store = hook<MyHV_NodeClientInterfaces::ConstantsStore>(),
                 services = sharedServices()](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod("MyHV_Constants_NetworkManager:synchConstants:response");
                    pf::Json value = snapshot.value();
                    if (!value.is_object()) return;  // no constants at all
                    std::size_t stored = 0;
                    for (const auto& [constantId, dictionary] : value.items()) {
                        if (!dictionary.is_object()) {
                            pf::logLine("synchConstants: skipping malformed constant " + constantId);
                            continue;
                        }
                        store->insertUpdateConstant(constantId, dictionary);
                        ++stored;
                    }
                    if (stored > 0) {
                        services->notificationCenter().post(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED, nullptr,
                                                            pf::Json::object());
                    }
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
