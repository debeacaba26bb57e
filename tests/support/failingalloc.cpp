#include "failingalloc.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
std::atomic<long> gAllocationsLeft{-1};  // -1: not armed
std::atomic<bool> gFailed{false}, gQuarantine{false};
}  // namespace

namespace tq {

void FailAllocationAfter(long n) {
  gFailed = false;
  gQuarantine = true;
  gAllocationsLeft = n;
}

void DisarmAllocationFailure() {
  gAllocationsLeft = -1;
  gQuarantine = false;
}

bool AllocationFailed() { return gFailed; }

}  // namespace tq

// With the import hooks of heldmemory.h installed, std::malloc below is the counting one and carries
// the fault harness's allocation points; operator new adds no point of its own.
void* operator new(size_t n) {
  long left = gAllocationsLeft.load();
  while (left >= 0 && !gAllocationsLeft.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    gFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (p && gQuarantine) {
    std::memset(p, 0xDD, _msize(p));
    return;
  }
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }
