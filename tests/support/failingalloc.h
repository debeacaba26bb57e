// Faults made to happen, for tests of what code does when something fails part-way.
//
// Two mechanisms share this header:
//  - FailAllocationAfter: the n-th operator new throws (the program's own operator new, with freed
//    blocks quarantined). The older, narrower switch; kept for the tests that use it.
//  - The fault harness (TFaultKind, TFaultScope): one fault point of one kind fails, counted over
//    every road the code reaches: each allocator (operator new, malloc, calloc, realloc, _strdup,
//    the aligned ones, GlobalAlloc, HeapAlloc, VirtualAlloc), each platform object (CreateDIBSection,
//    CreateCompatibleBitmap, CreateBitmap, CreateCompatibleDC, a metafile handle made from bytes or
//    copied), each temporary file, and the points a
//    test's own handlers pass through (RaiseAtHandlerFault, AbortAtProgressFault).
//
// A sweep over one operation:
//
//   for (long n = 0;; n += step) {
//     Fixture f;                                  // the state before
//     const tq::THeldLevels before = tq::HeldLevels();
//     bool fired;
//     {
//       tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
//       ... run the operation, catching what reaches the caller ...
//       fired = fault.Fired();
//     }                                           // disarmed here, also when an assertion leaves
//     ... compare the whole state with the one before (or the whole new result) ...
//     EXPECT_EQ(tq::HeldLevels(), before);        // nothing leaked (free what the fixture holds first)
//     if (!fired) break;                          // the operation ran out of fault points
//   }
//
// Handlers take part by calling the points: an OnProgress that is to raise calls
// tq::RaiseAtHandlerFault() (which throws tq::THandlerFault at the armed call), a progress handler
// that is to cancel sets the component's abort flag when tq::AbortAtProgressFault() is true.
//
// Only calls made on the thread that armed the fault are counted (workers of a thread pool would make
// n-th depend on scheduling) unless the scope is armed with anyThread. The allocation, platform and
// temporary-file kinds need the import hooks of heldmemory.h: TFaultScope::Armed() is false, and
// nothing fails, when they could not be installed.
// Run an operation once before a sweep: first calls that fill caches would otherwise count as leaks.
// With TQ_FAULT_TRACE set in the environment, the failed point prints its return addresses (map them
// with nm -C on the test program) to stderr, and so does every call refused after it ("and after it").
#pragma once
#include <cstdint>
#include <stdexcept>

namespace tq {

// While armed, the n-th call of operator new from now (0: the next) throws std::bad_alloc, once.
// Freed blocks are poisoned and kept until DisarmAllocationFailure, so that a touch of one finds
// garbage instead of a live object.
void FailAllocationAfter(long n);
void DisarmAllocationFailure();
bool AllocationFailed();  // the armed failure happened

enum class TFaultKind {
  Allocation,      // an allocator returns nothing (operator new throws std::bad_alloc)
  PlatformObject,  // CreateDIBSection, CreateCompatibleBitmap, CreateBitmap, CreateCompatibleDC,
                   // SetEnhMetaFileBits, SetWinMetaFileBits or CopyEnhMetaFileA refused
  TempFile,        // a temporary file cannot be created (delete-on-close, temporary or CREATE_NEW files)
  TempWrite,       // a write to such a file stops half way: the disk is full
  Handler,         // RaiseAtHandlerFault throws
  Abort,           // AbortAtProgressFault answers true
  // An allocator returns nothing, as under Allocation, and the block has nowhere else to come from:
  // every later allocation of that same size (the block asked of another allocator, or again) and
  // every temporary file are refused too. (A library's fall-back to smaller blocks, row segments, is
  // its own setting to switch off.)
  AllocationNoFallback,
  // Memory runs out: the n-th allocation is refused, and after it every allocation at least as large
  // and every temporary file (smaller blocks still come).
  AllocationExhausted,
};
// How many kinds there are: the size of a table with one entry per kind.
constexpr int kFaultKinds = int(TFaultKind::AllocationExhausted) + 1;
const char* FaultKindName(TFaultKind kind);

// What a handler raises at the armed point.
struct THandlerFault : std::runtime_error {
  THandlerFault() : std::runtime_error("handler fault") {}
};

// Arms one fault: the n-th point of `kind` passed from now (0: the next) fails, once. Disarms at the
// end of the scope; scopes do not nest.
class TFaultScope {
 public:
  TFaultScope(TFaultKind kind, long n, bool anyThread = false);
  ~TFaultScope();
  TFaultScope(const TFaultScope&) = delete;
  TFaultScope& operator=(const TFaultScope&) = delete;
  bool Armed() const { return armed_; }
  bool Fired() const;   // the armed point was reached and failed
  long Points() const;  // points of the kind passed since arming (the failed one included)

 private:
  bool armed_;
};

// Counts the points of every kind at once while alive, failing none: what one un-faulted run passes
// of each kind, where a count per kind would take a run per kind. Counts as TFaultScope(kind, -1)
// would (the calls of the arming thread only unless anyThread); a TFaultScope made while it counts is
// not armed.
class TFaultCount {
 public:
  explicit TFaultCount(bool anyThread = false);
  ~TFaultCount();
  TFaultCount(const TFaultCount&) = delete;
  TFaultCount& operator=(const TFaultCount&) = delete;
  bool Armed() const { return armed_; }  // false: the import hooks could not be installed
  long Points(TFaultKind kind) const;

 private:
  bool armed_;
};

// The points a test's handlers pass through: each counts one point of its kind while that kind is
// armed. RaiseAtHandlerFault throws THandlerFault at the armed one; AbortAtProgressFault is true there
// and at every later call (a cancel, once asked for, stays asked for).
void RaiseAtHandlerFault();
bool AbortAtProgressFault();

// Counted by the hooks: true when this call is the armed point of `kind` (it then fails).
bool FaultAt(TFaultKind kind);
// The allocators' and the temporary files' points, which AllocationNoFallback and AllocationExhausted
// also refuse after they fired: true when the allocation of `bytes` or the temporary file is to fail.
bool AllocationRefused(uint64_t bytes);
bool TempFileRefused();

// While one is alive, the calls of this thread pass no fault points: the harness's own bookkeeping
// and a test's handlers recording what they saw neither fail nor move the count.
class TFaultPause {
 public:
  TFaultPause();
  ~TFaultPause();
  TFaultPause(const TFaultPause&) = delete;
  TFaultPause& operator=(const TFaultPause&) = delete;
};

}  // namespace tq
