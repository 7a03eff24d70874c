#include "support/AllocationHook.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_HOOK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_HOOK_UNDER_ASAN 1
#endif
#endif

#if defined(ORVO_HOOK_UNDER_ASAN)
// AddressSanitizer owns the heap: the replacements forward to its allocator (handing its blocks to glibc's free
// would crash), and its own hooks do the counting, since its operator new does not go through malloc.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
void* __interceptor_malloc(std::size_t size);
void* __interceptor_calloc(std::size_t count, std::size_t size);
void* __interceptor_realloc(void* pointer, std::size_t size);
void __interceptor_free(void* pointer);
}
#define ORVO_REAL(name) __interceptor_##name
// The replacements run while the sanitizer sets itself up, before its shadow memory exists: keep them unchecked.
#define ORVO_HOOK_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#else
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}
#define ORVO_REAL(name) __libc_##name
#define ORVO_HOOK_UNCHECKED
#endif

namespace {

// Plain variables behind compiler atomics: std::atomic's members are out-of-line functions that a sanitizer
// instruments, and the replacements must run before the sanitizer is ready.
bool armed = false;
long allocations = 0;
long frees = 0;
long failAfterCount = -1;

template <typename T> ORVO_HOOK_UNCHECKED T Load(const T* value)
{
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

template <typename T> ORVO_HOOK_UNCHECKED void Store(T* value, T to)
{
    __atomic_store_n(value, to, __ATOMIC_RELAXED);
}

ORVO_HOOK_UNCHECKED void Increment(long* value)
{
    __atomic_fetch_add(value, 1, __ATOMIC_RELAXED);
}

// True when this allocation is to fail; counts it otherwise.
ORVO_HOOK_UNCHECKED bool CountAllocation()
{
    if (!Load(&armed)) return false;
    const long limit = Load(&failAfterCount);
    if (limit >= 0 && Load(&allocations) >= limit) return true;
#if !defined(ORVO_HOOK_UNDER_ASAN)
    Increment(&allocations);
#endif
    return false;
}

ORVO_HOOK_UNCHECKED void CountFree(const volatile void* pointer)
{
    if (pointer != nullptr && Load(&armed)) Increment(&frees);
}

#if defined(ORVO_HOOK_UNDER_ASAN)
ORVO_HOOK_UNCHECKED void OnSanitizerMalloc(const volatile void*, std::size_t)
{
    if (Load(&armed)) Increment(&allocations);
}

[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnSanitizerMalloc, CountFree);
#endif

} // namespace

namespace allocation_hook {

void Arm(long failAfter)
{
    Store(&allocations, 0L);
    Store(&frees, 0L);
    Store(&failAfterCount, failAfter);
    Store(&armed, true);
}

void Disarm()
{
    Store(&armed, false);
}
long Allocations()
{
    return Load(&allocations);
}
long Frees()
{
    return Load(&frees);
}

} // namespace allocation_hook

extern "C" {

ORVO_HOOK_UNCHECKED void* malloc(std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return ORVO_REAL(malloc)(size);
}

ORVO_HOOK_UNCHECKED void* calloc(std::size_t count, std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return ORVO_REAL(calloc)(count, size);
}

ORVO_HOOK_UNCHECKED void* realloc(void* pointer, std::size_t size)
{
    if (CountAllocation()) return nullptr;
    return ORVO_REAL(realloc)(pointer, size);
}

ORVO_HOOK_UNCHECKED void free(void* pointer)
{
#if !defined(ORVO_HOOK_UNDER_ASAN)
    CountFree(pointer);
#endif
    ORVO_REAL(free)(pointer);
}

} // extern "C"
