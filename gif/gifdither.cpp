/*
 * Performs the error diffusion behind palette reduction. TDitherEngine maps each pixel straight
 * through the colour lookup. TFloydSteinbergDitherer keeps, per channel, a carry for the next
 * pixel and a row of running totals in sixteenths. TRowDitherer keeps several whole error rows in
 * a TErrorRows, and each kernel spreads into them from its tap table. All of them walk column_ by
 * direction_, so ProcessPixel or SkipPixel is called once per pixel in the row's order and NextRow
 * after the row; DitherRow does both in one call.
 */
#include "gifdither.h"

#include <algorithm>

namespace {

// The error is later taken from the clamped value, so whatever clamping cuts off is never
// diffused.
inline uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Spreads weight x error at (row, offset along the direction of travel) for each tap of a kernel.
struct Tap {
  int row, offset, weight;
};

// The offset is multiplied by d, so on right-to-left rows each kernel is mirrored and its same-row
// taps still land on pixels not yet done.
template <size_t N>
void SpreadTaps(TErrorRows& rows, const Tap (&taps)[N], int channel, int column, int d, int error) {
  for (const Tap& t : taps) rows.Spread(channel, t.row, column + t.offset * d, t.weight, error);
}

// Each kernel's weights add up to its ditherer's divisor (here 8+4+2+4+8+4+2+1+2+4+2+1 = 42), so
// an error is spread in full. Rows reach 2 below and offsets 2 either side, which fits the 3 rows
// and margin 2 of T5by3Ditherer.
const Tap kStucki[] = {{0, 1, 8},  {0, 2, 4},  {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4},
                       {1, 2, 2},  {2, -2, 1}, {2, -1, 2}, {2, 0, 4},  {2, 1, 2}, {2, 2, 1}};
const Tap kSierra[] = {{0, 1, 5}, {0, 2, 3}, {1, -2, 2}, {1, -1, 4}, {1, 0, 5},
                       {1, 1, 4}, {1, 2, 2}, {2, -1, 2}, {2, 0, 3},  {2, 1, 2}};
const Tap kJaJuNi[] = {{0, 1, 7},  {0, 2, 5},  {1, -2, 3}, {1, -1, 5}, {1, 0, 7}, {1, 1, 5},
                       {1, 2, 3},  {2, -2, 1}, {2, -1, 3}, {2, 0, 5},  {2, 1, 3}, {2, 2, 1}};
// Offsets reach 3 and rows 3 below, hence its 4 rows and margin 3; the weights sum to 200.
const Tap kSteveArche[] = {{0, 2, 32},  {1, -3, 12}, {1, -1, 26}, {1, 1, 30}, {1, 3, 16}, {2, -2, 12},
                           {2, 0, 26},  {2, 2, 12},  {3, -3, 5},  {3, -1, 12}, {3, 1, 12}, {3, 3, 5}};
const Tap kBurkes[] = {{0, 1, 8}, {0, 2, 4}, {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4}, {1, 2, 2}};

}  // namespace

// --- no diffusion ---

uint8_t TDitherEngine::ProcessPixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t& r, uint8_t& g, uint8_t& b) {
  const uint8_t index = lookup_->FindIndex(red, green, blue, r, g, b);
  AdvanceColumn();
  return index;
}

void TDitherEngine::DitherRow(const uint8_t* bgr, uint8_t* indices) {
  uint8_t r = 0, g = 0, b = 0;
  // The loop reads column_ back instead of counting, because ProcessPixel (possibly an override)
  // advances it. It resumes wherever earlier calls left off and stops past either end, and indices
  // are stored at each pixel's own column.
  for (int x = column_; x >= 0 && x < width_; x = column_)
    indices[x] = ProcessPixel(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x], r, g, b);
  NextRow();
}

void TDitherEngine::NextRow() {
  direction_ = -direction_;
  column_ = direction_ == 1 ? 0 : width_ - 1;
}

// --- Floyd-Steinberg ---

TFloydSteinbergDitherer::TFloydSteinbergDitherer(int width, TColorLookup* lookup) : TDitherEngine(width, lookup) {
  // There are two spare entries because column x lives at totals[x + 1], so the writes for column
  // -1 and column width at the row's ends have a slot.
  for (Channel& c : channels_) c.totals.assign(size_t(width) + 2, 0);
}

template <class Lookup>
uint8_t TFloydSteinbergDitherer::Step(Lookup& lookup, uint8_t red, uint8_t green, uint8_t blue, uint8_t& r,
                                      uint8_t& g, uint8_t& b) {
  const int x = column_, d = direction_;
  const uint8_t source[3] = {red, green, blue};
  uint8_t v[3];
  for (int c = 0; c < 3; ++c) {
    const Channel& ch = channels_[size_t(c)];
    // The error reaching this pixel is carry (7/16 of the previous pixel's error) plus the
    // previous row's total here, and adding 8 rounds the sixteenths. For example, a neighbour
    // error of 10 gives carry 70, and with a total of 0 the pixel gains (70 + 8) / 16 = 4.
    v[c] = Clamp(source[c] + (ch.carry + ch.totals[size_t(x + 1)] + 8) / 16);
  }
  const uint8_t index = lookup.FindIndex(v[0], v[1], v[2], r, g, b);
  AdvanceColumn();
  const uint8_t got[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    Channel& ch = channels_[size_t(c)];
    const int e = v[c] - got[c];
    // Column x - d of the next row now has all it will get: 1/16 from x - 2d, 5/16 from x - d, 3/16
    // from x. The entry it replaces was read when x - d was processed.
    ch.totals[size_t(x - d + 1)] = ch.secondPending + 3 * e;
    // secondPending now holds 1/16 of the previous pixel's error plus 5/16 of this one's, which is
    // what column x of the next row has so far. firstPending keeps this error for the 1/16 owed to
    // column x + d.
    ch.secondPending = ch.firstPending + 5 * e;
    ch.firstPending = e;
    ch.carry = 7 * e;
  }
  return index;
}

// Step over a whole row, its state held in locals: the stores of indices and error totals could
// alias the members, which would otherwise be reloaded at every pixel (and the 32-bit build has too
// few registers to keep them anyway).
template <class Lookup>
void TFloydSteinbergDitherer::Row(Lookup& lookup, const uint8_t* bgr, uint8_t* indices) {
  const int d = direction_, width = width_;
  int* totals[3];
  int carry[3], firstPending[3], secondPending[3];
  for (int c = 0; c < 3; ++c) {
    Channel& ch = channels_[size_t(c)];
    totals[c] = ch.totals.data() + 1;  // column x at totals[c][x]
    carry[c] = ch.carry;
    firstPending[c] = ch.firstPending;
    secondPending[c] = ch.secondPending;
  }
  int x = column_;
  for (; x >= 0 && x < width; x += d) {
    const uint8_t* p = bgr + 3 * size_t(x);
    const uint8_t source[3] = {p[2], p[1], p[0]};
    uint8_t v[3];
    for (int c = 0; c < 3; ++c) v[c] = Clamp(source[c] + (carry[c] + totals[c][x] + 8) / 16);
    uint8_t got[3];
    indices[x] = lookup.FindIndex(v[0], v[1], v[2], got[0], got[1], got[2]);
    for (int c = 0; c < 3; ++c) {
      const int e = v[c] - got[c];
      totals[c][x - d] = secondPending[c] + 3 * e;  // as in Step
      secondPending[c] = firstPending[c] + 5 * e;
      firstPending[c] = e;
      carry[c] = 7 * e;
    }
  }
  // column_ is left one step past the row's end, as AdvanceColumn would leave it, so that NextRow
  // can finish the last column.
  column_ = x;
  for (int c = 0; c < 3; ++c) {
    Channel& ch = channels_[size_t(c)];
    ch.carry = carry[c];
    ch.firstPending = firstPending[c];
    ch.secondPending = secondPending[c];
  }
  NextRow();
}

uint8_t TFloydSteinbergDitherer::ProcessPixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t& r, uint8_t& g,
                                              uint8_t& b) {
  return Step(*lookup_, red, green, blue, r, g, b);
}

void TFloydSteinbergDitherer::DitherRow(const uint8_t* bgr, uint8_t* indices) {
  // The palettes the pipeline builds are searched by TSlowColorLookup: its calls are made direct.
  if (auto* exact = dynamic_cast<TSlowColorLookup*>(lookup_))
    Row(*exact, bgr, indices);
  else
    Row(*lookup_, bgr, indices);
}

void TFloydSteinbergDitherer::SkipPixel() {
  // As a pixel of no error: the pending totals still move on a column, so that what the pixels
  // before it diffused into the next row lands on the columns it was meant for.
  const int x = column_, d = direction_;
  for (Channel& ch : channels_) {
    // The pixel adds no 3/16, while the shares from earlier pixels still move on a column. Zeroing
    // carry gives the next pixel of this row nothing from here.
    ch.totals[size_t(x - d + 1)] = ch.secondPending;
    ch.secondPending = ch.firstPending;
    ch.firstPending = 0;
    ch.carry = 0;
  }
  AdvanceColumn();
}

void TFloydSteinbergDitherer::NextRow() {
  // The last column's total would only be written one pixel later, so it is stored here: 1/16 of
  // the pixel before it plus 5/16 of its own. The 1/16 headed past the edge is dropped along with
  // the pendings.
  const int last = direction_ == 1 ? width_ - 1 : 0;
  for (Channel& ch : channels_) {
    if (width_ > 0) ch.totals[size_t(last + 1)] = ch.secondPending;
    ch.carry = ch.firstPending = ch.secondPending = 0;
  }
  TDitherEngine::NextRow();
}

// --- row-based kernels ---

TErrorRows::TErrorRows(int width, int rows, int margin)
    : width_(width), rows_(rows), margin_(margin), stride_(width + 2 * margin),
      data_(size_t(3) * size_t(rows) * size_t(width + 2 * margin), 0) {}

void TErrorRows::Spread(int channel, int row, int column, int weight, int error) {
  if (column < -margin_ || column >= width_ + margin_) return;
  data_[Index(channel, row, column)] += weight * error;
}

void TErrorRows::Rotate() {
  for (int c = 0; c < 3; ++c) {
    // Per channel the rows are consecutive, with row 0 the current one. Clearing row 0 and
    // rotating it to the end moves each later row up one and leaves a zeroed row for the farthest
    // taps.
    int* first = &data_[Index(c, 0, -margin_)];
    std::fill(first, first + stride_, 0);
    std::rotate(first, first + stride_, first + size_t(rows_) * size_t(stride_));
  }
}

TRowDitherer::TRowDitherer(int width, TColorLookup* lookup, int rows, int margin, int divisor)
    : TDitherEngine(width, lookup), rows_(width, rows, margin), divisor_(divisor) {}

uint8_t TRowDitherer::ProcessPixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t& r, uint8_t& g, uint8_t& b) {
  const int x = column_, d = direction_;
  const uint8_t source[3] = {red, green, blue};
  uint8_t v[3];
  // The weighted error is rounded by the divisor: under Stucki, 80 gives (80 + 21) / 42 = 2.
  for (int c = 0; c < 3; ++c) v[c] = Clamp(source[c] + (rows_.At(c, 0, x) + divisor_ / 2) / divisor_);
  const uint8_t index = TDitherEngine::ProcessPixel(v[0], v[1], v[2], r, g, b);
  const uint8_t got[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    const int e = v[c] - got[c];
    // A zero error would add nothing, so the taps are skipped.
    if (e != 0) SpreadError(c, x, d, e);
  }
  return index;
}

void TRowDitherer::NextRow() {
  rows_.Rotate();
  TDitherEngine::NextRow();
}

void TStuckiDitherer::SpreadError(int channel, int column, int d, int error) {
  SpreadTaps(rows_, kStucki, channel, column, d, error);
}
void TSierraDitherer::SpreadError(int channel, int column, int d, int error) {
  SpreadTaps(rows_, kSierra, channel, column, d, error);
}
void TJaJuNiDitherer::SpreadError(int channel, int column, int d, int error) {
  SpreadTaps(rows_, kJaJuNi, channel, column, d, error);
}
void TSteveArcheDitherer::SpreadError(int channel, int column, int d, int error) {
  SpreadTaps(rows_, kSteveArche, channel, column, d, error);
}
void TBurkesDitherer::SpreadError(int channel, int column, int d, int error) {
  SpreadTaps(rows_, kBurkes, channel, column, d, error);
}

std::unique_ptr<TDitherEngine> CreateDitherer(TGIFDitherStyle style, int width, TColorLookup* lookup) {
  switch (style) {
    case gdNearest: return std::make_unique<TDitherEngine>(width, lookup);
    case gdFloydSteinberg: return std::make_unique<TFloydSteinbergDitherer>(width, lookup);
    case gdStucki: return std::make_unique<TStuckiDitherer>(width, lookup);
    case gdSierra: return std::make_unique<TSierraDitherer>(width, lookup);
    case gdJaJuNi: return std::make_unique<TJaJuNiDitherer>(width, lookup);
    case gdSteveArche: return std::make_unique<TSteveArcheDitherer>(width, lookup);
    case gdBurkes: return std::make_unique<TBurkesDitherer>(width, lookup);
  }
  return nullptr;
}
