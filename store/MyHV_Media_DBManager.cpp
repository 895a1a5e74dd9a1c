/*
 * Maps cached media items to DB_Media rows and back. A write finds the member's row or makes one
 * with newRow, merges the item into it, saves, and last removes the file the row has stopped
 * naming; in that order a stored row does not name a file that this code has already removed.
 * Reads build items through itemOfRow, which can leave out the data's bytes, and merging such an
 * item back leaves the stored bytes in place.
 */
#include "store/MyHV_Media_DBManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "store/store_tables_p.h"

using namespace pd::store;

namespace {

void copyText(const Text& column, MyHV_Media& media, void (MyHV_Media::*setter)(pf::Json)) {
    if (column) (media.*setter)(*column);
}

// A column holding 0 counts as having no value, so the item's field stays null instead of becoming
// 0.
void copyNumber(std::int64_t column, MyHV_Media& media, void (MyHV_Media::*setter)(pf::Json)) {
    if (column != 0) (media.*setter)(column);
}

void takeText(const pf::Json& value, Text& column) {
    if (auto text = textColumn(value)) column = std::move(text);
}

void takeBytes(const MyHV_Media::Bytes& value, Blob& column) {
    if (value) column = *value;
}

// The item of that id among the owner's, and what else is asked of it.
Predicate ownItem(SqlValue mediaId, const std::optional<std::string>& owner, std::string also = {},
                  std::vector<SqlValue> more = {}) {
    // The text in `also` follows the two fixed conditions directly, so it has to begin with "
    // AND", and the values in `more` are bound after the id and the owner, in the order of its
    // placeholders.
    Predicate p{"mediaId IS ? AND ownerId IS ?" + also, {std::move(mediaId), keyArg(owner)}};
    for (auto& value : more) p.args.push_back(std::move(value));
    return p;
}

bool isFile(const std::string& path) {
    struct stat info {};
    // An empty path, a failed stat and a directory all count as no file.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The data as bytes or as a file, whichever the item brings; the other goes. A file that is no longer there
// (an item read before its file was replaced) is not taken. The replaced file is returned for removal.
std::optional<std::string> takeData(const MyHV_Media& media, DB_Media& row) {
    std::optional<std::string> file;
    if (media.data()) {
        // Bytes win when the item carries both bytes and a path. An item with neither passes both
        // branches and leaves the row's data as it was.
        row.data = *media.data();
        file = std::move(row.data_file);
        row.data_file.reset();
    } else if (media.data_file().is_string() && isFile(media.data_file().get<std::string>())) {
        const auto& path = media.data_file().get_ref<const std::string&>();
        // Storing the same path again must not return it for removal: a row naming "a.mp4" that
        // gets "b.mp4" returns "a.mp4", but one that gets "a.mp4" again returns nothing.
        if (row.data_file != path) file = std::move(row.data_file);
        row.data_file = path;
        row.data.reset();
    }
    return file;
}

// The stored row as a new item (its ownerId stays null); withData false leaves the data's bytes out.
std::shared_ptr<MyHV_Media> itemOfRow(const DB_Media& row, bool withData) {
    auto media = std::make_shared<MyHV_Media>();
    copyText(row.caption, *media, &MyHV_Media::setCaption);
    if (withData && row.data) media->setData(MyHV_Media::makeBytes(*row.data));
    copyText(row.data_file, *media, &MyHV_Media::setData_file);
    copyText(row.data_status, *media, &MyHV_Media::setData_status);
    copyText(row.data_url, *media, &MyHV_Media::setData_url);
    copyText(row.mediaId, *media, &MyHV_Media::setMediaId);
    copyText(row.media_type, *media, &MyHV_Media::setMedia_type);
    copyText(row.data_size, *media, &MyHV_Media::setData_size);
    if (row.thumbnail_data) media->setThumbnail_data(MyHV_Media::makeBytes(*row.thumbnail_data));
    copyText(row.thumbnail_data_status, *media, &MyHV_Media::setThumbnail_data_status);
    copyText(row.thumbnail_url, *media, &MyHV_Media::setThumbnail_url);
    copyNumber(row.timestamp_update, *media, &MyHV_Media::setTimestamp_update);
    copyNumber(row.thumbnail_width, *media, &MyHV_Media::setThumbnail_width);
    copyNumber(row.thumbnail_height, *media, &MyHV_Media::setThumbnail_height);
    return media;
}

// The item's fields into the row (null ones keep their columns); the file the row no longer names.
std::optional<std::string> mergeItem(const MyHV_Media& media, DB_Media& row) {
    takeText(media.media_type(), row.media_type);
    // The replaced file is still on disk at this point; the caller removes it once the row is
    // saved.
    auto replaced = takeData(media, row);
    takeBytes(media.thumbnail_data(), row.thumbnail_data);
    if (!media.timestamp_update().is_null()) row.timestamp_update = number(media.timestamp_update());
    takeText(media.data_url(), row.data_url);
    takeText(media.data_status(), row.data_status);
    takeText(media.thumbnail_url(), row.thumbnail_url);
    takeText(media.thumbnail_data_status(), row.thumbnail_data_status);
    takeText(media.caption(), row.caption);
    takeText(media.data_size(), row.data_size);
    row.thumbnail_width = number(media.thumbnail_width());
    row.thumbnail_height = number(media.thumbnail_height());
    return replaced;
}

void removeFile(const std::optional<std::string>& file) {
    if (file && !file->empty()) ::unlink(file->c_str());
}

}  // namespace

MyHV_Media_DBManager::MyHV_Media_DBManager(MyHV_DBManager& db) : db_(db) {}

std::optional<DB_Media> MyHV_Media_DBManager::getDBMediaById(const std::string& mediaId) {
    StoreRead call(db_, "MyHV_Media_DBManager:getDBMediaById");
    return firstRow(
        db_.coreDataManager().fetchEntitiesOfType<DB_Media>(ownItem(keyArg(mediaId), db_.getUserLoggedId())));
}

std::shared_ptr<MyHV_Media> MyHV_Media_DBManager::getMediaById(const std::string& mediaId, bool withData) {
    StoreRead call(db_, "MyHV_Media_DBManager:getMediaById");
    auto row = withData ? getDBMediaById(mediaId)
                        : firstRow(db_.coreDataManager().fetchEntitiesOfTypeWithout<DB_Media>(
                              ownItem(keyArg(mediaId), db_.getUserLoggedId()), "data"));
    // Passing true suits both cases, because a row fetched without its data column has no bytes to
    // copy.
    return row ? itemOfRow(*row, true) : nullptr;
}

bool MyHV_Media_DBManager::isDataValid(const std::string& mediaId) {
    StoreRead call(db_, "MyHV_Media_DBManager:isDataValid");
    // Counts the item's row only if its status is valid and the extra condition holds. A failed
    // count is taken as 0, which makes the data not valid.
    auto count = [&](const char* also) {
        return db_.coreDataManager()
            .countEntitiesOfType<DB_Media>(ownItem(keyArg(mediaId), db_.getUserLoggedId(),
                                                   std::string(" AND data_status IS ?") + also,
                                                   {keyArg(std::string(MyHV_Media::DATA_VALID))}))
            .value_or(0);
    };
    // Whether the bytes are there is known from the row's header; they are not read.
    if (count(" AND data IS NOT NULL") > 0) return true;
    // Data kept in a file (documents, videos): whether the file is still there.
    if (count(" AND data_file IS NOT NULL") == 0) return false;
    auto media = getMediaById(mediaId, false);  // no bytes here: they would have been counted above
    return media && media->isDataValid();
}

void MyHV_Media_DBManager::insertUpdateMedia(const MyHV_Media& media) {
    StoreCall call(db_, "MyHV_Media_DBManager:insertUpdateMedia");
    auto owner = db_.getUserLoggedId();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Media>(ownItem(keyArg(media.mediaId()), owner)));
    if (!row) row = newRow(media, owner);
    // The merge works on the row as stored, so the columns of fields the item leaves null are
    // written back with their old values.
    const auto replaced = mergeItem(media, *row);
    save(*row, replaced);
}

void MyHV_Media_DBManager::updateMedias(const std::vector<std::string>& mediaIds, const MediaChange& change) {
    StoreCall call(db_, "MyHV_Media_DBManager:updateMedias");
    const auto owner = db_.getUserLoggedId();
    std::map<std::string, DB_Media> rows;
    // Kept by id, because the loop below walks the ids in the caller's order and may meet one
    // twice.
    for (auto& row : rowsWithKeys<DB_Media>(db_.coreDataManager(), "mediaId", mediaIds, owner))
        if (row.mediaId) rows.emplace(*row.mediaId, std::move(row));
    std::vector<std::optional<std::string>> replaced;
    for (std::size_t i = 0; i < mediaIds.size(); ++i) {
        auto found = rows.find(mediaIds[i]);
        // Without the data's bytes: an item without them leaves the row's as they are.
        auto media = change(i, found == rows.end() ? nullptr : itemOfRow(found->second, false));
        if (!media) continue;
        // The new row joins the map so that a repeated id finds it: for the ids "a", "a" with no
        // stored row, the first change gets nothing and creates the row, and the second gets the
        // item as the first left it.
        if (found == rows.end()) found = rows.emplace(mediaIds[i], newRow(*media, owner)).first;
        replaced.push_back(mergeItem(*media, found->second));
        db_.coreDataManager().updateEntity(found->second);
    }
    // One entry is pushed for each stored item, even when no file was replaced, so an empty list
    // means that nothing was changed.
    if (replaced.empty()) return;
    db_.coreDataManager().saveWithCompletion({});
    // Files go only after the one save that covers the whole batch.
    for (const auto& file : replaced) removeFile(file);
}

DB_Media MyHV_Media_DBManager::newRow(const MyHV_Media& media, const std::optional<std::string>& owner) {
    auto row = db_.coreDataManager().createEntity<DB_Media>();
    // The owner is set together with the id.
    if (auto id = textColumn(media.mediaId())) {
        row.mediaId = std::move(id);
        row.ownerId = owner;
    }
    return row;
}

std::shared_ptr<MyHV_Media> MyHV_Media_DBManager::insertDownloadedParts(const MyHV_Media& media, bool thumbnail,
                                                                        bool data) {
    StoreCall call(db_, "MyHV_Media_DBManager:insertDownloadedParts");
    auto owner = db_.getUserLoggedId();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Media>(ownItem(keyArg(media.mediaId()), owner)));
    if (!row) {
        // Without a row there is no newer address to protect, so the item is stored whole.
        insertUpdateMedia(media);
        return nullptr;
    }
    // The test that the row has an address is needed because two missing addresses would compare
    // equal and let the part through.
    thumbnail = thumbnail && row->thumbnail_url && row->thumbnail_url == textColumn(media.thumbnail_url());
    data = data && row->data_url && row->data_url == textColumn(media.data_url());
    if (thumbnail) {
        takeBytes(media.thumbnail_data(), row->thumbnail_data);
        takeText(media.thumbnail_data_status(), row->thumbnail_data_status);
    }
    std::optional<std::string> replaced;
    if (data) {
        replaced = takeData(media, *row);
        takeText(media.data_status(), row->data_status);
    }
    // When neither address matches any more, the download is dropped and the row is returned
    // without being written.
    if (thumbnail || data) save(*row, replaced);
    return itemOfRow(*row, false);
}

void MyHV_Media_DBManager::save(DB_Media& row, const std::optional<std::string>& replaced) {
    db_.coreDataManager().updateEntity(row);
    db_.coreDataManager().saveWithCompletion({});
    // No row names it any more (each download writes a file of its own).
    removeFile(replaced);
}
