#pragma once
// One cached media item (MyHV_Media) per media id and signed-in member, in
// DB_Media: every field of the item has a column of its own.
//
// Synchronous on the caller's thread, under the store lock; no errors
// reported. Storing keeps the columns of every field the item leaves null, so
// marking bytes stale and storing the item keeps the old bytes in the row.
// The data is either bytes or the path of a file (data_file): storing one
// drops the other, and a file the row no longer names is removed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Media.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Media_DBManager {
public:
    explicit MyHV_Media_DBManager(MyHV_DBManager& db);

    std::optional<DB_Media> getDBMediaById(const std::string& mediaId);
    // The stored item as a new MyHV_Media (its ownerId stays null), or nothing.
    // withData false: the data's bytes are left unread (stored again, the item keeps the stored ones).
    std::shared_ptr<MyHV_Media> getMediaById(const std::string& mediaId, bool withData = true);
    // What getMediaById(mediaId)->isDataValid() says, without reading the bytes: a row of pictures asks it
    // for each picture it shows, and the bytes are the whole picture.
    bool isDataValid(const std::string& mediaId);
    void insertUpdateMedia(const MyHV_Media& media);
    // A batch of insertUpdateMedia, each item made from the stored one: `change` gets each id's stored item
    // without the data's bytes (nothing: no row) and gives the item to store as insertUpdateMedia takes it
    // (nothing: none). The rows are read in one query and saved once; an id met again gets the item as
    // the batch left it, as one store at a time would.
    using MediaChange =
        std::function<std::shared_ptr<MyHV_Media>(std::size_t index, std::shared_ptr<MyHV_Media> stored)>;
    void updateMedias(const std::vector<std::string>& mediaIds, const MediaChange& change);
    // A download's parts (thumbnail, data): each takes its bytes and status only while the row still names
    // the address the item names, the one fetched; nothing else of the row changes, so a record that named
    // a new picture meanwhile keeps it, not valid, for the next fetch. Without a row the item is stored
    // whole. The row as it is then, without the data's bytes (nothing when there was none): the addresses it
    // names may be newer than the ones fetched.
    std::shared_ptr<MyHV_Media> insertDownloadedParts(const MyHV_Media& media, bool thumbnail, bool data);

private:
    // A new row for the item's id and the owner (no id: a row without one, as the item has none).
    DB_Media newRow(const MyHV_Media& media, const std::optional<std::string>& owner);
    void save(DB_Media& row, const std::optional<std::string>& replaced);

    MyHV_DBManager& db_;
};
