// TIETextControl, the rich-text editor of memo objects: 8-bit text with a format per character, word
// wrap, margins, caret and selection, keyboard and mouse editing and clipboard exchange in the format
// "IMAGERY TEXTMEMO". It lays its text out with TIETextLayout, which also draws memo objects.
// TIEEdit is the single-line in-place editor of text objects.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ietextlayout.h"
#include "uibitmap.h"
#include "uicontrols.h"
#include "uistdctrls.h"

class TIECanvas;

extern UINT IETextMemoClipboardFormat;  // "IMAGERY TEXTMEMO", registered at start-up
void IETextControlStaticInit();
void IETextControlStaticFini();

// The layout caches are the control's own: the caret, the mouse and the arrows read where the last
// layout put each character.
class TIETextControl : public ui::TCustomControl, public TIETextLayoutCaches {
  UI_DECLARE_CLASS(TIETextControl, ui::TCustomControl)
 public:
  TIETextControl();
  void Create(ui::TComponent* owner) override;
  void BeforeDestruction() override;
  ~TIETextControl() override;

  // After Text (and optionally CharFormats / Formats) were set: caret and selection 0, formats
  // completed and counted again, layout caches cleared, CurrentFormat from TextFont, TextBrush and
  // Alignment.
  void Init();
  void PackFormats();  // drops formats no character uses
  void SetUniformFormat(bool value);
  bool GetUniformFormat() const { return UniformFormat; }

  // Lays the text out in the box (width and height unzoomed) and draws it; the caches record where
  // every character and the caret went.
  void DrawText(TIECanvas* canvas, int left, int top, int width, int height);

  void InsertChar(char c);
  void DeleteChar(int index);
  void DeleteSelection();
  void ClearSelection() { SelStart = SelStop = 0; }
  // False when the selection's text did not reach the clipboard (none, or the clipboard busy or
  // refused): a cut then keeps the selection.
  bool CopyToClipboard();
  int PasteFromClipboard();  // inserts at the caret; the number of characters inserted
  void PasteOverSelection();  // Ctrl+V: the pasted text replaces the selection, when any came
  void SetParagraphAlignment(uint8_t a);
  void ToggleStyle(int bit);
  void SetFontOfSelection(ui::TFont* font);
  void SetBackColorOfSelection(ui::TColor color);
  void GrowFont();
  void ShrinkFont();
  // The key-pressed handling (the keyboard table); shift is a ui::ss* set.
  void KeyDown(WORD& key, int shift);
  void HandleChar(char c);

  // ---- text and formats ----
  std::string Text;                    // line feed separates paragraphs
  std::vector<int32_t> CharFormats;    // per character, an index into Formats
  std::vector<TIETextFormat> Formats;
  TIETextFormat CurrentFormat;         // given to the next typed character
  const TIETextFormat& FormatOf(int index) const;  // of a character, CurrentFormat when out of range

  // ---- layout caches (TIETextLayoutCaches, one entry more than the text: the caret at the end) ----
  void ClearCaches(int from) { ClearLayout(Text.size(), from); }

  // ---- caret and selection ----
  int CaretPos = 0;
  int CaretX = 0, CaretY = 0, CaretHeight = 0;
  int SelStart = 0, SelStop = 0;  // SelStart <= i < SelStop selected; both 0: none
  POINT Anchor{0, 0};
  int CaretFromPoint(int x, int y) const;

  // ---- settings ----
  bool InsertMode = true;
  uint8_t Alignment = 0;
  double ZoomFactor = 1.0;
  double MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;  // percent of the box
  int LineSpacing = 0;
  int FixedLineHeight = 0;
  bool AutoHeight = false;
  bool FixedColors = false;
  bool CollectText = false;
  std::string CollectedText;

  ui::TFont* TextFont = nullptr;
  ui::TBrush* TextBrush = nullptr;
  ui::TPen* BorderPen = nullptr;
  ui::TBrush* BackgroundBrush = nullptr;
  ui::TBitmap* BackgroundBitmap = nullptr;  // not owned: the view's back buffer
  ui::TNotifyEvent OnCursorMoved;

 protected:
  void CreateParams(ui::TCreateParams& p) override;
  void WndProc(ui::TMessage& m) override;
  void Paint() override;
  bool DoKeyDown(ui::TMessage& m) override;
  void DoMouseDown(ui::TMouseButton b, int shift, int x, int y) override;
  void UpdateControl();  // clears the caches and invalidates

 private:
  int AddFormat(const TIETextFormat& f);  // an equal one reused, else appended with count 0
  void ReleaseFormatOf(int index);
  void FormatFromDefaults(TIETextFormat& f) const;  // TextFont, TextBrush, Alignment
  TIETextBox Box() const;  // the settings the layout draws with
  void ClampPositions();  // CaretPos, SelStart and SelStop held to the text
  void Moved(int oldCaret, int shift);
  void SelectWordAtCaret();
  // The caches sized to the text, and laid out when a change cleared them since the last paint.
  void EnsureCaches();
  void LayOutOffScreen(int width, int height);  // the text drawn into OffScreen, filling the caches
  void PaintBackground();
  // Applies `change` to a copy of the format of every selected character and to CurrentFormat.
  template <typename Fn>
  void ChangeSelectionFormats(Fn change);
  // Applies `change` to the formats of the characters from..to-1, and to CurrentFormat when
  // `andCurrent`, as one step: a refusal on the way leaves every character, every count and
  // CurrentFormat as they were.
  template <typename Fn>
  void ChangeFormats(int from, int to, bool andCurrent, Fn change);
  void SetCharFormat(int index, const TIETextFormat& f);
  int PreviousWordStart(int p) const;
  int NextWordStart(int p) const;
  int LineUpDown(int p, bool up) const;

  ui::TBitmap* OffScreen = nullptr;
  bool UniformFormat = false;
  bool MouseSelecting = false;
};

// The in-place editor of text objects: a platform edit that wants the arrows and swallows Tab.
class TIEEdit : public ui::TEdit {
  UI_DECLARE_CLASS(TIEEdit, ui::TEdit)
 public:
  TIEEdit() = default;

 protected:
  void WndProc(ui::TMessage& m) override;
  bool DoKeyPress(ui::TMessage& m) override;
};
