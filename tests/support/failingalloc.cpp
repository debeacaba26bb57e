#include "failingalloc.h"

#include <windows.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <cstdio>

#include "heldmemory.h"

namespace {
std::atomic<long> gAllocationsLeft{-1};  // -1: not armed
std::atomic<bool> gFailed{false}, gQuarantine{false};

// The fault harness: one kind armed at a time.
std::atomic<int> gFaultKind{-1};  // -1: none armed
std::atomic<long> gFaultTarget{-1}, gFaultPoints{0};
std::atomic<bool> gFaultFired{false};
std::atomic<DWORD> gFaultThread{0};  // 0: any thread counts
// The pause count of each thread, in a slot of the platform's own (the compiler's thread-locals
// allocate on first use, through the very hooks that consult them).
const DWORD gPauseSlot = TlsAlloc();
intptr_t Paused() { return reinterpret_cast<intptr_t>(TlsGetValue(gPauseSlot)); }
void AddPause(intptr_t d) { TlsSetValue(gPauseSlot, reinterpret_cast<void*>(Paused() + d)); }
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

const char* FaultKindName(TFaultKind kind) {
  switch (kind) {
    case TFaultKind::Allocation: return "allocation";
    case TFaultKind::PlatformObject: return "platform object";
    case TFaultKind::TempFile: return "temporary file";
    case TFaultKind::Handler: return "handler";
    case TFaultKind::Abort: return "abort";
  }
  return "?";
}

bool FaultAt(TFaultKind kind) {
  if (gFaultKind.load(std::memory_order_relaxed) != int(kind) || Paused()) return false;
  const DWORD thread = gFaultThread.load();
  if (thread && thread != GetCurrentThreadId()) return false;
  const long point = gFaultPoints.fetch_add(1);
  if (point != gFaultTarget.load()) return false;
  gFaultFired = true;
  if (getenv("TQ_FAULT_TRACE")) {
    void* frames[12];
    const USHORT n = CaptureStackBackTrace(1, 12, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) fprintf(stderr, " %p", frames[i]);
    fprintf(stderr, "\n");
  }
  return true;
}

TFaultScope::TFaultScope(TFaultKind kind, long n, bool anyThread) {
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

// With the import hooks installed, std::malloc below is the counting one and carries the harness's
// allocation points; operator new adds no point of its own.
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
