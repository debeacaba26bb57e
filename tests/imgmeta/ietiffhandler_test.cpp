#include "ietiffhandler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "hostenv.h"
#include "importhook.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Little-endian builder for hand-made structures.
struct LE {
  Bytes b;
  void U16(uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
  void U32(uint32_t v) { U16(uint16_t(v)); U16(uint16_t(v >> 16)); }
  void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) { U16(tag); U16(type); U32(count); U32(value); }
};

Bytes WriteToMemory(TIETIFFHandler& h, int page) {
  TIEMemoryStream out;
  EXPECT_TRUE(h.WriteStream(out, page));
  const uint8_t* p = static_cast<const uint8_t*>(out.Memory());
  return Bytes(p, p + out.GetSize());
}

bool Read(TIETIFFHandler& h, const Bytes& b) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  return h.ReadStream(s);
}

// A one-page little-endian file of width x height 1-bit pixels whose `strips` strips (of height /
// strips rows) all lie in one block of `blockBytes` bytes 0x5A at its end: the directory's five
// entries (RowsPerStrip last), then (for more than one strip) the lists of strip offsets and byte
// counts, then the block.
Bytes OnePageFile(uint32_t width, uint32_t height, uint32_t strips, uint32_t blockBytes) {
  LE f;
  f.b = {'I', 'I'};
  f.U16(42);
  f.U32(8);
  f.U16(5);
  const uint32_t lists = 8 + 2 + 5 * 12 + 4;  // what follows the directory
  const uint32_t block = strips == 1 ? lists : lists + 8 * strips;
  f.Entry(256, 3, 1, width);
  f.Entry(257, 3, 1, height);
  f.Entry(273, 4, strips, strips == 1 ? block : lists);
  f.Entry(279, 4, strips, strips == 1 ? blockBytes : lists + 4 * strips);
  f.Entry(278, 4, 1, height / strips);
  f.U32(0);
  if (strips > 1) {
    for (uint32_t i = 0; i < strips; ++i) f.U32(block);
    for (uint32_t i = 0; i < strips; ++i) f.U32(blockBytes);
  }
  f.b.resize(block + blockBytes, 0x5A);
  return f.b;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// tiffinfo -D without the lines that name file offsets (those move when a file is rewritten).
std::string TagsOf(const std::string& file) {
  std::string out;
  EXPECT_EQ(tq::RunHost("/usr/bin/tiffinfo -D " + file + " 2>&1 | grep -v -i offset", &out), 0) << out;
  return out;
}
}  // namespace

TEST(IETIFFHandler, RewrittenFilesKeepTheirTagsInLibtiff) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \"from PIL import Image\n"
                        "Image.new('RGB',(40,30),(200,10,10)).save('a.tif', description='first page')\n"
                        "Image.new('L',(17,9),77).save('b.tif', compression='tiff_adobe_deflate')\" && "
                        "/usr/bin/tiffcp -B a.tif b.tif be.tif && "
                        "/usr/bin/exiftool -q -overwrite_original -Exif:ExposureTime=1/100 -Exif:ISO=200 "
                        "-GPS:GPSLatitude=45.5 -GPS:GPSLatitudeRef=N be.tif && "
                        "/usr/bin/tiffcp -L -t -w 16 -l 16 -c lzw a.tif b.tif le_tiled.tif && "
                        "/usr/bin/tiffcp -L -c lzw -r 4 a.tif b.tif le_lzw.tif && "
                        "/usr/bin/tiffcp -B -r 7 a.tif be_strips.tif", &out), 0) << out;
  for (const char* name : {"be.tif", "le_tiled.tif", "le_lzw.tif", "be_strips.tif"}) {
    SCOPED_TRACE(name);
    TIETIFFHandler h;
    ASSERT_TRUE(h.LoadFromFile(W(tq::WorkFile(name))));
    EXPECT_EQ(h.BigEndian(), name[0] == 'b');
    h.WriteFile(W(tq::WorkFile(std::string("new_") + name)), -1);
    EXPECT_EQ(TagsOf(std::string("new_") + name), TagsOf(name));
    if (std::string(name) != "le_tiled.tif") {
      EXPECT_EQ(tq::RunHost(std::string("/usr/bin/tiffcmp ") + name + " new_" + name, &out), 0) << out;
    } else {  // tiffcmp reads scanlines only: compare the tiled pages' pixels in PIL
      EXPECT_EQ(tq::RunHost(std::string("/usr/bin/python3 -c \"from PIL import Image, ImageSequence as S\n"
                                        "px = lambda f: [p.tobytes() for p in S.Iterator(Image.open(f))]\n"
                                        "assert px('") + name + "') == px('new_" + name + "')\"", &out), 0) << out;
    }
  }
  // Every value block of the rewritten file lies at an even offset, and a big-endian file stays so.
  TIETIFFHandler h;
  ASSERT_TRUE(h.LoadFromFile(W(tq::WorkFile("new_be.tif"))));
  EXPECT_TRUE(h.BigEndian());
  EXPECT_EQ(h.Magic(), 42);
  ASSERT_EQ(h.PagesCount(), 2);
  EXPECT_GE(h.FindTag(0, 34665), 0);
  Bytes raw;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("new_be.tif"), raw));
  uint32_t ifd = IEReadU32BE(&raw[4]);
  uint16_t n = IEReadU16BE(&raw[ifd]);
  uint16_t last = 0;
  for (uint16_t k = 0; k < n; ++k) {
    const uint8_t* e = &raw[ifd + 2 + 12 * k];
    EXPECT_GT(IEReadU16BE(e), last);
    last = IEReadU16BE(e);
    uint64_t size = uint64_t(IEReadU32BE(e + 4)) * IETIFFTypeSize(IEReadU16BE(e + 2));
    if (size > 4) {
      EXPECT_EQ(IEReadU32BE(e + 8) % 2, 0u) << "tag " << last;
    }
  }

  // Tags copied from another file of the same byte order.
  TIETIFFHandler le;
  ASSERT_TRUE(le.LoadFromFile(W(tq::WorkFile("le_tiled.tif"))));
  const int n0 = int(le.Page(0)->size());
  le.CopyTag(0, h.FindTag(0, 270), h, 0);  // byte orders differ: nothing happens
  EXPECT_EQ(int(le.Page(0)->size()), n0);
  TIETIFFHandler be2;
  ASSERT_TRUE(be2.LoadFromFile(W(tq::WorkFile("be_strips.tif"))));
  be2.DeleteTag(0, be2.FindTag(0, 270));
  be2.CopyTag(0, h.FindTag(0, 34665), h, 0);
  be2.CopyTag(0, h.FindTag(0, 270), h, 0);
  be2.WriteFile(W(tq::WorkFile("copied.tif")), 0);
  ASSERT_EQ(tq::RunHost("/usr/bin/tiffinfo -D copied.tif", &out), 0) << out;
  EXPECT_NE(out.find("ImageDescription: first page"), std::string::npos) << out;
  EXPECT_NE(out.find("ISOSpeedRatings: 200"), std::string::npos) << out;
  EXPECT_EQ(tq::RunHost("/usr/bin/tiffcmp be_strips.tif copied.tif", &out), 0) << out;

  // The libtiff-written files, their directories mutated: never more read than a bound of the file.
  for (const char* name : {"be.tif", "le_tiled.tif"}) {
    Bytes file;
    ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile(name), file));
    std::mt19937 rng(42);
    for (int round = 0; round < 150; ++round) {
      Bytes b = file;
      for (int k = 0; k < 6; ++k) {
        // Aim at the header and the directories (libtiff writes them behind the image data).
        size_t at = rng() % 2 ? rng() % 16 : b.size() - 1 - rng() % std::min<size_t>(b.size(), 600);
        b[at] = uint8_t(rng());
      }
      TIETIFFHandler m;
      Read(m, b);
      TIEMemoryStream out;
      EXPECT_EQ(m.WriteStream(out, -1), !m.Incomplete()) << name << " " << round;
      EXPECT_LE(out.GetSize(), int64_t(8 + 16 * (b.size() + 64))) << name << " " << round;
    }
  }
}

TEST(IETIFFHandler, ChainsThatLoopAreReadOnce) {
  // Page 0 at 8 and page 1 at 26; case by case, page 1's next offset points back.
  for (uint32_t back : {8u, 26u, 0u}) {
    LE f;
    f.b = {'I', 'I'};
    f.U16(42);
    f.U32(8);
    f.U16(1); f.Entry(256, 3, 1, 5); f.U32(26);    // page 0
    f.U16(1); f.Entry(256, 3, 1, 6); f.U32(back);  // page 1
    TIETIFFHandler h;
    ASSERT_TRUE(Read(h, f.b));
    EXPECT_EQ(h.PagesCount(), 2) << back;
    EXPECT_EQ(h.GetTagValue(*h.Page(1), 256, 0), 6);
  }
}

TEST(IETIFFHandler, TagValues) {
  TIETIFFHandler h;
  LE f;
  f.b = {'I', 'I'};
  f.U16(42);
  f.U32(8);
  f.U16(0);
  f.U32(0);
  ASSERT_TRUE(Read(h, f.b));
  ASSERT_EQ(h.PagesCount(), 1);
  TIETIFFTagList& l = *h.Page(0);
  EXPECT_TRUE(h.SetTagValue(l, 282, 5, 0.5));
  h.SetTagValue(l, 305, std::string("abc"));
  EXPECT_TRUE(h.SetTagValue(l, 256, 3, 640));
  EXPECT_TRUE(h.SetTagValue(l, 700, 6, -3));
  EXPECT_FALSE(h.SetTagValue(l, 701, 99, 1));
  const TIETIFFTag& r = l[TIETIFFHandler::FindTagInList(l, 282)];
  EXPECT_EQ(IEReadU32LE(h.GetElementPtr(r, 0)), 5000u);
  EXPECT_EQ(IEReadU32LE(h.GetElementPtr(r, 0) + 4), 10000u);
  EXPECT_EQ(h.GetTagValue(l, 282, 0), 0);  // a RATIONAL has no integer value
  EXPECT_EQ(l[TIETIFFHandler::FindTagInList(l, 305)].count, 4u);
  EXPECT_EQ(h.GetTagValue(l, 305, 2), 'c');
  EXPECT_EQ(h.GetTagValue(l, 256, 0), 640);
  EXPECT_EQ(h.GetTagValue(l, 256, 1), 0);  // beyond the count
  EXPECT_EQ(h.GetTagValue(l, 700, 0), -3);
  EXPECT_EQ(h.GetTagValue(l, 999, 0), 0);
  EXPECT_EQ(h.FindTag(5, 256), -1);
}

TEST(IETIFFHandler, OldStyleJPEGPageGetsOneStripOffsetAtStartOfScan) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 3, 1, 0xFF, 0xDA, 0, 2, 9, 9, 0xFF, 0xD9};
  LE f;
  f.b = {'I', 'I'};
  f.U16(42);
  f.U32(8);
  const uint32_t data = 8 + 2 + 12 * 6 + 4;  // the JPEG block follows the directory
  f.U16(6);
  f.Entry(259, 3, 1, 6);
  f.Entry(273, 4, 1, data + 7);
  f.Entry(279, 4, 1, 8);
  f.Entry(513, 4, 1, data);
  f.Entry(514, 4, 1, uint32_t(jpeg.size()));
  f.Entry(519, 1, 1, 0);
  f.U32(0);
  f.b.insert(f.b.end(), jpeg.begin(), jpeg.end());
  TIETIFFHandler h;
  ASSERT_TRUE(Read(h, f.b));
  EXPECT_EQ(h.FindTag(0, 273), -1);
  EXPECT_EQ(h.FindTag(0, 519), -1);
  Bytes out = WriteToMemory(h, -1);
  ASSERT_GE(out.size(), 8u + 2);
  const uint16_t n = IEReadU16LE(&out[8]);
  ASSERT_EQ(n, 5);  // 259, 279, 513, 514 and the added 273, last
  const uint8_t* lastEntry = &out[8 + 2 + 12 * 4];
  EXPECT_EQ(IEReadU16LE(lastEntry), 273);
  const uint32_t sos = IEReadU32LE(lastEntry + 8);
  ASSERT_LT(sos + 1, out.size());
  EXPECT_EQ(out[sos], 0xFF);
  EXPECT_EQ(out[sos + 1], 0xDA);
  EXPECT_EQ(sos - 7, IEReadU32LE(&out[8 + 2 + 12 * 2 + 8]));  // 513's block starts 7 bytes earlier
  EXPECT_EQ(h.FindTag(0, 273), -1);  // the added entry exists only in the written file
}

// The tables of an old-style JPEG page whose image is strips are named by their offsets: after a
// rewrite that moves them the offsets find the same tables, as the host's Python reads them.
TEST(IETIFFHandler, OldStyleJPEGTablesMoveWithThePage) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  Bytes strip = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
  Bytes q(64), dc(16 + 3, 0), ac(16 + 5, 0);
  for (size_t i = 0; i < q.size(); ++i) q[i] = uint8_t(i + 1);
  dc[1] = 3;  // three codes of 2 bits
  ac[2] = 5;  // five of 3 bits
  for (size_t i = 16; i < dc.size(); ++i) dc[i] = uint8_t(0xD0 + i);
  for (size_t i = 16; i < ac.size(); ++i) ac[i] = uint8_t(0xA0 + i);
  LE f;
  f.b = {'I', 'I'};
  f.U16(42);
  f.U32(8);
  const uint32_t data = 8 + 2 + 12 * 6 + 4;  // the strip and the tables follow the directory
  f.U16(6);
  f.Entry(259, 3, 1, 6);
  f.Entry(273, 4, 1, data);
  f.Entry(279, 4, 1, uint32_t(strip.size()));
  f.Entry(519, 4, 1, data + uint32_t(strip.size()));
  f.Entry(520, 4, 1, data + uint32_t(strip.size() + q.size()));
  f.Entry(521, 4, 1, data + uint32_t(strip.size() + q.size() + dc.size()));
  f.U32(0);
  for (const Bytes* b : {&strip, &q, &dc, &ac}) f.b.insert(f.b.end(), b->begin(), b->end());
  TIETIFFHandler h;
  ASSERT_TRUE(Read(h, f.b));
  ASSERT_FALSE(h.Incomplete()) << h.IncompleteReason();
  h.SetTagValue(*h.Page(0), 270, std::string("a description that moves the tables"));
  const Bytes out = WriteToMemory(h, -1);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("ojpeg_tables.tif"), f.b.data(), f.b.size()));
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("new_ojpeg_tables.tif"), out.data(), out.size()));
  const std::string tables =
      "import struct\n"
      "def tables(name):\n"
      "    b = open(name, 'rb').read()\n"
      "    o = struct.unpack_from('<L', b, 4)[0]\n"
      "    out = []\n"
      "    for k in range(struct.unpack_from('<H', b, o)[0]):\n"
      "        tag, t, n, v = struct.unpack_from('<HHLL', b, o + 2 + 12 * k)\n"
      "        if tag in (519, 520, 521):\n"
      "            size = 64 if tag == 519 else 16 + sum(b[v:v + 16])\n"
      "            out.append((tag, b[v:v + size].hex()))\n"
      "    return out\n"
      "a, b = tables('ojpeg_tables.tif'), tables('new_ojpeg_tables.tif')\n"
      "print(len(a), 'same' if a == b else 'differ')\n";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("tables.py"), tables.data(), tables.size()));
  std::string got;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 tables.py", &got), 0) << got;
  EXPECT_EQ(got, "3 same\n");
  // a table the file cuts cannot be carried: the rewrite is refused
  f.b.resize(f.b.size() - 1);
  ASSERT_TRUE(Read(h, f.b));
  EXPECT_TRUE(h.Incomplete());
  EXPECT_NE(h.IncompleteReason().find("JPEG table of tag 521"), std::string::npos) << h.IncompleteReason();
}

// A stream that keeps what is written to it from a far position on (as if gigabytes came before),
// so that offsets beyond 32 bits are reached without writing them.
class TFarStream : public TIEStream {
 public:
  explicit TFarStream(int64_t base) : base_(base), pos_(base) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (pos_ < base_) {  // before the base: nothing is kept (a cut offset lands here)
      pos_ += count;
      return count;
    }
    const size_t at = size_t(pos_ - base_);
    if (kept.size() < at + size_t(count)) kept.resize(at + size_t(count));
    std::memcpy(&kept[at], buffer, size_t(count));
    pos_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, int origin) override {
    pos_ = origin == soFromBeginning ? offset : origin == soFromCurrent ? pos_ + offset : GetSize() + offset;
    return pos_;
  }
  int64_t GetSize() override { return base_ + int64_t(kept.size()); }
  Bytes kept;  // the bytes from the base position on

 private:
  int64_t base_, pos_;
};

// Offsets are 32-bit stream positions: a structure that would reach past them is refused, not written
// with cut offsets; one that ends below them points at its strip.
TEST(IETIFFHandler, OffsetsBeyondThirtyTwoBitsAreRefused) {
  constexpr uint32_t kStrip = 8192;
  TIETIFFHandler h;
  ASSERT_TRUE(Read(h, OnePageFile(64, 128, 1, kStrip)));
  struct Case {
    int64_t base;
    bool written;
  };
  const Case kCases[] = {
      {0xFFFF0000LL, true},         // ends below 4 GiB
      {0xFFFFF000LL, false},        // the strip crosses 4 GiB, the directory's data lies beyond
      {0x100000005LL, false},       // the header itself lies beyond
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    TFarStream s(c.base);
    EXPECT_EQ(h.WriteStream(s, -1), c.written);
    if (!c.written) continue;
    ASSERT_GE(s.kept.size(), 8u);
    const uint32_t ifd = IEReadU32LE(&s.kept[4]);
    ASSERT_EQ(ifd, uint32_t(c.base + 8));
    const Bytes entries(s.kept.begin() + (ifd - c.base), s.kept.end());
    const uint16_t n = IEReadU16LE(entries.data());
    bool found = false;
    for (uint16_t k = 0; k < n; ++k)
      if (IEReadU16LE(&entries[2 + 12 * k]) == 273) {
        const int64_t at = int64_t(IEReadU32LE(&entries[2 + 12 * k + 8])) - c.base;
        ASSERT_TRUE(at >= 0 && size_t(at) + kStrip <= s.kept.size());
        EXPECT_EQ(s.kept[size_t(at)], 0x5A);
        EXPECT_EQ(s.kept[size_t(at) + kStrip - 1], 0x5A);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

TEST(IETIFFHandler, HostileStructuresAreBounded) {
  // A valid file with a sub-directory and two pages, then mutated many ways.
  LE f;
  f.b = {'I', 'I'};
  f.U16(42);
  f.U32(8);
  f.U16(5);
  f.Entry(256, 3, 1, 4);
  f.Entry(270, 2, 12, 100);
  f.Entry(273, 4, 2, 112);
  f.Entry(279, 4, 2, 120);
  f.Entry(34665, 4, 1, 130);
  f.U32(160);
  while (f.b.size() < 100) f.b.push_back(0);
  for (char c : std::string("description")) f.b.push_back(uint8_t(c));
  f.b.push_back(0);
  f.U32(140); f.U32(144);  // 112: strip offsets
  f.U32(4); f.U32(4);      // 120: byte counts
  f.U16(0);
  f.b.resize(130, 0);
  f.U16(1); f.Entry(33434, 5, 1, 150); f.U32(0);  // 130: EXIF directory
  f.b.resize(140, 0);
  f.U32(0x11223344); f.U32(0x55667788);  // 140: strips
  f.U32(1); f.U32(100);                  // 148.. (150: the rational)
  f.b.resize(160, 0);
  f.U16(1); f.Entry(256, 3, 1, 9); f.U32(8);  // 160: page 1, pointing back to page 0
  {
    TIETIFFHandler h;
    ASSERT_TRUE(Read(h, f.b));
    ASSERT_EQ(h.PagesCount(), 2);
    ASSERT_GE(h.FindTag(0, 34665), 0);
    ASSERT_GE(h.FindTag(0, 273), 0);
    Bytes out = WriteToMemory(h, -1);
    TIETIFFHandler again;
    ASSERT_TRUE(Read(again, out));
    EXPECT_EQ(again.PagesCount(), 2);
  }
  std::mt19937 rng(126);
  for (int round = 0; round < 600; ++round) {
    Bytes b = f.b;
    const int kind = round % 3;
    if (kind == 0) b.resize(rng() % b.size());
    const int flips = 1 + rng() % 6;
    for (int k = 0; k < flips && !b.empty(); ++k) {
      size_t at = rng() % b.size();
      // Sizes and offsets are the interesting bytes: push them towards the extremes.
      b[at] = kind == 2 ? uint8_t(rng() % 2 ? 0xFF : 0x80) : uint8_t(rng());
    }
    TIETIFFHandler h;
    Read(h, b);
    TIEMemoryStream out;
    // what cannot be carried whole is refused; what is kept was read from the file: the rewrite
    // cannot be far larger than the file itself
    EXPECT_EQ(h.WriteStream(out, -1), !h.Incomplete()) << round;
    EXPECT_LE(out.GetSize(), int64_t(8 + 16 * (b.size() + 64))) << round;
  }
}

// A rewrite replaces the file in place: a hidden file stays hidden, and a read-only one is refused
// and stays as it was.
TEST(IETIFFHandler, RewriteKeepsTheFilesAttributes) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \"from PIL import Image\n"
                        "Image.new('RGB',(20,10),(9,80,200)).save('attr_hidden.tif', description='old')\n"
                        "Image.new('RGB',(20,10),(9,80,200)).save('attr_readonly.tif', description='old')\"",
                        &out),
            0)
      << out;
  struct Case {
    const char* name;
    DWORD attribute;
    bool rewritten;
  };
  const Case kCases[] = {{"attr_hidden.tif", FILE_ATTRIBUTE_HIDDEN, true},
                         {"attr_readonly.tif", FILE_ATTRIBUTE_READONLY, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = W(tq::WorkFile(c.name));
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), c.attribute));
    TIETIFFHandler h;
    ASSERT_TRUE(h.LoadFromFile(file));
    h.SetTagValue(*h.Page(0), 270, "new");
    bool raised = false;
    try {
      h.WriteFile(file, -1);
    } catch (const EStreamError&) {
      raised = true;
    }
    EXPECT_EQ(raised, !c.rewritten);
    const DWORD after = GetFileAttributesW(file.c_str());
    EXPECT_NE(after & c.attribute, 0u);
    EXPECT_EQ(tq::RunHost(std::string("/usr/bin/tiffinfo ") + c.name + " 2>&1 | grep -q 'ImageDescription: " +
                          (c.rewritten ? "new" : "old") + "'"),
              0);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A rewrite whose temporary file cannot be made raises and leaves the file as it was, with no
// temporary file beside it.
TEST(IETIFFHandler, RewriteWhoseTemporaryFileFailsKeepsTheFile) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  std::string out;
  ASSERT_EQ(tq::RunHost("rm -f kept.tif && /usr/bin/python3 -c \"from PIL import Image\n"
                        "Image.new('RGB',(20,10),(9,80,200)).save('kept.tif', description='old')\"",
                        &out),
            0)
      << out;
  const std::wstring file = W(tq::WorkFile("kept.tif"));
  Bytes before;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("kept.tif"), before));
  TIETIFFHandler h;
  ASSERT_TRUE(h.LoadFromFile(file));
  h.SetTagValue(*h.Page(0), 270, "new");
  // the temporary file refused, then each write to it cut short in turn (the disk full half way)
  struct Fault {
    tq::TFaultKind kind;
    long n;
  };
  long writes;
  {
    tq::TFaultScope count(tq::TFaultKind::TempWrite, -1);
    if (!count.Armed()) GTEST_SKIP() << "no fault hooks";
    h.WriteFile(file, -1);
    writes = count.Points();
  }
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("kept.tif"), before.data(), before.size()));
  const tq::TFaultLoop loop("writes", writes);
  std::vector<Fault> faults = {{tq::TFaultKind::TempFile, 0}};
  for (long n : loop) faults.push_back({tq::TFaultKind::TempWrite, n});
  int writesCut = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(tq::FaultKindName(f.kind)) + " " +
                 (f.kind == tq::TFaultKind::TempWrite ? loop.Trace(f.n) : std::to_string(f.n)));
    bool fired = false, raised = false;
    {
      tq::TFaultScope fault(f.kind, f.n);
      if (!fault.Armed()) GTEST_SKIP() << "no fault hooks";
      try {
        h.WriteFile(file, -1);
      } catch (const std::exception&) {
        raised = true;
      }
      fired = fault.Fired();
    }
    if (!fired) {
      // every write of the rewrite has been cut once: this run wrote the file whole
      ASSERT_EQ(f.kind, tq::TFaultKind::TempWrite);
      EXPECT_FALSE(raised);
      break;
    }
    EXPECT_TRUE(raised) << "a rewrite that could not write its file reported success";
    if (f.kind == tq::TFaultKind::TempWrite) ++writesCut;
    Bytes kept;
    ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("kept.tif"), kept));
    EXPECT_TRUE(kept == before);
    EXPECT_NE(tq::RunHost("ls ~ie*.tmp 2>/dev/null | grep -q ."), 0) << "a temporary file was left";
  }
  EXPECT_GT(writesCut, 0);
  // the same handler writes the file once the temporary file can be made and written
  h.WriteFile(file, -1);
  EXPECT_EQ(tq::RunHost("/usr/bin/tiffinfo kept.tif 2>&1 | grep -q 'ImageDescription: new'"), 0);
}

// Strips that share one block past the read budget are not kept, and a rewrite that would lose them
// is refused, in memory and over the file, which keeps its bytes.
TEST(IETIFFHandler, RewriteThatWouldLoseTheImageIsRefused) {
  constexpr uint32_t kStrips = 16, kBlock = 10000;
  Bytes file = OnePageFile(100, 100 * kStrips, kStrips, kBlock);
  ASSERT_GT(uint64_t(kStrips) * kBlock, 4 * file.size() + 65536);  // the handler reads four times the file

  TIETIFFHandler h;
  ASSERT_TRUE(Read(h, file));
  EXPECT_TRUE(h.Incomplete());
  TIEMemoryStream out;
  EXPECT_FALSE(h.WriteStream(out, -1));
  const std::string name = "budget.tif";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(name), file.data(), file.size()));
  EXPECT_THROW(h.WriteFile(W(tq::WorkFile(name)), -1), EStreamError);
  Bytes kept;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile(name), kept));
  EXPECT_TRUE(kept == file);

  // within the budget the same strips are kept
  TIETIFFHandler small;
  file[8 + 2 + 2 * 12 + 4] = 4;  // StripOffsets count 4
  file[8 + 2 + 3 * 12 + 4] = 4;
  ASSERT_TRUE(Read(small, file));
  EXPECT_FALSE(small.Incomplete());
  EXPECT_GE(small.FindTag(0, 273), 0);
}

// A file cut one byte short of its strip's end: a rewrite would lose that byte, so it is refused with
// its reason, and the file (rewritten in place or not) keeps its bytes.
TEST(IETIFFHandler, RewriteOfACutFileIsRefused) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  std::string out;
  ASSERT_EQ(tq::RunHost("rm -f cut*.tif && /usr/bin/python3 -c \"from PIL import Image\n"
                        "im = Image.new('RGB', (64, 48))\n"
                        "im.putdata([(x * 4, y * 5, (x * y) & 255) for y in range(48) for x in range(64)])\n"
                        "im.save('whole.tif')\n"
                        "d = open('whole.tif', 'rb').read()\n"
                        "open('cut.tif', 'wb').write(d[:-1])\n"
                        "open('cut_in_place.tif', 'wb').write(d[:-1])\"",
                        &out),
            0)
      << out;
  Bytes cut;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("cut.tif"), cut));
  for (const char* target : {"cut_rewritten.tif", "cut_in_place.tif"}) {
    SCOPED_TRACE(target);
    const bool inPlace = std::string(target) == "cut_in_place.tif";
    TIETIFFHandler h;
    ASSERT_TRUE(h.LoadFromFile(W(tq::WorkFile(inPlace ? target : "cut.tif"))));
    EXPECT_TRUE(h.Incomplete());
    h.SetTagValue(*h.Page(0), 270, "rewritten");
    std::string reason;
    try {
      h.WriteFile(W(tq::WorkFile(target)), -1);
    } catch (const EWriteError& e) {
      reason = e.what();
    }
    EXPECT_NE(reason.find("past the end of the file"), std::string::npos) << reason;
    Bytes after;
    tq::ReadFileBytes(tq::WorkFile(target), after);
    EXPECT_TRUE(inPlace ? after == cut : after.empty());
  }
}

namespace {
// The platform's replacement as it fails after removing the file it replaces: the new file is left
// under its temporary name.
BOOL WINAPI ReplaceRemovingTheTarget(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  DeleteFileW(replaced);
  SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  return FALSE;
}
BOOL WINAPI MoveRefused(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
}  // namespace

// A rewrite whose replacement removed the old file and could not put the new one in its place: the
// new file is moved there by name, keeping the old one's attributes; when that is refused too, the
// rewrite fails and the new file stays beside it, whole.
TEST(IETIFFHandler, RewriteWhoseReplacementLostTheOldFileLeavesTheNewOne) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's tools";
  std::string out;
  ASSERT_EQ(tq::RunHost("rm -f halfway.tif ~ie*.tmp && /usr/bin/python3 -c \"from PIL import Image\n"
                        "Image.new('RGB',(20,10),(9,80,200)).save('halfway.tif', description='old')\"",
                        &out),
            0)
      << out;
  const std::wstring file = W(tq::WorkFile("halfway.tif"));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
  TIETIFFHandler h;
  ASSERT_TRUE(h.LoadFromFile(file));
  h.SetTagValue(*h.Page(0), 270, "new");
  {
    tq::TImportHook replace("ReplaceFileW", reinterpret_cast<void*>(&ReplaceRemovingTheTarget));
    ASSERT_TRUE(replace.Active());
    EXPECT_NO_THROW(h.WriteFile(file, -1));
  }
  EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(tq::RunHost("/usr/bin/tiffinfo halfway.tif 2>&1 | grep -q 'ImageDescription: new'"), 0);
  EXPECT_EQ(tq::RunHost("/usr/bin/python3 -c \"from PIL import Image\n"
                        "assert Image.open('halfway.tif').getpixel((19, 9)) == (9, 80, 200)\""),
            0);
  EXPECT_NE(tq::RunHost("ls ~ie*.tmp 2>/dev/null | grep -q ."), 0) << "a temporary file was left";

  h.SetTagValue(*h.Page(0), 270, "newer");
  {
    tq::TImportHook replace("ReplaceFileW", reinterpret_cast<void*>(&ReplaceRemovingTheTarget));
    tq::TImportHook move("MoveFileExW", reinterpret_cast<void*>(&MoveRefused));
    ASSERT_TRUE(move.Active());
    EXPECT_THROW(h.WriteFile(file, -1), EStreamError);
  }
  ASSERT_EQ(tq::RunHost("ls ~ie*.tmp 2>&1", &out), 0) << "the only copy of the new file was removed";
  out.erase(out.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(tq::RunHost("/usr/bin/tiffinfo '" + out + "' 2>&1 | grep -q 'ImageDescription: newer'"), 0);
  tq::RunHost("rm -f ~ie*.tmp");
}
