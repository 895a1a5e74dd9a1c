#pragma once
// The picture and file fetch that several records share (implementation detail of model/): find the
// record's item in the media cache, answer from it when its bytes are valid, otherwise have the media
// manager download them.
#include <functional>
#include <memory>
#include <string>

#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "model/MyHV_RecordServices.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace myhv_detail {

enum class MediaPart { Data, Thumbnail };

using MediaFetchDone = std::function<void(std::shared_ptr<MyHV_Media> item, pf::OptError error)>;

// 1. The item of mediaId from the services' media manager (nothing once the session has gone).
// 2. recordUrl empty, absent or "null", or no item: done(nothing, code 0) at once.
// 3. The item's part valid: done(item, nothing) at once; the item is returned.
// 4. Otherwise the item's download through the media manager; when it reports with an error or the part
//    still not valid: done(nothing, code 0); else done(item, nothing) and then afterDownload().
//    An item without an address of its own gets no download from the manager, which would leave the
//    caller waiting for ever: it is answered at once with code 0 like the other failures.
std::shared_ptr<MyHV_Media> fetchMedia(const MyHV_RecordServices& services, const std::string& mediaId,
                                       const pf::Json& recordUrl, MediaPart part, MediaFetchDone done,
                                       std::function<void()> afterDownload);

// The part's bytes of an item.
MyHV_Media::Bytes partBytes(const MyHV_Media& item, MediaPart part);

// Posts a notification with no object and the user info {key: id} on the services' centre.
void postMediaEvent(const MyHV_RecordServices& services, const char* name, const char* key, const pf::Json& id);

}  // namespace myhv_detail
