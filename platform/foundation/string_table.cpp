/*
 * Merges JSON files of key and text into one map and keeps a process-wide table built on first
 * use. Later merges overwrite earlier ones, so English goes in first and the current language
 * covers it key by key. A reload or a new override only drops the cached table; the next
 * appStringTable() builds it again under the same lock.
 */
#include "platform/foundation/string_table.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/foundation/date.h"
#include "platform/foundation/log.h"
#include "platform/foundation/resources.h"

namespace pf {

StringTable::StringTable(const Json& table) {
    merge(table);
}

void StringTable::merge(const Json& table) {
    // A null from readTable() ends here, so a file that could not be read changes nothing.
    if (!table.is_object()) return;
    for (const auto& [key, value] : table.items())
        if (value.is_string()) texts_[key] = value.get<std::string>();
}

namespace {

Json readTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    // A parse error comes back as a discarded value instead of an exception; that is no object, so
    // the check below catches it.
    Json json = Json::parse(ss.str(), nullptr, false);
    if (!json.is_object()) {
        logf("strings: %s is not a JSON object; skipped", path.c_str());
        return nullptr;
    }
    return json;
}

// Only plain language codes name a table file.
bool isPlainLanguage(const std::string& language) {
    // Keeps separators and dots out of the file path: "de" passes, while "pt-BR" and "../x" fail
    // and leave only en.json in use.
    return !language.empty() && language.size() <= 8 &&
           language.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

}  // namespace

std::shared_ptr<const StringTable> StringTable::fromFolder(const std::string& folder, const std::string& language) {
    auto table = std::make_shared<StringTable>();
    Json base = readTable(folder + "/en.json");
    if (base.is_null()) logf("strings: no en.json in %s", folder.c_str());
    table->merge(base);
    if (isPlainLanguage(language) && language != "en") table->merge(readTable(folder + "/" + language + ".json"));
    return table;
}

std::optional<std::string> StringTable::text(const std::string& key) const {
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

std::string StringTable::localized(const std::string& key) const {
    auto found = text(key);
    return found ? *found : key;
}

namespace {

struct AppTable {
    std::mutex mutex;
    std::shared_ptr<const StringTable> table;
    Json override_;
};

AppTable& appTable() {
    // Never destroyed, so code still running at exit can use the lock and the table.
    static auto* t = new AppTable();
    return *t;
}

}  // namespace

std::shared_ptr<const StringTable> appStringTable() {
    auto& t = appTable();
    std::lock_guard lock(t.mutex);
    if (!t.table) {
        if (!t.override_.is_null()) {
            t.table = std::make_shared<StringTable>(t.override_);
        } else {
            t.table = StringTable::fromFolder(resourcesFolder() + "/strings", currentLocale().languageCode());
        }
    }
    // Callers share ownership: a table fetched before a reload stays valid, with its old texts.
    return t.table;
}

void reloadAppStringTable() {
    auto& t = appTable();
    std::lock_guard lock(t.mutex);
    t.table.reset();
}

void setAppStringTableOverride(Json table) {
    auto& t = appTable();
    std::lock_guard lock(t.mutex);
    t.override_ = std::move(table);
    t.table.reset();
}

}  // namespace pf
