#include "services/MyHV_Constants_Manager.h"

#include "model/MyHV_Constant.h"
#include "model/MyHV_Utils.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"

void MyHV_Constants_Manager::initializeConstants() {
    MyHV_Utils::logCurrentMethod("MyHV_Constants_Manager:initializeConstants");
    auto network = session_.networkManager();
    auto constants = network ? network->constantsNetworkManager() : nullptr;
    if (constants) constants->synchConstants();
}

std::shared_ptr<MyHV_Constant> MyHV_Constants_Manager::getConstant(const std::string& name) {
    auto db = session_.dbManager();
    auto table = db ? db->constantsDBManager() : nullptr;
    return table ? table->getConstantsById(name) : nullptr;
}

std::optional<std::string> MyHV_Constants_Manager::getConstantValue(const std::string& name) {
    auto constant = getConstant(name);
    if (!constant) return std::nullopt;
    if (!constant->details()) return std::string();
    const pf::Json& value = constant->details()->value();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::string();
    return value.dump();
}

std::string MyHV_Constants_Manager::getArchitectureMode() {
    return getConstantValue(ARCHITECTURE_MODE).value_or(kDefaultArchitectureMode);
}

std::string MyHV_Constants_Manager::getSectionVisualizationMode() {
    return getConstantValue(SECTION_VISUALIZATION_MODE).value_or(kDefaultSectionVisualizationMode);
}
