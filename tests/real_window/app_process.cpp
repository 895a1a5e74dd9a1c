/*
 * Runs a program as a child process in a process group of its own, its output appended to a log,
 * and asks it about its user interface through a local socket. Each question opens a new
 * connection, sends one line and reads one line of JSON back; a failure gives an empty result or a
 * Screen with its error set. A Screen is a snapshot that is searched without asking again. The
 * exit status is collected once and kept, so how a run ended can still be told after it was
 * stopped, until the next start.
 */
#include "real_window/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace real_window {

namespace {

// Keeps what follows the last "::", so "a::b::C" gives "C"; a name without one comes back
// unchanged.
std::string withoutNamespaces(const std::string& name) {
    auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

// Expects [x, y, width, height], so [10, 20, 300, 40] is a 300 by 40 rectangle at 10,20. Anything
// but an array of four gives an empty rectangle.
QRect rectFromProbe(const pf::Json& value) {
    if (!value.is_array() || value.size() != 4) return {};
    return QRect(value[0].get<int>(), value[1].get<int>(), value[2].get<int>(), value[3].get<int>());
}

// A missing key, a null or a value that is not a string all read as empty text, so callers need no
// checks of their own.
std::string textFromProbe(const pf::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A connected socket to the probe, or -1.
int connectToProbe(const std::string& path) {
    sockaddr_un address{};
    // The path and its closing NUL must both fit into sun_path, so a length equal to the array's
    // size is already too long; the copy below relies on this.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the connection from leaking into a program started while it is open.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- Screen ------------------------------------------------------------------------------------

const ShownView* Screen::find(const std::function<bool(const ShownView&)>& match) const {
    // The first match in the order of the views wins. The pointer leads into this Screen's own
    // list and is valid only while that list stays unchanged.
    for (const auto& v : views)
        if (match(v)) return &v;
    return nullptr;
}

const ShownView* Screen::byId(const std::string& id) const {
    return find([&](const ShownView& v) { return v.id == id; });
}

const ShownView* Screen::byLabel(const std::string& label) const {
    return find([&](const ShownView& v) { return v.label == label; });
}

const ShownView* Screen::byText(const std::string& text) const {
    return find([&](const ShownView& v) { return v.text == text; });
}

// Takes the first view that has the name as its id, label or text. An id has no precedence: an
// earlier view with that text wins over a later one with that id.
const ShownView* Screen::named(const std::string& name) const {
    return find([&](const ShownView& v) { return v.id == name || v.label == name || v.text == name; });
}

std::vector<const ShownView*> Screen::all(const std::function<bool(const ShownView&)>& match) const {
    std::vector<const ShownView*> out;
    for (const auto& v : views)
        if (match(v)) out.push_back(&v);
    return out;
}

// The stack holds class names without namespaces, so cls must be given without them too.
bool Screen::inStack(const std::string& cls) const {
    for (const auto& c : stack)
        if (c == cls) return true;
    return false;
}

std::string Screen::describe(std::size_t maxViews) const {
    if (!ok) return "no screen: " + error;
    std::string out = "screens:";
    for (const auto& c : stack) out += " " + c;
    if (animations > 0) out += "\nview animations running: " + std::to_string(animations);
    out += "\nvisible views, front-most first:\n";
    std::size_t n = 0;
    for (const auto& v : views) {
        // Hidden views and those with no id, label or text are left out and do not count towards
        // the limit.
        if (v.hidden || (v.id.empty() && v.label.empty() && v.text.empty())) continue;
        // With a limit of 2, the third view that qualifies prints the dots and ends the list.
        if (++n > maxViews) {
            out += "  ...\n";
            break;
        }
        out += "  " + v.cls + (v.id.empty() ? "" : " #" + v.id) + (v.label.empty() ? "" : " [" + v.label + "]") +
               (v.text.empty() ? "" : " \"" + v.text.substr(0, 60) + "\"") + " at " + std::to_string(v.shown.x()) +
               "," + std::to_string(v.shown.y()) + " " + std::to_string(v.shown.width()) + "x" +
               std::to_string(v.shown.height()) + (v.enabled ? "" : " (disabled)") + (v.reachable ? "" : " (covered)") +
               "\n";
    }
    return out;
}

// ---- AppProcess --------------------------------------------------------------------------------

AppProcess::AppProcess(std::string program, std::vector<std::string> args,
                       std::map<std::string, std::string> environment, std::string logPath, std::string probePath)
    : program_(std::move(program)),
      args_(std::move(args)),
      environment_(std::move(environment)),
      logPath_(std::move(logPath)),
      probePath_(std::move(probePath)) {}

AppProcess::~AppProcess() {
    stop();
}

// Ends a run still going first, so one object never has two children. Arguments and environment
// are prepared before the fork, which leaves the child only system calls to make before it becomes
// the program.
void AppProcess::start() {
    stop();
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment_) envStrings.push_back(key + "=" + value);
    std::vector<char*> argv{const_cast<char*>(program_.c_str())};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pointers are taken in a second pass, once envStrings has stopped growing; growth could
    // move the strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Appending keeps the output of earlier runs in the log. The descriptor itself closes on exec,
    // but the copies made by dup2 do not carry that flag and stay open as the program's output.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot write the app log " + logPath_);
    // A status left from an earlier run would make alive() call the new child dead.
    status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Only the child runs this block. When execve fails it leaves with 127, which howItEnded()
    // then reports as "exited with 127".
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        ::setpgid(0, 0);                     // its helpers (the web engine's) end with it
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(program_.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here: a stop right after the start must reach the group
    ::close(log);
}

bool AppProcess::alive() {
    if (pid_ <= 0) return false;
    if (status_) return false;
    int status = 0;
    // Collects the child if it has ended, without blocking. The kernel hands the status out only
    // once, so it is stored here for later calls.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::string AppProcess::howItEnded() {
    // Calling alive() first collects a child that has just ended. The text is empty while the
    // child runs or when no status was ever collected.
    if (alive() || !status_) return {};
    int s = *status_;
    if (WIFEXITED(s)) return "exited with " + std::to_string(WEXITSTATUS(s));
    if (WIFSIGNALED(s))
        return "killed by signal " + std::to_string(WTERMSIG(s)) + " (" + ::strsignal(WTERMSIG(s)) + ")";
    return "ended";
}

// Asks the group to end, allows it about 5 s, then kills it. The child is collected on the way, so
// its status remains available.
void AppProcess::stop() {
    if (pid_ <= 0) return;
    if (alive()) {
        ::kill(-pid_, SIGTERM);  // the app's process group: the app and its helpers
        ::kill(pid_, SIGTERM);
        // At most 250 pauses of 20 ms; alive() collects the child as soon as it ends, which cuts
        // the wait short.
        for (int waited = 0; waited < 5000 && alive(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (alive()) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this waits without a time limit for the
            // child to be collected.
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        }
    }
    ::kill(-pid_, SIGKILL);  // helpers left behind by a crash
    // Makes a second stop() do nothing and keeps later signals from going to an id the system may
    // have reused. The status is left alone on purpose of howItEnded().
    pid_ = -1;
}

std::optional<pf::Json> askProbe(const std::string& socketPath, const std::string& command, int timeoutMs) {
    int fd = connectToProbe(socketPath);
    if (fd < 0) return std::nullopt;
    std::string line = command + "\n";
    // One deadline for the whole answer: each poll gets only the time left, so an answer that
    // trickles in cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed by the other side into a failed send; otherwise
    // SIGPIPE would end the test program.
    bool complete = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    complete = complete && [&] {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, int(left.count())) <= 0) return false;
            char buffer[65536];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A connection closed before the newline means a cut-off answer, which counts as none.
            if (n <= 0) return false;
            answer.append(buffer, std::size_t(n));
            // An answer may arrive in several pieces; the newline at its end marks it complete.
            if (answer.back() == '\n') return true;
        }
    }();
    ::close(fd);
    if (!complete) return std::nullopt;
    // Parsing without exceptions gives a discarded value for bad JSON, which becomes an empty
    // result like the other failures.
    auto parsed = pf::Json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<pf::Json> AppProcess::ask(const std::string& command, int timeoutMs) {
    return askProbe(probePath_, command, timeoutMs);
}

Screen AppProcess::screen(int timeoutMs) {
    Screen s;
    auto answer = ask("views", timeoutMs);
    if (!answer) {
        // Tells an app that hangs from one that has ended, and for the latter says how.
        s.error = alive() ? "the probe did not answer" : "the app is not running (" + howItEnded() + ")";
        return s;
    }
    const pf::Json& a = *answer;
    if (!a.value("ok", false)) {
        s.error = textFromProbe(a, "error");
        return s;
    }
    s.ok = true;
    s.window = rectFromProbe(a["window"]);
    for (const auto& c : a["stack"]) s.stack.push_back(withoutNamespaces(textFromProbe(c, "class")));
    if (a["top"].is_object()) {
        s.top = withoutNamespaces(textFromProbe(a["top"], "class"));
        s.topTitle = textFromProbe(a["top"], "title");
    }
    s.animations = a.value("animations", 0);
    if (a["focus"].is_object()) s.focusClass = withoutNamespaces(textFromProbe(a["focus"], "class"));
    for (const auto& v : a["views"]) {
        ShownView view;
        view.cls = withoutNamespaces(textFromProbe(v, "class"));
        view.id = textFromProbe(v, "id");
        view.label = textFromProbe(v, "label");
        view.text = textFromProbe(v, "text");
        view.frame = rectFromProbe(v["frame"]);
        view.shown = rectFromProbe(v["shown"]);
        // Missing flags are read as disabled, hidden and unreachable, so an incomplete entry is
        // not taken for a view that can be used.
        view.enabled = v.value("enabled", false);
        view.hidden = v.value("hidden", true);
        view.reachable = v.value("reachable", false);
        s.views.push_back(std::move(view));
    }
    return s;
}

std::vector<AccessibleNode> AppProcess::widgets(const std::string& viewName, int timeoutMs) {
    std::vector<AccessibleNode> out;
    auto answer = ask("widgets " + viewName, timeoutMs);
    // A failed question and a view without nodes both give an empty list, so callers cannot tell
    // them apart from the result.
    if (!answer || !answer->value("ok", false)) return out;
    for (const auto& n : (*answer)["nodes"])
        out.push_back(AccessibleNode{textFromProbe(n, "name"), rectFromProbe(n["frame"]), n.value("offscreen", false)});
    return out;
}

std::string AppProcess::logTail(std::size_t lines) const {
    std::ifstream in(logPath_);
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        tail.push_back(line);
        // Keeps no more than the wanted number of lines while reading the whole log: with 2
        // wanted, lines a, b, c leave b and c.
        if (tail.size() > lines) tail.pop_front();
    }
    std::string out;
    for (const auto& l : tail) out += l + "\n";
    return out;
}

}  // namespace real_window
