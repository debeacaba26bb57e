#include "iecmyk.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ieicc.h"
#include "ioparams.h"
#include "ieutils.h"
#include "iezlib.h"

namespace {
#include "iecmykprofile.inc"

// A failed open of the profiles (the platform's colour module missing, or a profile it would not
// open) keeps the conversions on the formulas for a short while only: a conversion after that tries
// the open again, so a failure of the moment does not last as long as the process. Single colours
// come by the thousand, so not every one of them tries.
constexpr DWORD kProfileRetryMs = 500;
bool gProfileFailed = false;
DWORD gProfileFailedAt = 0;  // GetTickCount of the last failed open
// The built-in profiles are shared by every thread, and a conversion through them changes them (the
// transform's records, the pixels counted, the grid sampled on first need): one conversion at a time,
// from loading the profiles to the last pixel written. Held across a call, so the workers of a large
// conversion run inside it.
std::mutex gProfileLock;

// The last TIECMYKRows job through the built-in profiles, under gProfileLock: the next picture takes
// its transforms again (a few milliseconds each) when no picture holds it any more.
std::shared_ptr<TIEICCRows> gLastRows;

// IELoadCMYKProfile with gProfileLock held; `now` tries again at once after a failed open.
bool LoadProfiles(bool now = false);

// A conversion through the built-in profiles outside any picture is a picture of its own: a single
// colour or a row takes the platform's exact road, a whole image in one call the grid. The callers
// that convert a picture in several calls open one (TIEICCPicture) around them all.
class TOwnPicture {
 public:
  TOwnPicture(const TIEICC* icc, int64_t pixels) : Picture(icc->InJob() ? 0 : pixels) {}

 private:
  TIEICCPicture Picture;
};

// Converts a packed 4-byte-pixel CMYK row through the profiles, a whole row per platform call.
bool ProfileCMYKRow(const uint8_t* src, uint8_t* dst, int n) {
  if (!IECMSEnabled) return false;
  const std::lock_guard<std::mutex> lock(gProfileLock);
  if (!LoadProfiles()) return false;
  const TOwnPicture picture(IECMYKProfile, n);
  return IECMYKProfile->Transform(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, src, dst, n);
}

// A B, G, R row into inverted CMYK through the profiles, a whole row per platform call.
bool ProfileRGBRowToCMYK(const uint8_t* src, uint8_t* dst, int n) {
  if (!IECMSEnabled) return false;
  const std::lock_guard<std::mutex> lock(gProfileLock);
  if (!LoadProfiles()) return false;
  const TOwnPicture picture(IESRGBProfile, n);
  return IESRGBProfile->Transform(IECMYKProfile, iccBGR, iccCMYKInv, 0, 0, src, dst, n);
}

void FormulaCMYK(const uint8_t* p, TIERGB& rgb) {
  const int k = p[3];
  rgb.r = uint8_t(p[0] * k / 255);
  rgb.g = uint8_t(p[1] * k / 255);
  rgb.b = uint8_t(p[2] * k / 255);
}
}  // namespace

TIEICC* IECMYKProfile = nullptr;
TIEICC* IESRGBProfile = nullptr;
bool IECMSEnabled = true;
bool IEApplyICCProfiles = false;

bool IELoadCMYKProfile() {
  const std::lock_guard<std::mutex> lock(gProfileLock);
  return LoadProfiles(true);
}

namespace {
bool LoadProfiles(bool now) {
  if (gProfileFailed && !now && GetTickCount() - gProfileFailedAt < kProfileRetryMs) return false;
  if (IECMYKProfile && IESRGBProfile) return IECMYKProfile->IsValid() && IESRGBProfile->IsValid();
  // The built-in data inflates whenever there is memory for it: a failure here is a shortage of the
  // moment, which leaves this call to the formulas and lets a later one try again. Only a profile
  // that proves unusable keeps every later call on them.
  void* raw = nullptr;
  int rawSize = 0;
  try {
    IEZDecompressBuffer(kCMYKProfileZ, kCMYKProfileZSize, raw, rawSize, kCMYKProfileSize);
  } catch (...) {
    return false;
  }
  std::unique_ptr<void, void (*)(void*)> inflated(raw, std::free);
  try {
    std::unique_ptr<TIEICC> cmyk(new TIEICC), srgb;
    cmyk->LoadFromBuffer(raw, rawSize);
    inflated.reset();
    srgb.reset(new TIEICC);
    if (!cmyk->IsValid() || !srgb->LoadSRGB()) {
      gProfileFailed = true;
      gProfileFailedAt = GetTickCount();
      return false;
    }
    gProfileFailed = false;
    // prepare both transforms with one pixel each (a picture of one: no grid yet)
    uint8_t in[4] = {255, 255, 255, 255}, out[4];
    {
      const TOwnPicture picture(cmyk.get(), 1);
      cmyk->Transform(srgb.get(), iccCMYKInv, iccBGR, 0, 0, in, out, 1);
    }
    {
      const TOwnPicture picture(srgb.get(), 1);
      srgb->Transform(cmyk.get(), iccBGR, iccCMYKInv, 0, 0, in, out, 1);
    }
    IECMYKProfile = cmyk.release();
    IESRGBProfile = srgb.release();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
}  // namespace

void IEFreeCMYKProfile() {
  const std::lock_guard<std::mutex> lock(gProfileLock);
  gLastRows.reset();
  delete IECMYKProfile;
  delete IESRGBProfile;
  IECMYKProfile = IESRGBProfile = nullptr;
}

void IECMYKToRGB(uint32_t cmyk, TIERGB& rgb) {
  uint8_t p[4];
  std::memcpy(p, &cmyk, 4);
  if (ProfileCMYKRow(p, &rgb.b, 1)) return;
  FormulaCMYK(p, rgb);
}

uint32_t IERGBToCMYK(uint32_t v) {
  const uint8_t bgr[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
  uint8_t out[4];
  if (ProfileRGBRowToCMYK(bgr, out, 1)) {
    uint32_t r;
    std::memcpy(&r, out, 4);
    return r;
  }
  int k = std::max(bgr[0], std::max(bgr[1], bgr[2]));
  if (k == 0) k = 1;
  const uint32_t c = uint32_t(bgr[2] * 255 / k), m = uint32_t(bgr[1] * 255 / k), y = uint32_t(bgr[0] * 255 / k);
  return c | (m << 8) | (y << 16) | (uint32_t(k) << 24);
}

void IECMYKRowToRGB(const uint8_t* src, TIERGB* dst, int n) {
  if (n <= 0 || ProfileCMYKRow(src, &dst->b, n)) return;
  for (int x = 0; x < n; ++x) FormulaCMYK(src + 4 * x, dst[x]);
}

namespace {
// Rows of CMYK into 24-bit through the formula.
void FormulaRows(const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n, int rows) {
  auto* d = reinterpret_cast<uint8_t*>(dst);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * srcStride;
    auto* row = reinterpret_cast<TIERGB*>(d + y * dstStride);
    for (int x = 0; x < n; ++x) FormulaCMYK(s + 4 * x, row[x]);
  }
}

}  // namespace

void IECMYKRowsToRGB(const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n, int rows) {
  if (n <= 0 || rows <= 0) return;
  if (IECMSEnabled) {
    const std::lock_guard<std::mutex> lock(gProfileLock);
    if (LoadProfiles()) {
      const TOwnPicture picture(IECMYKProfile, int64_t(n) * rows);
      if (IECMYKProfile->TransformRows(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, src, srcStride, dst, dstStride, n,
                                       rows))
        return;
    }
  }
  FormulaRows(src, srcStride, dst, dstStride, n, rows);
}

TIECMYKRows::TIECMYKRows(int64_t pixels, int slots) : SlotCount(std::max(1, slots)) {
  if (!IECMSEnabled || pixels <= 0) return;
  const std::lock_guard<std::mutex> lock(gProfileLock);
  if (!LoadProfiles()) return;
  const TOwnPicture picture(IECMYKProfile, pixels);
  std::shared_ptr<TIEICCRows> idle;
  if (gLastRows && gLastRows.use_count() == 1) idle = std::move(gLastRows);
  Rows = IECMYKProfile->BeginRows(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, pixels, SlotCount, std::move(idle));
  if (!Rows) return;
  SlotCount = std::min(SlotCount, Rows->Slots());
  gLastRows = Rows;
}

TIECMYKRows::~TIECMYKRows() = default;

void TIECMYKRows::Run(int slot, const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n,
                      int rows) {
  if (n <= 0 || rows <= 0) return;
  // rows the platform refuses take the formula, as IECMYKRowsToRGB's do
  if (Rows && Rows->Run(slot, src, srcStride, dst, dstStride, n, rows)) return;
  FormulaRows(src, srcStride, dst, dstStride, n, rows);
}

void IEConvertPixelRow(const void* srcRow, int srcCode, void* dstRow, int n, int dstCode) {
  if (n <= 0) return;
  const auto* s = static_cast<const uint8_t*>(srcRow);
  auto* d = static_cast<uint8_t*>(dstRow);
  auto* rgb = static_cast<TIERGB*>(dstRow);
  if (dstCode == iccBGR) {
    switch (srcCode) {
      case iccRGB: IECopySwapRB(d, s, n); return;
      case iccBGR: std::memmove(d, s, size_t(n) * 3); return;
      case iccCMYKInv: IECMYKRowToRGB(s, rgb, n); return;
      case iccCMYK: {
        // the caller's row stays as it is: the inverted copy is ours
        std::vector<uint8_t> inv(size_t(n) * 4);
        for (size_t i = 0; i < inv.size(); ++i) inv[i] = uint8_t(255 - s[i]);
        IECMYKRowToRGB(inv.data(), rgb, n);
        return;
      }
      case iccLab: {
        std::vector<TIECIELab> lab(static_cast<size_t>(n));
        std::memcpy(lab.data(), s, size_t(n) * 3);
        for (int x = 0; x < n; ++x) IECIELabToRGB(rgb[x], lab[size_t(x)]);
        return;
      }
      case iccRGB48:
        for (int x = 0; x < n; ++x, s += 6) {
          uint16_t w[3];
          std::memcpy(w, s, 6);
          rgb[x].r = uint8_t(w[0] >> 8);
          rgb[x].g = uint8_t(w[1] >> 8);
          rgb[x].b = uint8_t(w[2] >> 8);
        }
        return;
      case iccRGB48BE:
        for (int x = 0; x < n; ++x, s += 6) {
          const uint8_t r = s[0], g = s[2], b = s[4];
          rgb[x].r = r;
          rgb[x].g = g;
          rgb[x].b = b;
        }
        return;
      case iccThreeChannel: {
        std::vector<uint8_t> ycc(s, s + size_t(n) * 3);
        for (int x = 0; x < n; ++x) IEYCbCrToRGB(rgb[x], ycc[3 * size_t(x)], ycc[3 * size_t(x) + 1], ycc[3 * size_t(x) + 2]);
        return;
      }
      default: return;
    }
  }
  if (srcCode != iccBGR) return;
  // the destination may be the source row: read every pixel before writing its result
  switch (dstCode) {
    case iccCMYKInv:
      // a whole row per platform call (the transform reads all input before writing)
      if (ProfileRGBRowToCMYK(s, d, n)) return;
      if (d + size_t(n) * 4 > s && d < s + size_t(n) * 3) {
        std::vector<uint8_t> copy(s, s + size_t(n) * 3);
        IEConvertPixelRow(copy.data(), srcCode, d, n, dstCode);
        return;
      }
      for (int x = 0; x < n; ++x) {
        const uint32_t v = IERGBToCMYK((uint32_t(s[3 * x + 2]) << 16) | (uint32_t(s[3 * x + 1]) << 8) | s[3 * x]);
        std::memcpy(d + 4 * x, &v, 4);
      }
      return;
    case iccLab:
      for (int x = 0; x < n; ++x) {
        TIERGB c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
        TIECIELab lab;
        IERGBToCIELab(lab, c);
        std::memcpy(d + 3 * x, &lab, 3);
      }
      return;
    case iccGray:
      for (int x = 0; x < n; ++x)
        d[x] = uint8_t((s[3 * x + 2] * IEGrayWeightRed + s[3 * x + 1] * IEGrayWeightGreen + s[3 * x] * IEGrayWeightBlue) / 100);
      return;
    default: return;
  }
}

TIEColorConversionHook IEColorConversionHook = IEConvertPixelRow;

TIEICC* IEInputProfileOf(TIOParamsVals* params) {
  if (!IEApplyICCProfiles || !params) return nullptr;
  // a file without a usable profile of its own is taken as the application's default profile says
  TIEICC& in = (params->DefaultICCProfile && !params->InputICCProfile.IsValid()) ? *params->DefaultICCProfile
                                                                                : params->InputICCProfile;
  return in.IsValid() && !in.Applied ? &in : nullptr;
}

void IEConvertPixelRow(const void* src, int srcCode, void* dst, TIOParamsVals* params, int n, int dstCode) {
  if (n <= 0) return;
  if (TIEICC* in = IEInputProfileOf(params)) {
    TIEICC* out = params->GetOutputICCProfile();
    if (out->IsValid() && in->Transform(out, srcCode, dstCode, 0, 0, src, dst, n)) return;
  }
  IEConvertPixelRow(src, srcCode, dst, n, dstCode);
}

void IEConvertPixelRows(const void* src, ptrdiff_t srcStride, int srcCode, void* dst, ptrdiff_t dstStride,
                        TIOParamsVals* params, int n, int rows, int dstCode) {
  if (n <= 0 || rows <= 0) return;
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  const TIEColorConversionHook ours = IEConvertPixelRow;
  if (IEColorConversionHook != ours) {
    for (int y = 0; y < rows; ++y) IEColorConversionHook(s + y * srcStride, srcCode, d + y * dstStride, params, n, dstCode);
    return;
  }
  if (TIEICC* in = IEInputProfileOf(params)) {
    TIEICC* out = params->GetOutputICCProfile();
    if (out->IsValid() && in->TransformRows(out, srcCode, dstCode, 0, 0, s, srcStride, d, dstStride, n, rows)) return;
  }
  if (srcCode == iccCMYKInv && dstCode == iccBGR) {
    IECMYKRowsToRGB(s, srcStride, reinterpret_cast<TIERGB*>(d), dstStride, n, rows);
    return;
  }
  for (int y = 0; y < rows; ++y) IEConvertPixelRow(s + y * srcStride, srcCode, d + y * dstStride, n, dstCode);
}

TIEColorJob::TIEColorJob(TIOParamsVals* params, int64_t pixels) : Picture(pixels), Icc(IEInputProfileOf(params)) {
  if (Icc) Icc->BeginJob(pixels);
}

TIEColorJob::~TIEColorJob() {
  if (Icc) Icc->EndJob();
}
