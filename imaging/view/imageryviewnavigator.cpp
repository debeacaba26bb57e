// A second view linked as navigator: it shows this view's image fitted into its own window with a
// fixed-size rectangle over the part this view shows. Moving the rectangle scrolls this view, this
// view's scrolling and zooming move the rectangle, the navigator's wheel may zoom this view. Also the
// external bitmap a navigator shows, and the switch to the platform's flat scroll bars.
#include <algorithm>
#include <cmath>
#include <utility>

#include "iebitmap.h"
#include "ielayer.h"
#include "iemask.h"
#include "ieviewdraw.h"
#include "ietextutils.h"
#include "imageryview.h"

namespace {
int Round(double v) { return int(std::lrint(v)); }

// The common controls' switch of a window to flat scroll bars, looked up by name (absent: the plain
// bars stay, with the same ranges and positions).
void CallFlatSB(const char* name, HWND wnd) {
  HMODULE cc = GetModuleHandleA("comctl32.dll");
  if (!cc) cc = LoadLibraryA("comctl32.dll");
  if (!cc) return;
  using Fn = BOOL(WINAPI*)(HWND);
  if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(cc, name)))) fn(wnd);
}
}  // namespace

// ---- external bitmap ----

void TImageryView::SetExternalBitmap(TIEBitmap* bitmap) { LendBitmap(bitmap, nullptr); }

void TImageryView::LendBitmap(TIEBitmap* bitmap, TIEMask* prefitted) {
  if (CurrentLayer < 0 || CurrentLayer >= int(Layers.size())) return;
  TIELayer* layer = Layers[size_t(CurrentLayer)];
  if (!bitmap) {
    TakeOwnBitmap(std::make_unique<TIEBitmap>());
    return;
  }
  // Its own picture handed back as one from outside: the layer keeps it, and still frees it.
  if (bitmap == layer->Bitmap && layer->OwnsBitmap) return;
  // the selection's mask of the lent picture's size is had first: refused, the view stays as it was
  TIEMask fitted;
  const bool fit = prefitted ? (fitted.Swap(*prefitted), true) : bitmap != IEBitmap && FitMaskAside(bitmap, fitted);
  layer->ReplaceBitmap(bitmap, false);
  IEBitmap = bitmap;
  Bitmap = layer->GetPlatformBitmap();
  if (fit) SelectionMask->Swap(fitted);
  BitmapReplaced();
}

void TImageryView::TakeOwnBitmap(std::unique_ptr<TIEBitmap> own) {
  if (CurrentLayer < 0 || CurrentLayer >= int(Layers.size())) return;
  TIELayer* layer = Layers[size_t(CurrentLayer)];
  IEBitmap = own.release();
  layer->ReplaceBitmap(IEBitmap, true);
  Bitmap = nullptr;
  // The view's components worked on the bitmap given before, which is not the view's to keep.
  BitmapReplaced();
}

// ---- linking ----

bool TImageryView::SetNavigator(TImageryView* view, uint8_t options) {
  // A view that reaches this one through its own navigator links (this one itself among them) would
  // update this one from its update without end: such a link is refused and the old one stays.
  for (TImageryView* v = view; v; v = v->NavigatorView)
    if (v == this) return false;
  // What the link needs that may be refused is had before either view changes: the navigator's
  // handlers, the handler that follows this view's bitmap and the notice of the navigator's freeing.
  // A refusal leaves both views (and their links) as they were.
  // the navigator's selection mask fitted to this view's picture, had first: the link then cannot be
  // refused half made
  std::unique_ptr<TIEMask> navigatorMask;
  if (view && view->IEBitmap != IEBitmap) {
    TIEMask fitted;
    if (view->FitMaskAside(IEBitmap, fitted)) {
      navigatorMask = std::make_unique<TIEMask>();
      navigatorMask->Swap(fitted);
    }
  }
  decltype(OnSelectionChanging) selecting;
  // the old navigator gets a picture of its own back when its link goes
  std::unique_ptr<TIEBitmap> givenBack;
  // (one linked again keeps showing this view's picture: it has nothing to give back)
  if (NavigatorView && NavigatorView != view && NavigatorView->NavigatorOwner == this)
    givenBack = std::make_unique<TIEBitmap>();
  decltype(OnMouseWheel) wheel;
  TIEViewHandlerRecord* handler = nullptr;
  if (view) {
    selecting = [this](void* sender) { NavigatorSelectionChanging(sender); };
    if (options & 1) {
      wheel = [this](void*, int, int delta, POINT mouse, bool& handled) {
        NavigatorMouseWheel(delta, mouse.x, mouse.y, handled);
      };
    }
    handler = AddBitmapChangeHandler([this](TIEView*, bool destroying) {
      if (destroying || !NavigatorView) return;
      AttachNavigatorBitmap();
    });
    // a view already linked either way has the notice; one that had not loses it again
    const bool noticed = view == NavigatorView || view->NavigatorOwner == this;
    try {
      FreeNotification(view);
    } catch (...) {
      RemoveBitmapChangeHandler(handler);
      if (!noticed) RemoveFreeNotification(view);
      throw;
    }
  }
  // The link is made whole however the handlers of either view, told on the way, take it: then the
  // first exception they raised travels on.
  TIEHeldRaise notices;
  if (NavigatorView) {
    TImageryView* old = NavigatorView;
    ForgetNavigator();
    // a navigator another view linked since serves that view: its handlers and image stay
    if (old->NavigatorOwner == this) {
      old->NavigatorOwner = nullptr;
      old->OnSelectionChanging = nullptr;
      if (NavigatorOptions & 1) old->OnMouseWheel = nullptr;  // only a handler the link set goes
      if (givenBack) notices.Run([&] { old->TakeOwnBitmap(std::move(givenBack)); });
      old->IsNavigator = false;
    }
  }
  if (!view) {
    notices.Raise();
    return true;
  }
  // A navigator serves one view: the view that had it lets go of it, and no longer moves its
  // rectangle over the image this view shows there.
  if (TImageryView* had = view->NavigatorOwner) {
    // its wheel handler goes with it: a handler left behind would zoom through a link that is gone
    if (had->NavigatorOptions & 1) view->OnMouseWheel = nullptr;
    had->ForgetNavigator();
  }
  NavigatorView = view;
  // The navigator shows this view's working bitmap, which a layer switch, a removed layer or a
  // change of storage replaces or frees: it follows every such change (the handler had above).
  NavigatorHandler = handler;
  view->NavigatorOwner = this;
  view->IsNavigator = true;
  notices.Run([&] { view->SetEnableAlphaChannel(EnableAlphaChannel); });
  notices.Run([&] { view->SetAutoFit(true); });
  notices.Run([&] { view->SetMouseInteractValue(IEMouseBit(miSelect)); });
  notices.Run([&] { view->SetSelectionBase(iesbBitmap); });
  notices.Run([&] { view->SetSelectionOptions(IESelOpt(iesoMoveable) | IESelOpt(iesoCanScroll)); });
  notices.Run([&] { view->LendBitmap(IEBitmap, navigatorMask.get()); });
  view->OnSelectionChanging = std::move(selecting);
  NavigatorOptions = options;
  view->NavigatorOptions = options;
  if (options & 1) view->OnMouseWheel = std::move(wheel);
  // a navigator linked again lost its notice with the old link: given back in the room it left
  notices.Run([&] { FreeNotification(view); });
  notices.Run([&] { SyncNavigator(); });
  notices.Raise();
  return true;
}

void TImageryView::ForgetNavigator() {
  if (!NavigatorView) return;
  TImageryView* old = NavigatorView;
  NavigatorView = nullptr;
  RemoveBitmapChangeHandler(NavigatorHandler);
  NavigatorHandler = nullptr;
  RemoveFreeNotification(old);
}

void TImageryView::AttachNavigatorBitmap() {
  if (NavigatorView->GetIEBitmap() != IEBitmap) NavigatorView->SetExternalBitmap(IEBitmap);
  SyncNavigator();
}

void TImageryView::Notification(ui::TComponent* c, ui::TOperation op) {
  inherited::Notification(c, op);
  if (op == ui::opRemove && c == NavigatorView) {
    NavigatorView = nullptr;
    RemoveBitmapChangeHandler(NavigatorHandler);
    NavigatorHandler = nullptr;
  }
}

// ---- keeping the two in step ----

void TImageryView::SyncNavigator() {
  if (!NavigatorView || NavigatorSyncing || PaintLock > 0) return;
  NavigatorSyncing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{NavigatorSyncing};
  PaintView();
  const int a = ClientToImageX(CenterOffsetX), b = ClientToImageY(CenterOffsetY);
  const int c = ClientToImageX(CenterOffsetX + ExtentWidth), d = ClientToImageY(CenterOffsetY + ExtentHeight);
  TImageryView* nav = NavigatorView;
  nav->FixedSelectionWidth = c - a;
  nav->FixedSelectionHeight = d - b;
  nav->SetSelectionAspectRatio(0);
  nav->SelectRect(a, b, c, d, 0);
}

void TImageryView::NavigatorSelectionChanging(void* Sender) {
  (void)Sender;
  if (NavigatorSyncing || !NavigatorView) return;
  NavigatorSyncing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{NavigatorSyncing};
  // each axis at its own zoom: the two differ after SetZoomX or SetZoomY
  SetViewOrigin(Round(NavigatorView->SelectedLeft() * ZoomX / 100), Round(NavigatorView->SelectedTop() * ZoomY / 100));
}

void TImageryView::NavigatorMouseWheel(int delta, int x, int y, bool& handled) {
  const TIEMouseWheelParams& w = NavigatorView->MouseWheelParams;
  int dir = delta > 0 ? -1 : 1;
  if (w.InvertDirection) dir = -dir;
  double z = ZoomX;
  if (w.Variation == 0)
    z = ZoomX + dir * w.Value;
  else if (w.Variation == 1)
    z = ZoomX + dir * std::max(Round(w.Value * ZoomX / 100), 1);
  if (z > ZoomX && OnZoomIn) OnZoomIn(this, z);
  if (z < ZoomX && OnZoomOut) OnZoomOut(this, z);
  if (w.ZoomPosition) {
    // the mouse is over the navigator: this view zooms about the image point under it, at that
    // point's place on this view
    TIELayer* shown = NavigatorView->GetCurrentLayer();
    ZoomAt(ImageToClientX(shown->ClientToBitmapX(x)), ImageToClientY(shown->ClientToBitmapY(y)), z, false);
  } else {
    SetZoom(z);
  }
  handled = true;
}

// ---- the shaded transfer of a navigator ----

void TImageryView::PaintNavigatorShaded(const RECT& r) {
  // the marked rectangle where this paint puts it: a re-fit or a new zoom since the outline was last
  // drawn moved it on the window
  NavigatorRect = RectangleOutline(SelectionPolygon);
  const int vw = GetViewportWidth(), vh = GetViewportHeight();
  if (!NavigatorShade) {
    NavigatorShade = new TIEBitmap();
    NavigatorShade->SetLocation(ieTBitmap);
  }
  if (NavigatorShade->GetImageWidth() != vw || NavigatorShade->GetImageHeight() != vh)
    NavigatorShade->Allocate(vw, vh, ie24RGB);
  const int x1 = std::max(0, int(r.left)), y1 = std::max(0, int(r.top));
  const int x2 = std::min(vw, int(r.right)), y2 = std::min(vh, int(r.bottom));
  if (x2 <= x1 || y2 <= y1) return;
  HDC shade = NavigatorShade->GetTBitmap()->GetDC();
  BitBlt(shade, x1, y1, x2 - x1, y2 - y1, BackBuffer->GetTBitmap()->GetDC(), x1, y1, SRCCOPY);
  const RECT lr = GetCurrentLayer()->ClientRect;
  IEShadeOutsideRect(NavigatorShade->GetCanvas(), lr.left, lr.top, lr.right - lr.left, lr.bottom - lr.top,
                     NavigatorRect.left, NavigatorRect.top, NavigatorRect.right, NavigatorRect.bottom);
  BitBlt(Canvas()->GetHandle(), x1, y1, x2 - x1, y2 - y1, NavigatorShade->GetTBitmap()->GetDC(), x1, y1, SRCCOPY);
}

// ---- flat scroll bars ----

void TImageryView::CreateWnd() {
  inherited::CreateWnd();
  // Flat bars chosen before the window existed, or kept across its re-creation, start with it.
  if (FlatScrollBars) {
    CallFlatSB("InitializeFlatSB", GetHandle());
    HBarState = TScrollBarState{};
    VBarState = TScrollBarState{};
    HScrollBarShown = VScrollBarShown = false;
  }
}

void TImageryView::SetFlatScrollBarsValue(bool value) {
  if (value == FlatScrollBars) return;
  FlatScrollBars = value;
  if (HandleAllocated()) {
    const HWND h = GetHandle();
    if (!value) {
      CallFlatSB("UninitializeFlatSB", h);
    } else {
      IESetScrollRange(h, SB_HORZ, 0, 0, false, false);
      IESetScrollRange(h, SB_VERT, 0, 0, false, false);
      CallFlatSB("InitializeFlatSB", h);
      IEShowScrollBar(h, SB_BOTH, false, true);
    }
  }
  // the bars start again from nothing known; the next update shows them as needed
  HBarState = TScrollBarState{};
  VBarState = TScrollBarState{};
  HScrollBarShown = VScrollBarShown = false;
  UpdateView();
}
