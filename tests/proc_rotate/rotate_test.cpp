// Rotation and flipping checked against PIL (transpose and rotate) on files this test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostenv.h"
#include "scopedvalue.h"
#include "iebitmap.h"
#include "ierotate.h"
#include "iethreadpool.h"
#include "imageryproc.h"
#include "vodevovur.h"

namespace {

// Checks the library's quarter turns, flips and any-angle rotations in two ways. Random pictures
// are packed row by row without row padding and written to work files; a host Python script
// transforms them with PIL, and the library's results must match its output files byte for byte or
// within a tolerance. Other tests compare the library against itself: a picture in memory against
// one in a temporary file, small work budgets, different worker counts and failed allocations.
// Packed and PackedStride set the byte layout shared by the files, the script's pb argument and
// every comparison. Output file names built from the format number and operation name must match
// on both sides.
int PixelBytes(TIEPixelFormat f) { return IEPixelFormatBitCount[f] / 8; }
// Bytes in one row without padding. A bit count under 8 gives 0 pixel bytes, so the row is counted
// in bits rounded up to whole bytes. For width 13 that is (13 + 7) / 8 = 2 bytes in 1-bit, and 13
// * 3 = 39 for a three-byte format.
size_t PackedStride(TIEBitmap& b) {
  int pb = PixelBytes(b.GetPixelFormat());
  return pb ? size_t(b.GetImageWidth()) * pb : (size_t(b.GetImageWidth()) + 7) / 8;
}

// Joins the first stride bytes of each row and drops any padding the bitmap keeps. Two bitmaps
// then compare equal on visible pixels only, apart from the unused trailing bits of a 1-bit row.
std::vector<uint8_t> Packed(TIEBitmap& b) {
  size_t s = PackedStride(b);
  std::vector<uint8_t> out;
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    const uint8_t* r = b.GetRowAddress(y);
    out.insert(out.end(), r, r + s);
  }
  return out;
}

// A given seed always yields the same bytes. That lets the comparison loop rebuild exactly the
// picture whose file was written earlier.
void FillRandom(TIEBitmap& b, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t s = PackedStride(b);
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    uint8_t* r = b.GetRowAddress(y);
    for (size_t i = 0; i < s; ++i) r[i] = uint8_t(rng());
    // For width 13, 13 % 8 = 5 and uint8_t(0xFF << 3) = 0xF8, so the top 5 bits of the last byte
    // are kept and the 3 unused ones are cleared.
    if (b.GetPixelFormat() == ie1g && b.GetImageWidth() % 8)
      r[s - 1] &= uint8_t(0xFF << (8 - b.GetImageWidth() % 8));  // padding bits stay 0, as PIL writes them
  }
}

// The work file's path in the form the host command line takes.
std::string Unix(const std::string& name) { return tq::UnixPath(tq::WorkFile(name)); }

bool WriteText(const std::string& name, const std::string& text) {
  return tq::WriteFileBytes(tq::WorkFile(name), text.data(), text.size());
}

// Writes the script to script.py in the work area and runs it with the host's python3. Returns the
// exit status and leaves the output in out for the failure message.
int RunPython(const std::string& script, const std::string& args, std::string* out) {
  EXPECT_TRUE(WriteText("script.py", script));
  return tq::RunHost("/usr/bin/python3 " + tq::ShellQuote(Unix("script.py")) + " " + args, out);
}

// PIL transposes every byte plane of a packed image (or the packed 1-bit image). An argument with an angle
// and an outside byte also gets PIL's affine nearest-pixel mapping of it ("TURN": the inverse of a turn
// by A degrees about the centres, (W - 1) / 2 and (W' - 1) / 2, into round(|cos A| W + |sin A| H) x
// round(|sin A| W + |cos A| H)).
const char kTransposeScript[] = R"(
import math, sys
from PIL import Image
for spec in sys.argv[1:]:
    name, w, h, pb, *turn = spec.split(':'); w, h, pb = int(w), int(h), int(pb)
    data = open(name + '.raw', 'rb').read()
    ops = {op: (lambda t: lambda im: im.transpose(t))(getattr(Image.Transpose, op))
           for op in ['FLIP_LEFT_RIGHT', 'FLIP_TOP_BOTTOM', 'ROTATE_90', 'ROTATE_180', 'ROTATE_270']}
    if turn:
        angle, fill = float(turn[0]), int(turn[1])
        a = math.radians(angle); ca, sa = math.cos(a), math.sin(a)
        nw, nh = max(1, round(abs(ca * w) + abs(sa * h))), max(1, round(abs(sa * w) + abs(ca * h)))
        cx, cy, cx2, cy2 = (w - 1) / 2, (h - 1) / 2, (nw - 1) / 2, (nh - 1) / 2
        kx, ky = -cx2 * ca + cy2 * sa + cx + 0.5, -cx2 * sa - cy2 * ca + cy + 0.5
        coef = (ca, -sa, kx - 0.5 * ca + 0.5 * sa, sa, ca, ky - 0.5 * sa - 0.5 * ca)
        ops['TURN'] = lambda im: im.transform((nw, nh), Image.AFFINE, coef, resample=Image.NEAREST, fill=0,
                                              fillcolor=fill if im.mode == 'L' else (255 if fill else 0))
    for op, f in ops.items():
        if pb == 0:
            res = f(Image.frombytes('1', (w, h), data)).tobytes()
        else:
            planes = [f(Image.frombytes('L', (w, h), bytes(data[k::pb]))).tobytes() for k in range(pb)]
            res = bytearray(len(planes[0]) * pb)
            for k in range(pb):
                res[k::pb] = planes[k]
        open(name + '_' + op + '.raw', 'wb').write(bytes(res))
)";

TEST(RotateTest, RightAnglesAndFlipsMatchPilInEveryFormat) {
  // The expected files come from the host's Python, so the test is skipped rather than failed when
  // that host check does not pass.
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's PIL";
  const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  // Both sides are odd and the width is not a multiple of 8, so 1-bit rows carry padding bits and
  // the turns have no exact middle row or column.
  const int W = 13, H = 7;
  std::string args;
  for (TIEPixelFormat f : formats) {
    TIEBitmap b(W, H, f);
    // The seed is the format's value, so the loop below regenerates the same picture for each
    // format.
    FillRandom(b, f);
    std::vector<uint8_t> p = Packed(b);
    std::string name = "fmt" + std::to_string(int(f));
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(name + ".raw"), p.data(), p.size()));
    // Each argument is name:W:H:pb; pb 0 makes the script read the data as a 1-bit image instead
    // of byte planes.
    args += " " + name + ":" + std::to_string(W) + ":" + std::to_string(H) + ":" + std::to_string(PixelBytes(f));
  }
  std::string out;
  // One script run produces every operation's file for every format.
  ASSERT_EQ(RunPython(kTransposeScript, args, &out), 0) << out;

  struct Case {
    const char* op;
    void (*run)(TIEBitmap& src, TIEBitmap& dst);
  };
  // bg is static so the capture-free lambdas below, which must convert to plain function pointers,
  // can still refer to it.
  const uint8_t noBg[8] = {0};
  static const uint8_t* bg = noBg;
  // Several library calls share one PIL operation name and are checked against the same file. -270
  // and 450 (450 - 360) both equal the counterclockwise quarter turn, and -90 equals PIL's
  // ROTATE_270. The in-place calls first copy the source into dst with Assign.
  const Case cases[] = {
      {"FLIP_LEFT_RIGHT", [](TIEBitmap& s, TIEBitmap& d) { d.Assign(&s); IEFlip(&d, faHorizontal); }},
      {"FLIP_TOP_BOTTOM", [](TIEBitmap& s, TIEBitmap& d) { d.Assign(&s); IEFlip(&d, faVertical); }},
      {"ROTATE_90", [](TIEBitmap& s, TIEBitmap& d) { IETurnCCW(&s, &d); }},
      {"ROTATE_90", [](TIEBitmap& s, TIEBitmap& d) { IERotateNearest(&s, &d, bg, nullptr, nullptr, -270); }},
      {"ROTATE_90", [](TIEBitmap& s, TIEBitmap& d) { d.Assign(&s); IERotateBitmap(&d, false, 0, 0, 450, nullptr, nullptr); }},
      {"ROTATE_180", [](TIEBitmap& s, TIEBitmap& d) { IETurn180(&s, &d); }},
      {"ROTATE_180", [](TIEBitmap& s, TIEBitmap& d) { d.Assign(&s); IERotateBitmap(&d, true, 2, 0, -180, nullptr, nullptr); }},
      {"ROTATE_270", [](TIEBitmap& s, TIEBitmap& d) { IETurnCW(&s, &d); }},
      {"ROTATE_270", [](TIEBitmap& s, TIEBitmap& d) { d.Assign(&s); IERotateBitmap(&d, true, 1, 0, -90, nullptr, nullptr); }},
  };
  for (TIEPixelFormat f : formats) {
    TIEBitmap src(W, H, f);
    FillRandom(src, f);
    // Only the source gets this palette entry, so the check below shows each result keeps the
    // source palette. TIERGB's first member is blue (see ReadPpm), so {1, 2, 3} has r = 3.
    if (f == ie8p) src.SetPaletteEntry(7, TIERGB{1, 2, 3});
    std::string name = "fmt" + std::to_string(int(f));
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.op);
      TIEBitmap dst;
      c.run(src, dst);
      std::vector<uint8_t> want;
      ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile(name + "_" + c.op + ".raw"), want));
      // No method may change the pixel format, in any of the ten formats.
      EXPECT_EQ(dst.GetPixelFormat(), f);
      EXPECT_EQ(Packed(dst), want);
      if (f == ie8p) {
        EXPECT_EQ(dst.GetPaletteEntry(7).r, 3);
      }
    }
  }
}

TEST(RotateTest, FlipTurnsTheAlphaChannelAlong) {
  // The alpha value at (0, 0) should follow the pixel. A horizontal flip in width 3 moves it to x
  // = 2, and a vertical flip in height 2 moves it to y = 1.
  TIEBitmap b(3, 2, ie24RGB);
  b.GetAlphaChannel()->SetByte(0, 0, 10);
  IEFlip(&b, faHorizontal);
  EXPECT_EQ(b.GetAlphaAt(2, 0), 10);
  IEFlip(&b, faVertical);
  EXPECT_EQ(b.GetAlphaAt(2, 1), 10);
}

TEST(RotateTest, RightAngleTest) {
  // Negative angles, zero and whole turns all count as right angles.
  EXPECT_TRUE(IEIsRightAngle(-180));
  EXPECT_TRUE(IEIsRightAngle(360));
  EXPECT_TRUE(IEIsRightAngle(0));
  EXPECT_FALSE(IEIsRightAngle(90.5));
  EXPECT_FALSE(IEIsRightAngle(45));
}

// ---- any angle ----

void WritePpm(TIEBitmap& b, const std::string& name) {
  // Binary PPM with a maximum of 255, followed by one r, g, b byte triple per pixel. A failed
  // ASSERT here returns only from this helper, not from the test.
  std::string s = "P6\n" + std::to_string(b.GetImageWidth()) + " " + std::to_string(b.GetImageHeight()) + "\n255\n";
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) {
      TIERGB p = b.GetRGB(x, y);
      s += char(p.r);
      s += char(p.g);
      s += char(p.b);
    }
  ASSERT_TRUE(WriteText(name, s));
}

// Reads a binary PPM as PIL writes it (no comments).
bool ReadPpm(const std::string& name, TIEBitmap& b) {
  std::vector<uint8_t> d;
  if (!tq::ReadFileBytes(tq::WorkFile(name), d)) return false;
  // The header is parsed from at most the first 40 bytes, which holds the magic, the sizes and the
  // maximum value.
  std::string head(d.begin(), d.begin() + std::min<size_t>(d.size(), 40));
  std::istringstream in(head);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  // tellg stops on the whitespace after the maximum value; + 1 skips that single byte to reach the
  // pixels.
  size_t off = size_t(in.tellg()) + 1;
  // Rejects a wrong magic, non-positive sizes or a file too short for w * h three-byte pixels.
  if (magic != "P6" || w <= 0 || h <= 0 || d.size() < off + size_t(w) * h * 3) return false;
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &d[off + (size_t(y) * w + x) * 3];
      // The file stores r, g, b, and TIERGB's first member is blue, so the bytes go in reversed
      // order.
      b.SetRGB(x, y, TIERGB{p[2], p[1], p[0]});
    }
  return true;
}

double ShiftedDifference(TIEBitmap& a, TIEBitmap& b, int margin, int shiftX, int shiftY) {
  // The compared window is the smaller canvas less margin on each side. For a at 150x130 and b at
  // 148x129 with margin 12, w = 148 - 24 = 124, ax = (150 - 124) / 2 + shiftX = 13 + shiftX and bx
  // = 12.
  int w = std::min(a.GetImageWidth(), b.GetImageWidth()) - 2 * margin;
  int h = std::min(a.GetImageHeight(), b.GetImageHeight()) - 2 * margin;
  int ax = (a.GetImageWidth() - w) / 2 + shiftX, ay = (a.GetImageHeight() - h) / 2 + shiftY;
  int bx = (b.GetImageWidth() - w) / 2, by = (b.GetImageHeight() - h) / 2;
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TIERGB p = a.GetRGB(ax + x, ay + y), q = b.GetRGB(bx + x, by + y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  // The mean absolute difference per channel sample, from 0 to 255.
  return sum / (3.0 * w * h);
}

// Mean absolute difference of the centred common area, less a margin around the content's rim; the
// best of the alignments within a pixel, since canvases of the methods differ by a pixel or two.
double CentredDifference(TIEBitmap& a, TIEBitmap& b, int margin, int* bestShift = nullptr) {
  // Any real difference is below this start value, so the first alignment always sets best.
  double best = 1e9;
  for (int sy = -1; sy <= 1; ++sy)
    for (int sx = -1; sx <= 1; ++sx) {
      double d = ShiftedDifference(a, b, margin, sx, sy);
      if (d < best) {
        best = d;
        // Packs the shift for the printout. For example sx = -1 and sy = 1 give -9.
        if (bestShift) *bestShift = sx * 10 + sy;
      }
    }
  return best;
}

// Smooth gradients with one dark block in the upper left: turning the wrong way cannot match.
void MakeScene(TIEBitmap& b) {
  // Blue is x * 2 (at most 238), green y * 3 (at most 237) and red 200 - x (at least 81), so each
  // fits a byte without wrapping. The block covers x 15..54 and y 10..34.
  b.Allocate(120, 80, ie24RGB);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) {
      bool block = x >= 15 && x < 55 && y >= 10 && y < 35;
      b.SetRGB(x, y, block ? TIERGB{40, 20, 10} : TIERGB{uint8_t(x * 2), uint8_t(y * 3), uint8_t(200 - x)});
    }
}

TEST(RotateTest, ThirtyDegreesTurnAsPilDoes) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's PIL";
  TIEBitmap scene;
  MakeScene(scene);
  WritePpm(scene, "scene.ppm");
  std::string out;
  // The script rotates the scene by +30 and -30 degrees with each filter and expand on, saving
  // pil_<filter>_<angle>.ppm. The -30 files serve as the wrong-way reference.
  ASSERT_EQ(RunPython(R"(
from PIL import Image
im = Image.open('scene.ppm')
for name, rs in (('nearest', Image.NEAREST), ('bilinear', Image.BILINEAR), ('bicubic', Image.BICUBIC)):
    for a in (30, -30):
        im.rotate(a, resample=rs, expand=True).save('pil_%s_%d.ppm' % (name, a))
)",
                      "", &out),
            0)
      << out;
  struct Case {
    const char* name;
    bool antialias;
    int quality;
    const char* pil;
  };
  // Pairs each library method with the PIL filter it is held to. Shears without blending move
  // pixels whole, so they are held to nearest.
  const Case cases[] = {{"nearest", false, 0, "nearest"},
                        {"shears", false, 0, "nearest"},
                        {"blended shears", true, 0, "bilinear"},
                        {"bilinear", true, 1, "bilinear"},
                        {"bicubic", true, 2, "bicubic"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    b.Assign(&scene);
    // Only the unblended shears call IERotateShear; every other case goes through IERotateBitmap
    // with its antialias and quality.
    if (std::string(c.name) == "shears") ASSERT_TRUE(IERotateShear(&b, false, nullptr, nullptr, TIERGB{0, 0, 0}, 30));
    else ASSERT_TRUE(IERotateBitmap(&b, c.antialias, c.quality, 0, 30, nullptr, nullptr));
    TIEBitmap want, wrongWay;
    ASSERT_TRUE(ReadPpm(std::string("pil_") + c.pil + "_30.ppm", want));
    ASSERT_TRUE(ReadPpm(std::string("pil_") + c.pil + "_-30.ppm", wrongWay));
    // Canvas sizes may differ by up to 8 pixels, since the methods size their canvases
    // differently.
    EXPECT_NEAR(b.GetImageWidth(), want.GetImageWidth(), 8);
    EXPECT_NEAR(b.GetImageHeight(), want.GetImageHeight(), 8);
    int shift = 0;
    // A margin of 12 leaves out the rim, where edge handling differs between the methods.
    double d = CentredDifference(b, want, 12, &shift), wrong = CentredDifference(b, wrongWay, 12);
    std::printf("%s: size %dx%d vs %dx%d, diff %.2f (shift %d), wrong way %.2f\n", c.name, b.GetImageWidth(), b.GetImageHeight(), want.GetImageWidth(), want.GetImageHeight(), d, shift, wrong);
    EXPECT_LT(d, 4.0);
    // The wrong way must be clearly worse. For example, d = 2 requires wrong > 16.
    EXPECT_GT(wrong, 3 * d + 10);
  }
}

// Gives an opaque alpha channel and rotates; the alpha shows where the image's inside is.
bool InsideAt(TIEBitmap& b, int x, int y, int reach) {
  // True only if the whole (2 * reach + 1) square, 5x5 for reach 2, lies on the canvas and is
  // fully opaque. That keeps the check off the blended rim.
  for (int j = y - reach; j <= y + reach; ++j)
    for (int i = x - reach; i <= x + reach; ++i)
      if (i < 0 || j < 0 || i >= b.GetImageWidth() || j >= b.GetImageHeight() || b.GetAlphaAt(i, j) != 255)
        return false;
  return true;
}

TEST(RotateTest, FlatImageStaysFlatInsideAndOutsideIsTransparent) {
  struct Case {
    bool antialias;
    int quality;
  };
  const Case cases[] = {{false, 0}, {true, 0}, {true, 1}, {true, 2}};
  for (const Case& c : cases) {
    for (double angle : {30.0, -17.5, 123.0}) {
      SCOPED_TRACE(std::to_string(c.quality) + (c.antialias ? " aa " : " ") + std::to_string(angle));
      TIEBitmap b(61, 40, ie24RGB);
      // 0x65 is 101 in each channel.
      b.Fill(0x656565);  // grey 101
      // Called only so the bitmap has an alpha channel before the turn.
      b.GetAlphaChannel();  // opaque
      // A white background with a grey picture makes any background that leaks inside show up in
      // the checks below.
      ASSERT_TRUE(IERotateBitmap(&b, c.antialias, c.quality, 0xFFFFFF, angle, nullptr, nullptr));
      ASSERT_TRUE(b.AlphaPresent());
      ASSERT_EQ(b.GetAlphaChannel()->GetImageWidth(), b.GetImageWidth());
      EXPECT_EQ(b.GetAlphaAt(0, 0), 0);  // a corner of the grown canvas
      // The corner lies outside the turned picture, so it must take the white background.
      EXPECT_EQ(b.GetRGB(0, 0).g, 255);
      int inside = 0;
      for (int y = 0; y < b.GetImageHeight(); ++y)
        for (int x = 0; x < b.GetImageWidth(); ++x)
          if (InsideAt(b, x, y, 2)) {
            ++inside;
            TIERGB p = b.GetRGB(x, y);
            ASSERT_TRUE(p.r == 101 && p.g == 101 && p.b == 101) << x << "," << y << " " << int(p.g);
          }
      // At least half of the original 61 * 40 = 2440 pixels, i.e. more than 1220, must pass the
      // strict inside test.
      EXPECT_GT(inside, 61 * 40 / 2);
    }
  }
}

TEST(RotateTest, BicubicEdgeIsClampedNotReflected) {
  const int W = 100, H = 100, edge = 50;
  TIEBitmap b(W, H, ie24RGB);
  // A vertical edge at x = 50: black on the left, white on the right.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) b.SetRGB(x, y, x < edge ? TIERGB{0, 0, 0} : TIERGB{255, 255, 255});
  const double a = 30 * 3.14159265358979323846 / 180;
  // Quality 2 is the bicubic path, with a grey background.
  ASSERT_TRUE(IERotateAntialias(&b, TIERGB{128, 128, 128}, 2, nullptr, nullptr, 30));
  const double cx = (b.GetImageWidth() - 1) / 2.0, cy = (b.GetImageHeight() - 1) / 2.0;
  int dark = 0, light = 0;
  for (int j = 0; j < b.GetImageHeight(); ++j)
    for (int i = 0; i < b.GetImageWidth(); ++i) {
      // where the pixel came from (within a pixel of the exact mapping)
      double sx = (i - cx) * std::cos(a) - (j - cy) * std::sin(a) + (W - 1) / 2.0;
      // Maps the result pixel back through the inverse turn about both centres into source
      // coordinates.
      double sy = (i - cx) * std::sin(a) + (j - cy) * std::cos(a) + (H - 1) / 2.0;
      // Skips pixels near the source border so the grey background cannot reach the sampled area.
      if (sx < 4 || sy < 4 || sx > W - 5 || sy > H - 5) continue;
      uint8_t v = b.GetRGB(i, j).g;
      // The kernel reaches two source pixels on each side, and 2.5 leaves half a pixel for the
      // approximate mapping. These pixels therefore see only one side of the edge and must be
      // exactly 0 or 255.
      if (sx < edge - 2.5) { ++dark; ASSERT_EQ(v, 0) << i << "," << j; }
      if (sx > edge + 2.5) { ++light; ASSERT_EQ(v, 255) << i << "," << j; }
    }
  // Over 1000 pixels on each side make sure the exact-value checks actually ran.
  EXPECT_GT(dark, 1000);
  EXPECT_GT(light, 1000);
}

// Bicubic sampling in integer weights stays within a level of the convolution computed in doubles:
// the same geometry (a frame of three background pixels, the canvas rounded to even), the kernel
// with a = -1, samples outside the picture reading the background.
TEST(RotateTest, BicubicSamplingStaysWithinALevelOfTheExactConvolution) {
  const int W = 57, H = 41;
  const TIERGB bg{250, 7, 128};
  for (double angle : {30.0, -17.25, 101.0, 0.4}) {
    SCOPED_TRACE(angle);
    TIEBitmap src(W, H, ie24RGB);
    // The same seed for every angle, so only the geometry changes between runs.
    FillRandom(src, 1234);
    TIEBitmap b;
    b.Assign(&src);
    ASSERT_TRUE(IERotateAntialias(&b, bg, 2, nullptr, nullptr, angle));
    // The picture framed by three background pixels on each side.
    const int fw = W + 6, fh = H + 6;
    const double a = angle * 3.14159265358979323846 / 180, ca = std::cos(a), sa = std::sin(a);
    // Canvas size from the framed size less one. At 30 degrees, 0.5 * 46 + 0.866 * 62 = 76.7
    // rounds to 77, and 0.866 * 46 + 0.5 * 62 = 70.8 rounds to 71, so the result is 71x65 once the
    // frame is removed.
    const int nw = std::max(7, int(std::nearbyint(std::fabs(sa * (fh - 1)) + std::fabs(ca * (fw - 1)))));
    const int nh = std::max(7, int(std::nearbyint(std::fabs(ca * (fh - 1)) + std::fabs(sa * (fw - 1)))));
    ASSERT_EQ(b.GetImageWidth(), nw - 6);
    ASSERT_EQ(b.GetImageHeight(), nh - 6);
    const double cx = (fw - 1) / 2.0, cy = (fh - 1) / 2.0, cx2 = (nw - 1) / 2.0, cy2 = (nh - 1) / 2.0;
    // Weights for taps at -1, 0, +1 and +2 from floor(s), with fraction f. They sum to 1 for any
    // f, and f = 0 gives {0, 1, 0, 0}, the pixel itself.
    auto weights = [](double f, double w[4]) {
      w[0] = -f * (1 - f) * (1 - f);
      w[1] = 1 - 2 * f * f + f * f * f;
      w[2] = f + f * f - f * f * f;
      w[3] = f * f * f - f * f;
    };
    int worst = 0, off = 0;
    for (int j = 0; j < b.GetImageHeight(); ++j)
      for (int i = 0; i < b.GetImageWidth(); ++i) {
        // The result pixel's place in the framed canvas (+3), measured from the canvas centre.
        const double u = i + 3 - cx2, v = j + 3 - cy2;
        const double sx = u * ca - v * sa + cx, sy = u * sa + v * ca + cy;
        const int X0 = int(std::floor(sx)), Y0 = int(std::floor(sy));
        double wx[4], wy[4], sum[3] = {0, 0, 0};
        weights(sx - X0, wx);
        weights(sy - Y0, wy);
        for (int m = 0; m < 4; ++m)
          for (int n = 0; n < 4; ++n) {
            // The -1 selects the first of the four taps, and the -3 converts framed coordinates
            // back to picture coordinates.
            const int x = X0 - 1 + n - 3, y = Y0 - 1 + m - 3;
            const TIERGB p = (x < 0 || y < 0 || x >= W || y >= H) ? bg : src.GetRGB(x, y);
            sum[0] += p.r * wx[n] * wy[m];
            sum[1] += p.g * wx[n] * wy[m];
            sum[2] += p.b * wx[n] * wy[m];
          }
        const TIERGB got = b.GetRGB(i, j);
        const int have[3] = {got.r, got.g, got.b};
        for (int c = 0; c < 3; ++c) {
          // Rounds half up and clamps to a byte, as an integer path storing bytes must.
          const int want = int(std::clamp(std::floor(sum[c] + 0.5), 0.0, 255.0));
          worst = std::max(worst, std::abs(have[c] - want));
          off += have[c] != want;
        }
      }
    EXPECT_LE(worst, 1);
    // At 30 degrees the result has 71 * 65 * 3 = 13845 samples, so at most 415 may be a level off.
    EXPECT_LT(off, b.GetImageWidth() * b.GetImageHeight() * 3 * 3 / 100) << "more than 3 % of the samples a level off";
  }
}

TEST(RotateTest, MethodsRefuseWhatTheyCannotDo) {
  TIEBitmap b(10, 10, ie16g);
  // The shears refuse a blended turn of 16-bit grey.
  EXPECT_FALSE(IERotateShear(&b, true, nullptr, nullptr, TIERGB{0, 0, 0}, 30));
  TIEBitmap c(10, 10, ie24RGB);
  // Quality 3 is refused, and the picture keeps its size.
  EXPECT_FALSE(IERotateBitmap(&c, true, 3, 0, 30, nullptr, nullptr));
  EXPECT_EQ(c.GetImageWidth(), 10);
  // other formats take the nearest path at any angle
  ASSERT_TRUE(IERotateBitmap(&b, true, 2, 0, 30, nullptr, nullptr));
  // The nearest canvas at 30 degrees: 10 * 0.866 + 10 * 0.5 = 13.66, which rounds to 14.
  EXPECT_EQ(b.GetImageWidth(), int(std::nearbyint(10 * std::cos(0.5235987755982988) + 10 * 0.5)));
}

TEST(RotateTest, ShearTinyAngleIsIdentityAndFullTurnsReduce) {
  TIEBitmap a, b, ref;
  MakeScene(ref);
  a.Assign(&ref);
  // A turn this small must leave every byte unchanged.
  ASSERT_TRUE(IERotateShear(&a, true, nullptr, nullptr, TIERGB{0, 0, 0}, 0.0004));
  EXPECT_EQ(Packed(a), Packed(ref));
  a.Assign(&ref);
  b.Assign(&ref);
  // 450 degrees less one whole turn is 90, so it must give the 90-degree bytes exactly.
  ASSERT_TRUE(IERotateShear(&a, true, nullptr, nullptr, TIERGB{0, 0, 0}, 450));
  ASSERT_TRUE(IERotateShear(&b, true, nullptr, nullptr, TIERGB{0, 0, 0}, 90));
  EXPECT_EQ(Packed(a), Packed(b));
  // A quarter turn swaps the sides, so the width becomes the scene's height of 80.
  EXPECT_EQ(a.GetImageWidth(), ref.GetImageHeight());
}

TEST(RotateTest, OneBitRotationKeepsBitsAndBackground) {
  TIEBitmap b(21, 9, ie1g);
  b.Fill(255);  // white
  // The background argument of 0 turns out as cleared bits, as the corner check below shows.
  ASSERT_TRUE(IERotateBitmap(&b, true, 0, 0, 30, nullptr, nullptr));  // black background
  EXPECT_EQ(b.GetPixelFormat(), ie1g);
  const int cx = b.GetImageWidth() / 2, cy = b.GetImageHeight() / 2;
  // Bits are stored most significant first, so pixel x is mask 0x80 >> (x % 8) in byte x / 8. The
  // white middle must stay set.
  EXPECT_NE(b.GetRowAddress(cy)[cx / 8] & (0x80 >> (cx % 8)), 0);
  // The top-left corner lies outside the turned picture and must hold the background.
  EXPECT_EQ(b.GetRowAddress(0)[0] & 0x80, 0);
}

TEST(RotateTest, PaletteIndicesAreNeverBlended) {
  TIEBitmap b(30, 20, ie8p);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) b.SetByte(x, y, x < 15 ? 3 : 7);
  // Blending is requested, yet every result must be one of the two source indices or background
  // index 9.
  ASSERT_TRUE(IERotateShear8(&b, true, 9, nullptr, nullptr, 30));
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) {
      int v = b.GetByte(x, y);
      ASSERT_TRUE(v == 3 || v == 7 || v == 9) << v;
    }
}

TEST(RotateTest, TemporaryFileStorageGivesTheSameResult) {
  TIEBitmap mem, file;
  MakeScene(mem);
  file.Assign(&mem);
  file.SetMemoryThreshold(0);  // every reallocation stays in a temporary file
  file.SetLocation(ieTempFile);
  ASSERT_EQ(file.GetLocation(), ieTempFile);
  // The same turn, flip and turn run on the in-memory bitmap and on the file-backed one.
  for (TIEBitmap* b : {&mem, &file}) {
    ASSERT_TRUE(IERotateBitmap(b, true, 2, 0, 30, nullptr, nullptr));
    IEFlip(b, faHorizontal);
    ASSERT_TRUE(IERotateBitmap(b, true, 0, 0, -12, nullptr, nullptr));
  }
  EXPECT_EQ(file.GetLocation(), ieTempFile);
  EXPECT_EQ(Packed(file), Packed(mem));
}

TEST(RotateTest, TinyImagesAndBadAngles) {
  const int qualities[] = {-1, 0, 1, 2};  // -1: without antialias
  for (int q : qualities) {
    for (int w : {1, 2}) {
      SCOPED_TRACE(std::to_string(q) + " " + std::to_string(w));
      TIEBitmap b(w, 1, ie24RGB);
      b.Fill(0x102030);
      ASSERT_TRUE(IERotateBitmap(&b, q >= 0, std::max(q, 0), 0, 33, nullptr, nullptr));
      EXPECT_GE(b.GetImageWidth(), 1);
      EXPECT_GE(b.GetImageHeight(), 1);
    }
  }
  TIEBitmap b(5, 5, ie24RGB);
  EXPECT_FALSE(IERotateBitmap(&b, true, 2, 0, std::nan(""), nullptr, nullptr));
  EXPECT_FALSE(IERotateBitmap(&b, false, 0, 0, HUGE_VAL, nullptr, nullptr));
  EXPECT_TRUE(IERotateShear(&b, true, nullptr, nullptr, TIERGB{0, 0, 0}, 3.6e11));  // whole turns, reduced away
  EXPECT_EQ(b.GetImageWidth(), 5);
}

// A picture kept in a temporary file (memory threshold set low) turned by 90 and 30 degrees through the
// component, and mirrored both ways, in tiles and bands far smaller than itself: PIL's pixels, the
// picture still in a temporary file, one undo entry a turn.
TEST(RotateTest, PictureInATemporaryFileTurnsAndFlipsAsPilDoes) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's PIL";
  // A threshold of 512 bytes sends new bitmaps of this size to temporary files, which the
  // assertion below confirms.
  tq::ScopedValue<int64_t> threshold(IEMemoryThreshold, 512);
  tq::ScopedValue<uint64_t> budget(IERotateWorkBudget, 600);  // tiles of 8 to 16 pixels
  const int W = 97, H = 43;
  struct Case {
    TIEPixelFormat format;
    double angle;
  };
  // Covers one right angle, which takes the quarter-turn path, plus non-right angles in 24-bit,
  // 8-bit grey and 1-bit.
  const Case kCases[] = {{ie24RGB, 90}, {ie24RGB, 30}, {ie8g, -30}, {ie1g, 30}, {ie24RGB, -150}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " " + std::to_string(c.angle));
    TIEBitmap source(W, H, c.format);
    ASSERT_EQ(source.GetLocation(), ieTempFile);
    FillRandom(source, 17 + int(c.format));
    const std::vector<uint8_t> original = Packed(source);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("tf.raw"), original.data(), original.size()));
    std::string out;
    // The spec tf:W:H:pb:angle:255 adds the TURN operation with fill 255. That means white for
    // byte planes and set bits for 1-bit, matching the white background passed to Rotate.
    ASSERT_EQ(RunPython(kTransposeScript,
                        "tf:" + std::to_string(W) + ":" + std::to_string(H) + ":" +
                            std::to_string(PixelBytes(c.format)) + ":" + std::to_string(c.angle) + ":255",
                        &out),
              0)
        << out;
    // Each result must still live in a temporary file and match the script's file for that
    // operation.
    auto expect = [&](TIEBitmap& b, const char* op) {
      std::vector<uint8_t> want;
      ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile(std::string("tf_") + op + ".raw"), want));
      EXPECT_EQ(b.GetLocation(), ieTempFile) << op;
      EXPECT_EQ(Packed(b), want) << op;
    };
    TImageryProc proc(true);
    proc.SetAttachedIEBitmap(&source);
    ASSERT_TRUE(proc.Rotate(false, 0, TColor(0xFFFFFF), c.angle));
    // A right angle here can only be 90 from the case list, so it is checked against ROTATE_90.
    expect(source, IEIsRightAngle(c.angle) ? "ROTATE_90" : "TURN");
    EXPECT_EQ(proc.UndoEntryCount(), 1);
    // Undo must restore the packed bytes exactly before the flips start from the original.
    proc.Undo(false);
    EXPECT_EQ(Packed(source), original);
    ASSERT_TRUE(IEFlip(&source, faHorizontal));
    expect(source, "FLIP_LEFT_RIGHT");
    // The second horizontal flip restores the original, so the next check covers the vertical flip
    // alone.
    ASSERT_TRUE(IEFlip(&source, faHorizontal));
    ASSERT_TRUE(IEFlip(&source, faVertical));
    expect(source, "FLIP_TOP_BOTTOM");
  }
}

// Every method, in tiles and bands far smaller than the picture and from a temporary file, gives the
// bytes it gives on the picture held whole in memory (the alpha channel along).
TEST(RotateTest, TilesAndTemporaryFilesGiveTheWholePicturesBytes) {
  struct Case {
    bool antialias;
    int quality;
    double angle;
  };
  const Case kCases[] = {{false, 0, 33}, {true, 0, 33}, {true, 0, -100}, {true, 1, 33}, {true, 2, -71}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.quality) + " " + std::to_string(c.angle));
    TIEBitmap whole(83, 59, ie24RGB), tiled;
    FillRandom(whole, 5);
    // Random alpha under random pixels, so the alpha must be turned along with them and not just
    // filled.
    FillRandom(*whole.GetAlphaChannel(), 6);
    tiled.Assign(&whole);
    // The reference turn runs with the global settings as they stand.
    ASSERT_TRUE(IERotateBitmap(&whole, c.antialias, c.quality, 0x808080, c.angle, nullptr, nullptr));
    {
      tq::ScopedValue<int64_t> threshold(IEMemoryThreshold, 0);
      // A threshold of 0 and a budget of 400 apply only inside this block. They are restored
      // before the comparisons below.
      tq::ScopedValue<uint64_t> budget(IERotateWorkBudget, 400);
      tiled.SetMemoryThreshold(0);
      tiled.SetLocation(ieTempFile);
      ASSERT_EQ(tiled.GetLocation(), ieTempFile);
      ASSERT_TRUE(IERotateBitmap(&tiled, c.antialias, c.quality, 0x808080, c.angle, nullptr, nullptr));
    }
    EXPECT_EQ(Packed(tiled), Packed(whole));
    // The alpha channel must match as well, in the tiled path as in the whole one.
    EXPECT_EQ(Packed(*tiled.GetAlphaChannel()), Packed(*whole.GetAlphaChannel()));
  }
  // the shears without blending, each pixel moved whole
  for (double angle : {33.0, -100.0}) {
    TIEBitmap whole(83, 59, ie24RGB), tiled;
    FillRandom(whole, 7);
    tiled.Assign(&whole);
    // Unblended shears with a background of {1, 2, 3}, which differs between its channels.
    ASSERT_TRUE(IERotateShear(&whole, false, nullptr, nullptr, TIERGB{1, 2, 3}, angle));
    {
      tq::ScopedValue<int64_t> threshold(IEMemoryThreshold, 0);
      tq::ScopedValue<uint64_t> budget(IERotateWorkBudget, 400);
      tiled.SetMemoryThreshold(0);
      tiled.SetLocation(ieTempFile);
      ASSERT_EQ(tiled.GetLocation(), ieTempFile);
      ASSERT_TRUE(IERotateShear(&tiled, false, nullptr, nullptr, TIERGB{1, 2, 3}, angle));
    }
    EXPECT_EQ(Packed(tiled), Packed(whole)) << angle;
  }
}

// Long thin pictures: tiles of 8 pixels (a small work budget, a temporary file) give the bytes of the
// whole turn or flip, a quarter turn exchanges the sides, and a flip done twice restores the picture.
TEST(RotateTest, ExtremeShapesTurnAndFlipTileByTileAsWhole) {
  struct Shape {
    int w, h;
  };
  struct Op {
    const char* name;
    bool antialias;
    int quality;
    double angle;  // 0: flips
  };
  // Pictures one pixel thick and narrow bands at each aspect, each far larger than a tile along
  // one side.
  const Shape kShapes[] = {{3000, 1}, {1, 3000}, {9, 2001}, {2001, 9}};
  const Op kOps[] = {{"quarter", false, 0, 90}, {"nearest", false, 0, 3},    {"shear", true, 0, -3},
                     {"bicubic", true, 2, 3},    {"flips", false, 0, 0}};
  for (TIEPixelFormat f : {ie1g, ie8g, ie24RGB})
    for (const Shape& sh : kShapes)
      for (const Op& op : kOps) {
        SCOPED_TRACE(std::string(op.name) + " format " + std::to_string(int(f)) + " " + std::to_string(sh.w) + "x" +
                     std::to_string(sh.h));
        TIEBitmap whole(sh.w, sh.h, f), tiled;
        // The seed depends on the shape, so each shape gets its own pixels.
        FillRandom(whole, uint32_t(sh.w * 7 + sh.h));
        tiled.Assign(&whole);
        const std::vector<uint8_t> before = Packed(whole);
        auto run = [&](TIEBitmap& b) {
          // A zero angle selects the flips; both flips run and must both succeed.
          if (op.angle != 0) return IERotateBitmap(&b, op.antialias, op.quality, 0x808080, op.angle, nullptr, nullptr);
          return IEFlip(&b, faHorizontal) && IEFlip(&b, faVertical);
        };
        ASSERT_TRUE(run(whole));
        {
          tq::ScopedValue<int64_t> threshold(IEMemoryThreshold, 0);
          tq::ScopedValue<uint64_t> budget(IERotateWorkBudget, 400);
          tiled.SetMemoryThreshold(0);
          tiled.SetLocation(ieTempFile);
          ASSERT_EQ(tiled.GetLocation(), ieTempFile);
          ASSERT_TRUE(run(tiled));
        }
        // Sizes are compared first, so a byte mismatch is not just a size difference.
        ASSERT_EQ(tiled.GetImageWidth(), whole.GetImageWidth());
        ASSERT_EQ(tiled.GetImageHeight(), whole.GetImageHeight());
        EXPECT_EQ(Packed(tiled), Packed(whole));
        if (op.angle == 90) {
          EXPECT_EQ(whole.GetImageWidth(), sh.h);
        }
        // Flipping both ways a second time must give back the bytes taken before the first run.
        if (op.angle == 0) {
          ASSERT_TRUE(IEFlip(&whole, faHorizontal) && IEFlip(&whole, faVertical));
          EXPECT_EQ(Packed(whole), before);
        }
      }
}

// When the turned picture cannot be allocated, the rotation says so and nothing changes: not the
// picture, not its alpha channel, not the undo stack; OnFinishWork still ends the work.
TEST(RotateTest, AFailedTurnReportsAndChangesNothing) {
  // With both fallbacks off, an allocation that does not fit cannot fall back, so the turn must
  // fail.
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
  for (double angle : {90.0, 30.0}) {
    for (bool antialias : {false, true}) {
      TIEBitmap b(100, 80, ie24RGB);
      // The largest threshold keeps this picture in memory.
      b.SetMemoryThreshold(INT64_MAX);
      FillRandom(b, 3);
      b.GetAlphaChannel()->Fill(200);
      const std::vector<uint8_t> before = Packed(b);
      TImageryProc proc(true);
      proc.SetAttachedIEBitmap(&b);
      int finished = 0, hundred = 0;
      proc.OnFinishWork = [&](void*) { ++finished; };
      // Counts only progress calls at 100, which a failed turn must never make.
      proc.OnProgress = [&](void*, int p) { hundred += p == 100; };
      bool ok;
      {
        tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 1000);  // the snapshot goes to a temporary file
        // TColor(-1) is passed as the background.
        ok = proc.Rotate(antialias, 0, TColor(-1), angle);
      }
      EXPECT_FALSE(ok) << angle;
      // Pixels, alpha, undo stack and progress must all be as before the call, and the finish
      // event must come exactly once.
      EXPECT_EQ(Packed(b), before) << angle;
      EXPECT_EQ(b.GetAlphaAt(5, 5), 200) << angle;
      EXPECT_EQ(proc.UndoEntryCount(), 0) << angle;
      EXPECT_EQ(finished, 1) << angle;
      EXPECT_EQ(hundred, 0) << angle;
      // and with memory back, the same call works
      ASSERT_TRUE(proc.Rotate(antialias, 0, TColor(-1), angle));
      EXPECT_EQ(proc.UndoEntryCount(), 1);
    }
  }
}

// Progress comes one step per row of the result (and per column of the shears' middle pass), rising
// and below 100, from every method.
TEST(RotateTest, ProgressStepsFollowTheRows) {
  struct Case {
    bool antialias;
    int quality;
    bool shears;
  };
  const Case kCases[] = {{false, 0, false}, {true, 1, false}, {true, 2, false}, {true, 0, true}};
  for (const Case& c : kCases) {
    TIEBitmap b(120, 70, ie24RGB);
    FillRandom(b, 9);
    std::vector<int> steps;
    ASSERT_TRUE(IERotateBitmap(&b, c.antialias, c.quality, 0, 25, nullptr, [&](void*, int p) { steps.push_back(p); }));
    // The shears add steps for the middle pass's columns, so they give more than rows plus
    // columns. The other methods give exactly one step per result row.
    if (c.shears) EXPECT_GT(int(steps.size()), b.GetImageHeight() + b.GetImageWidth()) << c.quality;
    else EXPECT_EQ(int(steps.size()), b.GetImageHeight()) << c.quality;
    // Steps never go down, start at 0 or above and stay below 100.
    for (size_t k = 1; k < steps.size(); ++k) EXPECT_LE(steps[k - 1], steps[k]);
    ASSERT_FALSE(steps.empty());
    EXPECT_GE(steps.front(), 0);
    EXPECT_LT(steps.back(), 100);
  }
}


// Bands of rows, of columns and of tiles on the library's workers: 3 and 8 of them, and 8 run in turn
// on one worker (a call from inside a task), give the bytes (alpha channel included) and the progress
// steps of one worker, by every method.
TEST(RotateTest, SameBytesAndProgressWithAnyWorkerCount) {
  struct Case {
    TIEPixelFormat format;
    bool antialias;
    int quality;
    double angle;
  };
  const Case kCases[] = {{ie24RGB, false, 0, 33},  {ie24RGB, true, 0, 33}, {ie24RGB, true, 0, -100},
                         {ie24RGB, true, 1, 33},   {ie24RGB, true, 2, -71}, {ie24RGB, true, 2, 270},
                         {ie8g, true, 0, 21},      {ie1g, true, 0, 33}};
  // Starts from one worker and restores the cached count after the test; run below overwrites it.
  tq::ScopedValue<int> cores(IEProcessorCountCache, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " " + std::to_string(c.quality) + " " + std::to_string(c.angle));
    TIEBitmap source(331, 283, c.format);
    FillRandom(source, 11);
    // 1-bit pictures get no alpha channel here.
    if (c.format != ie1g) FillRandom(*source.GetAlphaChannel(), 12);
    struct Result {
      std::vector<uint8_t> pixels, alpha;
      std::vector<int> steps;
    };
    // A workers value of 0 leaves the count as set, which is how the nested runs keep 8.
    auto run = [&](int workers) {  // 0: as set
      if (workers) IEProcessorCountCache = workers;
      TIEBitmap b;
      b.Assign(&source);
      Result r;
      EXPECT_TRUE(IERotateBitmap(&b, c.antialias, c.quality, 0x808080, c.angle, nullptr,
                                 [&](void*, int p) { r.steps.push_back(p); }));
      r.pixels = Packed(b);
      if (b.AlphaPresent()) r.alpha = Packed(*b.GetAlphaChannel());
      return r;
    };
    const Result one = run(1);
    for (int workers : {3, 8}) {
      const Result many = run(workers);
      EXPECT_EQ(many.pixels, one.pixels) << workers;
      EXPECT_EQ(many.alpha, one.alpha) << workers;
      // Progress steps must match in count and order, so bands finishing in any order still report
      // as one worker would.
      EXPECT_EQ(many.steps, one.steps) << workers;
    }
    Result nested[2];
    IEProcessorCountCache = 8;
    // Two tasks on the library's workers each run the whole turn from inside a task, each filling
    // its own slot of nested.
    IERunOnWorkers(2, [&](int k) { nested[k] = run(0); });
    for (const Result& r : nested) {
      EXPECT_EQ(r.pixels, one.pixels);
      EXPECT_EQ(r.alpha, one.alpha);
    }
  }
}

// A progress handler that raises stops the rotation, on any number of workers: it is not called
// again (not even with the step it refused), the call fails and the bitmap keeps its pixels.
TEST(RotateTest, ARaisingProgressHandlerStopsTheRotation) {
  // The worker count set in the loop is restored after the test.
  tq::ScopedValue<int> cores(IEProcessorCountCache, 1);
  TIEBitmap source(331, 283, ie24RGB);
  FillRandom(source, 5);
  const std::vector<uint8_t> before = Packed(source);
  for (bool antialias : {false, true})
    for (int refuseAt : {2, 40})
      for (int workers : {1, 3, 8}) {
        IEProcessorCountCache = workers;
        TIEBitmap b;
        b.Assign(&source);
        int calls = 0, after = 0, raised = 0;
        // The handler throws on its refuseAt-th call. Any later call is counted in after.
        const bool ok = IERotateBitmap(&b, antialias, 0, 0x808080, 33, nullptr, [&](void*, int) {
          if (raised) ++after;
          if (++calls == refuseAt) {
            ++raised;
            throw std::runtime_error("stop");
          }
        });
        const std::string what = std::to_string(antialias) + " " + std::to_string(refuseAt) + " " + std::to_string(workers);
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(raised, 1) << what;
        EXPECT_EQ(after, 0) << what;
        // b was copied from source, so an unchanged b equals the bytes taken before the loop.
        EXPECT_EQ(Packed(b), before) << what;
      }
}

}  // namespace
