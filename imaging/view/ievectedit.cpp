// In-place editing of text objects (the single-line TIEEdit) and memo objects (the rich-text
// TIETextControl): starting and ending, placing the editor over the object, and the editors' keys.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "ievect.h"
#include "ievectglobals.h"
#include "ietextutils.h"

using namespace ui;

namespace {

// The coordinate an extent of image pixels past `from`, as the nearest one drawing carries: the sum
// of a record's value and an editor's size stays inside 32 bits.
int32_t Beyond(int32_t from, double extent) {
  return IEVHoldCoordinate(int64_t(IEVHoldCoordinate(from)) + int64_t(std::clamp(std::trunc(extent), -2e9, 2e9)));
}

// The longest memo edited in place: the editor keeps a copy of the text with a format index and a
// layout of 16 bytes for every character, and lays it all out at each paint. A longer memo is
// shown, not edited.
constexpr size_t kMaxEditedMemoLength = size_t(1) << 20;

// Greek and Russian systems type in their own charset.
int EditorCharset(int current) {
  switch (PRIMARYLANGID(LANGIDFROMLCID(GetThreadLocale()))) {
    case LANG_GREEK: return GREEK_CHARSET;
    case LANG_RUSSIAN: return RUSSIAN_CHARSET;
    default: return current;
  }
}

// Width in pixels of a text in a font.
int TextWidth(TFont* font, const std::string& text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font->GetHandle());
  SIZE sz{0, 0};
  if (!text.empty()) GetTextExtentPoint32A(dc, text.data(), int(text.size()), &sz);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return sz.cx;
}

// The memo's text and formats as the control holds them at the end of an edit are the object's.
bool SameMemo(const TIEVObjectRecord& r, const TIETextControl& c) {
  if (r.Text != c.Text || r.MemoCharFormats != c.CharFormats || r.MemoFormats.size() != c.Formats.size()) return false;
  for (size_t i = 0; i < c.Formats.size(); ++i)
    if (!r.MemoFormats[i].SameAs(c.Formats[i])) return false;
  return true;
}

}  // namespace

bool TImageryVect::EditText(int hobj) {
  TIEVObjectRecord* r = ObjectRecord(hobj);
  if (!r || hobj == IEV_TEMPLATE || (r->Kind != ievkTEXT && r->Kind != ievkMEMO)) return false;
  if (EditIndex >= 0) {
    EndTextEdit();
    EditIndex = -1;
  }
  EditIndex = Resolve(hobj, false);
  StartTextEdit();
  Repaint();
  return EditIndex >= 0;
}

void TImageryVect::StartTextEdit() {
  if (EditIndex < 0 || EditIndex >= int(Records.size()) || !Records[size_t(EditIndex)]) {
    EditIndex = -1;
    return;
  }
  TIEVObjectRecord& r = *Records[size_t(EditIndex)];
  // The editors take their font from the record: an object without one is not edited.
  if (!r.TextEditable || !r.Font || (r.Kind != ievkTEXT && r.Kind != ievkMEMO) ||
      (r.Kind == ievkMEMO && r.Text.size() > kMaxEditedMemoLength)) {
    EditIndex = -1;
    return;
  }
  EditStartCorner = POINT{r.X2, r.Y2};
  // An editor that cannot be shown, or a start its handler refuses, leaves no edit behind: the
  // view editing nothing, the editors hidden and empty, so that no later end of editing stores their
  // text into the object.
  try {
    if (r.Kind == ievkTEXT) {
      TextEdit->SetParent(this);
      TextEdit->SetBorderStyle(bsNoBorder);
      UpdateTextEditorBounds();
      TextEdit->GetFont()->SetCharset(EditorCharset(TextEdit->GetFont()->GetCharset()));
      EditStartText = r.Text;
      TextEdit->SetText(r.Text);
      TextEdit->SetVisible(true);
      if (TextEdit->CanFocus()) TextEdit->SetFocus();
    } else {
      TextControl->BackgroundBitmap = GetBackBufferBitmap();
      TextControl->SetParent(this);
      UpdateTextEditorBounds();
      TextControl->TextFont->SetCharset(EditorCharset(TextControl->TextFont->GetCharset()));
      // The control works on copies: the object keeps its own until the editing ends, so a failure on
      // the way loses nothing.
      TextControl->Text = r.Text;
      TextControl->Formats = r.MemoFormats;
      TextControl->CharFormats = r.MemoCharFormats;
      TextControl->Init();
      TextControl->SetVisible(true);
      if (TextControl->CanFocus()) TextControl->SetFocus();
    }
    if (OnActivateTextEdit) OnActivateTextEdit(this);
  } catch (...) {
    AbandonTextEdit();
    throw;
  }
}

void TImageryVect::AbandonTextEdit() noexcept {
  EditIndex = -1;
  EditUndo.clear();
  try {
    TextEdit->SetVisible(false);
    TextEdit->SetText("");
    TextControl->SetVisible(false);
    if (!Destroying && CanFocus()) SetFocus();  // the focus an editor took comes back
  } catch (...) {
    // an editor that cannot be hidden stays shown, but edits nothing
  }
  TextControl->Text.clear();
  TextControl->Formats.clear();
  TextControl->CharFormats.clear();
  TextControl->BackgroundBitmap = nullptr;
}

void TImageryVect::EndTextEdit() {
  if (EditIndex < 0) return;
  const int h = EditIndex;
  // The editor's text is read while the edit is still open: a read refused for memory leaves the
  // editor shown with what was typed, and the edit goes on.
  std::string typed;
  if (h < int(Records.size()) && Records[size_t(h)] && Records[size_t(h)]->Kind == ievkTEXT) typed = TextEdit->GetText();
  EditIndex = -1;  // hiding the editor moves the focus: nothing may start this again meanwhile
  if (h >= int(Records.size()) || !Records[size_t(h)]) {
    EditUndo.clear();
    return;
  }
  TIEVObjectRecord& r = *Records[size_t(h)];
  bool changed = false;
  if (r.Kind == ievkTEXT) {
    changed = typed != r.Text;
    r.Text.swap(typed);
    if (!Destroying && r.AutoSize) r.X2 = Beyond(r.X1, TextWidth(TextEdit->GetFont(), r.Text) * 100.0 / GetZoomX());
    TextEdit->SetVisible(false);
  } else if (r.Kind == ievkMEMO) {
    TextControl->PackFormats();
    if (!Destroying && r.AutoSize) {
      // The editor was given the box's rows, its last row included; the box changes only when the
      // text made the editor change that height, and then takes the image rows that hold it.
      const int height = TextControl->GetClientRect().bottom - TextControl->GetClientRect().top;
      if (height != ImageToClientY(IEVHoldCoordinate(r.Y2) + 1) - ImageToClientY(IEVHoldCoordinate(r.Y1)))
        r.Y2 = Beyond(r.Y1, std::max(0.0, std::ceil(height * 100.0 / GetZoomY() - 1e-9) - 1));
    }
    changed = !SameMemo(r, *TextControl);
    r.Text = std::move(TextControl->Text);
    r.MemoFormats = std::move(TextControl->Formats);
    r.MemoCharFormats = std::move(TextControl->CharFormats);
    TextControl->Text.clear();
    TextControl->Formats.clear();
    TextControl->CharFormats.clear();
    TextControl->SetVisible(false);
    TextControl->BackgroundBitmap = nullptr;
  }
  // An edit that changed nothing takes no undo entry; one that cannot be stacked leaves the edit
  // stored, without undo. The edit ends whole, told as changed, also when the undo or the handler
  // raises; the first of them travels on afterwards.
  TIEHeldRaise notices;
  // An AutoSize box fitted to its text changes the object as much as the text does.
  notices.Run([&] { SettleEditUndo(changed || r.X2 != EditStartCorner.x || r.Y2 != EditStartCorner.y); });
  if (OnDeactivateTextEdit) notices.Run([&] { OnDeactivateTextEdit(this); });
  if (!Destroying && CanFocus()) SetFocus();
  notices.Run([&] { DoVectorialChanged(); });
  notices.Raise();
}

void TImageryVect::UpdateTextEditorBounds() {
  if (EditIndex < 0 || EditIndex >= int(Records.size()) || !Records[size_t(EditIndex)]) return;
  TIEVObjectRecord& r = *Records[size_t(EditIndex)];
  if (!r.Font) return;
  // the object's values as drawing holds them: any the application set places the editor as they draw
  const int32_t ix2 = IEVHoldCoordinate(r.X2), iy2 = IEVHoldCoordinate(r.Y2);
  const int32_t fontHeight = IEVHoldFontHeight(r.Font->lfHeight);
  const int x1 = ImageToClientX(IEVHoldCoordinate(r.X1)), y1 = ImageToClientY(IEVHoldCoordinate(r.Y1));
  const int x2 = ImageToClientX(ix2), y2 = ImageToClientY(iy2);
  if (r.Kind == ievkTEXT) {
    TextEdit->SetBounds(x1, y1, x2 - x1, y2 - y1);
    TFont* f = TextEdit->GetFont();
    f->SetColor(r.PenColor);
    TextEdit->SetColor(r.BrushStyle != bsSolid ? GetBackground() : r.BrushColor);
    f->SetHeight(fontHeight != 0 ? int(std::trunc(fontHeight * GetZoomY() / 100)) : y2 - y1);
    f->SetName(r.Font->lfFaceName);
    f->SetStyle(GetObjFontStyles(EditIndex));
  } else if (r.Kind == ievkMEMO) {
    TIETextControl* c = TextControl;
    // The memo is drawn over its last image pixel whole (one client pixel at 100 %, two at 200 %):
    // the editor covers the same pixels, so its text wraps and aligns as the drawing's does.
    c->SetBounds(x1, y1, ImageToClientX(ix2 + 1) - x1, ImageToClientY(iy2 + 1) - y1);
    c->MarginLeft = r.MemoMargins[0], c->MarginTop = r.MemoMargins[1];
    c->MarginRight = r.MemoMargins[2], c->MarginBottom = r.MemoMargins[3];
    c->TextFont->SetName(r.Font->lfFaceName);
    c->TextFont->SetStyle(IELogFontToStyleBits(r.Font.get()));
    c->TextFont->SetColor(r.PenColor);
    c->TextFont->SetHeight(fontHeight);
    c->TextBrush->SetColor(r.BrushColor);
    c->TextBrush->SetStyle(IEVBrushStyle(r.MemoBackgroundStyle));
    c->Alignment = r.TextAlign;
    c->BackgroundBrush->SetColor(r.BrushColor);
    c->BackgroundBrush->SetStyle(IEVBrushStyle(r.BrushStyle));
    c->SetUniformFormat(r.MemoUniformFormat);
    c->AutoHeight = r.AutoSize;
    c->LineSpacing = r.MemoLineSpacing;
    c->BorderPen->SetColor(r.MemoBorderColor);
    c->BorderPen->SetStyle(IEVPenStyle(r.MemoBorderStyle));
    c->FixedLineHeight = r.MemoLineHeight;
    c->ZoomFactor = GetZoomY() / 100;
  }
}

// the editor follows the view also when a handler told on the way raises
void TImageryVect::UpdateView() {
  TIEHeldRaise notices;
  notices.Run([&] { inherited::UpdateView(); });
  notices.Run([&] { UpdateTextEditorBounds(); });
  notices.Raise();
}

void TImageryVect::DoViewChange(int change) {
  TIEHeldRaise notices;
  notices.Run([&] { inherited::DoViewChange(change); });
  if (EditIndex >= 0) notices.Run([&] { UpdateTextEditorBounds(); });
  notices.Raise();
}

TNotifyEvent TImageryVect::GetOnTextEditCursorMoved() const { return TextControl->OnCursorMoved; }
void TImageryVect::SetOnTextEditCursorMoved(TNotifyEvent e) { TextControl->OnCursorMoved = e; }

// With AutoSize the object ends one "M" after the text while it is typed.
void TImageryVect::TextEditChange(TObject* Sender) {
  (void)Sender;
  if (EditIndex < 0 || EditIndex >= int(Records.size()) || !Records[size_t(EditIndex)]) return;
  TIEVObjectRecord& r = *Records[size_t(EditIndex)];
  if (r.Kind != ievkTEXT || !r.AutoSize) return;
  TFont* f = TextEdit->GetFont();
  const int w = TextWidth(f, TextEdit->GetText());
  TextEdit->SetWidth(w);
  r.X2 = Beyond(r.X1, (w + TextWidth(f, "M")) * 100.0 / GetZoomX());
  Repaint();
}

void TImageryVect::TextEditKeyDown(TObject* Sender, WORD& key, int shift) {
  (void)Sender;
  if (OnTextKeyDown) OnTextKeyDown(TextEdit, key, shift);
  if (key == VK_RETURN) {
    key = 0;
    CancelInteract();
    DoVectorialChanged();
  } else if (key == VK_ESCAPE) {
    key = 0;
    // The text as it was when the editing began: an edit control's own undo would take back only
    // its last operation.
    TextEdit->SetText(EditStartText);
    CancelInteract();
  }
}

void TImageryVect::MemoKeyDown(TObject* Sender, WORD& key, int shift) {
  (void)Sender;
  if (OnTextKeyDown) OnTextKeyDown(TextControl, key, shift);
  if (key == VK_ESCAPE) {
    key = 0;
    CancelInteract();
  }
}
