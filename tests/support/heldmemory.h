// What the code under test holds, counted at the allocators: the test executable's imports of the
// run-time heap (malloc, calloc, realloc, free, _strdup, the aligned ones), of GlobalAlloc,
// HeapAlloc and VirtualAlloc and of the GDI bitmap constructors are pointed at counting wrappers.
// Memory DCs, metafile handles, regions and temporary files are counted as handles; the fault harness
// (failingalloc.h) fails its points in the same wrappers.
// Unlike the process counters this sees memory that is committed but never touched, and under wine
// it keeps a real peak (the process's "peak" page-file usage there is its present usage).
#pragma once
#include <cstdint>
#include <iosfwd>

namespace tq {

class HeldMemory {
 public:
  // Starts counting; the first call patches the import table, later ones do nothing. False when
  // the import table could not be patched (nothing is then counted).
  static bool Install();
  // Bytes held now, counted from Install (memory allocated earlier and freed since counts
  // negative, so compare levels, not absolute values).
  static int64_t Now();
  // The highest Now() since Install or the last ResetPeak.
  static int64_t Peak();
  // Starts a new peak at the present level.
  static void ResetPeak();
  // While on, blocks given back to free (operator delete's too) are filled with 0xDD and never
  // reused, so that a read of freed memory finds garbage. Installs the counting first; false when it
  // could not be.
  static bool PoisonFreedBlocks(bool on);
  // From now on an allocation that would raise what is held, plus the freed blocks kept poisoned,
  // more than `bytes` over its present level is refused, so that a runaway fails instead of taking
  // the machine's memory (-1: none refused). Installs the counting first; false when it could not be.
  static bool LimitHeldTo(int64_t bytes);
  // An allocation was refused by LimitHeldTo since it was last set.
  static bool LimitReached();
  // Frees of pointers the heap never gave (a stack buffer, an address inside a block), counted from
  // Install: such a free is a fault of its caller, which the heap would pass over in silence.
  static int64_t StrayFrees();
  // From now on DIB sections of more than `bytes` of pixels are refused, as the platform refuses one
  // it cannot give (-1: none refused). Installs the counting first; false when it could not be.
  static bool RefuseDIBSectionsOver(int64_t bytes);
  // From now on a DIB section that would raise what is held (Now) over `bytes` is refused, as a
  // platform whose address space is that full refuses one (-1: none refused). Installs the counting
  // first; false when it could not be.
  static bool RefuseDIBSectionsBeyond(int64_t bytes);
  // With TQ_HELD_TRACE=n (or n:name, for the programs whose file name holds name) set before counting starts, every block is booked with its thread and the n
  // return addresses that made it (relative to the executable's base, at most 10): TraceSince writes those still
  // held that were made after TraceMark returned `mark`. Without it both do nothing.
  static uint64_t TraceMark();
  static void TraceSince(uint64_t mark, std::ostream& os);
};

// What the code holds at one moment: bytes of the allocators, platform objects (bitmaps, memory DCs,
// regions) and temporary files made through the program's imports and not given back. Two levels are
// compared: equal before and after an operation that failed means it leaked nothing.
struct THeldLevels {
  int64_t Bytes = 0;
  int64_t PlatformObjects = 0;
  int64_t TemporaryFiles = 0;
  bool operator==(const THeldLevels& o) const {
    return Bytes == o.Bytes && PlatformObjects == o.PlatformObjects && TemporaryFiles == o.TemporaryFiles;
  }
  bool operator!=(const THeldLevels& o) const { return !(*this == o); }
};
THeldLevels HeldLevels();  // installs the counting first
std::ostream& operator<<(std::ostream& os, const THeldLevels& levels);

// The rise of what is held, over its level when the scope began, at its highest (it starts a new
// peak, so such scopes do not nest).
class HeldPeak {
 public:
  HeldPeak();
  int64_t Rise() const;

 private:
  int64_t start_;
};

}  // namespace tq
