// A 4928 x 3279 photograph-like picture scaled to 852 x 567 (the size of published resize figures),
// and a quarter of it (1232 x 819) enlarged to 4928 x 3279, with every filter, on 1 worker and on one
// per core, the picture and the result in memory; best of several rounds. The pictures go to
// /tmp/tq-resample-bench (PPM) and the times to ours.txt there, where compare.sh times vips and
// ImageMagick in their own processes on the same pixels and prints the ratios.
// Usage: resample [rounds]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchcommon.h"
#include "iebitmap.h"
#include "ieresample.h"
#include "vodevovur.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int cores = IEProcessorCount();
  const int sw = 4928, sh = 3279, dw = 852, dh = 567;
  TIEBitmap photo;
  photo.SetMemoryThreshold(int64_t(1) << 40);
  BenchMakePhoto(photo, sw, sh);
  const std::string dir = "Z:\\tmp\\tq-resample-bench";
  CreateDirectoryA(dir.c_str(), nullptr);
  BenchWritePPM(photo, dir + "\\photo.ppm");

  // the enlargement: a quarter of the picture's sides scaled back up to the whole
  const int uw = sw / 4, uh = sh / 4;
  TIEBitmap quarter;
  quarter.SetMemoryThreshold(int64_t(1) << 40);
  quarter.Allocate(uw, uh, ie24RGB);
  IEResample(&photo, &quarter, rfTriangle, nullptr, nullptr);
  BenchWritePPM(quarter, dir + "\\quarter.ppm");

  TIEBitmap small, large;
  small.SetMemoryThreshold(int64_t(1) << 40);
  large.SetMemoryThreshold(int64_t(1) << 40);
  struct Filter {
    const char* name;
    TResampleFilter f;
  } filters[] = {{"Lanczos3", rfLanczos3},     {"Triangle", rfTriangle},     {"Hermite", rfHermite},
                 {"Bell", rfBell},             {"BSpline", rfBSpline},       {"Mitchell", rfMitchell},
                 {"Nearest", rfNearest},       {"Linear", rfLinear},         {"FastLinear", rfFastLinear},
                 {"Bilinear", rfBilinear},     {"Bicubic", rfBicubic},       {"ProjectBW", rfProjectBW},
                 {"ProjectWB", rfProjectWB}};
  struct Size {
    const char* name;  // "" for the shrink, "up" for the enlargement (in ours.txt: name@up)
    TIEBitmap* from;
    TIEBitmap* to;
    int w, h;
  } sizes[] = {{"", &photo, &small, dw, dh}, {"up", &quarter, &large, sw, sh}};
  std::string figures;
  for (const Size& sz : sizes)
    for (int workers : {1, cores}) {
      IEProcessorCountCache = workers;  // what the resampler's passes take as the core count
      for (const Filter& fl : filters) {
        double best = 1e9;
        for (int i = 0; i < rounds; ++i) {
          sz.to->Allocate(sz.w, sz.h, ie24RGB);  // the projections leave a 1-bit result
          const double t0 = BenchNow();
          IEResample(sz.from, sz.to, fl.f, nullptr, nullptr);
          best = std::min(best, BenchNow() - t0);
        }
        const std::string name = std::string(fl.name) + (*sz.name ? std::string("@") + sz.name : "");
        std::printf("ours  %-13s %d worker(s)  %dx%d -> %dx%d %8.1f ms  (best of %d)\n", name.c_str(), workers,
                    sz.from->GetImageWidth(), sz.from->GetImageHeight(), sz.w, sz.h, best * 1000, rounds);
        figures += name + " " + std::to_string(workers) + " " + std::to_string(best * 1000) + "\n";
      }
    }
  small.Allocate(dw, dh, ie24RGB);
  // the portable rows, for the gain of the vector ones
  IEProcessorCountCache = 1;
  IEResampleUseSimd = false;
  for (const Filter& fl : {filters[0], filters[1]}) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      const double t0 = BenchNow();
      IEResample(&photo, &small, fl.f, nullptr, nullptr);
      best = std::min(best, BenchNow() - t0);
    }
    std::printf("ours  %-10s 1 worker(s)  portable rows %8.1f ms  (best of %d)\n", fl.name, best * 1000, rounds);
  }
  IEResampleUseSimd = true;
  IEProcessorCountCache = -1;
  BenchWriteFile(dir + "\\ours.txt", figures.data(), figures.size());
  // the results, for compare.sh to set beside its peer's pixels
  for (const Filter& fl : {filters[0], filters[10]})
    for (const Size& sz : sizes) {
      sz.to->Allocate(sz.w, sz.h, ie24RGB);
      IEResample(sz.from, sz.to, fl.f, nullptr, nullptr);
      BenchWritePPM(*sz.to, dir + "\\" + fl.name + (*sz.name ? "@up" : "") + ".ppm");
    }
  return 0;
}
