// Qt WebEngine's switches must be in place before Qt's application object is made by the first test
// that needs it (the PDF test viewer shows its file in a web view).
#include "platform/media/web_view.h"

namespace {
const bool kTestScreensWebEnginePrepared = (media::prepareWebEngine(), true);
}  // namespace
