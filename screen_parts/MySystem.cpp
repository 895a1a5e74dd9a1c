#include "screen_parts/MySystem.h"

#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyPendrake.h"

namespace {
bool initialized = false;
bool lateral = false;
}  // namespace

bool MySystem::lateralMenuForMode(const std::optional<std::string>& mode) {
    return !mode || *mode == "LATERAL_MENU";
}

bool MySystem::withLateralMenu() {
    if (initialized) return lateral;
    std::optional<std::string> mode;
    if (auto data = MyPendrake::dataManager()) {
        if (auto constants = data->constantsManager()) mode = constants->getArchitectureMode();
    }
    lateral = lateralMenuForMode(mode);
    initialized = true;
    return lateral;
}

void MySystem::resetForTesting() {
    initialized = false;
    lateral = false;
}
