// Resampling of a TIEBitmap to a new size with one of the 14 filters: the dispatcher every caller in
// the library uses (IEResample), the general resampler for sources that are not 1-bit and the
// separable two-pass kernel resampler behind it, whose passes run on one worker per core.
#pragma once
#include <cstdint>
#include <new>
#include <vector>

#include "iebitmap.h"
#include "iesizes.h"
#include "ieutils.h"

// TResampleFilter, the 14 filters, is declared with the pixel buffer (iedefs.h), whose rendering takes one.

// Kernels of the eight kernel filters (0 outside their radius).
double IESinc(double x);
double IEKernelTriangle(double x);
double IEKernelHermite(double x);
double IEKernelBell(double x);
double IEKernelBSpline(double x);
double IEKernelLanczos3(double x);
double IEKernelMitchell(double x);
double IEKernelBox(double x);
double IEKernelLinear(double x);

struct TIEResampleKernel {
  double (*Kernel)(double);
  double Radius;
};
// Indexed by filter value 1 .. 8 (row 0 unused).
extern const TIEResampleKernel IEResampleKernels[9];

// Weights of the kernel resampler are 14-bit fixed point (16384 = 1.0) and every list sums to exactly
// 16384, so that a flat image stays flat at any scale.
constexpr int kIEWeightBits = 14;
constexpr int kIEWeightOne = 1 << kIEWeightBits;

struct TIEContributor {
  int32_t Pixel;
  int32_t Weight;
};
// The contributor lists of every destination pixel of one axis, packed: list i is
// Items[First[i] .. First[i + 1] - 1].
struct TIEContributorLists {
  std::vector<int32_t> First;
  std::vector<TIEContributor> Items;
};
// Lists for scaling an axis of srcSize pixels to dstSize pixels with corner-aligned scale (the first
// and last output pixels sit on the first and last source pixels) and reflected edges.
void IEBuildContributors(TIEContributorLists& lists, int srcSize, int dstSize, double (*kernel)(double), double radius);
// Lists first .. first + count - 1 of those alone (list 0 of the result is list `first`).
void IEBuildContributors(TIEContributorLists& lists, int srcSize, int dstSize, double (*kernel)(double), double radius,
                         int first, int count);

// The kernel resampler's SSE2 rows (on by default where the build has SSE2); they give the same bytes
// as the portable rows, which run when this is false.
extern bool IEResampleUseSimd;
// The most the kernel resampler's weight tables of one part of a result may take (16 MB by default):
// a result whose tables would take more is made by bands of columns and runs of rows, with the same
// bytes. Lowered only to see the parts in small pictures.
extern uint64_t IEResampleTableBytes;

// How a dW x dH result whose tables grow with its lines is cut into parts within IEResampleTableBytes:
// bands of columns that cost columnBytes each, times runs of rows that cost rowBytes each (at least one
// column and one row per part).
struct TIEResultParts {
  int BandWidth, RunHeight, Bands;
  TIEResultParts(int dW, int dH, uint64_t columnBytes, uint64_t rowBytes);
  // part(x, width, y, height) for every part: band by band from the left, each band's runs top down.
  template <typename Part>
  void ForEach(int dW, int dH, Part&& part) const {
    for (int x = 0; x < dW; x += BandWidth)
      for (int y = 0; y < dH; y += RunHeight) part(x, IEMin(BandWidth, dW - x), y, IEMin(RunHeight, dH - y));
  }
};

// `dest` must already have the wanted size; it receives the scaled image and alpha channel. A 1-bit
// source gives ie1g for the projections and ie24RGB otherwise; a source of a format other than ie8g,
// ie24RGB (and ie16g / ieRGB48 with rfBilinear / rfBicubic) gives ie24RGB.
// False when a buffer or the destination could not be had: dest then holds no result.
bool IEResample(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender, const TIEProgressEvent& progress);
// The part of IEResample(source, a fullWidth x fullHeight destination, filter) whose top left lies at
// (x, y) of that destination, into dest (already of the part's size): the same bytes as that part of
// the whole result, alpha channel included, at the cost of the part. The kernel filters (rfTriangle ..
// rfLinear) on a source that is not 1-bit and not already fullWidth x fullHeight have it; false for
// the others (dest untouched), and when a buffer could not be had (dest then holds no result).
bool IEResampleWindow(TIEBitmap* source, TIEBitmap* dest, int fullWidth, int fullHeight, int x, int y, TResampleFilter filter);
// The general resampler for sources that are not 1-bit (no alpha channel handling). Raises
// std::bad_alloc, dest then no result, when a side is 0 or a copy, buffer or the destination could not
// be had; so do the resamplers below, also on formats they do not take.
void IEResampleRGB24(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender, const TIEProgressEvent& progress);

// The kernel resampler on one channel in the calling thread, without progress: ie8g into ie8g, or
// the bits of an ie1g source (set = 255) into the grey levels of an ie24RGB destination.
void IEKernelResample8(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter);

// The kernel resampler on an ie24RGB source into an ie24RGB destination of the wanted size. Both passes
// run in bands on `workers` threads (0: one per processor core; one worker is the calling thread); a
// source in a temporary file is read by one worker, and a destination there is written by the calling
// thread. Progress is reported from
// the calling thread, rising and below 100. The result does not depend on the worker count.
void IEKernelResample24(TIEBitmap* source, TIEBitmap* dest, TResampleFilter filter, void* Sender,
                        const TIEProgressEvent& progress, int workers = 0);
