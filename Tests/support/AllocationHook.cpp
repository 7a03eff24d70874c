#include "support/AllocationHook.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> frees{0};
std::atomic<long> failAfterCount{-1};

// True when this allocation is to fail; counts it otherwise.
bool CountAllocation()
{
    if (!armed.load(std::memory_order_relaxed)) return false;
    const long limit = failAfterCount.load(std::memory_order_relaxed);
    if (limit >= 0 && allocations.load(std::memory_order_relaxed) >= limit) return true;
    allocations.fetch_add(1, std::memory_order_relaxed);
    return false;
}

}  // namespace

namespace allocation_hook {

void Arm(long failAfter)
{
    allocations = 0;
    frees = 0;
    failAfterCount = failAfter;
    armed = true;
}

void Disarm() { armed = false; }
long Allocations() { return allocations; }
long Frees() { return frees; }

}  // namespace allocation_hook

extern "C" {

void* malloc(std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return __libc_realloc(pointer, size);
}

void free(void* pointer)
{
    if (pointer != nullptr && armed.load(std::memory_order_relaxed)) frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(pointer);
}

}  // extern "C"
