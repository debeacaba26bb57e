#include "iebands.h"

#include <algorithm>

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
