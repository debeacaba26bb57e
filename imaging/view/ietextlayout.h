// TIETextLayout, the layout engine of memo text: word wrap, paragraph alignment and justification,
// line spacing and zoomed drawing of a text and its character formats in a box. It reads the text and
// the formats through const references: the text control lays out its own text with it, and the view
// draws a memo object's stored text with it, which a drawing can therefore never change.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uigraphics.h"

class TIECanvas;

// One character format. Stored as a fixed 280-byte record (clipboard, objects stream); the record is
// always written and read field by field.
struct TIETextFormat {
  int32_t RefCount = 0;  // characters of the owning list that use it
  std::string FontName;  // at most 255 characters
  int32_t FontHeight = -11;
  uint8_t FontStyle = 0;  // bit 0 bold, 1 italic, 2 underline, 3 strike-out
  int32_t Color = 0;
  int32_t BackColor = 0xFFFFFF;
  uint8_t BackStyle = 0;  // ui::TBrushStyle
  uint8_t Alignment = 0;  // 0 left, 1 right, 2 centre, 3 justify

  static constexpr int kRecordSize = 280;
  // Everything but the reference count.
  bool SameAs(const TIETextFormat& o) const;
  void WriteRecord(uint8_t* dest) const;    // kRecordSize bytes
  void ReadRecord(const uint8_t* source);   // kRecordSize bytes
};

// Where a layout put the characters: one entry more than the text (the caret at the end).
struct TIETextLayoutCaches {
  std::vector<int32_t> CacheLineHeight;  // zoomed after a zoomed drawing: a large font passes 16 bits
  std::vector<int16_t> CacheGlyphWidth;
  std::vector<uint8_t> CacheLeading, CacheDescent;
  std::vector<int32_t> CharX, CharY;  // client pixels; -1 not laid out
  // Sized to a text of `length` characters, the entries from `from` on cleared.
  void ClearLayout(size_t length, int from);
};

// The box a text is laid out in, and what its characters take when they have no format of their own.
struct TIETextBox {
  // The text font, the text brush and the alignment as one format: what every character takes under
  // UniformFormat. Its colour is also the border's under FixedColors.
  TIETextFormat Defaults;
  ui::TColor BorderColor = ui::clBlack;
  ui::TPenStyle BorderStyle = ui::psClear;
  ui::TColor BackgroundColor = ui::clWhite;
  ui::TBrushStyle BackgroundStyle = ui::bsSolid;
  double ZoomFactor = 1.0;
  double MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;  // percent of the box
  int LineSpacing = 0;
  int FixedLineHeight = 0;
  bool UniformFormat = false;
  bool FixedColors = false;  // the formats' colours give way to the text colour and the canvas's brush
};

class TIETextLayout {
 public:
  // The first `length` characters of `text`, character i in formats[charFormats[i]]. A character the
  // list gives no valid format takes `unlisted`; the caret outside the text takes `outside`. The
  // layout keeps the references: they must outlive it.
  TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted, const TIETextFormat& outside,
                const TIETextBox& box, TIETextLayoutCaches& caches);
  // The same, drawing only: no layout is kept, and only the lines and characters that can show in the
  // canvas's clip are drawn, so that what a drawing costs follows what it shows, not the text's length.
  TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted, const TIETextFormat& outside,
                const TIETextBox& box);
  TIETextLayout(const TIETextLayout&) = delete;
  TIETextLayout& operator=(const TIETextLayout&) = delete;

  int SelStart = 0, SelStop = 0;  // SelStart <= i < SelStop drawn selected
  bool CollectText = false;
  std::string CollectedText;  // with CollectText: the text of the lines inside the box, each ended by a line feed
  // Asked with the zoomed height the box would need when the lines pass its bottom; true when the box
  // grew, which ends this layout (the grown box is drawn again).
  std::function<bool(int)> GrowBox;

  // Lays the text out in the box (width and height unzoomed, more than 1 each) and draws it; the
  // caches record where every character went (drawing only: the text stops with the last line that
  // can show, and no collecting nor growing is done).
  void Draw(TIECanvas* canvas, int left, int top, int width, int height);

 private:
  // caches null: drawing only
  TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted, const TIETextFormat& outside,
                const TIETextBox& box, TIETextLayoutCaches* caches);
  const TIETextFormat& FormatAt(int index) const;

  const std::string& Text;
  const int Length;
  const std::vector<int32_t>& CharFormats;
  const std::vector<TIETextFormat>& Formats;
  const TIETextFormat& Unlisted;
  const TIETextFormat& Outside;
  const TIETextBox& Box;
  TIETextLayoutCaches Window;  // drawing only: the entries of the line being laid out
  TIETextLayoutCaches& Caches;
  const bool KeepLayout;
};
