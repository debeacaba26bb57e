// Telling TIFF, camera raw and HD Photo streams apart, and rewriting a TIFF structure's metadata.
#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "hostenv.h"
#include "ieimagingannot.h"
#include "ietagshandler.h"
#include "ietiffhandler.h"
#include "tifcontainer.h"
#include "tifdecode.h"

using namespace iotest;
using namespace misctest;

namespace {

// One entry of a hand-made first directory: a value of up to 4 bytes, inline.
struct TEntrySpec {
  uint16_t tag, type;
  uint32_t count, value;
};

// A TIFF header and a first directory at offset 8 holding `entries` (in the given byte order), padded
// with zeros to `size` bytes at least.
std::vector<uint8_t> HandMade(bool bigEndian, const std::vector<TEntrySpec>& entries, size_t size = 64) {
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * (bigEndian ? n - 1 - i : i))));
  };
  b.push_back(bigEndian ? 'M' : 'I');
  b.push_back(bigEndian ? 'M' : 'I');
  put(42, 2);
  put(8, 4);
  put(uint32_t(entries.size()), 2);
  for (const TEntrySpec& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    if (e.type == 3 && e.count == 1) put(e.value, 2), put(0, 2);  // a SHORT sits at the entry's start
    else put(e.value, 4);
  }
  put(0, 4);
  if (b.size() < size) b.resize(size, 0);
  return b;
}

struct TAnswers {
  bool tiff, raw, hdPhoto;
};

TAnswers Ask(const std::vector<uint8_t>& bytes) {
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
  TAnswers a{IETIFFTest(s), IETIFFCameraRAWTest(s), IEHDPhotoTest(s)};
  EXPECT_EQ(s.GetPosition(), 0);
  return a;
}

class TIFFContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/tiffcp && test -x /usr/bin/exiftool") != 0)
      GTEST_SKIP() << "needs wine with libtiff tools and exiftool";
  }
};

TEST_F(TIFFContainer, StreamsAreToldApart) {
  // files the host's tools wrote: a TIFF in both byte orders whose byte 8 is 0xBA, and HD Photo
  TIEBitmap pic;
  MakePicture(pic, 20, 10);
  pic.GetRowAddress(0)[2] = 0xBA;  // the first pixel's red: the first data byte
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("pic.ppm")));
  Host("pnmtotiff -truecolor pic.ppm > le.tif 2>/dev/null && tiffcp -B le.tif be.tif && ppmtobmp -bpp 24 pic.ppm > pic.bmp 2>/dev/null"
       " && JxrEncApp -i pic.bmp -o pic.wdp >/dev/null 2>&1");
  const std::vector<uint8_t> le = FileBytes(tq::WorkFile("le.tif")), be = FileBytes(tq::WorkFile("be.tif"));
  ASSERT_TRUE(le.size() > 8 && be.size() > 8);
  ASSERT_EQ(le[8], 0xBA);
  ASSERT_EQ(be[8], 0xBA);
  const std::vector<TEntrySpec> size160 = {{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 100}, {37398, 1, 4, 0x00000001}};
  std::vector<TEntrySpec> size640 = size160;
  size640[0].value = 640, size640[1].value = 480;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    TAnswers want;
  } cases[] = {
      {"8 bytes", std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}, {false, false, false}},
      {"little-endian TIFF", le, {true, false, false}},
      {"big-endian TIFF with 0xBA at 8", be, {false, false, false}},
      {"DNG", HandMade(false, {{256, 3, 1, 64}, {257, 3, 1, 48}, {50706, 1, 4, 0x00000401}}), {true, true, false}},
      {"colour filter array", HandMade(true, {{256, 4, 1, 64}, {257, 4, 1, 48}, {262, 3, 1, 32803}}), {true, true, false}},
      {"linear raw", HandMade(false, {{256, 4, 1, 64}, {257, 4, 1, 48}, {262, 3, 1, 34892}}), {true, true, false}},
      {"TIFF/EP 160 x 120 preview", HandMade(false, size160), {true, true, false}},
      {"TIFF/EP 640 x 480", HandMade(false, size640), {true, false, false}},
      // a width of another form (a signed long) is no small preview
      {"TIFF/EP signed width", HandMade(false, {{256, 9, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 100}, {37398, 1, 4, 1}}),
       {true, false, false}},
      {"no image size", HandMade(false, {{262, 3, 1, 2}}), {false, false, false}},
      {"directory past the end", std::vector<uint8_t>{'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0}, {false, false, false}},
      {"HD Photo", FileBytes(tq::WorkFile("pic.wdp")), {false, false, true}},
      {"big-endian HD Photo tags", HandMade(true, {{0xBC80, 4, 1, 1}, {0xBC81, 4, 1, 1}, {0xBC01, 1, 4, 0}, {0xBCC0, 4, 1, 9}, {0xBCC1, 4, 1, 9}}),
       {false, false, false}},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    const TAnswers a = Ask(c.bytes);
    EXPECT_EQ(a.tiff, c.want.tiff) << c.what;
    EXPECT_EQ(a.raw, c.want.raw) << c.what;
    EXPECT_EQ(a.hdPhoto, c.want.hdPhoto) << c.what;
  }
}

// The metadata of one page of a three-page file is rewritten; the other pages and every page's
// pixels stay as they were.
TEST_F(TIFFContainer, UpdateTagsChangesOnePage) {
  TIEBitmap a, b, c;
  MakePicture(a, 30, 20);
  MakePicture(b, 25, 15, 20);
  MakePicture(c, 40, 10);
  ASSERT_TRUE(WritePPM(a, tq::WorkFile("a.ppm")));
  ASSERT_TRUE(WritePPM(b, tq::WorkFile("b.ppm")));
  ASSERT_TRUE(WritePPM(c, tq::WorkFile("c.ppm")));
  Host("for f in a b c; do pnmtotiff -lzw $f.ppm > $f.tif 2>/dev/null; done"
       " && exiftool -q -overwrite_original -Artist=Kept -Make=Old b.tif && tiffcp a.tif b.tif c.tif three.tif"
       " && tiffcp -B three.tif threebe.tif");
  const std::vector<uint8_t> three = FileBytes(tq::WorkFile("three.tif"));
  TIOParamsVals p(nullptr);
  p.HasExifData = true;
  p.ExifMake = "New make";
  p.ExifCopyright = "Mine";
  p.SetExifFNumber(4);
  p.GPSVersionID = "2.2.0.0";
  p.GPSLatitudeRef = "N";
  p.GPSLatitude[0] = 45;

  TIEMemStream in(three.data(), int64_t(three.size()));
  TIEMemoryStream out;
  ASSERT_TRUE(IETIFFUpdateTags(&in, &out, L"", p, 1, L""));
  const std::vector<uint8_t> bytes = StreamBytes(out);
  tq::WriteFileBytes(tq::WorkFile("updated.tif"), bytes.data(), bytes.size());

  const std::string script =
      "from PIL import Image\n"
      "import sys\n"
      "im = Image.open('updated.tif')\n"
      "for i, ppm in enumerate(['a.ppm', 'b.ppm', 'c.ppm']):\n"
      "    im.seek(i)\n"
      "    e = im.getexif()\n"
      "    x = e.get_ifd(0x8769)\n"
      "    g = e.get_ifd(0x8825)\n"
      "    same = im.convert('RGB').tobytes() == Image.open(ppm).convert('RGB').tobytes()\n"
      "    print(i, e.get(271), e.get(315), e.get(33432), float(x.get(33437, 0)), g.get(1), float(g[2][0]) if 2 in g else None, same)\n";
  tq::WriteFileBytes(tq::WorkFile("pages.py"), script.data(), script.size());
  std::string out1;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 pages.py", &out1), 0) << out1;
  EXPECT_EQ(out1,
            "0 None None None 0.0 None None True\n"
            "1 New make Kept Mine 4.0 N 45.0 True\n"
            "2 None None None 0.0 None None True\n");
  std::string out2;
  EXPECT_EQ(tq::RunHost("tiffinfo -D updated.tif > /dev/null", &out2), 0) << out2;

  // a big-endian target and a missing file are refused
  const std::vector<uint8_t> be = FileBytes(tq::WorkFile("threebe.tif"));
  TIEMemStream inBE(be.data(), int64_t(be.size()));
  TIEMemoryStream outBE;
  EXPECT_FALSE(IETIFFUpdateTags(&inBE, &outBE, L"", p, 1, L""));
  EXPECT_FALSE(IETIFFUpdateTags(nullptr, nullptr, W(tq::WorkFile("missing.tif")), p, 0, W(tq::WorkFile("never.tif"))));

  // a destination stream that does not take every byte (a full disk) is a failure
  class Refusing : public TIEMemoryStream {
   public:
    int32_t Write(const void* b, int32_t count) override {
      const int32_t n = std::min<int32_t>(count, int32_t(std::max<int64_t>(0, 4000 - GetPosition())));
      return n > 0 ? TIEMemoryStream::Write(b, n) : 0;
    }
  } refusing;
  in.SetPosition(0);
  EXPECT_FALSE(IETIFFUpdateTags(&in, &refusing, L"", p, 1, L""));

  // by name, into the file it reads: the same bytes as by stream, written beside it and moved over it
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("self.tif"), three.data(), three.size()));
  ASSERT_TRUE(IETIFFUpdateTags(nullptr, nullptr, W(tq::WorkFile("self.tif")), p, 1, W(tq::WorkFile("self.tif"))));
  EXPECT_TRUE(FileBytes(tq::WorkFile("self.tif")) == bytes);
  EXPECT_EQ(TemporaryFiles(), 0);
  // a file that cannot be made raises with the system's reason
  EXPECT_THROW(IETIFFUpdateTags(nullptr, nullptr, W(tq::WorkFile("three.tif")), p, 1,
                                W(tq::WorkFile("no such folder\\out.tif"))),
               EFCreateError);
}

}  // namespace

namespace {

// The EXIF fields of a big-endian file go into a little-endian structure (as the HD Photo writer
// updates what the platform wrote) whole: none of them may be dropped for the byte order.
TEST_F(TIFFContainer, UpdateTagsFromABigEndianPicture) {
  TIEBitmap a;
  MakePicture(a, 30, 20);
  ASSERT_TRUE(WritePPM(a, tq::WorkFile("a.ppm")));
  Host("pnmtotiff -lzw a.ppm > le.tif 2>/dev/null && tiffcp -B le.tif be.tif"
       " && exiftool -q -overwrite_original -Make=Camera -Artist=Someone -Copyright=Mine -FNumber=2.8"
       " -ExposureTime=0.01 -GPSLatitudeRef=N -GPSLatitude=45 be.tif");
  const std::vector<uint8_t> be = FileBytes(tq::WorkFile("be.tif"));
  ASSERT_TRUE(be.size() > 2 && be[0] == 'M');
  TIEBitmap loaded;
  TIOParamsVals p(nullptr);
  ASSERT_FALSE(ReadTIFFBytes(be, loaded, p));
  ASSERT_EQ(p.TIFFByteOrder, 0);
  ASSERT_EQ(p.ExifMake, "Camera");

  const std::vector<uint8_t> le = FileBytes(tq::WorkFile("le.tif"));
  TIEMemStream in(le.data(), int64_t(le.size()));
  TIEMemoryStream out;
  ASSERT_TRUE(IETIFFUpdateTags(&in, &out, L"", p, 0, L""));
  const std::vector<uint8_t> bytes = StreamBytes(out);
  tq::WriteFileBytes(tq::WorkFile("updated.tif"), bytes.data(), bytes.size());
  const std::string script =
      "from PIL import Image\n"
      "im = Image.open('updated.tif')\n"
      "e = im.getexif()\n"
      "x = e.get_ifd(0x8769)\n"
      "g = e.get_ifd(0x8825)\n"
      "print(e.get(271), e.get(315), e.get(33432), float(x.get(33437, 0)), float(x.get(33434, 0)), g.get(1),\n"
      "      float(g[2][0]) if 2 in g else None)\n";
  tq::WriteFileBytes(tq::WorkFile("tags.py"), script.data(), script.size());
  std::string got;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 tags.py", &got), 0) << got;
  EXPECT_EQ(got, "Camera Someone Mine 2.8 0.01 N 45.0\n");
}

}  // namespace

namespace {

// Host-side fixtures of the structure table: files laid out byte by byte (damaged byte counts, a
// sparse tile, SubIFDs, maker notes, annotations) and files written by PIL, tiffcp and exiftool.
const char kStructureFixtures[] = R"PY(
import struct, subprocess
from PIL import Image

W, H = 16, 8
def pixels(w=W, h=H):
    return bytes(((x * 13 + y * 29 + c * 71) & 255) for y in range(h) for x in range(w) for c in range(3))

def tiff(path, be, entries_of, blocks, subs=(), links=()):
    """entries_of(offs, subat) -> list of (tag, type, values); blocks: data blocks laid out first,
    subs: lists of entries of sub-directories laid out after them (offsets in subat), links: pairs
    (i, j), sub-directory i's next-directory offset naming sub-directory j."""
    E = '>' if be else '<'
    out = bytearray(b'MM\0*' if be else b'II*\0') + b'\0\0\0\0'
    def pack(t, v, at):
        if callable(v): v = v(at)
        if isinstance(v, (bytes, bytearray)): return bytes(v)
        if t == 5: return b''.join(struct.pack(E + 'LL', *r) for r in v)
        return struct.pack(E + {1: 'B', 3: 'H', 4: 'L', 13: 'L'}[t] * len(v), *v)
    def ifd(entries, at):
        entries = sorted(entries, key=lambda e: e[0])
        data = at + 2 + 12 * len(entries) + 4
        head, tail = struct.pack(E + 'H', len(entries)), bytearray()
        for tag, t, v in entries:
            size = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 13: 4}[t]
            b = pack(t, v, data + len(tail) + (len(tail) & 1))
            n = len(b) // size
            if len(b) <= 4:
                head += struct.pack(E + 'HHL', tag, t, n)[:8] + b.ljust(4, b'\0') if not be or t != 3 or n != 1 else struct.pack(E + 'HHL', tag, t, n) + b + b'\0\0'
            else:
                if len(tail) & 1: tail += b'\0'
                head += struct.pack(E + 'HHLL', tag, t, n, data + len(tail))
                tail += b
        return bytes(head) + b'\0\0\0\0' + bytes(tail)
    offs = []
    for b in blocks:
        offs.append(len(out)); out += b
    subat, nextat = [], []
    for s in subs:
        if len(out) & 1: out += b'\0'
        entries = s(offs) if callable(s) else s
        subat.append(len(out)); nextat.append(len(out) + 2 + 12 * len(entries)); out += ifd(entries, len(out))
    for i, j in links:
        struct.pack_into(E + 'L', out, nextat[i], subat[j])
    if len(out) & 1: out += b'\0'
    at = len(out)
    struct.pack_into(E + 'L', out, 4, at)
    out += ifd(entries_of(offs, subat), at)
    open(path, 'wb').write(out)

def rgb_tags(offs, counts, rows):
    e = [(256, 3, [W]), (257, 3, [H]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [2]),
         (277, 3, [3]), (278, 3, [rows]), (273, 4, offs)]
    if counts is not None: e.append((279, 4, counts))
    return e

def strips(rows):
    px = pixels()
    n = W * 3 * rows
    return [px[i:i + n] for i in range(0, len(px), n)]

S = strips(2)
tiff('nocounts.tif', False, lambda o, s: rgb_tags(o, None, 2), S)
tiff('shortcounts.tif', False, lambda o, s: rgb_tags(o, [96, 96], 2), S)
tiff('zerocounts.tif', True, lambda o, s: rgb_tags(o, [0, 0, 0, 0], 2), S)
# a tiled page whose second tile is sparse (offset 0, count 0)
T = 16
tile = bytes(((x * 7 + y * 3 + c * 50) & 255) for y in range(T) for x in range(T) for c in range(3))
def tiled(o, s):
    return [(256, 3, [2 * T]), (257, 3, [T]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [2]), (277, 3, [3]),
            (322, 3, [T]), (323, 3, [T]), (324, 4, [o[0], 0]), (325, 4, [len(tile), 0])]
tiff('sparse.tif', False, tiled, [tile])
# SubIFDs: two reduced images, linked as libtiff links them; then one whose next directory is not
# in the list
def reduced(block, side):
    return lambda o: [(254, 4, [1]), (256, 3, [side]), (257, 3, [side]), (258, 3, [8, 8, 8]), (259, 3, [1]),
                      (262, 3, [2]), (277, 3, [3]), (273, 4, [o[block]]), (279, 4, [side * side * 3])]
small, smaller = bytes(range(48)), bytes(range(100, 112))
tiff('subifds.tif', False, lambda o, s: rgb_tags([o[0]], [W * H * 3], H) + [(330, 4, s)],
     [pixels(), small, smaller], [reduced(1, 4), reduced(2, 2)], [(0, 1)])
tiff('subifds_chain.tif', False, lambda o, s: rgb_tags([o[0]], [W * H * 3], H) + [(330, 4, s[:1])],
     [pixels(), small, smaller], [reduced(1, 4), reduced(2, 2)], [(0, 1)])
# maker notes: values inside the note (carried), and one outside it (refused); the same note behind
# a header of a layout the table does not know (refused: where its offsets are is not known)
def note(inside, sig=b'Panasonic\0\0\0'):
    def make(at):
        d = sig + struct.pack('<H', 2)
        value = at + len(sig) + 2 + 24 + 4 if inside else 8
        d += struct.pack('<HHLL', 1, 5, 1, value) + struct.pack('<HHLHH', 2, 3, 1, 7, 0) + b'\0\0\0\0'
        return d + struct.pack('<LL', 3, 4)
    return make
for name, inside, sig in (('makernote.tif', True, b'Panasonic\0\0\0'), ('makernote_outside.tif', False, b'Panasonic\0\0\0'),
                          ('makernote_unknown.tif', True, b'OLYMP\0\1\0')):
    tiff(name, False, lambda o, s: rgb_tags([o[0]], [W * H * 3], H) + [(34665, 4, [s[0]])],
         [pixels()], [[(33434, 5, [(1, 100)]), (37500, 7, note(inside, sig))]])
# imaging annotations, as the test wrote them
tiff('annot.tif', False, lambda o, s: rgb_tags([o[0]], [W * H * 3], H) + [(32932, 1, open('annot.bin', 'rb').read())],
     [pixels()])
# both byte orders, strips and tiles, JPEG tables, EXIF and GPS directories, written by the host's tools
Image.frombytes('RGB', (W, H), pixels()).save('plain.tif')
Image.new('L', (9, 5), 77).save('grey.tif')
subprocess.run('tiffcp -r 2 plain.tif grey.tif strips_le.tif && tiffcp -B -r 3 plain.tif grey.tif strips_be.tif'
               ' && tiffcp -t -w 16 -l 16 -c lzw plain.tif tiles_le.tif && tiffcp -B -t -w 16 -l 16 plain.tif tiles_be.tif'
               ' && tiffcp -c jpeg -r 8 plain.tif jpegtables.tif'
               ' && cp plain.tif exifgps.tif && exiftool -q -overwrite_original -Make=Cam -ExposureTime=1/100'
               ' -GPSLatitude=45.5 -GPSLatitudeRef=N exifgps.tif && tiffcp -B exifgps.tif exifgps_be.tif'
               ' && head -c -1 plain.tif > cut.tif', shell=True, check=True)
# two pages sharing one EXIF and one GPS directory (and their strips): page 0 again as page 1
b = bytearray(open('exifgps.tif', 'rb').read())
o = struct.unpack_from('<L', b, 4)[0]
n = struct.unpack_from('<H', b, o)[0]
if len(b) & 1: b += b'\0'
at = len(b)
b += b[o:o + 2 + 12 * n] + b'\0\0\0\0'
struct.pack_into('<L', b, o + 2 + 12 * n, at)
open('shared_exif.tif', 'wb').write(b)
)PY";

// What our reader makes of a file: every page's pixels, and the structures a rewrite must carry.
struct TReadBack {
  bool aborted = false;
  std::vector<std::vector<uint8_t>> pages;
  std::vector<std::vector<uint8_t>> subImages;  // the first page's first two (the page itself without)
  std::string make;
  std::vector<uint8_t> note;      // the maker note's directory as the reader holds it
  std::vector<int32_t> points;    // the points of the annotation marks
  int marks = 0;
};

TReadBack ReadOurs(const std::vector<uint8_t>& file) {
  TReadBack r;
  for (int page = 0;; ++page) {
    TIEBitmap b;
    TIOParamsVals p(nullptr);
    p.TIFFImageIndex = page;
    const bool aborted = ReadTIFFBytes(file, b, p);
    r.aborted = r.aborted || aborted;
    r.pages.push_back(RGBOf(b));
    if (page == 0) {
      r.make = p.ExifMake;
      const TIEMemoryStream& n = p.ExifMakerNote.InternalStream();
      const uint8_t* m = static_cast<const uint8_t*>(n.Memory());
      r.note.assign(m, m + n.Size());
      if (p.ImagingAnnot) {
        r.marks = p.ImagingAnnot->Count();
        for (int i = 0; i < r.marks; ++i) {
          const std::vector<int32_t>& pts = p.ImagingAnnot->Object(i).Points;
          r.points.insert(r.points.end(), pts.begin(), pts.end());
        }
      }
    }
    if (page + 1 >= p.TIFFImageCount || aborted) break;
  }
  for (int sub = 0; sub < 2; ++sub) {
    TIEBitmap b;
    TIOParamsVals p(nullptr);
    p.TIFFSubIndex = sub;
    r.aborted = ReadTIFFBytes(file, b, p) || r.aborted;
    r.subImages.push_back(RGBOf(b));
  }
  return r;
}

// The RATIONAL of entry 1 of a maker note read into a handler, as "numerator/denominator".
std::string NoteRational(const TIETagsHandler& h) {
  for (int i = 0; i < h.EntriesCount(); ++i) {
    const TIEMakerNoteEntry& e = h.Entry(i);
    if (e.Tag != 1 || e.Type != 5 || e.Count != 1) continue;
    const TIEMemoryStream& s = h.InternalStream();
    if (int64_t(e.Value) + 8 > s.Size()) return "outside";
    const uint8_t* m = static_cast<const uint8_t*>(s.Memory()) + e.Value;
    return std::to_string(IEReadU32LE(m)) + "/" + std::to_string(IEReadU32LE(m + 4));
  }
  return "none";
}

// A base-0 maker note (its value offsets count from the start of the TIFF data) with a RATIONAL 3/4,
// read as the TIFF reader reads one at offset 200 of a file.
void SetMakerNote(TIOParamsVals& p) {
  std::vector<uint8_t> file(200, 0);
  const char sig[] = "Panasonic\0\0";
  file.insert(file.end(), sig, sig + 12);
  auto u16 = [&](uint32_t v) { file.push_back(uint8_t(v)); file.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u16(2);
  u16(1); u16(5); u32(1); u32(200 + 12 + 2 + 24 + 4);
  u16(2); u16(3); u32(1); u32(7);
  u32(0);
  u32(3); u32(4);
  TIEMemStream s(file.data(), int64_t(file.size()));
  s.SetPosition(200);
  ASSERT_TRUE(p.ExifMakerNote.ReadFromStream(s, int32_t(file.size() - 200), true));
  ASSERT_EQ(NoteRational(p.ExifMakerNote), "3/4");
}

// The TIFF structures other readers read go through our reader, the rewrite and the tag update, and
// come back pixel for pixel with what they carry, or the rewrite is refused with its reason. PIL
// compares every page's pixels and tags (but the offsets, the byte counts a rewrite may state and
// the description it sets) and the EXIF and GPS directories.
TEST_F(TIFFContainer, StructuresAreCarriedWholeOrRefused) {
  {
    TIEImagingAnnot marks;
    TIEImagingObject& line = marks.AddObject();
    IEWriteU32LE(line.Attributes, 3);
    line.Points = {1, 2, 14, 7};
    void* block = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(marks.SaveToBuffer(block, length));
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("annot.bin"), block, size_t(length)));
    std::free(block);
  }
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("fixtures.py"), kStructureFixtures, sizeof kStructureFixtures - 1));
  Host("rm -f new_*.tif upd_*.tif && /usr/bin/python3 fixtures.py");
  const std::string compare =
      "import sys, warnings\n"
      "from PIL import Image, ImageSequence as S\n"
      "warnings.simplefilter('ignore')\n"  // PIL re-reads a directory at a stray position once libtiff
                                          // has decoded a JPEG page whose directory precedes its data
      "skip = {270, 273, 279, 324, 325, 330}\n"
      "pixels = sys.argv[3] == 'pixels'\n"
      "def pages(f):\n"
      "    out = []\n"
      "    for p in S.Iterator(Image.open(f)):\n"
      "        e = p.getexif()\n"
      "        x = {k: v for k, v in e.get_ifd(0x8769).items() if k != 37500}\n"
      "        tags = {k: v for k, v in p.tag_v2.items() if k not in skip and k not in (34665, 34853)}\n"
      "        out.append((p.size, p.mode, p.tobytes() if pixels else b'', tags, x, dict(e.get_ifd(0x8825))))\n"
      "    return out\n"
      "a, b = pages(sys.argv[1]), pages(sys.argv[2])\n"
      "print('same' if a == b else 'differ %s' % [i for i in range(min(len(a), len(b))) if a[i] != b[i]] + str((len(a), len(b))))\n";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("compare.py"), compare.data(), compare.size()));
  TIOParamsVals update(nullptr);
  update.HasExifData = true;
  update.ExifMake = "Updated";
  SetMakerNote(update);

  struct Row {
    const char* file;
    const char* refusal;  // nullptr: carried whole; else what the reason names
    bool pilPixels = true;  // PIL reads a sparse tile from offset 0, the file's header: not compared
  };
  const Row kRows[] = {
      {"nocounts.tif", nullptr},        // no StripByteCounts
      {"shortcounts.tif", nullptr},     // 2 counts for 4 strips
      {"zerocounts.tif", nullptr},      // counts of 0, big-endian
      {"sparse.tif", nullptr, false},   // a tile at offset 0 with count 0
      {"subifds.tif", nullptr},         // two, linked
      {"subifds_chain.tif", "chains on"},  // one, whose next directory is not in the list
      {"makernote.tif", nullptr},       // values inside the note
      {"makernote_outside.tif", "maker note"},
      {"makernote_unknown.tif", "maker note"},  // a header the table does not know, then the directory
      {"annot.tif", nullptr},
      {"jpegtables.tif", nullptr},
      {"exifgps.tif", nullptr},
      {"exifgps_be.tif", nullptr},
      {"shared_exif.tif", nullptr},     // two pages, one EXIF and one GPS directory
      {"strips_le.tif", nullptr},       // two pages
      {"strips_be.tif", nullptr},
      {"tiles_le.tif", nullptr},
      {"tiles_be.tif", nullptr},
      {"cut.tif", "past the end"},      // one byte short of its strip's end
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    const std::string name = row.file;
    const std::vector<uint8_t> original = FileBytes(tq::WorkFile(name));
    ASSERT_FALSE(original.empty());
    const TReadBack before = ReadOurs(original);
    EXPECT_EQ(before.aborted, row.refusal && name == "cut.tif");
    ASSERT_FALSE(before.pages.empty());
    ASSERT_FALSE(before.pages[0].empty());

    // the rewrite
    TIETIFFHandler h;
    ASSERT_TRUE(h.LoadFromFile(W(tq::WorkFile(name))));
    h.SetTagValue(*h.Page(0), 270, std::string("rewritten"));
    const std::string rewritten = "new_" + name;
    std::string refused;
    try {
      h.WriteFile(W(tq::WorkFile(rewritten)), -1);
    } catch (const EWriteError& e) {
      refused = e.what();
    }
    // the tag update, as the HD Photo writer makes it (little-endian targets only)
    TIEMemStream in(original.data(), int64_t(original.size()));
    TIEMemoryStream out;
    const bool updated = IETIFFUpdateTags(&in, &out, L"", update, 0, L"");
    if (row.refusal) {
      EXPECT_NE(refused.find(row.refusal), std::string::npos) << refused;
      EXPECT_TRUE(FileBytes(tq::WorkFile(rewritten)).empty());
      EXPECT_FALSE(updated);
      continue;
    }
    ASSERT_EQ(refused, "");
    const TReadBack after = ReadOurs(FileBytes(tq::WorkFile(rewritten)));
    EXPECT_FALSE(after.aborted);
    EXPECT_TRUE(after.pages == before.pages);
    EXPECT_TRUE(after.subImages == before.subImages);
    EXPECT_TRUE(after.note == before.note);
    EXPECT_EQ(after.marks, before.marks);
    EXPECT_TRUE(after.points == before.points);
    EXPECT_EQ(HostOutput("/usr/bin/python3 compare.py " + name + " " + rewritten + (row.pilPixels ? " pixels" : " tags") +
                         " 2>&1"),
              "same");

    ASSERT_EQ(updated, !h.BigEndian());
    if (!updated) continue;
    const std::vector<uint8_t> bytes = StreamBytes(out);
    const std::string updatedName = "upd_" + name;
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(updatedName), bytes.data(), bytes.size()));
    TIEBitmap b;
    TIOParamsVals p(nullptr);
    EXPECT_FALSE(ReadTIFFBytes(bytes, b, p));
    EXPECT_TRUE(RGBOf(b) == before.pages[0]);
    EXPECT_EQ(p.ExifMake, "Updated");
    EXPECT_EQ(NoteRational(p.ExifMakerNote), "3/4");
    const std::string pil = HostOutput("/usr/bin/python3 -W ignore -c \"from PIL import Image\n"
                                       "a, b = Image.open('" + name + "'), Image.open('" + updatedName + "')\n"
                                       "make = b.getexif().get(271)\n"
                                       "print(a.tobytes() == b.tobytes() or not " + (row.pilPixels ? "True" : "False") +
                                       ", make)\" 2>&1");
    EXPECT_EQ(pil, "True Updated");
  }
}

}  // namespace
