// A navigator linked to a view: its rectangle follows the view's scrolling, dragging or clicking the
// rectangle scrolls the view (each axis at its own zoom), its wheel zooms the view, its shading leaves
// what the view shows after every fit, it follows every change of the view's bitmap and gives its own
// image back when unlinked; links that would loop are refused, a navigator serves the last view that
// linked it; and flat scroll bars keep the plain ones' ranges and positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "iemask.h"
#include "imageryio.h"
#include "imageryview.h"
#include "importhook.h"
#include "uiforms.h"
#include "viewtest_input.h"

using namespace ui;
using viewtest::Pump;

namespace {

class Navigated : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(20, 20, 720, 420);
    view = Make(10, 400, 300);
    nav = Make(450, 200, 150);
    TIEBitmap* image = view->GetIEBitmap();
    image->Allocate(640, 480, ie24RGB);
    image->Fill(double(RGB(120, 120, 120)));
    view->UpdateView();
    form->Show();
    SetWindowPos(form->GetHandle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(form->GetHandle());
    Pump(5);
    view->SetNavigator(nav, 1);
    Pump(3);
  }
  void TearDown() override { form->Free(); }
  TImageryView* Make(int left, int w, int h) {
    TImageryView* v = New<TImageryView>(form);
    v->SetParent(form);
    v->SetBorderStyleValue(bsNone);
    v->SetBounds(left, 10, w, h);
    return v;
  }
  // The view's visible image area: left, top, right, bottom (exclusive).
  RECT Visible() {
    return RECT{view->ClientToImageX(view->GetCenterOffsetX()), view->ClientToImageY(view->GetCenterOffsetY()),
                view->ClientToImageX(view->GetCenterOffsetX() + view->GetExtentWidth()),
                view->ClientToImageY(view->GetCenterOffsetY() + view->GetExtentHeight())};
  }
  POINT NavScreen(int imageX, int imageY) {
    TIELayer* l = nav->GetCurrentLayer();
    POINT p{l->BitmapToClientX(imageX), l->BitmapToClientY(imageY)};
    ClientToScreen(nav->GetHandle(), &p);
    return p;
  }
  TForm* form = nullptr;
  TImageryView* view = nullptr;
  TImageryView* nav = nullptr;
};

TEST_F(Navigated, RectangleFollowsTheViewsScrolling) {
  EXPECT_TRUE(nav->GetIsNavigator());
  EXPECT_EQ(nav->GetIEBitmap(), view->GetIEBitmap());
  EXPECT_LT(nav->GetZoomX(), 100) << "the navigator fits the image";
  view->SetViewOrigin(100, 80);
  const RECT v = Visible();
  EXPECT_EQ(v.left, 100);
  EXPECT_EQ(nav->SelectedLeft(), v.left);
  EXPECT_EQ(nav->SelectedTop(), v.top);
  EXPECT_EQ(nav->SelectedRight() + 1 - nav->SelectedLeft(), v.right - v.left);
  EXPECT_EQ(nav->SelectedBottom() + 1 - nav->SelectedTop(), v.bottom - v.top);
  view->SetZoom(200);
  const RECT z = Visible();
  EXPECT_EQ(nav->SelectedLeft(), z.left);
  EXPECT_EQ(nav->SelectedRight() + 1 - nav->SelectedLeft(), z.right - z.left);
}

TEST_F(Navigated, DraggingTheRectangleScrollsTheView) {
  view->SetViewOrigin(60, 40);
  Pump(3);
  const int left = nav->SelectedLeft(), top = nav->SelectedTop();
  const POINT a = NavScreen(left + 50, top + 50);
  viewtest::MouseTo(a);
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 4; ++i) {
    viewtest::MouseTo(POINT{a.x + 5 * i, a.y + 3 * i});
    // the view follows at every step, and does not put the rectangle back meanwhile (the moved
    // rectangle's mask is rebuilt only when the button goes up)
    EXPECT_EQ(view->GetViewOriginX(), int(std::lrint(nav->SelectedLeft() * view->GetZoomX() / 100)));
    EXPECT_EQ(view->GetViewOriginY(), int(std::lrint(nav->SelectedTop() * view->GetZoomX() / 100)));
    EXPECT_TRUE(nav->GetSelectionMask()->IsEmpty()) << "re-synchronised in the middle of the drag";
  }
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  EXPECT_GT(nav->SelectedLeft(), left);
  EXPECT_GT(nav->SelectedTop(), top);
  EXPECT_EQ(view->GetViewOriginX(), nav->SelectedLeft());
  EXPECT_EQ(view->GetViewOriginY(), nav->SelectedTop());
}

TEST_F(Navigated, WheelOverTheNavigatorZoomsTheView) {
  const double navZoom = nav->GetZoomX();
  viewtest::MouseTo(NavScreen(320, 240));
  viewtest::WheelTowardsTheUser();
  Pump(3);
  EXPECT_EQ(view->GetZoomX(), 108);
  EXPECT_EQ(nav->GetZoomX(), navZoom);
}

TEST_F(Navigated, FollowsEveryBitmapChangeAndGivesItsOwnImageBack) {
  view->AddLayer();
  EXPECT_EQ(nav->GetIEBitmap(), view->GetIEBitmap());
  view->SetCurrentLayer(0);
  EXPECT_EQ(nav->GetIEBitmap(), view->GetIEBitmap());
  view->SetCurrentLayer(1);
  view->RemoveLayer(1);  // frees the bitmap the navigator showed
  EXPECT_EQ(nav->GetIEBitmap(), view->GetIEBitmap());
  view->SetLegacyBitmapValue(false);
  EXPECT_EQ(nav->GetIEBitmap(), view->GetIEBitmap());
  Pump(3);  // paints with what it shows now

  // linking another navigator gives the first its own image and handlers back
  TImageryView* second = Make(450, 120, 90);
  view->SetNavigator(second, 0);
  EXPECT_FALSE(nav->GetIsNavigator());
  EXPECT_NE(nav->GetIEBitmap(), view->GetIEBitmap());
  EXPECT_TRUE(nav->GetIEBitmap()->IsEmpty());
  EXPECT_FALSE(bool(nav->OnSelectionChanging));
  EXPECT_FALSE(bool(nav->OnMouseWheel));
  EXPECT_EQ(second->GetIEBitmap(), view->GetIEBitmap());
  // freeing the navigator unlinks it
  second->Free();
  EXPECT_EQ(view->GetNavigatorView(), nullptr);
  view->SetViewOrigin(10, 10);
  Pump(3);
}

// A new picture loaded into the view's own bitmap (a general update) reaches the navigator: it fits
// the new size.
TEST_F(Navigated, FollowsAPictureLoadedInPlace) {
  TIEBitmap* image = view->GetIEBitmap();
  image->Allocate(320, 100, ie24RGB);
  image->Fill(double(RGB(10, 200, 10)));
  view->UpdateView();
  EXPECT_EQ(nav->GetIEBitmap(), image);
  EXPECT_EQ(nav->GetImageWidth(), 320);
  EXPECT_EQ(nav->GetImageHeight(), 100);
  EXPECT_NEAR(nav->GetZoomX(), 200.0 * 100 / 320, 1) << "fitted to its 200 pixels";
}

// Unlinked, a navigator keeps a wheel handler the link did not set, and its I/O component works on its
// own image again.
TEST_F(Navigated, UnlinkingLeavesWhatTheLinkDidNotSet) {
  TImageryView* second = Make(450, 120, 90);
  int wheels = 0;
  second->OnMouseWheel = [&](void*, int, int, POINT, bool&) { ++wheels; };
  view->SetNavigator(second, 0);  // no wheel option
  EXPECT_EQ(second->GetIO()->GetIEBitmap(), view->GetIEBitmap());
  view->SetNavigator(nullptr, 0);
  EXPECT_TRUE(bool(second->OnMouseWheel));
  EXPECT_EQ(second->GetIO()->GetIEBitmap(), second->GetIEBitmap());
  EXPECT_NE(second->GetIEBitmap(), view->GetIEBitmap());
}

// A navigator that notes how its painting is held.
class HeldNavigator : public TImageryView {
 public:
  void SuspendPainting() override {
    TImageryView::SuspendPainting();
    ++holds;
    deepest = std::max(deepest, GetPaintLock());
  }
  int holds = 0, deepest = 0;
};

// Zooming the view holds the navigator's painting for the zoom (from code and about a point, as the
// wheel does), and lets it go again: the navigator paints the synchronised rectangle once.
TEST_F(Navigated, ZoomingHoldsTheNavigatorsPaintingMeanwhile) {
  auto* held = New<HeldNavigator>(form);
  held->SetParent(form);
  held->SetBounds(450, 200, 200, 150);
  view->SetNavigator(held, 1);
  Pump(3);
  struct Case {
    const char* what;
    std::function<void()> zoom;
  };
  const Case cases[] = {{"zoom from code", [&] { view->SetZoom(150); }},
                        {"zoom about a point", [&] { view->ZoomAt(100, 80, 220, false); }}};
  for (const Case& c : cases) {
    held->holds = held->deepest = 0;
    c.zoom();
    EXPECT_GE(held->holds, 1) << c.what;
    EXPECT_GE(held->deepest, 1) << c.what;
    EXPECT_EQ(0, held->GetPaintLock()) << c.what;
    const RECT v = Visible();
    EXPECT_EQ(held->SelectedLeft(), v.left) << c.what;
    EXPECT_EQ(held->SelectedRight() + 1 - held->SelectedLeft(), v.right - v.left) << c.what;
  }
  view->SetNavigator(nullptr, 0);
}

// What the screen shows of a window's client area at (x, y).
COLORREF ScreenPixel(HWND h, int x, int y) {
  HDC dc = GetDC(h);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, 1, 1);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, 1, 1, dc, x, y, SRCCOPY);
  const COLORREF c = GetPixel(mem, 0, 0);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(h, dc);
  return c;
}

// While the rectangle is dragged the navigator's window shows it where it is, not also where it
// was: the outline drawn at each step is painted over at the next.
TEST_F(Navigated, ADraggedRectangleLeavesNoOutlineBehind) {
  view->SetViewOrigin(60, 40);
  Pump(3);
  TIELayer* l = nav->GetCurrentLayer();
  HWND h = nav->GetHandle();
  // a point of the rectangle's top edge where it is drawn now
  const auto topEdge = [&] {
    return POINT{(l->BitmapToClientX(nav->SelectedLeft()) + l->BitmapToClientX(nav->SelectedRight())) / 2,
                 l->BitmapToClientY(nav->SelectedTop())};
  };
  const POINT plain{l->BitmapToClientX(600), l->BitmapToClientY(460)};  // the picture, away from any outline
  const COLORREF picture = ScreenPixel(h, plain.x, plain.y);
  const POINT a = NavScreen(nav->SelectedLeft() + 50, nav->SelectedTop() + 50);
  viewtest::MouseTo(a);
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  viewtest::MouseTo(POINT{a.x + 4, a.y + 5});
  Pump(3);
  const int top = nav->SelectedTop();
  const POINT edge = topEdge();
  ASSERT_NE(ScreenPixel(h, edge.x, edge.y), picture) << "the outline is not on the window after the first step";
  for (int i = 2; i <= 5; ++i) viewtest::MouseTo(POINT{a.x + 4 * i, a.y + 5 * i});
  Pump(3);
  ASSERT_GT(nav->SelectedTop(), top);
  EXPECT_EQ(ScreenPixel(h, edge.x, edge.y), picture) << "the outline stayed where the rectangle was";
  const POINT now = topEdge();
  EXPECT_NE(ScreenPixel(h, now.x, now.y), picture) << "no outline where the rectangle is";
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  Pump(3);
}

// The navigator's rectangle against the view's visible area: same place, same size (cut at the
// image's edge: a view scrolled to its end may show one column or row past it).
void ExpectMarks(TImageryView* nav, const RECT& visible, const char* what) {
  EXPECT_TRUE(nav->GetSelected()) << what;
  EXPECT_EQ(nav->SelectedLeft(), visible.left) << what;
  EXPECT_EQ(nav->SelectedTop(), visible.top) << what;
  EXPECT_EQ(nav->SelectedRight() + 1, std::min<int>(visible.right, nav->GetImageWidth())) << what;
  EXPECT_EQ(nav->SelectedBottom() + 1, std::min<int>(visible.bottom, nav->GetImageHeight())) << what;
}

// A click in the navigator, without moving, keeps its rectangle: outside it the rectangle moves to
// the click and the view scrolls there, inside it nothing moves.
TEST_F(Navigated, AClickKeepsTheRectangle) {
  struct Case {
    const char* what;
    int imageX, imageY;  // where the click lands in the navigator
    bool scrolls;
  };
  const Case cases[] = {{"outside the rectangle", 480, 360, true}, {"inside the rectangle", 100, 80, false}};
  for (const Case& c : cases) {
    view->SetViewOrigin(0, 0);
    Pump(3);
    viewtest::Click(NavScreen(c.imageX, c.imageY));
    Pump(3);
    EXPECT_EQ(c.scrolls, view->GetViewOriginX() > 0 && view->GetViewOriginY() > 0) << c.what;
    ExpectMarks(nav, Visible(), c.what);
    if (c.scrolls) {
      EXPECT_LE(nav->SelectedLeft(), c.imageX) << c.what;
      EXPECT_GT(nav->SelectedRight(), c.imageX) << c.what;
      EXPECT_LE(nav->SelectedTop(), c.imageY) << c.what;
      EXPECT_GT(nav->SelectedBottom(), c.imageY) << c.what;
    }
    // and it still follows the view
    view->SetViewOrigin(30, 20);
    ExpectMarks(nav, Visible(), c.what);
  }
}

// Memory refused while the view scrolls or links its navigator again (the navigator's SelectRect among
// what is refused): whatever the operation gave up, the navigator's rectangle shows what the view
// shows, right after it.
TEST_F(Navigated, ARefusedSelectionKeepsTheRectangleOnTheVisibleArea) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {{"scroll", [&] { view->SetViewOrigin(100, 80); }},
                        {"re-link", [&] { view->SetNavigator(nav, 1); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->SetViewOrigin(0, 0);
    long points;
    {
      tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
      ASSERT_TRUE(count.Armed());
      c.run();
      points = count.Points();
    }
    for (long n = 0; n < points; ++n) {
      view->SetViewOrigin(0, 0);
      Pump(1);
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        try {
          c.run();
        } catch (const std::exception&) {
        }
      }
      ExpectMarks(nav, Visible(), ("allocation " + std::to_string(n)).c_str());
      if (HasFailure()) break;
    }
  }
}

// A shaded navigator leaves exactly what the view shows unshaded, also after it was resized and
// fitted the image anew (the rectangle's place on its window changed with the fit).
TEST_F(Navigated, ShadedNavigatorFollowsItsOwnResize) {
  view->SetNavigator(nav, 2);
  view->SetViewOrigin(100, 80);
  const RECT v = Visible();
  struct Case {
    int width, height;  // the navigator's size: it fits the 640 x 480 image at width / 6.4 per cent
  };
  const Case cases[] = {{200, 150}, {256, 192}, {160, 120}};
  const COLORREF grey = RGB(120, 120, 120);
  for (const Case& c : cases) {
    nav->SetBounds(450, 10, c.width, c.height);
    ASSERT_DOUBLE_EQ(nav->GetZoomX(), c.width / 6.4) << "fitted to " << c.width << " x " << c.height;
    // the marked image area on the navigator, and a point well inside and well outside of it
    TIELayer* l = nav->GetCurrentLayer();
    const int left = l->BitmapToClientX(v.left), right = l->BitmapToClientX(v.right);
    const int top = l->BitmapToClientY(v.top), bottom = l->BitmapToClientY(v.bottom);
    const POINT in{(left + right) / 2 + (right - left) / 4, (top + bottom) / 2 + (bottom - top) / 4};
    const POINT out1{left / 2, (top + bottom) / 2}, out2{(right + c.width) / 2, (bottom + c.height) / 2};
    const HWND h = nav->GetHandle();
    UpdateWindow(h);
    const DWORD start = GetTickCount();
    while (ScreenPixel(h, out1.x, out1.y) == grey && GetTickCount() - start < 5000) Pump(2);
    EXPECT_EQ(grey, ScreenPixel(h, in.x, in.y)) << c.width << ": what the view shows is left as it is";
    const COLORREF shaded = ScreenPixel(h, out1.x, out1.y);
    EXPECT_NE(grey, shaded) << c.width << ": the rest is shaded";
    EXPECT_LT(GetRValue(shaded), 120) << c.width;
    EXPECT_EQ(shaded, ScreenPixel(h, out2.x, out2.y)) << c.width;
  }
}

// With unequal zooms each axis of the view follows the navigator's rectangle at its own zoom.
TEST_F(Navigated, DragFollowsEachAxisAtItsOwnZoom) {
  view->SetZoomX(200);
  view->SetZoomY(100);
  view->SetViewOrigin(120, 40);
  Pump(3);
  ExpectMarks(nav, Visible(), "before the drag");
  const int left = nav->SelectedLeft(), top = nav->SelectedTop();
  const POINT a = NavScreen(left + 20, top + 20);
  viewtest::MouseTo(a);
  viewtest::Buttons(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 3; ++i) {
    viewtest::MouseTo(POINT{a.x + 4 * i, a.y + 5 * i});
    EXPECT_EQ(view->GetViewOriginX(), 2 * nav->SelectedLeft()) << i;
    EXPECT_EQ(view->GetViewOriginY(), nav->SelectedTop()) << i;
  }
  viewtest::Buttons(MOUSEEVENTF_LEFTUP);
  EXPECT_GT(nav->SelectedTop(), top);
  EXPECT_EQ(view->GetViewOriginX(), 2 * nav->SelectedLeft());
  EXPECT_EQ(view->GetViewOriginY(), nav->SelectedTop());
  ExpectMarks(nav, Visible(), "after the drag");
}

// The wheel over the navigator, zooming about the mouse, keeps the image point under the navigator's
// mouse where it was on the view (the zoom about a point may shift it by one zoomed pixel).
TEST_F(Navigated, WheelZoomsTheViewAboutThePointUnderTheNavigatorsMouse) {
  nav->MouseWheelParams.ZoomPosition = true;
  view->SetZoomX(200);
  view->SetZoomY(100);
  view->SetViewOrigin(0, 0);
  Pump(3);
  const int ix = 100, iy = 200;
  const int cx = view->ImageToClientX(ix), cy = view->ImageToClientY(iy);
  viewtest::MouseTo(NavScreen(ix, iy));
  viewtest::WheelTowardsTheUser();
  const DWORD start = GetTickCount();
  while (view->GetZoomX() == 200 && GetTickCount() - start < 5000) Pump(2);
  EXPECT_EQ(view->GetZoomX(), 216);
  EXPECT_EQ(view->GetZoomY(), 216);
  EXPECT_NEAR(view->ImageToClientX(ix), cx, 3);
  EXPECT_NEAR(view->ImageToClientY(iy), cy, 3);
  ExpectMarks(nav, Visible(), "after the wheel");
}

// A link that would make a view its own navigator, directly or through others, is refused and the
// links there were stay; the views still update.
TEST_F(Navigated, LinksThatLoopAreRefused) {
  TImageryView* third = Make(450, 120, 90);
  ASSERT_TRUE(nav->SetNavigator(third, 0));  // a chain view -> nav -> third is no loop
  struct Case {
    const char* what;
    TImageryView* from;
    TImageryView* to;
  };
  const Case cases[] = {{"itself", view, view},
                        {"the navigator back", nav, view},
                        {"the end of a chain back", third, view}};
  for (const Case& c : cases) {
    TImageryView* before = c.from->GetNavigatorView();
    const bool wasNavigator = c.to->GetIsNavigator();
    TIEBitmap* shown = c.to->GetIEBitmap();
    EXPECT_FALSE(c.from->SetNavigator(c.to, 1)) << c.what;
    EXPECT_EQ(before, c.from->GetNavigatorView()) << c.what;
    EXPECT_EQ(wasNavigator, c.to->GetIsNavigator()) << c.what;
    EXPECT_EQ(shown, c.to->GetIEBitmap()) << c.what;
    view->UpdateView();
    nav->UpdateView();
    third->UpdateView();
  }
  EXPECT_EQ(nav, view->GetNavigatorView());
  EXPECT_EQ(third, nav->GetNavigatorView());
  view->SetViewOrigin(50, 40);
  ExpectMarks(nav, Visible(), "the first link still works");
  Pump(3);
}

// Linking a navigator is all or nothing: memory refused at any step of the link (the navigator's
// handlers, the handler that follows the view's bitmap, the notice of the navigator's freeing, the old
// navigator's own picture) raises and leaves the view on its old navigator and the new one unlinked,
// with its own picture; past them the new link stands whole.
TEST_F(Navigated, ALinkRefusedPartWayLeavesBothViewsAsTheyWere) {
  TImageryView* second = Make(450, 120, 90);
  const int handlers = view->BitmapChangeHandlerCount();
  long points = 0;
  {
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    ASSERT_TRUE(view->SetNavigator(second, 1));
    points = count.Points();
  }
  ASSERT_TRUE(view->SetNavigator(nav, 1));
  ASSERT_FALSE(second->GetIsNavigator());
  TIEBitmap* own = second->GetIEBitmap();  // given back when the link went
  int refused = 0;
  const tq::TFaultSample sample("link", points);
  for (long n : sample) {
    SCOPED_TRACE("allocation " + sample.Trace(n));
    bool raised = false, fired = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      try {
        view->SetNavigator(second, 1);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      fired = fault.Fired();
    }
    if (!fired) continue;
    // no half link: either the old one whole or the new one whole (its first update may be what
    // failed: the link then stands and the update follows with the next)
    const bool linked = view->GetNavigatorView() == second;
    EXPECT_EQ(view->GetPaintLock(), 0);
    EXPECT_EQ(second->GetPaintLock(), 0);
    EXPECT_EQ(nav->GetPaintLock(), 0);
    EXPECT_EQ(view->GetUpdateLock(), 0);
    EXPECT_EQ(nav->GetUpdateLock(), 0);
    EXPECT_EQ(second->GetUpdateLock(), 0);
    if (!linked) {
      EXPECT_TRUE(raised);
      ++refused;
      EXPECT_EQ(nav, view->GetNavigatorView());
      EXPECT_TRUE(nav->GetIsNavigator());
      EXPECT_EQ(view->GetIEBitmap(), nav->GetIEBitmap());
      EXPECT_TRUE(bool(nav->OnSelectionChanging));
      EXPECT_TRUE(bool(nav->OnMouseWheel));
      EXPECT_FALSE(second->GetIsNavigator());
      EXPECT_EQ(own, second->GetIEBitmap());
      EXPECT_FALSE(bool(second->OnSelectionChanging));
      EXPECT_FALSE(bool(second->OnMouseWheel));
      EXPECT_EQ(handlers, view->BitmapChangeHandlerCount());
    } else {
      EXPECT_TRUE(second->GetIsNavigator());
      EXPECT_EQ(view->GetIEBitmap(), second->GetIEBitmap());
      EXPECT_TRUE(bool(second->OnSelectionChanging));
      EXPECT_TRUE(bool(second->OnMouseWheel));
      EXPECT_FALSE(nav->GetIsNavigator());
      EXPECT_NE(view->GetIEBitmap(), nav->GetIEBitmap());
      EXPECT_FALSE(bool(nav->OnSelectionChanging));
      EXPECT_EQ(handlers, view->BitmapChangeHandlerCount());
      ASSERT_TRUE(view->SetNavigator(nav, 1));
      own = second->GetIEBitmap();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(refused, 0);
}

// A navigator a second view links goes to that view; the first view letting go of it afterwards
// (unlinked or freed) leaves the second view's link whole: its rectangle still scrolls that view.
TEST_F(Navigated, ASharedNavigatorServesTheLastViewThatLinkedIt) {
  TImageryView* second = Make(10, 240, 60);
  second->SetTop(320);
  TIEBitmap* image = second->GetIEBitmap();
  image->Allocate(900, 600, ie24RGB);
  image->Fill(double(RGB(40, 90, 160)));
  second->UpdateView();
  struct Case {
    const char* what;
    bool freeFirst;
  };
  for (const Case& c : {Case{"unlinked", false}, Case{"freed", true}}) {
    ASSERT_TRUE(view->SetNavigator(nav, 1)) << c.what;
    ASSERT_TRUE(second->SetNavigator(nav, 1)) << c.what;
    EXPECT_EQ(nullptr, view->GetNavigatorView()) << c.what;
    if (c.freeFirst) {
      view->Free();
      view = nullptr;
    } else {
      view->SetNavigator(nullptr, 0);
    }
    Pump(3);
    EXPECT_TRUE(nav->GetIsNavigator()) << c.what;
    EXPECT_EQ(image, nav->GetIEBitmap()) << c.what;
    EXPECT_TRUE(bool(nav->OnSelectionChanging)) << c.what;
    EXPECT_TRUE(bool(nav->OnMouseWheel)) << c.what;
    second->SetViewOrigin(0, 0);
    Pump(3);
    const int left = nav->SelectedLeft(), top = nav->SelectedTop();
    const POINT a = NavScreen(left + 20, top + 20);
    viewtest::Drag(a, POINT{a.x + 15, a.y + 10});
    EXPECT_GT(nav->SelectedLeft(), left) << c.what;
    EXPECT_EQ(second->GetViewOriginX(), nav->SelectedLeft()) << c.what;
    EXPECT_EQ(second->GetViewOriginY(), nav->SelectedTop()) << c.what;
    if (!view) view = Make(10, 400, 300);
  }
}

// A second view that links the navigator without the wheel leaves it no wheel handler of the first
// view's: the wheel over it zooms neither view, also once the first view is gone.
TEST_F(Navigated, ASecondLinkWithoutTheWheelTakesTheFirstViewsWheelAway) {
  TImageryView* second = Make(10, 240, 60);
  second->SetTop(320);
  second->GetIEBitmap()->Allocate(900, 600, ie24RGB);
  second->UpdateView();
  ASSERT_TRUE(second->SetNavigator(nav, 0));
  ASSERT_FALSE(bool(nav->OnMouseWheel)) << "the first view's wheel handler stayed";
  view->Free();
  view = nullptr;
  const double zoom = second->GetZoomX();
  viewtest::MouseTo(NavScreen(320, 240));
  EXPECT_TRUE(viewtest::WheelTowardsTheUser());
  Pump(2);
  EXPECT_EQ(zoom, second->GetZoomX());
}

TEST_F(Navigated, FlatScrollBarsKeepRangesAndPositions) {
  view->SetViewOrigin(120, 90);
  Pump(3);
  auto info = [&](int bar) {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    GetScrollInfo(view->GetHandle(), bar, &si);
    return si;
  };
  const SCROLLINFO h = info(SB_HORZ), v = info(SB_VERT);
  const int updates = view->GetUpdateCount();
  view->SetFlatScrollBarsValue(false);  // unchanged: nothing happens
  EXPECT_EQ(view->GetUpdateCount(), updates);
  for (bool flat : {true, false}) {
    view->SetFlatScrollBarsValue(flat);
    Pump(3);
    const SCROLLINFO h2 = info(SB_HORZ), v2 = info(SB_VERT);
    EXPECT_EQ(h2.nMax, h.nMax) << flat;
    EXPECT_EQ(h2.nPage, h.nPage) << flat;
    EXPECT_EQ(h2.nPos, h.nPos) << flat;
    EXPECT_EQ(v2.nPos, v.nPos) << flat;
    EXPECT_EQ(view->GetViewportWidth(), 400 - GetSystemMetrics(SM_CXVSCROLL)) << flat;
  }
}

// The windows the program asked the common controls to give flat scroll bars: the view looks the
// switch up by name, and the hook below hands it a recorder in front of the platform's own.
tq::TImportHook* g_procHook = nullptr;
std::vector<HWND> g_flatInits;
BOOL(WINAPI* g_platformInitializeFlatSB)(HWND) = nullptr;

BOOL WINAPI RecordInitializeFlatSB(HWND wnd) {
  g_flatInits.push_back(wnd);
  return g_platformInitializeFlatSB ? g_platformInitializeFlatSB(wnd) : FALSE;
}

FARPROC WINAPI WatchedGetProcAddress(HMODULE module, LPCSTR name) {
  const FARPROC found = reinterpret_cast<decltype(&GetProcAddress)>(g_procHook->Original())(module, name);
  if (found && HIWORD(reinterpret_cast<uintptr_t>(name)) && std::strcmp(name, "InitializeFlatSB") == 0) {
    g_platformInitializeFlatSB = reinterpret_cast<BOOL(WINAPI*)(HWND)>(reinterpret_cast<void*>(found));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&RecordInitializeFlatSB));
  }
  return found;
}

// Flat bars chosen before the view has a window start with the window, and start again with a window
// made anew; a view without them never asks. (The platform's flat bars keep no property that can be
// read back here: what shows is that each new window is switched.)
TEST(FlatScrollBars, StartWithEveryWindowOfTheView) {
  tq::TImportHook hook("GetProcAddress", reinterpret_cast<void*>(&WatchedGetProcAddress));
  ASSERT_TRUE(hook.Active());
  g_procHook = &hook;
  g_flatInits.clear();
  TForm* form = TCustomForm::CreateNew<TForm>(nullptr);
  form->SetBounds(20, 20, 420, 320);
  TImageryView* flat = New<TImageryView>(form);
  TImageryView* plain = New<TImageryView>(form);
  flat->SetFlatScrollBarsValue(true);
  EXPECT_FALSE(flat->HandleAllocated());
  EXPECT_TRUE(g_flatInits.empty());
  for (TImageryView* v : {flat, plain}) {
    v->SetParent(form);
    v->SetBounds(v == flat ? 10 : 210, 10, 180, 150);
  }
  form->Show();
  Pump(3);
  const HWND first = flat->GetHandle();
  ASSERT_TRUE(plain->HandleAllocated());
  EXPECT_EQ(g_flatInits, std::vector<HWND>{first});
  flat->RecreateWnd();
  const HWND second = flat->GetHandle();
  Pump(3);
  EXPECT_EQ(g_flatInits, (std::vector<HWND>{first, second}));
  EXPECT_TRUE(flat->GetFlatScrollBars());
  form->Free();
  g_procHook = nullptr;
}

}  // namespace
