// The resamplers other than the kernel one. The area resampler, the fast linear one and the
// projections run bands of destination rows on the library's workers. Column and row maps are computed
// once per call in integer arithmetic (trunc(s x i / d) exactly), so that exact ratios never fall a
// pixel short.
#include "ieresamplers.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "iebands.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define IE_RESAMPLERS_SSE2 1
#endif

bool IEResamplersUseSimd = true;

namespace {

// 17-bit fractions of the linear resamplers.
constexpr int kFracBits = 17;
constexpr int kFracOne = 1 << kFracBits;
// A source border this close to a destination border counts as lying on it.
constexpr double kBorderTolerance = 1e-4;
// The most bytes whose sum a 32-bit accumulator holds (255 x this is 2^32 - 1): longer boxes of a
// line of millions of pixels are summed in 64 bits.
constexpr int kMaxBoxIn32Bits = 16843009;

int MapIndex(int i, int src, int dst) { return int(int64_t(i) * src / dst); }

// MapIndex(i, src, dst) for i = 0, 1, 2, ... in turn, by additions: a line of millions of destination
// pixels needs no table of them.
class IndexStepper {
 public:
  IndexStepper(int src, int dst) : whole_(src / dst), part_(src % dst), dst_(dst) {}
  int operator*() const { return at_; }
  IndexStepper& operator++() {
    at_ += whole_;
    rest_ += part_;
    if (rest_ >= dst_) {
      ++at_;
      rest_ -= dst_;
    }
    return *this;
  }

 private:
  const int whole_;
  const int64_t part_, dst_;
  int at_ = 0;
  int64_t rest_ = 0;  // (i x src) mod dst
};

struct ChangeReporter {
  void* Sender;
  const TIEProgressEvent& Event;
  int Last = -1;
  void Report(int p) {
    if (Event && p != Last) {
      Last = p;
      Event(Sender, p);
    }
  }
  void Always(int p) {
    if (Event) Event(Sender, p);
  }
};

// Destination pixels first .. first + count - 1 of one axis of the linear resampler (entry 0 is
// pixel `first`): interpolation fractions when enlarging, half-open boxes otherwise (an unchanged axis
// is then a plain copy).
struct LinearAxis {
  bool Enlarge = false;
  std::vector<int> Lo, Hi, Frac;  // enlarging: Lo = a, Hi = b, Frac; else the box [Lo, Hi)
  LinearAxis(int src, int dst, int first, int count) : Enlarge(dst > src), Lo(count), Hi(count), Frac(count) {
    const double scale = double(dst) / src;
    for (int n = 0; n < count; ++n) {
      const int i = first + n, k = n;
      if (Enlarge) {
        const double g = i / scale;
        Lo[k] = int(g);
        Hi[k] = IEMin(Lo[k] + 1, src - 1);
        Frac[k] = int((g - Lo[k]) * kFracOne);
      } else {
        Lo[k] = MapIndex(i, src, dst);
        Hi[k] = IEMax(MapIndex(i + 1, src, dst), Lo[k] + 1);
      }
    }
  }
};

inline int Lerp(int a, int b, int f) { return a + ((b - a) * f >> kFracBits); }  // >> floors

#ifdef IE_RESAMPLERS_SSE2
inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
#endif

// floor(x / n) by a multiplication, exact for 0 <= x <= 255 x n when n is below kExactReciprocalLimit:
// with m = floor(2^32 / n) + 1 the excess of x m / 2^32 over x / n stays below 1 / n.
constexpr uint32_t kExactReciprocalLimit = 4104;
struct ByteMeanDivisor {
  uint32_t N;
  uint64_t M;  // 0: divide
  explicit ByteMeanDivisor(uint32_t n) : N(n), M(n < kExactReciprocalLimit ? (uint64_t(1) << 32) / n + 1 : 0) {}
  uint32_t operator()(uint64_t x) const { return M ? uint32_t(x * M >> 32) : uint32_t(x / N); }
};

#ifdef IE_RESAMPLERS_SSE2
// The box sums of the first `count` destination pixels of a 24-bit row, each source pixel read as four
// bytes (the caller keeps the boxes clear of the row's last pixel); the sums are the portable ones,
// added in another order, and pass through the same divisors.
void BoxRowRgbSse2(const uint8_t* s, const LinearAxis& ax, const std::vector<ByteMeanDivisor>& boxes, int count,
                   uint8_t* o) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < count; ++i, o += 3) {
    __m128i sum = zero;
    const uint8_t* p = s + size_t(ax.Lo[i]) * 3;
    const int n = ax.Hi[i] - ax.Lo[i];
    if (n <= 257) {  // 16-bit lanes hold 257 x 255
      for (int x = 0; x < n; ++x, p += 3) sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(Load32(p), zero));
      sum = _mm_unpacklo_epi16(sum, zero);
    } else {
      for (int x = 0; x < n; ++x, p += 3)
        sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(_mm_unpacklo_epi8(Load32(p), zero), zero));
    }
    uint32_t v[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), sum);
    for (int c = 0; c < 3; ++c) o[c] = uint8_t(boxes[i](v[c]));
  }
}

// acc[x] += row[x] for x below n.
void AddRowSse2(const uint8_t* row, uint32_t* acc, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    __m128i* a = reinterpret_cast<__m128i*>(acc + x);
    _mm_storeu_si128(a, _mm_add_epi32(_mm_loadu_si128(a), _mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_si128(a + 1, _mm_add_epi32(_mm_loadu_si128(a + 1), _mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_si128(a + 2, _mm_add_epi32(_mm_loadu_si128(a + 2), _mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_si128(a + 3, _mm_add_epi32(_mm_loadu_si128(a + 3), _mm_unpackhi_epi16(hi, zero)));
  }
  for (; x < n; ++x) acc[x] += row[x];
}
#endif

// Progress of a pass of `total` steps whose `rows` destination rows are written in bands, perhaps on
// several threads: every step's value trunc(factor x step) is reported once and in order, from the
// calling thread only, in proportion to the rows written so far; Finish reports the rest. Steps are
// counted in 64 bits: source and destination rows together may pass what an int holds.
class StepReporter {
 public:
  StepReporter(ChangeReporter& rep, double factor, int64_t total, int64_t rows)
      : rep_(rep), factor_(factor), total_(total), rows_(std::max<int64_t>(rows, 1)), caller_(GetCurrentThreadId()) {}
  void RowWritten() {
    done_.fetch_add(1, std::memory_order_relaxed);
    if (GetCurrentThreadId() == caller_) Poll();
  }
  void Poll() { Flush(done_.load(std::memory_order_relaxed) * total_ / rows_); }  // calling thread only
  void Finish() { Flush(total_); }

 private:
  void Flush(int64_t upTo) {
    for (; emitted_ < upTo; ++emitted_) rep_.Always(int(factor_ * double(emitted_)));
  }
  ChangeReporter& rep_;
  const double factor_;
  const int64_t total_;
  const int64_t rows_;
  const DWORD caller_;
  std::atomic<int64_t> done_{0};
  int64_t emitted_ = 0;
};

// Whether a pass over a source of sW x sH into dW x dH runs on several threads: when the rows may be
// read and written from several threads and the pass is large enough to pay for it (a small one stays
// in the calling thread).
bool WorthBands(TIEBitmap* source, TIEBitmap* dest) {
  constexpr int64_t kMinPixels = int64_t(1) << 16;
  const int64_t pixels = int64_t(source->GetImageWidth()) * source->GetImageHeight() +
                         int64_t(dest->GetImageWidth()) * dest->GetImageHeight();
  return pixels >= kMinPixels && source->GetLocation() != ieTempFile && dest->GetLocation() != ieTempFile;
}

// Runs band(first, count) over the dH destination rows: when `parallel`, in pieces of several dozen
// rows that the library's workers and this thread take as they come free, a few per thread, so that a
// thread the machine holds back delays only its last piece; else in this thread. poll(rows) is called
// in this thread as rows are done (for progress), with the number of leading rows all written.
void ForRowBands(int dH, bool parallel, const std::function<void(int, int)>& band, const std::function<void(int)>& poll) {
  constexpr int kMinBandRows = 16;
  const int workers = parallel ? IEBandCount(dH, 0, kMinBandRows) : 1;
  const int grain = workers > 1 ? IEMax(kMinBandRows, dH / (workers * 4)) : IEMax(dH, 1);
  IEForPieces(dH, workers, grain, [&](int first, int count, int) { band(first, count); }, poll);
}

// Destination columns x0 .. x0 + cw - 1 of rows y0 .. y0 + rh - 1 (see FastLinear). writeRow(j, x0,
// row, bytes) writes the part's row of destination row j.
template <typename ReadRow, typename WriteRow>
void FastLinearPart(int sW, int sH, int dW, int dH, int x0, int cw, int y0, int rh, int channels, ReadRow& readRow,
                    WriteRow& writeRow, StepReporter& steps, bool parallel);

// Rows of `channels` bytes per pixel in, rows out; `readRow` gives source row r as bytes. The
// horizontal pass of each source row runs when the vertical pass first needs it and goes straight
// into the sums of a shrunk height or into a two-row cache of an enlarged one, so no intermediate of
// the whole height is made. Bands of destination rows are independent (an enlarged height filters
// the row at a band's seam in both bands), so any band count gives the same bytes. Progress is
// reported in the order of the two whole passes: every source row, then every destination row.
// The tables of both axes and the rows grow with the destination's lines: a destination whose part
// would pass IEResampleTableBytes is made by parts, bands of columns times runs of rows; every
// destination pixel is computed alone from its own boxes or fractions, so the bytes are the same.
// Throws what cannot be had.
template <typename ReadRow, typename WriteRow>
void FastLinear(int sW, int sH, int dW, int dH, int channels, ReadRow readRow, WriteRow writeRow, ChangeReporter& rep,
                bool parallel) {
  // per column: its fractions or box and divisor, and its values in the four work rows; per row: its
  // fractions or box
  const uint64_t columnBytes = 3 * sizeof(int) + sizeof(ByteMeanDivisor) + 5 * uint64_t(channels) * sizeof(uint64_t);
  const uint64_t rowBytes = 3 * sizeof(int);
  const TIEResultParts parts(dW, dH, columnBytes, rowBytes);
  StepReporter steps(rep, 100.0 / (double(sH) + dH + 0.5), int64_t(sH) + dH, int64_t(dH) * parts.Bands);
  parts.ForEach(dW, dH, [&](int x0, int cw, int y0, int rh) {
    FastLinearPart(sW, sH, dW, dH, x0, cw, y0, rh, channels, readRow, writeRow, steps, parallel);
  });
  steps.Finish();
}

template <typename ReadRow, typename WriteRow>
void FastLinearPart(int sW, int sH, int dW, int dH, int x0, int cw, int y0, int rh, int channels, ReadRow& readRow,
                    WriteRow& writeRow, StepReporter& steps, bool parallel) {
  size_t stride;
  if (!IESizeProduct(stride, uint64_t(cw), uint64_t(channels))) throw std::bad_alloc();
  LinearAxis ax(sW, dW, x0, cw), ay(sH, dH, y0, rh);
  std::vector<ByteMeanDivisor> boxes;
  if (!ax.Enlarge)
    for (int i = 0; i < cw; ++i) boxes.emplace_back(uint32_t(ax.Hi[i] - ax.Lo[i]));
  // the leading destination pixels the SSE2 box sums take: their boxes end before the last source pixel
  // and their sums fit the 32-bit lanes
  int vectorBoxes = 0;
#ifdef IE_RESAMPLERS_SSE2
  if (IEResamplersUseSimd && channels == 3 && !ax.Enlarge)
    while (vectorBoxes < cw && ax.Hi[vectorBoxes] < sW && ax.Hi[vectorBoxes] - ax.Lo[vectorBoxes] <= kMaxBoxIn32Bits)
      ++vectorBoxes;
#endif
  // a shrunk height whose boxes of rows are too tall for 32-bit sums adds them up in 64 bits
  bool tallBoxes = false;
  if (!ay.Enlarge)
    for (int j = 0; j < rh && !tallBoxes; ++j) tallBoxes = ay.Hi[j] - ay.Lo[j] > kMaxBoxIn32Bits;
  auto horizontal = [&](int r, uint8_t* o) {
    const uint8_t* s = readRow(r);
#ifdef IE_RESAMPLERS_SSE2
    if (vectorBoxes) BoxRowRgbSse2(s, ax, boxes, vectorBoxes, o);
#endif
    for (int i = vectorBoxes; i < cw; ++i)
      for (int c = 0; c < channels; ++c) {
        if (ax.Enlarge) {
          o[size_t(i) * channels + c] =
              uint8_t(Lerp(s[size_t(ax.Lo[i]) * channels + c], s[size_t(ax.Hi[i]) * channels + c], ax.Frac[i]));
        } else {
          uint64_t sum = 0;
          for (int x = ax.Lo[i]; x < ax.Hi[i]; ++x) sum += s[size_t(x) * channels + c];
          o[size_t(i) * channels + c] = uint8_t(boxes[i](sum));
        }
      }
  };
  auto band = [&](int first, int count) {
    std::vector<uint8_t> out, work;
    if (!IEAllocWorkBuffer(out, stride) || !IEAllocWorkBuffer(work, stride)) throw std::bad_alloc();
    if (ay.Enlarge) {
      // work rows cached[0] and cached[1] hold the horizontal pass of source rows at[0] and at[1]
      std::vector<uint8_t> cached[2];
      if (!IEAllocWorkBuffer(cached[0], stride) || !IEAllocWorkBuffer(cached[1], stride)) throw std::bad_alloc();
      int at[2] = {-1, -1};
      auto workRow = [&](int r) -> const uint8_t* {
        for (int k = 0; k < 2; ++k)
          if (at[k] == r) return cached[k].data();
        const int k = at[0] < at[1] ? 0 : 1;  // rows rise: the lower one is not needed again
        horizontal(r, cached[k].data());
        at[k] = r;
        return cached[k].data();
      };
      for (int j = first; j < first + count; ++j) {
        const uint8_t* a = workRow(ay.Lo[j]);
        const uint8_t* b = workRow(ay.Hi[j]);
        for (size_t x = 0; x < stride; ++x) out[x] = uint8_t(Lerp(a[x], b[x], ay.Frac[j]));
        writeRow(y0 + j, x0, out.data(), stride);
        steps.RowWritten();
      }
      return;
    }
    // the sums of each destination row's box of source rows, in 32 bits where they fit
    auto shrink = [&](auto& acc) {
      using Sum = typename std::decay_t<decltype(acc)>::value_type;
      if (!IEAllocWorkBuffer(acc, stride)) throw std::bad_alloc();
      for (int j = first; j < first + count; ++j) {
        std::fill(acc.begin(), acc.end(), Sum(0));
        for (int y = ay.Lo[j]; y < ay.Hi[j]; ++y) {
          horizontal(y, work.data());
#ifdef IE_RESAMPLERS_SSE2
          if constexpr (std::is_same_v<Sum, uint32_t>) {
            if (IEResamplersUseSimd) {
              AddRowSse2(work.data(), acc.data(), stride);
              continue;
            }
          }
#endif
          for (size_t x = 0; x < stride; ++x) acc[x] += work[x];
        }
        const ByteMeanDivisor n(uint32_t(ay.Hi[j] - ay.Lo[j]));
        for (size_t x = 0; x < stride; ++x) out[x] = uint8_t(n(acc[x]));
        writeRow(y0 + j, x0, out.data(), stride);
        steps.RowWritten();
      }
    };
    if (tallBoxes) {
      std::vector<uint64_t> acc;
      shrink(acc);
    } else {
      std::vector<uint32_t> acc;
      shrink(acc);
    }
  };
  ForRowBands(rh, parallel, band, [&](int) { steps.Poll(); });
}

void FastLinearAny(TIEBitmap* source, TIEBitmap* dest, int channels, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  if (sW == dW && sH == dH) {
    // a refused copy leaves a destination of this very size as it was, which its size cannot tell
    if (!dest->CopyWhole(source)) throw std::bad_alloc();
    return;
  }
  // a part may write a piece of a row alone: a row view of a temporary file is read first, so that
  // writing it back keeps the pieces the other parts wrote
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraRead | iraWrite);
  ChangeReporter rep{Sender, progress};
  FastLinear(
      sW, sH, dW, dH, channels, [&](int r) { return const_cast<const uint8_t*>(source->GetRowAddress(r)); },
      [&](int j, int x0, const uint8_t* row, size_t bytes) {
        std::memcpy(dest->GetRowAddress(j) + size_t(x0) * size_t(channels), row, bytes);
      },
      rep, WorthBands(source, dest));
}

// Projection of any source given as a per-pixel test: hit(row, x) tells whether pixel x of a source
// row turns the destination pixel over (white for white on black, black otherwise). Destination pixel k
// covers the source pixels from m(k) up to m(k + 1) (exclusive, at least one), so that every source
// pixel of a shrink reaches the result: a thin line at the right or bottom edge is not lost. A pixel
// once turned over needs no more of its source pixels tested.
template <typename Hit>
void Project(TIEBitmap* source, TIEBitmap* dest, bool whiteOnBlack, Hit hit, ChangeReporter& rep) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  // a row of a temporary file is read from a copy: the destination's view may replace it
  const bool copyRows = source->GetLocation() == ieTempFile;
  StepReporter steps(rep, 100.0 / (dH + 0.5), dH, dH);
  ForRowBands(dH, WorthBands(source, dest), [&](int first, int count) {
    std::vector<uint8_t> any, copy;
    if (!IEAllocWorkBuffer(any, uint64_t(dW)) ||
        (copyRows && !IEAllocWorkBuffer(copy, uint64_t(source->GetRowLength()))))
      throw std::bad_alloc();
    for (int j = first; j < first + count; ++j) {
      const int y0 = MapIndex(j, sH, dH), y1 = IEMax(MapIndex(j + 1, sH, dH), y0 + 1);
      std::fill(any.begin(), any.end(), 0);
      for (int y = y0; y < y1 && y < sH; ++y) {
        const uint8_t* row = source->GetRowAddress(y);
        if (copyRows) row = static_cast<const uint8_t*>(std::memcpy(copy.data(), row, copy.size()));
        IndexStepper m(sW, dW);
        for (int k = 0; k < dW; ++k) {
          const int x0 = *m, x1 = IEMin(IEMax(*++m, x0 + 1), sW);
          if (any[k]) continue;
          for (int x = x0; x < x1; ++x)
            if (hit(row, x)) {
              any[k] = 1;
              break;
            }
        }
      }
      uint8_t* row = dest->GetRowAddress(j);
      std::memset(row, 0, size_t(dest->GetRowLength()));
      for (int k = 0; k < dW; ++k) IESetRowBit(row, k, any[k] ? whiteOnBlack : !whiteOnBlack);
      steps.RowWritten();
    }
  }, [&](int) { steps.Poll(); });
  steps.Finish();
}

}  // namespace

bool IEStretchNearest(TIEBitmap* source, TIEBitmap* dest, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  const TIEPixelFormat f = source->GetPixelFormat();
  if (sW < 1 || sH < 1 || dW < 1 || dH < 1 || f == ieNoFormat) return false;
  if (dest->GetPixelFormat() != f && !dest->Allocate(dW, dH, f)) return false;
  std::vector<uint8_t> srow;
  if (!IEAllocWorkBuffer(srow, uint64_t(source->GetRowLength()))) return false;
  if (f == ie8p) source->CopyPaletteTo(dest);
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraWrite);
  ChangeReporter rep{Sender, progress};
  const int bytes = source->GetBitCount() / 8;
  for (int j = 0; j < dH; ++j) {
    // a copy of the source row: at a temporary file the destination's view may replace it
    std::memcpy(srow.data(), source->GetRowAddress(MapIndex(j, sH, dH)), srow.size());
    uint8_t* d = dest->GetRowAddress(j);
    // the source columns are stepped through, not kept: a line grown into millions of pixels would
    // need a table larger than its own 1-bit or 8-bit row
    IndexStepper m(sW, dW);
    if (f == ie1g) {
      for (int i = 0; i < dW; ++i, ++m) IESetRowBit(d, i, IEGetRowBit(srow.data(), *m));
    } else {
      for (int i = 0; i < dW; ++i, ++m) std::memcpy(d + size_t(i) * bytes, srow.data() + size_t(*m) * bytes, size_t(bytes));
    }
    rep.Report(int(100.0 * j / (dH + 0.5)));
  }
  return true;
}

void IEResampleGray8(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter) {
  switch (filter) {
    case rfNone:
      if (!IEStretchNearest(source, dest, nullptr, TIEProgressEvent())) throw std::bad_alloc();
      break;
    case rfFastLinear:
    case rfBilinear:
    case rfBicubic:
    case rfProjectBW:
    case rfProjectWB:
      IEResampleFastLinear8(source, dest, nullptr, TIEProgressEvent());
      break;
    default:
      IEKernelResample8(source, dest, filter);
      break;
  }
}

void IEResampleBW(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter) {
  switch (filter) {
    case rfFastLinear:
    case rfBilinear:
    case rfBicubic:
      IEResampleBWLinear(source, dest, nullptr, TIEProgressEvent());
      break;
    case rfProjectBW:
    case rfProjectWB:
      IEResampleProjectBW(source, dest, filter == rfProjectWB, nullptr, TIEProgressEvent());
      break;
    default:
      IEKernelResample8(source, dest, filter);
      break;
  }
}

void IEResampleFastLinear(TIEBitmap* source, TIEBitmap* dest, void* Sender, const TIEProgressEvent& progress) {
  if (source->GetPixelFormat() != ie24RGB || dest->GetPixelFormat() != ie24RGB) throw std::bad_alloc();
  FastLinearAny(source, dest, 3, Sender, progress);
}

void IEResampleFastLinear8(TIEBitmap* source, TIEBitmap* dest, void* Sender, const TIEProgressEvent& progress) {
  if (source->GetBitCount() != 8 || dest->GetBitCount() != 8) throw std::bad_alloc();
  FastLinearAny(source, dest, 1, Sender, progress);
}

void IEResampleProject24(TIEBitmap* source, TIEBitmap* dest, bool whiteOnBlack, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (source->GetPixelFormat() != ie24RGB || sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  // what cannot be had is thrown, so that the caller never takes an unwritten destination for a result
  if (dest->GetPixelFormat() != ie1g && !dest->Allocate(dW, dH, ie1g)) throw std::bad_alloc();
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraWrite);
  ChangeReporter rep{Sender, progress};
  if (whiteOnBlack)
    Project(source, dest, true, [](const uint8_t* row, int x) {
      const uint8_t* p = row + size_t(x) * 3;
      return p[0] > 128 && p[1] > 128 && p[2] > 128;
    }, rep);
  else
    Project(source, dest, false, [](const uint8_t* row, int x) {
      const uint8_t* p = row + size_t(x) * 3;
      return p[0] < 128 && p[1] < 128 && p[2] < 128;
    }, rep);
}

void IEResampleProjectBW(TIEBitmap* source, TIEBitmap* dest, bool whiteOnBlack, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (source->GetPixelFormat() != ie1g || sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  if (dest->GetPixelFormat() != ie1g && !dest->Allocate(dW, dH, ie1g)) throw std::bad_alloc();
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraWrite);
  ChangeReporter rep{Sender, progress};
  Project(source, dest, whiteOnBlack,
          [whiteOnBlack](const uint8_t* row, int x) { return IEGetRowBit(row, x) == whiteOnBlack; }, rep);
}

void IEResampleBWLinear(TIEBitmap* source, TIEBitmap* dest, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (source->GetPixelFormat() != ie1g || sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  if (dest->GetPixelFormat() != ie24RGB && !dest->Allocate(dW, dH, ie24RGB)) throw std::bad_alloc();
  if (sW == dW && sH == dH) {
    if (!dest->ConvertFrom(source)) throw std::bad_alloc();
    return;
  }
  if (dW < sW && dH < sH) {
    if (!IEShrinkBWToGray(source, 0, 0, sW - 1, sH - 1, dest)) throw std::bad_alloc();
    return;
  }
  // interpolation along both axes (also along a shrunk one), the bits read as 0 and 255: a destination
  // row takes the horizontal pass of two source rows, made when first needed and kept while the rows
  // rise, so that no intermediate of the whole height is held
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraWrite);
  ChangeReporter rep{Sender, progress};
  const double sx = double(dW) / sW, sy = double(dH) / sH;
  // the columns' source pixels and fractions a piece of the line at a time: a line of millions of
  // pixels needs no table of them all
  constexpr int kPiece = 1 << 16;
  std::vector<int> q, fq;
  if (!IEAllocWorkBuffer(q, uint64_t(IEMin(dW, kPiece))) || !IEAllocWorkBuffer(fq, uint64_t(IEMin(dW, kPiece))))
    throw std::bad_alloc();
  std::vector<uint8_t> cached[2];  // the horizontal pass of source rows at[0] and at[1]
  int at[2] = {-1, -1};
  auto workRow = [&](int r) -> const uint8_t* {
    for (int k = 0; k < 2; ++k)
      if (at[k] == r) return cached[k].data();
    const int k = at[0] < at[1] ? 0 : 1;  // rows rise: the lower one is not needed again
    if (cached[k].empty() && !IEAllocWorkBuffer(cached[k], uint64_t(dW))) throw std::bad_alloc();
    at[k] = -1;
    const uint8_t* s = source->GetRowAddress(r);
    for (int first = 0; first < dW; first += kPiece) {
      const int count = IEMin(kPiece, dW - first);
      for (int n = 0; n < count; ++n) {
        const double g = (first + n) / sx;
        q[size_t(n)] = int(g);
        fq[size_t(n)] = int((g - q[size_t(n)]) * kFracOne);
      }
      uint8_t* w = cached[k].data() + first;
      for (int n = 0; n < count; ++n) {
        const int a = IEGetRowBit(s, q[size_t(n)]) ? 255 : 0, b = IEGetRowBit(s, IEMin(q[size_t(n)] + 1, sW - 1)) ? 255 : 0;
        w[n] = uint8_t(Lerp(a, b, fq[size_t(n)]));
      }
    }
    at[k] = r;
    return cached[k].data();
  };
  // the steps of a first pass over every source row, then one per destination row, each reported
  // even when unchanged: the rows are made as the destination rows need them, so the first pass's
  // steps come before its work
  const double factor = 100.0 / (sH + dH + 0.5);
  for (int r = 0; r < sH && progress; ++r) rep.Always(int(factor * r));
  for (int j = 0; j < dH; ++j) {
    const double g = j / sy;
    const int l = int(g), l1 = IEMin(l + 1, sH - 1), f = int((g - l) * kFracOne);
    const uint8_t *a = workRow(l), *b = workRow(l1);
    uint8_t* d = dest->GetRowAddress(j);
    for (int i = 0; i < dW; ++i) d[size_t(i) * 3] = d[size_t(i) * 3 + 1] = d[size_t(i) * 3 + 2] = uint8_t(Lerp(a[i], b[i], f));
    rep.Always(int(factor * (sH + j)));
  }
}

bool IEShrinkBWToGray(TIEBitmap* source, int x1, int y1, int x2, int y2, TIEBitmap* dest) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (source->GetPixelFormat() != ie1g || dest->GetPixelFormat() != ie24RGB) return false;
  if (sW < 1 || sH < 1 || dW < 1 || dH < 1) return false;
  IEOrderCorners(x1, y1, x2, y2);
  const double fx = double(x2 - x1 + 1) / dW, fy = double(y2 - y1 + 1) / dH;
  // counted in 64 bits: a shrink to a few pixels covers more than 2^31 / 255 source pixels each
  std::vector<int64_t> set;
  std::vector<int> c0, c1;
  if (!IEAllocWorkBuffer(set, uint64_t(dW)) || !IEAllocWorkBuffer(c0, uint64_t(dW)) || !IEAllocWorkBuffer(c1, uint64_t(dW)))
    return false;
  TIEScopedRowAccess ra(source, iraRead), wa(dest, iraWrite);
  for (int j = 0; j < dW; ++j) {
    c0[j] = IEClamp(x1 + int(fx * j - fx / 2), 0, sW - 1);
    c1[j] = IEClamp(x1 + int(fx / 2 + fx * j), 0, sW - 1);
  }
  for (int i = 0; i < dH; ++i) {
    const int a = IEClamp(y1 + int(fy * i - fy / 2), 0, sH - 1), b = IEClamp(y1 + int(std::trunc(fy) / 2 + fy * i), 0, sH - 1);
    std::fill(set.begin(), set.end(), 0);
    // each source row is read once, while its view lasts (one at a time at a temporary file)
    for (int y = a; y <= b; ++y) {
      const uint8_t* s = source->GetRowAddress(y);
      for (int j = 0; j < dW; ++j)
        for (int x = c0[j]; x <= c1[j]; ++x) set[j] += IEGetRowBit(s, x);
    }
    uint8_t* d = dest->GetRowAddress(i);
    for (int j = 0; j < dW; ++j) {
      const int64_t n = int64_t(b - a + 1) * (c1[j] - c0[j] + 1);
      d[j * 3] = d[j * 3 + 1] = d[j * 3 + 2] = uint8_t(n > 0 ? 255 * set[j] / n : 0);
    }
  }
  return true;
}

namespace {

double CubicWeight(double t) {
  t = std::fabs(t);
  if (t < 1) return t * t * t - 2 * t * t + 1;
  if (t < 2) return -t * t * t + 5 * t * t - 8 * t + 4;
  return 0;
}

// One piece of an axis cut at every source and destination border.
struct AreaPiece {
  double Width;
  int Src;        // the source pixel the piece lies in
  double Frac;    // the piece's end inside that pixel (1 on a source border)
  bool EndsDst;   // the piece closes a destination pixel
  bool EndsSrc;   // the piece closes a source pixel
};

// Cuts an axis a run of destination pixels at a time: the runs' pieces one after another are the
// whole axis's pieces.
struct AxisCutter {
  int Src, Dst;
  double Pos = 0;
  int S = 0, D = 0;  // the source and destination pixels the next piece lies in
  // Into `pieces`, the pieces of the next `count` destination pixels (fewer at the axis's end), or
  // their first `most`: the last destination pixel is then left open, and the next call goes on
  // inside it.
  void Next(int count, size_t most, std::vector<AreaPiece>& pieces);
};

void AxisCutter::Next(int count, size_t most, std::vector<AreaPiece>& pieces) {
  const int src = Src, dst = Dst, end = int(std::min<int64_t>(int64_t(D) + count, dst));
  pieces.clear();
  // a destination pixel has one piece more than the source borders inside it
  pieces.reserve(size_t(std::min<uint64_t>(
      {uint64_t(src) + uint64_t(dst), uint64_t(end - D) + uint64_t(end - D) * uint64_t(src) / uint64_t(dst) + 2,
       uint64_t(most)})));
  double& pos = Pos;
  int &s = S, &d = D;
  while (d < end && pieces.size() < most) {
    const double nextSrc = s + 1, nextDst = double(int64_t(d + 1) * src) / dst;
    AreaPiece p;
    p.Src = IEMin(s, src - 1);
    if (nextSrc > nextDst - kBorderTolerance) {
      const bool both = nextSrc < nextDst + kBorderTolerance;
      p.Width = nextDst - pos;
      p.Frac = both ? 1.0 : nextDst - s;
      p.EndsDst = true;
      p.EndsSrc = both;
      pos = nextDst;
      ++d;
      if (both) ++s;
    } else {
      p.Width = nextSrc - pos;
      p.Frac = 1.0;
      p.EndsDst = false;
      p.EndsSrc = true;
      pos = nextSrc;
      ++s;
    }
    pieces.push_back(p);
  }
}

// A horizontal piece as the plain and bilinear rows use it: offsets of the piece's source pixel and
// of the one after it (the last pixel again at the right edge).
struct AreaColumn {
  double Width, Q, Q1;  // Q1 = 1 - Q
  int At, Next;
  bool EndsDst;
};

// One vertical piece of the plain area average: every horizontal piece adds its area x the current
// row's pixel to its destination pixel's sums. `first` .. `last` are pieces of destination pixels in
// order, `acc` the first one's sums; a last pixel left open keeps its sums there for the pieces after
// it. Gives the sums of the pixel after the last one closed.
template <typename T, int C>
double* AreaRowPlain(const AreaColumn* first, const AreaColumn* last, double height, const T* row, double* acc) {
  double s[C];
  for (int c = 0; c < C; ++c) s[c] = acc[c];
  for (const AreaColumn* h = first; h != last; ++h) {
    const double area = h->Width * height;
    const T* p = row + h->At;
    for (int c = 0; c < C; ++c) s[c] += area * double(p[c]);
    if (h->EndsDst) {
      for (int c = 0; c < C; ++c) acc[c] = s[c];
      acc += C;
      for (int c = 0; c < C; ++c) s[c] = h + 1 != last ? acc[c] : 0;
    }
  }
  if (first != last && !last[-1].EndsDst)
    for (int c = 0; c < C; ++c) acc[c] = s[c];
  return acc;
}

// The plain and bilinear rows of 24-bit images by SSE2, two destination pixels at once, one in each
// lane. Every pixel's pieces are padded to the longest pixel's count with pieces of width 0 (adding
// 0 x a value leaves a sum unchanged), so both lanes take the same steps; each lane does the same
// operations in the same order as AreaRowPlain and AreaRowLinear, which makes the sums the same to
// the last bit. The pairs cover the leading pixels whose samples can be read as four bytes without
// passing the row's end; the portable rows take the rest.
struct ColumnPairs {
  int Pairs = 0, Steps = 0;
  std::vector<int32_t> At, Next;  // per pair and step: the two pieces' byte offsets, and of the pixels after
  std::vector<double> W, Q, Q1;   // the pieces' widths and fractions
  size_t Rest = 0;                // index of the first piece the portable rows take
};

#ifdef IE_RESAMPLERS_SSE2
// `withNext`: the rows read the pixels after the pieces too. Throws what cannot be had.
ColumnPairs PairColumns(const std::vector<AreaColumn>& columns, int64_t rowBytes, bool withNext) {
  ColumnPairs t;
  std::vector<size_t> first(1, 0);  // pieces of destination pixel i: first[i] .. first[i + 1] - 1
  for (size_t k = 0; k < columns.size(); ++k)
    if (columns[k].EndsDst) first.push_back(k + 1);
  auto inBounds = [&](const AreaColumn& h) { return int64_t(withNext ? IEMax(h.At, h.Next) : h.At) + 4 <= rowBytes; };
  int whole = 0;  // leading pixels whose last piece is read in bounds
  while (whole + 1 < int(first.size()) && inBounds(columns[first[whole + 1] - 1])) ++whole;
  t.Pairs = whole / 2;
  for (int i = 0; i < 2 * t.Pairs; ++i) t.Steps = IEMax(t.Steps, int(first[i + 1] - first[i]));
  const uint64_t n = uint64_t(t.Pairs) * 2, m = withNext ? n : 0;  // elements per step
  if (!IEAllocWorkBuffer(t.At, n, uint64_t(t.Steps)) || !IEAllocWorkBuffer(t.W, n, uint64_t(t.Steps)) ||
      !IEAllocWorkBuffer(t.Next, m, uint64_t(t.Steps)) || !IEAllocWorkBuffer(t.Q, m, uint64_t(t.Steps)) ||
      !IEAllocWorkBuffer(t.Q1, m, uint64_t(t.Steps)))
    throw std::bad_alloc();
  for (int p = 0; p < t.Pairs; ++p)
    for (int lane = 0; lane < 2; ++lane) {
      const size_t b = first[2 * p + lane], count = first[2 * p + lane + 1] - b;
      for (int k = 0; k < t.Steps; ++k) {
        const size_t at = (size_t(p) * t.Steps + k) * 2 + lane;
        const AreaColumn& h = columns[b + (size_t(k) < count ? k : 0)];
        t.At[at] = h.At;
        t.W[at] = size_t(k) < count ? h.Width : 0.0;
        if (!withNext) continue;
        t.Next[at] = h.Next;
        t.Q[at] = h.Q;
        t.Q1[at] = h.Q1;
      }
    }
  t.Rest = first[2 * t.Pairs];
  return t;
}

// The samples of both lanes' pixels at row + a[0] and row + a[1] as doubles, one pixel per lane.
struct LanePixels {
  __m128d R, G, B;
};
inline LanePixels LoadLanes(const uint8_t* row, const int32_t* a) {
  const __m128i zero = _mm_setzero_si128();
  // R0 R1 G0 G1 B0 B1 as 16-bit values
  const __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi8(Load32(row + a[0]), Load32(row + a[1])), zero);
  const __m128i rg = _mm_unpacklo_epi16(px, zero);
  return {_mm_cvtepi32_pd(rg), _mm_cvtepi32_pd(_mm_shuffle_epi32(rg, 0xEE)),
          _mm_cvtepi32_pd(_mm_unpackhi_epi16(px, zero))};
}

// `acc` holds per pair the sums R, G and B of both pixels, lane by lane.
void AreaRowPlainPairsSse2(const ColumnPairs& t, double height, const uint8_t* row, double* acc) {
  const __m128d h = _mm_set1_pd(height);
  const int32_t* at = t.At.data();
  const double* w = t.W.data();
  for (int p = 0; p < t.Pairs; ++p, acc += 6) {
    __m128d r = _mm_loadu_pd(acc), g = _mm_loadu_pd(acc + 2), b = _mm_loadu_pd(acc + 4);
    for (int k = 0; k < t.Steps; ++k, at += 2, w += 2) {
      const LanePixels px = LoadLanes(row, at);
      const __m128d area = _mm_mul_pd(_mm_loadu_pd(w), h);
      r = _mm_add_pd(r, _mm_mul_pd(area, px.R));
      g = _mm_add_pd(g, _mm_mul_pd(area, px.G));
      b = _mm_add_pd(b, _mm_mul_pd(area, px.B));
    }
    _mm_storeu_pd(acc, r);
    _mm_storeu_pd(acc + 2, g);
    _mm_storeu_pd(acc + 4, b);
  }
}

// The horizontal interpolation of one row at every step of the pairs (when the width is enlarged,
// else the plain samples), laid out as the sums are: per step R, G and B of both lanes. It depends on
// the row alone, so it is made once per source row rather than once per vertical piece.
void LinearLanesSse2(const ColumnPairs& t, const uint8_t* row, bool interpolate, double* out) {
  const size_t n = size_t(t.Pairs) * t.Steps * 2;
  for (size_t k = 0; k < n; k += 2, out += 6) {
    LanePixels a = LoadLanes(row, &t.At[k]);
    if (interpolate) {
      const LanePixels b = LoadLanes(row, &t.Next[k]);
      const __m128d q = _mm_loadu_pd(&t.Q[k]), q1 = _mm_loadu_pd(&t.Q1[k]);
      a.R = _mm_add_pd(_mm_mul_pd(q1, a.R), _mm_mul_pd(q, b.R));
      a.G = _mm_add_pd(_mm_mul_pd(q1, a.G), _mm_mul_pd(q, b.G));
      a.B = _mm_add_pd(_mm_mul_pd(q1, a.B), _mm_mul_pd(q, b.B));
    }
    _mm_storeu_pd(out, a.R);
    _mm_storeu_pd(out + 2, a.G);
    _mm_storeu_pd(out + 4, a.B);
  }
}

// AreaRowLinear<uint8_t, 3> on the pairs from the LinearLanesSse2 values of the current row (`upper`)
// and of the next (`lower`), which `Blend` (an enlarged height) mixes at P; the sums laid out as
// AreaRowPlainPairsSse2 keeps them.
template <bool Blend>
void AreaRowLinearPairsSse2(const ColumnPairs& t, double height, double P, const double* upper, const double* lower,
                            double* acc) {
  const __m128d h = _mm_set1_pd(height), p = _mm_set1_pd(P), p1 = _mm_set1_pd(1 - P);
  const double* w = t.W.data();
  for (int pair = 0; pair < t.Pairs; ++pair, acc += 6) {
    __m128d s[3] = {_mm_loadu_pd(acc), _mm_loadu_pd(acc + 2), _mm_loadu_pd(acc + 4)};
    for (int step = 0; step < t.Steps; ++step, w += 2, upper += 6, lower += 6) {
      const __m128d area = _mm_mul_pd(_mm_loadu_pd(w), h);
      for (int c = 0; c < 3; ++c) {
        __m128d value = _mm_loadu_pd(upper + 2 * c);
        if (Blend) value = _mm_add_pd(_mm_mul_pd(p1, value), _mm_mul_pd(p, _mm_loadu_pd(lower + 2 * c)));
        s[c] = _mm_add_pd(s[c], _mm_mul_pd(area, value));
      }
    }
    for (int c = 0; c < 3; ++c) _mm_storeu_pd(acc + 2 * c, s[c]);
  }
}

// The finished sums of the pairs into their pixels' bytes, as the portable rows round and limit them,
// and cleared. round(sum / norm) is taken from sum x (1 / norm): below kQuotientBound that product
// lies within 4e-10 of the quotient (three roundings of at most 2^-53 each), so wherever it is
// farther than kQuotientMargin from a half, the quotient rounds to the same integer; elsewhere the
// lane pair divides, as the portable rows do. Rounding is IERound's addition and subtraction of
// 1.5 x 2^52, lane by lane.
constexpr double kQuotientMargin = 1e-9, kQuotientBound = 1 << 20;
// both lanes of x / n rounded (inv = 1 / n), as 32-bit integers in the low half
inline __m128i RoundedQuotientsSse2(__m128d x, __m128d n, __m128d inv) {
  const __m128d magic = _mm_set1_pd(6755399441055744.0), q = _mm_mul_pd(x, inv);
  __m128d r = _mm_sub_pd(_mm_add_pd(q, magic), magic);
  const __m128d off = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(q, r));
  if (_mm_movemask_pd(_mm_or_pd(_mm_cmpnlt_pd(off, _mm_set1_pd(0.5 - kQuotientMargin)),
                                _mm_cmpnlt_pd(q, _mm_set1_pd(kQuotientBound)))))
    r = _mm_sub_pd(_mm_add_pd(_mm_div_pd(x, n), magic), magic);
  return _mm_cvttpd_epi32(r);
}
// both lanes of x / n rounded (inv = 1 / n) and limited to a byte, into out[0] and out[step]
inline void RoundQuotientsSse2(__m128d x, __m128d n, __m128d inv, uint8_t* out, int step) {
  const __m128i v = RoundedQuotientsSse2(x, n, inv);
  out[0] = uint8_t(IEClamp(_mm_cvtsi128_si32(v), 0, 255));
  out[step] = uint8_t(IEClamp(_mm_cvtsi128_si32(_mm_srli_si128(v, 4)), 0, 255));
}
void FinishPairsSse2(const ColumnPairs& t, double norm, double* acc, uint8_t* out) {
  const __m128d n = _mm_set1_pd(norm), inv = _mm_set1_pd(1 / norm);
  for (int p = 0; p < t.Pairs; ++p, acc += 6, out += 6)
    for (int c = 0; c < 3; ++c) {
      RoundQuotientsSse2(_mm_loadu_pd(acc + 2 * c), n, inv, out + c, 3);
      _mm_storeu_pd(acc + 2 * c, _mm_setzero_pd());
    }
}

// The sums acc[k] for k from `first`, eight and then two at a time while they last, into bytes as
// FinishPairsSse2 makes them, and cleared; gives the index of the first one left to the caller. The
// saturating packs limit to a byte as the clamp does.
size_t FinishValuesSse2(double norm, double* acc, uint8_t* out, size_t first, size_t end) {
  const __m128d n = _mm_set1_pd(norm), inv = _mm_set1_pd(1 / norm), zero = _mm_setzero_pd();
  size_t k = first;
  for (; k + 8 <= end; k += 8) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i) {
      v[i] = RoundedQuotientsSse2(_mm_loadu_pd(acc + k + 2 * i), n, inv);
      _mm_storeu_pd(acc + k + 2 * i, zero);
    }
    const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
  }
  for (; k + 2 <= end; k += 2) {
    RoundQuotientsSse2(_mm_loadu_pd(acc + k), n, inv, out + k, 1);
    _mm_storeu_pd(acc + k, _mm_setzero_pd());
  }
  return k;
}
#endif

// One vertical piece of bilinear area sampling, interpolating in the directions asked; the pieces and
// sums as AreaRowPlain takes them.
template <typename T, int C>
double* AreaRowLinear(const AreaColumn* first, const AreaColumn* last, double height, double P, bool ix, bool iy,
                   const T* row, const T* below, double* acc) {
  const double P1 = 1 - P;
  double s[C];
  for (int c = 0; c < C; ++c) s[c] = acc[c];
  for (const AreaColumn* it = first; it != last; ++it) {
    const AreaColumn& h = *it;
    const double area = h.Width * height;
    for (int c = 0; c < C; ++c) {
      const double A = row[h.At + c], B = row[h.Next + c], Cv = below[h.At + c], D = below[h.Next + c];
      double val;
      if (ix && iy)
        val = P1 * (h.Q1 * A + h.Q * B) + P * (h.Q1 * Cv + h.Q * D);
      else if (ix)
        val = h.Q1 * A + h.Q * B;
      else
        val = P1 * A + P * Cv;
      s[c] += area * val;
    }
    if (h.EndsDst) {
      for (int c = 0; c < C; ++c) acc[c] = s[c];
      acc += C;
      for (int c = 0; c < C; ++c) s[c] = it + 1 != last ? acc[c] : 0;
    }
  }
  if (first != last && !last[-1].EndsDst)
    for (int c = 0; c < C; ++c) acc[c] = s[c];
  return acc;
}

#ifdef IE_RESAMPLERS_SSE2
// The horizontal cubics of two pieces whose four taps lie inside the row, from the row's samples as
// doubles (p0 and p1 at the pieces' first taps, weights w0 and w1), into d0[0 .. C - 1] and
// d1[0 .. C - 1]: limited to 0 .. maximum (top) and, with `round`, rounded as IERound does. The same
// products and sums, in the same order, as one value at a time. Inlined: a call per pair cost a
// tenth of the enlargement on 32 bits.
template <int C>
__attribute__((always_inline)) inline void CubicPairSse2(const double* p0, const double* p1, const double* w0, const double* w1, __m128d top, bool round,
                   double* d0, double* d1) {
  const __m128d zero = _mm_setzero_pd(), magic = _mm_set1_pd(6755399441055744.0);
  auto finish = [&](__m128d v) {
    v = _mm_max_pd(zero, _mm_min_pd(top, v));
    return round ? _mm_sub_pd(_mm_add_pd(v, magic), magic) : v;
  };
  if constexpr (C == 3) {
    // lanes: channels 0 and 1 of the first piece; channel 2 of the first and 0 of the second; channels
    // 1 and 2 of the second
    __m128d a = _mm_mul_pd(_mm_loadu_pd(p0), _mm_load1_pd(w0));
    __m128d b = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(p0 + 2), p1), _mm_loadh_pd(_mm_load_sd(w0), w1));
    __m128d c = _mm_mul_pd(_mm_loadu_pd(p1 + 1), _mm_load1_pd(w1));
    for (int j = 1; j < 4; ++j) {
      a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(p0 + 3 * j), _mm_load1_pd(w0 + j)));
      b = _mm_add_pd(b, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(p0 + 3 * j + 2), p1 + 3 * j),
                                   _mm_loadh_pd(_mm_load_sd(w0 + j), w1 + j)));
      c = _mm_add_pd(c, _mm_mul_pd(_mm_loadu_pd(p1 + 3 * j + 1), _mm_load1_pd(w1 + j)));
    }
    a = finish(a);
    b = finish(b);
    c = finish(c);
    _mm_storeu_pd(d0, a);
    _mm_storel_pd(d0 + 2, b);
    _mm_storeh_pd(d1, b);
    _mm_storeu_pd(d1 + 1, c);
  } else {
    __m128d a = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(p0), p1), _mm_loadh_pd(_mm_load_sd(w0), w1));
    for (int j = 1; j < 4; ++j)
      a = _mm_add_pd(a, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(p0 + j), p1 + j), _mm_loadh_pd(_mm_load_sd(w0 + j), w1 + j)));
    a = finish(a);
    _mm_storel_pd(d0, a);
    _mm_storeh_pd(d1, a);
  }
}
#endif

// A piece of an enlarged width after a destination pixel's first one: its width, and where its pixel's
// sums begin.
struct FurtherPiece {
  double Width;
  int32_t Sum;
};

// One vertical piece of height `height` of bicubic area sampling of an enlarged width. The horizontal
// cubics of the four rows, h[0] .. h[3], are laid out by destination pixel: first every pixel's first
// piece (n values, the pixel's sums' place; `width` holds each value's piece width), then the further
// pieces in order. Each piece adds its area x its value to its pixel's sums, the value being the
// vertical cubic of the four rows (weights w) limited to 0 .. maximum when the height is enlarged too
// (`Vertical`), else the current row's horizontal one. Every sum takes its pieces in the order of
// the axis, with the same operations, so the sums are the same to the last bit; the first pieces two
// at a time with SSE2. A piece that `opens` its destination row adds to 0 rather than to the sums (the
// cleared sums hold 0 too, so the sums are the same).
template <bool Vertical>
void CubicPieceSums(const double* const h[4], const double w[4], double maximum, const double* width, size_t n,
                    const FurtherPiece* further, size_t furtherCount, int channels, double height, bool opens,
                    double* sums) {
  auto value = [&](size_t k) {
    if (!Vertical) return h[1][k];
    const double v = h[0][k] * w[0] + h[1][k] * w[1] + h[2][k] * w[2] + h[3][k] * w[3];
    return v > maximum ? maximum : v < 0 ? 0.0 : v;
  };
  size_t k = 0;
#ifdef IE_RESAMPLERS_SSE2
  const __m128d w0 = _mm_set1_pd(w[0]), w1 = _mm_set1_pd(w[1]), w2 = _mm_set1_pd(w[2]), w3 = _mm_set1_pd(w[3]);
  const __m128d top = _mm_set1_pd(maximum), zero = _mm_setzero_pd(), hgt = _mm_set1_pd(height);
  auto valuePair = [&](size_t i) {
    if (!Vertical) return _mm_loadu_pd(h[1] + i);
    __m128d v = _mm_mul_pd(_mm_loadu_pd(h[0] + i), w0);
    v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[1] + i), w1));
    v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[2] + i), w2));
    v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[3] + i), w3));
    // min(top, v) is v unless v is above top; max(0, that) is it unless it is below 0
    return _mm_max_pd(zero, _mm_min_pd(top, v));
  };
  const size_t pairs = IEResamplersUseSimd ? n & ~size_t(1) : 0;
  for (; k < pairs; k += 2) {
    const __m128d area = _mm_mul_pd(_mm_loadu_pd(width + k), hgt);
    _mm_storeu_pd(sums + k, _mm_add_pd(opens ? zero : _mm_loadu_pd(sums + k), _mm_mul_pd(area, valuePair(k))));
  }
#endif
  for (; k < n; ++k) sums[k] = (opens ? 0.0 : sums[k]) + (width[k] * height) * value(k);
  for (size_t m = 0; m < furtherCount; ++m, k += size_t(channels)) {
    const double area = further[m].Width * height;
    for (int c = 0; c < channels; ++c) sums[size_t(further[m].Sum) + size_t(c)] += area * value(k + size_t(c));
  }
}

#ifdef IE_RESAMPLERS_SSE2
// CubicPieceSums<Vertical> of a piece that both opens and closes its destination row, when no pixel
// has further pieces, finished into the row's bytes as FinishValuesSse2 and the portable rows make
// them (norm: the sums' divisor) without keeping the sums.
template <bool Vertical>
void CubicRowBytesSse2(const double* const h[4], const double w[4], double maximum, const double* width, size_t n,
                       double height, double norm, uint8_t* out) {
  const __m128d w0 = _mm_set1_pd(w[0]), w1 = _mm_set1_pd(w[1]), w2 = _mm_set1_pd(w[2]), w3 = _mm_set1_pd(w[3]);
  const __m128d top = _mm_set1_pd(maximum), zero = _mm_setzero_pd(), hgt = _mm_set1_pd(height);
  const __m128d dn = _mm_set1_pd(norm), inv = _mm_set1_pd(1 / norm);
  auto sumPair = [&](size_t i) {
    __m128d v;
    if (Vertical) {
      v = _mm_mul_pd(_mm_loadu_pd(h[0] + i), w0);
      v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[1] + i), w1));
      v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[2] + i), w2));
      v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(h[3] + i), w3));
      v = _mm_max_pd(zero, _mm_min_pd(top, v));
    } else {
      v = _mm_loadu_pd(h[1] + i);
    }
    // 0 + this in the sums: only a -0 would change, to a 0, and both round to the byte 0
    return _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(width + i), hgt), v);
  };
  const __m128d magic = _mm_set1_pd(6755399441055744.0), sign = _mm_set1_pd(-0.0);
  const __m128d nearHalf = _mm_set1_pd(0.5 - kQuotientMargin);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // RoundedQuotientsSse2 of four pairs, with one test for all of them: where any lane is near a
    // half, all four pairs divide (a division rounds alike where the product is not near one). The
    // quotients stay below kQuotientBound without a test: a value is at most maximum and a piece's
    // area at most the divisor.
    __m128d x[4], r[4], doubt = _mm_setzero_pd();
    for (int i = 0; i < 4; ++i) {
      x[i] = sumPair(k + 2 * size_t(i));
      const __m128d q = _mm_mul_pd(x[i], inv);
      r[i] = _mm_sub_pd(_mm_add_pd(q, magic), magic);
      const __m128d off = _mm_andnot_pd(sign, _mm_sub_pd(q, r[i]));
      doubt = _mm_or_pd(doubt, _mm_cmpnlt_pd(off, nearHalf));
    }
    if (_mm_movemask_pd(doubt))
      for (int i = 0; i < 4; ++i) r[i] = _mm_sub_pd(_mm_add_pd(_mm_div_pd(x[i], dn), magic), magic);
    __m128i q[4];
    for (int i = 0; i < 4; ++i) q[i] = _mm_cvttpd_epi32(r[i]);
    const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(q[0], q[1]), _mm_unpacklo_epi64(q[2], q[3]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
  }
  for (; k + 2 <= n; k += 2) RoundQuotientsSse2(sumPair(k), dn, inv, out + k, 1);
  for (; k < n; ++k) {
    double v = h[1][k];
    if (Vertical) {
      v = h[0][k] * w[0] + h[1][k] * w[1] + h[2][k] * w[2] + h[3][k] * w[3];
      v = v > maximum ? maximum : v < 0 ? 0.0 : v;
    }
    out[k] = uint8_t(IEClamp(IERound((0.0 + (width[k] * height) * v) / norm), 0, 255));
  }
}
#endif

// The area resampler: each destination pixel is the mean, over the source area it covers, of the
// source (an axis shrunk) or of its bilinear or bicubic interpolation (an axis enlarged). Each axis is
// cut into pieces at every source and destination border; a destination pixel sums its pieces'
// areas times their values, and divides by its own area at the end.
//
// The work goes in steps that can be read apart:
//  - the constructor settles the roads and how the result is cut into parts;
//  - StartBand makes a band of columns' horizontal pieces and their tables, StartRun a run of rows'
//    vertical pieces;
//  - a RowPass (one per thread of a run) walks the vertical pieces: AddPiece adds one to the open
//    destination row's sums, FinishRow writes a row's bytes, Advance moves the source rows on.
template <typename T, int C>
class AreaResampler {
 public:
  AreaResampler(TIEBitmap* source, TIEBitmap* dest, int mode, double maximum, void* Sender,
                const TIEProgressEvent& progress);
  void Run();

 private:
  // The cubic weights depend only on a piece's fraction: computed once per piece, not per pixel.
  struct CubicWeights {
    double W[4];
  };
  class RowPass;

  static CubicWeights WeightsAt(double x) {
    return CubicWeights{{CubicWeight(x + 1), CubicWeight(x), CubicWeight(x - 1), CubicWeight(x - 2)}};
  }
  double Limited(double v) const { return v > maximum ? maximum : v < 0 ? 0.0 : v; }
  static uint64_t PieceBytes(int dH, bool parallel);
  static TIEResultParts PartsOf(int sW, int sH, int dW, int dH, bool parallel);
  void ColumnsOf(const std::vector<AreaPiece>& pieces, std::vector<AreaColumn>& out) const;
  void ReportTo(int64_t rows);
  void StartBand(int first, int width);
  void PlaceCubics(int width);
  void StartRun(int y, int height);

  TIEBitmap* const source;
  TIEBitmap* const dest;
  const int sW, sH, dW, dH;
  const double maximum;
  const double gx, gy;
  const bool ix, iy;
  const bool plain, linear;
  // a source in memory keeps its rows where they are: they are read in place, not copied, so that a
  // band a whole long line wide holds no copies of it
  const bool inPlace;
  const bool cubicH;
  const bool parallel;
  const TIEResultParts parts;
  // A destination pixel of a strong shrink has a piece for every source pixel it covers, so that even
  // a part of one pixel may have millions: a run's or band's pieces beyond what the parts allow are cut
  // a chunk at a time and taken in the same order, the sums left open between chunks, so the bytes are
  // the same. Every thread of a band cut into chunks cuts its own.
  size_t rowChunk = 0, columnChunk = 0;
  ChangeReporter rep;

  // The band's horizontal pieces, and the source columns srcLo .. srcLo + span - 1 they read (with
  // the neighbours the cubic takes): the rows hold those alone, and the offsets count from srcLo.
  AxisCutter horizontalCut;
  std::vector<AreaPiece> hp;
  int x0 = 0, cw = 0, srcLo = 0, span = 0;
  AxisCutter bandCut;          // where the band's pieces begin
  bool columnChunks = false;   // the band's pieces are cut a chunk at a time (hp is then empty)
  // The plain average and the bilinear modes take the pieces' constants from a table made once per
  // band and keep the open destination pixel's sums in registers, with the same operations in the
  // same order as the portable rows, so the sums are the same to the last bit.
  std::vector<AreaColumn> columns;
  ColumnPairs pairs;
  std::vector<CubicWeights> hw;
  // With cubicH, where each piece's horizontal cubics go in the rows CubicPieceSums takes, the piece
  // width of each value of the first pieces, and the further pieces.
  std::vector<int32_t> cubicAt;
  std::vector<double> firstWidth;
  std::vector<FurtherPiece> further;
  size_t innerFirst = 0, innerEnd = 0;  // the pieces whose four taps lie inside the row
  // The vertical pieces and the rows they start, a run of destination rows at a time.
  AxisCutter verticalCut;
  std::vector<AreaPiece> vp;
  std::vector<int> rowStart;
  int runFirst = 0, runRows = 0;  // the run's first destination row, and its rows
  bool rowChunks = false;         // the run's pieces are cut a chunk at a time, in the calling thread
  // Every destination row of every band has the step trunc((done + 1) / (dH x bands) x 100), with
  // `done` the rows finished before it, band by band: reported once and in that order, from this
  // thread only, as the leading rows are written; the same steps on any number of threads.
  const DWORD caller;
  const double allRows;
  int64_t bandFirst = 0;  // rows finished in the bands before this one
  int64_t reported = 0;   // leading rows whose step has been reported
};

template <typename T, int C>
AreaResampler<T, C>::AreaResampler(TIEBitmap* source, TIEBitmap* dest, int mode, double maximum, void* Sender,
                                   const TIEProgressEvent& progress)
    : source(source),
      dest(dest),
      sW(source->GetImageWidth()),
      sH(source->GetImageHeight()),
      dW(dest->GetImageWidth()),
      dH(dest->GetImageHeight()),
      maximum(maximum),
      gx(double(sW) / dW),
      gy(double(sH) / dH),
      ix(gx < 1),
      iy(gy < 1),
      plain(!ix && !iy),
      linear(!plain && mode == 0),
      inPlace(source->GetLocation() == ieMemory),
      cubicH(mode != 0 && ix),
      parallel(WorthBands(source, dest)),
      parts(PartsOf(sW, sH, dW, dH, parallel)),
      rep{Sender, progress},
      horizontalCut{sW, dW},
      bandCut{sW, dW},
      verticalCut{sH, dH},
      caller(GetCurrentThreadId()),
      allRows(double(dH) * parts.Bands) {
  rowChunk = size_t(std::min<uint64_t>(IEResampleTableBytes / sizeof(AreaPiece) + 2, SIZE_MAX));
  columnChunk = size_t(std::min<uint64_t>(IEResampleTableBytes / PieceBytes(dH, parallel) + 2, SIZE_MAX));
}

// Both axes' pieces and what is made from them grow with the destination's lines: a strong
// enlargement has a piece for every destination pixel. The result is made by parts, bands of columns
// times runs of rows, each part from the pieces its pixels have in the whole result, so the bytes are
// the same. Per piece of a band: the piece, its column (or its cubics' place and width) and cubic
// weights, its place in the SSE2 pairs, and in every thread its horizontal cubics of four rows,
// interpolated lanes and the four source rows' samples; per column: the sums and output row of every
// thread.
template <typename T, int C>
uint64_t AreaResampler<T, C>::PieceBytes(int dH, bool parallel) {
  const uint64_t threads = uint64_t(parallel ? IEBandCount(dH, 0, 16) : 1);
  return sizeof(AreaPiece) + sizeof(AreaColumn) + 4 * sizeof(double) + 2 * sizeof(int32_t) + 3 * sizeof(double) +
         threads * C * (7 * sizeof(double) + 4 * sizeof(T));
}

template <typename T, int C>
TIEResultParts AreaResampler<T, C>::PartsOf(int sW, int sH, int dW, int dH, bool parallel) {
  const uint64_t threads = uint64_t(parallel ? IEBandCount(dH, 0, 16) : 1);
  const uint64_t pieceBytes = PieceBytes(dH, parallel);
  const uint64_t columnBytes = (uint64_t(sW) / uint64_t(dW) + 2) * pieceBytes + threads * C * (2 * sizeof(double) + sizeof(T));
  // a destination row's pieces: one more than the source rows they cross, and where they start
  const uint64_t rowBytes = (uint64_t(sH) / uint64_t(dH) + 2) * sizeof(AreaPiece) + sizeof(int);
  return TIEResultParts(dW, dH, columnBytes, rowBytes);
}

template <typename T, int C>
void AreaResampler<T, C>::ColumnsOf(const std::vector<AreaPiece>& pieces, std::vector<AreaColumn>& out) const {
  out.clear();
  if (!plain && !linear) return;
  out.reserve(pieces.size());
  for (const AreaPiece& h : pieces)
    out.push_back({h.Width, h.Frac, 1 - h.Frac, (h.Src - srcLo) * C, (IEMin(h.Src + 1, sW - 1) - srcLo) * C, h.EndsDst});
}

template <typename T, int C>
void AreaResampler<T, C>::ReportTo(int64_t rows) {
  while (reported < rows) {
    const int64_t r = reported++;  // counted first: a handler that raises is not sent this step again
    rep.Always(int(double(r + 1) / allRows * 100));
  }
}

// One thread's pass over destination rows firstRow .. firstRow + rowCount - 1 of the run, from the
// state the pieces before them leave: the same operations in the same order as one pass over all rows.
template <typename T, int C>
class AreaResampler<T, C>::RowPass {
 public:
  RowPass(AreaResampler& a, int firstRow, int rowCount);
  void Run();

 private:
  void Load(int k, int y);
  double At(int r, int x, int c) const { return double(rows[r][size_t(IEClamp(x, 0, a.sW - 1) - a.srcLo) * C + c]); }
  void MakeLanes(int k);
  void HorizAt(int r, size_t hk, double* o);
  void Horiz(int r);
  bool NextChunk(bool restart);
  bool AddPiece(const AreaPiece& v);
  void FinishRow(bool finished);
  void Advance(const AreaPiece& v);

  AreaResampler& a;
  // rows[0..3]: previous, current, next and the one after, clamped at the top and bottom, from the
  // band's first source column: in place, or the copies of the band's span; the plain average reads
  // only the current row
  const T* rows[4] = {};
  std::vector<std::vector<T>> copies;
  int cur = 0;  // the source row of the current vertical piece
  int row;      // the destination row of the run that is open
  int firstPiece, endPiece;
  bool opens = true;  // the next vertical piece is its destination row's first
  std::vector<double> pairAcc;
#ifdef IE_RESAMPLERS_SSE2
  // the LinearLanesSse2 values of rows[1] and (with an enlarged height) rows[2]
  std::vector<double> lanes[2];
#endif
  // The horizontal cubic of a loaded row at each horizontal piece changes only when the rows move:
  // computed once per row and piece (rounded when the vertical cubic takes it up), not per pixel;
  // pairs of pieces inside the row with SSE2.
  std::vector<std::vector<double>> hc;
  std::vector<double> rowValues;  // a row's samples as doubles, from the first inner piece's first tap
  // a band cut into chunks: its pieces again for every vertical piece, a chunk at a time
  AxisCutter chunkCut;
  std::vector<AreaPiece> chunkPieces;
  std::vector<AreaColumn> chunkColumns;
  std::vector<double> acc;
  std::vector<T> out;
};

template <typename T, int C>
AreaResampler<T, C>::RowPass::RowPass(AreaResampler& a, int firstRow, int rowCount)
    : a(a), copies(a.inPlace ? 0 : a.plain ? 2 : 4), row(firstRow), hc(a.cubicH ? 4 : 0), chunkCut(a.bandCut) {
  for (std::vector<T>& r : copies)
    if (!IEAllocWorkBuffer(r, uint64_t(a.span), C)) throw std::bad_alloc();  // raised in the calling thread
  firstPiece = a.rowStart[size_t(firstRow)];
  endPiece = a.rowStart[size_t(firstRow + rowCount)];
  cur = firstPiece < int(a.vp.size()) ? a.vp[size_t(firstPiece)].Src : 0;
  if (!a.plain)
    for (int k = 0; k < 4; ++k) Load(k, cur - 1 + k);
  else
    Load(1, cur);
  if (!IEAllocWorkBuffer(pairAcc, uint64_t(a.pairs.Pairs), 6)) throw std::bad_alloc();
#ifdef IE_RESAMPLERS_SSE2
  if (a.linear && a.pairs.Pairs) {
    MakeLanes(0);
    if (a.iy) MakeLanes(1);
  }
#endif
  for (int r = 0; r < int(hc.size()); ++r) Horiz(r);
  if (!IEAllocWorkBuffer(acc, uint64_t(a.cw), C) || !IEAllocWorkBuffer(out, uint64_t(a.cw), C)) throw std::bad_alloc();
}

template <typename T, int C>
void AreaResampler<T, C>::RowPass::Load(int k, int y) {
  const T* s = reinterpret_cast<const T*>(a.source->GetRowAddress(IEClamp(y, 0, a.sH - 1))) + size_t(a.srcLo) * C;
  if (a.inPlace) {
    rows[k] = s;
  } else {
    std::memcpy(copies[size_t(k)].data(), s, copies[size_t(k)].size() * sizeof(T));
    rows[k] = copies[size_t(k)].data();
  }
}

template <typename T, int C>
void AreaResampler<T, C>::RowPass::MakeLanes(int k) {
#ifdef IE_RESAMPLERS_SSE2
  if constexpr (std::is_same<T, uint8_t>::value && C == 3) {
    if (lanes[k].empty() && !IEAllocWorkBuffer(lanes[k], uint64_t(a.pairs.Pairs), uint64_t(a.pairs.Steps), 6))
      throw std::bad_alloc();
    LinearLanesSse2(a.pairs, rows[k + 1], a.ix, lanes[k].data());
  }
#else
  (void)k;
#endif
}

// the horizontal cubic of row r at piece hk, into its place in o
template <typename T, int C>
void AreaResampler<T, C>::RowPass::HorizAt(int r, size_t hk, double* o) {
  const int x = a.hp[hk].Src;
  const CubicWeights& w = a.hw[hk];
  double* d = o + a.cubicAt[hk];
  if (x >= 1 && x + 2 < a.sW) {
    // all four taps inside the row: no clamp, the same products and sums as the clamped road below
    const T* p = rows[r] + size_t(x - 1 - a.srcLo) * C;
    for (int c = 0; c < C; ++c) {
      const double v = a.Limited(double(p[c]) * w.W[0] + double(p[C + c]) * w.W[1] + double(p[2 * C + c]) * w.W[2] +
                                 double(p[3 * C + c]) * w.W[3]);
      d[c] = a.iy ? double(IERound(v)) : v;
    }
  } else {
    for (int c = 0; c < C; ++c) {
      const double v =
          a.Limited(At(r, x - 1, c) * w.W[0] + At(r, x, c) * w.W[1] + At(r, x + 1, c) * w.W[2] + At(r, x + 2, c) * w.W[3]);
      d[c] = a.iy ? double(IERound(v)) : v;
    }
  }
}

template <typename T, int C>
void AreaResampler<T, C>::RowPass::Horiz(int r) {
  std::vector<double>& o = hc[size_t(r)];
  if (o.empty() && !IEAllocWorkBuffer(o, uint64_t(a.hp.size()), C)) throw std::bad_alloc();
  size_t hk = 0;
#ifdef IE_RESAMPLERS_SSE2
  if (IEResamplersUseSimd && a.innerEnd - a.innerFirst >= 2) {
    const int lo = a.hp[a.innerFirst].Src - 1;
    const size_t n = size_t(a.hp[a.innerEnd - 1].Src + 3 - lo) * C;
    if (rowValues.empty() && !IEAllocWorkBuffer(rowValues, n, 1)) throw std::bad_alloc();
    const T* s = rows[r] + size_t(lo - a.srcLo) * C;
    for (size_t k = 0; k < n; ++k) rowValues[k] = double(s[k]);
    const __m128d top = _mm_set1_pd(a.maximum);
    for (; hk < a.innerFirst; ++hk) HorizAt(r, hk, o.data());
    for (; hk + 2 <= a.innerEnd; hk += 2)
      CubicPairSse2<C>(rowValues.data() + size_t(a.hp[hk].Src - 1 - lo) * C,
                       rowValues.data() + size_t(a.hp[hk + 1].Src - 1 - lo) * C, a.hw[hk].W, a.hw[hk + 1].W, top, a.iy,
                       o.data() + a.cubicAt[hk], o.data() + a.cubicAt[hk + 1]);
  }
#endif
  for (; hk < a.hp.size(); ++hk) HorizAt(r, hk, o.data());
}

// false once the band's pieces are all taken
template <typename T, int C>
bool AreaResampler<T, C>::RowPass::NextChunk(bool restart) {
  if (restart) chunkCut = a.bandCut;
  if (chunkCut.D >= a.x0 + a.cw) return false;
  chunkCut.Next(a.x0 + a.cw - chunkCut.D, a.columnChunk, chunkPieces);
  a.ColumnsOf(chunkPieces, chunkColumns);
  return true;
}

// Adds the vertical piece v to the open destination row's sums; true when the row's bytes are made
// already (a row of one vertical piece on the cubic bytes road).
template <typename T, int C>
bool AreaResampler<T, C>::RowPass::AddPiece(const AreaPiece& v) {
  const double P = v.Frac;
  const CubicWeights vw = WeightsAt(P);
  const std::vector<AreaPiece>& pieces = a.columnChunks ? chunkPieces : a.hp;
  const std::vector<AreaColumn>& cols = a.columnChunks ? chunkColumns : a.columns;
  // the sums of the portable rows' open destination pixel, and its place in the band
  double* sums = acc.data() + size_t(a.pairs.Pairs) * 2 * C;
  int dx = 0;
  bool finished = false;
  // a band cut into chunks takes every chunk in turn (its pairs are then none); else one pass
  for (bool restart = true; a.columnChunks ? NextChunk(restart) : restart; restart = false) {
    const AreaColumn *colFirst = cols.data() + a.pairs.Rest, *colLast = cols.data() + cols.size();
    if (a.plain) {
      const T* r = rows[1];
#ifdef IE_RESAMPLERS_SSE2
      if constexpr (std::is_same<T, uint8_t>::value && C == 3) AreaRowPlainPairsSse2(a.pairs, v.Width, r, pairAcc.data());
#endif
      sums = AreaRowPlain<T, C>(colFirst, colLast, v.Width, r, sums);
    } else if (a.linear) {
      const T *r = rows[1], *below = rows[2];
#ifdef IE_RESAMPLERS_SSE2
      if (a.iy)
        AreaRowLinearPairsSse2<true>(a.pairs, v.Width, P, lanes[0].data(), lanes[1].data(), pairAcc.data());
      else
        AreaRowLinearPairsSse2<false>(a.pairs, v.Width, P, lanes[0].data(), lanes[1].data(), pairAcc.data());
#endif
      sums = AreaRowLinear<T, C>(colFirst, colLast, v.Width, P, a.ix, a.iy, r, below, sums);
    }
    if (a.cubicH) {
      // the horizontal cubics of the four rows are made per piece: only the vertical one is left
      const double* h[4] = {hc[0].data(), hc[1].data(), hc[2].data(), hc[3].data()};
#ifdef IE_RESAMPLERS_SSE2
      if constexpr (std::is_same<T, uint8_t>::value) {
        // a row of one vertical piece whose pixels have one piece each: its bytes straight away
        finished = IEResamplersUseSimd && opens && v.EndsDst && a.further.empty();
        if (finished && a.iy)
          CubicRowBytesSse2<true>(h, vw.W, a.maximum, a.firstWidth.data(), a.firstWidth.size(), v.Width, a.gx * a.gy,
                                  out.data());
        else if (finished)
          CubicRowBytesSse2<false>(h, vw.W, a.maximum, a.firstWidth.data(), a.firstWidth.size(), v.Width, a.gx * a.gy,
                                   out.data());
      }
#endif
      if (!finished && a.iy)
        CubicPieceSums<true>(h, vw.W, a.maximum, a.firstWidth.data(), a.firstWidth.size(), a.further.data(),
                             a.further.size(), C, v.Width, opens, acc.data());
      else if (!finished)
        CubicPieceSums<false>(h, vw.W, a.maximum, a.firstWidth.data(), a.firstWidth.size(), a.further.data(),
                              a.further.size(), C, v.Width, opens, acc.data());
    } else if (!a.plain && !a.linear) {
      // the vertical cubic alone: the width is not enlarged
      for (size_t hk = 0; hk < pieces.size(); ++hk) {
        const AreaPiece& h = pieces[hk];
        const double area = h.Width * v.Width;
        const int x = h.Src;
        for (int c = 0; c < C; ++c) {
          const double val =
              a.Limited(At(0, x, c) * vw.W[0] + At(1, x, c) * vw.W[1] + At(2, x, c) * vw.W[2] + At(3, x, c) * vw.W[3]);
          acc[size_t(dx) * C + c] += area * val;
        }
        if (h.EndsDst) ++dx;
      }
    }
  }
  return finished;
}

// The open destination row's bytes from its sums, written to the destination and reported.
template <typename T, int C>
void AreaResampler<T, C>::RowPass::FinishRow(bool finished) {
  const double norm = a.gx * a.gy;
#ifdef IE_RESAMPLERS_SSE2
  if constexpr (std::is_same<T, uint8_t>::value && C == 3) FinishPairsSse2(a.pairs, norm, pairAcc.data(), out.data());
#endif
  size_t k = finished ? acc.size() : size_t(a.pairs.Pairs) * 2 * C;
#ifdef IE_RESAMPLERS_SSE2
  if constexpr (std::is_same<T, uint8_t>::value)
    if (IEResamplersUseSimd) k = FinishValuesSse2(norm, acc.data(), out.data(), k, acc.size());
#endif
  for (; k < acc.size(); ++k) {
    out[k] = T(IEClamp(IERound(acc[k] / norm), 0, int(a.maximum)));
    acc[k] = 0;
  }
  std::memcpy(reinterpret_cast<T*>(a.dest->GetRowAddress(a.runFirst + row)) + size_t(a.x0) * C, out.data(),
              out.size() * sizeof(T));
  // all rows before written and reported: this one's step can go now
  const int64_t done = a.bandFirst + a.runFirst + row;
  if (GetCurrentThreadId() == a.caller && a.reported == done) a.ReportTo(done + 1);
  ++row;
}

// After the vertical piece v: the source rows move on when v closes its source row.
template <typename T, int C>
void AreaResampler<T, C>::RowPass::Advance(const AreaPiece& v) {
  if (!v.EndsSrc || cur + 1 >= a.sH) return;
  ++cur;
  if (a.plain) {
    Load(1, cur);
    return;
  }
  std::rotate(rows, rows + 1, rows + 4);
  if (!a.inPlace) std::rotate(copies.begin(), copies.begin() + 1, copies.end());
  Load(3, cur + 2);
#ifdef IE_RESAMPLERS_SSE2
  if (a.linear && a.pairs.Pairs) {
    if (a.iy) {
      std::swap(lanes[0], lanes[1]);  // the rows moved up by one
      MakeLanes(1);
    } else {
      MakeLanes(0);
    }
  }
#endif
  if (a.cubicH) {
    std::rotate(hc.begin(), hc.begin() + 1, hc.end());
    Horiz(3);
  }
}

template <typename T, int C>
void AreaResampler<T, C>::RowPass::Run() {
  for (int piece = firstPiece;; ++piece) {
    if (piece == endPiece) {
      // a run cut into chunks: its next chunk, cut in this thread, the only one that runs it
      if (!a.rowChunks || a.verticalCut.D >= a.runFirst + a.runRows) break;
      a.verticalCut.Next(a.runFirst + a.runRows - a.verticalCut.D, a.rowChunk, a.vp);
      piece = 0;
      endPiece = int(a.vp.size());
    }
    const AreaPiece& v = a.vp[size_t(piece)];
    const bool finished = AddPiece(v);
    opens = v.EndsDst;
    if (v.EndsDst) FinishRow(finished);
    Advance(v);
  }
}

// A band's tables, made when its first run begins: the bands come from the left, one after another,
// so the horizontal cut goes on where the last band's ended.
template <typename T, int C>
void AreaResampler<T, C>::StartBand(int first, int width) {
  bandFirst = int64_t(first / parts.BandWidth) * dH;
  x0 = first;
  cw = width;
  bandCut = horizontalCut;
  // the horizontal cubics of an enlarged width are kept per piece of the band: its pieces are few
  horizontalCut.Next(width, cubicH ? SIZE_MAX : columnChunk, hp);
  columnChunks = horizontalCut.D < first + width;
  srcLo = IEMax(hp.front().Src - 1, 0);
  int lastSrc = hp.back().Src;
  if (columnChunks) {
    // the rest of the band's pieces, for the last source column they read
    std::vector<AreaPiece> rest;
    while (horizontalCut.D < first + width) {
      horizontalCut.Next(first + width - horizontalCut.D, columnChunk, rest);
      lastSrc = rest.back().Src;
    }
    hp = std::vector<AreaPiece>();
  }
  span = IEMin(lastSrc + 2, sW - 1) - srcLo + 1;
  ColumnsOf(hp, columns);
  pairs = ColumnPairs();
#ifdef IE_RESAMPLERS_SSE2
  if (std::is_same<T, uint8_t>::value && C == 3 && (plain || linear) && IEResamplersUseSimd && !columnChunks)
    pairs = PairColumns(columns, int64_t(span) * C, linear);
#endif
  PlaceCubics(width);
  verticalCut = AxisCutter{sH, dH};
}

// With an enlarged width, each horizontal piece's cubic weights, and where its cubics go: the first
// piece of a destination pixel in that pixel's place, further pieces after all the first ones.
template <typename T, int C>
void AreaResampler<T, C>::PlaceCubics(int width) {
  hw.assign(cubicH ? hp.size() : 0, CubicWeights{});
  for (size_t k = 0; k < hw.size(); ++k) hw[k] = WeightsAt(hp[k].Frac);
  cubicAt.assign(cubicH ? hp.size() : 0, 0);
  firstWidth.assign(cubicH ? size_t(width) * C : 0, 0.0);
  further.clear();
  for (size_t k = 0, dx = 0, next = firstWidth.size(); k < cubicAt.size(); ++k) {
    if (k == 0 || hp[k - 1].EndsDst) {
      cubicAt[k] = int32_t(dx * C);
      for (int c = 0; c < C; ++c) firstWidth[dx * C + size_t(c)] = hp[k].Width;
    } else {
      cubicAt[k] = int32_t(next);
      next += C;
      further.push_back({hp[k].Width, int32_t(dx * C)});
    }
    if (hp[k].EndsDst) ++dx;
  }
  innerFirst = 0;
  while (innerFirst < cubicAt.size() && hp[innerFirst].Src < 1) ++innerFirst;
  innerEnd = innerFirst;
  while (innerEnd < cubicAt.size() && hp[innerEnd].Src + 2 < sW) ++innerEnd;
}

// A run's vertical pieces, and the piece each destination row of the run starts at (of those the
// pieces reach).
template <typename T, int C>
void AreaResampler<T, C>::StartRun(int y, int height) {
  runFirst = y;
  runRows = height;
  verticalCut.Next(height, rowChunk, vp);
  rowChunks = verticalCut.D < y + height;
  rowStart.assign(size_t(height) + 1, int(vp.size()));
  for (int k = 0, r = 0; k < int(vp.size()) && r < height; ++k)
    if (k == 0 || vp[size_t(k) - 1].EndsDst) rowStart[size_t(r++)] = k;
}

template <typename T, int C>
void AreaResampler<T, C>::Run() {
  // a band of columns writes its piece of each row: a row view of a temporary file is read first, so
  // that writing it back keeps the pieces the other bands wrote
  TIEScopedRowAccess ra(source, iraRead), wa(dest, parts.Bands > 1 ? iraRead | iraWrite : iraWrite);
  parts.ForEach(dW, dH, [&](int x, int width, int y, int height) {
    if (y == 0) StartBand(x, width);
    StartRun(y, height);
    if (rowChunks) {
      RowPass(*this, 0, height).Run();
      ReportTo(bandFirst + runFirst + height);
    } else {
      ForRowBands(height, parallel, [&](int first, int count) { RowPass(*this, first, count).Run(); },
                  [&](int done) { ReportTo(bandFirst + runFirst + done); });
    }
  });
}

template <typename T, int C>
void AreaResample(TIEBitmap* source, TIEBitmap* dest, int mode, double maximum, void* Sender, const TIEProgressEvent& progress) {
  if (source->GetImageWidth() < 1 || source->GetImageHeight() < 1 || dest->GetImageWidth() < 1 ||
      dest->GetImageHeight() < 1)
    throw std::bad_alloc();
  AreaResampler<T, C>(source, dest, mode, maximum, Sender, progress).Run();
}

}  // namespace

double IECubicInterpolate(double pm1, double p0, double p1, double p2, double maximum, double minimum, double x) {
  double v = pm1 * CubicWeight(x + 1) + p0 * CubicWeight(x) + p1 * CubicWeight(x - 1) + p2 * CubicWeight(x - 2);
  if (v > maximum) v = maximum;
  if (v < minimum) v = minimum;
  return v;
}

void IEResampleBilinearBicubic8(TIEBitmap* source, TIEBitmap* dest, int mode, void* Sender, const TIEProgressEvent& progress) {
  const TIEPixelFormat f = source->GetPixelFormat();
  if (dest->GetPixelFormat() != f) throw std::bad_alloc();
  if (f == ie8g)
    AreaResample<uint8_t, 1>(source, dest, mode, 255, Sender, progress);
  else if (f == ie24RGB)
    AreaResample<uint8_t, 3>(source, dest, mode, 255, Sender, progress);
  else
    throw std::bad_alloc();
}

void IEResampleBilinearBicubic16(TIEBitmap* source, TIEBitmap* dest, int mode, void* Sender, const TIEProgressEvent& progress) {
  const TIEPixelFormat f = source->GetPixelFormat();
  if (dest->GetPixelFormat() != f) throw std::bad_alloc();
  if (f == ie16g)
    AreaResample<uint16_t, 1>(source, dest, mode, 65535, Sender, progress);
  else if (f == ieRGB48)
    AreaResample<uint16_t, 3>(source, dest, mode, 65535, Sender, progress);
  else
    throw std::bad_alloc();
}
