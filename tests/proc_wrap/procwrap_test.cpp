// The processing component's operations on its working bitmap: each gives what the routine it runs
// gives on a copy, makes one undo entry that brings the original back, refuses what it cannot do
// without touching the image, and works on a view's selection only.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ieareaops.h"
#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iecolorconv.h"
#include "iecolorreduction.h"
#include "iemask.h"
#include "ierotate.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "vodevovur.h"

namespace {

// Registered as a global test environment, so the library is started once before the first test
// and stopped after the last one; the ie8p conversion checked in StartUpInstallsTheColourReduction
// relies on that start-up.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { IELibraryStaticInit(); }
  void TearDown() override { IELibraryStaticFini(); }
};
// The environment passed to AddGlobalTestEnvironment belongs to the test framework from then on;
// the constant exists only so that the registration runs during static initialisation.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Blocks of a few colours with noise, so that the quantizer and the thresholds have work.
void Paint(TIEBitmap& b, unsigned seed) {
  std::mt19937 rng(seed);
  // Meaningful bytes per row, rounded up to whole bytes: 37 pixels at 24 bits give (888 + 7) / 8 =
  // 111 bytes, and at 1 bit give (37 + 7) / 8 = 5. Any padding after them is left as allocated.
  const int bytes = (b.GetImageWidth() * b.GetBitCount() + 7) / 8;
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    uint8_t* r = b.GetRowAddress(y);
    // x counts bytes, not pixels, so the bands follow the byte layout; each byte is band 0, 100 or
    // 200 plus noise 0..39, which keeps every value within 0..239.
    for (int x = 0; x < bytes; ++x) r[x] = uint8_t(((x / 9 + y / 7) % 3) * 100 + rng() % 40);
  }
}

using Op = std::function<void(TImageryProc&)>;
using Direct = std::function<void(TIEBitmap&)>;

TEST(ProcWrappers, EqualTheirRoutinesAndUndoRestores) {
  // The component fills palette and the direct routine fills directPalette in the "palette" case;
  // both are compared after the loop, at the end of the test.
  static TIERGB palette[8], directPalette[8];
  // An empty progress record, so the direct routines report nothing and only the component's
  // handlers could count.
  const TIEReductionProgress none;
  struct Case {
    const char* name;
    TIEPixelFormat format;
    bool alpha;
    Op run;
    Direct direct;
    std::string caption;
  };
  // Rotations that pass -1 as the colour are expected to match the direct call made with the
  // component's background 0x123456. The crop-rect case expects a left edge of -4 to be clipped to
  // 0, and the crop reaching outside expects the same result as IECropBitmap given the oversized
  // rectangle.
  const Case kCases[] = {
      {"shears", ie24RGB, true, [](TImageryProc& p) { p.Rotate(true, 0, -1, 30); },
       [](TIEBitmap& b) { IERotateBitmap(&b, true, 0, 0x123456, 30, nullptr, nullptr); }, "Rotate 30"},
      {"bicubic", ie24RGB, false, [](TImageryProc& p) { p.Rotate(true, 2, -1, -12.5); },
       [](TIEBitmap& b) { IERotateBitmap(&b, true, 2, 0x123456, -12.5, nullptr, nullptr); }, "Rotate -12.5"},
      {"nearest grey", ie8g, false, [](TImageryProc& p) { p.Rotate(false, 0, 0x808080, 90); },
       [](TIEBitmap& b) { IERotateBitmap(&b, false, 0, 0x808080, 90, nullptr, nullptr); }, "Rotate 90"},
      {"grey", ie24RGB, false, [](TImageryProc& p) { p.ConvertToGray(); },
       [](TIEBitmap& b) { IEConvertToGrayRect(&b, 0, 0, b.GetImageWidth(), b.GetImageHeight(), nullptr, nullptr); },
       "ConvertToGray"},
      {"grey of ie8g", ie8g, false, [](TImageryProc& p) { p.ConvertToGray(); },
       [](TIEBitmap& b) {
         // The component is expected to turn an ie8g image into 24-bit before greying, so the
         // expected copy is converted the same way first.
         b.ConvertPixelFormat(ie24RGB);
         IEConvertToGrayRect(&b, 0, 0, b.GetImageWidth(), b.GetImageHeight(), nullptr, nullptr);
       },
       "ConvertToGray"},
      {"fill", ie24RGB, true, [](TImageryProc& p) { p.Fill(TIERGB{1, 2, 3}); },
       [](TIEBitmap& b) { IEFillRect(&b, TIERect{0, 0, 1000, 1000}, TIERGB{1, 2, 3}, nullptr, nullptr); }, "Fill"},
      {"fill 1-bit", ie1g, false, [](TImageryProc& p) { p.Fill(TIERGB{255, 255, 0}); },
       [](TIEBitmap& b) { IEFillRect(&b, TIERect{0, 0, 1000, 1000}, TIERGB{255, 255, 0}, nullptr, nullptr); }, "Fill"},
      {"crop reaching outside", ie24RGB, true, [](TImageryProc& p) { p.Crop(5, 3, 500, 500); },
       [](TIEBitmap& b) { IECropBitmap(&b, TIERect{5, 3, 500, 500}); }, "Crop"},
      {"crop rect", ie8g, false, [](TImageryProc& p) { p.CropRect(TIERect{-4, 2, 10, 9}); },
       [](TIEBitmap& b) { IECropBitmap(&b, TIERect{0, 2, 10, 9}); }, "Crop"},
      {"threshold", ie24RGB, false, [](TImageryProc& p) { p.ConvertTo(2, true); },
       [&](TIEBitmap& b) { IEConvertToColors(&b, 2, true, none); }, "ConvertTo 2"},
      {"dither", ie24RGB, false, [](TImageryProc& p) { p.ConvertTo(1, false); },
       [&](TIEBitmap& b) { IEConvertToColors(&b, 1, false, none); }, "ConvertTo 1"},
      {"16 colours", ie24RGB, false, [](TImageryProc& p) { p.ConvertTo(16, false); },
       [&](TIEBitmap& b) { IEConvertToColors(&b, 16, false, none); }, "ConvertTo 16"},
      {"16 colours of ie8g", ie8g, false, [](TImageryProc& p) { p.ConvertTo(16, false); },
       [&](TIEBitmap& b) {
         // As with greying, an ie8g image is expected to be reduced only after it has been widened
         // to 24 bits.
         b.ConvertPixelFormat(ie24RGB);
         IEConvertToColors(&b, 16, false, none);
       },
       "ConvertTo 16"},
      {"palette", ie24RGB, false, [](TImageryProc& p) { p.ConvertToPalette(8, palette, false); },
       [&](TIEBitmap& b) { IEConvertToPaletteColors(&b, 8, directPalette, false, none); }, "ConvertToPalette"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh component, so the count of one undo entry belongs to that case alone.
    TImageryProc proc(true);
    // This is the background that the cases passing -1 expect.
    proc.SetBackgroundValue(0x123456);
    TIEBitmap* work = proc.GetWorkingBitmap();
    // Odd sizes (37 by 23) keep rows from ending on a byte or tile boundary.
    ASSERT_TRUE(work->Allocate(37, 23, c.format));
    Paint(*work, 7);
    // Marking the alpha as not all 255 makes the alpha cases carry a real channel through the
    // operation and the comparisons.
    if (c.alpha) Paint(*work->GetAlphaChannel(), 8), work->GetAlphaChannel()->IsAll255 = false;
    TIEBitmap original, expected;
    // original and expected are copied before the operation runs, so both start from the same
    // pixels.
    original.Assign(work);
    expected.Assign(work);
    c.direct(expected);
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    c.run(proc);
    EXPECT_TRUE(IEBitmapsEqual(work, &expected));
    // Without this check, an operation that did nothing would pass both the equality test and the
    // undo test.
    EXPECT_FALSE(IEBitmapsEqual(work, &original));
    // OnFinishWork must fire exactly once for each successful operation.
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(proc.UndoEntryCount(), 1);
    EXPECT_EQ(proc.UndoCaptionOf(0), c.caption);
    proc.Undo(false);
    EXPECT_TRUE(IEBitmapsEqual(work, &original));
  }
  // Checked after the loop, because only the palette case writes the two arrays.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IESameRGB(palette[i], directPalette[i])) << i;
}

TEST(ProcWrappers, RefusalsLeaveImageAndUndoAlone) {
  struct Case {
    const char* name;
    bool transparent;
    Op run;
  };
  // A zeroed two-entry palette, used only by the refusal with a count of 0.
  TIERGB pal[2] = {};
  // With inclusive coordinates, 0..36 by 0..22 is every pixel of the 37 by 23 image, so that crop
  // and the larger one are refused as no-ops. A crop wholly outside (x from 40) or inverted keeps
  // no pixel. Quality 3, angle 0 and a NaN angle are refused as well.
  const Case kCases[] = {
      {"angle 0", false, [](TImageryProc& p) { p.Rotate(true, 1, -1, 0); }},
      {"quality 3", false, [](TImageryProc& p) { p.Rotate(true, 3, -1, 30); }},
      {"angle not finite", false, [](TImageryProc& p) { p.Rotate(true, 0, -1, std::nan("")); }},
      {"crop of the whole image", false, [](TImageryProc& p) { p.Crop(0, 0, 36, 22); }},
      {"crop beyond the whole image", false, [](TImageryProc& p) { p.Crop(-5, -5, 99, 99); }},
      {"crop wholly outside", false, [](TImageryProc& p) { p.Crop(40, 0, 50, 10); }},
      {"crop inverted", false, [](TImageryProc& p) { p.Crop(9, 9, 3, 3); }},
      {"palette of 0", false, [&](TImageryProc& p) { p.ConvertToPalette(0, pal, true); }},
      {"no palette", false, [](TImageryProc& p) { p.ConvertToPalette(8, nullptr, true); }},
      {"opaque area without alpha", false, [](TImageryProc& p) { p.CropToOpaqueArea(); }},
      {"opaque area of a transparent image", true, [](TImageryProc& p) { p.CropToOpaqueArea(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TImageryProc proc(true);
    TIEBitmap* work = proc.GetWorkingBitmap();
    work->Allocate(37, 23, ie24RGB);
    Paint(*work, 3);
    // An alpha channel of all zeros has no opaque pixel, so CropToOpaqueArea has nothing to keep.
    if (c.transparent) work->GetAlphaChannel()->Fill(0), work->GetAlphaChannel()->IsAll255 = false;
    TIEBitmap original;
    original.Assign(work);
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    c.run(proc);
    // Each refusal must satisfy all three checks: the pixels are unchanged, no undo entry is made
    // and no finish event fires.
    EXPECT_TRUE(IEBitmapsEqual(work, &original));
    EXPECT_EQ(proc.UndoEntryCount(), 0);
    EXPECT_EQ(finished, 0);
  }
  // more than 1024 colours: the image stays, the entry is made all the same
  TImageryProc proc(true);
  proc.GetWorkingBitmap()->Allocate(10, 10, ie24RGB);
  Paint(*proc.GetWorkingBitmap(), 4);
  TIEBitmap original;
  original.Assign(proc.GetWorkingBitmap());
  // 2000 is above the 1024-colour limit, so the pixels are expected to stay as they are, yet the
  // caption shows that an entry is still made.
  proc.ConvertTo(2000, false);
  EXPECT_TRUE(IEBitmapsEqual(proc.GetWorkingBitmap(), &original));
  EXPECT_EQ(proc.UndoCaptionOf(0), "ConvertTo 2000");

  // a format the gate may not convert: refused before any entry
  TImageryProc strict(true);
  // With automatic conversion off, ie8g is not a format ConvertTo may accept, so it is refused
  // before any undo entry and the format stays ie8g.
  strict.AutoConvertFormat = false;
  strict.GetWorkingBitmap()->Allocate(10, 10, ie8g);
  strict.ConvertTo(16, false);
  EXPECT_EQ(strict.GetWorkingBitmap()->GetPixelFormat(), ie8g);
  EXPECT_EQ(strict.UndoEntryCount(), 0);
  strict.ConvertToGray();  // the selection frame's gate likewise
  EXPECT_EQ(strict.UndoEntryCount(), 0);
}

// The crop makes no undo entry, and AutoUndo is on again afterwards, also when a handler raised on the
// way out: the next operation is undoable.
TEST(ProcWrappers, CropToOpaqueAreaMakesNoUndoEntry) {
  const struct {
    const char* what;
    bool progressRaises, finishRaises;
  } kCases[] = {{"handlers quiet", false, false}, {"progress raises", true, false}, {"finish raises", false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TImageryProc proc(true);
    TIEBitmap* work = proc.GetWorkingBitmap();
    work->Allocate(30, 20, ie24RGB);
    Paint(*work, 5);
    // The alpha is zero except at (4,6) and (12,15), so the expected crop is their bounding box;
    // an alpha of only 1 already counts as opaque.
    TIEBitmap* alpha = work->GetAlphaChannel();
    alpha->Fill(0);
    alpha->SetByte(4, 6, 1);
    alpha->SetByte(12, 15, 200);
    alpha->IsAll255 = false;
    TIEBitmap expected;
    expected.Assign(work);
    IECropBitmap(&expected, TIERect{4, 6, 12, 15});
    // Either handler throwing must propagate out of CropToOpaqueArea, and it must still leave no
    // entry with AutoUndo turned back on.
    if (c.progressRaises) proc.OnProgress = [](void*, int) { throw std::runtime_error("progress"); };
    if (c.finishRaises) proc.OnFinishWork = [](void*) { throw std::runtime_error("finish"); };
    if (c.progressRaises || c.finishRaises) {
      EXPECT_THROW(proc.CropToOpaqueArea(), std::runtime_error);
    } else {
      proc.CropToOpaqueArea();
      EXPECT_TRUE(IEBitmapsEqual(work, &expected));
    }
    EXPECT_EQ(proc.UndoEntryCount(), 0);
    EXPECT_TRUE(proc.AutoUndo);
    // The handlers are cleared so that the Fill below cannot throw; its single entry shows that
    // undo works again.
    proc.OnProgress = nullptr;
    proc.OnFinishWork = nullptr;
    proc.Fill(TIERGB{1, 2, 3});
    EXPECT_EQ(proc.UndoEntryCount(), 1);
  }
}

// A view whose selection is a ring: the operations change the selected pixels only.
TEST(ProcWrappers, SelectionOfAnAttachedView) {
  TImageryView* view = ui::New<TImageryView>(nullptr);
  TIEBitmap* image = view->GetIEBitmap();
  image->Allocate(40, 30, ie24RGB);
  Paint(*image, 9);
  view->UpdateView();
  TImageryProc proc(true);
  // Once a view is attached, the component works on the view's bitmap, which is asserted at the
  // start of each case.
  proc.SetAttachedImageryValue(view);
  // a selection made by the view, whose mask then becomes the ring
  view->SetSelectionBase(iesbBitmap);
  view->SelectRect(0, 0, 39, 29, 0);
  TIEMask* mask = view->GetSelectionMask();
  ASSERT_EQ(mask->Width, 40);
  mask->Clear();
  // Squared distance from (20,14) between 16 and 81, so radius 4 to 9: (24,14) gives 16 and is in,
  // (20,14) gives 0 and (30,14) gives 100 and are out.
  auto inRing = [](int x, int y) {
    const int d = (x - 20) * (x - 20) + (y - 14) * (y - 14);
    return d >= 16 && d <= 81;
  };
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      if (inRing(x, y)) mask->SetPixel(x, y, 1);
  TIEBitmap original;
  original.Assign(image);

  struct Case {
    const char* name;
    Op run;
    std::function<TIERGB(TIERGB)> selected;
  };
  const Case kCases[] = {
      {"fill", [](TImageryProc& p) { p.Fill(TIERGB{9, 8, 7}); }, [](TIERGB) { return TIERGB{9, 8, 7}; }},
      {"grey", [](TImageryProc& p) { p.ConvertToGray(); },
       [](TIERGB c) {
         // Expected grey from the library's weights, with the weighted sum divided by 100 and
         // truncated.
         const uint8_t g = uint8_t((c.r * IEGrayWeightRed + c.g * IEGrayWeightGreen + c.b * IEGrayWeightBlue) / 100);
         return TIERGB{g, g, g};
       }},
  };
  // The cases share one component; each Undo restores the original, so the next case starts from
  // the same pixels.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.run(proc);
    TIEBitmap* work = proc.GetWorkingBitmap();
    ASSERT_EQ(work, view->GetIEBitmap());
    int wrong = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        // Pixels in the ring must show the operation's result, and all other pixels must keep the
        // original value.
        const TIERGB want = inRing(x, y) ? c.selected(original.GetRGB(x, y)) : original.GetRGB(x, y);
        if (!IESameRGB(work->GetRGB(x, y), want)) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    proc.Undo(false);
    EXPECT_TRUE(IEBitmapsEqual(view->GetIEBitmap(), &original));
  }

  // a selection whose mask is empty: the whole image
  mask->Clear();
  ASSERT_TRUE(view->GetSelected());
  proc.Fill(TIERGB{1, 1, 1});
  TIEBitmap whole;
  whole.Assign(&original);
  IEFillRect(&whole, TIERect{0, 0, 39, 29}, TIERGB{1, 1, 1}, nullptr, nullptr);
  EXPECT_TRUE(IEBitmapsEqual(view->GetIEBitmap(), &whole));
  // The view is detached before it is deleted.
  proc.SetAttachedImageryValue(nullptr);
  delete view;
}

// What the component reports of an attached view's selection: the rectangle (right and bottom
// exclusive), the view's mask, also without a selection, and the view's outline; true exactly while
// the view has a selection, the whole image when its mask is empty.
TEST(ProcWrappers, SelectionInfoOfAnAttachedView) {
  TImageryView* view = ui::New<TImageryView>(nullptr);
  view->GetIEBitmap()->Allocate(40, 30, ie24RGB);
  view->UpdateView();
  view->SetSelectionBase(iesbBitmap);
  TImageryProc proc(true);
  struct Info {
    bool selected;
    int x1, y1, x2, y2;
    TIEMask* mask;
    const POINT* polygon;
    int count;
  };
  // Each call to info reads a fresh snapshot of the selection info into a new Info.
  auto info = [&] {
    Info i;
    i.selected = proc.GetSelectionInfo(i.x1, i.y1, i.x2, i.y2, i.mask, i.polygon, i.count);
    return i;
  };
  auto expectRect = [](const Info& i, int x1, int y1, int x2, int y2) {
    EXPECT_EQ(i.x1, x1);
    EXPECT_EQ(i.y1, y1);
    EXPECT_EQ(i.x2, x2);
    EXPECT_EQ(i.y2, y2);
  };

  proc.GetWorkingBitmap()->Allocate(12, 8, ie24RGB);
  // Without a view, the rectangle is the component's own 12 by 8 image, with right and bottom
  // exclusive, and there is no mask or outline.
  Info i = info();  // no view: the component's own image
  EXPECT_FALSE(i.selected);
  expectRect(i, 0, 0, 12, 8);
  EXPECT_EQ(i.mask, nullptr);
  EXPECT_EQ(i.polygon, nullptr);
  EXPECT_EQ(i.count, 0);

  proc.SetAttachedImageryValue(view);
  i = info();  // a view without a selection: its mask all the same, no outline
  EXPECT_FALSE(i.selected);
  expectRect(i, 0, 0, 40, 30);
  EXPECT_EQ(i.mask, view->GetSelectionMask());
  EXPECT_EQ(i.polygon, nullptr);
  EXPECT_EQ(i.count, 0);

  // Selecting (3,2)-(15,10) is expected to report exactly that rectangle.
  view->SelectRect(3, 2, 15, 10, 0);
  ASSERT_TRUE(view->GetSelected());
  ASSERT_GT(view->GetSelectionPolygonCount(), 2);
  i = info();
  EXPECT_TRUE(i.selected);
  expectRect(i, 3, 2, 15, 10);  // the view selects up to, not including, the corner given
  EXPECT_EQ(i.mask, view->GetSelectionMask());
  EXPECT_EQ(i.polygon, view->GetSelectionPolygon());
  EXPECT_EQ(i.count, view->GetSelectionPolygonCount());
  // The outline's x extent starts at the left edge 3 and reaches at least the last selected
  // column, 14.
  int minX = INT_MAX, maxX = INT_MIN;
  for (int k = 0; k < i.count; ++k) {
    minX = std::min<int>(minX, i.polygon[k].x);
    maxX = std::max<int>(maxX, i.polygon[k].x);
  }
  EXPECT_EQ(minX, 3);
  EXPECT_GE(maxX, 14);

  // With an empty mask, the whole image is reported while the selection and the outline count stay
  // as they are.
  view->GetSelectionMask()->Clear();  // a selection whose mask is empty
  i = info();
  EXPECT_TRUE(i.selected);
  expectRect(i, 0, 0, 40, 30);
  EXPECT_EQ(i.count, view->GetSelectionPolygonCount());

  // After Deselect, the whole image is reported with no outline.
  view->Deselect();
  i = info();
  EXPECT_FALSE(i.selected);
  expectRect(i, 0, 0, 40, 30);
  EXPECT_EQ(i.count, 0);
  proc.SetAttachedImageryValue(nullptr);
  delete view;
}

// The library's start-up routes the pixel buffer's conversion to ie8p through the quantizer: a
// picture of exactly five colours keeps them.
TEST(ProcWrappers, StartUpInstallsTheColourReduction) {
  // Five colours on diagonals, (x + y) mod 5, with PaletteColorTarget 5, so an exact reduction
  // must keep every pixel's colour.
  TIEBitmap b(20, 10, ie24RGB);
  const TIERGB colours[5] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 30}, {200, 10, 90}, {7, 7, 250}};
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) b.SetRGB(x, y, colours[(x + y) % 5]);
  b.PaletteColorTarget = 5;
  b.ConvertPixelFormat(ie8p);
  ASSERT_EQ(b.GetPixelFormat(), ie8p);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_TRUE(IESameRGB(b.GetPixelRGB(x, y), colours[(x + y) % 5])) << x << "," << y;
}

}  // namespace
