#pragma once
// `pendrake-backend serve` as a real child process (PENDRAKE_BACKEND_TOOL), with its
// standard output and error read through pipes, for the tests of several processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/services.h"
#include "support/test_support.h"

namespace serve_process {

// A data folder with one member; their ID token (the key stays in the folder's settings).
struct PreparedFolder {
    testing_support::TempDir dir;
    std::string folder = dir.path() + "/backend";
    std::string uid, token;
    PreparedFolder() {
        backend::useFastPasswordHashing(folder);
        auto b = backend::Backend::open(folder);
        if (!b) return;
        auto s = b->services().accounts().createUser("dora@example.com", "dora-password");
        if (!s) return;
        uid = s->account.uid;
        token = s->idToken;
    }
};

// The open-files limit a child starts with (as `prlimit --nofile=soft:hard` would set it).
struct OpenFiles {
    rlim_t soft = 0, hard = 0;  // 0: this process's
};

// A child process with its standard output and error read through pipes; `env` ("NAME=value") is added
// to this process's environment for it.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args, OpenFiles openFiles = {}, std::vector<std::string> env = {}) {
        // Made before fork(): the child only calls what is safe between fork and exec.
        // The entries given come first: getenv takes the first of a name.
        for (char** e = environ; *e; ++e) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        std::string tool = PENDRAKE_BACKEND_TOOL;
        argv.push_back(tool.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (openFiles.soft > 0) {
                rlimit limit{openFiles.soft, openFiles.hard};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // It keeps none of this process's descriptors: a socket the test closes (a proxy's
            // connection, say) must close, not live on in the child and leave its peer waiting.
            ::close_range(3, ~0U, 0);
            ::execve(tool.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServeProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }

    // The first line on standard output (without its newline), or "" when none comes in time.
    std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (outText_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "";
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            outText_.append(buf, std::size_t(n));
        }
        return outText_.substr(0, outText_.find('\n'));
    }
    // The exit status once it ends (within limit); -1 when it does not, -2 when killed by a signal.
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Stops it, and waits until it has stopped: the signal only asks, and on a loaded machine a thread of
    // the server may still take a request sent just after it. False when it did not stop.
    bool freeze() {
        if (::kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    std::string errorText() {
        std::string text;
        char buf[4096];
        int flags = ::fcntl(err_, F_GETFL);
        ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_;
    bool exited_ = false;
};

inline int portOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

}  // namespace serve_process
