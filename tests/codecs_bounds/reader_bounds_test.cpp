// Small crafted files whose headers claim far more than their bytes can fill: every reader ends
// them refused or with a small picture, holding no more than it holds for an honest file of the
// same format (what is held counted at the allocators). Files that legally share their bytes
// between chunks still read right.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "ieutils.h"
#include "../codecs_psd/psd_util.h"
#include "../codecs_tiff/tinytiff.h"
#include "../io/iotest_util.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "imageryio.h"
#include "ieimagingannot.h"
#include "iepsd.h"
#include "ieraw.h"
#include "ioparams.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;
using namespace tifftest;

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
// What a crafted file may hold beyond an honest file of its format.
constexpr int64_t kAllowance = 64 * kMiB;
// A "small picture": what a few kilobytes may honestly decode to.
constexpr int64_t kSmallPicture = int64_t(1) << 22;

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& data) {
  uLongf n = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, data.data(), uLong(data.size()), 9);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

struct Outcome {
  bool aborted = false, threw = false;
  int w = 0, h = 0;
  int64_t held = 0;  // the peak rise of what the load held
};

// Loads `bytes` through io; returns the peak rise of what the load held (threw: whether an
// exception left it).
int64_t HeldLoading(TImageryIO& io, const std::vector<uint8_t>& bytes, TIEFileFormatCode type, bool* threw = nullptr,
                    bool paramsOnly = false) {
  IEReleaseKeptBlock();  // no freed block kept from earlier work
  tq::HeldPeak peak;
  TIEMemStream m(bytes.data(), int64_t(bytes.size()));
  try {
    if (paramsOnly)
      io.ReadStreamParamsAsFileType(m, type);
    else
      io.LoadStreamAsFileType(m, type);
  } catch (...) {
    if (threw) *threw = true;
  }
  return peak.Rise();
}

Outcome Load(const std::vector<uint8_t>& bytes, TIEFileFormatCode type, bool paramsOnly = false) {
  Outcome o;
  TIEBitmap b;
  TImageryIO io(&b);
  o.held = HeldLoading(io, bytes, type, &o.threw, paramsOnly);
  o.aborted = io.Aborting;
  o.w = b.GetImageWidth();
  o.h = b.GetImageHeight();
  return o;
}

// ---- TIFF ---------------------------------------------------------------------------------------

// A page of w x h, spp 8-bit samples (4: the fourth alpha), whose chunks all point at `block`.
// Chunks are strips of `rows` rows, or tiles of tile x tile; counts: the byte count of every
// chunk, none for no count tag. Offsets and counts are SHORT, so a few thousand chunks fit in a
// few kilobytes.
struct SharedPage {
  uint32_t w = 16384, h = 16384, spp = 4, compression = 32946, planar = 1;
  uint32_t rows = 32, tile = 0;
  bool counts = true;
  bool zeroCounts = false;  // with counts, every one 0
  uint32_t offset = 0;  // 0: the block's; else every chunk's offset, whatever the block
};

std::vector<uint8_t> SharedChunks(const SharedPage& p, const std::vector<uint8_t>& block) {
  TinyTiff t;
  const uint32_t at = t.Block(block);
  const uint32_t across = p.tile ? (p.w + p.tile - 1) / p.tile : 1;
  const uint32_t down = p.tile ? (p.h + p.tile - 1) / p.tile : (p.h + p.rows - 1) / p.rows;
  const uint32_t chunks = across * down * (p.planar == 2 ? p.spp : 1);
  const uint32_t off = p.offset ? p.offset : at;
  const uint16_t type = off > 0xFFFF ? 4 : 3;
  std::vector<TinyTiff::Entry> tags = {{256, 4, {p.w}},
                                       {257, 4, {p.h}},
                                       {258, 3, std::vector<uint32_t>(p.spp, 8)},
                                       {259, 3, {p.compression}},
                                       {262, 3, {p.spp >= 3 ? 2u : 1u}},
                                       {277, 3, {p.spp}},
                                       {284, 3, {p.planar}}};
  if (p.spp == 4) tags.push_back({338, 3, {2}});
  tags.push_back({uint16_t(p.tile ? 324 : 273), type, std::vector<uint32_t>(chunks, off)});
  if (p.counts) tags.push_back({uint16_t(p.tile ? 325 : 279), 3, std::vector<uint32_t>(chunks, p.zeroCounts ? 0 : uint32_t(block.size()))});
  if (p.tile) {
    tags.push_back({322, 3, {p.tile}});
    tags.push_back({323, 3, {p.tile}});
  } else {
    tags.push_back({278, 3, {p.rows}});
  }
  t.First(t.Dir(tags));
  return t.Bytes();
}

class ReaderBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    IELibraryStaticInit();
    ASSERT_TRUE(tq::HeldMemory::Install());
  }
  void TearDown() override { IELibraryStaticFini(); }
};

struct Case {
  const char* what;
  std::vector<uint8_t> file;
  TIEFileFormatCode type;
  std::vector<uint8_t> honest;  // an honest file of the same format, the baseline
  size_t maxBytes = 4096;
  bool paramsOnly = false;  // read as a file browser does, without the pixels
};

void ExpectBounded(const Case& c) {
  EXPECT_LE(c.file.size(), c.maxBytes) << c.what;
  const Outcome honest = Load(c.honest, c.type, c.paramsOnly);
  ASSERT_FALSE(honest.aborted) << c.what << ": the honest file";
  const Outcome o = Load(c.file, c.type, c.paramsOnly);
  std::printf("[ held ] %-60s %8lld KiB  (honest %lld KiB, file %u bytes)%s\n", c.what,
              (long long)(o.held >> 10), (long long)(honest.held >> 10), unsigned(c.file.size()),
              o.aborted ? "  refused" : "");
  EXPECT_FALSE(o.threw) << c.what;
  EXPECT_TRUE(o.aborted || int64_t(o.w) * o.h <= kSmallPicture) << c.what << ": " << o.w << " x " << o.h;
  EXPECT_LE(o.held, honest.held + kAllowance) << c.what;
}

// A small honest TIFF of the same kind: 64 x 64 RGBA, Deflate, one strip.
std::vector<uint8_t> HonestTIFF() {
  SharedPage p;
  p.w = p.h = 64;
  p.rows = 64;
  std::vector<uint8_t> pixels(64 * 64 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
  return SharedChunks(p, Deflated(pixels));
}

TEST_F(ReaderBounds, TIFFChunksCountTheirBytesOnce) {
  SharedPage countless;  // 512 strips at one offset, no counts: each ran to the end of the file
  countless.counts = false;
  SharedPage zero = countless;  // the same, every count 0
  zero.counts = true;
  zero.zeroCounts = true;
  SharedPage tiles;  // 256 tiles of 1024 x 1024
  tiles.tile = 1024;
  SharedPage planar;  // 3 planes of 512 strips, no counts
  planar.spp = 3;
  planar.planar = 2;
  planar.counts = false;
  SharedPage beyond;  // LZW grey, one row per strip, all past the end of the file
  beyond.spp = 1;
  beyond.compression = 5;
  beyond.rows = 1;
  beyond.counts = false;
  beyond.offset = 0x7FFFFF00u;
  const std::vector<uint8_t> honest = HonestTIFF();
  const Case cases[] = {
      {"TIFF: 512 Deflate strips at one offset, no counts", SharedChunks(countless, Deflated(Zeros(400000))),
       iffTIFF, honest},
      {"TIFF: 512 Deflate strips at one offset, every count 0", SharedChunks(zero, Deflated(Zeros(400000))),
       iffTIFF, honest},
      {"TIFF: 512 Deflate strips sharing a 1300-byte block", SharedChunks(SharedPage(), Deflated(Zeros(1330000))),
       iffTIFF, honest},
      {"TIFF: 256 Deflate tiles sharing a 1 KB block", SharedChunks(tiles, Deflated(Zeros(1040000))), iffTIFF,
       honest},
      {"TIFF: planar 3 x 512 Deflate strips, no counts", SharedChunks(planar, Deflated(Zeros(500000))), iffTIFF,
       honest},
      // the offsets alone take 64 KB
      {"TIFF: 16384 LZW strips past the end of the file", SharedChunks(beyond, {}), iffTIFF, honest, 70000},
  };
  for (const Case& c : cases) ExpectBounded(c);
}

// A w x h page of bps-bit samples, one per pixel, palette (with its colour map) or grey, in one
// strip of `coded` bytes of the coding given.
std::vector<uint8_t> LowDepthPage(uint32_t w, uint32_t h, uint32_t bps, bool palette, const std::vector<uint8_t>& coded,
                                  uint32_t compression) {
  TinyTiff t;
  const uint32_t at = t.Block(coded);
  std::vector<TinyTiff::Entry> tags = {{256, 4, {w}},         {257, 4, {h}},     {258, 3, {bps}},
                                       {259, 3, {compression}}, {262, 3, {palette ? 3u : 1u}},
                                       {273, 4, {at}},          {277, 3, {1}},     {278, 4, {h}},
                                       {279, 4, {uint32_t(coded.size())}}};
  if (palette) {
    std::vector<uint32_t> map(3u << bps);
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint32_t(i * 40503u) & 0xFFFF;
    tags.push_back({320, 3, map});
  }
  t.First(t.Dir(tags));
  return t.Bytes();
}

// The same with `data` in one Deflate strip.
std::vector<uint8_t> LowDepthPage(uint32_t w, uint32_t h, uint32_t bps, bool palette, const std::vector<uint8_t>& data) {
  return LowDepthPage(w, h, bps, palette, Deflated(data), 32946);
}

// A page of a few bits a pixel is held at its own depth until its data has decoded, and delivered
// (in 24 bits, many times its decoded bytes) only as far as the data reached. A Deflate strip of
// 3 MB of zeros holds that many bytes of rows: what is kept of them is held against an honest page
// of those rows.
TEST_F(ReaderBounds, TIFFLowDepthPagesNeedAllTheirBytes) {
  // 3800 bytes that LZW reads as 3377 literal codes: the most a strip of that size could decode to
  // is about 13 MB, which these pages claim
  const std::vector<uint8_t> lzw(3800, 0);
  const Case cases[] = {
      {"TIFF: 16384 x 6000 1-bit palette from 3 KB of Deflate", LowDepthPage(16384, 6000, 1, true, Zeros(3100000)),
       iffTIFF, LowDepthPage(16384, 3100000 / 2048, 1, true, Zeros(3100000 / 2048 * 2048))},
      {"TIFF: 8192 x 3000 4-bit grey from 3 KB of Deflate", LowDepthPage(8192, 3000, 4, false, Zeros(3100000)),
       iffTIFF, LowDepthPage(8192, 3100000 / 4096, 4, false, Zeros(3100000 / 4096 * 4096))},
      {"TIFF: 16384 x 6700 1-bit palette from 3800 bytes of LZW", LowDepthPage(16384, 6700, 1, true, lzw, 5), iffTIFF,
       LowDepthPage(64, 64, 1, true, Zeros(512))},
      {"TIFF: 8192 x 6700 2-bit palette from 3800 bytes of LZW", LowDepthPage(8192, 6700, 2, true, lzw, 5), iffTIFF,
       LowDepthPage(64, 64, 2, true, Zeros(1024))},
      {"TIFF: 8192 x 3350 4-bit grey from 3800 bytes of LZW", LowDepthPage(8192, 3350, 4, false, lzw, 5), iffTIFF,
       LowDepthPage(64, 64, 4, false, Zeros(2048))},
      {"TIFF: 4096 x 6700 4-bit palette from 3800 bytes of LZW", LowDepthPage(4096, 6700, 4, true, lzw, 5), iffTIFF,
       LowDepthPage(64, 64, 4, true, Zeros(2048))},
  };
  for (const Case& c : cases) ExpectBounded(c);
  // an honest page of that kind, its data all there, still reads whole
  const Outcome o = Load(LowDepthPage(2048, 2048, 1, true, Zeros(2048 * 2048 / 8)), iffTIFF);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.h, 2048);
}

// A cut low-depth Deflate page keeps the rows its bytes decode to, with the abort flag: the page's
// 2048 rows of 2 KB deflate to 4 KB, of which the first half is kept.
TEST_F(ReaderBounds, CutLowDepthPageKeepsItsRows) {
  const uint32_t w = 16384, h = 2048;
  std::vector<uint8_t> data(size_t(w / 8) * h);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 2048 * 37 % 5 == 0 ? 0xF0 : 0x00);
  std::vector<uint8_t> coded = Deflated(data);
  coded.resize(coded.size() / 2);
  const std::vector<uint8_t> file = LowDepthPage(w, h, 1, true, coded, 32946);
  EXPECT_LE(file.size(), 4096u);
  TIEBitmap b;
  TImageryIO io(&b);
  const int64_t held = HeldLoading(io, file, iffTIFF);
  std::printf("[ held ] %-60s %8lld KiB  (file %u bytes), %d rows\n", "TIFF: cut 16384 x 2048 1-bit palette Deflate",
              (long long)(held >> 10), unsigned(file.size()), b.GetImageHeight());
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(io.Params.TIFFWarning.empty());
  ASSERT_EQ(b.GetImageWidth(), int(w));
  ASSERT_GT(b.GetImageHeight(), 0);
  ASSERT_LT(b.GetImageHeight(), int(h));
  EXPECT_LT(held, int64_t(b.GetImageHeight()) * w * 3 + 16 * kMiB);
  // the rows kept are the page's: colour-map entry 1 where a bit is set
  const std::vector<uint8_t> rgb = RGBOf(b);
  auto entry = [](uint32_t i) {
    return std::vector<uint8_t>{uint8_t((i * 40503u & 0xFFFF) >> 8), uint8_t(((i + 2) * 40503u & 0xFFFF) >> 8),
                                uint8_t(((i + 4) * 40503u & 0xFFFF) >> 8)};
  };
  for (uint32_t y = 0; y < uint32_t(b.GetImageHeight()); y += 97)
    for (uint32_t x = 0; x < w; x += 1021) {
      const bool set = data[size_t(y) * (w / 8) + x / 8] >> (7 - x % 8) & 1;
      const std::vector<uint8_t> want = entry(set ? 1 : 0);
      ASSERT_EQ(std::vector<uint8_t>(rgb.begin() + ptrdiff_t((size_t(y) * w + x) * 3),
                                     rgb.begin() + ptrdiff_t((size_t(y) * w + x) * 3 + 3)),
                want)
          << x << "," << y;
    }
}

// An LZW strip may decode to 3641 times its bytes at most; pages of 8-bit samples that claim four
// times what a strip of 3800 (2400 with a colour map) bytes could give, grey and RGB decoded into
// the bitmap and palette through a sample plane, are not read beyond what it can give; nor is a
// page in one huge tile, whose decoding buffer its bytes bound too.
TEST_F(ReaderBounds, TIFFCompressedPagesNeedAllTheirBytes) {
  const std::vector<uint8_t> lzw(3800, 0);
  SharedPage grey;
  grey.w = 8192;
  grey.h = 6750;
  grey.rows = grey.h;
  grey.spp = 1;
  grey.compression = 5;
  SharedPage rgb = grey;
  rgb.h = rgb.rows = 2250;
  rgb.spp = 3;
  SharedPage tile = rgb;  // one tile of the whole page: cut to the rows its bytes can bound
  tile.w = tile.h = tile.tile = 16384;
  const std::vector<uint8_t> lzwTile(3000, 0);
  SharedPage honest = grey;  // uncompressed
  honest.w = honest.h = honest.rows = 64;
  honest.compression = 1;
  const std::vector<uint8_t> honestGrey = SharedChunks(honest, Zeros(64 * 64));
  honest.spp = 3;
  const Case cases[] = {
      {"TIFF: 8192 x 6750 8-bit grey from 3800 bytes of LZW", SharedChunks(grey, lzw), iffTIFF, honestGrey},
      {"TIFF: 8192 x 2250 RGB from 3800 bytes of LZW", SharedChunks(rgb, lzw), iffTIFF,
       SharedChunks(honest, Zeros(64 * 64 * 3))},
      {"TIFF: 8192 x 4266 8-bit palette from 2400 bytes of LZW",
       LowDepthPage(8192, 4266, 8, true, std::vector<uint8_t>(2400, 0), 5), iffTIFF,
       LowDepthPage(64, 64, 8, true, Zeros(4096))},
      {"TIFF: 16384 x 16384 RGB in one tile of 3000 bytes of LZW", SharedChunks(tile, lzwTile), iffTIFF,
       SharedChunks(honest, Zeros(64 * 64 * 3))},
  };
  for (const Case& c : cases) ExpectBounded(c);
}

// A w x h RGB uncompressed page in tiles of tile x tile (chunky), or planar in strips of `rows`
// rows laid plane by plane within each band; only the first `present` chunks in the file, the
// others' offsets past its end (a file cut after them). `picture`: the page's R, G, B rows.
std::vector<uint8_t> CutUncompressed(uint32_t w, uint32_t h, uint32_t tile, uint32_t rows, size_t present,
                                     std::vector<uint8_t>& picture) {
  picture.resize(size_t(w) * h * 3);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + i / 3001);
  auto sample = [&](uint32_t x, uint32_t y, uint32_t c) -> uint8_t {
    return x < w && y < h ? picture[(size_t(y) * w + x) * 3 + c] : 0;
  };
  struct Chunk {
    uint32_t index;
    std::vector<uint8_t> bytes;
  };
  std::vector<Chunk> order;  // in file order
  const uint32_t down = tile ? (h + tile - 1) / tile : (h + rows - 1) / rows;
  const uint32_t across = tile ? (w + tile - 1) / tile : 1;
  for (uint32_t cy = 0; cy < down; ++cy)
    for (uint32_t k = 0; k < (tile ? across : 3); ++k) {
      Chunk c;
      if (tile) {
        c.index = cy * across + k;
        for (uint32_t y = 0; y < tile; ++y)
          for (uint32_t x = 0; x < tile; ++x)
            for (uint32_t s = 0; s < 3; ++s) c.bytes.push_back(sample(k * tile + x, cy * tile + y, s));
      } else {
        c.index = k * down + cy;  // plane k
        for (uint32_t y = cy * rows; y < std::min(h, (cy + 1) * rows); ++y)
          for (uint32_t x = 0; x < w; ++x) c.bytes.push_back(sample(x, y, k));
      }
      order.push_back(c);
    }
  TinyTiff t;
  std::vector<uint32_t> offsets(order.size()), counts(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    offsets[order[i].index] = i < present ? t.Block(order[i].bytes) : 0x7F000000u + uint32_t(i) * 16;
    counts[order[i].index] = uint32_t(order[i].bytes.size());
  }
  std::vector<TinyTiff::Entry> tags = {{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {1}},
                                       {262, 3, {2}}, {277, 3, {3}}, {284, 3, {tile ? 1u : 2u}}};
  if (tile) {
    tags.insert(tags.end(), {{322, 3, {tile}}, {323, 3, {tile}}, {324, 4, offsets}, {325, 4, counts}});
  } else {
    tags.insert(tags.end(), {{273, 4, offsets}, {278, 3, {rows}}, {279, 4, counts}});
  }
  t.First(t.Dir(tags));
  return t.Bytes();
}

// A cut uncompressed page of over a megabyte holding under a quarter of its bytes keeps the rows
// it holds in every tile across and every plane, tiled or planar as well as in chunky strips.
TEST_F(ReaderBounds, CutUncompressedPagesKeepTheirRows) {
  struct Cut {
    const char* what;
    uint32_t tile, rows;
    size_t present;
    int heldRows;
  };
  const Cut cuts[] = {
      {"tiled, 4 rows of 19 tiles and 7 more", 64, 0, 4 * 19 + 7, 4 * 64},
      {"planar, strips of 16 rows laid band by band, 15 bands and a plane", 0, 16, 15 * 3 + 1, 15 * 16},
  };
  for (const Cut& c : cuts) {
    std::vector<uint8_t> picture;
    const std::vector<uint8_t> file = CutUncompressed(1200, 1200, c.tile, c.rows, c.present, picture);
    TIEBitmap b;
    TImageryIO io(&b);
    const int64_t held = HeldLoading(io, file, iffTIFF);
    std::printf("[ held ] cut %-56s %8lld KiB  (file %u bytes), %d rows\n", c.what, (long long)(held >> 10),
                unsigned(file.size()), b.GetImageHeight());
    EXPECT_LT(held, int64_t(file.size()) + 16 * kMiB) << c.what;
    EXPECT_TRUE(io.Aborting) << c.what;
    ASSERT_EQ(b.GetImageWidth(), 1200) << c.what;
    ASSERT_EQ(b.GetImageHeight(), c.heldRows) << c.what;
    picture.resize(size_t(1200) * 3 * size_t(c.heldRows));
    EXPECT_EQ(RGBOf(b), picture) << c.what;
  }
}

// n bytes PackBits-coded: runs of one value as repeats, the rest as literals.
std::vector<uint8_t> PackBits(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && run < 128 && d[i + run] == d[i]) ++run;
    if (run > 1) {
      out.push_back(uint8_t(257 - run));
      out.push_back(d[i]);
      i += run;
      continue;
    }
    size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && d[i + lit] == d[i + lit + 1])) ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), d + i, d + i + lit);
    i += lit;
  }
  return out;
}

// A w x h page of spp 8-bit samples (grey or RGB) in PackBits, in tiles of tile x tile (chunky) or,
// planar, in strips of `rows` rows plane after plane; the file cut `keep` bytes into its chunks
// (the directory first). The samples run in steps of 128 pixels, so the data packs about as tightly
// as PackBits can. `picture`: the page's samples, interleaved.
std::vector<uint8_t> CutPackBits(uint32_t w, uint32_t h, uint32_t spp, uint32_t tile, uint32_t rows, size_t keep,
                                 std::vector<uint8_t>& picture) {
  auto sample = [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x / 128 * 13 + y * 7 + c * 50); };
  picture.resize(size_t(w) * h * spp);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < spp; ++c) picture[(size_t(y) * w + x) * spp + c] = sample(x, y, c);
  std::vector<std::vector<uint8_t>> chunks;  // in index order, which is file order
  if (tile) {
    for (uint32_t ty = 0; ty < (h + tile - 1) / tile; ++ty)
      for (uint32_t tx = 0; tx < (w + tile - 1) / tile; ++tx) {
        std::vector<uint8_t> coded, row(size_t(tile) * spp);
        for (uint32_t y = ty * tile; y < (ty + 1) * tile; ++y) {
          for (uint32_t x = 0; x < tile; ++x)
            for (uint32_t c = 0; c < spp; ++c) row[size_t(x) * spp + c] = sample(tx * tile + x, y, c);
          const std::vector<uint8_t> r = PackBits(row.data(), row.size());
          coded.insert(coded.end(), r.begin(), r.end());
        }
        chunks.push_back(coded);
      }
  } else {
    for (uint32_t c = 0; c < spp; ++c)
      for (uint32_t s = 0; s < (h + rows - 1) / rows; ++s) {
        std::vector<uint8_t> coded, row(w);
        for (uint32_t y = s * rows; y < std::min(h, (s + 1) * rows); ++y) {
          for (uint32_t x = 0; x < w; ++x) row[x] = sample(x, y, c);
          const std::vector<uint8_t> r = PackBits(row.data(), row.size());
          coded.insert(coded.end(), r.begin(), r.end());
        }
        chunks.push_back(coded);
      }
  }
  // the directory is written first, so the chunks' offsets are known before their bytes
  TinyTiff t;
  std::vector<uint32_t> offsets, counts;
  uint32_t at = 0;
  for (const auto& c : chunks) {
    offsets.push_back(at);
    counts.push_back(uint32_t(c.size()));
    at += uint32_t(c.size());
  }
  std::vector<TinyTiff::Entry> tags = {{256, 4, {w}},   {257, 4, {h}}, {258, 3, std::vector<uint32_t>(spp, 8)},
                                       {259, 3, {32773}}, {262, 3, {spp == 3 ? 2u : 1u}},
                                       {277, 3, {spp}},   {284, 3, {tile ? 1u : 2u}}};
  const uint16_t offTag = tile ? 324 : 273, cntTag = tile ? 325 : 279;
  if (tile) tags.insert(tags.end(), {{322, 3, {tile}}, {323, 3, {tile}}});
  else tags.push_back({278, 3, {rows}});
  tags.push_back({offTag, 4, offsets});
  tags.push_back({cntTag, 4, counts});
  // a first pass finds where the chunks start, after the directory
  TinyTiff probe;
  probe.First(probe.Dir(tags));
  const uint32_t base = uint32_t(probe.Bytes().size());
  for (uint32_t& o : tags[tags.size() - 2].values) o += base;
  t.First(t.Dir(tags));
  std::vector<uint8_t> f = t.Bytes();
  EXPECT_EQ(f.size(), size_t(base));
  for (const auto& c : chunks) f.insert(f.end(), c.begin(), c.end());
  f.resize(std::min(f.size(), size_t(base) + keep));
  return f;
}

// A cut compressed page whose bytes, as tightly packed as they are, cannot make up all of it is read
// as far as they go, tiled or planar with several strips a plane: the rows the file holds whole come
// out as they were written, with the abort flag.
TEST_F(ReaderBounds, CutCompressedPagesKeepTheirRows) {
  struct Cut {
    const char* what;
    uint32_t w, h, spp, tile, rows;
    size_t keep;
    int wholeRows;  // the rows whose every chunk is in the file
  };
  const Cut cuts[] = {
      // 256 tiles of 1 KB, the file cut 500 bytes past its half
      {"4096 x 4096 grey, tiles of 256, cut past half", 4096, 4096, 1, 256, 0, 128 * 1024 + 500, 8 * 256},
      // 3 planes of 32 strips of 64 rows, 2 KB each; cut 100 bytes past half the third plane
      {"2048 x 2048 RGB planar, 32 strips a plane, cut in the third plane", 2048, 2048, 3, 0, 64,
       80 * 2048 + 100, 16 * 64},
  };
  for (const Cut& c : cuts) {
    std::vector<uint8_t> picture;
    const std::vector<uint8_t> file = CutPackBits(c.w, c.h, c.spp, c.tile, c.rows, c.keep, picture);
    TIEBitmap b;
    TImageryIO io(&b);
    const int64_t held = HeldLoading(io, file, iffTIFF);
    std::printf("[ held ] cut %-56s %8lld KiB  (file %u bytes), %d rows\n", c.what, (long long)(held >> 10),
                unsigned(file.size()), b.GetImageHeight());
    EXPECT_TRUE(io.Aborting) << c.what;
    ASSERT_EQ(b.GetImageWidth(), int(c.w)) << c.what;
    ASSERT_GE(b.GetImageHeight(), c.wholeRows) << c.what;
    EXPECT_LT(held, int64_t(c.w) * c.h * 3 + 16 * kMiB) << c.what;
    for (int y = 0; y < c.wholeRows; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        const uint8_t* e = &picture[(size_t(y) * c.w + x) * c.spp];
        const TIERGB p = b.GetPixelRGB(int(x), y);
        const uint8_t r = e[0], g = e[c.spp == 3 ? 1 : 0], bl = e[c.spp == 3 ? 2 : 0];
        ASSERT_TRUE(p.r == r && p.g == g && p.b == bl) << c.what << ": " << x << "," << y;
      }
  }
}

// A w x h JPEG of the test picture, grey or colour, written by the library.
std::vector<uint8_t> JPEGOf(int w, int h, bool grey, bool progressive = false) {
  TIEBitmap pic;
  MakePicture(pic, w, h);
  TImageryIO io(&pic);
  io.Params.JPEGColorSpace = grey ? 1 : 2;
  io.Params.JPEGProgressive = progressive;
  TIEMemoryStream m;
  io.SaveJPEGStream(m);
  return StreamBytes(m);
}

// `jpeg` with the frame of its first baseline or progressive SOF made w x h.
std::vector<uint8_t> WithFrame(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
  size_t sof = 2;
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && (jpeg[sof + 1] == 0xC0 || jpeg[sof + 1] == 0xC2))) ++sof;
  EXPECT_LT(sof + 9, jpeg.size());
  if (sof + 9 >= jpeg.size()) return jpeg;
  jpeg[sof + 5] = uint8_t(h >> 8);
  jpeg[sof + 6] = uint8_t(h);
  jpeg[sof + 7] = uint8_t(w >> 8);
  jpeg[sof + 8] = uint8_t(w);
  return jpeg;
}

// A JPEG's frame is bounded by the blocks its bytes can code, before the decoder reserves its rows
// (and, for progressive frames, its coefficients).
TEST_F(ReaderBounds, JPEGFramesNeedTheirBytes) {
  const std::vector<uint8_t> honest = JPEGOf(16, 16, false);
  const Case cases[] = {
      {"JPEG: 16384 x 16384 colour from a 16 x 16 stream", WithFrame(honest, 16384, 16384), iffJPEG, honest},
      {"JPEG: 16384 x 16384 grey from a 16 x 16 stream", WithFrame(JPEGOf(16, 16, true), 16384, 16384), iffJPEG,
       honest},
      {"JPEG: 16384 x 16384 progressive from a 16 x 16 stream", WithFrame(JPEGOf(16, 16, false, true), 16384, 16384),
       iffJPEG, honest},
  };
  for (const Case& c : cases) {
    ExpectBounded(c);
    EXPECT_TRUE(Load(c.file, iffJPEG).aborted) << c.what;
  }
  // a flat picture, a few bits a block, still reads whole
  TIEBitmap pic;
  pic.Allocate(2048, 2048, ie24RGB);
  pic.Fill(0x808080);
  TImageryIO io(&pic);
  io.Params.JPEGProgressive = true;
  TIEMemoryStream m;
  io.SaveJPEGStream(m);
  const Outcome o = Load(StreamBytes(m), iffJPEG);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.w, 2048);
}

// A w x h JPEG-in-TIFF page of one strip holding `jpeg`.
std::vector<uint8_t> JPEGPage(uint32_t w, uint32_t h, bool grey, const std::vector<uint8_t>& jpeg) {
  TinyTiff t;
  const uint32_t at = t.Block(jpeg);
  std::vector<TinyTiff::Entry> tags = ImageTags(w, h, grey ? 1 : 3, grey ? 1 : 2, at, uint32_t(jpeg.size()), 7);
  t.First(t.Dir(tags));
  return t.Bytes();
}

// The frame of a JPEG-in-TIFF chunk is the one the JPEG decoder reads, stray bytes before its
// marker and all; a frame the chunk cannot use is refused before it is decoded.
TEST_F(ReaderBounds, JPEGInTIFFFramesAreTheDecodersOwn) {
  std::vector<uint8_t> huge = WithFrame(JPEGOf(16, 16, true), 65500, 4096);
  size_t sof = 2;
  while (sof + 9 < huge.size() && !(huge[sof] == 0xFF && huge[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, huge.size());
  huge.insert(huge.begin() + ptrdiff_t(sof), 0x00);  // the decoder steps over it with a warning
  SharedPage strips;  // 512 colour strips at one offset, no counts
  strips.spp = 3;
  strips.compression = 7;
  strips.counts = false;
  const std::vector<uint8_t> honest = JPEGPage(16, 16, true, JPEGOf(16, 16, true));
  const Case cases[] = {
      {"JPEG-in-TIFF: a 16 x 16 page whose strip claims 65500 x 4096", JPEGPage(16, 16, true, huge), iffTIFF,
       honest},
      {"JPEG-in-TIFF: 512 strips at one offset, no counts", SharedChunks(strips, JPEGOf(8, 8, false)), iffTIFF,
       honest},
  };
  for (const Case& c : cases) ExpectBounded(c);
  const Outcome o = Load(cases[0].file, iffTIFF);
  EXPECT_TRUE(o.aborted);
}

// Strips that legally share one block read as PIL reads them; strips without counts, laid one after
// another, each end where the next begins.
TEST_F(ReaderBounds, TIFFSharedAndCountlessStripsReadRight) {
  const uint32_t w = 40, h = 48, rows = 8;
  // every strip of the shared page holds the same 8 rows
  std::vector<uint8_t> band(size_t(w) * rows * 3), strips;
  for (size_t i = 0; i < band.size(); ++i) band[i] = uint8_t(i * 13 + i / 120);
  std::vector<uint8_t> picture;
  for (uint32_t s = 0; s < h / rows; ++s) picture.insert(picture.end(), band.begin(), band.end());
  SharedPage shared;
  shared.w = w;
  shared.h = h;
  shared.spp = 3;
  shared.rows = rows;
  const std::vector<uint8_t> sharedFile = SharedChunks(shared, Deflated(band));
  // the count-less page: its own block per strip, in order, with different rows
  TinyTiff t;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> distinct(picture.size());
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i * 5 + i / 97);
  for (uint32_t s = 0; s < h / rows; ++s) {
    const size_t at = size_t(s) * band.size();
    offsets.push_back(t.Block(Deflated(std::vector<uint8_t>(distinct.begin() + ptrdiff_t(at),
                                                            distinct.begin() + ptrdiff_t(at + band.size())))));
  }
  t.First(t.Dir({{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {32946}}, {262, 3, {2}},
                 {273, 4, offsets}, {277, 3, {3}}, {278, 3, {rows}}}));
  struct Page {
    const char* what;
    std::vector<uint8_t> file;
    std::vector<uint8_t> expected;  // empty: ask PIL
  };
  const Page pages[] = {{"shared block", sharedFile, {}}, {"no counts", t.Bytes(), distinct}};
  for (const Page& p : pages) {
    std::vector<uint8_t> expected = p.expected;
    if (expected.empty()) {
      if (!ToolsPresent()) continue;
      ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("shared.tif"), p.file.data(), p.file.size()));
      Host("/usr/bin/python3 -c \"from PIL import Image; "
           "open('shared.rgb', 'wb').write(Image.open('shared.tif').convert('RGB').tobytes())\"");
      expected = FileBytes(tq::WorkFile("shared.rgb"));
      ASSERT_EQ(expected, picture) << "PIL reads the shared block otherwise";
    }
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(p.file.data(), int64_t(p.file.size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    ASSERT_FALSE(io.Aborting) << p.what;
    ASSERT_EQ(b.GetImageWidth(), int(w)) << p.what;
    ASSERT_EQ(b.GetImageHeight(), int(h)) << p.what;
    EXPECT_EQ(RGBOf(b), expected) << p.what;
  }
}

// A sparse tiled page (tiles of offset and count 0 left out, the first and an edge one among them)
// reads its present tiles as PIL reads the page with every tile present, and leaves the others
// blank: no header bytes read as pixels, no abort flag.
TEST_F(ReaderBounds, SparseTilesAreBlank) {
  if (!ToolsPresent()) GTEST_SKIP() << "needs the host's python";
  const uint32_t w = 40, h = 40, tile = 16, across = 3, down = 3;
  const std::vector<uint32_t> sparse = {0, 5, 7};
  for (const uint32_t compression : {1u, 8u, 32773u}) {
    TinyTiff whole, holed;
    std::vector<uint32_t> offsets, counts, holedOffsets, holedCounts;
    for (uint32_t i = 0; i < across * down; ++i) {
      std::vector<uint8_t> px(size_t(tile) * tile * 3);
      for (size_t k = 0; k < px.size(); ++k) px[k] = uint8_t(k * 7 + i * 31 + k / 48);
      const std::vector<uint8_t> coded = compression == 1 ? px : compression == 8 ? Deflated(px)
                                                                                    : PackBits(px.data(), px.size());
      offsets.push_back(whole.Block(coded));
      counts.push_back(uint32_t(coded.size()));
      const bool left = std::count(sparse.begin(), sparse.end(), i) > 0;
      holedOffsets.push_back(left ? 0 : holed.Block(coded));
      holedCounts.push_back(left ? 0 : uint32_t(coded.size()));
    }
    auto dir = [&](TinyTiff& t, const std::vector<uint32_t>& off, const std::vector<uint32_t>& cnt) {
      t.First(t.Dir({{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {compression}}, {262, 3, {2}},
                     {277, 3, {3}}, {322, 3, {tile}}, {323, 3, {tile}}, {324, 4, off}, {325, 4, cnt}}));
    };
    dir(whole, offsets, counts);
    dir(holed, holedOffsets, holedCounts);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("whole.tif"), whole.Bytes().data(), whole.Bytes().size()));
    Host("/usr/bin/python3 -c \"from PIL import Image; "
         "open('whole.rgb', 'wb').write(Image.open('whole.tif').convert('RGB').tobytes())\"");
    std::vector<uint8_t> expected = FileBytes(tq::WorkFile("whole.rgb"));
    ASSERT_EQ(expected.size(), size_t(w) * h * 3) << compression;
    for (uint32_t i : sparse)
      for (uint32_t y = i / across * tile; y < std::min(h, (i / across + 1) * tile); ++y)
        for (uint32_t x = i % across * tile; x < std::min(w, (i % across + 1) * tile); ++x)
          for (int c = 0; c < 3; ++c) expected[(size_t(y) * w + x) * 3 + c] = 0;
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(holed.Bytes().data(), int64_t(holed.Bytes().size()));
    io.LoadStreamAsFileType(m, iffTIFF);
    EXPECT_FALSE(io.Aborting) << compression;
    ASSERT_EQ(b.GetImageWidth(), int(w)) << compression;
    ASSERT_EQ(b.GetImageHeight(), int(h)) << compression;
    EXPECT_EQ(RGBOf(b), expected) << compression;
  }
}

// ---- PSD ----------------------------------------------------------------------------------------

// A 4 x 4 RGB file whose one 2 x 2 layer has a user mask of the rectangle given, its channel 4 bytes.
std::vector<uint8_t> PSDWithMask(uint32_t maskRight, uint32_t maskBottom) {
  using psdtest::Bytes;
  const std::vector<uint8_t> px = {10, 20, 30, 40};
  Bytes rec;
  rec.u32(0).u32(0).u32(2).u32(2).u16(4);
  for (int id : {0, 1, 2, -2}) rec.u16(id & 0xFFFF).u32(2 + 4);
  rec.str("8BIMnorm").u8(255).u8(0).u8(0).u8(0);
  Bytes extra;
  extra.u32(20).u32(0).u32(0).u32(maskBottom).u32(maskRight).u8(0).u8(0).u16(0);
  extra.u32(0).u8(3).str("abc");
  rec.block(extra.b);
  for (int c = 0; c < 4; ++c) rec.u16(0).raw(px);
  Bytes info;
  info.u16(1).raw(rec.b);
  Bytes section;
  section.block(info.b).u32(0);
  Bytes img;
  img.u16(0).raw(std::vector<uint8_t>(4 * 4 * 3, 90));
  return psdtest::MakePSD(3, 4, 4, 8, 3, {}, {}, section.b, img.b);
}

// A 4 x 4 RGB file of `count` w x h layers of three channels, every layer claiming all the channel
// data there is (`data` bytes, in the first layer's first channel), which each could fill alone.
std::vector<uint8_t> PSDWithLayers(int count, uint32_t w, uint32_t h, uint32_t data) {
  using psdtest::Bytes;
  Bytes info;
  info.u16(count);
  for (int i = 0; i < count; ++i) {
    info.u32(0).u32(0).u32(h).u32(w).u16(3);
    info.u16(0).u32(data - 4).u16(1).u32(2).u16(2).u32(2);
    info.str("8BIMnorm").u8(255).u8(0).u8(0).u8(0);
    Bytes extra;
    extra.u32(0).u32(0).u8(0).u8(0).u8(0).u8(0);
    info.block(extra.b);
  }
  info.u16(0).raw(std::vector<uint8_t>(data - 6, 0)).u16(0).u16(0);
  Bytes section;
  section.block(info.b).u32(0);
  Bytes img;
  img.u16(0).raw(std::vector<uint8_t>(4 * 4 * 3, 90));
  return psdtest::MakePSD(3, 4, 4, 8, 3, {}, {}, section.b, img.b);
}

// A w x h RGB file whose merged image is PackBits with every row's byte count 0.
std::vector<uint8_t> PSDWithEmptyRows(uint32_t w, uint32_t h) {
  psdtest::Bytes img;
  img.u16(1).raw(std::vector<uint8_t>(size_t(h) * 3 * 2, 0));
  return psdtest::MakePSD(3, int(w), int(h), 8, 3, {}, {}, {}, img.b);
}

TEST_F(ReaderBounds, PSDChannelsNeedTheirBytes) {
  const Case cases[] = {
      {"PSD: a layer's user mask of 16384 x 16384 from 4 bytes", PSDWithMask(16384, 16384), iffPSD,
       PSDWithMask(2, 2)},
      {"PSD: 1048576 x 128 merged image of empty PackBits rows", PSDWithEmptyRows(1 << 20, 128), iffPSD,
       PSDWithMask(2, 2)},
  };
  for (const Case& c : cases) ExpectBounded(c);
  // with its layers read: every layer's rows must come from channel data of its own
  auto layersHeld = [](const std::vector<uint8_t>& file, bool& aborted) {
    psdtest::CodecCall call;
    TIEBitmap bitmap;
    TIEPSDLayerList layers;
    IEReleaseKeptBlock();  // no freed block kept from earlier work
    tq::HeldPeak peak;
    TIEMemStream m(file.data(), int64_t(file.size()));
    IEPSDRead(m, &bitmap, call.params, call.progress, true, &layers);
    aborted = call.abort;
    return peak.Rise();
  };
  bool honestAborted = true, aborted = false;
  const int64_t honest = layersHeld(PSDWithMask(2, 2), honestAborted);
  const std::vector<uint8_t> shared = PSDWithLayers(34, 1024, 1400, 1400);
  const int64_t held = layersHeld(shared, aborted);
  std::printf("[ held ] %-60s %8lld KiB  (honest %lld KiB, file %u bytes)%s\n",
              "PSD: 34 layers of 1024 x 1400 sharing 1400 bytes of channel data", (long long)(held >> 10),
              (long long)(honest >> 10), unsigned(shared.size()), aborted ? "  refused" : "");
  EXPECT_FALSE(honestAborted);
  EXPECT_LE(shared.size(), 4096u);
  EXPECT_TRUE(aborted);
  EXPECT_LE(held, honest + kAllowance);
}

// ---- JPEG 2000 ----------------------------------------------------------------------------------

// A w x h file of the test picture written by the library (JPEG 2000: in one tile).
std::vector<uint8_t> SavedAs(int w, int h, TIEFileFormatCode type) {
  TIEBitmap pic;
  MakePicture(pic, w, h);
  TImageryIO io(&pic);
  TIEMemoryStream m;
  io.SaveStreamAsFileType(m, type);
  return StreamBytes(m);
}

void PutU32BE(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

// The decoder sets up every tile of the image when it reads the code stream's header: a size
// segment whose image was made large while its tiles stayed small is refused before that.
TEST_F(ReaderBounds, JPEG2000TilesNeedTheirBytes) {
  const std::vector<uint8_t> j2k = SavedAs(24, 24, iffJ2K), jp2 = SavedAs(24, 24, iffJP2);
  // the image size in the size segment (right after the start of the code stream) changed, the
  // tiles of tw x th
  auto resized = [&](const std::vector<uint8_t>& honest, uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
    std::vector<uint8_t> f = honest;
    size_t soc = 0;
    while (soc + 44 < f.size() && !(f[soc] == 0xFF && f[soc + 1] == 0x4F && f[soc + 2] == 0xFF && f[soc + 3] == 0x51))
      ++soc;
    EXPECT_LT(soc + 44, f.size());
    PutU32BE(f, soc + 8, w);
    PutU32BE(f, soc + 12, h);
    PutU32BE(f, soc + 24, tw);
    PutU32BE(f, soc + 28, th);
    return f;
  };
  // the image header box of a JP2 made to agree
  auto withHeader = [](std::vector<uint8_t> f, uint32_t w, uint32_t h) {
    size_t at = 0;
    while (at + 12 < f.size() && std::string(f.begin() + ptrdiff_t(at), f.begin() + ptrdiff_t(at + 4)) != "ihdr") ++at;
    EXPECT_LT(at + 12, f.size());
    if (at + 12 < f.size()) {
      PutU32BE(f, at + 4, h);
      PutU32BE(f, at + 8, w);
    }
    return f;
  };
  const Case cases[] = {
      {"JPEG 2000: 40000 x 4096 in 64 x 64 tiles", resized(j2k, 40000, 4096, 64, 64), iffJ2K, j2k},
      {"JPEG 2000: 40000 x 40000 in 1024 x 1024 tiles", resized(j2k, 40000, 40000, 1024, 1024), iffJ2K, j2k},
      {"JPEG 2000: 4000 x 4000 in 24 x 24 tiles (decoded whole)", resized(j2k, 4000, 4000, 24, 24), iffJ2K, j2k},
      {"JP2: 40000 x 4096 in 64 x 64 tiles", resized(jp2, 40000, 4096, 64, 64), iffJP2, jp2},
      {"JPEG 2000: one 4096 x 4096 tile", resized(j2k, 4096, 4096, 4096, 4096), iffJ2K, j2k},
      {"JP2: one 4096 x 4096 tile", withHeader(resized(jp2, 4096, 4096, 4096, 4096), 4096, 4096), iffJP2, jp2},
  };
  for (const Case& c : cases) ExpectBounded(c);
  // an honest file of many small tiles, written by the OpenJPEG tools, still reads as they read it
  if (!ToolsPresent()) return;
  TIEBitmap pic;
  MakePicture(pic, 100, 70);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("tiles.ppm")));
  Host("/usr/bin/opj_compress -n 3 -t 16,16 -i tiles.ppm -o tiles.j2k >/dev/null");
  TIEBitmap b;
  TImageryIO io(&b);
  const std::vector<uint8_t> tiled = FileBytes(tq::WorkFile("tiles.j2k"));
  TIEMemStream m(tiled.data(), int64_t(tiled.size()));
  io.LoadStreamAsFileType(m, iffJ2K);
  ASSERT_FALSE(io.Aborting);
  ExpectHostDecodes(b, "tiles.j2k", "/usr/bin/opj_decompress -i {in} -o {out} >/dev/null");
}

// ---- embedded pictures --------------------------------------------------------------------------

void Append32(std::vector<uint8_t>& f, uint32_t v) {
  for (int k = 0; k < 4; ++k) f.push_back(uint8_t(v >> (8 * k)));
}

// An annotation block (Intel layout) of `marks` image marks, each a run-length 8-bit DIB of
// side x side pixels, one colour, from the two codes `00 01` (end of the image).
std::vector<uint8_t> ImageMarks(int marks, int32_t side) {
  std::vector<uint8_t> a;
  Append32(a, 0);
  Append32(a, 1);
  for (int m = 0; m < marks; ++m) {
    Append32(a, 5);  // the mark's attributes: type 1, an image
    Append32(a, 164);
    std::vector<uint8_t> attrs(164, 0);
    attrs[0] = 1;
    a.insert(a.end(), attrs.begin(), attrs.end());
    std::vector<uint8_t> dib;
    for (uint32_t v : {40u, uint32_t(side), uint32_t(side)}) Append32(dib, v);
    dib.insert(dib.end(), {1, 0, 8, 0});
    for (uint32_t v : {1u /* BI_RLE8 */, 2u, 0u, 0u, 1u, 0u}) Append32(dib, v);
    dib.insert(dib.end(), {0, 0, 255, 0, 0, 1});  // one colour, then the codes
    Append32(a, 6);
    Append32(a, 12);
    const char name[8] = {'O', 'i', 'D', 'I', 'B', 0, 0, 0};
    a.insert(a.end(), name, name + 8);
    Append32(a, uint32_t(dib.size()));
    a.insert(a.end(), dib.begin(), dib.end());
  }
  return a;
}

// An 8 x 8 grey page carrying the annotation block.
std::vector<uint8_t> AnnotatedTIFF(const std::vector<uint8_t>& annot) {
  TinyTiff t;
  const uint32_t at = t.Block(std::vector<uint8_t>(64, 128));
  std::vector<TinyTiff::Entry> tags = ImageTags(8, 8, 1, 1, at, 64);
  tags.push_back({32932, 1, std::vector<uint32_t>(annot.begin(), annot.end())});
  t.First(t.Dir(tags));
  return t.Bytes();
}

// One frame of side x side, code size 8, whose data is `blocks` sub-blocks of zeros.
std::vector<uint8_t> ZeroGIF(int side, int blocks) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(side), uint8_t(side >> 8), uint8_t(side),
                            uint8_t(side >> 8), 0xF7, 0, 0};
  for (int i = 0; i < 256; ++i) g.insert(g.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(side), uint8_t(side >> 8), uint8_t(side), uint8_t(side >> 8), 0, 8});
  for (int b = 0; b < blocks; ++b) {
    g.push_back(255);
    g.insert(g.end(), 255, 0);
  }
  g.insert(g.end(), {0, 0x3B});
  return g;
}

// Marks of a few bytes each that claim 4096 x 4096 pixels add up to no more than one bound together,
// in a full read and in a read of the parameters only; a GIF frame is bounded by what LZW can reach
// from its data.
TEST_F(ReaderBounds, EmbeddedPicturesNeedTheirBytes) {
  const std::vector<uint8_t> honestTIFF = AnnotatedTIFF(ImageMarks(2, 16));
  const Case cases[] = {
      {"TIFF: 40 image marks of 4096 x 4096 from 2 code bytes each", AnnotatedTIFF(ImageMarks(40, 4096)), iffTIFF,
       honestTIFF, 12000},
      {"TIFF parameters: 80 image marks of 4096 x 4096", AnnotatedTIFF(ImageMarks(80, 4096)), iffTIFF, honestTIFF,
       24000, true},
      {"GIF: 16384 x 16384 frame from 97 sub-blocks of zeros", ZeroGIF(16384, 97), iffGIF, SavedAs(8, 8, iffGIF),
       26000},
  };
  for (const Case& c : cases) ExpectBounded(c);
  // the marks are read, those of honest size with their images
  for (const auto& [file, images] : {std::make_pair(cases[0].file, false), std::make_pair(honestTIFF, true)}) {
    TIEBitmap b;
    TImageryIO io(&b);
    TIEMemStream m(file.data(), int64_t(file.size()));
    io.ReadStreamParamsAsFileType(m, iffTIFF);
    TIEImagingAnnot& marks = io.Params.GetImagingAnnot();
    ASSERT_EQ(marks.Count(), images ? 2 : 40);
    for (int i = 0; i < marks.Count(); ++i) EXPECT_EQ(bool(marks.Object(i).Image), images) << i;
  }
}

// ---- the other readers --------------------------------------------------------------------------

void PutLE(std::vector<uint8_t>& f, size_t at, uint32_t v, int n) {
  for (int k = 0; k < n; ++k) f[at + size_t(k)] = uint8_t(v >> (8 * k));
}

// Each reader's size fields made large in an honest file of its own (the data left as it was).
TEST_F(ReaderBounds, EveryReaderNeedsTheBytesItsHeaderClaims) {
  const std::vector<uint8_t> bmp = SavedAs(8, 8, iffBMP), pcx = SavedAs(8, 8, iffPCX), tga = SavedAs(8, 8, iffTGA),
                             png = SavedAs(8, 8, iffPNG), gif = SavedAs(8, 8, iffGIF);
  std::vector<uint8_t> bigBMP = bmp, bigPCX = pcx, bigTGA = tga, bigPNG = png, bigGIF = gif;
  PutLE(bigBMP, 18, 30000, 4);
  PutLE(bigBMP, 22, 30000, 4);
  PutLE(bigPCX, 8, 65000, 2);
  PutLE(bigPCX, 10, 65000, 2);
  PutLE(bigTGA, 12, 65000, 2);
  PutLE(bigTGA, 14, 65000, 2);
  PutU32BE(bigPNG, 16, 30000);
  PutU32BE(bigPNG, 20, 30000);
  PutU32BE(bigPNG, 29, uint32_t(crc32(0, &bigPNG[12], 17)));
  PutLE(bigGIF, 6, 65000, 2);
  PutLE(bigGIF, 8, 65000, 2);
  size_t desc = 13;
  while (desc + 9 < bigGIF.size() && bigGIF[desc] != 0x2C) ++desc;
  if (desc + 9 < bigGIF.size()) {
    PutLE(bigGIF, desc + 5, 65000, 2);
    PutLE(bigGIF, desc + 7, 65000, 2);
  }
  const std::string pnmText = "P6\n30000 30000\n255\n", pnmSmall = "P6\n8 8\n255\n";
  std::vector<uint8_t> bigPNM(pnmText.begin(), pnmText.end()), pnm(pnmSmall.begin(), pnmSmall.end());
  bigPNM.resize(bigPNM.size() + 192, 100);
  pnm.resize(pnm.size() + 192, 100);
  // type 0, fixed header 0, width and height 30000 in 7-bit groups, a few bytes of rows
  std::vector<uint8_t> bigWBMP = {0, 0, 0x81, 0xEA, 0x30, 0x81, 0xEA, 0x30}, wbmp = {0, 0, 8, 8};
  bigWBMP.resize(bigWBMP.size() + 64, 0x55);
  wbmp.resize(wbmp.size() + 8, 0x55);
  const Case cases[] = {
      {"BMP: 30000 x 30000 from 8 x 8 of data", bigBMP, iffBMP, bmp},
      {"PCX: 65001 x 65001 from 8 x 8 of data", bigPCX, iffPCX, pcx},
      {"TGA: 65000 x 65000 from 8 x 8 of data", bigTGA, iffTGA, tga},
      {"PNG: 30000 x 30000 from 8 x 8 of data", bigPNG, iffPNG, png},
      {"GIF: 65000 x 65000 from 8 x 8 of data", bigGIF, iffGIF, gif},
      {"PNM: 30000 x 30000 from 192 bytes", bigPNM, iffPXM, pnm},
      {"WBMP: 30000 x 30000 from 64 bytes", bigWBMP, iffWBMP, wbmp},
  };
  for (const Case& c : cases) ExpectBounded(c);
}

// A PNG chunk of `type` and `data` onto f.
void PutPNGChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data) {
  for (int k = 3; k >= 0; --k) f.push_back(uint8_t(data.size() >> (8 * k)));
  const size_t at = f.size();
  f.insert(f.end(), type, type + 4);
  f.insert(f.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, &f[at], uInt(data.size() + 4)));
  for (int k = 3; k >= 0; --k) f.push_back(uint8_t(crc >> (8 * k)));
}

// A w x h 1-bit palette PNG (black, white) of `rows` (a filter byte and w / 8 bytes each), its
// image data deflated and cut to its first `kept` bytes, an ancillary chunk of the bytes cut off in
// its place; `trns`: the entries' alpha, when not empty.
std::vector<uint8_t> OneBitPNG(uint32_t w, uint32_t h, const std::vector<uint8_t>& rows, size_t kept,
                               const std::vector<uint8_t>& trns = {}) {
  std::vector<uint8_t> z = Deflated(rows);
  const size_t cut = z.size() > kept ? z.size() - kept : 0;
  z.resize(z.size() - cut);
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  PutPNGChunk(f, "IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24),
                          uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 1, 3, 0, 0, 0});
  PutPNGChunk(f, "PLTE", {0, 0, 0, 255, 255, 255});
  if (!trns.empty()) PutPNGChunk(f, "tRNS", trns);
  PutPNGChunk(f, "IDAT", z);
  if (cut) PutPNGChunk(f, "ruSt", std::vector<uint8_t>(cut, 0));
  PutPNGChunk(f, "IEND", {});
  return f;
}

// A PNG of one bit a pixel is delivered in 24 bits: its bitmap is allocated only for the rows its
// data reaches, and an honest one still reads whole, as PIL reads it.
TEST_F(ReaderBounds, PNGRowsOfFewBitsNeedTheirData) {
  const uint32_t w = 16384;
  auto rowsOf = [&](uint32_t h) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y) {
      rows.push_back(0);
      rows.insert(rows.end(), w / 8, uint8_t(y % 7 == 0 ? 0xA5 : 0));
    }
    return rows;
  };
  // 1400 rows: over 64 MB in 24 bits
  const uint32_t h = 1400;
  const std::vector<uint8_t> rows = rowsOf(h);
  const std::vector<uint8_t> honest = OneBitPNG(64, 64, std::vector<uint8_t>(64 * 9, 0), SIZE_MAX);
  const std::vector<uint8_t> broken = OneBitPNG(w, h, rows, Deflated(rows).size() / 8);
  const Case cases[] = {{"PNG: 16384 x 1400 1-bit palette, its data cut to an eighth", broken, iffPNG, honest}};
  for (const Case& c : cases) ExpectBounded(c);
  // the rows the data reached are the picture's
  TIEBitmap b;
  TImageryIO io(&b);
  HeldLoading(io, broken, iffPNG);
  EXPECT_TRUE(io.Aborting);
  ASSERT_EQ(b.GetImageWidth(), int(w));
  ASSERT_GT(b.GetImageHeight(), 0);
  ASSERT_LT(b.GetImageHeight(), int(h));
  const std::vector<uint8_t> rgb = RGBOf(b);
  for (uint32_t y = 0; y < uint32_t(b.GetImageHeight()); ++y)
    for (uint32_t x = y % 13; x < w; x += 997) {
      const bool set = rows[size_t(y) * (w / 8 + 1) + 1 + x / 8] >> (7 - x % 8) & 1;
      ASSERT_EQ(rgb[(size_t(y) * w + x) * 3], set ? 255 : 0) << x << "," << y;
    }
  // kept in its own palette (over 64 MB in a byte a pixel), the rows it keeps keep their transparency
  {
    const uint32_t tall = 4200;
    const std::vector<uint8_t> tallRows = rowsOf(tall);
    const std::vector<uint8_t> clear = OneBitPNG(w, tall, tallRows, Deflated(tallRows).size() / 8, {0x40});
    TIEBitmap n;
    TImageryIO nio(&n);
    nio.Params.IsNativePixelFormat = true;
    HeldLoading(nio, clear, iffPNG);
    EXPECT_TRUE(nio.Aborting);
    ASSERT_EQ(n.GetPixelFormat(), ie8p);
    ASSERT_GT(n.GetImageHeight(), 0);
    ASSERT_LT(n.GetImageHeight(), int(tall));
    ASSERT_TRUE(n.AlphaPresent());
    TIEBitmap* a = n.GetAlphaChannel();
    for (uint32_t y = 0; y < uint32_t(n.GetImageHeight()); ++y)
      for (uint32_t x = y % 13; x < w; x += 997) {
        const bool set = tallRows[size_t(y) * (w / 8 + 1) + 1 + x / 8] >> (7 - x % 8) & 1;
        ASSERT_EQ(a->GetRowAddress(int(y))[x], set ? 255 : 0x40) << x << "," << y;
      }
  }
  if (!ToolsPresent()) return;
  const std::vector<uint8_t> whole = OneBitPNG(w, h, rows, SIZE_MAX);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("onebit.png"), whole.data(), whole.size()));
  Host("/usr/bin/python3 -c \"from PIL import Image; "
       "open('onebit.rgb', 'wb').write(Image.open('onebit.png').convert('RGB').tobytes())\"");
  TIEBitmap c;
  TImageryIO cio(&c);
  HeldLoading(cio, whole, iffPNG);
  ASSERT_FALSE(cio.Aborting);
  ASSERT_EQ(c.GetImageHeight(), int(h));
  EXPECT_TRUE(RGBOf(c) == FileBytes(tq::WorkFile("onebit.rgb")));
}

// A large interlaced PNG of one bit a pixel (a netpbm palette image, over 64 MB in 24 bits) cut
// short keeps its size and what its passes gave, with the abort flag: its data spreads over every
// row from the first pass on.
TEST_F(ReaderBounds, CutInterlacedPNGKeepsWhatItsPassesGave) {
  if (!ToolsPresent()) GTEST_SKIP() << "needs the host's python and netpbm";
  const uint32_t w = 16384, h = 1400;
  // a bitmap of hashed bytes, its clear pixels made red
  auto red = [](uint32_t x, uint32_t y) {
    return ((((x / 8) * 2654435761ull + y * 40503ull) >> 13) >> (7 - x % 8) & 1) == 0;
  };
  const std::string script =
      "import sys\n"
      "w, h = 16384, 1400\n"
      "out = sys.stdout.buffer\n"
      "out.write(b'P4 %d %d\\n' % (w, h))\n"
      "for y in range(h):\n"
      "    out.write(bytes(((i * 2654435761 + y * 40503) >> 13) & 0xFF for i in range(w // 8)))\n";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("interlaced.py"), script.data(), script.size()));
  Host("/usr/bin/python3 interlaced.py | pgmtoppm red | pnmtopng -interlace > interlaced.png");
  std::vector<uint8_t> file = FileBytes(tq::WorkFile("interlaced.png"));
  ASSERT_GT(file.size(), 1000u);
  ASSERT_EQ(file[28], 1) << "not interlaced";
  file.resize(file.size() * 6 / 10);
  TIEBitmap b;
  TImageryIO io(&b);
  const int64_t held = HeldLoading(io, file, iffPNG);
  std::printf("[ held ] %-60s %8lld KiB  (file %u bytes)\n", "PNG: cut interlaced 16384 x 1400 1-bit palette",
              (long long)(held >> 10), unsigned(file.size()));
  EXPECT_TRUE(io.Aborting);
  ASSERT_EQ(b.GetImageWidth(), int(w));
  ASSERT_EQ(b.GetImageHeight(), int(h));
  EXPECT_LT(held, int64_t(w) * h * 3 + kAllowance);
  // the first pass (every eighth pixel of every eighth row) is all there
  const std::vector<uint8_t> rgb = RGBOf(b);
  for (uint32_t y = 0; y < h; y += 8)
    for (uint32_t x = 0; x < w; x += 8) {
      const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      ASSERT_EQ(p[0], red(x, y) ? 255 : 0) << x << "," << y;
      ASSERT_EQ(p[1], 0) << x << "," << y;
    }
}

// A minimal explicit-VR little-endian DICOM file of one 8-bit grey frame, its pixel data `pixels`
// (for an encapsulated transfer syntax: the only fragment).
std::vector<uint8_t> DICOMOf(uint16_t rows, uint16_t cols, const std::string& syntax, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> f(128, 0);
  auto put = [&](std::initializer_list<uint32_t> v, int n) {
    for (uint32_t x : v)
      for (int k = 0; k < n; ++k) f.push_back(uint8_t(x >> (8 * k)));
  };
  auto element = [&](uint16_t g, uint16_t e, const char* vr, std::vector<uint8_t> value) {
    if (value.size() & 1) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? 0 : ' ');
    put({g, e}, 2);
    f.push_back(uint8_t(vr[0]));
    f.push_back(uint8_t(vr[1]));
    put({uint32_t(value.size())}, 2);
    f.insert(f.end(), value.begin(), value.end());
  };
  auto us = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}; };
  const std::string mono = "MONOCHROME2";
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  element(2, 0x10, "UI", std::vector<uint8_t>(syntax.begin(), syntax.end()));
  element(0x28, 0x02, "US", us(1));
  element(0x28, 0x04, "CS", std::vector<uint8_t>(mono.begin(), mono.end()));
  element(0x28, 0x10, "US", us(rows));
  element(0x28, 0x11, "US", us(cols));
  element(0x28, 0x100, "US", us(8));
  element(0x28, 0x101, "US", us(8));
  element(0x28, 0x103, "US", us(0));
  const bool native = syntax == "1.2.840.10008.1.2.1";
  put({0x7FE0, 0x10}, 2);
  f.insert(f.end(), {uint8_t(native ? 'O' : 'O'), uint8_t(native ? 'W' : 'B'), 0, 0});
  if (native) {
    put({uint32_t(pixels.size())}, 4);
  } else {  // an empty offset table, the fragment, the end of the sequence
    put({0xFFFFFFFFu}, 4);
    put({0xFFFE, 0xE000}, 2);
    put({0}, 4);
    put({0xFFFE, 0xE000}, 2);
    put({uint32_t(pixels.size())}, 4);
  }
  f.insert(f.end(), pixels.begin(), pixels.end());
  if (!native) {
    put({0xFFFE, 0xE0DD}, 2);
    put({0}, 4);
  }
  return f;
}

// A w x h DNG of one 16-bit RGGB mosaic in IFD 0, its strip `sensor`.
std::vector<uint8_t> DNGOf(uint32_t w, uint32_t h, const std::vector<uint8_t>& sensor) {
  TinyTiff t;
  const uint32_t at = t.Block(sensor);
  auto text = [](const std::string& v) {
    std::vector<uint32_t> out(v.begin(), v.end());
    out.push_back(0);
    return out;
  };
  t.First(t.Dir({{254, 4, {0}}, {256, 4, {w}}, {257, 4, {h}}, {258, 3, {16}}, {259, 3, {1}}, {262, 3, {32803}},
                 {271, 2, text("Testmake")}, {272, 2, text("Testcam")}, {273, 4, {at}}, {277, 3, {1}},
                 {278, 4, {h}}, {279, 4, {uint32_t(sensor.size())}}, {284, 3, {1}}, {33421, 3, {2, 2}},
                 {33422, 1, {0, 1, 1, 2}}, {50706, 1, {1, 4, 0, 0}}, {50708, 2, text("Testmake Testcam")},
                 {50717, 4, {4095}}}));
  return t.Bytes();
}

// The readers of icons, cursors, multi-page PCX, DICOM and camera raw files: the sizes inside their
// pages made large.
TEST_F(ReaderBounds, ContainerPagesNeedTheirBytes) {
  // an icon of one 8 x 8 32-bit image: its bitmap header (the height twice the image's, with the
  // mask) at 22, then the pixels and the mask
  std::vector<uint8_t> ico(22 + 40 + 8 * 8 * 4 + 8 * 4, 0x40);
  std::fill(ico.begin(), ico.begin() + 62, 0);
  PutLE(ico, 2, 1, 2);
  PutLE(ico, 4, 1, 2);
  ico[6] = ico[7] = 8;
  PutLE(ico, 10, 1, 2);
  PutLE(ico, 12, 32, 2);
  PutLE(ico, 14, uint32_t(ico.size() - 22), 4);
  PutLE(ico, 18, 22, 4);
  PutLE(ico, 22, 40, 4);
  PutLE(ico, 26, 8, 4);
  PutLE(ico, 30, 16, 4);
  PutLE(ico, 34, 1, 2);
  PutLE(ico, 36, 32, 2);
  const std::vector<uint8_t> dcx = SavedAs(8, 8, iffDCX);
  std::vector<uint8_t> bigICO = ico, bigDCX = dcx;
  PutLE(bigICO, 26, 30000, 4);
  PutLE(bigICO, 30, 60000, 4);
  std::vector<uint8_t> cur = ico, bigCUR = bigICO;
  cur[2] = bigCUR[2] = 2;
  // the first page's PCX header: its last column and row
  const uint32_t page = uint32_t(dcx[4] | dcx[5] << 8 | dcx[6] << 16 | uint32_t(dcx[7]) << 24);
  ASSERT_LT(page + 12, dcx.size());
  PutLE(bigDCX, page + 8, 65000, 2);
  PutLE(bigDCX, page + 10, 65000, 2);
  const std::string native = "1.2.840.10008.1.2.1", rle = "1.2.840.10008.1.2.5";
  // an RLE frame of one segment: runs of 128 bytes from two bytes each
  std::vector<uint8_t> runs(64, 0);
  runs[0] = 1;
  runs[4] = 64;
  for (int i = 0; i < 1500; ++i) runs.insert(runs.end(), {0x81, 0x40});
  std::vector<uint8_t> smallRuns(64, 0);
  smallRuns[0] = 1;
  smallRuns[4] = 64;
  smallRuns.insert(smallRuns.end(), {0x81, 0x40});
  const Case cases[] = {
      {"ICO: a 30000 x 30000 image from 8 x 8 of data", bigICO, iffICO, ico},
      {"CUR: a 30000 x 30000 image from 8 x 8 of data", bigCUR, iffCUR, cur},
      {"DCX: a 65001 x 65001 page from 8 x 8 of data", bigDCX, iffDCX, dcx},
      {"DICOM: 65000 x 65000 native from 64 bytes", DICOMOf(65000, 65000, native, Zeros(64)), iffDICOM,
       DICOMOf(8, 8, native, Zeros(64))},
      {"DICOM: 65000 x 65000 RLE from 3 KB", DICOMOf(65000, 65000, rle, runs), iffDICOM, DICOMOf(8, 16, rle, smallRuns)},
      {"RAW: a 30000 x 30000 DNG mosaic from 2 KB", DNGOf(30000, 30000, std::vector<uint8_t>(2048, 0x08)), iffRAW,
       DNGOf(32, 32, std::vector<uint8_t>(2048, 0x08))},
  };
  for (const Case& c : cases) ExpectBounded(c);
}

// A camera's 45-degree layout is turned upright into a grid measured on the bitmap's first row: a
// wide bitmap of two rows whose first row starts a diamond is not turned into one of its width
// squared.
TEST_F(ReaderBounds, RAWFujiLayoutNeedsItsRows) {
  TIEBitmap b(8000, 2, ie24RGB);
  b.Fill(0x404040);
  b.SetRGB(0, 0, IEMakeRGB(0, 0, 0));
  IEReleaseKeptBlock();  // no freed block kept from earlier work
  tq::HeldPeak peak;
  try {
    IERAWFujiUnrotate(b);
  } catch (...) {
    ADD_FAILURE() << "an exception left the turn";
  }
  const int64_t held = peak.Rise();
  std::printf("[ held ] %-60s %8lld KiB\n", "RAW: 8000 x 2 bitmap turned from its 45-degree layout",
              (long long)(held >> 10));
  EXPECT_LE(held, kAllowance);
  EXPECT_EQ(b.GetImageWidth(), 8000);
  EXPECT_EQ(b.GetImageHeight(), 2);
}

}  // namespace
