// An allocator pair for a memory descriptor (DmiCreateMemDsc) over the
// standard heap that counts what lives in it, and can refuse one
// allocation: tests use it to see that a call leaves nothing behind,
// also when it fails half-way.
#ifndef TESTS_SUPPORT_COUNTING_HEAP_H_
#define TESTS_SUPPORT_COUNTING_HEAP_H_

#include <cstdint>
#include <cstdlib>

namespace test_support {

struct CountingHeap {
  int64_t live = 0;    // blocks handed out and not yet freed
  int64_t calls = 0;   // allocations asked for, refused ones too
  int64_t failAt = 0;  // the allocation (1, 2, ...) refused; 0: none
  uint32_t refusal = 516;  // its status: 516, out of memory, unless set
};

// The descriptor's `user` is the CountingHeap.
inline void* CountingHeapAlloc(uint32_t size, void* user, uint32_t* status) {
  auto* heap = static_cast<CountingHeap*>(user);
  if (++heap->calls == heap->failAt) {
    *status = heap->refusal;
    return nullptr;
  }
  ++heap->live;
  *status = 0;
  return std::malloc(size);
}

inline uint32_t CountingHeapFree(void* p, void* user) {
  --static_cast<CountingHeap*>(user)->live;
  std::free(p);
  return 0;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_COUNTING_HEAP_H_
