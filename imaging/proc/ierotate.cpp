// Every rotation reads its source and writes its result through row views, a bounded tile, window
// or band at a time, never through a whole copy of the picture: a picture the 32-bit program keeps in
// a temporary file turns without an address space that holds it twice. The turned picture and the
// shear passes are TIEBitmaps placed like the source (its memory threshold, its temporary file), and
// the source is replaced only once the whole result is there, so a failure leaves it as it was.
#include "ierotate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "iebands.h"
#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iesizes.h"
#include "ieutils.h"
#include "vodevovur.h"

uint64_t IERotateWorkBudget = uint64_t(16) << 20;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBlendOne = 4096;  // shear blending weights are in units of 1/4096
constexpr int kFrame = 3;                  // border of background around the antialiased source (bicubic reach + 1)
constexpr int kMinTileSide = 64;           // the side below which tiles are not cut smaller for more threads
constexpr int kMinBandColumns = 64;        // likewise the columns of a band of the shear's column pass

// Leaves new elements uninitialised (for buffers every byte of which is written before it is read).
template <class T>
struct TUninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitAlloc<U>;
  };
  TUninitAlloc() = default;
  template <class U>
  TUninitAlloc(const TUninitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

int PixelBytes(TIEPixelFormat f) { return IEPixelFormatBitCount[f] / 8; }  // 0 for ie1g

// Bytes of the first `columns` pixels of a row of pb-byte pixels (0: 1-bit, rounded up to whole bytes);
// false when they do not fit this process's size_t.
bool ColumnBytes(size_t& out, int64_t columns, int pb) {
  if (columns < 0) return false;
  return pb ? IESizeProduct(out, uint64_t(columns), uint64_t(pb)) : IESizeProduct(out, (uint64_t(columns) + 7) / 8, 1);
}

// A packed rectangle of pixels (rows without padding): a tile of a result, a window of a source.
struct Raster {
  int w = 0, h = 0;
  TIEPixelFormat fmt = ieNoFormat;
  int pb = 0;  // bytes per pixel; 0 for ie1g
  size_t stride = 0;
  std::vector<uint8_t, TUninitAlloc<uint8_t>> px;

  // The caller writes every pixel before reading any.
  bool Init(int width, int height, TIEPixelFormat f) {
    w = width;
    h = height;
    fmt = f;
    pb = PixelBytes(f);
    size_t bytes;
    if (w < 1 || h < 1 || !ColumnBytes(stride, w, pb) || !IESizeProduct(bytes, stride, uint64_t(h))) return false;
    try {
      // 1-bit rows are cleared: their last byte's padding bits are never written otherwise
      if (pb) px.resize(bytes);
      else px.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // offsets below stride x h (checked by Init) and, in a row, below stride
  uint8_t* Row(int y) { return px.data() + size_t(y) * stride; }
  const uint8_t* Row(int y) const { return px.data() + size_t(y) * stride; }
  bool Bit(int x, int y) const { return (Row(y)[x >> 3] & (0x80 >> (x & 7))) != 0; }
  void SetBit(int x, int y, bool on) {
    uint8_t& b = Row(y)[x >> 3];
    if (on) b |= uint8_t(0x80 >> (x & 7)); else b &= uint8_t(~(0x80 >> (x & 7)));
  }
  // Copies pixel (sx, sy) of `s` to (x, y) of this raster (same format).
  void CopyPixel(int x, int y, const Raster& s, int sx, int sy) {
    if (pb) std::memcpy(Row(y) + size_t(x) * pb, s.Row(sy) + size_t(sx) * pb, pb);
    else SetBit(x, y, s.Bit(sx, sy));
  }
  void SetPixel(int x, int y, const uint8_t* pixel) {
    if (pb) std::memcpy(Row(y) + size_t(x) * pb, pixel, pb);
    else SetBit(x, y, pixel[0] != 0);
  }
};

// Bytes of a row's pixels (without the row's padding); false when they do not fit size_t.
bool PackedRowBytes(TIEBitmap* b, size_t& bytes) {
  return ColumnBytes(bytes, b->GetImageWidth(), PixelBytes(b->GetPixelFormat()));
}

// Where the columns of a tile at column x0 (a multiple of 8) lie in a row of `b`: the offset and the
// bytes of the tile's rows that fall inside. False when they do not fit or x0 is outside the row.
bool TileColumns(TIEBitmap* b, const Raster& r, int x0, size_t& off, size_t& n) {
  size_t rowBytes;
  if (!PackedRowBytes(b, rowBytes) || !ColumnBytes(off, x0, r.pb) || off >= rowBytes) return false;
  n = std::min(r.stride, rowBytes - off);
  return true;
}

// Rows y0 .. y0 + r.h - 1 of `b` from column x0 on (a multiple of 8) into r.
bool LoadRect(TIEBitmap* b, int x0, int y0, Raster& r) {
  size_t off, n;
  if (!TileColumns(b, r, x0, off, n)) return false;
  for (int y = 0; y < r.h; ++y) std::memcpy(r.Row(y), b->GetRowAddress(y0 + y) + off, n);
  return true;
}

// r into `b` at column x0 (a multiple of 8), row y0.
bool StoreRect(const Raster& r, TIEBitmap* b, int x0, int y0) {
  size_t off, n;
  if (!TileColumns(b, r, x0, off, n)) return false;
  for (int y = 0; y < r.h; ++y) std::memcpy(b->GetRowAddress(y0 + y) + off, r.Row(y), n);
  return true;
}

// A new bitmap of w x h in the format and palette of `like`, placed as `like` is (its memory threshold;
// a temporary file when `like` is in one).
std::unique_ptr<TIEBitmap> NewLike(TIEBitmap* like, int w, int h) {
  std::unique_ptr<TIEBitmap> b(new TIEBitmap());
  b->SetMemoryThreshold(like->GetMemoryThreshold());
  if (like->GetLocation() == ieTempFile) b->SetLocation(ieTempFile);
  if (w < 1 || h < 1 || !b->Allocate(w, h, like->GetPixelFormat()) || b->IsEmpty()) return nullptr;
  if (like->GetPixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, like->GetPaletteEntry(i));
  return b;
}

// `b` takes the pixels of `result` whole (exchanged into the platform bitmap it is held in, which
// stays its storage, or moved); its alpha channel stays. False, `b` as it was, when that could not be
// done.
bool Adopt(TIEBitmap* b, TIEBitmap* result) {
  std::unique_ptr<TIEBitmap> alpha(b->DetachAlphaChannel());
  bool ok;
  try {
    ok = b->TakeImageFrom(*result);
  } catch (const std::exception&) {
    ok = false;  // refused before anything moved
  }
  if (ok) b->IsAll255 = false;
  if (alpha) delete b->AttachAlphaChannel(alpha.release());
  return ok;
}

// Row views of a temporary file are not safe for concurrent use.
bool MayRunInParallel(TIEBitmap* a, TIEBitmap* b) {
  return a->GetLocation() != ieTempFile && (!b || b->GetLocation() != ieTempFile);
}

// The workers a pass over n lines takes: one per core (1 when it may not run in parallel) while each
// has at least minLines lines.
int LineWorkers(int n, bool parallel, int minLines) { return parallel ? IEBandCount(n, 0, minLines) : 1; }

// Runs body(k, slot) for k = 0 .. n - 1, each once, on `workers` threads taking `grain` lines at a
// time as they come free (IEForPieces); done(k) is called in this thread for every k in order once k
// and all before it have run, so that progress follows the work.
void ForLines(int n, int workers, const std::function<void(int, int)>& body, const std::function<void(int)>& done,
              int grain) {
  int reported = 0;
  IEForPieces(
      n, workers, grain,
      [&](int first, int count, int slot) {
        for (int k = first; k < first + count; ++k) body(k, slot);
      },
      [&](int upTo) {
        for (; reported < upTo; ++reported) done(reported);
      });
}

// The lines of a band (a multiple of 8, at least `least`) that give each of `cores` threads about
// four bands of the n lines.
int SharedOut(int n, int cores, int least) { return std::max(least, ((n + 4 * cores - 1) / (4 * cores) + 7) & ~7); }

// A pass over n independent rows (in parallel when `parallel`), each thread taking a few dozen rows
// at a time; done(k) as in ForLines.
void ForRows(int n, bool parallel, const std::function<void(int)>& body, const std::function<void(int)>& done) {
  constexpr int kMinRows = 32;
  const int workers = LineWorkers(n, parallel, kMinRows);
  const int grain = std::max(1, std::min(kMinRows, n / std::max(1, workers * 8)));
  ForLines(n, workers, [&](int k, int) { body(k); }, done, grain);
}

void Progress(const TIEProgressEvent& p, void* sender, int per) {
  if (p) p(sender, per);
}

int RoundEven(double v) { return int(std::nearbyint(v)); }

// Quarter turns of a right angle (0 for none), the angle taken modulo 360 with the sign kept.
int QuarterTurns(double angle) {
  int q = int(std::fmod(angle, 360.0)) / 90;  // -3..3
  return (q + 4) % 4;
}

// ---- tiles of an inverse mapping ----

// Half-open rectangle.
struct Box {
  int x0, y0, x1, y1;
};
// The source pixels (unclamped) a destination tile (i0, j0) .. (i1, j1), half-open, may read.
using TileReads = std::function<Box(int i0, int j0, int i1, int j1)>;
// Paints the tile whose top left is (i0, j0) from `win`, the window of the source from (wx, wy) on.
using TilePaint = std::function<void(const Raster& win, int wx, int wy, Raster& tile, int i0, int j0)>;

// The side of a square tile whose window of a source (pb bytes a pixel) turned by `angle` radians
// stays within the work budget.
int TileSide(int pb, double angle) {
  const double spread = std::fabs(std::cos(angle)) + std::fabs(std::sin(angle));
  const double side = std::sqrt(double(IERotateWorkBudget) / std::max(pb, 1)) / std::max(spread, 1.0);
  return int(std::clamp(side, 8.0, 4096.0)) & ~7;
}

// Paints every tile of `dst` from a window of `src`; progress after each band of tiles, for each of
// its rows j: trunc(j x 100 / height). False when a tile or window cannot be had.
bool MapTiles(TIEBitmap* src, TIEBitmap* dst, int side, const TileReads& reads, const TilePaint& paint, void* sender,
              const TIEProgressEvent& progress) {
  const int W = src->GetImageWidth(), H = src->GetImageHeight();
  const int dW = dst->GetImageWidth(), dH = dst->GetImageHeight();
  const TIEPixelFormat f = src->GetPixelFormat();
  TIEScopedRowAccess ra(src, iraRead), wa(dst, iraRead | iraWrite);
  // On several threads the bands are kept narrow enough for each thread to take several of them (the
  // bands at the top and bottom of a turned picture are mostly background and cost little); a tile's
  // pixels do not depend on its size, so neither do the result's bytes.
  const bool parallel = MayRunInParallel(src, dst);
  const int cores = LineWorkers(dH, parallel, kMinTileSide);
  if (cores > 1) side = std::min(side, SharedOut(dH, cores, kMinTileSide));
  const int bands = (dH + side - 1) / side;
  const int workers = std::min(cores, bands);
  std::atomic<bool> failed{false};
  struct Scratch {
    Raster win, tile;
  };
  std::vector<Scratch> scratch(size_t(std::max(workers, 1)));
  auto band = [&](int b, int slot) {
    Raster& win = scratch[size_t(slot)].win;
    Raster& tile = scratch[size_t(slot)].tile;
    const int j0 = b * side, j1 = std::min(dH, j0 + side);
    for (int i0 = 0; i0 < dW && !failed; i0 += side) {
      const int i1 = std::min(dW, i0 + side);
      Box r = reads(i0, j0, i1, j1);
      r.x0 = std::max(r.x0, 0) & ~7;
      r.y0 = std::max(r.y0, 0);
      r.x1 = std::min(r.x1, W);
      r.y1 = std::min(r.y1, H);
      const bool any = r.x0 < r.x1 && r.y0 < r.y1;
      if (!tile.Init(i1 - i0, j1 - j0, f) || (any && !win.Init(r.x1 - r.x0, r.y1 - r.y0, f))) {
        failed = true;
        return;
      }
      if (any && !LoadRect(src, r.x0, r.y0, win)) {
        failed = true;
        return;
      }
      paint(win, r.x0, r.y0, tile, i0, j0);
      if (!StoreRect(tile, dst, i0, j0)) {
        failed = true;
        return;
      }
    }
  };
  ForLines(bands, workers, band,
           [&](int b) {
             for (int j = b * side; j < std::min(dH, (b + 1) * side); ++j)
               Progress(progress, sender, int(int64_t(j) * 100 / dH));
           },
           1);
  dst->IsAll255 = false;
  return !failed;
}

// The source box of a tile under the affine map (i, j) -> (x0 + i ax + j bx, y0 + i ay + j by),
// widened by `reach` pixels.
Box AffineReads(int i0, int j0, int i1, int j1, double x0, double ax, double bx, double y0, double ay, double by,
                int reach) {
  double lx = 1e300, hx = -1e300, ly = 1e300, hy = -1e300;
  for (int i : {i0, i1 - 1})
    for (int j : {j0, j1 - 1}) {
      const double x = x0 + i * ax + j * bx, y = y0 + i * ay + j * by;
      lx = std::min(lx, x);
      hx = std::max(hx, x);
      ly = std::min(ly, y);
      hy = std::max(hy, y);
    }
  auto lo = [&](double v) { return int(std::max(std::floor(v), -1e9)) - reach; };
  auto hi = [&](double v) { return int(std::min(std::floor(v), 1e9)) + reach + 1; };
  return Box{lo(lx), lo(ly), hi(hx), hi(hy)};
}

// An exact quarter turn (quarter 1 counter-clockwise, 2 half a turn, 3 clockwise; 0 a copy) of `s`.
std::unique_ptr<TIEBitmap> Turned(TIEBitmap* s, int quarter, void* sender, const TIEProgressEvent& progress) {
  const int W = s->GetImageWidth(), H = s->GetImageHeight();
  const bool swap = quarter == 1 || quarter == 3;
  std::unique_ptr<TIEBitmap> d = NewLike(s, swap ? H : W, swap ? W : H);
  if (!d) return nullptr;
  // destination (i, j) reads source (ox + i ax + j bx, oy + i ay + j by)
  int ox = 0, ax = 1, bx = 0, oy = 0, ay = 0, by = 1;
  switch (quarter) {
    case 1: ox = W - 1; ax = 0; bx = -1; oy = 0; ay = 1; by = 0; break;   // the right column becomes the top row
    case 2: ox = W - 1; ax = -1; bx = 0; oy = H - 1; ay = 0; by = -1; break;
    case 3: ox = 0; ax = 0; bx = 1; oy = H - 1; ay = -1; by = 0; break;   // the bottom row becomes the left column
    default: break;
  }
  const bool ok = MapTiles(
      s, d.get(), TileSide(PixelBytes(s->GetPixelFormat()), 0),
      [&](int i0, int j0, int i1, int j1) { return AffineReads(i0, j0, i1, j1, ox, ax, bx, oy, ay, by, 0); },
      [&](const Raster& win, int wx, int wy, Raster& tile, int i0, int j0) {
        for (int j = 0; j < tile.h; ++j)
          for (int i = 0; i < tile.w; ++i) {
            const int I = i0 + i, J = j0 + j;
            tile.CopyPixel(i, j, win, ox + I * ax + J * bx - wx, oy + I * ay + J * by - wy);
          }
      },
      sender, progress);
  return ok ? std::move(d) : nullptr;
}

// The outcome of a rotation into a new bitmap: ok false when it failed; ok with no result when the
// image does not change.
struct Turn {
  bool ok = false;
  std::unique_ptr<TIEBitmap> result;
};

Turn Failed() { return Turn(); }
Turn Unchanged() {
  Turn t;
  t.ok = true;
  return t;
}
Turn Done(std::unique_ptr<TIEBitmap> r) {
  Turn t;
  t.ok = r != nullptr;
  t.result = std::move(r);
  return t;
}

// Nearest-pixel rotation by inverse mapping into a canvas of the grown size (`truncSize`: the sizes
// of the 1- and 8-bit routines, truncated rather than rounded); right angles are exact turns.
Turn RotateNearest(TIEBitmap* s, const uint8_t* bg, double angle, bool truncSize, void* sender,
                   const TIEProgressEvent& progress) {
  if (!std::isfinite(angle)) return Failed();
  if (IEIsRightAngle(angle)) {
    const int q = QuarterTurns(angle);
    return q == 0 ? Unchanged() : Done(Turned(s, q, sender, progress));
  }
  const int W = s->GetImageWidth(), H = s->GetImageHeight();
  const double a = angle * kPi / 180.0, ca = std::cos(a), sa = std::sin(a);
  const double w2 = std::fabs(ca * W) + std::fabs(sa * H);
  const double h2 = std::fabs(sa * W) + std::fabs(ca * H);
  // a turned canvas can outgrow what a bitmap holds even when the source fits
  if (!(w2 < 1e9 && h2 < 1e9)) return Failed();
  const int nw = std::max(1, truncSize ? int(w2) : RoundEven(w2));
  const int nh = std::max(1, truncSize ? int(h2) : RoundEven(h2));
  std::unique_ptr<TIEBitmap> d = NewLike(s, nw, nh);
  if (!d) return Failed();
  // destination pixel (i, j) takes source pixel R(a) x ((i, j) - centre') + centre, which turns the
  // image counter-clockwise on a y-down screen
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, cx2 = (nw - 1) / 2.0, cy2 = (nh - 1) / 2.0;
  const double x0 = -cx2 * ca + cy2 * sa + cx, y0 = -cx2 * sa - cy2 * ca + cy;
  const bool ok = MapTiles(
      s, d.get(), TileSide(PixelBytes(s->GetPixelFormat()), a),
      [&](int i0, int j0, int i1, int j1) { return AffineReads(i0, j0, i1, j1, x0 + 0.5, ca, -sa, y0 + 0.5, sa, ca, 1); },
      [&](const Raster& win, int wx, int wy, Raster& tile, int i0, int j0) {
        for (int j = 0; j < tile.h; ++j) {
          const double v = j0 + j - cy2;
          for (int i = 0; i < tile.w; ++i) {
            const double u = i0 + i - cx2;
            const int sx = int(std::floor(u * ca - v * sa + cx + 0.5));
            const int sy = int(std::floor(u * sa + v * ca + cy + 0.5));
            if (sx >= 0 && sy >= 0 && sx < W && sy < H) tile.CopyPixel(i, j, win, sx - wx, sy - wy);
            else tile.SetPixel(i, j, bg);
          }
        }
      },
      sender, progress);
  return ok ? Done(std::move(d)) : Failed();
}

// ---- three shears ----

// Writes `count` pixels (pb bytes each, `sstep` bytes apart) into a line of `dcount` pixels
// (`dstep` apart) moved by `offset` and the fraction f / 4096: each target pixel is f parts of the
// previous source pixel and 4096 - f parts of its own, so the line moves by exactly offset + f / 4096.
void ShearLine(const uint8_t* s, ptrdiff_t sstep, int count, uint8_t* d, ptrdiff_t dstep, int dcount, int offset,
               int f, const uint8_t* bg, int pb, bool blend) {
  for (int i = 0; i < dcount; ++i) std::memcpy(d + i * dstep, bg, pb);
  blend = blend && f > 0;
  const int g = kBlendOne - f;
  auto mix = [&](uint8_t* t, const uint8_t* carried, const uint8_t* cur) {
    for (int c = 0; c < pb; ++c) t[c] = uint8_t((carried[c] * f + cur[c] * g + kBlendOne / 2) >> 12);
  };
  const int k0 = std::max(0, -offset), k1 = std::min(count, dcount - offset);  // source range landing inside
  for (int k = k0; k < k1; ++k) {
    uint8_t* t = d + ptrdiff_t(k + offset) * dstep;
    const uint8_t* cur = s + k * sstep;
    if (blend) mix(t, k > 0 ? cur - sstep : bg, cur);
    else std::memcpy(t, cur, pb);
  }
  const int tail = offset + count;
  if (blend && count > 0 && tail >= 0 && tail < dcount) mix(d + ptrdiff_t(tail) * dstep, s + (count - 1) * sstep, bg);
}

// The pixels ShearLine (with sstep = dstep = pb) writes at columns x0 .. x0 + n - 1 of its line, into
// d: a window of the sheared line, made without the rest of it.
void ShearLineWindow(const uint8_t* s, int count, uint8_t* d, int x0, int n, int offset, int f, const uint8_t* bg,
                     int pb, bool blend) {
  blend = blend && f > 0;
  const int g = kBlendOne - f;
  auto mix = [&](uint8_t* t, const uint8_t* carried, const uint8_t* cur) {
    for (int c = 0; c < pb; ++c) t[c] = uint8_t((carried[c] * f + cur[c] * g + kBlendOne / 2) >> 12);
  };
  // source pixel k lands at column k + offset: window index i takes k = x0 + i - offset
  const int base = x0 - offset;
  const int i0 = std::clamp(-base, 0, n), i1 = std::clamp(count - base, i0, n);
  for (int i = 0; i < i0; ++i) std::memcpy(d + size_t(i) * pb, bg, pb);
  if (blend) {
    for (int i = i0; i < i1; ++i) {
      const int k = base + i;
      const uint8_t* cur = s + size_t(k) * pb;
      mix(d + size_t(i) * pb, k > 0 ? cur - pb : bg, cur);
    }
  } else if (i1 > i0) {
    std::memcpy(d + size_t(i0) * pb, s + size_t(base + i0) * pb, size_t(i1 - i0) * pb);
  }
  for (int i = i1; i < n; ++i) std::memcpy(d + size_t(i) * pb, bg, pb);
  const int tail = count - base;  // the window index of the blend behind the last pixel
  if (blend && count > 0 && tail >= 0 && tail < n) mix(d + size_t(tail) * pb, s + size_t(count - 1) * pb, bg);
}

// ShearLine on a run of columns at once (the vertical pass): the columns `first`..`first + count - 1`
// of `s` (sh rows) into the same columns of `d` (dh rows), column x moved down by offsets[x] and
// fractions[x] / 4096. The same pixels as a ShearLine per column, but walked row by row so that
// neighbouring columns share the cache lines of each row instead of striding down the image.
void ShearColumns(const uint8_t* s, size_t sstride, int sh, uint8_t* d, size_t dstride, int dh, int first,
                  int count, const int* offsets, const int* fractions, const uint8_t* bg, int pb, bool blend) {
  for (int i = 0; i < dh; ++i) {
    uint8_t* row = d + i * dstride + size_t(first) * pb;
    for (int c = 0; c < count; ++c) std::memcpy(row + size_t(c) * pb, bg, pb);
  }
  for (int k = 0; k < sh; ++k) {
    const uint8_t* src = s + k * sstride;
    for (int c = 0; c < count; ++c) {
      const int x = first + c, at = k + offsets[x];
      if (at < 0 || at >= dh) continue;
      const uint8_t* cur = src + size_t(x) * pb;
      uint8_t* t = d + at * dstride + size_t(x) * pb;
      const int f = fractions[x];
      if (blend && f > 0) {
        const uint8_t* carried = k > 0 ? cur - sstride : bg;
        const int g = kBlendOne - f;
        for (int b = 0; b < pb; ++b) t[b] = uint8_t((carried[b] * f + cur[b] * g + kBlendOne / 2) >> 12);
      } else {
        std::memcpy(t, cur, pb);
      }
    }
  }
  if (sh <= 0) return;
  const uint8_t* last = s + (sh - 1) * sstride;
  for (int c = 0; c < count; ++c) {
    const int x = first + c, tail = offsets[x] + sh, f = fractions[x];
    if (!blend || f <= 0 || tail < 0 || tail >= dh) continue;
    const uint8_t* carried = last + size_t(x) * pb;
    uint8_t* t = d + tail * dstride + size_t(x) * pb;
    for (int b = 0; b < pb; ++b) t[b] = uint8_t((carried[b] * f + bg[b] * (kBlendOne - f) + kBlendOne / 2) >> 12);
  }
}

// Splits a shift into its floor and the fraction in 1/4096 (0 <= f < 4096).
void SplitShift(double F, int& n, int& f) {
  double fl = std::floor(F);
  n = int(fl);
  f = int(std::lround((F - fl) * kBlendOne));
  if (f >= kBlendOne) {
    ++n;
    f = 0;
  }
}

// The three-shear rotation of a bitmap of 1- or 3-byte pixels; `blend` is off for palette indices.
Turn RotateShear(TIEBitmap* s, bool blend, const uint8_t* bg, double angle, void* sender,
                 const TIEProgressEvent& progress) {
  // thousandths of a degree, so that an angle within 0.0005 of a right angle is one
  if (!std::isfinite(angle)) return Failed();
  const int t = int(std::fmod(std::trunc(angle * 1000.0), 360000.0));
  double c = t / 1000.0;
  int quarter = 0;
  while (c > 45) { quarter += 1; c -= 90; }
  while (c < -45) { quarter += 3; c += 90; }
  quarter %= 4;
  std::unique_ptr<TIEBitmap> turned;
  if (quarter) {
    turned = Turned(s, quarter, nullptr, nullptr);
    if (!turned) return Failed();
  }
  if (c == 0) return turned ? Done(std::move(turned)) : Unchanged();
  TIEBitmap* img = turned ? turned.get() : s;
  const double phi = c * kPi / 180.0;
  const double T = std::fabs(std::tan(phi / 2)), S = std::fabs(std::sin(phi));
  const int W0 = img->GetImageWidth(), H0 = img->GetImageHeight(), pb = PixelBytes(img->GetPixelFormat());
  // the passes' canvases can outgrow what a bitmap holds (and an int) even when the source fits
  const double w1 = H0 * T + W0 + 1;
  if (!(w1 < 1e9)) return Failed();
  const int W1 = RoundEven(w1);
  const int dy = RoundEven((W1 - W0) * S);
  const double h2 = W1 * S + H0 + 1;
  if (!(h2 < 1e9)) return Failed();
  int H2 = RoundEven(h2);
  const int dx = RoundEven((H2 - H0 - dy) * T);
  H2 = RoundEven(H2 - 2.0 * dy);
  const double w3 = H2 * T + W1 + 1 - 2.0 * dx;
  if (!(w3 < 1e9)) return Failed();
  const int W3 = RoundEven(w3);
  const double factor = 100.0 / (double(H0) + W1 + H2);
  auto report = [&](int step) { Progress(progress, sender, int(step * factor)); };

  // Pass 1 (rows, the source into W1 x H0) and pass 2 (columns, W1 x H0 into W1 x H2), a band of
  // columns at a time. A source in memory goes straight into each band's columns of pass 1; a source
  // in a temporary file, whose rows are best read once, goes through the whole pass 1 first.
  const bool direct = img->GetLocation() != ieTempFile;
  std::vector<int> rowOffsets, rowFractions;
  if (!IEAllocWorkBuffer(rowOffsets, uint64_t(H0)) || !IEAllocWorkBuffer(rowFractions, uint64_t(H0))) return Failed();
  for (int r = 0; r < H0; ++r) SplitShift((phi > 0 ? r : H0 - r) * T, rowOffsets[size_t(r)], rowFractions[size_t(r)]);
  std::unique_ptr<TIEBitmap> p1;
  if (!direct) {
    p1 = NewLike(img, W1, H0);
    if (!p1) return Failed();
    {
      TIEScopedRowAccess ra(img, iraRead), wa(p1.get(), iraWrite);
      ForRows(H0, MayRunInParallel(img, p1.get()), [&](int r) {
        ShearLine(img->GetRowAddress(r), pb, W0, p1->GetRowAddress(r), pb, W1, rowOffsets[size_t(r)],
                  rowFractions[size_t(r)], bg, pb, blend);
      }, report);
    }
    turned.reset();
    img = nullptr;
  }
  TIEBitmap* const pass1 = direct ? img : p1.get();  // what the bands read

  std::unique_ptr<TIEBitmap> p2 = NewLike(s, W1, H2);
  if (!p2) return Failed();
  std::vector<int> offsets, fractions;
  if (!IEAllocWorkBuffer(offsets, uint64_t(W1)) || !IEAllocWorkBuffer(fractions, uint64_t(W1))) return Failed();
  for (int x = 0; x < W1; ++x) {
    int m, f;
    SplitShift((phi > 0 ? W1 - x : x) * S, m, f);
    offsets[size_t(x)] = m - dy;
    fractions[size_t(x)] = f;
  }
  // Bands of columns within the work budget, and on several threads narrow enough for each thread to
  // take several; each thread keeps its band's buffers from one band to the next.
  const bool parallel2 = MayRunInParallel(pass1, p2.get());
  const int cores = LineWorkers(W1, parallel2, kMinBandColumns);
  int bandColumns =
      int(std::clamp<uint64_t>(IERotateWorkBudget / ((uint64_t(H0) + uint64_t(H2)) * pb), std::min(8, W1), uint64_t(W1)));
  if (cores > 1) bandColumns = std::min(bandColumns, SharedOut(W1, cores, kMinBandColumns));
  const int bands = (W1 + bandColumns - 1) / bandColumns;
  const int workers = std::min(cores, bands);
  std::atomic<bool> failed{false};
  struct Scratch {
    Raster in, out;
  };
  std::vector<Scratch> scratch(size_t(std::max(workers, 1)));
  // Steps of passes 1 and 2 in order, from this thread only: the rows of pass 1 (made by the first
  // band when the source is read directly), then every column. A band run in this thread once all
  // before it have been reported reports its own as it goes, so that one thread (or a picture in one
  // band) shows progress through these passes, not only at their end.
  const std::thread::id caller = std::this_thread::get_id();
  int stepsDone = direct ? 0 : H0;  // leading steps reported
  auto reportTo = [&](int upTo) {
    while (stepsDone < upTo) report(stepsDone++);  // counted first: a step that raised is not sent again
  };
  {
    TIEScopedRowAccess ra(pass1, iraRead), wa(p2.get(), iraRead | iraWrite);
    ForLines(bands, workers, [&](int b, int slot) {
      const int x0 = b * bandColumns, count = std::min(bandColumns, W1 - x0);
      Raster& in = scratch[size_t(slot)].in;
      Raster& out = scratch[size_t(slot)].out;
      if (failed || !in.Init(count, H0, pass1->GetPixelFormat()) || !out.Init(count, H2, pass1->GetPixelFormat())) {
        failed = true;
        return;
      }
      const bool leading = std::this_thread::get_id() == caller && stepsDone == (direct && b == 0 ? 0 : H0 + x0);
      if (direct) {
        for (int r = 0; r < H0; ++r) {
          ShearLineWindow(pass1->GetRowAddress(r), W0, in.Row(r), x0, count, rowOffsets[size_t(r)],
                          rowFractions[size_t(r)], bg, pb, blend);
          if (leading && b == 0) reportTo(r + 1);
        }
      } else if (!LoadRect(pass1, x0, 0, in)) {
        failed = true;
        return;
      }
      constexpr int kColumnRun = 32;  // columns walked together: a few cache lines of every row
      for (int x = 0; x < count; x += kColumnRun) {
        const int n = std::min(kColumnRun, count - x);
        ShearColumns(in.Row(0), in.stride, H0, out.Row(0), out.stride, H2, x, n, offsets.data() + x0,
                     fractions.data() + x0, bg, pb, blend);
        if (leading) reportTo(H0 + x0 + x + n);
      }
      if (!StoreRect(out, p2.get(), x0, 0)) failed = true;
    }, [&](int b) { reportTo(H0 + std::min(W1, (b + 1) * bandColumns)); }, 1);
  }
  if (failed) return Failed();
  p1.reset();
  turned.reset();

  // pass 3, rows: W1 x H2 into W3 x H2
  std::unique_ptr<TIEBitmap> p3 = NewLike(s, W3, H2);
  if (!p3) return Failed();
  {
    TIEScopedRowAccess ra(p2.get(), iraRead), wa(p3.get(), iraWrite);
    ForRows(H2, MayRunInParallel(p2.get(), p3.get()), [&](int y) {
      int m, f;
      SplitShift((phi > 0 ? y : H2 - y) * T, m, f);
      ShearLine(p2->GetRowAddress(y), pb, W1, p3->GetRowAddress(y), pb, W3, m - dx, f, bg, pb, blend);
    }, [&](int y) { report(H0 + W1 + y); });
  }
  p3->IsAll255 = false;
  return Done(std::move(p3));
}

// ---- antialiased mapping ----

// Cubic convolution weights (a = -1) of the four samples around a fraction f.
void CubicWeights(double f, double w[4]) {
  const double f2 = f * f, f3 = f2 * f;
  w[0] = -f * (1 - f) * (1 - f);
  w[1] = 1 - 2 * f2 + f3;
  w[2] = f + f2 - f3;
  w[3] = f3 - f2;
}

// Bicubic sampling works in integers: the fraction of a sample position is taken in steps of
// 1 / kCubicSteps and its four weights, scaled by 2^kCubicBits, come from a table. Each step's weights
// add up to exactly 2^kCubicBits, so a flat area stays flat. A row's sum stays within
// 255 x 2^kCubicBits x 1.5 (the largest sum of the weights' sizes); the four rows add up in 64 bits.
constexpr int kCubicBits = 12;
constexpr int kCubicSteps = 4096;
struct CubicTable {
  int16_t w[kCubicSteps + 1][4];
  CubicTable() {
    for (int i = 0; i <= kCubicSteps; ++i) {
      double d[4];
      CubicWeights(double(i) / kCubicSteps, d);
      int sum = 0, big = 0;
      for (int k = 0; k < 4; ++k) {
        w[i][k] = int16_t(std::lround(d[k] * (1 << kCubicBits)));
        sum += w[i][k];
        if (std::fabs(d[k]) > std::fabs(d[big])) big = k;
      }
      w[i][big] = int16_t(w[i][big] + (1 << kCubicBits) - sum);  // the rounding's remainder goes to the largest weight
    }
  }
};
const CubicTable& Cubic() {
  static const CubicTable table;
  return table;
}

// The whole part of v (toward minus infinity) and its fraction in table steps (0 .. kCubicSteps).
inline int SplitCoordinate(double v, int& step) {
  int whole = int(v);
  if (double(whole) > v) --whole;
  step = int((v - whole) * kCubicSteps + 0.5);
  return whole;
}

inline uint8_t CubicByte(int64_t sum) {
  const int64_t v = (sum + (int64_t(1) << (2 * kCubicBits - 1))) >> (2 * kCubicBits);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Antialiased rotation of a bitmap of pb one-byte channels (ie24RGB, ie8g); quality 1 or 2.
Turn RotateAntialias(TIEBitmap* s, const uint8_t* bg, int quality, double angle, void* sender,
                     const TIEProgressEvent& progress) {
  if (!std::isfinite(angle)) return Failed();
  const int W = s->GetImageWidth(), H = s->GetImageHeight(), pb = PixelBytes(s->GetPixelFormat());
  // A frame of background around the image lets samples reach outside it and blend its edge with the
  // background; the frame is not built: coordinates below are in the framed image, and every sample
  // outside the image proper reads the background.
  const int fw = W + 2 * kFrame, fh = H + 2 * kFrame;
  const double a = angle * kPi / 180.0, ca = std::cos(a), sa = std::sin(a);
  const double w2 = std::fabs(sa * (fh - 1)) + std::fabs(ca * (fw - 1)), h2 = std::fabs(ca * (fh - 1)) + std::fabs(sa * (fw - 1));
  if (!(w2 < 1e9 && h2 < 1e9)) return Failed();
  // at least one pixel is left once the frame is taken off again
  const int nw = std::max(2 * kFrame + 1, RoundEven(w2));
  const int nh = std::max(2 * kFrame + 1, RoundEven(h2));
  std::unique_ptr<TIEBitmap> d = NewLike(s, nw - 2 * kFrame, nh - 2 * kFrame);
  if (!d) return Failed();
  const double cx = (fw - 1) / 2.0, cy = (fh - 1) / 2.0, cx2 = (nw - 1) / 2.0, cy2 = (nh - 1) / 2.0;
  // result pixel (i, j) samples the image at (x0 + i ca - j sa, y0 + i sa + j ca)
  const double x0 = (kFrame - cx2) * ca - (kFrame - cy2) * sa + cx - kFrame;
  const double y0 = (kFrame - cx2) * sa + (kFrame - cy2) * ca + cy - kFrame;
  const CubicTable& cubic = Cubic();
  const bool ok = MapTiles(
      s, d.get(), TileSide(pb, a),
      [&](int i0, int j0, int i1, int j1) { return AffineReads(i0, j0, i1, j1, x0, ca, -sa, y0, sa, ca, 3); },
      [&](const Raster& win, int wx, int wy, Raster& tile, int i0, int j0) {
        auto pixel = [&](int x, int y) -> const uint8_t* {
          x -= kFrame;
          y -= kFrame;
          return (x < 0 || y < 0 || x >= W || y >= H) ? bg : win.Row(y - wy) + size_t(x - wx) * pb;
        };
        const ptrdiff_t sstride = ptrdiff_t(win.stride);
        for (int tj = 0; tj < tile.h; ++tj) {
          const int j = j0 + tj;
          const double v = j + kFrame - cy2;
          uint8_t* out = tile.Row(tj);
          for (int ti = 0; ti < tile.w; ++ti, out += pb) {
            const double u = i0 + ti + kFrame - cx2;
            const double sx = u * ca - v * sa + cx, sy = u * sa + v * ca + cy;
            if (quality == 1) {
              const double flx = std::floor(sx), fly = std::floor(sy);
              const int X0 = int(flx), Y0 = int(fly);
              const double fx = sx - flx, fy = sy - fly;
              const uint8_t *p00 = pixel(X0, Y0), *p10 = pixel(X0 + 1, Y0), *p01 = pixel(X0, Y0 + 1),
                            *p11 = pixel(X0 + 1, Y0 + 1);
              for (int c = 0; c < pb; ++c) {
                const double top = p00[c] + (p10[c] - p00[c]) * fx, bottom = p01[c] + (p11[c] - p01[c]) * fx;
                out[c] = uint8_t(std::clamp(std::floor(top + (bottom - top) * fy + 0.5), 0.0, 255.0));
              }
              continue;
            }
            int stepX, stepY;
            const int CX = SplitCoordinate(sx, stepX), CY = SplitCoordinate(sy, stepY);
            const int16_t* wx4 = cubic.w[stepX];
            const int16_t* wy4 = cubic.w[stepY];
            const int ix = CX - kFrame, iy = CY - kFrame;
            if (ix >= 1 && iy >= 1 && ix + 2 < W && iy + 2 < H) {
              // all sixteen samples inside the image: straight from the window's rows, each row's sums first
              const uint8_t* row = win.Row(iy - 1 - wy) + size_t(ix - 1 - wx) * pb;
              if (pb == 3) {
                int64_t s0 = 0, s1 = 0, s2 = 0;
                for (int m = 0; m < 4; ++m, row += sstride) {
                  const int32_t r0 = row[0] * wx4[0] + row[3] * wx4[1] + row[6] * wx4[2] + row[9] * wx4[3];
                  const int32_t r1 = row[1] * wx4[0] + row[4] * wx4[1] + row[7] * wx4[2] + row[10] * wx4[3];
                  const int32_t r2 = row[2] * wx4[0] + row[5] * wx4[1] + row[8] * wx4[2] + row[11] * wx4[3];
                  s0 += int64_t(r0) * wy4[m];
                  s1 += int64_t(r1) * wy4[m];
                  s2 += int64_t(r2) * wy4[m];
                }
                out[0] = CubicByte(s0);
                out[1] = CubicByte(s1);
                out[2] = CubicByte(s2);
                continue;
              }
              int64_t sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
              for (int m = 0; m < 4; ++m, row += sstride)
                for (int c = 0; c < pb; ++c) {
                  const int32_t r = row[c] * wx4[0] + row[pb + c] * wx4[1] + row[2 * pb + c] * wx4[2] +
                                    row[3 * pb + c] * wx4[3];
                  sum[c] += int64_t(r) * wy4[m];
                }
              for (int c = 0; c < pb; ++c) out[c] = CubicByte(sum[c]);
              continue;
            }
            if (ix + 2 < 0 || iy + 2 < 0 || ix - 1 >= W || iy - 1 >= H) {
              // all sixteen samples read the background, and the weights add up to one exactly
              for (int c = 0; c < pb; ++c) out[c] = bg[c];
              continue;
            }
            int64_t sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int m = 0; m < 4; ++m) {
              int32_t r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
              for (int n = 0; n < 4; ++n) {
                const uint8_t* p = pixel(CX - 1 + n, CY - 1 + m);
                for (int c = 0; c < pb; ++c) r[c] += p[c] * wx4[n];
              }
              for (int c = 0; c < pb; ++c) sum[c] += int64_t(r[c]) * wy4[m];
            }
            // the kernel overshoots at hard edges: clamping (not mirroring) keeps black black and white white
            for (int c = 0; c < pb; ++c) out[c] = CubicByte(sum[c]);
          }
        }
      },
      sender, progress);
  return ok ? Done(std::move(d)) : Failed();
}

// Mirrors one packed row in place (1-bit: the `w` bits of the row's first bytes).
void MirrorRow(uint8_t* row, int w, int pb, uint8_t* scratch) {
  if (pb) {
    for (int a = 0, b = w - 1; a < b; ++a, --b)
      for (int c = 0; c < pb; ++c) std::swap(row[size_t(a) * pb + c], row[size_t(b) * pb + c]);
    return;
  }
  const size_t bytes = (size_t(w) + 7) / 8;
  std::memcpy(scratch, row, bytes);
  for (int x = 0; x < w; ++x) {
    const int from = w - 1 - x;
    const bool on = (scratch[from >> 3] & (0x80 >> (from & 7))) != 0;
    if (on) row[x >> 3] |= uint8_t(0x80 >> (x & 7)); else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  }
}

// Mirrors the bitmap's own pixels in place, row by row (two rows at a time upside down).
// `top` and `bottom` hold at least a packed row of `b` each.
void FlipPixels(TIEBitmap* b, TIEFlipAxis axis, std::vector<uint8_t>& top, std::vector<uint8_t>& bottom) {
  const int w = b->GetImageWidth(), h = b->GetImageHeight(), pb = PixelBytes(b->GetPixelFormat());
  size_t bytes;
  if (!PackedRowBytes(b, bytes) || bytes > top.size() || bytes > bottom.size()) throw std::bad_alloc();
  TIEScopedRowAccess rw(b, iraRead | iraWrite);
  if (axis == faVertical) {
    for (int y = 0; y < h / 2; ++y) {
      // copies: at a temporary file the second row view may replace the first
      std::memcpy(top.data(), b->GetRowAddress(y), bytes);
      std::memcpy(bottom.data(), b->GetRowAddress(h - 1 - y), bytes);
      std::memcpy(b->GetRowAddress(h - 1 - y), top.data(), bytes);
      std::memcpy(b->GetRowAddress(y), bottom.data(), bytes);
    }
  } else {
    for (int y = 0; y < h; ++y) MirrorRow(b->GetRowAddress(y), w, pb, top.data());
  }
  b->IsAll255 = false;
}

// Runs a rotation that makes a new bitmap, reporting a failure to have memory or a row view as false.
template <class F>
Turn Guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    return Failed();
  }
}

// Runs `t` on the bitmap: its pixels are replaced when it made a result (the alpha channel stays).
bool ApplyInPlace(TIEBitmap* b, Turn t) {
  if (!t.ok) return false;
  return !t.result || Adopt(b, t.result.get());
}

}  // namespace

bool IEIsRightAngle(double angle) {
  if (angle != std::trunc(angle) || std::fabs(angle) > 2e9) return false;
  return int64_t(angle) % 90 == 0;
}

void IETurnCCW(TIEBitmap* source, TIEBitmap* dest) { IETurn(source, dest, 1); }
void IETurnCW(TIEBitmap* source, TIEBitmap* dest) { IETurn(source, dest, 3); }
void IETurn180(TIEBitmap* source, TIEBitmap* dest) { IETurn(source, dest, 2); }

bool IETurn(TIEBitmap* source, TIEBitmap* dest, int quarter) {
  if (!source || !dest || source == dest || source->IsEmpty()) return false;
  return ApplyInPlace(dest, Guarded([&] { return Done(Turned(source, ((quarter % 4) + 4) % 4, nullptr, nullptr)); }));
}

bool IEFlip(TIEBitmap* bitmap, TIEFlipAxis axis) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  try {
    // Mirrored on a copy kept where the bitmap keeps its pixels, which takes their place whole: a row
    // view refused half way, at a temporary file, spoils only the copy.
    TIEBitmap flipped;
    flipped.SetMemoryThreshold(bitmap->GetMemoryThreshold());
    flipped.Assign(bitmap);
    const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
    if (flipped.GetImageWidth() != w || flipped.GetImageHeight() != h ||
        flipped.GetPixelFormat() != bitmap->GetPixelFormat() || flipped.AlphaPresent() != bitmap->AlphaPresent())
      return false;
    // the buffers for both planes first (a 1-bit image's alpha rows are eight times longer)
    TIEBitmap* alpha = flipped.AlphaPresent() ? flipped.GetAlphaChannel() : nullptr;
    size_t bytes, alphaBytes = 0;
    if (!PackedRowBytes(&flipped, bytes) || (alpha && !PackedRowBytes(alpha, alphaBytes))) return false;
    bytes = std::max(bytes, alphaBytes);
    std::vector<uint8_t> top, bottom;
    if (!IEAllocWorkBuffer(top, bytes) || !IEAllocWorkBuffer(bottom, bytes)) return false;
    FlipPixels(&flipped, axis, top, bottom);
    if (alpha) FlipPixels(alpha, axis, top, bottom);
    const bool withAlpha = flipped.AlphaPresent();
    if (!bitmap->TakeImageFrom(flipped)) return false;
    return bitmap->GetImageWidth() == w && bitmap->GetImageHeight() == h && bitmap->AlphaPresent() == withAlpha;
  } catch (const std::exception&) {
    return false;
  }
}

void IEBackgroundPixel(TIEBitmap* bitmap, TColor color, uint8_t out[8]) {
  std::memset(out, 0, 8);
  const TIERGB c = IEColorToRGB(color);
  const int grey = IERGBToGray(c);
  switch (bitmap->GetPixelFormat()) {
    case ie1g: out[0] = (c.r && c.g && c.b) ? 0xFF : 0; break;
    case ie8g: out[0] = uint8_t(grey); break;
    case ie8p: {
      int best = 0, bestD = INT32_MAX;
      for (int i = 0; i < bitmap->GetPaletteCount(); ++i) {
        TIERGB p = bitmap->GetPaletteEntry(i);
        int d = (p.r - c.r) * (p.r - c.r) + (p.g - c.g) * (p.g - c.g) + (p.b - c.b) * (p.b - c.b);
        if (d < bestD) { bestD = d; best = i; }
      }
      out[0] = uint8_t(best);
      break;
    }
    case ie16g: { uint16_t v = uint16_t(grey * 257); std::memcpy(out, &v, 2); break; }
    case ie32f: { float v = grey / 255.0f; std::memcpy(out, &v, 4); break; }
    case ie24RGB: out[0] = c.b; out[1] = c.g; out[2] = c.r; break;
    case ie32RGB: out[0] = c.b; out[1] = c.g; out[2] = c.r; out[3] = 255; break;
    case ieCMYK: {
      // the conversion the pixel buffer fills and converts with (colour management when installed)
      const uint32_t k = IEConversionServices.RGBToCMYK((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
      std::memcpy(out, &k, 4);
      break;
    }
    case ieRGB48: {
      uint16_t v[3] = {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(out, v, 6);
      break;
    }
    case ieCIELab: {
      TIECIELab lab;
      IERGBToCIELab(lab, c);
      std::memcpy(out, &lab, 3);
      break;
    }
    default: break;
  }
}

bool IERotateNearest(TIEBitmap* source, TIEBitmap* dest, const uint8_t* background, void* Sender,
                     const TIEProgressEvent& progress, double angle) {
  if (!source || !dest || source == dest || source->IsEmpty()) return false;
  Turn t = Guarded([&] { return RotateNearest(source, background, angle, false, Sender, progress); });
  if (!t.ok) return false;
  if (t.result) return Adopt(dest, t.result.get());
  dest->Assign(source);
  return true;
}

bool IERotateNearestInPlace(TIEBitmap* bitmap, const uint8_t* background, void* Sender,
                            const TIEProgressEvent& progress, double angle) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  return ApplyInPlace(bitmap, Guarded([&] { return RotateNearest(bitmap, background, angle, false, Sender, progress); }));
}

bool IERotate1Bit(TIEBitmap* bitmap, bool whiteBackground, const TIEProgressEvent& progress, double angle) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->GetPixelFormat() != ie1g) return false;
  const uint8_t bg[8] = {uint8_t(whiteBackground ? 0xFF : 0)};
  return ApplyInPlace(bitmap, Guarded([&] { return RotateNearest(bitmap, bg, angle, true, nullptr, progress); }));
}

bool IERotate8Bit(TIEBitmap* bitmap, uint8_t background, double angle) {
  if (!bitmap || bitmap->IsEmpty() || (bitmap->GetPixelFormat() != ie8g && bitmap->GetPixelFormat() != ie8p))
    return false;
  const uint8_t bg[8] = {background};
  return ApplyInPlace(bitmap, Guarded([&] { return RotateNearest(bitmap, bg, angle, true, nullptr, nullptr); }));
}

bool IERotateShear(TIEBitmap* bitmap, bool antialias, void* Sender, const TIEProgressEvent& progress,
                   TIERGB background, double angle) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  if (bitmap->GetPixelFormat() == ie1g)
    return IERotate1Bit(bitmap, background.r && background.g && background.b, progress, angle);
  if (bitmap->GetPixelFormat() != ie24RGB) return false;
  const uint8_t bg[8] = {background.b, background.g, background.r};
  return ApplyInPlace(bitmap, Guarded([&] { return RotateShear(bitmap, antialias, bg, angle, Sender, progress); }));
}

bool IERotateShear8(TIEBitmap* bitmap, bool antialias, uint8_t background, void* Sender,
                    const TIEProgressEvent& progress, double angle) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  const TIEPixelFormat f = bitmap->GetPixelFormat();
  if (f != ie8g && f != ie8p) return false;
  const uint8_t bg[8] = {background};
  return ApplyInPlace(bitmap,
                      Guarded([&] { return RotateShear(bitmap, antialias && f == ie8g, bg, angle, Sender, progress); }));
}

bool IERotateAntialias(TIEBitmap* bitmap, TIERGB background, int quality, void* Sender,
                       const TIEProgressEvent& progress, double angle) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->GetPixelFormat() != ie24RGB || quality < 1 || quality > 2) return false;
  const uint8_t bg[8] = {background.b, background.g, background.r};
  return ApplyInPlace(bitmap, Guarded([&] { return RotateAntialias(bitmap, bg, quality, angle, Sender, progress); }));
}

bool IERotateAntialias8(TIEBitmap* bitmap, uint8_t background, int quality, double angle) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->GetPixelFormat() != ie8g || quality < 1 || quality > 2) return false;
  const uint8_t bg[8] = {background};
  return ApplyInPlace(bitmap, Guarded([&] { return RotateAntialias(bitmap, bg, quality, angle, nullptr, nullptr); }));
}

bool IERotateBitmap(TIEBitmap* bitmap, bool antialias, int quality, TColor background, double angle,
                    void* Sender, const TIEProgressEvent& progress, const std::function<bool()>& beforeTaking) {
  if (!bitmap || bitmap->IsEmpty() || quality < 0 || quality > 2 || !std::isfinite(angle)) return false;
  if (angle == 0) return true;
  uint8_t bg[8];
  IEBackgroundPixel(bitmap, background, bg);
  const uint8_t clear[8] = {0};  // the area the turned image leaves uncovered is transparent
  const TIEPixelFormat f = bitmap->GetPixelFormat();
  TIEBitmap* alpha = bitmap->AlphaPresent() ? bitmap->GetAlphaChannel() : nullptr;
  // both turned before either is replaced: a failure leaves image and alpha channel as they were
  Turn image, turnedAlpha = Unchanged();
  if (!antialias || (f != ie24RGB && f != ie1g)) {
    image = Guarded([&] { return RotateNearest(bitmap, bg, angle, false, Sender, progress); });
    if (image.ok && alpha) turnedAlpha = Guarded([&] { return RotateNearest(alpha, clear, angle, false, nullptr, nullptr); });
  } else if (quality != 0 && !IEIsRightAngle(angle) && f == ie24RGB) {
    image = Guarded([&] { return RotateAntialias(bitmap, bg, quality, angle, Sender, progress); });
    if (image.ok && alpha) turnedAlpha = Guarded([&] { return RotateAntialias(alpha, clear, quality, angle, nullptr, nullptr); });
  } else if (f == ie1g) {
    const uint8_t bit[8] = {uint8_t(bg[0] ? 0xFF : 0)};
    image = Guarded([&] { return RotateNearest(bitmap, bit, angle, true, Sender, progress); });
    if (image.ok && alpha) turnedAlpha = Guarded([&] { return RotateNearest(alpha, clear, angle, true, nullptr, nullptr); });
  } else {
    const TIERGB c = IEColorToRGB(background);
    const uint8_t rgb[8] = {c.b, c.g, c.r};
    image = Guarded([&] { return RotateShear(bitmap, antialias, rgb, angle, Sender, progress); });
    if (image.ok && alpha) turnedAlpha = Guarded([&] { return RotateShear(alpha, antialias, clear, angle, nullptr, nullptr); });
  }
  if (!image.ok || !turnedAlpha.ok) return false;
  if (beforeTaking && !beforeTaking()) return false;
  std::unique_ptr<TIEBitmap> keptAlpha(bitmap->DetachAlphaChannel());
  if (image.result && !Adopt(bitmap, image.result.get())) {
    if (keptAlpha) delete bitmap->AttachAlphaChannel(keptAlpha.release());
    return false;  // the turned pixels found no place: image and alpha channel as they were
  }
  if (keptAlpha) {
    // AttachAlphaChannel brings a channel the methods sized apart to the image's size
    TIEBitmap* a = turnedAlpha.result ? turnedAlpha.result.release() : keptAlpha.release();
    delete bitmap->AttachAlphaChannel(a);
  }
  return true;
}
