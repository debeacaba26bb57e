#include "ieutils.h"

#include <windows.h>

#include <cpuid.h>
#include <tmmintrin.h>

#include "iebitmap.h"
#include "uicomponent.h"
#include "uicontrols.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t kAutoAllocGlobalFrom = 0x100000;  // 1 MB: larger blocks come from GlobalAlloc
constexpr uint64_t kAutoAllocSlack = 4;              // origin byte + room the pixel buffer aligns in

const uint8_t kBitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

uint8_t ClampByteFloat(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace

// ---- Numbers ----

int IERoundLarge(double x) { return static_cast<int>(std::nearbyint(x)); }

double IEMinFloat(double a, double b) { return b < a ? b : a; }
double IEMaxFloat(double a, double b) { return b > a ? b : a; }

void IEOrderCorners(int& x1, int& y1, int& x2, int& y2) {
  if (x2 < x1) IESwapInt(x1, x2);
  if (y2 < y1) IESwapInt(y1, y2);
}

double IEIntPower(double base, int exponent) {
  // Work on the magnitude in 64 bits: -INT_MIN does not fit an int.
  uint64_t e = exponent < 0 ? uint64_t(-int64_t(exponent)) : uint64_t(exponent);
  double result = 1.0, b = base;
  while (e) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return exponent < 0 ? 1.0 / result : result;
}

double IEPower(double base, double exponent) {
  if (exponent == 0) return 1.0;
  if (base == 0 && exponent > 0) return 0.0;
  if (std::trunc(exponent) == exponent && std::fabs(exponent) <= 2147483647.0)
    return IEIntPower(base, static_cast<int>(exponent));
  return std::exp2(exponent * std::log2(base));
}

double IEPowerD(double base, double exponent) {
  if (exponent == 0) return 1.0;
  bool integral = std::trunc(exponent) == exponent;
  if (base == 0 && integral) return 0.0;
  if (exponent == 1) return base;
  if (exponent == 2) return base * base;
  if (exponent == -1) return 1.0 / base;
  if (exponent == -2) return 1.0 / (base * base);
  if (base == 0 && exponent > 0) return 0.0;
  if (integral && std::fabs(exponent) <= 2147483647.0) return IEIntPower(base, static_cast<int>(exponent));
  return std::exp2(exponent * std::log2(base));
}

int64_t IEColorCountFromBits(int bitsPerSample, int samples) {
  int total = bitsPerSample * samples;
  if (bitsPerSample < 0 || samples < 0 || total > 62) return -1;  // not representable
  return int64_t(1) << total;
}

int IEBitsForCount(uint32_t n) {
  if (n == 0) return -1;
  int high = 31;
  while (!(n & (1u << high))) --high;
  return (n & (n - 1)) == 0 ? high : high + 1;
}

int IEBitFieldWidth(uint32_t mask) {
  if (mask == 0) return 0;
  while (!(mask & 1)) mask >>= 1;
  int w = 0;
  while (mask & 1) {
    ++w;
    mask >>= 1;
  }
  return w;
}

void IEFloatToRational(int& numerator, int& denominator, double value, double precision) {
  const double kIntMax = 2147483647.0;
  if (std::isnan(value)) {
    // no ratio stands for it; 0/1 keeps a written RATIONAL readable (0/0 is not)
    numerator = 0;
    denominator = 1;
    return;
  }
  int s = value >= 0 ? 1 : -1;
  double f = std::fabs(value);
  if (std::trunc(f) == f && f <= kIntMax) {
    numerator = static_cast<int>(f) * s;
    denominator = 1;
    return;
  }
  if (f < 1e-19) {
    numerator = s;
    denominator = 999999999;
    return;
  }
  if (f > kIntMax) {
    // Beyond what a signed rational field holds (the written rule only caps at 1e19, which no
    // 32-bit numerator can carry): the largest representable value with the sign.
    numerator = s * 999999999;
    denominator = 1;
    if (f < 999999999.0) numerator = s * static_cast<int>(f);
    return;
  }
  int64_t den = 1, prev = 0, num = static_cast<int64_t>(f + 0.5);
  int64_t goodNum = num, goodDen = 1;
  double e = f;
  for (int guard = 0; guard < 64; ++guard) {
    int64_t r = den;
    double frac = e - std::trunc(e);
    if (frac == 0) break;
    e = 1.0 / frac;
    double nd = double(prev) + std::trunc(e) * double(r);
    if (nd > kIntMax) break;  // the next convergent no longer fits: keep the last one that did
    den = static_cast<int64_t>(nd);
    double nn = std::trunc(f * double(den) + 0.5);
    if (nn > kIntMax) break;
    num = static_cast<int64_t>(nn);
    goodNum = num;
    goodDen = den;
    if (std::fabs(f - double(num) / double(den)) < precision || std::trunc(e) == e) break;
    prev = r;
  }
  numerator = static_cast<int>(goodNum) * s;
  denominator = static_cast<int>(goodDen);
}

// ---- Bits and byte order ----

bool IEGetRowBit(const uint8_t* row, int n) { return (row[n >> 3] & kBitMask[n & 7]) != 0; }

void IESetRowBit(uint8_t* row, int n, bool value) {
  if (value)
    row[n >> 3] |= kBitMask[n & 7];
  else
    row[n >> 3] &= uint8_t(~kBitMask[n & 7]);
}

#define IE_R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define IE_R4(n) IE_R2(n), IE_R2(n + 2 * 16), IE_R2(n + 1 * 16), IE_R2(n + 3 * 16)
#define IE_R6(n) IE_R4(n), IE_R4(n + 2 * 4), IE_R4(n + 1 * 4), IE_R4(n + 3 * 4)
const uint8_t IEReverseBitsTable[256] = {IE_R6(0), IE_R6(2), IE_R6(1), IE_R6(3)};
#undef IE_R2
#undef IE_R4
#undef IE_R6

void IEReverseDWordBits(uint32_t& v) {
  v = (uint32_t(IEReverseBitsTable[v & 0xFF]) << 24) | (uint32_t(IEReverseBitsTable[(v >> 8) & 0xFF]) << 16) |
      (uint32_t(IEReverseBitsTable[(v >> 16) & 0xFF]) << 8) | uint32_t(IEReverseBitsTable[v >> 24]);
}

uint32_t IESwapWord(uint32_t v) { return (v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

void IESwapWordArray(uint16_t* p, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint16_t((p[i] << 8) | (p[i] >> 8));
}

uint32_t IESwapDWord(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

int64_t IERowLength(int64_t width, int bitsPerPixel, int alignment) {
  if (alignment <= 0 || alignment % 8 != 0) return -1;
  int64_t bits = width * bitsPerPixel;
  if (alignment == 32) return ((bits + 31) / 32) * 4;
  return ((bits + alignment - 1) / alignment) * (alignment / 8);
}

// ---- Colours ----

int IERGBToGray(TIERGB rgb) {
  return (rgb.r * IEGrayWeightRed + rgb.g * IEGrayWeightGreen + rgb.b * IEGrayWeightBlue) / 100;
}

TColor IERGBToColor(TIERGB rgb) { return TColor(rgb.r | (rgb.g << 8) | (rgb.b << 16)); }

TIERGB IEColorToRGB(TColor color) {
  uint32_t c = color < 0 ? GetSysColor(color & 0xFF) : uint32_t(color);
  return IEMakeRGB(uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
}

uint32_t IEColorToRGBA(TColor color, uint8_t alpha) {
  TIERGB c = IEColorToRGB(color);
  return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16) | (uint32_t(alpha) << 24);
}

namespace {

// Sixteen 3-byte pixels (48 bytes, three vectors) at a time from s to d (the same row, or rows that do
// not overlap); returns the pixels it did. Pixels 5 and 10 straddle two vectors, so each output vector
// gathers bytes from its neighbours too.
__attribute__((target("ssse3"))) int SwapRB16sSSSE3(uint8_t* d, const uint8_t* s, int n) {
  constexpr char z = char(0x80);  // a zero byte
  const __m128i ma = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, z);
  const __m128i mab = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 1);
  const __m128i mb = _mm_setr_epi8(0, z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, z, 15);
  const __m128i mba = _mm_setr_epi8(z, 15, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i mbc = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, z);
  const __m128i mc = _mm_setr_epi8(z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  const __m128i mcb = _mm_setr_epi8(14, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  int i = 0;
  for (; i + 16 <= n; i += 16, s += 48, d += 48) {
    const __m128i* u = reinterpret_cast<const __m128i*>(s);
    __m128i* v = reinterpret_cast<__m128i*>(d);
    const __m128i a = _mm_loadu_si128(u), b = _mm_loadu_si128(u + 1), c = _mm_loadu_si128(u + 2);
    _mm_storeu_si128(v, _mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mab)));
    _mm_storeu_si128(v + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, mb), _mm_shuffle_epi8(a, mba)),
                                         _mm_shuffle_epi8(c, mbc)));
    _mm_storeu_si128(v + 2, _mm_or_si128(_mm_shuffle_epi8(c, mc), _mm_shuffle_epi8(b, mcb)));
  }
  return i;
}

bool HasSSSE3() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}

}  // namespace

// Decoders swap every row of a photograph: a byte at a time this is some 5 ms of a 12-megapixel load,
// with SSSE3's byte shuffle under 1.
void IESwapRowRB(void* row, int n) { IECopySwapRB(row, row, n); }

void IECopySwapRB(void* dest, const void* src, int n) {
  static const bool ssse3 = HasSSSE3();
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  const int i = ssse3 ? SwapRB16sSSSE3(d, s, n) : 0;
  d += 3 * i, s += 3 * i;
  for (int k = i; k < n; ++k, d += 3, s += 3) {
    const uint8_t b0 = s[0];
    d[0] = s[2];
    d[1] = s[1];
    d[2] = b0;
  }
}

void IESwapRow48RB(void* row, int n) {
  auto* p = static_cast<uint8_t*>(row);
  for (int i = 0; i < n; ++i, p += 6) {
    uint8_t t[2] = {p[0], p[1]};
    p[0] = p[4];
    p[1] = p[5];
    p[4] = t[0];
    p[5] = t[1];
  }
}

void IESwapPaletteRB(void* palette, int n) { IESwapRowRB(palette, n); }

namespace {

// Runs fn(dc) with the DIB selected into a memory DC (the colour-table calls need one). A bitmap is
// selected into one DC at a time: one a canvas already holds cannot be, and then fn is not run and
// `refused` is returned.
template <typename Fn, typename R>
R WithDIBSelected(HBITMAP dib, R refused, Fn fn) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return refused;
  HGDIOBJ old = SelectObject(dc, dib);
  if (!old) {
    DeleteDC(dc);
    return refused;
  }
  R r = fn(dc);
  SelectObject(dc, old);
  DeleteDC(dc);
  return r;
}

// The colour table of a DIB, also of one that a canvas holds selected: then through a copy of its
// pixel description. -1 when it cannot be read.
int ReadDIBColorTable(HBITMAP dib, RGBQUAD* table) {
  int n = WithDIBSelected(dib, -1, [&](HDC dc) { return int(GetDIBColorTable(dc, 0, 256, table)); });
  if (n >= 0) return n;
  DIBSECTION ds = {};
  if (GetObjectA(dib, sizeof(ds), &ds) != sizeof(ds)) return -1;
  if (ds.dsBmih.biBitCount > 8) return 0;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colors[256];
  } bi = {};
  bi.h.biSize = sizeof(bi.h);
  bi.h.biWidth = ds.dsBmih.biWidth;
  bi.h.biHeight = ds.dsBmih.biHeight;
  bi.h.biPlanes = 1;
  bi.h.biBitCount = ds.dsBmih.biBitCount;
  HDC screen = GetDC(nullptr);
  int ok = GetDIBits(screen, dib, 0, 0, nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (!ok) return -1;
  n = int(ds.dsBmih.biClrUsed ? ds.dsBmih.biClrUsed : 1u << ds.dsBmih.biBitCount);
  n = std::min(n, 256);
  std::memcpy(table, bi.colors, sizeof(RGBQUAD) * size_t(n));
  return n;
}

}  // namespace

bool IESetGrayscaleDIBPalette(HBITMAP dib) {
  RGBQUAD table[256];
  for (int i = 0; i < 256; ++i) {
    table[i].rgbBlue = table[i].rgbGreen = table[i].rgbRed = uint8_t(i);
    table[i].rgbReserved = 0;
  }
  // also a DIB a canvas holds selected, and the bitmap that owns it draws with the new table
  return ui::TBitmap::SetDIBColors(dib, 0, 256, table) > 0;
}

bool IEIsGrayscaleDIBPalette(HBITMAP dib) {
  RGBQUAD table[256];
  const int n = ReadDIBColorTable(dib, table);
  if (n < 0) return false;  // not known to be grey
  for (int i = 0; i < n; ++i)
    if (table[i].rgbRed != i || table[i].rgbGreen != i || table[i].rgbBlue != i) return false;
  return true;
}

void IECopyDIBPaletteToBitmap(ui::TBitmap* source, TIEBaseBitmap* dest) {
  if (!source || !dest || source->GetPixelFormat() != ui::pf8bit || dest->GetPixelFormat() != ie8p) return;
  HBITMAP dib = source->GetHandle();
  if (!dib) return;
  RGBQUAD table[256];
  const int n = ReadDIBColorTable(dib, table);
  for (int i = 0; i < n; ++i)
    dest->SetPaletteEntry(int(i), IEMakeRGB(table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue));
}

void IEYCbCrToRGB(TIERGB& rgb, int Y, int Cb, int Cr) {
  rgb.r = ClampByteFloat(std::trunc(Y + 1.402 * (Cr - 128)));
  rgb.g = ClampByteFloat(std::trunc(Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128)));
  rgb.b = ClampByteFloat(std::trunc(Y + 1.772 * (Cb - 128)));
}

namespace {

double LinearizeSRGB(uint8_t c) {
  double v = c / 255.0;
  return v <= 0.03928 ? v / 12.92 : IEPowerD((v + 0.055) / 1.055, 2.4);
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

int8_t ClampSByte(double v) {
  v = std::trunc(v);
  if (v < -128) return -128;
  if (v > 127) return 127;
  return static_cast<int8_t>(v);
}

double LabInverse(double f) {
  double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
}

uint8_t GammaByte(double v) {
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * IEPowerD(v, 1.0 / 2.4) - 0.055;
  return static_cast<uint8_t>(IEClampToByte(IERound(v * 255)));
}

}  // namespace

void IERGBToCIELab(TIECIELab& lab, TIERGB rgb) {
  double r = LinearizeSRGB(rgb.r), g = LinearizeSRGB(rgb.g), b = LinearizeSRGB(rgb.b);
  double X = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  double Y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  double Z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  double fy = LabF(Y);
  double L = Y > 0.008856 ? 116 * fy - 16 : 903.3 * Y;
  lab.l = ClampByteFloat(std::trunc(L * 2.5));
  // a* and b* of sRGB colours lie within a signed byte; the clamp only guards rounding at the edges.
  lab.a = ClampSByte(500 * (LabF(X) - fy));
  lab.b = ClampSByte(200 * (fy - LabF(Z)));
}

void IECIELabToRGB(TIERGB& rgb, TIECIELab lab) {
  double L = lab.l * 0.39215686275;
  double fy = (L + 16) / 116;
  double fx = fy + lab.a / 500.0;
  double fz = fy - lab.b / 200.0;
  double X = 0.95047 * LabInverse(fx), Y = LabInverse(fy), Z = 1.08883 * LabInverse(fz);
  rgb.r = GammaByte(3.2406 * X - 1.5372 * Y - 0.4986 * Z);
  rgb.g = GammaByte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z);
  rgb.b = GammaByte(0.0557 * X - 0.2040 * Y + 1.0570 * Z);
}

// ---- Memory ----

void* IEGlobalAllocZero(uint64_t size) {
  if (size > std::numeric_limits<SIZE_T>::max()) return nullptr;
  return GlobalAlloc(GPTR, static_cast<SIZE_T>(size));  // GPTR: fixed, so the handle is the pointer
}

void IEGlobalFreeAndNil(void*& p) {
  if (p) GlobalFree(p);
  p = nullptr;
}

bool IETryGetMem(void*& p, uint64_t size) {
  p = nullptr;
  if (size > std::numeric_limits<size_t>::max()) return false;
  p = std::malloc(static_cast<size_t>(size));
  if (!p && IEReleaseKeptBlock()) p = std::malloc(static_cast<size_t>(size));
  return p != nullptr;
}

uint64_t IEAutoAllocLimit = UINT64_MAX;

namespace {

// One freed large block is kept for the next allocation of its size: a viewer or a batch loads
// picture after picture of one size and format, each into a new block before the old one goes, and
// memory touched before costs far less to clear than fresh memory costs to touch the first time
// (several times less under Wine). A large allocation of any other size gives the kept block back
// before it allocates, so that it never adds to what a process holds at its peak.
constexpr uint64_t kKeepFrom = uint64_t(4) << 20;
// Blocks above this are given back at once: other allocators (DIB sections, codecs' own buffers) do not
// know of the kept block, and in a 2 GB address space a kept picture of hundreds of MB could make them fail.
constexpr uint64_t kKeepUpTo = SIZE_MAX > UINT32_MAX ? uint64_t(512) << 20 : uint64_t(128) << 20;
std::mutex g_keptLock;
void* g_kept = nullptr;  // a fixed global block, or null
uint64_t g_keptSize = 0;

// The kept block when it has `total` bytes (cleared), else null, the kept block then given back.
uint8_t* TakeKept(uint64_t total) {
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_keptLock);
    if (!g_kept) return nullptr;
    if (g_keptSize == total) block = g_kept;
    else GlobalFree(g_kept);
    g_kept = nullptr;
  }
  if (block) std::memset(block, 0, size_t(total));
  return static_cast<uint8_t*>(block);
}

// operator new's shortage handler while blocks are kept: a failed allocation anywhere first gets the
// kept block's memory (new tries again), then whatever handler was there before.
std::atomic<std::new_handler> g_previousNewHandler{nullptr};
std::atomic<bool> g_newHandlerSet{false};
void GiveBackKeptOnShortage() {
  if (IEReleaseKeptBlock()) return;
  if (const std::new_handler previous = g_previousNewHandler.load()) return previous();
  throw std::bad_alloc();
}

// The same for the C allocators, which the codec libraries (PNG, JPEG, JPEG 2000, camera RAW) and the
// application call: with the run-time's new mode on, a malloc that fails asks this handler, and tries
// again when it gave the kept block back. Otherwise it fails as it would have, or asks the handler
// that was there before.
using TCRTNewHandler = int(__cdecl*)(size_t);
std::atomic<TCRTNewHandler> g_previousCRTHandler{nullptr};
int __cdecl GiveBackKeptOnCRTShortage(size_t size) {
  if (IEReleaseKeptBlock()) return 1;
  if (const TCRTNewHandler previous = g_previousCRTHandler.load()) return previous(size);
  return 0;
}

// The run-time library exports its new mode and handler under their C++ names only; a run-time
// without them leaves the C allocators as they are.
using TCRTSetMode = int(__cdecl*)(int);
using TCRTSetHandler = TCRTNewHandler(__cdecl*)(TCRTNewHandler);
bool CRTNewHandlerEntries(TCRTSetMode& setMode, TCRTSetHandler& setHandler) {
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  if (!crt) return false;
  setMode = reinterpret_cast<TCRTSetMode>(reinterpret_cast<void*>(GetProcAddress(crt, "?_set_new_mode@@YAHH@Z")));
  setHandler = reinterpret_cast<TCRTSetHandler>(
      reinterpret_cast<void*>(GetProcAddress(crt, "?_set_new_handler@@YAP6AHI@ZP6AHI@Z@Z")));
  return setMode && setHandler;
}

std::atomic<int> g_previousCRTMode{0};
void HandCRTShortageToKeptBlock() {
  TCRTSetMode setMode;
  TCRTSetHandler setHandler;
  if (!CRTNewHandlerEntries(setMode, setHandler)) return;
  // never our own handler as the one to chain to: it would call itself
  const TCRTNewHandler replaced = setHandler(GiveBackKeptOnCRTShortage);
  if (replaced != GiveBackKeptOnCRTShortage) g_previousCRTHandler = replaced;
  const int mode = setMode(1);
  if (mode != 1) g_previousCRTMode = mode;
}

// Gives the C allocators back the handler and mode they had, unless a handler was set over ours.
void TakeCRTShortageBack() {
  TCRTSetMode setMode;
  TCRTSetHandler setHandler;
  if (!CRTNewHandlerEntries(setMode, setHandler)) return;
  const TCRTNewHandler replaced = setHandler(g_previousCRTHandler.load());
  if (replaced != GiveBackKeptOnCRTShortage) {
    setHandler(replaced);
    return;
  }
  setMode(g_previousCRTMode.load());
  g_previousCRTHandler = nullptr;
}

// Keeps a freed global block of at least kKeepFrom bytes (giving back the one kept before); false
// when it is not kept.
bool KeepFreed(void* block) {
  const uint64_t size = GlobalSize(block);
  if (size < kKeepFrom || size > kKeepUpTo) return false;
  if (!g_newHandlerSet.exchange(true)) {
    g_previousNewHandler = std::get_new_handler();  // known before ours can be called
    // what the swap replaced is the handler to chain to, should another thread have set one since
    const std::new_handler replaced = std::set_new_handler(GiveBackKeptOnShortage);
    if (replaced != GiveBackKeptOnShortage) g_previousNewHandler = replaced;
    HandCRTShortageToKeptBlock();
  }
  void* old;
  {
    std::lock_guard<std::mutex> lock(g_keptLock);
    old = g_kept;
    g_kept = block;
    g_keptSize = size;
  }
  if (old) GlobalFree(old);
  return true;
}

}  // namespace

void IERemoveNewHandler() {
  if (!g_newHandlerSet) return;
  // An application that set its own handler since then may chain to ours: it stays, and so does ours.
  if (std::get_new_handler() != GiveBackKeptOnShortage) return;
  // one swap, so that a handler another thread sets after the look above is seen and put back, not lost
  const std::new_handler replaced = std::set_new_handler(g_previousNewHandler.load());
  if (replaced != GiveBackKeptOnShortage) {
    std::set_new_handler(replaced);
    return;
  }
  g_previousNewHandler = nullptr;
  TakeCRTShortageBack();
  g_newHandlerSet = false;
}

bool IEReleaseKeptBlock() {
  void* old;
  {
    std::lock_guard<std::mutex> lock(g_keptLock);
    old = g_kept;
    g_kept = nullptr;
    g_keptSize = 0;
  }
  if (old) GlobalFree(old);
  return old != nullptr;
}

uint64_t IEKeptBlockSize() {
  std::lock_guard<std::mutex> lock(g_keptLock);
  return g_kept ? g_keptSize : 0;
}

void* IEAutoAlloc(uint64_t size) {
  if (size > IEAutoAllocLimit || size > std::numeric_limits<size_t>::max() - kAutoAllocSlack) return nullptr;
  uint64_t total = size + kAutoAllocSlack;
  uint8_t* block = nullptr;
  uint8_t origin = 0;
  if (size < kAutoAllocGlobalFrom) block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!block) {
    if (total >= kKeepFrom) block = TakeKept(total);
    if (!block) block = static_cast<uint8_t*>(IEGlobalAllocZero(total));
    if (!block && IEReleaseKeptBlock()) block = static_cast<uint8_t*>(IEGlobalAllocZero(total));
    origin = 1;
  }
  if (!block) return nullptr;
  block[0] = origin;
  return block + 1;
}

int IEAutoAllocOrigin(const void* p) { return static_cast<const uint8_t*>(p)[-1]; }

void IEAutoFree(void* p) {
  if (!p) return;
  uint8_t* block = static_cast<uint8_t*>(p) - 1;
  if (block[0] == 1) {
    if (!KeepFreed(block)) GlobalFree(block);
  }
  else
    std::free(block);
}

int IEBitmapFormatBitCount(ui::TPixelFormat pf) {
  switch (pf) {
    case ui::pf1bit: return 1;
    case ui::pf4bit: return 4;
    case ui::pf8bit: return 8;
    case ui::pf15bit: return 15;
    case ui::pf16bit: return 16;
    case ui::pf24bit: return 24;
    case ui::pf32bit: return 32;
    default: return 0;
  }
}

TIEPixelFormat IEBitmapFormatToIE(ui::TPixelFormat pf) {
  switch (pf) {
    case ui::pf1bit: return ie1g;
    case ui::pf4bit:
    case ui::pf8bit: return ie8p;
    default: return ie24RGB;
  }
}

int64_t IEBitmapFormatRowLength(int64_t width, ui::TPixelFormat pf) {
  return IERowLength(width, IEBitmapFormatBitCount(pf), 32);
}

HWND IEFindOwnerWindow(ui::TComponent* component) {
  for (ui::TComponent* c = component; c; c = c->Owner()) {
    if (auto* w = dynamic_cast<ui::TWinControl*>(c)) return w->HandleAllocated() ? w->GetHandle() : nullptr;
  }
  return nullptr;
}

void IECopyList(const ui::TList& source, ui::TList& dest) {
  if (&source == &dest) return;
  dest.Clear();
  for (int i = 0; i < source.Count(); ++i) dest.Add(source.Get(i));
}

// ---- logs ----

void TIELogFile::Close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

void TIELogFile::Write(const std::string& fileName, const std::string& message) {
  Close();
  file_ = CreateFileA(fileName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  if (file_ == INVALID_HANDLE_VALUE) throw EIEError("Cannot open the log file " + fileName);
  char date[80] = {}, time[80] = {};
  GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, sizeof date);
  GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, sizeof time);
  const std::string line = std::string(date) + " " + time + " : " + message + "\r\n";
  DWORD written = 0;
  if (!WriteFile(file_, line.data(), DWORD(line.size()), &written, nullptr) || written != line.size() ||
      !FlushFileBuffers(file_))
    throw EIEError("Cannot write the log file " + fileName);
}

std::string IEDebugLogFileName;

namespace {
TIELogFile& DebugLog() {
  static TIELogFile log;
  return log;
}
}  // namespace

void IEDebugLogWrite(const std::string& message) {
  if (IEDebugLogFileName.empty()) return;
  DebugLog().Write(IEDebugLogFileName, message);
}

void IEDebugLogClose() { DebugLog().Close(); }

// The run-time gives an exception its memory from a reserve when malloc has none, under a lock that the
// threads library makes on first use, with malloc. Made for the first time with the memory out, that
// lock fails, and the throw that reports the failure needs the reserve again, without end: the process
// dies on its stack. So at start-up one throw is refused its malloc, and takes the reserve (making the
// lock) while there is memory. The link wraps malloc for this one refusal.
// The run-time's reserve is made by its own static constructor, which runs before this file's (the
// run-time comes last on the link line, and constructors run last-linked first).
extern "C" void* __real_malloc(size_t n);
namespace {
std::atomic<DWORD> g_refuseOneMallocOn{0};  // the thread whose next malloc fails, once
}  // namespace
extern "C" void* __wrap_malloc(size_t n) {
  const DWORD thread = g_refuseOneMallocOn.load(std::memory_order_relaxed);
  if (thread && thread == GetCurrentThreadId()) {
    g_refuseOneMallocOn = 0;
    return nullptr;
  }
  return __real_malloc(n);
}
namespace {
struct TExceptionReserveReady {
  TExceptionReserveReady() {
    g_refuseOneMallocOn = GetCurrentThreadId();
    try {
      throw 0;
    } catch (int) {
    }
    g_refuseOneMallocOn = 0;
  }
} g_exceptionReserveReady;
}  // namespace
