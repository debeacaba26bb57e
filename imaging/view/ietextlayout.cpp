// The layout engine of memo text (word wrap, paragraph alignment and justification, line spacing,
// zoomed drawing), and the text control's own painting over an off-screen bitmap.
#include "ietextlayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "iegdiplus.h"
#include "ietextcontrol.h"
#include "ievectlimits.h"

using namespace ui;

namespace {

char Printable(char c) { return (uint8_t(c) <= 30 || uint8_t(c) == 127) ? ' ' : c; }
bool Blank(char c) { return uint8_t(c) <= 32; }
TColor InvertColor(TColor c) {
  COLORREF rgb = ColorToRGB(c);
  return TColor(RGB(255 - GetRValue(rgb), 255 - GetGValue(rgb), 255 - GetBValue(rgb)));
}

// A glyph recorded at zoom 1 and drawn scaled once the layout is done.
struct Glyph {
  int x, baseline, index;
  char c;
  bool selected;
};

}  // namespace

void TIETextLayoutCaches::ClearLayout(size_t length, int from) {
  const size_t n = length + 1;
  CacheLineHeight.resize(n);
  CacheGlyphWidth.resize(n);
  CacheLeading.resize(n);
  CacheDescent.resize(n);
  CharX.resize(n);
  CharY.resize(n);
  for (size_t i = size_t(std::max(0, from)); i < n; ++i) {
    CacheLineHeight[i] = 0;
    CacheGlyphWidth[i] = -1;
    CacheLeading[i] = CacheDescent[i] = 0;
    CharX[i] = CharY[i] = -1;
  }
}

TIETextLayout::TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                             const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted,
                             const TIETextFormat& outside, const TIETextBox& box, TIETextLayoutCaches& caches)
    : TIETextLayout(text, length, charFormats, formats, unlisted, outside, box, &caches) {}

TIETextLayout::TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                             const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted,
                             const TIETextFormat& outside, const TIETextBox& box)
    : TIETextLayout(text, length, charFormats, formats, unlisted, outside, box, nullptr) {}

TIETextLayout::TIETextLayout(const std::string& text, int length, const std::vector<int32_t>& charFormats,
                             const std::vector<TIETextFormat>& formats, const TIETextFormat& unlisted,
                             const TIETextFormat& outside, const TIETextBox& box, TIETextLayoutCaches* caches)
    : Text(text),
      Length(std::clamp(length, 0, int(text.size()))),
      CharFormats(charFormats),
      Formats(formats),
      Unlisted(unlisted),
      Outside(outside),
      Box(box),
      Caches(caches ? *caches : Window),
      KeepLayout(caches != nullptr) {}

const TIETextFormat& TIETextLayout::FormatAt(int index) const {
  if (Box.UniformFormat) return Box.Defaults;
  if (index < 0 || index >= Length) return Outside;
  if (index >= int(CharFormats.size())) return Unlisted;
  const int32_t f = CharFormats[size_t(index)];
  return f >= 0 && f < int32_t(Formats.size()) ? Formats[size_t(f)] : Unlisted;
}

void TIETextLayout::Draw(TIECanvas* canvas, int left, int top, int width, int height) {
  CollectedText.clear();
  // Kept, the caches are sized to the text and this drawing lays it all out; drawing only, they hold
  // the line being laid out, its first character at `base`.
  size_t base = 0;
  if (!KeepLayout) Caches.ClearLayout(0, 0);
  else if (Caches.CharX.size() != size_t(Length) + 1) Caches.ClearLayout(size_t(Length), 0);
  std::vector<int32_t>& CacheLineHeight = Caches.CacheLineHeight;
  std::vector<int16_t>& CacheGlyphWidth = Caches.CacheGlyphWidth;
  std::vector<uint8_t>& CacheLeading = Caches.CacheLeading;
  std::vector<uint8_t>& CacheDescent = Caches.CacheDescent;
  std::vector<int32_t>& CharX = Caches.CharX;
  std::vector<int32_t>& CharY = Caches.CharY;
  auto slot = [&](int i) {
    const size_t at = size_t(i) - base;
    if (!KeepLayout && at >= CharX.size()) Caches.ClearLayout(at, int(CharX.size()));
    return at;
  };
  const double zoom = Box.ZoomFactor;
  const bool zoomed = zoom != 1.0;
  const int len = Length;
  TFont* font = canvas->GetFont();
  HDC dc = canvas->GetHandle();

  // frame and fill of the box
  canvas->GetPen()->SetWidth(1);
  font->SetColor(Box.Defaults.Color);
  canvas->GetPen()->SetColor(Box.Defaults.Color);
  canvas->GetPen()->SetStyle(Box.BorderStyle);
  if (!Box.FixedColors) canvas->GetPen()->SetColor(Box.BorderColor);
  canvas->GetBrush()->SetColor(Box.BackgroundColor);
  canvas->GetBrush()->SetStyle(Box.BackgroundStyle);
  canvas->Rectangle(left, top, left + int(std::lround(width * zoom)), top + int(std::lround(height * zoom)));
  canvas->GetPen()->SetStyle(psSolid);

  // the text box inside the margins; the box's values, whoever set them, as drawing carries them
  const double marginLeft = IEVHoldMargin(Box.MarginLeft), marginTop = IEVHoldMargin(Box.MarginTop);
  const double marginRight = IEVHoldMargin(Box.MarginRight), marginBottom = IEVHoldMargin(Box.MarginBottom);
  const int fixedLineHeight = IEVHoldLineHeight(Box.FixedLineHeight);
  const int lineSpacing = IEVHoldLineSpacing(Box.LineSpacing);
  const int W = int(width - width * marginRight / 100 - width * marginLeft / 100) - 2;
  const int H = int(height - height * marginBottom / 100 - height * marginTop / 100) - 2;
  const int x0 = int(width * marginLeft / 100) + 1;
  const int y0 = int(height * marginTop / 100) + 1;
  const int clipLeft = left + int(std::lround(x0 * zoom)), clipTop = top + int(std::lround(y0 * zoom));
  const RECT clip{clipLeft, clipTop, clipLeft + int(std::lround(W * zoom)), clipTop + int(std::lround(H * zoom))};
  // Drawing only, what can show: the text box within the canvas's clip. A glyph may reach past its
  // line (a fixed line height lower than its font, an overhang) by less than `reach` unzoomed pixels:
  // twice the largest font in play, and a default font's size for a height of 0.
  RECT shown = clip;
  int reach = 0;
  if (!KeepLayout) {
    RECT canvasClip;
    if (GetClipBox(dc, &canvasClip) != ERROR)
      shown = RECT{std::max(clip.left, canvasClip.left), std::max(clip.top, canvasClip.top),
                   std::min(clip.right, canvasClip.right), std::min(clip.bottom, canvasClip.bottom)};
    int64_t tallest = 0;
    auto take = [&](const TIETextFormat& f) { tallest = std::max<int64_t>(tallest, std::llabs(int64_t(IEVHoldFontHeight(f.FontHeight)))); };
    take(Box.Defaults), take(Unlisted), take(Outside);
    if (!Box.UniformFormat)
      for (const TIETextFormat& f : Formats) take(f);
    reach = int(std::min<int64_t>(2 * tallest + 64, 1 << 24));
  }
  const int64_t reachZoomed = int64_t(std::ceil(reach * zoom));
  const UINT oldAlign = SetTextAlign(dc, TA_BASELINE);

  auto formatAt = [this](int i) -> const TIETextFormat& { return FormatAt(i); };
  // Selects a format's font (scaled) into the canvas; the width of a space makes the canvas select it.
  const TIETextFormat* applied = nullptr;
  double appliedScale = 0;
  auto apply = [&](const TIETextFormat& f, double scale) {
    if (applied == &f && appliedScale == scale) return;
    applied = &f;
    appliedScale = scale;
    font->SetName(f.FontName);
    // a format the application set may name any height: it is drawn as the nearest one a file holds
    const int32_t height = IEVHoldFontHeight(f.FontHeight);
    font->SetHeight(scale == 1.0 ? height : int(std::lround(height * scale)));
    font->SetStyle(f.FontStyle & 15);
    canvas->TextWidth(" ");
    dc = canvas->GetHandle();
  };
  // Glyph widths and line metrics of each format, measured once per layout. A memo has few formats,
  // but a stored one may name many: they are found by address, the last one first.
  struct Metrics {
    int16_t width[256];
    int height, leading, descent;
  };
  std::unordered_map<const TIETextFormat*, Metrics> metrics;
  const TIETextFormat* lastFormat = nullptr;
  Metrics* lastMetrics = nullptr;
  auto metricsOf = [&](const TIETextFormat& f) -> Metrics& {
    if (lastFormat == &f) return *lastMetrics;
    auto it = metrics.find(&f);
    if (it == metrics.end()) {
      apply(f, 1.0);
      TEXTMETRICA tm{};
      GetTextMetricsA(dc, &tm);
      Metrics m{{}, int(tm.tmHeight), int(tm.tmInternalLeading), int(tm.tmDescent)};
      std::fill(std::begin(m.width), std::end(m.width), int16_t(-1));
      it = metrics.emplace(&f, m).first;
    }
    lastFormat = &f;
    lastMetrics = &it->second;
    return it->second;
  };
  // Only the glyph width is kept from an earlier layout: the heights there were overwritten by line
  // heights, zoomed after a zoomed drawing, and are measured again at 1.
  auto measure = [&](int i, const TIETextFormat& f) {
    Metrics& m = metricsOf(f);
    const size_t at = slot(i);
    if (CacheGlyphWidth[at] < 0) {
      const char ch = i < len ? Printable(Text[size_t(i)]) : ' ';
      int16_t& w = m.width[uint8_t(ch)];
      if (w < 0) {
        apply(f, 1.0);
        // every glyph advances: a line of glyphs without width would never end
        w = int16_t(std::max(1, canvas->TextWidth(std::string(1, ch))));
      }
      CacheGlyphWidth[at] = w;
    }
    if (fixedLineHeight > 0) {
      CacheLineHeight[at] = fixedLineHeight;
      CacheLeading[at] = CacheDescent[at] = 0;
    } else {
      CacheLineHeight[at] = m.height;
      CacheLeading[at] = uint8_t(std::clamp(m.leading, 0, 255));
      CacheDescent[at] = uint8_t(std::clamp(m.descent, 0, 255));
    }
  };
  // Characters go out in runs of one format and selection state on one baseline: one call per run,
  // each glyph at its own position.
  struct Run {
    const TIETextFormat* format = nullptr;
    double scale = 1.0;
    bool selected = false;
    int x = 0, baseline = 0, nextX = 0;
    std::string chars;
    std::vector<INT> dx;
  } run;
  auto flush = [&] {
    if (run.chars.empty()) return;
    const TIETextFormat& f = *run.format;
    apply(f, run.scale);
    // FixedColors drops the format's colours, not its background style: a solid background is still
    // painted, in the canvas's brush colour (the alpha pass needs the cell opaque).
    TColor fore = Box.FixedColors ? Box.Defaults.Color : f.Color;
    TColor back = Box.FixedColors ? canvas->GetBrush()->GetColor() : f.BackColor;
    bool opaque = f.BackStyle == bsSolid;
    if (run.selected) {
      fore = InvertColor(fore);
      back = InvertColor(back);
      opaque = true;
    }
    SetTextColor(dc, ColorToRGB(fore));
    SetBkColor(dc, ColorToRGB(back));
    SetBkMode(dc, opaque ? OPAQUE : TRANSPARENT);
    if (canvas->ReadsRightToLeft()) {
      // each glyph moves right by its own width
      int x = run.x;
      for (size_t k = 0; k < run.chars.size(); ++k) {
        canvas->ClippedTextOut(clip, x, run.baseline, std::string(1, run.chars[k]));
        x += run.dx[k];
      }
    } else {
      ExtTextOutA(dc, run.x, run.baseline, UINT(canvas->GetTextFlags()) | ETO_CLIPPED, &clip, run.chars.data(),
                  UINT(run.chars.size()), run.dx.data());
    }
    run.chars.clear();
    run.dx.clear();
  };
  // Drawing only, a run goes out every so many glyphs, and a glyph that cannot show is left out.
  constexpr size_t kLongestRun = 4096;
  auto drawGlyph = [&](int x, int baseline, int width, char c, const TIETextFormat& f, double scale, bool selected) {
    if (!KeepLayout && (int64_t(x) + width + reachZoomed < shown.left || int64_t(x) - reachZoomed > shown.right)) {
      flush();
      return;
    }
    if (!run.chars.empty() &&
        (run.format != &f || run.scale != scale || run.selected != selected || run.baseline != baseline ||
         x < run.nextX || (!KeepLayout && run.chars.size() >= kLongestRun)))
      flush();
    if (run.chars.empty()) {
      run.format = &f;
      run.scale = scale;
      run.selected = selected;
      run.x = x;
      run.baseline = baseline;
    } else {
      run.dx.back() = x - run.nextX + run.dx.back();
    }
    run.chars += Printable(c);
    run.dx.push_back(width);
    run.nextX = x + width;
  };
  // A justified line's gap, drawn as spaces one pixel apart; drawing only, as far as it can show.
  auto drawGap = [&](int from, int to, int baseline, const TIETextFormat& f, double scale, bool selected) {
    if (!KeepLayout) {
      from = std::max<int>(from, shown.left - 1);
      to = std::min<int>(to, shown.right + 1);
    }
    for (int gx = from; gx < to; ++gx) {
      drawGlyph(gx, baseline, 1, ' ', f, scale, selected);
      flush();
    }
  };

  std::vector<Glyph> glyphs;
  // Zoomed glyphs go out once their line is laid out (drawing only) or once the whole text is.
  int zoomedPrevEnd = -1, zoomedPrevBaseline = 0;
  auto drawZoomed = [&] {
    for (const Glyph& g : glyphs) {
      const int x = left + int(std::lround((g.x - left) * zoom));
      const int w = left + int(std::lround((g.x + CacheGlyphWidth[slot(g.index)] - left) * zoom)) - x;
      const int baseline = top + int(std::lround((g.baseline - top) * zoom));
      const TIETextFormat& f = formatAt(g.index);
      // gaps between glyphs of a line, as at 1:1
      const bool gapSelected = g.selected && g.index > SelStart;
      if (baseline == zoomedPrevBaseline && zoomedPrevEnd >= 0 && zoomedPrevEnd < x) {
        flush();
        drawGap(zoomedPrevEnd, x, baseline, f, zoom, gapSelected);
      }
      drawGlyph(x, baseline, w, g.c, f, zoom, g.selected);
      zoomedPrevEnd = x + w, zoomedPrevBaseline = baseline;
    }
    glyphs.clear();
  };
  std::vector<int> xs;
  int pos = 0;
  int lineTop = top + y0;
  bool collecting = CollectText;
  while (pos < len) {
    const int lineStart = pos;
    if (!KeepLayout) {
      base = size_t(lineStart);
      Caches.ClearLayout(0, 0);
    }
    // measuring pass: where the line breaks
    int x = 0, lineEnd = -1;
    for (int j = lineStart; j < len; ++j) {
      measure(j, formatAt(j));
      const int w = CacheGlyphWidth[slot(j)];
      if (Text[size_t(j)] == '\n') {
        lineEnd = j + 1;
        break;
      }
      // Every line holds at least one character: a box narrower than a glyph would otherwise
      // produce empty lines for ever.
      if (j > lineStart && x + w + 2 >= W) {
        int k = j - 1;
        while (k >= lineStart && Text[size_t(k)] != ' ') --k;
        lineEnd = k >= lineStart ? k + 1 : j;
        break;
      }
      x += w;
    }
    if (lineEnd < 0) lineEnd = len;
    int lineH = 0, lineDesc = 0;
    xs.assign(size_t(lineEnd - lineStart), 0);
    int lastVisible = -1;
    for (int k = lineStart, cx = 0; k < lineEnd; ++k) {
      lineH = std::max<int>(lineH, CacheLineHeight[slot(k)]);
      lineDesc = std::max<int>(lineDesc, CacheDescent[slot(k)]);
      xs[size_t(k - lineStart)] = cx;
      cx += CacheGlyphWidth[slot(k)];
      if (!Blank(Text[size_t(k)])) lastVisible = k;
    }
    const int e = lastVisible < 0 ? 0 : xs[size_t(lastVisible - lineStart)] + CacheGlyphWidth[slot(lastVisible)];
    const bool paragraphEnd = lineEnd == len || Text[size_t(lineEnd - 1)] == '\n';
    // The line's alignment is that of its last character before the break: a line feed ending the line
    // is left out (the paragraph's alignment is set on the characters before it), unless it is all the line.
    int alignAt = lineEnd > lineStart ? lineEnd - 1 : -1;
    if (alignAt > lineStart && Text[size_t(alignAt)] == '\n') --alignAt;
    const uint8_t align = formatAt(alignAt).Alignment;
    int offset = 0;
    if (align == 1) offset = W - e - 1;
    else if (align == 2) offset = (W - e) / 2;
    else if (align == 3 && !paragraphEnd && e > 0) {
      const double f = double(W) / double(e + 1);
      for (auto& v : xs) v = int(v * f);
    }

    const bool below = lineTop + lineH > top + y0 + H;
    if (below && GrowBox && GrowBox(int(std::lround((lineTop + lineH - top + (height - y0 - H)) * zoom)))) break;
    if (below) collecting = false;

    // Drawing only: lines only go down, so the first that starts below what shows ends the text, and
    // one that ends above it is laid out for its place but not drawn.
    bool hidden = false;
    if (!KeepLayout) {
      const double from = top + (double(lineTop) - reach - top) * zoom;
      const double to = top + (double(lineTop) + lineH + reach - top) * zoom;
      if (from > shown.bottom) break;
      hidden = to < shown.top;
    }

    // drawing pass
    const int baseline = lineTop + lineH - lineDesc;
    int prevEnd = -1;
    for (int k = lineStart; k < lineEnd && !hidden; ++k) {
      const int px = left + x0 + offset + xs[size_t(k - lineStart)];
      CharX[slot(k)] = px;
      CharY[slot(k)] = lineTop;
      CacheLineHeight[slot(k)] = lineH;
      const TIETextFormat& f = formatAt(k);
      const bool selected = k >= SelStart && k < SelStop;
      if (zoomed) {
        glyphs.push_back({px, baseline, k, Text[size_t(k)], selected});
      } else {
        // A gap opened by justification is drawn as spaces in the format of the character after
        // it, so its background, underline and strike-out run across; the selection's colours
        // when the selection runs through it.
        const bool gapSelected = selected && k > SelStart;
        if (prevEnd >= 0 && prevEnd < px) {
          flush();
          drawGap(prevEnd, px, baseline, f, 1.0, gapSelected);
        }
        drawGlyph(px, baseline, CacheGlyphWidth[slot(k)], Text[size_t(k)], f, 1.0, selected);
      }
      prevEnd = px + CacheGlyphWidth[slot(k)];
      if (collecting && Text[size_t(k)] != '\n') CollectedText += Text[size_t(k)];
    }
    if (collecting) CollectedText += '\n';
    if (KeepLayout && lineEnd == len && Text[size_t(len - 1)] != '\n') {
      CharX[size_t(len)] = left + x0 + offset + (xs.empty() ? 0 : xs.back() + CacheGlyphWidth[size_t(len - 1)]);
      CharY[size_t(len)] = lineTop;
      CacheLineHeight[size_t(len)] = lineH;
    }
    if (!KeepLayout) {
      if (hidden) flush();
      else if (zoomed) drawZoomed();
    }
    // a line never starts above the one before it
    lineTop += std::max(1, lineH + lineSpacing);
    pos = lineEnd;
  }
  if (KeepLayout && (len == 0 || (pos == len && Text[size_t(len - 1)] == '\n'))) {
    // the caret after a final line feed (or in an empty text) stands at the start of a new line
    measure(len, len > 0 ? formatAt(len - 1) : formatAt(len));
    CharX[size_t(len)] = left + x0;
    CharY[size_t(len)] = lineTop;
  }

  flush();
  if (zoomed && KeepLayout) {
    drawZoomed();
    flush();
    for (int i = 0; i <= len; ++i) {
      if (CharX[size_t(i)] < 0) continue;
      CharX[size_t(i)] = left + int(std::lround((CharX[size_t(i)] - left) * zoom));
      CharY[size_t(i)] = top + int(std::lround((CharY[size_t(i)] - top) * zoom));
      CacheLineHeight[size_t(i)] = int(std::lround(CacheLineHeight[size_t(i)] * zoom));
    }
  }
  flush();
  SetTextAlign(dc, oldAlign);
}

TIETextBox TIETextControl::Box() const {
  TIETextBox box;
  FormatFromDefaults(box.Defaults);
  box.BorderColor = BorderPen->GetColor();
  box.BorderStyle = BorderPen->GetStyle();
  box.BackgroundColor = BackgroundBrush->GetColor();
  box.BackgroundStyle = BackgroundBrush->GetStyle();
  box.ZoomFactor = ZoomFactor;
  box.MarginLeft = MarginLeft, box.MarginTop = MarginTop, box.MarginRight = MarginRight, box.MarginBottom = MarginBottom;
  box.LineSpacing = LineSpacing;
  box.FixedLineHeight = FixedLineHeight;
  box.UniformFormat = UniformFormat;
  box.FixedColors = FixedColors;
  return box;
}

void TIETextControl::DrawText(TIECanvas* canvas, int left, int top, int width, int height) {
  if (width <= 1 || height <= 1) return;
  const TIETextBox box = Box();
  TIETextLayout layout(Text, int(Text.size()), CharFormats, Formats, CurrentFormat, CurrentFormat, box, *this);
  layout.SelStart = SelStart, layout.SelStop = SelStop;
  layout.CollectText = CollectText;
  if (AutoHeight && GetVisible() && GetParent())
    layout.GrowBox = [this](int grown) {
      if (grown <= GetHeight()) return false;
      SetHeight(grown);
      return true;
    };
  CollectedText.clear();
  layout.Draw(canvas, left, top, width, height);
  CollectedText.swap(layout.CollectedText);
  const size_t c = size_t(std::clamp(CaretPos, 0, int(Text.size())));
  CaretX = CharX[c];
  CaretY = CharY[c];
  CaretHeight = CacheLineHeight[c];
}

void TIETextControl::PaintBackground() {
  const int w = GetClientWidth(), h = GetClientHeight();
  TCanvas* c = OffScreen->Canvas();
  if (BackgroundBrush->GetStyle() != bsSolid && BackgroundBitmap && GetParent()) {
    c->CopyRect(RECT{0, 0, w, h}, BackgroundBitmap->Canvas(),
                RECT{GetLeft(), GetTop(), GetLeft() + w, GetTop() + h});
  }
  if (BackgroundBrush->GetStyle() != bsClear) {
    c->SetBrush(BackgroundBrush);
    c->FillRect(RECT{0, 0, w, h});
  }
}

void TIETextControl::LayOutOffScreen(int w, int h) {
  OffScreen->SetSize(w, h);
  PaintBackground();
  TIECanvas canvas(OffScreen->Canvas(), false, true);
  DrawText(&canvas, 0, 0, int(w / ZoomFactor), int(h / ZoomFactor));
}

void TIETextControl::Paint() {
  if (!GetVisible() || !GetParent()) return;
  const bool focused = Focused();
  if (focused) DestroyCaret();
  const int w = GetClientWidth(), h = GetClientHeight();
  if (w <= 0 || h <= 0) return;
  LayOutOffScreen(w, h);
  Canvas()->CopyRect(RECT{0, 0, w, h}, OffScreen->Canvas(), RECT{0, 0, w, h});
  if (focused) {
    CreateCaret(GetHandle(), nullptr, 0, std::max(1, CaretHeight));
    SetCaretPos(CaretX, CaretY);
    ShowCaret(GetHandle());
  }
}
