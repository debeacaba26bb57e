/*
 * Helpers for the input/output tests: they build a repeatable test picture, turn bitmaps into
 * packed R, G, B bytes, write and read binary PPM/PGM files exchanged with the host's tools, run
 * host commands, and compare pictures. WritePPM, ExpectHostDecodes and the pixel comparisons all
 * go through RGBOf, so bitmaps of any pixel format are compared as the same R, G, B bytes. The
 * library's start-up is registered as a global test environment during static initialisation.
 * ExpectMutationsFailCleanly loads damaged copies of a valid file and checks the abort flag and a
 * bound on pixel count.
 */
#include "iotest_util.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "hostenv.h"
#include "iebitmapservices.h"
#include "imageryio.h"

namespace iotest {

namespace {
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
}

void MakePicture(TIEBitmap& b, int w, int h, int colours) {
  ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
  // The fixed seed gives the same picture on every call, and it advances at every pixel, even in
  // the bands that do not use it.
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.GetRowAddress(y);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      uint8_t R, G, B;
      // Rows fall into three bands; for h = 16, rows 0–4 are flat, rows 5–9 are gradients (2*16/3
      // = 10), and rows 10–15 are noise.
      if (y < h / 3) {  // flat bands: long runs
        R = uint8_t((x / 20) * 40); G = 200; B = uint8_t(y * 3);
      } else if (y < 2 * h / 3) {  // gradients
        // The w > 1 and h > 1 guards avoid dividing by zero for pictures one pixel wide or high.
        R = uint8_t(x * 255 / (w > 1 ? w - 1 : 1)); G = uint8_t(y * 255 / (h > 1 ? h - 1 : 1)); B = uint8_t(x ^ y);
      } else {  // noise
        R = uint8_t(seed >> 24); G = uint8_t(seed >> 16); B = uint8_t(seed >> 8);
      }
      if (colours > 0) {
        // A weighted sum taken modulo `colours` picks an index, so at most `colours` distinct
        // values remain; for example, k = 1 gives R = 37, G = 91, B = 70.
        const int k = int((R + G * 3 + B * 7) % colours);
        R = uint8_t((k * 37) & 255); G = uint8_t((k * 91) & 255); B = uint8_t((k * 53 + 17) & 255);
      }
      // Rows are stored in B, G, R order.
      r[3 * x] = B; r[3 * x + 1] = G; r[3 * x + 2] = R;
    }
  }
}

std::vector<uint8_t> RGBOf(TIEBitmap& b) {
  const int w = b.GetImageWidth(), h = b.GetImageHeight();
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * size_t(h) * 3);
  // GetPixelRGB's rule with the row taken once per row: a bitmap in a temporary file maps a view at
  // every row access, which per pixel costs more than the large pictures' decoding
  const TIEPixelDecoder decode(&b);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = b.GetRowAddress(y);
    for (int x = 0; x < w; ++x) {
      const TIERGB c = decode(row, x);
      out.push_back(c.r); out.push_back(c.g); out.push_back(c.b);
    }
  }
  return out;
}

std::vector<TIERGB> RowColours(TIEBitmap& b, int y) {
  const int w = b.GetImageWidth();
  // A negative width gives an empty vector rather than a huge allocation.
  std::vector<TIERGB> out(size_t(w > 0 ? w : 0));
  const TIEPixelDecoder decode(&b);
  const uint8_t* row = b.GetRowAddress(y);
  for (int x = 0; x < w; ++x) out[size_t(x)] = decode(row, x);
  return out;
}

bool WritePPM(TIEBitmap& b, const std::string& winPath) {
  // For example, a 24×16 bitmap gets the header "P6\n24 16\n255\n" followed by 1152 pixel bytes.
  std::string head = "P6\n" + std::to_string(b.GetImageWidth()) + " " + std::to_string(b.GetImageHeight()) + "\n255\n";
  std::vector<uint8_t> all(head.begin(), head.end());
  std::vector<uint8_t> px = RGBOf(b);
  all.insert(all.end(), px.begin(), px.end());
  return tq::WriteFileBytes(winPath, all.data(), all.size());
}

bool ReadPPM(const std::string& winPath, int& w, int& h, std::vector<uint8_t>& rgb) {
  std::vector<unsigned char> f;
  if (!tq::ReadFileBytes(winPath, f) || f.size() < 3 || f[0] != 'P' || (f[1] != '6' && f[1] != '5')) return false;
  const bool grey = f[1] == '5';
  size_t p = 2;
  int vals[3], n = 0;
  // Reads width, height and maxval, skipping whitespace and '#' comments up to the end of the
  // line; a number that is missing reads as 0.
  while (n < 3 && p < f.size()) {
    while (p < f.size() && (isspace(f[p]) || f[p] == '#')) {
      if (f[p] == '#') while (p < f.size() && f[p] != '\n') ++p;
      else ++p;
    }
    int v = 0;
    while (p < f.size() && isdigit(f[p])) v = v * 10 + (f[p++] - '0');
    vals[n++] = v;
  }
  // Skips the single whitespace byte that separates maxval from the samples.
  ++p;
  w = vals[0]; h = vals[1];
  // Only maxval 255 is accepted, so 16-bit files fail.
  if (vals[2] != 255) return false;
  const size_t need = size_t(w) * h * (grey ? 1 : 3);
  // Bytes beyond the pixels are ignored.
  if (f.size() - p < need) return false;
  if (!grey) {
    rgb.assign(f.begin() + ptrdiff_t(p), f.begin() + ptrdiff_t(p + need));
  } else {
    rgb.resize(3 * need);
    for (size_t i = 0; i < need; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = f[p + i];
  }
  return true;
}

void Host(const std::string& command) {
  std::string out;
  // ASSERT returns only from this helper; the calling test carries on unless it checks HasFailure.
  ASSERT_EQ(tq::RunHost(command, &out), 0) << command << "\n" << out;
}

std::string HostOutput(const std::string& command) {
  std::string out;
  EXPECT_EQ(tq::RunHost(command, &out), 0) << command << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

int TemporaryFiles() {
  int n = 0;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(tq::WorkFile("~ie*.tmp").c_str(), &fd);
  // No match at all counts as zero files.
  if (h == INVALID_HANDLE_VALUE) return 0;
  do ++n; while (FindNextFileA(h, &fd));
  FindClose(h);
  return n;
}

void ExpectHostDecodes(TIEBitmap& expected, const std::string& file, const std::string& command) {
  std::string cmd = command;
  const std::string outName = file + ".host.ppm";
  // Every occurrence of {in} is replaced first, then every occurrence of {out}; the host writes to
  // the name derived from `file`.
  for (auto pr : {std::make_pair(std::string("{in}"), file), std::make_pair(std::string("{out}"), outName)}) {
    size_t p;
    while ((p = cmd.find(pr.first)) != std::string::npos) cmd.replace(p, pr.first.size(), pr.second);
  }
  Host(cmd);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(ReadPPM(tq::WorkFile(outName), w, h, rgb)) << cmd;
  EXPECT_EQ(w, expected.GetImageWidth());
  EXPECT_EQ(h, expected.GetImageHeight());
  EXPECT_TRUE(rgb == RGBOf(expected)) << "host decoder disagrees: " << cmd;
}

void ExpectSamePixels(TIEBitmap& a, TIEBitmap& b) {
  ASSERT_EQ(a.GetImageWidth(), b.GetImageWidth());
  ASSERT_EQ(a.GetImageHeight(), b.GetImageHeight());
  EXPECT_TRUE(RGBOf(a) == RGBOf(b));
}

void ExpectSameImage(TIEBitmap& a, TIEBitmap& b) {
  ExpectSamePixels(a, b);
  ASSERT_EQ(a.AlphaPresent(), b.AlphaPresent());
  if (!a.AlphaPresent()) return;
  TIEBitmap* x = a.GetAlphaChannel();
  TIEBitmap* y = b.GetAlphaChannel();
  for (int r = 0; r < a.GetImageHeight(); ++r)
    ASSERT_EQ(std::memcmp(x->GetRowAddress(r), y->GetRowAddress(r), size_t(a.GetImageWidth())), 0) << "alpha row " << r;
}

// Requires running under Wine with an executable tgatoppm on the host.
bool ToolsPresent() { return tq::UnderWine() && tq::RunHost("test -x /usr/bin/tgatoppm") == 0; }

void ExpectMutationsFailCleanly(const std::vector<uint8_t>& valid, int type, int rounds, size_t tail,
                                const std::vector<size_t>& cuts) {
  // Guarantees dataEnd - 1 is at least 1, so the modulo below never divides by zero.
  ASSERT_GT(valid.size(), tail + 1);
  // Mixing in `type` gives each format its own repeatable sequence.
  uint32_t seed = 0x9E3779B9u ^ uint32_t(type);
  auto rnd = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
  const size_t dataEnd = valid.size() - tail;
  auto load = [&](std::vector<uint8_t>& f, bool truncated) {
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadStreamAsFileType(s, type);
    if (truncated) {
      EXPECT_TRUE(io.Aborting) << "format " << type << " cut at " << f.size();
    }
    // 1 << 22 is 4194304 pixels.
    EXPECT_LE(uint64_t(back.GetImageWidth()) * back.GetImageHeight(), uint64_t(1) << 22);
  };
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> f = valid;
    const bool truncate = i % 2 == 0;
    if (truncate) {
      // For example, size 100 with tail 10 gives dataEnd 90, so cut lengths run from 0 to 88.
      f.resize(size_t(rnd() % (dataEnd - 1)));
    } else {
      const int flips = 1 + int(rnd() % 8);
      // Flips may hit the same byte twice or write the value already there.
      for (int k = 0; k < flips; ++k) f[rnd() % f.size()] = uint8_t(rnd());
    }
    load(f, truncate);
  }
  for (size_t cut : cuts) {
    // Cuts at or past dataEnd would keep all the image data, so they are skipped.
    if (cut >= dataEnd) continue;
    std::vector<uint8_t> f(valid.begin(), valid.begin() + ptrdiff_t(cut));
    load(f, true);
  }
}

}  // namespace iotest
