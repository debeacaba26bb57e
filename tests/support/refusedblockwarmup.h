// Before a sweep with the fall-backs refused: the roads a refused pixel block takes, walked once.
#pragma once
#include <new>

#include "failingalloc.h"
#include "iebitmap.h"
#include "scopedvalue.h"
#include "vodevovur.h"

namespace tq {

// A pixel block refused everywhere passes locks that are made on first use (the block kept for reuse,
// the temporary files' names); made during a swept run, they would count as held by it. So a small
// bitmap is refused once at each of its allocation points, with no fall-back.
inline void RefuseABlockOnce() {
  ScopedValue<bool> segments(IERowSegmentFallback, false);
  for (long n = 0;; ++n) {
    TFaultScope fault(TFaultKind::AllocationNoFallback, n);
    try {
      TIEBitmap b;
      b.Allocate(4, 4, ie24RGB);
    } catch (const std::bad_alloc&) {
    }
    if (!fault.Fired()) return;
  }
}

}  // namespace tq
