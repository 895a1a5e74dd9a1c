#include "platform/ui/ui_probe.h"

#include <cxxabi.h>
#include <unistd.h>
#include <QAccessible>
#include <QApplication>
#include <QByteArray>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>
#include <cstdlib>
#include <string_view>
#include <typeinfo>

#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/application.h"
#include "platform/ui/control.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_p.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// A request line longer than this is not a command; the connection is dropped.
constexpr qint64 kProbeMaxLine = 4096;
// Enough for any screen of the app (the file dialog's list included), bounded for a huge folder.
constexpr int kProbeMaxAccessibleNodes = 4000;
// A shown text or name goes out as its start and its whole length: rows of a member's megabyte texts,
// escaped whole at every look, held the app's main thread for seconds and its heap for megabytes.
constexpr std::size_t kProbeTextBytes = 4096;

std::string probeTypeName(const View& view) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(view).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(view).name();
    std::free(demangled);
    return name;
}

// What the member sees: a password field shows one mark per character, never the password.
std::string probeShownText(const View& view) {
    std::string text = view.displayedText();
    if (auto* field = dynamic_cast<const TextField*>(&view); field && field->isSecureTextEntry())
        return std::string(std::size_t(detail::qs(text).toUcs4().size()), '*');
    return text;
}

// Sets `key` to the start of the text and `key`Length to its whole length in bytes.
void probeText(pf::Json& out, const std::string& key, std::string_view text) {
    out[key] = std::string(detail::utf8Start(text, kProbeTextBytes));
    out[key + "Length"] = text.size();
}

pf::Json probeRect(const QRect& r) {
    return pf::Json::array({r.x(), r.y(), r.width(), r.height()});
}

// The window's origin on the screen: frames are window coordinates.
QPoint probeWindowOrigin(const Window& window) {
    return window.widget()->mapToGlobal(QPoint(0, 0));
}

// Whether a click at the middle of what shows of the view reaches the view (or one of its subviews),
// not something lying on top of it.
bool probeReachable(View& view, Window& window, const QRect& shown, QPoint origin) {
    if (shown.isEmpty()) return false;
    QPoint at = shown.center() - origin;
    QWidget* hit = window.widget()->childAt(at);
    View* hitView = View::fromWidget(hit ? hit : window.widget());
    return hitView && (hitView == &view || hitView->isDescendantOf(&view));
}

// Visible views front-most first (later subviews lie on top), each with the part of its frame that
// its ancestors do not clip away (every view's widget clips its children).
void probeCollect(View& view, Window& window, const QRect& clip, QPoint origin, pf::Json& out) {
    if (view.isHidden() || view.alpha() <= 0) return;
    QRect frame = detail::toQRect(view.convertRectToView(view.bounds(), nullptr)).translated(origin);
    QRect shown = frame.intersected(clip);
    const auto& subs = view.subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) probeCollect(**it, window, shown, origin, out);
    // Not covered by a presented screen, and not a disabled control. A view that lets touches through
    // (labels, pictures) stays enabled: a click on it reaches what lies below, as a member's does.
    bool enabled = view.widget()->isEnabled();
    if (auto* control = dynamic_cast<Control*>(&view)) enabled = enabled && control->isEnabled();
    pf::Json entry{{"class", probeTypeName(view)},
                   {"id", view.accessibilityIdentifier()},
                   {"frame", probeRect(frame)},
                   {"shown", probeRect(shown)},
                   {"enabled", enabled},
                   {"hidden", !view.isVisibleOnScreen() || shown.isEmpty()},
                   {"reachable", probeReachable(view, window, shown, origin)}};
    probeText(entry, "label", view.accessibilityLabel());
    probeText(entry, "text", probeShownText(view));
    out.push_back(std::move(entry));
}

pf::Json probeController(const ViewController* vc) {
    if (!vc) return nullptr;
    return pf::Json{{"class", vc->className()}, {"title", vc->title()}};
}

pf::Json probeViews() {
    Window* window = Application::shared().keyWindow();
    if (!window) return pf::Json{{"ok", false}, {"error", "no key window"}};
    QPoint origin = probeWindowOrigin(*window);
    QRect windowRect(origin, window->widget()->size());
    pf::Json views = pf::Json::array();
    probeCollect(*window, *window, windowRect, origin, views);
    pf::Json stack = pf::Json::array();
    auto controllers = window->screenStack();
    for (ViewController* vc : controllers) stack.push_back(probeController(vc));
    View* focused = View::fromWidget(QApplication::focusWidget());
    return pf::Json{
        {"ok", true},
        {"window", probeRect(windowRect)},
        {"active", window->widget()->isActiveWindow()},
        {"animations", runningAnimationCount()},
        {"stack", stack},
        {"top", probeController(controllers.empty() ? nullptr : controllers.back())},
        {"focus", focused ? pf::Json{{"class", probeTypeName(*focused)}, {"id", focused->accessibilityIdentifier()}}
                          : pf::Json(nullptr)},
        {"views", views}};
}

View* probeFindVisible(View& view, const std::string& name) {
    if (view.isHidden() || view.alpha() <= 0) return nullptr;
    const auto& subs = view.subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (View* found = probeFindVisible(**it, name)) return found;
    return view.accessibilityIdentifier() == name || view.accessibilityLabel() == name ? &view : nullptr;
}

void probeAccessible(QAccessibleInterface* node, int depth, pf::Json& out) {
    if (!node || !node->isValid() || out.size() >= std::size_t(kProbeMaxAccessibleNodes)) return;
    QAccessible::State state = node->state();
    if (state.invisible) return;
    // A password input's accessible name is its text: the probe shows marks instead.
    auto* edit = qobject_cast<QLineEdit*>(node->object());
    bool secret = edit && edit->echoMode() != QLineEdit::Normal;
    auto text = [&](QAccessible::Text which) {
        QString t = node->text(which);
        return secret ? std::string(std::size_t(t.toUcs4().size()), '*') : detail::str(t);
    };
    pf::Json entry{{"role", int(node->role())},
                   {"frame", probeRect(node->rect())},
                   {"depth", depth},
                   {"offscreen", bool(state.offscreen)},
                   {"disabled", bool(state.disabled)},
                   {"selected", bool(state.selected)},
                   {"focused", bool(state.focused)}};
    probeText(entry, "name", text(QAccessible::Name));
    probeText(entry, "value", text(QAccessible::Value));
    out.push_back(std::move(entry));
    for (int i = 0, n = node->childCount(); i < n; ++i) probeAccessible(node->child(i), depth + 1, out);
}

pf::Json probeWidgets(const std::string& name) {
    Window* window = Application::shared().keyWindow();
    View* view = window ? probeFindVisible(*window, name) : nullptr;
    if (!view) return pf::Json{{"ok", false}, {"error", "no visible view named " + name}};
    pf::Json nodes = pf::Json::array();
    probeAccessible(QAccessible::queryAccessibleInterface(view->widget()), 0, nodes);
    return pf::Json{{"ok", true}, {"nodes", nodes}};
}

pf::Json probeAnswer(const std::string& line) {
    if (line == "ping") return pf::Json{{"ok", true}, {"pid", long(::getpid())}};
    if (line == "views") return probeViews();
    if (line.rfind("widgets ", 0) == 0) return probeWidgets(line.substr(8));
    return pf::Json{{"ok", false}, {"error", "unknown command"}};
}

void probeServe(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        std::string line = socket->readLine(kProbeMaxLine).trimmed().toStdString();
        std::string answer = probeAnswer(line).dump(-1, ' ', false, pf::Json::error_handler_t::replace) + "\n";
        socket->write(answer.data(), qint64(answer.size()));
    }
    if (socket->bytesAvailable() > kProbeMaxLine) socket->abort();
}

}  // namespace

void startUiProbeFromEnvironment() {
    static bool started = false;
    const char* path = std::getenv("PENDRAKE_UI_PROBE");
    if (started || !path || !*path || !QApplication::instance()) return;
    started = true;
    // Lives as long as Qt's application; only this user may connect.
    auto* server = new QLocalServer(QApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(QString::fromLocal8Bit(path));
    if (!server->listen(QString::fromLocal8Bit(path))) {
        pf::logLine("ui probe: cannot listen on " + std::string(path) + ": " + detail::str(server->errorString()));
        delete server;
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { probeServe(socket); });
        }
    });
    pf::logLine("ui probe: listening on " + std::string(path));
}

}  // namespace ui
