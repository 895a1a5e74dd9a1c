#pragma once
// The root screens' destinations this folder serves: the news feed (0), the sections tab (1) and the sponsor
// area (4); nothing for the others.
#include <memory>

#include "platform/ui/view_controller.h"

std::shared_ptr<ui::ViewController> makeContentTabRoot(int destination);
