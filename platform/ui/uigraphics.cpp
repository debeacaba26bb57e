/*
 * Implements colour conversion, the font, pen and brush wrappers around GDI objects, the picture
 * base class and the canvas that draws on a device context. Each graphics object keeps a plain
 * description and builds its GDI handle lazily in GetHandle. Setters that alter that handle free
 * it and call Changed, which fires OnChange. The canvas owns one font, pen and brush and hooks
 * their OnChange so a changed object is taken out of the DC. Its state_ bits record what is
 * selected, and each drawing call first asks RequiredState for the bits it needs, then brackets
 * the GDI call with Changing and Changed.
 */
#include "uigraphics.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "uifiler.h"

namespace ui {

// Published properties of TFont. The enum and set name lists follow the declaration order of
// TFontPitch and TFontStyle.
static std::vector<TPropInfo> FontProps() {
  using T = TFont;
  return {prop::Int("Charset", &T::GetCharset, &T::SetCharset, true, DEFAULT_CHARSET),
          prop::Int("Color", &T::GetColor, &T::SetColor, true, clWindowText),
          prop::Int("Height", &T::GetHeight, &T::SetHeight),
          prop::Str("Name", &T::GetName, &T::SetName),
          prop::Enum("Pitch", &T::GetPitch, &T::SetPitch, {"fpDefault", "fpVariable", "fpFixed"}, true, fpDefault),
          prop::Set("Style", &T::GetStyle, &T::SetStyle, {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"}, true, 0)};
}
// The style names follow TPenStyle's order. Mode is not among the published properties.
static std::vector<TPropInfo> PenProps() {
  using T = TPen;
  return {prop::Int("Color", &T::GetColor, &T::SetColor, true, clBlack),
          prop::Enum("Style", &T::GetStyle, &T::SetStyle,
                     {"psSolid", "psDash", "psDot", "psDashDot", "psDashDotDot", "psClear", "psInsideFrame"}, true, psSolid),
          prop::Int("Width", &T::GetWidth, &T::SetWidth, true, 1)};
}
// The style names follow TBrushStyle's order.
static std::vector<TPropInfo> BrushProps() {
  using T = TBrush;
  return {prop::Int("Color", &T::GetColor, &T::SetColor, true, clWhite),
          prop::Enum("Style", &T::GetStyle, &T::SetStyle,
                     {"bsSolid", "bsClear", "bsHorizontal", "bsVertical", "bsFDiagonal", "bsBDiagonal", "bsCross",
                      "bsDiagCross"},
                     true, bsSolid)};
}

// TGraphicsObject and TGraphic pass nullptr where the concrete classes pass DefaultFactory.
// TCanvas registers no property table.
UI_IMPLEMENT_CLASS(TGraphicsObject, TPersistent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TFont, TGraphicsObject, DefaultFactory<TFont>, FontProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TPen, TGraphicsObject, DefaultFactory<TPen>, PenProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TBrush, TGraphicsObject, DefaultFactory<TBrush>, BrushProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TGraphic, TPersistent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TCanvas, TPersistent, DefaultFactory<TCanvas>, nullptr, nullptr, nullptr)

COLORREF ColorToRGB(TColor c) {
  // A system reference keeps its COLOR_* index in the low byte. For example, clBtnFace resolves
  // through GetSysColor(COLOR_BTNFACE).
  if (c & clSystemColor) return GetSysColor(c & 0xFF);
  // Plain colours are masked to 24 bits. clNone (0x1FFFFFFF) therefore yields 0xFFFFFF, and
  // clDefault (0x20000000) yields 0.
  return static_cast<COLORREF>(c) & 0xFFFFFF;
}

void FillCheckedPattern(HDC dc, const RECT& r) {
  // Rows are WORDs because CreateBitmap expects each monochrome scan line padded to 16 bits.
  static const WORD kRows[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
  HBITMAP pattern = CreateBitmap(8, 8, 1, 1, kRows);
  if (!pattern) return;
  HBRUSH brush = CreatePatternBrush(pattern);
  // The pattern brush holds its own copy of the bitmap, so the bitmap can go at once.
  DeleteObject(pattern);
  if (!brush) return;
  // A monochrome pattern brush paints 0 bits in the text colour and 1 bits in the background
  // colour. Both colours are set for the fill and then restored.
  const COLORREF oldText = SetTextColor(dc, ColorToRGB(clBtnFace));
  const COLORREF oldBk = SetBkColor(dc, ColorToRGB(clBtnHighlight));
  FillRect(dc, &r, brush);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  DeleteObject(brush);
}

int ScreenPixelsPerInch() {
  // A function-local static is initialised once, even under concurrent first calls. The result
  // falls back to 96 when no screen DC is available or the value read is not positive.
  static int dpi = [] {
    HDC dc = GetDC(nullptr);
    int v = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return v > 0 ? v : 96;
  }();
  return dpi;
}

void TGraphicsObject::Changed() {
  if (OnChange) OnChange(this);
}

// ---- TFont ----

TFont::TFont() : PixelsPerInch(ScreenPixelsPerInch()) {}
TFont::~TFont() { Free_(); }

void TFont::Free_() {
  if (handle_) DeleteObject(handle_);
  handle_ = nullptr;
}

// The handle is cached until a setter or Assign frees it. If CreateFontIndirectA fails, handle_
// stays null and the next call tries again.
HFONT TFont::GetHandle() {
  if (!handle_) {
    LOGFONTA lf{};
    lf.lfHeight = height_;
    lf.lfWeight = (style_ & fsBold) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = (style_ & fsItalic) != 0;
    lf.lfUnderline = (style_ & fsUnderline) != 0;
    lf.lfStrikeOut = (style_ & fsStrikeOut) != 0;
    lf.lfCharSet = static_cast<BYTE>(charset_);
    lf.lfQuality = DEFAULT_QUALITY;
    // fpFixed maps to FIXED_PITCH, fpVariable to VARIABLE_PITCH, and anything else to
    // DEFAULT_PITCH.
    lf.lfPitchAndFamily = static_cast<BYTE>(pitch_ == fpFixed ? FIXED_PITCH : pitch_ == fpVariable ? VARIABLE_PITCH : DEFAULT_PITCH);
    // At most LF_FACESIZE-1 characters are copied, and lf was zeroed, so the face name stays
    // terminated. Longer names are truncated.
    std::strncpy(lf.lfFaceName, name_.c_str(), LF_FACESIZE - 1);
    handle_ = CreateFontIndirectA(&lf);
  }
  return handle_;
}

// Only the description of h is copied (name, height, style, charset). Pitch and colour keep their
// values. A null or unreadable handle changes nothing.
void TFont::SetHandle(HFONT h) {
  LOGFONTA lf{};
  if (!h || !GetObjectA(h, sizeof lf, &lf)) return;
  Free_();
  name_ = lf.lfFaceName;
  height_ = lf.lfHeight;
  // Only weights at or above FW_BOLD count as bold, so FW_SEMIBOLD (600) loses its boldness.
  style_ = (lf.lfWeight >= FW_BOLD ? fsBold : 0) | (lf.lfItalic ? fsItalic : 0) |
           (lf.lfUnderline ? fsUnderline : 0) | (lf.lfStrikeOut ? fsStrikeOut : 0);
  charset_ = lf.lfCharSet;
  Changed();
}

// An equal value is a no-op. Otherwise the new value invalidates the cached handle, and listeners
// are notified.
#define FONT_SETTER(Name, field, T)  \
  void TFont::Set##Name(T v) {       \
    if (field == v) return;          \
    field = v;                       \
    Free_();                         \
    Changed();                       \
  }
FONT_SETTER(Height, height_, int)
FONT_SETTER(Style, style_, int)
FONT_SETTER(Charset, charset_, int)
FONT_SETTER(Pitch, pitch_, TFontPitch)
#undef FONT_SETTER

void TFont::SetName(const std::string& n) {
  // An empty name is ignored.
  if (n.empty() || n == name_) return;
  name_ = n;
  Free_();
  Changed();
}

void TFont::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;  // the colour is not part of the GDI font
  Changed();
}

// MulDiv rounds. At 96 dpi, height -11 gives -MulDiv(-11,72,96) = 8 points, and SetSize(8) gives
// -MulDiv(8,96,72) = -11.
int TFont::GetSize() const { return -MulDiv(height_, 72, PixelsPerInch); }
void TFont::SetSize(int points) { SetHeight(-MulDiv(points, PixelsPerInch, 72)); }

void TFont::Assign(TPersistent* source) {
  if (auto* f = As<TFont>(source)) {
    if (f == this) return;
    name_ = f->name_;
    // Height is rescaled from the source's DPI. For example, -11 at 96 dpi copied into a 120 dpi
    // font becomes MulDiv(-11,120,96) = -14. PixelsPerInch itself is not copied.
    height_ = MulDiv(f->height_, PixelsPerInch, f->PixelsPerInch);
    style_ = f->style_;
    color_ = f->color_;
    charset_ = f->charset_;
    pitch_ = f->pitch_;
    Free_();
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---- TPen ----

TPen::~TPen() { Free_(); }
void TPen::Free_() {
  if (handle_) DeleteObject(handle_);
  handle_ = nullptr;
}
HPEN TPen::GetHandle() {
  // The table is indexed by style_, so it must stay in TPenStyle order. psClear maps to PS_NULL.
  static const int kStyles[] = {PS_SOLID, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME};
  if (!handle_) handle_ = CreatePen(kStyles[style_], width_, ColorToRGB(color_));
  return handle_;
}
void TPen::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Free_();
  Changed();
}
void TPen::SetWidth(int w) {
  // Negative widths are ignored; zero is accepted.
  if (w == width_ || w < 0) return;
  width_ = w;
  Free_();
  Changed();
}
void TPen::SetStyle(TPenStyle s) {
  if (s == style_) return;
  style_ = s;
  Free_();
  Changed();
}
// The mode is not part of the GDI pen, so the handle is kept. The canvas applies the mode with
// SetROP2 when it selects the pen.
void TPen::SetMode(TPenMode m) {
  if (m == mode_) return;
  mode_ = m;
  Changed();
}
int TPen::GetRop2() const {
  // The table is indexed by mode_ and must stay in TPenMode order.
  static const int kRop2[] = {R2_BLACK,       R2_WHITE,     R2_NOP,        R2_NOT,        R2_COPYPEN,    R2_NOTCOPYPEN,
                              R2_MERGEPENNOT, R2_MASKPENNOT, R2_MERGENOTPEN, R2_MASKNOTPEN, R2_MERGEPEN,  R2_NOTMERGEPEN,
                              R2_MASKPEN,     R2_NOTMASKPEN, R2_XORPEN,     R2_NOTXORPEN};
  return kRop2[mode_];
}
// The adopted handle is deleted by the next Free_ (destructor, setter or Assign). Because the
// description is not updated from h, the next change rebuilds the pen from the old colour, width
// and style.
void TPen::SetHandle(HPEN h) {
  // Re-adopting the current handle must not reach Free_, which would delete it.
  if (h == handle_) return;
  Free_();
  handle_ = h;
  Changed();
}
void TPen::Assign(TPersistent* source) {
  if (auto* p = As<TPen>(source)) {
    color_ = p->color_;
    width_ = p->width_;
    style_ = p->style_;
    mode_ = p->mode_;
    Free_();
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---- TBrush ----

TBrush::~TBrush() { Free_(); }
void TBrush::Free_() {
  if (handle_) DeleteObject(handle_);
  handle_ = nullptr;
}
// bsSolid maps to BS_SOLID and bsClear to BS_HOLLOW. Every later style is a hatch.
HBRUSH TBrush::GetHandle() {
  if (!handle_) {
    LOGBRUSH lb{};
    lb.lbColor = ColorToRGB(color_);
    if (style_ == bsSolid) {
      lb.lbStyle = BS_SOLID;
    } else if (style_ == bsClear) {
      lb.lbStyle = BS_HOLLOW;
    } else {
      static const int kHatch[] = {HS_HORIZONTAL, HS_VERTICAL, HS_FDIAGONAL, HS_BDIAGONAL, HS_CROSS, HS_DIAGCROSS};
      lb.lbStyle = BS_HATCHED;
      // Hatch styles are offset from bsHorizontal. For example, bsCross (6) minus bsHorizontal (2)
      // gives 4, which is HS_CROSS.
      lb.lbHatch = static_cast<ULONG_PTR>(kHatch[style_ - bsHorizontal]);
    }
    handle_ = CreateBrushIndirect(&lb);
  }
  return handle_;
}
void TBrush::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  // A clear brush shows no colour, so setting a colour switches it to solid.
  if (style_ == bsClear) style_ = bsSolid;
  Free_();
  Changed();
}
void TBrush::SetStyle(TBrushStyle s) {
  if (s == style_) return;
  style_ = s;
  Free_();
  Changed();
}
void TBrush::Assign(TPersistent* source) {
  if (auto* b = As<TBrush>(source)) {
    color_ = b->color_;
    style_ = b->style_;
    Free_();
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---- TGraphic ----

void TGraphic::Changed() {
  // Modified is set before OnChange runs, so handlers already see it.
  Modified = true;
  if (OnChange) OnChange(this);
}
void TGraphic::Progress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow, const RECT& r,
                        const std::string& msg) {
  if (OnProgress) OnProgress(sender, stage, percentDone, redrawNow, r, msg);
}

void TGraphic::SetTransparent(bool t) {
  if (t == transparent_) return;
  transparent_ = t;
  Changed();
}
void TGraphic::DefineProperties(TFiler* filer) {
  TPersistent::DefineProperties(filer);
  // The "Data" property is read through LoadFromStream and written through WriteData, which
  // descendants may override.
  filer->DefineBinaryProperty(
      "Data", [this](TStream* s) { LoadFromStream(s); }, [this](TStream* s) { WriteData(s); }, !Empty());
}

void TGraphic::LoadFromClipboardFormat(UINT, HANDLE, HPALETTE) {
  throw EInvalidGraphic("Unsupported clipboard format");
}

void TGraphic::SaveToClipboardFormat(UINT&, HANDLE&, HPALETTE&) {
  throw EInvalidGraphic("Unsupported clipboard format");
}

void TGraphic::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}
void TGraphic::SaveToFile(const std::string& fileName) {
  TFileStream f(fileName, fmCreate);
  SaveToStream(&f);
}

// ---- TCanvas ----

TCanvas::TCanvas() {
  // made one by one: a refused allocation leaves none of the others behind
  std::unique_ptr<TFont> font(new TFont);
  std::unique_ptr<TPen> pen(new TPen);
  std::unique_ptr<TBrush> brush(new TBrush);
  font_ = font.release();
  pen_ = pen.release();
  brush_ = brush.release();
  // These hooks let a change to the font, pen or brush take the stale object out of the DC.
  font_->OnChange = TNotifyEvent(this, &TCanvas::FontChanged);
  pen_->OnChange = TNotifyEvent(this, &TCanvas::PenChanged);
  brush_->OnChange = TNotifyEvent(this, &TCanvas::BrushChanged);
  InitializeCriticalSection(&lock_);
}

TCanvas::~TCanvas() {
  // Putting the DC's original objects back first means the canvas's own font, pen and brush are no
  // longer selected when they are deleted just below.
  SetHandle(nullptr);
  delete font_;
  delete pen_;
  delete brush_;
  DeleteCriticalSection(&lock_);
}

// lockCount_ only counts holds. Nesting within one thread works because a critical section is
// recursive for its owner.
void TCanvas::Lock() {
  EnterCriticalSection(&lock_);
  ++lockCount_;
}

bool TCanvas::TryLock() {
  if (!TryEnterCriticalSection(&lock_)) return false;
  ++lockCount_;
  return true;
}

// Each Unlock must pair with a successful Lock or TryLock by the same thread.
void TCanvas::Unlock() {
  --lockCount_;
  LeaveCriticalSection(&lock_);
}

// This runs only when the font is selected. Clearing the bit makes the next RequiredState select
// the rebuilt handle.
void TCanvas::FontChanged(TObject*) {
  if (state_ & csFontValid) {
    state_ &= ~csFontValid;
    // oldFont_ is the object the DC held before the canvas first selected its font.
    SelectObject(dc_, oldFont_);
    oldFont_ = nullptr;
  }
}
void TCanvas::PenChanged(TObject*) {
  if (state_ & csPenValid) {
    state_ &= ~csPenValid;
    SelectObject(dc_, oldPen_);
    oldPen_ = nullptr;
  }
}
void TCanvas::BrushChanged(TObject*) {
  if (state_ & csBrushValid) {
    state_ &= ~csBrushValid;
    SelectObject(dc_, oldBrush_);
    oldBrush_ = nullptr;
  }
}

// Originals are restored only when a DC exists. The valid bits are cleared either way.
void TCanvas::DeselectHandles() {
  if (dc_) {
    if (oldFont_) SelectObject(dc_, oldFont_);
    if (oldPen_) SelectObject(dc_, oldPen_);
    if (oldBrush_) SelectObject(dc_, oldBrush_);
  }
  oldFont_ = oldPen_ = oldBrush_ = nullptr;
  state_ &= ~(csFontValid | csPenValid | csBrushValid);
}

// The old DC gets its objects back before the switch. The new DC starts with only csHandleValid,
// so font, pen and brush are selected again on first use.
void TCanvas::SetHandle(HDC dc) {
  if (dc == dc_) return;
  DeselectHandles();
  dc_ = dc;
  state_ = dc ? static_cast<unsigned>(csHandleValid) : 0u;
}

// Everything is selected before the handle is returned, so GDI calls made on it use the canvas's
// font, pen and brush.
HDC TCanvas::GetHandle() {
  RequiredState(csHandleValid | csFontValid | csPenValid | csBrushValid);
  return dc_;
}

// need holds the requested bits not yet set. For example, with state_ = 3 (handle, font), a
// request of 13 (handle, pen, brush) gives need = 12.
void TCanvas::RequiredState(unsigned state) {
  unsigned need = state & ~state_;
  if (!need) return;
  if (need & csHandleValid) {
    // dc_ is private, so a descendant's CreateHandle can set it only through SetHandle, which also
    // sets csHandleValid. Leaving it null raises EInvalidOperation.
    CreateHandle();
    if (!dc_) throw EInvalidOperation("Canvas does not allow drawing");
  }
  if (need & csFontValid) {
    oldFont_ = SelectObject(dc_, font_->GetHandle());
    SetTextColor(dc_, ColorToRGB(font_->GetColor()));
    // Both this step and the brush step set the background mode. When both run, the brush step
    // runs later and decides.
    SetBkMode(dc_, TRANSPARENT);
    state_ |= csFontValid;
  }
  if (need & csPenValid) {
    oldPen_ = SelectObject(dc_, pen_->GetHandle());
    SetROP2(dc_, pen_->GetRop2());
    state_ |= csPenValid;
  }
  if (need & csBrushValid) {
    oldBrush_ = SelectObject(dc_, brush_->GetHandle());
    // The brush colour becomes the DC background, used by opaque text and by the gaps in hatched
    // brushes.
    SetBkColor(dc_, ColorToRGB(brush_->GetColor()));
    SetBkMode(dc_, brush_->GetStyle() == bsSolid ? OPAQUE : TRANSPARENT);
    state_ |= csBrushValid;
  }
}

void TCanvas::Changing() {
  if (OnChanging) OnChanging(this);
}
void TCanvas::Changed() {
  if (OnChange) OnChange(this);
}

// MoveTo draws nothing, so no change events fire.
void TCanvas::MoveTo(int x, int y) {
  RequiredState(csHandleValid);
  MoveToEx(dc_, x, y, nullptr);
}
void TCanvas::LineTo(int x, int y) {
  Changing();
  RequiredState(csHandleValid | csPenValid | csBrushValid);
  ::LineTo(dc_, x, y);
  Changed();
}
POINT TCanvas::PenPos() {
  RequiredState(csHandleValid);
  POINT p{};
  GetCurrentPositionEx(dc_, &p);
  return p;
}
void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  Changing();
  RequiredState(csHandleValid | csPenValid | csBrushValid);
  ::Rectangle(dc_, x1, y1, x2, y2);
  Changed();
}
void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
  Changing();
  RequiredState(csHandleValid | csPenValid | csBrushValid);
  ::Ellipse(dc_, x1, y1, x2, y2);
  Changed();
}
// pts must hold count points.
void TCanvas::Polygon(const POINT* pts, int count) {
  Changing();
  RequiredState(csHandleValid | csPenValid | csBrushValid);
  ::Polygon(dc_, pts, count);
  Changed();
}
void TCanvas::Polyline(const POINT* pts, int count) {
  Changing();
  RequiredState(csHandleValid | csPenValid | csBrushValid);
  ::Polyline(dc_, pts, count);
  Changed();
}
void TCanvas::FillRect(const RECT& r) {
  Changing();
  RequiredState(csHandleValid | csBrushValid);
  ::FillRect(dc_, &r, brush_->GetHandle());
  Changed();
}
void TCanvas::FrameRect(const RECT& r) {
  Changing();
  RequiredState(csHandleValid | csBrushValid);
  ::FrameRect(dc_, &r, brush_->GetHandle());
  Changed();
}
// The count ExtTextOutA takes for `text`: with ETO_GLYPH_INDEX the system reads the text as 16-bit glyph
// indices, so it holds half as many.
static UINT TextCount(const std::string& text, UINT options) {
  // An odd trailing byte is dropped. For example, 5 bytes with ETO_GLYPH_INDEX give 2 indices.
  return static_cast<UINT>((options & ETO_GLYPH_INDEX) ? text.size() / 2 : text.size());
}

int GlyphIndexWidth(HDC dc, const void* glyphs, size_t count) {
  // The system takes the indices as a writable array: measure a copy, which also aligns them.
  std::vector<WORD> copy(count);
  // This reads count*sizeof(WORD) bytes, so glyphs must hold that many.
  if (count) std::memcpy(copy.data(), glyphs, count * sizeof(WORD));
  SIZE size{0, 0};
  if (count > static_cast<size_t>(INT_MAX) || !GetTextExtentPointI(dc, copy.data(), static_cast<int>(count), &size))
    return 0;
  return size.cx;
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  Changing();
  RequiredState(csHandleValid | csFontValid | csBrushValid);
  const UINT options = static_cast<UINT>(TextFlags);
  const UINT count = TextCount(text, options);
  // No rectangle is passed, so the DC's background mode decides whether the text background is
  // painted.
  ExtTextOutA(dc_, x, y, options, nullptr, text.data(), count, nullptr);
  const int width = (options & ETO_GLYPH_INDEX) ? GlyphIndexWidth(dc_, text.data(), count) : TextWidth(text);
  // The current position is moved past the text so PenPos reports the end. For example, x = 10
  // with width 40 gives (50, y).
  MoveToEx(dc_, x + width, y, nullptr);
  Changed();
}
void TCanvas::TextRect(const RECT& r, int x, int y, const std::string& text) {
  Changing();
  RequiredState(csHandleValid | csFontValid | csBrushValid);
  // Text is clipped to r. When the brush is solid, ETO_OPAQUE also fills r with the brush colour.
  UINT opts = static_cast<UINT>(TextFlags) | ETO_CLIPPED | (brush_->GetStyle() == bsSolid ? ETO_OPAQUE : 0);
  ExtTextOutA(dc_, x, y, opts, &r, text.data(), TextCount(text, opts), nullptr);
  Changed();
}
SIZE TCanvas::TextExtent(const std::string& text) {
  RequiredState(csHandleValid | csFontValid);
  SIZE s{0, 0};
  // Bytes are measured as characters whatever TextFlags holds.
  GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &s);
  return s;
}
void TCanvas::Draw(int x, int y, TGraphic* g) {
  if (!g || g->Empty()) return;
  // The target rectangle is the graphic's natural size. For example, 32x16 at (10,5) gives
  // {10,5,42,21}.
  RECT r{x, y, x + g->GetWidth(), y + g->GetHeight()};
  StretchDraw(r, g);
}
void TCanvas::StretchDraw(const RECT& r, TGraphic* g) {
  if (!g) return;
  Changing();
  // Only a DC is required; the graphic selects what it needs itself.
  RequiredState(csHandleValid);
  g->Draw(this, r);
  Changed();
}
void TCanvas::CopyRect(const RECT& dest, TCanvas* src, const RECT& source) {
  Changing();
  RequiredState(csHandleValid | csBrushValid);
  // The source canvas is prepared too, since StretchBlt reads its dc_.
  src->RequiredState(csHandleValid | csBrushValid);
  // When the two rectangles differ in size, the source is stretched. CopyMode supplies the raster
  // operation.
  StretchBlt(dc_, dest.left, dest.top, dest.right - dest.left, dest.bottom - dest.top, src->dc_, source.left,
             source.top, source.right - source.left, source.bottom - source.top, static_cast<DWORD>(CopyMode));
  Changed();
}
TColor TCanvas::GetPixel(int x, int y) {
  RequiredState(csHandleValid);
  return static_cast<TColor>(::GetPixel(dc_, x, y));
}
void TCanvas::SetPixel(int x, int y, TColor c) {
  Changing();
  RequiredState(csHandleValid | csPenValid);
  ::SetPixel(dc_, x, y, ColorToRGB(c));
  Changed();
}
RECT TCanvas::ClipRect() {
  RequiredState(csHandleValid);
  RECT r{};
  GetClipBox(dc_, &r);
  return r;
}

}  // namespace ui
