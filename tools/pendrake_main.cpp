// The app's command-line client until the screens land.
#include <cstdio>

#include "platform/foundation/app_paths.h"

int main() {
    std::printf("pendrake: data folder %s\n", pf::appDataFolder().c_str());
    return 0;
}
