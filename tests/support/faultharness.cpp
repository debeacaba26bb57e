// The fault harness of failingalloc.h: one fault point of one kind fails. Kept apart from the
// program's operator new, so that a test with an operator new of its own can still use the counting
// of heldmemory.h, which passes the points.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "failingalloc.h"
#include "heldmemory.h"

namespace {
// The fault harness: one kind armed at a time.
std::atomic<int> gFaultKind{-1};  // -1: none armed
std::atomic<long> gFaultTarget{-1}, gFaultPoints{0};
std::atomic<bool> gFaultFired{false};
std::atomic<DWORD> gFaultThread{0};  // 0: any thread counts
std::atomic<bool> gCountEvery{false};  // a TFaultCount is alive: every kind counts, nothing fails
std::atomic<long> gKindPoints[tq::kFaultKinds];
std::atomic<uint64_t> gRefusedBytes{0};  // AllocationNoFallback, AllocationExhausted: the size refused at the armed point
// The pause count of each thread, in a slot of the platform's own (the compiler's thread-locals
// allocate on first use, through the very hooks that consult them).
const DWORD gPauseSlot = TlsAlloc();
intptr_t Paused() { return reinterpret_cast<intptr_t>(TlsGetValue(gPauseSlot)); }
void AddPause(intptr_t d) { TlsSetValue(gPauseSlot, reinterpret_cast<void*>(Paused() + d)); }
}  // namespace

namespace tq {

const char* FaultKindName(TFaultKind kind) {
  switch (kind) {
    case TFaultKind::Allocation: return "allocation";
    case TFaultKind::PlatformObject: return "platform object";
    case TFaultKind::TempFile: return "temporary file";
    case TFaultKind::TempWrite: return "write to a temporary file";
    case TFaultKind::Handler: return "handler";
    case TFaultKind::Abort: return "abort";
    case TFaultKind::AllocationNoFallback: return "allocation, fall-backs refused";
    case TFaultKind::AllocationExhausted: return "allocation, memory run out";
  }
  return "?";
}

// With TQ_FAULT_TRACE: the return addresses of a refused call, to stderr.
static void TraceFailedPoint(const char* what) {
  if (!getenv("TQ_FAULT_TRACE")) return;
  void* frames[12];
  const USHORT n = CaptureStackBackTrace(2, 12, frames, nullptr);
  fprintf(stderr, "%s", what);
  for (USHORT i = 0; i < n; ++i) fprintf(stderr, " %p", frames[i]);
  fprintf(stderr, "\n");
}

bool FaultAt(TFaultKind kind) {
  if (gCountEvery.load(std::memory_order_relaxed)) {
    const DWORD thread = gFaultThread.load();
    if (!Paused() && (!thread || thread == GetCurrentThreadId())) gKindPoints[int(kind)].fetch_add(1);
    return false;
  }
  if (gFaultKind.load(std::memory_order_relaxed) != int(kind) || Paused()) return false;
  const DWORD thread = gFaultThread.load();
  if (thread && thread != GetCurrentThreadId()) return false;
  const long point = gFaultPoints.fetch_add(1);
  if (point != gFaultTarget.load()) return false;
  gFaultFired = true;
  TraceFailedPoint("");
  return true;
}

namespace {
// After AllocationNoFallback or AllocationExhausted fired: this call, on a counted thread, is refused
// with no point counted.
bool OutOfMemoryNow() {
  const int kind = gFaultKind.load(std::memory_order_relaxed);
  if ((kind != int(TFaultKind::AllocationNoFallback) && kind != int(TFaultKind::AllocationExhausted)) ||
      !gFaultFired || Paused())
    return false;
  const DWORD thread = gFaultThread.load();
  return !thread || thread == GetCurrentThreadId();
}
}  // namespace

bool AllocationRefused(uint64_t bytes) {
  if (FaultAt(TFaultKind::Allocation)) return true;
  if (OutOfMemoryNow()) {
    const bool exhausted = gFaultKind.load(std::memory_order_relaxed) == int(TFaultKind::AllocationExhausted);
    const bool refused = exhausted ? bytes >= gRefusedBytes.load() : bytes == gRefusedBytes.load();
    if (refused && getenv("TQ_FAULT_TRACE")) fprintf(stderr, " and after it, %llu bytes:", (unsigned long long)bytes);
    if (refused) TraceFailedPoint("");
    return refused;
  }
  if (!FaultAt(TFaultKind::AllocationNoFallback) && !FaultAt(TFaultKind::AllocationExhausted)) return false;
  gRefusedBytes = bytes;
  if (getenv("TQ_FAULT_TRACE")) fprintf(stderr, " (%llu bytes)\n", (unsigned long long)bytes);
  return true;
}

bool TempFileRefused() {
  if (FaultAt(TFaultKind::TempFile)) return true;
  if (!OutOfMemoryNow()) return false;
  TraceFailedPoint(" and after it, a temporary file");
  return true;
}

TFaultScope::TFaultScope(TFaultKind kind, long n, bool anyThread) {
  // inside a TFaultCount no point can fail: the scope is not armed (a sweep made so says so rather
  // than pass every point unseen), and the count goes on as it was
  if (gCountEvery) {
    armed_ = false;
    return;
  }
  const bool hooked = kind == TFaultKind::Handler || kind == TFaultKind::Abort;
  armed_ = hooked || HeldMemory::Install();
  gFaultFired = false;
  gFaultPoints = 0;
  gFaultTarget = n;
  gFaultThread = anyThread ? 0 : GetCurrentThreadId();
  if (armed_) gFaultKind = int(kind);
}

TFaultScope::~TFaultScope() {
  gFaultKind = -1;
  gFaultTarget = -1;
}

bool TFaultScope::Fired() const { return gFaultFired; }
long TFaultScope::Points() const { return gFaultPoints; }

TFaultCount::TFaultCount(bool anyThread) : armed_(HeldMemory::Install()) {
  gFaultKind = -1;
  gFaultFired = false;
  for (std::atomic<long>& n : gKindPoints) n = 0;
  gFaultThread = anyThread ? 0 : GetCurrentThreadId();
  if (armed_) gCountEvery = true;
}

TFaultCount::~TFaultCount() { gCountEvery = false; }

long TFaultCount::Points(TFaultKind kind) const { return gKindPoints[int(kind)]; }

TFaultPause::TFaultPause() { AddPause(1); }
TFaultPause::~TFaultPause() { AddPause(-1); }

void RaiseAtHandlerFault() {
  if (FaultAt(TFaultKind::Handler)) throw THandlerFault();
}

bool AbortAtProgressFault() {
  // once the cancel was asked for, every later step is told so too
  return FaultAt(TFaultKind::Abort) || (gFaultFired && gFaultKind.load() == int(TFaultKind::Abort));
}

}  // namespace tq
