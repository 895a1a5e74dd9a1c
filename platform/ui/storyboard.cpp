/*
 * Keeps a process-wide table of scene factories and segues, each keyed by storyboard name plus its
 * own name. Performing a segue looks up its record, makes the destination through instantiate,
 * lets the caller prepare it, and then shows it from the source. A segue holds its destination
 * only by name, so the scene may be registered later, as long as it is there when the segue is
 * performed.
 */
#include "platform/ui/storyboard.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"

namespace ui {

namespace {

struct Segue {
    std::string destination;
    SegueKind kind = SegueKind::Push;
};

// The one mutex guards both maps; every access below takes it first.
struct Registry {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Storyboard::Factory> scenes;
    std::map<std::pair<std::string, std::string>, Segue> segues;
};

Registry& registry() {
    // Built on first use, so registrations made while other static objects are being constructed
    // find it ready.
    static Registry r;
    return r;
}

}  // namespace

void Storyboard::registerScene(const std::string& storyboard, const std::string& identifier, Factory factory) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.scenes[{storyboard, identifier}] = std::move(factory);
}

void Storyboard::registerSegue(const std::string& storyboard, const std::string& segue,
                               const std::string& destinationScene, SegueKind kind) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.segues[{storyboard, segue}] = Segue{destinationScene, kind};
}

bool Storyboard::hasScene(const std::string& storyboard, const std::string& identifier) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.scenes.count({storyboard, identifier}) != 0;
}

std::shared_ptr<ViewController> Storyboard::instantiate(const std::string& storyboard, const std::string& identifier) {
    // The factory is copied out under the lock, so a registration that replaces it meanwhile
    // cannot disturb the call.
    Factory factory;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.scenes.find({storyboard, identifier});
        if (it != r.scenes.end()) factory = it->second;
    }
    // Made outside the lock: a scene's constructor may instantiate others.
    auto controller = factory ? factory() : nullptr;
    // A registered factory that returns null ends up here too, with the same message as an unknown
    // scene.
    if (!controller) pf::logLine("ui: storyboard " + storyboard + " has no scene " + identifier);
    return controller;
}

std::string Storyboard::segueDestination(const std::string& storyboard, const std::string& segue) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.segues.find({storyboard, segue});
    return it == r.segues.end() ? std::string() : it->second.destination;
}

std::shared_ptr<ViewController> Storyboard::performSegue(const std::string& storyboard, const std::string& segue,
                                                         ViewController& source, const Prepare& prepare,
                                                         bool animated) {
    Segue found;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.segues.find({storyboard, segue});
        if (it == r.segues.end()) {
            pf::logLine("ui: storyboard " + storyboard + " has no segue " + segue);
            return nullptr;
        }
        // Copied so that the lock can be released here: instantiate takes the same mutex, which is
        // not recursive, and would deadlock if it were still held.
        found = it->second;
    }
    auto destination = instantiate(storyboard, found.destination);
    if (!destination) return nullptr;
    // Runs before the push or present, so what it sets is in place when the transition starts.
    if (prepare) prepare(*destination);
    auto* nav = source.navigationController();
    if (found.kind == SegueKind::Push && nav) {
        nav->pushViewController(destination, animated);
    } else {
        source.presentViewController(destination, animated);
    }
    return destination;
}

std::vector<std::string> Storyboard::sceneIdentifiers(const std::string& storyboard) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    // The map orders its keys by storyboard first and then by identifier, so one storyboard's
    // names come out already sorted.
    for (const auto& [key, factory] : r.scenes)
        if (key.first == storyboard) out.push_back(key.second);
    return out;
}

std::vector<std::string> Storyboard::segueIdentifiers(const std::string& storyboard) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const auto& [key, segue] : r.segues)
        if (key.first == storyboard) out.push_back(key.second);
    return out;
}

}  // namespace ui
