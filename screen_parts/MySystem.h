#pragma once
// The process-wide root-layout choice, read once from the stored "ARCHITECTURE_MODE" constant and kept
// for the rest of the process, so a value received while the app runs acts at the next launch.
// Main thread only.
#include <optional>
#include <string>

class MySystem {
public:
    MySystem() = delete;

    // YES: the lateral menu is the root; NO: the tab bar.
    static bool withLateralMenu();
    // The rule on its own: nothing stored or "LATERAL_MENU" means the lateral menu.
    static bool lateralMenuForMode(const std::optional<std::string>& mode);
    // Forgets the cached choice (tests only).
    static void resetForTesting();
};
