// Layer compositing, pixel by pixel, through DrawLayersTo (100 %, no window): opacity, masks, the
// outside-image modes, rotated layers, magnifying glasses, the merged extent and MergeAllLayers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "ieblend.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "imageryview.h"
#include "ieutils.h"
#include "vodevovur.h"
#include "../support/scopedvalue.h"

using namespace ui;

namespace {

class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    view = New<TImageryView>(nullptr);
    view->SetBackground(RGB(0, 0, 255));
    Image0(60, 60, RGB(255, 255, 255));
  }
  void TearDown() override { view->Free(); }
  void Image0(int w, int h, COLORREF c) {
    view->GetIEBitmap()->Allocate(w, h, ie24RGB);
    view->GetIEBitmap()->Fill(double(c));
    view->UpdateView();
  }
  // A new layer of w x h in one colour at (x, y); the view's current layer stays layer 0.
  TIELayer* Layer(int w, int h, COLORREF c, int x, int y) {
    const int i = view->AddLayer();
    TIELayer* l = view->GetLayer(i);
    l->Bitmap->Allocate(w, h, ie24RGB);
    l->Bitmap->Fill(double(c));
    l->PosX = x;
    l->PosY = y;
    view->SetCurrentLayer(0);
    return l;
  }
  TIERGB At(int x, int y) { return out.GetRGB(x, y); }
  TImageryView* view = nullptr;
  TIEBitmap out;
};

std::string S(int r, int g, int b) { return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b); }
std::string S(TIERGB c) { return S(c.r, c.g, c.b); }

TEST_F(Compose, TransparencyBlendsWithTheLibrarysAlphaRule) {
  TIELayer* black = Layer(20, 20, RGB(0, 0, 0), 10, 10);
  struct Case {
    int transparency;
    uint8_t expected;
  };
  const Case cases[] = {{128, IEAlphaMix(255, 0, 128)}, {255, 0}, {0, 255}, {1, IEAlphaMix(255, 0, 1)}};
  for (const Case& c : cases) {
    black->Transparency = c.transparency;
    out.Allocate(1, 1, ie24RGB);
    view->DrawLayersTo(&out);
    ASSERT_EQ(60, out.GetImageWidth());
    EXPECT_EQ(c.expected, At(15, 15).r) << c.transparency;
    EXPECT_EQ(c.expected, At(29, 29).g) << c.transparency;
    EXPECT_EQ(S(255, 255, 255), S(At(30, 30)));  // outside the layer
  }
  EXPECT_EQ(127, IEAlphaMix(255, 0, 128));
}

TEST_F(Compose, OffsetMaskCutsTheLayerBelowIt) {
  TIELayer* red = Layer(20, 20, RGB(255, 0, 0), 10, 10);
  TIELayer* mask = Layer(20, 20, RGB(0, 0, 0), 15, 12);
  mask->IsMask = true;
  mask->Visible = false;
  mask->Bitmap->Allocate(20, 20, ie8g);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) mask->Bitmap->SetByte(x, y, uint8_t(x * 12 + y));
  view->DrawLayersTo(&out);
  // layer column i reads mask column i + 10 - 15, row j mask row j + 10 - 12; outside the mask: 0
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 20; ++i) {
      const int m = i - 5, r = j - 2;
      const int a = m >= 0 && r >= 0 ? m * 12 + r : 0;
      const TIERGB c = At(10 + i, 10 + j);
      ASSERT_EQ(255, c.r) << i << "," << j;
      ASSERT_EQ(IEAlphaMix(255, 0, a), c.g) << i << "," << j;
    }
  // the layer's own alpha comes back after the drawing
  EXPECT_FALSE(red->Bitmap->AlphaPresent());

  // a mask above a rotated layer is not used
  mask->Bitmap->Fill(0);
  view->UpdateView();  // the combined alpha follows the change
  red->SetRotation(90);  // a square about its centre: the same place
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(255, 0, 0), S(At(12, 12)));
  EXPECT_EQ(S(255, 0, 0), S(At(28, 28)));
}

TEST_F(Compose, OutsideImageModes) {
  // a green layer half outside layer 0 on the right
  Layer(20, 10, RGB(0, 200, 0), 50, 5);
  // the merged area right of layer 0 starts as the Background blue (0, 0, 255)
  struct Case {
    uint8_t mode;
    int x, y;
    uint8_t r, g, b;
  };
  const Case cases[] = {
      {0, 55, 8, 0, 200, 0},                                     // inside layer 0
      {0, 65, 8, 0, 200, 0},                                     // outside, shown normally
      {1, 55, 8, 0, 200, 0},                                     // inside layer 0: opaque
      {1, 65, 8, 0, IEAlphaMix(0, 200, 60), IEAlphaMix(255, 0, 60)},  // outside: opacity 60
      {2, 65, 8, 0, 200, 0},                                     // x + y odd: kept
      {2, 66, 8, 128, 128, 128},                                 // even: grey
      {2, 66, 40, 128, 128, 128},                                // the bare area outside as well
      {2, 30, 30, 255, 255, 255},                                // inside layer 0: untouched
      {3, 65, 8, 60, 255, 60},                                   // outside: +60 per channel, clamped
      {3, 60, 20, 60, 60, 255},                                  // the first column outside
      {3, 59, 20, 255, 255, 255},                                // the last column inside
  };
  for (const Case& c : cases) {
    view->OutsideImageMode = c.mode;
    view->UpdateView();
    out.FreeStorage(true);
    view->DrawLayersTo(&out);
    ASSERT_EQ(70, out.GetImageWidth());
    EXPECT_EQ(S(c.r, c.g, c.b), S(At(c.x, c.y))) << "mode " << int(c.mode) << " at " << c.x << "," << c.y;
  }
}

TEST_F(Compose, TinyLayersAreNotDrawn) {
  TIELayer* dot = Layer(1, 1, RGB(0, 0, 0), 0, 0);
  dot->Width = dot->Height = 30;  // displayed large, still a 1 x 1 bitmap
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(255, 255, 255), S(At(10, 10)));
  dot->Bitmap->Allocate(2, 1, ie24RGB);  // 2 pixels on one axis are enough
  dot->Bitmap->Fill(0);
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(0, 0, 0), S(At(10, 10)));
}

TEST_F(Compose, RotatedLayerRecordsItsTurnedOutline) {
  TIELayer* l = Layer(20, 10, RGB(255, 0, 0), 20, 20);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 2; ++x) l->Bitmap->SetRGB(x, y, IEMakeRGB(0, 0, 255));  // the left edge blue
  l->SetRotation(90);
  view->DrawLayersTo(&out);
  // the corners turn a quarter counter-clockwise about the centre (10, 5) of the 20 x 10 layer
  const int expected[8] = {25, 35, 25, 15, 35, 15, 35, 35};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(expected[k], l->DrawInfo[8 + k]) << k;
  EXPECT_EQ(20, l->PosX);  // the saved place comes back after the drawing
  EXPECT_EQ(0, l->Width);
  // the turned layer fills (25, 15) - (35, 35): its left edge is now the bottom
  EXPECT_EQ(S(0, 0, 255), S(At(30, 34)));
  EXPECT_EQ(S(255, 0, 0), S(At(30, 16)));
  EXPECT_EQ(S(255, 255, 255), S(At(24, 25)));
  EXPECT_EQ(S(255, 255, 255), S(At(30, 36)));
  EXPECT_TRUE(view->IsPointInLayer(30, 20, 1));
  EXPECT_FALSE(view->IsPointInLayer(22, 20, 1));  // inside the unturned place, outside the outline
}

// When the turned copy of a rotated layer cannot be had, the layer is left out of this drawing (what
// lies below shows) and its place and size stay as they were.
TEST_F(Compose, RotatedLayerWhoseTurnCannotBeHadIsNotDrawn) {
  TIELayer* l = Layer(100, 100, RGB(0, 0, 0), 10, 10);
  l->Bitmap->Allocate(100, 100, ie8g);  // 10000 bytes, turned by 30 degrees 137 x 137
  l->Bitmap->Fill(0);
  l->SetRotation(30);
  view->DrawLayersTo(&out);
  ASSERT_EQ(S(0, 0, 0), S(At(40, 40)));
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
  tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 15000);
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(255, 255, 255), S(At(40, 40)));
  EXPECT_EQ(10, l->PosX);
  EXPECT_EQ(10, l->PosY);
  EXPECT_EQ(0, l->Width);
  EXPECT_EQ(0, l->Height);
}

TEST_F(Compose, GlassOverLayer0ShowsItDoubled) {
  TIEBitmap* image = view->GetIEBitmap();
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) image->SetRGB(x, y, IEMakeRGB(uint8_t(x * 4), uint8_t(y * 4), 7));
  TIELayer* glass = Layer(20, 20, RGB(0, 0, 0), 20, 20);
  glass->Magnify = true;
  glass->MagnifySource = 0;
  glass->MagnifyFactor = 2;
  view->DrawLayersTo(&out);
  // the glass is centred on (30, 30) and shows the 10 x 10 image pixels around it at twice their size
  for (int gy = 0; gy < 20; ++gy)
    for (int gx = 0; gx < 20; ++gx) {
      const TIERGB c = At(20 + gx, 20 + gy);
      ASSERT_EQ((25 + gx / 2) * 4, c.r) << gx << "," << gy;
      ASSERT_EQ((25 + gy / 2) * 4, c.g) << gx << "," << gy;
    }
  EXPECT_EQ(S(19 * 4, 19 * 4, 7), S(At(19, 19)));

  // a round glass leaves its corners to what lies beneath, also where layers outside the image are
  // cut at its edge (outside-image mode 1)
  glass->MagnifyShape = 1;
  for (uint8_t mode : {uint8_t(1), uint8_t(0)}) {
    view->OutsideImageMode = mode;
    view->DrawLayersTo(&out);
    EXPECT_EQ(S(20 * 4, 20 * 4, 7), S(At(20, 20))) << int(mode);
    EXPECT_EQ(S((25 + 1) * 4, (25 + 5) * 4, 7), S(At(22, 30))) << int(mode);  // inside the ellipse: magnified
  }
}

// A glass whose bitmap of its new size cannot be had is reported left out of the drawing, and is
// drawn at that size once the memory is there.
TEST_F(Compose, AGlassWhoseNewSizeCannotBeHadIsLeftOut) {
  view->SetLegacyBitmapValue(false);  // the glass's pixels in memory, where the limit below holds
  TIELayer* glass = Layer(20, 20, RGB(0, 0, 0), 10, 10);
  glass->Magnify = true;
  glass->MagnifySource = 0;
  glass->MagnifyFactor = 2;
  ASSERT_TRUE(view->DrawLayersTo(&out));
  glass->Width = glass->Height = 40;  // 4800 bytes
  {
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 4000);
    EXPECT_FALSE(view->DrawLayersTo(&out));
  }
  EXPECT_EQ(20, glass->Bitmap->GetImageWidth());  // the old glass stays
  EXPECT_EQ(S(255, 255, 255), S(At(5, 5)));
  ASSERT_TRUE(view->DrawLayersTo(&out));
  EXPECT_EQ(40, glass->Bitmap->GetImageWidth());
  EXPECT_EQ(40, glass->Bitmap->GetImageHeight());
}

TEST_F(Compose, LayersLeftOfTheImageWidenTheMergedResult) {
  Image0(40, 30, RGB(255, 255, 255));
  Layer(20, 10, RGB(255, 0, 0), -10, 5);
  view->DrawLayersTo(&out);
  ASSERT_EQ(50, out.GetImageWidth());
  ASSERT_EQ(30, out.GetImageHeight());
  EXPECT_EQ(S(255, 0, 0), S(At(0, 5)));     // the layer starts at the left edge
  EXPECT_EQ(S(0, 0, 255), S(At(0, 0)));     // around it: the Background
  EXPECT_EQ(S(255, 0, 0), S(At(19, 14)));
  EXPECT_EQ(S(255, 255, 255), S(At(20, 5)));  // layer 0 from x = 10
  EXPECT_EQ(S(255, 255, 255), S(At(10, 0)));
  EXPECT_EQ(S(255, 255, 255), S(At(49, 29)));

  TIEBitmap drawn;
  drawn.Assign(&out);
  view->MergeAllLayers();
  EXPECT_EQ(1, view->GetLayerCount());
  TIEBitmap* merged = view->GetIEBitmap();
  ASSERT_EQ(50, merged->GetImageWidth());
  ASSERT_EQ(30, merged->GetImageHeight());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 50; ++x) {
      const TIERGB a = drawn.GetRGB(x, y), b = merged->GetRGB(x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
}

}  // namespace

namespace {

// A merge whose picture cannot be had (a layer as far off as a layer stream allows asks for one 16
// million pixels square, beyond any picture of the library) reports it and changes nothing: the
// picture and its layers stay.
TEST_F(Compose, AMergeThatCannotBeHadKeepsThePictureAndItsLayers) {
  view->GetIEBitmap()->SetRGB(3, 4, TIERGB{3, 2, 1});  // blue 3, green 2, red 1
  TIELayer* close = Layer(10, 10, RGB(255, 0, 0), 5, 5);
  TIELayer* distant = Layer(4, 4, RGB(0, 255, 0), -16000000, -16000000);
  EXPECT_FALSE(view->MergeAllLayers());
  ASSERT_EQ(3, view->GetLayerCount());
  EXPECT_EQ(close, view->GetLayer(1));
  EXPECT_EQ(distant, view->GetLayer(2));
  EXPECT_EQ(-16000000, distant->PosX);
  TIEBitmap* picture = view->GetLayer(0)->Bitmap;
  ASSERT_EQ(60, picture->GetImageWidth());
  EXPECT_EQ(S(1, 2, 3), S(picture->GetRGB(3, 4)));
  EXPECT_EQ(S(255, 255, 255), S(picture->GetRGB(10, 10)));
  EXPECT_EQ(S(255, 0, 0), S(close->Bitmap->GetRGB(0, 0)));
  // brought back within reach, the same layers merge
  distant->PosX = distant->PosY = 50;
  EXPECT_TRUE(view->MergeAllLayers());
  EXPECT_EQ(1, view->GetLayerCount());
  EXPECT_EQ(S(255, 0, 0), S(view->GetIEBitmap()->GetRGB(10, 10)));
  EXPECT_EQ(S(0, 255, 0), S(view->GetIEBitmap()->GetRGB(52, 52)));
}

// Merging with each allocation, and each platform bitmap, refused in turn (the mask's grey copy and
// combined alpha, a turned layer's copy, the merged picture, layer 0's new pixels): the merge keeps
// the picture and every layer as they were, or gives the picture it gives with nothing refused.
TEST(ComposeFaults, AMergeKeepsThePictureAndItsLayersOrMergesWhole) {
  auto make = [] {
    TImageryView* v = New<TImageryView>(nullptr);
    v->SetBackground(RGB(0, 0, 255));
    v->GetIEBitmap()->Allocate(40, 30, ie24RGB);
    v->GetIEBitmap()->Fill(double(RGB(255, 255, 255)));
    v->UpdateView();
    auto add = [&](int w, int h, TIEPixelFormat f, int x, int y) {
      TIELayer* l = v->GetLayer(v->AddLayer());
      l->Bitmap->Allocate(w, h, f);
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) l->Bitmap->SetRGB(i, j, TIERGB{uint8_t(i * 9), uint8_t(j * 11), 200});
      l->PosX = x;
      l->PosY = y;
      return l;
    };
    add(20, 20, ie24RGB, 4, 3);
    add(20, 20, ie24RGB, 8, 6)->IsMask = true;  // a colour mask: read through a grey copy
    add(12, 8, ie24RGB, 22, 12)->SetRotation(30);
    v->SetCurrentLayer(0);
    return v;
  };
  auto same = [](TIEBitmap* a, TIEBitmap* b) {
    if (a->GetImageWidth() != b->GetImageWidth() || a->GetImageHeight() != b->GetImageHeight()) return false;
    for (int y = 0; y < a->GetImageHeight(); ++y)
      for (int x = 0; x < a->GetImageWidth(); ++x)
        if (!IESameRGB(a->GetPixelRGB(x, y), b->GetPixelRGB(x, y))) return false;
    return true;
  };
  TImageryView* reference = make();
  ASSERT_TRUE(reference->MergeAllLayers());
  TIEBitmap expected;
  expected.Assign(reference->GetIEBitmap());
  reference->Free();
  for (tq::TFaultKind kind : {tq::TFaultKind::Allocation, tq::TFaultKind::PlatformObject}) {
    long points;
    {
      TImageryView* v = make();
      {
        tq::TFaultScope count(kind, -1);
        ASSERT_TRUE(count.Armed());
        v->MergeAllLayers();
        points = count.Points();
      }
      v->Free();
    }
    const tq::TFaultLoop loop(tq::FaultKindName(kind), points);
    for (long n : loop) {
      SCOPED_TRACE(testing::Message() << tq::FaultKindName(kind) << " " << loop.Trace(n));
      TImageryView* v = make();
      TIEBitmap before;
      before.Assign(v->GetLayer(0)->Bitmap);
      {
        tq::TFaultScope fault(kind, n);
        ASSERT_TRUE(fault.Armed());
        try {
          v->MergeAllLayers();
        } catch (const std::exception&) {  // an exception reaching the caller reports it as well
        }
      }
      if (v->GetLayerCount() == 1) {
        EXPECT_TRUE(same(&expected, v->GetIEBitmap()));
      } else {
        EXPECT_EQ(4, v->GetLayerCount());
        EXPECT_TRUE(same(&before, v->GetLayer(0)->Bitmap));
      }
      v->Free();
    }
  }
}

TEST_F(Compose, MovedLayer0AndLayerFiltersUseTheLayerPath) {
  Image0(20, 10, RGB(255, 255, 255));
  // layer 0 one pixel to the right: drawn at its place, the Background left of it
  view->GetLayer(0)->PosX = 1;
  view->DrawLayersTo(&out);
  ASSERT_EQ(21, out.GetImageWidth());
  EXPECT_EQ(S(0, 0, 255), S(At(0, 5)));
  EXPECT_EQ(S(255, 255, 255), S(At(1, 5)));
  view->GetLayer(0)->PosX = 0;

  // a 2 x 1 layer shown 20 wide: plain pixel doubling without filter, a ramp with its own filter
  TIELayer* l = Layer(2, 1, RGB(0, 0, 0), 0, 0);
  l->Bitmap->SetRGB(1, 0, IEMakeRGB(200, 200, 200));
  l->Width = 20;
  l->Height = 4;
  view->DrawLayersTo(&out);
  int distinct = 0;
  for (int x = 1; x < 20; ++x) distinct += At(x, 2).r != At(x - 1, 2).r;
  EXPECT_EQ(1, distinct);
  EXPECT_EQ(0, At(9, 2).r);
  EXPECT_EQ(200, At(10, 2).r);
  l->ResampleFilter = rfBilinear;
  l->UseResampleFilter = true;
  view->DrawLayersTo(&out);
  distinct = 0;
  for (int x = 1; x < 20; ++x) distinct += At(x, 2).r != At(x - 1, 2).r;
  EXPECT_GT(distinct, 4);
  EXPECT_LT(At(0, 2).r, 40);
  EXPECT_GT(At(19, 2).r, 160);
}

TEST_F(Compose, DrawLayersToPutsTheViewsGeometryBack) {
  Image0(300, 200, RGB(255, 255, 255));
  view->SetZoom(250);
  view->SetViewOrigin(40, 30);
  Layer(20, 20, RGB(0, 0, 0), -5, -5);
  const double zoom = view->GetZoom();
  const int ox = view->GetViewOriginX(), oy = view->GetViewOriginY();
  const int cx = view->GetCenterOffsetX(), cy = view->GetCenterOffsetY();
  const RECT src = view->GetSourceRect();
  const int client = view->ImageToClientX(100);
  view->DrawLayersTo(&out);
  EXPECT_EQ(305, out.GetImageWidth());
  EXPECT_EQ(zoom, view->GetZoom());
  EXPECT_EQ(ox, view->GetViewOriginX());
  EXPECT_EQ(oy, view->GetViewOriginY());
  EXPECT_EQ(cx, view->GetCenterOffsetX());
  EXPECT_EQ(cy, view->GetCenterOffsetY());
  const RECT after = view->GetSourceRect();
  EXPECT_EQ(src.left, after.left);
  EXPECT_EQ(src.right, after.right);
  EXPECT_EQ(client, view->ImageToClientX(100));
}

}  // namespace

namespace {

// A filtered layer whose source part cannot be had is drawn unfiltered, and nothing is kept of that
// drawing: the next one, with memory, filters it.
TEST_F(Compose, FilteredLayerWhosePartCannotBeHadIsDrawnUnfiltered) {
  TIELayer* l = Layer(80, 80, RGB(200, 0, 0), 10, 10);  // 19200 bytes, shown 20 x 20 (1200 bytes)
  l->Width = l->Height = 20;
  l->ResampleFilter = rfBilinear;
  l->UseResampleFilter = true;
  view->DrawLayersTo(&out);
  ASSERT_EQ(S(200, 0, 0), S(At(20, 20)));
  view->UpdateView();  // nothing kept from the drawing above
  {
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 15000);
    view->DrawLayersTo(&out);
  }
  EXPECT_EQ(S(200, 0, 0), S(At(20, 20)));
  EXPECT_EQ(S(200, 0, 0), S(At(10, 10)));
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(200, 0, 0), S(At(20, 20)));
}

TEST_F(Compose, FilteredLayersShowNewPixelsAfterAnUpdate) {
  TIELayer* l = Layer(4, 4, RGB(200, 0, 0), 10, 10);
  l->Width = l->Height = 16;
  l->ResampleFilter = rfBilinear;
  l->UseResampleFilter = true;
  view->DrawLayersTo(&out);
  EXPECT_EQ(200, At(18, 18).r);
  view->DrawLayersTo(&out);  // drawn again from what was kept
  EXPECT_EQ(200, At(18, 18).r);
  l->Bitmap->Fill(double(RGB(0, 0, 90)));
  view->UpdateView();
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(0, 0, 90), S(At(18, 18)));
}

}  // namespace

namespace {

// An update told which layer changed drops that layer's kept filtered pixels only (and the layer
// below's combined alpha, which reads it as a mask); the next plain update drops them all.
TEST_F(Compose, LayerCacheToDropNamesTheLayerWhosePixelsChanged) {
  TIELayer* layers[2];
  for (int i = 0; i < 2; ++i) {
    layers[i] = Layer(4, 4, RGB(200, 0, 0), 4 + 24 * i, 10);
    layers[i]->Width = layers[i]->Height = 16;
    layers[i]->ResampleFilter = rfBilinear;
    layers[i]->UseResampleFilter = true;
  }
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(200, 0, 0), S(At(12, 18)));
  EXPECT_EQ(S(200, 0, 0), S(At(36, 18)));
  for (TIELayer* l : layers) l->Bitmap->Fill(double(RGB(0, 0, 90)));
  view->LayerCacheToDrop = 2;
  view->UpdateView();
  EXPECT_EQ(-1, view->LayerCacheToDrop);
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(200, 0, 0), S(At(12, 18)));  // layer 1 still shows what was kept of it
  EXPECT_EQ(S(0, 0, 90), S(At(36, 18)));
  view->UpdateView();
  view->DrawLayersTo(&out);
  EXPECT_EQ(S(0, 0, 90), S(At(12, 18)));
}

}  // namespace

namespace {

// A layer of w x h whose colours are a gradient of its own, opaque only inside the inclusive
// rectangle (l, t) - (r, b); the view's current layer stays layer 0.
TIELayer* MarginLayer(TImageryView* view, int w, int h, int x, int y, int l, int t, int r, int b, int seed) {
  TIELayer* layer = view->GetLayer(view->AddLayer());
  layer->Bitmap->Allocate(w, h, ie24RGB);
  TIEBitmap* alpha = layer->Bitmap->GetAlphaChannel();
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      layer->Bitmap->SetRGB(i, j, IEMakeRGB(uint8_t(seed + i * 9), uint8_t(j * 11), uint8_t(seed * 3)));
      alpha->SetByte(i, j, i >= l && i <= r && j >= t && j <= b ? 255 : 0);
    }
  layer->PosX = x;
  layer->PosY = y;
  view->SetCurrentLayer(0);
  return layer;
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.GetImageWidth() != b.GetImageWidth() || a.GetImageHeight() != b.GetImageHeight()) return false;
  for (int y = 0; y < a.GetImageHeight(); ++y)
    for (int x = 0; x < a.GetImageWidth(); ++x)
      if (!IESameRGB(a.GetRGB(x, y), b.GetRGB(x, y))) return false;
  return true;
}

}  // namespace

// Entering layer rotation crops the layers over the picture to their opaque part: what they show stays
// where it was, pixel for pixel, also for a layer shown at twice its size and for layers that stick
// out of the picture.
TEST_F(Compose, EnteringRotationKeepsEveryLayerInPlace) {
  TIEBitmap* image = view->GetIEBitmap();
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) image->SetRGB(x, y, IEMakeRGB(uint8_t(x * 4), uint8_t(y * 4), 9));
  struct Case {
    int w, h, x, y, l, t, r, b, displayW, displayH;
    int croppedX, croppedY;
  };
  const Case kCases[] = {
      {20, 16, 5, 8, 3, 2, 12, 9, 0, 0, 8, 10},        // margins on every side
      {12, 12, -4, 30, 0, 5, 9, 11, 0, 0, -4, 35},     // out on the left, margin at the top
      {16, 10, 40, -3, 6, 0, 15, 7, 0, 0, 46, -3},     // out at the top, margin on the left
      {10, 10, 20, 20, 2, 2, 7, 7, 20, 20, 24, 24},    // shown at twice its size
  };
  std::vector<TIELayer*> layers;
  int seed = 20;
  for (const Case& c : kCases) {
    TIELayer* l = MarginLayer(view, c.w, c.h, c.x, c.y, c.l, c.t, c.r, c.b, seed += 40);
    l->Width = c.displayW;
    l->Height = c.displayH;
    layers.push_back(l);
  }
  view->UpdateView();
  TIEBitmap before;
  ASSERT_TRUE(view->DrawLayersTo(&before));
  view->SetMouseInteractValue(IEMouseBit(miRotateLayers));
  for (size_t i = 0; i < layers.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.r - c.l + 1, layers[i]->Bitmap->GetImageWidth());
    EXPECT_EQ(c.b - c.t + 1, layers[i]->Bitmap->GetImageHeight());
    EXPECT_EQ(c.croppedX, layers[i]->PosX);
    EXPECT_EQ(c.croppedY, layers[i]->PosY);
  }
  TIEBitmap after;
  ASSERT_TRUE(view->DrawLayersTo(&after));
  EXPECT_TRUE(SamePixels(before, after));
}

// A layer with ClipToImage is cut at the picture's edges: the merged result keeps the picture's size,
// and the part inside shows the layer's pixels from the column and row the cut starts at.
TEST_F(Compose, ClipToImageCutsTheLayerAtThePictureEdges) {
  struct Case {
    int x, y;
  };
  const Case kCases[] = {{-10, 50}, {45, 5}, {-7, -6}, {20, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    Image0(60, 60, RGB(255, 255, 255));
    TIELayer* l = MarginLayer(view, 30, 20, c.x, c.y, 0, 0, 29, 19, 5);
    l->Bitmap->DiscardAlphaChannel(false);
    view->UpdateView();
    out.FreeStorage(true);
    view->DrawLayersTo(&out);
    const int unclippedW = out.GetImageWidth(), unclippedH = out.GetImageHeight();
    l->ClipToImage = true;
    out.FreeStorage(true);
    ASSERT_TRUE(view->DrawLayersTo(&out));
    ASSERT_EQ(60, out.GetImageWidth());
    ASSERT_EQ(60, out.GetImageHeight());
    EXPECT_EQ(std::max(60, c.x + 30) + std::max(0, -c.x), unclippedW);
    EXPECT_EQ(std::max(60, c.y + 20) + std::max(0, -c.y), unclippedH);
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x) {
        const bool inLayer = x >= c.x && x < c.x + 30 && y >= c.y && y < c.y + 20;
        const TIERGB expected = inLayer ? l->Bitmap->GetRGB(x - c.x, y - c.y) : IEMakeRGB(255, 255, 255);
        ASSERT_EQ(S(expected), S(At(x, y))) << x << "," << y;
      }
    view->RemoveLayer(1);
  }
}

// A glass that magnifies what is already drawn (MagnifySource 1) shows the layers beneath it, not
// only the picture: a red block over the picture appears doubled in it.
TEST_F(Compose, GlassOverTheDrawnLayersShowsThemDoubled) {
  TIEBitmap* image = view->GetIEBitmap();
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) image->SetRGB(x, y, IEMakeRGB(uint8_t(x * 4), uint8_t(y * 4), 7));
  Layer(4, 4, RGB(255, 0, 0), 27, 27);
  TIELayer* glass = Layer(20, 20, RGB(0, 0, 0), 20, 20);
  glass->Magnify = true;
  glass->MagnifySource = 1;
  glass->MagnifyFactor = 2;
  ASSERT_TRUE(view->DrawLayersTo(&out));
  // centred on (30, 30): the 10 x 10 pixels from (25, 25) at twice their size
  for (int gy = 0; gy < 20; ++gy)
    for (int gx = 0; gx < 20; ++gx) {
      const int sx = 25 + gx / 2, sy = 25 + gy / 2;
      const bool red = sx >= 27 && sx < 31 && sy >= 27 && sy < 31;
      const std::string expected = red ? S(255, 0, 0) : S(sx * 4, sy * 4, 7);
      ASSERT_EQ(expected, S(At(20 + gx, 20 + gy))) << gx << "," << gy;
    }
  EXPECT_EQ(S(19 * 4, 19 * 4, 7), S(At(19, 19)));
}

namespace {

// What a layer pixel S does to the pixel D beneath it, channel c (0 red, 1 green, 2 blue) of
// destination row `row`, by the operations' definitions.
int Blend(int op, const int S[3], const int D[3], int c, int row) {
  const int s = S[c], d = D[c];
  auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
  switch (op) {
    case 0: return s;
    case 1: return std::min(d + s, 255);
    case 2: return std::abs(d - s);
    case 3: return d / std::max(s, 1);
    case 4: return (s * d) >> 8;
    case 5: return d | s;
    case 6: return d & s;
    case 7: return d ^ s;
    case 8: return std::max(d, s);
    case 9: return std::min(d, s);
    case 10: return (d + s) >> 1;
    case 11: return int(255 - (255 - d) * (255 - s) / 255.0);
    case 12: return 255 - std::abs(255 - s - d);
    case 13: return d + s - (s * d) / 128;
    case 14: return d >= 128 ? 255 - (((255 - d) * (255 - s)) >> 7) : (s * d) >> 7;
    case 15: return s >= 128 ? 255 - (((255 - d) * (255 - s)) >> 7) : (s * d) >> 7;
    case 16: {
      const double sf = s / 255.0, df = d / 255.0;
      const double v = sf >= 0.5 ? std::sqrt(df) * (2 * sf - 1) + 2 * df * (1 - sf) : df * df * (1 - 2 * sf) + 2 * sf * df;
      return int(v * 255);
    }
    case 17: {
      const int m = (s * d) >> 8, k = 255 - (((255 - d) * (255 - s)) >> 8) - m;
      return m + ((d * k) >> 8);
    }
    case 18: return s == 255 ? 255 : std::min((d * 256) / (255 - s), 255);
    case 19: return s == 0 ? 0 : std::max(255 - ((255 - d) << 8) / s, 0);
    case 20: return d == 255 ? 255 : std::min((s * 256) / (255 - d), 255);
    case 21: return d == 0 ? 0 : std::max(255 - ((255 - s) << 8) / d, 0);
    case 22:
      if (s + d < 256) return s == 255 ? 255 : std::min((d * 128) / (255 - s), 255);
      return std::max(255 - ((255 - s) << 7) / d, 0);
    case 23:
      if (s + d < 256) return d == 255 ? 255 : std::min((s * 128) / (255 - d), 255);
      return std::max(255 - ((255 - d) << 7) / s, 0);
    case 24: return s == 255 ? 255 : std::min(d * d / (255 - s), 255);
    case 25: return d == 255 ? 255 : std::min(s * s / (255 - d), 255);
    case 26: return s == 0 ? 0 : std::max(255 - (255 - d) * (255 - d) / s, 0);
    case 27: return d == 0 ? 0 : std::max(255 - (255 - s) * (255 - s) / d, 0);
    case 28: return clamp(d + s - 256);
    case 29: {
      auto cosine = [](int i) { return int(std::nearbyint(64 - 64 * std::cos(i * 3.14159265358979323846 / 255))); };
      return std::min(cosine(s) + cosine(d), 255);
    }
    case 30: return clamp(d + 2 * s - 256);
    case 31: case 32: case 33: return c == op - 31 ? s : d;
    case 39: return c == 0 ? d : s;
    case 40: {
      static const double k[3][6] = {
          {0.4561, 0.500484, 0.176381, -0.0434706, -0.0879388, -0.00155529},
          {-0.0400822, -0.0378246, -0.0157589, 0.378476, 0.73364, -0.0184503},
          {-0.0152161, -0.0205971, -0.00546856, -0.0721527, -0.112961, 1.2264}};
      const double v = k[c][0] * D[0] + k[c][1] * D[1] + k[c][2] * D[2] + k[c][3] * S[0] + k[c][4] * S[1] + k[c][5] * S[2];
      return clamp(int(std::nearbyint(v)));
    }
    case 41: return row % 2 == 0 ? s : d;
    case 42: return row % 2 == 1 ? s : d;
    default: return d;
  }
}

}  // namespace

// Every layer blend operation whose result is a channel formula, over pairs of pixels that reach the
// formulas' branches, composed through a layer at full opacity.
TEST_F(Compose, BlendOperationsFollowTheirFormulas) {
  struct Pair {
    int S[3], D[3];
  };
  const Pair kPairs[] = {
      {{100, 200, 0}, {200, 64, 100}},
      {{255, 64, 130}, {0, 200, 255}},
      {{30, 128, 127}, {250, 127, 128}},
  };
  std::vector<int> ops;
  for (int op = 0; op <= 33; ++op) ops.push_back(op);
  for (int op : {39, 40, 41, 42, 43, 200}) ops.push_back(op);
  for (const Pair& p : kPairs) {
    Image0(60, 60, RGB(p.D[0], p.D[1], p.D[2]));
    TIELayer* l = Layer(20, 10, RGB(p.S[0], p.S[1], p.S[2]), 10, 10);
    for (int op : ops) {
      l->BlendOperation = uint8_t(op);
      out.FreeStorage(true);
      ASSERT_TRUE(view->DrawLayersTo(&out));
      for (int row : {12, 13}) {
        const TIERGB got = At(15, row);
        const int channels[3] = {got.r, got.g, got.b};
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(Blend(op, p.S, p.D, c, row), channels[c])
              << "operation " << op << " channel " << c << " S " << p.S[c] << " D " << p.D[c] << " row " << row;
      }
      EXPECT_EQ(S(p.D[0], p.D[1], p.D[2]), S(At(5, 5)));  // outside the layer
    }
    view->RemoveLayer(1);
  }
}
