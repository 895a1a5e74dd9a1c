#pragma once
// Demo data and start-up of the embedded back end.
//
// Demo data lives in <resources>/demo: accounts.json (members with their demo
// passwords, listed in the README) and tree.json (the database tree below the
// environment root). Texts "${now}" and "${now-<ms>}" in the tree become the
// load time in ms (minus ms). It is loaded once per data folder: a marker file
// written after a complete load keeps later starts from loading it again.
#include <memory>
#include <string>

#include "platform/foundation/error.h"

namespace backend {

class Backend;

inline constexpr const char* kDemoMarkerFile = "demo-data-loaded";
// The video hub's address and service key, published beside the live-stream constants.
inline constexpr const char* kVideoHubUrlConstant = "STREAMING_HUB_URL";
inline constexpr const char* kVideoApiKeyConstant = "STREAMING_API_KEY";

// $PENDRAKE_RESOURCES_DIR/demo, else the source tree's resources/demo.
std::string defaultDemoFolder();
// The database rules file beside the demo folder: <resources>/database.rules.json.
std::string defaultRulesFile();

// Loads the demo data unless the marker says it was loaded; *loadedNow tells
// whether this call loaded it.
pf::OptError loadDemoDataOnce(Backend& backend, const std::string& demoFolder, bool* loadedNow = nullptr);

// Writes this run's live-stream addresses and key texts, and the video hub's
// address and service key (both "" while live video is off), as the server
// constants the app reads (below <root>/constants), when they differ. Once the
// demo data was loaded, the demo files' download addresses are brought to this
// run's base URL too (the files of resources/demo that are stored): a folder
// opened embedded and later served, or on another loopback port, hands out
// addresses that reach this run. Call it whenever the base URL is set.
pf::OptError publishLiveStreamConstants(Backend& backend, const std::string& root = "demo");

// The files listed in <demo folder>/files.json are put into the back end's storage (once) and this run's
// download addresses are written where the list says: a server constant, or fields of stored records.
pf::OptError publishDemoFiles(Backend& backend, const std::string& demoFolder, const std::string& root = "demo");
// The app's back end: <app data folder>/backend, demo data loaded on first
// start, live-stream constants published. Nothing (and *error) on failure.
std::shared_ptr<Backend> startEmbeddedBackend(pf::OptError* error = nullptr);

}  // namespace backend
