#include "screen_parts/MyScreenNavigation.h"

#include "services/MyPendrake.h"

std::shared_ptr<MyScreenNavigation> screenNavigation() {
    return MyPendrake::navigation();
}
