/*
 * Checks the EXIF orientation and XMP helpers against outside references. The orientation tests
 * run a Python script once per suite to learn how PIL's exif_transpose moves each pixel of an 11 x
 * 4 image for orientations 1 to 8. They then turn patterned bitmaps of many pixel formats, with
 * their alpha channels and separate masks, and compare every pixel against that map. Further tests
 * check that a refused allocation leaves picture, alpha and mask unchanged, and that other
 * orientation values do nothing. The XMP tests save and reload packets, reject payloads that are
 * not XMP, and read a packet that exiftool wrote into a JPEG.
 */
#include "ieexifglue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ioparams.h"
#include "../support/hostenv.h"
#include "../support/scopedvalue.h"
#include "ieutils.h"
#include "vodevovur.h"

namespace {

// Width and height differ, so the turns that swap them show up as a changed size.
constexpr int kW = 11, kH = 4;  // odd width: 1-bit rows end inside a byte

// Where PIL's exif_transpose puts each pixel of a kW x kH image: for orientation o, the output size and,
// row by row, the source index y * kW + x of every output pixel.
struct Layout {
  int w = 0, h = 0;
  // Holds w * h source indices, row by row; entry y * w + x is the source of output pixel (x, y).
  std::vector<int> from;
};

std::map<int, Layout> PILLayouts() {
  const std::string script =
      "from PIL import Image, ImageOps\n"
      "for o in range(1, 9):\n"
      "  im = Image.new('I', (" + std::to_string(kW) + ", " + std::to_string(kH) + "))\n"
      "  im.putdata(list(range(im.width * im.height)))\n"
      "  im.getexif()[0x0112] = o\n"
      "  t = ImageOps.exif_transpose(im)\n"
      "  print(o, t.width, t.height, *t.getdata())\n";
  std::string out;
  std::map<int, Layout> layouts;
  // If the host run fails, an empty map comes back and each test that needs layouts stops at its
  // size check.
  if (tq::RunHost("/usr/bin/python3 -c " + tq::ShellQuote(script), &out) != 0) return layouts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    int o;
    Layout l;
    // Output lines that do not start with three integers are skipped.
    if (!(ls >> o >> l.w >> l.h)) continue;
    l.from.resize(size_t(l.w) * l.h);
    for (int& v : l.from) ls >> v;
    // A line with too few values leaves the stream failed, so its layout is dropped rather than
    // stored half filled.
    if (ls) layouts[o] = l;
  }
  return layouts;
}

// This gives 0 for ie1g, which is why the pixel helpers below handle 1-bit rows on their own.
int BytesPerPixel(TIEPixelFormat f) { return IEPixelFormatBitCount[f] / 8; }

// A pixel's bytes (1-bit: its bit as 0 or 1).
std::vector<uint8_t> PixelOf(TIEBitmap& b, int x, int y) {
  const uint8_t* row = b.GetRowAddress(y);
  // 1-bit pixels are packed most significant bit first: x = 10 is bit 5 of byte 1.
  if (b.GetPixelFormat() == ie1g) return {uint8_t((row[x >> 3] >> (7 - (x & 7))) & 1)};
  const int n = BytesPerPixel(b.GetPixelFormat());
  return std::vector<uint8_t>(row + size_t(x) * n, row + size_t(x + 1) * n);
}

// Every pixel different from its neighbours, every byte of a pixel different.
void FillPattern(TIEBitmap& b) {
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    uint8_t* row = b.GetRowAddress(y);
    for (int x = 0; x < b.GetImageWidth(); ++x) {
      const int i = y * b.GetImageWidth() + x;
      if (b.GetPixelFormat() == ie1g) {
        const uint8_t bit = uint8_t(0x80 >> (x & 7));
        // Sets the bit for about two pixels in five: i = 0 gives 0, so set; i = 1 gives 7 % 5 = 2,
        // so clear.
        if ((i * 7 + i / 3) % 5 < 2) row[x >> 3] |= bit;
        else row[x >> 3] &= uint8_t(~bit);
        continue;
      }
      const int n = BytesPerPixel(b.GetPixelFormat());
      // Byte values wrap to 8 bits: pixel 1 gets 20 in its first byte and 61 in its second.
      for (int c = 0; c < n; ++c) row[size_t(x) * n + c] = uint8_t(i * 13 + c * 41 + 7);
    }
  }
}

// Checks `after` against `before` laid out as PIL's exif_transpose does for orientation o.
void ExpectLayout(TIEBitmap& before, TIEBitmap& after, const Layout& l, const std::string& what) {
  ASSERT_EQ(after.GetImageWidth(), l.w) << what;
  ASSERT_EQ(after.GetImageHeight(), l.h) << what;
  ASSERT_EQ(after.GetPixelFormat(), before.GetPixelFormat()) << what;
  int wrong = 0;
  for (int y = 0; y < l.h; ++y)
    for (int x = 0; x < l.w; ++x) {
      // Splits a source index into coordinates: index 12 is x = 1, y = 1 in the 11-wide source.
      const int src = l.from[size_t(y) * l.w + x];
      // Mismatches are counted, not asserted one by one, so a bad case gives one message.
      if (PixelOf(after, x, y) != PixelOf(before, src % kW, src / kW)) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << what;
}

class ExifOrientation : public ::testing::Test {
 protected:
  // The Python run happens once for all tests of the suite; the map is freed in TearDownTestSuite.
  static void SetUpTestSuite() { layouts_ = new std::map<int, Layout>(PILLayouts()); }
  static void TearDownTestSuite() { delete layouts_; }
  static std::map<int, Layout>* layouts_;
};
std::map<int, Layout>* ExifOrientation::layouts_ = nullptr;

TEST_F(ExifOrientation, EveryOrientationInEveryFormatMatchesPIL) {
  // One layout is needed for each orientation from 1 to 8.
  ASSERT_EQ(layouts_->size(), 8u) << "PIL gave no layouts";
  const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  for (TIEPixelFormat f : formats) {
    for (const auto& [o, layout] : *layouts_) {
      TIEBitmap original(kW, kH, f), b(kW, kH, f);
      FillPattern(original);
      // Each palette entry is made distinct so that a lost or reordered palette shows in the
      // comparison below.
      if (f == ie8p)
        for (int i = 0; i < original.GetPaletteCount(); ++i) original.SetPaletteEntry(i, TIERGB{uint8_t(i), 3, uint8_t(255 - i)});
      // `original` stays untouched as the reference, and only the copy is turned.
      b.Assign(&original);
      IEApplyExifOrientation(&b, o);
      const std::string what = "format " + std::to_string(int(f)) + ", orientation " + std::to_string(o);
      ExpectLayout(original, b, layout, what);
      if (f == ie8p) {
        ASSERT_EQ(b.GetPaletteCount(), original.GetPaletteCount()) << what;
        EXPECT_EQ(std::memcmp(b.GetPalette(), original.GetPalette(), sizeof(TIERGB) * b.GetPaletteCount()), 0)
            << what;
      }
    }
  }
}

TEST_F(ExifOrientation, AlphaChannelTurnsWithTheImage) {
  ASSERT_EQ(layouts_->size(), 8u) << "PIL gave no layouts";
  for (const auto& [o, layout] : *layouts_) {
    TIEBitmap original(kW, kH, ie24RGB), b(kW, kH, ie24RGB);
    FillPattern(original);
    FillPattern(*original.GetAlphaChannel());
    b.Assign(&original);
    TIEBitmap mask(kW, kH, ie8g);  // a separate alpha plane, as the TIFF reader keeps one
    // The mask starts as a copy of the alpha plane, so both should end in the same layout.
    mask.Assign(original.GetAlphaChannel());
    ASSERT_TRUE(IEApplyExifOrientation(&b, o, &mask));
    ASSERT_TRUE(b.AlphaPresent());
    ExpectLayout(*original.GetAlphaChannel(), *b.GetAlphaChannel(), layout,
                 "alpha, orientation " + std::to_string(o));
    ExpectLayout(*original.GetAlphaChannel(), mask, layout, "mask, orientation " + std::to_string(o));
  }
}

std::vector<uint8_t> Rows(TIEBitmap& b) {
  std::vector<uint8_t> all;
  // Counts only pixel bytes, not row padding: an 11-pixel 1-bit row takes (11 + 7) / 8 = 2 bytes.
  const size_t n = b.GetPixelFormat() == ie1g ? size_t(b.GetImageWidth() + 7) / 8
                                              : size_t(b.GetImageWidth()) * BytesPerPixel(b.GetPixelFormat());
  for (int y = 0; y < b.GetImageHeight(); ++y) all.insert(all.end(), b.GetRowAddress(y), b.GetRowAddress(y) + n);
  return all;
}

// A turn that cannot be had says so and changes nothing: not the picture, its alpha channel, nor the
// mask beside it, also when only the mask's turn fails (its plane is larger than a 1-bit picture's).
TEST(ExifOrientationFailure, AFailedTurnReportsAndChangesNothing) {
  // With both fall-backs off, a refused allocation has no other route to succeed.
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
  for (bool maskFails : {false, true}) {
    // Orientations 5 to 8 swap width and height, so each one needs a new plane.
    for (int o = 5; o <= 8; ++o) {
      const std::string what = (maskFails ? "mask, orientation " : "orientation ") + std::to_string(o);
      TIEBitmap b(40, 30, maskFails ? ie1g : ie24RGB), mask(40, 30, ie8g);
      FillPattern(b);
      FillPattern(mask);
      if (!maskFails) FillPattern(*b.GetAlphaChannel());
      const std::vector<uint8_t> image = Rows(b), plane = Rows(mask);
      const std::vector<uint8_t> alpha = maskFails ? std::vector<uint8_t>() : Rows(*b.GetAlphaChannel());
      bool ok;
      {
        // 40 x 30 at 1 bit is about 150 bytes, under the limit; at 8 bits it is 1200 bytes, over
        // it.
        tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 1000);  // a 1-bit plane fits, an 8-bit one not
        ok = IEApplyExifOrientation(&b, o, &mask);
      }
      EXPECT_FALSE(ok) << what;
      // A width still at 40 shows that no turn took place.
      ASSERT_EQ(b.GetImageWidth(), 40) << what;
      EXPECT_EQ(Rows(b), image) << what;
      EXPECT_EQ(Rows(mask), plane) << what;
      if (!maskFails) {
        EXPECT_EQ(Rows(*b.GetAlphaChannel()), alpha) << what;
      }
    }
  }
}

TEST_F(ExifOrientation, OtherValuesLeaveTheBitmapAlone) {
  // Values outside 1 to 8 must act like orientation 1, the identity layout.
  for (int o : {0, 9, -1, 65535}) {
    TIEBitmap original(kW, kH, ie24RGB), b(kW, kH, ie24RGB);
    FillPattern(original);
    b.Assign(&original);
    IEApplyExifOrientation(&b, o);
    ExpectLayout(original, b, (*layouts_)[1], "orientation " + std::to_string(o));
  }
  // A null bitmap and an empty one must be accepted without effect.
  IEApplyExifOrientation(nullptr, 6);
  TIEBitmap empty;
  IEApplyExifOrientation(&empty, 6);
  EXPECT_TRUE(empty.IsEmpty());
}

// The 28 characters and the array's closing NUL make up the 29-byte marker identifier used below.
const char kXMPId[] = "http://ns.adobe.com/xap/1.0/";

std::vector<uint8_t> Payload(const std::string& head, const std::string& packet) {
  std::vector<uint8_t> p(head.begin(), head.end());
  p.insert(p.end(), packet.begin(), packet.end());
  return p;
}

TEST(XMP, SavedPacketLoadsBackUnchanged) {
  const std::string packets[] = {
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
      "<?xpacket end='w'?>",
      std::string("a\0b", 3),  // a NUL inside the packet is kept
      "x"};
  for (const std::string& text : packets) {
    TIOParamsVals out(nullptr), in(nullptr);
    out.XMPInfo = text;
    uint8_t* buffer = nullptr;
    size_t length = 0;
    IESaveXMPToBuffer(&out, buffer, length);
    // The saved buffer is the 29-byte identifier, NUL included, followed by the packet bytes.
    ASSERT_EQ(length, 29 + text.size());
    EXPECT_EQ(std::memcmp(buffer, kXMPId, 29), 0);
    EXPECT_TRUE(IELoadXMPFromMarker(buffer, length, &in));
    EXPECT_EQ(in.XMPInfo, text);
    // The test releases the saved buffer with delete[].
    delete[] buffer;
  }
}

TEST(XMP, WhatIsNotAPacket) {
  const std::string id(kXMPId, 29);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  // Each payload must be refused: an empty packet, a truncated identifier, another namespace, EXIF
  // data, and an identifier cut before its NUL.
  const Case cases[] = {
      {"identifier only (29 bytes)", Payload(id, "")},
      {"shorter than the identifier", Payload(id.substr(0, 20), "")},
      {"other namespace", Payload("http://ns.adobe.com/xmp/extension/" + std::string(1, '\0'), "<x/>")},
      {"EXIF payload", Payload(std::string("Exif\0\0", 6), std::string(40, 'I'))},
      {"no NUL anywhere", Payload(id.substr(0, 28), "<x:xmpmeta/>")},
  };
  for (const Case& c : cases) {
    TIOParamsVals p(nullptr);
    p.XMPInfo = "kept";
    EXPECT_EQ(IEFindXMPPacket(c.payload.data(), c.payload.size()), nullptr) << c.name;
    EXPECT_FALSE(IELoadXMPFromMarker(c.payload.data(), c.payload.size(), &p)) << c.name;
    // A refused payload must leave the earlier XMPInfo in place.
    EXPECT_EQ(p.XMPInfo, "kept") << c.name;
  }
  EXPECT_EQ(IEFindXMPPacket(nullptr, 100), nullptr);
}

TEST(XMP, PacketWrittenByExiftoolLoads) {
  // exiftool adds an XMP packet to a JPEG from PIL and extracts it again as the reference
  const std::string jpg = tq::WorkFile("xmp.jpg"), xmp = tq::WorkFile("xmp.xmp");
  const std::string uj = tq::ShellQuote(tq::UnixPath(jpg)), ux = tq::ShellQuote(tq::UnixPath(xmp));
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (4, 4)).save('" +
                        tq::UnixPath(jpg) + "')\" && exiftool -q -overwrite_original -XMP-dc:Title=Quill " + uj +
                        " && exiftool -b -XMP " + uj + " > " + ux),
            0);
  std::vector<unsigned char> ref;
  ASSERT_TRUE(tq::ReadFileBytes(xmp, ref));
  const std::string packet(ref.begin(), ref.end());
  ASSERT_NE(packet.find("Quill"), std::string::npos);
  std::vector<unsigned char> file;
  ASSERT_TRUE(tq::ReadFileBytes(jpg, file));
  // the APP1 segments of the file, until the image data starts
  bool found = false;
  // Walks the JPEG segments from just after the 2-byte start marker and stops at the start-of-scan
  // marker (0xDA), where image data begins.
  for (size_t pos = 2; pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA;) {
    // The 2-byte length is big-endian and counts itself: bytes 0x01 0x20 give 288, so the next
    // marker is at pos + 290.
    const size_t len = size_t(file[pos + 2]) << 8 | file[pos + 3];
    // A length under 2, or one that runs past the file's end, ends the walk.
    if (len < 2 || pos + 2 + len > file.size()) break;
    if (file[pos + 1] == 0xE1) {
      TIOParamsVals p(nullptr);
      // The payload starts after the marker and its length field; EXIF also uses APP1, so only the
      // XMP segment should load.
      if (IELoadXMPFromMarker(file.data() + pos + 4, len - 2, &p)) {
        EXPECT_EQ(p.XMPInfo, packet);
        found = true;
      }
    }
    pos += 2 + len;
  }
  EXPECT_TRUE(found);
}

}  // namespace
