// The magic-wand floods of a photograph-like picture kept in memory and the same picture kept in a
// temporary file (as the large pictures of the 32-bit program are): the runs alternate between the
// two, so that a change of the machine's load falls on both; medians of both, their ratio, and
// whether both selected the same pixels. A run is several floods from seeds spread over the picture,
// each into a fresh mask. Arguments: runs, width, height, tolerance.
// bash bench/run.sh magicwand 5 4000 3000 150
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchcommon.h"
#include "iemagicwand.h"
#include "iemask.h"

namespace {
// Where the floods of a run start, as fractions of the width and height.
const double kSeeds[][2] = {{0.5, 0.5}, {0.25, 0.25}, {0.75, 0.3}, {0.3, 0.75}, {0.8, 0.8}};

// One run: every seed's flood into a fresh mask, timed together (the masks' making is not); the
// masks are left in `masks`. Negative when a mask could not be had.
double TimeRun(TIEBitmap& picture, std::vector<TIEMask>& masks, int tolerance) {
  const int w = picture.GetImageWidth(), h = picture.GetImageHeight();
  double total = 0;
  for (size_t k = 0; k < masks.size(); ++k) {
    if (!masks[k].Allocate(w, h, 1)) return -1;
    const double t0 = BenchNow();
    IEMagicWandFill(&picture, int(kSeeds[k][0] * w), int(kSeeds[k][1] * h), 255, &masks[k], tolerance, false);
    total += BenchNow() - t0;
  }
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int w = argc > 2 ? std::atoi(argv[2]) : 4000, h = argc > 3 ? std::atoi(argv[3]) : 3000;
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
  const size_t floods = sizeof(kSeeds) / sizeof(kSeeds[0]);
  std::vector<TIEMask> a(floods), b(floods);
  std::vector<double> memory, file;
  for (int r = 0; r < runs; ++r) {
    memory.push_back(TimeRun(inMemory, a, tolerance));
    file.push_back(TimeRun(onDisk, b, tolerance));
    if (memory.back() < 0 || file.back() < 0) {
      std::printf("no mask of %d x %d\n", w, h);
      return 1;
    }
  }
  long long selected = 0, differ = 0;
  for (size_t k = 0; k < floods; ++k)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        selected += a[k].IsSelected(x, y);
        differ += a[k].IsSelected(x, y) != b[k].IsSelected(x, y);
      }
  const double m = Median(memory), f = Median(file);
  std::printf("magic wand %d x %d, %zu floods, tolerance %d, %d runs interleaved: memory %8.2f ms, temporary file "
              "%8.2f ms median, ratio %.2f (target < 2)\n",
              w, h, floods, tolerance, runs, m * 1000, f * 1000, m > 0 ? f / m : 0.0);
  std::printf("runs (memory / temporary file, ms):");
  for (int r = 0; r < runs; ++r) std::printf(" %.1f/%.1f", memory[size_t(r)] * 1000, file[size_t(r)] * 1000);
  std::printf("\nselected %lld pixels over the floods, %lld differ between the two\n", selected, differ);
  return differ == 0 ? 0 : 1;
}
