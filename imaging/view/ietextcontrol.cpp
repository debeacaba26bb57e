#include "ietextcontrol.h"

#include <commdlg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "iegdiplus.h"
#include "ietextutils.h"
#include "ievectlimits.h"
#include "ievectglobals.h"
#include "ieviewprops.h"
#include "uidialogs.h"
#include "uifiler.h"
#include "uimenus.h"
#include "vodevovur.h"

using namespace ui;

UINT IETextMemoClipboardFormat = 0;

namespace {
const TIEStaticStepRegistrar g_textStep(iessTextControl, IETextControlStaticInit, IETextControlStaticFini);

constexpr int kCursorIBeam = -4;
constexpr int kRecordBytes = TIETextFormat::kRecordSize;

void PutI32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}
int32_t GetI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
bool Blank(char c) { return uint8_t(c) <= 32; }

// Tab, PageUp, PageDown, End, Home and the arrows: the editors keep them from the form's navigation.
bool WantsSpecialKey(WPARAM key) { return key == VK_TAB || (key >= VK_PRIOR && key <= VK_DOWN); }
}  // namespace

void IETextControlStaticInit() { IETextMemoClipboardFormat = RegisterClipboardFormatA("IMAGERY TEXTMEMO"); }
void IETextControlStaticFini() {}

// ---- TIETextFormat ----

bool TIETextFormat::SameAs(const TIETextFormat& o) const {
  return FontName == o.FontName && FontHeight == o.FontHeight && FontStyle == o.FontStyle && Color == o.Color &&
         BackColor == o.BackColor && BackStyle == o.BackStyle && Alignment == o.Alignment;
}

void TIETextFormat::WriteRecord(uint8_t* d) const {
  std::memset(d, 0, kRecordBytes);
  PutI32(d, RefCount);
  size_t n = std::min<size_t>(FontName.size(), 255);
  d[4] = uint8_t(n);
  std::memcpy(d + 5, FontName.data(), n);
  PutI32(d + 260, FontHeight);
  d[264] = FontStyle;
  PutI32(d + 268, Color);
  PutI32(d + 272, BackColor);
  d[276] = BackStyle;
  d[277] = Alignment;
}

void TIETextFormat::ReadRecord(const uint8_t* s) {
  RefCount = GetI32(s);
  FontName.assign(reinterpret_cast<const char*>(s + 5), s[4]);
  FontHeight = GetI32(s + 260);
  FontStyle = s[264];
  Color = GetI32(s + 268);
  BackColor = GetI32(s + 272);
  BackStyle = s[276];
  Alignment = s[277];
}

// ---- construction ----

static std::vector<ui::TPropInfo> TextControlProps() {
  using T = TIETextControl;
  using namespace ieprops;
  return {Field("InsertMode", &T::InsertMode, true),
          Field("Alignment", &T::Alignment, 0),
          FloatField("ZoomFactor", &T::ZoomFactor),
          FloatField("MarginLeft", &T::MarginLeft),
          FloatField("MarginTop", &T::MarginTop),
          FloatField("MarginRight", &T::MarginRight),
          FloatField("MarginBottom", &T::MarginBottom),
          Field("LineSpacing", &T::LineSpacing, 0),
          Field("FixedLineHeight", &T::FixedLineHeight, 0),
          Field("AutoHeight", &T::AutoHeight, false),
          ui::prop::Bool("UniformFormat", &T::GetUniformFormat, &T::SetUniformFormat, false),
          Field("FixedColors", &T::FixedColors, false),
          ui::prop::Event("OnCursorMoved", &T::OnCursorMoved)};
}
UI_IMPLEMENT_CLASS(TIETextControl, ui::TCustomControl, ui::DefaultFactory<TIETextControl>, TextControlProps, nullptr,
                   nullptr)

namespace {
// Layouts may name the control.
const struct TextControlClassRegistration {
  TextControlClassRegistration() { ui::RegisterClass(&TIETextControl::StaticClassInfo); }
} g_textControlClassRegistration;
}  // namespace

TIETextControl::TIETextControl() = default;

void TIETextControl::Create(TComponent* owner) {
  inherited::Create(owner);
  TextFont = new TFont();
  TextFont->SetName("Arial");
  TextFont->SetColor(clBlack);
  TextBrush = new TBrush();
  TextBrush->SetStyle(bsClear);
  BorderPen = new TPen();
  BorderPen->SetStyle(psClear);
  BackgroundBrush = new TBrush();
  BackgroundBrush->SetColor(clWhite);
  OffScreen = new TBitmap();
  OffScreen->SetPixelFormat(pf24bit);
  if (owner) SetCursor(kCursorIBeam);
  FormatFromDefaults(CurrentFormat);
}

void TIETextControl::BeforeDestruction() {
  delete TextFont;
  TextFont = nullptr;
  delete TextBrush;
  TextBrush = nullptr;
  delete BorderPen;
  BorderPen = nullptr;
  delete BackgroundBrush;
  BackgroundBrush = nullptr;
  delete OffScreen;
  OffScreen = nullptr;
  inherited::BeforeDestruction();
}

TIETextControl::~TIETextControl() {
  delete TextFont;
  delete TextBrush;
  delete BorderPen;
  delete BackgroundBrush;
  delete OffScreen;
}

void TIETextControl::CreateParams(TCreateParams& p) {
  inherited::CreateParams(p);
  p.WindowClass.style &= ~(CS_HREDRAW | CS_VREDRAW);
}

void TIETextControl::FormatFromDefaults(TIETextFormat& f) const {
  f.FontName = TextFont->GetName().substr(0, 255);
  f.FontHeight = TextFont->GetHeight();
  f.FontStyle = uint8_t(TextFont->GetStyle() & 15);
  f.Color = TextFont->GetColor();
  f.BackColor = TextBrush->GetColor();
  f.BackStyle = uint8_t(TextBrush->GetStyle());
  f.Alignment = Alignment;
}

void TIETextControl::Init() {
  CaretPos = 0;
  SelStart = SelStop = 0;
  const int len = int(std::strlen(Text.c_str()));
  Text.resize(size_t(len));
  // The characters' formats as handed in: a list longer than the text (records keep a spare entry)
  // gives its first entries, a shorter one is filled with format 0, and only an empty one means none.
  CharFormats.resize(size_t(len), 0);
  if (Formats.empty() && len > 0) {
    TIETextFormat f;
    FormatFromDefaults(f);
    Formats.push_back(f);
  }
  // A format index outside the list would read past it: such characters take format 0.
  for (auto& idx : CharFormats)
    if (idx < 0 || idx >= int(Formats.size())) idx = 0;
  // The counts handed in mean nothing here (an application that fills the records leaves them 0):
  // they are counted again, so that packing keeps every format a character uses.
  for (auto& f : Formats) f.RefCount = 0;
  for (int idx : CharFormats) ++Formats[size_t(idx)].RefCount;
  ClearCaches(0);
  FormatFromDefaults(CurrentFormat);
  if (HandleAllocated()) Invalidate();
}

void TIETextControl::SetUniformFormat(bool value) {
  UniformFormat = value;
  UpdateControl();
}

// The caret and the selection are the caller's to set: an index below 0 or past the text would have
// the edits read and write outside it, so each edit first holds them to the text (an inverted
// selection is put in order, an empty one is no selection).
void TIETextControl::ClampPositions() {
  const int len = int(Text.size());
  CaretPos = std::clamp(CaretPos, 0, len);
  SelStart = std::clamp(SelStart, 0, len);
  SelStop = std::clamp(SelStop, 0, len);
  if (SelStop < SelStart) std::swap(SelStart, SelStop);
  if (SelStart == SelStop) ClearSelection();
}

void TIETextControl::UpdateControl() {
  ClearCaches(0);
  if (HandleAllocated()) Invalidate();
}

const TIETextFormat& TIETextControl::FormatOf(int index) const {
  if (index < 0 || index >= int(CharFormats.size())) return CurrentFormat;
  int f = CharFormats[size_t(index)];
  if (f < 0 || f >= int(Formats.size())) return CurrentFormat;
  return Formats[size_t(f)];
}

void TIETextControl::EnsureCaches() {
  if (CharX.size() != Text.size() + 1) ClearCaches(0);
  // A caret move or an edit clears the layout, and a paint lays the text out again; keys and mouse
  // input taken before that paint (queued together) are handled on the layout of the text as it
  // stands now, made here the way the paint makes it. A clearing always reaches the end.
  if (CharX.back() >= 0 || !GetParent()) return;
  const int w = GetClientWidth(), h = GetClientHeight();
  if (w > 0 && h > 0) LayOutOffScreen(w, h);
}

// ---- characters and formats ----

int TIETextControl::AddFormat(const TIETextFormat& f) {
  for (size_t i = 0; i < Formats.size(); ++i)
    if (Formats[i].SameAs(f)) return int(i);
  Formats.push_back(f);
  Formats.back().RefCount = 0;
  return int(Formats.size()) - 1;
}

void TIETextControl::ReleaseFormatOf(int index) {
  int f = CharFormats[size_t(index)];
  if (f >= 0 && f < int(Formats.size()) && Formats[size_t(f)].RefCount > 0) --Formats[size_t(f)].RefCount;
}

void TIETextControl::SetCharFormat(int index, const TIETextFormat& f) {
  // The new format is listed first: released first, the old one could be left at count 0 by a
  // refusal while the character still points at it, and a pack would then drop it.
  int k = AddFormat(f);
  ReleaseFormatOf(index);
  ++Formats[size_t(k)].RefCount;
  CharFormats[size_t(index)] = k;
}

namespace {
// Room for `count` elements in `v` without a reallocation later, grown by half again at least so
// that a character at a time stays linear.
template <class V>
void RoomFor(V& v, size_t count) {
  if (v.capacity() < count) v.reserve(std::max(count, v.capacity() + v.capacity() / 2));
}
}  // namespace

void TIETextControl::InsertChar(char c) {
  ClampPositions();
  // Room for one more character everywhere first: a refusal leaves the text, the formats of its
  // characters and the layout caches as they were, of one length.
  const size_t n = Text.size() + 1;
  RoomFor(Text, n);
  RoomFor(CharFormats, n);
  RoomFor(CacheLineHeight, n + 1);
  RoomFor(CacheGlyphWidth, n + 1);
  RoomFor(CacheLeading, n + 1);
  RoomFor(CacheDescent, n + 1);
  RoomFor(CharX, n + 1);
  RoomFor(CharY, n + 1);
  int k = AddFormat(CurrentFormat);
  ++Formats[size_t(k)].RefCount;
  Text.insert(Text.begin() + CaretPos, c);
  CharFormats.insert(CharFormats.begin() + CaretPos, k);
  ClearCaches(CaretPos);
  ++CaretPos;
}

void TIETextControl::DeleteChar(int index) {
  if (index < 0 || index >= int(Text.size())) return;
  ReleaseFormatOf(index);
  Text.erase(Text.begin() + index);
  CharFormats.erase(CharFormats.begin() + index);
  ClearCaches(index);
}

void TIETextControl::DeleteSelection() {
  ClampPositions();
  if (SelStart >= SelStop) return;
  int stop = std::min(SelStop, int(Text.size()));
  for (int i = stop - 1; i >= SelStart; --i) DeleteChar(i);
  CaretPos = std::min(SelStart, int(Text.size()));
  ClearSelection();
}

void TIETextControl::PackFormats() {
  for (int i = int(Formats.size()) - 1; i >= 0; --i) {
    if (Formats[size_t(i)].RefCount != 0) continue;
    Formats.erase(Formats.begin() + i);
    for (auto& idx : CharFormats)
      if (idx > i) --idx;
  }
}

template <typename Fn>
void TIETextControl::ChangeFormats(int from, int to, bool andCurrent, Fn change) {
  TIETextFormat current = CurrentFormat;
  if (andCurrent) change(current);
  std::vector<TIETextFormat> oldFormats(Formats);
  std::vector<int> oldCharFormats(CharFormats);
  try {
    for (int i = from; i < to; ++i) {
      TIETextFormat f = FormatOf(i);
      change(f);
      SetCharFormat(i, f);
    }
  } catch (...) {
    Formats.swap(oldFormats);
    CharFormats.swap(oldCharFormats);
    throw;
  }
  CurrentFormat = std::move(current);
  UpdateControl();
}

template <typename Fn>
void TIETextControl::ChangeSelectionFormats(Fn change) {
  ClampPositions();
  ChangeFormats(SelStart, std::min(SelStop, int(Text.size())), true, change);
}

void TIETextControl::SetParagraphAlignment(uint8_t a) {
  ClampPositions();
  int len = int(Text.size());
  int from = std::min(CaretPos, len);
  while (from > 0 && Text[size_t(from - 1)] != '\n') --from;
  int to = std::min(CaretPos, len);
  while (to < len && Text[size_t(to)] != '\n') ++to;
  ChangeFormats(from, to, true, [a](TIETextFormat& f) { f.Alignment = a; });
}

void TIETextControl::ToggleStyle(int bit) {
  ClampPositions();
  const uint8_t mask = uint8_t(1u << bit);
  if (SelStart < SelStop && SelStart < int(Text.size())) {
    // the first selected character decides for all of them
    const bool set = (FormatOf(SelStart).FontStyle & mask) != 0;
    ChangeFormats(SelStart, std::min(SelStop, int(Text.size())), false,
        [&](TIETextFormat& f) { f.FontStyle = set ? uint8_t(f.FontStyle & ~mask) : uint8_t(f.FontStyle | mask); });
  } else {
    CurrentFormat.FontStyle ^= mask;
    UpdateControl();
  }
}

void TIETextControl::SetFontOfSelection(TFont* font) {
  const std::string name = font->GetName().substr(0, 255);
  const int height = font->GetHeight();
  const uint8_t style = uint8_t(font->GetStyle() & 15);
  const TColor color = font->GetColor();
  ChangeSelectionFormats([&](TIETextFormat& f) {
    f.FontName = name;
    f.FontHeight = height;
    f.FontStyle = style;
    f.Color = color;
  });
}

void TIETextControl::SetBackColorOfSelection(TColor color) {
  ChangeSelectionFormats([&](TIETextFormat& f) { f.BackColor = color; });
}

// A height one step larger or smaller, never 0, and within what drawing carries.
void TIETextControl::GrowFont() {
  ChangeSelectionFormats([](TIETextFormat& f) {
    const int32_t h = IEVHoldFontHeight(f.FontHeight >= 0 ? int64_t(f.FontHeight) + 1 : int64_t(f.FontHeight) - 1);
    f.FontHeight = h == 0 ? 1 : h;
  });
}

void TIETextControl::ShrinkFont() {
  ChangeSelectionFormats([](TIETextFormat& f) {
    const int32_t h = IEVHoldFontHeight(f.FontHeight >= 0 ? int64_t(f.FontHeight) - 1 : int64_t(f.FontHeight) + 1);
    f.FontHeight = h == 0 ? 1 : h;
  });
}

// ---- caret moves ----

void TIETextControl::Moved(int oldCaret, int shift) {
  // The format at the new place is copied before anything changes and moved in whole: a copy refused
  // puts the caret back where it was, with the selection and CurrentFormat as they were.
  if (CaretPos > 0) {
    TIETextFormat f;
    try {
      f = FormatOf(CaretPos - 1);
    } catch (...) {
      CaretPos = oldCaret;
      throw;
    }
    f.RefCount = 0;
    CurrentFormat = std::move(f);
  }
  const int c = CaretPos;
  if (shift & ssShift) {
    if (SelStart == 0 && SelStop == 0) {
      SelStart = oldCaret;
      SelStop = c;
    } else if (oldCaret < c) {
      if (SelStop < c) SelStop = c; else SelStart = c;
    } else {
      if (c < SelStart) SelStart = c; else SelStop = c;
    }
    if (SelStop < SelStart) std::swap(SelStart, SelStop);
  } else {
    ClearSelection();
  }
  UpdateControl();
}

int TIETextControl::PreviousWordStart(int p) const {
  const int len = int(Text.size());
  if (len == 0) return 0;
  p = std::min(p, len) - 1;
  while (p > 0 && Blank(Text[size_t(p)])) --p;
  while (p > 0 && !Blank(Text[size_t(p - 1)])) --p;
  if (p >= 0 && p < len && Blank(Text[size_t(p)])) ++p;
  return std::clamp(p, 0, std::max(0, len - 1));
}

int TIETextControl::NextWordStart(int p) const {
  const int len = int(Text.size());
  if (len == 0) return 0;  // an empty text has no character to stand on
  while (p < len && !Blank(Text[size_t(p)])) ++p;
  while (p < len && Blank(Text[size_t(p)])) ++p;
  return std::clamp(p, 0, len - 1);
}

int TIETextControl::LineUpDown(int p, bool up) const {
  const int len = int(Text.size());
  if (CharY.size() != size_t(len) + 1 || CharY[size_t(p)] < 0) return p;
  const int y = CharY[size_t(p)], x = CharX[size_t(p)];
  int q = -1;
  if (up) {
    for (int i = p - 1; i >= 0; --i)
      if (CharY[size_t(i)] >= 0 && CharY[size_t(i)] < y) {
        q = i;
        break;
      }
    if (q < 0) return p;  // already on the first line
    const int lineY = CharY[size_t(q)];
    while (q > 0 && CharY[size_t(q - 1)] == lineY && CharX[size_t(q)] > x) --q;
  } else {
    for (int i = p + 1; i <= len; ++i)
      if (CharY[size_t(i)] > y) {
        q = i;
        break;
      }
    if (q < 0) return p;
    const int lineY = CharY[size_t(q)];
    while (q < len && CharY[size_t(q + 1)] == lineY && CharX[size_t(q + 1)] <= x) ++q;
  }
  const int lineY = CharY[size_t(q)];
  if (q < len && CharY[size_t(q + 1)] == lineY && std::abs(CharX[size_t(q + 1)] - x) < std::abs(CharX[size_t(q)] - x))
    ++q;
  return q;
}

// ---- keyboard ----

bool TIETextControl::DoKeyDown(TMessage& m) {
  WORD key = WORD(m.WParam);
  KeyDown(key, KeyDataToShiftState(m.LParam));
  if (key == 0) return true;
  return inherited::DoKeyDown(m);
}

void TIETextControl::KeyDown(WORD& key, int shift) {
  ClampPositions();
  EnsureCaches();
  const int len = int(Text.size());
  const int old = CaretPos;
  const bool ctrl = (shift & ssCtrl) != 0;
  const int sc = ShortCut(key, shift & (ssCtrl | ssShift | ssAlt));
  auto is = [&](TIEVectShortcut s) { return IEVectShortcuts[s] != 0 && sc == IEVectShortcuts[s]; };
  auto lineStartOf = [&](int p) {
    if (p >= len && len > 0 && CharY[size_t(len)] < 0) return p;
    int y = CharY[size_t(p)];
    while (p > 0 && CharY[size_t(p - 1)] == y) --p;
    return p;
  };
  switch (key) {
    case VK_BACK:
      if (SelStart < SelStop) DeleteSelection();
      else if (CaretPos > 0) {  // at 0 there is nothing before the caret
        DeleteChar(CaretPos - 1);
        --CaretPos;
      }
      UpdateControl();
      return;
    case VK_RETURN:
      InsertChar('\n');
      UpdateControl();
      return;
    case VK_END:
      if (ctrl) CaretPos = len;
      else if (CaretPos < len) {
        int y = CharY[size_t(CaretPos)];
        int p = CaretPos;
        while (p + 1 < len && CharY[size_t(p + 1)] == y) ++p;
        CaretPos = (p + 1 == len && CharY[size_t(len)] == y && Text[size_t(p)] != '\n') ? len : p;
      }
      Moved(old, shift);
      return;
    case VK_HOME:
      CaretPos = ctrl ? 0 : lineStartOf(CaretPos);
      Moved(old, shift);
      return;
    case VK_LEFT:
      CaretPos = ctrl ? PreviousWordStart(CaretPos) : std::max(0, CaretPos - 1);
      Moved(old, shift);
      return;
    case VK_RIGHT:
      CaretPos = ctrl ? NextWordStart(CaretPos) : std::min(len, CaretPos + 1);
      Moved(old, shift);
      return;
    case VK_UP:
    case VK_DOWN:
      CaretPos = LineUpDown(CaretPos, key == VK_UP);
      Moved(old, shift);
      return;
    case VK_INSERT:
      InsertMode = !InsertMode;
      return;
    case VK_DELETE:
      if (SelStart < SelStop) DeleteSelection();
      else DeleteChar(CaretPos);
      UpdateControl();
      return;
    case VK_F1:
    case VK_F2:
      if (shift & ssShift) {
        if (key == VK_F1) ShrinkFont(); else GrowFont();
      }
      return;
    default:
      break;
  }
  if (is(iescAlignLeft)) SetParagraphAlignment(0);
  else if (is(iescAlignRight)) SetParagraphAlignment(1);
  else if (is(iescAlignCenter)) SetParagraphAlignment(2);
  else if (is(iescJustify)) SetParagraphAlignment(3);
  else if (is(iescCopy)) CopyToClipboard();
  else if (is(iescCut)) {
    if (CopyToClipboard()) DeleteSelection();
    UpdateControl();
  } else if (is(iescPaste)) {
    PasteOverSelection();
    UpdateControl();
  } else if (is(iescBold)) ToggleStyle(0);
  else if (is(iescItalic)) ToggleStyle(1);
  else if (is(iescUnderline)) ToggleStyle(2);
  else if (is(iescFont)) {
    if (UniformFormat) return;
    LOGFONTA lf{};
    lf.lfHeight = CurrentFormat.FontHeight;
    lf.lfWeight = (CurrentFormat.FontStyle & 1) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = (CurrentFormat.FontStyle & 2) ? 1 : 0;
    lf.lfUnderline = (CurrentFormat.FontStyle & 4) ? 1 : 0;
    lf.lfStrikeOut = (CurrentFormat.FontStyle & 8) ? 1 : 0;
    lf.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(lf.lfFaceName, CurrentFormat.FontName.c_str(), LF_FACESIZE - 1);
    CHOOSEFONTA cf{};
    cf.lStructSize = sizeof cf;
    cf.hwndOwner = HandleAllocated() ? GetHandle() : nullptr;
    cf.lpLogFont = &lf;
    cf.Flags = CF_SCREENFONTS | CF_EFFECTS | CF_INITTOLOGFONTSTRUCT;
    cf.rgbColors = ColorToRGB(CurrentFormat.Color);
    if (ChooseFontA(&cf)) {
      TFont font;
      font.SetName(lf.lfFaceName);
      font.SetHeight(lf.lfHeight);
      font.SetStyle((lf.lfWeight >= FW_BOLD ? fsBold : 0) | (lf.lfItalic ? fsItalic : 0) |
                    (lf.lfUnderline ? fsUnderline : 0) | (lf.lfStrikeOut ? fsStrikeOut : 0));
      font.SetColor(TColor(cf.rgbColors));
      SetFontOfSelection(&font);
    }
  } else if (is(iescBackColor)) {
    if (UniformFormat) return;
    TColorDialog* dialog = New<TColorDialog>(nullptr);
    try {
      dialog->SetColor(CurrentFormat.BackColor);
      if (dialog->Execute()) SetBackColorOfSelection(dialog->GetColor());
    } catch (...) {
      dialog->Free();
      throw;
    }
    dialog->Free();
  }
}

void TIETextControl::HandleChar(char c) {
  if (uint8_t(c) < 32 || uint8_t(c) == 127) return;
  ClampPositions();
  // The character goes in after the selection first, and the selection (and in overwrite mode the
  // character after it) goes only once it is in: an insert refused for memory leaves the text as it
  // was. Deleting takes no memory.
  const int from = SelStart, to = std::min(SelStop, int(Text.size()));
  const int caret = CaretPos;
  if (from < to) CaretPos = to;
  try {
    InsertChar(c);
  } catch (...) {
    CaretPos = caret;
    throw;
  }
  if (from < to) {
    for (int i = to - 1; i >= from; --i) DeleteChar(i);
    CaretPos = from + 1;
    ClearSelection();
  }
  if (!InsertMode) DeleteChar(CaretPos);
  ClearCaches(0);
  if (HandleAllocated()) {
    Invalidate();
    Update();
  }
}

// ---- mouse ----

int TIETextControl::CaretFromPoint(int x, int y) const {
  const int len = int(Text.size());
  if (CharY.size() != size_t(len) + 1) return 0;
  int i = 0;
  while (i <= len && (CharY[size_t(i)] < 0 || CharY[size_t(i)] <= y)) ++i;
  i = std::max(0, i - 1);
  const int lineY = CharY[size_t(i)];
  while (i > 0 && CharY[size_t(i - 1)] == lineY && x < CharX[size_t(i)] - 1) --i;
  return i;
}

void TIETextControl::DoMouseDown(TMouseButton b, int shift, int x, int y) {
  if (CanFocus()) SetFocus();
  EnsureCaches();
  // The new caret, selection and format are had first and taken together, as a key's move does: a copy
  // of the format refused leaves the caret, the selection and CurrentFormat as they were, and tells
  // nobody of a move.
  const int caret = CaretFromPoint(x, y);
  int selStart = 0, selStop = 0;
  if (shift & ssShift) {
    const int from = CaretFromPoint(Anchor.x, Anchor.y);
    selStart = std::min(from, caret);
    selStop = std::max(from, caret);
  }
  TIETextFormat format;
  if (caret > 0) {
    format = FormatOf(caret - 1);
    format.RefCount = 0;
  }
  CaretPos = caret;
  if (shift & ssShift) {
    SelStart = selStart;
    SelStop = selStop;
  } else {
    ClearSelection();
  }
  if (caret > 0) CurrentFormat = std::move(format);
  Anchor = POINT{x, y};
  MouseSelecting = b == mbLeft;
  UpdateControl();
  if (OnCursorMoved) OnCursorMoved(this);
  inherited::DoMouseDown(b, shift, x, y);
}

void TIETextControl::SelectWordAtCaret() {
  ClampPositions();
  const int len = int(Text.size());
  if (len == 0) return;
  int p = std::min(CaretPos, len - 1);
  int from = p, to = p;
  while (from > 0 && !Blank(Text[size_t(from - 1)])) --from;
  while (to < len && !Blank(Text[size_t(to)])) ++to;
  SelStart = from;
  SelStop = to;
  CaretPos = to;
  UpdateControl();
}

// ---- messages ----

void TIETextControl::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_ERASEBKGND:
      m.Result = 0;
      return;
    case WM_GETDLGCODE:
      // Every key stays with the memo: Enter starts a line, Esc ends the edit (the view's key
      // handler), Tab and the arrows move in the text; a form's default and cancel buttons and its
      // Tab order would otherwise take them.
      m.Result = DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTCHARS;
      return;
    case CM_WANTSPECIALKEY:
      if (WantsSpecialKey(m.WParam)) {
        // the key the control takes reaches its key-up handling (OnKeyUp), with the shift state of
        // the key data
        TMessage up{WM_KEYUP, m.WParam, m.LParam, 0};
        DoKeyUp(up);
        m.Result = 1;
        return;
      }
      break;
    case CN_CHAR:
      HandleChar(char(m.WParam));
      m.Result = 1;
      return;
    case WM_CHAR:  // a character that reached the window without the library's loop
      HandleChar(char(m.WParam));
      m.Result = 0;
      return;
    case WM_KILLFOCUS:
      inherited::WndProc(m);
      HideCaret(GetHandle());
      DestroyCaret();
      return;
    case WM_LBUTTONDBLCLK:
      inherited::WndProc(m);
      SelectWordAtCaret();
      return;
    case WM_MOUSEMOVE:
      if (MouseSelecting && (m.WParam & MK_LBUTTON)) {
        EnsureCaches();
        int x = short(LOWORD(m.LParam)), y = short(HIWORD(m.LParam));
        int from = CaretFromPoint(Anchor.x, Anchor.y), to = CaretFromPoint(x, y);
        SelStart = std::min(from, to);
        SelStop = std::max(from, to);
        if (SelStart == SelStop) SelStart = SelStop = 0;
        CaretPos = to;
        UpdateControl();
        if (OnCursorMoved) OnCursorMoved(this);
      }
      break;
    case WM_LBUTTONUP:
      MouseSelecting = false;
      break;
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE: {
      WORD key = m.Msg == WM_CUT ? 'X' : m.Msg == WM_COPY ? 'C' : 'V';
      KeyDown(key, ssCtrl);
      m.Result = 0;
      return;
    }
    case WM_SIZE:
      inherited::WndProc(m);
      UpdateControl();
      return;
    default:
      break;
  }
  inherited::WndProc(m);
}

// ---- clipboard ----

namespace {
class ClipboardSession {
 public:
  ClipboardSession() : open_(IEOpenClipboardRetry()) {}
  ~ClipboardSession() {
    if (open_) CloseClipboard();
  }
  ClipboardSession(const ClipboardSession&) = delete;
  ClipboardSession& operator=(const ClipboardSession&) = delete;
  bool IsOpen() const { return open_; }

 private:
  bool open_;
};

// The largest block the control puts on the clipboard: the formats of a selection take 281 bytes a
// character, so millions of characters would ask for gigabytes (and wrap a 32-bit size).
constexpr uint64_t kMaxClipboardBlock = uint64_t(1) << 30;

// A clipboard block of `size` bytes; none beyond kMaxClipboardBlock or when the platform refuses it.
HGLOBAL NewBlock(uint64_t size) {
  if (size > kMaxClipboardBlock) return nullptr;
  return GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, size_t(size));
}

// The block's memory, or null (the block is then freed).
void* LockOrFree(HGLOBAL& h) {
  void* p = GlobalLock(h);
  if (!p) {
    GlobalFree(h);
    h = nullptr;
  }
  return p;
}
// A clipboard block held locked for the scope; p is null when there is none or it cannot be locked.
struct LockedBlock {
  explicit LockedBlock(HGLOBAL block) : h(block), p(h ? GlobalLock(h) : nullptr), size(p ? GlobalSize(h) : 0) {}
  ~LockedBlock() {
    if (p) GlobalUnlock(h);
  }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;
  HGLOBAL h;
  const void* p;
  size_t size;
};
// A clipboard block that is freed unless it was handed to the clipboard.
struct TClipboardBlock {
  HGLOBAL h = nullptr;
  ~TClipboardBlock() {
    if (h) GlobalFree(h);
  }
  // Puts the block on the clipboard as `format`; it is the clipboard's from then on.
  bool PutAs(UINT format) {
    if (!h || !SetClipboardData(format, h)) return false;
    h = nullptr;
    return true;
  }
};
}  // namespace

bool TIETextControl::CopyToClipboard() {
  ClampPositions();
  const int stop = std::min(SelStop, int(Text.size()));
  const int n = stop - SelStart;
  if (n <= 0) return false;
  // Both blocks are made before the clipboard is emptied: a copy that cannot have its text leaves
  // what the clipboard held. The formats are the smaller part; a selection too large for them still
  // copies its text.
  TClipboardBlock text, memo;
  text.h = NewBlock(uint64_t(2) * uint64_t(n) + 1);
  if (auto* p = text.h ? static_cast<char*>(LockOrFree(text.h)) : nullptr) {
    for (int i = SelStart; i < stop; ++i) {
      if (Text[size_t(i)] == '\n') *p++ = '\r';
      *p++ = Text[size_t(i)];
    }
    *p = 0;
    GlobalUnlock(text.h);
  }
  if (!text.h) return false;
  memo.h = NewBlock(uint64_t(n) * (kRecordBytes + 1) + 1);
  if (auto* p = memo.h ? static_cast<uint8_t*>(LockOrFree(memo.h)) : nullptr) {
    std::memcpy(p, Text.data() + SelStart, size_t(n));
    p[n] = 0;
    for (int i = 0; i < n; ++i) FormatOf(SelStart + i).WriteRecord(p + n + 1 + size_t(i) * kRecordBytes);
    GlobalUnlock(memo.h);
  }
  ClipboardSession session;
  if (!session.IsOpen()) return false;
  EmptyClipboard();
  const bool copied = text.PutAs(CF_TEXT);
  memo.PutAs(IETextMemoClipboardFormat);
  return copied;
}

// The pasted text takes the selection's place. It is inserted after the selection first, and the
// selection goes only once something came: an empty clipboard, one that cannot be opened, or memory
// refused on the way leaves the text and the selection as they were.
void TIETextControl::PasteOverSelection() {
  ClampPositions();
  const int len = int(Text.size());
  const int from = std::clamp(SelStart, 0, len), to = std::clamp(SelStop, 0, len);
  if (from >= to) {
    PasteFromClipboard();
    return;
  }
  const int caret = CaretPos;
  CaretPos = to;
  int inserted = 0;
  try {
    inserted = PasteFromClipboard();
  } catch (...) {
    CaretPos = caret;
    throw;
  }
  if (inserted == 0) {
    CaretPos = caret;
    return;
  }
  for (int i = to - 1; i >= from; --i) DeleteChar(i);
  CaretPos = from + inserted;
  ClearSelection();
}

int TIETextControl::PasteFromClipboard() {
  ClipboardSession session;
  if (!session.IsOpen()) return 0;
  // A paste that runs out of memory part-way takes back what it inserted, and every block it locked
  // is unlocked, also then.
  ClampPositions();
  const int at = std::clamp(CaretPos, 0, int(Text.size()));
  TIETextFormat current = CurrentFormat;
  size_t inserted = 0;
  auto insert = [&](char c) {
    InsertChar(c);
    ++inserted;
  };
  try {
    if (IETextMemoClipboardFormat && IsClipboardFormatAvailable(IETextMemoClipboardFormat)) {
      const LockedBlock b(GetClipboardData(IETextMemoClipboardFormat));
      if (const auto* p = static_cast<const uint8_t*>(b.p)) {
        // The block comes from any process: the characters must end with a NUL inside it, and the
        // formats that follow must all fit.
        const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, b.size));
        const size_t n = nul ? size_t(nul - p) : 0;
        if (nul && (b.size - n - 1) / kRecordBytes >= n) {
          for (size_t i = 0; i < n; ++i) {
            CurrentFormat.ReadRecord(p + n + 1 + i * kRecordBytes);
            CurrentFormat.RefCount = 0;
            insert(char(p[i]));
          }
          return int(inserted);
        }
      }
    }
    if (IsClipboardFormatAvailable(CF_TEXT)) {
      const LockedBlock b(GetClipboardData(CF_TEXT));
      if (const char* p = static_cast<const char*>(b.p))
        for (size_t i = 0; i < b.size && p[i]; ++i)
          if (p[i] != '\r') insert(p[i]);
    }
    return int(inserted);
  } catch (...) {
    for (; inserted > 0; --inserted) DeleteChar(at);
    CaretPos = at;
    CurrentFormat = std::move(current);
    throw;
  }
}

// ---- TIEEdit ----

UI_IMPLEMENT_CLASS(TIEEdit, ui::TEdit, ui::DefaultFactory<TIEEdit>, nullptr, nullptr, nullptr)

void TIEEdit::WndProc(TMessage& m) {
  if (m.Msg == WM_GETDLGCODE) {
    // Enter stores the text and Esc brings back the old one (the view's key handler), Tab is
    // swallowed: none of them may press a form's button or move the focus away from the edit.
    inherited::WndProc(m);
    m.Result |= DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTCHARS;
    return;
  }
  if (m.Msg == CM_WANTSPECIALKEY && WantsSpecialKey(m.WParam)) {
    TMessage up{WM_KEYUP, m.WParam, m.LParam, 0};  // as the text control: OnKeyUp sees the key
    DoKeyUp(up);
    m.Result = 1;
    return;
  }
  inherited::WndProc(m);
}

bool TIEEdit::DoKeyPress(TMessage& m) {
  if (m.WParam == VK_TAB) {
    m.WParam = 0;
    return true;
  }
  return inherited::DoKeyPress(m);
}
