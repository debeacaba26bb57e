// The processing component's operations failed part-way, at every allocation, platform object,
// temporary file and handler call they reach: each failed run leaves the picture (pixels, alpha, size,
// format) and the undo and redo stacks as they were, or whole as the operation makes them; fires the
// finish notice once; and leaves nothing held that it took.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "workerwarmup.h"
#include "refusedblockwarmup.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "ieutils.h"
#include "ieplatformbitmap.h"
#include "imageryproc.h"
#include "ieresample.h"
#include "ierotate.h"
#include "vodevovur.h"
#include "scopedvalue.h"
#include "imageryview.h"
#include "iemagicwand.h"
#include "iemask.h"
#include "picturestate.h"
#include "procrigs.h"
#include "ieregions.h"
#include "ieshadow.h"
#include "iethreadpool.h"
#include "ietransitiontable.h"
#include "uibitmap.h"
#include "uigraphics.h"

namespace {

using namespace procfaults;
using tq::PictureOf;

// A transparent border of two pixels round the picture (CropToOpaqueArea keeps what is inside it).
void ClearBorder(Rig& r) {
  TIEBitmap* b = r.Picture();
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x)
      if (x < 2 || y < 2 || x >= b->GetImageWidth() - 2 || y >= b->GetImageHeight() - 2) b->SetAlphaAt(x, y, 0);
}

bool ByParts(const std::function<bool()>& run, uint64_t budget = 700) {
  tq::ScopedValue<uint64_t> tables(IEResampleTableBytes, budget);
  return run();
}

// Tables of one byte: a picture shrunk to one column cuts each destination pixel's pieces a few at a
// time, on both axes, so a refusal meets a pixel whose sums are partly made.
bool InChunks(const std::function<bool()>& run) { return ByParts(run, 1); }

const Op kBitmapOps[] = {
    {"Resample, nearest", [](Rig& r) { return r.Proc.Resample(13, 9, rfNone); }, true},
    {"Resample, filtered", [](Rig& r) { return r.Proc.Resample(40, -1, rfTriangle); }, true},
    {"ResampleToBitmap", [](Rig& r) { r.Proc.ResampleToBitmap(&r.Dest, 11, 7, rfTriangle); return true; }, false},
    // tables held to a few hundred bytes: the result is made by many bands of columns times runs of
    // rows, so a refusal meets a result partly written
    {"Resample, area by parts", [](Rig& r) { return ByParts([&] { return r.Proc.Resample(40, -1, rfBicubic); }); }, true},
    {"Resample, area in chunks", [](Rig& r) { return InChunks([&] { return r.Proc.Resample(1, 1, rfBilinear); }); }, true},
    {"Resample, area in chunks, rows interpolated",
     [](Rig& r) { return InChunks([&] { return r.Proc.Resample(1, 40, rfBilinear); }); }, true},
    {"Resample, area in chunks, rows cubic",
     [](Rig& r) { return InChunks([&] { return r.Proc.Resample(1, 40, rfBicubic); }); }, true},
    {"Resample, boxes by parts", [](Rig& r) { return ByParts([&] { return r.Proc.Resample(11, 37, rfFastLinear); }); }, true},
    {"Rotate, right angle", [](Rig& r) { return r.Proc.Rotate(false, 0, -1, 90); }, true},
    {"Rotate, antialiased", [](Rig& r) { return r.Proc.Rotate(true, 1, 0x00FF00, 30); }, true},
    {"Rotate, sheared", [](Rig& r) { return r.Proc.Rotate(true, 0, -1, -17); }, true},
    {"Crop", [](Rig& r) { return r.Proc.CropRect(TIERect{3, 2, 17, 11}); }, true},
    // the mirror the component's callers use (the EXIF orientation, the view); no undo entry of its own
    {"Flip, horizontal", [](Rig& r) { return IEFlip(r.Picture(), faHorizontal); }, true},
    {"Flip, vertical", [](Rig& r) { return IEFlip(r.Picture(), faVertical); }, true},
    {"ImageResize", [](Rig& r) { r.Proc.ImageResize(30, 12, 1, 2); return true; }, false},
    {"ImageResize, translucent", [](Rig& r) { r.Proc.ImageResize(20, 20, 0, 1, 100); return true; }, false},
    {"ConvertTo 2", [](Rig& r) { return r.Proc.ConvertTo(2, true); }, true},
    {"ConvertTo 16", [](Rig& r) { return r.Proc.ConvertTo(16, false); }, true},
    {"ConvertToPalette 4", [](Rig& r) { return r.Proc.ConvertToPalette(4, kFourColours, false); }, true},
    {"ConvertToPalette 2", [](Rig& r) { return r.Proc.ConvertToPalette(2, kFourColours, true); }, true},
    {"CropToOpaqueArea", [](Rig& r) { r.Proc.CropToOpaqueArea(); return true; }, false, ClearBorder},
    {"ConvertToGray", [](Rig& r) { r.Proc.ConvertToGray(); return true; }, false},
    {"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{1, 2, 3}); return true; }, false},
    {"Clear", [](Rig& r) { r.Proc.Clear(); return true; }, false},
    {"Undo", [](Rig& r) { r.Proc.Undo(true); return true; }, false},
    {"Redo", [](Rig& r) { r.Proc.Redo(); return true; }, false, [](Rig& r) { r.Proc.Undo(true); }},
};

class BitmapOps : public ::testing::TestWithParam<Op> {};

TEST_P(BitmapOps, EveryFaultKeepsTheStateWhole) {
  // a platform bitmap that cannot exchange pixels takes a result by copying it in, which a refusal
  // must not leave half done
  SweepAll(GetParam(), BitmapRigs({Source{Holder::Memory}, Source{Holder::Platform},
                                   Source{Holder::FixedPlatform},
                                   Source{Holder::FixedPlatform, ie24RGB, true, false}}));
}

INSTANTIATE_TEST_SUITE_P(Proc, BitmapOps, ::testing::ValuesIn(kBitmapOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

// Operations on a view's selection: the work copy of the selected box, and the format gate that
// converts the whole picture before it, undo on and off.

class SelectionOps : public ::testing::TestWithParam<Op> {};

TEST_P(SelectionOps, EveryFaultKeepsTheStateWhole) {
  SweepAll(GetParam(), {{"24-bit, undo on", [] { return std::unique_ptr<Rig>(new ViewRig(true, ie24RGB)); }},
                        {"48-bit, undo off", [] { return std::unique_ptr<Rig>(new ViewRig(false, ieRGB48)); }},
                        {"48-bit, undo on", [] { return std::unique_ptr<Rig>(new ViewRig(true, ieRGB48)); }}});
}

INSTANTIATE_TEST_SUITE_P(Proc, SelectionOps, ::testing::ValuesIn(kSelectionOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

// A fixture of the allocation sweeps below: one bitmap.
struct OneBitmap {
  std::unique_ptr<TIEBitmap> Bitmap;
  int Finished = 0, Completed = 0;
  std::string State() { return PictureOf(Bitmap.get()); }
};

// Every allocation of `run` refused in turn (a sample where there are many), a fresh fixture each time:
// the failure is reported (false or an empty result, as `reportsFailure` says) and never raised.
template <class R>
void SweepEveryAllocation(const std::string& what, std::function<std::unique_ptr<R>()> make,
                          std::function<bool(R&)> run, bool reportsFailure) {
  tq::TFaultSweep<R> sweep;
  sweep.Make = std::move(make);
  sweep.Run = std::move(run);
  sweep.ReportsFailure = reportsFailure;
  sweep.MayRaise = false;
  sweep.ChangesState = true;
  sweep.KeepsBytes = true;
  sweep.SweepKinds(what, {TFaultKind::Allocation});
}

// The soft shadow under an opaque box: its copy of the alpha channel and the blur's work rows
// refused, the bitmap is left as it was or shadowed whole; a refusal may reach the caller only as
// std::bad_alloc.
TEST(SoftShadow, EveryRefusedAllocationLeavesTheBitmapWhole) {
  struct Case {
    const char* name;
    bool alpha;     // the bitmap has an alpha channel (else the shadow makes one)
    double radius;  // 0: the box blur
  };
  const Case kCases[] = {{"box blur", true, 0}, {"gaussian blur", true, 1.5}, {"no alpha channel yet", false, 0}};
  for (const Case& c : kCases) {
    SweepEveryAllocation<OneBitmap>(
        c.name,
        [&] {
          auto r = std::make_unique<OneBitmap>();
          r->Bitmap = std::make_unique<TIEBitmap>(20, 16, ie24RGB);
          r->Bitmap->Fill(0x00C08040);
          if (c.alpha)
            for (int y = 0; y < 16; ++y)
              for (int x = 0; x < 20; ++x)
                r->Bitmap->SetAlphaAt(x, y, x >= 5 && x <= 14 && y >= 4 && y <= 11 ? 255 : 0);
          return r;
        },
        [&](OneBitmap& r) {
          try {
            IEAddSoftShadow(r.Bitmap.get(), 2, 2, TIERect{5, 4, 14, 11}, 0x000000, 60, c.radius);
          } catch (const std::bad_alloc&) {
          }
          return true;
        },
        false);
  }
}

// The Gaussian blur of an 8-bit channel reports a refused work buffer with false, the channel as it
// was, instead of raising.
TEST(GaussianBlur, EveryRefusedAllocationIsReportedWithTheChannelWhole) {
  SweepEveryAllocation<OneBitmap>(
      "8-bit channel",
      [] {
        auto r = std::make_unique<OneBitmap>();
        r->Bitmap = std::make_unique<TIEBitmap>(40, 30, ie8g);
        for (int y = 0; y < 30; ++y)
          for (int x = 0; x < 40; ++x) r->Bitmap->GetRowAddress(y)[x] = uint8_t((x * 37 + y * 11) & 255);
        return r;
      },
      [](OneBitmap& r) { return IEGaussianBlurGray8(r.Bitmap.get(), TIERect{3, 2, 35, 27}, 2); }, true);
}

// The magic wand's routines report a refused allocation (false, or no points) instead of raising,
// with the mask untouched; the picture is a wide region with a hole so that the fill's stack, the
// grown copy and the outline all allocate. The same region in a temporary-file picture, tall enough
// for its fill to read more bands of rows than it keeps copies of, covers the copies and the segments
// that wait for a band.
TEST(MagicWand, EveryRefusedAllocationIsReportedWithTheMaskUntouched) {
  TIEBitmap bmp(300, 20, ie24RGB);
  bmp.Fill(0);
  for (int y = 8; y < 12; ++y)
    for (int x = 100; x < 110; ++x) bmp.SetRGB(x, y, TIERGB{9, 9, 9});
  TIEBitmap disk;
  disk.SetMemoryThreshold(0);
  ASSERT_TRUE(disk.Allocate(3000, 60, ie24RGB));
  ASSERT_EQ(disk.GetLocation(), ieTempFile);
  disk.Fill(0);
  for (int y = 8; y < 52; ++y)
    for (int x = 100; x < 110; ++x) disk.SetRGB(x, y, TIERGB{9, 9, 9});
  struct MaskRig {
    TIEMask Mask;
    std::vector<POINT> Points;
    int Finished = 0, Completed = 0;
    std::string State() {
      std::string t;
      for (int y = 0; y < Mask.Height; ++y)
        for (int x = 0; x < Mask.Width; ++x) t += Mask.IsSelected(x, y) ? '1' : '0';
      return t + " | " + std::to_string(Points.size()) + " points";
    }
  };
  struct Case {
    const char* name;
    TIEBitmap* picture;
    std::function<bool(TIEMask&, std::vector<POINT>&)> run;
  };
  const Case kCases[] = {
      {"fill", &bmp, [&](TIEMask& m, std::vector<POINT>&) { return IEMagicWandFill(&bmp, 0, 0, 255, &m, 0, false); }},
      {"fill dilated", &bmp, [&](TIEMask& m, std::vector<POINT>&) { return IEMagicWandFill(&bmp, 0, 0, 255, &m, 0, true); }},
      {"outline", &bmp, [&](TIEMask&, std::vector<POINT>& p) { return !(p = IEMagicWandOutline(&bmp, 0, 0, 0, false)).empty(); }},
      {"outline dilated", &bmp, [&](TIEMask&, std::vector<POINT>& p) { return !(p = IEMagicWandOutline(&bmp, 104, 9, 0, true)).empty(); }},
      {"similar colours", &bmp, [&](TIEMask& m, std::vector<POINT>&) { return IESelectSimilarColors(&bmp, 0, 0, 255, &m, 0); }},
      {"fill on disk", &disk, [&](TIEMask& m, std::vector<POINT>&) { return IEMagicWandFill(&disk, 0, 0, 255, &m, 0, false); }},
      {"outline on disk", &disk, [&](TIEMask&, std::vector<POINT>& p) { return !(p = IEMagicWandOutline(&disk, 0, 0, 0, false)).empty(); }},
  };
  for (const Case& c : kCases) {
    SweepEveryAllocation<MaskRig>(
        c.name,
        [&c] {
          auto r = std::make_unique<MaskRig>();
          EXPECT_TRUE(r->Mask.Allocate(c.picture->GetImageWidth(), c.picture->GetImageHeight(), 8));
          return r;
        },
        [&](MaskRig& r) { return c.run(r.Mask, r.Points); }, true);
  }
}

// The clipping-region painters: a device context refused after the region was made leaves no region.
TEST(TransitionRegions, RefusedDeviceContextLeavesNoRegion) {
  for (int code : {77, 114, 185}) {
    for (TFaultKind kind : {TFaultKind::PlatformObject, TFaultKind::Allocation}) {
      SCOPED_TRACE("effect " + std::to_string(code) + ", " + tq::FaultKindName(kind));
      auto run = [&](long n, bool& fired) {
        auto frame = std::make_unique<ui::TBitmap>();
        frame->SetPixelFormat(ui::pf24bit);
        frame->SetSize(64, 48);
        auto to = std::make_unique<ui::TBitmap>();
        to->SetPixelFormat(ui::pf24bit);
        to->SetSize(64, 48);
        TIERandom rng;
        tq::TFaultScope fault(kind, n);
        try {
          PaintTransitionEffect(code, frame->Canvas(), nullptr, to.get(), RECT{0, 0, 64, 48}, 1, 40, rng);
        } catch (const std::exception&) {
        }
        fired = fault.Fired();
        return fault.Points();
      };
      bool fired;
      run(-1, fired);  // the platform's first-use caches
      const long points = run(-1, fired);
      ASSERT_GT(points, 0);
      const tq::TFaultSample sample("effect " + std::to_string(code) + ", " + tq::FaultKindName(kind), points);
      for (long n : sample) {
        const tq::THeldLevels held = tq::HeldLevels();
        run(n, fired);
        EXPECT_EQ(tq::HeldLevels(), held) << sample.Trace(n);
      }
    }
  }
}

}  // namespace
