#include "platform/tree/node_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace pf::tree::node_pool {

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxBlock / kGranule;
// Blocks a thread takes from or gives back to the shared pool at once: one
// lock per group rather than per node.
constexpr std::size_t kGroup = 64;
// Memory taken from the system at once: one transparent huge page where the
// system gives them. Touching fresh memory costs a fault per page, and on a
// virtual machine far more than the zeroing; a huge page is one fault for 512.
constexpr std::size_t kRunBytes = std::size_t(2) << 20;

char* mapRun() {
    // Twice the size, to cut an aligned run out of it.
    void* p = ::mmap(nullptr, 2 * kRunBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t aligned = (start + kRunBytes - 1) & ~(std::uintptr_t(kRunBytes) - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (std::uintptr_t end = start + 2 * kRunBytes; end > aligned + kRunBytes)
        ::munmap(reinterpret_cast<void*>(aligned + kRunBytes), end - (aligned + kRunBytes));
    auto* run = reinterpret_cast<char*>(aligned);
    ::madvise(run, kRunBytes, MADV_HUGEPAGE);  // a hint: small pages where there are no huge ones
    return run;
}

struct FreeBlock {
    FreeBlock* next;
};

std::size_t classOf(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule - 1; }
std::size_t blockBytes(std::size_t cls) { return (cls + 1) * kGranule; }

struct SharedPool {
    std::mutex mutex;
    FreeBlock* free[kClasses] = {};
    char* run = nullptr;
    std::size_t runLeft = 0;
    std::size_t reserved = 0;

    // Under mutex.
    FreeBlock* carve(std::size_t cls) {
        std::size_t bytes = blockBytes(cls);
        if (runLeft < bytes) {
            run = mapRun();
            runLeft = kRunBytes;
        }
        auto* b = reinterpret_cast<FreeBlock*>(run);
        run += bytes;
        runLeft -= bytes;
        ++reserved;
        return b;
    }
};

SharedPool& shared() {
    // Never destroyed: nodes are freed until the process ends.
    static SharedPool* pool = [] {
        auto* p = new SharedPool;
        // A child forked while another thread held the lock would wait on it forever.
        ::pthread_atfork([] { shared().mutex.lock(); }, [] { shared().mutex.unlock(); },
                         [] { shared().mutex.unlock(); });
        return p;
    }();
    return *pool;
}

struct ThreadCache {
    FreeBlock* head[kClasses] = {};
    std::size_t count[kClasses] = {};
    ~ThreadCache();
};

// Set once the thread's cache is gone (thread exit): its later frees go to the shared pool.
thread_local bool t_cacheGone = false;
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
    SharedPool& s = shared();
    std::lock_guard lock(s.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (FreeBlock* b = head[c]) {
            head[c] = b->next;
            b->next = s.free[c];
            s.free[c] = b;
        }
        count[c] = 0;
    }
    t_cacheGone = true;
}

void refill(ThreadCache& cache, std::size_t cls) {
    SharedPool& s = shared();
    std::lock_guard lock(s.mutex);
    std::size_t n = 0;
    for (; n < kGroup && s.free[cls]; ++n) {
        FreeBlock* b = s.free[cls];
        s.free[cls] = b->next;
        b->next = cache.head[cls];
        cache.head[cls] = b;
    }
    for (; n < kGroup; ++n) {
        FreeBlock* b = s.carve(cls);
        b->next = cache.head[cls];
        cache.head[cls] = b;
    }
    cache.count[cls] += n;
}

// Hands a group of the cache's blocks back, so that a thread that only frees
// (a tree built on one thread and released on another) does not hoard them.
void drain(ThreadCache& cache, std::size_t cls) {
    FreeBlock* first = cache.head[cls];
    FreeBlock* last = first;
    for (std::size_t i = 1; i < kGroup; ++i) last = last->next;
    cache.head[cls] = last->next;
    cache.count[cls] -= kGroup;
    SharedPool& s = shared();
    std::lock_guard lock(s.mutex);
    last->next = s.free[cls];
    s.free[cls] = first;
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes > kMaxBlock) return ::operator new(bytes);
    std::size_t cls = classOf(bytes == 0 ? 1 : bytes);
    if (t_cacheGone) {
        SharedPool& s = shared();
        std::lock_guard lock(s.mutex);
        if (FreeBlock* b = s.free[cls]) {
            s.free[cls] = b->next;
            return b;
        }
        return s.carve(cls);
    }
    ThreadCache& cache = t_cache;
    if (!cache.head[cls]) refill(cache, cls);
    FreeBlock* b = cache.head[cls];
    cache.head[cls] = b->next;
    --cache.count[cls];
    return b;
}

void deallocate(void* p, std::size_t bytes) {
    if (!p) return;
    if (bytes > kMaxBlock) {
        ::operator delete(p);
        return;
    }
    std::size_t cls = classOf(bytes == 0 ? 1 : bytes);
    auto* b = static_cast<FreeBlock*>(p);
    if (t_cacheGone) {
        SharedPool& s = shared();
        std::lock_guard lock(s.mutex);
        b->next = s.free[cls];
        s.free[cls] = b;
        return;
    }
    ThreadCache& cache = t_cache;
    b->next = cache.head[cls];
    cache.head[cls] = b;
    if (++cache.count[cls] >= 2 * kGroup) drain(cache, cls);
}

std::size_t blocksReserved() {
    SharedPool& s = shared();
    std::lock_guard lock(s.mutex);
    return s.reserved;
}

}  // namespace pf::tree::node_pool
