// A GIF image drawn onto a caller's canvas (still, tiled, through a painter on the canvas or into the
// image's own bitmap), given another picture (Assign) and given one colour map for all frames, failed
// at every allocation, platform bitmap and handler call they reach: each failed run leaves the frames,
// colour maps and logical screen as they were (or whole as the operation makes them), the canvas
// unlocked with its device context's state (saved levels, clip, stretch mode, palette) as found, no
// palette alive that the run made, and the next draw plays the animation again.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "gifanimtesthelp.h"
#include "gifgraphic.h"
#include "gifimage.h"
#include "gifpainter.h"
#include "heldmemory.h"
#include "importhook.h"
#include "uibitmap.h"

namespace {

using tq::TFaultKind;

// Palettes made and not yet deleted, counted at the program's imports (the fault harness counts
// bitmaps, DCs and regions, not palettes).
int livePalettes = 0;
using CreatePaletteFn = HPALETTE(WINAPI*)(const LOGPALETTE*);
using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
CreatePaletteFn realCreatePalette = nullptr;
DeleteObjectFn realDeleteObject = nullptr;

HPALETTE WINAPI CountCreatePalette(const LOGPALETTE* log) {
  HPALETTE h = realCreatePalette(log);
  if (h) ++livePalettes;
  return h;
}

BOOL WINAPI CountDeleteObject(HGDIOBJ object) {
  const bool palette = object && GetObjectType(object) == OBJ_PAL;
  const BOOL ok = realDeleteObject(object);
  if (ok && palette) --livePalettes;
  return ok;
}

uint32_t Hash(uint32_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

uint32_t HashColors(const TGIFPalette& colors) { return Hash(2166136261u, colors.data(), colors.size() * sizeof(TGIFColor)); }

// The logical screen, the global map and every frame: bounds, map, transparency, pixels.
std::string ImageState(TGIFImage& image) {
  std::ostringstream s;
  s << image.Width() << "x" << image.Height() << " background " << int(image.Header().Screen().BackgroundIndex)
    << " global " << image.GlobalColorMap().Count() << (image.GlobalColorMap().Sorted() ? " sorted #" : " #")
    << HashColors(image.GlobalColorMap().Entries());
  for (int i = 0; i < image.Images().Count(); ++i) {
    const TGIFSubImage& f = image.Images()[i];
    const TGIFGraphicControlExtension* gce = f.GraphicControlExtension();
    s << " | " << f.Left() << "," << f.Top() << " " << f.Width() << "x" << f.Height() << " map " << f.ColorMap().Count()
      << " #" << HashColors(f.ColorMap().Entries()) << (f.Transparent() ? " transparent" : "");
    if (gce) s << " gce " << gce->Disposal() << "," << gce->Delay() << "," << gce->Transparent() << "," << gce->TransparentColorIndex();
    s << " pixels #" << Hash(2166136261u, f.Pixels().data(), f.Pixels().size());
  }
  return s.str();
}

// Three frames over a 24 x 16 screen: local maps, a transparent one that restores to the background,
// one through the global map with a pixel beyond it and a transparent index it never shows.
void Animation(TGIFImage& image) {
  image.GlobalColorMap().LoadFromPalette({{0, 0, 0}, {200, 30, 30}, {30, 200, 30}, {250, 250, 250}});
  std::vector<uint8_t> a(24 * 16), b(12 * 10), c(16 * 8);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t((i * 7 + i / 24) % 5);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i % 3);
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t((i / 3) % 4);
  TGIFSubImage* first = giftest::AddFrame(image, 0, 0, 24, 16, a);
  giftest::Control(first, 1, 2, 3);  // indices 0..4: index 4 lies beyond the global map
  TGIFSubImage* second =
      giftest::AddFrame(image, 4, 3, 12, 10, b, {{10, 20, 30}, {200, 200, 0}, {0, 90, 250}, {250, 250, 250}});
  giftest::Control(second, 2, 2, 3);  // index 3 is never shown: the transparency is unused
  TGIFSubImage* third =
      giftest::AddFrame(image, 8, 8, 16, 8, c, {{90, 0, 90}, {0, 0, 0}, {200, 30, 30}, {5, 5, 5}});
  giftest::Control(third, 1, 2, 0);
}

// A 20 x 12 picture of many colours, to be reduced.
void Gradient(ui::TBitmap& bitmap) {
  bitmap.SetPixelFormat(ui::pf24bit);
  bitmap.SetSize(20, 12);
  for (int y = 0; y < 12; ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.ScanLine(y));
    for (int x = 0; x < 20; ++x) {
      row[3 * x] = uint8_t(x * 12);
      row[3 * x + 1] = uint8_t(y * 20);
      row[3 * x + 2] = uint8_t((x * y * 5) & 255);
    }
  }
}

struct Rig {
  TGIFImage Image;
  ui::TBitmap Target;  // the caller's canvas, 40 x 30
  ui::TBitmap Picture;  // what an Assign gives
  TGIFImage Other;      // what an Assign of a GIF gives
  // Finished: progress works finished less those begun (every work begun is finished, also on a
  // failure); Completed: those finished whole.
  int Finished = 0, Completed = 0;
  bool KeepsPixels = true;  // a failed draw leaves the canvas's pixels as they were

  explicit Rig(uint16_t drawOptions) {
    Animation(Image);
    Image.DrawOptions = drawOptions;
    Image.AnimationSpeed = 100000;  // the frames follow each other at once
    Image.OnProgress = [this](ui::TObject*, ui::TProgressStage stage, uint8_t percent, bool, const RECT&,
                              const std::string&) {
      if (stage == ui::psEnding) {
        ++Finished;
        if (percent == 100) ++Completed;
      }
      tq::RaiseAtHandlerFault();
      if (stage == ui::psStarting) --Finished;  // a start the handler refused begins no work
    };
    Image.WarningEvent = [](const void*, int, const std::string&) { tq::RaiseAtHandlerFault(); };
    Image.PaintEvent = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    Target.SetPixelFormat(ui::pf24bit);
    Target.SetSize(40, 30);
    Target.Canvas()->Brush()->SetColor(ui::TColor(0x408060));
    Target.Canvas()->FillRect(RECT{0, 0, 40, 30});
    Target.Canvas()->Brush()->SetColor(ui::TColor(0x2030C0));
    Target.Canvas()->FillRect(RECT{10, 5, 25, 20});
    Gradient(Picture);
    Animation(Other);
    Other.OnProgress = Image.OnProgress;  // a GIF's copy reports through the source's handler
  }

  void Draw() { Target.Canvas()->StretchDraw(RECT{2, 3, 38, 27}, &Image); }

  std::string State() {
    std::ostringstream s;
    s << ImageState(Image);
    ui::TCanvas* canvas = Target.Canvas();
    HDC dc = canvas->GetHandle();
    const int level = SaveDC(dc);
    RestoreDC(dc, -1);
    RECT clip = {};
    const int region = GetClipBox(dc, &clip);
    s << " | canvas locks " << canvas->LockCount() << " saved " << level - 1 << " clip " << region << ":" << clip.left
      << "," << clip.top << "," << clip.right << "," << clip.bottom << " stretch " << GetStretchBltMode(dc)
      << (GetCurrentObject(dc, OBJ_PAL) == GetStockObject(DEFAULT_PALETTE) ? "" : " palette selected")
      << " palettes alive " << livePalettes;
    GdiFlush();
    if (KeepsPixels) {
      uint32_t h = 2166136261u;
      for (int y = 0; y < Target.GetHeight(); ++y) h = Hash(h, Target.ScanLine(y), size_t(Target.GetWidth()) * 3);
      s << " pixels #" << h;
    }
    // What a draw shows next, on a canvas of its own; the painter's picture then goes again, so that
    // the state is read without changing what the operation left.
    if (!Image.Empty() && (Image.DrawOptions & goAnimate)) {
      ui::TBitmap next;
      next.SetPixelFormat(ui::pf24bit);
      next.SetSize(Image.Width(), Image.Height());
      next.Canvas()->StretchDraw(RECT{0, 0, Image.Width(), Image.Height()}, &Image);
      GdiFlush();
      uint32_t h = 2166136261u;
      for (int y = 0; y < next.GetHeight(); ++y) h = Hash(h, next.ScanLine(y), size_t(next.GetWidth()) * 3);
      s << " | next draw #" << h;
      Image.HaltOwnPainter();
    }
    return s.str();
  }
};

struct Op {
  const char* name;
  uint16_t drawOptions;
  bool keepsPixels;  // a failure leaves the canvas's pixels as they were (a painter has shown frames)
  std::function<void(Rig&)> run;
  std::vector<TFaultKind> kinds;
};

const std::vector<TFaultKind> kStillKinds = {TFaultKind::Allocation, TFaultKind::PlatformObject};
const std::vector<TFaultKind> kDrawKinds = {TFaultKind::Allocation, TFaultKind::PlatformObject, TFaultKind::Handler};
const std::vector<TFaultKind> kModelKinds = {TFaultKind::Allocation, TFaultKind::Handler};

const Op kOps[] = {
    {"still draw, transparent and dithered", goTransparent | goDither, true, [](Rig& r) { r.Draw(); }, kStillKinds},
    {"still draw, tiled", goTransparent | goTile, true, [](Rig& r) { r.Draw(); }, kStillKinds},
    {"painter on the canvas, dithered", goAnimate | goDirectDraw | goTransparent | goDither, false,
     [](Rig& r) { r.Draw(); }, kDrawKinds},
    {"painter into its own bitmap", goAnimate | goTransparent, false, [](Rig& r) { r.Draw(); }, kDrawKinds},
    {"painter into its own bitmap, tiled", goAnimate | goTile, false, [](Rig& r) { r.Draw(); }, kDrawKinds},
    {"assign a bitmap", goTransparent, true, [](Rig& r) { r.Image.Assign(&r.Picture); }, kModelKinds},
    {"assign a GIF", goTransparent, true, [](Rig& r) { r.Image.Assign(&r.Other); }, kModelKinds},
    {"unify the colour maps", goTransparent, true, [](Rig& r) { r.Image.UnifyColorMaps(); }, kModelKinds},
};

class GifFaults : public ::testing::TestWithParam<Op> {};

TEST_P(GifFaults, FailsWholeAndLeavesTheCanvasAsFound) {
  const Op& op = GetParam();
  tq::HeldLevels();  // the harness's hooks first: the palette counters call through them
  tq::TImportHook createPalette("CreatePalette", reinterpret_cast<void*>(&CountCreatePalette));
  tq::TImportHook deleteObject("DeleteObject", reinterpret_cast<void*>(&CountDeleteObject));
  ASSERT_TRUE(createPalette.Active() && deleteObject.Active());
  realCreatePalette = reinterpret_cast<CreatePaletteFn>(createPalette.Original());
  realDeleteObject = reinterpret_cast<DeleteObjectFn>(deleteObject.Original());
  livePalettes = 0;
  tq::TFaultSweep<Rig> sweep;
  sweep.Make = [&op] {
    auto rig = std::make_unique<Rig>(op.drawOptions);
    rig->KeepsPixels = op.keepsPixels;
    rig->Finished = rig->Completed = 0;
    return rig;
  };
  sweep.Run = [&op](Rig& r) {
    op.run(r);
    return true;
  };
  sweep.ChangesState = op.keepsPixels;
  // A picture's conversion reports its own end (100 %) before the frame it made is taken in.
  sweep.FinishCompletes = true;
  sweep.SweepKinds(op.name, op.kinds);
}

INSTANTIATE_TEST_SUITE_P(Gif, GifFaults, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

}  // namespace
