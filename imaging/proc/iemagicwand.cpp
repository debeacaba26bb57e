// Scan-line seed fill with stacks of segments, and a tracer that walks the region's outer border on a
// grid four times finer than the region's box.
#include "iemagicwand.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iesizes.h"
#include "iemask.h"

bool IEGetBit(const uint8_t* row, int n) { return (row[n >> 3] & (0x80 >> (n & 7))) != 0; }

void IESetBit(uint8_t* row, int n, bool value) {
  if (value)
    row[n >> 3] |= uint8_t(0x80 >> (n & 7));
  else
    row[n >> 3] &= uint8_t(~(0x80 >> (n & 7)));
}

namespace {

bool IEWandColorMatch(TIERGB a, TIERGB b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The visited pixels of one flood and their bounding box.
struct Region {
  int width = 0, height = 0, rowBytes = 0;
  std::vector<uint8_t> bits;
  int x1 = 0, y1 = 0, x2 = -1, y2 = -1;  // inclusive box
  bool Has(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && IEGetBit(&bits[size_t(y) * rowBytes], x);
  }
  void Mark(int x, int y) {
    IESetBit(&bits[size_t(y) * rowBytes], x, true);
    x1 = std::min(x1, x); x2 = std::max(x2, x);
    y1 = std::min(y1, y); y2 = std::max(y2, y);
  }
};

// The rows the flood tests pixels in. A picture in memory is read in place; one kept in a temporary
// file is read from copies of bands of its rows, each band read with one read of the file, instead of
// a view for every pixel test (or every row): band b in slot b mod the slot count. The copies stay
// small, in one block below the size from which a heap hands out fresh pages of the system for every
// block, so that one flood after another reads into pages already in use. A fresh page costs a fault
// on its first touch, several times what reading its bytes again from the file costs: copies of a
// whole large picture made its flood three times slower than in memory, where reading a band again
// into the small copies is cheap. The fill keeps its re-reads few instead (Flood).
constexpr uint64_t kMaxRowCopyBytes = uint64_t(256) << 10;
constexpr uint64_t kBandBytes = uint64_t(64) << 10;  // about what one read of the file brings
// Segments the fill's stack of held rows has room for at first; a large region's stacks grow from
// there, so a very wide picture does not reserve for a stack its fill may never need.
constexpr size_t kFirstSegments = size_t(1) << 14;

class FloodRows {
 public:
  explicit FloodRows(TIEBitmap* bitmap)
      : bitmap_(bitmap), copies_(bitmap->GetLocation() == ieTempFile), access_(copies_ ? bitmap : nullptr, iraRead) {}
  // False when the copies cannot be had.
  bool Allocate() {
    if (!copies_) return true;
    rowBytes_ = size_t(bitmap_->GetRowLength());
    height_ = bitmap_->GetImageHeight();
    bandRows_ = int(std::min<uint64_t>(std::max<uint64_t>(kBandBytes / std::max<size_t>(rowBytes_, 1), 1), uint64_t(height_)));
    // at least four bands, so that the bands above and below the current one are held beside it
    const uint64_t bandBytes = uint64_t(bandRows_) * rowBytes_, bands = (uint64_t(height_) + bandRows_ - 1) / bandRows_;
    slots_ = int(std::min<uint64_t>(bands, std::max<uint64_t>(kMaxRowCopyBytes / std::max<uint64_t>(bandBytes, 1), 4)));
    size_t size;
    if (!IESizeProduct(size, uint64_t(slots_), bandBytes)) return false;
    store_.reset(new (std::nothrow) uint8_t[size]);
    if (!store_ || !IEAllocWorkBuffer(at_, uint64_t(slots_))) return false;
    std::fill(at_.begin(), at_.end(), -1);
    return true;
  }
  // Whether row y is at hand without a read of the file (rows outside the picture are never read).
  bool Holds(int y) const {
    if (!copies_ || y < 0 || y >= height_) return true;
    const int band = y / bandRows_;
    return at_[size_t(band % slots_)] == band;
  }
  const uint8_t* Row(int y) {
    if (!copies_) return bitmap_->GetRowAddress(y);
    if (y == lastY_) return last_;  // the fill tests a row's pixels one after another
    const int band = y / bandRows_, slot = band % slots_;
    uint8_t* copy = store_.get() + size_t(slot) * size_t(bandRows_) * rowBytes_;
    if (at_[size_t(slot)] != band) {
      const int first = band * bandRows_;
      bitmap_->CopyRows(first, std::min(bandRows_, height_ - first), copy);
      at_[size_t(slot)] = band;
    }
    lastY_ = y;
    return last_ = copy + size_t(y - band * bandRows_) * rowBytes_;
  }

 private:
  TIEBitmap* bitmap_;
  const bool copies_;
  TIEScopedRowAccess access_;
  size_t rowBytes_ = 0;
  int height_ = 0, bandRows_ = 1, slots_ = 0;
  std::unique_ptr<uint8_t[]> store_;
  std::vector<int> at_;  // the band each slot holds, -1 for none
  int lastY_ = -1;
  const uint8_t* last_ = nullptr;
};

// Heckbert's seed fill: segments (y, left, right, dy) of the row above or below still to scan.
// False when the image or the memory for its visited map or stack cannot be had.
bool Flood(TIEBitmap* bitmap, int seedX, int seedY, int tolerance, Region& r) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  if (seedX < 0 || seedY < 0 || seedX >= w || seedY >= h) return false;
  r.width = w;
  r.height = h;
  r.rowBytes = w / 8 + 1;
  if (!IEAllocWorkBuffer(r.bits, uint64_t(r.rowBytes), uint64_t(h))) return false;
  FloodRows rows(bitmap);
  if (!rows.Allocate()) return false;
  r.x1 = seedX; r.x2 = seedX; r.y1 = seedY; r.y2 = seedY;
  const TIEPixelDecoder decode(bitmap);  // the format asked once, not for every pixel
  const TIERGB seed = decode(rows.Row(seedY), seedX);
  auto qualifies = [&](int x, int y) {
    return x >= 0 && x < w && !r.Has(x, y) && IEWandColorMatch(decode(rows.Row(y), x), seed, tolerance);
  };
  struct Segment { int y, x1, x2, dy; };
  // Segments whose row the copies hold are scanned before the others, which wait on a stack of their
  // own until none is left: the fill does all it can in the bands it holds before it reads another,
  // instead of reading a band again for every jump between the parts of a large region. The order
  // decides only when a pixel is tested, not which pixels the region has.
  std::vector<Segment> held, elsewhere;
  auto push = [&](const Segment& s) { (rows.Holds(s.y + s.dy) ? held : elsewhere).push_back(s); };
  try {
    held.reserve(std::min(size_t(2) * size_t(w), kFirstSegments));
    push({seedY, seedX, seedX, 1});
    push({seedY + 1, seedX, seedX, -1});
    while (!held.empty() || !elsewhere.empty()) {
      std::vector<Segment>& from = held.empty() ? elsewhere : held;
      const Segment s = from.back();
      from.pop_back();
      const int y = s.y + s.dy;
      if (y < 0 || y >= h) continue;
      int x = s.x1;
      while (qualifies(x, y)) { r.Mark(x, y); --x; }
      int l;
      if (x >= s.x1) {
        ++x;
        while (x <= s.x2 && !qualifies(x, y)) ++x;
        l = x;
        if (x > s.x2) continue;
      } else {
        l = x + 1;
        if (l < s.x1) push({y, l, s.x1 - 1, -s.dy});
        x = s.x1 + 1;
      }
      for (;;) {
        while (qualifies(x, y)) { r.Mark(x, y); ++x; }
        push({y, l, x - 1, s.dy});
        if (x > s.x2 + 1) push({y, s.x2 + 1, x - 1, -s.dy});
        ++x;
        while (x <= s.x2 && !qualifies(x, y)) ++x;
        l = x;
        if (x > s.x2) break;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;  // a stack could not grow: the region is not whole
  }
  return true;
}

// The region grown by one pixel in all eight directions, limited to the image. False, the region as
// it was, when the memory for the grown copy cannot be had.
bool Dilate(Region& r) {
  Region d;
  d.width = r.width; d.height = r.height; d.rowBytes = r.rowBytes;
  d.x1 = r.x1; d.y1 = r.y1; d.x2 = r.x2; d.y2 = r.y2;
  if (!IEAllocWorkBuffer(d.bits, uint64_t(r.bits.size()))) return false;
  std::copy(r.bits.begin(), r.bits.end(), d.bits.begin());
  for (int y = r.y1; y <= r.y2; ++y)
    for (int x = r.x1; x <= r.x2; ++x) {
      if (!r.Has(x, y)) continue;
      for (int j = std::max(y - 1, 0); j <= std::min(y + 1, r.height - 1); ++j)
        for (int i = std::max(x - 1, 0); i <= std::min(x + 1, r.width - 1); ++i) d.Mark(i, j);
    }
  r = std::move(d);
  return true;
}

// The outline is traced on a grid four times finer than the region's bounding box, with a margin of
// two cells: pixel (x, y) of the box covers the 4 x 4 cells from (4x + 2, 4y + 2). The walk goes
// through the border cells, the cells outside the region that touch one of its cells on a side, and
// moves between them in eight directions. Where the region meets itself only at a pixel corner, the
// border cells of both sides touch diagonally and the walk passes on along the outside, so a pixel
// shut in by such a pinch lies inside the outline. The grid's cells are worked out from the region's
// bits when asked; only the walked ones are kept, a bit each.
class OutlineGrid {
 public:
  // The region's pixels inside the box (x1, y1)-(x2, y2), inclusive.
  OutlineGrid(const Region& r, int x1, int y1, int x2, int y2)
      : r_(r), left_(x1), top_(y1), width_(4 * int64_t(x2 - x1 + 1) + 4), height_(4 * int64_t(y2 - y1 + 1) + 4),
        boxRight_(x2), boxBottom_(y2) {}
  bool Allocate() { return IEAllocWorkBuffer(walked_, (uint64_t(width_) * uint64_t(height_) + 7) / 8); }
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // A cell of a region pixel.
  bool Inside(int64_t cx, int64_t cy) const {
    if (cx < 2 || cy < 2) return false;
    const int64_t x = left_ + (cx - 2) / 4, y = top_ + (cy - 2) / 4;
    return x <= boxRight_ && y <= boxBottom_ && r_.Has(int(x), int(y));
  }
  // A border cell not walked yet.
  bool Open(int64_t cx, int64_t cy) const {
    if (cx < 0 || cy < 0 || cx >= width_ || cy >= height_ || Inside(cx, cy) || Walked(cx, cy)) return false;
    return Inside(cx - 1, cy) || Inside(cx + 1, cy) || Inside(cx, cy - 1) || Inside(cx, cy + 1);
  }
  void Walk(int64_t cx, int64_t cy) {
    const uint64_t n = uint64_t(cy) * uint64_t(width_) + uint64_t(cx);
    walked_[size_t(n >> 3)] |= uint8_t(0x80 >> (n & 7));
  }

 private:
  bool Walked(int64_t cx, int64_t cy) const {
    const uint64_t n = uint64_t(cy) * uint64_t(width_) + uint64_t(cx);
    return (walked_[size_t(n >> 3)] & (0x80 >> (n & 7))) != 0;
  }
  const Region& r_;
  const int left_, top_;
  const int64_t width_, height_;
  const int boxRight_, boxBottom_;
  std::vector<uint8_t> walked_;
};

}  // namespace

bool IEMagicWandFill(TIEBitmap* bitmap, int seedX, int seedY, int maskValue, TIEMask* mask, int tolerance,
                     bool dilate) {
  Region r;
  if (!mask || !Flood(bitmap, seedX, seedY, tolerance, r)) return false;
  if (dilate && !Dilate(r)) return false;
  for (int y = r.y1; y <= r.y2; ++y)
    for (int x = r.x1; x <= r.x2; ++x)
      if (r.Has(x, y)) mask->SetPixel(x, y, maskValue);
  return true;
}

std::vector<POINT> IEMagicWandOutline(TIEBitmap* bitmap, int seedX, int seedY, int tolerance, bool dilate) {
  std::vector<POINT> points;
  Region r;
  if (!Flood(bitmap, seedX, seedY, tolerance, r)) return points;
  // the outline of a grown region stays within the flood's box
  const int x1 = r.x1, y1 = r.y1, x2 = r.x2, y2 = r.y2;
  if (dilate && !Dilate(r)) return points;
  OutlineGrid grid(r, x1, y1, x2, y2);
  if (!grid.Allocate()) return points;
  // The start: the border cell nearest the top-left corner of the border cells' box, the first of the
  // nearest in row order. The box is the region's, so that corner is cell (1, 1).
  int64_t sx = -1, sy = -1, best = INT64_MAX;
  for (int64_t cy = 1; cy < grid.Height() && (cy - 1) * (cy - 1) < best; ++cy)
    for (int64_t cx = 1; cx < grid.Width() && (cx - 1) * (cx - 1) + (cy - 1) * (cy - 1) < best; ++cx)
      if (grid.Open(cx, cy)) {
        best = (cx - 1) * (cx - 1) + (cy - 1) * (cy - 1);
        sx = cx;
        sy = cy;
        break;  // the rest of the row lies farther
      }
  if (sx < 0) return points;
  grid.Walk(sx, sy);
  // Steps in the order they are tried, and the chain code of each (0 east, counting anticlockwise
  // on screen in eighths, y down).
  static const int kStep[8][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, -1}, {-1, -1}, {-1, 1}, {1, 1}};
  static const int kCode[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  static const int kCodeStep[8][2] = {{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  // The position counts cells of the whole picture's grid, one less than the border cell's, so that
  // a division by 4 gives the pixel corner the border runs along; a point is taken where the code
  // changes, before that step.
  int64_t px = sx + 4 * int64_t(x1) - 1, py = sy + 4 * int64_t(y1) - 1;
  int previous = -1;
  auto point = [&] { points.push_back(POINT{LONG(px / 4), LONG(py >> 2)}); };
  auto record = [&](int code) {
    if (previous >= 0 && code != previous) point();
    previous = code;
    px += kCodeStep[code][0];
    py += kCodeStep[code][1];
  };
  try {
    point();
    int64_t cx = sx, cy = sy;
    auto take = [&](int t) {
      const int64_t nx = cx + kStep[t][0], ny = cy + kStep[t][1];
      if (!grid.Open(nx, ny)) return false;
      cx = nx;
      cy = ny;
      grid.Walk(cx, cy);
      record(kCode[t]);
      return true;
    };
    // straight on when it can, then the first direction in trial order that leads on
    for (int current = 4;;) {
      take(current);
      int t = 0;
      while (t < 8 && !take(t)) ++t;
      if (t == 8) break;
      current = t;
    }
    for (int t = 0; t < 8; ++t)
      if (cx + kStep[t][0] == sx && cy + kStep[t][1] == sy) {
        record(kCode[t]);  // the step that closes the outline
        break;
      }
  } catch (const std::bad_alloc&) {
    return std::vector<POINT>();  // no outline rather than part of one
  }
  return points;
}

bool IESelectSimilarColors(TIEBitmap* bitmap, int seedX, int seedY, int maskValue, TIEMask* mask, int tolerance) {
  if (!bitmap || !mask || bitmap->IsEmpty()) return false;
  const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  if (seedX < 0 || seedY < 0 || seedX >= w || seedY >= h) return false;
  const TIEPixelDecoder decode(bitmap);
  const TIERGB seed = decode(bitmap->GetRowAddress(seedY), seedX);
  std::vector<TIERGB> row;
  if (!IEAllocWorkBuffer(row, uint64_t(w))) return false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bitmap->GetRowAddress(y);
    for (int x = 0; x < w; ++x) row[size_t(x)] = decode(s, x);  // decoded first: a mask may share the rows' view
    for (int x = 0; x < w; ++x)
      if (IEWandColorMatch(row[size_t(x)], seed, tolerance)) mask->SetPixel(x, y, maskValue);
  }
  return true;
}
