#include "ieicc.h"

#include <windows.h>
#include <icm.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <exception>

#include "iebands.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "vodevovur.h"

// The colour records of the calls on one transform, grown to the longest row seen. Records are
// zeroed when allocated, and only the samples of their layout are ever written.
struct TIEColorScratch {
  std::vector<COLOR> src, dst;
};

// The transform sampled once on a grid of Points values per input channel (the grid's records through
// the platform in a few large calls, on several threads), so that pixels are converted by interpolating between the records around
// them: the platform's colour engine costs some hundreds of nanoseconds a pixel, the interpolation a
// few dozen. Samples are 16-bit on both sides.
struct TIEColorGrid {
  int In = 0, Out = 0, Points = 0;
  // Points^In records of Out samples; the first input channel varies slowest (emptied once Light holds
  // them)
  std::vector<uint16_t> Nodes;
  // Where each 16-bit input sample lies among the points: the cell's first point << 17 | the fraction
  // of the way to the next (in 1/65536, up to 65536). Into RGB and grey, points crowd towards dark
  // colours (0 in RGB, full ink in CMYK), where the colour engine's curves bend most.
  std::vector<uint32_t> Axis;
  uint32_t AxisOfByte[256];  // Axis of each 8-bit sample (v x 257)
  // Into RGB and grey from three or four channels, the points as light (see LightPoints), as Nodes
  // are laid out; empty otherwise.
  std::vector<float> Light;
  const uint16_t* Encode = nullptr;  // EncodeTable with Light
  // From four channels into RGB or grey, when the grid as a whole misses its check: one byte per
  // record, set where the cell starting at that record has a point clipped at either end of an output
  // range. Colours in such cells go through the platform, the others through the grid. Empty
  // otherwise (every colour through the grid).
  std::vector<uint8_t> ClippedCells;
};

namespace {

// Every profile a TIEICC opens or drops takes a new identity: a transform is kept only for the
// destination identity it was made for, even when a later profile lands at the same address.
std::atomic<uint64_t> gNextProfileId{1};
// Profiles open through mscms.dll: the library stays loaded while one is held (see IEMSCMSInUse).
std::atomic<int> gOpenProfiles{0};
// The pixels of the picture open on this thread (TIEICCPicture), 0 when none is.
thread_local int64_t tPicturePixels = 0;

using PFOpenColorProfileA = HPROFILE(WINAPI*)(PPROFILE, DWORD, DWORD, DWORD);
using PFCloseColorProfile = BOOL(WINAPI*)(HPROFILE);
using PFCreateMultiProfileTransform = HTRANSFORM(WINAPI*)(PHPROFILE, DWORD, PDWORD, DWORD, DWORD, DWORD);
using PFDeleteColorTransform = BOOL(WINAPI*)(HTRANSFORM);
using PFTranslateColors = BOOL(WINAPI*)(HTRANSFORM, PCOLOR, DWORD, COLORTYPE, PCOLOR, COLORTYPE);

PFOpenColorProfileA pOpenColorProfileA = nullptr;
PFCloseColorProfile pCloseColorProfile = nullptr;
PFCreateMultiProfileTransform pCreateMultiProfileTransform = nullptr;
PFDeleteColorTransform pDeleteColorTransform = nullptr;
PFTranslateColors pTranslateColors = nullptr;

// Grid points per input channel: every value for one channel; for three and four, as many as keep
// nearly every interpolated colour within a level of the platform's own per-pixel result while the
// grid is sampled in some 100 ms (25^4 = 390,625 records; 49^3 = 117,649).
constexpr int kGridPoints1 = 256, kGridPoints3 = 49, kGridPoints4 = 25;
// Point i of a grid into light (not into ink) lies at 65535 x (i / last)^1.5 in RGB, mirrored for ink:
// twice as many points in the darkest quarter as evenly spaced ones.
constexpr double kGridCrowding = 1.5;
// A sampled grid is checked against the platform on this many colours (spread by a fixed sequence,
// so that one profile always takes the same road) before it serves. The grid serves only when every
// one of them comes out within a level of the platform's own result: a grid that misses by more on
// one colour in a few tens of thousands is then caught, and colours between the checked ones stay
// within two levels, nearly all within one. A grid that misses is dropped, and the transform stays
// on the platform's road. The check costs some 10-20 % of the sampling.
constexpr int kGridCheckColours = 65536;
// Pixels of a chunk widened, interpolated and narrowed together (records on the stack).
constexpr int kGridChunk = 256;
// Grid records are translated in pieces of this many, at least this many pieces a band: a band's
// transform of its own costs a few milliseconds, some 10,000 records' worth.
constexpr int kGridBuildPiece = 4096, kGridBuildMinPieces = 8;

// Light (0..1) of an encoded RGB sample (0..1) through the sRGB curve, and back.
double LightOf(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double EncodedOf(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

// The 16-bit encoded sample of each light in 1/65535, built once.
const std::vector<uint16_t>& EncodeTable() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (int i = 0; i < 65536; ++i) t[size_t(i)] = uint16_t(std::lround(65535.0 * EncodedOf(i / 65535.0)));
    return t;
  }();
  return table;
}

// The light of each 16-bit encoded sample, built once.
const std::vector<float>& DecodeTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[size_t(i)] = float(LightOf(i / 65535.0));
    return t;
  }();
  return table;
}

// Best mode with relative colorimetric black point handling.
constexpr DWORD kTransformFlags = 0x20003;
// Threads of one banded conversion, so that a large image does not take every core.
constexpr int kMaxConvertThreads = 4;
// Each further band needs a transform of its own, a few milliseconds to create (some 20,000 pixels'
// worth of converting): images below this many pixels are converted in the calling thread.
constexpr int64_t kMinBandedPixels = 256 * 1024;
// Through the grid, bands cost only the workers' wake-up.
constexpr int64_t kMinGridBandedPixels = 64 * 1024;

COLORTYPE ColorTypeOf(int code) {
  switch (code) {
    case iccCMYKInv: case iccCMYK: return COLOR_CMYK;
    case iccLab: return COLOR_Lab;
    case iccGray: return COLOR_GRAY;
    case iccThreeChannel: return COLOR_3_CHANNEL;
    default: return COLOR_RGB;
  }
}

int BytesPerPixel(int code) {
  switch (code) {
    case iccCMYKInv: case iccCMYK: return 4;
    case iccGray: return 1;
    case iccRGB48: case iccRGB48BE: return 6;
    default: return 3;
  }
}

// The 16-bit samples of every platform colour record come first and in channel order.
inline WORD* Words(COLOR& c) { return reinterpret_cast<WORD*>(&c); }

void Widen(int code, const uint8_t* in, COLOR* rec, int n) {
  for (int i = 0; i < n; ++i) {
    WORD* w = Words(rec[i]);
    switch (code) {
      case iccBGR:
        w[0] = WORD(in[2] * 257); w[1] = WORD(in[1] * 257); w[2] = WORD(in[0] * 257);
        in += 3;
        break;
      case iccCMYKInv:
        for (int k = 0; k < 4; ++k) w[k] = WORD((255 - in[k]) * 257);
        in += 4;
        break;
      case iccCMYK:
        for (int k = 0; k < 4; ++k) w[k] = WORD(in[k] * 257);
        in += 4;
        break;
      case iccGray:
        w[0] = WORD(in[0] * 257);
        in += 1;
        break;
      case iccRGB48:
        for (int k = 0; k < 3; ++k) { uint16_t v; std::memcpy(&v, in + 2 * k, 2); w[k] = v; }
        in += 6;
        break;
      case iccRGB48BE:
        for (int k = 0; k < 3; ++k) w[k] = WORD((in[2 * k] << 8) | in[2 * k + 1]);
        in += 6;
        break;
      case iccLab:
        // a and b are signed bytes; the platform's a = b = 0 lies in the middle of the 16-bit range
        w[0] = WORD(in[0] * 257);
        w[1] = WORD((int8_t(in[1]) + 128) * 257);
        w[2] = WORD((int8_t(in[2]) + 128) * 257);
        in += 3;
        break;
      default:  // RGB, three-channel bytes
        for (int k = 0; k < 3; ++k) w[k] = WORD(in[k] * 257);
        in += 3;
        break;
    }
  }
}

// High byte of a 16-bit sample, rounded.
inline uint8_t Hi(WORD v) { return uint8_t((unsigned(v) * 255 + 32895) / 65535); }

void Narrow(int code, const COLOR* rec, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    const WORD* w = reinterpret_cast<const WORD*>(&rec[i]);
    switch (code) {
      case iccBGR:
        out[0] = Hi(w[2]); out[1] = Hi(w[1]); out[2] = Hi(w[0]);
        out += 3;
        break;
      case iccCMYKInv:
        for (int k = 0; k < 4; ++k) out[k] = uint8_t(255 - Hi(w[k]));
        out += 4;
        break;
      case iccCMYK:
        for (int k = 0; k < 4; ++k) out[k] = Hi(w[k]);
        out += 4;
        break;
      case iccGray:
        out[0] = Hi(w[0]);
        out += 1;
        break;
      case iccRGB48:
        for (int k = 0; k < 3; ++k) { uint16_t v = w[k]; std::memcpy(out + 2 * k, &v, 2); }
        out += 6;
        break;
      case iccRGB48BE:
        for (int k = 0; k < 3; ++k) { out[2 * k] = uint8_t(w[k] >> 8); out[2 * k + 1] = uint8_t(w[k]); }
        out += 6;
        break;
      case iccLab:
        out[0] = Hi(w[0]);
        out[1] = uint8_t(int8_t(int(Hi(w[1])) - 128));
        out[2] = uint8_t(int8_t(int(Hi(w[2])) - 128));
        out += 3;
        break;
      default:
        for (int k = 0; k < 3; ++k) out[k] = Hi(w[k]);
        out += 3;
        break;
    }
  }
}

// n pixels through the transform, one platform call.
bool TranslateRun(HTRANSFORM xf, int inCode, int outCode, const uint8_t* in, uint8_t* out, int n,
                  TIEColorScratch& scratch) {
  // both grown, or neither used: a failed growth leaves them as they were or one of them longer
  if (scratch.src.size() < size_t(n) || scratch.dst.size() < size_t(n)) {
    scratch.src.resize(size_t(n));
    scratch.dst.resize(size_t(n));
  }
  Widen(inCode, in, scratch.src.data(), n);
  if (!pTranslateColors(xf, scratch.src.data(), DWORD(n), ColorTypeOf(inCode), scratch.dst.data(),
                        ColorTypeOf(outCode)))
    return false;
  Narrow(outCode, scratch.dst.data(), out, n);
  return true;
}

int ChannelsOf(COLORTYPE t) { return t == COLOR_GRAY ? 1 : t == COLOR_CMYK ? 4 : 3; }

int GridPoints(int channels) { return channels == 1 ? kGridPoints1 : channels == 4 ? kGridPoints4 : kGridPoints3; }

// Records the platform translates to sample a transform with this input layout.
int64_t GridRecords(int inCode) {
  const int c = ChannelsOf(ColorTypeOf(inCode));
  int64_t points = 1;
  for (int k = 0; k < c; ++k) points *= GridPoints(c);
  return points;
}

// Into RGB, the platform's colour is light clipped to the destination's range, then encoded by its
// curve. Encoded samples bend most between points near black, where the curve is steepest, and where
// colours leave the range (a press's deep cyans leave sRGB's red at 0), where the clip cuts across a
// cell: interpolated as encoded samples, such colours came out up to 20 levels off. So the points are
// kept as light (the sRGB curve undone: exact for sRGB, near enough for other RGB spaces), and a point
// clipped at either end of the range takes the light its unclipped neighbours lead to beyond it (the
// furthest beyond of the straight lines through two neighbours along each axis): interpolated and
// clipped, the clip falls inside the cell near where the platform's does.
void LightPoints(TIEColorGrid& g, const std::vector<WORD>& point) {
  int stride[4];
  stride[g.In - 1] = g.Out;
  for (int c = g.In - 2; c >= 0; --c) stride[c] = stride[c + 1] * g.Points;
  const int last = g.Points - 1;
  const float* decode = DecodeTable().data();
  auto light = [decode](int v) { return double(decode[v]); };
  g.Light.resize(g.Nodes.size());
  g.Encode = EncodeTable().data();
  for (size_t i = 0, points = g.Nodes.size() / size_t(g.Out); i < points; ++i) {
    int idx[4];
    size_t rest = i;
    for (int c = g.In - 1; c >= 0; --c, rest /= size_t(g.Points)) idx[c] = int(rest % size_t(g.Points));
    for (int o = 0; o < g.Out; ++o) {
      const size_t at = i * size_t(g.Out) + size_t(o);
      const int v = g.Nodes[at];
      double l = light(v);
      if (v == 0 || v == 65535) {
        const bool low = v == 0;
        for (int c = 0; c < g.In; ++c)
          for (int d = -1; d <= 1; d += 2) {
            const int i1 = idx[c] + d, i2 = idx[c] + 2 * d;
            if (i2 < 0 || i2 > last) continue;
            const int v1 = g.Nodes[at + size_t(ptrdiff_t(d) * stride[c])], v2 = g.Nodes[at + size_t(ptrdiff_t(2 * d) * stride[c])];
            if (v1 == 0 || v1 == 65535 || v2 == 0 || v2 == 65535) continue;
            const double x0 = point[size_t(idx[c])], x1 = point[size_t(i1)], x2 = point[size_t(i2)];
            const double e = light(v1) + (light(v1) - light(v2)) * (x0 - x1) / (x1 - x2);
            if (low ? e < l : e > l) l = e;
          }
      }
      g.Light[at] = float(l);
    }
  }
  // interpolated from Light only
  g.Nodes.clear();
  g.Nodes.shrink_to_fit();
}

// The grid of xf from inCode's colour type to outCode's; null when the platform refuses it.
struct TTransformDeleter {
  void operator()(void* h) const { pDeleteColorTransform(static_cast<HTRANSFORM>(h)); }
};
using TTransformHandle = std::unique_ptr<void, TTransformDeleter>;

HTRANSFORM NewTransform(void* from, void* to) {
  if (!from || !to) return nullptr;
  HPROFILE profiles[2] = {static_cast<HPROFILE>(from), static_cast<HPROFILE>(to)};
  DWORD intents[2] = {INTENT_PERCEPTUAL, INTENT_PERCEPTUAL};
  return pCreateMultiProfileTransform(profiles, 2, intents, 2, kTransformFlags, 0);
}

}  // namespace

// Transforms of their own for the bands of a banded conversion through a grid with clipped cells
// (see TIEColorGrid::ClippedCells), the second band's first; kept with the prepared transform.
struct TIEColorCellRoads {
  std::vector<TTransformHandle> Xforms;
  std::vector<TIEColorScratch> Scratch;
};

namespace {

// n records through xf, in bands on several threads for many (each further band on a transform of
// its own between the same profiles).
bool TranslateMany(HTRANSFORM xf, void* from, void* to, COLOR* src, COLORTYPE inType, COLOR* dst, COLORTYPE outType,
                   int n) {
  const int pieces = (n + kGridBuildPiece - 1) / kGridBuildPiece;
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  IEForBands(
      pieces,
      [&](int first, int count) {
        TTransformHandle own;
        HTRANSFORM h = xf;
        if (next++ > 0) {
          own.reset(NewTransform(from, to));
          h = static_cast<HTRANSFORM>(own.get());
        }
        const int lo = first * kGridBuildPiece, hi = std::min(n, (first + count) * kGridBuildPiece);
        if (!h || !pTranslateColors(h, src + lo, DWORD(hi - lo), inType, dst + lo, outType)) ok = false;
      },
      0, kGridBuildMinPieces);
  return ok;
}

void Interpolate(const TIEColorGrid& g, const COLOR* src, COLOR* dst, int n);

// The record a colour's cell starts at, from each channel's entry of Axis.
inline size_t CellOf(const TIEColorGrid& g, const uint32_t* place) {
  size_t cell = 0;
  for (int c = 0; c < g.In; ++c) cell = cell * size_t(g.Points) + (place[c] >> 17);
  return cell;
}

// The cells of a four-channel grid (its Nodes still held) with a point clipped to 0 or 65535 in any
// output: there the platform's clip cuts across the cell in ways the points do not show (a press's
// deep colours), while the cells with no clipped point interpolate within a level.
std::vector<uint8_t> ClippedCellsOf(const TIEColorGrid& g) {
  const size_t records = g.Nodes.size() / size_t(g.Out);
  const int last = g.Points - 1;
  std::vector<uint8_t> cells(records, 0);
  for (size_t i = 0; i < records; ++i) {
    bool clipped = false;
    for (int o = 0; o < g.Out; ++o) {
      const int v = g.Nodes[i * size_t(g.Out) + size_t(o)];
      clipped = clipped || v == 0 || v == 65535;
    }
    if (!clipped) continue;
    int idx[4];
    size_t rest = i;
    for (int c = g.In - 1; c >= 0; --c, rest /= size_t(g.Points)) idx[c] = int(rest % size_t(g.Points));
    // the point is a corner of up to 2^In cells: those starting one step back along any axes
    for (int m = 0; m < (1 << g.In); ++m) {
      size_t cell = 0;
      bool inside = true;
      for (int c = 0; c < g.In; ++c) {
        const int at = idx[c] - ((m >> c) & 1);
        inside = inside && at >= 0 && at < last;
        cell = cell * size_t(g.Points) + size_t(at < 0 ? 0 : at);
      }
      if (inside) cells[cell] = 1;
    }
  }
  return cells;
}

// True when the grid gives every check colour within a level of xf's own result (8-bit samples);
// false too when the platform cannot translate the check colours (`missed` then stays false). A
// grid that misses passes still when `clipped` (ClippedCellsOf) is given and every colour outside
// those cells is within a level: the grid then takes them as its ClippedCells.
bool GridMatchesPlatform(TIEColorGrid& g, HTRANSFORM xf, void* from, void* to, COLORTYPE inType,
                         COLORTYPE outType, std::vector<uint8_t>& clipped, bool& missed) {
  const int n = g.In == 1 ? 256 : kGridCheckColours;
  std::vector<COLOR> src(static_cast<size_t>(n)), exact(src.size()), grid(src.size());
  uint32_t state = 0x2545F491u;
  for (int i = 0; i < n; ++i) {
    WORD* w = Words(src[size_t(i)]);
    for (int c = 0; c < g.In; ++c) {
      state = state * 1664525u + 1013904223u;
      w[c] = WORD((g.In == 1 ? i : int(state >> 24)) * 257);
    }
  }
  if (!TranslateMany(xf, from, to, src.data(), inType, exact.data(), outType, n)) return false;
  Interpolate(g, src.data(), grid.data(), n);
  auto withinALevel = [&](bool outsideClipped) {
    for (int i = 0; i < n; ++i) {
      if (outsideClipped) {
        uint32_t place[4];
        for (int c = 0; c < g.In; ++c) place[c] = g.Axis[Words(src[size_t(i)])[c]];
        if (clipped[CellOf(g, place)]) continue;
      }
      for (int o = 0; o < g.Out; ++o)
        if (std::abs(int(Hi(Words(exact[size_t(i)])[o])) - int(Hi(Words(grid[size_t(i)])[o]))) > 1) return false;
    }
    return true;
  };
  if (withinALevel(false)) return true;
  if (clipped.empty() || !withinALevel(true)) {
    missed = true;
    return false;
  }
  g.ClippedCells.swap(clipped);
  return true;
}

// Null when the grid cannot be had; `missed` is set when it was sampled but failed its check.
std::unique_ptr<TIEColorGrid> BuildGrid(HTRANSFORM xf, void* from, void* to, int inCode, int outCode, bool& missed) {
  const COLORTYPE inType = ColorTypeOf(inCode), outType = ColorTypeOf(outCode);
  auto g = std::make_unique<TIEColorGrid>();
  g->In = ChannelsOf(inType);
  g->Out = ChannelsOf(outType);
  g->Points = GridPoints(g->In);
  const int n = int(GridRecords(inCode)), last = g->Points - 1;
  // point i at 65535 x warp(i / last); warp^-1 places each sample
  const double power = g->In == 1 ? 1.0 : kGridCrowding;
  const bool inked = inType == COLOR_CMYK, even = power == 1.0 || inType == COLOR_Lab || outType == COLOR_CMYK;
  auto warp = [&](double t) { return even ? t : inked ? 1.0 - std::pow(1.0 - t, power) : std::pow(t, power); };
  auto unwarp = [&](double v) { return even ? v : inked ? 1.0 - std::pow(1.0 - v, 1.0 / power) : std::pow(v, 1.0 / power); };
  std::vector<WORD> point(static_cast<size_t>(g->Points));
  for (int i = 0; i <= last; ++i) point[size_t(i)] = WORD(std::lround(65535.0 * warp(double(i) / last)));
  g->Axis.resize(65536);
  for (int v = 0; v < 65536; ++v) {
    int cell = int(unwarp(v / 65535.0) * last);
    cell = std::max(0, std::min(cell, last - 1));
    while (cell > 0 && v < point[size_t(cell)]) --cell;
    while (cell < last - 1 && v >= point[size_t(cell) + 1]) ++cell;
    const int lo = point[size_t(cell)], hi = point[size_t(cell) + 1];
    const uint32_t frac = uint32_t(std::min<int64_t>(65536, (int64_t(v - lo) * 65536 + (hi - lo) / 2) / (hi - lo)));
    g->Axis[size_t(v)] = (uint32_t(cell) << 17) | frac;
  }
  for (int v = 0; v < 256; ++v) g->AxisOfByte[v] = g->Axis[size_t(v) * 257];
  std::vector<COLOR> src(static_cast<size_t>(n)), dst(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    WORD* w = Words(src[size_t(i)]);
    for (int c = g->In - 1, rest = i; c >= 0; --c, rest /= g->Points) w[c] = point[size_t(rest % g->Points)];
  }
  if (!TranslateMany(xf, from, to, src.data(), inType, dst.data(), outType, n)) return nullptr;
  g->Nodes.resize(size_t(n) * size_t(g->Out));
  for (int i = 0; i < n; ++i)
    for (int o = 0; o < g->Out; ++o) g->Nodes[size_t(i) * size_t(g->Out) + size_t(o)] = Words(dst[size_t(i)])[o];
  std::vector<uint8_t> clipped;
  if (g->In > 1 && (outType == COLOR_RGB || outType == COLOR_GRAY)) {
    if (g->In == 4) clipped = ClippedCellsOf(*g);
    LightPoints(*g, point);
  }
  src = std::vector<COLOR>();
  dst = std::vector<COLOR>();
  if (!GridMatchesPlatform(*g, xf, from, to, inType, outType, clipped, missed)) return nullptr;
  return g;
}

// A transform between two profiles, as far as its grid goes: the profiles' bytes (a profile opened
// from the system's sRGB file has none) and the sample layouts. Each profile is known by two hashes
// of different kinds and its length, so that a grid is shared only between the same profiles.
struct TProfileKey {
  uint64_t Hash = 0, Hash2 = 0, Size = 0;
  explicit TProfileKey(const std::vector<uint8_t>& bytes) : Size(bytes.size()) {
    uint64_t h = 0xcbf29ce484222325ull, h2 = 0x9E3779B97F4A7C15ull;
    for (uint8_t b : bytes) {
      h = (h ^ b) * 0x100000001b3ull;
      h2 = (h2 + b + 1) * 0xD6E8FEB86659FD93ull;
      h2 ^= h2 >> 29;
    }
    Hash = h;
    Hash2 = h2;
  }
  bool operator==(const TProfileKey& k) const { return Hash == k.Hash && Hash2 == k.Hash2 && Size == k.Size; }
};

struct TGridKey {
  TProfileKey From, To;
  int In, Out;
  bool operator==(const TGridKey& k) const { return From == k.From && To == k.To && In == k.In && Out == k.Out; }
};

// Transforms whose grid was sampled and missed its check. The check is fixed, so the same profiles
// miss again: each picture loaded with a press profile would otherwise pay the sampling and the
// check before taking the platform's road anyway. Shared by every thread; bounded, the oldest
// forgotten first (a forgotten one is only sampled again). A key that matches by chance sends a
// transform to the platform's road, which is always right.
constexpr size_t kMaxGridMisses = 64;
std::mutex gGridMissLock;
std::deque<TGridKey> gGridMisses;

bool GridMissedBefore(const TGridKey& key) {
  const std::lock_guard<std::mutex> lock(gGridMissLock);
  return std::find(gGridMisses.begin(), gGridMisses.end(), key) != gGridMisses.end();
}

void RememberGridMiss(const TGridKey& key) {
  const std::lock_guard<std::mutex> lock(gGridMissLock);
  try {
    if (gGridMisses.size() >= kMaxGridMisses) gGridMisses.pop_front();
    gGridMisses.push_back(key);
  } catch (const std::bad_alloc&) {
    // not remembered: the next transform samples again
  }
}

// Grids that passed their check, for later transforms between the same profiles: each picture with
// the same embedded profile would otherwise pay the sampling and the check again (100-150 ms for
// four channels). Guarded by gGridMissLock; the least recently used forgotten first. A grid holds
// some 5 MB for four input channels, 1.5 MB for three.
constexpr size_t kMaxGridPasses = 4;
std::deque<std::pair<TGridKey, std::shared_ptr<const TIEColorGrid>>> gGridPasses;

std::shared_ptr<const TIEColorGrid> GridPassedBefore(const TGridKey& key) {
  const std::lock_guard<std::mutex> lock(gGridMissLock);
  for (auto it = gGridPasses.begin(); it != gGridPasses.end(); ++it) {
    if (!(it->first == key)) continue;
    std::shared_ptr<const TIEColorGrid> grid = it->second;
    if (it != gGridPasses.begin()) std::iter_swap(it, gGridPasses.begin());  // kept longer
    return grid;
  }
  return nullptr;
}

void RememberGridPass(const TGridKey& key, const std::shared_ptr<const TIEColorGrid>& grid) {
  const std::lock_guard<std::mutex> lock(gGridMissLock);
  try {
    if (gGridPasses.size() >= kMaxGridPasses) gGridPasses.pop_back();
    gGridPasses.emplace_front(key, grid);
  } catch (const std::bad_alloc&) {
    // not remembered: the next transform samples again
  }
}

// The tetrahedron of a grid cell that holds the point: from the cell's first record at `base`, a
// step along the axis of the largest fraction, then the next, then the smallest. Weights sum to 65536
// and are never negative.
template <class T>
struct TTetrahedron {
  const T* p[4];
  uint32_t w[4];
};

template <class T>
inline TTetrahedron<T> TetrahedronOf(const T* base, const int* step, const uint32_t* f) {
  int a = 0, b = 1, c = 2;
  if (f[a] < f[b]) std::swap(a, b);
  if (f[b] < f[c]) std::swap(b, c);
  if (f[a] < f[b]) std::swap(a, b);
  TTetrahedron<T> t;
  t.p[0] = base;
  t.p[1] = base + step[a];
  t.p[2] = t.p[1] + step[b];
  t.p[3] = t.p[2] + step[c];
  t.w[0] = 65536 - f[a];
  t.w[1] = f[a] - f[b];
  t.w[2] = f[b] - f[c];
  t.w[3] = f[c];
  return t;
}

// Interpolates 16-bit records inside the tetrahedron (the sums stay within 32 bits).
inline void Tetrahedral(const uint16_t* base, const int* step, const uint32_t* f, int out, uint32_t* res) {
  const TTetrahedron<uint16_t> t = TetrahedronOf(base, step, f);
  for (int o = 0; o < out; ++o)
    res[o] = (t.w[0] * t.p[0][o] + t.w[1] * t.p[1][o] + t.w[2] * t.p[2][o] + t.w[3] * t.p[3][o] + 32768) >> 16;
}

// As Tetrahedral, on light.
inline void TetrahedralLight(const float* base, const int* step, const uint32_t* f, int out, float* res) {
  const TTetrahedron<float> t = TetrahedronOf(base, step, f);
  const float k = 1.0f / 65536;
  const float w0 = float(t.w[0]) * k, w1 = float(t.w[1]) * k, w2 = float(t.w[2]) * k, w3 = float(t.w[3]) * k;
  for (int o = 0; o < out; ++o) res[o] = w0 * t.p[0][o] + w1 * t.p[1][o] + w2 * t.p[2][o] + w3 * t.p[3][o];
}

// Light clipped to the range, encoded as a 16-bit sample.
inline uint32_t EncodeLight(const uint16_t* table, float l) {
  const float x = l * 65535.0f + 0.5f;
  return table[x <= 0 ? 0 : x >= 65535.0f ? 65535 : int(x)];
}

// One colour through the grid (`stride`: each input channel's step between records): one channel
// between neighbouring points, three in a tetrahedron of their cell, four between the tetrahedra of
// the two slices of the first channel around the point.
// `place` holds each channel's entry of Axis.
inline void InterpolateOne(const TIEColorGrid& g, const int* stride, const uint32_t* place, uint32_t* res) {
  const int out = g.Out;
  uint32_t f[4];
  int at = 0;
  for (int c = 0; c < g.In; ++c) {
    f[c] = place[c] & 0x1FFFF;
    at += int(place[c] >> 17) * stride[c];
  }
  if (!g.Light.empty()) {
    float light[4];
    if (g.In == 3) {
      TetrahedralLight(g.Light.data() + at, stride, f, out, light);
    } else {
      float lo[4], hi[4];
      TetrahedralLight(g.Light.data() + at, stride + 1, f + 1, out, lo);
      TetrahedralLight(g.Light.data() + at + stride[0], stride + 1, f + 1, out, hi);
      const float t = float(f[0]) * (1.0f / 65536);
      for (int k = 0; k < out; ++k) light[k] = lo[k] + t * (hi[k] - lo[k]);
    }
    for (int k = 0; k < out; ++k) res[k] = EncodeLight(g.Encode, light[k]);
    return;
  }
  const uint16_t* nodes = g.Nodes.data() + at;
  if (g.In == 1) {
    for (int k = 0; k < out; ++k) res[k] = ((65536 - f[0]) * nodes[k] + f[0] * nodes[k + out] + 32768) >> 16;
  } else if (g.In == 3) {
    Tetrahedral(nodes, stride, f, out, res);
  } else {
    uint32_t lo[4], hi[4];
    Tetrahedral(nodes, stride + 1, f + 1, out, lo);
    Tetrahedral(nodes + stride[0], stride + 1, f + 1, out, hi);
    for (int k = 0; k < out; ++k) res[k] = ((65536 - f[0]) * lo[k] + f[0] * hi[k] + 32768) >> 16;
  }
}

void GridStrides(const TIEColorGrid& g, int* stride) {
  stride[g.In - 1] = g.Out;
  for (int c = g.In - 2; c >= 0; --c) stride[c] = stride[c + 1] * g.Points;
}

// n records through the grid.
void Interpolate(const TIEColorGrid& g, const COLOR* src, COLOR* dst, int n) {
  int stride[4];
  GridStrides(g, stride);
  for (int i = 0; i < n; ++i) {
    const WORD* w = reinterpret_cast<const WORD*>(&src[i]);
    uint32_t place[4], res[4];
    for (int c = 0; c < g.In; ++c) place[c] = g.Axis[w[c]];
    InterpolateOne(g, stride, place, res);
    WORD* o = Words(dst[i]);
    for (int k = 0; k < g.Out; ++k) o[k] = WORD(res[k]);
  }
}

// A layout of 8-bit samples: channel c is byte Order[c] of a pixel, stored as 255 - value when
// Inverted.
struct TByteLayout {
  int Bytes = 0;
  int Order[4] = {0, 1, 2, 3};
  bool Inverted = false;
};

bool ByteLayoutOf(int code, TByteLayout& l) {
  l.Bytes = BytesPerPixel(code);
  l.Inverted = code == iccCMYKInv;
  if (code == iccBGR) {
    l.Order[0] = 2;
    l.Order[2] = 0;
  }
  // 16-bit samples and Lab's signed a and b go through the colour records
  return code != iccRGB48 && code != iccRGB48BE && code != iccLab;
}

// n pixels of 8-bit samples straight through the grid, without colour records; pixel by pixel, so
// that output over its own input of as many bytes or more a pixel is read before it is written.
void GridRunBytes(const TIEColorGrid& g, const TByteLayout& li, const TByteLayout& lo, const uint8_t* in,
                  uint8_t* out, int n) {
  int stride[4];
  GridStrides(g, stride);
  const int flipIn = li.Inverted ? 255 : 0, flipOut = lo.Inverted ? 255 : 0;
  for (int i = 0; i < n; ++i, in += li.Bytes, out += lo.Bytes) {
    uint32_t place[4], res[4];
    for (int c = 0; c < g.In; ++c) place[c] = g.AxisOfByte[in[li.Order[c]] ^ flipIn];
    InterpolateOne(g, stride, place, res);
    for (int k = 0; k < g.Out; ++k) out[lo.Order[k]] = uint8_t(Hi(WORD(res[k])) ^ flipOut);
  }
}

// n pixels through the grid, a chunk of records at a time; safe on several threads at once. Output
// over its own input (a row converted in place into wider pixels) is read whole first.
void GridRunAll(const TIEColorGrid& g, int inCode, int outCode, const uint8_t* in, uint8_t* out, int n) {
  const size_t inLen = size_t(n) * size_t(BytesPerPixel(inCode)), outBytes = size_t(BytesPerPixel(outCode));
  const bool overlap = out < in + inLen && in < out + size_t(n) * outBytes;
  TByteLayout li, lo;
  if (ByteLayoutOf(inCode, li) && ByteLayoutOf(outCode, lo) && (!overlap || (out == in && lo.Bytes <= li.Bytes))) {
    GridRunBytes(g, li, lo, in, out, n);
    return;
  }
  COLOR src[kGridChunk] = {}, dst[kGridChunk] = {};
  std::vector<COLOR> whole;
  if (overlap) {
    whole.resize(size_t(n));
    Widen(inCode, in, whole.data(), n);
  }
  for (int done = 0; done < n;) {
    const int m = std::min(kGridChunk, n - done);
    const COLOR* from = src;
    if (whole.empty())
      Widen(inCode, in + inLen / size_t(n) * size_t(done), src, m);
    else
      from = whole.data() + done;
    Interpolate(g, from, dst, m);
    Narrow(outCode, dst, out + size_t(done) * outBytes, m);
    done += m;
  }
}

// The platform's road of one thread for the colours of a grid's clipped cells: a transform not used
// by another thread at the same time, and its colour records.
struct TCellRoad {
  HTRANSFORM Xform = nullptr;
  TIEColorScratch* Scratch = nullptr;
};

// n pixels through the grid, and those of its clipped cells (if any) through the platform on `road`,
// a chunk at a time; false when the platform refuses them. Output over its own input is read whole
// first.
bool GridRun(const TIEColorGrid& g, int inCode, int outCode, const uint8_t* in, uint8_t* out, int n,
             const TCellRoad& road) {
  TByteLayout li;
  if (g.ClippedCells.empty() || !ByteLayoutOf(inCode, li)) {
    GridRunAll(g, inCode, outCode, in, out, n);
    return true;
  }
  const size_t inBytes = size_t(li.Bytes), outBytes = size_t(BytesPerPixel(outCode)), inLen = size_t(n) * inBytes;
  std::vector<uint8_t> whole;
  if (out < in + inLen && in < out + size_t(n) * outBytes) {
    whole.assign(in, in + inLen);
    in = whole.data();
  }
  const int flip = li.Inverted ? 255 : 0;
  uint8_t chunk[kGridChunk * 4], picked[kGridChunk * 4], exact[kGridChunk * 6];
  int at[kGridChunk];
  for (int done = 0; done < n;) {
    const int m = std::min(kGridChunk, n - done);
    const uint8_t* from = in + size_t(done) * inBytes;
    std::memcpy(chunk, from, size_t(m) * inBytes);  // read before the grid's output may cover it
    int k = 0;
    for (int i = 0; i < m; ++i) {
      const uint8_t* p = chunk + size_t(i) * inBytes;
      uint32_t place[4];
      for (int c = 0; c < g.In; ++c) place[c] = g.AxisOfByte[p[li.Order[c]] ^ flip];
      if (!g.ClippedCells[CellOf(g, place)]) continue;
      std::memcpy(picked + size_t(k) * inBytes, p, inBytes);
      at[k++] = i;
    }
    uint8_t* to = out + size_t(done) * outBytes;
    GridRunAll(g, inCode, outCode, chunk, to, m);
    if (k > 0) {
      if (!TranslateRun(road.Xform, inCode, outCode, picked, exact, k, *road.Scratch)) return false;
      for (int j = 0; j < k; ++j) std::memcpy(to + size_t(at[j]) * outBytes, exact + size_t(j) * outBytes, outBytes);
    }
    done += m;
  }
  return true;
}

int CodeOfFormat(TIEPixelFormat f) {
  switch (f) {
    case ie8g: return iccGray;
    case ie24RGB: return iccBGR;
    case ieCMYK: return iccCMYKInv;
    case ieRGB48: return iccRGB48;
    case ieCIELab: return iccLab;
    default: return -1;
  }
}

// The rows of a bitmap in one memory block lie a fixed distance apart and stay put, so bands of them
// can be converted on other threads; rows in segments or mapped from a file are fetched one by one.
bool InOneBlock(TIEBitmap* b) { return b->GetLocation() == ieMemory && b->GetSegmentCount() == 0; }

uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// An entry point of a loaded library as the function type it has (nullptr when missing).
template <class F>
F EntryPoint(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

TIEICCPicture::TIEICCPicture(int64_t pixels) : Outer(tPicturePixels) {
  if (pixels > 0) tPicturePixels = pixels;
}
TIEICCPicture::~TIEICCPicture() { tPicturePixels = Outer; }
int64_t TIEICCPicture::Current() { return tPicturePixels; }

bool IEMSCMSInUse() { return gOpenProfiles > 0; }

void IEFreeColorGrids() {
  std::deque<std::pair<TGridKey, std::shared_ptr<const TIEColorGrid>>> dropped;
  {
    const std::lock_guard<std::mutex> lock(gGridMissLock);
    dropped.swap(gGridPasses);
  }
}

bool IELoadMSCMS() {
  if (!IEMSCMSHandle) {
    HMODULE h = LoadLibraryA("mscms.dll");
    if (!h) return false;
    pOpenColorProfileA = EntryPoint<PFOpenColorProfileA>(h, "OpenColorProfileA");
    pCloseColorProfile = EntryPoint<PFCloseColorProfile>(h, "CloseColorProfile");
    pCreateMultiProfileTransform = EntryPoint<PFCreateMultiProfileTransform>(h, "CreateMultiProfileTransform");
    pDeleteColorTransform = EntryPoint<PFDeleteColorTransform>(h, "DeleteColorTransform");
    pTranslateColors = EntryPoint<PFTranslateColors>(h, "TranslateColors");
    if (!pOpenColorProfileA || !pCloseColorProfile || !pCreateMultiProfileTransform || !pDeleteColorTransform ||
        !pTranslateColors) {
      FreeLibrary(h);
      return false;
    }
    IEMSCMSHandle = h;
  }
  return true;
}

TIEICC::TIEICC() : ProfileId(gNextProfileId++) {}
TIEICC::~TIEICC() { Clear(); }

bool TIEICC::LoadFromBuffer(const void* data, int64_t length) {
  Clear();
  if (data && length > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    RawData.assign(p, p + length);
  }
  OpenProfile();
  return IsValid();
}

void TIEICC::Assign(const TIEICC* source) {
  if (source == this) return;
  Clear();
  if (source) RawData = source->RawData;
  OpenProfile();
}

namespace {
// The members TIEICC::Swap exchanges, as the class declares them: a member added to the class but not
// here changes the class's size and stops the build, until it is added here and to Swap.
struct TSwappedMembers {
  bool Applied;
  TIEICCRoad Road;
  std::string Copyright, Description;
  std::vector<uint8_t> RawData;
  void* Profile;
  void* Xform;
  int XformIn, XformOut, XformIntent, XformFlags;
  uint64_t ProfileId, XformDestId;
  std::unique_ptr<TIEColorScratch> Scratch;
  std::unique_ptr<TIEColorCellRoads> CellRoads;
  std::shared_ptr<const TIEColorGrid> Grid;
  int64_t XformPixels;
  bool GridRefused;
  int64_t JobPixels;
};
}  // namespace

void TIEICC::Swap(TIEICC& other) noexcept {
  static_assert(sizeof(TIEICC) == sizeof(TSwappedMembers), "a member of TIEICC is missing from Swap");
  RawData.swap(other.RawData);
  std::swap(Profile, other.Profile);
  std::swap(Xform, other.Xform);
  std::swap(XformIn, other.XformIn);
  std::swap(XformOut, other.XformOut);
  std::swap(XformIntent, other.XformIntent);
  std::swap(XformFlags, other.XformFlags);
  std::swap(ProfileId, other.ProfileId);
  std::swap(XformDestId, other.XformDestId);
  Scratch.swap(other.Scratch);
  CellRoads.swap(other.CellRoads);
  Grid.swap(other.Grid);
  std::swap(XformPixels, other.XformPixels);
  std::swap(GridRefused, other.GridRefused);
  std::swap(JobPixels, other.JobPixels);
  std::swap(Applied, other.Applied);
  std::swap(Road, other.Road);
  Copyright.swap(other.Copyright);
  Description.swap(other.Description);
}

void TIEICC::SaveToStream(TIEStream* stream, bool rawOnly) {
  if (!rawOnly) {
    int32_t len = int32_t(RawData.size());
    stream->Write(&len, 4);
  }
  if (!RawData.empty()) stream->Write(RawData.data(), int32_t(RawData.size()));
}

bool TIEICC::LoadSRGB() {
  Clear();
  if (!IELoadMSCMS()) return false;
  static char name[] = "sRGB Color Space Profile.icm";
  PROFILE prof;
  prof.dwType = PROFILE_FILENAME;
  prof.pProfileData = name;
  prof.cbDataSize = DWORD(sizeof(name) - 1);
  Profile = pOpenColorProfileA(&prof, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (Profile) ++gOpenProfiles;
  return IsValid();
}

void TIEICC::OpenProfile() {
  // Anything shorter than a header and a tag count is no profile.
  if (RawData.size() >= 132 && RawData.size() <= 0x7FFFFFFF && IELoadMSCMS()) {
    PROFILE prof;
    prof.dwType = PROFILE_MEMBUFFER;
    prof.pProfileData = RawData.data();
    prof.cbDataSize = DWORD(RawData.size());
    Profile = pOpenColorProfileA(&prof, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (Profile) ++gOpenProfiles;
  }
  ReadTagTexts();
}

void TIEICC::FreeTransform() {
  CellRoads.reset();
  if (Xform) {
    pDeleteColorTransform(static_cast<HTRANSFORM>(Xform));
    Xform = nullptr;
  }
  Scratch.reset();
  Grid.reset();
  XformPixels = 0;
  GridRefused = false;
  Applied = true;
}

void TIEICC::FreeProfile() {
  FreeTransform();
  if (Profile) {
    pCloseColorProfile(static_cast<HPROFILE>(Profile));
    Profile = nullptr;
    --gOpenProfiles;
  }
  XformIn = XformOut = XformIntent = XformFlags = -1;
  XformDestId = 0;
  ProfileId = gNextProfileId++;
}

void TIEICC::Clear() {
  FreeProfile();
  RawData.clear();
  RawData.shrink_to_fit();
  Applied = false;
}

bool TIEICC::Prepare(TIEICC* dest, int inCode, int outCode, int intent, int flags) {
  if (inCode < 0 || inCode > 8 || outCode < 0 || outCode > 8) return false;
  if (Xform && (XformIn != inCode || XformOut != outCode || XformIntent != intent || XformFlags != flags ||
                !dest || XformDestId != dest->ProfileId)) {
    pDeleteColorTransform(static_cast<HTRANSFORM>(Xform));
    Xform = nullptr;
  }
  if (!Xform) {
    Grid.reset();
    CellRoads.reset();
    XformPixels = 0;
    GridRefused = false;
    if (!dest) return false;
    Xform = NewTransform(Profile, dest->Profile);
    if (!Xform) return false;
    XformIn = inCode;
    XformOut = outCode;
    XformIntent = intent;
    XformFlags = flags;
    XformDestId = dest->ProfileId;
  }
  return true;
}

const TIEColorGrid* TIEICC::GridFor(TIEICC* dest, int64_t pixels) {
  if (Road == icrExact) return nullptr;
  XformPixels += pixels;
  bool paid = Road == icrGrid || XformPixels >= GridRecords(XformIn);
  // a picture's size decides its road once, even over a grid sampled for an earlier one
  const int64_t job = JobPixels > 0 ? JobPixels : TIEICCPicture::Current();
  if (Road == icrGridWhenPaid && job > 0) {
    paid = job >= GridRecords(XformIn);
    if (!paid) return nullptr;
  }
  if (!Grid && !GridRefused && paid) {
    const TGridKey key{TProfileKey(RawData), TProfileKey(dest->RawData), XformIn, XformOut};
    Grid = GridPassedBefore(key);
    bool missed = !Grid && GridMissedBefore(key);
    if (!Grid && !missed) {
      try {
        Grid = BuildGrid(static_cast<HTRANSFORM>(Xform), Profile, dest->Profile, XformIn, XformOut, missed);
      } catch (const std::exception&) {
        // no memory (some 13 MB for four channels) or no thread to sample it on: the platform's road
        Grid.reset();
      }
      if (missed) RememberGridMiss(key);
      if (Grid) RememberGridPass(key, Grid);
    }
    GridRefused = !Grid;
  }
  return Grid.get();
}

bool TIEICC::Transform(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in, void* out,
                       int n) {
  if (n < 0 || !Prepare(dest, inCode, outCode, intent, flags)) return false;
  if (n == 0) return true;
  const TIEColorGrid* g = GridFor(dest, n);
  // records for the platform's road, also for a grid's clipped cells
  if (!Scratch && (!g || !g->ClippedCells.empty())) Scratch = std::make_unique<TIEColorScratch>();
  if (g)
    return GridRun(*g, inCode, outCode, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), n,
                   TCellRoad{static_cast<HTRANSFORM>(Xform), Scratch.get()});
  return TranslateRun(static_cast<HTRANSFORM>(Xform), inCode, outCode, static_cast<const uint8_t*>(in),
                      static_cast<uint8_t*>(out), n, *Scratch);
}

bool TIEICC::TransformRows(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in,
                           ptrdiff_t inStride, void* out, ptrdiff_t outStride, int n, int rows) {
  if (n < 0 || rows < 0 || !Prepare(dest, inCode, outCode, intent, flags)) return false;
  if (n == 0 || rows == 0) return true;
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  if (const TIEColorGrid* g = GridFor(dest, int64_t(n) * rows)) {
    if (!Scratch && !g->ClippedCells.empty()) Scratch = std::make_unique<TIEColorScratch>();
    // the grid is only read: bands on every core. A band's clipped cells go through the prepared
    // transform (the first band to start) or one kept for its place among the bands, made once and
    // kept for the later calls (a codec converts a picture in many bands of rows).
    const int bands = int64_t(n) * rows >= kMinGridBandedPixels ? IEBandCount(rows) : 1;
    if (!g->ClippedCells.empty() && bands > 1) {
      if (!CellRoads) CellRoads = std::make_unique<TIEColorCellRoads>();
      if (CellRoads->Xforms.size() < size_t(bands - 1)) {
        CellRoads->Xforms.resize(size_t(bands - 1));
        CellRoads->Scratch.resize(size_t(bands - 1));
      }
    }
    std::atomic<int> started{0};
    std::atomic<bool> ok{true};
    auto gridBand = [&](int first, int count) {
      const int band = started++;
      TCellRoad road{static_cast<HTRANSFORM>(Xform), Scratch.get()};
      if (band > 0 && !g->ClippedCells.empty()) {
        TTransformHandle& own = CellRoads->Xforms[size_t(band - 1)];
        if (!own) own.reset(NewTransform(Profile, dest->Profile));
        road = TCellRoad{static_cast<HTRANSFORM>(own.get()), &CellRoads->Scratch[size_t(band - 1)]};
        if (!road.Xform) {
          ok = false;
          return;
        }
      }
      for (int y = first; y < first + count && ok; ++y)
        if (!GridRun(*g, inCode, outCode, src + y * inStride, dst + y * outStride, n, road)) ok = false;
    };
    if (bands > 1)
      IEForBands(rows, gridBand);
    else
      gridBand(0, rows);
    return ok;
  }
  const int bands = int64_t(n) * rows >= kMinBandedPixels ? IEBandCount(rows, kMaxConvertThreads) : 1;
  // The first band runs on the prepared transform; every other band gets its own, created here, since
  // a transform handle is not safe to use from two threads at once.
  std::vector<TTransformHandle> extra;
  for (int k = 1; k < bands; ++k) {
    TTransformHandle h(NewTransform(Profile, dest->Profile));
    if (!h.get()) break;
    extra.push_back(std::move(h));
  }
  if (!Scratch) Scratch = std::make_unique<TIEColorScratch>();
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto convertBand = [&](int first, int count) {
    const int band = next++;
    HTRANSFORM xf = band == 0 ? static_cast<HTRANSFORM>(Xform) : extra[size_t(band - 1)].get();
    TIEColorScratch own;
    TIEColorScratch& scratch = band == 0 ? *Scratch : own;
    for (int y = first; y < first + count && ok; ++y)
      if (!TranslateRun(xf, inCode, outCode, src + y * inStride, dst + y * outStride, n, scratch)) ok = false;
  };
  IEForBands(rows, convertBand, int(extra.size()) + 1);
  return ok;
}

// A slot of a TIEICCRows job: its transform (none through a grid without clipped cells) and records.
struct TIEICCRowSlot {
  TTransformHandle Xform;
  TIEColorScratch Scratch;
};

TIEICCRows::TIEICCRows() = default;
TIEICCRows::~TIEICCRows() = default;

bool TIEICCRows::Run(int slot, const void* in, ptrdiff_t inStride, void* out, ptrdiff_t outStride, int n, int rows) {
  if (slot < 0 || slot >= Slots()) return false;
  TIEICCRowSlot& s = *SlotList[size_t(slot)];
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  const auto xf = static_cast<HTRANSFORM>(s.Xform.get());
  for (int y = 0; y < rows; ++y) {
    const bool ok = Grid ? GridRun(*Grid, InCode, OutCode, src + y * inStride, dst + y * outStride, n,
                                   TCellRoad{xf, &s.Scratch})
                         : TranslateRun(xf, InCode, OutCode, src + y * inStride, dst + y * outStride, n, s.Scratch);
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<TIEICCRows> TIEICC::BeginRows(TIEICC* dest, int inCode, int outCode, int intent, int flags,
                                              int64_t pixels, int slots, std::shared_ptr<TIEICCRows> reuse) {
  if (!Prepare(dest, inCode, outCode, intent, flags)) return nullptr;
  const TIEColorGrid* g = GridFor(dest, pixels);
  std::shared_ptr<TIEICCRows> job = std::move(reuse);
  if (!job || job->InCode != inCode || job->OutCode != outCode || job->Intent != intent || job->Flags != flags ||
      job->FromId != ProfileId || job->ToId != dest->ProfileId || job->Grid.get() != g) {
    job = std::make_shared<TIEICCRows>();
    job->InCode = inCode;
    job->OutCode = outCode;
    job->Intent = intent;
    job->Flags = flags;
    job->FromId = ProfileId;
    job->ToId = dest->ProfileId;
    job->Grid = g ? Grid : nullptr;
  }
  // the platform's road, and a grid's clipped cells, need a transform a slot: a handle is not safe
  // to use from two threads at once
  const bool ownXforms = !g || !g->ClippedCells.empty();
  while (job->Slots() < slots) {
    auto slot = std::make_unique<TIEICCRowSlot>();
    if (ownXforms) {
      slot->Xform.reset(NewTransform(Profile, dest->Profile));
      if (!slot->Xform) break;
    }
    job->SlotList.push_back(std::move(slot));
  }
  if (job->Slots() == 0) return nullptr;
  return job;
}

namespace {

// Both bitmaps hold the same size, format and pixel bytes (row padding not compared).
bool SamePixels(TIEBitmap* a, TIEBitmap* b) {
  if (a->IsEmpty() || a->GetImageWidth() != b->GetImageWidth() || a->GetImageHeight() != b->GetImageHeight() ||
      a->GetPixelFormat() != b->GetPixelFormat())
    return false;
  const size_t bytes = size_t((int64_t(a->GetImageWidth()) * a->GetBitCount() + 7) / 8);
  for (int y = 0; y < a->GetImageHeight(); ++y)
    if (std::memcmp(a->GetRowAddress(y), b->GetRowAddress(y), bytes) != 0) return false;
  return true;
}

}  // namespace

bool TIEICC::ConvertBitmap(TIEBitmap* bitmap, TIEPixelFormat target, TIEICC* dest) {
  if (!bitmap) return false;
  int sc = CodeOfFormat(bitmap->GetPixelFormat()), tc = CodeOfFormat(target);
  if (sc < 0 || tc < 0) return false;
  int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  TIEBitmap converted(w, h, target);
  // an empty bitmap, or no memory for the converted copy: nothing to write into
  if (converted.IsEmpty()) return false;
  const int64_t outerJob = JobPixels;
  BeginJob(int64_t(w) * h);
  bool ok = true;
  try {
    if (h > 1 && InOneBlock(bitmap) && InOneBlock(&converted)) {
      uint8_t *s0 = bitmap->GetRowAddress(0), *d0 = converted.GetRowAddress(0);
      ok = TransformRows(dest, sc, tc, 0, 0, s0, bitmap->GetRowAddress(1) - s0, d0, converted.GetRowAddress(1) - d0, w,
                         h);
    } else {
      for (int y = 0; y < h && ok; ++y)
        ok = Transform(dest, sc, tc, 0, 0, bitmap->GetRowAddress(y), converted.GetRowAddress(y), w);
    }
  } catch (...) {
    JobPixels = outerJob;  // the bitmap is unchanged; the failure is the caller's to handle
    throw;
  }
  JobPixels = outerJob;
  if (!ok) return false;
  // The alpha channel stays the bitmap's own whatever happens below: it goes back also when taking
  // the converted pixels raises, and the bitmap then keeps its old pixels.
  TIEBitmap* alpha = bitmap->AlphaPresent() ? bitmap->DetachAlphaChannel() : nullptr;
  const auto reattach = [&] {
    if (alpha) bitmap->AttachAlphaChannel(std::exchange(alpha, nullptr));
  };
  try {
    bitmap->Assign(&converted);
    // A copy that could not be made leaves the old pixels, which for a conversion into the same
    // format look like a finished one by size and format: only the pixels tell.
    if (!SamePixels(bitmap, &converted)) converted.MoveStorageTo(bitmap);
  } catch (...) {
    reattach();
    throw;
  }
  reattach();
  FreeTransform();
  return true;
}

void TIEICC::ReadTagTexts() {
  Copyright.clear();
  Description.clear();
  const size_t len = RawData.size();
  if (len <= 132) return;
  const uint8_t* d = RawData.data();
  uint32_t count = BE32(d + 128);
  if (count > 1000) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = 132 + uint64_t(i) * 12;
    if (e + 12 > len) return;
    uint64_t off = BE32(d + e + 4), size = BE32(d + e + 8);
    if (off > len || size > len || off + size > len) return;
    bool cprt = std::memcmp(d + e, "cprt", 4) == 0, desc = std::memcmp(d + e, "desc", 4) == 0;
    if ((!cprt && !desc) || size >= 1000) continue;
    uint64_t start = off + (cprt ? 8 : 12);
    uint64_t end = off + size;
    if (start >= end) continue;
    // the text stops at its NUL or at the end of its tag
    const char* p = reinterpret_cast<const char*>(d + start);
    size_t n = 0;
    while (start + n < end && p[n] != 0) ++n;
    if (n >= 1000) continue;
    (cprt ? Copyright : Description).assign(p, n);
  }
}
