// Resident memory of the test process, and the highest it reaches while a check runs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

namespace testing_support {

// Under AddressSanitizer freed blocks stay resident in its quarantine (256 MB by default), and under
// ThreadSanitizer every block has its shadow, so a process's growth says nothing of what the code keeps:
// memory bounds are checked in the plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentGrowthIsMeaningful = false;
#else
inline constexpr bool kResidentGrowthIsMeaningful = true;
#endif

// Resident memory of this process, in bytes.
inline std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The largest resident size seen while it lives, sampled every few milliseconds.
class PeakMemory {
public:
    PeakMemory() : base_(residentBytes()), peak_(base_) {
        sampler_ = std::thread([this] {
            while (!stop_) {
                std::size_t now = residentBytes();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PeakMemory() { stopSampling(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    // The highest seen so far, now included.
    std::size_t peak() const { return std::max(peak_.load(), residentBytes()); }
    // How far above its start it went; sampling ends.
    std::size_t growth() {
        stopSampling();
        return peak_ - base_;
    }

private:
    void stopSampling() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    std::size_t base_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace testing_support
