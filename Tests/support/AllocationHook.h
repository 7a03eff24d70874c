// Replaces malloc/calloc/realloc/free (and so operator new/delete) in the test binary that links it, so a test
// can count the heap calls made inside a region and make allocations fail on purpose. Link only into test
// executables of their own: it changes the allocator for the whole process.
#ifndef ORVO_TEST_ALLOCATION_HOOK_H
#define ORVO_TEST_ALLOCATION_HOOK_H

namespace allocation_hook {

// Starts counting from zero. While failAfter >= 0, the allocation after that many successful ones returns null
// (and so does every later one until Disarm).
void Arm(long failAfter = -1);
void Disarm();

// Heap calls (allocations, reallocations and frees of non-null pointers) seen since Arm.
long Allocations();
long Frees();

// Counts heap calls inside its lifetime; a test asserts on the counts after the region.
struct Region {
    explicit Region(long failAfter = -1) { Arm(failAfter); }
    ~Region() { Disarm(); }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
};

} // namespace allocation_hook

#endif
