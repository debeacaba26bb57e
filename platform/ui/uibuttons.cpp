/*
 * Implements a picture control and two glyph buttons, along with the property tables and class
 * registration they need. TImage owns a TPicture; every change to the picture or to a display
 * setting goes through PictureChanged, which applies AutoSize and repaints, and Paint draws into
 * the rectangle that DestRect computes. TButtonGlyph cuts a strip of up to four same-sized frames
 * into one image per button state and caches each image in a lazily made image list. Any change to
 * the strip drops that cache. TButtonGlyph::Draw lays out the glyph and caption with
 * LayoutGlyphButton and then paints both. TSpeedButton keeps its own state and group exclusivity
 * and paints itself, while TBitBtn is owner-drawn through a canvas that borrows the system's DC
 * only for the length of one DrawItem call.
 */
#include "uibuttons.h"

#include <algorithm>

#include "uifiler.h"
#include "uiforms.h"
#include "uiimglist.h"

namespace ui {

// Picture has no setter: it is streamed through the object that GetPicture returns, which stays
// owned by the image.
static std::vector<TPropInfo> ImageProps() {
  using T = TImage;
  return {prop::Object<T, TPicture>("Picture", &T::GetPicture, nullptr),
          prop::Bool("Stretch", &T::GetStretch, &T::SetStretch, false),
          prop::Bool("Center", &T::GetCenter, &T::SetCenter, false),
          prop::Bool("Proportional", &T::GetProportional, &T::SetProportional, false),
          prop::Bool("AutoSize", &T::GetAutoSize, &T::SetAutoSize, false)};
}
// Shared by the Layout entries of both button tables, in the order of the blGlyph values.
static const std::vector<std::string> kLayouts{"blGlyphLeft", "blGlyphRight", "blGlyphTop", "blGlyphBottom"};
// A Margin of -1 lets LayoutGlyphButton centre the glyph and caption together instead of placing
// them at a fixed inset.
static std::vector<TPropInfo> SpeedProps() {
  using T = TSpeedButton;
  return {prop::Str("Caption", &T::GetCaption, &T::SetCaption),
          prop::Object<T, TBitmap>("Glyph", &T::GetGlyph, nullptr),
          prop::Int("NumGlyphs", &T::GetNumGlyphs, &T::SetNumGlyphs, true, 1),
          prop::Enum("Layout", &T::GetLayout, &T::SetLayout, kLayouts, true, blGlyphLeft),
          prop::Int("Margin", &T::GetMargin, &T::SetMargin, true, -1),
          prop::Int("Spacing", &T::GetSpacing, &T::SetSpacing, true, 4),
          prop::Bool("Flat", &T::GetFlat, &T::SetFlat, false),
          prop::Bool("Transparent", &T::GetTransparent, &T::SetTransparent, true),
          prop::Bool("Down", &T::GetDown, &T::SetDown, false),
          prop::Int("GroupIndex", &T::GetGroupIndex, &T::SetGroupIndex, true, 0),
          prop::Bool("AllowAllUp", &T::GetAllowAllUp, &T::SetAllowAllUp, false)};
}
static std::vector<TPropInfo> BitBtnProps() {
  using T = TBitBtn;
  return {prop::Object<T, TBitmap>("Glyph", &T::GetGlyph, nullptr),
          prop::Int("NumGlyphs", &T::GetNumGlyphs, &T::SetNumGlyphs, true, 1),
          prop::Enum("Layout", &T::GetLayout, &T::SetLayout, kLayouts, true, blGlyphLeft),
          prop::Int("Margin", &T::GetMargin, &T::SetMargin, true, -1),
          prop::Int("Spacing", &T::GetSpacing, &T::SetSpacing, true, 4),
          prop::Enum("Kind", &T::GetKind, &T::SetKind,
                     {"bkCustom", "bkOK", "bkCancel", "bkHelp", "bkYes", "bkNo", "bkClose", "bkAbort", "bkRetry", "bkIgnore",
                      "bkAll"},
                     true, bkCustom)};
}

UI_IMPLEMENT_CLASS(TButtonGlyph, TObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TImage, TGraphicControl, DefaultFactory<TImage>, ImageProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TSpeedButton, TGraphicControl, DefaultFactory<TSpeedButton>, SpeedProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TBitBtn, TButton, DefaultFactory<TBitBtn>, BitBtnProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TSpeedButtonActionLink, TControlActionLink, DefaultFactory<TSpeedButtonActionLink>, nullptr, nullptr,
                   nullptr)

namespace {
// A static object whose constructor runs at start-up. It enters the three controls into the class
// registry; TButtonGlyph and the action link are not entered.
struct Registered {
  Registered() {
    RegisterClasses({&TImage::StaticClassInfo, &TSpeedButton::StaticClassInfo, &TBitBtn::StaticClassInfo});
  }
} registered;
}  // namespace

// ---- TImage ----

TImage::TImage() : picture_(new TPicture) {
  width_ = 105;
  height_ = 105;
  // Routes picture changes through PictureChanged, so loading a new graphic resizes the control
  // (under AutoSize) and repaints it.
  picture_->OnChange = TNotifyEvent(this, &TImage::PictureChanged);
}

TImage::~TImage() {
  NotifyFreeNotifies();  // deleted without Free: the watchers still find the picture
  delete picture_;
}

// Takes ownership of `own` and moves the handlers onto it, so the control keeps hearing changes.
// The old picture is deleted, so any pointer still held to it dangles.
void TImage::ReplacePictureObject(TPicture* own) {
  own->OnChange = picture_->OnChange;
  own->OnProgress = picture_->OnProgress;
  delete picture_;
  picture_ = own;
}

void TImage::PictureChanged(TObject*) {
  // An empty or zero-sized picture leaves the bounds as they are, so AutoSize never shrinks the
  // control to nothing.
  if (autoSize_ && picture_->Width() > 0 && picture_->Height() > 0)
    SetBounds(left_, top_, picture_->Width(), picture_->Height());
  Invalidate();
}

// Each generated setter returns early when nothing changes; otherwise it reruns PictureChanged so
// that AutoSize and the repaint follow the new setting.
#define IMAGE_SETTER(Name, field)  \
  void TImage::Set##Name(bool v) { \
    if (field == v) return;        \
    field = v;                     \
    PictureChanged(nullptr);       \
  }
IMAGE_SETTER(Stretch, stretch_)
IMAGE_SETTER(Center, center_)
IMAGE_SETTER(Proportional, proportional_)
IMAGE_SETTER(AutoSize, autoSize_)
#undef IMAGE_SETTER

RECT TImage::DestRect() {
  int w = picture_->Width(), h = picture_->Height();
  int cw = width_, ch = height_;
  // Stretch always scales. Proportional alone only shrinks a picture that is larger than the
  // control and never enlarges a smaller one.
  if (stretch_ || (proportional_ && (w > cw || h > ch))) {
    if (proportional_ && w > 0 && h > 0) {
      // Scale by the tighter side so the picture keeps its shape.
      if (int64_t(cw) * h > int64_t(ch) * w) {
        w = static_cast<int>(int64_t(w) * ch / h);
        h = ch;
      } else {
        h = static_cast<int>(int64_t(h) * cw / w);
        w = cw;
      }
    } else {
      // Stretching without Proportional, or a picture with a zero side, fills the whole control.
      w = cw;
      h = ch;
    }
  }
  RECT r{0, 0, w, h};
  // A picture larger than the control and not scaled gets a negative offset, so it is cropped
  // equally on both sides. Example: 52 high in 105 is moved down by 26.
  if (center_) OffsetRect(&r, (cw - w) / 2, (ch - h) / 2);
  return r;
}

void TImage::Paint() {
  // Without scaling, the rectangle equals the picture's own size, so StretchDraw draws it
  // unscaled.
  if (TGraphic* g = picture_->GetGraphic()) canvas_->StretchDraw(DestRect(), g);
}

// ---- glyph buttons ----

void LayoutGlyphButton(HDC dc, const RECT& client, TBitmap* glyph, int numGlyphs, const std::string& caption,
                       TButtonLayout layout, int margin, int spacing, POINT& glyphPos, RECT& textRect) {
  SIZE cs{client.right - client.left, client.bottom - client.top};
  SIZE gs{0, 0};
  // A glyph frame is one slot of the strip; the max guards against dividing by a zero frame count.
  if (glyph && !glyph->Empty()) gs = SIZE{glyph->GetWidth() / std::max(1, numGlyphs), glyph->GetHeight()};
  SIZE ts{0, 0};
  textRect = RECT{0, 0, 0, 0};
  if (!caption.empty()) {
    // DT_CALCRECT with DT_SINGLELINE returns the caption's real width and height in textRect. The
    // width offered is the client minus the glyph minus 3.
    textRect = RECT{0, 0, cs.cx - gs.cx - 3, 0};
    DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &textRect, DT_CALCRECT | DT_SINGLELINE);
    ts = SIZE{textRect.right - textRect.left, textRect.bottom - textRect.top};
  }
  bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
  POINT g{0, 0}, t{0, 0};
  if (horizontal) {
    // On the cross axis, glyph and text are each centred, and the +1 rounds an odd leftover up.
    g.y = (cs.cy - gs.cy + 1) / 2;
    t.y = (cs.cy - ts.cy + 1) / 2;
  } else {
    g.x = (cs.cx - gs.cx + 1) / 2;
    t.x = (cs.cx - ts.cx + 1) / 2;
  }
  // With only a glyph or only text there is nothing to separate, so the single item centres
  // without a gap.
  if (ts.cx == 0 || gs.cx == 0) spacing = 0;
  long clientAxis = horizontal ? cs.cx : cs.cy;
  long glyphAxis = horizontal ? gs.cx : gs.cy, textAxis = horizontal ? ts.cx : ts.cy;
  // Margin -1 centres the glyph and text as a group. Example: client 75, glyph 16, text 30,
  // spacing 4 gives margin (75-50+1)/2 = 13, glyph at 13 and text at 33.
  if (margin == -1) {
    if (spacing == -1) {
      // With both at -1, the free space is split into equal thirds. Example: (75-46)/3 = 9 for the
      // margin and the same for the spacing.
      margin = static_cast<int>((clientAxis - (glyphAxis + textAxis)) / 3);
      spacing = margin;
    } else {
      margin = static_cast<int>((clientAxis - (glyphAxis + spacing + textAxis) + 1) / 2);
    }
  } else if (spacing == -1) {
    // With a fixed margin and spacing -1, the text sits midway in the space left after the glyph.
    spacing = static_cast<int>((clientAxis - (margin + glyphAxis) - textAxis) / 2);
  }
  switch (layout) {
    case blGlyphLeft:
      g.x = margin;
      t.x = g.x + gs.cx + spacing;
      break;
    case blGlyphRight:
      // Right and bottom layouts measure the margin from the far edge and put the text before the
      // glyph.
      g.x = cs.cx - margin - gs.cx;
      t.x = g.x - spacing - ts.cx;
      break;
    case blGlyphTop:
      g.y = margin;
      t.y = g.y + gs.cy + spacing;
      break;
    case blGlyphBottom:
      g.y = cs.cy - margin - gs.cy;
      t.y = g.y - spacing - ts.cy;
      break;
  }
  // Positions were computed relative to the client rectangle and are moved to its origin here.
  glyphPos = POINT{g.x + client.left, g.y + client.top};
  textRect = RECT{t.x + client.left, t.y + client.top, t.x + client.left + ts.cx, t.y + client.top + ts.cy};
}

// ---- TButtonGlyph ----

TButtonGlyph::TButtonGlyph() : original_(new TBitmap) {
  original_->OnChange = TNotifyEvent(this, &TButtonGlyph::GlyphChanged);
  // Drawing on the bitmap's canvas changes the glyph as much as loading another one.
  original_->Canvas()->OnChange = TNotifyEvent(this, &TButtonGlyph::GlyphChanged);
}

TButtonGlyph::~TButtonGlyph() {
  // The image list is released through Free rather than delete; the strip bitmap is owned and
  // deleted.
  if (list_) list_->Free();
  delete original_;
}

// Drops the whole cache and sets every state slot back to -1, so the next CreateButtonGlyph
// rebuilds from the current bitmap.
void TButtonGlyph::Invalidate() {
  if (list_) list_->Free();
  list_ = nullptr;
  for (int& i : indexes_) i = -1;
}

void TButtonGlyph::GlyphChanged(TObject*) {
  Invalidate();
  // A strip of square images says how many states it holds.
  if (!original_->Empty() && original_->GetHeight() > 0 && original_->GetWidth() % original_->GetHeight() == 0) {
    // Example: 64x16 gives 4 frames and 48x16 gives 3. An 80x16 strip (5) or a width that is not a
    // multiple of the height keeps the current count. A count set explicitly is overwritten
    // whenever the strip changes.
    int n = original_->GetWidth() / original_->GetHeight();
    if (n >= 1 && n <= 4) numGlyphs_ = n;
  }
  if (OnChange) OnChange(this);
}

void TButtonGlyph::SetNumGlyphs(int n) {
  // The count is clamped to 1..4; an unchanged count neither clears the cache nor notifies.
  n = std::max(1, std::min(4, n));
  if (n == numGlyphs_) return;
  numGlyphs_ = n;
  Invalidate();
  if (OnChange) OnChange(this);
}

int TButtonGlyph::CreateButtonGlyph(TButtonState state) {
  // States without their own frame fall back. Example: with 2 frames, down and exclusive both map
  // to up; with 3 frames, exclusive maps to down.
  if (state == bsDown && numGlyphs_ < 3) state = bsUp;
  if (state == bsExclusive && numGlyphs_ < 4) state = numGlyphs_ >= 3 ? bsDown : bsUp;
  if (indexes_[state] != -1) return indexes_[state];
  // Each frame must be at least one pixel wide, or the division below would give zero.
  if (original_->Empty() || original_->GetWidth() < numGlyphs_ || original_->GetHeight() <= 0) return -1;
  int w = original_->GetWidth() / numGlyphs_, h = original_->GetHeight();
  // The list is sized from the first frame it sees and stays at that size until Invalidate drops
  // it.
  if (!list_) {
    list_ = New<TImageList>(nullptr);
    list_->SetWidth(w);
    list_->SetHeight(h);
  }
  // The transparent colour is the strip's bottom-left pixel, which lies in frame 0.
  COLORREF transparent = static_cast<COLORREF>(original_->Canvas()->GetPixel(0, h - 1));
  // The state's own image: up 0, disabled 1, down 2, exclusive 3; a disabled image is made when missing.
  int source = static_cast<int>(state);
  TBitmap part;
  part.SetPixelFormat(pf24bit);
  part.SetSize(w, h);
  // A state index beyond the strip copies frame 0. This is how a one-frame strip gets its source
  // for the disabled image.
  BitBlt(part.Canvas()->GetHandle(), 0, 0, w, h, original_->Canvas()->GetHandle(), (source < numGlyphs_ ? source : 0) * w,
         0, SRCCOPY);
  int index;
  if (state == bsDisabled && numGlyphs_ < 2) {
    // The mask key is chosen to differ from the glyph's own transparent colour, and the same key
    // is passed to MakeEmbossedImage and to AddMasked.
    const COLORREF key = transparent != RGB(255, 0, 255) ? RGB(255, 0, 255) : RGB(0, 255, 255);
    TBitmap embossed;
    MakeEmbossedImage(&part, transparent, &embossed, key);
    index = list_->AddMasked(&embossed, static_cast<TColor>(key));
  } else {
    index = list_->AddMasked(&part, static_cast<TColor>(transparent));
  }
  indexes_[state] = index;
  return index;
}

void TButtonGlyph::DrawButtonGlyph(TCanvas* canvas, POINT p, TButtonState state, bool transparent) {
  if (original_->Empty() || original_->GetWidth() == 0 || original_->GetHeight() == 0) return;
  // An index below zero means no image could be made, and nothing is drawn.
  int index = CreateButtonGlyph(state);
  if (index < 0) return;
  HDC dc = canvas->GetHandle();
  // Masked drawing lets the background show through, which the exclusive state needs for its
  // checked face. Otherwise the masked parts are filled with the button-face colour.
  if (transparent || state == bsExclusive)
    ImageList_DrawEx(list_->GetHandle(), index, dc, p.x, p.y, 0, 0, CLR_NONE, CLR_NONE, ILD_TRANSPARENT);
  else
    ImageList_DrawEx(list_->GetHandle(), index, dc, p.x, p.y, 0, 0, ColorToRGB(clBtnFace), CLR_NONE, ILD_NORMAL);
}

void TButtonGlyph::DrawButtonText(TCanvas* canvas, const std::string& caption, RECT r, TButtonState state) {
  if (caption.empty()) return;
  // A clear brush keeps DrawText from filling the text background.
  canvas->Brush()->SetStyle(bsClear);
  HDC dc = canvas->GetHandle();
  UINT flags = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  // Disabled text is drawn twice: a highlight copy one pixel down and right, then the shadow
  // colour on top, which gives an engraved look. Enabled text keeps the canvas's current colour.
  if (state == bsDisabled) {
    RECT r1 = r;
    OffsetRect(&r1, 1, 1);
    SetTextColor(dc, ColorToRGB(clBtnHighlight));
    DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &r1, flags);
    SetTextColor(dc, ColorToRGB(clBtnShadow));
  }
  DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &r, flags);
}

// The offset moves the glyph and text together, for example one pixel for a pressed face. The
// returned rectangle is the caption's position after that shift.
RECT TButtonGlyph::Draw(TCanvas* canvas, const RECT& client, POINT offset, const std::string& caption,
                        TButtonLayout layout, int margin, int spacing, TButtonState state, bool transparent) {
  POINT gp;
  RECT tr;
  LayoutGlyphButton(canvas->GetHandle(), client, original_, numGlyphs_, caption, layout, margin, spacing, gp, tr);
  gp.x += offset.x;
  gp.y += offset.y;
  OffsetRect(&tr, offset.x, offset.y);
  DrawButtonGlyph(canvas, gp, state, transparent);
  DrawButtonText(canvas, caption, tr, state);
  return tr;
}

TSpeedButton::TSpeedButton() : glyph_(new TButtonGlyph) {
  width_ = 23;
  height_ = 22;
  glyph_->OnChange = TNotifyEvent(this, &TSpeedButton::GlyphChanged);
}

TSpeedButton::~TSpeedButton() { delete glyph_; }

void TSpeedButton::GlyphChanged(TObject*) { Invalidate(); }

#define SB_SETTER(Name, field, T)   \
  void TSpeedButton::Set##Name(T v) { \
    if (field == v) return;           \
    field = v;                        \
    Invalidate();                     \
  }
SB_SETTER(Layout, layout_, TButtonLayout)
SB_SETTER(Margin, margin_, int)
SB_SETTER(Spacing, spacing_, int)
SB_SETTER(Flat, flat_, bool)
SB_SETTER(Transparent, transparent_, bool)
#undef SB_SETTER

void TSpeedButton::SetNumGlyphs(int n) { glyph_->SetNumGlyphs(n); }

// A button outside a group (GroupIndex 0) never stays down. A down button refuses to come up
// unless AllowAllUp is set.
void TSpeedButton::SetDown(bool v) {
  if (groupIndex_ == 0) v = false;
  if (v == down_) return;
  if (down_ && !allowAllUp_) return;
  down_ = v;
  state_ = v ? bsExclusive : bsUp;
  if (v && parent_) {
    // The other buttons of the group come up.
    for (int i = 0; i < parent_->ControlCount(); ++i) {
      auto* sb = As<TSpeedButton>(parent_->Controls(i));
      if (sb && sb != this && sb->groupIndex_ == groupIndex_ && sb->down_) {
        sb->down_ = false;
        sb->state_ = bsUp;
        sb->Invalidate();
      }
    }
  }
  Invalidate();
}

void TSpeedButton::Click() { TGraphicControl::Click(); }

void TSpeedButton::DoMouseDown(TMouseButton b, int shift, int x, int y) {
  TGraphicControl::DoMouseDown(b, shift, x, y);
  // A button already held down in its group keeps its exclusive look while pressed.
  if (b == mbLeft && enabled_ && !down_) {
    state_ = bsDown;
    Invalidate();
  }
}

void TSpeedButton::DoMouseUp(TMouseButton b, int shift, int x, int y) {
  if (b == mbLeft && enabled_) {
    // A release inside a grouped button toggles it when AllowAllUp is set and otherwise holds it
    // down. Any other release returns a button that is not down to up.
    if (groupIndex_ != 0 && x >= 0 && y >= 0 && x < width_ && y < height_) {
      SetDown(allowAllUp_ && down_ ? false : true);
    } else if (!down_) {
      state_ = bsUp;
    }
    Invalidate();
  }
  // The base handler runs after the state has been settled.
  TGraphicControl::DoMouseUp(b, shift, x, y);
}

void TSpeedButton::WndProc(TMessage& m) {
  switch (m.Msg) {
    case CM_DIALOGCHAR:
      // The accelerator is taken only by an enabled, visible button on a showing parent. The
      // message is then answered and not passed on.
      if (IsAccel(static_cast<unsigned>(m.WParam), GetCaption()) && enabled_ && visible_ && parent_ && parent_->Showing()) {
        Click();
        m.Result = 1;
        return;
      }
      break;
    case CM_ENABLEDCHANGED:
      // Re-enabling restores exclusive or up from down_, because the disabled state replaced
      // state_.
      state_ = enabled_ ? (down_ ? bsExclusive : bsUp) : bsDisabled;
      Invalidate();
      break;
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
      mouseInControl_ = m.Msg == CM_MOUSEENTER;
      // Only a flat button looks different under the mouse, so other buttons skip the repaint.
      if (flat_ && enabled_) Invalidate();
      break;
    case CM_TEXTCHANGED:
      Invalidate();
      break;
  }
  TGraphicControl::WndProc(m);
}

void TSpeedButton::Paint() {
  // Painting shows a disabled button as disabled whatever state_ holds.
  TButtonState state = enabled_ ? state_ : bsDisabled;
  RECT r{0, 0, width_, height_};
  canvas_->SetFont(font_);
  HDC dc = canvas_->GetHandle();
  bool pressed = state == bsDown || state == bsExclusive;
  if (!flat_) {
    // DFCS_ADJUSTRECT shrinks r to the face inside the frame.
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_ADJUSTRECT | (pressed ? DFCS_PUSHED : 0));
  } else {
    // A flat button shows an edge only when pressed, hovered or being designed. When Transparent
    // is set, the middle is not filled, so the parent shows through.
    if (pressed || (mouseInControl_ && enabled_) || InState(csDesigning)) {
      RECT e = r;
      DrawEdge(dc, &e, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT | (transparent_ ? 0 : BF_MIDDLE));
    } else if (!transparent_) {
      canvas_->Brush()->SetColor(color_);
      canvas_->FillRect(r);
    }
    // The face is kept one pixel inside the border for flat buttons as well.
    InflateRect(&r, -1, -1);
  }
  if (state == bsExclusive && (!flat_ || !mouseInControl_)) {
    // The face of a button held down in its group is checked in face and highlight colours.
    WORD pattern[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    // Rows are WORDs because CreateBitmap needs word-aligned rows. The bitmap and brush are made
    // for each paint and deleted afterwards, and the DC colours are restored.
    HBITMAP pb = CreateBitmap(8, 8, 1, 1, pattern);
    HBRUSH brush = CreatePatternBrush(pb);
    COLORREF oldText = SetTextColor(dc, ColorToRGB(clBtnFace)), oldBk = SetBkColor(dc, ColorToRGB(clBtnHighlight));
    ::FillRect(dc, &r, brush);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    DeleteObject(brush);
    DeleteObject(pb);
  }
  // A pressed face shifts its glyph and text one pixel down and right.
  POINT offset{pressed ? 1 : 0, pressed ? 1 : 0};
  glyph_->Draw(canvas_, r, offset, GetCaption(), layout_, margin_, spacing_, state, transparent_);
}

// ---- TBitBtn ----

TBitBtn::TBitBtn() : glyph_(new TButtonGlyph), canvas_(new TControlCanvas(this)) {
  glyph_->OnChange = TNotifyEvent(this, &TBitBtn::GlyphChanged);
}

TBitBtn::~TBitBtn() {
  // The canvas is deleted before the glyph.
  delete canvas_;
  delete glyph_;
}

void TBitBtn::GlyphChanged(TObject*) { Invalidate(); }

#define BB_SETTER(Name, field, T) \
  void TBitBtn::Set##Name(T v) {  \
    if (field == v) return;       \
    field = v;                    \
    Invalidate();                 \
  }
BB_SETTER(Layout, layout_, TButtonLayout)
BB_SETTER(Margin, margin_, int)
BB_SETTER(Spacing, spacing_, int)
#undef BB_SETTER

void TBitBtn::SetNumGlyphs(int n) { glyph_->SetNumGlyphs(n); }

void TBitBtn::SetKind(TBitBtnKind k) {
  if (k == kind_) return;
  kind_ = k;
  // bkCustom leaves the caption and modal result as they were.
  if (k == bkCustom) return;
  static const struct {
    const char* caption;
    int result;
  } kKinds[] = {{"", mrNone},       {"OK", mrOk},        {"Cancel", mrCancel}, {"&Help", mrNone},
                {"&Yes", mrYes},    {"&No", mrNo},       {"&Close", mrNone},   {"Abort", mrAbort},
                {"&Retry", mrRetry}, {"&Ignore", mrIgnore}, {"&All", mrAll}};
  // A form file stores the caption before the kind: a caption read already is the button's own.
  if (!InState(csLoading) || GetCaption().empty()) SetCaption(kKinds[k].caption);
  // Default and Cancel are only ever set here, never cleared, whatever kind comes later.
  SetModalResult(kKinds[k].result);
  if (k == bkOK || k == bkYes) SetDefault(true);
  if (k == bkCancel || k == bkNo) SetCancel(true);
}

void TBitBtn::CreateParams(TCreateParams& p) {
  TButton::CreateParams(p);
  // The push styles are replaced by BS_OWNERDRAW, so the face is painted in DrawItem on
  // CN_DRAWITEM.
  p.Style = (p.Style & ~static_cast<DWORD>(BS_DEFPUSHBUTTON | BS_PUSHBUTTON)) | BS_OWNERDRAW;
}

void TBitBtn::WndProc(TMessage& m) {
  switch (m.Msg) {
    case CN_DRAWITEM:
      // The message is answered here and does not reach the base button.
      DrawItem(*reinterpret_cast<DRAWITEMSTRUCT*>(m.LParam));
      m.Result = TRUE;
      return;
    case CM_MOUSEENTER:
      mouseInControl_ = true;
      break;
    case CM_MOUSELEAVE:
      mouseInControl_ = false;
      break;
    case WM_LBUTTONDBLCLK:
      // Owner-drawn buttons turn a quick second click into a double click; it is a click here.
      m.Msg = WM_LBUTTONDOWN;
      break;
    case CM_TEXTCHANGED:
      Invalidate();
      break;
  }
  TButton::WndProc(m);
}

void TBitBtn::DrawItem(const DRAWITEMSTRUCT& di) {
  // The canvas borrows the system's DC only for this call. It is released on both the normal and
  // the exception path, so it never keeps a DC after drawing ends.
  canvas_->SetHandle(di.hDC);
  try {
    canvas_->SetFont(font_);
    RECT r = GetClientRect();
    const bool down = (di.itemState & ODS_SELECTED) != 0;
    const bool focused = (di.itemState & ODS_FOCUS) != 0;
    // An owner-drawn press maps to bsDown, never to bsExclusive.
    const TButtonState state = !enabled_ ? bsDisabled : down ? bsDown : bsUp;
    const UINT flags = DFCS_BUTTONPUSH | DFCS_ADJUSTRECT | (down ? DFCS_PUSHED : 0) |
                       ((di.itemState & ODS_DISABLED) ? DFCS_INACTIVE : 0);
    // A focused or default button gets a one-pixel window-frame border, and the face moves inside
    // it.
    if (focused || GetDefault()) {
      canvas_->Pen()->SetColor(SysColor(COLOR_WINDOWFRAME));
      canvas_->Brush()->SetStyle(bsClear);
      canvas_->Rectangle(r.left, r.top, r.right, r.bottom);
      InflateRect(&r, -1, -1);
    }
    // A pressed button is drawn as a shadow-edged rectangle rather than a pushed frame control.
    if (down) {
      canvas_->Pen()->SetColor(clBtnShadow);
      canvas_->Brush()->SetColor(clBtnFace);
      canvas_->Rectangle(r.left, r.top, r.right, r.bottom);
      InflateRect(&r, -1, -1);
    } else {
      DrawFrameControl(canvas_->GetHandle(), &r, DFC_BUTTON, flags);
    }
    if (focused) {
      // When focused, the face is laid out in the client rectangle inset by one pixel, whatever
      // the frame drawing removed.
      r = GetClientRect();
      InflateRect(&r, -1, -1);
    }
    canvas_->SetFont(font_);
    if (down) OffsetRect(&r, 1, 1);
    DrawFace(canvas_, r, state, focused);
  } catch (...) {
    canvas_->SetHandle(nullptr);
    throw;
  }
  canvas_->SetHandle(nullptr);
}

void TBitBtn::DrawFace(TCanvas* canvas, const RECT& r, TButtonState state, bool focused) {
  glyph_->Draw(canvas, r, POINT{0, 0}, GetCaption(), layout_, margin_, spacing_, state, false);
  if (focused) {
    RECT f = GetClientRect();
    // The focus rectangle sits four pixels inside the client area, regardless of the face
    // rectangle.
    InflateRect(&f, -4, -4);
    DrawFocusRect(canvas->GetHandle(), &f);
  }
}

// ---- TSpeedButtonActionLink ----

TClass TSpeedButton::GetActionLinkClass() { return &TSpeedButtonActionLink::StaticClassInfo; }

void TSpeedButtonActionLink::AssignClient(TObject* client) {
  // Refusing any other client makes the static_casts to TSpeedButton below valid.
  if (!As<TSpeedButton>(client)) throw EInvalidOperation("A speed button action link needs a speed button");
  TControlActionLink::AssignClient(client);
}

bool TSpeedButtonActionLink::IsCheckedLinked() {
  auto* sb = static_cast<TSpeedButton*>(client_);
  // Checked is linked only for a grouped button with AllowAllUp whose Down already matches the
  // action's Checked.
  return TControlActionLink::IsCheckedLinked() && sb->GetGroupIndex() != 0 && sb->GetAllowAllUp() &&
         sb->GetDown() == CustomAction()->GetChecked();
}

void TSpeedButtonActionLink::SetChecked(bool v) {
  // Outside that case, a change of Checked leaves the button alone.
  if (IsCheckedLinked()) static_cast<TSpeedButton*>(client_)->SetDown(v);
}

}  // namespace ui
