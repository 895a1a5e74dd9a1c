#pragma once
// The one place that names media and decides where media files live: media ids (the keys of the cached
// rows in the local media table), cloud-storage paths of uploads, on-demand downloads of a row's bytes,
// and the refresh rule that keeps a cached row in step with the download addresses of its record.
//
// State: the downloads running (one per media id and address, other callers wait for it), under their own
// lock, never held while the network or the store is waited for. Id, path and row operations answer at
// once on the caller's thread; download completions and progress run on the main queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "services/MyHV_Session.h"

class MyHV_Media;

class MyHV_Media_Manager final : public MyHV_RecordInterfaces::MediaManager,
                                 public std::enable_shared_from_this<MyHV_Media_Manager> {
public:
    explicit MyHV_Media_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using Data = std::vector<std::uint8_t>;
    using DataCompletion = std::function<void(std::optional<Data> data, pf::OptError error)>;

    // Media ids: "<kind>_<owner id>" ("post_main_<post id>_<post-media id>" for post media).
    static std::string getUser_MediaId(const std::string& userId);
    static std::string getSection_MediaId(const std::string& sectionId);
    static std::string getConversation_MediaId(const std::string& conversationId);
    static std::string getMessage_MediaId(const std::string& messageId);
    static std::string getPost_MediaId(const std::string& postId, const std::string& mediaId);
    // The post-media id back from a full post media id: every "post_main_<post id>_" removed.
    static std::string getPost_PostMediaId(const std::string& postId, const std::string& fullMediaId);

    // Storage paths "<folder>/<sub-folder>/<media id>_<ms>.jpg" (the time read for each path). Nothing
    // when an id is empty or not usable in a path ("/", "..", control or key-forbidden characters).
    static std::optional<std::string> getUser_MediaPath_Image(const std::string& userId);
    static std::optional<std::string> getUser_MediaPath_Thumbnail(const std::string& userId);
    static std::optional<std::string> getConversation_MediaPath_Image(const std::string& conversationId);
    static std::optional<std::string> getConversation_MediaPath_Thumbnail(const std::string& conversationId);
    static std::optional<std::string> getPost_MediaPath_Data(const std::string& postId, const std::string& mediaId);
    static std::optional<std::string> getPost_MediaPath_Thumbnail(const std::string& postId,
                                                                  const std::string& mediaId);
    static std::optional<std::string> getMessage_MediaPath_Data(const std::string& messageId,
                                                                const std::string& conversationId);
    static std::optional<std::string> getMessage_MediaPath_Thumbnail(const std::string& messageId,
                                                                     const std::string& conversationId);

    // The signed-in member's cached row of that id, as a new record, or nothing.
    std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override;
    std::shared_ptr<MyHV_Media> getMediaWithoutData(const std::string& mediaId) override;
    // getMedia(mediaId)->isDataValid() without reading the media's bytes.
    bool isDataValid(const std::string& mediaId);

    bool isAlreadyInDownload(const std::string& mediaId);
    // Downloads the address, at most maxBytes of it; the bytes or code 0. A request for an id and address
    // already downloading waits for that download and gets its answer.
    void downloadAndSaveData(const std::string& mediaId, const std::string& url, DataCompletion completion,
                             Progress progress, std::size_t maxBytes);
    // Fill the given row with the downloaded bytes (a document's or video's data: a new file of the media
    // folder, written as it arrives, whose path the row keeps instead of bytes), mark them valid, store the row, post
    // "MyHV_EVENT_MEDIA_DATA_DOWNLOADED" {media id}, then complete with nothing; a failed download
    // completes with code 0 and leaves the row as it was. An empty address: nothing happens and the
    // completion is not called.
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                            Progress progress) override;
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media> media, Completion completion,
                                       Progress progress) override;
    // Thumbnail, then data, only when both addresses are set; one event.
    void checkAndDownloadMedia(std::shared_ptr<MyHV_Media> media, Completion completion, Progress progress);

    // The refresh rule of the saving managers. The row of the id gets the record's addresses and update
    // time; a part whose address changed (an absent address never equals another) is marked not valid and
    // keeps its old bytes until it is downloaded again. A new row has both parts not valid and no bytes.
    struct RowFields {
        pf::Json dataUrl;
        pf::Json thumbnailUrl;
        pf::Json timestampUpdate;
        pf::Json mediaTypeOfNewRow;  // set on a new row only (pictures: "IMAGE")
        pf::Json mediaType;          // set on every row when not null
        pf::Json dataSize;           // set on every row when not null
    };
    void refreshMediaRow(const std::string& mediaId, const RowFields& fields);
    // The same for the rows of a batch, in order: read in one query and saved once.
    using MediaRows = std::vector<std::pair<std::string, RowFields>>;
    void refreshMediaRows(const MediaRows& rows);

private:
    enum class Part { Thumbnail, Data };
    // What a download brings: the bytes, or the file of the media folder that holds them.
    struct Fetched {
        Data bytes;
        std::string file;
    };
    using FetchCompletion = std::function<void(std::optional<Fetched> fetched, pf::OptError error)>;
    // With an extension the body goes to a new file of the media folder as it arrives, else into memory.
    void fetch(const std::string& mediaId, const std::string& url, const std::optional<std::string>& fileExtension,
               FetchCompletion completion, Progress progress, std::size_t maxBytes);
    void downloadPart(const std::shared_ptr<MyHV_Media>& media, Part part, Completion completion, Progress progress);
    static void takePart(MyHV_Media& media, Part part, Fetched fetched);
    static void store(const MyHV_SessionRef& session, const MyHV_Media& media);
    // Stores a download's parts; the row as it is then (nothing when there was none).
    static std::shared_ptr<MyHV_Media> storeDownloaded(const MyHV_SessionRef& session, const MyHV_Media& media,
                                                       bool thumbnail, bool data);
    // After a download is stored: true when the row (`current`, read as the parts were stored) names another
    // address for a fetched part by now. The caller's copy then follows the row, the fetched part dropped (and
    // its file removed), so a fetch again asks for what the row names.
    static bool followMovedRow(MyHV_Media& media, const MyHV_Media* current, bool thumbnail, bool data,
                               const std::string& fetchedFile);
    // Stores the parts fetched into media off the main thread (the window never waits for the store's
    // writer), then, on the main thread, follows a moved row (followMovedRow) and runs `then` with its answer.
    void storeDownloadedOffMain(const std::shared_ptr<MyHV_Media>& media, bool thumbnail, bool data,
                                std::string fetchedFile, std::function<void(bool moved)> then);

    struct Waiter {
        FetchCompletion completion;
        Progress progress;
    };
    using Key = std::tuple<std::string, std::string, bool>;  // (id, address, to a file)
    std::mutex downloadInProgressLock_;
    std::map<Key, std::vector<Waiter>> downloadInProgress_;

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
