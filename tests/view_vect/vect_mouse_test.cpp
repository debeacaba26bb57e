// Creating, selecting, moving and resizing objects with real mouse input (SendInput, the button held
// while dragging), the events on the way and the undo snapshots of mouse edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "iestreams.h"
#include "imageryproc.h"
#include "uistdctrls.h"
#include "vect_window.h"

using namespace ui;

namespace {

// Modifier keys held for a scope, in the thread's key state. Under Wine every mouse event of the
// display brings the display's own modifier state back, so presses made while one is held are
// posted to the window (PostedDrag, PostedClick) rather than sent through the display.
struct Keys {
  std::vector<WORD> Held;
  BYTE Saved[256];
  explicit Keys(std::vector<WORD> keys) : Held(std::move(keys)) {
    GetKeyboardState(Saved);
    BYTE state[256];
    std::copy(Saved, Saved + 256, state);
    for (WORD k : Held) state[k] = 0x80;
    SetKeyboardState(state);
  }
  ~Keys() { SetKeyboardState(Saved); }
  WPARAM Flags() const {
    WPARAM f = 0;
    for (WORD k : Held) f |= k == VK_CONTROL ? MK_CONTROL : k == VK_SHIFT ? MK_SHIFT : 0;
    return f;
  }
};

class VectMouse : public VectWindow {
 protected:
  void Move(POINT c) { Mouse(0, c); }
  void Press(POINT c) { Mouse(MOUSEEVENTF_LEFTDOWN, c); }
  void Release(POINT c) { Mouse(MOUSEEVENTF_LEFTUP, c); }
  // A press, a few moves with the button held, the release at `to`.
  void Drag(POINT from, POINT to, int steps = 6) {
    Move(from);
    Press(from);
    for (int i = 1; i <= steps; ++i)
      Move(POINT{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    Release(to);
  }
  // The same press, moves and release as Drag, posted to the view with the keys of `keys`.
  void PostedDrag(const Keys& keys, POINT from, POINT to, int steps = 6) {
    HWND w = view->GetHandle();
    auto at = [](POINT p) { return MAKELPARAM(p.x, p.y); };
    PostMessageA(w, WM_MOUSEMOVE, keys.Flags(), at(from));
    PostMessageA(w, WM_LBUTTONDOWN, keys.Flags() | MK_LBUTTON, at(from));
    Pump(2);
    for (int i = 1; i <= steps; ++i) {
      PostMessageA(w, WM_MOUSEMOVE, keys.Flags() | MK_LBUTTON,
                   at(POINT{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps}));
      Pump(2);
    }
    PostMessageA(w, WM_LBUTTONUP, keys.Flags(), at(to));
    Pump(3);
  }
  void PostedClick(const Keys& keys, POINT c) {
    PostedDrag(keys, c, c, 0);
    NextPressIsAClickOfItsOwn();
  }
  void Click(POINT c) {
    Move(c);
    Press(c);
    Release(c);
    NextPressIsAClickOfItsOwn();
  }
  void DoubleClick(POINT c) {
    Move(c);
    for (int i = 0; i < 2; ++i) {
      Press(c);
      Release(c);
    }
  }
  RECT Box(int h) {
    const TIEVObjectRecord* r = view->ObjectRecord(h);
    return RECT{r->X1, r->Y1, r->X2, r->Y2};
  }
  // A polyline through (100, 100), (200, 100) and (200, 200).
  int AddCorner() {
    TIEVObjectRecord t;
    t.Kind = ievkPOLYLINE;
    const int h = view->AddObject(t);
    view->AddPolylinePoint(h, 100, 100);
    view->AddPolylinePoint(h, 200, 100);
    view->AddPolylinePoint(h, 200, 200);
    return h;
  }
  // The creation's events, by name, in the order they come.
  void LogCreationEvents(std::vector<std::string>& events) {
    view->OnBeforeVectorialChanged = ui::TNotifyEvent([&](TObject*) { events.push_back("before"); });
    view->OnSelectObject = ui::TNotifyEvent([&](TObject*) { events.push_back("select"); });
    view->OnNewObject = [&](void*, int) { events.push_back("new"); };
    view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { events.push_back("changed"); });
  }
  int AddBox(int x1, int y1, int x2, int y2) {
    TIEVObjectRecord t;
    t.Kind = ievkBOX;
    t.X1 = x1, t.Y1 = y1, t.X2 = x2, t.Y2 = y2;
    t.BrushStyle = bsSolid;
    const int h = view->AddObject(t);
    view->UpdateView();
    return h;
  }
};

#define EXPECT_BOX(h, l, t, r, b)                                                                     \
  do {                                                                                                \
    const RECT got_ = Box(h);                                                                         \
    EXPECT_EQ(got_.left, l);                                                                          \
    EXPECT_EQ(got_.top, t);                                                                           \
    EXPECT_EQ(got_.right, r);                                                                         \
    EXPECT_EQ(got_.bottom, b);                                                                        \
  } while (0)

TEST_F(VectMouse, DraggedBoxTakesTheImagePixelsOfItsCornersAtEachZoom) {
  struct Case {
    double Zoom;
    RECT Want;
  };
  const Case kCases[] = {{100, {100, 80, 220, 170}}, {200, {50, 40, 110, 85}}};
  view->SetObjectInteract(IEVI(iviCreateBox));
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    view->SetZoom(c.Zoom);
    view->SetViewOrigin(0, 0);
    Pump();
    Drag(POINT{100, 80}, POINT{220, 170});
    ASSERT_EQ(view->ObjectsCount(), 1) << c.Zoom;
    EXPECT_EQ(view->ObjectRecord(0)->Kind, ievkBOX);
    EXPECT_BOX(0, c.Want.left, c.Want.top, c.Want.right, c.Want.bottom);
    EXPECT_TRUE(view->IsSelected(0));
    NextPressIsAClickOfItsOwn();
  }
}

// A drag cancelled half way is over for the objects: the moves and the release that follow while the
// button is still down neither stretch a selection band nor select what it would have covered.
TEST_F(VectMouse, ACancelledDragActsNoMore) {
  const int box = AddBox(200, 150, 240, 180);
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->UnselectObjects();
  Pump();
  Press(POINT{100, 80});
  Move(POINT{150, 120});
  Pump();
  view->CancelInteract();
  Move(POINT{260, 200});
  Move(POINT{270, 210});
  Release(POINT{270, 210});
  Pump();
  EXPECT_FALSE(view->IsSelected(box));
  EXPECT_EQ(view->SelectedObjectsCount(), 0);
  EXPECT_NE(GetCapture(), view->GetHandle());
}

TEST_F(VectMouse, CtrlMakesASquareOfTheLargerSide) {
  view->SetObjectInteract(IEVI(iviCreateBox));
  {
    Keys ctrl({VK_CONTROL});
    PostedDrag(ctrl, POINT{100, 80}, POINT{220, 170});
  }
  ASSERT_EQ(view->ObjectsCount(), 1);
  EXPECT_BOX(0, 100, 80, 220, 200);
}

TEST_F(VectMouse, ClickMakesATemplateSizedObject) {
  struct Case {
    bool Center, DragToCreate;
    int Count;
    RECT Want;
  };
  const Case kCases[] = {{false, false, 1, {150, 120, 213, 183}},
                         {true, false, 1, {119, 89, 182, 152}},
                         {false, true, 0, {}}};
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    view->CenterNewObjects = c.Center;
    view->SetObjectInteract(IEVI(iviCreateBox) | (c.DragToCreate ? IEVI(iviDragToCreate) : 0));
    Click(POINT{150, 120});
    ASSERT_EQ(view->ObjectsCount(), c.Count) << c.Center << c.DragToCreate;
    if (c.Count) EXPECT_BOX(0, c.Want.left, c.Want.top, c.Want.right, c.Want.bottom);
  }
}

TEST_F(VectMouse, EveryDragKindCreatesItsObject) {
  struct Case {
    TIEVectInteraction Mode;
    TIEVKind Kind;
    WORD Key;
    RECT Want;
    bool ConstrainAlways = false;
  };
  // the template's bitmap is 64 x 64: with Alt, or with the view's ConstrainAlways, the height follows
  // the width
  const Case kCases[] = {
      {iviCreateLine, ievkLINE, 0, {100, 80, 220, 170}},       {iviCreateEllipse, ievkELLIPSE, 0, {100, 80, 220, 170}},
      {iviCreateBitmap, ievkBITMAP, 0, {100, 80, 220, 170}},   {iviCreateBitmap, ievkBITMAP, VK_MENU, {100, 80, 220, 200}},
      {iviCreateBitmap, ievkBITMAP, 0, {100, 80, 220, 200}, true},
      {iviCreateText, ievkTEXT, 0, {100, 80, 220, 170}},       {iviCreateMemo, ievkMEMO, 0, {100, 80, 220, 170}},
      {iviCreateRuler, ievkRULER, 0, {100, 80, 220, 170}},     {iviCreateLineLabel, ievkLINELABEL, 0, {100, 80, 220, 170}},
  };
  view->EditNewText = false;
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    view->SetObjectInteract(IEVI(c.Mode));
    view->ConstrainAlways = c.ConstrainAlways;
    if (c.Key) {
      Keys keys({c.Key});
      PostedDrag(keys, POINT{100, 80}, POINT{220, 170});
    } else {
      Drag(POINT{100, 80}, POINT{220, 170});
    }
    ASSERT_EQ(view->ObjectsCount(), 1) << int(c.Kind);
    EXPECT_EQ(view->ObjectRecord(0)->Kind, c.Kind);
    EXPECT_BOX(0, c.Want.left, c.Want.top, c.Want.right, c.Want.bottom);
    NextPressIsAClickOfItsOwn();
  }
}

TEST_F(VectMouse, DragLengthMeasuresAndCreatesNothing) {
  view->SetObjectInteract(IEVI(iviDragLength));
  double length = -1;
  view->OnDragLenEnd = [&](void*, double len) { length = len; };
  Drag(POINT{100, 100}, POINT{199, 100});
  EXPECT_EQ(view->ObjectsCount(), 0);
  EXPECT_NEAR(length, 100.0, 1.5);
}

// With Ctrl the line drawn snaps to an axis, while the hint measures the mouse: the end of the drag
// reports the length the hint showed last.
TEST_F(VectMouse, TheDragLengthEndReportsTheLengthShown) {
  view->SetObjectInteract(IEVI(iviDragLength));
  double shown = -1, reported = -2;
  view->OnMeasureHint = [&](void*, std::string&, double value) { shown = value; };
  view->OnDragLenEnd = [&](void*, double value) { reported = value; };
  {
    Keys ctrl({VK_CONTROL});
    PostedDrag(ctrl, POINT{100, 100}, POINT{190, 130});
  }
  ASSERT_GT(shown, 0) << "no hint was shown";
  EXPECT_DOUBLE_EQ(reported, shown);
}

TEST_F(VectMouse, TheDragLengthHintReadsTheLengthInTheUnit) {
  view->SetDpi(254, 254);
  view->SetMUnit(ieuCENTIMETERS);
  view->SetObjectInteract(IEVI(iviDragLength));
  std::string text;
  view->OnMeasureHint = [&](void*, std::string& t, double) { text = t; };
  struct Case {
    double Scale;
    const char* Text;
  };
  const Case kCases[] = {{1, "1.00 cm"}, {2, "2.00 cm"}};
  for (const Case& c : kCases) {
    view->SetMeasureScale(c.Scale);
    text.clear();
    Drag(POINT{10, 100}, POINT{109, 100});  // both end pixels count: 100 pixels
    EXPECT_EQ(text, c.Text) << c.Scale;
    EXPECT_FALSE(view->MeasureHintVisible) << "the end of the drag hides it";
    NextPressIsAClickOfItsOwn();
  }
}

TEST_F(VectMouse, TheLengthHintOfAPolygonBeingDrawnRunsToTheMouse) {
  view->SetMouseInteractValue(IEMouseBit(miSelectPolygon));
  view->SetObjectInteract(IEVI(iviLengthMeasure));
  view->MeasureHintVisible = true;
  double value = -1;
  view->OnMeasureHint = [&](void*, std::string&, double v) { value = v; };
  Click(POINT{100, 100});
  Click(POINT{200, 100});
  Move(POINT{200, 150});
  EXPECT_DOUBLE_EQ(value, 100 + 50);  // still open, on to the mouse
  DoubleClick(POINT{100, 150});       // the third corner ends it, closed
  EXPECT_DOUBLE_EQ(value, 100 + std::hypot(100, 50) + 50);
}

// The hint is drawn over the window and takes the screen under it back when erased, also after a
// repaint of only a part of it.
TEST_F(VectMouse, TheHintComesOffTheScreenAndBackAfterARepaint) {
  view->SetObjectInteract(IEVI(iviLengthMeasure));
  view->MeasureHintVisible = true;
  HDC dc = GetDC(view->GetHandle());
  // the box drawn for the mouse at (200, 200) starts at (206, 206); its text at (209, 209)
  const POINT probes[] = {{207, 207}, {225, 207}};
  COLORREF before[2];
  for (int i = 0; i < 2; ++i) before[i] = GetPixel(dc, probes[i].x, probes[i].y);
  const COLORREF brush = ColorToRGB(view->GetMeasureHintBrush()->GetColor());
  ASSERT_NE(before[0], brush);
  Move(POINT{200, 200});
  EXPECT_EQ(GetPixel(dc, probes[0].x, probes[0].y), brush);
  const RECT part{200, 200, 210, 210};  // holds the first probe only
  InvalidateRect(view->GetHandle(), &part, FALSE);
  Pump();
  for (const POINT& p : probes) EXPECT_EQ(GetPixel(dc, p.x, p.y), brush) << p.x;
  view->EraseMeasureHint();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(GetPixel(dc, probes[i].x, probes[i].y), before[i]) << probes[i].x;
  ReleaseDC(view->GetHandle(), dc);
}

TEST_F(VectMouse, ThreeClicksMakeAnAngle) {
  view->SetObjectInteract(IEVI(iviCreateAngle));
  int newObjects = 0;
  view->OnNewObject = [&](void*, int) { ++newObjects; };
  Click(POINT{100, 200});
  Click(POINT{200, 200});
  EXPECT_EQ(newObjects, 0);
  EXPECT_EQ(view->GetCreateState(), ievkANGLE);
  Click(POINT{200, 100});
  EXPECT_EQ(newObjects, 1);
  EXPECT_EQ(view->GetCreateState(), ievkNONE);
  ASSERT_EQ(view->ObjectsCount(), 1);
  const TIEVObjectRecord* r = view->ObjectRecord(0);
  EXPECT_EQ(r->Kind, ievkANGLE);
  EXPECT_EQ(r->AnglePoints[0].x, 100);
  EXPECT_EQ(r->AnglePoints[1].x, 200);
  EXPECT_EQ(r->AnglePoints[2].y, 100);
  EXPECT_EQ(view->AnglePointCount(0), 3);
  EXPECT_TRUE(view->IsSelected(0));
}

// An angle whose creation is cancelled after one or two of its three clicks, by each road that ends
// a creation: nothing of it stays listed with its building box of (1000000, 1000000) to (-1000000,
// -1000000), not in the count, the extent, the last created object, nor a saved and reloaded stream;
// it made no new-object event, and its removal no undo entry beyond its first click's. A new angle
// can be built after it.
TEST_F(VectMouse, ACancelledAngleLeavesNothingBehind) {
  struct Road {
    const char* Name;
    void (*Cancel)(TImageryVect* v);
  };
  const Road kRoads[] = {
      {"view interaction", [](TImageryVect* v) { v->SetMouseInteractValue(IEMouseBit(miScroll)); }},
      {"resize", [](TImageryVect* v) { v->SetBounds(10, 10, 400 + IEScrollBarX, 450 + IEScrollBarY); }},
      {"object interaction", [](TImageryVect* v) { v->SetObjectInteract(IEVI(iviEditObjects)); }},
  };
  int newObjects = 0;
  view->OnNewObject = [&](void*, int) { ++newObjects; };
  view->ObjAutoUndo = true;
  for (const Road& road : kRoads)
    for (int clicks = 1; clicks <= 2; ++clicks) {
      SCOPED_TRACE(std::string(road.Name) + ", clicks " + std::to_string(clicks));
      view->RemoveAllObjects();
      view->ClearUndoSnapshots();
      view->SetMouseInteractValue(0);
      view->SetBounds(10, 10, 500 + IEScrollBarX, 500 + IEScrollBarY);
      view->SetObjectInteract(IEVI(iviCreateAngle));
      const int box = AddBox(100, 100, 200, 160);
      Pump();
      newObjects = 0;
      Click(POINT{250, 300});
      if (clicks == 2) Click(POINT{350, 300});
      ASSERT_EQ(view->GetCreateState(), ievkANGLE);
      road.Cancel(view);
      Pump();
      EXPECT_EQ(view->GetCreateState(), ievkNONE);
      EXPECT_EQ(view->ObjectsCount(), 1);
      const RECT extent = view->GetObjectsExtent();
      EXPECT_EQ(extent.right, 201);
      EXPECT_EQ(extent.bottom, 161);
      EXPECT_EQ(view->ObjectRecord(IEV_LAST), view->ObjectRecord(box));
      EXPECT_EQ(view->SelectedObjectsCount(), 0);
      EXPECT_EQ(newObjects, 0);
      EXPECT_EQ(view->UndoSnapshotCount(), 1);

      TIEMemoryStream mem;
      view->SaveObjectsToStream(mem);
      mem.SetPosition(0);
      TImageryVect* copy = New<TImageryVect>(nullptr);
      ASSERT_TRUE(copy->LoadObjectsFromStream(mem));
      EXPECT_EQ(copy->ObjectsCount(), 1);
      for (int i = 0; i < copy->ObjectsCount(); ++i) {
        const TIEVObjectRecord* r = copy->ObjectRecord(copy->GetObjectHandle(i));
        EXPECT_EQ(r->Kind, ievkBOX);
        EXPECT_LT(std::max({std::abs(r->X1), std::abs(r->Y1), std::abs(r->X2), std::abs(r->Y2)}), 1000);
      }
      copy->Free();

      // the next angle is built from its own first click
      view->SetMouseInteractValue(0);
      view->SetObjectInteract(IEVI(iviCreateAngle));
      Pump();
      Click(POINT{100, 300});
      Click(POINT{200, 300});
      Click(POINT{200, 200});
      EXPECT_EQ(newObjects, 1);
      ASSERT_EQ(view->ObjectsCount(), 2);
      EXPECT_EQ(view->AnglePointCount(IEV_LAST), 3);
      EXPECT_EQ(view->ObjectRecord(IEV_LAST)->AnglePoints[0].x, 100);
    }
}

// The application may fill the points of the angle being built; the next click then finishes the
// angle as it stands and writes nothing beyond its three points.
TEST_F(VectMouse, AClickOnAnAngleTheApplicationCompletedFinishesIt) {
  view->SetObjectInteract(IEVI(iviCreateAngle));
  int newObjects = 0;
  view->OnNewObject = [&](void*, int) { ++newObjects; };
  Click(POINT{100, 300});
  Click(POINT{200, 300});
  ASSERT_EQ(view->GetCreateState(), ievkANGLE);
  TIEVObjectRecord* r = view->ObjectRecord(IEV_LAST);
  r->AnglePoints[2] = POINT{150, 150};
  const RECT saved{11, 22, 33, 44};
  r->SavedBox = saved;
  Click(POINT{300, 100});
  EXPECT_EQ(view->GetCreateState(), ievkNONE);
  EXPECT_EQ(newObjects, 1);
  ASSERT_EQ(view->ObjectsCount(), 1);
  r = view->ObjectRecord(IEV_LAST);
  EXPECT_EQ(r->AnglePoints[2].x, 150);
  EXPECT_EQ(r->AnglePoints[2].y, 150);
  EXPECT_EQ(r->SavedBox.left, saved.left);
  EXPECT_EQ(r->SavedBox.top, saved.top);
  EXPECT_LT(std::max({std::abs(r->X1), std::abs(r->Y1), std::abs(r->X2), std::abs(r->Y2)}), 1000);
}

TEST_F(VectMouse, ClicksAndADoubleClickMakeAPolyline) {
  view->SetObjectInteract(IEVI(iviCreatePolyline));
  int newObjects = 0;
  view->OnNewObject = [&](void*, int) { ++newObjects; };
  Click(POINT{100, 100});
  Click(POINT{200, 100});
  DoubleClick(POINT{200, 200});
  EXPECT_EQ(newObjects, 1);
  EXPECT_EQ(view->GetCreateState(), ievkNONE);
  ASSERT_EQ(view->ObjectsCount(), 1);
  const TIEVObjectRecord* r = view->ObjectRecord(0);
  EXPECT_EQ(r->Kind, ievkPOLYLINE);
  ASSERT_EQ(r->PolyCount(), 3);
  EXPECT_EQ(r->PolyPoints[2].x, 200);
  EXPECT_EQ(r->PolyPoints[2].y, 200);
  EXPECT_BOX(0, 100, 100, 200, 200);
  EXPECT_TRUE(view->IsSelected(0));
}

// With PolylineMode 2 a polyline is drawn freehand: the press gives its first vertex, every move with
// the button held one more, and the release ends it as a creation by dragging does (the events in
// that order, the polyline selected); the next drag starts another. A click that iviDragToCreate keeps
// from creating leaves the polyline being built, for the next drag to go on with. In any other mode
// but 0, neither a double click nor a release ends it.
TEST_F(VectMouse, PolylineModeTwoEndsThePolylineAtTheRelease) {
  std::vector<std::string> events;
  LogCreationEvents(events);
  view->PolylineMode = 2;
  view->SetObjectInteract(IEVI(iviCreatePolyline));
  Drag(POINT{100, 100}, POINT{300, 200}, 4);
  EXPECT_EQ(events, (std::vector<std::string>{"select", "before", "select", "new", "select", "changed"}));
  EXPECT_EQ(view->GetCreateState(), ievkNONE);
  ASSERT_EQ(view->ObjectsCount(), 1);
  const TIEVObjectRecord* r = view->ObjectRecord(0);
  EXPECT_EQ(r->Kind, ievkPOLYLINE);
  ASSERT_EQ(r->PolyCount(), 5) << "the press and four moves";
  EXPECT_EQ(r->PolyPoints[0].x, 100);
  EXPECT_EQ(r->PolyPoints[0].y, 100);
  EXPECT_EQ(r->PolyPoints[2].x, 200);
  EXPECT_EQ(r->PolyPoints[2].y, 150);
  EXPECT_BOX(0, 100, 100, 300, 200);
  EXPECT_TRUE(view->IsSelected(0));
  EXPECT_EQ(view->SelectedObjectsCount(), 1);
  NextPressIsAClickOfItsOwn();
  Drag(POINT{100, 300}, POINT{200, 300}, 2);
  ASSERT_EQ(view->ObjectsCount(), 2);
  EXPECT_EQ(view->ObjectRecord(1)->PolyCount(), 3);
  EXPECT_TRUE(view->IsSelected(1));
  EXPECT_FALSE(view->IsSelected(0));
  NextPressIsAClickOfItsOwn();

  view->RemoveAllObjects();
  events.clear();
  view->SetObjectInteract(IEVI(iviCreatePolyline) | IEVI(iviDragToCreate));
  Click(POINT{100, 100});
  EXPECT_EQ(view->GetCreateState(), ievkPOLYLINE) << "a click goes on building";
  Drag(POINT{200, 100}, POINT{200, 200}, 2);
  EXPECT_EQ(view->GetCreateState(), ievkNONE);
  ASSERT_EQ(view->ObjectsCount(), 1);
  r = view->ObjectRecord(0);
  ASSERT_EQ(r->PolyCount(), 4);
  EXPECT_EQ(r->PolyPoints[0].x, 100);
  EXPECT_EQ(r->PolyPoints[1].x, 200);
  EXPECT_EQ(r->PolyPoints[3].y, 200);
  EXPECT_EQ(std::count(events.begin(), events.end(), "new"), 1);
  EXPECT_TRUE(view->IsSelected(0));
  NextPressIsAClickOfItsOwn();

  view->RemoveAllObjects();
  events.clear();
  view->PolylineMode = 1;
  view->SetObjectInteract(IEVI(iviCreatePolyline));
  Click(POINT{100, 100});
  Drag(POINT{200, 100}, POINT{200, 200}, 2);
  NextPressIsAClickOfItsOwn();
  DoubleClick(POINT{100, 200});
  EXPECT_EQ(view->GetCreateState(), ievkPOLYLINE) << "mode 1: nothing ends it";
  EXPECT_EQ(std::count(events.begin(), events.end(), "new"), 0);
  ASSERT_EQ(view->ObjectsCount(), 1);
  EXPECT_EQ(view->ObjectRecord(0)->PolyCount(), 5);
  view->PolylineMode = 0;
}

TEST_F(VectMouse, CtrlClickDeletesAVertexOnlyAboveTwoAndASegmentClickAddsOne) {
  const int h = AddCorner();
  view->SelectObject(h);
  view->SetObjectInteract(IEVI(iviEditPolylinePoints) | IEVI(iviEditObjects));
  view->UpdateView();
  Pump();
  {
    Keys ctrl({VK_CONTROL});
    PostedClick(ctrl, POINT{200, 200});
  }
  Pump();
  ASSERT_EQ(view->ObjectRecord(h)->PolyCount(), 2);
  EXPECT_BOX(h, 100, 100, 200, 100);
  {
    Keys ctrl({VK_CONTROL});
    PostedClick(ctrl, POINT{200, 100});
  }
  EXPECT_EQ(view->ObjectRecord(h)->PolyCount(), 2);
  Pump();
  Click(POINT{150, 100});
  ASSERT_EQ(view->ObjectRecord(h)->PolyCount(), 3);
  EXPECT_EQ(view->ObjectRecord(h)->PolyPoints[1].x, 150);
  EXPECT_EQ(view->ObjectRecord(h)->PolyPoints[1].y, 100);
}

TEST_F(VectMouse, GripsShowTheirCursors) {
  const int h = AddBox(100, 100, 200, 160);
  view->SelectObject(h);
  view->SetObjectInteract(IEVI(iviEditObjects));
  Pump();
  struct Case {
    POINT At;
    int Cursor;
  };
  const Case kCases[] = {{{100, 100}, crIEGrip13}, {{200, 160}, crIEGrip13}, {{200, 100}, crIEGrip24},
                         {{100, 160}, crIEGrip24}, {{100, 130}, crIEGripEW},  {{200, 130}, crIEGripEW},
                         {{150, 100}, crIEGripNS}, {{150, 160}, crIEGripNS},  {{170, 140}, crIEMove}};
  for (const Case& c : kCases) {
    Move(c.At);
    Move(POINT{c.At.x, c.At.y + 1});  // a move of its own, never the press point
    Move(c.At);
    EXPECT_EQ(view->GetViewCursor(), c.Cursor) << c.At.x << "," << c.At.y;
  }
  EXPECT_EQ(view->FindGrip(300, 300), 0);
}

// With CenterGrip an object moves only by the diamond grip at the centre of its box: a press there
// (on an object not yet selected too) drags it, a press elsewhere on it starts the rubber band and
// moves nothing; over the diamond the mouse shows the move cursor. Lines get the diamond too.
TEST_F(VectMouse, CenterGripIsTheOnlyWayToMoveAnObject) {
  view->CenterGrip = true;
  view->SetObjectInteract(IEVI(iviEditObjects));
  const int box = AddBox(100, 100, 200, 160);
  TIEVObjectRecord t;
  t.Kind = ievkLINE;
  t.X1 = 100, t.Y1 = 300, t.X2 = 300, t.Y2 = 300;
  const int line = view->AddObject(t);
  view->SelectObject(box);
  view->SelectObject(line);
  view->UpdateView();
  Pump();
  struct Case {
    POINT at;
    int withCentre, without;
  };
  const Case kCases[] = {{{150, 130}, ievgMove, ievgMove},  // the box's centre
                         {{153, 127}, ievgMove, ievgMove},  // inside its grip square
                         {{120, 145}, ievgNone, ievgMove},  // elsewhere on the filled box
                         {{200, 300}, ievgMove, ievgMove},  // the line's centre
                         {{130, 300}, ievgNone, ievgMove},  // elsewhere on the line
                         {{100, 130}, ievgLeft, ievgLeft}};
  for (const Case& c : kCases) {
    view->CenterGrip = true;
    EXPECT_EQ(view->FindGrip(c.at.x, c.at.y), c.withCentre) << c.at.x << "," << c.at.y;
    view->CenterGrip = false;
    EXPECT_EQ(view->FindGrip(c.at.x, c.at.y), c.without) << c.at.x << "," << c.at.y;
  }
  view->CenterGrip = true;
  Move(POINT{150, 131});
  Move(POINT{150, 130});
  EXPECT_EQ(view->GetViewCursor(), crIEMove);

  view->UnselectObjects();
  Drag(POINT{150, 130}, POINT{190, 150});
  EXPECT_BOX(box, 140, 120, 240, 180);
  EXPECT_TRUE(view->IsSelected(box));
  NextPressIsAClickOfItsOwn();
  Drag(POINT{160, 170}, POINT{200, 190});  // on the moved box, off its centre
  EXPECT_BOX(box, 140, 120, 240, 180);
  view->CenterGrip = false;
}

// The object's own KeepAspectRatio or the view's ConstrainAlways keeps a side grip's resize at the
// box's ratio.
TEST_F(VectMouse, KeptAspectHoldsOnASideGrip) {
  for (bool constrainAlways : {false, true}) {
    SCOPED_TRACE(constrainAlways ? "ConstrainAlways" : "KeepAspectRatio");
    view->RemoveAllObjects();
    const int h = AddBox(100, 100, 200, 150);  // 2 : 1
    view->ObjectRecord(h)->KeepAspectRatio = !constrainAlways;
    view->ConstrainAlways = constrainAlways;
    view->SelectObject(h);
    view->SetObjectInteract(IEVI(iviEditObjects));
    Pump();
    Drag(POINT{200, 125}, POINT{300, 125});  // the right side grip, 100 pixels further
    EXPECT_BOX(h, 100, 100, 300, 200);
    NextPressIsAClickOfItsOwn();
  }
}

// A polyline squashed to no width takes a vertex clicked on one of its segments on its own line, with
// coordinates of its own taken from the segment.
TEST_F(VectMouse, ASquashedPolylineTakesAVertexOnItsLine) {
  const int h = AddCorner();
  TIEVObjectRecord* r = view->ObjectRecord(h);
  r->X1 = r->X2 = 150;  // no width left
  view->SelectObject(h);
  view->SetObjectInteract(IEVI(iviEditPolylinePoints) | IEVI(iviEditObjects));
  view->UpdateView();
  Pump();
  Click(POINT{150, 150});
  ASSERT_EQ(r->PolyCount(), 4);
  EXPECT_EQ(r->PolyPoints[2].x, 200) << "half way along the segment from (200, 100) to (200, 200)";
  EXPECT_EQ(r->PolyPoints[2].y, 150);
  EXPECT_BOX(h, 150, 100, 150, 200);
}

TEST_F(VectMouse, MovesOutOfTheImageAreRefusedUnlessAllowed) {
  struct Case {
    bool Allow;
    int Left;
  };
  const Case kCases[] = {{false, 20}, {true, -30}};
  view->SetObjectInteract(IEVI(iviEditObjects));
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    const int h = AddBox(20, 100, 80, 160);
    view->AllowMoveOutside = c.Allow;
    Pump();
    Drag(POINT{50, 130}, POINT{0, 130}, 1);  // one step of 50 pixels
    EXPECT_EQ(Box(h).left, c.Left) << c.Allow;
    NextPressIsAClickOfItsOwn();
  }
}

// The distance of a point to each kind of object, measured to its outline, and to its inside where
// the kind is filled; the nearest object wins, and the tolerance turns far objects away.
TEST_F(VectMouse, HitTestsMeasureEachKindToItsOutline) {
  struct Case {
    const char* what;
    TIEVKind kind;
    TBrushStyle brush;
    POINT p;
    double distance;  // -1: the object is not hit there
  };
  const Case kCases[] = {
      {"line, on it", ievkLINE, bsClear, {140, 130}, 0},
      {"line, beside its end", ievkLINE, bsClear, {100, 80}, 20},
      {"ruler, on it", ievkRULER, bsClear, {140, 130}, 0},
      {"open box, inside", ievkBOX, bsClear, {140, 130}, 30},
      {"filled box, inside", ievkBOX, bsSolid, {140, 130}, 0},
      {"box, outside its right side", ievkBOX, bsSolid, {200, 130}, 20},
      {"open ellipse, at its centre", ievkELLIPSE, bsClear, {140, 130}, 30},
      {"filled ellipse, at its centre", ievkELLIPSE, bsSolid, {140, 130}, 0},
      {"ellipse, on its top", ievkELLIPSE, bsClear, {140, 100}, 0},
      {"text, inside", ievkTEXT, bsClear, {140, 130}, 0},
      {"memo, inside", ievkMEMO, bsClear, {140, 130}, 0},
      {"text, below", ievkTEXT, bsClear, {140, 170}, 10},
  };
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    TIEVObjectRecord t;
    t.Kind = c.kind;
    t.X1 = 100, t.Y1 = 100, t.X2 = 180, t.Y2 = 160;
    t.BrushStyle = c.brush;
    const int h = view->AddObject(t);
    view->UpdateView();
    const int x = view->ImageToClientX(c.p.x), y = view->ImageToClientY(c.p.y);
    double d = -2;
    const int hit = view->ObjectAtClient(x, y, d);
    ASSERT_EQ(hit, h) << c.what;
    EXPECT_NEAR(d, c.distance, 1.0) << c.what;
  }
  // the nearer of two wins; a tolerance turns a far object away
  view->RemoveAllObjects();
  TIEVObjectRecord t;
  t.Kind = ievkLINE;
  t.X1 = 100, t.Y1 = 100, t.X2 = 300, t.Y2 = 100;
  const int farLine = view->AddObject(t);
  t.Y1 = t.Y2 = 120;
  const int nearLine = view->AddObject(t);
  EXPECT_EQ(view->HitTest(200, 115, false), nearLine);
  EXPECT_EQ(view->HitTest(200, 104, false), farLine);
  view->HitTolerance = 3;
  EXPECT_EQ(view->HitTest(200, 110, false), IEV_ALL);
  EXPECT_EQ(view->HitTest(200, 118, false), nearLine);
  view->ObjectRecord(nearLine)->Flags &= ~ievfSelectable;
  EXPECT_EQ(view->HitTest(200, 118, true), IEV_ALL) << "selectable objects only";
}

// Which object a point hits, among several: hidden objects never, objects that cannot be selected
// only when any object is asked for, objects outside the view never; a wide pen and a filled or
// closed shape bring the point nearer; among equally near objects the upper one wins; the tolerance
// is in screen pixels, so it shrinks in the image as the view zooms in.
TEST_F(VectMouse, HitTestsSkipWhatCannotBeHitAndPreferTheUpperObject) {
  struct Obj {
    TIEVKind kind;
    RECT box;
    TBrushStyle brush = bsClear;
    int pen = 1;
    uint8_t flags = 15;
    bool closed = false;  // polylines: through the box's top corners and its bottom middle
  };
  struct Case {
    const char* what;
    std::vector<Obj> objs;
    POINT p;                    // image pixels
    bool selectableOnly;
    int want;                   // index in objs, -1 none
    double distance;
    double zoom = 100;
    int tolerance = -1;
    bool insideBoxes = false;
  };
  const RECT box{100, 100, 180, 160};
  const Case kCases[] = {
      {"a hidden box over another", {{ievkBOX, box, bsSolid}, {ievkBOX, box, bsSolid, 1, 15 & ~ievfVisible}},
       {140, 130}, false, 0, 0},
      {"a hidden box alone", {{ievkBOX, box, bsSolid, 1, 15 & ~ievfVisible}}, {140, 130}, false, -1, -1},
      {"a box that cannot be selected, any object", {{ievkBOX, box, bsSolid, 1, 15 & ~ievfSelectable}},
       {140, 130}, false, 0, 0},
      {"a box that cannot be selected, selectable ones", {{ievkBOX, box, bsSolid, 1, 15 & ~ievfSelectable}},
       {140, 130}, true, -1, -1},
      {"two equal boxes: the upper", {{ievkBOX, box, bsSolid}, {ievkBOX, box, bsSolid}}, {140, 130}, false, 1, 0},
      {"a filled box under an open one", {{ievkBOX, box, bsSolid}, {ievkBOX, box}}, {140, 130}, false, 0, 0},
      {"a line's wide pen", {{ievkLINE, {100, 100, 300, 100}, bsClear, 9}}, {200, 106}, false, 0, 1.5},
      {"a line's wide pen, within it", {{ievkLINE, {100, 100, 300, 100}, bsClear, 9}}, {200, 104}, false, 0, 0},
      {"a ruler takes no pen width", {{ievkRULER, {100, 100, 300, 100}, bsClear, 9}}, {200, 104}, false, 0, 4},
      {"an arc is never filled", {{ievkARC, box, bsSolid}}, {140, 130}, false, 0, 30},
      {"an open box with HitInsideBoxes", {{ievkBOX, box}}, {140, 130}, false, 0, 0, 100, -1, true},
      {"a closed filled polyline", {{ievkPOLYLINE, box, bsSolid, 1, 15, true}}, {140, 110}, false, 0, 0},
      {"a closed open polyline", {{ievkPOLYLINE, box, bsClear, 1, 15, true}}, {140, 102}, false, 0, 2},
      {"an open filled polyline", {{ievkPOLYLINE, box, bsSolid}}, {140, 103}, false, 0, 3},
      {"outside the view", {{ievkBOX, {700, 700, 800, 800}, bsSolid}}, {750, 750}, false, -1, -1},
      // a program may set any coordinates: the object is hit as drawn, within what drawing carries
      {"a box from left of the image to the end of the range", {{ievkBOX, {-50, 100, INT_MAX, 160}, bsSolid}},
       {140, 130}, false, 0, 0},
      {"a filled ellipse over the whole range", {{ievkELLIPSE, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, bsSolid}},
       {140, 130}, false, 0, 0},
      {"a line past the range, on the slope it is drawn with", {{ievkLINE, {0, 0, INT_MAX, INT_MAX / 2}}},
       {200, 200}, false, 0, 0},
      {"within the tolerance at 100 %", {{ievkLINE, {100, 100, 300, 100}}}, {200, 103}, false, 0, 3, 100, 3},
      {"beyond the tolerance at 200 %", {{ievkLINE, {100, 100, 300, 100}}}, {200, 102}, false, -1, -1, 200, 3},
      {"within the tolerance at 200 %", {{ievkLINE, {100, 100, 300, 100}}}, {200, 101}, false, 0, 1, 200, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    view->RemoveAllObjects();
    view->SetZoom(c.zoom);
    view->SetViewOrigin(0, 0);
    view->HitTolerance = c.tolerance;
    view->HitInsideBoxes = c.insideBoxes;
    std::vector<int> handles;
    for (const Obj& o : c.objs) {
      TIEVObjectRecord t;
      t.Kind = o.kind;
      t.X1 = o.box.left, t.Y1 = o.box.top, t.X2 = o.box.right, t.Y2 = o.box.bottom;
      t.BrushStyle = o.brush;
      t.PenWidth = o.pen;
      t.Flags = o.flags;
      t.PolyClosed = o.closed;
      const int h = view->AddObject(t);
      if (o.kind == ievkPOLYLINE) {
        view->AddPolylinePoint(h, o.box.left, o.box.top);
        view->AddPolylinePoint(h, o.box.right, o.box.top);
        view->AddPolylinePoint(h, (o.box.left + o.box.right) / 2, o.box.bottom);
      }
      handles.push_back(h);
    }
    view->UpdateView();
    double d = -2;
    const int hit = view->HitTest(c.p.x, c.p.y, c.selectableOnly, &d);
    EXPECT_EQ(hit, c.want < 0 ? IEV_ALL : handles[size_t(c.want)]);
    EXPECT_NEAR(d, c.distance, 0.25);
  }
  view->HitTolerance = -1;
  view->HitInsideBoxes = false;
}

// Without SelectOnMouseDown a press on an object that is not selected selects nothing until the
// release; a drag from it then moves nothing, and a click selects it.
TEST_F(VectMouse, WithoutSelectOnMouseDownThePressSelectsNothing) {
  const int h = AddBox(100, 100, 200, 160);
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->SelectOnMouseDown = false;
  Pump();
  Move(POINT{150, 130});
  Press(POINT{150, 130});
  EXPECT_FALSE(view->IsSelected(h)) << "at the press";
  Move(POINT{170, 140});
  Move(POINT{190, 150});
  Release(POINT{190, 150});
  EXPECT_BOX(h, 100, 100, 200, 160);
  NextPressIsAClickOfItsOwn();
  Click(POINT{150, 130});
  EXPECT_TRUE(view->IsSelected(h)) << "after a click";
  view->SelectOnMouseDown = true;
  view->UnselectObjects();
  Move(POINT{150, 130});
  Press(POINT{150, 130});
  EXPECT_TRUE(view->IsSelected(h)) << "at the press, selecting on mouse down";
  Release(POINT{150, 130});
}

// An extended object of the application that writes down what reaches it.
struct TLoggingObject : TIEVExtendedObject {
  std::vector<std::string>* Log = nullptr;
  void Note(const std::string& s) {
    if (Log && (Log->empty() || Log->back() != s)) Log->push_back(s);  // runs of moves count once
  }
  void SaveToStream(TIEStream&) override {}
  void LoadFromStream(TIEStream&) override {}
  TIEVExtendedObject* Clone() const override { return new TLoggingObject(*this); }
  void Draw(TBitmap*, int, int, int, int, double, double, bool) override {}
  void MouseDown(int, int, int, int) override { Note("down"); }
  void MouseUp(int, int, int, int) override { Note("up"); }
  void MouseMove(int, int, int) override { Note("move"); }
  void MouseEnter() override { Note("enter"); }
  void MouseLeave() override { Note("leave"); }
  void KeyPress(WORD key, int) override { Note("key " + std::to_string(key)); }
};

// The mouse reaches the extended object under it: entering, moving, pressing, releasing and leaving;
// a key reaches it while it is the one object selected.
TEST_F(VectMouse, TheMouseAndKeysReachTheExtendedObjectUnderThem) {
  std::vector<std::string> log;
  TIEVObjectRecord t;
  t.Kind = ievkEXTENDED;
  t.X1 = 100, t.Y1 = 100, t.X2 = 200, t.Y2 = 160;
  auto* logging = new TLoggingObject;
  logging->Log = &log;
  t.Extended.reset(logging);
  const int h = view->AddObject(t);
  static_cast<TLoggingObject*>(view->ObjectRecord(h)->Extended.get())->Log = &log;
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->UpdateView();
  Pump();
  Move(POINT{view->ImageToClientX(50), view->ImageToClientY(50)});
  const POINT inside{view->ImageToClientX(150), view->ImageToClientY(130)};
  Move(inside);
  Move(POINT{inside.x + 5, inside.y + 3});
  Press(POINT{inside.x + 5, inside.y + 3});
  Release(POINT{inside.x + 5, inside.y + 3});
  Move(POINT{view->ImageToClientX(300), view->ImageToClientY(300)});
  EXPECT_EQ(log, (std::vector<std::string>{"enter", "move", "down", "up", "leave"}));
  log.clear();
  view->UnselectObjects();
  view->SelectObject(h);
  Key('A', false);
  Key('A', true);
  EXPECT_EQ(log, std::vector<std::string>{"key " + std::to_string('A')});
}

// Keys through the application's loop to the focused editor on a form with a default and a cancel
// button: its owner is told of Tab, the arrows, Enter and Esc (never of a letter), and the editor keeps
// every key whatever the owner answers; no button is pressed and the focus stays.
TEST_F(VectMouse, TheOwnerIsToldOfSpecialKeysThatTheEditorKeeps) {
  TButton* ok = New<TButton>(form);
  ok->SetParent(form);
  ok->SetBounds(600, 10, 60, 25);
  ok->SetDefault(true);
  TButton* cancel = New<TButton>(form);
  cancel->SetParent(form);
  cancel->SetBounds(600, 40, 60, 25);
  cancel->SetCancel(true);
  int clicks = 0, told = 0, toldKey = 0;
  bool answer = false;
  ok->OnClick = [&](TObject*) { ++clicks; };
  cancel->OnClick = [&](TObject*) { ++clicks; };
  view->OnSpecialKey = [&](void*, int key, int, bool& handled) {
    ++told;
    toldKey = key;
    handled = answer;
  };
  struct Case {
    WORD key;
    bool told;
  };
  const Case kCases[] = {{VK_TAB, true}, {VK_LEFT, true}, {VK_RETURN, true}, {VK_ESCAPE, true}, {'A', false}};
  for (const Case& c : kCases)
    for (bool handled : {false, true}) {
      SCOPED_TRACE(testing::Message() << "key " << c.key << (handled ? " handled" : " not handled"));
      view->SetFocus();
      Pump(2);
      ASSERT_EQ(GetFocus(), view->GetHandle());
      clicks = told = toldKey = 0;
      answer = handled;
      PostMessageW(view->GetHandle(), WM_KEYDOWN, c.key, 1);
      Pump(2);
      PostMessageW(GetFocus(), WM_KEYUP, c.key, LPARAM(0xC0000001));
      Pump(2);
      EXPECT_EQ(told, c.told ? 1 : 0);
      if (c.told) {
        EXPECT_EQ(toldKey, c.key);
      }
      EXPECT_EQ(GetFocus(), view->GetHandle());
      EXPECT_EQ(clicks, 0);
    }
}

TEST_F(VectMouse, RectangleDragSelectsExactlyTheEnclosedObjects) {
  const int a = AddBox(100, 100, 140, 140);
  const int b = AddBox(160, 100, 200, 140);
  const int c = AddBox(180, 100, 300, 140);  // reaches past the rectangle
  view->SetObjectInteract(IEVI(iviEditObjects));
  Pump();
  Drag(POINT{90, 90}, POINT{250, 150});
  EXPECT_TRUE(view->IsSelected(a));
  EXPECT_TRUE(view->IsSelected(b));
  EXPECT_FALSE(view->IsSelected(c));
  EXPECT_EQ(view->SelectedObjectsCount(), 2);
}

// Clicks, a double click and hovering tell the application of the object under the pointer, once a
// press or a move: the upper one where two overlap, none further than the hit tolerance.
TEST_F(VectMouse, ClickDoubleClickAndHoverReportTheObjectUnderThePointer) {
  const int a = AddBox(100, 100, 160, 160);
  const int b = AddBox(140, 100, 220, 160);  // over a's right part
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->HitTolerance = 3;
  std::vector<int> clicks, doubles, over;
  view->OnObjectClick = [&](void*, int h) { clicks.push_back(h); };
  view->OnObjectDblClick = [&](void*, int h) { doubles.push_back(h); };
  Pump();
  Click(POINT{110, 130});
  EXPECT_EQ(clicks, std::vector<int>{a});
  Click(POINT{150, 130});
  EXPECT_EQ(clicks, (std::vector<int>{a, b}));
  Click(POINT{300, 300});
  EXPECT_EQ(clicks, (std::vector<int>{a, b}));
  EXPECT_TRUE(doubles.empty());

  clicks.clear();
  DoubleClick(POINT{200, 130});
  Pump();
  EXPECT_EQ(doubles, std::vector<int>{b});
  EXPECT_FALSE(clicks.empty());
  for (int h : clicks) EXPECT_EQ(h, b);
  NextPressIsAClickOfItsOwn();

  view->OnObjectOver = [&](void*, int h) { over.push_back(h); };
  for (POINT p : {POINT{300, 300}, POINT{110, 130}, POINT{150, 140}, POINT{210, 150}, POINT{300, 310}}) {
    const size_t before = over.size();
    Move(p);
    const size_t added = over.size() - before;
    if (p.x == 300) {
      EXPECT_EQ(added, 0u) << p.x << "," << p.y;
    } else {
      ASSERT_EQ(added, 1u) << p.x << "," << p.y;
      EXPECT_EQ(over.back(), p.x < 140 ? a : b) << p.x << "," << p.y;
    }
  }
  EXPECT_EQ(doubles, std::vector<int>{b});
}

TEST_F(VectMouse, BoxCreationFiresItsEventsInOrder) {
  std::vector<std::string> events;
  LogCreationEvents(events);
  view->SetObjectInteract(IEVI(iviCreateBox));
  Drag(POINT{100, 80}, POINT{220, 170});
  EXPECT_EQ(events, (std::vector<std::string>{"before", "select", "new", "select", "changed"}));
}

TEST_F(VectMouse, LongGripDragReportsOneChange) {
  const int h = AddBox(100, 100, 200, 160);
  view->SelectObject(h);
  view->SetObjectInteract(IEVI(iviEditObjects));
  int before = 0, changed = 0, steps = 0;
  view->OnBeforeVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++before; });
  view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++changed; });
  view->OnObjectMoveResize = [&](void*, int, int grip, int&, int&) {
    EXPECT_EQ(grip, ievgSecond);
    ++steps;
  };
  Pump();
  Drag(POINT{200, 160}, POINT{300, 260}, 20);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_GT(steps, 5);
  EXPECT_BOX(h, 100, 100, 300, 260);
}

TEST_F(VectMouse, SeparatedUndoKeepsTheLimitAndDropsSnapshotsOfPressesThatChangedNothing) {
  const int h = AddBox(100, 100, 200, 160);
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->ObjAutoUndo = true;
  view->ObjUndoLimit = 1;
  Pump();
  Click(POINT{150, 130});  // selects: nothing changed
  EXPECT_TRUE(view->IsSelected(h));
  EXPECT_EQ(view->UndoSnapshotCount(), 0);
  Drag(POINT{150, 130}, POINT{170, 130});
  EXPECT_EQ(Box(h).left, 120);
  EXPECT_EQ(view->UndoSnapshotCount(), 1);
  NextPressIsAClickOfItsOwn();
  Drag(POINT{170, 130}, POINT{190, 130});
  EXPECT_EQ(Box(h).left, 140);
  ASSERT_EQ(view->UndoSnapshotCount(), 1);
  // the snapshot is the state before the second edit
  TImageryVect* copy = New<TImageryVect>(nullptr);
  const std::vector<uint8_t>& s = view->UndoSnapshot(0);
  TIEMemStream mem(s.data(), int64_t(s.size()));
  ASSERT_TRUE(copy->LoadObjectsFromStream(mem));
  ASSERT_EQ(copy->ObjectsCount(), 1);
  EXPECT_EQ(copy->ObjectRecord(0)->X1, 120);
  copy->Free();

  view->ObjUndoLimit = 0;
  view->ClearUndoSnapshots();
  NextPressIsAClickOfItsOwn();
  Drag(POINT{190, 130}, POINT{210, 130});
  EXPECT_EQ(Box(h).left, 160);
  EXPECT_EQ(view->UndoSnapshotCount(), 0);
}

TEST_F(VectMouse, SharedUndoRestoresADraggedBoxThroughTheProcessingUndo) {
  const int h = AddBox(100, 100, 200, 160);
  view->SetObjectInteract(IEVI(iviEditObjects));
  view->ObjAutoUndo = true;
  view->ObjUndoMode = ieumShared;
  TImageryProc* proc = view->GetProc();
  Pump();
  Click(POINT{150, 130});  // selects: its entry is taken off again
  EXPECT_EQ(proc->UndoEntryCount(), 0);
  Drag(POINT{150, 130}, POINT{190, 150});
  EXPECT_EQ(Box(h).left, 140);
  ASSERT_EQ(proc->UndoEntryCount(), 1);
  EXPECT_EQ(proc->UndoSourceOf(0), ieuObject);
  EXPECT_EQ(view->UndoSnapshotCount(), 0);
  proc->Undo(false);
  ASSERT_EQ(view->ObjectsCount(), 1);
  EXPECT_EQ(view->ObjectRecord(0)->X1, 100);
  EXPECT_EQ(view->ObjectRecord(0)->Y1, 100);
  EXPECT_EQ(proc->UndoEntryCount(), 1);  // restoring the objects made no entry of its own
}

TEST_F(VectMouse, FastDrawingLastsWhileThePrimaryButtonIsHeld) {
  AddBox(100, 100, 200, 160);
  Pump();
  EXPECT_FALSE(view->FastDrawing);
  Move(POINT{300, 300});
  Press(POINT{300, 300});
  view->UpdateView();
  UpdateWindow(view->GetHandle());
  EXPECT_TRUE(view->FastDrawing);
  Release(POINT{300, 300});
  for (int i = 0; i < 50 && view->FastDrawing; ++i) Pump(1);
  EXPECT_FALSE(view->FastDrawing);

  // fast drawing the application turned on stays on: the button starts no timer that would end it
  view->FastDrawing = true;
  Press(POINT{300, 300});
  view->UpdateView();
  UpdateWindow(view->GetHandle());
  Release(POINT{300, 300});
  Pump(20);  // four ticks of the timer, had it started
  EXPECT_TRUE(view->FastDrawing);
  view->FastDrawing = false;
}

TEST_F(VectMouse, AViewMouseModeEndsTheObjectModesButKeepsDragToCreate) {
  const TIEVectInteract objectModes = IEVI(iviCreateBox) | IEVI(iviEditObjects) | IEVI(iviDragToCreate) |
                                      IEVI(iviCreateExtended) | IEVI(iviLengthMeasure);
  view->SetObjectInteract(objectModes);
  view->SetMouseInteractValue(0);
  EXPECT_EQ(view->GetObjectInteract(), objectModes);
  view->SetMouseInteractValue(IEMouseBit(miScroll));
  EXPECT_EQ(view->GetObjectInteract(), IEVI(iviDragToCreate) | IEVI(iviLengthMeasure));
}

// A click that changes nothing leaves the last edit's undo entry whole, in both undo modes at their
// default limits of one entry: Undo after it brings back the state before the drag.
TEST_F(VectMouse, UndoAfterAClickThatChangedNothingBringsBackTheDrag) {
  for (TIEVUndoMode mode : {ieumSeparated, ieumShared}) {
    view->RemoveAllObjects();
    view->ClearUndoSnapshots();
    view->GetProc()->DiscardUndoStack();
    const int h = AddBox(100, 100, 200, 160);
    view->SetObjectInteract(IEVI(iviEditObjects));
    view->ObjAutoUndo = true;
    view->ObjUndoMode = mode;
    Pump();
    Click(POINT{150, 130});  // selects
    Drag(POINT{150, 130}, POINT{180, 150});
    EXPECT_BOX(h, 130, 120, 230, 180);
    NextPressIsAClickOfItsOwn();
    Click(POINT{400, 400});  // empty space: nothing changes
    EXPECT_BOX(h, 130, 120, 230, 180);
    UndoTheOneObjectsEntry(mode);
    if (HasFatalFailure()) return;
    ASSERT_EQ(view->ObjectsCount(), 1) << mode;
    EXPECT_BOX(0, 100, 100, 200, 160);
    view->ObjAutoUndo = false;
    NextPressIsAClickOfItsOwn();
  }
}

// An undo entry that cannot be made in shared mode is reported, and takes none of the entries before
// it: RemoveAllObjects with each allocation on its way refused in turn either raises and keeps the
// objects and entries, or removes the objects with an entry that brings them back.
TEST_F(VectMouse, ASharedUndoEntryThatCannotBeMadeKeepsTheOldOnes) {
  view->ObjAutoUndo = true;
  view->ObjUndoMode = ieumShared;
  TImageryProc* proc = view->GetProc();
  proc->SetUndoLimitValue(5);
  AddBox(100, 100, 200, 160);
  ASSERT_TRUE(view->PushObjectsUndo());  // the earlier edit's entry: one box
  AddBox(300, 100, 400, 160);
  ASSERT_EQ(proc->UndoEntryCount(), 1);
  // the points of the older switch, each run put back as the loop below puts it back
  const long points = tq::RefusedAllocationPoints([&](long n) {
    tq::FailAllocationAfter(n);
    try {
      view->RemoveAllObjects();
    } catch (const std::exception&) {
    }
    const bool failed = tq::AllocationFailed();
    tq::DisarmAllocationFailure();
    if (view->ObjectsCount() == 0) {
      proc->Undo(false);
      proc->DiscardNewestUndo();
    }
    return failed;
  });
  ASSERT_EQ(view->ObjectsCount(), 2);
  ASSERT_EQ(proc->UndoEntryCount(), 1);
  bool completed = false;
  const tq::TFaultLoop loop("remove", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    bool raised = false;
    tq::FailAllocationAfter(n);
    try {
      view->RemoveAllObjects();
    } catch (const std::exception&) {
      raised = true;
    }
    const bool failed = tq::AllocationFailed();
    tq::DisarmAllocationFailure();
    completed = !failed;
    if (view->ObjectsCount() == 2) {
      ASSERT_TRUE(raised) << n << ": the objects were kept and nothing said so";
      ASSERT_EQ(proc->UndoEntryCount(), 1) << n;
      continue;
    }
    ASSERT_EQ(view->ObjectsCount(), 0) << n;
    ASSERT_EQ(proc->UndoEntryCount(), 2) << n << (failed ? ": an allocation was refused" : "");
    proc->Undo(false);
    ASSERT_EQ(view->ObjectsCount(), 2) << n;
    proc->DiscardNewestUndo();
  }
  EXPECT_TRUE(completed);
  // the earlier entry is still the one box
  proc->Undo(false);
  EXPECT_EQ(view->ObjectsCount(), 1);
}

// The capture taken from the view in the middle of a drag (a dialog an event handler opens, another
// application) ends the drag where the mouse was: moves and the release that follow change nothing.
TEST_F(VectMouse, ALostCaptureEndsAMoveOrResize) {
  struct Case {
    const char* what;
    POINT from, to, after;
    RECT want;
  };
  const Case kCases[] = {{"move", {150, 130}, {170, 140}, {250, 200}, {120, 110, 220, 170}},
                         {"resize", {200, 160}, {240, 190}, {300, 260}, {100, 100, 240, 190}}};
  view->SetObjectInteract(IEVI(iviEditObjects));
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    const int h = AddBox(100, 100, 200, 160);
    view->SelectObject(h);
    view->UpdateView();
    Pump();
    int changed = 0;
    view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++changed; });
    Move(c.from);
    Press(c.from);
    for (int i = 1; i <= 4; ++i)
      Move(POINT{c.from.x + (c.to.x - c.from.x) * i / 4, c.from.y + (c.to.y - c.from.y) * i / 4});
    ASSERT_EQ(GetCapture(), view->GetHandle()) << c.what;
    ReleaseCapture();
    Pump();
    EXPECT_EQ(changed, 1) << c.what;  // the drag ended
    Move(c.after);  // the button still down
    Release(c.after);
    EXPECT_BOX(h, c.want.left, c.want.top, c.want.right, c.want.bottom);
    EXPECT_EQ(changed, 1) << c.what;
    view->OnVectorialChanged = nullptr;
    NextPressIsAClickOfItsOwn();
  }
}

}  // namespace

// The application's mouse-up handler raises: the error reaches the application's handler, and the
// vector part of the release still runs, as on any release: the box dragged out is made, a move ends
// with its change event and undo snapshot, the capture is given back and nothing is left dragging.
TEST_F(VectMouse, AMouseUpHandlerThatRaisesStillEndsTheVectorDrag) {
  struct Case {
    const char* what;
    TIEVectInteract interact;
    POINT from, to;
    int objects;   // after the release
    RECT want;     // the last object's box
    int snapshots;
  };
  const Case kCases[] = {
      {"create a box", IEVI(iviCreateBox), {300, 300}, {380, 350}, 2, {300, 300, 380, 350}, 1},
      {"move a box", IEVI(iviEditObjects), {150, 130}, {170, 140}, 1, {120, 110, 220, 170}, 1},
  };
  const TExceptionEvent keep = Application->OnException;
  std::vector<std::string> errors;
  Application->OnException = [&](TObject*, const std::exception& e) { errors.push_back(e.what()); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    view->RemoveAllObjects();
    view->ClearUndoSnapshots();
    view->ObjAutoUndo = true;
    const int h = AddBox(100, 100, 200, 160);
    view->SelectObject(h);
    view->SetObjectInteract(c.interact);
    view->UpdateView();
    Pump();
    errors.clear();
    int changed = 0;
    view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++changed; });
    view->OnMouseUp = [](TObject*, TMouseButton, int, int, int) { throw std::runtime_error("mouse up"); };
    Drag(c.from, c.to, 4);
    view->OnMouseUp = nullptr;
    view->OnVectorialChanged = nullptr;
    EXPECT_EQ(errors, std::vector<std::string>{"mouse up"});
    EXPECT_NE(GetCapture(), view->GetHandle());
    EXPECT_EQ(view->GetCreateState(), ievkNONE);
    EXPECT_EQ(view->GetDragGrip(), 0);
    EXPECT_GE(changed, 1);
    EXPECT_EQ(view->UndoSnapshotCount(), c.snapshots);
    ASSERT_EQ(view->ObjectsCount(), c.objects);
    const int last = view->GetObjectHandle(c.objects - 1);
    EXPECT_BOX(last, c.want.left, c.want.top, c.want.right, c.want.bottom);
    Move(POINT{450, 420});  // the button up: nothing follows the mouse
    EXPECT_BOX(last, c.want.left, c.want.top, c.want.right, c.want.bottom);
    NextPressIsAClickOfItsOwn();
  }
  Application->OnException = keep;
}

// A move or resize handler that raises part-way through a drag: the error reaches the application's
// handler, the step of that move still stands, and the moves after it add only their own steps, so
// the box ends where the same drag without the raise leaves it.
TEST_F(VectMouse, AMoveHandlerThatRaisesLeavesTheDragWhole) {
  struct Case {
    const char* what;
    POINT from, to;
    RECT want;
  };
  const Case kCases[] = {
      {"move the box", {150, 130}, {180, 160}, {130, 130, 230, 190}},
      {"drag its corner", {200, 160}, {230, 190}, {100, 100, 230, 190}},
  };
  const TExceptionEvent keep = Application->OnException;
  std::vector<std::string> errors;
  Application->OnException = [&](TObject*, const std::exception& e) { errors.push_back(e.what()); };
  for (const Case& c : kCases) {
    for (const bool raise : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (raise ? ", the handler raising at the second move" : ""));
      view->RemoveAllObjects();
      const int h = AddBox(100, 100, 200, 160);
      view->SelectObject(h);
      view->SetObjectInteract(IEVI(iviEditObjects));
      view->UpdateView();
      Pump();
      errors.clear();
      int calls = 0;
      view->OnObjectMoveResize = [&](void*, int, int, int&, int&) {
        if (++calls == 2 && raise) throw std::runtime_error("move");
      };
      Drag(c.from, c.to, 3);
      view->OnObjectMoveResize = nullptr;
      EXPECT_EQ(calls, 3);
      EXPECT_EQ(errors, raise ? std::vector<std::string>{"move"} : std::vector<std::string>{});
      EXPECT_BOX(h, c.want.left, c.want.top, c.want.right, c.want.bottom);
      NextPressIsAClickOfItsOwn();
    }
  }
  Application->OnException = keep;
}
