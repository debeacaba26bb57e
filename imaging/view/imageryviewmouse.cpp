// The image view's mouse: the rules that keep MouseInteract to one mode, the mouse-down / move / up
// machine for zoom clicks, drag scrolling, following the mouse, and moving, resizing and rotating
// layers, automatic scrolling at the border and the information box of layer drags. The selection
// modes' share of the machine lives with the selection (imageryviewmousesel.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "iebitmap.h"
#include "ielayer.h"
#include "iemask.h"
#include "ietextutils.h"
#include "ieviewglobals.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "uiforms.h"

namespace {
int Round(double v) { return int(std::lrint(v)); }
int Trunc(double v) { return int(v); }

constexpr int kZoomSteps[] = {2, 5, 10, 25, 33, 50, 75, 100};

constexpr TIEMouseInteract Bits(std::initializer_list<TIEMouseInteractItems> items) {
  TIEMouseInteract r = 0;
  for (TIEMouseInteractItems i : items) r = TIEMouseInteract(r | IEMouseBit(i));
  return r;
}
constexpr TIEMouseInteract kHighBits = 0xF000;     // bits 12-15 ride along with every mode
constexpr TIEMouseInteract kFrom11 = 0xF800;       // bits 11-15
constexpr TIEMouseInteract kLayerModes = Bits({miMoveLayers, miResizeLayers, miRotateLayers});

std::string FormatAngle(double a) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", a);  // the C locale: '.' separates the decimals
  return std::string(buf) + "\xB0";
}

// Restores the selection base and the zoom filter however a mouse operation ends.
struct SelectionBaseSwap {
  TIESelectionBase& base;
  TIESelectionBase saved;
  TIESelectionBase& savedField;
  SelectionBaseSwap(TIESelectionBase& b, TIESelectionBase& field) : base(b), saved(b), savedField(field) {
    savedField = b;
    base = iesbClientArea;
  }
  ~SelectionBaseSwap() { base = saved; }
};

// Hands the application's selection base back for the length of a handler call, and the mouse
// operation's after it, however the handler ends.
class ApplicationSelectionBase {
 public:
  ApplicationSelectionBase(TIESelectionBase& current, TIESelectionBase& saved) : current_(current), saved_(saved) {
    std::swap(current_, saved_);
  }
  ~ApplicationSelectionBase() { std::swap(current_, saved_); }
  ApplicationSelectionBase(const ApplicationSelectionBase&) = delete;
  ApplicationSelectionBase& operator=(const ApplicationSelectionBase&) = delete;

 private:
  TIESelectionBase& current_;
  TIESelectionBase& saved_;
};
}  // namespace

// ---- the set of modes ----

void TImageryView::SetMouseInteractValue(TIEMouseInteract a) {
  if (a == MouseInteract) return;
  const TIEMouseInteract old = MouseInteract;
  auto isNew = [&](TIEMouseInteractItems i) { return (a & IEMouseBit(i)) && !(old & IEMouseBit(i)); };
  auto has = [&](TIEMouseInteractItems i) { return (a & IEMouseBit(i)) != 0; };
  MouseInteractChanging(old);
  if (isNew(miScroll))
    a &= Bits({miZoom, miScroll, miMovingScroll}) | kHighBits;
  else if (isNew(miSelect))
    a &= Bits({miZoom, miSelect}) | kFrom11;
  else if (isNew(miSelectPolygon))
    a &= Bits({miSelectPolygon}) | kFrom11;
  else if (isNew(miSelectCircle))
    a &= Bits({miZoom, miSelectCircle}) | kFrom11;
  else if (isNew(miSelectLasso))
    a &= Bits({miZoom, miSelectLasso}) | kFrom11;
  else if (isNew(miSelectZoom))
    a &= Bits({miZoom, miSelectZoom}) | kFrom11;
  else if (isNew(miZoom))
    a &= Bits({miZoom, miScroll, miSelect, miSelectCircle, miSelectZoom, miSelectLasso}) | kFrom11;
  else if (isNew(miSelectMagicWand))
    a &= Bits({miSelectMagicWand}) | kFrom11;
  else if (has(miRotateLayers))
    a &= Bits({miMoveLayers, miRotateLayers}) | kFrom11;
  else if (has(miResizeLayers))
    a &= Bits({miMoveLayers, miResizeLayers}) | kFrom11;
  else if (has(miMoveLayers))
    a &= 0xFF00;
  if (!(a & IEMouseBit(miRotateLayers)))
    ApplyLayerRotations(-1);
  else if (CropOnRotateMode)
    // Layer 0 is the picture itself, whose size is the image's: only the layers over it are cropped.
    // A layer turned already is left whole: it turns about a point given as a fraction of its size,
    // so a crop would move that point, and the layer with it, on entering the mode. Its margins go
    // when its turn is applied.
    for (int i = 1; i < GetLayerCount(); ++i)
      if (GetLayer(i)->GetRotation() == 0) CropLayersToOpaque(i);
  MouseInteract = a;
}

// ---- events with the application's selection base ----

void TImageryView::DoLayerNotify(int layer, TIELayerEvent event) {
  if (!OnLayerNotify) return;
  ApplicationSelectionBase base(SelectionBase, SavedSelectionBase);
  OnLayerNotify(this, layer, event);
}

void TImageryView::DoZoomIn(double& z) {
  if (!OnZoomIn) return;
  ApplicationSelectionBase base(SelectionBase, SavedSelectionBase);
  OnZoomIn(this, z);
}

void TImageryView::DoZoomOut(double& z) {
  if (!OnZoomOut) return;
  ApplicationSelectionBase base(SelectionBase, SavedSelectionBase);
  OnZoomOut(this, z);
}

void TImageryView::DoMouseInResizingGrip(int grip) {
  if (!OnMouseInResizingGrip) return;
  ApplicationSelectionBase base(SelectionBase, SavedSelectionBase);
  OnMouseInResizingGrip(this, grip);
}

void TImageryView::DoMouseInSel() {
  if (!OnMouseInSel) return;
  ApplicationSelectionBase base(SelectionBase, SavedSelectionBase);
  OnMouseInSel(this);
}

void TImageryView::SetHint(const std::string& text, int x, int y, const std::string& measure) {
  HintText = text;
  HintX = x;
  HintY = y;
  HintTemplate = measure;
}

// ---- helpers ----

void TImageryView::ClampToLayer(int& x, int& y) {
  const RECT r = GetCurrentLayer()->ClientRect;
  x = std::clamp(x, int(r.left), std::max(int(r.left), int(r.right) + 1));
  y = std::clamp(y, int(r.top), std::max(int(r.top), int(r.bottom) + 1));
}

int TImageryView::GripCursor(int grip) const {
  switch (grip) {
    case ieTopRight:
    case ieBottomLeft: return crIEGrip24;
    case ieLeftSide:
    case ieRightSide: return crIEGripEW;
    case ieTopSide:
    case ieBottomSide: return crIEGripNS;
    case ieTopLeft:
    case ieBottomRight: return crIEGrip13;
    default: return BaseCursor;
  }
}

bool TImageryView::HoldLayerUndo(TIEUndoSource kind) {
  LayerUndoSaved = false;
  return !LayerUndo || GetProc()->HoldUndo(kind);
}

void TImageryView::PushLayerUndoOnce() {
  if (LayerUndoSaved) return;
  // saved once stacked: a stacking refused (a handler stacked entries of its own since the press, and
  // the stack has no room left) raises before the step, and the next step stacks the entry
  if (LayerUndo && HasProc()) GetProc()->StackHeldUndo();
  LayerUndoSaved = true;
}

void TImageryView::EndLayerDrag() {
  MovingLayer = RotatingLayer = CentreLayer = -1;
  LayerGrip = 0;
  if (HasProc()) GetProc()->DropHeldUndo();
}

void TImageryView::OffsetDragPositions(int dx, int dy) {
  LastX -= dx;
  LastY -= dy;
  PrevX -= dx;
  PrevY -= dy;
  PrevRawX -= dx;
  PrevRawY -= dy;
}

bool TImageryView::AutoScroll() {
  if (!HandleAllocated() || !HasParentWindow()) return false;
  AutoScrolling = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{AutoScrolling};
  bool scrolled = false;
  for (;;) {
    POINT p;
    if (!GetCursorPos(&p)) break;
    ::ScreenToClient(GetHandle(), &p);
    const int right = CenterOffsetX + ExtentWidth - 1, bottom = CenterOffsetY + ExtentHeight - 1;
    const int dx = p.x < CenterOffsetX ? p.x - CenterOffsetX : p.x > right ? p.x - right : 0;
    const int dy = p.y < CenterOffsetY ? p.y - CenterOffsetY : p.y > bottom ? p.y - bottom : 0;
    if (dx == 0 && dy == 0) break;
    const int ox = ViewOriginX, oy = ViewOriginY;
    SetViewOrigin(ox + dx, oy + dy);
    // what the origin really moved: at the border it moves less than asked
    const int mx = ViewOriginX - ox, my = ViewOriginY - oy;
    if (mx == 0 && my == 0) break;
    scrolled = true;
    StartX -= mx;
    StartY -= my;
    DownClampX -= mx;
    DownClampY -= my;
    OffsetDragPositions(mx, my);
    Update();
  }
  return scrolled;
}

// ---- layers by the mouse ----

void TImageryView::MouseDownLayers(ui::TMouseButton button, int x, int y) {
  (void)button;
  // Nothing of an earlier drag may go on: a press on no layer moves none.
  EndLayerDrag();
  LayerUndoSaved = false;
  LayerResizeStarted = false;
  const int grip = (MouseInteract & IEMouseBit(miResizeLayers)) ? FindLayerGrip(x, y) : 0;
  if (grip != 0) {
    // a rotation that cannot be baked raises here: no resize begins on the geometry it would change
    ApplyLayerRotations(-1);
    TIELayer* layer = GetCurrentLayer();
    // with no memory for its undo entry the press resizes nothing: an edit without it could not be undone
    if (!layer->Locked && !HoldLayerUndo(ieuLayer)) return;
    LayerGrip = grip;
    LayerDragRect = layer->ClientRect;
    for (int k = 0; k < 4; ++k) LayerDragCorners[k] = POINT{layer->DrawInfo[8 + 2 * k], layer->DrawInfo[9 + 2 * k]};
    DoLayerNotify(CurrentLayer, ielBeginResizing);
    return;
  }
  if (!(MouseInteract & (IEMouseBit(miMoveLayers) | IEMouseBit(miRotateLayers)))) return;
  const bool rotating = (MouseInteract & IEMouseBit(miRotateLayers)) != 0;
  if (rotating && FindLayerGrip(x, y) == ieRotationCenter) {
    CentreLayer = CurrentLayer;
  } else if (rotating && !IsPointInLayer(x, y, CurrentLayer)) {
    if (!GetCurrentLayer()->Locked && !HoldLayerUndo(ieuFullLayer)) return;
    RotatingLayer = CurrentLayer;
    RotationAngle = GetCurrentLayer()->GetRotation();
  } else {
    const int found = FindLayerAt(x, y, true);
    if (found < 0) return;
    // the entry records every layer's place, not which one is current: had before the pressed layer
    // becomes current, a press short of memory leaves the layers as they were
    if (!GetLayer(found)->Locked && !HoldLayerUndo(ieuLayer)) return;
    SetCurrentLayer(found);
    MovingLayer = CurrentLayer;
    DoLayerNotify(CurrentLayer, ielSelected);
    DoLayerNotify(CurrentLayer, ielBeginMoving);
    if (!GetCurrentLayer()->Locked) ShowTemporaryCursor(crIEMove);
  }
}

void TImageryView::MouseMoveLayers(int shift, int rawX, int rawY) {
  // A step taken stays taken when something after it raises (an update refused, a handler): the
  // drag's last point is then this one, or the next move would take the step again.
  bool stepped = false;
  try {
    if (MovingLayer >= 0 && MovingLayer < GetLayerCount()) {
      TIELayer* layer = GetLayer(MovingLayer);
      if (layer->Locked) return;
      AutoScroll();
      const int dx = ClientToImageX(rawX) - ClientToImageX(PrevRawX);
      const int dy = ClientToImageY(rawY) - ClientToImageY(PrevRawY);
      // the entry held since the press goes on the stack with the first step that moves the layer: a
      // move that moves nothing (the platform's echo of the press) leaves a click without an entry
      if (dx != 0 || dy != 0) PushLayerUndoOnce();
      layer->PosX += dx;
      layer->PosY += dy;
      stepped = true;
      if (dx != 0 || dy != 0) LayerMoved = true;
      SetHint("X=" + std::to_string(layer->PosX) + " Y=" + std::to_string(layer->PosY), rawX, rawY, "X=000 Y=000");
      UpdateView();
      DoLayerNotify(MovingLayer, ielMoving);
    } else if (CentreLayer >= 0 && CentreLayer < GetLayerCount()) {
      TIELayer* layer = GetLayer(CentreLayer);
      const int w = layer->Bitmap->GetImageWidth(), h = layer->Bitmap->GetImageHeight();
      if (w <= 0 || h <= 0) return;
      layer->RotationCenterX = double(layer->ClientToBitmapX(rawX)) / w;
      layer->RotationCenterY = double(layer->ClientToBitmapY(rawY)) / h;
      SetHint("X=" + std::to_string(Round(w * layer->RotationCenterX)) +
                  " Y=" + std::to_string(Round(h * layer->RotationCenterY)),
              rawX, rawY, "X=000 Y=000");
      UpdateView();
    } else if (RotatingLayer >= 0 && RotatingLayer < GetLayerCount()) {
      TIELayer* layer = GetLayer(RotatingLayer);
      if (layer->Locked) return;
      double dx = (ClientToImageX(rawX) - ClientToImageX(PrevRawX)) / 4.0;
      double dy = (ClientToImageY(rawY) - ClientToImageY(PrevRawY)) / 4.0;
      RECT rects[9];
      GetLayerGripRects(RotatingLayer, rects);
      const int cx = (rects[8].left + rects[8].right) / 2, cy = (rects[8].top + rects[8].bottom) / 2;
      if (cx < rawX) dy = -dy;
      if (rawY < cy) dx = -dx;
      if (rawX != DownX || rawY != DownY) LayerTurned = true;  // a drag, not a click
      const double angle = RotationAngle + dx + dy;
      // a snap of 0 means no snapping (it would divide by zero)
      const bool snap = (shift & ui::ssShift) && RotationSnap != 0;
      const double rotation = snap ? double(Round(angle / RotationSnap)) * RotationSnap : angle;
      if (rotation != layer->GetRotation()) PushLayerUndoOnce();  // as a move: no turn, no entry
      RotationAngle = angle;
      stepped = true;
      layer->SetRotation(rotation);
      SetHint(FormatAngle(layer->GetRotation()), rawX, rawY, "0000\xB0");
      UpdateView();
      DoLayerNotify(RotatingLayer, ielRotating);
    } else if (LayerGrip != 0) {
      TIELayer* layer = GetCurrentLayer();
      if (layer->Locked) return;
      PushLayerUndoOnce();
      if (!LayerResizeStarted) {
        LayerResizeStarted = true;
        const int w = layer->GetDisplayWidth();
        if (w != 0) LayerResizeRatio = double(layer->GetDisplayHeight()) / w;
      }
      AutoScroll();
      ResizeLayerByGrip(rawX, rawY, (shift & ui::ssAlt) || ConstrainAlways);
      stepped = true;
      SetHint(std::to_string(layer->GetDisplayWidth()) + " x " + std::to_string(layer->GetDisplayHeight()), rawX,
              rawY, "0000 x 0000");
      UpdateView();
      DoLayerNotify(CurrentLayer, ielResizing);
    }
  } catch (...) {
    if (stepped) PrevRawX = rawX, PrevRawY = rawY;
    throw;
  }
}

void TImageryView::ResizeLayerByGrip(int x, int y, bool keepAspect) {
  TIELayer* layer = GetCurrentLayer();
  int grip = LayerGrip;
  if (grip < ieTopLeft || grip > ieBottomSide) return;
  bool keep = false;
  switch (LayerResizeAspect) {
    case 1: keep = keepAspect; break;
    case 2: keep = true; break;
    case 3: keep = grip <= ieBottomLeft; break;
    default: keep = false; break;
  }
  const int L = LayerDragRect.left, T = LayerDragRect.top, R = LayerDragRect.right, B = LayerDragRect.bottom;
  const double ratio = LayerResizeRatio;
  int w = layer->GetDisplayWidth(), h = layer->GetDisplayHeight();
  int X = layer->PosX, Y = layer->PosY;
  int f = ClientToImageX(x), g = ClientToImageY(y);
  const int pf = ClientToImageX(PrevRawX), pg = ClientToImageY(PrevRawY);
  if (keep && ratio > 0) {
    switch (grip) {
      case ieTopLeft:
      case ieBottomRight:
      case ieRightSide:
        g = ClientToImageY(T + Trunc((x - L) * ratio));
        if (grip == ieRightSide) grip = ieBottomRight;
        break;
      case ieTopRight: g = ClientToImageY(T + Trunc(ratio * (R - x))); break;
      case ieBottomLeft:
      case ieLeftSide:
        g = ClientToImageY(B + Trunc(ratio * (L - x)));
        grip = ieBottomLeft;
        break;
      case ieTopSide:
      case ieBottomSide:
        f = ClientToImageX(L + Trunc((y - T) / ratio));
        grip = grip == ieTopSide ? ieTopLeft : ieBottomRight;
        break;
      default: break;
    }
  }
  int nw = w, nh = h;
  switch (grip) {
    case ieTopLeft:
      nw = X + w - f;
      nh = Y + h - g;
      if (nw > 1) X = f;
      if (nh > 1) Y = g;
      break;
    case ieTopRight:
      nw = f - X;
      nh = Y + h - g;
      if (nh > 1) Y = g;
      break;
    case ieBottomRight:
      nw = f - ClientToImageX(L);
      nh = g - ClientToImageY(T);
      break;
    case ieBottomLeft:
      nw = X + w - f;
      if (nw > 1) X = f;
      nh = g - ClientToImageY(T);
      break;
    case ieLeftSide:
      nw = w + pf - f;
      if (nw > 1) X = X + f - pf;
      break;
    case ieRightSide: nw = f - ClientToImageX(L); break;
    case ieTopSide:
      nh = Y + h - g;
      if (nh > 1) Y = g;
      break;
    case ieBottomSide: nh = h + g - pg; break;
    default: break;
  }
  layer->Width = std::max(nw, 1);
  layer->Height = std::max(nh, 1);
  layer->PosX = X;
  layer->PosY = Y;
  if (!keep) LayerResizeRatio = double(layer->Height) / layer->Width;
}

void TImageryView::MouseUpLayers(int rawX, int rawY) {
  const bool moved = rawX != DownX || rawY != DownY;
  if (MovingLayer >= 0) {
    RestoreBaseCursor();
    if (LayerMoved) DoLayerNotify(CurrentLayer, ielMoved);
    Invalidate();
  }
  if (RotatingLayer >= 0) {
    if (moved) DoLayerNotify(CurrentLayer, ielRotated);
    Invalidate();
  }
  // A click outside the current layer began a turn at its press that never moved: it picks the layer
  // under the point instead, or no other layer could be picked in this mode.
  if ((MouseInteract & IEMouseBit(miRotateLayers)) && !moved && !LayerTurned && MovingLayer < 0 &&
      CentreLayer < 0) {
    const int found = FindLayerAt(rawX, rawY, true);
    if (found >= 0) {
      SetCurrentLayer(found);
      DoLayerNotify(CurrentLayer, ielSelected);
    }
  }
  if (LayerGrip != 0) {
    if (moved) DoLayerNotify(CurrentLayer, ielResized);
    UpdateView();
  }
  EndLayerDrag();
}

// ---- cursor while no button is held ----

void TImageryView::HoverCursor(int shift, int rawX, int rawY) {
  (void)shift;
  if (MouseInteract & IEMouseBit(miRotateLayers)) {
    if (IsPointInLayer(rawX, rawY, CurrentLayer)) {
      RestoreBaseCursor();
      return;
    }
    RECT rects[9];
    GetLayerGripRects(CurrentLayer, rects);
    const int cx = (rects[8].left + rects[8].right) / 2, cy = (rects[8].top + rects[8].bottom) / 2;
    if (rawX == cx || rawY == cy) return;
    const bool left = rawX < cx, above = rawY < cy;
    ShowTemporaryCursor(left ? (above ? crIERotate1 + 3 : crIERotate1) : (above ? crIERotate1 + 1 : crIERotate1 + 2));
    return;
  }
  if (MouseInteract & (IEMouseBit(miResizeLayers) | IEMouseBit(miMoveLayers))) {
    if ((MouseInteract & IEMouseBit(miResizeLayers)) && !GetCurrentLayer()->Locked) {
      const int grip = FindLayerGrip(rawX, rawY);
      if (grip != ieNone) {
        ShowTemporaryCursor(GripCursor(grip));
        return;
      }
    }
    const int found = FindLayerAt(rawX, rawY, true);
    if (found >= 0 && !GetLayer(found)->Locked && (MouseInteract & IEMouseBit(miMoveLayers)))
      ShowTemporaryCursor(crIEMove);
    else
      RestoreBaseCursor();
  }
}

void TImageryView::FollowMouseScroll(int rawX, int rawY) {
  const int w = GetViewportWidth(), h = GetViewportHeight();
  if (w <= 0 || h <= 0) return;
  int maxX, maxY;
  GetMaxViewOrigin(maxX, maxY);
  const int tx = Trunc((double(std::clamp(rawX, 0, w - 1)) / w - 0.02) * 1.05 * maxX);
  const int ty = Trunc((double(std::clamp(rawY, 0, h - 1)) / h - 0.02) * 1.05 * maxY);
  SmoothScrollTo(tx, ty);
}

// ---- the three mouse operations ----

void TImageryView::DoMouseDown(ui::TMouseButton button, int shift, int x, int y) {
  LostDragReleasePending = false;
  SeenRawX = x;
  SeenRawY = y;
  inherited::DoMouseDown(button, shift, x, y);
  ui::TCustomForm* form = ui::GetParentForm(this);
  if (form && form->GetVisible() && CanFocus()) SetFocus();
  if (button == ui::mbRight && GetKeyState(VK_LBUTTON) < 0) return;
  // A press while another drag runs finds the filter delayed by that drag: the application's filter
  // is the one saved then.
  if (!MouseButtonDown) SavedZoomFilter = GetZoomFilter();
  LayerMoved = false;
  LayerTurned = false;
  const bool rightSelectsLayers =
      button == ui::mbRight && (SelectionOptions & IESelOpt(iesoRightButtonSelectLayers)) != 0;
  if (!(button == ui::mbLeft || (MouseInteract & IEMouseBit(miZoom)) || rightSelectsLayers)) return;
  if (!(MouseInteract & IEMouseBit(miScroll)) && DelayZoomFilter && ZoomFilter != rfNone) {
    ZoomFilter = rfNone;  // for the press only: the saved filter stays the application's
    UpdateView();
  }
  if (HandleAllocated()) SetCapture(GetHandle());
  MouseButtonDown = true;
  SelectionBaseSwap swap(SelectionBase, SavedSelectionBase);
  DownX = PrevRawX = x;
  DownY = PrevRawY = y;
  DownClampX = std::clamp(x, CenterOffsetX, CenterOffsetX + ExtentWidth);
  DownClampY = std::clamp(y, CenterOffsetY, CenterOffsetY + ExtentHeight);
  int cx = x, cy = y;
  ClampToLayer(cx, cy);
  StartX = PrevX = LastX = cx;
  StartY = PrevY = LastY = cy;
  DragStartOriginX = ViewOriginX;
  DragStartOriginY = ViewOriginY;
  DownPointCount = SelectionPolygon ? SelectionPolygon->Count : 0;
  if (!MouseDownSelection(button, shift, x, y) && (button == ui::mbLeft || rightSelectsLayers) &&
      (MouseInteract & kLayerModes))
    MouseDownLayers(button, x, y);
  if (button == ui::mbLeft && (MouseInteract & IEMouseBit(miScroll)) && CanScroll()) ShowTemporaryCursor(crIEHand);
}

void TImageryView::DoMouseMove(int shift, int rawX, int rawY) {
  SeenRawX = rawX;
  SeenRawY = rawY;
  SelectionBaseSwap swap(SelectionBase, SavedSelectionBase);
  int x = rawX, y = rawY;
  ClampToLayer(x, y);
  const bool captured = MouseButtonDown && HandleAllocated() && GetCapture() == GetHandle();
  // A move with no button held tells the application where the mouse is before the view follows it:
  // a handler that raises there still lets the view scroll after the mouse and record the point, and
  // its exception travels on once the move is whole.
  TIEHeldRaise hovering;
  if (captured) {
    if (MouseInteract & IEMouseBit(miScroll)) {
      SetViewOrigin(DragStartOriginX - Trunc((rawX - DownX) * MouseScrollSpeed),
                    DragStartOriginY - Trunc((rawY - DownY) * MouseScrollSpeed));
    } else {
      StepDrag(shift, x, y, rawX, rawY);
    }
  } else {
    hovering.Run([&] {
      if (!MouseHoverSelection(shift, x, y, rawX, rawY)) HoverCursor(shift, rawX, rawY);
    });
    if ((MouseInteract & IEMouseBit(miMovingScroll)) && (rawX != PrevRawX || rawY != PrevRawY))
      hovering.Run([&] { FollowMouseScroll(rawX, rawY); });
  }
  // The point is the drag's last before the application is told the mouse is over the selection: a
  // handler that raises there leaves no step for the release to take again.
  LastX = PrevX = x;
  LastY = PrevY = y;
  PrevRawX = rawX;
  PrevRawY = rawY;
  // the mask is read only inside the image: a point beyond it has nothing selected
  TIELayer* current = GetCurrentLayer();
  const int ix = current->ClientToBitmapX(x), iy = current->ClientToBitmapY(y);
  if (SelectionMask && ix >= 0 && iy >= 0 && ix < SelectionMask->Width && iy < SelectionMask->Height &&
      SelectionMask->IsSelected(ix, iy))
    hovering.Run([&] { DoMouseInSel(); });
  hovering.Raise();
}

void TImageryView::StepDrag(int shift, int x, int y, int rawX, int rawY) {
  if (!MouseMoveSelection(shift, x, y, rawX, rawY)) MouseMoveLayers(shift, rawX, rawY);
}

void TImageryView::StepDragToRelease(int shift, int rawX, int rawY) {
  // Only the drags whose place follows the mouse: a layer moved or resized, a rubber band. A turn
  // follows the mouse's path, a polygon or lasso takes corners only where the mouse moved, and a
  // scroll by hand takes its release's point of its own; a press that began no drag has no step.
  const bool following = MovingLayer >= 0 || LayerGrip != 0 || (RectSelecting && SelectionGrip == 0);
  if (!following || !MouseButtonDown || (MouseInteract & IEMouseBit(miScroll)) ||
      (rawX == PrevRawX && rawY == PrevRawY))
    return;
  SelectionBaseSwap swap(SelectionBase, SavedSelectionBase);
  int x = rawX, y = rawY;
  ClampToLayer(x, y);
  StepDrag(shift, x, y, rawX, rawY);
  LastX = PrevX = x;
  LastY = PrevY = y;
  PrevRawX = rawX;
  PrevRawY = rawY;
}

void TImageryView::EndDragOnLostCapture() {
  // Marked before the release runs: a release that raises (a handler, a refused update) has ended the
  // drag all the same, and the button's own release must not end it a second time.
  LostDragReleasePending = true;
  TIEFlagScope lost(CaptureLost, true);
  DoMouseUp(ui::mbLeft, ui::KeyboardShiftState(), SeenRawX, SeenRawY);
}

bool TImageryView::TakeLostDragRelease() {
  if (CaptureLost || !LostDragReleasePending) return false;
  LostDragReleasePending = false;
  return true;
}

void TImageryView::DoMouseUp(ui::TMouseButton button, int shift, int x, int y) {
  TIEFlagScope releasing(ReleasingMouse, true);
  // the drag ends with the release of the left button, or of the right one while the left is up
  auto endDrag = [&] {
    if (button == ui::mbLeft || GetKeyState(VK_LBUTTON) >= 0) {
      MouseButtonDown = false;
      if (HandleAllocated() && GetCapture() == GetHandle()) ReleaseCapture();
    }
  };
  try {
    ReleaseMouseButton(button, shift, x, y);
  } catch (...) {
    // A handler that raised on the way (the application's mouse-up, a zoom, layer or selection
    // event) still ends the drag: the view gives the capture and the zoom filter back before the
    // exception travels on, and no layer or selection drag is left running. The layer drag ends with
    // the release that ends it on the way without a raise: the left button's, or the right one's when
    // the right button drags layers.
    if (button == ui::mbLeft || (button == ui::mbRight &&
                                 (SelectionOptions & IESelOpt(iesoRightButtonSelectLayers)) &&
                                 GetKeyState(VK_LBUTTON) >= 0))
      EndLayerDrag();
    if (button == ui::mbLeft) {
      // a rubber band the release did not reach becomes the selection it shows, as on any release:
      // a selection left marked without its mask would select nothing it shows
      if ((MouseInteract & (IEMouseBit(miSelect) | IEMouseBit(miSelectCircle))) &&
          (RectSelecting || CircleSelecting || SelectionGrip != 0)) {
        try {
          FinishRubberBand(shift);
        } catch (...) {  // the first failure is the one reported
        }
      }
      SelectionMoveState = -1;
      SelectionGrip = 0;
      RectSelecting = CircleSelecting = LassoSelecting = false;
    }
    endDrag();
    if (!MouseButtonDown) {
      try {
        SetZoomFilterValue(SavedZoomFilter);
      } catch (...) {  // the first failure is the one reported
      }
    }
    throw;
  }
  endDrag();
  // A drag that goes on keeps its filter delayed until its own release.
  if (!MouseButtonDown) SetZoomFilterValue(SavedZoomFilter);
}

void TImageryView::ReleaseMouseButton(ui::TMouseButton button, int shift, int x, int y) {
  inherited::DoMouseUp(button, shift, x, y);
  if (button == ui::mbLeft && TakeLostDragRelease()) return;
  // The release takes the drag to its own point: a last move whose step was refused, or that never
  // came (the application's mouse-move handler raised), leaves nothing between the press and the
  // release. A raise in that step travels on once the release is over.
  TIEHeldRaise raised;
  if (button == ui::mbLeft) raised.Run([&] { StepDragToRelease(shift, x, y); });
  raised.Run([&] { FinishRelease(button, shift, x, y); });
  raised.Raise();
}

void TImageryView::FinishRelease(ui::TMouseButton button, int shift, int x, int y) {
  HintText.clear();
  const int rawX = x, rawY = y;
  bool navigatorMoved = false;
  {
    SelectionBaseSwap swap(SelectionBase, SavedSelectionBase);
    ClampToLayer(x, y);
    const bool click = rawX == StartX && rawY == StartY;
    bool handled = false;
    if ((MouseInteract & IEMouseBit(miZoom)) && click && !CaptureLost && !IsEmpty()) {
      double z = ZoomX;
      if (button == ui::mbLeft) {
        if (MouseInteract & IEMouseBit(miScroll)) RestoreBaseCursor();
        if (ZoomX >= 100) {
          z = ZoomX + 100;
        } else {
          for (int s : kZoomSteps)
            if (s > ZoomX) {
              z = s;
              break;
            }
        }
        DoZoomIn(z);
      } else if (button == ui::mbRight) {
        if (ZoomX >= 200) {
          z = ZoomX - 100;
        } else {
          z = 2;
          for (int s : kZoomSteps)
            if (s < ZoomX) z = s;
        }
        DoZoomOut(z);
      }
      if (z != ZoomX || z != ZoomY) ZoomAt(x, y, z, false);
      PolygonSelecting = false;
      handled = true;
    } else if (button == ui::mbLeft && (MouseInteract & IEMouseBit(miScroll)) && MouseButtonDown && CanScroll()) {
      // (a press whose mouse-down handler raised began no drag: its release scrolls nothing)
      SetViewOrigin(DragStartOriginX - Trunc((rawX - DownX) * MouseScrollSpeed),
                    DragStartOriginY - Trunc((rawY - DownY) * MouseScrollSpeed));
      RestoreBaseCursor();
      handled = true;
    }
    bool changed = false;
    if (!handled) MouseUpSelection(button, shift, x, y, rawX, rawY, changed);
    if (button == ui::mbLeft) {
      MouseUpSelectionEnd();
      MouseUpLayers(rawX, rawY);
      SelectionMoveState = -1;
      SelectionGrip = 0;
      RectSelecting = CircleSelecting = LassoSelecting = false;
      navigatorMoved = changed && IsNavigator;
      if (changed) DoSelectionChange();
    } else if (button == ui::mbRight) {
      // The right button drags layers too when asked to: its release ends the drag as the left one's
      // does (a right release during a left drag ends nothing).
      if ((SelectionOptions & IESelOpt(iesoRightButtonSelectLayers)) && GetKeyState(VK_LBUTTON) >= 0)
        MouseUpLayers(rawX, rawY);
      if (SelectionOptions & IESelOpt(iesoRightButtonTerminatePolySelect))
        EndPolygonSelection((shift & ui::ssShift) != 0, false);
    }
  }
  // The view the rectangle steers may have stopped short of where it went (at its last row or
  // column, or a click's rectangle a window pixel off its size): the rectangle marks what it shows.
  if (navigatorMoved && NavigatorOwner) NavigatorOwner->SyncNavigator();
}
