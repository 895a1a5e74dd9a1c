#include "platform/ui/trait_collection.h"

#include "platform/ui/window.h"

namespace ui {

TraitCollection TraitCollection::of(const View& view) {
    Window* w = view.window();
    return w ? forSize(w->frame().size) : TraitCollection{};
}

}  // namespace ui
