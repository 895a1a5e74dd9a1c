#pragma once
// The app's localised texts by "strloc..." key, read from the string tables of resources/strings/:
// <language>.json (the current locale's language) over en.json, each one JSON object of key -> text.
// Qt-free, so the data layers and the screens read the same table.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/foundation/json.h"

namespace pf {

class StringTable {
public:
    StringTable() = default;
    // The texts of the object's string values (others are skipped).
    explicit StringTable(const Json& table);
    // en.json of the folder, then "<language>.json" over it; files that are missing or not JSON objects
    // are skipped with a log line.
    static std::shared_ptr<const StringTable> fromFolder(const std::string& folder, const std::string& language);

    // The text of key, nothing when no table has it.
    std::optional<std::string> text(const std::string& key) const;
    // The text of key; the key itself when no table has it.
    std::string localized(const std::string& key) const;
    bool empty() const { return texts_.empty(); }

private:
    void merge(const Json& table);
    std::unordered_map<std::string, std::string> texts_;
};

// The app's table: "<resources folder>/strings" in the current locale's language, read on first use.
std::shared_ptr<const StringTable> appStringTable();
// Reads the files again on the next use (after a change of the current locale).
void reloadAppStringTable();
// Replaces the app's table with this one object (tests); null restores the files.
void setAppStringTableOverride(Json table);

}  // namespace pf
