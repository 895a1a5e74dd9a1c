#pragma once
// The back end's settings file, <data folder>/settings.json (owner-only).
//
// Each service keeps one section. Secrets (token keys, live-stream key texts)
// are generated at random the first time a section is read and then kept, so
// no key is ever a literal of the program. Tests write smaller hash limits or
// fixed values into a section before the service starts.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

class SettingsFile {
public:
    // Loads <folder>/settings.json, creating the folder; a missing or unreadable
    // file starts empty (an unreadable one is kept aside as settings.json.bad).
    static std::shared_ptr<SettingsFile> open(const std::string& folder);

    // The section with every key of defaults that it lacks added; added keys are
    // written to the file at once. A default that is a function result (a random
    // key) is therefore generated only once per data folder. A value whose type
    // differs from its default's is reported in problems() and the default is
    // returned in its place (the file keeps it), so readers never meet it.
    pf::Json ensureSection(const std::string& name, const pf::Json& defaults);
    // Wrong-typed values met by ensureSection ("accounts.token_key must be a
    // text"); the back end refuses to start while there are any.
    std::vector<std::string> problems() const;
    pf::Json section(const std::string& name) const;
    // Merges values into a section (top-level keys replaced) and saves.
    pf::OptError updateSection(const std::string& name, const pf::Json& values);

    const std::string& path() const { return path_; }

private:
    explicit SettingsFile(std::string path) : path_(std::move(path)) {}
    pf::OptError saveLocked();

    mutable std::mutex mutex_;
    std::string path_;
    pf::Json root_ = pf::Json::object();
    std::vector<std::string> problems_;
};

// A fresh random secret of 32 bytes, Base64 text.
std::string randomSecret();

}  // namespace backend
