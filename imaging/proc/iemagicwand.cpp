// Scan-line seed fill with stacks of segments, and a tracer that walks the region's outer border
// along pixel edges. The tracer works on the region's bit map only (one bit per pixel of its
// bounding box), so its memory stays bounded by the image, not by a finer grid.
#include "iemagicwand.h"

#include <algorithm>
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
  if (dilate && !Dilate(r)) return points;
  // The first region pixel of the top row: nothing of the region lies above it or on its left, so
  // its top-left corner is on the outer border and is passed once.
  int sx = r.x1;
  while (!r.Has(sx, r.y1)) ++sx;
  const int sy = r.y1;
  // Directions east, south, west, north (y down); the region stays on the right of the walk. At a
  // corner vertex the two pixels ahead decide: the right one outside turns right, else the left
  // one inside turns left (a diagonal contact is not followed: the region is 4-connected).
  static const int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  // Offsets of the pixels ahead-left and ahead-right of a vertex, per direction.
  static const int kLeft[4][2] = {{0, -1}, {0, 0}, {-1, 0}, {-1, -1}};
  static const int kRight[4][2] = {{0, 0}, {-1, 0}, {-1, -1}, {0, -1}};
  int vx = sx, vy = sy, dir = 0;
  try {
    points.push_back(POINT{vx, vy});
    do {
      vx += kStep[dir][0];
      vy += kStep[dir][1];
      if (vx == sx && vy == sy) break;
      int next = dir;
      if (!r.Has(vx + kRight[dir][0], vy + kRight[dir][1]))
        next = (dir + 1) & 3;
      else if (r.Has(vx + kLeft[dir][0], vy + kLeft[dir][1]))
        next = (dir + 3) & 3;
      if (next != dir) {
        // Each corner twice, as the outline has always been given to its users.
        points.push_back(POINT{vx, vy});
        points.push_back(POINT{vx, vy});
        dir = next;
      }
    } while (true);
    points.push_back(POINT{sx, sy});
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
