#pragma once
// User defaults: a small key-value store of JSON values, kept in a JSON file in
// the app data folder. Thread-safe; every write is on disk (atomically
// replaced) before the call returns. Never put passwords or tokens here: they
// belong in the credential store.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace pf {

class UserDefaults {
public:
    // The process-wide store: "<app data folder>/UserDefaults.json".
    static UserDefaults& standard();

    // A store over the given file (created on the first write). A file that is
    // not a JSON object is set aside as "<file>.corrupt" and the store starts empty.
    explicit UserDefaults(std::string filePath);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Null when the key is absent.
    Json objectForKey(const std::string& key) const;
    // Setting null removes the key.
    void setObject(Json value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    // A text value, or a number written as text; nothing for other kinds or an absent key.
    std::optional<std::string> stringForKey(const std::string& key) const;
    void setString(const std::string& value, const std::string& key);
    // true for true, a non-zero number, or the texts "YES"/"true"/a non-zero integer.
    bool boolForKey(const std::string& key) const;
    void setBool(bool value, const std::string& key);
    // 0 when absent or not a number.
    std::int64_t integerForKey(const std::string& key) const;
    void setInteger(std::int64_t value, const std::string& key);

    // Every key and value, as one JSON object.
    Json dictionaryRepresentation() const;

    // The error of the most recent write that failed to reach the disk; cleared by a later successful write.
    OptError lastWriteError() const;
    const std::string& filePath() const { return path_; }

private:
    void persist();

    const std::string path_;
    mutable std::mutex mutex_;  // values_, generation_, lastError_
    Json values_ = Json::object();
    std::uint64_t generation_ = 0;
    OptError lastError_;
    std::mutex ioMutex_;  // one writer of the file at a time
    std::uint64_t writtenGeneration_ = 0;
};

}  // namespace pf
