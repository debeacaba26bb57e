// WBMP reading and writing.
#include "iewbmp.h"

#include <memory>
#include <vector>

#include "iecodeccommon.h"
#include "ieresample.h"
#include "ieutils.h"

namespace {

// Four 7-bit groups give at most 28 bits; the reader stops after the fourth byte even when that
// byte still carries the continuation bit.
constexpr int kMaxMultiByteLength = 4;
// The writer's largest side: a side of 128 and more already takes two header bytes, and devices
// that read these files take no more.
constexpr int kMaxWrittenSide = 255;

// Writes v as big-endian 7-bit groups, setting the 0x80 continuation bit on every byte but the
// last; 200 gives 0x81 0x48.
void WriteMultiByte(TIEStream& s, std::atomic<bool>& abort, uint32_t v) {
  uint8_t b[5];
  int n = 0;
  do {
    b[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v);
  uint8_t out[5];
  // b was filled with the least significant group first, so it is emitted in reverse.
  for (int i = 0; i < n; ++i) out[i] = uint8_t(b[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
  IEStreamWriteCheck(s, abort, out, n);
}

}  // namespace

// Returns -1 only when a byte cannot be read; the header check below rejects that through its w
// and h tests.
int32_t IEWBMPReadMultiByte(TIEStream& Stream) {
  int32_t v = 0;
  for (int i = 0; i < kMaxMultiByteLength; ++i) {
    uint8_t c;
    if (Stream.Read(&c, 1) != 1) return -1;
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return v;
}

void IEWBMPRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress,
                bool ParamsOnly) {
  // The header holds the type, the fixed header, the width and the height; only type 0 with a zero
  // fixed header is accepted.
  const int32_t type = IEWBMPReadMultiByte(Stream);
  const int32_t fixed = IEWBMPReadMultiByte(Stream);
  const int32_t w = IEWBMPReadMultiByte(Stream);
  const int32_t h = IEWBMPReadMultiByte(Stream);
  if (type != 0 || fixed != 0 || w <= 0 || h <= 0) {
    Progress.Abort();
    return;
  }
  Params.BitsPerSample = 1;
  Params.SamplesPerPixel = 1;
  Params.Width = Params.StoredWidth = w;
  Params.Height = Params.StoredHeight = h;
  Params.SetDpiX(IEDefaultDPIX);
  Params.SetDpiY(IEDefaultDPIY);
  Params.FreeColorMap();
  // ParamsOnly stops here, before the pixel data is checked or the bitmap allocated.
  if (ParamsOnly) return;
  // Rows hold one bit per pixel, padded to whole bytes: width 10 takes 2 bytes.
  const int64_t rowBytes = (int64_t(w) + 7) / 8;
  const int64_t left = Stream.GetSize() - Stream.GetPosition();
  // The pixel byte count is checked against what the stream still holds before allocating, so a
  // header with an oversized width or height fails here.
  if (!IEImageSizeAllowed(w, h) || rowBytes * h > left) {
    Progress.Abort();
    return;
  }
  if (!Bitmap.Allocate(w, h, ie1g)) {
    Progress.Abort();
    return;
  }
  // With h = 50, each row adds 2 to the reported percentage.
  Progress.Per1 = 100.0 / h;
  for (int y = 0; y < h; ++y) {
    if (!IEReadExact(Stream, Progress, Bitmap.GetRowAddress(y), rowBytes)) return;
    Progress.Report(int(y * Progress.Per1));
    if (Progress.Aborted()) return;
  }
}

void IEWBMPWrite(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals&, TIECodecProgress& Progress) {
  TIEAbortFlag abort(Progress);
  if (Bitmap.GetImageWidth() <= 0 || Bitmap.GetImageHeight() <= 0) {
    abort = true;
    return;
  }
  TIEWriterSource src(Bitmap, ie1g);
  if (!src.Valid()) {
    abort = true;
    return;
  }
  TIEBitmap* work = src.get();
  std::unique_ptr<TIEBitmap> scaled;
  const int sw = work->GetImageWidth(), sh = work->GetImageHeight();
  // Both sides are scaled to fit within 255 while keeping the aspect ratio: 1000x500 becomes
  // 255x127.
  if (sw > kMaxWrittenSide || sh > kMaxWrittenSide) {
    int w = kMaxWrittenSide, h = kMaxWrittenSide;
    if (sw > sh) h = IEMax(1, int(int64_t(sh) * kMaxWrittenSide / sw));
    else w = IEMax(1, int(int64_t(sw) * kMaxWrittenSide / sh));
    scaled.reset(new TIEBitmap(w, h, ie1g));
    if (!IEResample(work, scaled.get(), rfNone, nullptr, TIEProgressEvent())) {
      abort = true;  // no scaled picture to write
      return;
    }
    work = scaled.get();
  }
  const int w = work->GetImageWidth(), h = work->GetImageHeight();
  // Type 0 and fixed header 0, each one multibyte byte.
  const uint8_t zero[2] = {0, 0};
  IEStreamWriteCheck(Stream, abort, zero, 2);
  WriteMultiByte(Stream, abort, uint32_t(w));
  WriteMultiByte(Stream, abort, uint32_t(h));
  const int32_t rowBytes = (w + 7) / 8;
  const double factor = 100.0 / h;
  // Stops at the first failed write, which sets abort.
  for (int y = 0; y < h && !abort; ++y) {
    IEStreamWriteCheck(Stream, abort, work->GetRowAddress(y), rowBytes);
    Progress.Report(int(y * factor));
  }
}
