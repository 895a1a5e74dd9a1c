// The mini browser's web view runs headless in these tests.
#include "platform/media/web_view.h"

namespace {
const bool kWebEnginePrepared = (media::prepareWebEngine(), true);
}  // namespace
