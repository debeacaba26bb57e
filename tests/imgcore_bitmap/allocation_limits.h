// The pixel buffer's block-size limit and its two fall-backs (row segments, temporary file), put back
// as they were when a test that changes them ends.
#pragma once
#include <cstdint>

#include "ieutils.h"
#include "vodevovur.h"

struct AllocationLimitsRestore {
  uint64_t limit = IEAutoAllocLimit;
  bool segments = IERowSegmentFallback, temp = IETempFileFallback;
  ~AllocationLimitsRestore() {
    IEAutoAllocLimit = limit;
    IERowSegmentFallback = segments;
    IETempFileFallback = temp;
  }
};
