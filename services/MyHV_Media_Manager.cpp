/*
 * Builds media ids and upload paths, keeps cached media rows in step with their records'
 * addresses, and downloads the bytes those rows name. A download goes from downloadPart or
 * checkAndDownloadMedia into fetch, which joins requests for the same id, address and kind of
 * target, then through takePart into the caller's row, and from there to the local table on a
 * background queue. Back on the main queue, followMovedRow compares the stored row with what was
 * fetched, and the download starts over when the address has changed meanwhile. The map of running
 * downloads is shared state, touched under its lock and with callbacks run outside it.
 */
#include "services/MyHV_Media_Manager.h"

#include <unistd.h>

#include <algorithm>

#include "model/MyHV_Events.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_MediaIds.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "sync/MyHV_DataDownloader.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"

namespace {

using MyHV_NetworkHelpers::genericError;

// "<folder>/<sub-folder>/<media id>_<ms>.jpg"; every object name ends in ".jpg", whatever it holds.
std::string path(const std::string& folder, const char* subFolder, const std::string& mediaId) {
    // The time is read on each call, so asking twice for the same media gives two names. An
    // uploader has to keep the path it was given instead of building it again. For user u1 the
    // image folder is "users/u1/details/image/".
    return folder + "/" + subFolder + "/" + mediaId + "_" + MyHV_Utils::getCurrentTimestampString() + ".jpg";
}

// Guards the ids that become a folder or part of an object name. The path methods below check each
// id they are given before any text is joined, and answer nothing when one fails.
bool usable(const std::string& id) {
    return MyHV_NodeClient::isValidPathId(id);
}

// Equal only when both sides hold the same text; an absent address equals nothing.
bool sameAddress(const pf::Json& a, const pf::Json& b) {
    // The type checks come first because two null JSON values would compare equal. With them, null
    // against null is false, so a part without an address is treated as changed by
    // refreshMediaRows and followMovedRow.
    return a.is_string() && b.is_string() && a == b;
}

// The address as plain text, or nothing when it is null, empty or not a string. Callers use the
// empty answer to stop before a download is started.
std::optional<std::string> addressOf(const pf::Json& url) {
    if (MyHV_Utils::isStringEmptyOrNull(url) || !url.is_string()) return std::nullopt;
    return url.get<std::string>();
}

// A failed download reports the generic error, or the cap's when the file was larger than the app takes (a
// member is told that, not asked to check her connection).
pf::Error reported(const pf::OptError& error) {
    // Applying this twice does no harm: fetch already passes its failures through here, and
    // downloadPart does so again. The cap's error comes out unchanged both times, and other
    // failures stay the generic one.
    return MyHV_DataDownloader::isPastCap(error) ? *error : genericError();
}

// What a part may weigh: thumbnails are small pictures, a picture's data a larger one, other data a file.
std::size_t maxBytesOf(const MyHV_Media& media, bool thumbnail) {
    // The thumbnail test comes before the type, so the thumbnail of a video gets the small limit
    // too. A data part whose type is missing or is not a string falls through to the file limit,
    // in line with fileExtensionOf, which sends such data to a file.
    if (thumbnail) return MyHV_DataDownloader::kMaxThumbnailBytes;
    const pf::Json& type = media.media_type();
    return type.is_string() && type.get<std::string>() == "IMAGE" ? MyHV_DataDownloader::kMaxPictureBytes
                                                                  : MyHV_DataDownloader::kMaxFileBytes;
}

// A data part other than a picture's is a file of the media folder, with this extension; a picture's is kept
// as bytes (nothing).
std::optional<std::string> fileExtensionOf(const MyHV_Media& media) {
    // The answer also selects the download route, since fetch writes to a file exactly when an
    // extension is given. A missing or unknown type ends as "dat", so such data goes to a file and
    // is not held in memory.
    const pf::Json& type = media.media_type();
    const std::string kind = type.is_string() ? type.get<std::string>() : "";
    if (kind == "IMAGE") return std::nullopt;
    if (kind == "VIDEO") return "mov";
    if (kind == "PDF") return "pdf";
    if (kind == "PPT") return "ppt";
    if (kind == "XLS") return "xls";
    return "dat";
}

}  // namespace

// MARK: - Ids

std::string MyHV_Media_Manager::getUser_MediaId(const std::string& userId) {
    return MyHV_MediaIds::getUser_MediaId(userId);
}
std::string MyHV_Media_Manager::getSection_MediaId(const std::string& sectionId) {
    return MyHV_MediaIds::getSection_MediaId(sectionId);
}
std::string MyHV_Media_Manager::getConversation_MediaId(const std::string& conversationId) {
    return MyHV_MediaIds::getConversation_MediaId(conversationId);
}
std::string MyHV_Media_Manager::getMessage_MediaId(const std::string& messageId) {
    return MyHV_MediaIds::getMessage_MediaId(messageId);
}
std::string MyHV_Media_Manager::getPost_MediaId(const std::string& postId, const std::string& mediaId) {
    return MyHV_MediaIds::getPost_MediaId(postId, mediaId);
}

std::string MyHV_Media_Manager::getPost_PostMediaId(const std::string& postId, const std::string& fullMediaId) {
    // With post p1 the prefix is "post_main_p1_", so "post_main_p1_m7" gives "m7". The trailing
    // underscore keeps p1 from matching inside the id of a post p12. Text without the prefix comes
    // back unchanged.
    std::string prefix = std::string(MyHV_MediaIds::kPostMain) + "_" + postId + "_";
    std::string result;
    std::size_t start = 0;
    // Each round copies the text between two matches and resumes right behind the match. The
    // search runs on the input and not on the result, so pieces that form a new prefix once joined
    // are not removed.
    for (std::size_t at; (at = fullMediaId.find(prefix, start)) != std::string::npos; start = at + prefix.size()) {
        result.append(fullMediaId, start, at - start);
    }
    result.append(fullMediaId, start, std::string::npos);
    return result;
}

// MARK: - Paths

std::optional<std::string> MyHV_Media_Manager::getUser_MediaPath_Image(const std::string& userId) {
    if (!usable(userId)) return std::nullopt;
    return path("users/" + userId + "/details", "image", getUser_MediaId(userId));
}
std::optional<std::string> MyHV_Media_Manager::getUser_MediaPath_Thumbnail(const std::string& userId) {
    if (!usable(userId)) return std::nullopt;
    return path("users/" + userId + "/details", "thumbnail", getUser_MediaId(userId));
}
std::optional<std::string> MyHV_Media_Manager::getConversation_MediaPath_Image(const std::string& conversationId) {
    if (!usable(conversationId)) return std::nullopt;
    return path("conversations/" + conversationId + "/details", "image", getConversation_MediaId(conversationId));
}
std::optional<std::string> MyHV_Media_Manager::getConversation_MediaPath_Thumbnail(const std::string& conversationId) {
    if (!usable(conversationId)) return std::nullopt;
    return path("conversations/" + conversationId + "/details", "thumbnail", getConversation_MediaId(conversationId));
}
std::optional<std::string> MyHV_Media_Manager::getPost_MediaPath_Data(const std::string& postId,
                                                                      const std::string& mediaId) {
    // Both ids are checked because both end up in the path: the post id as a folder and within the
    // media id, the post-media id at the end of the object name.
    if (!usable(postId) || !usable(mediaId)) return std::nullopt;
    return path("posts/" + postId + "/main", "media", getPost_MediaId(postId, mediaId));
}
std::optional<std::string> MyHV_Media_Manager::getPost_MediaPath_Thumbnail(const std::string& postId,
                                                                           const std::string& mediaId) {
    if (!usable(postId) || !usable(mediaId)) return std::nullopt;
    return path("posts/" + postId + "/main", "thumbnail", getPost_MediaId(postId, mediaId));
}
std::optional<std::string> MyHV_Media_Manager::getMessage_MediaPath_Data(const std::string& messageId,
                                                                         const std::string& conversationId) {
    // The conversation id becomes the folder while the message id only enters the object name, so
    // the media of all messages of a conversation share one folder.
    if (!usable(messageId) || !usable(conversationId)) return std::nullopt;
    return path("conversations/" + conversationId + "/media", "media", getMessage_MediaId(messageId));
}
std::optional<std::string> MyHV_Media_Manager::getMessage_MediaPath_Thumbnail(const std::string& messageId,
                                                                              const std::string& conversationId) {
    if (!usable(messageId) || !usable(conversationId)) return std::nullopt;
    return path("conversations/" + conversationId + "/media", "thumbnail", getMessage_MediaId(messageId));
}

// MARK: - Rows

std::shared_ptr<MyHV_Media> MyHV_Media_Manager::getMedia(const std::string& mediaId) {
    // The store and its media table are looked up anew on each call and either may be absent. The
    // caller then gets nothing, the same answer as for a row that was not found.
    auto db = session_.dbManager();
    auto table = db ? db->mediaDBManager() : nullptr;
    return table ? table->getMediaById(mediaId) : nullptr;
}

std::shared_ptr<MyHV_Media> MyHV_Media_Manager::getMediaWithoutData(const std::string& mediaId) {
    auto db = session_.dbManager();
    auto table = db ? db->mediaDBManager() : nullptr;
    // The false asks the table to leave the media's bytes out, for callers that need only the
    // addresses or the type.
    return table ? table->getMediaById(mediaId, false) : nullptr;
}

bool MyHV_Media_Manager::isDataValid(const std::string& mediaId) {
    auto db = session_.dbManager();
    auto table = db ? db->mediaDBManager() : nullptr;
    return table && table->isDataValid(mediaId);
}

void MyHV_Media_Manager::store(const MyHV_SessionRef& session_, const MyHV_Media& media) {
    auto db = session_.dbManager();
    if (auto table = db ? db->mediaDBManager() : nullptr) table->insertUpdateMedia(media);
}

// Static and given the session, so that the background step can run it without touching the
// manager. It returns the row as it stands after the write, which followMovedRow compares with the
// addresses that were fetched. Without a table it returns nothing, and that counts as not moved.
std::shared_ptr<MyHV_Media> MyHV_Media_Manager::storeDownloaded(const MyHV_SessionRef& session_,
                                                                const MyHV_Media& media, bool thumbnail, bool data) {
    auto db = session_.dbManager();
    auto table = db ? db->mediaDBManager() : nullptr;
    return table ? table->insertDownloadedParts(media, thumbnail, data) : nullptr;
}

bool MyHV_Media_Manager::followMovedRow(MyHV_Media& media, const MyHV_Media* current, bool thumbnail, bool data,
                                        const std::string& fetchedFile) {
    if (!current) return false;
    // From here the two flags mean "fetched and moved". Example: the thumbnail was fetched from A
    // and the row now names B, so the flag stays true. A part that was not fetched stays false
    // even if its address changed, and alone does not cause another download.
    thumbnail = thumbnail && !sameAddress(current->thumbnail_url(), media.thumbnail_url());
    data = data && !sameAddress(current->data_url(), media.data_url());
    if (!thumbnail && !data) return false;
    if (thumbnail) {
        media.setThumbnail_data(nullptr);
        media.setThumbnailNotValid();
    }
    if (data) {
        // Only a data part that moved loses its file. When just the thumbnail moved, the file
        // stays, because the caller's copy still refers to it.
        if (!fetchedFile.empty()) ::unlink(fetchedFile.c_str());  // no row names it
        media.setData(nullptr);
        media.setData_file(pf::Json());
        media.setDataNotValid();
    }
    // Both addresses are taken over, after the comparisons above that needed the old ones. The
    // caller's next download reads them from this copy, and without this step it would fetch the
    // outdated address again and find the row moved each time.
    media.setThumbnail_url(current->thumbnail_url());
    media.setData_url(current->data_url());
    return true;
}

void MyHV_Media_Manager::storeDownloadedOffMain(const std::shared_ptr<MyHV_Media>& media, bool thumbnail, bool data,
                                                std::string fetchedFile, std::function<void(bool moved)> then) {
    // A copy is stored: the caller's row is read on the main thread meanwhile.
    auto row = std::make_shared<const MyHV_Media>(*media);
    // The background closure works on the private copy and merely passes the caller's media along.
    // The file path and the continuation are moved from closure to closure, which is why this one
    // has to be mutable.
    pf::globalQueue(pf::QueuePriority::Default)
        .async([session_ = session_, row, media, thumbnail, data, file = std::move(fetchedFile),
                then = std::move(then)]() mutable {
            auto stored = storeDownloaded(session_, *row, thumbnail, data);
            pf::mainQueue().async([media, stored, thumbnail, data, file = std::move(file), then = std::move(then)] {
                // Runs on the main queue because followMovedRow changes the caller's row, which is
                // read there. The continuation therefore finds the row already pointing at the new
                // addresses when it is told that it moved.
                then(followMovedRow(*media, stored.get(), thumbnail, data, file));
            });
        });
}

void MyHV_Media_Manager::refreshMediaRow(const std::string& mediaId, const RowFields& fields) {
    // A batch of one, so the refresh rule exists in a single place.
    refreshMediaRows({{mediaId, fields}});
}

void MyHV_Media_Manager::refreshMediaRows(const MediaRows& rows) {
    auto db = session_.dbManager();
    auto table = db ? db->mediaDBManager() : nullptr;
    if (!table || rows.empty()) return;
    // The ids go to the table in the order of the batch, because the callback below finds the
    // fields of a row by its index in that same order.
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& [id, fields] : rows) ids.push_back(id);
    // Called with the existing row, or with nothing when the id has no row yet; the returned row
    // is the one to save. The batch is captured by reference, so the callback must not be kept
    // beyond this call.
    table->updateMedias(ids, [&rows](std::size_t i, std::shared_ptr<MyHV_Media> row) {
        const auto& [mediaId, fields] = rows[i];
        if (row) {
            // The comparison has to happen before the new addresses are written below, otherwise
            // nothing would ever look changed. If the row holds A and the record now says B, the
            // part becomes not valid; if both say A, its validity is left as it was.
            if (!sameAddress(row->data_url(), fields.dataUrl)) row->setDataNotValid();
            if (!sameAddress(row->thumbnail_url(), fields.thumbnailUrl)) row->setThumbnailNotValid();
        } else {
            row = std::make_shared<MyHV_Media>();
            row->setMediaId(mediaId);
            row->setMedia_type(fields.mediaTypeOfNewRow);
            row->setDataNotValid();
            row->setThumbnailNotValid();
        }
        row->setData_url(fields.dataUrl);
        row->setThumbnail_url(fields.thumbnailUrl);
        row->setTimestamp_update(fields.timestampUpdate);
        // Runs after the type for new rows was set, so a type given here wins over it. A null
        // leaves the type as it is, and an existing row keeps what it had.
        if (!fields.mediaType.is_null()) row->setMedia_type(fields.mediaType);
        if (!fields.dataSize.is_null()) row->setData_size(fields.dataSize);
        return row;
    });
}

// MARK: - Downloads

bool MyHV_Media_Manager::isAlreadyInDownload(const std::string& mediaId) {
    MyHV_Utils::logCurrentMethod("MyHV_Media_Manager:isAlreadyInDownload");
    std::lock_guard lock(downloadInProgressLock_);
    // Keys sort by id, then address, then target, so an empty address with false is the smallest
    // possible key of this id. The search lands on the first running download of the id if there
    // is one, else on a later id or the end. With entries for "a" and "c", asking for "b" lands on
    // "c", and the id check answers false.
    auto it = downloadInProgress_.lower_bound(Key{mediaId, std::string(), false});
    return it != downloadInProgress_.end() && std::get<0>(it->first) == mediaId;
}

void MyHV_Media_Manager::downloadAndSaveData(const std::string& mediaId, const std::string& url,
                                             DataCompletion completion, Progress progress, std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_Media_Manager:downloadAndSaveData");
    // Passing no extension keeps the body in memory, so the answer can be handed on as bytes.
    // Nothing is written to the media table on this route, and no event is posted.
    fetch(
        mediaId, url, std::nullopt,
        [completion = std::move(completion)](std::optional<Fetched> fetched, pf::OptError error) {
            if (!completion) return;
            if (error || !fetched) return completion(std::nullopt, std::move(error));
            completion(std::move(fetched->bytes), std::nullopt);
        },
        std::move(progress), maxBytes);
}

void MyHV_Media_Manager::fetch(const std::string& mediaId, const std::string& url,
                               const std::optional<std::string>& fileExtension, FetchCompletion completion,
                               Progress progress, std::size_t maxBytes) {
    // The third part separates requests for bytes from requests for a file. Both may run for the
    // same address at once, and a waiter for bytes must not be answered with a path.
    const Key key{mediaId, url, fileExtension.has_value()};
    {
        // Cells ask again each time they show: one download per id and address, the others wait for it.
        std::lock_guard lock(downloadInProgressLock_);
        // The waiter is added under the same lock that finds or creates the entry, so a finishing
        // download either still sees it or has already removed the entry, and then this call
        // becomes the first of a new one. Only the first caller starts the transfer, and its byte
        // limit holds for those who join later.
        auto [it, first] = downloadInProgress_.try_emplace(key);
        it->second.push_back({std::move(completion), std::move(progress)});
        if (!first) return;
    }
    std::weak_ptr<MyHV_Media_Manager> weak = weak_from_this();
    // Holds the manager strongly, so the waiters are still answered when its other owners let go
    // during a transfer. This requires the manager to be owned by a shared_ptr.
    auto finish = [self = shared_from_this(), key](std::optional<Fetched> fetched, pf::OptError error) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(self->downloadInProgressLock_);
            if (auto it = self->downloadInProgress_.find(key); it != self->downloadInProgress_.end()) {
                // The waiters are taken out and the entry erased before a completion runs.
                // Completions may call fetch again, as checkAndDownloadMedia does for the data
                // part: under the lock that would deadlock, and with the entry still present the
                // new request could join a finished download and never be answered.
                waiters = std::move(it->second);
                self->downloadInProgress_.erase(it);
            }
        }
        const bool failed = error || !fetched;
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            if (!waiters[i].completion) continue;
            if (failed) {
                waiters[i].completion(std::nullopt, reported(error));
            } else {
                // The last waiter takes the bytes; the others get copies (a file's path is shared).
                waiters[i].completion(i + 1 == waiters.size() ? std::move(fetched) : fetched, std::nullopt);
            }
        }
    };
    // Progress goes to whoever is waiting at that moment, so a caller who joined halfway gets the
    // later values only. The functions are copied under the lock and called after it is released,
    // so they may call into the manager. Once finish has removed the entry, a late value reaches
    // nobody.
    auto report = [weak, key](std::int32_t value) {
        auto self = weak.lock();
        if (!self) return;
        std::vector<Progress> progress;
        {
            std::lock_guard lock(self->downloadInProgressLock_);
            if (auto it = self->downloadInProgress_.find(key); it != self->downloadInProgress_.end())
                for (const auto& waiter : it->second)
                    if (waiter.progress) progress.push_back(waiter.progress);
        }
        for (const auto& p : progress) p(value);
    };
    auto network = session_.networkManager();
    if (!network) {
        // Goes through finish instead of just returning, because the entry is already in the map.
        // Left there, it would make later requests for this key wait for a download that never
        // started.
        finish(std::nullopt, genericError());
        return;
    }
    if (fileExtension) {
        // Documents and videos go to a file as they arrive, never whole into memory.
        network->downloadFileFromUrl(
            url, *fileExtension == "mov" ? "video" : "document", *fileExtension,
            [finish](std::optional<std::string> path, pf::OptError error) mutable {
                if (error || !path) return finish(std::nullopt, std::move(error));
                finish(Fetched{{}, std::move(*path)}, std::nullopt);
            },
            std::move(report), maxBytes);
        return;
    }
    network->downloadDataFromUrl(
        url,
        [finish](std::optional<Data> data, pf::OptError error) mutable {
            if (error || !data) return finish(std::nullopt, std::move(error));
            finish(Fetched{std::move(*data), {}}, std::nullopt);
        },
        std::move(report), maxBytes);
}

// Changes only the caller's record in memory; storing it is a separate step. The part is marked
// valid last, once its content is in place.
void MyHV_Media_Manager::takePart(MyHV_Media& media, Part part, Fetched fetched) {
    if (part == Part::Thumbnail) {
        media.setThumbnail_data(MyHV_Media::makeBytes(std::move(fetched.bytes)));
        media.setThumbnailValid();
        return;
    }
    if (!fetched.file.empty()) {
        // Data that lives in a file drops the bytes the record still held, so the record keeps
        // just the path.
        media.setData(nullptr);
        media.setData_file(fetched.file);
    } else {
        media.setData(MyHV_Media::makeBytes(std::move(fetched.bytes)));
    }
    media.setDataValid();
}

// Downloads one part, and calls itself again for as long as the stored row turns out to name
// another address than the one fetched. The completion runs once, after the last round.
void MyHV_Media_Manager::downloadPart(const std::shared_ptr<MyHV_Media>& media, Part part, Completion completion,
                                      Progress progress) {
    if (!media) return;
    auto url = addressOf(part == Part::Thumbnail ? media->thumbnail_url() : media->data_url());
    if (!url) return;
    std::string mediaId = media->mediaId().is_string() ? media->mediaId().get<std::string>() : "";
    // The original is moved into fetch below, so a copy is kept for a possible second round.
    Progress again = progress;
    fetch(
        mediaId, *url, part == Part::Data ? fileExtensionOf(*media) : std::nullopt,
        [self = shared_from_this(), session_ = session_, media, part, mediaId, completion, again](
            std::optional<Fetched> fetched, pf::OptError error) {
            // Nothing has been put into the record at this point, so a failure leaves both it and
            // the stored row as they were.
            if (error || !fetched) {
                if (completion) completion(reported(error));
                return;
            }
            // Copied before takePart consumes the download, because the path is needed later to
            // delete the file if the row has moved.
            std::string file = fetched->file;
            takePart(*media, part, std::move(*fetched));
            // The row may name another address by now: the fetched bytes are then not its picture, and
            // what it names is fetched before the caller is told.
            self->storeDownloadedOffMain(
                media, part == Part::Thumbnail, part == Part::Data, std::move(file),
                [self, session_, media, part, mediaId, completion, again](bool moved) {
                    if (moved) {
                        // Checked here because downloadPart returns without calling the completion
                        // when there is no address. Restarting blindly would leave the caller
                        // waiting when the record lost its picture during the download.
                        if (!addressOf(part == Part::Thumbnail ? media->thumbnail_url() : media->data_url())) {
                            if (completion) completion(genericError());
                            return;
                        }
                        self->downloadPart(media, part, completion, again);
                        return;
                    }
                    // Posted after the row is stored and found unmoved, so an observer that reads
                    // the row on this event can find the new part there.
                    session_.post(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED,
                                  pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MEDIA_ID, mediaId}});
                    if (completion) completion(std::nullopt);
                });
        },
        std::move(progress), maxBytesOf(*media, part == Part::Thumbnail));
}

void MyHV_Media_Manager::checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                                            Progress progress) {
    MyHV_Utils::logCurrentMethod("MyHV_Media_Manager:checkAndDownloadMediaOnlyThumbnail");
    downloadPart(media, Part::Thumbnail, std::move(completion), std::move(progress));
}

void MyHV_Media_Manager::checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media> media, Completion completion,
                                                       Progress progress) {
    MyHV_Utils::logCurrentMethod("MyHV_Media_Manager:checkAndDownloadMediaOnlyData");
    downloadPart(media, Part::Data, std::move(completion), std::move(progress));
}

void MyHV_Media_Manager::checkAndDownloadMedia(std::shared_ptr<MyHV_Media> media, Completion completion,
                                               Progress progress) {
    MyHV_Utils::logCurrentMethod("MyHV_Media_Manager:checkAndDownloadMedia");
    if (!media) return;
    auto dataUrl = addressOf(media->data_url());
    auto thumbnailUrl = addressOf(media->thumbnail_url());
    // Both addresses are required before anything is fetched; with one missing, neither part is
    // downloaded and the completion is not called.
    if (!dataUrl || !thumbnailUrl) return;
    std::string mediaId = media->mediaId().is_string() ? media->mediaId().get<std::string>() : "";
    fetch(
        mediaId, *thumbnailUrl, std::nullopt,
        [self = shared_from_this(), session_ = session_, media, mediaId, dataUrl = *dataUrl, completion, progress](
            std::optional<Fetched> thumbnail, pf::OptError error) {
            if (error || !thumbnail) {
                if (completion) completion(genericError());
                return;
            }
            // The data is requested only after the thumbnail arrived, and the thumbnail waits in
            // the closure meanwhile. The record is therefore filled with both parts or neither: if
            // the data fails, the thumbnail already fetched is dropped. The progress function
            // serves both transfers, so its values run through twice, first for the thumbnail and
            // then for the data.
            self->fetch(
                mediaId, dataUrl, fileExtensionOf(*media),
                [self, session_, media, mediaId, completion, progress, thumbnail = std::move(*thumbnail)](
                    std::optional<Fetched> data, pf::OptError error) mutable {
                    if (error || !data) {
                        if (completion) completion(reported(error));
                        return;
                    }
                    std::string file = data->file;
                    takePart(*media, Part::Thumbnail, std::move(thumbnail));
                    takePart(*media, Part::Data, std::move(*data));
                    // Both parts are stored in one step, which leads to a single event and a
                    // single check for moved addresses.
                    self->storeDownloadedOffMain(
                        media, true, true, std::move(file),
                        [self, session_, media, mediaId, completion, progress](bool moved) {
                            if (moved) {
                                // The restart needs both addresses, as the first round did, and
                                // would return silently without them, so the caller is told here.
                                if (!addressOf(media->thumbnail_url()) || !addressOf(media->data_url())) {
                                    if (completion) completion(genericError());
                                    return;
                                }
                                // Fetches both parts again even when only one address changed,
                                // since the two are handled as a pair.
                                self->checkAndDownloadMedia(media, completion, progress);
                                return;
                            }
                            session_.post(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED,
                                          pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MEDIA_ID, mediaId}});
                            if (completion) completion(std::nullopt);
                        });
                },
                progress, maxBytesOf(*media, false));
        },
        progress, maxBytesOf(*media, true));
}
