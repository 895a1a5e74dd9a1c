#pragma once
// Scenes and segues built in code under the names the screens use to open each
// other: a storyboard name and a scene identifier give a fresh controller; a
// segue name of a storyboard gives its destination scene and whether it is
// pushed or presented. Registration is idempotent (the last factory wins).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class ViewController;

enum class SegueKind { Push, Present };

class Storyboard {
public:
    using Factory = std::function<std::shared_ptr<ViewController>()>;
    using Prepare = std::function<void(ViewController& destination)>;

    static void registerScene(const std::string& storyboard, const std::string& identifier, Factory factory);
    static void registerSegue(const std::string& storyboard, const std::string& segue, const std::string& destinationScene,
                              SegueKind kind);

    static bool hasScene(const std::string& storyboard, const std::string& identifier);
    // A fresh controller of the scene; null (logged) for an unknown one.
    static std::shared_ptr<ViewController> instantiate(const std::string& storyboard, const std::string& identifier);
    // Makes the segue's destination, lets prepare fill it, then pushes it on the source's navigation
    // controller (a push without one is presented) or presents it. Null (logged) for an unknown segue.
    static std::shared_ptr<ViewController> performSegue(const std::string& storyboard, const std::string& segue,
                                                        ViewController& source, const Prepare& prepare = {},
                                                        bool animated = true);

    // Registered names, sorted.
    static std::vector<std::string> sceneIdentifiers(const std::string& storyboard);
    static std::vector<std::string> segueIdentifiers(const std::string& storyboard);
    // The destination scene of a segue; empty when unknown.
    static std::string segueDestination(const std::string& storyboard, const std::string& segue);
};

}  // namespace ui
