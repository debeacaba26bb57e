// The writers' converted copies: a picture a writer must convert (grey, 16-bit grey, palette) whose
// copy or conversion finds no memory is not written from what the failed copy left.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../io/iotest_util.h"
#include "hostenv.h"
#include "imageryio.h"
#include "misc_util.h"
#include "scopedvalue.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;

namespace {

// The file's creation time (PostScript and PDF) blanked, so that two saves compare byte for byte.
std::vector<uint8_t> WithoutDate(std::vector<uint8_t> f) {
  static const char kKey[] = "CreationDate";
  const size_t n = sizeof kKey - 1;
  for (size_t i = 0; i + n <= f.size(); ++i)
    if (std::memcmp(&f[i], kKey, n) == 0)
      for (size_t k = i + n; k < f.size() && k < i + n + 28 && f[k] != '\n'; ++k) f[k] = '?';
  return f;
}

std::vector<uint8_t> Save(TIEBitmap& b, TIEFileFormatCode type, bool& aborted) {
  TImageryIO io(&b);
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, type);
  aborted = io.Aborting;
  return WithoutDate(StreamBytes(s));
}

// Every writer of the table, given a 64 x 48 picture of each format, with memory for a copy of the
// picture but not for its 24-bit conversion (8000 bytes), and with none for a copy (2000 bytes):
// the save fails, or writes what it writes with memory to spare (which PIL reads as 64 x 48, where
// it reads the format).
TEST(WriterSource, ACopyWithoutMemoryIsNotWritten) {
  std::vector<std::string> readable;
  const TIEFileFormatCode kTypes[] = {iffPS,  iffPDF, iffPXM,  iffGIF, iffTIFF, iffTGA, iffPCX,
                                      iffBMP, iffJPEG, iffPSD, iffJ2K, iffPNG, iffWBMP, iffICO};
  const TIEPixelFormat kFormats[] = {ie8g, ie16g, ie8p};
  const uint64_t kLimits[] = {8000, 2000};
  for (TIEPixelFormat format : kFormats) {
    TIEBitmap picture;
    MakePicture(picture, 64, 48, format == ie8p ? 40 : 0);
    picture.SetPixelFormat(format);
    ASSERT_EQ(format, picture.GetPixelFormat());
    for (TIEFileFormatCode type : kTypes) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << ", file type " << int(type));
      bool aborted = false;
      const std::vector<uint8_t> whole = Save(picture, type, aborted);
      ASSERT_FALSE(aborted);
      ASSERT_FALSE(whole.empty());
      // (an icon holds the sizes its parameters ask for; PIL reads no WBMP)
      if (type != iffPS && type != iffPDF && type != iffJ2K && type != iffPSD && type != iffICO && type != iffWBMP) {
        const std::string name = "ws" + std::to_string(readable.size());
        ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(name), whole.data(), whole.size()));
        readable.push_back(tq::UnixPath(tq::WorkFile(name)));
      }
      for (uint64_t limit : kLimits) {
        std::vector<uint8_t> refused;
        {
          tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
          tq::ScopedValue<uint64_t> memory(IEAutoAllocLimit, limit);
          refused = Save(picture, type, aborted);
        }
        if (!aborted) EXPECT_TRUE(refused == whole) << "limit " << limit << ": a save reported whole differs";
      }
    }
  }
  if (!HostToolsHere()) return;
  std::string files;
  for (const std::string& f : readable) files += " " + tq::ShellQuote(f);
  std::string out;
  EXPECT_EQ(0, tq::RunHost("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                           "for f in sys.argv[1:]:\n im = Image.open(f); im.load()\n"
                           " assert im.size == (64, 48), (f, im.size)' " + files,
                           &out))
      << out;
}

}  // namespace
