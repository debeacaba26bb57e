// The kernel resampler works in two separable passes: horizontally from the source into 16-bit
// rows of dW values per channel (7 fractional bits, so the vertical pass does not pile up rounding),
// then vertically into the destination. Each worker takes a band of destination rows and keeps only
// the filtered source rows its next row needs, in a ring: a whole dW x sH intermediate would be
// fresh memory on every call, whose first touch costs more than the filtering (and under wine far
// more), and the ring stays in cache between the passes. The source rows two neighbouring bands both
// read are filtered once, by whichever comes to them first. Weights are 14-bit and normalised per list to an exact total, which
// keeps flat images flat and keeps large shrinks (10000 -> 20 columns) from losing every weight.
#include "ieresample.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "ieresamplers.h"
#include "iethreadpool.h"
#include "vodevovur.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define IE_RESAMPLE_SSE2 1
#endif

bool IEResampleUseSimd = true;
uint64_t IEResampleTableBytes = uint64_t(16) << 20;

TIEResultParts::TIEResultParts(int dW, int dH, uint64_t columnBytes, uint64_t rowBytes) {
  const uint64_t budget = IEResampleTableBytes;
  BandWidth = int(std::max<uint64_t>(std::min<uint64_t>(budget / std::max<uint64_t>(columnBytes, 1), uint64_t(IEMax(dW, 1))), 1));
  RunHeight = int(std::max<uint64_t>(std::min<uint64_t>(budget / std::max<uint64_t>(rowBytes, 1), uint64_t(IEMax(dH, 1))), 1));
  Bands = dW / BandWidth + (dW % BandWidth != 0);
}

namespace {

constexpr double kPi = 3.14159265358979323846;
// The intermediate holds each value x 128; its largest value is 255 x 128.
constexpr int kWorkShift = 7;
constexpr int kWorkMax = 255 << kWorkShift;
// How often the waiting caller looks at the workers' row count to report progress.
constexpr DWORD kProgressPollMs = 10;
// The most a worker's ring of filtered source rows may take.
constexpr uint64_t kMaxRingBytes = uint64_t(32) << 20;

int ReflectIndex(int j, int n) {
  if (j < 0) j = -j;
  if (j >= n) j = 2 * n - 1 - j;
  return IEClamp(j, 0, n - 1);
}

// Where the rows of the horizontal pass come from and how the vertical pass writes its rows.
enum class RowSource { Rgb24, Gray8, Bits };
enum class RowSink { Rgb24, Gray8, GrayToRgb24 };

// What every worker of one resampling call reads: the source, its kind and the horizontal weights.
struct TIEResampleJob {
  TIEBitmap* Source = nullptr;
  RowSource Kind = RowSource::Rgb24;
  int Channels = 3;
  // the horizontal lists read source columns SrcFirst .. SrcFirst + SrcWidth - 1, numbered from 0
  int SrcFirst = 0, SrcWidth = 0, SrcHeight = 0, DstWidth = 0;
  const TIEContributorLists* Horiz = nullptr;
  const struct TSpanLists* HorizSpans = nullptr;  // set when the SSE2 rows run
};

// The SSE2 vertical pass multiply-adds two taps at once (pmaddwd on 16-bit pairs), so each list is
// regrouped into pairs of taps; an odd list ends with a pair whose second tap has weight 0. Exact
// integer arithmetic in the same 32-bit sums gives the same bytes as the portable rows.
struct TIETapPair {
  int32_t A, B;    // source rows
  int32_t Weights; // the two 16-bit weights, A's in the low half
};
struct TPairedLists {
  std::vector<int32_t> First;
  std::vector<TIETapPair> Items;
};

// False when a weight does not fit 16 bits (then the portable rows run).
bool PairLists(const TIEContributorLists& L, TPairedLists& out) {
  const size_t n = L.First.size() - 1;
  out.First.assign(n + 1, 0);
  out.Items.clear();
  for (size_t i = 0; i < n; ++i) {
    out.First[i] = int32_t(out.Items.size());
    for (int32_t k = L.First[i], e = L.First[i + 1]; k < e; k += 2) {
      const TIEContributor& a = L.Items[k];
      const TIEContributor b = k + 1 < e ? L.Items[k + 1] : TIEContributor{a.Pixel, 0};
      if (a.Weight < -32768 || a.Weight > 32767 || b.Weight < -32768 || b.Weight > 32767) return false;
      out.Items.push_back({a.Pixel, b.Pixel, int32_t(uint32_t(uint16_t(a.Weight)) | uint32_t(uint16_t(b.Weight)) << 16)});
    }
  }
  out.First[n] = int32_t(out.Items.size());
  return true;
}

// The SSE2 horizontal pass reads each channel of a source row as its own run of 16-bit samples, so
// that a pmaddwd takes eight neighbouring taps. Every list becomes a span of Len weights from pixel
// Start[i] on (Len, a multiple of 8, is the widest list's reach; pixels a list does not read weigh 0,
// and a pixel a reflected edge reads twice weighs the sum of its weights, which gives the same sums).
struct TSpanLists {
  int Len = 0;
  std::vector<int32_t> Start;
  std::vector<int16_t> Store;  // Weights() is Store's first 16-byte boundary
  const int16_t* Weights() const {
    return reinterpret_cast<const int16_t*>((reinterpret_cast<uintptr_t>(Store.data()) + 15) & ~uintptr_t(15));
  }
};

// False when a weight does not fit 16 bits, the spans would not fit memory or would cost far more than
// the lists' taps (then the portable rows run).
bool SpanLists(const TIEContributorLists& L, TSpanLists& out) {
  const size_t n = L.First.size() - 1;
  out.Start.assign(n, 0);
  int reach = 1;
  for (size_t i = 0; i < n; ++i) {
    int lo = INT32_MAX, hi = -1;
    for (int32_t k = L.First[i]; k < L.First[i + 1]; ++k) {
      lo = IEMin(lo, int(L.Items[k].Pixel));
      hi = IEMax(hi, int(L.Items[k].Pixel));
    }
    out.Start[i] = hi < 0 ? 0 : lo;
    reach = IEMax(reach, hi - lo + 1);
  }
  out.Len = (reach + 7) & ~7;
  // A span costs every pixel of its reach. The lists of a strong shrink reach over far more pixels
  // than they weigh (a line of 17 million pixels to one: all of them, for some 16384 taps), and the
  // listed taps alone are then much cheaper.
  if (uint64_t(n) * uint64_t(out.Len) > 4 * uint64_t(L.Items.size()) + 64 * uint64_t(n)) return false;
  std::vector<int32_t> sums(size_t(out.Len));
  if (!IEAllocWorkBuffer(out.Store, uint64_t(n) * uint64_t(out.Len) + 8)) return false;
  int16_t* w = const_cast<int16_t*>(out.Weights());
  for (size_t i = 0; i < n; ++i) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int32_t k = L.First[i]; k < L.First[i + 1]; ++k) sums[size_t(L.Items[k].Pixel - out.Start[i])] += L.Items[k].Weight;
    for (int j = 0; j < out.Len; ++j) {
      if (sums[j] < -32768 || sums[j] > 32767) return false;
      w[i * size_t(out.Len) + j] = int16_t(sums[j]);
    }
  }
  return true;
}

// A sum of the horizontal pass on the intermediate's scale, rounded. Ringing kernels may go below 0
// or above 255: clamp before the shift, never wrap.
inline uint16_t WorkValue(int32_t s) {
  const int32_t v = s <= 0 ? 0 : (s + (1 << (kIEWeightBits - kWorkShift - 1))) >> (kIEWeightBits - kWorkShift);
  return uint16_t(v > kWorkMax ? kWorkMax : v);
}

template <int C>
void HorizontalRow(const TIEResampleJob& p, const uint8_t* src, uint16_t* out) {
  const TIEContributorLists& L = *p.Horiz;
  for (int i = 0; i < p.DstWidth; ++i) {
    int32_t s[C] = {};
    for (int32_t k = L.First[i], e = L.First[i + 1]; k < e; ++k) {
      const uint8_t* px = src + size_t(L.Items[k].Pixel) * C;
      int32_t w = L.Items[k].Weight;
      for (int c = 0; c < C; ++c) s[c] += w * px[c];
    }
    for (int c = 0; c < C; ++c) out[size_t(i) * C + c] = WorkValue(s[c]);
  }
}

#ifdef IE_RESAMPLE_SSE2
// The three channels of `n` RGB pixels into three runs of 16-bit samples (red at r, green at g, blue
// at b). Four rounds of interleaving the low half of one register with the high half of another sort
// 48 bytes into sixteen reds, greens and blues.
void SplitRgb(const uint8_t* src, int n, uint16_t* r, uint16_t* g, uint16_t* b) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 32));
    for (int round = 0; round < 4; ++round) {
      const __m128i na = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(m, m));
      const __m128i nm = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
      c = _mm_unpacklo_epi8(m, _mm_unpackhi_epi64(c, c));
      a = na;
      m = nm;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_unpacklo_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x + 8), _mm_unpackhi_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm_unpacklo_epi8(m, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x + 8), _mm_unpackhi_epi8(m, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm_unpacklo_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x + 8), _mm_unpackhi_epi8(c, zero));
  }
  for (; x < n; ++x) {
    r[x] = src[3 * x];
    g[x] = src[3 * x + 1];
    b[x] = src[3 * x + 2];
  }
}

// `n` grey bytes into 16-bit samples.
void WidenGray(const uint8_t* src, int n, uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_unpackhi_epi8(v, zero));
  }
  for (; x < n; ++x) out[x] = src[x];
}

// One pixel's three sums (and a fourth lane to drop) into the 16-bit row, lane by lane as WorkValue.
inline void StoreSums(__m128i s, uint16_t* o, bool last) {
  const __m128i zero = _mm_setzero_si128();
  s = _mm_and_si128(s, _mm_cmpgt_epi32(s, zero));
  s = _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(1 << (kIEWeightBits - kWorkShift - 1))), kIEWeightBits - kWorkShift);
  s = _mm_min_epi16(_mm_packs_epi32(s, s), _mm_set1_epi16(kWorkMax));
  if (!last) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), s);  // the fourth value is overwritten next
  } else {
    o[0] = uint16_t(_mm_extract_epi16(s, 0));
    o[1] = uint16_t(_mm_extract_epi16(s, 1));
    o[2] = uint16_t(_mm_extract_epi16(s, 2));
  }
}

// Asks for the source rows the next call reads while this one computes, a few cache lines per
// destination pixel, so that splitting them does not wait on memory.
struct RowPrefetch {
  const uint8_t* Rows[2] = {};
  int Count = 0;
  size_t Bytes = 0, Pos = 0, PerStep = 64;
  int Row = 0;
  void Step() {
    for (size_t n = 0; n < PerStep && Row < Count; n += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(Rows[Row] + Pos), _MM_HINT_T0);
      Pos += 64;
      if (Pos >= Bytes) {
        Pos = 0;
        ++Row;
      }
    }
  }
};

inline __m128i MulAdd(__m128i acc, const uint16_t* p, __m128i w) {
  return _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), w));
}

// The four partial sums of each channel, added across into (r, g, b, 0).
inline __m128i AddAcross(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg = _mm_add_epi32(_mm_unpacklo_epi32(r, g), _mm_unpackhi_epi32(r, g));
  const __m128i bz = _mm_add_epi32(_mm_unpacklo_epi32(b, zero), _mm_unpackhi_epi32(b, zero));
  return _mm_add_epi32(_mm_unpacklo_epi64(rg, bz), _mm_unpackhi_epi64(rg, bz));
}

// HorizontalRow<3> over the channel runs of R (1 or 2) source rows at once, which share each span's
// weights: eight taps of a channel per pmaddwd. Run c of row r starts at planes + (r * 3 + c) * pitch
// and is zero-padded to reach every span's end.
// The (r, g, b, 0) sums of one span over the three channel runs from p (green at p + pitch, blue at
// p + 2 pitch).
inline __m128i SpanSumsRgb(const int16_t* w, int len, const uint16_t* p, size_t pitch) {
  __m128i r = _mm_setzero_si128(), g = r, b = r;
  for (int k = 0; k < len; k += 8, p += 8) {
    const __m128i wk = _mm_load_si128(reinterpret_cast<const __m128i*>(w + k));
    r = MulAdd(r, p, wk);
    g = MulAdd(g, p + pitch, wk);
    b = MulAdd(b, p + 2 * pitch, wk);
  }
  return AddAcross(r, g, b);
}

template <int R>
void HorizontalRowsRgbSse2(const TSpanLists& S, int dstWidth, const uint16_t* planes, size_t pitch,
                           uint16_t* const* out, RowPrefetch& ahead) {
  const int16_t* w = S.Weights();
  const int len = S.Len;
  for (int i = 0; i < dstWidth; ++i, w += len) {
    ahead.Step();
    const uint16_t* p = planes + S.Start[i];
    const bool last = i + 1 == dstWidth;
#if defined(__x86_64__)
    if (R == 2) {
      // both rows' six sums in registers, each weight loaded once
      __m128i r0 = _mm_setzero_si128(), g0 = r0, b0 = r0, r1 = r0, g1 = r0, b1 = r0;
      for (int k = 0; k < len; k += 8, p += 8) {
        const __m128i wk = _mm_load_si128(reinterpret_cast<const __m128i*>(w + k));
        r0 = MulAdd(r0, p, wk);
        g0 = MulAdd(g0, p + pitch, wk);
        b0 = MulAdd(b0, p + 2 * pitch, wk);
        r1 = MulAdd(r1, p + 3 * pitch, wk);
        g1 = MulAdd(g1, p + 4 * pitch, wk);
        b1 = MulAdd(b1, p + 5 * pitch, wk);
      }
      StoreSums(AddAcross(r0, g0, b0), out[0] + size_t(i) * 3, last);
      StoreSums(AddAcross(r1, g1, b1), out[1] + size_t(i) * 3, last);
      continue;
    }
#endif
    // With 8 XMM registers six sums, the weights and a load do not fit: the sums went to the stack
    // in every step of the loop. Row by row the three sums stay in registers; the weights come twice
    // from the first-level cache.
    for (int r = 0; r < R; ++r) StoreSums(SpanSumsRgb(w, len, p + 3 * r * pitch, pitch), out[r] + size_t(i) * 3, last);
  }
}

// HorizontalRow<1> over the runs of R (1 or 2) source rows at once (row r's at planes + r * pitch).
template <int R>
void HorizontalRowsGraySse2(const TSpanLists& S, int dstWidth, const uint16_t* planes, size_t pitch,
                            uint16_t* const* out, RowPrefetch& ahead) {
  const int16_t* w = S.Weights();
  const int len = S.Len;
  for (int i = 0; i < dstWidth; ++i, w += len) {
    ahead.Step();
    const uint16_t* p = planes + S.Start[i];
    __m128i a0 = _mm_setzero_si128(), a1 = a0;
    for (int k = 0; k < len; k += 8, p += 8) {
      const __m128i wk = _mm_load_si128(reinterpret_cast<const __m128i*>(w + k));
      a0 = MulAdd(a0, p, wk);
      if (R == 2) a1 = MulAdd(a1, p + pitch, wk);
    }
    for (int r = 0; r < R; ++r) {
      __m128i s = r == 0 ? a0 : a1;
      s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
      s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
      out[r][i] = WorkValue(_mm_cvtsi128_si32(s));
    }
  }
}
#endif

// A worker's scratch rows for the horizontal pass.
struct HorizontalScratch {
  std::vector<uint8_t> Expanded;  // a 1-bit row as bytes
  std::vector<uint16_t> Planes;   // the channel runs of the SSE2 rows
};

// The bytes of the columns the lists read of source row r (a 1-bit row expanded to 0 and 255).
const uint8_t* SourceRow(const TIEResampleJob& p, int r, HorizontalScratch& scratch) {
  const uint8_t* row = p.Source->GetRowAddress(r);
  if (p.Kind != RowSource::Bits) return row + size_t(p.SrcFirst) * size_t(p.Channels);
  scratch.Expanded.resize(size_t(p.SrcWidth));
  for (int x = 0; x < p.SrcWidth; ++x) scratch.Expanded[x] = IEGetRowBit(row, p.SrcFirst + x) ? 255 : 0;
  return scratch.Expanded.data();
}

// Source rows r .. r + count - 1 through the horizontal pass into out[0 ..] (DstWidth x Channels
// values each); `count` is 1, or 2 when the SSE2 rows run.
void HorizontalRows(const TIEResampleJob& p, int r, int count, uint16_t* const* out, HorizontalScratch& scratch) {
#ifdef IE_RESAMPLE_SSE2
  if (p.HorizSpans) {
    // each run reaches Len samples past its last pixel's start, which stay 0
    const size_t pitch = size_t(p.SrcWidth) + size_t(p.HorizSpans->Len);
    size_t size;
    if (!IESizeProduct(size, pitch, uint64_t(p.Channels), 2)) throw std::bad_alloc();
    if (scratch.Planes.size() != size && !IEAllocWorkBuffer(scratch.Planes, size)) throw std::bad_alloc();
    uint16_t* planes = scratch.Planes.data();
    for (int k = 0; k < count; ++k) {
      // each row is split at once: a row view of a temporary file lasts until the next is taken
      const uint8_t* row = SourceRow(p, r + k, scratch);
      uint16_t* runs = planes + k * p.Channels * pitch;
      if (p.Channels == 3)
        SplitRgb(row, p.SrcWidth, runs, runs + pitch, runs + 2 * pitch);
      else
        WidenGray(row, p.SrcWidth, runs);
    }
    const TSpanLists& S = *p.HorizSpans;
    RowPrefetch ahead;
    // the next rows' whole 64-byte lines (only a hint: rows whose lines' bytes do not fit are not fetched)
    size_t rowBytes, aheadBytes;
    if (p.Kind != RowSource::Bits && p.Source->GetLocation() != ieTempFile &&
        IESizeProduct(rowBytes, uint64_t(p.SrcWidth), uint64_t(p.Channels)) &&
        IESizeProduct(aheadBytes, (uint64_t(rowBytes) + 63) / 64 * 64, uint64_t(count))) {
      ahead.Count = IEMax(IEMin(count, p.SrcHeight - (r + count)), 0);
      for (int k = 0; k < ahead.Count; ++k) ahead.Rows[k] = p.Source->GetRowAddress(r + count + k) + size_t(p.SrcFirst) * size_t(p.Channels);
      ahead.Bytes = rowBytes;
      const uint64_t lines = (uint64_t(rowBytes) + 63) / 64 * uint64_t(ahead.Count);
      ahead.PerStep = size_t(64 * ((lines + uint64_t(p.DstWidth) - 1) / uint64_t(p.DstWidth)));  // <= aheadBytes
    }
    if (p.Channels == 3 && count == 2)
      HorizontalRowsRgbSse2<2>(S, p.DstWidth, planes, pitch, out, ahead);
    else if (p.Channels == 3)
      HorizontalRowsRgbSse2<1>(S, p.DstWidth, planes, pitch, out, ahead);
    else if (count == 2)
      HorizontalRowsGraySse2<2>(S, p.DstWidth, planes, pitch, out, ahead);
    else
      HorizontalRowsGraySse2<1>(S, p.DstWidth, planes, pitch, out, ahead);
    return;
  }
#endif
  const uint8_t* row = SourceRow(p, r, scratch);
  if (p.Channels == 3)
    HorizontalRow<3>(p, row, out[0]);
  else
    HorizontalRow<1>(p, row, out[0]);
}

// acc[x] += w x row[x] over the m values of one filtered source row.
void AccumulateRow(const uint16_t* row, int32_t w, int32_t* acc, size_t m) {
  for (size_t x = 0; x < m; ++x) acc[x] += w * row[x];
}

// The weighted sums of a destination row into its bytes.
template <int C>
void FinishRow(const int32_t* acc, uint8_t* out, int dstWidth, RowSink sink) {
  const size_t m = size_t(dstWidth) * C;
  const int shift = kIEWeightBits + kWorkShift;
  for (size_t x = 0; x < m; ++x) {
    int32_t v = acc[x] <= 0 ? 0 : (acc[x] + (1 << (shift - 1))) >> shift;
    uint8_t b = uint8_t(v > 255 ? 255 : v);
    if (sink == RowSink::GrayToRgb24) {
      out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = b;
    } else {
      out[x] = b;
    }
  }
}

// `rows[k]` is the filtered source row of items[k].
template <int C>
void VerticalRow(const uint16_t* const* rows, const TIEContributor* items, int n, int32_t* acc, uint8_t* out,
                 int dstWidth, RowSink sink) {
  const size_t m = size_t(dstWidth) * C;
  std::memset(acc, 0, m * sizeof(int32_t));
  for (int k = 0; k < n; ++k) AccumulateRow(rows[k], items[k].Weight, acc, m);
  FinishRow<C>(acc, out, dstWidth, sink);
}

#ifdef IE_RESAMPLE_SSE2
// VerticalRow into bytes (Rgb24 or Gray8 sinks), sixteen values at a time over pairs of taps; rows[2k]
// and rows[2k + 1] are the filtered source rows of pairs[k].
void VerticalRowSse2(const uint16_t* const* rows, const TIETapPair* pairs, int n, uint8_t* out, size_t m) {
  const __m128i zero = _mm_setzero_si128();
  const int shift = kIEWeightBits + kWorkShift;
  const __m128i half = _mm_set1_epi32(1 << (shift - 1));
  auto finish = [&](__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(_mm_add_epi32(_mm_and_si128(lo, _mm_cmpgt_epi32(lo, zero)), half), shift);
    hi = _mm_srai_epi32(_mm_add_epi32(_mm_and_si128(hi, _mm_cmpgt_epi32(hi, zero)), half), shift);
    return _mm_packs_epi32(lo, hi);
  };
  size_t x = 0;
  for (; x + 16 <= m; x += 16) {
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int k = 0; k < n; ++k) {
      const uint16_t* a = rows[2 * k] + x;
      const uint16_t* b = rows[2 * k + 1] + x;
      const __m128i w = _mm_set1_epi32(pairs[k].Weights);
      // each half loaded as it is used: four sums, the weights and three values are the 8 XMM
      // registers of the 32-bit build (all four loads at once sent two sums to the stack)
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8));
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(finish(s0, s1), finish(s2, s3)));
  }
  for (; x < m; ++x) {
    int32_t acc = 0;
    for (int k = 0; k < n; ++k) {
      const int32_t w = pairs[k].Weights;
      acc += int16_t(w & 0xFFFF) * rows[2 * k][x] + int16_t(uint32_t(w) >> 16) * rows[2 * k + 1][x];
    }
    const int32_t v = acc <= 0 ? 0 : (acc + (1 << (shift - 1))) >> shift;
    out[x] = uint8_t(v > 255 ? 255 : v);
  }
}
#endif

// Source rows Low .. High that two neighbouring bands read, filtered once for both.
struct TSeam {
  int Low = 0, High = -1;
  std::vector<uint16_t> Rows;       // row Low first
  std::atomic<int> State{0};        // 0 not begun, 1 being filtered, 2 ready, 3 failed
  // Returns once the rows are ready: filters them when no band has begun to, else waits for the band
  // that has (it is running: it takes no lock and waits for nothing while filtering).
  void Fill(const TIEResampleJob& job, size_t stride, HorizontalScratch& scratch) {
    int expected = 0;
    if (State.compare_exchange_strong(expected, 1)) {
      try {
        for (int r = Low; r <= High;) {
          const int count = job.HorizSpans && r < High ? 2 : 1;
          uint16_t* const out[2] = {Rows.data() + size_t(r - Low) * stride, Rows.data() + size_t(r + 1 - Low) * stride};
          HorizontalRows(job, r, count, out, scratch);
          r += count;
        }
      } catch (...) {
        State = 3;
        throw;
      }
      State = 2;
      return;
    }
    for (;;) {
      const int now = State.load();
      if (now == 2) return;
      if (now == 3) throw std::bad_alloc();  // the band that filtered failed; its failure is raised too
      SwitchToThread();
    }
  }
};

// Reports p when it differs from the last value reported.
struct ProgressReporter {
  void* Sender;
  const TIEProgressEvent& Event;
  int Last = -1;
  void Report(int p) {
    if (Event && p != Last) {
      Last = p;
      Event(Sender, p);
    }
  }
};

// A part of a larger destination: dest's pixels are those from (X, Y) on of a FullWidth x FullHeight
// result.
struct TKernelWindow {
  int FullWidth, FullHeight, X, Y;
};

// One part of the result: columns X .. X + Width - 1 and rows Y .. Y + Height - 1 of a FullWidth x
// FullHeight result, written into dest from (DestX, DestY) on.
struct TKernelPart {
  int FullWidth, FullHeight, X, Y, Width, Height, DestX, DestY;
};

// A part's lists, which are the whole result's lists of its columns and rows (the same sums, so the
// same bytes), and the job of its horizontal pass, which reads only the source columns the lists
// reach: the horizontal lists are renumbered from the first of them.
void BuildPartJob(TIEBitmap* source, RowSource kind, const TIEResampleKernel& K, const TKernelPart& part,
                  TIEContributorLists& horiz, TIEContributorLists& vert, TIEResampleJob& job) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  IEBuildContributors(horiz, sW, part.FullWidth, K.Kernel, K.Radius, part.X, part.Width);
  IEBuildContributors(vert, sH, part.FullHeight, K.Kernel, K.Radius, part.Y, part.Height);
  int srcFirst = sW, srcLast = 0;
  for (const TIEContributor& c : horiz.Items) {
    srcFirst = IEMin(srcFirst, int(c.Pixel));
    srcLast = IEMax(srcLast, int(c.Pixel));
  }
  if (srcFirst > srcLast) srcFirst = srcLast = 0;
  for (TIEContributor& c : horiz.Items) c.Pixel -= srcFirst;
  job.Source = source;
  job.Kind = kind;
  job.Channels = kind == RowSource::Rgb24 ? 3 : 1;
  job.SrcFirst = srcFirst;
  job.SrcWidth = srcLast - srcFirst + 1;
  job.SrcHeight = sH;
  job.DstWidth = part.Width;
  job.Horiz = &horiz;
}

// The source rows each of the dH destination rows reads: lowest[k] .. highest[k].
void RowReach(const TIEContributorLists& vert, int dH, int sH, std::vector<int>& lowest, std::vector<int>& highest) {
  lowest.assign(size_t(dH), sH);
  highest.assign(size_t(dH), -1);
  for (int k = 0; k < dH; ++k)
    for (int32_t t = vert.First[k]; t < vert.First[k + 1]; ++t) {
      lowest[k] = IEMin(lowest[k], vert.Items[t].Pixel);
      highest[k] = IEMax(highest[k], vert.Items[t].Pixel);
    }
}

// The seams between n bands of rowsPerBand destination rows (the last takes the rest): seams[b] is
// the source rows from the lowest that band b reads to the highest that band b - 1 reads (none for
// b = 0), its rows had. False when they are not shared: seams that would meet each other (bands of a
// few rows under a wide kernel), more rows than a ring may hold, or rows that could not be had.
bool PlanSeams(std::vector<TSeam>& seams, int n, int rowsPerBand, int dH, int sH, const std::vector<int>& lowest,
               const std::vector<int>& highest, size_t stride) {
  for (int b = 1; b < n; ++b) {
    TSeam& sm = seams[size_t(b)];
    sm.Low = sH;
    sm.High = -1;
    for (int k = b * rowsPerBand; k < (b == n - 1 ? dH : (b + 1) * rowsPerBand); ++k) sm.Low = IEMin(sm.Low, lowest[k]);
    for (int k = (b - 1) * rowsPerBand; k < b * rowsPerBand; ++k) sm.High = IEMax(sm.High, highest[k]);
  }
  bool share = n > 1;
  for (int b = 1; b + 1 < n; ++b) share = share && seams[size_t(b)].High < seams[size_t(b + 1)].Low;
  uint64_t seamRows = 0;
  for (int b = 1; b < n; ++b) seamRows += uint64_t(IEMax(0, seams[size_t(b)].High - seams[size_t(b)].Low + 1));
  share = share && seamRows * stride * sizeof(uint16_t) <= kMaxRingBytes;
  for (int b = 1; b < n && share; ++b) {
    TSeam& sm = seams[size_t(b)];
    if (sm.High >= sm.Low && !IEAllocWorkBuffer(sm.Rows, sm.High - sm.Low + 1, stride)) share = false;
  }
  return share;
}

// The two passes over one part: its lists, the source rows each destination row reads, the seams
// between its bands, and the band that runs both passes over some of its destination rows.
class TKernelPartRun {
 public:
  TKernelPartRun(TIEBitmap* source, RowSource kind, TIEBitmap* dest, RowSink sink, const TIEResampleKernel& K,
                 const TKernelPart& part, int workers, ProgressReporter& rep, const std::function<int(int)>& progressAt)
      : Dest(dest), Sink(sink), Part(part), SH(source->GetImageHeight()), Rep(rep), ProgressAt(progressAt) {
    BuildPartJob(source, kind, K, part, Horiz, Vert, Job);
    if (!IESizeProduct(Stride, uint64_t(part.Width), uint64_t(Job.Channels))) throw std::bad_alloc();
    DestOffset = size_t(part.DestX) * (sink == RowSink::Gray8 ? 1 : 3);
#ifdef IE_RESAMPLE_SSE2
    if (IEResampleUseSimd) {
      if (SpanLists(Horiz, HorizSpans)) Job.HorizSpans = &HorizSpans;
      VertSimd = sink != RowSink::GrayToRgb24 && PairLists(Vert, VertPairs);
    }
#endif
    RowReach(Vert, part.Height, SH, Lowest, Highest);
    // Row views of a temporary file are not safe for concurrent use: a source or destination there is
    // read and written by this thread alone. One worker is this thread too: starting a thread to wait
    // for it costs more than a small image's whole work.
    InThisThread = IEMin(workers, part.Height) <= 1 || source->GetLocation() == ieTempFile ||
                   dest->GetLocation() == ieTempFile;
    // Neighbouring bands read some source rows in common: the seam between band b - 1 and band b is
    // the rows from the lowest that band b reads to the highest that band b - 1 reads. Whichever band
    // comes to a seam first filters its rows, once, into the seam's own rows; the other reads them there
    // (waiting, when it comes while they are being filtered, for a thread that is running).
    Bands = InThisThread ? 1 : IEMin(workers, part.Height);
    RowsPerBand = part.Height / Bands;
    Seams = std::vector<TSeam>(static_cast<size_t>(Bands));  // Seams[b]: above band b (none for b = 0)
    ShareSeams = PlanSeams(Seams, Bands, RowsPerBand, part.Height, SH, Lowest, Highest, Stride);
  }

  void Run() {
    const int dH = Part.Height;
    if (InThisThread) {
      Band(0, dH, 0);
      return;
    }
    // Bands of dH div N rows (the last takes the rest) on the library's workers and this thread, which
    // reports progress from the finished rows as it runs a band and while it waits. A worker's failure
    // is raised here, in the caller's thread.
    IERunOnWorkers(
        Bands,
        [&](int k) {
          const int first = k * RowsPerBand;
          Band(first, k == Bands - 1 ? dH - first : RowsPerBand, k);
        },
        [&] { Rep.Report(ProgressAt(RowsDone.load(std::memory_order_relaxed))); }, kProgressPollMs);
    Rep.Report(ProgressAt(dH));
  }

 private:
  // The per-band state: its scratch rows and sums, and the seams it shares with its neighbours.
  struct BandState {
    TSeam* Above = nullptr;
    TSeam* Below = nullptr;
    int Ring = 1;
    HorizontalScratch Scratch;
    std::vector<const uint16_t*> Taps;
    std::vector<int32_t> Acc;
    std::vector<uint16_t> Rows;
    TSeam* SeamOf(int r) const {
      if (Above && r >= Above->Low && r <= Above->High) return Above;
      if (Below && r >= Below->Low && r <= Below->High) return Below;
      return nullptr;
    }
  };

  uint8_t* DestRow(int k) const { return Dest->GetRowAddress(Part.DestY + k) + DestOffset; }
  TSeam* SharedSeam(int b) {
    return ShareSeams && b > 0 && b < Bands && Seams[size_t(b)].High >= Seams[size_t(b)].Low ? &Seams[size_t(b)] : nullptr;
  }
  // Where source row r is filtered to: its seam's rows, or the band's ring.
  uint16_t* Slot(BandState& s, int r) const {
    if (TSeam* sm = s.SeamOf(r)) return sm->Rows.data() + size_t(r - sm->Low) * Stride;
    return s.Rows.data() + size_t(r % s.Ring) * Stride;
  }

  // Destination row k finished: progress from this thread alone.
  void RowDone(int k) {
    if (InThisThread) {
      Rep.Report(ProgressAt(k + 1));
      return;
    }
    RowsDone.fetch_add(1, std::memory_order_relaxed);
    if (GetCurrentThreadId() == Caller) Rep.Report(ProgressAt(RowsDone.load(std::memory_order_relaxed)));
  }

  // Destination rows first .. first + count - 1: the source rows they need go through the horizontal
  // pass once each, into a ring just large enough to hold every row the band's next destination row
  // reads.
  void Band(int first, int count, int b) {
    BandState s;
    s.Above = SharedSeam(b);
    s.Below = SharedSeam(b + 1);
    int next = SH;
    for (int k = first; k < first + count; ++k) next = IEMin(next, Lowest[k]);
    const int start = next;
    for (int k = first; k < first + count; ++k) {
      next = IEMax(next, Highest[k] + 1);
      s.Ring = IEMax(s.Ring, next - Lowest[k]);
    }
    if (!IEAllocWorkBuffer(s.Acc, Stride)) throw std::bad_alloc();
    // A ring that would outgrow its budget (a strong vertical shrink of a wide image: one destination
    // row can read every source row) gives way to summing each destination row's source rows as they
    // are filtered, one at a time: the same sums, at the cost of filtering a row once per list it is in.
    if (uint64_t(s.Ring) * Stride * sizeof(uint16_t) > kMaxRingBytes || !IEAllocWorkBuffer(s.Rows, s.Ring, Stride)) {
      SumRowByRow(first, count, s);
      return;
    }
    next = start;
    for (int k = first; k < first + count; ++k) {
      FilterRowsUpTo(Highest[k], next, s);
      VerticalPass(k, s);
      RowDone(k);
    }
  }

  // Each destination row's source rows filtered one at a time and summed as they come.
  void SumRowByRow(int first, int count, BandState& s) {
    if (!IEAllocWorkBuffer(s.Rows, Stride)) throw std::bad_alloc();
    uint16_t* const one[2] = {s.Rows.data(), s.Rows.data()};
    for (int k = first; k < first + count; ++k) {
      std::fill(s.Acc.begin(), s.Acc.end(), 0);
      for (int32_t t = Vert.First[k]; t < Vert.First[k + 1]; ++t) {
        HorizontalRows(Job, Vert.Items[t].Pixel, 1, one, s.Scratch);
        AccumulateRow(s.Rows.data(), Vert.Items[t].Weight, s.Acc.data(), Stride);
      }
      uint8_t* out = DestRow(k);
      if (Job.Channels == 3)
        FinishRow<3>(s.Acc.data(), out, Part.Width, Sink);
      else
        FinishRow<1>(s.Acc.data(), out, Part.Width, Sink);
      if (InThisThread)
        Rep.Report(ProgressAt(k + 1));
      else
        RowsDone.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The horizontal pass of the source rows from `next` to `highest` into the ring, or into the seam
  // they belong to (filtered there once, by whichever band comes first).
  void FilterRowsUpTo(int highest, int& next, BandState& s) {
    while (next <= highest) {
      if (TSeam* sm = s.SeamOf(next)) {
        sm->Fill(Job, Stride, s.Scratch);
        next = sm->High + 1;
        continue;
      }
      const int count = Job.HorizSpans && next < highest && !s.SeamOf(next + 1) ? 2 : 1;
      uint16_t* const out[2] = {Slot(s, next), Slot(s, next + 1)};
      HorizontalRows(Job, next, count, out, s.Scratch);
      next += count;
    }
  }

  // The vertical pass of destination row k over its filtered source rows.
  void VerticalPass(int k, BandState& s) {
    uint8_t* out = DestRow(k);
#ifdef IE_RESAMPLE_SSE2
    if (VertSimd) {
      const TIETapPair* pairs = VertPairs.Items.data() + VertPairs.First[k];
      const int n = VertPairs.First[k + 1] - VertPairs.First[k];
      s.Taps.clear();
      for (int t = 0; t < n; ++t) {
        s.Taps.push_back(Slot(s, pairs[t].A));
        s.Taps.push_back(Slot(s, pairs[t].B));
      }
      VerticalRowSse2(s.Taps.data(), pairs, n, out, Stride);
      return;
    }
#endif
    const TIEContributor* items = Vert.Items.data() + Vert.First[k];
    const int n = Vert.First[k + 1] - Vert.First[k];
    s.Taps.clear();
    for (int t = 0; t < n; ++t) s.Taps.push_back(Slot(s, items[t].Pixel));
    if (Job.Channels == 3)
      VerticalRow<3>(s.Taps.data(), items, n, s.Acc.data(), out, Part.Width, Sink);
    else
      VerticalRow<1>(s.Taps.data(), items, n, s.Acc.data(), out, Part.Width, Sink);
  }

  TIEBitmap* const Dest;
  const RowSink Sink;
  const TKernelPart Part;
  const int SH;
  ProgressReporter& Rep;
  const std::function<int(int)>& ProgressAt;
  TIEContributorLists Horiz, Vert;
  TIEResampleJob Job;
  size_t Stride = 0, DestOffset = 0;
  TSpanLists HorizSpans;
  TPairedLists VertPairs;
  bool VertSimd = false;
  std::vector<int> Lowest, Highest;
  bool InThisThread = true;
  int Bands = 1, RowsPerBand = 0;
  std::vector<TSeam> Seams;
  bool ShareSeams = false;
  std::atomic<int> RowsDone{0};
  const DWORD Caller = GetCurrentThreadId();  // progress is reported from this thread only
};

// The two passes over one part; `workers` > 1 runs them in bands of destination rows on that many
// threads, 0 or 1 in the calling thread. progressAt(k) is the progress once k of the part's rows are done.
void RunKernelPart(TIEBitmap* source, RowSource kind, TIEBitmap* dest, RowSink sink, const TIEResampleKernel& K,
                   const TKernelPart& part, int workers, ProgressReporter& rep, const std::function<int(int)>& progressAt) {
  TKernelPartRun(source, kind, dest, sink, K, part, workers, rep, progressAt).Run();
}

// About what the weight tables of one destination pixel of an axis hold: its list (and the spare room
// of the vector it grows in) and the list's SSE2 forms, some 24 bytes a tap.
uint64_t TableBytesPerList(int srcSize, int dstSize, double radius) {
  const double scale = srcSize == 1 || dstSize == 1 ? double(dstSize) / srcSize : double(dstSize - 1) / (srcSize - 1);
  const double width = scale >= 1 ? radius : radius / scale;
  // a list holds a tap only where the rounded total moves: at most some 2 x kIEWeightOne of them
  const double taps = std::min(2 * width + 3, double(2 * kIEWeightOne));
  return uint64_t(taps) * 24 + 16;
}

// The two passes. The weight tables (and each worker's rows of filtered values) grow with the
// destination's lines: a result whose tables would pass IEResampleTableBytes is made by parts, bands
// of columns times runs of rows, each from its own lists; they are the whole result's lists of those
// columns and rows, so the bytes are the same. With a window, dest receives that part of the larger
// result alone.
void RunKernel(TIEBitmap* source, RowSource kind, TIEBitmap* dest, RowSink sink, TResampleFilter filter, void* Sender,
               const TIEProgressEvent& progress, int workers, const TKernelWindow* window = nullptr) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  const TIEResampleKernel& K = IEResampleKernels[filter >= rfTriangle && filter <= rfLinear ? filter : rfTriangle];
  const TKernelWindow whole{dW, dH, 0, 0};
  const TKernelWindow& w = window ? *window : whole;
  const uint64_t channels = kind == RowSource::Rgb24 ? 3 : 1;
  // a column also costs its sums and filtered values in every worker's rows
  const uint64_t columnBytes = TableBytesPerList(sW, w.FullWidth, K.Radius) + channels * 6;
  const uint64_t rowBytes = TableBytesPerList(sH, w.FullHeight, K.Radius) + 8;
  const TIEResultParts parts(dW, dH, columnBytes, rowBytes);

  ProgressReporter rep{Sender, progress};
  // both passes' rows are counted as destination rows are finished, once per band of columns
  const double factor = 100.0 / (sH + dH + 0.5), rows = double(dH) * parts.Bands;
  // a band of columns writes its piece of each row: a row view of a temporary file is read first, so
  // that writing it back keeps the pieces the other bands wrote
  TIEScopedRowAccess sourceAccess(source, iraRead), destAccess(dest, parts.Bands > 1 ? iraRead | iraWrite : iraWrite);
  parts.ForEach(dW, dH, [&](int x, int width, int y, int height) {
    const double before = double(x / parts.BandWidth) * dH + y;
    const TKernelPart part{w.FullWidth, w.FullHeight, w.X + x, w.Y + y, width, height, x, y};
    RunKernelPart(source, kind, dest, sink, K, part, workers, rep,
                  [&](int done) { return int(double(sH + dH) * (before + done) / rows * factor); });
  });
}

}  // namespace

double IESinc(double x) {
  if (x == 0) return 1;
  x *= kPi;
  return std::sin(x) / x;
}

double IEKernelTriangle(double x) {
  double a = std::fabs(x);
  return a < 1 ? 1 - a : 0;
}

double IEKernelHermite(double x) {
  double a = std::fabs(x);
  return a < 1 ? (2 * a - 3) * a * a + 1 : 0;
}

double IEKernelBell(double x) {
  double a = std::fabs(x);
  if (a < 0.5) return 0.75 - a * a;
  if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
  return 0;
}

double IEKernelBSpline(double x) {
  double a = std::fabs(x);
  if (a < 1) return 0.5 * a * a * a - a * a + 2.0 / 3.0;
  if (a < 2) return (2 - a) * (2 - a) * (2 - a) / 6;
  return 0;
}

double IEKernelLanczos3(double x) {
  return std::fabs(x) < 3 ? IESinc(x) * IESinc(x / 3) : 0;
}

double IEKernelMitchell(double x) {
  double a = std::fabs(x);
  if (a < 1) return (7 * a * a * a - 12 * a * a + 16.0 / 3.0) / 6;
  if (a < 2) return (-7.0 / 3.0 * a * a * a + 12 * a * a - 20 * a + 32.0 / 3.0) / 6;
  return 0;
}

double IEKernelBox(double x) {
  return x > -0.5 && x <= 0.5 ? 1 : 0;
}

double IEKernelLinear(double x) {
  if (x >= -1 && x < 0) return x + 1;
  if (x >= 0 && x < 1) return 1 - x;
  return 0;
}

const TIEResampleKernel IEResampleKernels[9] = {
    {nullptr, 0},        {IEKernelTriangle, 1.0}, {IEKernelHermite, 1.0}, {IEKernelBell, 1.5}, {IEKernelBSpline, 2.0},
    {IEKernelLanczos3, 3.0}, {IEKernelMitchell, 2.0}, {IEKernelBox, 1.0},   {IEKernelLinear, 1.0},
};

void IEBuildContributors(TIEContributorLists& lists, int srcSize, int dstSize, double (*kernel)(double), double radius) {
  IEBuildContributors(lists, srcSize, dstSize, kernel, radius, 0, dstSize);
}

namespace {

// The kernel's value at every tap lo .. hi of a list centred on c, in order. A shrink so strong that
// the kernel's argument moves less than kFinestKernelStep from one tap to the next (a line of
// millions of pixels to a few) samples the kernel exactly every `block` taps and linearly in between:
// on that scale the kernel is a straight line to far below a weight unit, and evaluating it at each of
// tens of millions of taps cost more than all the rest of the resampling.
constexpr double kFinestKernelStep = 1.0 / 65536;

// std::lround of a v within int32_t's range: nearest, halves away from 0. The fraction v - trunc(v)
// is exact in a double, so the comparisons decide as lround does, without its library call (a slow
// one in the 32-bit runtime).
inline int32_t RoundHalfAway(double v) {
  const int32_t t = int32_t(v);
  const double f = v - t;
  return f >= 0.5 ? t + 1 : f <= -0.5 ? t - 1 : t;
}

template <class Visit>
void ForEachTap(int lo, int hi, double c, double kscale, double (*kernel)(double), Visit&& visit) {
  const double block = std::floor(kFinestKernelStep / kscale);
  if (block < 2) {
    for (int j = lo; j <= hi; ++j) visit(j, kernel((c - j) * kscale));
    return;
  }
  const int64_t n = int64_t(block);
  for (int64_t b = lo; b <= hi; b += n) {
    const double k0 = kernel((c - double(b)) * kscale), k1 = kernel((c - double(b + n)) * kscale);
    const double step = (k1 - k0) / block;
    const int64_t e = std::min(b + n, int64_t(hi) + 1);
    for (int64_t j = b; j < e; ++j) visit(int(j), k0 + step * double(j - b));
  }
}

}  // namespace

void IEBuildContributors(TIEContributorLists& lists, int srcSize, int dstSize, double (*kernel)(double), double radius,
                         int first, int count) {
  lists.First.assign(size_t(count) + 1, 0);
  lists.Items.clear();
  if (srcSize < 1 || dstSize < 1 || count < 1) return;
  const double scale = srcSize == 1 || dstSize == 1 ? double(dstSize) / srcSize : double(dstSize - 1) / (srcSize - 1);
  const double width = scale >= 1 ? radius : radius / scale;
  const double kscale = scale >= 1 ? 1.0 : scale;
  for (int n = 0; n < count; ++n) {
    const int i = first + n;
    lists.First[n] = int32_t(lists.Items.size());
    const double c = i / scale;
    const int lo = IEFloor(c - width), hi = IECeil(c + width);
    // The taps are walked twice, for the total and then for the weights, rather than kept: a strong
    // shrink's list reaches over the whole source line.
    double total = 0;
    ForEachTap(lo, hi, c, kscale, kernel, [&](int, double k) { total += k; });
    if (total == 0) {
      // no weight at all (cannot happen with the library's kernels): take the nearest pixel
      lists.Items.push_back({ReflectIndex(IERound(c), srcSize), kIEWeightOne});
      continue;
    }
    // Cumulative rounding: every prefix of the list stays within half a unit of its exact share, and
    // the list sums to exactly kIEWeightOne.
    double cum = 0;
    int32_t prev = 0;
    ForEachTap(lo, hi, c, kscale, kernel, [&](int j, double k) {
      cum += k / total * kIEWeightOne;
      // within half a unit of the last weight the rounding cannot move (rounding is the costly part)
      int32_t now = cum > prev - 0.5 && cum < prev + 0.5 ? prev : RoundHalfAway(cum);
      if (j == hi) now = kIEWeightOne;
      if (now != prev) lists.Items.push_back({ReflectIndex(j, srcSize), now - prev});
      prev = now;
    });
  }
  lists.First[count] = int32_t(lists.Items.size());
}

void IEKernelResample24(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender,
                        const TIEProgressEvent& progress, int workers) {
  if (source->GetPixelFormat() != ie24RGB || dest->GetPixelFormat() != ie24RGB) throw std::bad_alloc();
  if (workers <= 0) workers = IEProcessorCount();
  RunKernel(source, RowSource::Rgb24, dest, RowSink::Rgb24, filter, Sender, progress, IEMax(workers, 1));
}

void IEKernelResample8(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter) {
  if (source->GetPixelFormat() == ie1g) {
    if (dest->GetPixelFormat() != ie24RGB) throw std::bad_alloc();
    RunKernel(source, RowSource::Bits, dest, RowSink::GrayToRgb24, filter, nullptr, TIEProgressEvent(), 0);
  } else {
    if (source->GetBitCount() != 8 || dest->GetBitCount() != 8) throw std::bad_alloc();
    RunKernel(source, RowSource::Gray8, dest, RowSink::Gray8, filter, nullptr, TIEProgressEvent(), 0);
  }
}

void IEResampleRGB24(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender, const TIEProgressEvent& progress) {
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  // an empty source or destination, or one not allocated to the format a resampler writes, would
  // leave dest unwritten: raised, so that the caller never takes it for a result
  if (sW < 1 || sH < 1 || dW < 1 || dH < 1) throw std::bad_alloc();
  const TIEPixelFormat f = source->GetPixelFormat();
  auto allocate = [&](TIEPixelFormat format) {
    if (dest->GetPixelFormat() != format && !dest->Allocate(dW, dH, format)) throw std::bad_alloc();
  };
  if (filter == rfBilinear || filter == rfBicubic) {
    if (f == ie24RGB || f == ie8g) {
      allocate(f);
      IEResampleBilinearBicubic8(source, dest, filter == rfBicubic ? 1 : 0, Sender, progress);
      return;
    }
    if (f == ieRGB48 || f == ie16g) {
      allocate(f);
      IEResampleBilinearBicubic16(source, dest, filter == rfBicubic ? 1 : 0, Sender, progress);
      return;
    }
    filter = rfTriangle;
  }
  if (f == ie8g) {
    allocate(ie8g);
    IEResampleGray8(source, dest, filter);
    return;
  }
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* src = source;
  if (f != ie24RGB) {
    converted.reset(new TIEBitmap(sW, sH, ie24RGB));
    // a copy that could not be had stays 0 x 0 (or unconverted)
    if (!converted->ConvertFrom(source)) throw std::bad_alloc();
    src = converted.get();
  }
  allocate(ie24RGB);
  switch (filter) {
    case rfFastLinear:
      IEResampleFastLinear(src, dest, Sender, progress);
      break;
    case rfProjectBW:
    case rfProjectWB:
      IEResampleProject24(src, dest, filter == rfProjectWB, Sender, progress);
      break;
    default:
      IEKernelResample24(src, dest, filter, Sender, progress, 0);
      break;
  }
}

namespace {

// IEResample's work; throws what cannot be had.
void ResampleInto(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender,
                  const TIEProgressEvent& progress) {
  const int dW = dest->GetImageWidth(), dH = dest->GetImageHeight();
  if (source->GetImageWidth() == dW && source->GetImageHeight() == dH) {
    // made aside: an Assign refused over a destination of this very size would look done
    TIEBitmap copy;
    copy.SetMemoryThreshold(dest->GetMemoryThreshold());
    copy.Assign(source);
    if (copy.IsEmpty() || copy.GetImageWidth() != dW || copy.GetImageHeight() != dH ||
        copy.AlphaPresent() != source->AlphaPresent() || !dest->TakeImageFrom(copy) ||
        dest->GetImageWidth() != dW || dest->GetImageHeight() != dH || dest->AlphaPresent() != source->AlphaPresent())
      throw std::bad_alloc();
    return;
  }
  if (filter == rfNone) {
    if (!IEStretchNearest(source, dest, Sender, progress)) throw std::bad_alloc();
  } else if (source->GetPixelFormat() == ie1g) {
    const TIEPixelFormat f = filter == rfProjectBW || filter == rfProjectWB ? ie1g : ie24RGB;
    if (dest->GetPixelFormat() != f && !dest->Allocate(dW, dH, f)) throw std::bad_alloc();
    IEResampleBW(source, dest, filter);
  } else {
    IEResampleRGB24(source, dest, filter, Sender, progress);
  }
  if (source->AlphaPresent() && dest->GetImageWidth() > 0 && dest->GetImageHeight() > 0) {
    TIEBitmap* sa = source->GetAlphaChannel();
    TIEBitmap* da = dest->GetAlphaChannel();
    // an alpha channel that could not be made would leave the result without its transparency
    if (!sa || !da || da->IsEmpty() || da->GetImageWidth() != dest->GetImageWidth() ||
        da->GetImageHeight() != dest->GetImageHeight())
      throw std::bad_alloc();
    if (filter == rfNone) {
      if (!IEStretchNearest(sa, da, nullptr, TIEProgressEvent())) throw std::bad_alloc();
    } else {
      IEResampleGray8(sa, da, filter);
    }
    da->IsAll255 = sa->IsAll255;
  }
}

}  // namespace

bool IEResample(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender, const TIEProgressEvent& progress) {
  try {
    ResampleInto(source, dest, filter, Sender, progress);
  } catch (const std::exception&) {
    return false;  // a row buffer or the destination could not be had: dest is no result
  }
  return dest->GetImageWidth() > 0 && dest->GetImageHeight() > 0;
}

bool IEResampleWindow(TIEBitmap* source, TIEBitmap* dest, int fullWidth, int fullHeight, int x, int y, TResampleFilter filter) {
  if (!source || !dest || filter < rfTriangle || filter > rfLinear) return false;
  const int sW = source->GetImageWidth(), sH = source->GetImageHeight();
  const int w = dest->GetImageWidth(), h = dest->GetImageHeight();
  const TIEPixelFormat f = source->GetPixelFormat();
  // the whole resampler's other roads (a copy at the same size, 1-bit sources) are not windowed
  if (sW < 1 || sH < 1 || w < 1 || h < 1 || f == ie1g || f == ieNoFormat || (sW == fullWidth && sH == fullHeight) ||
      x < 0 || y < 0 || int64_t(x) + w > fullWidth || int64_t(y) + h > fullHeight)
    return false;
  const TKernelWindow window{fullWidth, fullHeight, x, y};
  try {
    if (f == ie8g) {
      if (!dest->Allocate(w, h, ie8g)) return false;
      RunKernel(source, RowSource::Gray8, dest, RowSink::Gray8, filter, nullptr, TIEProgressEvent(), 0, &window);
    } else {
      // as the whole resampler does: other formats go through a 24-bit copy
      std::unique_ptr<TIEBitmap> converted;
      TIEBitmap* src = source;
      if (f != ie24RGB) {
        converted.reset(new TIEBitmap(sW, sH, ie24RGB));
        converted->ConvertFrom(source);
        if (converted->GetImageWidth() != sW || converted->GetPixelFormat() != ie24RGB) return false;
        src = converted.get();
      }
      if (dest->GetPixelFormat() != ie24RGB && !dest->Allocate(w, h, ie24RGB)) return false;
      RunKernel(src, RowSource::Rgb24, dest, RowSink::Rgb24, filter, nullptr, TIEProgressEvent(), IEProcessorCount(), &window);
    }
    if (source->AlphaPresent()) {
      TIEBitmap* sa = source->GetAlphaChannel();
      TIEBitmap* da = dest->GetAlphaChannel();
      if (!sa || !da || da->GetImageWidth() != w || da->GetImageHeight() != h || sa->GetBitCount() != 8 || da->GetBitCount() != 8)
        return false;
      RunKernel(sa, RowSource::Gray8, da, RowSink::Gray8, filter, nullptr, TIEProgressEvent(), 0, &window);
      da->IsAll255 = sa->IsAll255;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}
