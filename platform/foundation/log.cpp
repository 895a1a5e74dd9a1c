/*
 * Sends log lines to one process-wide sink that can be swapped while other threads log, and keeps
 * a number and name for each thread that asks. Lines run through the sink under a shared lock,
 * while setLogSink takes the same lock exclusively. An atomic flag mirrors whether a sink is set,
 * so isLogEnabled needs no lock.
 */
#include "platform/foundation/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace pf {
namespace {

LogSink defaultSink() {
    const char* env = std::getenv("PENDRAKE_LOG");
    if (env && (std::strcmp(env, "off") == 0 || std::strcmp(env, "0") == 0)) return {};
    return [](std::string_view line) {
        // Callers hold only the shared lock, so several threads may be in here at once; this mutex
        // keeps their lines whole.
        static std::mutex m;
        std::lock_guard lock(m);
        std::cerr << line << '\n';
    };
}

struct SinkHolder {
    std::shared_mutex mutex;
    std::shared_ptr<const LogSink> sink = std::make_shared<const LogSink>(defaultSink());
    std::atomic<bool> enabled{static_cast<bool>(*sink)};
};

SinkHolder& holder() {
    // Built on first use, so logging also works from other files' static initialisers; the
    // environment is read at that moment.
    static SinkHolder h;
    return h;
}

std::atomic<int> g_threadCounter{0};

struct ThreadInfo {
    // Numbers start at 1 and follow the order in which threads first ask, not the order they
    // started.
    int number = ++g_threadCounter;
    std::string name;
};

ThreadInfo& threadInfo() {
    thread_local ThreadInfo info;
    return info;
}

}  // namespace

LogSink setLogSink(LogSink sink) {
    auto& h = holder();
    std::unique_lock lock(h.mutex);
    auto old = h.sink;
    h.sink = std::make_shared<const LogSink>(std::move(sink));
    h.enabled = static_cast<bool>(*h.sink);
    return old ? *old : LogSink{};
}

bool isLogEnabled() { return holder().enabled.load(std::memory_order_relaxed); }

void logLine(std::string_view line) {
    // The sink runs under the shared lock so that setLogSink waits for calls in
    // flight: once it returns, the old sink (and whatever it captured) is no
    // longer in use and may be destroyed.
    auto& h = holder();
    std::shared_lock lock(h.mutex);
    if (h.sink && *h.sink) (*h.sink)(line);
}

void logf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Cuts the text at 1023 characters and always terminates it.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logLine(buf);
}

std::string currentThreadDescription() {
    auto& info = threadInfo();
    char buf[160];
    std::snprintf(buf, sizeof buf, "<Thread: %p>{number = %d, name = %s}", static_cast<void*>(&info),
                  info.number, info.name.empty() ? "(null)" : info.name.c_str());
    return buf;
}

void setCurrentThreadName(std::string name) { threadInfo().name = std::move(name); }

}  // namespace pf
