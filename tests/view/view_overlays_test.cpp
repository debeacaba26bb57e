// What the view draws over its layers, composed into a bitmap as the repaint composes its buffer: the
// selection overlays (filled and marked outside), the rotation grip in rotation mode, and the frame
// around a highlighted pixel of the pixel grid.
#include <gtest/gtest.h>

#include "iebitmap.h"
#include "ielayer.h"
#include "imageryview.h"
#include "uiforms.h"
#include "viewtest_input.h"

using namespace ui;

namespace {

constexpr int kGrey = 100;  // every channel of the image

class Overlays : public ::testing::Test {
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
    view->GetIEBitmap()->Fill(double(RGB(kGrey, kGrey, kGrey)));
    view->SetSelectionBase(iesbBitmap);  // selections in image pixels
    form->Show();
    viewtest::Pump();
  }
  void TearDown() override { form->Free(); }
  void Compose() {
    out.SetLocation(ieTBitmap);
    out.Allocate(view->GetViewportWidth(), view->GetViewportHeight(), ie24RGB);
    view->UpdateView();
    view->DrawLayers(&out, nullptr, nullptr, true, true);
  }
  // The client pixel of an image pixel's top-left corner.
  POINT Client(int x, int y) { return POINT{view->ImageToClientX(x), view->ImageToClientY(y)}; }
  TForm* form = nullptr;
  TImageryView* view = nullptr;
  TIEBitmap out;
};

// Filled: the selected pixels are drawn inverted; marked outside with an opaque colour: every pixel
// around the selection takes the colour. Pixels of the other kind stay as the image has them.
TEST_F(Overlays, FilledAndMarkedOuterSelections) {
  view->SelectRect(20, 30, 60, 70, 0);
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
    const POINT in = Client(40, 50), inFirst = Client(20, 30), inLast = Client(59, 69);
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
  const POINT in = Client(40, 50), outside = Client(10, 10);
  EXPECT_EQ(out.GetRGB(in.x, in.y).r, kGrey);
  EXPECT_EQ(out.GetRGB(outside.x, outside.y).r, kGrey);
}

// In rotation mode the current layer shows one grip, an ellipse of the grip colours around its
// rotation centre, which follows the centre; the eight resize grips are not drawn.
TEST_F(Overlays, RotationModeDrawsTheRotationGripAtTheCentre) {
  TIELayer* layer = view->GetLayer(view->AddLayer());
  layer->Bitmap->Allocate(60, 40, ie24RGB);
  layer->Bitmap->Fill(double(RGB(200, 40, 40)));
  layer->PosX = 20;
  layer->PosY = 20;
  view->LayerGripBrushColour = RGB(0, 0, 255);
  auto blueAround = [&](int cx, int cy) {
    int n = 0;
    for (int y = cy - 3; y <= cy + 3; ++y)
      for (int x = cx - 3; x <= cx + 3; ++x) n += out.GetRGB(x, y).b == 255 && out.GetRGB(x, y).r == 0;
    return n;
  };
  Compose();
  const RECT r = layer->ClientRect;
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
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
  EXPECT_GT(blueAround(r.left + 15, r.top + 10), 20);
}

// A highlighted grid pixel is framed in red around its client square; other pixels are not, and
// without the grid nothing is framed.
TEST_F(Overlays, AHighlightedGridPixelIsFramedInRed) {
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
