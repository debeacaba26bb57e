#include "iebands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "iethreadpool.h"
#include "vodevovur.h"

int IEBandCount(int lines, int maxWorkers, int minLines) {
  int workers = std::min(IEProcessorCount(), lines / std::max(minLines, 1));
  if (maxWorkers > 0) workers = std::min(workers, maxWorkers);
  return std::max(workers, 1);
}

void IEForBands(int lines, const std::function<void(int, int)>& body, int maxWorkers, int minLines) {
  const int workers = IEBandCount(lines, maxWorkers, minLines);
  if (workers <= 1) {
    body(0, lines);
    return;
  }
  const int band = lines / workers;
  IERunOnWorkers(workers, [&](int k) {
    const int first = k * band;
    body(first, k == workers - 1 ? lines - first : band);
  });
}

void IEForPieces(int lines, int workers, int grain, const std::function<void(int, int, int)>& body,
                 const std::function<void(int)>& reached) {
  if (lines <= 0) return;
  grain = std::max(1, grain);
  // 64-bit: lines + grain - 1 and a piece's first line p * grain may pass INT_MAX on their way
  const int pieces = int((int64_t(lines) + grain - 1) / grain);
  auto firstOf = [&](int p) { return int(std::min<int64_t>(int64_t(p) * grain, lines)); };
  workers = std::max(1, std::min(workers, pieces));
  if (workers == 1) {
    for (int p = 0; p < pieces; ++p) {
      const int first = firstOf(p), count = std::min(grain, lines - first);
      body(first, count, 0);
      if (reached) reached(first + count);
    }
    return;
  }
  constexpr unsigned kPollMs = 10;  // how often this thread, once it waits, reports the lines run
  std::vector<std::atomic<char>> finished(static_cast<size_t>(pieces));  // value-initialised: none yet
  std::atomic<int> next{0};
  // Once a piece or `reached` has raised, no piece starts and `reached` is not called again: the
  // caller gets that first failure, not the work of every remaining piece nor a handler re-entered
  // after it refused to go on.
  std::atomic<bool> stop{false};
  std::exception_ptr first;  // written only by the thread that set stop
  auto stopWith = [&] {
    if (!stop.exchange(true)) first = std::current_exception();
  };
  int done = 0;  // leading pieces all finished and reported
  const std::thread::id caller = std::this_thread::get_id();
  auto report = [&] {
    if (stop.load()) return;
    const int before = done;
    while (done < pieces && finished[size_t(done)].load(std::memory_order_acquire)) ++done;
    if (!reached || done == before) return;
    try {
      reached(firstOf(done));
    } catch (...) {
      stopWith();
      throw;
    }
  };
  try {
    IERunOnWorkers(
        workers,
        [&](int slot) {
          for (int p; !stop.load() && (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const int first = firstOf(p);
            try {
              body(first, std::min(grain, lines - first), slot);
            } catch (...) {
              stopWith();
              throw;
            }
            finished[size_t(p)].store(1, std::memory_order_release);
            if (std::this_thread::get_id() == caller) report();
          }
        },
        report, kPollMs);
  } catch (...) {
    if (first) std::rethrow_exception(first);  // every thread has stopped: first is settled
    throw;
  }
  report();
}

void IEForPiecesBeside(int lines, int workers, int grain, const std::function<void(int, int, int)>& body,
                       const std::function<void()>& beside) {
  grain = std::max(1, grain);
  const int pieces = lines > 0 ? int((int64_t(lines) + grain - 1) / grain) : 0;
  workers = std::max(0, std::min(workers, pieces));
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr first;  // written only by the thread that set stop
  auto stopWith = [&] {
    if (!stop.exchange(true)) first = std::current_exception();
  };
  auto takePieces = [&](int slot) {
    for (int p; !stop.load() && (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const int from = int(std::min<int64_t>(int64_t(p) * grain, lines));
      try {
        body(from, std::min(grain, lines - from), slot);
      } catch (...) {
        stopWith();
        throw;
      }
    }
  };
  // beside() runs in the calling thread only (a decoder's stream and handlers belong to it), and
  // exactly once: in the task this thread takes, or after the pass when it took none
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> besideRan{false};
  auto runBeside = [&] {
    if (besideRan.exchange(true)) return;
    try {
      beside();
    } catch (...) {
      stopWith();
      throw;
    }
  };
  try {
    IERunOnWorkers(workers + 1, [&](int k) {
      if (std::this_thread::get_id() == caller) {
        runBeside();
        takePieces(workers);
      } else if (k < workers) {
        takePieces(k);
      }
    });
    if (!besideRan.load()) runBeside();
    takePieces(workers);
  } catch (...) {
    if (first) std::rethrow_exception(first);
    throw;
  }
}
