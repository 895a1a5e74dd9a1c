#include "services/MyHV_SpecializationManager.h"

namespace {
// Two parallel lists of equal length.
const std::vector<std::string> kIds = {"Tarvessa_ID"};
const std::vector<std::string> kNames = {"Tarvessa"};
}  // namespace

std::string MyHV_SpecializationManager::getSpecializationAll() const {
    return MyHV_RecordInterfaces::kSpecializationAll;
}

std::vector<std::string> MyHV_SpecializationManager::getAllSpecializationIds() {
    return kIds;
}

std::vector<std::string> MyHV_SpecializationManager::getAllSpecializationNames() const {
    return kNames;
}

std::string MyHV_SpecializationManager::getSpecializationNameWithId(const std::string& specializationId) {
    if (specializationId == MyHV_RecordInterfaces::kSpecializationAll) return specializationId;
    for (std::size_t i = 0; i < kIds.size(); ++i) {
        if (kIds[i] == specializationId) return kNames[i];
    }
    return "";
}
