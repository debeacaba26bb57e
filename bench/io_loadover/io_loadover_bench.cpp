// A load over a picture that is already there, of the same size: the time of the load, and the most
// memory it held beyond the picture, each case in a fresh process. The memory is the process's
// present private memory (what Wine reports as the page-file figure) sampled every millisecond by a
// watcher thread while the load runs, less what it was just before; a picture kept in a temporary
// file counts the file's bytes written instead.
// Usage: io_loadover [width height]     the table (4000 x 3000 by default)
//        io_loadover one KEY width height   (child) one case, prints its figures
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchcommon.h"
#include "iefilebuffer.h"
#include "imageryio.h"
#include "vodevovur.h"

namespace {

struct Case {
  const char* key;
  TIEFileFormatCode type;
  bool inTempFile;  // the picture loaded over lives in a temporary file (above the memory threshold)
  const char* what;
};
const Case kCases[] = {
    {"bmp", iffBMP, false, "BMP over a picture in memory"},
    {"png", iffPNG, false, "PNG over a picture in memory"},
    {"bmp-temp", iffBMP, true, "BMP over a picture in a temporary file"},
};

double PresentMiB() {
  PROCESS_MEMORY_COUNTERS pmc = {};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return double(pmc.PagefileUsage) / (1024.0 * 1024.0);
}

// Bytes of the files in `folder`.
double FolderMiB(const std::string& folder) {
  double bytes = 0;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  do bytes += double(fd.nFileSizeLow) + double(fd.nFileSizeHigh) * 4294967296.0;
  while (FindNextFileA(h, &fd));
  FindClose(h);
  return bytes / (1024.0 * 1024.0);
}

int RunOne(const Case& c, int w, int h) {
  IELibraryStaticInit();
  std::wstring tempW = BenchTempFolder(L"tq_loadover");
  const std::string temp(tempW.begin(), tempW.end());
  IETempFolder = temp;
  TIEMemoryStream file;
  {
    TIEBitmap source;
    BenchMakePhoto(source, w, h);
    TImageryIO io(&source);
    io.SaveStreamAsFileType(file, c.type);
    if (io.Aborting) return 1;
  }
  TIEBitmap picture;
  if (c.inTempFile) picture.SetMemoryThreshold(1 << 20);
  BenchMakePhoto(picture, w, h);
  TImageryIO io(&picture);
  const int kRuns = 5;
  std::vector<double> times;
  double peak = 0, tempPeak = 0;
  for (int i = 0; i < kRuns; ++i) {
    const double base = PresentMiB(), tempBase = FolderMiB(temp);
    std::atomic<bool> done{false};
    double runPeak = base, runTemp = tempBase;
    std::thread watcher([&] {
      while (!done) {
        runPeak = std::max(runPeak, PresentMiB());
        if (c.inTempFile) runTemp = std::max(runTemp, FolderMiB(temp));
        Sleep(1);
      }
    });
    file.SetPosition(0);
    const double t0 = BenchNow();
    io.LoadStreamAsFileType(file, c.type);
    times.push_back(BenchNow() - t0);
    done = true;
    watcher.join();
    if (io.Aborting || picture.GetImageWidth() != w) return 1;
    peak = std::max(peak, runPeak - base);
    tempPeak = std::max(tempPeak, runTemp - tempBase);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-10s %-40s %9.1f %12.1f %12.1f\n", c.key, c.what, times[kRuns / 2] * 1000.0, peak, tempPeak);
  IELibraryStaticFini();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "one") {
    for (const Case& c : kCases)
      if (c.key == std::string(argv[2])) return RunOne(c, std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
  }
  const int w = argc >= 3 ? std::atoi(argv[1]) : 4000, h = argc >= 3 ? std::atoi(argv[2]) : 3000;
  std::printf("load over a %d x %d picture of the same size (median of 5 loads; memory beyond the picture)\n", w, h);
  std::printf("%-10s %-40s %9s %12s %12s\n", "case", "", "ms", "peak MiB", "temp MiB");
  std::fflush(stdout);
  int rc = 0;
  for (const Case& c : kCases) {
    std::string out;
    const std::wstring args = L"one " + std::wstring(c.key, c.key + std::strlen(c.key)) + L" " +
                              std::to_wstring(w) + L" " + std::to_wstring(h);
    if (!BenchRunSelf(args, out)) rc = 1;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }
  return rc;
}
