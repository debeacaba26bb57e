#include "iecodeccommon.h"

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
  if (source.GetPixelFormat() == format) {
    bitmap_ = &source;
    return;
  }
  if (format == ie1g) copy_ = IEConvertTwoColorTo1Bit(&source, Colours[0], Colours[1]);
  if (!copy_) {
    Colours[0] = TIERGB{0, 0, 0};
    Colours[1] = TIERGB{255, 255, 255};
    copy_.reset(new TIEBitmap());
    copy_->Assign(&source);
    copy_->PaletteColorTarget = paletteColours;
    copy_->SetPixelFormat(format);
  }
  bitmap_ = copy_.get();
}
