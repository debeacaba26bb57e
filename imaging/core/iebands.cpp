#include "iebands.h"

#include <algorithm>
#include <atomic>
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
  const int pieces = (lines + grain - 1) / grain;
  workers = std::max(1, std::min(workers, pieces));
  if (workers == 1) {
    for (int p = 0; p < pieces; ++p) {
      const int first = p * grain, count = std::min(grain, lines - first);
      body(first, count, 0);
      if (reached) reached(first + count);
    }
    return;
  }
  constexpr unsigned kPollMs = 10;  // how often this thread, once it waits, reports the lines run
  std::vector<std::atomic<char>> finished(static_cast<size_t>(pieces));  // value-initialised: none yet
  std::atomic<int> next{0};
  int done = 0;  // leading pieces all finished and reported
  const std::thread::id caller = std::this_thread::get_id();
  auto report = [&] {
    const int before = done;
    while (done < pieces && finished[size_t(done)].load(std::memory_order_acquire)) ++done;
    if (reached && done > before) reached(std::min(lines, done * grain));
  };
  IERunOnWorkers(
      workers,
      [&](int slot) {
        for (int p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
          const int first = p * grain;
          body(first, std::min(grain, lines - first), slot);
          finished[size_t(p)].store(1, std::memory_order_release);
          if (std::this_thread::get_id() == caller) report();
        }
      },
      report, kPollMs);
  report();
}
