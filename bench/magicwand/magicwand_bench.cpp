// The magic-wand flood of a photograph-like picture kept in memory and the same picture kept in a
// temporary file (as the large pictures of the 32-bit program are): best times of both, their ratio,
// and whether both selected the same pixels. Arguments: rounds, width, height, tolerance.
// bash bench/run.sh magicwand 3 2000 1500 150
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "benchcommon.h"
#include "iemagicwand.h"
#include "iemask.h"

namespace {
// Best time of `rounds` floods from the middle into a fresh mask; the last mask is left in `mask`.
double TimeFlood(TIEBitmap& picture, TIEMask& mask, int rounds, int tolerance) {
  const int w = picture.GetImageWidth(), h = picture.GetImageHeight();
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    if (!mask.Allocate(w, h, 1)) return -1;
    const double t0 = BenchNow();
    IEMagicWandFill(&picture, w / 2, h / 2, 255, &mask, tolerance, false);
    best = std::min(best, BenchNow() - t0);
  }
  return best;
}
}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int w = argc > 2 ? std::atoi(argv[2]) : 2000, h = argc > 3 ? std::atoi(argv[3]) : 1500;
  const int tolerance = argc > 4 ? std::atoi(argv[4]) : 150;
  TIEBitmap inMemory;
  BenchMakePhoto(inMemory, w, h);
  TIEBitmap onDisk;
  onDisk.SetMemoryThreshold(0);
  if (!onDisk.Allocate(w, h, ie24RGB) || onDisk.GetLocation() != ieTempFile) {
    std::printf("no temporary-file picture of %d x %d\n", w, h);
    return 1;
  }
  for (int y = 0; y < h; ++y) std::memcpy(onDisk.GetRowAddress(y), inMemory.GetRowAddress(y), size_t(w) * 3);
  TIEMask a, b;
  const double memory = TimeFlood(inMemory, a, rounds, tolerance);
  const double file = TimeFlood(onDisk, b, rounds, tolerance);
  long long selected = 0, differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      selected += a.IsSelected(x, y);
      differ += a.IsSelected(x, y) != b.IsSelected(x, y);
    }
  std::printf("magic wand %d x %d, tolerance %d: memory %8.2f ms, temporary file %8.2f ms best, ratio %.2f "
              "(target < 2)\n",
              w, h, tolerance, memory * 1000, file * 1000, memory > 0 ? file / memory : 0.0);
  std::printf("selected %lld pixels, %lld differ between the two\n", selected, differ);
  return differ == 0 ? 0 : 1;
}
