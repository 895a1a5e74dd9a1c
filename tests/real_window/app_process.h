#pragma once
// The app under test as a child process, and what its UI probe (platform/ui/ui_probe.h) reports.
#include <sys/types.h>
#include <QPoint>
#include <QRect>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"

namespace real_window {

// One visible view as the probe reports it; frames in screen coordinates.
struct ShownView {
    std::string cls;  // without namespaces
    std::string id;
    std::string label;
    std::string text;
    QRect frame;
    QRect shown;  // the part of the frame its ancestors do not clip away
    bool enabled = false;
    bool hidden = true;
    bool reachable = false;  // a click at the middle of what shows reaches it, not something on top
    QPoint center() const { return shown.center(); }
    bool clickable() const { return enabled && !hidden && shown.width() > 2 && shown.height() > 2; }
};

// One answer to "views": what the window shows.
struct Screen {
    bool ok = false;
    std::string error;
    QRect window;
    std::vector<std::string> stack;  // controller classes, root to front-most (without namespaces)
    std::string top;                 // the front-most controller's class
    std::string topTitle;
    std::string focusClass;        // the view with the keyboard focus (without namespaces), if any
    int animations = 0;            // view animations still running
    std::vector<ShownView> views;  // front-most first

    // The front-most visible view that matches.
    const ShownView* find(const std::function<bool(const ShownView&)>& match) const;
    const ShownView* byId(const std::string& id) const;
    const ShownView* byLabel(const std::string& label) const;
    const ShownView* byText(const std::string& text) const;
    // Identifier, label or displayed text.
    const ShownView* named(const std::string& name) const;
    std::vector<const ShownView*> all(const std::function<bool(const ShownView&)>& match) const;
    bool inStack(const std::string& cls) const;
    // One line per view, for failure messages.
    std::string describe(std::size_t maxViews = 80) const;
};

// One node of a view's accessibility tree (Qt widgets inside a view, e.g. the file dialog's list).
struct AccessibleNode {
    std::string name;
    QRect frame;
    bool offscreen = false;
};

// One command to a UI probe listening on that socket: its one-line JSON answer, or nothing when it
// does not answer within the timeout.
std::optional<pf::Json> askProbe(const std::string& socketPath, const std::string& command, int timeoutMs);

class AppProcess {
public:
    // The program, its arguments, the environment it gets (in full), the file that takes its stdout and
    // stderr, and its probe socket path.
    AppProcess(std::string program, std::vector<std::string> args, std::map<std::string, std::string> environment,
               std::string logPath, std::string probePath);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    void start();
    // Ends the app (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    bool alive();
    // "exited with 1", "killed by signal 11 (Segmentation fault)"; empty while it runs.
    std::string howItEnded();
    pid_t pid() const { return pid_; }

    // One probe command; nothing when the probe does not answer within the timeout.
    std::optional<pf::Json> ask(const std::string& command, int timeoutMs = 3000);
    Screen screen(int timeoutMs = 3000);
    // The accessibility tree below the front-most visible view with that identifier or label.
    std::vector<AccessibleNode> widgets(const std::string& viewName, int timeoutMs = 3000);
    // The last lines of the app's log.
    std::string logTail(std::size_t lines = 60) const;
    const std::string& logPath() const { return logPath_; }

private:
    std::string program_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> environment_;
    std::string logPath_;
    std::string probePath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace real_window
