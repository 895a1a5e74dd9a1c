#include "platform/ui/application.h"

#include <malloc.h>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Process arguments handed to Qt; they must outlive its application object.
int g_argc = 1;
char g_arg0[] = "pendrake";
char* g_defaultArgv[] = {g_arg0, nullptr};
char** g_argv = g_defaultArgv;

Rect g_screenBounds(0, 0, 390, 844);

// Posts drains of the main queue onto Qt's event loop. Held by the wakeup hook,
// which may run on any thread, also while the process shuts down.
struct Bridge {
    std::mutex mutex;
    QObject* target = nullptr;
    std::atomic<bool> scheduled{false};
};

std::shared_ptr<Bridge>& bridge() {
    static auto* b = new std::shared_ptr<Bridge>(std::make_shared<Bridge>());
    return *b;
}

void drainMainQueue() {
    bridge()->scheduled = false;
    pf::MainRunLoop::drain();
}

void installBridge() {
    auto b = bridge();
    {
        std::lock_guard lock(b->mutex);
        b->target = new QObject(qApp);  // lives as long as Qt's application
    }
    pf::MainRunLoop::setWakeupHook([b] {
        if (b->scheduled.exchange(true)) return;  // one drain in flight is enough
        std::lock_guard lock(b->mutex);
        if (b->target)
            QMetaObject::invokeMethod(b->target, &drainMainQueue, Qt::QueuedConnection);
        else
            b->scheduled = false;
    });
    QObject::connect(qApp, &QObject::destroyed, [b] {
        pf::MainRunLoop::setWakeupHook({});
        std::lock_guard lock(b->mutex);
        b->target = nullptr;
    });
    // Work that became due without a post (or before the hook existed) runs
    // when the loop is about to wait.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, b->target, [] {
            if (pf::MainRunLoop::pending() > 0) pf::MainRunLoop::drain();
        });
    QMetaObject::invokeMethod(b->target, &drainMainQueue, Qt::QueuedConnection);
}

bool underTest() {
    const char* t = std::getenv("PENDRAKE_TEST");
    return t && *t && std::string(t) != "0";
}

// The platform Qt is to use: the one asked for, else off screen for tests and machines without a display
// (instead of failing to find one), else Qt's own choice (empty).
std::string platformChoice() {
    if (const char* asked = std::getenv("QT_QPA_PLATFORM")) return asked;
    bool hasDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    return underTest() || !hasDisplay ? "offscreen" : "";
}

}  // namespace

bool Application::showsWindows() {
    std::string platform = platformChoice();
    platform = platform.substr(0, platform.find(':'));
    return platform != "offscreen" && platform != "minimal";
}

Application::Application() {
    // The allocator raises its threshold for mapping a block of its own to the largest block freed so
    // far (up to 32 MiB), after which such blocks come from the arenas, one per busy thread, which keep
    // their peak: each drawing of a large picture on a worker (a tall PDF page) left tens of megabytes
    // behind, and the app grew with every viewing. A fixed threshold gives large blocks back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (!QApplication::instance()) {
        if (!std::getenv("QT_QPA_PLATFORM"))
            if (std::string platform = platformChoice(); !platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        new QApplication(g_argc, g_argv);  // lives for the whole process
        QApplication::setQuitOnLastWindowClosed(true);
    }
    installBridge();
    if (!underTest()) opener_ = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(detail::qs(url))); };
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [this](Qt::ApplicationState state) {
        if (!delegate_) return;
        if (state == Qt::ApplicationActive)
            delegate_->didBecomeActive(*this);
        else
            delegate_->willResignActive(*this);
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [this] {
        if (delegate_) delegate_->willTerminate(*this);
    });
}

Application::~Application() = default;

Application& Application::shared() {
    static Application* app = new Application();  // lives for the whole process
    return *app;
}

bool Application::exists() { return QApplication::instance() != nullptr; }

int Application::run() { return QApplication::exec(); }

void Application::quit(int code) { QCoreApplication::exit(code); }

void Application::processEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    pf::MainRunLoop::drain();
}

bool Application::canOpenURL(const std::string& url) {
    QUrl parsed(detail::qs(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    QString scheme = parsed.scheme().toLower();
    // A composed mail goes to the desktop's mail program.
    if (scheme == "mailto") return !parsed.path().isEmpty();
    if (parsed.host().isEmpty()) return false;
    return scheme == "http" || scheme == "https";
}

bool Application::openURL(const std::string& url) {
    openRequests_.push_back(url);
    if (!canOpenURL(url)) {
        pf::logLine("ui: an address that is not http(s) or mailto was not opened");
        return false;
    }
    return opener_ ? opener_(url) : false;
}

bool Application::openLinkURL(const std::string& url) {
    QUrl parsed(detail::qs(url), QUrl::StrictMode);
    QString scheme = parsed.scheme().toLower();
    bool contact = parsed.isValid() && (scheme == "mailto" || scheme == "tel") && !parsed.path().isEmpty();
    if (!contact) return openURL(url);
    openRequests_.push_back(url);
    return opener_ ? opener_(url) : false;
}

void Application::setApplicationIconBadgeNumber(long number) {
    badgeNumber_ = std::max(0L, number);
    for (Window* w : windows_) w->setTitle(badgeNumber_ > 0 ? "Pendrake (" + std::to_string(badgeNumber_) + ")" : "Pendrake");
}

void Application::registerWindow(Window* window) { windows_.push_back(window); }

void Application::unregisterWindow(Window* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    if (keyWindow_ == window) keyWindow_ = windows_.empty() ? nullptr : windows_.back();
}

void Application::makeKey(Window* window) { keyWindow_ = window; }

int ApplicationMain(int argc, char** argv, std::unique_ptr<ApplicationDelegate> delegate) {
    static int storedArgc = argc;  // Qt keeps references to both
    g_argc = storedArgc;
    g_argv = argv;
    pf::MainRunLoop::bindToCurrentThread();
    Application& app = Application::shared();
    app.setDelegate(delegate.get());
    if (delegate) delegate->didFinishLaunching(app);
    int rc = app.run();
    app.setDelegate(nullptr);
    return rc;
}

Rect Screen::mainBounds() { return g_screenBounds; }
void Screen::setMainBounds(Rect bounds) { g_screenBounds = bounds; }

}  // namespace ui
