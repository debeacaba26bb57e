// The store of the compiler's thread-local variables (imaging/core/threadstore): a thread refused the
// memory for its thread-locals keeps running, and gives back what it took as it ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "../support/failingalloc.h"
#include "../support/heldmemory.h"

namespace {

thread_local int tCounter = 7;  // a template of its own
struct alignas(64) TWide {
  unsigned char bytes[3000];  // of the reserve's largest class: a few threads would spend it
};
thread_local TWide tWide;  // zeros, over-aligned

struct TSeen {
  int counterFirst = -1, counterAfter = -1;
  bool wideZero = false, wideAligned = false, caught = false;
};

DWORD WINAPI TouchThreadLocals(void* p) {
  auto* seen = static_cast<TSeen*>(p);
  seen->counterFirst = tCounter;
  tCounter += 5;
  seen->counterAfter = tCounter;
  unsigned char zero[sizeof(TWide)] = {};
  seen->wideZero = std::memcmp(tWide.bytes, zero, sizeof zero) == 0;
  seen->wideAligned = reinterpret_cast<uintptr_t>(&tWide) % 64 == 0;
  std::memset(tWide.bytes, 0xA5, sizeof tWide.bytes);
  // a throw on the new thread reaches the run-time's own thread-local exception state
  try {
    throw std::runtime_error("on the new thread");
  } catch (const std::runtime_error&) {
    seen->caught = true;
  }
  return 0;
}

TSeen RunThread() {
  TSeen seen;
  HANDLE h = CreateThread(nullptr, 0, TouchThreadLocals, &seen, 0, nullptr);
  EXPECT_NE(h, nullptr);
  if (h) {
    WaitForSingleObject(h, INFINITE);  // signalled once the thread's end callbacks have run
    CloseHandle(h);
  }
  return seen;
}

struct Refusal {
  const char* name;
  tq::TFaultKind kind;
};
const Refusal kRefusals[] = {
    {"the first allocation", tq::TFaultKind::Allocation},
    {"every allocation of that size", tq::TFaultKind::AllocationNoFallback},
    {"every allocation at least that large", tq::TFaultKind::AllocationExhausted},
};

TEST(ThreadStore, ANewThreadRefusedMemoryForItsThreadLocalsKeepsRunning) {
  tCounter = 11;  // this thread's own, untouched by the others
  // once refused before counting: what the run-time makes on first use of its fall-backs stays made
  for (const Refusal& r : kRefusals) {
    tq::TFaultScope fault(r.kind, 0, true);
    RunThread();
  }
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const tq::THeldLevels before = tq::HeldLevels();
    // more threads than the reserve could serve if their blocks did not come back as they end
    for (int i = 0; i < 30; ++i) {
      TSeen seen;
      bool fired;
      {
        tq::TFaultScope fault(r.kind, 0, true);
        ASSERT_TRUE(fault.Armed());
        seen = RunThread();
        fired = fault.Fired();
      }
      ASSERT_TRUE(fired) << "nothing was refused";
      ASSERT_EQ(seen.counterFirst, 7);
      ASSERT_EQ(seen.counterAfter, 12);
      ASSERT_TRUE(seen.wideZero);
      ASSERT_TRUE(seen.wideAligned);
      ASSERT_TRUE(seen.caught);
    }
    // what the threads had of the allocator went back as they ended
    EXPECT_EQ(tq::HeldLevels(), before);
  }
  EXPECT_EQ(tCounter, 11);
}

}  // namespace
