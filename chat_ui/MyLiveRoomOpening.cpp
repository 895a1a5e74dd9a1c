#include "chat_ui/MyLiveRoomOpening.h"

#include "app/MyUtils.h"
#include "platform/ui/localized.h"

bool openLiveRoom(ui::ViewController&, const MyLiveRoomRequest&) {
    // The live room screens are not part of this build yet.
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                   ui::LocalizedWithDefault("strlocLiveRoom_NotAvailable", "The live room is not available here."));
    return false;
}
