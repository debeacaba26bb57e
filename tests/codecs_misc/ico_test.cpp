// Icons and cursors against icotool, PIL and ImageMagick, and the icon writer.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../io/iotest_util.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "hostenv.h"
#include "bmpfilt.h"
#include "ieico.h"
#include "ieresample.h"
#include "ieutils.h"
#include "imageryio.h"
#include "misc_util.h"
#include "scopedvalue.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;

namespace {

struct HostImage {
  std::string file;
  int index, width, height;
};

// The host-made icons and cursors, made once in the folder "ico".
const std::vector<HostImage>& HostIcons() {
  static std::vector<HostImage> images;
  static bool made = false;
  if (!made) {
    made = true;
    std::string out;
    EXPECT_EQ(tq::RunHost("rm -rf ico && mkdir ico && cd ico && "
                          "/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/codecs_misc/tools/ico_fixtures.py\"",
                          &out),
              0)
        << out;
    std::istringstream in(out);
    HostImage h;
    while (in >> h.file >> h.index >> h.width >> h.height) images.push_back(h);
  }
  return images;
}

TIEFileFormatCode TypeOf(const std::string& file) { return file.substr(file.size() - 4) == ".cur" ? iffCUR : iffICO; }

void LoadImage(TImageryIO& io, const std::string& winPath, int index) {
  io.Params.ICOImageIndex = io.Params.CURImageIndex = index;
  io.LoadAsFileType(W(winPath), TypeOf(winPath));
}

// Alpha everywhere and colour where opaque must equal the R, G, B, A bytes.
void ExpectRGBA(TIEBitmap& b, const std::vector<uint8_t>& rgba, const std::string& what) {
  ASSERT_EQ(rgba.size(), size_t(b.GetImageWidth()) * b.GetImageHeight() * 4) << what;
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) {
      const uint8_t* e = &rgba[(size_t(y) * b.GetImageWidth() + x) * 4];
      const uint8_t a = b.AlphaPresent() ? b.GetAlphaAt(x, y) : 255;
      const TIERGB c = b.GetPixelRGB(x, y);
      if (a != e[3] || (a == 255 && (c.r != e[0] || c.g != e[1] || c.b != e[2]))) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(c.r) << " " << int(c.g) << " " << int(c.b)
                      << " alpha " << int(a) << ", expected " << int(e[0]) << " " << int(e[1]) << " " << int(e[2])
                      << " alpha " << int(e[3]);
        return;
      }
    }
}

// A one-image icon (type 1) or cursor (type 2) of `bits` with the given colour and AND rows (bottom
// row first, padded) and palette quads.
std::vector<uint8_t> BuildIcon(int type, int w, int h, int bits, const std::vector<uint8_t>& palette,
                               const std::vector<uint8_t>& colour, const std::vector<uint8_t>& andRows,
                               int entryWidth = -1, int entryColours = 0) {
  std::vector<uint8_t> f(6 + 16 + 40, 0);
  f[2] = uint8_t(type);
  f[4] = 1;
  f[6] = uint8_t(entryWidth >= 0 ? entryWidth : w);
  f[7] = uint8_t(h);
  f[8] = uint8_t(entryColours);
  IEWriteU16LE(&f[10], type == 2 ? 3 : 1);
  IEWriteU16LE(&f[12], type == 2 ? 4 : uint16_t(bits));
  IEWriteU32LE(&f[14], uint32_t(40 + palette.size() + colour.size() + andRows.size()));
  IEWriteU32LE(&f[18], 22);
  uint8_t* ih = &f[22];
  IEWriteU32LE(ih, 40);
  IEWriteU32LE(ih + 4, uint32_t(w));
  IEWriteU32LE(ih + 8, uint32_t(2 * h));
  IEWriteU16LE(ih + 12, 1);
  IEWriteU16LE(ih + 14, uint16_t(bits));
  f.insert(f.end(), palette.begin(), palette.end());
  f.insert(f.end(), colour.begin(), colour.end());
  f.insert(f.end(), andRows.begin(), andRows.end());
  return f;
}

std::vector<uint8_t> SaveIcon(TIEBitmap& b, const std::vector<TIEICOSize>& sizes, const std::vector<int>& bits,
                              bool* aborted = nullptr) {
  TImageryIO io(&b);
  for (size_t i = 0; i < kIEICOMaxSizes; ++i) {
    io.Params.ICOSizes[i] = i < sizes.size() ? sizes[i] : TIEICOSize();
    io.Params.ICOBitCount[i] = i < bits.size() ? bits[i] : 0;
  }
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffICO);
  if (aborted) *aborted = io.Aborting;
  else EXPECT_FALSE(io.Aborting);
  return StreamBytes(s);
}

void MakeAlphaPicture(TIEBitmap& b, int w, int h, int colours) {
  MakePicture(b, w, h, colours);
  TIEBitmap* a = b.GetAlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a->SetByte(x, y, x < w / 4 ? 0 : y < h / 3 ? uint8_t(x * 4) : 255);
  a->IsAll255 = false;
}

}  // namespace

TEST(IconRead, HostMadeIconsAndCursorsGiveIcotoolsPixelsAndAlpha) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  const std::vector<HostImage>& images = HostIcons();
  ASSERT_EQ(images.size(), 16u);
  for (const HostImage& h : images) {
    const std::string what = h.file + " #" + std::to_string(h.index);
    TIEBitmap b;
    TImageryIO io(&b);
    LoadImage(io, tq::WorkFile("ico\\" + h.file), h.index);
    ASSERT_FALSE(io.Aborting) << what;
    EXPECT_EQ(io.Params.FileType, TypeOf(h.file)) << what;
    ExpectRGBA(b, FileBytes(tq::WorkFile("ico\\" + h.file + "_" + std::to_string(h.index + 1) + ".rgba")), what);
    if (TypeOf(h.file) == iffCUR) {
      EXPECT_TRUE(b.AlphaPresent()) << what;  // a cursor always brings its mask
      const bool big = h.file == "big.cur";
      EXPECT_EQ(io.Params.CURHotSpotX, big ? 7 : 2) << what;
      EXPECT_EQ(io.Params.CURHotSpotY, big ? 9 : 3) << what;
    }
  }
  // the directory as the reader records it: 256 (stored as 0) is left out
  TIEBitmap b;
  TImageryIO io(&b);
  LoadImage(io, tq::WorkFile("ico\\depths.ico"), 6);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(b.GetImageWidth(), 256);  // the PNG entry
  const int widths[] = {32, 32, 5, 24, 48, 40, 0}, bits[] = {1, 4, 4, 8, 24, 32, 0};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(io.Params.ICOSizes[i].Width, widths[i]) << i;
    EXPECT_EQ(io.Params.ICOBitCount[i], bits[i]) << i;
  }
  // big.cur's directory says width 0: 256
  const std::vector<uint8_t> cur = FileBytes(tq::WorkFile("ico\\big.cur"));
  ASSERT_GT(cur.size(), 8u);
  EXPECT_EQ(cur[6], 0);
}

// Reads `bytes` from a stream of their own with `read(stream, bitmap, params, progress, alpha)`, the
// parameters saying IsResourceImage as `resource` says; the alpha mask it gives is attached to `b`.
// False when the read aborted.
template <typename Read>
bool ReadResourceImage(const std::vector<uint8_t>& bytes, bool resource, TIEBitmap& b, TIOParamsVals& params,
                       Read read) {
  TIEMemoryStream s;
  s.WriteBuffer(bytes.data(), int32_t(bytes.size()));
  s.SetPosition(0);
  params.IsResourceImage = resource;
  std::atomic<bool> abort{false};
  TIECodecProgress progress;
  progress.Aborting = &abort;
  TIEBitmap* alpha = nullptr;
  read(s, b, params, progress, alpha);
  if (alpha) delete b.AttachAlphaChannel(alpha);
  return !abort;
}

// An image taken out of its file as a resource holds it (an icon or cursor image without the
// directory, a cursor's hot spot before it; a bitmap without its file header): each reads to the pixels
// and alpha icotool and PIL give for the whole file.
TEST(ResourceRead, IconCursorAndBitmapImagesWithoutTheirFileHeaders) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  for (const HostImage& h : HostIcons()) {
    const std::string what = h.file + " #" + std::to_string(h.index);
    const std::vector<uint8_t> file = FileBytes(tq::WorkFile("ico\\" + h.file));
    const uint8_t* entry = &file[6 + 16 * size_t(h.index)];
    const uint32_t size = IEReadU32LE(entry + 8), offset = IEReadU32LE(entry + 12);
    ASSERT_LE(uint64_t(offset) + size, file.size()) << what;
    const bool cursor = TypeOf(h.file) == iffCUR;
    std::vector<uint8_t> resource;
    if (cursor) resource.assign(entry + 4, entry + 8);  // the hot spot: x, y
    resource.insert(resource.end(), file.begin() + offset, file.begin() + offset + size);
    TIEBitmap b;
    TIOParamsVals params(nullptr);
    ASSERT_TRUE(ReadResourceImage(resource, true, b, params,
                                  [&](TIEStream& s, TIEBitmap& bmp, TIOParamsVals& p, TIECodecProgress& pr, TIEBitmap*& a) {
                                    if (cursor) IECURRead(s, bmp, p, false, pr, a, false);
                                    else IEICORead(s, bmp, p, false, pr, a, false);
                                  }))
        << what;
    ExpectRGBA(b, FileBytes(tq::WorkFile("ico\\" + h.file + "_" + std::to_string(h.index + 1) + ".rgba")), what);
    if (cursor) {
      EXPECT_EQ(params.CURHotSpotX, IEReadU16LE(entry + 4)) << what;
      EXPECT_EQ(params.CURHotSpotY, IEReadU16LE(entry + 6)) << what;
    }
  }

  // bitmaps PIL wrote, their 14-byte file header cut off
  TIEBitmap source;
  MakePicture(source, 37, 23);
  ASSERT_TRUE(WritePPM(source, tq::WorkFile("res.ppm")));
  Host("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('res.ppm')\n"
       "for n, m in (('r24', im), ('r8', im.convert('P', palette=Image.ADAPTIVE, colors=200)), "
       "('r4', im.convert('P', palette=Image.ADAPTIVE, colors=16)), ('r1', im.convert('1'))):\n"
       "  m.save(n + '.bmp'); open(n + '.dib', 'wb').write(open(n + '.bmp', 'rb').read()[14:])\n"
       "  open(n + '.rgba', 'wb').write(Image.open(n + '.bmp').convert('RGBA').tobytes())\"");
  for (const char* name : {"r24", "r8", "r4", "r1"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> dib = FileBytes(tq::WorkFile(std::string(name) + ".dib"));
    ASSERT_FALSE(dib.empty());
    for (const bool byParams : {false, true}) {
      TIEBitmap b;
      TIOParamsVals params(nullptr);
      ASSERT_TRUE(ReadResourceImage(dib, byParams, b, params,
                                    [&](TIEStream& s, TIEBitmap& bmp, TIOParamsVals& p, TIECodecProgress& pr, TIEBitmap*& a) {
                                      IEBMPRead(s, bmp, int32_t(dib.size()), p, pr, false, !byParams, a, false);
                                    }));
      ExpectRGBA(b, FileBytes(tq::WorkFile(std::string(name) + ".rgba")), name);
    }
  }
}

TEST(IconRead, TransparencyBackgroundAndNativeIndexes) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  HostIcons();
  TIEBitmap b;
  TImageryIO io(&b);
  LoadImage(io, tq::WorkFile("ico\\opaque4.ico"), 0);
  ASSERT_FALSE(io.Aborting);
  EXPECT_FALSE(b.AlphaPresent());  // every AND bit clear: no mask
  EXPECT_EQ(b.GetImageWidth(), 32);

  io.Params.ICOBackground = IEMakeRGB(1, 2, 3);
  LoadImage(io, tq::WorkFile("ico\\depths.ico"), 1);  // 4 bits, every fourth pixel transparent
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(b.AlphaPresent());
  EXPECT_EQ(b.GetAlphaAt(0, 0), 0);
  EXPECT_TRUE(IESameRGB(b.GetPixelRGB(0, 0), IEMakeRGB(1, 2, 3)));
  EXPECT_EQ(b.GetAlphaAt(1, 0), 255);

  io.Params.IsNativePixelFormat = true;
  LoadImage(io, tq::WorkFile("ico\\depths.ico"), 2);  // 5 x 3 at 4 bits: an odd width
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ie8p);
  const std::vector<uint8_t> e = FileBytes(tq::WorkFile("ico\\depths.ico_3.rgba"));
  for (int x = 1; x < 5; ++x) {
    const TIERGB c = b.GetPaletteEntry(b.GetByte(x, 2));
    const uint8_t* p = &e[size_t(2 * 5 + x) * 4];
    if (p[3] == 255) {
      EXPECT_TRUE(c.r == p[0] && c.g == p[1] && c.b == p[2]) << x;
    }
  }
}

TEST(IconRead, HandMadeEdgeCases) {
  // 2 x 2 at 32 bits, every alpha byte 0: the AND rows (bottom row first) decide
  const std::vector<uint8_t> px = {10, 20, 30, 0, 11, 21, 31, 0, 12, 22, 32, 0, 13, 23, 33, 0};
  const std::vector<uint8_t> andRows = {0x40, 0, 0, 0, 0x80, 0, 0, 0};  // bottom: x=1; top: x=0
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    TIEFileFormatCode type;
    int width, height;
    std::vector<int> alpha;  // top row first
  };
  std::vector<uint8_t> palette16(64, 0);
  for (int i = 0; i < 16; ++i) palette16[size_t(4 * i + 2)] = uint8_t(i * 16);
  const Case cases[] = {
      {"alpha from AND", BuildIcon(1, 2, 2, 32, {}, px, andRows), iffICO, 2, 2, {0, 255, 255, 0}},
      {"no AND rows: opaque", BuildIcon(1, 2, 2, 32, {}, px, {}), iffICO, 2, 2, {255, 255, 255, 255}},
      // 3 x 1 cursor at 8 bits whose palette has 16 entries: indexes past it read as black
      {"index past the palette", BuildIcon(2, 3, 1, 8, palette16, {1, 200, 255, 0}, {0, 0, 0, 0}, -1, 16), iffCUR, 3, 1,
       {255, 255, 255}},
  };
  for (const Case& c : cases) {
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, c.type);
    ASSERT_FALSE(io.Aborting) << c.name;
    ASSERT_EQ(b.GetImageWidth(), c.width) << c.name;
    for (int i = 0; i < c.width * c.height; ++i)
      EXPECT_EQ(b.AlphaPresent() ? b.GetAlphaAt(i % c.width, i / c.width) : 255, c.alpha[size_t(i)]) << c.name << " " << i;
  }
  {
    const std::vector<uint8_t> f = cases[2].file;
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, iffCUR);
    EXPECT_EQ(b.GetPixelRGB(0, 0).r, 16);
    EXPECT_EQ(b.GetPixelRGB(1, 0).r, 0);
  }
  // a cursor entry of width 0 is 256 wide
  std::vector<uint8_t> wide = BuildIcon(2, 256, 1, 1, {0, 0, 0, 0, 255, 255, 255, 0}, std::vector<uint8_t>(32, 0xF0),
                                        std::vector<uint8_t>(32, 0), 0, 2);
  TIEMemStream ws(wide.data(), int64_t(wide.size()));
  TIEBitmap wb;
  TImageryIO wio(&wb);
  wio.LoadStreamAsFileType(ws, iffCUR);
  ASSERT_FALSE(wio.Aborting);
  EXPECT_EQ(wb.GetImageWidth(), 256);
  EXPECT_EQ(wio.Params.CURHotSpotX, 3);
  EXPECT_EQ(wio.Params.CURHotSpotY, 4);

  // an index outside the directory reads nothing: the bitmap stays, and the load, which yielded no
  // image, has failed
  TIEMemStream again(cases[0].file.data(), int64_t(cases[0].file.size()));
  TIEBitmap untouched;
  ASSERT_TRUE(untouched.Allocate(7, 7, ie24RGB));
  TImageryIO out(&untouched);
  out.Params.ICOImageIndex = 1;
  out.LoadStreamAsFileType(again, iffICO);
  EXPECT_TRUE(out.Aborting);
  EXPECT_EQ(untouched.GetImageWidth(), 7);

  // a directory that claims more images than the file holds
  std::vector<uint8_t> many = cases[0].file;
  many[4] = 0xFF;
  many[5] = 0xFF;
  TIEMemStream ms(many.data(), int64_t(many.size()));
  TImageryIO mio(&untouched);
  mio.Params.ICOImageIndex = 60000;
  mio.LoadStreamAsFileType(ms, iffICO);
  EXPECT_TRUE(mio.Aborting);
}

// Icons and cursors whose writers bent the layout, where PIL and ImageMagick read the same pixels:
// PIL's 8-bit cursors (AND rows of a byte, unpadded, which their byte count ends), and a directory
// whose byte count runs past the file though every row is there. Ours must read what both read. (A
// byte count and AND rows that both run past the end are a cut file, which fails the load.)
TEST(IconRead, BentFilesReadAsOtherReadersAgree) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  // 4 x 3, bottom row first; a set AND bit at every third pixel
  const int w = 4, h = 3;
  std::vector<uint8_t> px32, px24(size_t(h) * 12, 0), andRows(size_t(h) * 4, 0);
  for (int k = 0; k < h; ++k)
    for (int x = 0; x < w; ++x) {
      const int y = h - 1 - k;
      const uint8_t a[] = {255, 0, 128, 60};
      px32.insert(px32.end(), {uint8_t(20 + x * 40), uint8_t(30 + y * 60), uint8_t(200 - x * 30), a[(x + y) % 4]});
      px24[size_t(k) * 12 + size_t(x) * 3] = uint8_t(20 + x * 40);
      px24[size_t(k) * 12 + size_t(x) * 3 + 1] = uint8_t(30 + y * 60);
      px24[size_t(k) * 12 + size_t(x) * 3 + 2] = uint8_t(200 - x * 30);
      if ((x + y) % 3 == 0) andRows[size_t(k) * 4] |= uint8_t(0x80 >> x);
    }
  auto lengthPlus = [](std::vector<uint8_t> f, int more) {
    IEWriteU32LE(&f[14], IEReadU32LE(&f[14]) + uint32_t(more));
    return f;
  };
  struct Made {
    const char* name;
    std::vector<uint8_t> file;
  };
  const Made made[] = {
      {"and24.ico", BuildIcon(1, w, h, 24, {}, px24, andRows)},
      {"and32.ico", BuildIcon(1, w, h, 32, {}, px32, andRows)},
      {"and32.cur", BuildIcon(2, w, h, 32, {}, px32, andRows)},
      // the byte count one past the file's end
      {"long32.ico", lengthPlus(BuildIcon(1, w, h, 32, {}, px32, andRows), 1)},
      {"long32.cur", lengthPlus(BuildIcon(2, w, h, 32, {}, px32, andRows), 1)},
  };
  std::string names;
  for (const Made& m : made) {
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(m.name), m.file.data(), m.file.size()));
    names += std::string(" ") + m.name;
  }
  // PIL writes icons only: its 4 x 1 grey and palette icons become cursors by their type word
  Host("/usr/bin/python3 -c \"from PIL import Image\n"
       "src = Image.new('RGB', (4, 1)); src.putdata([(10, 200, 90), (50, 170, 90), (90, 140, 90), (130, 110, 90)])\n"
       "for n, im in (('pilgrey', src.convert('L')), ('pilpal', src.convert('P'))):\n"
       "  im.save(n + '.ico', sizes=[(4, 1)], bitmap_format='bmp')\n"
       "  b = bytearray(open(n + '.ico', 'rb').read()); b[2] = 2; open(n + '.cur', 'wb').write(b)\"");
  names += " pilgrey.cur pilpal.cur";
  Host("for f in" + names + "; do /usr/bin/python3 -c \"from PIL import Image; import sys; "
       "sys.stdout.buffer.write(Image.open('$f').convert('RGBA').tobytes())\" > $f.pil; "
       "/usr/bin/convert $f rgba:$f.im 2>/dev/null; true; done");  // it reads PIL's cursors with a warning
  std::istringstream each(names);
  std::string name;
  while (each >> name) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> pil = FileBytes(tq::WorkFile(name + ".pil")), im = FileBytes(tq::WorkFile(name + ".im"));
    ASSERT_FALSE(pil.empty());
    ASSERT_EQ(pil, im) << "the other readers do not agree on this file";
    TIEBitmap b;
    TImageryIO io(&b);
    LoadImage(io, tq::WorkFile(name), 0);
    EXPECT_FALSE(io.Aborting);
    if (pil.size() != size_t(b.GetImageWidth()) * b.GetImageHeight() * 4) {
      ADD_FAILURE() << "read as " << b.GetImageWidth() << " x " << b.GetImageHeight();
      continue;
    }
    for (int i = 0; i < b.GetImageWidth() * b.GetImageHeight(); ++i) {
      const int x = i % b.GetImageWidth(), y = i / b.GetImageWidth();
      const uint8_t* e = &pil[size_t(i) * 4];
      const TIERGB c = b.GetPixelRGB(x, y);
      EXPECT_EQ(b.AlphaPresent() ? b.GetAlphaAt(x, y) : 255, e[3]) << x << "," << y;
      if (e[3]) EXPECT_TRUE(c.r == e[0] && c.g == e[1] && c.b == e[2]) << x << "," << y << ": " << int(c.r) << " "
                                                                        << int(c.g) << " " << int(c.b);
    }
  }
}

// A 16-bit icon has no pixel format of its own: its parameters are read, but a load that asks for
// the native format raises in the reader, which the component turns into a failed load.
TEST(IconRead, ANativeLoadOfADepthWithoutAFormatRaisesInTheReader) {
  const std::vector<uint8_t> f = BuildIcon(1, 2, 2, 16, {}, std::vector<uint8_t>(8, 0x42), std::vector<uint8_t>(8, 0));
  TIEBitmap b;
  TImageryIO params(&b);
  params.Params.IsNativePixelFormat = true;
  TIEMemStream ps(f.data(), int64_t(f.size()));
  params.ReadStreamParamsAsFileType(ps, iffICO);
  EXPECT_FALSE(params.Aborting);
  EXPECT_EQ(params.Params.Width, 2);
  EXPECT_EQ(params.Params.SamplesPerPixel, 3);

  TIOParamsVals p(nullptr);
  p.IsNativePixelFormat = true;
  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  TIEBitmap* alpha = nullptr;
  TIEMemStream direct(f.data(), int64_t(f.size()));
  try {
    IEICORead(direct, b, p, false, progress, alpha, false);
    ADD_FAILURE() << "no exception";
  } catch (const EIEError& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel format");
  }
  EXPECT_EQ(alpha, nullptr);

  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  TImageryIO io(&b);
  io.Params.IsNativePixelFormat = true;
  TIEMemStream s(f.data(), int64_t(f.size()));
  io.LoadStreamAsFileType(s, iffICO);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(b.GetImageWidth(), 5);
}

TEST(IconRead, ABitmapFileNamedIcoLoadsAsABitmap) {
  TIEBitmap src;
  MakePicture(src, 19, 7);
  {
    TImageryIO io(&src);
    TIEWideFileStream f(W(tq::WorkFile("bitmap.ico")), fmCreate);
    io.SaveStreamAsFileType(f, iffBMP);
  }
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadByExtension(W(tq::WorkFile("bitmap.ico")));
  ASSERT_FALSE(io.Aborting);
  ExpectSamePixels(src, b);
}

TEST(IconWrite, DefaultSaveIsOne64x64EightBitImage) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap b;
  MakeAlphaPicture(b, 100, 80, 0);
  TImageryIO io(&b);
  io.SaveByExtension(W(tq::WorkFile("default.ico")));
  ASSERT_FALSE(io.Aborting);
  std::string out;
  ASSERT_EQ(tq::RunHost("icotool -l default.ico 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(out, "--icon --index=1 --width=64 --height=64 --bit-depth=8 --palette-size=256\n");
  const std::vector<uint8_t> f = FileBytes(tq::WorkFile("default.ico"));
  ASSERT_GT(f.size(), 22u + 40 + 4);
  EXPECT_EQ(f[8], 255);                                  // colour count
  EXPECT_EQ(IEReadU16LE(&f[10]) | IEReadU16LE(&f[12]), 0);  // planes and bit count 0
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 62, f.begin() + 66), (std::vector<uint8_t>{0, 0, 0, 0}));  // black first
  // the information header's image size counts the padded AND rows
  EXPECT_EQ(IEReadU32LE(&f[22 + 20]), uint32_t(64 * 64 + 64 * 8));
}

TEST(IconWrite, SeveralSizesAndDepthsInOrder) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap b;
  MakeAlphaPicture(b, 96, 96, 0);
  std::vector<uint8_t> f = SaveIcon(b, {{48, 48}, {32, 32}, {16, 16}, {256, 256}}, {32, 8, 4, 24});
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("sizes.ico"), f.data(), f.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("icotool -l sizes.ico 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(out,
            "--icon --index=1 --width=48 --height=48 --bit-depth=32 --palette-size=0\n"
            "--icon --index=2 --width=32 --height=32 --bit-depth=8 --palette-size=256\n"
            "--icon --index=3 --width=16 --height=16 --bit-depth=4 --palette-size=16\n"
            "--icon --index=4 --width=256 --height=256 --bit-depth=24 --palette-size=0\n");
  EXPECT_EQ(f[6 + 3 * 16], 0);  // 256 is written as 0
  Host("rm -rf sizes.x && mkdir sizes.x && icotool -x -o sizes.x sizes.ico 2>/dev/null && cd sizes.x && for f in *.png; do "
       "/usr/bin/python3 -c \"from PIL import Image; import sys; "
       "sys.stdout.buffer.write(Image.open('$f').convert('RGBA').tobytes())\" > $f.rgba; done");
  const char* extracted[] = {"sizes_1_48x48x32.png", "sizes_2_32x32x8.png", "sizes_3_16x16x4.png", "sizes_4_256x256x24.png"};
  const int side[] = {48, 32, 16, 256};
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> rgba = FileBytes(tq::WorkFile(std::string("sizes.x\\") + extracted[i] + ".rgba"));
    TIEBitmap expected(side[i], side[i], ie24RGB);
    IEResample(&b, &expected, rfFastLinear, nullptr, TIEProgressEvent());
    ASSERT_EQ(rgba.size(), size_t(side[i] * side[i] * 4)) << i;
    if (i == 0) {  // 32 bits: our resampled image and its alpha as they are
      ExpectRGBA(expected, rgba, extracted[i]);
      continue;
    }
    // the palette and 24-bit entries: the AND rows give the transparency, and icotool decodes what we do
    TIEBitmap back;
    TImageryIO io(&back);
    io.Params.ICOImageIndex = i;
    TIEMemStream s(f.data(), int64_t(f.size()));
    io.LoadStreamAsFileType(s, iffICO);
    ASSERT_FALSE(io.Aborting) << i;
    ExpectRGBA(back, rgba, std::string("our reading of ") + extracted[i]);
    for (int y = 0; y < side[i]; y += 5)
      for (int x = 0; x < side[i]; x += 3)
        EXPECT_EQ(rgba[(size_t(y) * side[i] + x) * 4 + 3], expected.GetAlphaAt(x, y) == 255 ? 255 : 0) << i;
  }
}

// The parameters are shared by the saves that follow, so a save leaves them as the caller set them,
// whole or refused: no quantized palette or 1-bit depth of this file is stored back into them.
TEST(IconWrite, ParametersStayAsTheCallerSetThem) {
  const TIERGB old[3] = {IEMakeRGB(1, 2, 3), IEMakeRGB(4, 5, 6), IEMakeRGB(7, 8, 9)};
  auto expectOld = [&](const TIOParamsVals& p) {
    ASSERT_EQ(p.ColorMapCount, 3);
    ASSERT_EQ(p.ColorMap.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IESameRGB(p.ColorMap[size_t(i)], old[i])) << i;
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
  };
  TIEBitmap b;
  MakeAlphaPicture(b, 40, 30, 20);
  {
    TImageryIO refused(&b);
    refused.Params.SetColorMap(old, 3);
    LimitedStream limited(500);
    refused.SaveStreamAsFileType(limited, iffICO);
    EXPECT_TRUE(refused.Aborting);
    expectOld(refused.Params);
  }
  {
    // a 24-bit picture quantized into an 8-bit entry
    TImageryIO io(&b);
    io.Params.SetColorMap(old, 3);
    TIEMemoryStream s;
    io.SaveStreamAsFileType(s, iffICO);
    ASSERT_FALSE(io.Aborting);
    expectOld(io.Params);
  }
  // a bilevel picture, written at 32 bits
  TIEBitmap bw;
  MakePicture(bw, 20, 20);
  bw.SetPixelFormat(ie1g);
  TImageryIO bio(&bw);
  bio.Params.SetColorMap(old, 3);
  bio.Params.ICOBitCount[0] = 32;
  TIEMemoryStream bs;
  bio.SaveStreamAsFileType(bs, iffICO);
  ASSERT_FALSE(bio.Aborting);
  expectOld(bio.Params);
  EXPECT_EQ(bio.Params.ICOBitCount[0], 32);
}

TEST(IconWrite, RefusalsShortWritesAndAnAbortMidway) {
  TIEBitmap b;
  MakeAlphaPicture(b, 40, 40, 20);
  bool aborted = false;
  EXPECT_TRUE(SaveIcon(b, {{300, 300}}, {32}, &aborted).empty());
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(SaveIcon(b, {{32, 0}}, {32}, &aborted).empty());
  EXPECT_TRUE(aborted);

  TImageryIO io(&b);
  LimitedStream limited(500);
  io.SaveStreamAsFileType(limited, iffICO);
  EXPECT_TRUE(io.Aborting);

  // an entry whose picture cannot be made (its 32 x 32 pixels refused) is not written from nothing
  {
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 1000);
    SaveIcon(b, {{32, 32}}, {32}, &aborted);
  }
  EXPECT_TRUE(aborted);

  // the second image is refused by an abort: the directory lists the first only
  TImageryIO stop(&b);
  stop.Params.ICOSizes[1] = TIEICOSize{16, 16};
  stop.Params.ICOBitCount[1] = 32;
  int reports = 0;
  stop.OnProgress = [&](void*, int) {
    if (++reports == 2) stop.Aborting = true;
  };
  TIEMemoryStream s;
  stop.SaveStreamAsFileType(s, iffICO);
  EXPECT_TRUE(stop.Aborting);
  const std::vector<uint8_t> f = StreamBytes(s);
  ASSERT_GT(f.size(), 38u);
  EXPECT_EQ(IEReadU16LE(&f[4]), 1);
  EXPECT_EQ(f[6], 64);
  EXPECT_EQ(IEReadU32LE(&f[6 + 12]), 38u);
  TIEMemStream in(f.data(), int64_t(f.size()));
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadStreamAsFileType(in, iffICO);
  EXPECT_FALSE(reader.Aborting);
  EXPECT_EQ(back.GetImageWidth(), 64);
}

// A 32-bit icon read with each allocation refused in turn: the load fails and the old picture stays,
// or it gives the pixels and transparency it gives with nothing refused.
TEST(IconRead, ARefusedAllocationFailsTheLoadOrLeavesItWhole) {
  TIEBitmap source;
  MakeAlphaPicture(source, 21, 13, 0);
  const std::vector<uint8_t> file = SaveIcon(source, {{21, 13}}, {32});
  auto load = [&](TIEBitmap& into) {
    // an exception reaching the caller (from the load, or from making the component and its stream)
    // reports the failure as well
    try {
      TImageryIO io(&into);
      TIEMemoryStream s;
      s.Write(file.data(), int32_t(file.size()));
      s.SetPosition(0);
      io.LoadStreamAsFileType(s, iffICO);
      return !io.Aborting;
    } catch (const std::exception&) {
      return false;
    }
  };
  TIEBitmap expected;
  ASSERT_TRUE(load(expected));
  ASSERT_TRUE(expected.AlphaPresent());
  auto sameAs = [](TIEBitmap& a, TIEBitmap& b) {
    if (a.GetImageWidth() != b.GetImageWidth() || a.GetImageHeight() != b.GetImageHeight()) return false;
    if (a.AlphaPresent() != b.AlphaPresent()) return false;
    for (int y = 0; y < a.GetImageHeight(); ++y)
      for (int x = 0; x < a.GetImageWidth(); ++x)
        if (!IESameRGB(a.GetPixelRGB(x, y), b.GetPixelRGB(x, y)) ||
            (a.AlphaPresent() && a.GetAlphaAt(x, y) != b.GetAlphaAt(x, y)))
          return false;
    return true;
  };
  long points;
  {
    TIEBitmap old;
    ASSERT_TRUE(old.Allocate(3, 2, ie24RGB));
    old.Fill(0);
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    ASSERT_TRUE(load(old));
    points = count.Points();
  }
  const tq::TFaultLoop loop("load", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TIEBitmap old;
    ASSERT_TRUE(old.Allocate(3, 2, ie24RGB));
    old.Fill(0);
    bool loaded;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      loaded = load(old);
    }
    if (loaded) {
      EXPECT_TRUE(sameAs(expected, old));
    } else {
      EXPECT_EQ(3, old.GetImageWidth());
      EXPECT_EQ(2, old.GetImageHeight());
    }
  }
}

// A black-and-white icon with transparent pixels, read where the 1-bit picture finds memory and its
// transparency (a byte a pixel, eight times the picture) finds none, the fall-backs off: the load fails
// and the old picture stays, or the icon comes whole with its transparency; never opaque under a
// success.
TEST(IconRead, NoMemoryForTheTransparencyFailsTheLoad) {
  const int w = 64, h = 64;
  const std::vector<uint8_t> palette = {0, 0, 0, 0, 255, 255, 255, 0};
  std::vector<uint8_t> colour(size_t(h) * 8, 0x5A), andRows(size_t(h) * 8, 0);
  for (int k = 0; k < h; ++k) andRows[size_t(k) * 8] = andRows[size_t(k) * 8 + 1] = 0xFF;  // x < 16
  const std::vector<uint8_t> file = BuildIcon(1, w, h, 1, palette, colour, andRows);
  auto load = [&](TIEBitmap& into) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    TImageryIO io(&into);
    io.LoadStreamAsFileType(s, iffICO);
    return !io.Aborting;
  };
  TIEBitmap whole;
  ASSERT_TRUE(load(whole));
  ASSERT_EQ(ie1g, whole.GetPixelFormat());
  ASSERT_TRUE(whole.AlphaPresent());
  ASSERT_EQ(0, whole.GetAlphaAt(3, 5));
  ASSERT_EQ(255, whole.GetAlphaAt(40, 5));
  TIEBitmap old;
  ASSERT_TRUE(old.Allocate(3, 2, ie24RGB));
  bool loaded;
  {
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), disk(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> memory(IEAutoAllocLimit, 2000);
    loaded = load(old);
  }
  if (!loaded) {
    EXPECT_EQ(3, old.GetImageWidth());
    EXPECT_EQ(2, old.GetImageHeight());
    return;
  }
  ASSERT_EQ(w, old.GetImageWidth());
  ASSERT_TRUE(old.AlphaPresent()) << "an icon with transparent pixels loaded opaque";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(whole.GetAlphaAt(x, y), old.GetAlphaAt(x, y)) << x << "," << y;
}

TEST(IconAndCursor, MutatedFilesNeverCrash) {
  TIEBitmap b;
  MakeAlphaPicture(b, 21, 13, 0);
  for (int bits : {1, 4, 8, 24, 32}) {
    TIEBitmap src;
    src.Assign(&b);
    if (bits == 1) src.SetPixelFormat(ie1g);
    Mutate(SaveIcon(src, {{bits == 1 ? 17 : 21, 13}}, {bits}), 200, iffICO);
  }
  if (!HostToolsHere()) return;
  HostIcons();
  Mutate(FileBytes(tq::WorkFile("ico\\big.cur")), 100, iffCUR);  // one image: every cut is a truncation
  // the PNG entry alone, as a one-image icon
  Host("cd ico && icotool -c -o png_only.ico -r s256.png");
  Mutate(FileBytes(tq::WorkFile("ico\\png_only.ico")), 200, iffICO);
}

