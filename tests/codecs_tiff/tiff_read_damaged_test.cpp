// TIFF reading of hostile, cut and loosely written files: memory bounded by the data, the rows a cut
// file holds kept, files PIL and libtiff read read alike; and the rarer sample layouts.
#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "ieutils.h"
#include "../io/iotest_util.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "imageryio.h"
#include "ioparams.h"
#include "scopedvalue.h"
#include "tinytiff.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;
using namespace tifftest;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Loads `bytes` as `type`; what the load holds at its peak (counted at the allocators) must stay
// under 64 MiB.
void LoadWithinMemory(const std::vector<uint8_t>& bytes, TIEFileFormatCode type, TImageryIO& io,
                      const std::string& what) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  IEReleaseKeptBlock();  // no freed block kept from earlier work
  tq::HeldPeak held;
  TIEMemStream m(bytes.data(), int64_t(bytes.size()));
  io.LoadStreamAsFileType(m, type);
  EXPECT_LT(held.Rise(), int64_t(64 * kMiB)) << what;
}

// Loads `file` as TIFF through io; returns what the load held at its peak, counted at the allocators.
int64_t HeldLoadingTIFF(const std::vector<uint8_t>& file, TImageryIO& io) {
  IEReleaseKeptBlock();  // no freed block kept from earlier work
  tq::HeldPeak held;
  TIEMemStream m(file.data(), int64_t(file.size()));
  io.LoadStreamAsFileType(m, iffTIFF);
  return held.Rise();
}

// `d` as zlib's Deflate stream.
std::vector<uint8_t> Deflated(const std::vector<uint8_t>& d) {
  uLongf n = compressBound(uLong(d.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, d.data(), uLong(d.size()), 6) != Z_OK) return {};
  out.resize(n);
  return out;
}

const std::vector<uint8_t> kDeflate2000Zeros = {0x78, 0xda, 0x63, 0x60, 0x18, 0x05, 0xa3, 0x60, 0x14, 0x8c, 0x82, 0x51,
                                                0x30, 0x0a, 0x46, 0xc1, 0x50, 0x07, 0x00, 0x07, 0xd0, 0x00, 0x01};

// A side x side page whose only chunk holds `data`.
std::vector<uint8_t> HugePage(uint32_t spp, uint32_t compression, bool tiled, const std::vector<uint8_t>& data,
                              uint32_t side = 16384) {
  TinyTiff t;
  const uint32_t at = t.Block(data);
  std::vector<TinyTiff::Entry> tags = ImageTags(side, side, spp, 2, at, uint32_t(data.size()), compression);
  if (spp == 4) tags.push_back({338, 3, {2}});
  if (tiled) {
    for (auto& e : tags) {
      if (e.tag == 273) e.tag = 324;
      if (e.tag == 279) e.tag = 325;
    }
    tags.erase(std::remove_if(tags.begin(), tags.end(), [](const TinyTiff::Entry& e) { return e.tag == 278; }),
               tags.end());
    tags.push_back({322, 4, {side}});
    tags.push_back({323, 4, {side}});
  }
  t.First(t.Dir(tags));
  return t.Bytes();
}

class TIFFReadDamaged : public ::testing::Test {
 protected:
  void SetUp() override { IELibraryStaticInit(); }
  void TearDown() override { IELibraryStaticFini(); }
};

// Pages that claim far more pixels than their data can make are refused before anything of their
// size is allocated; a small page whose tile inflates to far less than its size is damaged too.
TEST_F(TIFFReadDamaged, HugeClaimsOfTinyFilesAreRefusedUnallocated) {
  const std::vector<uint8_t> few(10, 0x55);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"RGB Deflate tile", HugePage(3, 8, true, kDeflate2000Zeros)},
      {"RGBA Deflate tile", HugePage(4, 32946, true, kDeflate2000Zeros)},
      {"RGB Deflate strip", HugePage(3, 8, false, kDeflate2000Zeros)},
      {"RGB uncompressed strip", HugePage(3, 1, false, few)},
      {"RGBA uncompressed tile", HugePage(4, 1, true, few)},
      {"RGB PackBits strip", HugePage(3, 32773, false, {0x81, 0x00, 0x81, 0x00})},
      {"RGB LZW strip", HugePage(3, 5, false, {0x80, 0x00, 0x20, 0x20})},
      {"grey G4 strip", HugePage(1, 4, false, {0x00, 0x10, 0x01})},
      {"256 x 256 RGB Deflate tile of 2000 bytes", HugePage(3, 8, true, kDeflate2000Zeros, 256)},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.file.size(), 200u) << c.what;
    TIEBitmap b;
    TImageryIO io(&b);
    LoadWithinMemory(c.file, iffTIFF, io, c.what);
    EXPECT_TRUE(io.Aborting) << c.what;
    EXPECT_LE(int64_t(b.GetImageWidth()) * b.GetImageHeight(), int64_t(1) << 22) << c.what;
  }
}

// An EXIF thumbnail stored as strips is read as a thumbnail: a huge one costs nothing and leaves no
// thumbnail, the picture itself loads; a small one is read.
TEST_F(TIFFReadDamaged, ExifThumbnailStripsReadAsThumbnail) {
  if (!ToolsPresent()) GTEST_SKIP() << "needs wine with netpbm";
  TIEBitmap pic;
  MakePicture(pic, 8, 8);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("exif.ppm")));
  Host("pnmtojpeg exif.ppm > exif.jpg 2>/dev/null");
  const std::vector<uint8_t> jpeg = FileBytes(tq::WorkFile("exif.jpg"));
  ASSERT_GT(jpeg.size(), 4u);
  // the EXIF block: a first directory with the orientation, the second the thumbnail's strip
  auto block = [](uint32_t w, uint32_t h, const std::vector<uint8_t>& strip, uint32_t count) {
    TinyTiff t;
    const uint32_t at = t.Block(strip);
    const uint32_t second = t.Dir(ImageTags(w, h, 3, 2, at, count));
    t.First(t.Dir({{274, 3, {1}}}, second));
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), t.Bytes().begin(), t.Bytes().end());
    return app1;
  };
  const std::vector<uint8_t> small = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  struct Case {
    const char* what;
    std::vector<uint8_t> app1;
    int thumbW;  // 0: no thumbnail
  };
  const Case cases[] = {{"16384 x 16384 strip", block(16384, 16384, {1, 2, 3}, 16384u * 16384u * 3u), 0},
                        {"3 x 2 strip", block(3, 2, small, 18), 3}};
  for (const Case& c : cases) {
    std::vector<uint8_t> file(jpeg.begin(), jpeg.begin() + 2);
    const uint16_t length = uint16_t(c.app1.size() + 2);
    file.push_back(0xFF);
    file.push_back(0xE1);
    file.push_back(uint8_t(length >> 8));
    file.push_back(uint8_t(length));
    file.insert(file.end(), c.app1.begin(), c.app1.end());
    file.insert(file.end(), jpeg.begin() + 2, jpeg.end());
    TIEBitmap b;
    TImageryIO io(&b);
    LoadWithinMemory(file, iffJPEG, io, c.what);
    ASSERT_FALSE(io.Aborting) << c.what;
    EXPECT_EQ(b.GetImageWidth(), 8) << c.what;
    EXPECT_EQ(b.GetImageHeight(), 8) << c.what;
    EXPECT_TRUE(io.Params.HasExifData) << c.what;
    TIEBitmap* thumb = io.Params.ExifThumbnail.get();
    ASSERT_NE(thumb, nullptr) << c.what;
    EXPECT_EQ(thumb->GetImageWidth(), c.thumbW) << c.what;
    if (c.thumbW) {
      EXPECT_EQ(thumb->GetImageHeight(), 2) << c.what;
      const TIERGB p = thumb->GetPixelRGB(2, 1);
      EXPECT_EQ(int(p.r), 70) << c.what;
      EXPECT_EQ(int(p.g), 80) << c.what;
      EXPECT_EQ(int(p.b), 90) << c.what;
    }
  }
  EXPECT_LT(block(16384, 16384, {1, 2, 3}, 16384u * 16384u * 3u).size(), 160u);
}

class TIFFReadLoose : public TIFFReadDamaged {
 protected:
  void SetUp() override {
    if (!ToolsPresent() || tq::RunHost("/usr/bin/python3 -c 'import PIL' && test -x /usr/bin/tiff2rgba") != 0)
      GTEST_SKIP() << "needs wine with PIL and libtiff tools";
    TIFFReadDamaged::SetUp();
  }
};

// The first `rows` rows of the bitmap against `ref` (R, G, B of each pixel within `tolerance`, or ink
// bytes for ieCMYK).
// (From row `from` on, when given.)
void ExpectRows(TIEBitmap& b, const std::vector<uint8_t>& ref, int w, int rows, const std::string& what,
                int tolerance = 0, int from = 0) {
  const bool ink = b.GetPixelFormat() == ieCMYK;
  const int n = ink ? 4 : 3;
  ASSERT_GE(ref.size(), size_t(w) * rows * n) << what;
  for (int y = from; y < rows; ++y) {
    // the row read once: per pixel, a large page's bitmap in a temporary file maps a view each time
    const uint8_t* inks = ink ? b.GetRowAddress(y) : nullptr;
    const std::vector<TIERGB> colours = ink ? std::vector<TIERGB>() : RowColours(b, y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* e = &ref[(size_t(y) * w + x) * n];
      if (ink) {
        const uint8_t* p = inks + 4 * x;
        for (int k = 0; k < 4; ++k)
          if (p[k] != 255 - e[k]) {
            ADD_FAILURE() << what << ": ink of " << x << "," << y << " differs";
            return;
          }
      } else {
        const TIERGB p = colours[size_t(x)];
        if (std::abs(p.r - e[0]) > tolerance || std::abs(p.g - e[1]) > tolerance || std::abs(p.b - e[2]) > tolerance) {
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(p.r) << " " << int(p.g) << " "
                        << int(p.b) << ", the reference says " << int(e[0]) << " " << int(e[1]) << " " << int(e[2]);
          return;
        }
      }
    }
  }
}

// Writes <kind>.tif (uncompressed, one strip, the strip after the directory) and <kind>.ref (what
// PIL makes of it: R, G, B, or C, M, Y, K for CMYK; 16-bit grey by its high byte) for every kind.
const char kPILKinds[] = R"(from PIL import Image
import struct
src = Image.open('cut.ppm')
w, h = src.size
grey = src.convert('L').tobytes()
wide = Image.frombytes('I;16', src.size, b''.join(struct.pack('<H', v * 256 + (i * 37) % 256) for i, v in enumerate(grey)))
kinds = {'rgb': src, 'pal': src.quantize(40), 'bw': src.convert('1'), 'cmyk': src.convert('CMYK'), 'g16': wide}
for name, im in kinds.items():
    im.save(name + '.tif')
    back = Image.open(name + '.tif')
    if name == 'cmyk':
        ref = back.tobytes()
    elif name == 'g16':
        ref = b''.join(bytes([v >> 8] * 3) for v in struct.unpack('<%dH' % (w * h), back.tobytes()))
    else:
        ref = back.convert('RGB').tobytes()
    open(name + '.ref', 'wb').write(ref)
)";

// A strip cut by the end of the file keeps the rows it holds in every kind of page; the page is
// flagged incomplete.
TEST_F(TIFFReadLoose, CutStripKeepsItsRows) {
  const int w = 37, h = 29;
  TIEBitmap pic;
  MakePicture(pic, w, h);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("cut.ppm")));
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("kinds.py"), kPILKinds, sizeof(kPILKinds) - 1));
  Host("/usr/bin/python3 kinds.py");
  // YCbCr without subsampling, made here with its strip last; libtiff gives the reference
  {
    const std::vector<uint8_t> rgb = RGBOf(pic);
    std::vector<uint8_t> ycc(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
      const double r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
      auto clamp = [](double v) { return uint8_t(std::min(255.0, std::max(0.0, v + 0.5))); };
      ycc[i] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
      ycc[i + 1] = clamp(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
      ycc[i + 2] = clamp(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
    auto build = [&](uint32_t at) {
      TinyTiff t;
      std::vector<TinyTiff::Entry> tags = ImageTags(w, h, 3, 6, at, uint32_t(ycc.size()));
      tags.push_back({530, 3, {1, 1}});
      t.First(t.Dir(tags));
      return t;
    };
    TinyTiff t = build(uint32_t(build(0).Bytes().size()));
    t.Block(ycc);
    ASSERT_TRUE(t.Save("ycc.tif"));
    Host("tiff2rgba -n ycc.tif ycc.rgba.tif && tifftopnm ycc.rgba.tif 2>/dev/null > ycc.ppm");
    int rw = 0, rh = 0;
    std::vector<uint8_t> ref;
    ASSERT_TRUE(ReadPPM(tq::WorkFile("ycc.ppm"), rw, rh, ref));
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("ycc.ref"), ref.data(), ref.size()));
  }
  struct Kind {
    const char* name;
    int rowBytes;
  };
  const Kind kinds[] = {{"rgb", 3 * w}, {"pal", w}, {"bw", (w + 7) / 8}, {"cmyk", 4 * w}, {"g16", 2 * w}, {"ycc", 3 * w}};
  for (const Kind& k : kinds) {
    std::vector<uint8_t> file = FileBytes(tq::WorkFile(std::string(k.name) + ".tif"));
    const std::vector<uint8_t> ref = FileBytes(tq::WorkFile(std::string(k.name) + ".ref"));
    // the last 12 rows and a half are missing
    const int kept = h - 13;
    file.resize(file.size() - size_t(k.rowBytes) * 12 - size_t(k.rowBytes + 1) / 2);
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.IsNativePixelFormat = std::string(k.name) == "cmyk";
    TIEMemStream m(file.data(), int64_t(file.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    EXPECT_TRUE(io.Aborting) << k.name;
    EXPECT_FALSE(io.Params.TIFFWarning.empty()) << k.name;
    ASSERT_EQ(b.GetImageWidth(), w) << k.name;
    ASSERT_EQ(b.GetImageHeight(), h) << k.name;
    // libtiff rounds the YCbCr conversion its own way
    ExpectRows(b, ref, w, kept, k.name, std::string(k.name) == "ycc" ? 2 : 0);
  }
}

// Python: partial(data), what zlib itself gives back of a stream before it ends or breaks.
const char kZlibPartial[] = R"(import zlib
def partial(data):
    d = zlib.decompressobj()
    out = b''
    try:
        for i in range(len(data)):
            out += d.decompress(data[i:i + 1])
    except zlib.error:
        pass
    return out
)";

// Deflate strips as zlib makes them, whole and damaged: every page keeps the rows zlib itself gives
// back from the same bytes, whichever inflater reads them (a whole stream takes a faster road than
// one cut or damaged).
TEST_F(TIFFReadLoose, DeflateStripsKeepWhatZlibGivesBack) {
  const int w = 64, h = 48;
  const std::string script = std::string(kZlibPartial) + R"(w, h = 64, 48
# eight rows of noise over and over: the repeats lie 1536 bytes back
import random
noise = random.Random(5).randbytes(w * 3 * 8)
raw = (noise * (h // 8))[:w * 3 * h]
def small(data, bits):
    c = zlib.compressobj(9, zlib.DEFLATED, bits)
    return c.compress(data) + c.flush()
full = zlib.compress(raw, 9)
# the header of a 32 KiB window stream relabelled as a 512-byte window: its back references reach
# further than it says
relabelled = bytearray(full)
flags = relabelled[1] & 0xC0
relabelled[0] = 0x18
relabelled[1] = flags + (31 - (0x18 * 256 + flags) % 31) % 31
badsum = bytearray(full)
badsum[-1] ^= 0xFF
cases = {'full': full, 'small': small(raw, 9), 'cut': full[:len(full) * 2 // 3], 'relabelled': bytes(relabelled),
         'badsum': bytes(badsum)}
open('deflate.raw', 'wb').write(raw)
for name, data in cases.items():
    open(name + '.z', 'wb').write(data)
    open(name + '.kept', 'w').write(str(len(partial(data)) // (w * 3)))
)";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("deflate.py"), script.data(), script.size()));
  Host("/usr/bin/python3 deflate.py");
  const std::vector<uint8_t> raw = FileBytes(tq::WorkFile("deflate.raw"));
  ASSERT_EQ(raw.size(), size_t(w) * h * 3);
  for (const char* name : {"full", "small", "cut", "relabelled", "badsum"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> z = FileBytes(tq::WorkFile(std::string(name) + ".z"));
    const std::vector<uint8_t> keptText = FileBytes(tq::WorkFile(std::string(name) + ".kept"));
    const int kept = std::atoi(std::string(keptText.begin(), keptText.end()).c_str());
    auto build = [&](uint32_t at) {
      TinyTiff t;
      t.First(t.Dir(ImageTags(w, h, 3, 2, at, uint32_t(z.size()), 8)));
      return t;
    };
    TinyTiff t = build(uint32_t(build(0).Bytes().size()));
    t.Block(z);
    const std::vector<uint8_t> file = t.Bytes();
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(const_cast<uint8_t*>(file.data()), int64_t(file.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    ASSERT_EQ(b.GetImageWidth(), w);
    ASSERT_EQ(b.GetImageHeight(), h);
    EXPECT_EQ(bool(io.Aborting), kept < h);
    ExpectRows(b, raw, w, kept, name);
    if (std::string(name) == "full" || std::string(name) == "small") {
      EXPECT_EQ(kept, h);
    }
    if (std::string(name) == "cut") {
      EXPECT_LT(kept, h);
    }
  }
}

// Many small Deflate strips (with the predictor), two of them damaged in different parts of the
// page: every strip keeps the rows zlib itself gives back from its bytes, the rest of it zero before
// the predictor is undone, whatever the number of cores decoding them; and a load stopped from its
// progress reports stops at the same strip with the same steps on any number of cores.
TEST_F(TIFFReadLoose, ManyDeflateStripsDecodeAlikeOnAnyNumberOfCores) {
  const int w = 32, h = 400, rps = 2;
  const std::string script = std::string(kZlibPartial) + R"(import random
w, h, rps = 32, 400, 2
rng = random.Random(9)
raw = bytes(rng.randrange(256) if rng.random() < 0.3 else (x * 7) % 256 for x in range(w * 3 * h))
row = w * 3
def differenced(r):
    return bytes(r[i] if i < 3 else (r[i] - r[i - 3]) % 256 for i in range(len(r)))
def undone(r):
    r = bytearray(r)
    for i in range(3, len(r)):
        r[i] = (r[i] + r[i - 3]) % 256
    return bytes(r)
strips, ref = [], b''
for s in range(h // rps):
    rows = raw[s * rps * row:(s + 1) * rps * row]
    z = zlib.compress(b''.join(differenced(rows[y * row:(y + 1) * row]) for y in range(rps)), 9)
    if s == 70:
        z = z[:len(z) // 2]
    if s == 130:
        z = z[:6] + b'\xff' * 8 + z[14:]
    strips.append(z)
    got = (partial(z) + bytes(rps * row))[:rps * row]
    ref += b''.join(undone(got[y * row:(y + 1) * row]) for y in range(rps))
open('strips.z', 'wb').write(b''.join(strips))
open('strips.len', 'w').write(' '.join(str(len(z)) for z in strips))
open('strips.ref', 'wb').write(ref)
)";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("strips.py"), script.data(), script.size()));
  Host("/usr/bin/python3 strips.py");
  const std::vector<uint8_t> z = FileBytes(tq::WorkFile("strips.z"));
  const std::vector<uint8_t> ref = FileBytes(tq::WorkFile("strips.ref"));
  const std::vector<uint8_t> lenText = FileBytes(tq::WorkFile("strips.len"));
  ASSERT_EQ(ref.size(), size_t(w) * h * 3);
  std::vector<uint32_t> counts;
  const std::string lens(lenText.begin(), lenText.end());
  for (const char* p = lens.c_str(); *p;) {
    char* end = nullptr;
    counts.push_back(uint32_t(std::strtoul(p, &end, 10)));
    if (end == p) break;
    p = end;
  }
  ASSERT_EQ(counts.size(), size_t(h / rps));
  std::vector<uint32_t> offsets;
  for (uint32_t at = 8, i = 0; i < counts.size(); at += counts[i++]) offsets.push_back(at);
  TinyTiff t;
  t.Block(z);
  t.First(t.Dir({{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {8}}, {262, 3, {2}}, {273, 4, offsets},
                 {277, 3, {3}}, {278, 4, {rps}}, {279, 4, counts}, {317, 3, {2}}}));
  const std::vector<uint8_t>& file = t.Bytes();

  struct Load {
    int height = 0;
    bool aborting = false;
    std::vector<int> steps;
    std::vector<uint8_t> pixels;
  };
  auto load = [&](int cores, int stopAt) {
    const tq::ScopedValue<int> cpus(IEProcessorCountCache, cores);
    Load r;
    TIEBitmap b;
    TImageryIO io(&b);
    io.OnProgress = [&](void*, int per) {
      r.steps.push_back(per);
      if (stopAt && per >= stopAt) io.Aborting = true;
    };
    TIEMemStream m(const_cast<uint8_t*>(file.data()), int64_t(file.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    r.aborting = io.Aborting;
    r.height = b.GetImageHeight();
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < b.GetImageWidth(); ++x) {
        const TIERGB p = b.GetPixelRGB(x, y);
        r.pixels.insert(r.pixels.end(), {p.r, p.g, p.b});
      }
    return r;
  };
  for (int stopAt : {0, 40}) {
    const Load one = load(1, stopAt);
    if (stopAt == 0) {
      EXPECT_TRUE(one.aborting);
      ASSERT_EQ(one.height, h);
      EXPECT_EQ(one.pixels, ref);
    }
    for (int cores : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(cores) + " cores, stopped at " + std::to_string(stopAt));
      const Load many = load(cores, stopAt);
      EXPECT_EQ(many.aborting, one.aborting);
      EXPECT_EQ(many.height, one.height);
      EXPECT_EQ(many.steps, one.steps);
      EXPECT_TRUE(many.pixels == one.pixels);
    }
  }
}

// Strips each larger than the bytes the workers decode in one group are not held beside one another:
// a page of them read on several cores holds what one core holds (so a large page that one core can
// read in 32 bits is not refused on eight), and reads alike.
TEST_F(TIFFReadDamaged, OutsizedStripsHoldNoMoreOnManyCores) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  // R, G, B rows: the page goes straight into its bitmap, so the strips' buffers make the peak
  const uint32_t w = 4096, rps = 1024, strips = 4, rowBytes = 3 * w;
  std::vector<uint8_t> rows(size_t(rowBytes) * rps);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i / rowBytes + i % 7);
  const std::vector<uint8_t> z = Deflated(rows);
  ASSERT_FALSE(z.empty());
  TinyTiff t;
  std::vector<uint32_t> offsets, counts;
  for (uint32_t s = 0; s < strips; ++s) offsets.push_back(t.Block(z)), counts.push_back(uint32_t(z.size()));
  t.First(t.Dir({{256, 4, {w}}, {257, 4, {rps * strips}}, {258, 3, {8, 8, 8}}, {259, 3, {8}}, {262, 3, {2}},
                 {273, 4, offsets}, {277, 3, {3}}, {278, 4, {rps}}, {279, 4, counts}}));
  const std::vector<uint8_t>& file = t.Bytes();
  auto load = [&](int cores, int& wrong) {  // wrong: the sampled pixels that differ from the rows made
    const tq::ScopedValue<int> cpus(IEProcessorCountCache, cores);
    TIEBitmap b;
    TImageryIO io(&b);
    const int64_t rise = HeldLoadingTIFF(file, io);
    EXPECT_FALSE(io.Aborting) << cores << " cores";
    EXPECT_EQ(b.GetImageHeight(), int(rps * strips)) << cores << " cores";
    // every strip holds the same rows: each sampled pixel is what they were made of
    wrong = 0;
    for (int y = 0; y < b.GetImageHeight(); y += 97)
      for (int x = 0; x < int(w); x += 13) {
        const uint64_t i = uint64_t(y % rps) * rowBytes + 3 * uint32_t(x) + 1;
        wrong += b.GetPixelRGB(x, y).g != uint8_t(i / rowBytes + i % 7);
      }
    return rise;
  };
  int one = 0, many = 0;
  const int64_t alone = load(1, one);
  const int64_t beside = load(8, many);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(many, 0);
  EXPECT_LT(beside, alone + int64_t(2 * kMiB)) << alone / int64_t(kMiB) << " MiB held on one core, "
                                               << beside / int64_t(kMiB) << " MiB on eight";
}

// Hostile and unusual pages of many Deflate chunks (subsampled YCbCr, strips sharing or missing
// their bytes, more strips than rows, edge tiles, planes, the predictor at 16 bits) and damaged LZW
// strips: any number of cores gives the page, flags and progress steps of one core, and none of them
// crashes. (The predictor at depths other than 8 and 16 bits is refused before any chunk is read.)
TEST_F(TIFFReadLoose, HostileManyChunkPagesReadAlikeOnAnyNumberOfCores) {
  auto pattern = [](size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 7 + seed * 31 + (i / 5) * (i % 3)) & 0xFF);
    return v;
  };
  // chunks of `bytes` decoded bytes each, Deflated, laid out one after the other; edit() may
  // change the offsets and counts before the directory is written
  auto page = [&](const std::string& what, std::vector<TinyTiff::Entry> tags, size_t chunks, size_t bytes, bool tiled,
                  const std::function<void(std::vector<uint32_t>&, std::vector<uint32_t>&)>& edit = nullptr) {
    TinyTiff t;
    std::vector<uint32_t> offsets, counts;
    for (size_t c = 0; c < chunks; ++c) {
      const std::vector<uint8_t> z = Deflated(pattern(bytes, int(c)));
      offsets.push_back(t.Block(z));
      counts.push_back(uint32_t(z.size()));
    }
    if (edit) edit(offsets, counts);
    tags.push_back({uint16_t(tiled ? 324 : 273), 4, offsets});
    tags.push_back({uint16_t(tiled ? 325 : 279), 4, counts});
    t.First(t.Dir(tags));
    return std::make_pair(what, t.Bytes());
  };
  auto rgb = [](uint32_t w, uint32_t h, uint32_t bps, uint32_t spp, uint32_t photometric) {
    return std::vector<TinyTiff::Entry>{{256, 4, {w}}, {257, 4, {h}}, {258, 3, std::vector<uint32_t>(spp, bps)},
                                        {259, 3, {8}}, {262, 3, {photometric}}, {277, 3, {spp}}};
  };
  auto with = [](std::vector<TinyTiff::Entry> tags, std::vector<TinyTiff::Entry> more) {
    tags.insert(tags.end(), more.begin(), more.end());
    return tags;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pages;
  // 2 x 2 YCbCr units: 4 units of 6 bytes a unit row, one unit row (two pixel rows) a strip
  pages.push_back(page("subsampled YCbCr", with(rgb(8, 32, 8, 3, 6), {{278, 4, {2}}, {530, 3, {2, 2}}}), 16, 24, false));
  pages.push_back(page("strips sharing one stream", with(rgb(16, 40, 8, 3, 2), {{278, 4, {2}}}), 20, 96, false,
                       [](std::vector<uint32_t>& o, std::vector<uint32_t>& c) {
                         for (size_t i = 1; i < o.size(); ++i) o[i] = o[0], c[i] = c[0];
                       }));
  pages.push_back(page("strips outside the file, huge or zero", with(rgb(16, 40, 8, 3, 2), {{278, 4, {2}}}), 20, 96,
                       false, [](std::vector<uint32_t>& o, std::vector<uint32_t>& c) {
                         o[3] = 0xFFFFFF00u, c[5] = 0xFFFFFFF0u, c[7] = 0, o[9] = 0, c[11] = 3;
                       }));
  pages.push_back(page("more strips than rows", with(rgb(16, 10, 8, 3, 2), {{278, 4, {1}}}), 40, 48, false));
  pages.push_back(page("edge tiles", with(rgb(37, 29, 8, 3, 2), {{317, 3, {2}}, {322, 4, {16}}, {323, 4, {16}}}), 9,
                       16 * 16 * 3, true));
  pages.push_back(page("planes with the predictor", with(rgb(16, 12, 8, 3, 2), {{278, 4, {4}}, {284, 3, {2}}, {317, 3, {2}}}),
                       9, 64, false));
  pages.push_back(page("16-bit predictor", with(rgb(16, 12, 16, 3, 2), {{278, 4, {3}}, {317, 3, {2}}}), 4, 288, false));
  // LZW strips with the predictor as ImageMagick writes them, two with garbage in their codes and one
  // cut to a few bytes
  const char lzw[] = R"(import random
from PIL import Image
w, h = 64, 200
open('lzw.ppm', 'wb').write(b'P6 %d %d 255\n' % (w, h) + bytes(random.Random(3).randrange(256) if i % 5 == 0
                                                             else (i * 3) % 256 for i in range(w * h * 3)))
import subprocess
subprocess.check_call(['/usr/bin/convert', 'lzw.ppm', '-compress', 'lzw', '-define', 'tiff:rows-per-strip=8',
                       '-define', 'tiff:predictor=2', 'lzw.tif'])
t = Image.open('lzw.tif')
offsets, counts = t.tag_v2[273], t.tag_v2[279]
assert len(offsets) == 25 and t.tag_v2[259] == 5
f = bytearray(open('lzw.tif', 'rb').read())
for s in (3, 17):
    f[offsets[s] + counts[s] // 3:offsets[s] + counts[s] // 3 + 16] = b'\xff' * 16
f[offsets[9] + 4:offsets[9] + counts[9]] = bytes(counts[9] - 4)
open('lzwbad.tif', 'wb').write(f)
)";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("lzw.py"), lzw, sizeof(lzw) - 1));
  Host("/usr/bin/python3 lzw.py");
  pages.push_back({"LZW strips with bad codes", FileBytes(tq::WorkFile("lzwbad.tif"))});

  struct Load {
    bool aborting = false;
    int width = 0, height = 0;
    std::string warning;
    std::vector<int> steps;
    std::vector<uint8_t> pixels;
  };
  auto load = [](const std::vector<uint8_t>& file, int cores) {
    const tq::ScopedValue<int> cpus(IEProcessorCountCache, cores);
    Load r;
    TIEBitmap b;
    TImageryIO io(&b);
    io.OnProgress = [&](void*, int per) { r.steps.push_back(per); };
    TIEMemStream m(const_cast<uint8_t*>(file.data()), int64_t(file.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    r.aborting = io.Aborting;
    r.warning = io.Params.TIFFWarning;
    r.width = b.GetImageWidth();
    r.height = b.GetImageHeight();
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        const TIERGB p = b.GetPixelRGB(x, y);
        r.pixels.insert(r.pixels.end(), {p.r, p.g, p.b});
      }
    return r;
  };
  for (const auto& p : pages) {
    const Load one = load(p.second, 1);
    for (int cores : {2, 8}) {
      SCOPED_TRACE(p.first + ", " + std::to_string(cores) + " cores");
      const Load many = load(p.second, cores);
      EXPECT_EQ(many.aborting, one.aborting);
      EXPECT_EQ(many.warning, one.warning);
      EXPECT_EQ(many.width, one.width);
      EXPECT_EQ(many.height, one.height);
      EXPECT_EQ(many.steps, one.steps);
      EXPECT_TRUE(many.pixels == one.pixels);
    }
  }
}

// The directory entry of `tag` in a little-endian file's first directory.
size_t EntryOf(const std::vector<uint8_t>& f, uint16_t tag) {
  const uint32_t ifd = uint32_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24);
  const uint32_t n = uint32_t(f[ifd] | f[ifd + 1] << 8);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * size_t(i);
    if ((f[e] | f[e + 1] << 8) == tag) return e;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

void PutU32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + size_t(k)] = uint8_t(v >> (8 * k));
}

// A large uncompressed page cut to a fifth of its bytes keeps the rows it holds (as PIL reads them
// when told to take truncated files), and costs no more than those rows.
TEST_F(TIFFReadLoose, CutLargeUncompressedPageKeepsItsRows) {
  Host("/usr/bin/python3 -c \"from PIL import Image, ImageFile\n"
       "ImageFile.LOAD_TRUNCATED_IMAGES = True\n"
       "g = Image.linear_gradient('L').resize((4000, 4000))\n"
       "n = Image.effect_noise((4000, 4000), 60)\n"
       "Image.merge('RGB', (g, n, g.rotate(90))).save('big.tif')\n"
       "b = open('big.tif', 'rb').read()\n"
       "open('bigcut.tif', 'wb').write(b[:len(b) // 5])\n"
       "open('bigcut.rgb', 'wb').write(Image.open('bigcut.tif').convert('RGB').tobytes())\"");
  const std::vector<uint8_t> file = FileBytes(tq::WorkFile("bigcut.tif"));
  const std::vector<uint8_t> ref = FileBytes(tq::WorkFile("bigcut.rgb"));
  // the directory lies before the strip: the rows are what the rest of the file holds
  const size_t strip = size_t(file[EntryOf(file, 273) + 8] | file[EntryOf(file, 273) + 9] << 8);
  ASSERT_LT(strip, 1024u);
  const int rows = int((file.size() - strip) / 12000);
  TIEBitmap b;
  TImageryIO io(&b);
  IEReleaseKeptBlock();  // no freed block kept from earlier work
  tq::HeldPeak held;
  TIEMemStream m(file.data(), int64_t(file.size()));
  io.LoadStreamAsFileType(m, iffTIFF);
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(io.Params.TIFFWarning.empty());
  ASSERT_EQ(b.GetImageWidth(), 4000);
  ASSERT_EQ(b.GetImageHeight(), rows);
  EXPECT_LT(held.Rise(), int64_t(file.size()) + 16 * int64_t(kMiB));
  ExpectRows(b, ref, 4000, rows, "cut 4000 x 4000 page");
}

// A 16384 x 16384 Group 4 page of a few kilobytes is held in one bit per pixel: what the read
// holds stays within the picture's size and a little, and it reads as PIL reads it.
TEST_F(TIFFReadLoose, HugeGroup4PageHeldInOneBit) {
  Host("/usr/bin/python3 -c \"from PIL import Image, ImageDraw\n"
       "Image.MAX_IMAGE_PIXELS = None\n"
       "im = Image.new('1', (16384, 16384), 1)\n"
       "d = ImageDraw.Draw(im)\n"
       "d.rectangle((1000, 2000, 9000, 3000), fill=0)\n"
       "d.rectangle((10000, 10000, 16000, 15000), fill=0)\n"
       "im.save('g4big.tif', compression='group4')\n"
       "pts = [(0, 0), (5000, 2500), (999, 2500), (5000, 3001), (13000, 12500), (16383, 16383), (10001, 10001)]\n"
       "back = Image.open('g4big.tif')\n"
       "open('g4big.txt', 'w').write(' '.join(str(back.getpixel(p)) for p in pts))\"");
  const std::vector<uint8_t> file = FileBytes(tq::WorkFile("g4big.tif"));
  const std::vector<uint8_t> ref = FileBytes(tq::WorkFile("g4big.txt"));
  ASSERT_LT(file.size(), 32u * 1024);
  const int64_t picture = int64_t(16384) * 16384 / 8;
  TIEBitmap b;
  TImageryIO io(&b);
  const int64_t rise = HeldLoadingTIFF(file, io);
  std::printf("[ held ] 16384 x 16384 Group 4 page of %u bytes: %lld KiB\n", unsigned(file.size()),
              (long long)(rise >> 10));
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ie1g);
  EXPECT_LT(rise, picture + 64 * int64_t(kMiB)) << rise / int64_t(kMiB) << " MiB";
  const int pts[][2] = {{0, 0}, {5000, 2500}, {999, 2500}, {5000, 3001}, {13000, 12500}, {16383, 16383}, {10001, 10001}};
  std::string got;
  for (const auto& p : pts) got += std::string(got.empty() ? "" : " ") + (b.GetPixelRGB(p[0], p[1]).r ? "255" : "0");
  EXPECT_EQ(got, std::string(ref.begin(), ref.end()));
}

// Loosely written files that PIL reads: strip byte counts of 0 or too short for uncompressed data,
// and a private tag or a colour tag the pixels are not decoded by (reference black and white, a
// transfer function) whose data lies past the end of the file (a warning, not the page).
TEST_F(TIFFReadLoose, LooseFilesReadLikePIL) {
  const int w = 23, h = 17;
  TIEBitmap pic;
  MakePicture(pic, w, h);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("loose.ppm")));
  Host("/usr/bin/python3 -c \"from PIL import Image, TiffImagePlugin\n"
       "info = TiffImagePlugin.ImageFileDirectory_v2()\n"
       "info[40000] = b'private' * 10\n"
       "info.tagtype[40000] = 7\n"
       "info[532] = (0.0, 255.0, 128.0, 255.0, 128.0, 255.0)\n"
       "info.tagtype[532] = 5\n"
       "info[301] = tuple(range(0, 768 * 64, 64))\n"
       "info.tagtype[301] = 3\n"
       "Image.open('loose.ppm').save('loose.tif', tiffinfo=info)\"");
  const std::vector<uint8_t> good = FileBytes(tq::WorkFile("loose.tif"));
  struct Case {
    const char* what;
    uint16_t tag;    // the entry changed
    size_t field;    // 4 the count, 8 the value or offset
    uint32_t value;
    bool warned;
  };
  const Case cases[] = {{"strip byte count 0", 279, 8, 0, false},
                        {"strip byte count too short", 279, 8, 7, false},
                        {"private tag past the end", 40000, 8, 0x7FFFFF00u, true},
                        {"reference black and white past the end", 532, 8, 0x7FFFFF00u, true},
                        {"transfer function past the end", 301, 8, 0x7FFFFF00u, true}};
  int n = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    const size_t e = EntryOf(f, c.tag);
    ASSERT_NE(e, 0u) << c.what;
    if (c.tag == 279 && (f[e + 2] | f[e + 3] << 8) == 3) {
      f[e + 8] = uint8_t(c.value);
      f[e + 9] = uint8_t(c.value >> 8);
    } else {
      PutU32(f, e + c.field, c.value);
    }
    const std::string file = "loose" + std::to_string(n++) + ".tif";
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(file), f.data(), f.size()));
    Host("/usr/bin/python3 -c \"import sys; from PIL import Image; "
         "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
         file + " " + file + ".rgb 2>/dev/null");
    const std::vector<uint8_t> ref = FileBytes(tq::WorkFile(file + ".rgb"));
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(f.data(), int64_t(f.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    ASSERT_FALSE(io.Aborting) << c.what;
    EXPECT_EQ(io.Params.TIFFWarning.empty(), !c.warned) << c.what;
    ASSERT_EQ(b.GetImageHeight(), h) << c.what;
    ExpectRows(b, ref, w, h, c.what);
  }
}

// Where the first value of a SHORT or LONG entry lies (inline or at its offset), and its size.
size_t FirstValueAt(const std::vector<uint8_t>& f, size_t entry, int& size) {
  size = (f[entry + 2] | f[entry + 3] << 8) == 3 ? 2 : 4;
  const uint32_t count = uint32_t(f[entry + 4] | f[entry + 5] << 8 | f[entry + 6] << 16 | uint32_t(f[entry + 7]) << 24);
  if (count * uint32_t(size) <= 4) return entry + 8;
  return size_t(f[entry + 8] | f[entry + 9] << 8 | f[entry + 10] << 16 | uint32_t(f[entry + 11]) << 24);
}

// The SHORT (size 2) or LONG value at `at` of a little-endian file.
uint32_t ValueAt(const std::vector<uint8_t>& f, size_t at, int size) {
  uint32_t v = 0;
  for (int k = size - 1; k >= 0; --k) v = v << 8 | f[at + size_t(k)];
  return v;
}

// The count bytes of an LZW strip at off made garbage: a Clear code, then bytes that soon give a
// code beyond the table.
void GarbleLZW(std::vector<uint8_t>& f, uint32_t off, uint32_t count) {
  for (uint32_t i = 2; i < count; ++i) f[off + i] = uint8_t(0xFF - i * 3);
}

// An LZW strip that stops early (its count cut to a third) or holds garbage is damaged: the rows it
// gave stay and the page says it is incomplete, as with the other codings.
TEST_F(TIFFReadLoose, ShortOrGarbageLZWStripIsReported) {
  const int w = 64, h = 48;
  TIEBitmap pic;
  MakePicture(pic, w, h);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("lzwcut.ppm")));
  Host("/usr/bin/python3 -c \"from PIL import Image\n"
       "im = Image.open('lzwcut.ppm')\n"
       "im.save('lzwcut.tif', compression='tiff_lzw')\n"
       "open('lzwcut.rgb', 'wb').write(Image.open('lzwcut.tif').convert('RGB').tobytes())\"");
  const std::vector<uint8_t> good = FileBytes(tq::WorkFile("lzwcut.tif"));
  const std::vector<uint8_t> ref = FileBytes(tq::WorkFile("lzwcut.rgb"));
  int countSize = 0, offSize = 0;
  const size_t countAt = FirstValueAt(good, EntryOf(good, 279), countSize);
  const size_t offAt = FirstValueAt(good, EntryOf(good, 273), offSize);
  const uint32_t count = ValueAt(good, countAt, countSize), off = ValueAt(good, offAt, offSize);
  ASSERT_GT(count, 300u);
  for (const bool garbage : {false, true}) {
    std::vector<uint8_t> f = good;
    if (garbage) {
      GarbleLZW(f, off, count);
    } else {
      const uint32_t third = count / 3;
      for (int k = 0; k < countSize; ++k) f[countAt + size_t(k)] = uint8_t(third >> (8 * k));
    }
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(f.data(), int64_t(f.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    EXPECT_TRUE(io.Aborting) << garbage;
    EXPECT_FALSE(io.Params.TIFFWarning.empty()) << garbage;
    if (!garbage) {
      ASSERT_EQ(b.GetImageHeight(), h);
      ExpectRows(b, ref, w, 4, "LZW strip cut to a third");
    }
  }
}

// A large palette LZW page (over 64 MB in 24 bits) with one strip of garbage, in the middle or the
// first, is delivered whole with the abort flag: every other strip's rows as PIL reads the
// undamaged file, the bad strip's left as they came.
TEST_F(TIFFReadLoose, LargePageKeepsTheRowsAroundABadStrip) {
  const int w = 6000, h = 6000;
  Host("/usr/bin/python3 -c \"from PIL import Image\n"
       "g = Image.linear_gradient('L').resize((6000, 6000))\n"
       "n = Image.effect_noise((6000, 6000), 12)\n"
       "p = Image.frombytes('P', g.size, Image.blend(g, n, 0.3).tobytes())\n"
       "p.putpalette([(i * k * 37) % 256 for i in range(256) for k in (1, 2, 3)])\n"
       "p.save('badstrip.tif', compression='tiff_lzw')\n"
       "open('badstrip.rgb', 'wb').write(Image.open('badstrip.tif').convert('RGB').tobytes())\"");
  const std::vector<uint8_t> good = FileBytes(tq::WorkFile("badstrip.tif"));
  const std::vector<uint8_t> ref = FileBytes(tq::WorkFile("badstrip.rgb"));
  int offSize = 0, countSize = 0, rpsSize = 0;
  const size_t offsAt = FirstValueAt(good, EntryOf(good, 273), offSize);
  const size_t countsAt = FirstValueAt(good, EntryOf(good, 279), countSize);
  const size_t rpsAt = FirstValueAt(good, EntryOf(good, 278), rpsSize);
  const int rps = int(ValueAt(good, rpsAt, rpsSize));
  const int strips = (h + rps - 1) / rps;
  ASSERT_GT(strips, 8);
  for (const int bad : {strips / 2, 0}) {
    std::vector<uint8_t> f = good;
    GarbleLZW(f, ValueAt(good, offsAt + size_t(bad) * offSize, offSize),
              ValueAt(good, countsAt + size_t(bad) * countSize, countSize));
    const std::string what = "bad strip " + std::to_string(bad) + " of " + std::to_string(strips);
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(f.data(), int64_t(f.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    EXPECT_TRUE(io.Aborting) << what;
    EXPECT_FALSE(io.Params.TIFFWarning.empty()) << what;
    ASSERT_EQ(b.GetImageWidth(), w) << what;
    ASSERT_EQ(b.GetImageHeight(), h) << what;
    ExpectRows(b, ref, w, bad * rps, what + ", rows above it");
    ExpectRows(b, ref, w, h, what + ", rows below it", 0, std::min(h, (bad + 1) * rps));
  }
}

// 16-bit samples of the rarer kinds: RGB 5-5-5 in one sample (each field widened to 8 bits by
// repeating its high bits, so 31 is 255), and the grey of
// files whose Software tag names the one program that scales by 16.
TEST_F(TIFFReadDamaged, SixteenBitRGB555AndScaledGrey) {
  const uint16_t words[] = {0x7C00, 0x03E0, 0x001F, 0x4321, 0x0ABC, 0xFFFF};
  std::vector<uint8_t> data;
  for (uint16_t v : words) {
    data.push_back(uint8_t(v));
    data.push_back(uint8_t(v >> 8));
  }
  {
    TinyTiff t;
    const uint32_t at = t.Block(data);
    std::vector<TinyTiff::Entry> tags = ImageTags(3, 2, 1, 2, at, uint32_t(data.size()));
    for (auto& e : tags)
      if (e.tag == 258) e.values = {16};
    t.First(t.Dir(tags));
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.IsNativePixelFormat = true;
    TIEMemStream m(t.Bytes().data(), int64_t(t.Bytes().size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(b.GetPixelFormat(), ie24RGB);
    // each 5-bit field v as v << 3 | v >> 2
    const int rgb[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {132, 206, 8}, {16, 173, 231}, {255, 255, 255}};
    for (int i = 0; i < 6; ++i) {
      const TIERGB p = b.GetPixelRGB(i % 3, i / 3);
      EXPECT_EQ(int(p.r), rgb[i][0]) << i;
      EXPECT_EQ(int(p.g), rgb[i][1]) << i;
      EXPECT_EQ(int(p.b), rgb[i][2]) << i;
    }
  }
  // the sample's bits 4..11 for the one program that stores 12-bit grey in 16 bits, else its high
  // byte; white-is-zero pages inverted first
  struct Case {
    const char* software;
    int grey[2][6];  // by photometric 0, 1
  };
  const Case cases[] = {
      {"Look@Molli v1.1 2000", {{63, 193, 254, 205, 84, 0}, {192, 62, 1, 50, 171, 255}}},
      {"Other program", {{131, 252, 255, 188, 245, 0}, {124, 3, 0, 67, 10, 255}}},
  };
  for (const Case& c : cases) {
    for (uint32_t photometric : {0u, 1u}) {
      TinyTiff t;
      const uint32_t at = t.Block(data);
      std::vector<uint32_t> text(c.software, c.software + std::strlen(c.software) + 1);
      std::vector<TinyTiff::Entry> tags = ImageTags(3, 2, 1, photometric, at, uint32_t(data.size()));
      for (auto& e : tags)
        if (e.tag == 258) e.values = {16};
      tags.push_back({305, 2, text});
      t.First(t.Dir(tags));
      TIEBitmap b;
      TImageryIO io(&b);
      TIEMemStream m(t.Bytes().data(), int64_t(t.Bytes().size()));
      io.LoadStreamAsFileType(m, iffTIFF);
      ASSERT_FALSE(io.Aborting) << c.software;
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(int(b.GetPixelRGB(i % 3, i / 3).g), c.grey[photometric][i]) << c.software << " " << i;
    }
  }
}

// A page whose strip table lies past the end of the file cannot be decoded (PIL and tiffinfo refuse
// it), but its directory still gives its size and samples, as tiffdump lists them: a read of the
// parameters only gets them.
TEST_F(TIFFReadLoose, LostStripTableLeavesTheParameters) {
  TIEBitmap pic;
  MakePicture(pic, 23, 17);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("lost.ppm")));
  Host("/usr/bin/python3 -c \"from PIL import Image; Image.open('lost.ppm').save('lost1.tif')\" && "
       "tiffcp -r 4 lost1.tif lost.tif");
  std::vector<uint8_t> f = FileBytes(tq::WorkFile("lost.tif"));
  const size_t e = EntryOf(f, 273);
  ASSERT_NE(e, 0u);
  ASSERT_GT(f[e + 4], 1) << "several strips: the table lies at an offset";
  PutU32(f, e + 8, 0x7FFFFF00u);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("lostcut.tif"), f.data(), f.size()));
  Host("tiffdump lostcut.tif | sed -n 's/^\\(ImageWidth\\|ImageLength\\|SamplesPerPixel\\) .*<\\([0-9]*\\)>$/\\2/p' "
       "| tr '\\n' ' ' > lostcut.txt");
  const std::vector<uint8_t> said = FileBytes(tq::WorkFile("lostcut.txt"));
  ASSERT_EQ(std::string(said.begin(), said.end()), "23 17 3 ");
  for (const bool paramsOnly : {true, false}) {
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(f.data(), int64_t(f.size()));
    if (paramsOnly) io.ReadStreamParamsAsFileType(m, iffTIFF);
    else io.LoadStreamAsFileType(m, iffTIFF);
    EXPECT_EQ(bool(io.Aborting), !paramsOnly) << paramsOnly;
    if (!paramsOnly) continue;
    EXPECT_EQ(io.Params.Width, 23);
    EXPECT_EQ(io.Params.Height, 17);
    EXPECT_EQ(io.Params.SamplesPerPixel, 3);
    EXPECT_EQ(io.Params.BitsPerSample, 8);
    EXPECT_FALSE(io.Params.TIFFWarning.empty());
  }
}

// Signed 16-bit grey (the sample format tag) is placed offset by half its range, so it reads in the
// order PIL reads its values: kept whole in 16 bits and brought to 8. A sample format the reader
// cannot convert (16-bit floating point) is refused, not read as integers.
TEST_F(TIFFReadLoose, SignedSamplesReadInTheirOrder) {
  const int16_t values[] = {-32768, -1, 0, 32767, -200, 1000};
  std::vector<uint8_t> data;
  for (int16_t v : values) {
    data.push_back(uint8_t(uint16_t(v)));
    data.push_back(uint8_t(uint16_t(v) >> 8));
  }
  auto page = [&](uint32_t format) {
    TinyTiff t;
    const uint32_t at = t.Block(data);
    std::vector<TinyTiff::Entry> tags = ImageTags(3, 2, 1, 1, at, uint32_t(data.size()));
    for (auto& e : tags)
      if (e.tag == 258) e.values = {16};
    tags.push_back({339, 3, {format}});
    t.First(t.Dir(tags));
    return t;
  };
  ASSERT_TRUE(page(2).Save("signed.tif"));
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('signed.tif'); "
       "open('signed.txt', 'w').write(' '.join(str(im.getpixel((i % 3, i // 3))) for i in range(6)))\"");
  const std::vector<uint8_t> said = FileBytes(tq::WorkFile("signed.txt"));
  ASSERT_EQ(std::string(said.begin(), said.end()), "-32768 -1 0 32767 -200 1000");
  for (const bool native : {true, false}) {
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.IsNativePixelFormat = native;
    const TinyTiff t = page(2);
    TIEMemStream m(t.Bytes().data(), int64_t(t.Bytes().size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    ASSERT_FALSE(io.Aborting) << native;
    if (native) ASSERT_EQ(b.GetPixelFormat(), ie16g);
    for (int i = 0; i < 6; ++i) {
      const int offset = values[i] + 32768;
      if (native) EXPECT_EQ(int(IEReadU16LE(b.GetRowAddress(i / 3) + 2 * (i % 3))), offset) << i;
      else EXPECT_EQ(int(b.GetPixelRGB(i % 3, i / 3).r), offset >> 8) << i;
    }
  }
  const TinyTiff half = page(3);
  TIEBitmap b;
  TImageryIO io(&b);
  TIEMemStream m(half.Bytes().data(), int64_t(half.Bytes().size()));
  io.LoadStreamAsFileType(m, iffTIFF);
  EXPECT_TRUE(io.Aborting);
}

// CMYK samples marked signed are ink as stored, as ImageMagick reads them.
TEST_F(TIFFReadLoose, SignedInkReadsAsStored) {
  const int w = 8, h = 4;
  std::vector<uint8_t> data;
  for (int i = 0; i < w * h * 4; ++i) data.push_back(uint8_t(i * 37 + 5));
  TinyTiff t;
  const uint32_t at = t.Block(data);
  std::vector<TinyTiff::Entry> tags = ImageTags(w, h, 4, 5, at, uint32_t(data.size()));
  tags.push_back({339, 3, {2, 2, 2, 2}});
  t.First(t.Dir(tags));
  ASSERT_TRUE(t.Save("signed_ink.tif"));
  Host("/usr/bin/convert signed_ink.tif -depth 8 cmyk:signed_ink.cmyk");
  const std::vector<uint8_t> inks = FileBytes(tq::WorkFile("signed_ink.cmyk"));
  TIEBitmap b;
  TImageryIO io(&b);
  io.Params.IsNativePixelFormat = true;
  TIEMemStream m(t.Bytes().data(), int64_t(t.Bytes().size()));
  io.LoadStreamAsFileType(m, iffTIFF);
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ieCMYK);
  ExpectRows(b, inks, w, h, "signed ink");
}

}  // namespace
