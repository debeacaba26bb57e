// Reading a Deflate TIFF of 200 strips (about 12 MB, 2000 x 2000 RGB of noise) with its strip byte
// counts, and the same file with every count 0: a strip without a count runs to where the next strip
// starts, so both should read in about the same time (a strip that took the rest of the file made
// the count-less file quadratic). Each file is read a few times; the best time is shown.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "benchcommon.h"
#include "imageryio.h"
#include "vodevovur.h"

namespace {

constexpr uint32_t kSide = 2000, kRowsPerStrip = 10, kStrips = kSide / kRowsPerStrip;
constexpr int kRounds = 5;

void Put(std::vector<uint8_t>& b, uint32_t v, int n) {
  for (int k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// The file: header, Deflate strips, then the arrays and the directory; counts 0 when `counted` is false.
std::vector<uint8_t> MakeTIFF(bool counted) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<uint32_t> offsets, counts;
  uint32_t seed = 12345;
  std::vector<uint8_t> rows(size_t(kSide) * 3 * kRowsPerStrip);
  for (uint32_t s = 0; s < kStrips; ++s) {
    for (auto& b : rows) {
      seed = seed * 1103515245u + 12345u;
      b = uint8_t(seed >> 24);
    }
    uLongf n = compressBound(uLong(rows.size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, rows.data(), uLong(rows.size()), 1);
    offsets.push_back(uint32_t(f.size()));
    counts.push_back(counted ? uint32_t(n) : 0);
    f.insert(f.end(), z.begin(), z.begin() + ptrdiff_t(n));
  }
  const uint32_t offsAt = uint32_t(f.size());
  for (uint32_t v : offsets) Put(f, v, 4);
  const uint32_t countsAt = uint32_t(f.size());
  for (uint32_t v : counts) Put(f, v, 4);
  const uint32_t bpsAt = uint32_t(f.size());
  for (int k = 0; k < 3; ++k) Put(f, 8, 2);
  const uint32_t dirAt = uint32_t(f.size());
  for (int k = 0; k < 4; ++k) f[size_t(4 + k)] = uint8_t(dirAt >> (8 * k));
  Put(f, 9, 2);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    Put(f, tag, 2);
    Put(f, type, 2);
    Put(f, count, 4);
    Put(f, value, 4);
  };
  entry(256, 4, 1, kSide);
  entry(257, 4, 1, kSide);
  entry(258, 3, 3, bpsAt);
  entry(259, 3, 1, 8);
  entry(262, 3, 1, 2);
  entry(273, 4, kStrips, offsAt);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, kRowsPerStrip);
  entry(279, 4, kStrips, countsAt);
  Put(f, 0, 4);
  return f;
}

}  // namespace

int main() {
  IELibraryStaticInit();
  int failures = 0;
  for (const bool counted : {true, false}) {
    const std::vector<uint8_t> file = MakeTIFF(counted);
    double best = 1e9;
    bool failed = false;
    for (int r = 0; r < kRounds; ++r) {
      TIEBitmap b;
      TImageryIO io(&b);
      TIEMemStream m(file.data(), int64_t(file.size()));
      const double t0 = BenchNow();
      io.LoadStreamAsFileType(m, iffTIFF);
      best = std::min(best, BenchNow() - t0);
      failed = failed || io.Aborting || b.GetImageHeight() != int(kSide);
    }
    std::printf("%-28s %5.1f MB  %6.3f s%s\n", counted ? "200 strips with counts" : "200 strips with counts 0",
                double(file.size()) / 1e6, best, failed ? "  FAILED" : "");
    failures += failed;
  }
  IELibraryStaticFini();
  return failures;
}
