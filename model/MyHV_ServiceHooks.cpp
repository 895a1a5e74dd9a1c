/*
 * Forwards two lookups, one to the data manager and one to the application's string table; without
 * a data manager no id is returned.
 */
#include "model/MyHV_ServiceHooks.h"

#include "platform/foundation/string_table.h"

namespace MyHV_Hooks {

std::optional<std::string> userLoggedId() {
    auto manager = DataManager::instance();
    return manager ? manager->getUserLoggedId() : std::nullopt;
}

std::string localizedString(const std::string& key) {
    return pf::appStringTable()->localized(key);
}

}  // namespace MyHV_Hooks
