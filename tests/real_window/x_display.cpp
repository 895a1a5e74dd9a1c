/*
 * Runs a private Xvfb for the lifetime of one object and drives it through an Xlib connection. The
 * constructor forks the server, reads the display number it picked from a pipe and connects to it;
 * the input methods queue XTest events and sync, and the grabs copy the root window into a QImage.
 * They all use the one connection, which exists only after the constructor has returned. Failures
 * in the constructor clean up before they throw, and shutdown() serves both that path and the
 * destructor.
 */
#include "real_window/x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace real_window {

namespace {

// How long Xvfb may take to come up on a busy machine.
constexpr int kXvfbStartMs = 30000;

// Waits for the child to end for up to ms; true when it has.
bool reapWithin(pid_t pid, int ms) {
    // Polls every 10 ms without blocking, so an ms of 2000 gives 201 checks over about two
    // seconds. Collecting the child here also keeps it from staying behind as a zombie.
    for (int waited = 0; waited <= ms; waited += 10) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

std::string findXvfb() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path && *path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry, as in "/usr/bin::/bin", means the current folder by Unix
        // convention.
        std::string candidate = (folder.empty() ? "." : folder) + "/Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

XDisplay::XDisplay(int width, int height) : width_(width), height_(height) {
    std::string xvfb = findXvfb();
    if (xvfb.empty())
        throw std::runtime_error("Xvfb was not found on PATH: install the xvfb package (scripts/setup.sh installs it)");
    int fds[2];
    // Close-on-exec keeps both pipe ends out of Xvfb; only the copy made with dup in the child
    // survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server_ = ::fork();
    if (server_ < 0) throw std::runtime_error("fork failed");
    if (server_ == 0) {
        // The server goes with this process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int displayFd = ::dup(fds[1]);  // without close-on-exec: Xvfb writes its display number there
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        std::string fd = std::to_string(displayFd);
        ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbStartMs);
    // The number may arrive in pieces, so reading goes on until its newline. Each poll waits at
    // most 100 ms, which lets the deadline be checked even when the server stays silent.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buffer[32];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // The end of the pipe can be seen only because the parent closed its own write end above;
        // otherwise this process would itself keep the pipe open.
        if (n <= 0) break;  // Xvfb ended without a display
        number.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        ::kill(server_, SIGKILL);
        reapWithin(server_, 2000);
        server_ = -1;
        throw std::runtime_error("Xvfb (" + xvfb + ") did not report a display within " +
                                 std::to_string(kXvfbStartMs / 1000) + " s");
    }
    // The server writes "99\n", for example, and the name becomes ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
    display_ = XOpenDisplay(name_.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    if (!display_ || !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        // The destructor does not run for a constructor that throws, so the connection and the
        // server are released here.
        shutdown();
        throw std::runtime_error("cannot open the X display " + name_ + " with the XTest extension");
    }
}

XDisplay::~XDisplay() {
    shutdown();
}

void XDisplay::shutdown() {
    // The connection is closed while the server still runs: Xlib by default ends the whole process
    // when its server goes away under an open connection.
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        if (!reapWithin(server_, 3000)) {
            ::kill(server_, SIGKILL);
            reapWithin(server_, 3000);
        }
    }
    server_ = -1;
}

void XDisplay::sync() const {
    XSync(display_, False);
}

void XDisplay::moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    sync();
}

void XDisplay::click(int x, int y) {
    // A member's clicks come apart: one within the double-click time at the place of the last is the
    // second click of a double click, which never reaches a screen the first one brought up.
    std::this_thread::sleep_until(lastClick_ + std::chrono::milliseconds(500));
    // Taken before the motion and the presses, so the 500 ms run from the start of one click to
    // the start of the next.
    lastClick_ = std::chrono::steady_clock::now();
    moveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    sync();
}

void XDisplay::doubleClick(int x, int y) {
    moveTo(x, y);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    }
    sync();
}

void XDisplay::pressKeysym(unsigned long keysym) {
    KeyCode code = XKeysymToKeycode(display_, keysym);
    // Zero means that no key of the current layout yields this keysym.
    if (code == 0) throw std::runtime_error("no key for keysym " + std::to_string(keysym));
    // The unshifted level of the key; anything else needs shift on this layout.
    bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != keysym;
    KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    sync();
}

void XDisplay::type(const std::string& text) {
    // Read as unsigned so that bytes from 0x80 up stay positive and fall through to the refusal.
    for (unsigned char c : text) {
        if (c == '\n') {
            pressKeysym(XK_Return);
        } else if (c >= 0x20 && c < 0x7f) {
            pressKeysym(c);  // printable ASCII keysyms are the characters themselves
        } else {
            throw std::runtime_error("only printable ASCII is typed");
        }
    }
}

void XDisplay::key(const std::string& keysymName) {
    KeySym sym = XStringToKeysym(keysymName.c_str());
    if (sym == NoSymbol) throw std::runtime_error("unknown key " + keysymName);
    pressKeysym(sym);
}

QImage XDisplay::grab() const {
    return grab(QRect(0, 0, width_, height_));
}

QImage XDisplay::grab(const QRect& part) const {
    // Clipping comes first because XGetImage reports an error for a rectangle beyond the root
    // window. On a 100 x 100 screen, a part at (90, 90) of 20 x 20 gives a 10 x 10 picture.
    QRect r = part.intersected(QRect(0, 0, width_, height_));
    if (r.isEmpty()) return {};
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), r.x(), r.y(), unsigned(r.width()),
                              unsigned(r.height()), AllPlanes, ZPixmap);
    if (!image) return {};
    QImage out(r.width(), r.height(), QImage::Format_RGB32);
    for (int y = 0; y < r.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < r.width(); ++x) {
            unsigned long pixel = XGetPixel(image, x, y);  // a 24-bit TrueColor screen: 0xRRGGBB
            // The alpha byte is filled in since the pixel carries none: 0x123456 becomes
            // 0xff123456.
            line[x] = 0xff000000u | QRgb(pixel & 0xffffffu);
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace real_window
