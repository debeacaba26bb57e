#include "ieicc.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iecmyk.h"
#include "iebands.h"
#include "iestreams.h"
#include "imageryio.h"
#include "vodevovur.h"
#include "../support/failingalloc.h"
#include "../support/faultloop.h"
#include "../support/heldmemory.h"
#include "../support/importhook.h"
#include "../support/hostenv.h"
#include "../support/scopedvalue.h"

namespace {
using Bytes = std::vector<uint8_t>;

const char* kFreeSRGB = "/usr/share/color/icc/sRGB.icc";

Bytes HostFile(const std::string& unixPath) {
  std::vector<unsigned char> b;
  tq::ReadFileBytes(tq::WinPath(unixPath), b);
  return b;
}

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

// PIL's conversion of `in` (n pixels of in_mode) between two profile files given as Unix paths.
Bytes Reference(const std::string& src, const std::string& dst, const char* inMode, const char* outMode,
                const Bytes& in, int n) {
  const std::string inFile = tq::WorkFile("ref_in.raw"), outFile = tq::WorkFile("ref_out.raw");
  tq::WriteFileBytes(inFile, in.data(), in.size());
  const std::string script = tq::UnixPath(tq::SourceDir() + "\\tests\\imgmeta\\iccref.py");
  std::string out;
  int rc = tq::RunHost("/usr/bin/python3 " + tq::ShellQuote(script) + " " + tq::ShellQuote(src) + " " +
                           tq::ShellQuote(dst) + " " + inMode + " " + outMode + " " + std::to_string(n) + " " +
                           tq::ShellQuote(tq::UnixPath(inFile)) + " " + tq::ShellQuote(tq::UnixPath(outFile)),
                       &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<unsigned char> r;
  tq::ReadFileBytes(outFile, r);
  return r;
}

int MaxDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

Bytes SwapTriples(const Bytes& b) {
  Bytes r(b);
  for (size_t i = 0; i + 2 < r.size(); i += 3) std::swap(r[i], r[i + 2]);
  return r;
}

// The system sRGB profile that TIEICC::LoadSRGB opens, as a Unix path for PIL.
std::string SystemSRGBPath() {
  char dir[MAX_PATH];
  GetSystemDirectoryA(dir, MAX_PATH);
  return tq::UnixPath(std::string(dir) + "\\spool\\drivers\\color\\sRGB Color Space Profile.icm");
}

// The built-in CMYK profile written out for PIL.
std::string BuiltInCMYKPath() {
  const std::string f = tq::WorkFile("builtin_cmyk.icc");
  const Bytes& raw = IECMYKProfile->Raw();
  tq::WriteFileBytes(f, raw.data(), raw.size());
  return tq::UnixPath(f);
}
}  // namespace

// A transform prepared for one destination is not reused for another: neither for a second profile
// object, nor for the same object loaded with another profile.
TEST(IEICC, TransformFollowsItsDestination) {
  ASSERT_TRUE(IELoadMSCMS());
  const Bytes srgb = HostFile(kFreeSRGB), adobe = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc"),
              prophoto = HostFile("/usr/share/color/icc/colord/ProPhotoRGB.icc");
  const int n = 512;
  const Bytes rgb = Random(size_t(n) * 3, 7);
  auto fresh = [&](const Bytes& to) {
    TIEICC s, d;
    EXPECT_TRUE(s.LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
    EXPECT_TRUE(d.LoadFromBuffer(to.data(), int64_t(to.size())));
    Bytes out(rgb.size());
    EXPECT_TRUE(s.Transform(&d, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
    return out;
  };
  const Bytes toAdobe = fresh(adobe), toProPhoto = fresh(prophoto);
  ASSERT_GT(MaxDiff(toAdobe, toProPhoto), 8);

  TIEICC src, first, second;
  ASSERT_TRUE(src.LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
  ASSERT_TRUE(first.LoadFromBuffer(adobe.data(), int64_t(adobe.size())));
  ASSERT_TRUE(second.LoadFromBuffer(prophoto.data(), int64_t(prophoto.size())));
  Bytes out(rgb.size());
  ASSERT_TRUE(src.Transform(&first, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
  EXPECT_EQ(out, toAdobe);
  ASSERT_TRUE(src.Transform(&second, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
  EXPECT_EQ(out, toProPhoto);
  ASSERT_TRUE(first.LoadFromBuffer(prophoto.data(), int64_t(prophoto.size())));
  ASSERT_TRUE(src.Transform(&first, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
  EXPECT_EQ(out, toProPhoto);
}

// The library's shut-down leaves the colour-management module loaded while a profile is held (a
// window freed after it may own one), so the profile still closes through it.
TEST(IEICC, ShutDownKeepsTheModuleWhileAProfileIsHeld) {
  IELibraryStaticInit();
  const int starts = IELibraryStartCount();
  auto held = std::make_unique<TIEICC>();
  const Bytes srgb = HostFile(kFreeSRGB);
  ASSERT_TRUE(held->LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
  ASSERT_TRUE(IEMSCMSInUse());
  for (int i = 0; i < starts; ++i) IELibraryStaticFini();
  ASSERT_FALSE(IELibraryStarted());
  EXPECT_NE(IEMSCMSHandle, nullptr);  // not released
  EXPECT_NE(GetModuleHandleA("mscms.dll"), nullptr);
  held.reset();
  EXPECT_FALSE(IEMSCMSInUse());
  for (int i = 0; i < starts - 1; ++i) IELibraryStaticInit();
}

TEST(IEICC, RGBTransformsMatchReferenceEngine) {
  ASSERT_TRUE(IELoadMSCMS());
  TIEICC src;
  ASSERT_TRUE(src.LoadFromBuffer(HostFile(kFreeSRGB).data(), int64_t(HostFile(kFreeSRGB).size())));
  const int n = 4096;
  const Bytes rgb = Random(size_t(n) * 3, 1);
  for (const char* target : {"/usr/share/color/icc/colord/AdobeRGB1998.icc", "/usr/share/color/icc/colord/ProPhotoRGB.icc",
                             "/usr/share/color/icc/colord/Rec709.icc"}) {
    SCOPED_TRACE(target);
    const Bytes prof = HostFile(target);
    TIEICC dst;
    ASSERT_TRUE(dst.LoadFromBuffer(prof.data(), int64_t(prof.size())));
    const Bytes ref = Reference(kFreeSRGB, target, "RGB", "RGB", rgb, n);
    Bytes out(rgb.size());
    ASSERT_TRUE(src.Transform(&dst, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
    EXPECT_LE(MaxDiff(out, ref), 2);
    // B, G, R on both sides; the caller's row is left as it was
    const Bytes bgr = SwapTriples(rgb);
    Bytes bgrCopy = bgr;
    ASSERT_TRUE(src.Transform(&dst, iccBGR, iccBGR, 0, 0, bgrCopy.data(), out.data(), n));
    EXPECT_EQ(bgrCopy, bgr);
    EXPECT_LE(MaxDiff(out, SwapTriples(ref)), 2);
    // 16-bit samples, native and big-endian, into 16-bit output
    Bytes w16(size_t(n) * 6), w16be(size_t(n) * 6), o16(size_t(n) * 6), o16be(size_t(n) * 6);
    for (size_t i = 0; i < rgb.size(); ++i) {
      const uint16_t v = uint16_t(rgb[i] * 257);
      std::memcpy(&w16[2 * i], &v, 2);
      w16be[2 * i] = uint8_t(v >> 8);
      w16be[2 * i + 1] = uint8_t(v);
    }
    ASSERT_TRUE(src.Transform(&dst, iccRGB48, iccRGB48, 0, 0, w16.data(), o16.data(), n));
    ASSERT_TRUE(src.Transform(&dst, iccRGB48BE, iccRGB48BE, 0, 0, w16be.data(), o16be.data(), n));
    Bytes hi(rgb.size()), hiBE(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
      uint16_t v;
      std::memcpy(&v, &o16[2 * i], 2);
      hi[i] = uint8_t((v + 128) / 257);
      hiBE[i] = uint8_t((((o16be[2 * i] << 8) | o16be[2 * i + 1]) + 128) / 257);
    }
    EXPECT_LE(MaxDiff(hi, ref), 2);
    EXPECT_EQ(hiBE, hi);
  }
}

TEST(IEICC, CMYKThroughBuiltInProfileMatchesReferenceEngine) {
  ASSERT_TRUE(IELoadCMYKProfile());
  // the platform's road: the grid is measured against it below
  IECMYKProfile->Road = IESRGBProfile->Road = icrExact;
  EXPECT_EQ(IECMYKProfile->Description, "FOGRA39L CMYK Coated Press");
  const std::string cmykPath = BuiltInCMYKPath(), srgbPath = SystemSRGBPath();
  const int n = 4096;
  const Bytes cmyk = Random(size_t(n) * 4, 2);  // plain: 255 = full ink
  const Bytes ref = Reference(cmykPath, srgbPath, "CMYK", "RGB", cmyk, n);
  // code 3 (plain) and code 2 (inverted), through the row converter and the single-colour routine
  Bytes plain = cmyk, inverted(cmyk.size()), bgr(size_t(n) * 3), bgr2(size_t(n) * 3);
  for (size_t i = 0; i < cmyk.size(); ++i) inverted[i] = uint8_t(255 - cmyk[i]);
  IEConvertPixelRow(plain.data(), iccCMYK, bgr.data(), n, iccBGR);
  EXPECT_EQ(plain, cmyk) << "the source row is left alone";
  EXPECT_LE(MaxDiff(SwapTriples(bgr), ref), 2);
  IEConvertPixelRow(inverted.data(), iccCMYKInv, bgr2.data(), n, iccBGR);
  EXPECT_EQ(bgr2, bgr);
  for (int x = 0; x < 64; ++x) {
    uint32_t packed;
    std::memcpy(&packed, &inverted[4 * size_t(x)], 4);
    TIERGB c;
    IECMYKToRGB(packed, c);
    EXPECT_LE(std::abs(c.r - ref[3 * x]) + std::abs(c.g - ref[3 * x + 1]) + std::abs(c.b - ref[3 * x + 2]), 4);
  }
  // and back: sRGB to CMYK, both ways of asking
  const Bytes rgb = Random(size_t(n) * 3, 3);
  const Bytes refCMYK = Reference(srgbPath, cmykPath, "RGB", "CMYK", rgb, n);
  Bytes row = SwapTriples(rgb), out(size_t(n) * 4);
  IEConvertPixelRow(row.data(), iccBGR, out.data(), n, iccCMYKInv);
  for (auto& v : out) v = uint8_t(255 - v);
  EXPECT_LE(MaxDiff(out, refCMYK), 2);
  for (int x = 0; x < 64; ++x) {
    const uint32_t v = IERGBToCMYK((uint32_t(rgb[3 * x]) << 16) | (uint32_t(rgb[3 * x + 1]) << 8) | rgb[3 * x + 2]);
    for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(int(255 - ((v >> (8 * k)) & 255)) - int(refCMYK[4 * x + k])), 2);
  }
  // 16-bit RGB out of CMYK
  TIEICC cmykCopy;
  cmykCopy.Assign(IECMYKProfile);
  Bytes o16(size_t(n) * 6), hi(size_t(n) * 3);
  ASSERT_TRUE(cmykCopy.Transform(IESRGBProfile, iccCMYK, iccRGB48, 0, 0, cmyk.data(), o16.data(), n));
  for (size_t i = 0; i < hi.size(); ++i) {
    uint16_t v;
    std::memcpy(&v, &o16[2 * i], 2);
    hi[i] = uint8_t((v + 128) / 257);
  }
  EXPECT_LE(MaxDiff(hi, ref), 2);
  IECMYKProfile->Road = IESRGBProfile->Road = icrGridWhenPaid;
}

// Without memory for the grid, a transform keeps to the platform's road; no allocation that fails
// lets an exception out.
TEST(IEICC, NoMemoryForTheGridKeepsThePlatformsRoad) {
  ASSERT_TRUE(IELoadCMYKProfile());
  const int n = 2000;
  const Bytes cmyk = Random(size_t(n) * 4, 23), rgb = Random(size_t(n) * 3, 24);
  // a grid that serves (it passes its check): sRGB to Adobe RGB
  const Bytes adobeBytes = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc");
  TIEICC adobe, exactRGB;
  ASSERT_TRUE(adobe.LoadFromBuffer(adobeBytes.data(), int64_t(adobeBytes.size())));
  ASSERT_TRUE(exactRGB.LoadSRGB());
  exactRGB.Road = icrExact;
  Bytes refRGB(size_t(n) * 3);
  ASSERT_TRUE(exactRGB.Transform(&adobe, iccRGB, iccRGB, 0, 0, rgb.data(), refRGB.data(), n));
  int onThePlatform = 0, failures = 0;
  for (long k = 0; k < 1000; ++k) {
    IEFreeColorGrids();  // each call samples its own grid
    TIEICC icc;
    ASSERT_TRUE(icc.LoadSRGB());
    icc.Road = icrGrid;
    Bytes out(refRGB.size()), again(refRGB.size());
    bool ok = false;
    tq::FailAllocationAfter(k);
    try {
      ok = icc.Transform(&adobe, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n);
    } catch (const std::exception&) {
      ADD_FAILURE() << "allocation " << k << ": thrown";
    }
    tq::DisarmAllocationFailure();
    if (!tq::AllocationFailed()) {
      EXPECT_TRUE(ok);
      EXPECT_NE(out, refRGB) << "through the grid";
      break;
    }
    ++failures;
    if (!ok) continue;
    if (out == refRGB) {
      ++onThePlatform;
      // the same transform stays there
      ASSERT_TRUE(icc.Transform(&adobe, iccRGB, iccRGB, 0, 0, rgb.data(), again.data(), n));
      EXPECT_EQ(again, refRGB);
    }
  }
  EXPECT_GE(failures, 3);
  EXPECT_GE(onThePlatform, 3);
  // Without memory for the call's own colour records the conversion is refused aloud (a codec's load
  // then stops), never with a false that sends the caller to other colours; the next call converts.
  TIEICC exact;
  exact.Assign(IECMYKProfile);
  exact.Road = icrExact;
  Bytes ref(size_t(n) * 3);
  ASSERT_TRUE(exact.Transform(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), ref.data(), n));
  int raised = 0;
  for (long k = 0; k < 100; ++k) {
    TIEICC icc;
    icc.Assign(IECMYKProfile);
    icc.Road = icrExact;
    Bytes out(ref.size()), again(ref.size());
    bool noMemory = false;
    tq::FailAllocationAfter(k);
    try {
      icc.Transform(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), out.data(), n);
    } catch (const std::bad_alloc&) {
      noMemory = true;
    }
    tq::DisarmAllocationFailure();
    if (!tq::AllocationFailed()) break;
    EXPECT_TRUE(noMemory) << "allocation " << k;
    raised += noMemory;
    ASSERT_TRUE(icc.Transform(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), again.data(), n));
    EXPECT_EQ(again, ref);
  }
  EXPECT_GE(raised, 1);
}

namespace {
// The colour of `packed` through the built-in profiles and through the formulas; false when they
// are not told apart.
bool BothRoads(uint32_t packed, TIERGB& want, TIERGB& formula) {
  if (!IELoadCMYKProfile()) return false;
  IECMYKToRGB(packed, want);
  IECMSEnabled = false;
  IECMYKToRGB(packed, formula);
  IECMSEnabled = true;
  return std::memcmp(&want, &formula, sizeof want) != 0;
}
}  // namespace

// The built-in profiles first loaded while memory runs short: the colour of that call comes from the
// formulas, nothing raises, and a later call has the profiles.
TEST(IEICC, FirstProfileLoadUnderMemoryShortage) {
  const uint32_t packed = 0x30A05010;
  TIERGB want, formula;
  ASSERT_TRUE(BothRoads(packed, want, formula)) << "the two roads must be told apart";
  int failures = 0;
  for (long k = 0; k < 5000; ++k) {
    IEFreeCMYKProfile();
    TIERGB c;
    tq::FailAllocationAfter(k);
    try {
      IECMYKToRGB(packed, c);
    } catch (...) {
      ADD_FAILURE() << "allocation " << k << ": thrown";
    }
    tq::DisarmAllocationFailure();
    if (!tq::AllocationFailed()) break;
    ++failures;
    TIERGB again;
    IECMYKToRGB(packed, again);
    ASSERT_EQ(std::memcmp(&again, &want, sizeof want), 0) << "allocation " << k << ": the profiles again";
  }
  EXPECT_GE(failures, 2);
}

namespace {
using LoadLibraryAFn = HMODULE(WINAPI*)(LPCSTR);
LoadLibraryAFn gRealLoadLibraryA;
HMODULE WINAPI RefuseColourModule(LPCSTR name) {
  if (name && _stricmp(name, "mscms.dll") == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return gRealLoadLibraryA(name);
}
}  // namespace

// The platform's colour module refused once (a failure of the moment) does not keep the built-in
// profiles away for good: an explicit open tries again at once, the conversions a little later.
TEST(IEICC, AFailedProfileOpenIsTriedAgain) {
  const uint32_t packed = 0x30A05010;
  TIERGB want, formula, c;
  ASSERT_TRUE(BothRoads(packed, want, formula)) << "the two roads must be told apart";
  gRealLoadLibraryA = reinterpret_cast<LoadLibraryAFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
  ASSERT_NE(gRealLoadLibraryA, nullptr);
  // the module must be loaded afresh for the refusal to matter
  auto unloadModule = [] {
    IEFreeCMYKProfile();
    if (IEMSCMSInUse()) return false;
    if (IEMSCMSHandle) FreeLibrary(static_cast<HMODULE>(IEMSCMSHandle));
    IEMSCMSHandle = nullptr;
    return true;
  };
  auto failOnce = [&] {
    tq::TImportHook hook("LoadLibraryA", reinterpret_cast<void*>(RefuseColourModule));
    if (!hook.Active()) return false;
    EXPECT_FALSE(IELoadCMYKProfile());
    IECMYKToRGB(packed, c);
    EXPECT_EQ(std::memcmp(&c, &formula, sizeof c), 0) << "the formulas while the module is refused";
    return true;
  };
  if (!unloadModule()) GTEST_SKIP() << "a profile of another test holds the colour module";
  ASSERT_TRUE(failOnce());
  EXPECT_TRUE(IELoadCMYKProfile());
  IECMYKToRGB(packed, c);
  EXPECT_EQ(std::memcmp(&c, &want, sizeof c), 0);

  ASSERT_TRUE(unloadModule());
  ASSERT_TRUE(failOnce());
  bool again = false;
  for (DWORD start = GetTickCount(); !again && GetTickCount() - start < 5000; Sleep(20)) {
    IECMYKToRGB(packed, c);
    again = std::memcmp(&c, &want, sizeof c) == 0;
  }
  EXPECT_TRUE(again) << "a conversion opens the profiles again";
}

// Loading profiles while an allocation is refused holds nothing afterwards, whichever allocation it
// is: the built-in pair (its profile inflated, opened and its transforms prepared), and a profile
// taken from a buffer.
TEST(IEICC, AProfileLoadThatRunsOutOfMemoryHoldsNothing) {
  ASSERT_TRUE(IELoadCMYKProfile());  // first calls fill caches that stay
  const Bytes press = HostFile("/usr/share/color/icc/ghostscript/default_cmyk.icc");
  struct Case {
    const char* name;
    std::function<void()> load;
  };
  const Case cases[] = {
      {"built-in profiles", [] { IELoadCMYKProfile(); }},
      {"a profile from a buffer",
       [&press] {
         TIEICC icc;
         if (icc.LoadFromBuffer(press.data(), int64_t(press.size()))) {
           uint8_t in[4] = {10, 20, 30, 40}, out[3];
           icc.Transform(IESRGBProfile, iccCMYK, iccRGB, 0, 0, in, out, 1);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long points;
    {
      IEFreeCMYKProfile();
      if (std::string(c.name) != "built-in profiles") {
        ASSERT_TRUE(IELoadCMYKProfile());
      }
      tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
      ASSERT_TRUE(count.Armed());
      c.load();
      points = count.Points();
    }
    if (std::string(c.name) == "built-in profiles") IEFreeCMYKProfile();
    int refusals = 0;
    const tq::TFaultLoop loop(c.name, points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      IEFreeCMYKProfile();
      if (std::string(c.name) != "built-in profiles") {
        ASSERT_TRUE(IELoadCMYKProfile());
      }
      const tq::THeldLevels before = tq::HeldLevels();
      bool fired;
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        ASSERT_TRUE(fault.Armed());
        try {
          c.load();
        } catch (const std::bad_alloc&) {
        }
        fired = fault.Fired();
      }
      if (std::string(c.name) == "built-in profiles") IEFreeCMYKProfile();
      EXPECT_EQ(tq::HeldLevels(), before);
      if (!fired || HasFailure()) break;
      ++refusals;
    }
    EXPECT_GT(refusals, 2);
  }
  ASSERT_TRUE(IELoadCMYKProfile());
}

TEST(IEICC, BandedConversionEqualsRowByRow) {
  ASSERT_TRUE(IELoadCMYKProfile());
  // Noise, so that every band boundary shows; padded rows, so that a wrong stride or a band writing
  // past its rows shows in the padding. Four cores are claimed whatever this machine has.
  const int w = 1024, h = 300, srcStride = w * 4 + 8, dstStride = w * 3 + 5;
  const Bytes cmyk = Random(size_t(srcStride) * h, 5);
  const int savedCores = IEProcessorCountCache;
  IEProcessorCountCache = 4;
  EXPECT_EQ(IEBandCount(h, 4), 4);
  // the picture's own size keeps it on the platform's road; as part of a larger one it takes the grid
  for (const bool onGrid : {false, true}) {
    SCOPED_TRACE(onGrid ? "through the grid" : "on the platform's road");
    const TIEICCPicture picture(onGrid ? int64_t(1) << 20 : int64_t(w) * h);
    Bytes rowByRow(size_t(dstStride) * h, 0xA5), banded(rowByRow), bottomUp(rowByRow);
    for (int y = 0; y < h; ++y)
      IECMYKRowToRGB(&cmyk[size_t(y) * srcStride], reinterpret_cast<TIERGB*>(&rowByRow[size_t(y) * dstStride]), w);
    IECMYKRowsToRGB(cmyk.data(), srcStride, reinterpret_cast<TIERGB*>(banded.data()), dstStride, w, h);
    EXPECT_TRUE(banded == rowByRow);
    // rows stored bottom-up, as bitmaps keep them: negative strides
    IECMYKRowsToRGB(&cmyk[size_t(h - 1) * srcStride], -srcStride,
                    reinterpret_cast<TIERGB*>(&bottomUp[size_t(h - 1) * dstStride]), -dstStride, w, h);
    EXPECT_TRUE(bottomUp == rowByRow);
    // a whole bitmap converted through a profile of its own, against the same rows one by one
    TIEICC cmykCopy;
    cmykCopy.Assign(IECMYKProfile);
    cmykCopy.Road = onGrid ? icrGrid : icrExact;
    TIEBitmap bmp(w, h, ieCMYK);
    for (int y = 0; y < h; ++y) std::memcpy(bmp.GetRowAddress(y), &cmyk[size_t(y) * srcStride], size_t(w) * 4);
    EXPECT_TRUE(cmykCopy.ConvertBitmap(&bmp, ie24RGB, IESRGBProfile));
    ASSERT_EQ(bmp.GetPixelFormat(), ie24RGB);
    int differing = 0;
    for (int y = 0; y < h; ++y)
      differing += std::memcmp(bmp.GetRowAddress(y), &rowByRow[size_t(y) * dstStride], size_t(w) * 3) != 0;
    EXPECT_EQ(differing, 0);
  }
  IEProcessorCountCache = savedCores;
}

TEST(IEICC, FormulasWithoutColourManagement) {
  IECMSEnabled = false;
  EXPECT_EQ(IERGBToCMYK(0), 0x01000000u);
  EXPECT_EQ(IERGBToCMYK(0xFF8000), 0xFF0080FFu);
  TIERGB c;
  IECMYKToRGB(0xFFFFFFFF, c);
  EXPECT_TRUE(c.r == 255 && c.g == 255 && c.b == 255);
  IECMYKToRGB(0xFF000000, c);
  EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 0);
  IECMYKToRGB(0x80FF4020, c);  // C 0x20, M 0x40, Y 0xFF, K 0x80
  EXPECT_TRUE(c.r == 0x20 * 0x80 / 255 && c.g == 0x40 * 0x80 / 255 && c.b == 0x80);
  // plain CMYK rows: inverted on a copy, never in the caller's row
  uint8_t plain[8] = {0, 0, 0, 0, 0, 0, 0, 255}, rgb[6];
  IEConvertPixelRow(plain, iccCMYK, rgb, 2, iccBGR);
  EXPECT_EQ(plain[7], 255);
  EXPECT_TRUE(rgb[0] == 255 && rgb[1] == 255 && rgb[2] == 255 && rgb[3] == 0 && rgb[4] == 0 && rgb[5] == 0);
  // several rows by the formulas: each row from its own place, the padding between left alone
  const uint8_t rows[2][8] = {{255, 255, 255, 255, 9, 9, 9, 9}, {0x20, 0x40, 0xFF, 0x80, 9, 9, 9, 9}};
  uint8_t out[2][4] = {{7, 7, 7, 7}, {7, 7, 7, 7}};
  IECMYKRowsToRGB(rows[0], 8, reinterpret_cast<TIERGB*>(out[0]), 4, 1, 2);
  EXPECT_TRUE(out[0][0] == 255 && out[0][1] == 255 && out[0][2] == 255 && out[0][3] == 7);
  EXPECT_TRUE(out[1][0] == 0x80 && out[1][1] == 0x40 * 0x80 / 255 && out[1][2] == 0x20 * 0x80 / 255 && out[1][3] == 7);
  // grey by the weights, Lab, 16-bit and big-endian 16-bit, BGR to inverted CMYK in the same row
  uint8_t red[3] = {0, 0, 255}, grey = 0;
  IEConvertPixelRow(red, iccBGR, &grey, 1, iccGray);
  EXPECT_EQ(grey, 53);
  const uint8_t w16[6] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
  IEConvertPixelRow(w16, iccRGB48, rgb, 1, iccBGR);
  EXPECT_TRUE(rgb[2] == 0x12 && rgb[1] == 0x56 && rgb[0] == 0x9A);
  IEConvertPixelRow(w16, iccRGB48BE, rgb, 1, iccBGR);
  EXPECT_TRUE(rgb[2] == 0x34 && rgb[1] == 0x78 && rgb[0] == 0xBC);
  uint8_t same[8] = {0, 128, 255, 10, 20, 30, 0, 0};
  IEConvertPixelRow(same, iccBGR, same, 2, iccCMYKInv);
  uint32_t v0, v1;
  std::memcpy(&v0, same, 4);
  std::memcpy(&v1, same + 4, 4);
  EXPECT_EQ(v0, IERGBToCMYK(0xFF8000));
  EXPECT_EQ(v1, IERGBToCMYK(0x1E140A));
  IECMSEnabled = true;
}

TEST(IEICC, TagTextsBitmapsAndStreams) {
  // a tag table is read within the profile only; 1,001 entries are not read at all
  Bytes p(400, 0);
  auto be32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i)); };
  be32(128, 2);
  std::memcpy(&p[132], "cprt", 4); be32(136, 200); be32(140, 20);
  std::memcpy(&p[208], "(c) Us", 6);
  std::memcpy(&p[144], "desc", 4); be32(148, 300); be32(152, 100);
  std::memset(&p[312], 'x', 88);  // no NUL before the end of the tag and of the data
  TIEICC icc;
  icc.LoadFromBuffer(p.data(), int64_t(p.size()));
  EXPECT_EQ(icc.Copyright, "(c) Us");
  EXPECT_EQ(icc.Description, std::string(88, 'x'));
  be32(152, 0xFFFFFFF0u);  // offset + size wraps in 32 bits
  icc.LoadFromBuffer(p.data(), int64_t(p.size()));
  EXPECT_EQ(icc.Copyright, "(c) Us");
  EXPECT_EQ(icc.Description, "");
  be32(128, 1001);
  icc.LoadFromBuffer(p.data(), int64_t(p.size()));
  EXPECT_EQ(icc.Copyright, "");
  icc.LoadFromBuffer(p.data(), 128);
  EXPECT_EQ(icc.Copyright, "");

  TIEMemoryStream ms;
  icc.SaveToStream(&ms, false);
  EXPECT_EQ(ms.GetSize(), 4 + 128);

  // bitmaps: unsupported formats are refused and left alone; others convert in place
  TIEICC srgb;
  const Bytes prof = HostFile(kFreeSRGB);
  ASSERT_TRUE(srgb.LoadFromBuffer(prof.data(), int64_t(prof.size())));
  TIEBitmap mono(8, 2, ie1g);
  EXPECT_FALSE(srgb.ConvertBitmap(&mono, ie24RGB, IESRGBProfile));
  EXPECT_EQ(mono.GetPixelFormat(), ie1g);
  TIEBitmap bmp(5, 3, ie24RGB);
  bmp.Fill(0xFFFFFF);
  ASSERT_TRUE(IELoadCMYKProfile());
  EXPECT_TRUE(srgb.ConvertBitmap(&bmp, ieCMYK, IECMYKProfile));
  EXPECT_TRUE(srgb.Applied);
  EXPECT_EQ(bmp.GetPixelFormat(), ieCMYK);
  EXPECT_EQ(bmp.GetImageWidth(), 5);
  const uint8_t* px = bmp.GetRowAddress(2);
  for (int k = 0; k < 4; ++k) EXPECT_GE(px[k], 250) << "white needs (almost) no ink";
  TIEBitmap grey(4, 1, ie24RGB);
  grey.Fill(0);
  EXPECT_TRUE(srgb.ConvertBitmap(&grey, ie8g, &srgb));
  EXPECT_EQ(grey.GetPixelFormat(), ie8g);
  // a bitmap whose storage was freed has nothing to convert into
  grey.FreeStorage(true);
  EXPECT_FALSE(srgb.ConvertBitmap(&grey, ie24RGB, &srgb));
  EXPECT_TRUE(grey.IsEmpty());
}

TEST(IEICC, MutatedProfilesNeverCrash) {
  ASSERT_TRUE(IELoadCMYKProfile());
  const Bytes base = HostFile(kFreeSRGB);
  std::mt19937 rng(7);
  const Bytes rgb = Random(64 * 3, 4);
  Bytes out(64 * 4);
  for (int round = 0; round < 300; ++round) {
    Bytes m = base;
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (round % 3 == 0 ? 200 : m.size());
      m[at] = uint8_t(rng());
    }
    if (round % 5 == 0) m.resize(rng() % m.size());
    TIEICC icc;
    icc.LoadFromBuffer(m.data(), int64_t(m.size()));
    icc.Transform(IECMYKProfile, iccBGR, iccCMYKInv, 0, 0, rgb.data(), out.data(), 64);
  }
}

// The grid against the platform's own per-pixel road, over random colours of each kind of transform:
// never more than two levels off, and at most one colour in a thousand more than one. Grids that miss
// that when they are sampled (the built-in CMYK profile's both ways, whose deep cyans the platform
// clips) leave the transform on the platform's road. One channel is exact: every 8-bit value is a
// point.
TEST(IEICC, GridStaysCloseToThePlatformsOwnResult) {
  ASSERT_TRUE(IELoadCMYKProfile());
  const Bytes srgb = HostFile(kFreeSRGB), adobe = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc"),
              prophoto = HostFile("/usr/share/color/icc/colord/ProPhotoRGB.icc"),
              grey = HostFile("/usr/share/color/icc/Gray.icc"), greyL = HostFile("/usr/share/color/icc/Gray-CIE_L.icc");
  const Bytes& cmyk = IECMYKProfile->Raw();
  struct Case {
    const char* name;
    const Bytes* from;
    const Bytes* to;  // null: the system sRGB profile
    int in, out, worst;
    double overOne;   // share of colours more than one level off, at most
  };
  const Case cases[] = {
      {"CMYK to sRGB", &cmyk, nullptr, iccCMYK, iccRGB, 2, 0.001},
      {"inverted CMYK to BGR", &cmyk, nullptr, iccCMYKInv, iccBGR, 2, 0.001},
      {"sRGB to CMYK", &srgb, &cmyk, iccRGB, iccCMYK, 2, 0.001},
      {"sRGB to Adobe RGB", &srgb, &adobe, iccRGB, iccRGB, 1, 0},
      {"sRGB to ProPhoto", &srgb, &prophoto, iccBGR, iccBGR, 1, 0},
      {"grey to sRGB", &grey, nullptr, iccGray, iccRGB, 0, 0},
      // into grey profiles of two curves (the points are interpolated as light through the sRGB curve)
      {"sRGB to grey", &srgb, &grey, iccRGB, iccGray, 1, 0},
      {"CMYK to grey", &cmyk, &grey, iccCMYK, iccGray, 2, 0.001},
      {"sRGB to L* grey", &srgb, &greyL, iccRGB, iccGray, 1, 0},
      {"CMYK to L* grey", &cmyk, &greyL, iccCMYK, iccGray, 2, 0.001},
  };
  const int n = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int inBytes = c.in == iccGray ? 1 : c.in == iccCMYK || c.in == iccCMYKInv ? 4 : 3;
    const int outBytes = c.out == iccCMYK ? 4 : c.out == iccGray ? 1 : 3;
    const Bytes in = Random(size_t(n) * inBytes, 9);
    TIEICC exactFrom, gridFrom, to;
    ASSERT_TRUE(exactFrom.LoadFromBuffer(c.from->data(), int64_t(c.from->size())));
    gridFrom.Assign(&exactFrom);
    TIEICC* dest = IESRGBProfile;
    if (c.to) {
      ASSERT_TRUE(to.LoadFromBuffer(c.to->data(), int64_t(c.to->size())));
      dest = &to;
    }
    exactFrom.Road = icrExact;
    gridFrom.Road = icrGrid;
    Bytes exact(size_t(n) * outBytes), grid(exact.size());
    ASSERT_TRUE(exactFrom.Transform(dest, c.in, c.out, 0, 0, in.data(), exact.data(), n));
    ASSERT_TRUE(gridFrom.Transform(dest, c.in, c.out, 0, 0, in.data(), grid.data(), n));
    int worst = 0, overOne = 0;
    for (int i = 0; i < n; ++i) {
      int d = 0;
      for (int k = 0; k < outBytes; ++k) d = std::max(d, std::abs(int(exact[size_t(i) * outBytes + k]) - int(grid[size_t(i) * outBytes + k])));
      worst = std::max(worst, d);
      overOne += d > 1;
    }
    std::printf("%-22s worst %2d levels, %.3f %% over one level\n", c.name, worst, 100.0 * overOne / n);
    EXPECT_LE(worst, c.worst);
    EXPECT_LE(overOne, int(c.overOne * n));
  }
}

// A transform goes through the platform until it has converted as many pixels as its grid holds, then
// through the grid; the same calls give the same bytes, and a transform made anew starts over.
TEST(IEICC, GridOnceItHasPaidForItself) {
  ASSERT_TRUE(IELoadCMYKProfile());
  const int small = 1000, large = 120000;  // the sRGB to Adobe RGB grid holds 49^3 = 117,649 points
  const Bytes rgb = Random(size_t(large) * 3, 12), adobeBytes = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc");
  TIEICC adobe;
  ASSERT_TRUE(adobe.LoadFromBuffer(adobeBytes.data(), int64_t(adobeBytes.size())));
  auto run = [&](TIEICC& icc, int n, Bytes& out) {
    out.assign(size_t(n) * 3, 0);
    return icc.Transform(&adobe, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n);
  };
  TIEICC paid, exact;
  paid.Assign(IESRGBProfile);
  ASSERT_TRUE(paid.LoadSRGB());
  ASSERT_TRUE(exact.LoadSRGB());
  exact.Road = icrExact;
  Bytes a, b, ref;
  ASSERT_TRUE(run(exact, small, ref));
  ASSERT_TRUE(run(paid, small, a));
  EXPECT_EQ(a, ref) << "the first pixels through the platform";
  ASSERT_TRUE(run(paid, large, b));  // over the grid's size: sampled now
  ASSERT_TRUE(run(paid, small, a));
  EXPECT_NE(a, ref) << "through the grid";
  Bytes again;
  TIEICC other;
  ASSERT_TRUE(other.LoadSRGB());
  other.Road = icrGrid;
  ASSERT_TRUE(run(other, small, again));
  EXPECT_EQ(again, a);
  paid.FreeTransform();
  ASSERT_TRUE(run(paid, small, a));
  EXPECT_EQ(a, ref) << "a new transform starts on the platform";
  // a job that names its size takes one road for all its pixels
  paid.FreeTransform();
  paid.BeginJob(large);
  ASSERT_TRUE(run(paid, small, a));
  EXPECT_EQ(a, again) << "a job the grid pays for takes it from its first pixel";
  paid.BeginJob(small);
  ASSERT_TRUE(run(paid, small, a));
  EXPECT_EQ(a, ref) << "a job too small for the grid keeps off it, though it is sampled";
  paid.EndJob();
}

namespace {
// CMYK files written by PIL (and tiffcp, ImageMagick) with the built-in profile embedded: `pattern` is a Python
// expression of x, y and a seeded `r` giving a pixel's (c, m, y, k), 255 = full ink.
void WriteCMYKFiles(int w, int h, const std::string& pattern, const std::string& stem) {
  const std::string profile = BuiltInCMYKPath();
  const std::string py = "from PIL import Image\nimport random\nr = random.Random(7)\nw, h = " + std::to_string(w) +
                         ", " + std::to_string(h) +
                         "\ncols = [tuple(r.randrange(256) for _ in range(4)) for x in range(w)]\n"
                         "im = Image.new('CMYK', (w, h))\nim.putdata([" + pattern +
                         " for y in range(h) for x in range(w)])\nicc = open('" + profile +
                         "', 'rb').read()\nim.save('" + stem + ".jpg', quality=92, icc_profile=icc)\nim.save('" +
                         stem + ".tif', icc_profile=icc)\n";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(stem + ".py"), py.data(), py.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 " + stem + ".py && tiffcp -r 16 " + stem + ".tif " + stem +
                            "_strips.tif && tiffcp -c lzw -t -w 64 -l 64 " + stem + ".tif " + stem + "_tiles.tif && convert " +
                            stem + ".tif " + stem + ".psd",
                        &out),
            0)
      << out;
}

struct TLoaded {
  TIEBitmap bitmap;
  bool aborted = true;
  bool applied = false;
};

void Load(const std::string& name, bool native, TLoaded& l) {
  TImageryIO io(&l.bitmap);
  io.Params.IsNativePixelFormat = native;
  const std::string f = tq::WorkFile(name);
  io.LoadByContent(std::wstring(f.begin(), f.end()));
  l.aborted = io.Aborting;
  l.applied = io.Params.InputICCProfile.Applied;
}

// The pixels of row y, without the row's padding.
Bytes RowBytes(TIEBitmap& b, int y) {
  const uint8_t* r = b.GetRowAddress(y);
  return Bytes(r, r + size_t(b.GetImageWidth()) * (b.GetPixelFormat() == ieCMYK ? 4 : 3));
}

// The library started for a test's loads (their formats), and shut down after.
struct TLibrary {
  TLibrary() { IELibraryStaticInit(); }
  ~TLibrary() { IELibraryStaticFini(); }
};

// An application's row converter that does what the library's does: the codecs call it row by row.
void RowByRowHook(const void* src, int srcCode, void* dst, TIOParamsVals* params, int n, int dstCode) {
  IEConvertPixelRow(src, srcCode, dst, params, n, dstCode);
}
}  // namespace

// Through the built-in profiles, a single colour or a picture smaller than the grid takes the
// platform's own road; a picture the grid pays for takes the grid from its first pixel, however its
// rows are converted: at once in memory, a row per call from a temporary file, a pixel per call into
// grey or through a pixel decoder.
TEST(IEICC, BuiltInProfilesTakeOneRoadPerColourOrPicture) {
  const TLibrary library;  // the pixel buffer's CMYK services
  ASSERT_TRUE(IELoadCMYKProfile());
  TIEICC exact, grid;
  exact.Assign(IECMYKProfile);
  grid.Assign(IECMYKProfile);
  exact.Road = icrExact;
  grid.Road = icrGrid;
  {
    SCOPED_TRACE("single colours");
    const int n = 4096;
    const Bytes inv = Random(size_t(n) * 4, 21), bgr = Random(size_t(n) * 3, 22);
    TIEICC srgbExact;
    ASSERT_TRUE(srgbExact.LoadSRGB());
    srgbExact.Road = icrExact;
    Bytes bgrRef(size_t(n) * 3), cmykRef(size_t(n) * 4);
    ASSERT_TRUE(exact.Transform(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, inv.data(), bgrRef.data(), n));
    ASSERT_TRUE(srgbExact.Transform(IECMYKProfile, iccBGR, iccCMYKInv, 0, 0, bgr.data(), cmykRef.data(), n));
    int differing = 0;
    for (size_t i = 0; i < size_t(n); ++i) {
      uint32_t packed;
      std::memcpy(&packed, &inv[4 * i], 4);
      TIERGB c;
      IECMYKToRGB(packed, c);
      differing += c.b != bgrRef[3 * i] || c.g != bgrRef[3 * i + 1] || c.r != bgrRef[3 * i + 2];
      const uint32_t v = IERGBToCMYK((uint32_t(bgr[3 * i + 2]) << 16) | (uint32_t(bgr[3 * i + 1]) << 8) | bgr[3 * i]);
      differing += std::memcmp(&v, &cmykRef[4 * i], 4) != 0;
    }
    EXPECT_EQ(differing, 0);
  }
  struct Picture {
    int w, h;
    TIEICC* road;  // the transform whose bytes the picture takes
  };
  // 25^4 = 390,625 grid records
  const Picture pictures[] = {{300, 200, &exact}, {700, 600, &grid}};
  for (const Picture& p : pictures) {
    const Bytes inv = Random(size_t(p.w) * p.h * 4, 24);
    Bytes want(size_t(p.w) * p.h * 3);
    ASSERT_TRUE(p.road->TransformRows(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, inv.data(), p.w * 4, want.data(),
                                      p.w * 3, p.w, p.h));
    TIEBitmap wantGrey(p.w, p.h, ie24RGB);
    for (int y = 0; y < p.h; ++y) std::memcpy(wantGrey.GetRowAddress(y), &want[size_t(y) * p.w * 3], size_t(p.w) * 3);
    wantGrey.ConvertPixelFormat(ie8g);
    for (const bool inFile : {false, true})
      for (const TIEPixelFormat target : {ie24RGB, ie8g}) {
        SCOPED_TRACE(std::to_string(p.w) + "x" + std::to_string(p.h) + (inFile ? " in a file" : " in memory") +
                     (target == ie8g ? " into grey" : ""));
        TIEBitmap b;
        if (inFile) {
          b.SetMemoryThreshold(0);
          b.SetLocation(ieTempFile);
        }
        ASSERT_TRUE(b.Allocate(p.w, p.h, ieCMYK));
        ASSERT_EQ(b.GetLocation(), inFile ? ieTempFile : ieMemory);
        for (int y = 0; y < p.h; ++y) std::memcpy(b.GetRowAddress(y), &inv[size_t(y) * p.w * 4], size_t(p.w) * 4);
        if (target == ie24RGB) {  // a pixel at a time, as rendering and the colour passes read them
          const TIEPixelDecoder decode(&b);
          int differing = 0;
          for (int y = 0; y < p.h; ++y) {
            // the row taken once: in a temporary file each row access maps a view of its own
            const uint8_t* row = b.GetRowAddress(y);
            for (int x = 0; x < p.w; ++x) {
              const TIERGB c = decode(row, x);
              differing += std::memcmp(&c, &want[(size_t(y) * p.w + x) * 3], 3) != 0;
            }
          }
          EXPECT_EQ(differing, 0) << "decoded pixel by pixel";
        }
        b.ConvertPixelFormat(target);
        ASSERT_EQ(b.GetPixelFormat(), target);
        const int bytes = target == ie8g ? 1 : 3;
        int differing = 0;
        for (int y = 0; y < p.h; ++y)
          differing += std::memcmp(b.GetRowAddress(y),
                                   target == ie8g ? wantGrey.GetRowAddress(y) : &want[size_t(y) * p.w * 3],
                                   size_t(p.w) * bytes) != 0;
        EXPECT_EQ(differing, 0);
      }
  }
}

// The built-in profiles are shared: threads converting through them at once (an asynchronous load
// beside a repaint) get each the bytes they get alone, from the first use that loads the profiles on.
TEST(IEICC, ThreadsShareTheBuiltInProfiles) {
  const int n = 3000, w = 700, h = 600;  // 700 x 600 is more than the CMYK grid holds
  const Bytes colours = Random(size_t(n) * 4, 31), picture = Random(size_t(w) * h * 4, 32);
  // single colours both ways; rows of every length up to a few hundred pixels (each a picture of its
  // own); a picture the grid pays for
  struct Results {
    Bytes rgb, cmyk, rows, whole;
  };
  auto colourWork = [&](Results& r) {
    r.rgb.resize(size_t(n) * 3);
    r.cmyk.resize(size_t(n) * 4);
    for (size_t i = 0; i < size_t(n); ++i) {
      uint32_t packed;
      std::memcpy(&packed, &colours[4 * i], 4);
      IECMYKToRGB(packed, *reinterpret_cast<TIERGB*>(&r.rgb[3 * i]));
      const uint32_t v = IERGBToCMYK(packed & 0xFFFFFF);
      std::memcpy(&r.cmyk[4 * i], &v, 4);
    }
  };
  auto pictureWork = [&](Results& r) {
    r.rows.resize(size_t(w) * 3 * 40);
    for (int y = 0; y < 40; ++y)
      IECMYKRowToRGB(&picture[size_t(y) * w * 4], reinterpret_cast<TIERGB*>(&r.rows[size_t(y) * w * 3]), 1 + y * 17);
    r.whole.resize(size_t(w) * h * 3);
    IECMYKRowsToRGB(picture.data(), w * 4, reinterpret_cast<TIERGB*>(r.whole.data()), w * 3, w, h);
  };
  Results alone;
  IEFreeCMYKProfile();
  colourWork(alone);
  pictureWork(alone);
  ASSERT_TRUE(IELoadCMYKProfile());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    IEFreeCMYKProfile();  // the threads race to load them, and to sample the grid
    Results a, b;
    std::thread colours1([&] { colourWork(a); }), pictures1([&] { pictureWork(b); });
    colours1.join();
    pictures1.join();
    EXPECT_TRUE(a.rgb == alone.rgb);
    EXPECT_TRUE(a.cmyk == alone.cmyk);
    EXPECT_TRUE(b.rows == alone.rows);
    EXPECT_TRUE(b.whole == alone.whole);
  }
}

// A picture of more pixels than the CMYK grid holds (25^4), whose columns keep one colour from top
// to bottom, loads through its own profile with its first and last rows alike, and close to the
// reference engine's conversion of its samples; through the built-in profiles, its rows are alike
// however the codec hands them over.
TEST(IEICC, APictureTakesOneRoadFromTopToBottom) {
  const TLibrary library;
  ASSERT_TRUE(IELoadCMYKProfile());
  const int w = 700, h = 600;
  WriteCMYKFiles(w, h, "cols[x]", "stripes");
  TLoaded native;
  Load("stripes.jpg", true, native);
  ASSERT_FALSE(native.aborted);
  ASSERT_EQ(native.bitmap.GetPixelFormat(), ieCMYK);
  Bytes plain = RowBytes(native.bitmap, 0);
  ASSERT_EQ(plain, RowBytes(native.bitmap, h - 1)) << "the decoder's rows differ already";
  for (auto& v : plain) v = uint8_t(255 - v);
  const Bytes ref = Reference(BuiltInCMYKPath(), SystemSRGBPath(), "CMYK", "RGB", plain, w);
  const bool saved = IEApplyICCProfiles;
  IEApplyICCProfiles = true;
  for (const char* name : {"stripes.jpg", "stripes_strips.tif"}) {
    SCOPED_TRACE(name);
    TLoaded managed;
    Load(name, false, managed);
    ASSERT_FALSE(managed.aborted);
    EXPECT_TRUE(managed.applied);
    const Bytes top = RowBytes(managed.bitmap, 0), bottom = RowBytes(managed.bitmap, h - 1);
    int differing = 0;
    for (int x = 0; x < w; ++x) differing += std::memcmp(&top[3 * size_t(x)], &bottom[3 * size_t(x)], 3) != 0;
    EXPECT_EQ(differing, 0);
    EXPECT_LE(MaxDiff(SwapTriples(top), ref), 8);  // the grid's own distance from the platform, and a bit
  }
  // through the built-in profiles, into memory (bands of rows) and into a temporary file (a row per
  // call): the grid's bytes (the picture pays for it), top and bottom alike
  TIEICC grid;
  grid.Assign(IECMYKProfile);
  grid.Road = icrGrid;
  IEApplyICCProfiles = false;
  for (const char* name : {"stripes.jpg", "stripes_strips.tif"}) {
    SCOPED_TRACE(std::string(name) + " through the built-in profiles");
    TLoaded ink, inMemory, inFile;
    Load(name, true, ink);
    ASSERT_EQ(ink.bitmap.GetPixelFormat(), ieCMYK);
    const Bytes inked = RowBytes(ink.bitmap, 0);
    Bytes gridRow(size_t(w) * 3);
    ASSERT_TRUE(grid.Transform(IESRGBProfile, iccCMYKInv, iccBGR, 0, 0, inked.data(), gridRow.data(), w));
    inFile.bitmap.SetMemoryThreshold(0);
    inFile.bitmap.SetLocation(ieTempFile);
    Load(name, false, inMemory);
    Load(name, false, inFile);
    ASSERT_FALSE(inMemory.aborted);
    ASSERT_FALSE(inFile.aborted);
    ASSERT_EQ(inFile.bitmap.GetLocation(), ieTempFile);
    ASSERT_EQ(inFile.bitmap.GetPixelFormat(), ie24RGB);
    int differing = 0;
    for (int y = 0; y < h; ++y) differing += RowBytes(inFile.bitmap, y) != RowBytes(inMemory.bitmap, y);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(RowBytes(inFile.bitmap, 0), gridRow);
    EXPECT_EQ(RowBytes(inFile.bitmap, h - 1), gridRow);
  }
  IEApplyICCProfiles = saved;
}

namespace {
// The picture open on the thread each time an application's row converter runs (CountingHook).
std::vector<int64_t> gPicturesSeen;
void CountingHook(const void* src, int srcCode, void* dst, TIOParamsVals* params, int n, int dstCode) {
  gPicturesSeen.push_back(TIEICCPicture::Current());
  IEConvertPixelRow(src, srcCode, dst, params, n, dstCode);
}
}  // namespace

// The CMYK writers convert a row per call, all of them within one picture: the samples stored are
// those of the whole image through the built-in profiles, the grid's once the image pays for it.
TEST(IEICC, CMYKWritersConvertOnePicture) {
  const TLibrary library;
  ASSERT_TRUE(IELoadCMYKProfile());
  const int w = 700, h = 600;  // more pixels than the three-channel grid holds (49^3)
  const Bytes bgr = Random(size_t(w) * h * 3, 41);
  TIEBitmap picture(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) std::memcpy(picture.GetRowAddress(y), &bgr[size_t(y) * w * 3], size_t(w) * 3);
  TIEICC grid;
  ASSERT_TRUE(grid.LoadSRGB());
  grid.Road = icrGrid;
  Bytes want(size_t(w) * h * 4);
  ASSERT_TRUE(grid.Transform(IECMYKProfile, iccBGR, iccCMYKInv, 0, 0, bgr.data(), want.data(), w * h));
  const TIEColorConversionHook saved = IEColorConversionHook;
  for (const char* name : {"written_cmyk.tif", "written_cmyk.jpg"}) {
    SCOPED_TRACE(name);
    const std::string f = tq::WorkFile(name);
    const bool tiff = std::strstr(name, ".tif") != nullptr;
    for (const bool hooked : {false, true}) {
      gPicturesSeen.clear();
      IEColorConversionHook = hooked ? CountingHook : saved;
      TIEBitmap copy;
      copy.Assign(&picture);
      TImageryIO io(&copy);
      io.Params.TIFFPhotometric = 5;
      io.Params.JPEGColorSpace = 3;
      if (tiff)
        io.SaveTIFFFile(std::wstring(f.begin(), f.end()));
      else
        io.SaveJPEGFile(std::wstring(f.begin(), f.end()));
      IEColorConversionHook = saved;
      ASSERT_FALSE(io.Aborting);
      if (hooked) {
        ASSERT_EQ(gPicturesSeen.size(), size_t(h));
        EXPECT_EQ(std::count(gPicturesSeen.begin(), gPicturesSeen.end(), int64_t(w) * h), h);
        continue;
      }
      if (!tiff) continue;  // lossy: its samples say nothing of the road
      const std::string out = tq::WorkFile("written_cmyk.raw"), py = tq::WorkFile("written_cmyk.py");
      const std::string script = "from PIL import Image\nim = Image.open('" + tq::UnixPath(f) +
                                 "')\nassert im.mode == 'CMYK'\nopen('" + tq::UnixPath(out) +
                                 "', 'wb').write(im.tobytes())\n";
      tq::WriteFileBytes(py, script.data(), script.size());
      std::string log;
      ASSERT_EQ(tq::RunHost("/usr/bin/python3 " + tq::ShellQuote(tq::UnixPath(py)), &log), 0) << log;
      std::vector<unsigned char> ink;
      tq::ReadFileBytes(out, ink);
      ASSERT_EQ(ink.size(), want.size());
      int differing = 0;
      for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int k = 0; k < 4; ++k) differing += ink[4 * i + k] != 255 - want[4 * i + k];
      EXPECT_EQ(differing, 0);
    }
  }
}

// The codecs hand the conversion bands of rows; the bytes are those of row by row (an application's
// converter) or pixel by pixel (the single-colour service), through the built-in profiles and through
// the file's own on the platform's road (fewer pixels than the grid). Without a profile of the file's own
// the colours are the reference engine's conversion of the samples, within the grid's distance.
TEST(IEICC, CodecsConvertBandsAsRowByRow) {
  const TLibrary library;
  ASSERT_TRUE(IELoadCMYKProfile());
  const int w = 1100, h = 300;
  WriteCMYKFiles(w, h, "(x * 255 // w, y * 255 // h, (x ^ y) & 255, r.randrange(96))", "bands");
  const std::string files[] = {"bands.jpg", "bands_strips.tif", "bands_tiles.tif", "bands.psd"};
  const bool saved = IEApplyICCProfiles;
  const TIEConversionServices services = IEConversionServices;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TLoaded native;
    Load(name, true, native);
    ASSERT_FALSE(native.aborted);
    ASSERT_EQ(native.bitmap.GetPixelFormat(), ieCMYK);
    Bytes plain;
    for (int y = 0; y < h; ++y) {
      const Bytes row = RowBytes(native.bitmap, y);
      plain.insert(plain.end(), row.begin(), row.end());
    }
    for (auto& v : plain) v = uint8_t(255 - v);
    for (const bool managed : {false, true}) {
      SCOPED_TRACE(managed ? "the file's profile" : "the built-in profiles");
      IEApplyICCProfiles = managed;
      TLoaded banded, rows;
      Load(name, false, banded);
      IEColorConversionHook = RowByRowHook;
      IEConversionServices.CMYKRowsToRGB = IEDefaultCMYKRowsToRGB;
      IEConversionServices.CMYKRowToRGB = IEDefaultCMYKRowToRGB;  // a pixel per call
      Load(name, false, rows);
      IEColorConversionHook = IEConvertPixelRow;
      IEConversionServices = services;
      ASSERT_FALSE(banded.aborted);
      ASSERT_FALSE(rows.aborted);
      EXPECT_EQ(banded.applied, managed);
      int differing = 0;
      for (int y = 0; y < h; ++y) differing += RowBytes(banded.bitmap, y) != RowBytes(rows.bitmap, y);
      EXPECT_EQ(differing, 0);
      if (!managed && name == files[0]) {
        Bytes got;
        for (int y = 0; y < h; ++y) {
          const Bytes row = SwapTriples(RowBytes(banded.bitmap, y));
          got.insert(got.end(), row.begin(), row.begin() + 3 * w);
        }
        EXPECT_LE(MaxDiff(got, Reference(BuiltInCMYKPath(), SystemSRGBPath(), "CMYK", "RGB", plain, w * h)), 8);
      }
    }
  }
  IEApplyICCProfiles = saved;
}

// Lab pixels (a and b signed bytes) through a Lab profile, both ways: as the reference engine converts
// them on the platform's road, within the grid's bound of it through the grid; neutral colours stay
// neutral.
TEST(IEICC, LabPixelsKeepTheirColours) {
  ASSERT_TRUE(IELoadMSCMS());
  const std::string labPath = "/usr/share/color/icc/ghostscript/lab.icc";
  const Bytes labIcc = HostFile(labPath), srgb = HostFile(kFreeSRGB);
  const int n = 4096;
  Bytes lab = Random(size_t(n) * 3, 11);
  // neutral greys, then a hair off neutral (a = b = -1), which the raw bytes took for a full a and b
  const uint8_t neutrals[][3] = {{200, 0, 0}, {128, 0, 0}, {40, 0, 0}, {255, 0, 0}, {200, 0xFF, 0xFF}};
  for (size_t i = 0; i < 5; ++i) std::memcpy(&lab[3 * i], neutrals[i], 3);
  const Bytes rgb = Random(size_t(n) * 3, 12);
  const Bytes toRGB = Reference(labPath, kFreeSRGB, "LAB", "RGB", lab, n),
              toLab = Reference(kFreeSRGB, labPath, "RGB", "LAB", rgb, n);
  Bytes exact[2];
  for (const TIEICCRoad road : {icrExact, icrGrid}) {
    SCOPED_TRACE(road == icrExact ? "the platform's road" : "through the grid");
    TIEICC l, s;
    ASSERT_TRUE(l.LoadFromBuffer(labIcc.data(), int64_t(labIcc.size())));
    ASSERT_TRUE(s.LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
    l.Road = s.Road = road;
    Bytes out(size_t(n) * 3), back(size_t(n) * 3);
    ASSERT_TRUE(l.Transform(&s, iccLab, iccRGB, 0, 0, lab.data(), out.data(), n));
    ASSERT_TRUE(s.Transform(&l, iccRGB, iccLab, 0, 0, rgb.data(), back.data(), n));
    for (int i = 0; i < 4; ++i)
      EXPECT_LE(std::max({out[3 * i], out[3 * i + 1], out[3 * i + 2]}) - std::min({out[3 * i], out[3 * i + 1], out[3 * i + 2]}), 2)
          << "neutral " << i << " came out " << int(out[3 * i]) << "," << int(out[3 * i + 1]) << "," << int(out[3 * i + 2]);
    if (road == icrExact) {
      EXPECT_LE(MaxDiff(out, toRGB), 1);
      EXPECT_LE(MaxDiff(back, toLab), 1);
      // a CIELab bitmap converted whole: the same colours, as B, G, R
      TIEBitmap bitmap(64, n / 64, ieCIELab);
      for (int y = 0; y < n / 64; ++y) std::memcpy(bitmap.GetRowAddress(y), &lab[size_t(y) * 64 * 3], 64 * 3);
      TIEICC whole;
      whole.Assign(&l);
      whole.Road = icrExact;
      ASSERT_TRUE(whole.ConvertBitmap(&bitmap, ie24RGB, &s));
      Bytes converted;
      for (int y = 0; y < n / 64; ++y) {
        const Bytes row = SwapTriples(RowBytes(bitmap, y));
        converted.insert(converted.end(), row.begin(), row.end());
      }
      EXPECT_EQ(converted, out);
      exact[0] = out;
      exact[1] = back;
    } else {
      EXPECT_LE(MaxDiff(out, exact[0]), 2);
      EXPECT_LE(MaxDiff(back, exact[1]), 2);
    }
  }
}

// A colour-managed CIELab TIFF page (written by PIL, the Lab profile embedded) loads in the colours
// the reference engine gives its samples.
TEST(IEICC, ManagedCIELabTIFFPage) {
  const TLibrary library;
  const int w = 64, h = 48;
  const std::string labPath = "/usr/share/color/icc/ghostscript/lab.icc";
  const std::string py = "from PIL import Image\nimport random\nr = random.Random(5)\nraw = bytes(r.randrange(256) for _ in range(" +
                         std::to_string(w * h * 3) + "))\nopen('lab.raw', 'wb').write(raw)\nImage.frombytes('LAB', (" +
                         std::to_string(w) + ", " + std::to_string(h) + "), raw).save('lab.tif', icc_profile=open('" +
                         labPath + "', 'rb').read())\n";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("lab.py"), py.data(), py.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 lab.py", &out), 0) << out;
  std::vector<unsigned char> raw;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("lab.raw"), raw));
  const Bytes ref = Reference(labPath, SystemSRGBPath(), "LAB", "RGB", Bytes(raw.begin(), raw.end()), w * h);
  const bool saved = IEApplyICCProfiles;
  IEApplyICCProfiles = true;
  TLoaded page;
  Load("lab.tif", false, page);
  IEApplyICCProfiles = saved;
  ASSERT_FALSE(page.aborted);
  EXPECT_TRUE(page.applied);
  ASSERT_EQ(page.bitmap.GetPixelFormat(), ie24RGB);
  Bytes got;
  for (int y = 0; y < h; ++y) {
    const Bytes row = SwapTriples(RowBytes(page.bitmap, y));
    got.insert(got.end(), row.begin(), row.end());
  }
  EXPECT_LE(MaxDiff(got, ref), 1);
}

// One pixel of a CMYK picture read as RGB is the pixel of the picture converted (and shown): on a
// picture large enough for the grid as on a small one.
TEST(IEICC, APixelReadsAsThePictureConverts) {
  const TLibrary library;
  ASSERT_TRUE(IELoadCMYKProfile());
  for (const int side : {40, 800}) {
    SCOPED_TRACE(side);
    TIEBitmap cmyk(side, side * 3 / 4, ieCMYK);
    const Bytes noise = Random(size_t(side) * size_t(side * 3 / 4) * 4, 21);
    for (int y = 0; y < cmyk.GetImageHeight(); ++y)
      std::memcpy(cmyk.GetRowAddress(y), &noise[size_t(y) * size_t(side) * 4], size_t(side) * 4);
    TIEBitmap rgb;
    rgb.Assign(&cmyk);
    rgb.SetPixelFormat(ie24RGB);
    ASSERT_EQ(rgb.GetPixelFormat(), ie24RGB);
    int differing = 0;
    for (int y = 0; y < cmyk.GetImageHeight(); y += 7)
      for (int x = 0; x < side; x += 5) {
        const TIERGB a = cmyk.GetPixelRGB(x, y), b = rgb.GetRGB(x, y);
        differing += a.r != b.r || a.g != b.g || a.b != b.b;
      }
    EXPECT_EQ(differing, 0);
  }
}

// A press profile's grid misses its check; a later transform between the same profiles (a second
// picture with the same embedded profile) goes straight to the platform's road, with the same
// colours, instead of sampling and checking a grid again (some megabytes held while it does).
TEST(IEICC, AGridThatMissedIsNotSampledAgain) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  const Bytes press = HostFile("/usr/share/color/icc/ghostscript/ps_cmyk.icc");
  const int n = 1000;
  const Bytes cmyk = Random(size_t(n) * 4, 31);
  TIEICC srgb, exact;
  ASSERT_TRUE(srgb.LoadSRGB());
  ASSERT_TRUE(exact.LoadFromBuffer(press.data(), int64_t(press.size())));
  exact.Road = icrExact;
  Bytes ref(size_t(n) * 3);
  ASSERT_TRUE(exact.Transform(&srgb, iccCMYK, iccRGB, 0, 0, cmyk.data(), ref.data(), n));
  for (int picture = 0; picture < 3; ++picture) {
    SCOPED_TRACE(picture);
    TIEICC icc;
    ASSERT_TRUE(icc.LoadFromBuffer(press.data(), int64_t(press.size())));
    icc.Road = icrGrid;
    Bytes out(ref.size());
    const tq::HeldPeak peak;
    ASSERT_TRUE(icc.Transform(&srgb, iccCMYK, iccRGB, 0, 0, cmyk.data(), out.data(), n));
    EXPECT_FALSE(icc.GridServes());
    EXPECT_EQ(out, ref);
    if (picture > 0) {
      EXPECT_LT(peak.Rise(), 1 << 20) << "sampled again";
    }
  }
}

// A grid that served is kept for the next transform between the same profiles and layouts (a second
// picture with the same embedded profile): it samples nothing and gives the same colours. Another
// layout or another destination is a grid of its own.
TEST(IEICC, AGridThatServedIsTakenAgainWithoutSampling) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  const Bytes adobeBytes = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc");
  const Bytes wideBytes = HostFile("/usr/share/color/icc/colord/ProPhotoRGB.icc");
  const int n = 1000;
  const Bytes rgb = Random(size_t(n) * 3, 41);
  TIEICC adobe, wide;
  ASSERT_TRUE(adobe.LoadFromBuffer(adobeBytes.data(), int64_t(adobeBytes.size())));
  ASSERT_TRUE(wide.LoadFromBuffer(wideBytes.data(), int64_t(wideBytes.size())));
  IEFreeColorGrids();
  struct Case {
    const char* name;
    TIEICC* dest;
    int outCode;
    bool sampled;
  };
  const Case cases[] = {
      {"first picture", &adobe, iccRGB, true},
      {"second picture", &adobe, iccRGB, false},
      {"third picture", &adobe, iccRGB, false},
      {"another layout", &adobe, iccBGR, true},
      {"another destination", &wide, iccRGB, true},
      {"the first again", &adobe, iccRGB, false},
  };
  Bytes first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEICC icc;
    ASSERT_TRUE(icc.LoadSRGB());
    icc.Road = icrGrid;
    Bytes out(size_t(n) * 3);
    const tq::HeldPeak peak;
    ASSERT_TRUE(icc.Transform(c.dest, iccRGB, c.outCode, 0, 0, rgb.data(), out.data(), n));
    EXPECT_TRUE(icc.GridServes());
    // sampling holds the grid's records and the check's colours, megabytes
    EXPECT_EQ(peak.Rise() > (1 << 20), c.sampled) << peak.Rise();
    if (c.dest == &adobe && c.outCode == iccRGB) {
      if (first.empty()) first = out;
      EXPECT_EQ(out, first);
    }
  }
  IEFreeColorGrids();
  TIEICC icc;
  ASSERT_TRUE(icc.LoadSRGB());
  icc.Road = icrGrid;
  Bytes out(size_t(n) * 3);
  const tq::HeldPeak peak;
  ASSERT_TRUE(icc.Transform(&adobe, iccRGB, iccRGB, 0, 0, rgb.data(), out.data(), n));
  EXPECT_GT(peak.Rise(), 1 << 20) << "forgotten grids are sampled again";
  EXPECT_EQ(out, first);
}

// The built-in CMYK profile's grid misses its check as a whole (deep colours clipped in sRGB bend
// between its points), so its pictures went pixel by pixel through the platform. The grid now serves
// with the cells that touch a clipped point left to the platform: random colours within the bound of
// the test below, the ink extremes (all in clipped cells) exactly the platform's, and the same bytes
// on one worker as on several.
TEST(IEICC, BuiltInCMYKGridServesWithClippedCellsOnThePlatform) {
  ASSERT_TRUE(IELoadCMYKProfile());
  const int w = 512, h = 256, n = w * h;
  Bytes cmyk = Random(size_t(n) * 4, 57);
  for (int i = 0; i < 256; ++i)  // the first row: every mix of no ink, half and full ink
    for (int k = 0; k < 4; ++k) cmyk[size_t(i) * 4 + size_t(k)] = uint8_t(i >> (2 * k) & 3) * 85;
  TIEICC exact, grid;
  exact.Assign(IECMYKProfile);
  grid.Assign(IECMYKProfile);
  exact.Road = icrExact;
  grid.Road = icrGrid;
  Bytes ref(size_t(n) * 3), out(ref.size()), oneWorker(ref.size());
  ASSERT_TRUE(exact.TransformRows(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), w * 4, ref.data(), w * 3, w, h));
  ASSERT_TRUE(grid.TransformRows(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), w * 4, out.data(), w * 3, w, h));
  EXPECT_TRUE(grid.GridServes());
  int worst = 0, overOne = 0, extremesOff = 0;
  for (int i = 0; i < n; ++i) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(ref[size_t(i) * 3 + size_t(k)]) - int(out[size_t(i) * 3 + size_t(k)])));
    worst = std::max(worst, d);
    overOne += d > 1;
    const uint8_t* p = &cmyk[size_t(i) * 4];
    const bool extreme = std::all_of(p, p + 4, [](uint8_t v) { return v == 0 || v == 255; });
    extremesOff += extreme && d != 0;
  }
  EXPECT_LE(worst, 2);
  EXPECT_LE(overOne, n / 1000);
  EXPECT_EQ(extremesOff, 0);
  const int savedCores = IEProcessorCountCache;
  IEProcessorCountCache = 1;
  TIEICC single;
  single.Assign(IECMYKProfile);
  single.Road = icrGrid;
  ASSERT_TRUE(single.TransformRows(IESRGBProfile, iccCMYK, iccRGB, 0, 0, cmyk.data(), w * 4, oneWorker.data(), w * 3, w, h));
  IEProcessorCountCache = savedCores;
  EXPECT_EQ(oneWorker, out);
}

// Every CMYK, RGB and grey profile of the host's colour-profile folders and the built-in CMYK one,
// into sRGB and out of it, a million colours each way: through the grid (when it serves) within a
// level of the platform's own result on 99.9 % of colours and never more than two levels off. The
// check when the grid is sampled keeps it so: a profile whose grid misses stays on the platform's road.
TEST(IEICC, GridOnEveryProfileStaysWithinALevel) {
  ASSERT_TRUE(IELoadCMYKProfile());
  std::string list;
  ASSERT_EQ(tq::RunHost("find /usr/share/color -name '*.ic[cm]' | sort", &list), 0);
  struct Profile {
    std::string name;
    Bytes bytes;
    int code;  // of the profile's own side
  };
  std::vector<Profile> profiles{{"built-in CMYK", IECMYKProfile->Raw(), iccCMYK}};
  for (size_t at = 0, end; at < list.size(); at = end + 1) {
    end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string path = list.substr(at, end - at);
    if (path.empty()) continue;
    Bytes b = HostFile(path);
    if (b.size() < 132) continue;
    const std::string cls(b.begin() + 12, b.begin() + 16), space(b.begin() + 16, b.begin() + 20);
    if (cls != "mntr" && cls != "prtr" && cls != "scnr") continue;
    const int code = space == "CMYK" ? iccCMYK : space == "RGB " ? iccRGB : space == "GRAY" ? iccGray : -1;
    if (code >= 0) profiles.push_back({path, std::move(b), code});
  }
  ASSERT_GE(profiles.size(), 40u);
  const int w = 1000, h = 1000, n = w * h;
  int served = 0;
  // the random colours depend only on their size: drawn once for each of the three
  std::map<size_t, Bytes> coloursOfSize;
  for (const Profile& p : profiles) {
    const int bytes = p.code == iccCMYK ? 4 : p.code == iccGray ? 1 : 3;
    for (const bool into : {true, false}) {
      const std::string name = p.name + (into ? " to sRGB" : " from sRGB");
      SCOPED_TRACE(name);
      const int in = into ? p.code : iccRGB, out = into ? iccRGB : p.code;
      const int inBytes = into ? bytes : 3, outBytes = into ? 3 : bytes;
      const size_t size = size_t(n) * inBytes;
      if (!coloursOfSize.count(size)) coloursOfSize[size] = Random(size, 31);
      const Bytes& colours = coloursOfSize[size];
      TIEICC exactFrom, gridFrom, other;
      TIEICC& own = into ? exactFrom : other;
      ASSERT_TRUE(own.LoadFromBuffer(p.bytes.data(), int64_t(p.bytes.size())));
      if (into) {
        gridFrom.Assign(&exactFrom);
      } else {
        ASSERT_TRUE(exactFrom.LoadSRGB());
        ASSERT_TRUE(gridFrom.LoadSRGB());
      }
      TIEICC* dest = into ? IESRGBProfile : &other;
      exactFrom.Road = icrExact;
      gridFrom.Road = icrGrid;
      Bytes exact(size_t(n) * outBytes), grid(exact.size());
      if (!exactFrom.TransformRows(dest, in, out, 0, 0, colours.data(), w * inBytes, exact.data(), w * outBytes, w, h)) {
        std::printf("%-60s the platform refuses it\n", name.c_str());
        continue;
      }
      ASSERT_TRUE(gridFrom.TransformRows(dest, in, out, 0, 0, colours.data(), w * inBytes, grid.data(), w * outBytes, w, h));
      int worst = 0, overOne = 0;
      for (int i = 0; i < n; ++i) {
        int d = 0;
        for (int k = 0; k < outBytes; ++k)
          d = std::max(d, std::abs(int(exact[size_t(i) * outBytes + k]) - int(grid[size_t(i) * outBytes + k])));
        worst = std::max(worst, d);
        overOne += d > 1;
      }
      served += gridFrom.GridServes();
      std::printf("%-60s %s worst %d, %.4f %% over one level\n", name.c_str(),
                  gridFrom.GridServes() ? "grid    " : "platform", worst, 100.0 * overOne / n);
      EXPECT_LE(worst, 2);
      EXPECT_LE(overOne, n / 1000);
    }
  }
  EXPECT_GT(served, 0) << "the grid serves some profiles";
}

// A whole-bitmap conversion that runs out of memory at any allocation either converts the picture
// (the colours of an undisturbed run, the alpha channel kept) or says it did not and leaves pixels and
// alpha as they were; it holds nothing afterwards. RGB to RGB keeps size and format, so a copy that
// could not be made looks like a finished one unless the conversion checks for it.
TEST(IEICC, ABitmapConversionShortOfMemoryConvertsOrLeavesThePicture) {
  ASSERT_TRUE(IELoadMSCMS());
  ASSERT_TRUE(tq::HeldMemory::Install());
  const Bytes srgb = HostFile(kFreeSRGB), adobe = HostFile("/usr/share/color/icc/colord/AdobeRGB1998.icc");
  const int w = 640, h = 560;  // a pixel block of over 1 MB, which comes from global memory
  const Bytes pixels = Random(size_t(w) * h * 3, 31), alphaBytes = Random(size_t(w) * h, 32);
  auto fill = [&](TIEBitmap& b) {
    for (int y = 0; y < h; ++y) std::memcpy(b.GetRowAddress(y), &pixels[size_t(y) * w * 3], size_t(w) * 3);
    TIEBitmap* a = b.GetAlphaChannel();
    for (int y = 0; y < h; ++y) std::memcpy(a->GetRowAddress(y), &alphaBytes[size_t(y) * w], size_t(w));
    a->IsAll255 = false;
  };
  auto all = [&](TIEBitmap& b) {
    Bytes out;
    for (int y = 0; y < h; ++y) {
      const Bytes row = RowBytes(b, y);
      out.insert(out.end(), row.begin(), row.begin() + w * 3);
    }
    return out;
  };
  auto alphaOf = [&](TIEBitmap& b) {
    Bytes out;
    if (!b.AlphaPresent()) return out;
    for (int y = 0; y < h; ++y) {
      const uint8_t* r = b.GetAlphaChannel()->GetRowAddress(y);
      out.insert(out.end(), r, r + w);
    }
    return out;
  };
  auto convert = [&](TIEBitmap& b) {
    TIEICC from, to;
    from.LoadFromBuffer(srgb.data(), int64_t(srgb.size()));
    to.LoadFromBuffer(adobe.data(), int64_t(adobe.size()));
    from.Road = to.Road = icrExact;
    return from.ConvertBitmap(&b, ie24RGB, &to);
  };
  Bytes want;
  {
    TIEBitmap b(w, h, ie24RGB);
    fill(b);
    ASSERT_TRUE(convert(b));
    want = all(b);
    ASSERT_NE(want, pixels);
    ASSERT_EQ(alphaOf(b), alphaBytes);
  }
  // without the fall-backs a refused pixel block stays refused, as in a 32-bit process out of room
  const tq::ScopedValue<bool> noFile(IETempFileFallback, false), noSegments(IERowSegmentFallback, false);
  long points;
  {
    TIEBitmap b(w, h, ie24RGB);
    fill(b);
    TIEICC from, to;
    ASSERT_TRUE(from.LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
    ASSERT_TRUE(to.LoadFromBuffer(adobe.data(), int64_t(adobe.size())));
    from.Road = to.Road = icrExact;
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    ASSERT_TRUE(from.ConvertBitmap(&b, ie24RGB, &to));
    points = count.Points();
  }
  int converted = 0, refused = 0;
  const tq::TFaultLoop loop("convert", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    const tq::THeldLevels before = tq::HeldLevels();
    bool fired = false;
    {
      TIEBitmap b(w, h, ie24RGB);
      fill(b);
      TIEICC from, to;
      ASSERT_TRUE(from.LoadFromBuffer(srgb.data(), int64_t(srgb.size())));
      ASSERT_TRUE(to.LoadFromBuffer(adobe.data(), int64_t(adobe.size())));
      from.Road = to.Road = icrExact;
      bool ok = false;
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        ASSERT_TRUE(fault.Armed());
        try {
          ok = from.ConvertBitmap(&b, ie24RGB, &to);
        } catch (const std::bad_alloc&) {
        }
        fired = fault.Fired();
      }
      ASSERT_EQ(b.GetPixelFormat(), ie24RGB);
      ASSERT_EQ(b.GetImageWidth(), w);
      ASSERT_EQ(b.GetImageHeight(), h);
      EXPECT_EQ(all(b), ok ? want : pixels) << (ok ? "reported converted" : "reported not converted");
      EXPECT_EQ(alphaOf(b), alphaBytes);
      (ok ? converted : refused) += 1;
    }
    EXPECT_EQ(tq::HeldLevels(), before);
    if (!fired || HasFailure()) break;
  }
  EXPECT_GT(refused, 0);
}
