/*
 * Seeds a data folder with demo content and keeps the addresses stored in the database in step
 * with the running back end. Loading writes the tree first, then accounts, contacts, the chat
 * conversation, constants and files, and the marker last, so a load that fails midway is repeated
 * on the next start. The constant and file steps compare with what is stored and write just the
 * differences, which lets them run again on each start. Writes are collected as one JSON object of
 * paths relative to a root and are waited for before the next step begins.
 */
#include "backend/demo.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"

#ifndef PENDRAKE_RESOURCES_DIR
#define PENDRAKE_RESOURCES_DIR "resources"
#endif

namespace backend {

namespace {

pf::Error demoError(const std::string& text) { return pf::Error{"backend.demo", 1, text}; }

// An unreadable file and malformed JSON both give nullopt: the false argument makes the parser
// return a discarded value instead of throwing. Callers therefore cannot tell the two apart.
std::optional<pf::Json> readJson(const std::string& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    pf::Json json = pf::Json::parse(ss.str(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

// "${now}" and "${now-<ms>}" become numbers; everything else stays.
void resolvePlaceholders(pf::Json& value, std::int64_t now) {
    if (value.is_object() || value.is_array()) {
        for (auto& child : value) resolvePlaceholders(child, now);
        return;
    }
    if (!value.is_string()) return;
    // This reference points into value, so text must not be read once value has been assigned a
    // number.
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "${now}") {
        value = now;
    } else if (text.rfind("${now-", 0) == 0 && text.back() == '}') {
        std::int64_t minus = 0;
        // Parsing starts after the six characters of "${now-" and stops before the brace. With now
        // at 1000000, "${now-5000}" becomes 995000. The whole span must be a number: "${now-5x}"
        // leaves end short of the brace and "${now-}" has no digits, so both stay text.
        auto [end, ec] = std::from_chars(text.data() + 6, text.data() + text.size() - 1, minus);
        if (ec == std::errc() && end == text.data() + text.size() - 1) value = now - minus;
    }
}

pf::OptError writeAndWait(DatabaseEngine& db, const std::string& root, const pf::Json& updates) {
    // Having nothing to write counts as success, and it is decided before root is parsed, so a bad
    // root goes unreported here when updates is empty.
    if (updates.empty()) return std::nullopt;
    auto path = db::Path::parse(root);
    if (!path) return demoError("bad root " + root);
    return db.updateChildValuesAndWait(*path, updates);
}

// The atomic write returns an error when it fails, hence the negation: true means the marker is in
// place.
bool writeMarker(const std::string& file) { return !pf::writeFileAtomically(file, "loaded\n", 0600); }

}  // namespace

namespace {
// A variable that is set but empty counts as unset, and the folder fixed at compile time is used.
std::string resourcesFolder() {
    const char* env = std::getenv("PENDRAKE_RESOURCES_DIR");
    return env && *env ? env : PENDRAKE_RESOURCES_DIR;
}
}  // namespace

std::string defaultDemoFolder() {
    return resourcesFolder() + "/demo";
}

std::string defaultRulesFile() {
    return resourcesFolder() + "/database.rules.json";
}

pf::OptError loadDemoDataOnce(Backend& backend, const std::string& demoFolder, bool* loadedNow) {
    if (loadedNow) *loadedNow = false;
    std::string marker = backend.dataFolder() + "/" + kDemoMarkerFile;
    if (std::filesystem::exists(marker)) return std::nullopt;

    auto accounts = readJson(demoFolder + "/accounts.json");
    auto tree = readJson(demoFolder + "/tree.json");
    // Indexing a missing "tree" key yields null, which fails the object test, so a file without
    // that key is reported like a missing one.
    if (!accounts || !tree || !(*tree)["tree"].is_object()) return demoError("demo data missing in " + demoFolder);
    std::string root = tree->value("root", std::string("demo"));

    pf::Json data = (*tree)["tree"];
    // One time is used for the whole tree, so the gaps between its timestamps stay as the file
    // gives them.
    resolvePlaceholders(data, backend.serverTimeMillis());
    // Each node two levels down replaces only itself, so nothing beside it is lost.
    pf::Json updates = pf::Json::object();
    // A section "posts" holding "p1" and "p2" becomes the updates "posts/p1" and "posts/p2", which
    // leaves a stored "posts/p9" alone. A section that is not an object has no children to split
    // and is written whole; an empty object adds no update.
    for (auto& [section, children] : data.items()) {
        if (!children.is_object()) {
            updates[section] = children;
            continue;
        }
        for (auto& [key, value] : children.items()) updates[section + "/" + key] = value;
    }
    if (auto err = writeAndWait(backend.database(), root, updates)) return err;

    AccountService& accountService = backend.services().accounts();
    for (const auto& member : (*accounts)["members"]) {
        std::string email = member.value("email", "");
        // Members left by an earlier load that did not finish are skipped, so repeating the load
        // does not import them twice.
        if (accountService.accountByEmail(email)) continue;
        auto made = accountService.importAccount(member.value("uid", ""), email, member.value("password", ""),
                                                 member.value("email_verified", false));
        if (!made) return demoError("cannot create the demo member " + email + ": " + made.error->description);
    }
    // The chat engine's contact directory lists every demo member.
    ChatFunctions& chat = backend.services().chatFunctions();
    for (const auto& member : (*accounts)["members"]) {
        // The promise is shared because std::function needs a copyable callback and a promise can
        // only be moved. The get() below blocks until the callback has run, so contacts are
        // written one at a time and the first error ends the load.
        auto promise = std::make_shared<std::promise<pf::OptError>>();
        auto written = promise->get_future();
        chat.putContact(member.value("uid", ""), member.value("firstname", ""), member.value("lastname", ""),
                        member.value("email", ""), "", [promise](pf::OptError e) { promise->set_value(std::move(e)); });
        if (auto err = written.get()) return err;
    }
    // The chat engine's demo conversation, written as its functions leave it (they act only for members).
    if (auto engine = readJson(demoFolder + "/engine.json")) {
        pf::Json engineTree = (*engine)["tree"];
        if (!engineTree.is_object()) return demoError("engine.json has no tree");
        resolvePlaceholders(engineTree, backend.serverTimeMillis());
        std::string tenant = engine->value("tenant", std::string("chat"));
        pf::Json engineUpdates = pf::Json::object();
        // Three levels are flattened, so each update replaces one entry, such as
        // "users/u1/kind/c1", and its stored siblings remain. Only the "users" branch of the
        // engine tree is written.
        for (auto& [uid, member] : engineTree["users"].items())
            for (auto& [kind, entries] : member.items())
                for (auto& [cid, value] : entries.items()) engineUpdates["users/" + uid + "/" + kind + "/" + cid] = value;
        if (auto err = writeAndWait(backend.database(), "apps/" + tenant, engineUpdates)) return err;
    }
    // The marker does not exist yet, so this call stops after the constants; the files are stored
    // and addressed by the next call, which uses the demoFolder given here.
    if (auto err = publishLiveStreamConstants(backend, root)) return err;
    if (auto err = publishDemoFiles(backend, demoFolder, root)) return err;
    // Must stay the last step that can fail: once the marker exists, later calls return at the top
    // and would never complete a partial load.
    if (!writeMarker(marker)) return demoError("cannot write " + marker);
    pf::logLine("backend: demo data loaded");
    if (loadedNow) *loadedNow = true;
    return std::nullopt;
}

namespace {

// The update that makes a server constant say value; nothing when it already does.
void setConstant(Backend& backend, const std::string& root, const std::string& id, const std::string& value,
                 pf::Json& updates) {
    auto path = db::Path::parse(root + "/constants/" + id + "/details/value");
    // Only the value is compared, so an unchanged constant keeps its old update timestamp and
    // causes no write.
    if (path && backend.database().value(*path) == pf::Json(value)) return;
    // The update names the details node itself, so its four fields are replaced together.
    updates["constants/" + id + "/details"] = {{"constantId", id},
                                               {"value", value},
                                               {"timestamp_update", backend.serverTimeMillis()},
                                               {"availability_status", "ENABLED"}};
}

// The demo files' download addresses written where files.json says, for this run's base URL.
// storeMissing: files not stored yet are put into storage first; otherwise they are left out.
pf::OptError writeDemoFileAddresses(Backend& backend, const std::string& demoFolder, const std::string& root,
                                    bool storeMissing) {
    auto list = readJson(demoFolder + "/files.json");
    if (!list) return std::nullopt;  // no demo files
    BackendServices& services = backend.services();
    StorageService& storage = services.storage();
    const std::string& bucket = storage.defaultBucket();
    pf::Json updates = pf::Json::object();
    for (const auto& entry : (*list)["files"]) {
        std::string path = root + "/" + entry.value("path", "");
        // The storage path is built from the database root and the entry's path, and a file
        // already stored there is not read from the demo folder again.
        auto meta = storage.metadata(bucket, path);
        if (!meta && !storeMissing) continue;
        if (!meta) {
            auto contents = pf::readWholeFile(demoFolder + "/" + entry.value("file", ""));
            if (!contents) return demoError("demo file missing: " + entry.value("file", ""));
            meta = storage.putObject(bucket, path, std::vector<std::uint8_t>(contents->begin(), contents->end()),
                                     entry.value("contentType", "application/octet-stream"));
            if (!meta) return demoError("cannot store " + path + ": " + meta.error->description);
        }
        std::string url = services.downloadUrl(*meta.value);
        if (entry.contains("constant")) setConstant(backend, root, entry["constant"].get<std::string>(), url, updates);
        for (const auto& field : entry.value("urlAt", pf::Json::array())) {
            // For "posts/p1/image" the parent checked is "posts/p1" below root. A name without a
            // slash is its own parent, so it is updated only if it already has a value.
            std::string at = field.get<std::string>();
            // Only into records that are still there: a removed post is not brought back as a fragment.
            auto parent = db::Path::parse(root + "/" + at.substr(0, at.rfind('/')));
            if (!parent || backend.database().value(*parent).is_null()) continue;
            auto current = db::Path::parse(root + "/" + at);
            // Fields that already hold this address are left out, so a run with an unchanged base
            // URL writes nothing.
            if (current && backend.database().value(*current) == pf::Json(url)) continue;
            updates[at] = url;
        }
    }
    return writeAndWait(backend.database(), root, updates);
}

}  // namespace

pf::OptError publishLiveStreamConstants(Backend& backend, const std::string& root) {
    BackendServices& services = backend.services();
    // Checked up front because the write below would accept a bad root if there were nothing to
    // update.
    if (!db::Path::parse(root)) return demoError("bad root " + root);
    pf::Json updates = pf::Json::object();
    auto constants = services.liveStream().constants(services.baseUrl());
    // Empty while live video is off, so no client is sent to a hub of an earlier run.
    constants[kVideoHubUrlConstant] = services.videoHubAddress();
    constants[kVideoApiKeyConstant] = services.hasVideoHub() ? services.videoHub().serviceKey() : std::string();
    for (const auto& [id, value] : constants) setConstant(backend, root, id, value, updates);
    if (auto err = writeAndWait(backend.database(), root, updates)) return err;
    // Addresses written by an earlier run (another port, the embedded back end before serving) follow this one's.
    if (!std::filesystem::exists(backend.dataFolder() + "/" + kDemoMarkerFile)) return std::nullopt;
    return writeDemoFileAddresses(backend, defaultDemoFolder(), root, false);
}

pf::OptError publishDemoFiles(Backend& backend, const std::string& demoFolder, const std::string& root) {
    return writeDemoFileAddresses(backend, demoFolder, root, true);
}

std::shared_ptr<Backend> startEmbeddedBackend(pf::OptError* error) {
    auto backend = Backend::open(pf::appDataFolder() + "/backend", {}, error);
    if (!backend) return nullptr;
    pf::OptError err = loadDemoDataOnce(*backend, defaultDemoFolder());
    // Needed even after a load that has just published: on later starts the load returns at once,
    // and these two calls are what bring the constants and addresses up to date. The second also
    // stores listed files that are missing from storage.
    if (!err) err = publishLiveStreamConstants(*backend);
    if (!err) err = publishDemoFiles(*backend, defaultDemoFolder());
    // The first error skips the remaining steps, and returning null releases this function's hold
    // on the opened back end.
    if (err) {
        pf::logLine("backend: " + err->description);
        if (error) *error = err;
        return nullptr;
    }
    return backend;
}

}  // namespace backend
