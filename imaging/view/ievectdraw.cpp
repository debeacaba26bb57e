// Drawing the vector objects: straight onto a target through the canvas, or through a cached 24-bit
// intermediate with an 8-bit alpha channel where an object needs alpha work (shadow, highlight, blend
// operation, translucent text, software antialias); the kind drawing rules, line ends and grips.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "iebitmap.h"
#include "iebitmaprender.h"
#include "iegdiplus.h"
#include "ieplatformbitmap.h"
#include "ieresample.h"
#include "ieshadow.h"
#include "ietextutils.h"
#include "ievect.h"
#include "ievectglobals.h"
#include "uibitmap.h"
#include "uipicture.h"

using namespace ui;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr RECT kEmptyDrawn{2000000000, 2000000000, -2000000000, -2000000000};
constexpr int64_t kMaxMemoSide = int64_t(1) << 21;  // image pixels of a memo's box drawn
constexpr int64_t kMaxBoxFontHeight = 4096;         // image pixels of a text that takes its box's height
constexpr double kMaxCurveReach = 1 << 28;          // destination pixels of a character on a text curve
constexpr size_t kMaxCurveGlyphs = 1 << 14;         // characters of a text curve drawn in one drawing

void Grow(RECT& r, int x, int y) {
  r.left = std::min<LONG>(r.left, x);
  r.top = std::min<LONG>(r.top, y);
  r.right = std::max<LONG>(r.right, x);
  r.bottom = std::max<LONG>(r.bottom, y);
}

void Grow(RECT& r, const RECT& b) {
  Grow(r, b.left, b.top);
  Grow(r, b.right, b.bottom);
}

RECT Ordered(int x1, int y1, int x2, int y2) {
  return RECT{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

// Intersection of two inclusive rectangles; right < left when they do not meet.
RECT Intersect(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

bool IsEmptyRect(const RECT& r) { return r.right < r.left || r.bottom < r.top; }

// The part of a convex polygon inside a rectangle (each side of the rectangle cuts in turn).
std::vector<POINT> ClipPolygon(const POINT* points, int count, const RECT& box) {
  std::vector<std::pair<double, double>> poly;
  for (int i = 0; i < count; ++i) poly.emplace_back(points[i].x, points[i].y);
  // side k keeps what has coordinate (k & 1 ? y : x) on the inner side of its edge
  for (int k = 0; k < 4 && !poly.empty(); ++k) {
    const bool vertical = k & 1, low = k < 2;
    const double edge = k == 0 ? box.left : k == 1 ? box.top : k == 2 ? box.right : box.bottom;
    auto coord = [&](const std::pair<double, double>& q) { return vertical ? q.second : q.first; };
    auto inside = [&](const std::pair<double, double>& q) { return low ? coord(q) >= edge : coord(q) <= edge; };
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < poly.size(); ++i) {
      const auto& a = poly[i];
      const auto& b = poly[(i + 1) % poly.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) {
        const double t = (edge - coord(a)) / (coord(b) - coord(a));
        out.emplace_back(a.first + (b.first - a.first) * t, a.second + (b.second - a.second) * t);
      }
    }
    poly.swap(out);
  }
  std::vector<POINT> cut;
  for (const auto& q : poly) cut.push_back(POINT{LONG(std::lround(q.first)), LONG(std::lround(q.second))});
  return cut;
}

ui::TColor Grey(int v) {
  v = std::clamp(v, 0, 255);
  return ui::TColor(v | (v << 8) | (v << 16));
}

// Fonts realised for drawing, kept for the next objects: the objects of a view share a few fonts, and
// creating one costs more than drawing a short text with it. The most recently used come first; the
// least recently used goes when the cache is full (never while selected: every use selects it only for
// the drawing of one object).
class TFontCache {
 public:
  TFontCache() = default;
  ~TFontCache() {
    for (const Entry& e : Entries) DeleteObject(e.Font);
  }
  TFontCache(const TFontCache&) = delete;
  TFontCache& operator=(const TFontCache&) = delete;

  HFONT Get(const LOGFONTA& lf) {
    for (size_t i = 0; i < Entries.size(); ++i)
      if (std::memcmp(&Entries[i].Key, &lf, sizeof lf) == 0) {
        std::rotate(Entries.begin(), Entries.begin() + ptrdiff_t(i), Entries.begin() + ptrdiff_t(i) + 1);
        return Entries[0].Font;
      }
    HFONT font = CreateFontIndirectA(&lf);
    if (!font) return nullptr;
    if (Entries.size() == kCapacity) {
      DeleteObject(Entries.back().Font);
      Entries.pop_back();
    }
    Entries.insert(Entries.begin(), Entry{lf, font});
    return font;
  }

 private:
  static constexpr size_t kCapacity = 16;
  struct Entry {
    LOGFONTA Key;
    HFONT Font;
  };
  std::vector<Entry> Entries;
};

thread_local TFontCache g_fonts;

// A font of the record's description with the height and quality given; nullptr without a record.
// The cache owns it.
HFONT RealiseFont(const LOGFONTA* font, int height, uint8_t quality, int escapement) {
  if (!font) return nullptr;
  LOGFONTA lf = *font;
  // what follows the name's end is not part of the description
  const size_t n = strnlen(lf.lfFaceName, LF_FACESIZE);
  std::memset(lf.lfFaceName + n, 0, LF_FACESIZE - n);
  lf.lfHeight = height;
  lf.lfWidth = IEVHoldFontHeight(lf.lfWidth);
  static const BYTE kQuality[3] = {4, 5, 6};
  lf.lfQuality = kQuality[std::min<int>(quality, 2)];
  lf.lfEscapement = escapement;
  lf.lfOrientation = escapement;
  return g_fonts.Get(lf);
}

// Selects a font into a device context for a scope; the previous font comes back.
class TFontScope {
 public:
  TFontScope(HDC dc, HFONT font) : DC(dc), Font(font) {
    if (Font) Old = SelectObject(DC, Font);
  }
  ~TFontScope() {
    if (Font) SelectObject(DC, Old);
  }
  TFontScope(const TFontScope&) = delete;
  TFontScope& operator=(const TFontScope&) = delete;

 private:
  HDC DC;
  HFONT Font;
  HGDIOBJ Old = nullptr;
};

}  // namespace

struct TImageryVect::TDrawContext {
  TIEVObjectRecord* R;
  int Hobj;
  TIEBitmap* Target;        // the bitmap drawn into (24-bit, or the 8-bit alpha channel)
  TIEBitmap* Intermediate;  // given: bitmap objects write their own alpha into it
  TIECanvas* Canvas;
  ui::TCanvas* PlainCanvas;
  bool AlphaPass, ViewCoords;
  int F;
  double ZX, ZY;
  int X1, Y1, X2, Y2;
  int Width;
  // Any coordinate a record holds is taken as the nearest one drawing carries.
  int ConvX(TImageryVect* v, int x) const {
    x = IEVHoldCoordinate(x);
    return ViewCoords ? v->ImageToClientX(x) * F : x * F;
  }
  int ConvY(TImageryVect* v, int y) const {
    y = IEVHoldCoordinate(y);
    return ViewCoords ? v->ImageToClientY(y) * F : y * F;
  }
  // The edge just past the pixel at a coordinate: one beyond the held coordinate, not held again, so
  // that the last pixel keeps its width when zoomed.
  int ConvPastX(TImageryVect* v, int x) const {
    const int past = IEVHoldCoordinate(x) + 1;
    return ViewCoords ? v->ImageToClientX(past) * F : past * F;
  }
  int ConvPastY(TImageryVect* v, int y) const {
    const int past = IEVHoldCoordinate(y) + 1;
    return ViewCoords ? v->ImageToClientY(past) * F : past * F;
  }
  void SetFill() const {
    Canvas->GetBrush()->SetColor(R->BrushColor);
    Canvas->GetBrush()->SetStyle(IEVBrushStyle(R->BrushStyle));
  }
};

RECT TImageryVect::VisibleImageArea() {
  const int left = std::max(0, ImageToClientX(0)), top = std::max(0, ImageToClientY(0));
  const int right = std::min(GetViewportWidth(), ImageToClientX(GetImageWidth()));
  const int bottom = std::min(GetViewportHeight(), ImageToClientY(GetImageHeight()));
  return RECT{left, top, right - 1, bottom - 1};
}

TIEBitmap* TImageryVect::IntermediateOfSize(int width, int height) {
  if (!Intermediate || Intermediate->GetImageWidth() != width || Intermediate->GetImageHeight() != height) {
    Intermediate.reset();
    AlphaScratch.reset();
    auto b = std::make_unique<TIEBitmap>();
    b->SetLocation(ieTBitmap);
    if (!b->Allocate(width, height, ie24RGB)) return nullptr;
    TIEBitmap* alpha = b->GetAlphaChannel();
    if (!alpha) return nullptr;
    alpha->SetLocation(ieTBitmap);
    if (alpha->GetImageWidth() != width || alpha->GetImageHeight() != height || !alpha->GetTBitmap()) return nullptr;
    RGBQUAD grey[256];
    for (int i = 0; i < 256; ++i) grey[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    alpha->GetTBitmap()->SetColorTable(grey, 256);
    auto scratch = std::make_unique<TIEBitmap>();
    scratch->SetLocation(ieTBitmap);
    if (!scratch->Allocate(width, height, ie24RGB)) return nullptr;
    Intermediate = std::move(b);
    AlphaScratch = std::move(scratch);
  }
  return Intermediate.get();
}

bool TImageryVect::DrawObjectsToBitmap(TIEBitmap* bitmap, bool antialias, int hobj) {
  if (!bitmap || bitmap->IsEmpty()) return true;
  const bool savedSoft = SoftAntialias, savedFast = FastDrawing;
  struct Restore {
    TImageryVect* V;
    bool Soft, Fast;
    ~Restore() {
      V->SoftAntialias = Soft;
      V->FastDrawing = Fast;
    }
  } restore{this, savedSoft, savedFast};
  if (antialias) SoftAntialias = true;
  FastDrawing = false;
  const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  // The alpha work is had before anything is drawn: an object drawn plainly for want of it would lose
  // its shadow and translucency in the picture.
  if (!SuspendDrawing) {
    const bool pathA = DrawsPlainPath();
    const int F = pathA ? 1 : antialias ? 2 : 1;
    for (int k : HandlesToDraw(hobj))
      if (DrawnThroughIntermediate(*Records[size_t(k)], pathA)) {
        if (!IntermediateOfSize(w * F, h * F)) return false;
        break;
      }
  }
  if (bitmap->GetPixelFormat() == ie24RGB && bitmap->GetLocation() == ieTBitmap) {
    // Drawn in place with the rows kept aside: an object that fails part-way (a handler that raises,
    // memory refused) leaves the picture as it was, without the objects drawn before it. The handlers
    // of the drawing events see the caller's bitmap itself.
    const size_t row = size_t(w) * 3;
    const uint64_t bytes = uint64_t(row) * uint64_t(h);
    if (bytes > SIZE_MAX) return false;
    std::vector<uint8_t> kept;
    try {
      kept.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
      return false;
    }
    GdiFlush();
    for (int y = 0; y < h; ++y) std::memcpy(kept.data() + row * size_t(y), bitmap->GetRowAddress(y), row);
    try {
      DrawObjectsTo(bitmap, true, hobj, antialias);
    } catch (...) {
      GdiFlush();
      for (int y = 0; y < h; ++y) std::memcpy(bitmap->GetRowAddress(y), kept.data() + row * size_t(y), row);
      throw;
    }
    return true;
  }
  const TIEPixelFormat former = bitmap->GetPixelFormat();
  auto whole = [&](TIEBitmap& b, TIEPixelFormat f) {
    return b.GetImageWidth() == w && b.GetImageHeight() == h && b.GetPixelFormat() == f;
  };
  TIEBitmap tmp;
  tmp.CopyImageFrom(bitmap);
  tmp.ConvertPixelFormat(ie24RGB);
  tmp.SetLocation(ieTBitmap);
  // a working copy not had whole would burn the objects into nothing, or into another picture
  if (!whole(tmp, ie24RGB) || tmp.GetLocation() != ieTBitmap) return false;
  DrawObjectsTo(&tmp, true, hobj, antialias);
  tmp.SetLocation(ieTempFile);
  tmp.ConvertPixelFormat(former);
  if (!whole(tmp, former)) return false;
  tmp.CopyRectTo(bitmap, 0, 0, 0, 0, w, h);
  return true;
}

bool TImageryVect::RenderObjectsIntoImage(bool antialias) {
  if (!DrawObjectsToBitmap(GetIEBitmap(), antialias, IEV_ALL)) return false;
  UpdateView();
  ImageChange();
  return true;
}

std::vector<int> TImageryVect::HandlesToDraw(int hobj) {
  if (hobj == IEV_ALL) return ObjectList;
  return std::vector<int>{Resolve(hobj, false)};
}

bool TImageryVect::DrawsPlainPath() const { return !SoftAntialias || ObjectList.empty() || IEGdiPlusAvailable(); }

bool TImageryVect::DrawnThroughIntermediate(const TIEVObjectRecord& r, bool pathA) const {
  if (!pathA) return true;
  const bool plain = !r.Shadow.Enabled && !r.Highlight && r.BlendOperation == 0 &&
                     (r.Transparency == 255 || (r.Kind != ievkTEXT && r.Kind != ievkMEMO));
  return !(plain || (FastDrawing && AllowFastDrawing));
}

void TImageryVect::DrawObjectsTo(TIEBitmap* target, bool toImage, int hobj, bool antialias) {
  DrawnCount = 0;  // the objects this drawing drew
  if (SuspendDrawing || !target || target->IsEmpty()) return;
  const std::vector<int> handles = HandlesToDraw(hobj);
  const bool drawsItsOwnPicture = std::any_of(handles.begin(), handles.end(), [&](int h) {
    const TIEVObjectRecord& r = *Records[size_t(h)];
    return r.BitmapIndex >= 0 && SharedBitmap(r.BitmapIndex) == target;
  });
  if (drawsItsOwnPicture) {
    // Into the picture of a bitmap object drawn: the objects go into a copy, so that the object reads
    // its picture as it was (not what the objects before it drew), and the copy's pixels come back.
    const int w = target->GetImageWidth(), h = target->GetImageHeight();
    TIEBitmap work;
    work.CopyImageFrom(target);
    work.SetLocation(ieTBitmap);
    if (work.GetImageWidth() != w || work.GetImageHeight() != h || work.GetPixelFormat() != ie24RGB ||
        work.GetLocation() != ieTBitmap)
      throw std::bad_alloc();
    DrawObjectsTo(&work, toImage, hobj, antialias);
    work.CopyRectTo(target, 0, 0, 0, 0, w, h);
    return;
  }
  const bool pathA = DrawsPlainPath();
  for (int h : handles) {
    TIEVObjectRecord& r = *Records[size_t(h)];
    auto draw = [&] {
      if (!DrawnThroughIntermediate(r, pathA)) DrawObject(r, h, false, 1, nullptr, !toImage, !toImage, target);
      else DrawThroughIntermediate(r, h, target, toImage, pathA ? 1 : antialias ? 2 : 1);
    };
    if (toImage || MergingLayers) {
      draw();  // what fails reaches the caller
      continue;
    }
    // On the screen an object that fails to draw (an extended object's own Draw may raise) is left
    // out; the objects after it are still drawn.
    try {
      draw();
    } catch (...) {
    }
  }
}

void TImageryVect::DrawThroughIntermediate(TIEVObjectRecord& r, int hobj, TIEBitmap* target, bool toImage, int F) {
  if (!toImage && !ReachesView(r, F)) {
    // nothing of it is visible: the call only records that nothing was drawn
    DrawObject(r, hobj, false, F, nullptr, true, true, target);
    return;
  }
  const int W = target->GetImageWidth() * F, H = target->GetImageHeight() * F;
  TIEBitmap* I = IntermediateOfSize(W, H);
  if (!I) {
    if (MergingLayers) throw std::bad_alloc();  // a merge holds the object as the view shows it
    // Without the memory for alpha work the object is still drawn, plainly.
    DrawObject(r, hobj, false, 1, nullptr, !toImage, !toImage, target);
    return;
  }
  TIEBitmap* alpha = I->GetAlphaChannel();
  const RECT whole{0, 0, W - 1, H - 1};

  // Only the part of the intermediate that the object can reach is prepared and merged: the box grown
  // by the pen and the line ends (a text on no curve is clipped to its box); kinds whose text or marks
  // may leave the box, and shadows, use all.
  auto conv = [&](int32_t stored, int past, bool horizontal) {
    const int x = IEVHoldCoordinate(stored) + past;
    if (!toImage) return (horizontal ? ImageToClientX(x) : ImageToClientY(x)) * F;
    return x * F;
  };
  RECT box = Ordered(conv(r.X1, 0, true), conv(r.Y1, 0, false), conv(r.X2, 1, true), conv(r.Y2, 1, false));
  RECT prep = whole;
  const bool boxed = r.Kind == ievkLINE || r.Kind == ievkBOX || r.Kind == ievkELLIPSE || r.Kind == ievkARC ||
                     r.Kind == ievkBITMAP || r.Kind == ievkPOLYLINE || (r.Kind == ievkTEXT && r.CurveCount() == 0);
  if (boxed && !r.Shadow.Enabled) {
    const double z = toImage ? F : std::max(GetZoomX(), GetZoomY()) / 100.0 * F;
    // a pen that does not zoom keeps its width in the intermediate's pixels
    const double pen = ZoomObjectsWidth ? z * std::max(r.DrawnPenWidth(), 1) : std::max(r.DrawnPenWidth(), 1);
    const int reach =
        int(std::ceil(pen + z * std::max(IEVHoldCoordinate(r.ShapeWidth), IEVHoldCoordinate(r.ShapeHeight)))) + 4;
    prep = Intersect(RECT{box.left - reach, box.top - reach, box.right + reach, box.bottom + reach}, whole);
  }
  if (IsEmptyRect(prep)) return;
  if (F > 1) {
    // whole blocks of F x F: the merge reads every pixel of the blocks it takes
    prep.left -= prep.left % F, prep.top -= prep.top % F;
    prep.right += F - 1 - prep.right % F, prep.bottom += F - 1 - prep.bottom % F;
  }

  // Fill with the pen colour: the colour that antialiased edges blend towards.
  const TIERGB fill{uint8_t(r.PenColor >> 16), uint8_t(r.PenColor >> 8), uint8_t(r.PenColor)};
  for (int y = prep.top; y <= prep.bottom; ++y) {
    TIERGB* row = reinterpret_cast<TIERGB*>(I->GetRowAddress(y));
    std::fill(row + prep.left, row + prep.right + 1, fill);
  }
  if (r.Highlight) {
    // The pixels under the box, as far as the box lies inside the target.
    const RECT under = Intersect(RECT{box.left, box.top, box.right - 1, box.bottom - 1}, prep);
    if (!IsEmptyRect(under)) {
      for (int y = under.top; y <= under.bottom; ++y) {
        TIERGB* row = reinterpret_cast<TIERGB*>(I->GetRowAddress(y));
        TIERGB* src = reinterpret_cast<TIERGB*>(target->GetRowAddress(y / F));
        for (int x = under.left; x <= under.right; ++x) row[x] = src[x / F];
      }
    }
  }
  if (!DrawObject(r, hobj, false, F, nullptr, !toImage, !toImage, I)) return;

  for (int y = prep.top; y <= prep.bottom; ++y) std::fill_n(alpha->GetRowAddress(y) + prep.left, prep.right - prep.left + 1, 0);
  alpha->IsAll255 = false;
  if (r.Kind == ievkBITMAP && SharedBitmap(r.BitmapIndex)) {
    DrawObject(r, hobj, false, F, I, !toImage, !toImage, I);
  } else {
    // Drawn in grey on black into a 24-bit scratch, where the canvas antialiases as it did the
    // object's colours, then taken into the alpha channel.
    TIEBitmap* S = AlphaScratch.get();
    for (int y = prep.top; y <= prep.bottom; ++y)
      std::memset(S->GetRowAddress(y) + size_t(prep.left) * 3, 0, size_t(prep.right - prep.left + 1) * 3);
    const ui::TColor saved[4] = {r.PenColor, r.BrushColor, r.LabelBrushColor, r.MemoBorderColor};
    r.PenColor = r.BrushColor = r.LabelBrushColor = r.MemoBorderColor = Grey(IEVHoldTransparency(r.Transparency));
    try {
      DrawObject(r, hobj, true, F, nullptr, !toImage, !toImage, S);
    } catch (...) {
      r.PenColor = saved[0], r.BrushColor = saved[1], r.LabelBrushColor = saved[2], r.MemoBorderColor = saved[3];
      throw;
    }
    r.PenColor = saved[0], r.BrushColor = saved[1], r.LabelBrushColor = saved[2], r.MemoBorderColor = saved[3];
    GdiFlush();
    for (int y = prep.top; y <= prep.bottom; ++y) {
      const TIERGB* src = reinterpret_cast<const TIERGB*>(S->GetRowAddress(y));
      uint8_t* dst = alpha->GetRowAddress(y);
      for (int x = prep.left; x <= prep.right; ++x) dst[x] = src[x].g;
    }
  }

  RECT m = Ordered(r.DrawnBox.left - r.DrawnMargin, r.DrawnBox.top - r.DrawnMargin, r.DrawnBox.right + r.DrawnMargin,
                   r.DrawnBox.bottom + r.DrawnMargin);
  m = Intersect(m, prep);
  if (F > 1) m = RECT{m.left + 2, m.top + 2, m.right - 2, m.bottom - 2};
  if (IsEmptyRect(m)) return;
  if (r.Shadow.Enabled) {
    const TIEVSoftShadow& s = r.Shadow;
    const uint32_t colour = (uint32_t(s.Color.r) << 16) | (uint32_t(s.Color.g) << 8) | s.Color.b;
    // an offset that leaves the 32-bit range once scaled is refused, as the shadow refuses a border
    // wider than that range
    const int64_t dx = int64_t(s.OffsetX) * F, dy = int64_t(s.OffsetY) * F;
    auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    bool shadowed = fits(dx) && fits(dy);
    const TIERect object{int(m.left), int(m.top), int(m.right), int(m.bottom)};
    const int border = shadowed ? IEAddSoftShadow(I, int(dx), int(dy), object, colour, IEVHoldShadowIntensity(s.Intensity),
                                                 IEVHoldFinite(s.Radius) * F, &shadowed) : 0;
    if (!shadowed && (toImage || MergingLayers)) throw std::bad_alloc();  // burnt in without its shadow is another picture
    // the shadow spreads on every side; pixels it left transparent merge as nothing. The grown box is
    // summed in 64 bits and held to the intermediate before it is narrowed.
    auto grown = [](LONG v, int64_t by, LONG low, LONG high) { return LONG(std::clamp<int64_t>(v + by, low, high)); };
    m = RECT{grown(m.left, -int64_t(border), whole.left, whole.right),
             grown(m.top, -int64_t(border), whole.top, whole.bottom),
             grown(m.right, border, whole.left, whole.right), grown(m.bottom, border, whole.top, whole.bottom)};
  }
  const TIEBlendOperation op = TIEBlendOperation(r.BlendOperation);
  if (F == 1) {
    const bool drawn = IERenderZoomedInto(I, target, nullptr, nullptr, m.left, m.top, m.right - m.left + 1,
                                          m.bottom - m.top + 1, m.left, m.top, m.right - m.left + 1,
                                          m.bottom - m.top + 1, true, false, 255, op);
    if (!drawn && (toImage || MergingLayers)) throw std::bad_alloc();  // its rows or tables were refused
    return;
  }
  // The box of the F-times intermediate, widened to whole blocks of F x F pixels, merges into the
  // target's pixels it covers, resampled with a triangle filter and with the object's blend operation.
  const int tx1 = std::max(0, int(m.left) / F), ty1 = std::max(0, int(m.top) / F);
  const int tx2 = std::min(target->GetImageWidth() - 1, int(m.right) / F);
  const int ty2 = std::min(target->GetImageHeight() - 1, int(m.bottom) / F);
  if (tx2 < tx1 || ty2 < ty1) return;
  const int tw = tx2 - tx1 + 1, th = ty2 - ty1 + 1;
  IERenderZoomedInto(I, target, nullptr, nullptr, tx1, ty1, tw, th, tx1 * F, ty1 * F, tw * F, th * F, true, false, 255, op,
                     rfTriangle);
}

bool TImageryVect::DrawObject(TIEVObjectRecord& r, int hobj, bool alphaPass, int F, TIEBitmap* intermediate,
                              bool viewCoords, bool clip, TIEBitmap* target) {
  if (SuspendDrawing) return false;
  TDrawContext c{};
  c.R = &r, c.Hobj = hobj, c.Target = target, c.Intermediate = intermediate, c.AlphaPass = alphaPass;
  c.ViewCoords = viewCoords, c.F = F;
  PlaceObject(c);
  r.DrawnBox = kEmptyDrawn;
  r.DrawnMargin = c.Width;
  if (!(r.Flags & ievfVisible)) return false;
  if (clip && !InView(c)) return false;
  ui::TCanvas* plain = target->GetCanvas();
  if (!plain) return false;
  const bool useGdiPlus = target->GetPixelFormat() == ie24RGB;  // GDI+ does not draw on 8-bit surfaces
  TIECanvas canvas(plain, ObjAntialias && !(FastDrawing && AllowFastDrawing), useGdiPlus);
  c.Canvas = &canvas, c.PlainCanvas = plain;
  TIEPen* pen = canvas.GetPen();
  pen->SetStyle(IEVPenStyle(r.PenStyle));
  pen->SetWidth(float(c.Width));
  pen->SetColor(r.PenColor);
  // The alpha pass draws the transparency itself, as the grey of its colours.
  const int transparency = alphaPass ? 255 : IEVHoldTransparency(r.Transparency);
  pen->SetTransparency(transparency);
  canvas.GetBrush()->SetTransparency(transparency);
  plain->Pen()->SetWidth(c.Width);

  const RECT destRect{c.X1, c.Y1, c.X2, c.Y2};
  bool handled = false;
  if (OnBeforeDrawObject) {
    OnBeforeDrawObject(this, hobj, target, destRect, alphaPass, handled);
    Grow(r.DrawnBox, Ordered(c.X1, c.Y1, c.X2, c.Y2));
  }
  if (!handled) {
    DrawKind(c);
    // the second drawings of the alpha work are not further objects
    if (!alphaPass && !intermediate) ++DrawnCount;
  }
  if (OnAfterDrawObject) {
    bool after = handled;
    OnAfterDrawObject(this, hobj, target, destRect, alphaPass, after);
    Grow(r.DrawnBox, Ordered(c.X1, c.Y1, c.X2, c.Y2));
  }
  GdiFlush();
  return true;
}

void TImageryVect::PlaceObject(TDrawContext& c) {
  TIEVObjectRecord& r = *c.R;
  const int F = c.F;
  c.ZX = (c.ViewCoords ? GetZoomX() / 100.0 : 1.0) * F;
  c.ZY = (c.ViewCoords ? GetZoomY() / 100.0 : 1.0) * F;
  c.X1 = c.ConvX(this, r.X1), c.Y1 = c.ConvY(this, r.Y1), c.X2 = c.ConvX(this, r.X2), c.Y2 = c.ConvY(this, r.Y2);
  const int32_t penWidth = r.DrawnPenWidth();
  c.Width = ZoomObjectsWidth ? int(std::ceil(std::max(std::min(c.ZX, c.ZY) * penWidth, 1.0))) : penWidth;
  if (r.Kind == ievkBITMAP && c.ViewCoords) {
    if (c.ZX != F) c.X2 = c.ConvPastX(this, r.X2) - 1;
    if (c.ZY != F) c.Y2 = c.ConvPastY(this, r.Y2) - 1;
  }
}

bool TImageryVect::InView(const TDrawContext& c) {
  const int F = c.F;
  RECT vis = VisibleImageArea();
  vis = RECT{vis.left * F, vis.top * F, (vis.right + 1) * F - 1, (vis.bottom + 1) * F - 1};
  const RECT b = Ordered(c.X1, c.Y1, c.X2, c.Y2);
  const RECT reach{b.left - c.Width, b.top - c.Width, b.right + c.Width, b.bottom + c.Width};
  return !IsEmptyRect(Intersect(reach, vis));
}

bool TImageryVect::ReachesView(TIEVObjectRecord& r, int F) {
  TDrawContext c{};
  c.R = &r, c.ViewCoords = true, c.F = F;
  PlaceObject(c);
  return InView(c);
}

void TImageryVect::DrawLineEnd(TDrawContext& c, int shape, POINT tip, POINT other) {
  if (shape != 1 && shape != 2) return;
  const double w = std::trunc(IEVHoldCoordinate(c.R->ShapeWidth) * c.ZX);
  const double h = std::trunc(IEVHoldCoordinate(c.R->ShapeHeight) * c.ZY);
  double a;
  if (tip.x == other.x) a = other.y > tip.y ? kPi / 2 : -kPi / 2;
  else a = std::atan2(double(other.y - tip.y), double(other.x - tip.x));
  const double ux = std::cos(a), uy = std::sin(a), px = -uy, py = ux;
  POINT p[3];
  if (shape == 1) {
    p[0] = POINT{LONG(std::trunc(tip.x + px * w / 2)), LONG(std::trunc(tip.y + py * w / 2))};
    p[1] = POINT{LONG(std::trunc(tip.x - px * w / 2)), LONG(std::trunc(tip.y - py * w / 2))};
    p[2] = POINT{LONG(std::trunc(tip.x + ux * h)), LONG(std::trunc(tip.y + uy * h))};
  } else {
    const double bx = tip.x + ux * h, by = tip.y + uy * h;
    p[0] = tip;
    p[1] = POINT{LONG(std::trunc(bx + px * w / 2)), LONG(std::trunc(by + py * w / 2))};
    p[2] = POINT{LONG(std::trunc(bx - px * w / 2)), LONG(std::trunc(by - py * w / 2))};
  }
  c.SetFill();
  for (const POINT& q : p) Grow(c.R->DrawnBox, q.x, q.y);
  // A line end far larger than the target is cut to the target grown by the pen: the canvas's cost
  // follows the polygon's size.
  const int grow = 64 + c.Width;
  const RECT reachable{-grow, -grow, c.Target->GetImageWidth() + grow, c.Target->GetImageHeight() + grow};
  if (std::all_of(std::begin(p), std::end(p), [&](const POINT& q) { return PtInRect(&reachable, q) != FALSE; })) {
    c.Canvas->Polygon(p, 2);
    return;
  }
  const std::vector<POINT> cut = ClipPolygon(p, 3, reachable);
  if (cut.size() >= 3) c.Canvas->Polygon(cut.data(), int(cut.size()) - 1);
}

namespace {

// Resampled copies kept at most, and the bytes they may hold together (a single larger copy is
// made for its drawing and not kept).
constexpr size_t kMaxResampledCopies = 8;
constexpr uint64_t kMaxResampledBytes = uint64_t(64) << 20;

uint64_t MixIn(uint64_t sum, uint64_t v) {
  sum ^= v + 0x9E3779B97F4A7C15ull + (sum << 6) + (sum >> 2);
  return sum * 0x100000001B3ull;
}

uint64_t MixRows(uint64_t sum, TIEBitmap* b) {
  const size_t bytes = (size_t(b->GetImageWidth()) * size_t(b->GetBitCount()) + 7) / 8;
  for (int y = 0; y < b->GetImageHeight(); ++y) {
    const uint8_t* row = b->GetRowAddress(y);
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t v;
      std::memcpy(&v, row + i, 8);
      sum = MixIn(sum, v);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, row + i, bytes - i);
    sum = MixIn(sum, tail);
  }
  return sum;
}

// A sum of everything a resample reads of the bitmap: size, format, palette, pixels and alpha.
uint64_t PixelSum(TIEBitmap* b) {
  uint64_t sum = MixIn(0xCBF29CE484222325ull, uint64_t(b->GetImageWidth()) << 32 | uint32_t(b->GetImageHeight()));
  sum = MixIn(sum, uint64_t(b->GetPixelFormat()));
  for (int i = 0; i < b->GetPaletteCount(); ++i) {
    const TIERGB c = b->GetPaletteEntry(i);
    sum = MixIn(sum, uint64_t(c.r) << 16 | uint64_t(c.g) << 8 | c.b);
  }
  sum = MixRows(sum, b);
  if (b->AlphaPresent()) sum = MixRows(MixIn(sum, 1), b->GetAlphaChannel());
  return sum;
}

}  // namespace

TIEBitmap* TImageryVect::ResampledCopy(TIEBitmap* source, int width, int height, std::unique_ptr<TIEBitmap>& unkept) {
  // Summing the source costs its own size; resampling costs the drawn size, which grows with the
  // square of the zoom.
  const uint64_t sum = PixelSum(source);
  for (size_t i = 0; i < ResampledCopies.size(); ++i) {
    const TResampledCopy& e = ResampledCopies[i];
    if (e.Source != source || e.SourceSum != sum || e.Width != width || e.Height != height || e.Filter != BitmapResampleFilter)
      continue;
    std::rotate(ResampledCopies.begin() + std::ptrdiff_t(i), ResampledCopies.begin() + std::ptrdiff_t(i) + 1,
                ResampledCopies.end());
    return ResampledCopies.back().Copy.get();
  }
  auto copy = std::make_unique<TIEBitmap>();
  if (!copy->Allocate(width, height, ie24RGB) || !IEResample(source, copy.get(), BitmapResampleFilter, nullptr, TIEProgressEvent()))
    return nullptr;
  auto held = [](const TResampledCopy& e) { return uint64_t(e.Width) * uint64_t(e.Height) * 4; };  // rows and alpha
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
  if (bytes > kMaxResampledBytes) {
    unkept = std::move(copy);
    return unkept.get();
  }
  // the oldest go to make room
  uint64_t total = bytes;
  for (const TResampledCopy& e : ResampledCopies) total += held(e);
  size_t drop = 0;
  while (drop < ResampledCopies.size() && (total > kMaxResampledBytes || ResampledCopies.size() - drop >= kMaxResampledCopies))
    total -= held(ResampledCopies[drop++]);
  ResampledCopies.erase(ResampledCopies.begin(), ResampledCopies.begin() + std::ptrdiff_t(drop));
  ResampledCopies.push_back(TResampledCopy{source, sum, width, height, BitmapResampleFilter, std::move(copy)});
  return ResampledCopies.back().Copy.get();
}

void TImageryVect::DrawBitmapObject(TDrawContext& c) {
  TIEVObjectRecord& r = *c.R;
  const int transparency = IEVHoldTransparency(r.Transparency);
  TIEBitmap* bmp = SharedBitmap(r.BitmapIndex);
  const RECT b = Ordered(c.X1, c.Y1, c.X2, c.Y2);
  Grow(r.DrawnBox, b);
  if (!bmp || bmp->IsEmpty()) {
    // a placeholder: the diagonals and the frame
    c.Canvas->DrawLine(c.X1, c.Y1, c.X2, c.Y2);
    c.Canvas->DrawLine(c.X2, c.Y1, c.X1, c.Y2);
    c.PlainCanvas->Brush()->SetStyle(ui::bsClear);
    GdiFlush();
    c.PlainCanvas->Rectangle(b.left, b.top, b.right + 1, b.bottom + 1);
    return;
  }
  if (c.AlphaPass) return;
  GdiFlush();
  TIEBitmap* dest = c.Intermediate ? c.Intermediate : c.Target;
  const int w = b.right - b.left + 1, h = b.bottom - b.top + 1;
  if (r.BitmapBorder) {
    const int m = std::min({r.DrawnMargin, w, h});
    TIEBitmap* alpha = c.Intermediate ? c.Intermediate->GetAlphaChannel() : nullptr;
    const TIERGB pc{uint8_t(r.PenColor >> 16), uint8_t(r.PenColor >> 8), uint8_t(r.PenColor)};
    for (int y = std::max<int>(b.top, 0); y <= std::min<int>(b.bottom, dest->GetImageHeight() - 1); ++y) {
      TIERGB* row = reinterpret_cast<TIERGB*>(dest->GetRowAddress(y));
      uint8_t* arow = alpha ? alpha->GetRowAddress(y) : nullptr;
      for (int x = std::max<int>(b.left, 0); x <= std::min<int>(b.right, dest->GetImageWidth() - 1); ++x) {
        if (x - b.left < m || b.right - x < m || y - b.top < m || b.bottom - y < m) {
          row[x] = pc;
          if (arow) arow[x] = 255;
        }
      }
    }
  }
  // With a filter the bitmap is first resampled to the box's size (not while a drag changes objects);
  // without the memory for it the bitmap is drawn unfiltered.
  std::unique_ptr<TIEBitmap> unkept;
  if (BitmapResampleFilter != rfNone && !NoResampleWhileDragging && (w != bmp->GetImageWidth() || h != bmp->GetImageHeight()) &&
      w > 0 && h > 0) {
    // A box too large for its copy to be kept (a large object at a high zoom) has only the part that
    // lands on the destination resampled, the same pixels as that part of the whole box's copy: the
    // cost follows the destination, not the square of the zoom.
    if (uint64_t(w) * uint64_t(h) * 4 > kMaxResampledBytes) {
      const int x0 = std::max<int>(b.left, 0), y0 = std::max<int>(b.top, 0);
      const int x1 = int(std::min<int64_t>(b.right, dest->GetImageWidth() - 1));
      const int y1 = int(std::min<int64_t>(b.bottom, dest->GetImageHeight() - 1));
      if (x1 < x0 || y1 < y0) return;  // nothing of the box lands on the destination
      const int pw = x1 - x0 + 1, ph = y1 - y0 + 1;
      auto part = std::make_unique<TIEBitmap>();
      if (part->Allocate(pw, ph, ie24RGB) && IEResampleWindow(bmp, part.get(), w, h, x0 - b.left, y0 - b.top, BitmapResampleFilter)) {
        if (c.Intermediate) IEResampleRectInto(part.get(), c.Intermediate, x0, y0, pw, ph, 0, 0, pw, ph, transparency);
        else IERenderZoomedInto(part.get(), c.Target, nullptr, nullptr, x0, y0, pw, ph, 0, 0, pw, ph, true, false, transparency, ieboNormal);
        return;
      }
    }
    if (TIEBitmap* filtered = ResampledCopy(bmp, w, h, unkept)) bmp = filtered;
  }
  const int sw = bmp->GetImageWidth(), sh = bmp->GetImageHeight();
  if (c.Intermediate) IEResampleRectInto(bmp, c.Intermediate, b.left, b.top, w, h, 0, 0, sw, sh, transparency);
  else IERenderZoomedInto(bmp, c.Target, nullptr, nullptr, b.left, b.top, w, h, 0, 0, sw, sh, true, false, transparency, ieboNormal);
}

void TImageryVect::DrawLineLabel(TDrawContext& c) {
  TIEVObjectRecord& r = *c.R;
  if (r.Text.empty() || !r.Font) {
    r.LabelBox = RECT{0, 0, 0, 0};  // no label shown: none to hit where the old text was
    return;
  }
  HDC dc = c.Canvas->GetHandle();
  const int esc = IEVHoldEscapement(r.Font->lfEscapement);
  TFontScope font(dc, RealiseFont(r.Font.get(), int(IEVHoldFontHeight(r.Font->lfHeight) * c.ZY), r.TextQuality, esc));
  SIZE sz{0, 0};
  GetTextExtentPoint32A(dc, r.Text.data(), int(r.Text.size()), &sz);
  const int w = sz.cx, h = sz.cy;
  const double a = esc / 10.0 * kPi / 180.0;
  const POINT anchor = r.LabelAtEnd == 1 ? POINT{c.X2, c.Y2} : POINT{c.X1, c.Y1};
  const POINT other = r.LabelAtEnd == 1 ? POINT{c.X1, c.Y1} : POINT{c.X2, c.Y2};
  const int bx = anchor.x < other.x ? anchor.x - w : anchor.x;
  const int by = anchor.y < other.y ? anchor.y - h : anchor.y;
  int ox;
  switch (r.TextAlign) {
    case 0: ox = std::abs(int(std::trunc(std::sin(a) * h))); break;
    case 1: ox = int(std::trunc(w - std::cos(a) * w)); break;
    default: ox = int((w - std::cos(a) * w - std::sin(a) * h) / 2);
  }
  const int oy = int((h - std::cos(a) * h + std::sin(a) * w) / 2);
  c.Canvas->GetBrush()->SetColor(r.LabelBrushColor);
  c.Canvas->GetBrush()->SetStyle(IEVBrushStyle(r.LabelBrushStyle));
  c.Canvas->GetPen()->SetColor(r.PenColor);
  if (r.LabelBorder == 0) c.Canvas->GetPen()->SetStyle(ui::psClear);
  if (r.LabelBorder == 2) c.Canvas->RoundRect(bx, by, bx + w, by + h, 10, 10);
  else if (r.LabelBorder == 3) c.Canvas->Ellipse(bx, by - h, bx + w, by + 2 * h);
  else c.Canvas->Rectangle(bx, by, bx + w, by + h);
  GdiFlush();
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, r.PenColor);
  const RECT clipBox{bx, by, bx + w, by + h};
  ExtTextOutA(dc, bx + ox, by + oy, ETO_CLIPPED, &clipBox, r.Text.data(), UINT(r.Text.size()), nullptr);
  Grow(r.DrawnBox, RECT{bx, by, bx + w, by + h});
  auto back = [&](int v, bool horizontal) {
    if (!c.ViewCoords) return v / c.F;
    return horizontal ? ClientToImageX(v / c.F) : ClientToImageY(v / c.F);
  };
  r.LabelBox = RECT{back(bx, true), back(by, false), back(bx + w, true), back(by + h, false)};
}

void TImageryVect::DrawPlainText(TDrawContext& c) {
  TIEVObjectRecord& r = *c.R;
  const RECT b = Ordered(c.X1, c.Y1, c.X2, c.Y2);
  Grow(r.DrawnBox, b);
  c.Canvas->Rectangle(c.X1, c.Y1, c.X2 + 1, c.Y2 + 1);
  GdiFlush();
  if (r.Text.empty() || !r.Font) return;
  HDC dc = c.Canvas->GetHandle();
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, r.PenColor);
  // A font of no height takes the box's, as far as a font can be drawn.
  const int boxHeight = int(std::clamp<int64_t>(int64_t(c.Y2) - c.Y1, -kMaxBoxFontHeight * c.ZY, kMaxBoxFontHeight * c.ZY));
  const int height = r.Font->lfHeight != 0 ? int(IEVHoldFontHeight(r.Font->lfHeight) * c.ZY) : boxHeight;
  if (r.CurveCount() > 0) {
    // characters along the path, one per step of the path length
    const UINT oldAlign = SetTextAlign(dc, TA_BASELINE | TA_CENTER);
    const double bw = c.X2 - c.X1, bh = c.Y2 - c.Y1;
    const std::vector<std::pair<double, double>>& curve = r.CurvePoints;
    auto point = [&](size_t i) {
      return std::make_pair(IEVHoldFinite(curve[i].first) * bw, IEVHoldFinite(curve[i].second) * bh);
    };
    auto segment = [&](size_t i) {
      const auto a = point(i - 1), b = point(i);
      return std::hypot(b.first - a.first, b.second - a.second);
    };
    double length = 0;
    for (size_t i = 1; i < curve.size(); ++i) length += segment(i);
    const double step = std::trunc(length / double(r.Text.size()));  // a curve's length may pass any int
    // Walks the path forwards only: the characters ask for distances that grow, so laying a text out
    // costs the path once, not once per character.
    struct Walker {
      size_t i = 1;
      double start = 0;  // the path's length before segment i
    };
    auto pointAt = [&](Walker& w, double d, double& x, double& y) {
      for (; w.i < curve.size(); ++w.i) {
        const double seg = segment(w.i);
        if (d - w.start <= seg && seg > 0) {
          const auto a = point(w.i - 1), b = point(w.i);
          x = a.first + (b.first - a.first) * (d - w.start) / seg;
          y = a.second + (b.second - a.second) * (d - w.start) / seg;
          return true;
        }
        w.start += seg;
      }
      return false;
    };
    // What a glyph may reach from its point, and the target grown by it: a glyph beyond is not
    // drawn, nor is its font made. A font's width is drawn as set, not zoomed; a glyph may be twice it.
    const int64_t glyphWidth = 2 * std::llabs(int64_t(IEVHoldFontHeight(r.Font->lfWidth)));
    const int64_t reach = 2 * std::max<int64_t>(std::llabs(int64_t(height)), glyphWidth) + 64;
    const int64_t targetW = c.Target->GetImageWidth(), targetH = c.Target->GetImageHeight();
    Walker here, ahead;
    size_t drawn = 0;
    if (step > 0 || curve.size() == 1) {
      for (size_t k = 0; k < r.Text.size() && drawn < kMaxCurveGlyphs; ++k) {
        double x, y;
        if (curve.size() == 1) std::tie(x, y) = point(0);
        else if (!pointAt(here, double(k) * step, x, y)) break;
        int esc = IEVHoldCurveEscapement(r.CurveEscapement);
        if (esc == -10) {
          double nx = x, ny = y;
          if (!pointAt(ahead, double(k + 1) * step, nx, ny)) std::tie(nx, ny) = point(curve.size() - 1);
          const double dx = nx - x, dy = ny - y;
          if (std::fabs(dx) < 0.01) esc = dy > 0 ? 2700 : 900;
          else esc = int(std::lround((std::atan(-dy / dx) + (dx < 0 ? kPi : 0)) * 1800 / kPi));
        }
        // a curve stored far out of its box is held to what the canvas can be given
        const int px = int(std::clamp<double>(c.X1 + std::trunc(x), -kMaxCurveReach, kMaxCurveReach));
        const int py = int(std::clamp<double>(c.Y1 + std::trunc(y), -kMaxCurveReach, kMaxCurveReach));
        if (px + reach < 0 || py + reach < 0 || px - reach > targetW || py - reach > targetH) continue;
        HFONT f = RealiseFont(r.Font.get(), height, r.TextQuality, esc);
        if (!f) continue;
        ++drawn;
        TFontScope scope(dc, f);
        TextOutA(dc, px, py, &r.Text[k], 1);
        GLYPHMETRICS gm{};
        const MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        if (GetGlyphOutlineA(dc, UINT(uint8_t(r.Text[k])), GGO_METRICS, &gm, 0, nullptr, &identity) != GDI_ERROR) {
          Grow(r.DrawnBox, RECT{px + gm.gmptGlyphOrigin.x - int(gm.gmBlackBoxX), py - gm.gmptGlyphOrigin.y,
                                px + gm.gmptGlyphOrigin.x + int(gm.gmBlackBoxX), py - gm.gmptGlyphOrigin.y + int(gm.gmBlackBoxY)});
        }
      }
    }
    SetTextAlign(dc, oldAlign);
    return;
  }
  const int esc = IEVHoldEscapement(r.Font->lfEscapement);
  TFontScope font(dc, RealiseFont(r.Font.get(), height, r.TextQuality, esc));
  SIZE sz{0, 0};
  GetTextExtentPoint32A(dc, r.Text.data(), int(r.Text.size()), &sz);
  const double a = esc / 10.0 * kPi / 180.0;
  const int w = sz.cx, h = sz.cy, boxW = c.X2 - c.X1, boxH = c.Y2 - c.Y1;
  const int penPad = r.PenStyle == ui::psClear ? 0 : int(std::lround(c.ZX * (r.DrawnPenWidth() + 1)));
  int ox;
  switch (r.TextAlign) {
    case 0: ox = std::abs(int(std::trunc(std::sin(a) * h))) + penPad; break;
    case 1: ox = int(std::trunc(boxW - std::cos(a) * w)) - penPad; break;
    default: ox = int((boxW - std::cos(a) * w - std::sin(a) * h) / 2);
  }
  const int oy = int((boxH - std::cos(a) * h + std::sin(a) * w) / 2);
  const RECT clipBox{b.left, b.top, b.right + 1, b.bottom + 1};
  ExtTextOutA(dc, c.X1 + ox, c.Y1 + oy, ETO_CLIPPED, &clipBox, r.Text.data(), UINT(r.Text.size()), nullptr);
}

void TImageryVect::DrawMemo(TDrawContext& c) {
  const TIEVObjectRecord& r = *c.R;
  const RECT b = Ordered(c.X1, c.Y1, c.X2, c.Y2);
  Grow(c.R->DrawnBox, b);
  // The layout reads the stored text and formats as they are, by the rules the text control's Init
  // applies to copies of them: the text ends at its first zero, a character past the list or with an
  // index outside it takes the first format, and without formats every character takes the memo's
  // font. It holds them by const reference: drawing leaves the object as it was stored.
  TIETextBox box;
  TIETextFormat& d = box.Defaults;
  d.FontName = "Arial";
  if (r.Font) {
    if (r.Font->lfFaceName[0]) d.FontName.assign(r.Font->lfFaceName, strnlen(r.Font->lfFaceName, LF_FACESIZE));
    d.FontHeight = IEVHoldFontHeight(r.Font->lfHeight);
    d.FontStyle = uint8_t(IELogFontToStyleBits(r.Font.get()) & 15);
  }
  d.Color = r.PenColor;
  d.BackColor = r.BrushColor;
  d.BackStyle = uint8_t(IEVBrushStyle(r.MemoBackgroundStyle));
  d.Alignment = uint8_t(r.TextAlign);
  box.BorderColor = r.MemoBorderColor;
  box.BorderStyle = IEVPenStyle(r.MemoBorderStyle);
  box.BackgroundColor = r.BrushColor;
  box.BackgroundStyle = IEVBrushStyle(r.BrushStyle);
  box.ZoomFactor = c.ZY;
  box.MarginLeft = r.MemoMargins[0], box.MarginTop = r.MemoMargins[1];
  box.MarginRight = r.MemoMargins[2], box.MarginBottom = r.MemoMargins[3];
  box.LineSpacing = r.MemoLineSpacing;
  box.FixedLineHeight = r.MemoLineHeight;
  box.UniformFormat = r.MemoUniformFormat;
  box.FixedColors = c.AlphaPass;
  // The box's sides are taken in 64 bits and held to what zoomed box arithmetic can carry; a read
  // record's corners lie well within that.
  auto side = [](int32_t a, int32_t z) { return int(std::min<int64_t>(std::llabs(int64_t(z) - a) + 1, kMaxMemoSide)); };
  const int width = side(r.X1, r.X2), height = side(r.Y1, r.Y2);
  GdiFlush();
  if (width <= 1 || height <= 1) return;
  const TIETextFormat& unlisted = r.MemoFormats.empty() ? box.Defaults : r.MemoFormats.front();
  // Drawn without keeping a layout: the cost follows the lines that show, not the text's length.
  TIETextLayout layout(r.Text, int(std::strlen(r.Text.c_str())), r.MemoCharFormats, r.MemoFormats, unlisted,
                       box.Defaults, box);
  layout.Draw(c.Canvas, b.left, b.top, width, height);
}

void TImageryVect::DrawKind(TDrawContext& c) {
  TIEVObjectRecord& r = *c.R;
  TIECanvas& cv = *c.Canvas;
  switch (r.Kind) {
    case ievkLINE:
    case ievkLINELABEL:
      cv.DrawLine(c.X1, c.Y1, c.X2, c.Y2);
      Grow(r.DrawnBox, c.X1, c.Y1);
      Grow(r.DrawnBox, c.X2, c.Y2);
      c.SetFill();
      DrawLineEnd(c, r.StartShape, POINT{c.X1, c.Y1}, POINT{c.X2, c.Y2});
      DrawLineEnd(c, r.EndShape, POINT{c.X2, c.Y2}, POINT{c.X1, c.Y1});
      if (r.Kind == ievkLINELABEL) DrawLineLabel(c);
      break;
    case ievkBOX: {
      c.SetFill();
      cv.GetPen()->SetLineJoin(ieljMiter);
      const RECT b = Ordered(c.X1, c.Y1, c.X2, c.Y2);
      Grow(r.DrawnBox, b);
      if (!r.Highlight) {
        cv.Rectangle(c.X1, c.Y1, c.X2 + 1, c.Y2 + 1);
        break;
      }
      GdiFlush();
      TIEBitmap* t = c.Target;
      const RECT cl = Intersect(b, RECT{0, 0, t->GetImageWidth() - 1, t->GetImageHeight() - 1});
      if (IsEmptyRect(cl)) break;
      const uint8_t cr = uint8_t(r.BrushColor), cg = uint8_t(r.BrushColor >> 8), cb = uint8_t(r.BrushColor >> 16);
      for (int y = cl.top; y <= cl.bottom; ++y) {
        uint8_t* row = t->GetRowAddress(y);
        if (c.AlphaPass && t->GetPixelFormat() == ie24RGB) {
          // the alpha pass's grey scratch: the box is as opaque as the object
          TIERGB* p = reinterpret_cast<TIERGB*>(row);
          for (int x = cl.left; x <= cl.right; ++x) p[x] = TIERGB{cr, cr, cr};
        } else if (t->GetPixelFormat() == ie24RGB) {
          TIERGB* p = reinterpret_cast<TIERGB*>(row);
          for (int x = cl.left; x <= cl.right; ++x) p[x].r &= cr, p[x].g &= cg, p[x].b &= cb;
        } else if (t->GetPixelFormat() == ie8g) {
          std::fill(row + cl.left, row + cl.right + 1, cr);
        }
      }
      break;
    }
    case ievkELLIPSE:
      c.SetFill();
      cv.Ellipse(c.X1, c.Y1, c.X2 + 1, c.Y2 + 1);
      Grow(r.DrawnBox, Ordered(c.X1, c.Y1, c.X2, c.Y2));
      break;
    case ievkARC: {
      c.SetFill();
      const double rx = (c.X2 - c.X1) / 2.0, ry = (c.Y2 - c.Y1) / 2.0;
      const double start = IEVHoldFinite(r.ArcStart), end = IEVHoldFinite(r.ArcEnd);
      const int sx = c.X1 + int(std::trunc(rx + std::cos(start) * rx));
      const int sy = c.Y1 + int(std::trunc(ry + std::sin(start) * ry));
      const int ex = c.X1 + int(std::trunc(rx + std::cos(end) * rx));
      const int ey = c.Y1 + int(std::trunc(ry + std::sin(end) * ry));
      cv.Arc(c.X1, c.Y1, c.X2 + 1, c.Y2 + 1, sx, sy, ex, ey);
      Grow(r.DrawnBox, Ordered(c.X1, c.Y1, c.X2, c.Y2));
      break;
    }
    case ievkBITMAP:
      c.SetFill();
      DrawBitmapObject(c);
      break;
    case ievkTEXT:
      cv.GetPen()->SetLineJoin(ieljMiter);
      if (c.Hobj == EditIndex && c.ViewCoords) {
        // the editor shows the text: only its frame is drawn
        cv.GetBrush()->SetStyle(ui::bsClear);
        cv.Rectangle(c.X1 - 1, c.Y1 - 1, c.X2 + 1, c.Y2 + 1);
        Grow(r.DrawnBox, Ordered(c.X1 - 1, c.Y1 - 1, c.X2 + 1, c.Y2 + 1));
        break;
      }
      c.SetFill();
      DrawPlainText(c);
      break;
    case ievkMEMO:
      cv.GetPen()->SetLineJoin(ieljMiter);
      if (c.Hobj == EditIndex && c.ViewCoords) break;  // the text control shows it
      c.SetFill();
      if (r.MemoHasBitmap && SharedBitmap(r.BitmapIndex)) DrawBitmapObject(c);
      DrawMemo(c);
      break;
    case ievkRULER: {
      cv.GetPen()->SetLineJoin(ieljMiter);
      c.SetFill();
      double ux, uy;
      ComputeUnitFactors(r.RulerUnit, ux, uy);
      const double len = std::hypot((double(IEVHoldCoordinate(r.X2)) - IEVHoldCoordinate(r.X1)) * ux,
                                    (double(IEVHoldCoordinate(r.Y2)) - IEVHoldCoordinate(r.Y1)) * uy);
      Grow(r.DrawnBox, DrawRuler(&cv, POINT{c.X1, c.Y1}, POINT{c.X2, c.Y2}, r.Font.get(), c.ZX, c.ZY, r.RulerType,
                                 c.Width, r.PenColor, r.RulerUnit, len));
      break;
    }
    case ievkPOLYLINE: {
      c.SetFill();
      cv.GetPen()->SetLineJoin(ieljRound);
      const RECT& pb = r.PolyBounds;
      if ((pb.right == pb.left && pb.bottom == pb.top) || r.PolyPoints.empty()) break;
      const std::vector<POINT> mapped = MappedVertices(r);
      r.DrawnPoints.resize(mapped.size());
      for (size_t i = 0; i < mapped.size(); ++i) {
        r.DrawnPoints[i] = POINT{c.ConvX(this, mapped[i].x), c.ConvY(this, mapped[i].y)};
        Grow(r.DrawnBox, r.DrawnPoints[i].x, r.DrawnPoints[i].y);
      }
      const int last = int(r.DrawnPoints.size()) - 1;
      if (r.PolyClosed) cv.Polygon(r.DrawnPoints.data(), last);
      else cv.Polyline(r.DrawnPoints.data(), last);
      if (c.F != 1)
        for (POINT& p : r.DrawnPoints) p.x /= c.F, p.y /= c.F;
      break;
    }
    case ievkANGLE: {
      cv.GetPen()->SetLineJoin(ieljMiter);
      c.SetFill();
      POINT pts[3];
      for (int i = 0; i < 3; ++i)
        pts[i] = r.AnglePoints[i].x == IEV_POINT_UNSET
                     ? POINT{IEV_POINT_UNSET, IEV_POINT_UNSET}
                     : POINT{c.ConvX(this, r.AnglePoints[i].x), c.ConvY(this, r.AnglePoints[i].y)};
      Grow(r.DrawnBox, DrawAngle(&cv, pts, r.Font.get(), c.ZY, c.Width, r.PenColor));
      break;
    }
    case ievkEXTENDED:
      c.SetFill();
      if (!r.Extended) break;  // a record read without its instance draws nothing
      if (auto* adapter = dynamic_cast<TIETBitmapAdapter*>(c.Target->GetTBitmap())) {
        GdiFlush();
        r.Extended->Draw(adapter->GetBitmap(), c.X1, c.Y1, c.X2, c.Y2, c.ZX, c.ZY, c.AlphaPass);
      }
      Grow(r.DrawnBox, Ordered(c.X1, c.Y1, c.X2, c.Y2));
      break;
    default:
      break;
  }
}

bool TImageryVect::PointInGrip(int gx, int gy, int x, int y) const {
  const RECT r{gx - GripSize, gy - GripSize, gx + GripSize, gy + GripSize};
  return PtInRect(&r, POINT{x, y}) != FALSE;
}

void TImageryVect::DrawGrip(TIECanvas* canvas, ui::TCanvas* plain, int shape, int x, int y) {
  TGraphic* g = ObjGripImage ? ObjGripImage->GetGraphic() : nullptr;
  if (g && !g->Empty() && shape != 2) {
    GdiFlush();
    const int w = g->GetWidth(), h = g->GetHeight();
    plain->Draw(x - w / 2, y - h / 2, g);
    return;
  }
  if (shape == 0) canvas->Rectangle(x - GripSize, y - GripSize, x + GripSize, y + GripSize);
  else if (shape == 1) canvas->Ellipse(x - GripSize, y - GripSize, x + GripSize, y + GripSize);
  else {
    const POINT p[4] = {{x, y - GripSize}, {x + GripSize, y}, {x, y + GripSize}, {x - GripSize, y}};
    canvas->Polygon(p, 3);
  }
}

void TImageryVect::DrawSelectionGrips(ui::TCanvas* canvas) {
  if (!canvas || SelectionList.empty()) return;
  TIECanvas cv(canvas, true, true);
  cv.GetPen()->SetColor(GripPenColor);
  cv.GetPen()->SetStyle(ui::psSolid);
  cv.GetPen()->SetWidth(1);
  cv.GetPen()->SetTransparency(180);
  cv.GetBrush()->SetColor(GripBrushColor);
  cv.GetBrush()->SetStyle(ui::bsSolid);
  cv.GetBrush()->SetTransparency(180);
  const RECT vis = VisibleImageArea();
  for (int h : SelectionList) {
    TIEVObjectRecord& r = *Records[size_t(h)];
    if (!(r.Flags & ievfSelectable)) continue;
    const int x1 = ImageToClientX(IEVHoldCoordinate(r.X1)), y1 = ImageToClientY(IEVHoldCoordinate(r.Y1));
    const int x2 = ImageToClientX(IEVHoldCoordinate(r.X2)), y2 = ImageToClientY(IEVHoldCoordinate(r.Y2));
    const RECT b = Ordered(x1, y1, x2, y2);
    if (IsEmptyRect(Intersect(RECT{b.left - GripSize, b.top - GripSize, b.right + GripSize, b.bottom + GripSize}, vis)))
      continue;
    if (r.Kind == ievkANGLE) {
      for (const POINT& p : r.AnglePoints)
        DrawGrip(&cv, canvas, GripShape, ImageToClientX(IEVHoldCoordinate(p.x)), ImageToClientY(IEVHoldCoordinate(p.y)));
      continue;
    }
    DrawGrip(&cv, canvas, GripShape, x1, y1);
    DrawGrip(&cv, canvas, GripShape, x2, y2);
    if (r.Kind != ievkLINE && r.Kind != ievkRULER && r.Kind != ievkLINELABEL) {
      DrawGrip(&cv, canvas, GripShape, x2, y1);
      DrawGrip(&cv, canvas, GripShape, x1, y2);
      DrawGrip(&cv, canvas, GripShape, x1, (y1 + y2) / 2);
      DrawGrip(&cv, canvas, GripShape, x2, (y1 + y2) / 2);
      DrawGrip(&cv, canvas, GripShape, (x1 + x2) / 2, y1);
      DrawGrip(&cv, canvas, GripShape, (x1 + x2) / 2, y2);
    }
    if (CenterGrip) {
      cv.GetPen()->SetWidth(1);
      DrawGrip(&cv, canvas, 2, (x1 + x2) / 2, (y1 + y2) / 2);
    }
  }
}

void TImageryVect::PaintOverLayers(TIEBitmap* backBuffer, const RECT* clip) {
  if (HideObjects || ObjectsCount() == 0) return;
  // Objects are drawn over the whole buffer: a part left from the last composition already holds
  // them, so it is composed again rather than drawn over twice.
  if (clip) DrawLayers(backBuffer, nullptr, nullptr, true, true);
  // objects and grips are drawn through the buffer's platform bitmap; a merge without it, or without
  // the memory one of its objects needs, would be another picture
  TCanvas* cv = backBuffer->GetCanvas();
  if (!cv) {
    if (MergingLayers) LayerLeftOut = true;
    return;
  }
  try {
    DrawObjectsTo(backBuffer, false, IEV_ALL, ObjAntialias);
  } catch (const std::bad_alloc&) {
    if (!MergingLayers) throw;
    LayerLeftOut = true;
    return;
  }
  // Grips are handles on the screen, not part of the picture: a merge (and so every picture or file
  // made of the layers) leaves them out.
  if (MergingLayers) return;
  DrawSelectionGrips(cv);
  // the vertices of the one selected polyline while they are edited
  if ((ObjectInteract & IEVI(iviEditPolylinePoints)) && SelectionList.size() == 1) {
    const TIEVObjectRecord& r = *Records[size_t(SelectionList[0])];
    if (r.Kind != ievkPOLYLINE) return;
    cv->Brush()->SetColor(0x0000FF);
    cv->Brush()->SetStyle(ui::bsSolid);
    cv->Pen()->SetColor(0x000000);
    cv->Pen()->SetStyle(ui::psSolid);
    cv->Pen()->SetWidth(1);
    for (const POINT& p : r.DrawnPoints) cv->Ellipse(p.x - 3, p.y - 3, p.x + 3, p.y + 3);
  }
}

// While the primary button is held everything is drawn straight and without antialias; a timer looks
// at the button and draws once more at full quality when it is up.
void TImageryVect::Paint() {
  // fast drawing an application turned on itself (with AllowFastDrawing) is left to the application
  if (FastDrawingTimer && !FastDrawingTimer->GetEnabled() && (!FastDrawing || !AllowFastDrawing) &&
      IEIsPrimaryButtonDown()) {
    FastDrawing = true;
    FastDrawingTimer->SetEnabled(true);
  }
  inherited::Paint();
  PaintMeasureHint();
}

void TImageryVect::FastDrawingTick(ui::TObject* Sender) {
  (void)Sender;
  if (IEIsPrimaryButtonDown()) return;
  FastDrawingTimer->SetEnabled(false);
  FastDrawing = false;
  InvalidateRectDirty(nullptr);
}
