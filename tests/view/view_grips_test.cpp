// Layer frames, grips and overlays as the view composes them into a bitmap: the grip squares and
// their hit test, the grip event, the rotation grip, the dimmed surroundings of a layer, the
// selection overlays, and the pixel grid's threshold and highlighted pixel.
#include <gtest/gtest.h>

#include <vector>

#include "iebitmap.h"
#include "ielayer.h"
#include "imageryview.h"
#include "uiforms.h"
#include "viewtest_input.h"

using namespace ui;

namespace {

class GripView : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(20, 20, 420, 380);
    view = New<TImageryView>(form);
    view->SetParent(form);
    view->SetBorderStyleValue(bsNone);
    view->SetBounds(0, 0, 300, 260);
    view->SetBackground(RGB(0, 90, 0));
    view->GetIEBitmap()->Allocate(120, 100, ie24RGB);
    view->GetIEBitmap()->Fill(double(RGB(100, 100, 100)));
    layer = view->GetLayer(view->AddLayer());
    layer->Bitmap->Allocate(40, 30, ie24RGB);
    layer->Bitmap->Fill(double(RGB(200, 40, 40)));
    layer->PosX = 30;
    layer->PosY = 20;
    form->Show();
    viewtest::Pump();
    Compose();
  }
  void TearDown() override { form->Free(); }
  // Composes the layers with their decorations into `out`, as the repaint does into its buffer.
  void Compose() {
    out.SetLocation(ieTBitmap);
    out.Allocate(view->GetViewportWidth(), view->GetViewportHeight(), ie24RGB);
    view->UpdateView();
    view->DrawLayers(&out, nullptr, nullptr, true, true);
  }
  // The client pixel of a layer-0 pixel's top-left corner.
  POINT Client(int x, int y) { return POINT{view->ImageToClientX(x), view->ImageToClientY(y)}; }
  TForm* form = nullptr;
  TImageryView* view = nullptr;
  TIELayer* layer = nullptr;
  TIEBitmap out;
};

TEST_F(GripView, GripSquaresAndTheirHitTest) {
  const RECT r = layer->ClientRect;
  ASSERT_EQ(r.right - r.left, 40);
  RECT rects[9];
  view->GetLayerGripRects(view->GetCurrentLayerIndex(), rects);
  EXPECT_EQ(rects[0].left, r.left - 5);
  EXPECT_EQ(rects[0].top, r.top - 5);
  EXPECT_EQ(rects[0].right, r.left + 5);
  EXPECT_EQ(rects[0].bottom, r.top + 5);
  EXPECT_EQ(rects[2].left, r.right - 5);            // bottom-right on the far corner
  EXPECT_EQ(rects[7].left, (r.left + r.right) / 2 - 5);  // bottom side at the middle
  const int cx = (rects[8].left + rects[8].right) / 2, cy = (rects[8].top + rects[8].bottom) / 2;
  EXPECT_EQ(cx, r.left + 20);
  EXPECT_EQ(cy, r.top + 15);

  // edges belong to the square; the rotation centre counts only in rotation mode
  EXPECT_EQ(view->FindLayerGrip(r.left + 5, r.top + 5), ieTopLeft);
  EXPECT_EQ(view->FindLayerGrip(r.left + 6, r.top + 6), ieNone);
  EXPECT_EQ(view->FindLayerGrip(r.right, r.bottom), ieBottomRight);
  EXPECT_EQ(view->FindLayerGrip(cx, cy), ieNone);
  view->SetMouseInteractValue(IEMouseBit(miRotateLayers));
  EXPECT_EQ(view->GetMouseInteract(), IEMouseBit(miRotateLayers));
  EXPECT_EQ(view->FindLayerGrip(cx, cy), ieRotationCenter);
  view->SetMouseInteractValue(IEMouseBit(miResizeLayers));
  EXPECT_EQ(view->FindLayerGrip(cx, cy), ieNone);
}

TEST_F(GripView, GripEventDrawsAllNineAndNothingElse) {
  std::vector<int> grips;
  RECT first{};
  view->OnDrawLayerGrip = [&](void*, TIEBitmap*, int index, int grip, const RECT& rect) {
    EXPECT_EQ(index, 1);
    if (grip == 0) first = rect;
    grips.push_back(grip);
  };
  view->OnDrawLayerBox = [](void*, TIEBitmap*, int) {};  // no frame either
  view->SetMouseInteractValue(IEMouseBit(miResizeLayers));
  Compose();
  EXPECT_EQ(grips, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(first.left, layer->ClientRect.left - 5);
  // every pixel is the layer's or the image's or the background's: nothing was drawn over them
  const RECT r = layer->ClientRect;
  EXPECT_EQ(out.GetRGB(r.left, r.top).r, 200);
  EXPECT_EQ(out.GetRGB(r.left - 1, r.top - 1).r, 100);

  // a locked layer shows no grips
  grips.clear();
  layer->Locked = true;
  Compose();
  EXPECT_TRUE(grips.empty());
}

TEST_F(GripView, FrameIsDrawnInvertedOnlyInLayerModes) {
  const RECT r = layer->ClientRect;
  EXPECT_EQ(out.GetRGB(r.left, r.top + 1).r, 200);  // no mode: no frame
  view->SetMouseInteractValue(IEMouseBit(miMoveLayers));
  Compose();
  // the dotted frame inverts every other pixel of its left edge
  int inverted = 0;
  for (int y = r.top; y < r.bottom; ++y) inverted += out.GetRGB(r.left, y).r == 255 - 200;
  EXPECT_GT(inverted, 2);
  EXPECT_LT(inverted, r.bottom - r.top);
  EXPECT_EQ(out.GetRGB(r.left + 1, r.top + 1).r, 200);  // no brush: the inside stays

  // the pen as the application sets it: a solid blue line 3 pixels wide, copied
  TPen* pen = view->GetLayerBoxPen();
  pen->SetStyle(psSolid);
  pen->SetColor(RGB(0, 0, 255));
  pen->SetWidth(3);
  pen->SetMode(pmCopy);
  Compose();
  const int midY = (r.top + r.bottom) / 2;
  for (int x = r.left - 1; x <= r.left + 1; ++x) {
    const TIERGB p = out.GetRGB(x, midY);
    EXPECT_EQ(0, p.r) << x;
    EXPECT_EQ(255, p.b) << x;
  }
  EXPECT_EQ(200, out.GetRGB(r.left + 2, midY).r);
  EXPECT_NE(255, out.GetRGB(r.left - 2, midY).b);
}

TEST_F(GripView, DimOutsideMakesAnExactChecker) {
  layer->DimOutside = true;
  Compose();
  const RECT r = layer->ClientRect;
  int bad = 0, dimmed = 0;
  for (int y = 0; y < out.GetImageHeight(); ++y)
    for (int x = 0; x < out.GetImageWidth(); ++x) {
      const bool outside = x < r.left || x > r.right || y < r.top || y > r.bottom;
      const TIERGB p = out.GetRGB(x, y);
      const bool grey97 = p.r == 97 && p.g == 97 && p.b == 97;
      if (outside && (x + y) % 2 == 0) {
        bad += !grey97;
        ++dimmed;
      } else {
        bad += grey97;
      }
    }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(dimmed, 1000);
  // not the current layer: nothing dimmed
  view->SetCurrentLayer(0);
  Compose();
  EXPECT_NE(out.GetRGB(0, 0).r, 97);
}

TEST_F(GripView, PixelGridFromFourHundredPercent) {
  view->ShowPixelGrid = true;
  view->SetCurrentLayer(0);
  auto inverted = [&] {
    int n = 0;
    for (int y = 0; y < out.GetImageHeight(); ++y)
      for (int x = 0; x < out.GetImageWidth(); ++x) n += out.GetRGB(x, y).r == 255 - 100;
    return n;
  };
  view->SetZoom(399);
  Compose();
  EXPECT_EQ(inverted(), 0);
  view->SetZoom(400);
  Compose();
  const int* d = view->GetCurrentLayer()->DrawInfo;
  EXPECT_GT(inverted(), 0);
  // a vertical line on every image column's left edge, through the drawn height
  const int x = d[0] + 4 * 3, y = d[1] + 2;
  EXPECT_EQ(out.GetRGB(x, y).r, 155);
  EXPECT_EQ(out.GetRGB(x + 2, y).r, 100);
  view->ShowPixelGrid = false;
  Compose();
  EXPECT_EQ(inverted(), 0);
}

// Filled: the selected pixels are drawn inverted; marked outside with an opaque colour: every pixel
// around the selection takes the colour. Pixels of the other kind stay as the image has them.
TEST_F(GripView, FilledAndMarkedOuterSelections) {
  constexpr int kGrey = 100;
  view->SetCurrentLayer(0);
  view->SetSelectionBase(iesbBitmap);
  view->SelectRect(20, 30, 60, 70, 0);  // beside and below the red layer
  struct Case {
    const char* name;
    TIESelectionOptions options;
    int inside, outside;  // the red channel there
  };
  const Case kCases[] = {
      {"plain", 0, kGrey, kGrey},
      {"filled", IESelOpt(iesoFilled), 255 - kGrey, kGrey},
      {"marked outside", IESelOpt(iesoMarkOuter), kGrey, 0x20},
  };
  view->MarkOuterOpacity = 255;
  view->MarkOuterColour = RGB(0x20, 0x40, 0x60);
  for (const Case& c : kCases) {
    view->SetSelectionOptions(c.options);
    Compose();
    const POINT in = Client(40, 60), inFirst = Client(20, 30), inLast = Client(59, 69);
    const POINT outLeft = Client(19, 50), outBelow = Client(40, 71);
    EXPECT_EQ(out.GetRGB(in.x, in.y).r, c.inside) << c.name;
    EXPECT_EQ(out.GetRGB(inFirst.x + 1, inFirst.y + 1).r, c.inside) << c.name;
    EXPECT_EQ(out.GetRGB(inLast.x - 1, inLast.y - 1).r, c.inside) << c.name;
    EXPECT_EQ(out.GetRGB(outLeft.x, outLeft.y).r, c.outside) << c.name;
    EXPECT_EQ(out.GetRGB(outBelow.x, outBelow.y).r, c.outside) << c.name;
  }
  // a view that hides its selection draws neither
  view->SetSelectionOptions(IESelOpt(iesoFilled) | IESelOpt(iesoMarkOuter));
  view->HideSelection(false);
  Compose();
  const POINT in = Client(40, 60), outside = Client(10, 10);
  EXPECT_EQ(out.GetRGB(in.x, in.y).r, kGrey);
  EXPECT_EQ(out.GetRGB(outside.x, outside.y).r, kGrey);
}

// In rotation mode the current layer shows one grip, an ellipse of the grip colours around its
// rotation centre, which follows the centre; the eight resize grips are not drawn.
TEST_F(GripView, RotationModeDrawsTheRotationGripAtTheCentre) {
  view->LayerGripBrushColour = RGB(0, 0, 255);
  auto blueAround = [&](int cx, int cy) {
    int n = 0;
    for (int y = cy - 3; y <= cy + 3; ++y)
      for (int x = cx - 3; x <= cx + 3; ++x) n += out.GetRGB(x, y).b == 255 && out.GetRGB(x, y).r == 0;
    return n;
  };
  const RECT r = layer->ClientRect;
  const int cx = r.left + 20, cy = r.top + 15;
  EXPECT_EQ(blueAround(cx, cy), 0) << "no interaction: no grip";
  view->SetMouseInteractValue(IEMouseBit(miRotateLayers));
  Compose();
  EXPECT_GT(blueAround(cx, cy), 20);
  EXPECT_EQ(blueAround(r.left, r.top), 0) << "no resize grip in rotation mode";
  EXPECT_EQ(out.GetRGB(cx + 10, cy).r, 200) << "the grip is small";
  // the centre moved to the layer's top-left quarter
  layer->RotationCenterX = 0.25;
  layer->RotationCenterY = 0.25;
  Compose();
  EXPECT_EQ(blueAround(cx, cy), 0);
  EXPECT_GT(blueAround(r.left + 10, r.top + 8), 20);
}

// A highlighted grid pixel is framed in red around its client square; other pixels are not, and
// without the grid nothing is framed.
TEST_F(GripView, AHighlightedGridPixelIsFramedInRed) {
  view->SetCurrentLayer(0);
  view->ShowPixelGrid = true;
  view->SetZoom(800);
  view->SetViewOrigin(0, 0);
  view->HighlightedGridPixel = POINT{3, 2};
  auto redNear = [&](int x1, int y1, int x2, int y2) {
    int n = 0;
    for (int y = y1; y <= y2; ++y)
      for (int x = x1; x <= x2; ++x) {
        const TIERGB p = out.GetRGB(x, y);
        n += p.r > 200 && p.g < 60 && p.b < 60;
      }
    return n;
  };
  Compose();
  const POINT a = Client(3, 2), b = Client(4, 3);
  // the frame runs along the pixel's edges: red on each side, none in its middle
  EXPECT_GT(redNear(a.x - 1, (a.y + b.y) / 2 - 1, a.x + 1, (a.y + b.y) / 2 + 1), 0) << "left edge";
  EXPECT_GT(redNear(b.x - 1, (a.y + b.y) / 2 - 1, b.x + 1, (a.y + b.y) / 2 + 1), 0) << "right edge";
  EXPECT_GT(redNear((a.x + b.x) / 2 - 1, a.y - 1, (a.x + b.x) / 2 + 1, a.y + 1), 0) << "top edge";
  EXPECT_EQ(redNear(a.x + 3, a.y + 3, b.x - 3, b.y - 3), 0) << "inside";
  const POINT other = Client(6, 6);
  EXPECT_EQ(redNear(other.x - 2, other.y - 2, other.x + 10, other.y + 10), 0) << "another pixel";
  view->ShowPixelGrid = false;
  Compose();
  EXPECT_EQ(redNear(a.x - 2, a.y - 2, b.x + 2, b.y + 2), 0) << "no grid";
}

}  // namespace
