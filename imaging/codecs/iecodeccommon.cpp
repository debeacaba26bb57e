#include "iecodeccommon.h"

#include <cstdlib>
#include <cstring>

#include "iecolorreduction.h"
#include "iestreams.h"

bool IEReadExact(TIEStream& stream, TIECodecProgress& progress, void* buffer, int64_t count) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int32_t chunk = int32_t(count > (1 << 30) ? (1 << 30) : count);
    const int32_t got = stream.Read(p, chunk);
    if (got != chunk) {
      progress.Abort();
      return false;
    }
    p += chunk;
    count -= chunk;
  }
  return true;
}

TIEWriterSource::TIEWriterSource(TIEBitmap& source, TIEPixelFormat format, int paletteColours) {
  const int w = source.GetImageWidth(), h = source.GetImageHeight();
  bitmap_ = &source;
  if (source.GetPixelFormat() != format) MakeCopy(source, format, paletteColours);
  // the caller's own bitmap is taken as it is; a copy must have come out whole
  valid_ = w > 0 && h > 0 && bitmap_->GetPixelFormat() == format &&
           (bitmap_ == &source || IEPictureWhole(*bitmap_, w, h));
}

void TIEWriterSource::MakeCopy(TIEBitmap& source, TIEPixelFormat format, int paletteColours) {
  if (format == ie1g) copy_ = IEConvertTwoColorTo1Bit(&source, Colours[0], Colours[1]);
  if (!copy_) {
    Colours[0] = TIERGB{0, 0, 0};
    Colours[1] = TIERGB{255, 255, 255};
    copy_.reset(new TIEBitmap());
    copy_->Assign(&source);
    copy_->PaletteColorTarget = paletteColours;
    copy_->SetPixelFormat(format);
    // A picture of one colour other than black or white: its black-and-white bits stay for the
    // writers without a palette, and both palette entries take the colour, so that a writer with
    // one keeps the picture as it was.
    TIERGB only;
    if (format == ie1g && OneColour(source, only) && !IESameRGB(only, Colours[0]) && !IESameRGB(only, Colours[1]))
      Colours[0] = Colours[1] = only;
  }
  bitmap_ = copy_.get();
}

bool TIEWriterSource::OneColour(TIEBitmap& source, TIERGB& colour) {
  const int w = source.GetImageWidth(), h = source.GetImageHeight();
  if (w <= 0 || h <= 0) return false;
  colour = source.GetPixelRGB(0, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (!IESameRGB(source.GetPixelRGB(x, y), colour)) return false;
  return true;
}

bool IEIPTCDatasets(const TIEIPTCInfoList& iptc, std::vector<uint8_t>& out, size_t align) {
  out.clear();
  void* buffer = nullptr;
  int32_t length = 0;
  if (!iptc.SaveToBuffer(buffer, length, false)) return false;
  std::unique_ptr<void, decltype(&std::free)> hold(buffer, &std::free);
  if (!buffer || length <= 0) return true;
  out.assign((size_t(length) + align - 1) / align * align, 0);
  std::memcpy(out.data(), buffer, size_t(length));
  return true;
}
