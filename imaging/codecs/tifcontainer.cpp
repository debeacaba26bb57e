// Tests of TIFF-structured streams and the metadata rewrite.
#include "tifcontainer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ieexifglue.h"
#include "ietiffhandler.h"
#include "tifdirectory.h"

namespace {

// The first directory of a TIFF structure whose header is at the stream's position, read through the
// codec's own directory reader; offsets count from the stream's start.
class TFirstDirectory {
 public:
  // False for a header that is not "II" or "MM", or a directory whose entry table is not all there.
  bool Read(TIEStream& s) {
    uint8_t h[8];
    if (s.Read(h, 8) != 8) return false;
    if (h[0] == 'I' && h[1] == 'I') file_.bigEndian = false;
    else if (h[0] == 'M' && h[1] == 'M') file_.bigEndian = true;
    else return false;
    file_.Open(s, 0);
    const uint32_t offset = file_.bigEndian ? uint32_t(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7]
                                            : uint32_t(h[7]) << 24 | h[6] << 16 | h[5] << 8 | h[4];
    uint64_t next = 0;
    return IETIFFReadDirectory(file_, offset, ifd_, next);
  }
  bool BigEndian() const { return file_.bigEndian; }
  const TIETIFFEntry* Find(uint16_t tag) const { return ifd_.Find(tag); }
  // The tag is listed, also when its values lie outside the file.
  bool Has(uint16_t tag) const {
    return Find(tag) || std::find(ifd_.dropped.begin(), ifd_.dropped.end(), tag) != ifd_.dropped.end();
  }
  // A single SHORT or LONG value; -1 when absent or of another form.
  int64_t Value(uint16_t tag) const {
    const TIETIFFEntry* e = Find(tag);
    if (!e || e->count != 1 || (e->type != 3 && e->type != 4)) return -1;
    return ifd_.Value(tag);
  }

 private:
  TIETIFFFile file_;
  TIETIFFDirectory ifd_;
};

// Restores a stream position on every way out.
struct TPositionGuard {
  TIEStream& s;
  int64_t pos;
  explicit TPositionGuard(TIEStream& stream) : s(stream), pos(stream.GetPosition()) {}
  ~TPositionGuard() { s.SetPosition(pos); }
};

// The 23 tags the metadata rewrite takes from the EXIF block, in the order they are copied.
const uint16_t kUpdatedTags[] = {271, 272, 306, 274, 282, 283, 296, 305, 315, 318, 531, 319,
                                 529, 532, 33432, 18246, 40091, 40092, 40093, 40094, 40095, 34665, 34853};

}  // namespace

bool IETIFFTest(TIEStream& Stream) {
  TPositionGuard guard(Stream);
  TIEBufferedReadStream s(Stream, 1024, false);
  if (s.GetSize() <= 8) return false;
  const int64_t start = s.GetPosition();
  uint8_t at8 = 0;
  s.SetPosition(8);
  if (s.Read(&at8, 1) != 1) return false;
  s.SetPosition(start);
  TFirstDirectory d;
  if (!d.Read(s) || (d.BigEndian() && at8 == 0xBA)) return false;
  return d.Has(256) && d.Has(257);
}

bool IETIFFCameraRAWTest(TIEStream& Stream) {
  TPositionGuard guard(Stream);
  TFirstDirectory d;
  if (!d.Read(Stream)) return false;
  const TIETIFFEntry* dng = d.Find(50706);
  if (dng && dng->type == 1 && dng->count == 4) return true;
  const int64_t photometric = d.Value(262);
  if ((photometric == 32803 || photometric == 34892) && d.Find(262)->type == 3) return true;
  // a size of another form reads as -1: no small preview, then
  const int64_t w = d.Value(256), h = d.Value(257);
  return d.Has(330) && d.Has(37398) && w > 0 && h > 0 && w < 200 && h < 200;
}

bool IEHDPhotoTest(TIEStream& Stream) {
  TPositionGuard guard(Stream);
  TIEBufferedReadStream s(Stream, 1024, false);
  if (s.GetSize() <= 8) return false;
  TFirstDirectory d;
  if (!d.Read(s) || d.BigEndian()) return false;
  for (uint16_t tag : {0xBC80, 0xBC81, 0xBC01, 0xBCC0, 0xBCC1})
    if (!d.Has(tag)) return false;
  return true;
}

bool IETIFFUpdateTags(TIEStream* InStream, TIEStream* OutStream, const std::wstring& InFileName,
                      const TIOParamsVals& Params, int PageIndex, const std::wstring& OutFileName) {
  uint8_t* block = nullptr;
  size_t length = 0;
  IESaveExifToBuffer(&Params, block, length, false);
  std::unique_ptr<uint8_t[]> hold(block);
  TIEMemStream exifStream(block, int64_t(length));
  TIETIFFHandler source;
  // tags copy only between structures of one byte order: a block in any other order would lose them
  if (!source.ReadStream(exifStream) || source.BigEndian() || source.Incomplete()) return false;

  TIETIFFHandler target;
  const int64_t inPosition = InStream ? InStream->GetPosition() : 0;
  const bool read = InStream ? target.ReadStream(*InStream) : target.LoadFromFile(InFileName);
  // the EXIF block is little-endian: tags copy only into a structure of the same byte order
  if (!read || target.BigEndian() || !target.Page(PageIndex)) return false;
  for (uint16_t tag : kUpdatedTags) {
    const int index = source.FindTag(0, tag);
    if (index >= 0) target.CopyTag(0, index, source, PageIndex);
  }
  target.SortPage(PageIndex);
  if (OutStream) {
    if (OutStream == InStream) OutStream->SetPosition(inPosition);
    return target.WriteStream(*OutStream, -1);
  }
  try {
    target.WriteFile(OutFileName, -1);
  } catch (const EWriteError&) {
    return false;  // the file did not take every byte; the old one stays
  }
  return true;
}
