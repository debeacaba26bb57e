// Before a test counts what an operation holds: every worker of the library throws once.
#pragma once
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "iethreadpool.h"

namespace tq {

// A thread's first exception makes the run-time's per-thread exception record (a block of a few
// hundred bytes with its slot in the thread's table, kept until the thread ends). A task that fails
// on one of the library's workers for the first time would show it as held by the operation: a
// resampler band waiting for rows its failed neighbour was filtering raises on its worker. So every
// worker throws once before a sweep. Each task waits until all have begun, so that no thread runs two
// of them and every worker runs one; a task that would wait for longer than a minute goes on.
inline void ThrowOnceOnEveryWorker() {
  IERunOnWorkers(1024, [](int) {});  // the library's workers, as many as it ever starts
  const int runners = IEWorkerCount() + 1;  // and the calling thread
  std::atomic<int> begun{0};
  IERunOnWorkers(runners, [&](int) {
    ++begun;
    for (const DWORD start = GetTickCount(); begun.load() < runners && GetTickCount() - start < 60000;) Sleep(1);
    try {
      throw std::runtime_error("first exception of this thread");
    } catch (const std::exception&) {
    }
  });
}

}  // namespace tq
