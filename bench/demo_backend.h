#pragma once
// The embedded back end with the demo data, in a benchmark's folder, and Anna's app on it, as the app
// benchmarks start them.
#include <memory>
#include <string>
#include <utility>

#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "bench/temp_folder.h"
#include "platform/foundation/log.h"
#include "platform/ui/test_driver.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyPendrake.h"
#include "sync/MyHV_NetworkManager.h"

namespace bench_support {

inline std::shared_ptr<backend::Backend> openDemoBackend(const std::string& backendFolder) {
    backend::useFastPasswordHashing(backendFolder);
    backend::BackendOptions options;
    options.durable = false;
    auto server = backend::Backend::open(backendFolder, options);
    backend::loadDemoDataOnce(*server, backend::defaultDemoFolder());
    return server;
}

// A benchmark's folder with the demo back end in it, and Anna's app on it once started.
struct DemoWorld {
    TempFolder folder;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> instance;
    ui::TestDriver driver;
    // Set: Anna's app reaches the back end at that address (trusting that PEM file), not in process.
    std::string backendUrl, backendCaFile;

    DemoWorld() {
        pf::setLogSink({});
        server = openDemoBackend(folder.path() + "/backend");
    }

    // Anna's app, its own data beside the back end's, once her sign-in is answered.
    void startAnnasApp() {
        MyPendrake::Options instanceOptions;
        instanceOptions.dataFolder = folder.path() + "/app";
        if (backendUrl.empty()) {
            instanceOptions.backend = server;
        } else {
            instanceOptions.backendUrl = backendUrl;
            instanceOptions.backendCaFile = backendCaFile;
        }
        instance = std::make_unique<MyPendrake::Instance>(std::move(instanceOptions));
        MyPendrake::configure();
        driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); });
        bool done = false;
        MyPendrake::loginManager()->login("anna.rossi@pendrake.demo", "anna-demo-1", [&](pf::OptError) { done = true; });
        driver.runUntil([&] { return done; }, pf::Millis(60000));
    }
};

}  // namespace bench_support
