// Whole loads of 4000 x 3000 photographs through TImageryIO, one picture after another into the
// picture the component holds, as a viewer or a batch does: JPEG (quality 80), PNG (zlib level 5)
// and TIFF (LZW with the horizontal predictor). Two files of each format are written to
// /tmp/tq-io-load and loaded in turn; the median time of a load goes to ours.txt there, where
// compare.sh times PIL and libvips loading the same files in one process.
// Usage: io_load [loads]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchcommon.h"
#include "imageryio.h"
#include "vodevovur.h"

namespace {

struct Format {
  const char* name;
  const char* ext;
  TIEFileFormatCode type;
};
const Format kFormats[] = {{"JPEG", "jpg", iffJPEG}, {"PNG", "png", iffPNG}, {"TIFF LZW", "tif", iffTIFF}};

const std::string kDir = "Z:\\tmp\\tq-io-load";

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
  IELibraryStaticInit();
  CreateDirectoryA(kDir.c_str(), nullptr);
  const int w = 4000, h = 3000;
  {
    // the second picture: the first with its rows in another order, so that both code alike
    TIEBitmap first, second;
    BenchMakePhoto(first, w, h);
    second.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) std::memcpy(second.GetRowAddress(y), first.GetRowAddress((y + h / 3) % h), size_t(w) * 3);
    for (const Format& f : kFormats)
      for (int k = 0; k < 2; ++k) {
        TImageryIO io(k ? &second : &first);
        io.Params.TIFFCompression = 5;
        io.SaveByExtension(Wide(kDir + "\\" + char('a' + k) + "." + f.ext));
        if (io.Aborting) std::printf("%s: could not write the file\n", f.name);
      }
  }
  std::printf("load of a %d x %d file into the picture a component holds, files in turn (median of %d loads)\n", w, h,
              loads);
  std::string figures;  // for compare.sh: format|median ms per line
  TIEBitmap held;
  TImageryIO io(&held);
  for (const Format& f : kFormats) {
    std::vector<double> times;
    bool failed = false;
    for (int i = 0; i < loads + 1; ++i) {
      const std::wstring file = Wide(kDir + "\\" + char('a' + i % 2) + "." + f.ext);
      const double t0 = BenchNow();
      io.LoadByExtension(file);
      const double t = BenchNow() - t0;
      failed = failed || io.Aborting || held.GetImageWidth() != w;
      if (i > 0) times.push_back(t);  // the first load of a format is over a picture of another format
    }
    std::sort(times.begin(), times.end());
    const double ms = times[times.size() / 2] * 1000;
    std::printf("ours  %-9s load %8.1f ms  (min %.1f, max %.1f)%s\n", f.name, ms, times.front() * 1000,
                times.back() * 1000, failed ? "  FAILED" : "");
    figures += std::string(f.name) + "|" + std::to_string(ms) + "\n";
  }
  BenchWriteFile(kDir + "\\ours.txt", figures.data(), figures.size());
  IELibraryStaticFini();
  return 0;
}
