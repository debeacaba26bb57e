// The image view's mouse under real input: the rules of the mode set, zoom clicks, drag scrolling,
// and moving, resizing and rotating layers with their events and undo entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ielayer.h"
#include "ieresample.h"
#include "iemask.h"
#include "imageryproc.h"
#include "ieviewglobals.h"
#include "imageryview.h"
#include "uiforms.h"
#include "viewtest_input.h"

using namespace ui;
using viewtest::Drag;
using viewtest::MaskStats;
using viewtest::Pump;
using viewtest::Stats;

namespace {

constexpr TIEMouseInteract M(std::initializer_list<TIEMouseInteractItems> items) {
  TIEMouseInteract r = 0;
  for (auto i : items) r = TIEMouseInteract(r | IEMouseBit(i));
  return r;
}

TEST(MouseInteractRules, OneModeWinsByWhatIsNew) {
  struct Case {
    TIEMouseInteract from, to, expected;
  };
  const Case cases[] = {
      {M({miZoom}), M({miZoom, miSelect}), M({miZoom, miSelect})},
      {M({miSelect}), M({miSelect, miSelectPolygon}), M({miSelectPolygon})},
      {M({miSelect}), M({miScroll, miSelect, miMovingScroll}), M({miScroll, miMovingScroll})},
      {M({miZoom}), M({miZoom, miSelectMagicWand}), M({miSelectMagicWand})},
      {0, M({miZoom, miScroll, miSelectLasso}), M({miZoom, miScroll})},
      {0, M({miMoveLayers, miResizeLayers, miRotateLayers}), M({miMoveLayers, miRotateLayers})},
      {0, M({miMoveLayers, miResizeLayers}), M({miMoveLayers, miResizeLayers})},
      {0, TIEMouseInteract(M({miSelect}) | 0x8000), TIEMouseInteract(M({miSelect}) | 0x8000)},
  };
  for (const Case& c : cases) {
    TImageryView* v = New<TImageryView>(nullptr);
    v->SetMouseInteractValue(c.from);
    v->SetMouseInteractValue(c.to);
    EXPECT_EQ(v->GetMouseInteract(), c.expected) << std::hex << c.from << " -> " << c.to;
    v->Free();
  }
}

TEST(MouseInteractRules, LeavingRotationBakesTheRotation) {
  TImageryView* v = New<TImageryView>(nullptr);
  v->GetIEBitmap()->Allocate(100, 80, ie24RGB);
  TIELayer* layer = v->GetLayer(v->AddLayer());
  layer->Bitmap->Allocate(40, 20, ie24RGB);
  layer->Bitmap->Fill(255);
  v->SetMouseInteractValue(M({miRotateLayers}));
  layer->SetRotation(90);
  v->SetMouseInteractValue(M({miMoveLayers}));
  EXPECT_EQ(layer->GetRotation(), 0);
  EXPECT_EQ(layer->Bitmap->GetImageWidth(), 20);
  v->Free();
}

// Entering rotation mode crops the layers over the picture to their opaque area, never layer 0, the
// picture itself.
TEST(MouseInteractRules, EnteringRotationLeavesThePictureWhole) {
  TImageryView* v = New<TImageryView>(nullptr);
  v->GetIEBitmap()->Allocate(100, 80, ie24RGB);
  TIELayer* layer = v->GetLayer(v->AddLayer());
  layer->Bitmap->Allocate(40, 20, ie24RGB);
  for (TIELayer* l : {v->GetLayer(0), layer}) {
    TIEBitmap* alpha = l->Bitmap->GetAlphaChannel();
    alpha->Fill(0);
    alpha->SetByte(5, 6, 255);
    alpha->SetByte(10, 12, 255);
  }
  v->SetMouseInteractValue(M({miRotateLayers}));
  EXPECT_EQ(v->GetLayer(0)->Bitmap->GetImageWidth(), 100);
  EXPECT_EQ(v->GetLayer(0)->Bitmap->GetImageHeight(), 80);
  EXPECT_EQ(layer->Bitmap->GetImageWidth(), 6);
  EXPECT_EQ(layer->Bitmap->GetImageHeight(), 7);
  v->Free();
}

// A 640 x 480 image in a view whose client area is 400 x 300 with both scroll bars.
class MouseView : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(20, 20, 600, 500);
    view = New<TImageryView>(form);
    view->SetParent(form);
    view->SetBorderStyleValue(bsNone);
    view->SetBounds(10, 10, 400 + GetSystemMetrics(SM_CXVSCROLL), 300 + GetSystemMetrics(SM_CYHSCROLL));
    TIEBitmap* image = view->GetIEBitmap();
    image->Allocate(640, 480, ie24RGB);
    image->Fill(double(RGB(120, 120, 120)));
    view->UpdateView();
    form->Show();
    SetWindowPos(form->GetHandle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(form->GetHandle());
    Pump(5);
  }
  void TearDown() override {
    viewtest::Buttons(MOUSEEVENTF_LEFTUP);
    viewtest::Buttons(MOUSEEVENTF_RIGHTUP);
    viewtest::Key(VK_SHIFT, false);
    form->Free();
  }
  POINT Screen(int x, int y) {
    POINT p{x, y};
    ClientToScreen(view->GetHandle(), &p);
    return p;
  }
  void Paint() {
    view->InvalidateRectDirty(nullptr);
    UpdateWindow(view->GetHandle());
    Pump(2);
  }
  // Layer 1: an opaque 80 x 60 block at (100, 50), current.
  TIELayer* AddBlock() {
    TIELayer* layer = view->GetLayer(view->AddLayer());
    layer->Bitmap->Allocate(80, 60, ie24RGB);
    layer->Bitmap->Fill(double(RGB(250, 0, 0)));
    layer->PosX = 100;
    layer->PosY = 50;
    view->UpdateView();
    Paint();
    return layer;
  }
  TForm* form = nullptr;
  TImageryView* view = nullptr;
};

// Shift pressed and let go over the view, without a mouse move, swaps the crosses that add to the
// selection for the plain ones and back; other cursors, and a view where Shift adds nothing, keep theirs.
TEST_F(MouseView, ShiftAloneSwapsTheAddingCrosses) {
  struct Case {
    int cursor;
    bool shiftAdds;
    int held;
  };
  const Case cases[] = {{crIEDefaultCross, true, crIEAddCross},
                        {crIEAltCross, true, crIEAddAltCross},
                        {crIEMove, true, crIEMove},
                        {crIEDefaultCross, false, crIEDefaultCross}};
  for (const Case& c : cases) {
    view->ShiftAddsSelection = c.shiftAdds;
    view->SetCursorValue(c.cursor);
    SetFocus(view->GetHandle());
    Pump(2);
    viewtest::Key(VK_SHIFT, true);
    EXPECT_EQ(c.held, view->GetViewCursor()) << c.cursor << " " << c.shiftAdds;
    viewtest::Key(VK_SHIFT, false);
    EXPECT_EQ(c.cursor, view->GetViewCursor()) << c.cursor << " " << c.shiftAdds;
  }
}

// With the filter delayed, a press draws without it and the release brings back the application's
// filter: the one it had, or the one it chose while the button was down.
TEST_F(MouseView, DelayedFilterComesBackAfterAPress) {
  view->DelayZoomFilter = true;
  view->SetZoomFilterValue(rfBilinear);
  TResampleFilter duringPress = rfBilinear;
  bool changeIt = false;
  view->OnMouseMove = [&](TObject*, int, int, int) {
    if (GetKeyState(VK_LBUTTON) >= 0) return;
    duringPress = view->GetZoomFilter();
    if (changeIt) view->SetZoomFilterValue(rfBicubic);
  };
  Drag(Screen(50, 50), Screen(90, 80));
  EXPECT_EQ(rfNone, duringPress);
  EXPECT_EQ(rfBilinear, view->GetZoomFilter());
  changeIt = true;
  Drag(Screen(50, 50), Screen(90, 80));
  EXPECT_EQ(rfBicubic, view->GetZoomFilter());
}

// A right press and release during a left drag keep the filter delayed while the drag goes on and
// leave the application's filter in place when the left button comes up.
TEST_F(MouseView, RightPressDuringALeftDragKeepsTheDelayedFilter) {
  view->DelayZoomFilter = true;
  view->SetZoomFilterValue(rfBilinear);
  viewtest::MouseTo(Screen(50, 50));
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  viewtest::MouseTo(Screen(60, 55));
  EXPECT_EQ(rfNone, view->GetZoomFilter());
  viewtest::Buttons(MOUSEEVENTF_RIGHTDOWN);
  viewtest::Buttons(MOUSEEVENTF_RIGHTUP);
  EXPECT_EQ(rfNone, view->GetZoomFilter()) << "the left drag goes on";
  viewtest::MouseTo(Screen(70, 60));
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(rfBilinear, view->GetZoomFilter());
}

TEST_F(MouseView, ZoomClicksStepThroughTheList) {
  struct Case {
    double zoom;
    bool right;
    double expected;
  };
  const Case cases[] = {{40, false, 50}, {150, false, 250}, {150, true, 100}, {1, true, 2}, {75, true, 50}};
  view->SetMouseInteractValue(M({miZoom}));
  for (const Case& c : cases) {
    view->SetZoom(c.zoom);
    Paint();
    const RECT r = view->GetCurrentLayer()->ClientRect;
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    const int imageX = view->ClientToImageX(x);
    viewtest::Click(Screen(x, y), c.right);
    EXPECT_EQ(view->GetZoomX(), c.expected) << c.zoom;
    // the point clicked stays under the mouse (within a zoomed pixel)
    if (c.expected >= 100) {
      EXPECT_NEAR(view->ClientToImageX(x), imageX, 1) << c.zoom;
    }
  }
}

TEST_F(MouseView, DragScrollingFollowsPixelForPixel) {
  view->SetMouseInteractValue(M({miScroll}));
  view->SetViewOrigin(100, 100);
  const POINT a = Screen(200, 150);
  viewtest::MouseTo(a);
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 3; ++i) {
    viewtest::MouseTo(POINT{a.x - 10 * i, a.y - 7 * i});
    EXPECT_EQ(view->GetViewOriginX(), 100 + 10 * i);
    EXPECT_EQ(view->GetViewOriginY(), 100 + 7 * i);
  }
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(view->GetViewOriginX(), 130);
  EXPECT_EQ(view->GetViewOriginY(), 121);
}

TEST_F(MouseView, MovingALayerByTheMouse) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miMoveLayers}));
  view->LayerUndo = true;
  int undos = 0;
  view->SetOnSaveUndoValue([&](void*, TIEUndoSource s) { undos += s == ieuLayer; });
  std::vector<TIELayerEvent> events;
  std::string hint;
  view->OnLayerNotify = [&](void*, int index, TIELayerEvent e) {
    EXPECT_EQ(index, 1);
    if (e == ielMoving) hint = view->GetHintText();
    if (events.empty() || events.back() != e || e != ielMoving) events.push_back(e);
  };
  view->SetCurrentLayer(0);
  const RECT r = layer->ClientRect;
  Drag(Screen(r.left + 10, r.top + 10), Screen(r.left + 40, r.top + 10), 6);
  EXPECT_EQ(layer->PosX, 130);
  EXPECT_EQ(layer->PosY, 50);
  EXPECT_EQ(view->GetCurrentLayerIndex(), 1);
  EXPECT_EQ(events, (std::vector<TIELayerEvent>{ielSelected, ielBeginMoving, ielMoving, ielMoved}));
  EXPECT_EQ(undos, 1) << "one entry per drag";
  EXPECT_EQ(hint, "X=130 Y=50");
  EXPECT_TRUE(view->GetHintText().empty()) << "the information box goes with the button";

  // at 200 % the same 30 pixels are 15 image pixels
  view->SetZoom(200);
  view->SetViewOrigin(0, 0);
  Paint();
  const RECT z = layer->ClientRect;
  Drag(Screen(z.left + 10, z.top + 10), Screen(z.left + 40, z.top + 10), 7);
  EXPECT_EQ(layer->PosX, 145);
  EXPECT_EQ(undos, 2);
}

// A press on a layer whose only move is at the press point (the platform echoes one after a press)
// moves or turns nothing and so stacks no undo entry; the drag that follows stacks one.
TEST_F(MouseView, AMoveThatMovesNoLayerStacksNoUndo) {
  TIELayer* layer = AddBlock();
  view->LayerUndo = true;
  int saved = 0;
  view->SetOnSaveUndoValue([&](void*, TIEUndoSource) { ++saved; });
  struct Case {
    const char* what;
    TIEMouseInteract mode;
    POINT at;  // in the block to move it, beside it to turn it
  };
  const Case kCases[] = {{"move", M({miMoveLayers}), POINT{120, 70}}, {"rotation", M({miRotateLayers}), POINT{250, 150}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    view->SetMouseInteractValue(c.mode);
    view->SetCurrentLayer(1);
    view->GetProc()->DiscardUndoStack();
    saved = 0;
    Paint();
    viewtest::MouseTo(Screen(c.at.x, c.at.y));
    viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
    PostMessageA(view->GetHandle(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(c.at.x, c.at.y));
    Pump(1);
    viewtest::Buttons(MOUSEEVENTF_LEFTUP);
    Pump(2);
    EXPECT_EQ(view->GetProc()->UndoEntryCount(), 0);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(layer->PosX, 100);
    EXPECT_EQ(layer->GetRotation(), 0);
    view->SetCurrentLayer(1);
    Paint();
    Drag(Screen(c.at.x, c.at.y), Screen(c.at.x + 20, c.at.y + 12), 3);
    EXPECT_EQ(view->GetProc()->UndoEntryCount(), 1);
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(layer->PosX != 100 || layer->GetRotation() != 0);
    layer->PosX = 100;
    layer->SetRotation(0);
  }
}

// A drag whose mouse capture another window takes (a dialog an event handler opens, another
// application) ends there: what it did so far stays, and the moves and the release that follow, with
// the button still down, change nothing more.
TEST_F(MouseView, ALostCaptureEndsEveryDragOfTheView) {
  TIELayer* layer = AddBlock();
  struct Case {
    const char* what;
    TIEMouseInteract mode;
    TIELayerEvent end;  // the layer event that ends the drag, or ielSelected for none
  };
  const Case kCases[] = {{"selection", M({miSelect}), ielSelected},
                         {"layer move", M({miMoveLayers}), ielMoved},
                         {"scrolling by hand", M({miScroll}), ielSelected},
                         {"layer resize", M({miResizeLayers}), ielResized},
                         {"layer rotation", M({miRotateLayers}), ielRotated}};
  for (const Case& c : kCases) {
    view->Deselect();
    layer->PosX = 100;
    layer->Width = layer->Height = 0;
    // the block's own grips are those of the current layer, which a rotation turns
    view->SetCurrentLayer(c.end == ielResized || c.end == ielRotated ? 1 : 0);
    view->SetMouseInteractValue(c.mode);
    view->SetViewOrigin(c.mode == M({miScroll}) ? 100 : 0, c.mode == M({miScroll}) ? 100 : 0);
    Paint();
    std::vector<TIELayerEvent> events;
    view->OnLayerNotify = [&](void*, int, TIELayerEvent e) { events.push_back(e); };
    // a resize starts at the layer's corner grip, a rotation beside the layer
    const RECT r = layer->ClientRect;
    const POINT a = c.end == ielResized ? POINT{r.right, r.bottom} : c.end == ielRotated ? POINT{250, 150} : POINT{110, 60};
    viewtest::MouseTo(Screen(a.x, a.y));
    viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
    for (int i = 1; i <= 3; ++i) viewtest::MouseTo(Screen(a.x + 10 * i, a.y + 7 * i));
    ASSERT_EQ(GetCapture(), view->GetHandle()) << c.what;
    ReleaseCapture();
    Pump(3);
    // ended: the selection made, the layer's move or resize finished
    if (c.mode == M({miSelect})) {
      EXPECT_EQ(Stats(view->GetSelectionMask()).count, 30 * 21) << c.what;
    }
    if (c.end != ielSelected) {
      ASSERT_FALSE(events.empty()) << c.what;
      EXPECT_EQ(events.back(), c.end) << c.what;
    }
    const size_t eventsAtTheEnd = events.size();
    const int width = layer->Width, height = layer->Height;
    const double rotation = layer->GetRotation();
    if (c.end == ielRotated) EXPECT_NE(rotation, 0) << c.what;
    if (c.end == ielResized) {
      EXPECT_EQ(width, 110) << c.what;
      EXPECT_EQ(height, 81) << c.what;
    }
    viewtest::MouseTo(Screen(a.x + 90, a.y + 70));
    viewtest::Buttons(MOUSEEVENTF_LEFTUP);
    Pump(3);
    EXPECT_EQ(events.size(), eventsAtTheEnd) << c.what;
    if (c.mode == M({miSelect})) {
      const MaskStats m = Stats(view->GetSelectionMask());
      EXPECT_EQ(m.count, 30 * 21) << c.what;
      EXPECT_EQ(m.x1, 110) << c.what;
      EXPECT_EQ(m.y2, 80) << c.what;
    }
    EXPECT_EQ(layer->PosX, c.mode == M({miMoveLayers}) ? 130 : 100) << c.what;
    EXPECT_EQ(layer->Width, width) << c.what;
    EXPECT_EQ(layer->Height, height) << c.what;
    EXPECT_EQ(layer->GetRotation(), rotation) << c.what;
    EXPECT_EQ(view->GetViewOriginX(), c.mode == M({miScroll}) ? 70 : 0) << c.what;
    EXPECT_EQ(view->GetViewOriginY(), c.mode == M({miScroll}) ? 79 : 0) << c.what;
    view->OnLayerNotify = nullptr;
  }
}

// With the right button allowed to pick layers, a right drag moves a layer and its release ends the
// move (ielMoved); a left drag that then starts where no layer lies moves nothing.
TEST_F(MouseView, RightButtonLayerDragEnds) {
  TIELayer* layer = AddBlock();
  view->SetZoom(25);  // the picture, 160 x 120, leaves the view's background around it
  Paint();
  view->SetMouseInteractValue(M({miMoveLayers}));
  view->SetSelectionOptions(view->GetSelectionOptions() | IESelOpt(iesoRightButtonSelectLayers));
  std::vector<TIELayerEvent> events;
  view->OnLayerNotify = [&](void*, int, TIELayerEvent e) {
    if (events.empty() || events.back() != e || e != ielMoving) events.push_back(e);
  };
  view->SetCurrentLayer(0);
  const RECT r = layer->ClientRect;
  Drag(Screen(r.left + 5, r.top + 5), Screen(r.left + 15, r.top + 5), 5, true);
  EXPECT_EQ(layer->PosX, 140);
  EXPECT_EQ(events, (std::vector<TIELayerEvent>{ielSelected, ielBeginMoving, ielMoving, ielMoved}));
  const RECT picture = view->GetLayer(0)->ClientRect;
  ASSERT_LT(picture.right + 20, 400);
  events.clear();
  Drag(Screen(picture.right + 10, 100), Screen(picture.right + 30, 120), 4);
  EXPECT_EQ(layer->PosX, 140);
  EXPECT_EQ(layer->PosY, 50);
  EXPECT_TRUE(events.empty());
}

TEST_F(MouseView, LockedLayerZeroNeverMoves) {
  AddBlock();
  view->SetMouseInteractValue(M({miMoveLayers, miResizeLayers}));
  view->SetCurrentLayer(0);
  TIELayer* image = view->GetLayer(0);
  std::vector<TIELayerEvent> events;
  view->OnLayerNotify = [&](void*, int, TIELayerEvent e) { events.push_back(e); };
  Drag(Screen(300, 250), Screen(340, 270), 4);
  EXPECT_EQ(image->PosX, 0);
  EXPECT_EQ(image->PosY, 0);
  EXPECT_EQ(events, (std::vector<TIELayerEvent>{ielSelected, ielBeginMoving}));
  // nor by a grip: layer 0's bottom-right corner lies at the view's edge
  Paint();
  ASSERT_EQ(view->FindLayerGrip(398, 298), ieBottomRight);
  Drag(Screen(398, 298), Screen(370, 280), 3);
  EXPECT_EQ(image->Width, 0);
  EXPECT_EQ(image->Height, 0);
}

TEST_F(MouseView, CornerGripResizesTheLayer) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miResizeLayers}));
  std::vector<TIELayerEvent> events;
  view->OnLayerNotify = [&](void*, int, TIELayerEvent e) {
    if (e != ielResizing) events.push_back(e);
  };
  const RECT r = layer->ClientRect;
  Drag(Screen(r.right, r.bottom), Screen(r.right + 30, r.bottom + 20), 5);
  EXPECT_EQ(layer->Width, 110);
  EXPECT_EQ(layer->Height, 80);
  EXPECT_EQ(layer->PosX, 100);
  EXPECT_EQ(events, (std::vector<TIELayerEvent>{ielBeginResizing, ielResized}));
  // the top-left grip moves the position with the size
  Paint();
  const RECT s = layer->ClientRect;
  Drag(Screen(s.left, s.top), Screen(s.left + 10, s.top + 5), 2);
  EXPECT_EQ(layer->PosX, 110);
  EXPECT_EQ(layer->PosY, 55);
  EXPECT_EQ(layer->Width, 100);
  EXPECT_EQ(layer->Height, 75);
}

// A magnifying glass keeps its bitmap while its resize grip is dragged, and takes the new size when
// the drag ends.
TEST_F(MouseView, AGlassTakesItsNewSizeWhenTheResizeEnds) {
  TIELayer* layer = AddBlock();
  layer->Magnify = true;
  layer->Width = 80;
  layer->Height = 60;
  view->SetMouseInteractValue(M({miResizeLayers}));
  Paint();
  const RECT r = layer->ClientRect;
  viewtest::MouseTo(Screen(r.right, r.bottom));
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 3; ++i) viewtest::MouseTo(Screen(r.right + 10 * i, r.bottom + 10 * i));
  Pump(2);
  Paint();
  EXPECT_GT(layer->Width, 80);
  EXPECT_EQ(layer->Bitmap->GetImageWidth(), 80);
  EXPECT_EQ(layer->Bitmap->GetImageHeight(), 60);
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  Pump(2);
  Paint();
  EXPECT_EQ(layer->Bitmap->GetImageWidth(), layer->Width);
  EXPECT_EQ(layer->Bitmap->GetImageHeight(), layer->Height);
  EXPECT_GT(layer->Width, 80);
}

// The errors that reach the application's handler while a test runs; the handler before is put back.
class ReportedErrors {
 public:
  ReportedErrors() : keep_(Application->OnException) {
    Application->OnException = [this](TObject*, const std::exception& e) { texts.push_back(e.what()); };
  }
  ~ReportedErrors() { Application->OnException = keep_; }
  std::vector<std::string> texts;

 private:
  TExceptionEvent keep_;
};

// A handler that raises while the button is released (the application's mouse-up, a zoom click's
// event, the end of a layer move) reaches the application, and the view still lets go: the mouse
// capture is given back, the delayed zoom filter returns, and moving the mouse on drags nothing.
TEST_F(MouseView, AHandlerRaisingAtTheReleaseStillEndsTheDrag) {
  TIELayer* layer = AddBlock();
  view->DelayZoomFilter = true;
  view->SetZoomFilterValue(rfBilinear);
  auto raise = [] { throw std::runtime_error("handler"); };
  struct Case {
    const char* name;
    TIEMouseInteract mode;
    std::function<void()> arm;
  };
  const Case cases[] = {
      {"mouse up", M({miMoveLayers}), [&] { view->OnMouseUp = [&](TObject*, TMouseButton, int, int, int) { raise(); }; }},
      {"zoom in", M({miZoom}), [&] { view->OnZoomIn = [&](void*, double&) { raise(); }; }},
      {"layer moved", M({miMoveLayers}), [&] {
         view->OnLayerNotify = [&](void*, int, TIELayerEvent e) {
           if (e == ielMoved) raise();
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->SetMouseInteractValue(c.mode);
    view->SetZoom(100);
    view->SetViewOrigin(0, 0);
    Paint();
    ReportedErrors errors;
    c.arm();
    const RECT r = layer->ClientRect;
    Drag(Screen(r.left + 10, r.top + 10), Screen(r.left + 20, r.top + 10), c.mode == M({miZoom}) ? 0 : 2);
    view->OnMouseUp = nullptr;
    view->OnZoomIn = nullptr;
    view->OnLayerNotify = nullptr;
    EXPECT_EQ(errors.texts, std::vector<std::string>{"handler"});
    EXPECT_NE(GetCapture(), view->GetHandle());
    EXPECT_EQ(rfBilinear, view->GetZoomFilter());
    const int x = layer->PosX, y = layer->PosY;
    viewtest::MouseTo(Screen(r.left + 60, r.top + 40));
    EXPECT_EQ(layer->PosX, x);
    EXPECT_EQ(layer->PosY, y);
  }
}

// A drag whose capture another window takes, ended there with a raise (the application's mouse-up
// handler), is over all the same: the error reaches the application, and the button's own release,
// back at the press point, ends nothing more (as a click it would drop the selection just made).
TEST_F(MouseView, ALostCaptureWhoseEndRaisesLeavesNothingToTheRelease) {
  view->SetMouseInteractValue(M({miSelect}));
  view->DelayZoomFilter = true;
  view->SetZoomFilterValue(rfBilinear);
  Paint();
  ReportedErrors errors;
  const POINT a{110, 60};
  viewtest::MouseTo(Screen(a.x, a.y));
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 3; ++i) viewtest::MouseTo(Screen(a.x + 10 * i, a.y + 7 * i));
  ASSERT_EQ(GetCapture(), view->GetHandle());
  view->OnMouseUp = [](TObject*, TMouseButton, int, int, int) { throw std::runtime_error("handler"); };
  ReleaseCapture();
  Pump(3);
  view->OnMouseUp = nullptr;
  EXPECT_EQ(errors.texts, std::vector<std::string>{"handler"});
  EXPECT_EQ(Stats(view->GetSelectionMask()).count, 30 * 21);
  EXPECT_EQ(rfBilinear, view->GetZoomFilter());
  viewtest::MouseTo(Screen(a.x, a.y));
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  Pump(3);
  EXPECT_EQ(Stats(view->GetSelectionMask()).count, 30 * 21);
  EXPECT_NE(GetCapture(), view->GetHandle());
}

// A right-button layer move whose release handler raises ends there too: a left drag in another mode
// afterwards (zoom, which starts no layer drag of its own) moves no layer.
TEST_F(MouseView, ARaisingReleaseEndsARightButtonLayerDrag) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miMoveLayers}));
  view->SetSelectionOptions(view->GetSelectionOptions() | IESelOpt(iesoRightButtonSelectLayers));
  view->OnLayerNotify = [&](void*, int, TIELayerEvent e) {
    if (e == ielMoved) throw std::runtime_error("handler");
  };
  const RECT r = layer->ClientRect;
  {
    ReportedErrors errors;
    Drag(Screen(r.left + 10, r.top + 10), Screen(r.left + 20, r.top + 10), 2, true);
    EXPECT_EQ(errors.texts, std::vector<std::string>{"handler"});
  }
  view->OnLayerNotify = nullptr;
  EXPECT_EQ(layer->PosX, 110);
  EXPECT_NE(GetCapture(), view->GetHandle());
  view->SetMouseInteractValue(M({miZoom}));
  Drag(Screen(300, 250), Screen(340, 270), 4);
  EXPECT_EQ(layer->PosX, 110);
  EXPECT_EQ(layer->PosY, 50);
}

// A press on a resize grip whose layer's rotation cannot be baked begins no resize: the error reaches
// the application, and dragging on leaves the layer's size and place alone.
TEST_F(MouseView, AFailedBakeAtAGripPressBeginsNoResize) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miResizeLayers}));
  layer->SetRotation(30);
  view->LayersRotationAntialias = true;
  view->LayersRotationAntialiasMode = 3;  // no rotation can be made with it
  Paint();
  POINT grip{-1, -1};  // a corner of the turned layer
  for (int k = 0; k < 4 && grip.x < 0; ++k)
    if (view->FindLayerGrip(layer->DrawInfo[8 + 2 * k], layer->DrawInfo[9 + 2 * k]) != ieNone)
      grip = POINT{layer->DrawInfo[8 + 2 * k], layer->DrawInfo[9 + 2 * k]};
  ASSERT_GE(grip.x, 0);
  ReportedErrors errors;
  Drag(Screen(grip.x, grip.y), Screen(grip.x + 30, grip.y + 20), 5);
  EXPECT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(layer->Width, 0);
  EXPECT_EQ(layer->Height, 0);
  EXPECT_EQ(layer->PosX, 100);
  EXPECT_EQ(layer->PosY, 50);
  EXPECT_EQ(layer->GetRotation(), 30);
}

TEST_F(MouseView, KeptAspectTakesTheHeightFromTheWidth) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miResizeLayers}));
  view->LayerResizeAspect = 2;  // always
  const RECT r = layer->ClientRect;
  Drag(Screen(r.right, r.bottom), Screen(r.right + 40, r.bottom + 1), 4);
  EXPECT_EQ(layer->Width, 120);
  EXPECT_EQ(layer->Height, 90);  // 60 / 80 of the width
}

TEST_F(MouseView, ShiftSnapsTheRotationAndASnapOfZeroDoesNot) {
  TIELayer* layer = AddBlock();
  view->SetMouseInteractValue(M({miRotateLayers}));
  Paint();
  // outside the layer, above and to the right of its centre: moving left turns it anticlockwise
  const RECT r = layer->ClientRect;
  const POINT start = Screen(r.right + 150, r.top - 20);
  // Under Wine every pointer motion re-reads the modifiers from the X server, where the injected Shift
  // is not down: with the button and Shift held by real input, the moves are given as messages.
  const POINT client{r.right + 150, r.top - 20};
  auto turn = [&] {
    viewtest::MouseTo(start);
    viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
    viewtest::Key(VK_SHIFT, true);
    for (int i = 1; i <= 4; ++i) {
      PostMessageA(view->GetHandle(), WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT, MAKELPARAM(client.x - 50 * i, client.y));
      Pump(1);
    }
    viewtest::Key(VK_SHIFT, false);
    viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  };
  turn();
  EXPECT_EQ(layer->GetRotation(), 45) << "50 degrees snap to 45";

  view->RotationSnap = 0;
  layer->SetRotation(0);
  Paint();
  turn();
  EXPECT_EQ(layer->GetRotation(), 50) << "no snapping without a step";
}

// In rotation mode a press outside the current layer begins its turn, but a click there (no move
// between press and release) turns nothing and picks the layer under the point instead.
TEST_F(MouseView, RotationModeClickPicksTheLayerUnderThePoint) {
  TIELayer* first = AddBlock();
  TIELayer* second = AddBlock();
  second->PosX = 250;
  second->PosY = 150;
  view->SetMouseInteractValue(M({miRotateLayers}));
  view->SetCurrentLayer(2);
  view->UpdateView();
  Paint();
  std::vector<std::pair<int, TIELayerEvent>> events;
  view->OnLayerNotify = [&](void*, int layer, TIELayerEvent e) { events.push_back({layer, e}); };
  const RECT r = first->ClientRect;
  viewtest::Click(Screen(r.left + 20, r.top + 20));
  Pump(3);
  EXPECT_EQ(view->GetCurrentLayerIndex(), 1);
  EXPECT_TRUE(std::find(events.begin(), events.end(), std::make_pair(1, ielSelected)) != events.end());
  EXPECT_EQ(second->GetRotation(), 0);
  EXPECT_EQ(first->GetRotation(), 0);
  view->OnLayerNotify = nullptr;
}

// ---- selections by the mouse ----

class SelectDrag : public MouseView {
 protected:
  MaskStats Mask() { return Stats(view->GetSelectionMask()); }
  // Button and Shift held by real input, the moves given as messages (a pointer motion under Wine
  // would re-read the modifiers from the X server); released over the last point with Shift down.
  void ShiftDrag(POINT a, POINT b, int steps) {
    viewtest::MouseTo(Screen(a.x, a.y));
    viewtest::Key(VK_SHIFT, true);
    viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
    for (int i = 1; i <= steps; ++i) {
      PostMessageA(view->GetHandle(), WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT,
                   MAKELPARAM(a.x + (b.x - a.x) * i / steps, a.y + (b.y - a.y) * i / steps));
      Pump(1);
    }
    PostMessageA(view->GetHandle(), WM_LBUTTONUP, MK_SHIFT, MAKELPARAM(b.x, b.y));
    Pump(1);
    viewtest::Key(VK_SHIFT, false);
    ReleaseCapture();
  }
};

TEST_F(SelectDrag, RectangleAtOneAndTwoHundredPercent) {
  view->SetMouseInteractValue(M({miSelect}));
  Drag(Screen(50, 40), Screen(10, 10), 4);
  MaskStats m = Mask();
  EXPECT_EQ(m.count, 40 * 30);
  EXPECT_EQ(m.x1, 10);
  EXPECT_EQ(m.y1, 10);
  EXPECT_EQ(m.x2, 49);
  EXPECT_EQ(m.y2, 39);
  EXPECT_EQ(view->GetSelectionPolygonCount(), 4);

  view->Deselect();
  view->SetZoom(200);
  view->SetViewOrigin(0, 0);
  Paint();
  Drag(Screen(20, 20), Screen(100, 80), 4);
  m = Mask();
  EXPECT_EQ(m.count, 40 * 30);
  EXPECT_EQ(m.x1, 10);
  EXPECT_EQ(m.y2, 39);
}

TEST_F(SelectDrag, ShiftAddsASecondRectangle) {
  view->SetMouseInteractValue(M({miSelect}));
  Drag(Screen(10, 10), Screen(50, 40), 3);
  ShiftDrag(POINT{100, 100}, POINT{120, 130}, 3);
  EXPECT_EQ(view->GetSelectionPolygonCount(), 9);
  EXPECT_EQ(Mask().count, 40 * 30 + 20 * 30);
}

TEST_F(SelectDrag, AspectRatioShapesTheRubberBand) {
  view->SetMouseInteractValue(M({miSelect}));
  view->SetSelectionAspectRatio(0.5);
  Drag(Screen(0, 0), Screen(100, 80), 4);
  const MaskStats m = Mask();
  EXPECT_EQ(m.x2 - m.x1 + 1, 100);
  EXPECT_EQ(m.y2 - m.y1 + 1, 50);
}

TEST_F(SelectDrag, EllipsePolygonAndLasso) {
  view->SetMouseInteractValue(M({miSelectCircle}));
  Drag(Screen(150, 120), Screen(190, 150), 4);
  MaskStats m = Mask();
  EXPECT_NEAR(m.x1, 110, 1);
  EXPECT_NEAR(m.x2, 190, 1);
  EXPECT_NEAR(m.y1, 90, 1);
  EXPECT_NEAR(m.y2, 150, 1);
  EXPECT_NEAR(m.count, 3.14159 * 40 * 30, 150);

  // a polygon of clicks, ended by a double click (its second press adds no corner)
  view->SetMouseInteractValue(M({miSelectPolygon}));
  for (POINT p : {POINT{10, 10}, POINT{110, 10}, POINT{110, 60}}) viewtest::Click(Screen(p.x, p.y));
  viewtest::DoubleClick(Screen(10, 60));
  Pump(3);
  EXPECT_EQ(view->GetSelectionPolygonCount(), 4);
  m = Mask();
  EXPECT_EQ(m.x1, 10);
  EXPECT_EQ(m.y1, 10);
  EXPECT_NEAR(m.count, 100 * 50, 160);

  // a lasso follows the drag and closes on release
  view->SetMouseInteractValue(M({miSelectLasso}));
  viewtest::MouseTo(Screen(200, 100));
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (POINT p : {POINT{300, 100}, POINT{300, 200}, POINT{200, 200}}) viewtest::MouseTo(Screen(p.x, p.y));
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  m = Mask();
  EXPECT_EQ(m.x1, 200);
  EXPECT_EQ(m.y1, 100);
  EXPECT_NEAR(m.count, 100 * 100, 210);
}

// A move message at the point where the button went down (the platform can deliver the echo of
// placing the pointer after the press) adds no corner to a polygon; a move that moves draws freehand.
TEST_F(SelectDrag, AMoveThatDoesNotMoveAddsNoPolygonCorner) {
  view->SetMouseInteractValue(M({miSelectPolygon}));
  viewtest::MouseTo(Screen(40, 30));
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  struct Step {
    int x, y, corners;
  };
  for (const Step s : {Step{40, 30, 1}, Step{70, 30, 2}, Step{70, 30, 2}, Step{70, 60, 3}}) {
    PostMessageA(view->GetHandle(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(s.x, s.y));
    Pump(1);
    EXPECT_EQ(view->GetSelectionPolygonCount(), s.corners) << s.x << "," << s.y;
  }
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(view->GetSelectionPolygonCount(), 3);
}

TEST_F(SelectDrag, MagicWandTakesAFlatRegion) {
  TIEBitmap* image = view->GetIEBitmap();
  for (int y = 200; y < 240; ++y)
    for (int x = 300; x < 350; ++x) image->SetRGB(x, y, IEMakeRGB(250, 10, 10));
  view->UpdateView();
  view->SetMouseInteractValue(M({miSelectMagicWand}));
  viewtest::Click(Screen(320, 220));
  const MaskStats m = Mask();
  EXPECT_EQ(m.count, 50 * 40);
  EXPECT_EQ(m.x1, 300);
  EXPECT_EQ(m.y2, 239);
}

TEST_F(SelectDrag, MovingGripAndClick) {
  view->SetMouseInteractValue(M({miSelect}));
  Drag(Screen(10, 10), Screen(50, 40), 3);
  // dragged left past the edge: the selection stops at it
  Drag(Screen(30, 25), Screen(0, 25), 5);
  MaskStats m = Mask();
  EXPECT_EQ(m.count, 40 * 30);
  EXPECT_EQ(m.x1, 0);
  EXPECT_EQ(m.y1, 10);
  // the bottom-right grip resizes; the pixel under the mouse is taken in
  Paint();
  Drag(Screen(40, 40), Screen(70, 60), 3);
  m = Mask();
  EXPECT_EQ(m.x1, 0);
  EXPECT_EQ(m.x2, 70);
  EXPECT_EQ(m.y2, 60);
  EXPECT_EQ(m.count, 71 * 51);
  // a click without movement removes it
  viewtest::Click(Screen(200, 200));
  EXPECT_TRUE(view->GetSelectionMask()->IsEmpty());
  EXPECT_FALSE(view->GetSelected());
}

// A fixed-size rectangle is placed by the press alone: a click leaves it centred on the click, and
// a click elsewhere places it there.
TEST_F(SelectDrag, AClickPlacesAFixedSizeRectangle) {
  view->SetMouseInteractValue(M({miSelect}));
  view->SetSelectionAspectRatio(0);
  view->FixedSelectionWidth = 40;
  view->FixedSelectionHeight = 30;
  for (POINT p : {POINT{200, 150}, POINT{320, 90}}) {
    viewtest::Click(Screen(p.x, p.y));
    const MaskStats m = Mask();
    EXPECT_TRUE(view->GetSelected()) << p.x;
    EXPECT_EQ(m.x1, p.x - 20) << p.x;
    EXPECT_EQ(m.y1, p.y - 15) << p.x;
    EXPECT_EQ(m.count, (m.x2 + 1 - m.x1) * (m.y2 + 1 - m.y1)) << p.x;
    EXPECT_NEAR(m.x2 + 1 - m.x1, 40, 1) << p.x;
    EXPECT_NEAR(m.y2 + 1 - m.y1, 30, 1) << p.x;
    Paint();
  }
}

TEST_F(SelectDrag, DraggingPastTheBorderScrollsTheView) {
  view->SetMouseInteractValue(M({miSelect}));
  int maxX, maxY;
  view->GetMaxViewOrigin(maxX, maxY);
  // the mouse held beyond the right edge: the view scrolls to its end, the rectangle goes with it
  Drag(Screen(100, 100), Screen(430, 150), 3);
  EXPECT_EQ(view->GetViewOriginX(), maxX);
  const MaskStats m = Mask();
  EXPECT_EQ(m.x1, 100);
  EXPECT_EQ(m.x2, 639);
}

TEST_F(SelectDrag, MaskIsReadOnlyInsideTheImage) {
  // a small image in the middle of the view, wholly selected
  view->GetIEBitmap()->Allocate(100, 80, ie24RGB);
  view->UpdateView();
  Paint();
  view->SetSelectionBase(iesbBitmap);
  view->SelectRect(0, 0, 100, 80, 0);
  int inSelection = 0;
  view->OnMouseInSel = [&](void*) { ++inSelection; };
  const RECT r = view->GetCurrentLayer()->ClientRect;
  viewtest::MouseTo(Screen(r.left + 50, r.top + 40));
  EXPECT_GT(inSelection, 0);
  // right of and below the image the point is held at the image's edge, which is no pixel of it
  inSelection = 0;
  viewtest::MouseTo(Screen(r.right + 20, r.bottom + 20));
  viewtest::MouseTo(Screen(r.right + 30, r.top + 10));
  EXPECT_EQ(inSelection, 0);
}

}  // namespace
