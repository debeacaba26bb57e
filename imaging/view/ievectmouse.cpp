// Creating, selecting, moving and resizing objects with the mouse: hit tests, grips, the creation
// states with their rubber-band previews, polyline vertex editing and the keys of the vector view.
#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <vector>

#include "iebitmap.h"
#include "iegdiplus.h"
#include "iegeom.h"
#include "ievect.h"
#include "ieviewglobals.h"

using namespace ui;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kEllipseSteps = 64;          // sides of the polygon that stands for an ellipse in hit tests
constexpr int kVertexGripHalf = 3;         // a polyline vertex is pressed within +-3 client pixels
constexpr double kSegmentTolerance = 1.5;  // client pixels from a polyline segment
constexpr int kBuildingBox = 1000000;      // the empty box a polyline or angle starts with
// Cursor of each grip code.
constexpr int kGripCursor[13] = {0,          crIEGrip13, crIEGrip13, crIEMove,   crIEGrip24, crIEGrip24, crIEGripEW,
                                 crIEGripEW, crIEGripNS, crIEGripNS, crIEGrip24, crIEGrip24, crIEGrip24};

// A coordinate worked out in doubles, brought back into the 32-bit range.
LONG ClampToLong(double v) { return LONG(std::lround(std::clamp<double>(v, INT32_MIN, INT32_MAX))); }

void SnapFrom(int ax, int ay, POINT& q) {
  int x = q.x, y = q.y;
  IESnapLineAngle(ax, ay, x, y);
  q = POINT{x, y};
}

bool IsLineKind(TIEVKind k) { return k == ievkLINE || k == ievkRULER || k == ievkLINELABEL; }

RECT Ordered(int x1, int y1, int x2, int y2) {
  return RECT{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

// The box a line label was last drawn in, ordered; false when there is none to hit (never drawn, or
// drawn with no text), since an empty box would otherwise be hit at the image origin.
bool DrawnLabelBox(const TIEVObjectRecord& r, RECT& box) {
  box = Ordered(r.LabelBox.left, r.LabelBox.top, r.LabelBox.right, r.LabelBox.bottom);
  return box.right > box.left && box.bottom > box.top;
}

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

double PolylineDistance(double px, double py, const std::vector<POINT>& p, bool closed) {
  if (p.empty()) return -1;
  if (p.size() == 1) return std::hypot(px - p[0].x, py - p[0].y);
  double best = 1e300;
  for (size_t i = 1; i < p.size(); ++i)
    best = std::min(best, SegmentDistance(px, py, p[i - 1].x, p[i - 1].y, p[i].x, p[i].y));
  if (closed) best = std::min(best, SegmentDistance(px, py, p.back().x, p.back().y, p.front().x, p.front().y));
  return best;
}

bool InsidePolygon(double px, double py, const std::vector<POINT>& p) {  // even-odd
  bool in = false;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    if ((p[i].y > py) != (p[j].y > py) &&
        px < double(p[j].x - p[i].x) * (py - p[i].y) / double(p[j].y - p[i].y) + p[i].x)
      in = !in;
  }
  return in;
}

double BoxDistance(double px, double py, const RECT& b) {
  const double dx = std::max({double(b.left) - px, 0.0, px - double(b.right)});
  const double dy = std::max({double(b.top) - py, 0.0, py - double(b.bottom)});
  return std::hypot(dx, dy);
}

bool InBox(double px, double py, const RECT& b) {
  return px >= b.left && px <= b.right && py >= b.top && py <= b.bottom;
}

}  // namespace

// ---- settings ----

void TImageryVect::SetObjectInteract(TIEVectInteract v) {
  CancelInteract();
  ObjectInteract = v;
}

void TImageryVect::CancelInteract() {
  // a drag of the objects ends here too: its release would otherwise still act on what it pressed
  if (Captured) {
    Captured = false;
    if (!TImageryView::HoldsDrag() && HandleAllocated() && GetCapture() == GetHandle()) ReleaseCapture();
  }
  HoveredExtended = -1;
  if (CreateState == ievkANGLE) EndUnfinishedAngle();
  CreateState = ievkNONE;
  BuildHandle = -1;
  DragGrip = 0;
  if (EditIndex >= 0) {
    EndTextEdit();
    EditIndex = -1;
    Repaint();
  }
}

void TImageryVect::Repaint() { InvalidateRectDirty(nullptr); }

void TImageryVect::RepaintNow() {
  InvalidateRectDirty(nullptr);
  if (HandleAllocated()) UpdateWindow(GetHandle());
}

POINT TImageryVect::ClampToVisible(int x, int y) {
  const RECT v = VisibleImageArea();
  if (v.right < v.left || v.bottom < v.top) return POINT{x, y};
  return POINT{std::clamp<LONG>(x, v.left, v.right), std::clamp<LONG>(y, v.top, v.bottom)};
}

// ---- hit tests ----

void TImageryVect::GetPolylineScale(const TIEVObjectRecord& r, double& sx, double& sy) const {
  // Corners and vertices may lie anywhere in the 32-bit range: their differences are taken in 64 bits.
  const RECT& pb = r.PolyBounds;
  sx = pb.right != pb.left ? double(int64_t(r.X2) - r.X1) / double(int64_t(pb.right) - pb.left) : 1.0;
  sy = pb.bottom != pb.top ? double(int64_t(r.Y2) - r.Y1) / double(int64_t(pb.bottom) - pb.top) : 1.0;
}

namespace {
// A polyline vertex where the object's box puts it, by the polyline's scale.
POINT MappedVertex(const TIEVObjectRecord& r, const POINT& v, double sx, double sy) {
  return POINT{ClampToLong(r.X1 + (double(v.x) - r.PolyBounds.left) * sx),
               ClampToLong(r.Y1 + (double(v.y) - r.PolyBounds.top) * sy)};
}
}  // namespace

std::vector<POINT> TImageryVect::MappedVertices(const TIEVObjectRecord& r) const {
  double sx, sy;
  GetPolylineScale(r, sx, sy);
  std::vector<POINT> p;
  p.reserve(r.PolyPoints.size());
  for (const POINT& v : r.PolyPoints) p.push_back(MappedVertex(r, v, sx, sy));
  return p;
}

// Allocates nothing: a vertex drag's step refits the polyline with every move.
void TImageryVect::RefitPolyline(TIEVObjectRecord& r) {
  if (r.PolyPoints.empty()) return;
  double sx, sy;
  GetPolylineScale(r, sx, sy);
  const POINT first = MappedVertex(r, r.PolyPoints[0], sx, sy);
  RECT box{first.x, first.y, first.x, first.y};
  RECT raw{r.PolyPoints[0].x, r.PolyPoints[0].y, r.PolyPoints[0].x, r.PolyPoints[0].y};
  for (const POINT& v : r.PolyPoints) {
    const POINT m = MappedVertex(r, v, sx, sy);
    box = RECT{std::min(box.left, m.x), std::min(box.top, m.y), std::max(box.right, m.x), std::max(box.bottom, m.y)};
    raw = RECT{std::min(raw.left, v.x), std::min(raw.top, v.y), std::max(raw.right, v.x), std::max(raw.bottom, v.y)};
  }
  r.X1 = box.left, r.Y1 = box.top, r.X2 = box.right, r.Y2 = box.bottom;
  r.PolyBounds = raw;
}

// Distance in image pixels from an image point to the object's outline (0 inside filled shapes), -1 for
// kinds that are never hit.
double TImageryVect::ObjectDistance(TIEVObjectRecord& r, int x, int y) {
  const double px = x, py = y;
  const double pen = r.DrawnPenWidth() > 1 ? r.DrawnPenWidth() / 2.0 : 0.0;
  auto widen = [&](double d) { return std::max(0.0, d - pen); };
  // the box drawing carries: a record's sizes then stay well inside 32 bits
  const RECT b = Ordered(IEVHoldCoordinate(r.X1), IEVHoldCoordinate(r.Y1), IEVHoldCoordinate(r.X2), IEVHoldCoordinate(r.Y2));
  // line ends and vertices are measured where drawing puts them
  const auto held = [](POINT q) { return POINT{IEVHoldCoordinate(q.x), IEVHoldCoordinate(q.y)}; };
  const int32_t x1 = IEVHoldCoordinate(r.X1), y1 = IEVHoldCoordinate(r.Y1);
  const int32_t x2 = IEVHoldCoordinate(r.X2), y2 = IEVHoldCoordinate(r.Y2);
  const bool filled = r.BrushStyle != bsClear;
  switch (r.Kind) {
    case ievkLINE:
      return widen(SegmentDistance(px, py, x1, y1, x2, y2));
    case ievkLINELABEL: {
      const double d = widen(SegmentDistance(px, py, x1, y1, x2, y2));
      RECT lb;
      return DrawnLabelBox(r, lb) ? std::min(d, BoxDistance(px, py, lb)) : d;
    }
    case ievkRULER:
      return SegmentDistance(px, py, x1, y1, x2, y2);
    case ievkBOX: {
      if (InBox(px, py, b)) {
        if (filled || HitInsideBoxes) return 0;
        return widen(std::min({px - b.left, b.right - px, py - b.top, b.bottom - py}));
      }
      return widen(BoxDistance(px, py, b));
    }
    case ievkELLIPSE:
    case ievkARC: {
      const double cx = (b.left + b.right) / 2.0, cy = (b.top + b.bottom) / 2.0;
      const double rx = (b.right - b.left) / 2.0, ry = (b.bottom - b.top) / 2.0;
      if (r.Kind == ievkELLIPSE && filled && rx > 0 && ry > 0) {
        const double u = (px - cx) / rx, v = (py - cy) / ry;
        if (u * u + v * v <= 1) return 0;
      }
      std::vector<POINT> poly;
      for (int i = 0; i < kEllipseSteps; ++i) {
        const double a = 2 * kPi * i / kEllipseSteps;
        poly.push_back(POINT{LONG(std::lround(cx + rx * std::cos(a))), LONG(std::lround(cy + ry * std::sin(a)))});
      }
      return widen(PolylineDistance(px, py, poly, true));
    }
    case ievkBITMAP: {
      if (!InBox(px, py, b)) return BoxDistance(px, py, b);
      TIEBitmap* bmp = SharedBitmap(r.BitmapIndex);
      if (AlphaHitTest && bmp && bmp->AlphaPresent() && !bmp->GetAlphaChannel()->IsAll255) {
        const int bw = bmp->GetImageWidth(), bh = bmp->GetImageHeight();
        const int bx = std::clamp(int(std::lround((px - b.left) * bw / double(b.right - b.left + 1))), 0, bw - 1);
        const int by = std::clamp(int(std::lround((py - b.top) * bh / double(b.bottom - b.top + 1))), 0, bh - 1);
        if (bmp->GetAlphaChannel()->GetRowAddress(by)[bx] == 0) return 1000;
      }
      return 0;
    }
    case ievkTEXT:
    case ievkMEMO:
    case ievkEXTENDED:
      return BoxDistance(px, py, b);
    case ievkPOLYLINE: {
      std::vector<POINT> p = MappedVertices(r);
      if (p.empty()) return -1;
      for (POINT& q : p) q = held(q);
      if (r.PolyClosed && filled && p.size() > 2 && InsidePolygon(px, py, p)) return 0;
      return widen(PolylineDistance(px, py, p, r.PolyClosed));
    }
    case ievkANGLE: {
      std::vector<POINT> p;
      for (const POINT& q : r.AnglePoints)
        if (q.x != IEV_POINT_UNSET) p.push_back(held(q));
      return PolylineDistance(px, py, p, false);
    }
    default:
      return -1;
  }
}

int TImageryVect::HitTest(int x, int y, bool selectableOnly, double* distance) {
  const RECT vis = VisibleImageArea();
  int best = IEV_ALL;
  double bestD = 0;
  for (auto it = ObjectList.rbegin(); it != ObjectList.rend(); ++it) {
    TIEVObjectRecord& r = *Records[size_t(*it)];
    if (!(r.Flags & ievfVisible) || (selectableOnly && !(r.Flags & ievfSelectable))) continue;
    const int32_t x1 = IEVHoldCoordinate(r.X1), y1 = IEVHoldCoordinate(r.Y1);
    const int32_t x2 = IEVHoldCoordinate(r.X2), y2 = IEVHoldCoordinate(r.Y2);
    const RECT b = Ordered(ImageToClientX(std::min(x1, x2)), ImageToClientY(std::min(y1, y2)),
                           ImageToClientX(std::max(x1, x2) + 1), ImageToClientY(std::max(y1, y2) + 1));
    if (b.right < vis.left || b.left > vis.right || b.bottom < vis.top || b.top > vis.bottom) continue;
    const double d = ObjectDistance(r, x, y);
    if (d < 0) continue;
    // only a strictly nearer object replaces the best: ties keep the later-listed one
    if (best == IEV_ALL || d < bestD) best = *it, bestD = d;
  }
  if (best != IEV_ALL && HitTolerance >= 0 && bestD > HitTolerance * 100.0 / GetZoomX()) best = IEV_ALL;
  if (distance) *distance = best == IEV_ALL ? -1 : bestD;
  return best;
}

int TImageryVect::ObjectAtClient(int x, int y, double& distance) {
  return HitTest(ClientToImageX(x), ClientToImageY(y), false, &distance);
}

int TImageryVect::FindGrip(int x, int y, int* index) {
  const RECT vis = VisibleImageArea();
  for (size_t i = 0; i < SelectionList.size(); ++i) {
    TIEVObjectRecord& r = *Records[size_t(SelectionList[i])];
    const int x1 = ImageToClientX(r.X1), y1 = ImageToClientY(r.Y1);
    const int x2 = ImageToClientX(r.X2), y2 = ImageToClientY(r.Y2);
    const RECT b = Ordered(x1, y1, x2, y2);
    const int m = GripSize;
    if (b.right + m < vis.left || b.left - m > vis.right || b.bottom + m < vis.top || b.top - m > vis.bottom) continue;
    const int mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    int code = 0;
    if (PointInGrip(x1, y1, x, y)) code = ievgFirst;
    else if (PointInGrip(x2, y2, x, y)) code = ievgSecond;
    else if (!CenterGrip) {
      const double d = ObjectDistance(r, ClientToImageX(x), ClientToImageY(y));
      if (d >= 0 && d < MoveTolerance) code = ievgMove;
    } else if (PointInGrip(mx, my, x, y)) {
      code = ievgMove;
    }
    if (!IsLineKind(r.Kind)) {
      const POINT sides[6] = {{x2, y1}, {x1, y2}, {x1, my}, {x2, my}, {mx, y1}, {mx, y2}};
      for (int s = 0; s < 6; ++s)
        if (PointInGrip(sides[s].x, sides[s].y, x, y)) {
          code = ievgTopRight + s;
          break;
        }
    }
    if (r.Kind == ievkANGLE) {
      code = ievgMove;
      for (int k = 0; k < 3; ++k)
        if (PointInGrip(ImageToClientX(r.AnglePoints[k].x), ImageToClientY(r.AnglePoints[k].y), x, y)) {
          code = ievgAngle1 + k;
          break;
        }
    }
    if (r.Kind == ievkLINELABEL) {
      RECT lb;
      if (DrawnLabelBox(r, lb) && InBox(ClientToImageX(x), ClientToImageY(y), lb)) code = ievgSecond;
    }
    if (code && !(r.Flags & ievfResizable)) code = ievgMove;
    if (code) {
      if (index) *index = int(i);
      return code;
    }
  }
  return 0;
}

// ---- moving and resizing ----

void TImageryVect::MoveObject(int hobj, int dx, int dy) {
  TIEVObjectRecord* r = ObjectRecord(hobj);
  if (!r) return;
  r->X1 += dx, r->Y1 += dy, r->X2 += dx, r->Y2 += dy;
  if (r->Kind == ievkANGLE)
    for (POINT& p : r->AnglePoints)
      if (p.x != IEV_POINT_UNSET) p.x += dx, p.y += dy;
}

void TImageryVect::ResizeObject(int hobj, int dx1, int dy1, int dx2, int dy2, int grip, bool keepAspect) {
  TIEVObjectRecord* r = ObjectRecord(hobj);
  if (!r) return;
  r->X1 += dx1, r->Y1 += dy1, r->X2 += dx2, r->Y2 += dy2;
  const double sw = r->SavedBox.right - r->SavedBox.left, sh = r->SavedBox.bottom - r->SavedBox.top;
  if (!keepAspect || sw == 0 || sh == 0) return;
  switch (grip) {
    case ievgFirst:
    case ievgTopRight:
    case ievgSecond:
    case ievgBottomLeft:
    case ievgLeft:
    case ievgRight: {
      const double h = (r->X2 - r->X1) * sh / sw;
      if (h == 0) return;
      if (grip == ievgFirst || grip == ievgTopRight) r->Y1 = int(std::lround(r->Y2 - h));
      else r->Y2 = int(std::lround(r->Y1 + h));
      break;
    }
    case ievgTop:
    case ievgBottom: {
      const double w = (r->Y2 - r->Y1) * sw / sh;
      if (w == 0) return;
      if (grip == ievgTop) r->X1 = int(std::lround(r->X2 - w));
      else r->X2 = int(std::lround(r->X1 + w));
      break;
    }
  }
}

// ---- selection by the mouse ----

void TImageryVect::SelectAtPoint(int shift, int x, int y, bool onMouseDown) {
  const int h = HitTest(ClientToImageX(x), ClientToImageY(y), true);
  if (h < 0) {
    if (!(shift & ssShift)) UnselectObjectsAndRepaint();
    return;
  }
  const bool selected = IsSelected(h);
  if (selected && SelectOnMouseDown && onMouseDown) {
    PressedOnSelected = true;  // a drag moves the whole selection
    return;
  }
  PressedOnSelected = false;
  // The selection is changed whole and every notice told although a handler on the way raises; the
  // first exception travels on once the object clicked is (de)selected and painted so. The room for
  // the object in the selection is had before anything changes: refused, nothing has.
  TIEHeldRaise told;
  if (!selected) {
    SelectionList.reserve(SelectionList.size() + 1);
    if (!(shift & ssShift)) told.Run([&] { UnselectObjects(); });
    if (SelectTelling(h, told)) told.Run([&] { DoUserSelectObject(h); });
  } else if (shift & ssShift) {
    told.Run([&] { DoUserDeselectObject(h); });
    told.Run([&] { DeselectObject(h); });
  } else {
    const std::vector<int> others = SelectionList;
    for (int o : others)
      if (o != h) told.Run([&] { DoUserDeselectObject(o); });
    SelectionList.assign(1, h);
    if (OnSelectObject) told.Run([&] { OnSelectObject(this); });
  }
  Repaint();
  told.Raise();
}

// The selection's own step is not held with the handlers' raises: the room for it is had beforehand,
// so that only a selection a handler grew on the way can be refused, and then nobody hears of an
// object that was not selected.
bool TImageryVect::SelectTelling(int hobj, TIEHeldRaise& told) {
  bool selected = false;
  told.RunLetting<std::bad_alloc>([&] {
    SelectObject(hobj);
    selected = IsSelected(hobj);
  });
  if (selected && OnSelectObject) told.Run([&] { OnSelectObject(this); });
  return selected;
}

// ---- previews ----

void TImageryVect::XorPreview(int kind, POINT a, POINT b) {
  if (!HandleAllocated()) return;
  HWND wnd = GetHandle();
  HDC dc = GetDC(wnd);
  const int oldRop = SetROP2(dc, R2_NOT);
  HGDIOBJ oldPen = ::SelectObject(dc, GetStockObject(BLACK_PEN));
  HGDIOBJ oldBrush = ::SelectObject(dc, GetStockObject(NULL_BRUSH));
  const RECT r = Ordered(a.x, a.y, b.x, b.y);
  if (kind == 1) {
    MoveToEx(dc, a.x, a.y, nullptr);
    LineTo(dc, b.x, b.y);
  } else if (kind == 2) {
    Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  } else if (kind == 3) {
    Ellipse(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  SetROP2(dc, oldRop);
  ReleaseDC(wnd, dc);
}

// Drawing a preview twice restores the screen: erasing draws the one shown again.
void TImageryVect::ShowPreview(int kind, bool erase) {
  if (erase) {
    if (PreviewKind) XorPreview(PreviewKind, PreviewA, PreviewB);
    PreviewKind = 0;
    return;
  }
  if (PreviewKind) XorPreview(PreviewKind, PreviewA, PreviewB);
  PreviewKind = kind, PreviewA = Down, PreviewB = Current;
  XorPreview(kind, PreviewA, PreviewB);
}

void TImageryVect::DrawLinePreview(bool erase) { ShowPreview(1, erase); }
void TImageryVect::DrawBoxPreview(bool erase) { ShowPreview(2, erase); }
void TImageryVect::DrawEllipsePreview(bool erase) { ShowPreview(3, erase); }

void TImageryVect::DrawRulerPreview() {
  if (!HandleAllocated() || !GetCanvas()) return;
  TIECanvas cv(GetCanvas(), false, true);
  double ux, uy;
  ComputeUnitFactors(Template.RulerUnit, ux, uy);
  const double len = std::hypot((ClientToImageX(Current.x) - ClientToImageX(Down.x)) * ux,
                                (ClientToImageY(Current.y) - ClientToImageY(Down.y)) * uy);
  DrawRuler(&cv, Down, Current, Template.Font.get(), GetZoomX() / 100, GetZoomY() / 100, Template.RulerType,
            std::max(1, Template.PenWidth), Template.PenColor, Template.RulerUnit, len);
}

void TImageryVect::DrawAnglePreview() {
  if (BuildHandle < 0 || BuildHandle >= int(Records.size()) || !Records[size_t(BuildHandle)] || !GetCanvas()) return;
  const TIEVObjectRecord& r = *Records[size_t(BuildHandle)];
  POINT p[3];
  bool replaced = false;
  for (int i = 0; i < 3; ++i) {
    if (r.AnglePoints[i].x != IEV_POINT_UNSET) p[i] = POINT{ImageToClientX(r.AnglePoints[i].x), ImageToClientY(r.AnglePoints[i].y)};
    else if (!replaced) p[i] = Current, replaced = true;
    else p[i] = POINT{IEV_POINT_UNSET, 0};
  }
  TIECanvas cv(GetCanvas(), false, true);
  DrawAngle(&cv, p, r.Font.get(), GetZoomY() / 100, 1, r.PenColor);
}

// ---- mouse button pressed ----

// The measure hint is taken off the screen while the handlers draw their rubber bands and previews
// (drawn twice to be erased, they would leave a trail under a hint put back over them). The objects
// take the press although a handler the view's part tells raises (the application's mouse-down among
// them); the first exception travels on after both.
void TImageryVect::DoMouseDown(TMouseButton b, int shift, int x, int y) {
  EraseMeasureHint();
  TIEHeldRaise told;  // the hint comes back although a handler the press told raised
  told.RunLetting<std::bad_alloc>([&] { TImageryView::DoMouseDown(b, shift, x, y); });
  told.RunLetting<std::bad_alloc>([&] { VectMouseDown(b, shift, x, y); });
  told.Run([&] { DrawMeasureHint(x, y); });
  told.Raise();
}

// The objects take the move (the hover notices, previews, the creation or grip dragged, the hint put
// back) also when a handler the view's part tells raises; the first exception travels on after both.
void TImageryVect::DoMouseMove(int shift, int x, int y) {
  EraseMeasureHint();
  TIEHeldRaise told;
  told.RunLetting<std::bad_alloc>([&] { TImageryView::DoMouseMove(shift, x, y); });
  told.RunLetting<std::bad_alloc>([&] { VectMouseMove(shift, x, y); });
  told.Raise();
}

void TImageryVect::SetMouseInteractValue(TIEMouseInteract value) {
  TImageryView::SetMouseInteractValue(value);
  if (value != 0) ObjectInteract &= IEVI(iviAreaMeasure) | IEVI(iviLengthMeasure) | IEVI(iviDragToCreate);
  CancelInteract();
}

// Automatic scrolling moved the image under the mouse: the points of the drag move with it, and the
// screen that showed a preview was painted again.
void TImageryVect::OffsetDragPositions(int dx, int dy) {
  TImageryView::OffsetDragPositions(dx, dy);
  Down.x -= dx, Down.y -= dy;
  Current.x -= dx, Current.y -= dy;
  LastVertex.x -= dx, LastVertex.y -= dy;
  PreviewKind = 0;
}

void TImageryVect::VectMouseDown(TMouseButton b, int shift, int x, int y) {
  DoubleClickFlag = (shift & ssDouble) != 0;
  const bool polylineModes = (ObjectInteract & (IEVI(iviCreatePolyline) | IEVI(iviEditPolylinePoints))) != 0;
  const POINT p = polylineModes && PolylineOutside ? POINT{x, y} : ClampToVisible(x, y);
  UndoPushed = false;
  if (b != mbLeft || IsEmpty()) return;
  RawDown = POINT{x, y};
  Down = p;
  Captured = true;
  if (HandleAllocated()) SetCapture(GetHandle());
  if (EditIndex >= 0) {
    EndTextEdit();
    EditIndex = -1;
    Repaint();
  }
  SegmentIndex = -1;
  VertexIndex = -1;
  if (CreateState == ievkNONE) {
    Modified = false;
    // with no memory for the state to undo to (or for the selection a drag's steps walk), the press
    // changes no object; the capture stays with the view's own drag (of a layer, a selection, the
    // scroll) when the press began one
    if (!TakeDragRoom() || !TakePressUndo()) {
      Captured = false;
      if (!TImageryView::HoldsDrag() && HandleAllocated() && GetCapture() == GetHandle()) ReleaseCapture();
      return;
    }
  }
  static const struct {
    TIEVectInteraction Mode;
    TIEVKind Kind;
  } kDragModes[] = {{iviCreateLine, ievkLINE},   {iviCreateLineLabel, ievkLINELABEL}, {iviCreateRuler, ievkRULER},
                    {iviCreateBox, ievkBOX},     {iviCreateEllipse, ievkELLIPSE},     {iviCreateBitmap, ievkBITMAP},
                    {iviCreateText, ievkTEXT},   {iviCreateMemo, ievkMEMO},           {iviDragLength, ievkLINE},
                    {iviCreateExtended, ievkEXTENDED}};
  bool dragMode = false;
  // A handler told on the way that raises leaves the press whole (the grip found, the point taken);
  // its exception travels on at the end.
  TIEHeldRaise told;
  for (const auto& m : kDragModes)
    if (ObjectInteract & IEVI(m.Mode)) {
      CreateState = m.Kind;
      dragMode = true;
      break;
    }
  if (!dragMode) {
    if (ObjectInteract & IEVI(iviCreateAngle)) {
      if (!DoubleClickFlag) told.RunLetting<std::bad_alloc>([&] { AngleClick(shift, p.x, p.y); });
    } else if (ObjectInteract & IEVI(iviCreatePolyline)) {
      told.RunLetting<std::bad_alloc>([&] { PolylineClick(shift, p.x, p.y); });
    } else {
      if (ObjectInteract & IEVI(iviEditPolylinePoints)) PolylineVertexHit(p.x, p.y);
      if ((ObjectInteract & IEVI(iviEditObjects)) && VertexIndex < 0 && SegmentIndex < 0) {
        if (!DoubleClickFlag) {
          int g = FindGrip(p.x, p.y);
          if ((g == 0 || (g == ievgMove && !CenterGrip)) && SelectOnMouseDown) {
            told.RunLetting<std::bad_alloc>([&] { SelectAtPoint(shift, p.x, p.y, true); });
            g = FindGrip(p.x, p.y);
          }
          DragGrip = g;
          if (g)
            for (int h : SelectionList) {
              TIEVObjectRecord& r = *Records[size_t(h)];
              r.SavedBox = RECT{r.X1, r.Y1, r.X2, r.Y2};
            }
        } else {
          told.RunLetting<std::bad_alloc>([&] { DoubleClickEdit(p.x, p.y); });
        }
      }
      // (finding the object under the mouse takes memory for some shapes: a refusal there is held
      // like a handler's raise, after the press has selected what it selects)
      told.Run([&] {
        double d;
        const int h = ObjectAtClient(p.x, p.y, d);
        if (h >= 0 && d == 0 && Records[size_t(h)]->Extended) Records[size_t(h)]->Extended->MouseDown(int(b), shift, x, y);
      });
    }
  }
  Current = p;
  AppliedX = AppliedY = 0;
  told.Raise();
}

void TImageryVect::AngleClick(int shift, int x, int y) {
  if (CreateState != ievkANGLE || BuildHandle < 0) {
    Modified = true;
    CreateState = ievkANGLE;
    Template.Kind = ievkANGLE;
    Template.AnglePoints[0] = POINT{ClientToImageX(x), ClientToImageY(y)};
    Template.AnglePoints[1] = Template.AnglePoints[2] = POINT{IEV_POINT_UNSET, IEV_POINT_UNSET};
    Template.X1 = Template.Y1 = kBuildingBox;
    Template.X2 = Template.Y2 = -kBuildingBox;
    BuildHandle = AddObject(Template);
    UnselectObjects();
    Repaint();
    return;
  }
  // the room the finished angle takes in the selection, had before the click changes anything
  SelectionList.reserve(SelectionList.size() + 1);
  TIEVObjectRecord& r = *Records[size_t(BuildHandle)];
  // The application can set the record's points while the angle is built: a click on an angle that
  // already has its three points finishes it and stores nothing.
  int n = AnglePointCount(BuildHandle);
  if (n < 3) {
    POINT q{x, y};
    if ((shift & ssCtrl) && n > 0) {
      SnapFrom(ImageToClientX(r.AnglePoints[n - 1].x), ImageToClientY(r.AnglePoints[n - 1].y), q);
      if (n == 1) Down = q;
    }
    r.AnglePoints[n++] = POINT{ClientToImageX(q.x), ClientToImageY(q.y)};
  }
  if (n == 3) {
    SetAngleBox(r);
    Template.X1 = r.X1, Template.Y1 = r.Y1, Template.X2 = r.X2, Template.Y2 = r.Y2;
    const int h = BuildHandle;
    CreateState = ievkNONE;
    BuildHandle = -1;
    // the angle is whole: it is selected and reported although a handler on the way raises
    TIEHeldRaise told;
    SelectTelling(h, told);
    told.Run([&] { DoVectorialChanged(); });
    told.Run([&] { DoNewObject(h); });
    Repaint();
    told.Raise();
    return;
  }
  Repaint();
}

void TImageryVect::SetAngleBox(TIEVObjectRecord& r) {
  const POINT v = r.AnglePoints[1];
  const int d = std::abs(v.x - std::max(r.AnglePoints[0].x, r.AnglePoints[2].x));
  const int e = std::abs(v.y - std::max(r.AnglePoints[0].y, r.AnglePoints[2].y));
  r.X1 = v.x - d, r.Y1 = v.y - e, r.X2 = v.x + d, r.Y2 = v.y + e;
}

// The angle being built when its creation is cancelled. Short of three points it was never reported
// as a new object and measures nothing; listed, it would keep its building box and stretch every
// extent, fit and saved stream to a million pixels: it goes, with the objects as before its first
// click (whose undo entry, if any, stands alone: the removal makes none). An angle given its third
// point from outside the mouse handling stays, with the box of its points.
void TImageryVect::EndUnfinishedAngle() {
  const int h = BuildHandle;
  if (h < 0 || h >= int(Records.size()) || !Records[size_t(h)]) return;
  TIEVObjectRecord& r = *Records[size_t(h)];
  if (AnglePointCount(h) == 3) {
    SetAngleBox(r);
  } else {
    DeselectObject(h);
    ObjectList.erase(std::remove(ObjectList.begin(), ObjectList.end(), h), ObjectList.end());
    FreeObjectData(r);
    if (h + 1 == int(Records.size()))
      Records.pop_back();  // the last created object is again the one before it
    else
      Records[size_t(h)].reset();
    Modified = false;  // a press still held has changed nothing to undo
  }
  Repaint();
}

void TImageryVect::PolylineClick(int shift, int x, int y) {
  if (CreateState != ievkPOLYLINE || BuildHandle < 0) {
    CreateState = ievkPOLYLINE;
    Template.Kind = ievkPOLYLINE;
    Template.X1 = Template.Y1 = kBuildingBox;
    Template.X2 = Template.Y2 = -kBuildingBox;
    Template.PolyPoints.clear();
    Modified = true;
    BuildHandle = AddObject(Template);
    AddPolylinePoint(BuildHandle, ClientToImageX(x), ClientToImageY(y));
    LastVertex = POINT{x, y};
    UnselectObjects();
    Repaint();
    return;
  }
  // the room the finished polyline takes in the selection, had before the click changes anything
  SelectionList.reserve(SelectionList.size() + 1);
  POINT q{x, y};
  if (shift & ssCtrl) SnapFrom(LastVertex.x, LastVertex.y, q);
  AddPolylinePoint(BuildHandle, ClientToImageX(q.x), ClientToImageY(q.y));
  LastVertex = q;
  if (DoubleClickFlag && PolylineMode == 0) {
    const int h = BuildHandle;
    TIEVObjectRecord& r = *Records[size_t(h)];
    Template.X1 = r.X1, Template.Y1 = r.Y1, Template.X2 = r.X2, Template.Y2 = r.Y2;
    CreateState = ievkNONE;
    BuildHandle = -1;
    // the polyline is whole: it is selected and reported although a handler on the way raises, and
    // this press adds no undo entry of its own (its first click took the one for the whole polyline)
    TIEHeldRaise told;
    SelectTelling(h, told);
    told.Run([&] { DoVectorialChanged(); });
    Modified = false;
    told.Run([&] { DoNewObject(h); });
    Repaint();
    told.Raise();
    return;
  }
  Repaint();
}

void TImageryVect::PolylineVertexHit(int x, int y) {
  if (SelectionList.size() != 1) return;
  const TIEVObjectRecord& r = *Records[size_t(SelectionList[0])];
  if (r.Kind != ievkPOLYLINE) return;
  const std::vector<POINT>& p = r.DrawnPoints;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::abs(p[i].x - x) <= kVertexGripHalf && std::abs(p[i].y - y) <= kVertexGripHalf) {
      VertexIndex = int(i);
      return;
    }
  const size_t n = p.size();
  const size_t segments = r.PolyClosed ? n : (n > 0 ? n - 1 : 0);
  for (size_t s = 0; s < segments; ++s) {
    const POINT& a = p[s];
    const POINT& b = p[(s + 1) % n];
    if (SegmentDistance(x, y, a.x, a.y, b.x, b.y) < kSegmentTolerance) {
      SegmentIndex = int(s);
      return;
    }
  }
}

void TImageryVect::DoubleClickEdit(int x, int y) {
  double d;
  const int h = HitTest(ClientToImageX(x), ClientToImageY(y), true, &d);
  if (h < 0) return;
  // A text double-clicked is selected alone and edited although a handler told on the way raises;
  // the first exception travels on once the edit has started.
  TIEHeldRaise told;
  told.Run([&] { DoObjectDblClick(h); });
  // the handler may have removed the object
  if (size_t(h) >= Records.size() || !Records[size_t(h)]) {
    told.Raise();
    return;
  }
  const TIEVObjectRecord& r = *Records[size_t(h)];
  if ((r.Kind != ievkTEXT && r.Kind != ievkMEMO) || d != 0) {
    told.Raise();
    return;
  }
  const bool was = IsSelected(h);
  const std::vector<int> others = SelectionList;
  for (int o : others)
    if (o != h) told.Run([&] { DoUserDeselectObject(o); });
  SelectionList.assign(1, h);
  if (OnSelectObject) told.Run([&] { OnSelectObject(this); });
  if (!was) told.Run([&] { DoUserSelectObject(h); });
  EditIndex = h;
  told.Run([&] { StartTextEdit(); });
  Repaint();
  told.Raise();
}

// ---- mouse moved ----

void TImageryVect::VectMouseMove(int shift, int x, int y) {
  if (DoubleClickFlag) {
    DoubleClickFlag = false;
    return;
  }
  if (x == RawDown.x && y == RawDown.y) return;
  LastMouse = POINT{x, y};
  const POINT p = ClampToVisible(x, y);
  // The hint and the extended objects follow the mouse although a handler the step tells raises;
  // the first exception travels on at the end.
  TIEHeldRaise told;
  if (Captured && CreateState != ievkNONE) {
    told.RunLetting<std::bad_alloc>([&] { CreationMove(shift, p.x, p.y, x, y); });
  } else if (Captured && DragGrip) {
    told.RunLetting<std::bad_alloc>([&] { DragGripTo(shift, p.x, p.y); });
  } else if (Captured && (ObjectInteract & IEVI(iviEditPolylinePoints)) && VertexIndex >= 0) {
    StepVertexTo(p.x, p.y);
  } else if (Captured && (ObjectInteract & IEVI(iviEditObjects)) && AllowRectSelect) {
    told.RunLetting<std::bad_alloc>([&] { StepBandTo(shift, p.x, p.y); });
  } else if (!Captured) {
    if (CreateState == ievkPOLYLINE && BuildHandle >= 0) {
      DrawLinePreview(true);
      POINT q = p;
      if (shift & ssCtrl) SnapFrom(LastVertex.x, LastVertex.y, q);
      Down = LastVertex;
      Current = q;
      DrawLinePreview(false);
      if (ObjectInteract & IEVI(iviDragLength)) MeasureHintVisible = true;
    } else if (CreateState == ievkANGLE && BuildHandle >= 0) {
      POINT q = p;
      const TIEVObjectRecord& r = *Records[size_t(BuildHandle)];
      const int n = AnglePointCount(BuildHandle);
      if ((shift & ssCtrl) && n > 0)
        SnapFrom(ImageToClientX(r.AnglePoints[n - 1].x), ImageToClientY(r.AnglePoints[n - 1].y), q);
      Current = q;
      RepaintNow();
      DrawAnglePreview();
    } else if (OnObjectOver) {
      const int h = HitTest(ClientToImageX(p.x), ClientToImageY(p.y), false);
      if (h >= 0) told.Run([&] { DoObjectOver(h); });
    }
    SetHoverCursor(shift, p.x, p.y);
  }
  told.Run([&] { DrawMeasureHint(x, y); });
  if (CreateState == ievkNONE) TrackExtended(shift, x, y, told);
  told.Raise();
}

// The extended objects are the application's: each hears the mouse although one before it raised.
void TImageryVect::TrackExtended(int shift, int x, int y, TIEHeldRaise& told) {
  // an object's own code may remove objects: each is looked up again before it is told
  auto extended = [this](int h) -> TIEVExtendedObject* {
    return h >= 0 && h < int(Records.size()) && Records[size_t(h)] ? Records[size_t(h)]->Extended.get() : nullptr;
  };
  // finding the object under the mouse takes memory for some shapes: refused, the mouse is tracked
  // again with its next move
  int h = -1;
  double d = -1;
  bool found = false;
  told.Run([&] {
    h = ObjectAtClient(x, y, d);
    found = true;
  });
  if (!found) return;
  if (h >= 0 && (d != 0 || !Records[size_t(h)]->Extended)) h = -1;
  if (h != HoveredExtended) {
    const int left = HoveredExtended;
    HoveredExtended = h;
    if (TIEVExtendedObject* o = extended(left)) told.Run([&] { o->MouseLeave(); });
    if (TIEVExtendedObject* o = extended(h)) told.Run([&] { o->MouseEnter(); });
  }
  if (TIEVExtendedObject* o = extended(h)) told.Run([&] { o->MouseMove(shift, x, y); });
}

void TImageryVect::SetHoverCursor(int shift, int x, int y) {
  if (ObjectInteract & IEVI(iviEditPolylinePoints)) {
    VertexIndex = SegmentIndex = -1;
    PolylineVertexHit(x, y);
    const int v = VertexIndex, s = SegmentIndex;
    VertexIndex = SegmentIndex = -1;
    if (v >= 0) {
      ShowTemporaryCursor((shift & ssCtrl) ? crIESubCross : crIEMove);
      return;
    }
    if (s >= 0) {
      ShowTemporaryCursor(crIEAddCross);
      return;
    }
  }
  if (ObjectInteract & IEVI(iviEditObjects)) {
    const int g = FindGrip(x, y);
    if (g > 0 && g < 13) {
      ShowTemporaryCursor(kGripCursor[g]);
      return;
    }
  }
  if (ObjectInteract & (IEVI(iviEditObjects) | IEVI(iviEditPolylinePoints))) RestoreBaseCursor();
}

void TImageryVect::CreationMove(int shift, int x, int y, int rawX, int rawY) {
  NoResampleWhileDragging = true;
  // the drawing follows the mouse although a handler the automatic scroll tells raises; the
  // exception travels on once the step is drawn
  TIEHeldRaise scrolled;
  const bool dragKind = CreateState != ievkPOLYLINE && CreateState != ievkANGLE;
  if (dragKind && !(Template.Flags & ievfResizable)) {
    // the object gets the template's size where the mouse is released
    Down = Current = POINT{x, y};
    return;
  }
  POINT q{x, y};
  switch (CreateState) {
    case ievkLINE:
    case ievkLINELABEL: {
      DrawLinePreview(true);
      scrolled.RunLetting<std::bad_alloc>([&] { AutoScroll(); });
      const bool measuring = (ObjectInteract & IEVI(iviDragLength)) != 0;
      if (measuring) q = POINT{rawX, rawY};
      if (shift & ssCtrl) SnapFrom(Down.x, Down.y, q);
      Current = q;
      DrawLinePreview(false);
      if (measuring) MeasureHintVisible = true;
      break;
    }
    case ievkBOX:
    case ievkELLIPSE:
    case ievkEXTENDED: {
      const bool ellipse = CreateState == ievkELLIPSE;
      if (ellipse) DrawEllipsePreview(true);
      else DrawBoxPreview(true);
      scrolled.RunLetting<std::bad_alloc>([&] { AutoScroll(); });
      if (shift & ssCtrl) {
        const int dx = q.x - Down.x, dy = q.y - Down.y;
        const int d = std::abs(dy) < std::abs(dx) ? dx : dy;
        q = POINT{Down.x + d, Down.y + d};
      }
      Current = q;
      if (ellipse) DrawEllipsePreview(false);
      else DrawBoxPreview(false);
      break;
    }
    case ievkBITMAP: {
      DrawBoxPreview(true);
      TIEBitmap* bmp = SharedBitmap(Template.BitmapIndex);
      if (bmp && bmp->GetImageWidth() > 0 && ((shift & ssAlt) || ConstrainAlways || Template.KeepAspectRatio))
        q.y = int(std::trunc(double(bmp->GetImageHeight()) / bmp->GetImageWidth() * (q.x - Down.x))) + Down.y;
      Current = q;
      DrawBoxPreview(false);
      break;
    }
    case ievkTEXT:
    case ievkMEMO:
      DrawBoxPreview(true);
      Current = q;
      DrawBoxPreview(false);
      break;
    case ievkRULER:
      if (shift & ssCtrl) SnapFrom(Down.x, Down.y, q);
      Current = q;
      RepaintNow();
      DrawRulerPreview();
      break;
    case ievkPOLYLINE: {
      if (BuildHandle < 0) break;
      const POINT v = PolylineOutside ? POINT{rawX, rawY} : q;
      AddPolylinePoint(BuildHandle, ClientToImageX(v.x), ClientToImageY(v.y));
      LastVertex = v;
      Repaint();
      break;
    }
    case ievkANGLE:
      Current = q;
      RepaintNow();
      DrawAnglePreview();
      break;
    default:
      break;
  }
  scrolled.Raise();
}

// The objects' rubber band stretched from the press to x, y: the objects wholly inside it selected.
void TImageryVect::StepBandTo(int shift, int x, int y) {
  DrawBoxPreview(true);
  AutoScroll();
  Current = POINT{x, y};
  if (!(shift & ssShift)) SelectionList.clear();
  SelectInRect(IEV_ALL, ClientToImageX(Down.x), ClientToImageY(Down.y), ClientToImageX(x), ClientToImageY(y));
  if (OnSelectObject) OnSelectObject(this);
  RepaintNow();
  DrawBoxPreview(false);
}

// The pressed vertex of the selected polyline moved by the mouse's way from the press.
void TImageryVect::StepVertexTo(int x, int y) {
  if (!(ObjectInteract & IEVI(iviEditPolylinePoints)) || VertexIndex < 0 || SelectionList.size() != 1) return;
  TIEVObjectRecord& r = *Records[size_t(SelectionList[0])];
  if (r.Kind != ievkPOLYLINE || VertexIndex >= r.PolyCount()) return;
  const int ox = int(std::trunc((x - Down.x) * 100.0 / GetZoomX()));
  const int oy = int(std::trunc((y - Down.y) * 100.0 / GetZoomY()));
  if (ox == AppliedX && oy == AppliedY) return;
  r.PolyPoints[size_t(VertexIndex)].x += ox - AppliedX;
  r.PolyPoints[size_t(VertexIndex)].y += oy - AppliedY;
  AppliedX = ox, AppliedY = oy;
  RefitPolyline(r);
  Modified = true;  // a vertex moved: the press keeps its undo snapshot
  Repaint();
}

bool TImageryVect::TakeDragRoom() {
  try {
    StepSelection.reserve(ObjectList.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void TImageryVect::DragGripTo(int shift, int x, int y) {
  DoBeforeVectorialChanged();
  NoResampleWhileDragging = true;
  AutoScroll();
  StepGripTo(shift, x, y);
}

void TImageryVect::StepGripTo(int shift, int x, int y) {
  POINT q{x, y};
  if ((shift & ssCtrl) && !SelectionList.empty() && (DragGrip == ievgFirst || DragGrip == ievgSecond)) {
    const TIEVObjectRecord& f = *Records[size_t(SelectionList[0])];
    if (IsLineKind(f.Kind)) {
      if (DragGrip == ievgFirst) SnapFrom(ImageToClientX(f.X2), ImageToClientY(f.Y2), q);
      else SnapFrom(ImageToClientX(f.X1), ImageToClientY(f.Y1), q);
    }
  }
  const int ox = int(std::trunc((q.x - Down.x) * 100.0 / GetZoomX()));
  const int oy = int(std::trunc((q.y - Down.y) * 100.0 / GetZoomY()));
  const int sx = ox - AppliedX, sy = oy - AppliedY;
  if (sx == 0 && sy == 0) return;
  DoBeforeVectorialChanged();
  // The selection walked is a copy (a handler may change the selection on the way), made in the room
  // had at the press, so that a step allocates nothing unless the selection outgrew the objects of
  // the press (a step inside a handler's step finds no room and makes its own). It is had before the
  // step counts as applied: a copy refused leaves the step to the next move or to the release.
  std::vector<int> selection;
  selection.swap(StepSelection);
  struct RoomBack {
    std::vector<int>& room;
    std::vector<int>& taken;
    ~RoomBack() { room.swap(taken); }
  } back{StepSelection, selection};
  selection.assign(SelectionList.begin(), SelectionList.end());
  AppliedX = ox, AppliedY = oy;
  bool moveAllowed = AllowMoveOutside;
  if (!moveAllowed && DragGrip == ievgMove) {
    RECT u{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (int h : SelectionList) {
      const TIEVObjectRecord& r = *Records[size_t(h)];
      u = RECT{std::min<LONG>(u.left, std::min(r.X1, r.X2)), std::min<LONG>(u.top, std::min(r.Y1, r.Y2)),
               std::max<LONG>(u.right, std::max(r.X1, r.X2)), std::max<LONG>(u.bottom, std::max(r.Y1, r.Y2))};
    }
    moveAllowed = u.left + sx >= 0 && u.top + sy >= 0 && u.right + sx < GetImageWidth() && u.bottom + sy < GetImageHeight();
  }
  // The step is already counted as applied: a handler that raises still leaves its object (and the
  // others) taking this step, or the step would be lost from the drag; the first error travels on
  // once the whole selection has moved.
  TIEHeldRaise raised;
  for (int h : selection) {
    TIEVObjectRecord& r = *Records[size_t(h)];
    int dx = sx, dy = sy;
    raised.Run([&] {
      try {
        DoObjectMoveResize(h, DragGrip, dx, dy);
      } catch (...) {
        dx = sx, dy = sy;  // what the handler changed before it raised does not count
        throw;
      }
    });
    if (r.Flags & ievfResizable) {
      const bool keep = (shift & ssAlt) || ConstrainAlways || r.KeepAspectRatio;
      switch (DragGrip) {
        case ievgFirst: ResizeObject(h, dx, dy, 0, 0, DragGrip, keep); break;
        case ievgSecond: ResizeObject(h, 0, 0, dx, dy, DragGrip, keep); break;
        case ievgTopRight: ResizeObject(h, 0, dy, dx, 0, DragGrip, keep); break;
        case ievgBottomLeft: ResizeObject(h, dx, 0, 0, dy, DragGrip, keep); break;
        case ievgLeft: ResizeObject(h, dx, 0, 0, 0, DragGrip, keep); break;
        case ievgRight: ResizeObject(h, 0, 0, dx, 0, DragGrip, keep); break;
        case ievgTop: ResizeObject(h, 0, dy, 0, 0, DragGrip, keep); break;
        case ievgBottom: ResizeObject(h, 0, 0, 0, dy, DragGrip, keep); break;
        case ievgAngle1:
        case ievgAngle2:
        case ievgAngle3:
          if (r.Kind == ievkANGLE) {
            POINT& a = r.AnglePoints[DragGrip - ievgAngle1];
            a.x += dx, a.y += dy;
          }
          break;
      }
    }
    if ((r.Flags & ievfMovable) && DragGrip == ievgMove && moveAllowed) MoveObject(h, dx, dy);
  }
  Modified = true;  // the press keeps its undo snapshot
  Repaint();
  raised.Raise();
}

// ---- mouse button released ----

void TImageryVect::DoMouseUp(TMouseButton b, int shift, int x, int y) {
  // the capture given up on the way is no lost capture
  TIEFlagScope releasing(ReleasingMouse, true);
  EraseMeasureHint();
  // the release of a drag that a lost capture ended: the view's part returns at once
  const bool ended = b == mbLeft && LostDragReleasePending && !CaptureLost;
  try {
    TImageryView::DoMouseUp(b, shift, x, y);
  } catch (...) {
    // A handler that raised in the view's part (the application's mouse-up) still ends the vector
    // drag: capture, creation, undo and change events as on any release; then the first exception
    // travels on.
    if (!ended) {
      try {
        VectMouseUp(b, shift, x, y);
      } catch (...) {
      }
    }
    throw;
  }
  if (ended) return;
  VectMouseUp(b, shift, x, y);
}

void TImageryVect::VectMouseUp(TMouseButton b, int shift, int x, int y) {
  const POINT p = ClampToVisible(x, y);
  // The state kept at the press becomes the undo entry of what the drag changed also when something
  // on the way out raises (a handler, a refused paint): the change stays, so does its undo.
  TIEHeldRaise stepRaised;  // a handler's raise in the release's step, after the release
  bool textEditing = false;
  try {
    const bool wasCaptured = Captured;
    if (b == mbLeft) {
      Captured = false;
      if (wasCaptured && HandleAllocated() && GetCapture() == GetHandle()) ReleaseCapture();
    }
    const bool building = (CreateState == ievkPOLYLINE && PolylineMode != 2) || CreateState == ievkANGLE;
    // The release takes an object drawn by a drag, or the objects' rubber band, to its own point
    // before the preview goes: a last move cut short leaves neither part of the way.
    if (b == mbLeft && wasCaptured && !building && EditIndex < 0 && (p.x != Current.x || p.y != Current.y)) {
      stepRaised.Run([&] {
        if (CreateState != ievkNONE && CreateState != ievkPOLYLINE && CreateState != ievkANGLE)
          CreationMove(shift, p.x, p.y, x, y);
        else if (CreateState == ievkNONE && !DragGrip && VertexIndex < 0 && (ObjectInteract & IEVI(iviEditObjects)) &&
                 AllowRectSelect)
          StepBandTo(shift, p.x, p.y);
      });
    }
    const bool click = p.x == Down.x && p.y == Down.y;
    const bool measuring = (ObjectInteract & (IEVI(iviEditObjects) | IEVI(iviLengthMeasure) | IEVI(iviAreaMeasure))) != 0;
    const bool skip = building || b != mbLeft || !wasCaptured ||
                      (click && (ObjectInteract & IEVI(iviDragToCreate)) && !measuring);
    if (b == mbLeft && PreviewKind && !building) ShowPreview(0, true);
    if (!skip) {
      if (EditIndex >= 0) {  // a text being edited takes no more of this press
        textEditing = true;
        stepRaised.Run([&] { SettlePressUndo(); });
        stepRaised.Raise();
        return;
      }
      // A handler the end of the drag tells that raises leaves the release its steps (the creation
      // or grip ended, the objects resampled and painted, the click told); its exception travels on
      // at the end.
      if (CreateState != ievkNONE) {
        stepRaised.RunLetting<std::bad_alloc>([&] { EndCreation(click, p.x, p.y, POINT{x, y}); });
      } else {
        // The release takes the grip or vertex drag to its own point: a move whose step was refused,
        // or that never came, leaves the objects nowhere between the press and the release.
        stepRaised.Run([&] {
          if (DragGrip) StepGripTo(shift, p.x, p.y);
          else if (VertexIndex >= 0) StepVertexTo(p.x, p.y);
        });
        if (DragGrip && !(click && DragGrip == ievgMove)) {
          for (int h : SelectionList) {
            TIEVObjectRecord& r = *Records[size_t(h)];
            if (r.Kind == ievkLINE || r.Kind == ievkRULER || r.Kind == ievkPOLYLINE || r.Kind == ievkLINELABEL) continue;
            if (r.X1 > r.X2) std::swap(r.X1, r.X2);
            if (r.Y1 > r.Y2) std::swap(r.Y1, r.Y2);
          }
          stepRaised.Run([&] { DoVectorialChanged(); });
        } else if (click && (ObjectInteract & (IEVI(iviEditObjects) | IEVI(iviEditPolylinePoints)))) {
          if (!SelectOnMouseDown || PressedOnSelected)
            stepRaised.RunLetting<std::bad_alloc>([&] { SelectAtPoint(shift, p.x, p.y, false); });
        }
        EndPolylineVertexEdit(shift, p.x, p.y);
      }
      // a polyline whose end was refused stays listed, and the next press goes on with it
      if (!(CreateState == ievkPOLYLINE && BuildHandle >= 0)) CreateState = ievkNONE;
      DragGrip = 0;
      if (NoResampleWhileDragging) {
        NoResampleWhileDragging = false;
        Repaint();
      }
    } else if (!building && b == mbLeft && !(CreateState == ievkPOLYLINE && BuildHandle >= 0)) {
      // a click that creates nothing leaves no creation behind; a polyline drawn to its release is
      // already listed, and the next press goes on with it (dropped here, it would stay listed
      // unreported and unselected)
      CreateState = ievkNONE;
      DragGrip = 0;
    }
    PressedOnSelected = false;
    if (ObjectInteract & IEVI(iviEditObjects)) {
      double d;
      const int h = ObjectAtClient(p.x, p.y, d);
      if (h >= 0) stepRaised.Run([&] { DoObjectClick(h); });
    }
  } catch (...) {
    if (textEditing) throw;  // the text edit's own exit: its undo is settled already
    // a grip drag ends with its release also when something on the way raises: no grip stays held,
    // and no object (a grip's or a creation's) stays drawn unresampled
    if (b == mbLeft && DragGrip && CreateState == ievkNONE) {
      DragGrip = 0;
      PressedOnSelected = false;
    }
    if (b == mbLeft && NoResampleWhileDragging) {
      NoResampleWhileDragging = false;
      Invalidate();
    }
    // the release's own step refused (memory to end the creation, to select): the last steps still
    // run, and the application's object hears the release
    stepRaised.Hold();
  }
  // the last steps run although one before them raised: the first exception travels on after them
  stepRaised.Run([&] { SettlePressUndo(); });
  // (finding the object under the mouse takes memory for some shapes: a refusal there is held too)
  stepRaised.Run([&] {
    double d;
    const int h = ObjectAtClient(p.x, p.y, d);
    if (h >= 0 && d == 0 && Records[size_t(h)]->Extended) Records[size_t(h)]->Extended->MouseUp(int(b), shift, x, y);
  });
  stepRaised.Run([&] { DrawMeasureHint(x, y); });
  stepRaised.Raise();
}

void TImageryVect::EndCreation(bool click, int x, int y, POINT mouse) {
  const TIEVKind kind = CreateState;
  RECT box;
  if (kind == ievkPOLYLINE && BuildHandle >= 0) {
    const TIEVObjectRecord& r = *Records[size_t(BuildHandle)];
    box = RECT{r.X1, r.Y1, r.X2, r.Y2};
  } else if (click) {
    const int w = Template.X2 - Template.X1, h = Template.Y2 - Template.Y1;
    int ix = ClientToImageX(x), iy = ClientToImageY(y);
    if (CenterNewObjects) ix -= w / 2, iy -= h / 2;
    box = RECT{ix, iy, ix + w, iy + h};
  } else {
    box = RECT{ClientToImageX(Down.x), ClientToImageY(Down.y), ClientToImageX(Current.x), ClientToImageY(Current.y)};
  }
  Template.X1 = box.left, Template.Y1 = box.top, Template.X2 = box.right, Template.Y2 = box.bottom;
  Template.Kind = kind;
  if (ObjectInteract & IEVI(iviDragLength)) {
    EraseMeasureHint();
    MeasureHintVisible = false;
    // The application hears the length of the drag to the mouse's release, as the hint measures it
    // (with Ctrl held the preview's end is snapped, while the hint measures the mouse), whether or not
    // the hint was shown on the way. The measure has ended before the application hears of it: a raise
    // there leaves no drawing open.
    CreateState = ievkNONE;
    // (a point left of or above the window is measured at its edge, as the hint takes it)
    const double length = DragLength(Down.x, Down.y, std::max<int>(mouse.x, 0), std::max<int>(mouse.y, 0));
    LastMeasure = length;
    if (OnDragLenEnd) OnDragLenEnd(this, length);
    return;
  }
  const bool listed = kind == ievkPOLYLINE && BuildHandle >= 0;
  int h = BuildHandle;
  try {
    // the room the new object takes in the selection, had before anything is made
    SelectionList.reserve(SelectionList.size() + 1);
    DoBeforeVectorialChanged();
    if (!listed) {
      if (kind == ievkPOLYLINE) Template.PolyPoints.clear();
      h = AddObject(Template);
    }
  } catch (...) {
    // Refused before anything was made (adding the object refused leaves none): the drawing ends
    // with no object, as a click that creates nothing ends (a polyline already listed stays, and
    // the next press goes on with it). Left creating, the next press would take no undo state of
    // its own. A notice told before the refusal stands for the next real change: it is told once
    // between two changes.
    if (!listed) CreateState = ievkNONE;
    throw;
  }
  BuildHandle = -1;
  CreateState = ievkNONE;
  // The object is listed: the press's snapshot is its undo entry, and the steps that select it and
  // report it all run although a handler told on the way raises; the first exception travels on once
  // the new object is whole and selected.
  Modified = true;
  TIEHeldRaise told;
  told.Run([&] { UnselectObjectsAndRepaint(); });
  told.Run([&] { DoNewObject(h); });
  SelectTelling(IEV_LAST, told);
  if (EditNewText && (kind == ievkTEXT || kind == ievkMEMO)) {
    EditIndex = h;
    told.Run([&] { StartTextEdit(); });  // the change is reported when the editing ends
    if (EditIndex < 0) told.Run([&] { DoVectorialChanged(); });
  } else {
    told.Run([&] { DoVectorialChanged(); });
  }
  told.Raise();
}

void TImageryVect::EndPolylineVertexEdit(int shift, int x, int y) {
  if (!(ObjectInteract & IEVI(iviEditPolylinePoints)) || SelectionList.size() != 1) return;
  TIEVObjectRecord& r = *Records[size_t(SelectionList[0])];
  if (r.Kind != ievkPOLYLINE) return;
  if (VertexIndex >= 0 && (shift & ssCtrl) && r.PolyCount() > 2 && VertexIndex < r.PolyCount()) {
    r.PolyPoints.erase(r.PolyPoints.begin() + VertexIndex);
    RefitPolyline(r);
    Modified = true;
  } else if (SegmentIndex >= 0 && SegmentIndex < r.PolyCount()) {
    double sx, sy;
    GetPolylineScale(r, sx, sy);
    const double ix = ClientToImageX(x), iy = ClientToImageY(y);
    POINT v{sx != 0 ? LONG(std::lround((ix + r.PolyBounds.left * sx - r.X1) / sx)) : 0,
            sy != 0 ? LONG(std::lround((iy + r.PolyBounds.top * sy - r.Y1) / sy)) : 0};
    if (sx == 0 || sy == 0) {
      // A polyline squashed flat along an axis has no way back from the image to its own
      // coordinates there: the new vertex takes that coordinate from its segment, at the point's
      // place along it, so that it lies on the polyline's own line.
      const std::vector<POINT> mapped = MappedVertices(r);
      const size_t a = size_t(SegmentIndex), b = (a + 1) % mapped.size();
      const double ex = mapped[b].x - mapped[a].x, ey = mapped[b].y - mapped[a].y, len2 = ex * ex + ey * ey;
      const double t = len2 > 0 ? std::clamp(((ix - mapped[a].x) * ex + (iy - mapped[a].y) * ey) / len2, 0.0, 1.0) : 0.5;
      const POINT& pa = r.PolyPoints[a];
      const POINT& pb = r.PolyPoints[b];
      if (sx == 0) v.x = LONG(std::lround(pa.x + t * (pb.x - pa.x)));
      if (sy == 0) v.y = LONG(std::lround(pa.y + t * (pb.y - pa.y)));
    }
    r.PolyPoints.insert(r.PolyPoints.begin() + SegmentIndex + 1, v);
    RefitPolyline(r);
    Modified = true;
    SegmentIndex = -1;
  }
  VertexIndex = -1;
  Repaint();
}

// ---- keys and window messages ----

void TImageryVect::VectKeyDown(WORD key, int shift) {
  (void)shift;
  if (key == VK_ESCAPE) {
    if (EditIndex >= 0) {
      EndTextEdit();
      EditIndex = -1;
      Repaint();
    }
  } else if (key == VK_F2 && !SelectionList.empty()) {
    const int h = SelectionList[0];
    const TIEVKind k = Records[size_t(h)]->Kind;
    if (k == ievkTEXT || k == ievkMEMO) {
      if (EditIndex >= 0) EndTextEdit();
      EditIndex = h;
      StartTextEdit();
      Repaint();
    }
  }
}

void TImageryVect::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_KEYDOWN: {
      VectKeyDown(WORD(m.WParam), KeyDataToShiftState(m.LParam));
      inherited::WndProc(m);
      if (SelectionList.size() == 1) {
        TIEVObjectRecord& r = *Records[size_t(SelectionList[0])];
        if (r.Kind == ievkEXTENDED && r.Extended) r.Extended->KeyPress(WORD(m.WParam), KeyDataToShiftState(m.LParam));
      }
      return;
    }
    case WM_GETDLGCODE:
      // The owner is still told of Tab, Enter, Esc and the arrows (the view's own handling asks it);
      // the editor keeps every key whatever the answer, its objects and text boxes take them.
      inherited::WndProc(m);
      m.Result = DLGC_WANTARROWS | DLGC_WANTALLKEYS;
      return;
    case WM_SIZE:
      inherited::WndProc(m);
      CancelInteract();
      Repaint();
      return;
    case WM_SETFOCUS:
      inherited::WndProc(m);
      if (EditIndex >= 0 && EditIndex < int(Records.size()) && Records[size_t(EditIndex)]) {
        TWinControl* editor = Records[size_t(EditIndex)]->Kind == ievkMEMO ? static_cast<TWinControl*>(TextControl)
                                                                            : static_cast<TWinControl*>(TextEdit);
        if (editor->GetVisible() && editor->CanFocus()) editor->SetFocus();
      }
      return;
  }
  inherited::WndProc(m);
}
