/*
 * Holds settings in one JSON object in memory and writes the whole object to its file after a
 * change. The typed getters read through objectForKey() and convert leniently; the setters end in
 * setObject(), which raises a generation number and calls persist(). mutex_ covers the values and
 * is held briefly, while ioMutex_ is held through the file write, so readers need not wait for the
 * disk. persist() takes ioMutex_ first, then mutex_; code taking them in reverse could deadlock.
 */
#include "platform/foundation/user_defaults.h"

#include <strings.h>
#include <cstdio>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"

namespace pf {

UserDefaults& UserDefaults::standard() {
    static auto* defaults = new UserDefaults(appDataFolder() + "/UserDefaults.json");
    return *defaults;
}

UserDefaults::UserDefaults(std::string filePath) : path_(std::move(filePath)) {
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) makeFolders(path_.substr(0, slash));
    auto text = readWholeFile(path_);
    // Without text to parse, values_ stays the empty object it starts as.
    if (!text) return;
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Keep the unreadable file for inspection rather than overwrite it on the next write.
    std::string aside = path_ + ".corrupt";
    std::rename(path_.c_str(), aside.c_str());
    logf("UserDefaults: %s is not a JSON object; moved aside, starting empty", path_.c_str());
}

Json UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Returns a copy, since another thread may change values_ once the lock is gone.
    return it == values_.end() ? Json() : *it;
}

void UserDefaults::setObject(Json value, const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        // A discarded value is what a failed non-throwing parse leaves; it removes the key as null
        // does.
        if (value.is_null() || value.is_discarded())
            values_.erase(key);
        else
            values_[key] = std::move(value);
        ++generation_;
    }
    // Called after the lock is released, because persist() locks mutex_ itself and the mutex is
    // not recursive.
    persist();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    setObject(nullptr, key);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Json v = objectForKey(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

void UserDefaults::setString(const std::string& value, const std::string& key) {
    setObject(value, key);
}

bool UserDefaults::boolForKey(const std::string& key) const {
    Json v = objectForKey(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "true") == 0) return true;
        // Leading digits decide: "2x" is true, "0" and "no" are false.
        return std::strtoll(s.c_str(), nullptr, 10) != 0;
    }
    return false;
}

void UserDefaults::setBool(bool value, const std::string& key) {
    setObject(value, key);
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    Json v = objectForKey(key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // Drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Reads leading digits and ignores the rest: "42px" gives 42, "abc" gives 0.
    if (v.is_string()) return std::strtoll(v.get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

void UserDefaults::setInteger(std::int64_t value, const std::string& key) {
    setObject(value, key);
}

Json UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

OptError UserDefaults::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void UserDefaults::persist() {
    // Writers serialise on the file; one that finds a newer snapshot already
    // written has nothing left to do, so the file always ends with the latest state.
    std::lock_guard io(ioMutex_);
    std::string text;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // When two threads make changes 5 and 6, the first one here may save both as generation 6;
        // the other then finds 6 <= 6 and returns.
        if (generation_ <= writtenGeneration_) return;
        generation = generation_;
        // Invalid UTF-8 inside a value is replaced, where the default handler would throw.
        text = values_.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    OptError err = writeFileAtomically(path_, text, 0600);
    if (err) logf("UserDefaults: could not save %s: %s", path_.c_str(), err->description.c_str());
    writtenGeneration_ = generation;
    std::lock_guard lock(mutex_);
    lastError_ = err;
}

}  // namespace pf
