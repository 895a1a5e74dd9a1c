#pragma once
// Memory for the tree's nodes and child-map entries: fixed-size blocks that a
// freed node gives back to a pool, and that the next node of that size takes.
//
// A growing tree would otherwise touch fresh memory page by page (a page fault
// each, on the writing thread), and a freed tree's pages would go back to the
// system only to be faulted in again by the next. The pool takes memory in
// huge-page runs and keeps what it gets. Each thread allocates from a
// cache of its own and trades blocks with the shared pool in groups; a block
// may be freed on any thread. A fork()ed child inherits a consistent pool.
#include <cstddef>
#include <new>

namespace pf::tree::node_pool {

// Largest block served from the pool; larger requests go to operator new.
inline constexpr std::size_t kMaxBlock = 256;

void* allocate(std::size_t bytes);
void deallocate(void* p, std::size_t bytes);

// Blocks of the pool's size classes taken from the system so far (for tests).
std::size_t blocksReserved();

template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n == 1 && sizeof(T) <= kMaxBlock && alignof(T) <= 16) return static_cast<T*>(node_pool::allocate(sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && sizeof(T) <= kMaxBlock && alignof(T) <= 16) return node_pool::deallocate(p, sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace pf::tree::node_pool
