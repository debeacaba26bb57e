// Camera raw reading: DNG files written here against libraw-bin's linear output through the curve,
// their previews, a hand-made CRW heap, the 45-degree un-rotation, and mutated files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "dngfixture.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "../io/iotest_util.h"
#include "hostenv.h"
#include "ieraw.h"
#include "imageryio.h"
#include "jpegfilt.h"
#include "scopedvalue.h"
#include "tifdecode.h"
#include "vodevovur.h"

using namespace iotest;

namespace {

using rawtest::kPreviewH;
using rawtest::kPreviewW;
using rawtest::MakeDNG;
using rawtest::TiffBuilder;

// A 16-bit binary PPM's samples.
bool ReadPPM16(const std::string& winPath, int& w, int& h, std::vector<int>& samples) {
  std::vector<unsigned char> f;
  if (!tq::ReadFileBytes(winPath, f)) return false;
  std::istringstream in(std::string(f.begin(), f.end()));
  std::string magic;
  int maxval;
  in >> magic >> w >> h >> maxval;
  if (magic != "P6" || maxval != 65535) return false;
  const size_t at = size_t(in.tellg()) + 1;
  const size_t n = size_t(w) * h * 3;
  if (f.size() < at + n * 2) return false;
  samples.resize(n);
  for (size_t i = 0; i < n; ++i) samples[i] = (f[at + 2 * i] << 8) | f[at + 2 * i + 1];
  return true;
}

// The largest difference between our decode and the library tool's linear decode `lin` (w pixels a
// row, trim pixels of border) taken through the curve: brightness histogram of the whole decoded
// image, white point, gamma (0.6 unless asked) and brightness.
int WorstAgainstCurve(TIEBitmap& back, const std::vector<int>& lin, int w, int trim, bool wide, double gamma = 0.6,
                      double brightness = 1.0) {
  std::vector<uint32_t> histogram(8192, 0);
  for (size_t i = 0; i < lin.size(); i += 3) ++histogram[size_t(IERAWBrightness(lin[i], lin[i + 1], lin[i + 2]) >> 3)];
  const int white = IERAWWhitePoint(histogram, 0.01, int64_t(lin.size() / 3));
  EXPECT_GT(white, 1000);
  int worst = 0;
  for (int y = 0; y < back.GetImageHeight(); ++y)
    for (int x = 0; x < back.GetImageWidth(); ++x) {
      const int* p = &lin[(size_t(y + trim) * w + x + trim) * 3];
      const int br = IERAWBrightness(p[0], p[1], p[2]);
      const double k =
          br == 0 ? 0 : std::pow(2.0 * br / white, gamma - 1) * brightness * 442.0 / white * (wide ? 65535.0 / 255 : 1);
      const int limit = wide ? 65535 : 255;
      int ours[3];
      if (wide) {
        const TIERGB48 q = back.GetRGB48(x, y);
        ours[0] = q.r, ours[1] = q.g, ours[2] = q.b;
      } else {
        const TIERGB q = back.GetRGB(x, y);
        ours[0] = q.r, ours[1] = q.g, ours[2] = q.b;
      }
      for (int s = 0; s < 3; ++s) {
        const int expected = int(std::min<double>(limit, std::trunc(p[s] * k)));
        worst = std::max(worst, std::abs(expected - ours[s]));
      }
    }
  return worst;
}

TEST(CameraRAW, DNGsMatchLinearDecodeThroughTheCurve) {
  if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/dcraw_emu") != 0) GTEST_SKIP() << "host tools";
  struct Case {
    const char* name;
    bool cfa;
    int trim;
  };
  const Case kCases[] = {{"cfa", true, 1}, {"linear", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int W = 64, H = 48;
    const std::vector<uint8_t> dng = MakeDNG(c.cfa, W, H);
    const std::string file = std::string(c.name) + ".dng";
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(file), dng.data(), dng.size()));
    // the linear 16-bit decode as a PPM (its TIFF form, through tifftopnm, comes out with 8-bit steps)
    Host("dcraw_emu -4 -Z " + std::string(c.name) + "_lin.ppm " + file);
    int w, h;
    std::vector<int> lin;
    ASSERT_TRUE(ReadPPM16(tq::WorkFile(std::string(c.name) + "_lin.ppm"), w, h, lin));
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    for (bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "48-bit" : "24-bit");
      TIEBitmap back;
      TImageryIO io(&back);
      io.Params.IsNativePixelFormat = wide;
      io.LoadByContent(misctest::W(tq::WorkFile(file)));
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(io.Params.FileType, iffRAW);
      EXPECT_EQ(io.Params.RAWCamera.substr(0, 16), "Testmake Testcam");
      ASSERT_EQ(back.GetImageWidth(), W - 2 * c.trim);
      ASSERT_EQ(back.GetImageHeight(), H - 2 * c.trim);
      EXPECT_EQ(io.Params.Width, W - 2 * c.trim);
      ASSERT_EQ(back.GetPixelFormat(), wide ? ieRGB48 : ie24RGB);
      EXPECT_LE(WorstAgainstCurve(back, lin, w, c.trim, wide), 1);
    }
    // the embedded preview instead of the sensor data
    TIEBitmap preview;
    TImageryIO io(&preview);
    io.Params.RAWReadExifThumbnail = true;
    io.LoadAsFileType(misctest::W(tq::WorkFile(file)), iffRAW);
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(preview.GetImageWidth(), kPreviewW);
    ASSERT_EQ(preview.GetImageHeight(), kPreviewH);
    EXPECT_EQ(preview.GetRGB(5, 7).r, 75);
    EXPECT_EQ(preview.GetRGB(5, 7).g, 140);
    EXPECT_EQ(preview.GetRGB(5, 7).b, 100);
  }
}

// The curve's gamma and brightness, and the four-colour interpolation, against the library tool's
// linear decode (with its four-colour switch where asked) taken through the same curve.
TEST(CameraRAW, GammaBrightnessAndFourColoursMatchTheLinearDecode) {
  if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/dcraw_emu") != 0) GTEST_SKIP() << "host tools";
  const int W = 64, H = 48;
  const std::vector<uint8_t> dng = MakeDNG(true, W, H);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("curve.dng"), dng.data(), dng.size()));
  struct Case {
    double gamma, brightness;
    bool fourColours;
  };
  const Case kCases[] = {{0.45, 1.0, false}, {1.0, 0.5, false}, {0.6, 1.8, false}, {0.6, 1.0, true}};
  Host("dcraw_emu -4 -Z curve_lin.ppm curve.dng && dcraw_emu -4 -f -Z curve_lin4.ppm curve.dng");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "gamma " << c.gamma << ", brightness " << c.brightness
                                    << (c.fourColours ? ", four colours" : ""));
    int w, h;
    std::vector<int> lin;
    ASSERT_TRUE(ReadPPM16(tq::WorkFile(c.fourColours ? "curve_lin4.ppm" : "curve_lin.ppm"), w, h, lin));
    TIEBitmap back;
    TImageryIO io(&back);
    io.Params.RAWGamma = c.gamma;
    io.Params.RAWBright = c.brightness;
    io.Params.RAWFourColorRGB = c.fourColours;
    io.LoadByContent(misctest::W(tq::WorkFile("curve.dng")));
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(back.GetImageWidth(), W - 2);
    EXPECT_LE(WorstAgainstCurve(back, lin, w, 1, false, c.gamma, c.brightness), 1);
  }
}

// The red and blue scales apply on top of every white balance: the daylight one, the camera's and
// the automatic one. With the camera's (neutral here) the result is the library tool's decode with
// the scaled multipliers.
TEST(CameraRAW, RedAndBlueScalesUnderEveryWhiteBalance) {
  const int W = 64, H = 48;
  const std::vector<uint8_t> dng = MakeDNG(true, W, H);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("wb.dng"), dng.data(), dng.size()));
  auto load = [&](TIEBitmap& back, bool camera, bool automatic, double red, double blue) {
    TImageryIO io(&back);
    io.Params.RAWUseCameraWB = camera;
    io.Params.RAWUseAutoWB = automatic;
    io.Params.RAWRedScale = red;
    io.Params.RAWBlueScale = blue;
    io.LoadFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
    EXPECT_FALSE(io.Aborting);
  };
  const struct {
    const char* what;
    bool camera, automatic;
  } kBalances[] = {{"daylight", false, false}, {"camera", true, false}, {"automatic", false, true}};
  for (const auto& c : kBalances) {
    SCOPED_TRACE(c.what);
    TIEBitmap plain, scaled;
    load(plain, c.camera, c.automatic, 1, 1);
    load(scaled, c.camera, c.automatic, 1.6, 0.6);
    ASSERT_EQ(scaled.GetImageWidth(), plain.GetImageWidth());
    EXPECT_FALSE(RGBOf(scaled) == RGBOf(plain));
    if (c.camera && ToolsPresent() && tq::RunHost("test -x /usr/bin/dcraw_emu") == 0) {
      Host("dcraw_emu -4 -r 1.6 1 0.6 1 -Z wb_lin.ppm wb.dng");
      int w, h;
      std::vector<int> lin;
      ASSERT_TRUE(ReadPPM16(tq::WorkFile("wb_lin.ppm"), w, h, lin));
      ASSERT_EQ(w, W);
      EXPECT_LE(WorstAgainstCurve(scaled, lin, w, 1, false), 1);
    }
  }
}

// A CRW heap: byte order, header length, "HEAPCCDR", then the heap whose last four bytes locate its
// directory.
struct Heap {
  std::vector<uint8_t> data;
  struct Entry {
    uint16_t type;
    uint32_t size, offset;
  };
  std::vector<Entry> entries;
  uint32_t Add(uint16_t type, const std::vector<uint8_t>& bytes) {
    const uint32_t at = uint32_t(data.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    entries.push_back({type, uint32_t(bytes.size()), at});
    return at;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> h = data;
    const uint32_t dir = uint32_t(h.size());
    auto le = [&h](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h.push_back(uint8_t(v >> (8 * i)));
    };
    le(uint32_t(entries.size()), 2);
    for (const Entry& e : entries) {
      le(e.type, 2);
      le(e.size, 4);
      le(e.offset, 4);
    }
    le(dir, 4);
    return h;
  }
};

std::vector<uint8_t> JPEGOf(int w, int h) {
  TIEBitmap b;
  MakePicture(b, w, h);
  EXPECT_TRUE(WritePPM(b, tq::WorkFile("crw_src.ppm")));
  std::string name = "crw_" + std::to_string(w) + ".jpg";
  Host("cjpeg crw_src.ppm > " + name);
  return misctest::FileBytes(tq::WorkFile(name));
}

TEST(CameraRAW, CRWHeapMetadataAndSmallestPreview) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  Heap inner;
  const std::string mm = std::string("Canon") + '\0' + "Canon PowerShot Test" + '\0';
  inner.Add(0x080A, std::vector<uint8_t>(mm.begin(), mm.end()));
  const std::string fw = std::string("Firmware Version 1.0.1") + '\0';
  inner.Add(0x080B, std::vector<uint8_t>(fw.begin(), fw.end()));
  // camera settings (macro mode 1, quality 3 at indexes 1 and 3) and shot information (white
  // balance 4 at index 7)
  auto shorts = [](std::vector<uint16_t> v) {
    std::vector<uint8_t> b;
    for (uint16_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
    return b;
  };
  const std::vector<uint16_t> settings = {24, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<uint16_t> shot = {16, 0, 160, 0, 0, 0, 0, 4};
  inner.Add(0x102D, shorts(settings));
  inner.Add(0x102A, shorts(shot));
  Heap outer;
  outer.Add(0x2007, JPEGOf(40, 30));
  outer.Add(0x2008, JPEGOf(24, 18));
  outer.Add(0x300A, inner.Bytes());
  // a sub-heap entry covering the heap itself: read once, then the walk ends
  outer.entries.push_back({0x300B, uint32_t(outer.data.size() + 2 + 10 * (outer.entries.size() + 1) + 4), 0});
  const std::vector<uint8_t> body = outer.Bytes();
  std::vector<uint8_t> file = {'I', 'I', 26, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
  file.resize(26, 0);
  file.insert(file.end(), body.begin(), body.end());
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("test.crw"), file.data(), file.size()));
  TIEBitmap b;
  TImageryIO io(&b);
  io.Params.RAWReadExifThumbnail = true;
  io.LoadAsFileType(misctest::W(tq::WorkFile("test.crw")), iffRAW);
  EXPECT_FALSE(io.Aborting) << "the preview stands in for the image";
  EXPECT_EQ(io.Params.ExifMake, "Canon");
  EXPECT_EQ(io.Params.ExifModel, "Canon PowerShot Test");
  EXPECT_EQ(io.Params.ExifSoftware, "Firmware Version 1.0.1");
  EXPECT_EQ(b.GetImageWidth(), 24);
  EXPECT_EQ(b.GetImageHeight(), 18);
  // the two records as maker-note tags 1 and 4: SHORT arrays of their values
  TIETagsHandler& note = io.Params.ExifMakerNote;
  ASSERT_EQ(note.EntriesCount(), 2);
  const uint8_t* mem = static_cast<const uint8_t*>(note.InternalStream().Memory());
  const int64_t memSize = note.InternalStream().GetSize();
  const std::vector<uint16_t>* want[] = {&settings, &shot};
  const uint16_t tags[] = {1, 4};
  for (int i = 0; i < 2; ++i) {
    const TIEMakerNoteEntry& e = note.Entry(i);
    EXPECT_EQ(e.Tag, tags[i]);
    EXPECT_EQ(e.Type, 3);
    ASSERT_EQ(e.Count, want[i]->size());
    ASSERT_LE(int64_t(e.Value) + 2 * e.Count, memSize);
    for (uint32_t k = 0; k < e.Count; ++k) EXPECT_EQ(IEReadU16LE(mem + e.Value + 2 * k), (*want[i])[k]) << k;
  }
  // what exiftool reads from the same records
  if (tq::RunHost("test -x /usr/bin/exiftool") == 0) {
    std::string out;
    ASSERT_EQ(tq::RunHost("exiftool -n -s3 -Make -MacroMode -Quality -WhiteBalance test.crw 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "Canon\n1\n3\n4\n");
  }
  // without the preview request the sensor data cannot be identified
  TImageryIO plain(&b);
  plain.LoadAsFileType(misctest::W(tq::WorkFile("test.crw")), iffRAW);
  EXPECT_TRUE(plain.Aborting);
}

// A CRW preview is decoded asking to learn of refused memory: at every refused allocation (a block
// refused once, one with nothing to fall back on, the memory run out) the decode raises or gives the
// whole picture, never a missing one with success.
TEST(CameraRAW, CRWPreviewDecodeWithMemoryRefusedRaisesOrGivesThePicture) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  const std::vector<uint8_t> jpeg = JPEGOf(24, 18);
  auto decode = [&](TIEBitmap& out) {
    TIEMemStream s(jpeg.data(), int64_t(jpeg.size()));
    TIOParamsVals p(nullptr);
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    TIEJPEGReadOptions o;
    o.ReadICC = o.RaiseRefusedMemory = true;
    IEJPEGRead(s, nullptr, out, p, progress, o);
    return !abort;
  };
  for (const tq::TFaultKind kind :
       {tq::TFaultKind::Allocation, tq::TFaultKind::AllocationNoFallback, tq::TFaultKind::AllocationExhausted}) {
    SCOPED_TRACE(tq::FaultKindName(kind));
    tq::ScopedValue<bool> segments(IERowSegmentFallback, IERowSegmentFallback && kind != tq::TFaultKind::AllocationNoFallback);
    long points;
    {
      TIEBitmap warm;
      decode(warm);
      tq::TFaultScope count(kind, -1);
      ASSERT_TRUE(count.Armed());
      TIEBitmap b;
      ASSERT_TRUE(decode(b));
      points = count.Points();
    }
    const tq::TFaultLoop loop(std::string("CRW preview, ") + tq::FaultKindName(kind), points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TIEBitmap b;
      bool raised = false, whole = false, fired;
      {
        tq::TFaultScope fault(kind, n);
        try {
          whole = decode(b);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      if (!fired || raised) continue;
      EXPECT_TRUE(whole) << "the preview dropped with success";
      EXPECT_EQ(b.GetImageWidth(), 24);
      EXPECT_EQ(b.GetImageHeight(), 18);
    }
  }
}

// The EXIF directory of a TIFF-based raw file, as exiftool reads it.
// The preview of a TIFF-structured raw file is the narrower of the images of its first two
// directories that a thumbnail may be (at most 400 pixels either way), unless it is all black.
TEST(CameraRAW, PreviewIsTheNarrowerThumbnailSizedDirectory) {
  if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/tiffcp") != 0) GTEST_SKIP() << "host tools";
  Host("ppmmake blue 20 10 | pnmtotiff > p20.tif 2>/dev/null && ppmmake red 40 30 | pnmtotiff > p40.tif 2>/dev/null && "
       "ppmmake green 401 8 | pnmtotiff > p401.tif 2>/dev/null && ppmmake black 20 10 | pnmtotiff > k20.tif 2>/dev/null && "
       "ppmmake red 20 5 | pnmtotiff > q20.tif 2>/dev/null && tiffcp p20.tif p40.tif small_first.tif && "
       "tiffcp p40.tif p20.tif large_first.tif && tiffcp p20.tif p401.tif too_large.tif && "
       "tiffcp k20.tif p40.tif black_first.tif && tiffcp p40.tif k20.tif black_second.tif && "
       "tiffcp p20.tif q20.tif same_width.tif");
  const struct {
    const char* file;
    int width;  // 0: no preview
    uint8_t blue;
  } cases[] = {{"small_first.tif", 20, 255}, {"large_first.tif", 20, 255}, {"too_large.tif", 20, 255},
               // an all-black narrower image is no preview, and the wider one is not taken in its place
               {"black_first.tif", 0, 0}, {"black_second.tif", 0, 0}, {"same_width.tif", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // behind a header of the camera's own, as raw files have them
    std::vector<uint8_t> bytes(16, 0x5A);
    const std::vector<uint8_t> tif = misctest::FileBytes(tq::WorkFile(c.file));
    bytes.insert(bytes.end(), tif.begin(), tif.end());
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    ASSERT_EQ(IEFindTIFFHeader(s), 16);
    s.SetPosition(16);
    TIOParamsVals p(nullptr);
    IELoadExifFromRawStream(s, p);
    EXPECT_EQ(s.GetPosition(), 16);
    EXPECT_TRUE(p.HasExifData);
    ASSERT_TRUE(p.ExifThumbnail);
    ASSERT_EQ(p.ExifThumbnail->GetImageWidth(), c.width);
    if (c.width > 0) {
      EXPECT_EQ(p.ExifThumbnail->GetPixelRGB(3, 3).b, c.blue);
    }
  }
}

TEST(CameraRAW, ExifOfTIFFBasedFiles) {
  if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/exiftool") != 0) GTEST_SKIP() << "host tools";
  const std::vector<uint8_t> dng = MakeDNG(true, 32, 24);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("exif.dng"), dng.data(), dng.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("exiftool -n -s3 -Make -Model -ExposureTime -FNumber -ISO -DateTimeOriginal exif.dng 2>/dev/null", &out), 0);
  std::istringstream in(out);
  std::string make, model, date;
  double exposure = 0, fnumber = 0;
  int iso = 0;
  std::getline(in, make);
  std::getline(in, model);
  in >> exposure >> fnumber >> iso >> std::ws;
  std::getline(in, date);
  ASSERT_EQ(make, "Testmake") << out;
  for (bool paramsOnly : {true, false}) {
    SCOPED_TRACE(paramsOnly);
    TIEBitmap b;
    TImageryIO io(&b);
    if (paramsOnly) io.ReadParamsFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
    else io.LoadFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
    ASSERT_FALSE(io.Aborting);
    EXPECT_TRUE(io.Params.HasExifData);
    EXPECT_EQ(io.Params.ExifMake, make);
    EXPECT_EQ(io.Params.ExifModel, model);
    EXPECT_DOUBLE_EQ(io.Params.ExifExposureTime, exposure);
    EXPECT_DOUBLE_EQ(io.Params.ExifFNumber, fnumber);
    EXPECT_EQ(io.Params.ExifISOSpeedRatings[0], iso);
    EXPECT_EQ(io.Params.ExifDateTimeOriginal, date);
    EXPECT_EQ(io.Params.DpiX, IEDefaultDPIX);
  }
}

TEST(CameraRAW, FujiLayoutTurnsUpright) {
  // A picture standing on its corner as the 45-degree sensors deliver it: an upright L x F grid
  // written along diagonals, black outside the diamond.
  const int W = 24;
  TIEBitmap b(W, W, ie24RGB);
  b.Fill(0);
  // the diamond's first row starts after c black pixels and ends at L
  const int c = 5, L = 14, F = 2 * W - 2 * c - 4;
  auto colour = [](int k, int r) { return IEMakeRGB(uint8_t(40 + 10 * k), uint8_t(20 + 5 * r), 77); };
  for (int y = 0; y < W; ++y)
    for (int x = 0; x < W; ++x) {
      const int r = x + y - L + 5, kk = x + L - y - 1;
      if (r >= 0 && r < F && kk >= 0 && kk / 2 < L) b.SetRGB(x, y, colour(kk / 2, r));
    }
  for (int x = 0; x < c; ++x) b.SetRGB(x, 0, IEMakeRGB(0, 0, 0));
  for (int x = c; x <= L; ++x)
    if (b.GetRGB(x, 0).g == 0) b.SetRGB(x, 0, IEMakeRGB(1, 1, 1));
  for (int x = L + 1; x < W; ++x) b.SetRGB(x, 0, IEMakeRGB(0, 0, 0));
  IERAWFujiUnrotate(b);
  ASSERT_EQ(b.GetImageWidth(), 2 * L);
  ASSERT_EQ(b.GetImageHeight(), F);
  // the cells on even diagonals are the grid's own pixels, upright
  int checked = 0, wrong = 0;
  for (int j = 1; j < F - 1; ++j)
    for (int l = 1; l < 2 * L - 1; ++l)
      if ((j + l) % 2 == 0) {
        const TIERGB want = colour(l / 2, j);
        const TIERGB got = b.GetRGB(l, j - 1);
        if (got.r != 0 || got.g != 0) {
          ++checked;
          wrong += got.r != want.r || got.g != want.g;
        }
      }
  EXPECT_GT(checked, 50);
  EXPECT_EQ(wrong, 0);
  // a black first row (nothing to measure the diamond by) leaves the bitmap alone
  TIEBitmap dark(10, 6, ie24RGB);
  dark.Fill(0);
  dark.SetRGB(3, 4, IEMakeRGB(9, 9, 9));
  IERAWFujiUnrotate(dark);
  EXPECT_EQ(dark.GetImageWidth(), 10);
  EXPECT_EQ(dark.GetImageHeight(), 6);
}

TEST(CameraRAW, HalfSizeAndParameters) {
  const std::vector<uint8_t> dng = MakeDNG(true, 64, 48);
  TIEBitmap b;
  TImageryIO io(&b);
  io.ReadParamsFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
  EXPECT_EQ(io.Params.FileType, iffRAW);
  EXPECT_EQ(io.Params.Width, 62) << "an interpolated mosaic loses its border pixel";
  EXPECT_EQ(io.Params.Height, 46);
  EXPECT_TRUE(b.IsEmpty());
  io.Params.RAWHalfSize = true;
  io.LoadFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(b.GetImageWidth(), 32) << "half size: no interpolation, no border";
  EXPECT_EQ(b.GetImageHeight(), 24);
  EXPECT_EQ(io.Params.DpiX, IEDefaultDPIX);
}

// Colours matched to the preview: the decoded picture takes the preview's levels, channel by channel
// (the preview written here: red a ramp over the columns, green over the rows, blue one level), where
// the plain decode keeps the sensor's own.
TEST(CameraRAW, AutoAdjustedColoursTakeThePreviewsLevels) {
  const std::vector<uint8_t> dng = MakeDNG(true, 64, 48);
  struct Levels {
    double mean[3] = {};
    int lowest[3] = {255, 255, 255}, highest[3] = {};
  };
  auto load = [&](bool adjust) {
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.RAWAutoAdjustColors = adjust;
    io.LoadFromMemoryBlock(dng.data(), int64_t(dng.size()), iffRAW);
    EXPECT_FALSE(io.Aborting);
    Levels l;
    EXPECT_TRUE(io.Params.ExifThumbnail && io.Params.ExifThumbnail->GetImageWidth() == kPreviewW) << "no preview";
    const int w = b.GetImageWidth(), h = b.GetImageHeight();
    EXPECT_GT(w * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TIERGB q = b.GetRGB(x, y);
        const int v[3] = {q.r, q.g, q.b};
        for (int c = 0; c < 3; ++c) {
          l.mean[c] += double(v[c]) / (double(w) * h);
          l.lowest[c] = std::min(l.lowest[c], v[c]);
          l.highest[c] = std::max(l.highest[c], v[c]);
        }
      }
    return l;
  };
  // the preview's levels: red 0 .. 225 in steps of 15, green 0 .. 220 in steps of 20, blue 100
  const double previewMean[3] = {112.5, 110, 100};
  const Levels plain = load(false), adjusted = load(true);
  // (the ramps: a preview channel of one level is matched by the histogram step, not by the reader)
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    EXPECT_NEAR(adjusted.mean[c], previewMean[c], 12);
    EXPECT_GT(std::abs(plain.mean[c] - previewMean[c]), 20) << "the plain decode already had the preview's levels";
  }
  EXPECT_LE(adjusted.lowest[0], 15);
  EXPECT_GE(adjusted.highest[0], 210);
}

TEST(CameraRAW, WhitePointOfAnEmptyHistogramIsOne) {
  std::vector<uint32_t> histogram(8192, 0);
  EXPECT_EQ(IERAWWhitePoint(histogram, 0.01, 100), 1);
  histogram[100] = 50;
  histogram[200] = 2;  // above the 1 % of 100 pixels
  EXPECT_EQ(IERAWWhitePoint(histogram, 0.01, 100), 200 * 16);
}

// The metadata and preview of a TIFF-structured raw file with memory refused at each allocation
// (a sample of them): the read raises, or gives the file's metadata with its preview; never a
// preview dropped without a word.
TEST(CameraRAW, MetadataReadWithMemoryRefusedRaisesOrGivesThePreview) {
  const std::vector<uint8_t> dng = MakeDNG(true, 32, 24);
  auto read = [&](TIOParamsVals& p) {
    TIEMemStream s(dng.data(), int64_t(dng.size()));
    IELoadExifFromRawStream(s, p);
  };
  // a block refused once, one refused with nothing to fall back on (no row segments either), and the
  // memory run out (only smaller blocks still come)
  for (const tq::TFaultKind kind :
       {tq::TFaultKind::Allocation, tq::TFaultKind::AllocationNoFallback, tq::TFaultKind::AllocationExhausted}) {
    SCOPED_TRACE(tq::FaultKindName(kind));
    tq::ScopedValue<bool> segments(IERowSegmentFallback, IERowSegmentFallback && kind != tq::TFaultKind::AllocationNoFallback);
    long points;
    {
      TIOParamsVals p(nullptr);
      read(p);  // the caches of first use
      tq::TFaultScope count(kind, -1);
      ASSERT_TRUE(count.Armed());
      TIOParamsVals q(nullptr);
      read(q);
      points = count.Points();
      ASSERT_TRUE(q.ExifThumbnail && q.ExifThumbnail->GetImageWidth() == kPreviewW);
    }
    const tq::TFaultLoop loop(std::string("raw metadata, ") + tq::FaultKindName(kind), points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TIOParamsVals p(nullptr);
      bool raised = false, fired;
      {
        tq::TFaultScope fault(kind, n);
        try {
          read(p);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      if (!fired || raised) continue;
      ASSERT_TRUE(p.ExifThumbnail) << "the preview dropped with success";
      EXPECT_EQ(p.ExifThumbnail->GetImageWidth(), kPreviewW) << "the preview dropped with success";
      EXPECT_EQ(p.ExifThumbnail->GetImageHeight(), kPreviewH);
      EXPECT_EQ(p.ExifMake.substr(0, 8), "Testmake");
    }
  }
}

// The preview page of a TIFF-structured raw file read as the metadata read reads it (a thumbnail,
// refused memory raising), every allocation refused in turn with nothing to fall back on (a short
// road): the read raises or gives the whole preview, never one that stopped without a word, which
// the raw load would take for a file without a preview.
TEST(CameraRAW, PreviewPageRefusedItsMemoryRaises) {
  const std::vector<uint8_t> dng = MakeDNG(true, 32, 24);
  auto read = [&](TIEBitmap& preview) {
    TIEMemStream s(dng.data(), int64_t(dng.size()));
    TIOParamsVals p(nullptr);
    std::atomic<bool> aborting{false};
    TIECodecProgress progress;
    progress.Aborting = &aborting;
    TIEBitmap* alpha = nullptr;
    int pages = 0;
    TIETIFFReadOptions o;
    o.IgnoreAlpha = o.IsThumbnail = o.RaiseRefusedMemory = true;
    std::unique_ptr<TIEBitmap> owned;
    try {
      IETIFFRead(preview, s, pages, &p, progress, alpha, o);
    } catch (...) {
      owned.reset(alpha);
      throw;
    }
    owned.reset(alpha);
    return !aborting;
  };
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false);
  long points;
  {
    TIEBitmap warm;
    ASSERT_TRUE(read(warm));  // the caches of first use
    tq::TFaultScope count(tq::TFaultKind::AllocationNoFallback, -1);
    ASSERT_TRUE(count.Armed());
    TIEBitmap preview;
    ASSERT_TRUE(read(preview));
    ASSERT_EQ(preview.GetImageWidth(), kPreviewW);
    points = count.Points();
  }
  const tq::TFaultLoop loop("raw preview page", points, points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TIEBitmap preview;
    bool raised = false, whole = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::AllocationNoFallback, n);
      try {
        whole = read(preview);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
    }
    if (raised) continue;
    EXPECT_TRUE(whole) << "the preview stopped without raising";
    EXPECT_EQ(preview.GetImageWidth(), kPreviewW);
    EXPECT_EQ(preview.GetImageHeight(), kPreviewH);
  }
}

// The text scanner's reads: what C's "%d" and "%f" (strtod's rules) take, zero for zero whatever its
// exponent, a finite float for an exponent past a float's range, no number for hexadecimal or "inf".
TEST(CameraRAW, TextNumberScanner) {
  struct TCase {
    const char* text;
    bool real;
    int taken;
    double value;
  };
  const TCase cases[] = {
      {"  -12 7", false, 5, -12},   {"+7x", false, 2, 7},           {"2.5", false, 1, 2},
      {"99999999999", false, 11, INT_MAX}, {"-99999999999", false, 12, INT_MIN},
      {" \t1.5e2,", true, 7, 150}, {"-.25", true, 4, -0.25},        {"2E-1", true, 4, 0.2},
      {"2e", true, 1, 2},          {"2e+", true, 1, 2},            {"2e-x", true, 1, 2},
      {"0e400", true, 5, 0},       {"0.0e9999", true, 8, 0},       {"-0e99999999", true, 11, 0},
      {"1e400", true, 5, FLT_MAX}, {"-3e99999", true, 8, -FLT_MAX}, {"1e-400", true, 6, 0},
      {"0x10", true, 1, 0},        {"0x10", false, 1, 0},          {"inf", true, 0, 0},
      {"-", true, 0, 0},           {".", true, 0, 0},              {"", false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.real ? " %f" : " %d"));
    float f = -1;
    int n = -1;
    const int taken = IERAWScanNumber(c.text, c.real, c.real ? static_cast<void*>(&f) : &n);
    EXPECT_EQ(taken, c.taken);
    if (taken == 0) continue;
    if (c.real) {
      EXPECT_TRUE(std::isfinite(f));
      EXPECT_FLOAT_EQ(f, float(c.value));
    } else {
      EXPECT_EQ(n, int(c.value));
    }
  }
  // digits beyond a double's exactness still give the number
  float f = 0;
  const std::string many = "1" + std::string(300, '0') + "e-300";
  EXPECT_EQ(IERAWScanNumber(many.c_str(), true, &f), int(many.size()));
  EXPECT_FLOAT_EQ(f, 1);
}

// A camera RAW read from `s` without the preview (only the parameters with `paramsOnly`) into `p`;
// false when it aborted.
bool ReadRAW(TIEStream& s, TIOParamsVals& p, bool paramsOnly) {
  TIEBitmap b;
  p.RAWReadExifThumbnail = false;
  std::atomic<bool> abort{false};
  TIECodecProgress pr;
  pr.Aborting = &abort;
  IECameraRAWRead(s, b, p, pr, paramsOnly);
  return !abort;
}

// Bytes of a text.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Files whose identification scans numbers out of text: a colour matrix given as text (Leaf's tag
// 34307, read number by number through our stream; the make Leaf also has the decoder look for a
// lossless JPEG header at the picture's start, in a buffer of its own), a white balance given as text (Sinar's tag 50455)
// with an EXIF date, a Fuji maker note's serial number (the model's name in hexadecimal digits), a
// RIFF file's date (chunk IDIT) and a Rollei header's date, time and crop; read with memory, those
// that identify name the camera they were read from. With every allocation of the identification
// refused in turn with nothing to fall back on (a short road), it raises or gives the answer it gives
// with memory, and the process goes on.
TEST(CameraRAW, TextScannedWithMemoryRefusedNeverEndsTheProcess) {
  using T = TiffBuilder;
  // the decoder takes nothing smaller than 22 pixels a side for a picture
  constexpr uint32_t kSide = 32;
  const std::vector<uint8_t> strip(kSide * kSide * 2, 0x40);
  // a 32 x 32 grey picture with the tags `more`, and with `exif` an EXIF directory
  auto tiff = [&](std::vector<T::Tag> more, std::vector<T::Tag> exif = {}) {
    std::vector<T::Tag> tags = {T::Long(256, {kSide}), T::Long(257, {kSide}), T::Short(258, {16}),
                                T::Short(259, {1}),    T::Short(262, {1}),    T::Long(273, {0}),
                                T::Short(277, {1}),    T::Long(278, {kSide}), T::Long(279, {uint32_t(strip.size())})};
    tags.insert(tags.end(), more.begin(), more.end());
    std::vector<std::vector<T::Tag>> dirs = {tags};
    if (!exif.empty()) {
      dirs[0].push_back(T::Pointer(34665, 1));
      dirs.push_back(exif);
    }
    return T::Build(dirs, {strip});
  };
  auto chunk = [](const std::string& id, const std::string& body) {
    const uint32_t n = uint32_t(body.size());
    return id + std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body;
  };
  // a Fuji maker note: its signature, the offset of its directory, and a directory of one entry, the
  // serial number (tag 16), whose offset counts from the note's start
  const std::string serial = "4A4B4C4D4E4F180102ABCDEFGHIJKL";
  std::vector<uint8_t> note = Bytes("FUJIFILM");
  for (const std::vector<uint8_t>& part :
       {T::Ints({12}, 4), T::Ints({1}, 2), T::Ints({16, 2}, 2), T::Ints({uint32_t(serial.size() + 1), 30, 0}, 4)})
    note.insert(note.end(), part.begin(), part.end());
  note.insert(note.end(), serial.begin(), serial.end());
  note.push_back(0);
  const std::string date = "Wed Jan 02 03:04:05 2003\n";
  // the date is read 64 bytes at a time: room after it
  const std::string riff = chunk("RIFF", "AVI " + chunk("IDIT", date) + chunk("JUNK", std::string(64, ' ')));
  // camera: Params.RAWCamera as the parameters read gives it (the Fuji model's name is the serial's
  // hexadecimal digits read two by two); nullptr: the file is not identified
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* camera;
  } cases[] = {
      {"colour matrix", tiff({T::Ascii(271, "Leaf"), T::Ascii(34307, "MATRIX 1.5 -0.25 0 0 0 1 0 0 0 0 1 2e-1")}),
       "Leaf 32x32 "},
      {"white balance and date",
       tiff({T::Ascii(271, "Sinar"), T::Ascii(306, "2003:01:02 03:04:05"),
             T::Ascii(50455, "Exposure 1\nNeutral 1.5 -0.25 2e-1\nEnd")}),
       "Sinar 32x32 "},
      {"Fuji serial number", tiff({T::Ascii(271, "FUJIFILM")}, {{0x927c, 7, uint32_t(note.size()), note}}),
       "Fujifilm 32x32 JKLMNO"},
      {"RIFF date", Bytes(riff), nullptr},
      {"Rollei header",
       Bytes("DSC-Image\nDAT=02.01.2003\nTIM=03:04:05\nCUTRECT=1 2 30 40\nX  =32\nY  =32\nEOHD\n" +
             std::string(strip.size() + 200, '\0')),
       "Rollei d530flex "},
  };
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identify = [&] {
      TIEMemStream s(c.file.data(), int64_t(c.file.size()));
      return IECameraRAWTest(s);
    };
    const bool plain = identify();  // and the caches of first use
    {
      // what the parameters read gives: the camera, or no picture
      TIEMemStream s(c.file.data(), int64_t(c.file.size()));
      TIOParamsVals p(nullptr);
      const bool read = ReadRAW(s, p, true);
      EXPECT_EQ(plain, c.camera != nullptr);
      EXPECT_EQ(read, c.camera != nullptr);
      if (c.camera) {
        EXPECT_EQ(p.RAWCamera, c.camera);
      }
    }
    long points;
    {
      tq::TFaultScope count(tq::TFaultKind::AllocationNoFallback, -1);
      ASSERT_TRUE(count.Armed());
      identify();
      points = count.Points();
    }
    const tq::TFaultLoop loop(std::string("raw text scan, ") + c.name, points, points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      tq::TFaultScope fault(tq::TFaultKind::AllocationNoFallback, n);
      try {
        EXPECT_EQ(identify(), plain) << "refused memory changed the answer without raising";
      } catch (const std::bad_alloc&) {
      }
    }
  }
}

// Memory refused inside the decoder while a DNG is identified by the format detection: the detection
// says it failed (a failed load) or finds the RAW file, never "no known format".
TEST(CameraRAW, RefusedMemoryWhileDetectingIsAFailureNotAnUnknownFormat) {
  const std::vector<uint8_t> dng = MakeDNG(false, 32, 24);
  TIEBitmap target;
  TImageryIO io(&target);
  auto detect = [&](bool& failed) {
    TIEMemStream s(dng.data(), int64_t(dng.size()));
    return io.DetectStreamType(s, failed);
  };
  bool failed = false;
  ASSERT_EQ(detect(failed), iffRAW);  // and the caches of first use
  long points;
  {
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    detect(failed);
    points = count.Points();
  }
  const tq::TFaultLoop loop("raw detection", points, points);  // few: every one
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
    const TIEFileFormatCode t = detect(failed);
    if (!failed) {
      EXPECT_EQ(t, iffRAW) << "refused memory taken for a stream of no known format";
    }
  }
}

// The caller's stream raising part-way through: identification and reading raise that very exception,
// not a quiet "not RAW" or an aborted load.
TEST(CameraRAW, CallersStreamRaisingTravelsOut) {
  struct TStreamBroke : std::runtime_error {
    TStreamBroke() : std::runtime_error("stream broke") {}
  };
  // raises at read number `breakAt` (never when negative); counts the reads
  struct TBreakingStream : TIEMemStream {
    TBreakingStream(const std::vector<uint8_t>& b, int at) : TIEMemStream(b.data(), int64_t(b.size())), breakAt(at) {}
    int32_t Read(void* buffer, int32_t count) override {
      if (reads++ == breakAt) throw TStreamBroke();
      return TIEMemStream::Read(buffer, count);
    }
    int breakAt, reads = 0;
  };
  const std::vector<uint8_t> dng = MakeDNG(false, 32, 24);
  {
    TBreakingStream s(dng, 0);  // the identification reads the file in one window
    EXPECT_THROW(IECameraRAWTest(s), TStreamBroke);
  }
  auto load = [](TIEStream& s) {
    TIOParamsVals p(nullptr);
    return ReadRAW(s, p, false);
  };
  TBreakingStream whole(dng, -1);
  ASSERT_TRUE(load(whole));
  ASSERT_GT(whole.reads, 1);
  TBreakingStream s(dng, whole.reads - 1);  // the metadata read is past, the decoder's last read breaks
  EXPECT_THROW(load(s), TStreamBroke);
}

TEST(CameraRAW, MutatedFilesNeverCrash) {
  const std::vector<uint8_t> dng = MakeDNG(true, 32, 24);
  misctest::Mutate(dng, 300, iffRAW);
}

}  // namespace
