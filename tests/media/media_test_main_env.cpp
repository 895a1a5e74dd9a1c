// Qt WebEngine's switches must be in place before Qt's application object is
// made by the first test that needs it.
#include "platform/media/web_view.h"

namespace {
const bool kWebEnginePrepared = (media::prepareWebEngine(), true);
}  // namespace
