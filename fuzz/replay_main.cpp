// The main of a fuzz target's replay (fuzz/CMakeLists.txt): runs LLVMFuzzerTestOneInput once on the empty
// input, as libFuzzer does first, and then on every file of the folders (and files) given, in name order.
// The target decides what a fault is and aborts on it; the replay then names the input that did it.
//
// Usage: <name>_fuzz_replay <folder or file>...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target; the sanitizer hook exists only in sanitizer builds.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// The input being run, for the handlers below (which may only write what is already there).
char replayCurrentInput[4096] = "(none)";

void replayWriteCurrent(const char* what) {
    const char* parts[] = {"replay: ", what, " on input ", replayCurrentInput, "\n"};
    for (const char* part : parts) {
        std::size_t left = std::strlen(part);
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, part, left);
            if (n <= 0) return;
            part += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

extern "C" void replayOnSignal(int signal) {
    replayWriteCurrent("the target crashed");
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void replayOnSanitizerDeath() { replayWriteCurrent("a sanitizer stopped the target"); }

void replaySetCurrent(const std::string& name) {
    std::size_t n = std::min(name.size(), sizeof replayCurrentInput - 1);
    std::memcpy(replayCurrentInput, name.data(), n);
    replayCurrentInput[n] = '\0';
}

void replayInstallHandlers() {
    // A sanitizer reports memory faults itself and then calls its death callback; without one, the replay
    // catches them too.
    std::vector<int> signals{SIGABRT, SIGILL, SIGTRAP};
    if (__sanitizer_set_death_callback) {
        __sanitizer_set_death_callback(replayOnSanitizerDeath);
    } else {
        signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
    }
    for (int s : signals) ::signal(s, replayOnSignal);
}

// The files below a folder (or the file itself), sorted; false when the path does not exist.
bool replayCollect(const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        out.push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, ec)) return false;
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
    return !ec;
}

// Runs one input from a buffer of exactly its size (so a sanitizer sees a read past its end).
bool replayRun(const std::string& name, const std::vector<char>& bytes) {
    replaySetCurrent(name);
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    try {
        LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replay: the target threw \"%s\" on input %s\n", e.what(), name.c_str());
        return false;
    } catch (...) {
        std::fprintf(stderr, "replay: the target threw on input %s\n", name.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder or file>...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!replayCollect(argv[i], files)) {
            std::fprintf(stderr, "replay: no such corpus folder or file: %s\n", argv[i]);
            return 2;
        }
    }
    replayInstallHandlers();
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::duration slowest{};
    std::string slowestName = "(empty input)";
    if (!replayRun("(empty input)", {})) return 1;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 2;
        }
        const auto before = Clock::now();
        if (!replayRun(file.string(), bytes)) return 1;
        if (Clock::now() - before > slowest) {
            slowest = Clock::now() - before;
            slowestName = file.string();
        }
    }
    using Ms = std::chrono::duration<double, std::milli>;
    std::printf("replay: %zu inputs passed in %.0f ms (slowest %.1f ms: %s)\n", files.size() + 1,
                Ms(Clock::now() - start).count(), Ms(slowest).count(), slowestName.c_str());
    return 0;
}
