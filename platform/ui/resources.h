#pragma once
// The screens' names for the app's resources (platform/foundation/resources.h).
#include "platform/foundation/resources.h"

namespace ui {

using pf::pathForResource;
using pf::resourcesFolder;

}  // namespace ui
