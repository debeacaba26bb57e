// The objects stream: the bytes of an empty view, a round trip of every object kind, a reader written
// in Python from the record table, hand-built streams of older versions, hostile streams, and many
// mutated streams that must never crash, hang or over-allocate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>

#include "failingalloc.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "iestreams.h"
#include "ievect.h"
#include "ievectglobals.h"
#include "imageryio.h"
#include "vect_bytes.h"
#include "vect_teststar.h"

using namespace ui;

namespace {

// Copies the stream's whole content, from its memory start for GetSize() bytes, so saved streams
// can be compared byte for byte and read at fixed offsets; the stream's position plays no part.
std::string Bytes(TIEMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), size_t(s.GetSize()));
}

// Builder of hand-made streams.
struct Builder : TLEBytes {
  // The fields every record has, gated by version; a group's member count follows for kind 0.
  void Common(uint8_t v, uint8_t kind, int x1, int y1, int x2, int y2, const std::string& name) {
    // Version bytes compare in character order ('1' < '4' < ... < '9' < ':' < ';' < '<' < '=' <
    // '?' < '@' < 'A' ... < 'R'), so each field gated here appears from its version onwards. The
    // first int32 is the field the Python reader below takes as the handle.
    if (v >= '<') I32(77);
    I32(x1);
    I32(y1);
    I32(x2);
    I32(y2);
    // The kind byte follows the four box coordinates at every version.
    U8(kind);
    // Two single-byte flags, the first from 'M' and the second from 'R', matching KeepAspectRatio
    // and BlendOperation in the field table at the end.
    if (v >= 'M') U8(0);
    if (v >= 'R') U8(0);
    // The shadow block from '=': enabled flag 1, radius 4.5, then offsets 6 and 7. The '=' load
    // test reads back radius 4.5 and OffsetX 6.
    if (v >= '=') {
      U8(1);
      F64(4.5);
      I32(6);
      I32(7);
    }
    // From 'O' the shadow's intensity (int32) and three colour bytes follow. Before 'O' a loaded
    // box keeps intensity 100.
    if (v >= 'O') {
      I32(55);
      U8(1), U8(2), U8(3);
    }
    // The name goes here with its length first. At version 'R' that length sits at offset 47 (4
    // handle + 16 box + 1 kind + 2 flags + 17 shadow + 7 intensity and colour), the offset the
    // hostile-stream test patches.
    Str(name);
    I32(0x04030201);  // tag
    // Pen colour, pen style, pen width 3, brush colour, brush style and flags, in the order the
    // Python reader takes as 'iBiiBB' (15 bytes). The version '1' test checks that PenWidth reads
    // back as 3.
    I32(0x0000FF), U8(0), I32(3), I32(0x00FF00), U8(0), U8(15);
    // Transparency, from '='. Records older than that load with 255.
    if (v >= '=') I32(128);
    // Highlight from '@', then TextQuality from 'Q' and the int32 user data length from 'I'. A
    // length of 0 means no user data bytes follow.
    if (v >= '@') U8(0);
    if (v >= 'Q') U8(0);
    if (v >= 'I') I32(0);
  }
  // The record's last byte from 'J', the TextEditable flag. Older records load with TextEditable
  // true.
  void End(uint8_t v) {
    if (v >= 'J') U8(1);
  }
  // A box has no fields of its own between the common ones and the closing byte, so it is the
  // simplest whole record at any version.
  void Box(uint8_t v, const std::string& name) {
    Common(v, ievkBOX, 1, 2, 30, 40, name);
    End(v);
  }
};

// compressBound gives the largest size the output can reach. compress2 then lowers size to the
// bytes it actually wrote, and the string is cut to that.
std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()),
            Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

// Inflates into a fixed 1 MiB buffer. Any failure of uncompress, including output larger than the
// buffer, gives an empty string, which the callers assert against.
std::string Inflate(const std::string& packed) {
  std::string out(1 << 20, '\0');
  uLongf size = uLongf(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(packed.data()),
                 uLong(packed.size())) != Z_OK)
    return "";
  out.resize(size);
  return out;
}

// A stream of version v: header, slots (already encoded), then the records deflated.
std::string Stream(uint8_t v, const std::string& slots, const std::string& records, int count) {
  // Header: "IEV", the version byte, an int32 length left at 0, then the scale. The scale is an
  // int32 (3) for '1' and a double (1.5) from '2' on, so from '2' the slot table starts at offset
  // 16, as in saved streams.
  Builder b;
  b.s = "IEV";
  b.U8(v);
  b.I32(0);
  if (v == '1') b.I32(3);
  else b.F64(1.5);
  b.s += slots;
  // The deflated payload starts with the object count, which is the number of top-level records,
  // not of objects after groups are unpacked.
  Builder payload;
  payload.I32(count);
  payload.s += records;
  return b.s + Deflate(payload.s);
}

// The stream's slot table for hand-built streams of version '2' or later holds no bitmap slots, so
// the record block starts right after it.
const std::string kNoSlots(4, '\0');  // a slot count of 0

// Returns the loader's result. Exceptions from the loader reach the caller, which the
// hostile-stream tests depend on.
bool Load(TImageryVect* view, const std::string& bytes) {
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  return view->LoadObjectsFromStream(s);
}

// view is the source of saved streams and other the view they are loaded into, so a load never
// reads the view that wrote the bytes.
class VectStream : public ::testing::Test {
 protected:
  void SetUp() override {
    view = New<TImageryVect>(nullptr);
    other = New<TImageryVect>(nullptr);
  }
  void TearDown() override {
    other->Free();
    view->Free();
  }
  std::string Save(TImageryVect* v) {
    TIEMemoryStream s;
    v->SaveObjectsToStream(s);
    return Bytes(s);
  }
  // A box object from (x1, y1) to (x2, y2).
  void AddBox(int x1, int y1, int x2, int y2) {
    // The template record is edited in place and stays edited, so later objects added from it
    // start with this kind and box.
    TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
    t->Kind = ievkBOX;
    t->X1 = x1;
    t->Y1 = y1;
    t->X2 = x2;
    t->Y2 = y2;
    view->AddObject(*t);
  }
  // One object of every kind, each with fields away from their defaults.
  void AddEveryKind() {
    // Adds twelve objects, whose handles 0 to 11 follow the order below; the round-trip test and
    // the Python reader's expected text rely on those handles. Each object's box and pen colour
    // depend on its kind: a line (kind 1) spans x 10 to 18 with pen colour 0x102031.
    TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
    auto add = [&](TIEVKind k, const char* name) {
      t->Kind = k;
      t->Name = name;
      t->X1 = int(k) * 10;
      t->Y1 = 5;
      t->X2 = int(k) * 10 + 8;
      t->Y2 = 50;
      t->PenColor = 0x102030 + k;
      t->Transparency = 200;
      t->Shadow.Enabled = true;
      t->Shadow.OffsetX = 4;
      return view->AddObject(*t);
    };
    add(ievkLINE, "line");
    // IEV_LAST addresses the object just added, so each kind-specific field is set on that object
    // rather than on the template.
    view->ObjectRecord(IEV_LAST)->EndShape = 2;
    add(ievkBOX, "box");
    add(ievkELLIPSE, "ellipse");
    add(ievkARC, "arc");
    view->ObjectRecord(IEV_LAST)->ArcEnd = 1.25;
    add(ievkBITMAP, "bitmap");
    TIEBitmap img;
    img.Allocate(6, 4, ie24RGB);
    img.Fill(77);
    // The 6 x 4 image goes into a shared bitmap slot, which gets saved as one of the slot images
    // ahead of the record block.
    view->SetObjBitmap(IEV_LAST, &img);
    const int text = add(ievkTEXT, "text");
    view->ObjectRecord(text)->Text = "Hello";
    // Two curve points, which the reader reports as curve=2.
    view->ObjectRecord(text)->CurvePoints = {{0.0, 0.5}, {1.0, 0.25}};
    add(ievkRULER, "ruler");
    view->ObjectRecord(IEV_LAST)->RulerUnit = ieuCENTIMETERS;
    add(ievkPOLYLINE, "polyline");
    // The three vertices become the polyline's box: its record reads back with 3,4 to 30,40 rather
    // than the 70..78 set by add.
    view->AddPolylinePoint(IEV_LAST, 3, 4);
    view->AddPolylinePoint(IEV_LAST, 30, 9);
    view->AddPolylinePoint(IEV_LAST, 8, 40);
    add(ievkANGLE, "angle");
    const int memo = add(ievkMEMO, "memo");
    TIEVObjectRecord* m = view->ObjectRecord(memo);
    m->Text = "ab\nc";
    // Two formats. The second has FontStyle 1, and each character selects one of them through
    // MemoCharFormats.
    m->MemoFormats.resize(2);
    m->MemoFormats[1].FontStyle = 1;
    m->MemoFormats[0].RefCount = 3;
    m->MemoFormats[1].RefCount = 1;
    m->MemoCharFormats = {0, 1, 0, 0, 0};
    m->MemoMargins[2] = 12.5;
    // Two bytes of user data, which the reader reports as u=2 for the memo only.
    m->UserData = std::malloc(2);
    m->UserDataLength = 2;
    std::memcpy(m->UserData, "ud", 2);
    add(ievkLINELABEL, "label");
    view->ObjectRecord(IEV_LAST)->Text = "label text";
    // The star is set on the template so that add copies it into the new record. It is reset
    // afterwards so the template no longer holds an extended part.
    t->Extended.reset(new TestStar);
    static_cast<TestStar*>(t->Extended.get())->Points = 9;
    add(ievkEXTENDED, "star");
    t->Extended.reset();
  }
  TImageryVect* view = nullptr;
  TImageryVect* other = nullptr;
};

// Layout of an empty view: "IEVR", an int32 total length at 4, a double scale at 8, the slot count
// at 16, and each slot's stored flag from 20. With only the template's slot, which stores nothing,
// the zlib block starts at 24.
TEST_F(VectStream, AnEmptyViewWritesHeaderTemplateSlotAndAnEmptyBlock) {
  const std::string bytes = Save(view);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 4), "IEVR");
  int32_t length, n, stored;
  double scale;
  std::memcpy(&length, &bytes[4], 4);
  std::memcpy(&scale, &bytes[8], 8);
  std::memcpy(&n, &bytes[16], 4);
  std::memcpy(&stored, &bytes[20], 4);
  EXPECT_EQ(size_t(length), bytes.size());
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(n, 1);       // the template's slot
  EXPECT_EQ(stored, 0);  // used only by the template: no image
  // an independent inflater reads the block
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("empty.iev"), bytes.data(), bytes.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                        "print(zlib.decompress(d[24:]).hex())' " +
                            tq::ShellQuote(tq::UnixPath(tq::WorkFile("empty.iev"))),
                        &out),
            0)
      << out;
  EXPECT_EQ(out, "00000000\n");

  // Loading still gives the template a 64-pixel-wide shared bitmap, although the stream stored no
  // image for its slot.
  ASSERT_TRUE(Load(other, bytes));
  EXPECT_EQ(other->ObjectsCount(), 0);
  TIEBitmap* t = other->SharedBitmap(other->ObjectRecord(IEV_TEMPLATE)->BitmapIndex);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetImageWidth(), 64);
}

// Writing the loaded objects again must reproduce the first stream exactly, so every field read is
// written back unchanged, including the slot images and the extended part.
TEST_F(VectStream, EveryKindSavesLoadsAndSavesTheSameBytes) {
  AddEveryKind();
  const std::string first = Save(view);
  ASSERT_TRUE(Load(other, first));
  // The handles here match AddEveryKind's order: 0 line, 3 arc, 4 bitmap, 5 text, 7 polyline, 9
  // memo, 11 star.
  ASSERT_EQ(other->ObjectsCount(), 12);
  EXPECT_EQ(Save(other), first);

  const TIEVObjectRecord* m = other->ObjectRecord(9);
  EXPECT_EQ(m->Kind, ievkMEMO);
  EXPECT_EQ(m->Text, "ab\nc");
  ASSERT_EQ(m->MemoFormats.size(), 2u);
  EXPECT_EQ(m->MemoFormats[1].FontStyle, 1);
  EXPECT_EQ(m->MemoCharFormats[1], 1);
  EXPECT_EQ(m->MemoMargins[2], 12.5);
  ASSERT_EQ(m->UserDataLength, 2);
  EXPECT_EQ(std::memcmp(m->UserData, "ud", 2), 0);
  EXPECT_EQ(other->ObjectRecord(5)->CurvePoints.size(), 2u);
  EXPECT_EQ(other->ObjectRecord(7)->PolyCount(), 3);
  EXPECT_EQ(other->ObjectRecord(3)->ArcEnd, 1.25);
  EXPECT_EQ(other->ObjectRecord(0)->EndShape, 2);
  EXPECT_TRUE(other->ObjectRecord(1)->Shadow.Enabled);
  EXPECT_EQ(other->ObjectRecord(1)->Shadow.OffsetX, 4);
  TIEBitmap* b = other->SharedBitmap(other->ObjectRecord(4)->BitmapIndex);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetImageWidth(), 6);
  EXPECT_EQ(b->GetRGB(2, 2).r, 77);  // Fill takes a colour: 77 is red
  auto* star = dynamic_cast<TestStar*>(other->ObjectRecord(11)->Extended.get());
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->Points, 9);
  // The loaded extended part carries the handle of the record it belongs to, 11.
  EXPECT_EQ(star->Handle, 11);
}

// Both objects are given the same image, so the slot count at offset 16 is 2: the template's slot
// plus one shared image, not one per object.
TEST_F(VectStream, TwoObjectsSharingASlotStoreItOnceAndShareItAgain) {
  TIEBitmap img;
  img.Allocate(5, 5, ie24RGB);
  img.Fill(12);
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBITMAP;
  view->SetObjBitmap(view->AddObject(*t), &img);
  view->SetObjBitmap(view->AddObject(*t), &img);
  const std::string bytes = Save(view);
  int32_t n;
  std::memcpy(&n, &bytes[16], 4);
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(Load(other, bytes));
  const int slot = other->ObjectRecord(0)->BitmapIndex;
  EXPECT_EQ(other->ObjectRecord(1)->BitmapIndex, slot);
  // After loading, both objects name the same slot and its reference count is 2.
  EXPECT_EQ(other->SharedBitmapRefCount(slot), 2);
}

// A reader written from the record table alone decodes what we write.
TEST_F(VectStream, AnIndependentReaderOfTheTableDecodesOurRecords) {
  // The reader walks the stream: the slot table, skipping each PNG chunk by chunk up to IEND;
  // then, inside the inflated block, each record's common fields and kind-specific tail. It
  // asserts that it consumed the block exactly.
  AddEveryKind();
  const std::string bytes = Save(view);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("all.iev"), bytes.data(), bytes.size()));
  static const char kReader[] = R"PY(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:4] == b'IEVR'
assert struct.unpack_from('<i', d, 4)[0] == len(d)
n = struct.unpack_from('<i', d, 16)[0]
p = 20
for _ in range(n):
    c = struct.unpack_from('<i', d, p)[0]; p += 4
    if c > 0:
        assert d[p:p+8] == b'\x89PNG\r\n\x1a\n'; p += 8
        while True:
            ln, ty = struct.unpack_from('>I4s', d, p); p += 12 + ln
            if ty == b'IEND': break
z = zlib.decompress(d[p:])
q = 0
def take(fmt):
    global q
    v = struct.unpack_from('<' + fmt, z, q); q += struct.calcsize('<' + fmt)
    return v if len(v) > 1 else v[0]
def string():
    global q
    ln = take('i'); s = z[q:q+ln]; q += ln
    return s.decode('latin-1')
def font():
    global q
    if take('B'):
        h = take('i'); q += 56
        return h
    return None
m = take('i')
for _ in range(m):
    h, x1, y1, x2, y2, kind = take('5iB')
    take('BB'); take('Bdii'); take('i3B')
    name = string(); q += 4
    pen = take('iBiiBB'); transparency = take('i'); take('BB')
    u = take('i'); q += u
    extra = []
    if kind == 11: take('iBBB')
    if kind in (1, 11): extra.append('shapes=%d,%d' % take('BBii')[:2])
    if kind == 4: extra.append('arc=%g,%g' % take('dd'))
    if kind == 5: extra.append('bitmap=%d' % take('iB')[0]); string()
    if kind in (6, 11, 12):
        take('BB'); extra.append('text=' + string()); font()
        cc = take('i')
        if cc > 0:
            q += 16 * cc; take('i')
        extra.append('curve=%d' % cc)
    if kind == 10:
        text = string(); font()
        if take('B'): q += 4 * len(text)
        f = take('i'); q += 280 * f
        take('BBiiBBiB')
        extra.append('memo=%r,%d' % (text, f))
        take('4d'); take('B')
    take('B')
    if kind == 7: extra.append('unit=%d' % take('BB')[0]); font()
    if kind == 8:
        pc = take('i'); q += 8 * pc; take('4i'); take('B')
        extra.append('vertices=%d' % pc)
    if kind == 9: take('6i'); font()
    if kind == 12:
        if take('B'):
            extra.append('class=' + string()); extra.append('points=%d' % take('i'))
    print(h, kind, name, x1, y1, x2, y2, hex(pen[0]), transparency, u, ' '.join(extra))
assert q == len(z)
)PY";
  // sizeof counts the literal's terminating zero, hence the minus one.
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("reader.py"), kReader, sizeof kReader - 1));
  std::string out;
  ASSERT_EQ(tq::RunHost("python3 " + tq::ShellQuote(tq::UnixPath(tq::WorkFile("reader.py"))) + " " +
                            tq::ShellQuote(tq::UnixPath(tq::WorkFile("all.iev"))),
                        &out),
            0)
      << out;
  // One line per record: handle, kind, name, box, pen colour, transparency, user data length, then
  // the kind's extras. The bitmap is in slot 1 because slot 0 is the template's, and the ruler's
  // ieuCENTIMETERS is written as 4.
  const std::string expected =
      "0 1 line 10 5 18 50 0x102031 200 0 shapes=0,2\n"
      "1 2 box 20 5 28 50 0x102032 200 0 \n"
      "2 3 ellipse 30 5 38 50 0x102033 200 0 \n"
      "3 4 arc 40 5 48 50 0x102034 200 0 arc=0,1.25\n"
      "4 5 bitmap 50 5 58 50 0x102035 200 0 bitmap=1\n"
      "5 6 text 60 5 68 50 0x102036 200 0 text=Hello curve=2\n"
      "6 7 ruler 70 5 78 50 0x102037 200 0 unit=4\n"
      "7 8 polyline 3 4 30 40 0x102038 200 0 vertices=3\n"
      "8 9 angle 90 5 98 50 0x102039 200 0 \n"
      "9 10 memo 100 5 108 50 0x10203a 200 2 memo='ab\\nc',2\n"
      "10 11 label 110 5 118 50 0x10203b 200 0 shapes=0,0 text=label text curve=0\n"
      "11 12 star 120 5 128 50 0x10203c 200 0 text= curve=0 class=TestStar points=9\n";
  EXPECT_EQ(out, expected);
}

// Each older version is assembled by hand with Builder and Stream. The checks show which defaults
// fill the fields that version does not store.
TEST_F(VectStream, OlderVersionsTakeTheValuesTheirRecordsLack) {
  // version '1': an int32 scale, a Windows bitmap slot, no shadow, transparency or editable flag
  TIEBitmap img;
  img.Allocate(3, 2, ie24RGB);
  img.Fill(200);
  TIEMemoryStream bmp;
  {
    TImageryIO io(&img);
    io.SaveStreamAsFileType(bmp, iffBMP);
  }
  // Slot table: one slot, stored flag 1, then the BMP bytes.
  Builder slots1;
  slots1.I32(1);
  slots1.I32(1);
  slots1.s += Bytes(bmp);
  Builder rec1;
  rec1.Box('1', "old box");
  rec1.Common('1', ievkBITMAP, 0, 0, 3, 2, "old bitmap");
  // A version '1' bitmap record ends with its bitmap index and has no closing byte, because End
  // writes one only from 'J'.
  rec1.I32(0);  // BitmapIndex
  ASSERT_TRUE(Load(other, Stream('1', slots1.s, rec1.s, 2)));
  ASSERT_EQ(other->ObjectsCount(), 2);
  // The version '1' header's int32 scale of 3 becomes the measure scale.
  EXPECT_EQ(other->GetMeasureScale(), 3.0);
  const TIEVObjectRecord* box = other->ObjectRecord(0);
  EXPECT_EQ(box->Name, "old box");
  EXPECT_EQ(box->Transparency, 255);
  EXPECT_FALSE(box->Shadow.Enabled);
  EXPECT_EQ(box->Shadow.OffsetX, 2);
  EXPECT_EQ(box->Shadow.OffsetY, 2);
  EXPECT_EQ(box->Shadow.Intensity, 100);
  EXPECT_TRUE(box->TextEditable);
  EXPECT_EQ(box->PenWidth, 3);
  TIEBitmap* loaded = other->SharedBitmap(other->ObjectRecord(1)->BitmapIndex);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetImageWidth(), 3);
  EXPECT_EQ(loaded->GetRGB(1, 1).r, 200);

  // '7' to '<': a PNG slot followed by the alpha rows, last row first
  TIEMemoryStream png;
  {
    TImageryIO io(&img);
    io.SaveStreamAsFileType(png, iffPNG);
  }
  ASSERT_GT(png.GetSize(), 0);
  // Two alpha rows, stored bottom row first. Bytes 0x10.. in the first stored row land in image
  // row 1, and 0x20.. in row 0: GetByte(2, 0) reads 0x22 and GetByte(0, 1) reads 0x10.
  const int rowLen = img.GetAlphaChannel()->GetRowLength();
  std::string rows(size_t(2 * rowLen), '\0');
  rows.replace(0, 3, "\x10\x11\x12");
  rows.replace(size_t(rowLen), 3, "\x20\x21\x22");
  const std::string packed = Deflate(rows);
  Builder slots7;
  slots7.I32(1);
  slots7.I32(1);
  slots7.s += Bytes(png);
  // The deflated alpha rows follow the PNG, preceded by their packed length.
  slots7.I32(int32_t(packed.size()));
  slots7.s += packed;
  // '7' and '<' share this slot layout. The record differs only in that '<' adds the handle field.
  for (uint8_t v : {uint8_t('7'), uint8_t('<')}) {
    Builder rec;
    rec.Common(v, ievkBITMAP, 0, 0, 3, 2, "alpha");
    rec.I32(0);  // BitmapIndex; the border flag and the text come with later versions
    ASSERT_TRUE(Load(other, Stream(v, slots7.s, rec.s, 1))) << v;
    TIEBitmap* a = other->SharedBitmap(other->ObjectRecord(0)->BitmapIndex);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->AlphaPresent());
    EXPECT_EQ(a->GetAlphaChannel()->GetByte(2, 0), 0x22) << v;
    EXPECT_EQ(a->GetAlphaChannel()->GetByte(0, 1), 0x10) << v;
    // The bitmap's border flag, absent from these versions, loads as false.
    EXPECT_FALSE(other->ObjectRecord(0)->BitmapBorder);
    EXPECT_EQ(other->ObjectRecord(0)->Shadow.OffsetX, 2) << v;
  }

  // '=': the shadow and transparency arrive, the shadow's intensity and colour not yet
  Builder recEq;
  recEq.Box('=', "shadow");
  ASSERT_TRUE(Load(other, Stream('=', kNoSlots, recEq.s, 1)));
  const TIEVObjectRecord* s = other->ObjectRecord(0);
  EXPECT_TRUE(s->Shadow.Enabled);
  EXPECT_EQ(s->Shadow.Radius, 4.5);
  EXPECT_EQ(s->Shadow.OffsetX, 6);
  EXPECT_EQ(s->Shadow.Intensity, 100);
  EXPECT_EQ(s->Transparency, 128);
}

// The outer group holds two members: the box "first" and the inner group, whose single member is
// "second". "third" stands at top level, so the stream counts 2 records. Groups do not become
// objects, and the three boxes load in stream order.
TEST_F(VectStream, GroupMembersBecomeObjectsInStreamOrder) {
  Builder rec;
  rec.Common('R', ievkGROUP, 0, 0, 0, 0, "outer");
  // A group's member count goes between its common fields and its closing byte.
  rec.I32(2);
  rec.End('R');
  rec.Box('R', "first");
  rec.Common('R', ievkGROUP, 0, 0, 0, 0, "inner");
  rec.I32(1);
  rec.End('R');
  rec.Box('R', "second");
  rec.Box('R', "third");
  ASSERT_TRUE(Load(other, Stream('R', kNoSlots, rec.s, 2)));
  ASSERT_EQ(other->ObjectsCount(), 3);
  EXPECT_EQ(other->ObjectRecord(0)->Name, "first");
  EXPECT_EQ(other->ObjectRecord(1)->Name, "second");
  EXPECT_EQ(other->ObjectRecord(2)->Name, "third");
}

// '0' falls below the versions read and 'S' above them. The stream test must leave the position at
// 0, and a refused load must leave the existing object in place.
TEST_F(VectStream, VersionsOutsideTheRangeAreRefused) {
  for (char v : {'0', 'S'}) {
    const std::string bytes = std::string("IEV") + v + std::string(20, '\0');
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    EXPECT_FALSE(IEObjectsStreamTest(s)) << v;
    EXPECT_EQ(s.GetPosition(), 0);
    view->AddObject(*view->ObjectRecord(IEV_TEMPLATE));
    EXPECT_FALSE(view->LoadObjectsFromStream(s)) << v;
    EXPECT_EQ(view->ObjectsCount(), 1);  // untouched
    view->RemoveAllObjects();
  }
  // A stream freshly saved passes the same test. A file load with an empty name returns false
  // rather than throwing.
  const std::string good = Save(view);
  TIEMemStream s(good.data(), int64_t(good.size()));
  EXPECT_TRUE(IEObjectsStreamTest(s));
  EXPECT_FALSE(view->LoadObjectsFromFile(L""));
}

TEST_F(VectStream, HostileStreamsStopWithAnError) {
  struct Case {
    const char* name;
    std::string records;
    int count;
  };
  // 200 nested groups, each holding the next, before the one real box.
  Builder deep;
  for (int i = 0; i < 200; ++i) {
    deep.Common('R', ievkGROUP, 0, 0, 0, 0, "g");
    deep.I32(1);
    deep.End('R');
  }
  deep.Box('R', "bottom");
  Builder unregistered;
  unregistered.Common('R', ievkEXTENDED, 0, 0, 5, 5, "x");
  // The text part of an extended record, followed by its flag and class name. The class name is
  // one no extended class is registered under.
  unregistered.U8(0), unregistered.U8(0), unregistered.Str(""), unregistered.U8(0), unregistered.I32(0);
  unregistered.End('R');
  unregistered.U8(1);
  unregistered.Str("NoSuchClass");
  Builder badBitmap;
  badBitmap.Common('R', ievkBITMAP, 0, 0, 5, 5, "b");
  // Bitmap index 3, while the stream has no slots at all.
  badBitmap.I32(3), badBitmap.U8(0), badBitmap.Str("");
  badBitmap.End('R');
  Builder badFormat;
  badFormat.Common('R', ievkMEMO, 0, 0, 5, 5, "m");
  // Memo text "ab", no font, per-character formats present (0 and 5), then one 280-byte format.
  // Character 'b' therefore names format 5 of a list holding only format 0.
  badFormat.Str("ab"), badFormat.U8(0), badFormat.U8(1), badFormat.I32(0), badFormat.I32(5);
  badFormat.I32(1);
  badFormat.s += std::string(280, '\0');
  Builder longName;
  longName.Common('R', ievkBOX, 0, 0, 5, 5, "");
  // the name's length field (after handle, box, kind, two flags and the shadow) claims 2 GB
  const int32_t claimed = 0x7FFFFFF0;
  // Overwrites the name's length at offset 47 (see Common) so it claims far more bytes than the
  // stream holds.
  std::memcpy(&longName.s[47], &claimed, 4);
  const Case kCases[] = {
      {"groups nested too deep", deep.s, 1},
      {"unregistered extended class", unregistered.s, 1},
      {"bitmap index beyond the slots", badBitmap.s, 1},
      {"memo character format beyond the list", badFormat.s, 1},
      {"string longer than the stream", longName.s, 1},
      {"more objects than records", Builder{}.s, 3},
  };
  for (const Case& c : kCases) {
    // Each case must throw EIEError and not crash, and the template's shared bitmap must survive
    // the failed load.
    EXPECT_THROW(Load(other, Stream('R', kNoSlots, c.records, c.count)), EIEError) << c.name;
    // the template keeps its bitmap whatever happened
    EXPECT_NE(other->SharedBitmap(other->ObjectRecord(IEV_TEMPLATE)->BitmapIndex), nullptr) << c.name;
  }
}

// 400 rounds from a fixed seed, so every run damages the same bytes.
TEST_F(VectStream, MutatedStreamsNeverCrashOrHang) {
  AddEveryKind();
  const std::string bytes = Save(view);
  // The record block is mutated in the clear and packed again, so the record reader sees the damage.
  // It starts after the slot images: right behind the last PNG's end chunk (its type and CRC).
  size_t blockAt = bytes.rfind("IEND");
  ASSERT_NE(blockAt, std::string::npos);
  blockAt += 8;
  const std::string head = bytes.substr(0, blockAt);
  const std::string clear = Inflate(bytes.substr(blockAt));
  ASSERT_FALSE(clear.empty());
  std::mt19937 rng(12345);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string body = clear;
    // Every fourth round cuts the clear records at a random length, possibly to nothing. The other
    // rounds overwrite one to four random bytes.
    if (round % 4 == 0) {
      body.resize(rng() % body.size());
    } else {
      const int flips = 1 + int(rng() % 4);
      for (int i = 0; i < flips; ++i) body[rng() % body.size()] = char(rng());
    }
    // Rounds where round % 8 == 7 ignore the mutated body and cut the saved file itself, possibly
    // inside the header.
    std::string damaged = round % 8 == 7 ? bytes.substr(0, rng() % bytes.size()) : head + Deflate(body);
    try {
      // A load may succeed, return false or throw EIEError. Any other exception leaves the test,
      // so the totals below account for every round.
      if (Load(other, damaged)) ++loaded;
      else ++refused;  // cut inside the magic
    } catch (const EIEError&) {
      ++refused;
    }
  }
  EXPECT_EQ(loaded + refused, 400);
  EXPECT_GT(refused, 0);
}

TEST_F(VectStream, ObjectsFilesLoadByName) {
  AddEveryKind();
  const std::string bytes = Save(view);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("objects.iev"), bytes.data(), bytes.size()));
  const std::string win = tq::WorkFile("objects.iev");
  // Each byte of the path is widened to one wide character.
  ASSERT_TRUE(other->LoadObjectsFromFile(std::wstring(win.begin(), win.end())));
  EXPECT_EQ(other->ObjectsCount(), 12);
}

}  // namespace

namespace {

// One box with far corner (59, 39), saved and written to a file for the input/output component.
TEST_F(VectStream, TheInputOutputComponentLoadsObjectsIntoAnAttachedVectorView) {
  AddBox(10, 20, 59, 39);
  const std::string bytes = Save(view);
  const std::string win = tq::WorkFile("io.iev");
  ASSERT_TRUE(tq::WriteFileBytes(win, bytes.data(), bytes.size()));
  const std::wstring name(win.begin(), win.end());

  // The component recognises the file as an objects file, loads it into the vector view, and sizes
  // the image from the far corner plus one: 60 x 40. Where no object is drawn, the alpha stays 0.
  EXPECT_EQ(other->GetIO()->DetectFileType(name, false), iffIEV);
  other->GetIO()->LoadAsFileType(name, iffIEV);
  EXPECT_FALSE(other->GetIO()->Aborting);
  EXPECT_EQ(other->ObjectsCount(), 1);
  EXPECT_EQ(other->GetImageWidth(), 60);
  EXPECT_EQ(other->GetImageHeight(), 40);
  EXPECT_EQ(other->GetIEBitmap()->GetAlphaChannel()->GetByte(5, 5), 0);

  other->RemoveAllObjects();
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  other->GetIO()->LoadStreamAsFileType(s, iffIEV);
  EXPECT_FALSE(other->GetIO()->Aborting);
  EXPECT_EQ(other->ObjectsCount(), 1);

  // a plain view has nowhere to keep objects: it gets them drawn into its image
  TImageryView* plain = New<TImageryView>(nullptr);
  plain->GetIO()->LoadAsFileType(name, iffIEV);
  EXPECT_FALSE(plain->GetIO()->Aborting);
  EXPECT_EQ(plain->GetImageWidth(), 60);
  EXPECT_EQ(plain->GetImageHeight(), 40);
  plain->Free();
}

// An objects file sizes its canvas from the objects' far corner, within bounds: a corner at INT_MAX
// does not wrap, and one far object does not ask for a huge canvas.
TEST_F(VectStream, TheObjectsCanvasIsBounded) {
  struct Case {
    const char* what;
    int x2, y2;
  };
  const Case cases[] = {{"corner at INT_MAX", INT_MAX, INT_MAX},
                        {"far to the right", 1000000000, 39},
                        {"far down", 59, 2000000000},
                        {"near", 59, 39}};
  for (const Case& c : cases) {
    view->RemoveAllObjects();
    AddBox(10, 20, 59, 39);
    AddBox(c.x2 - 5, c.y2 - 5, c.x2, c.y2);
    const std::string bytes = Save(view);
    const std::string win = tq::WorkFile("far.iev");
    ASSERT_TRUE(tq::WriteFileBytes(win, bytes.data(), bytes.size()));
    other->GetIO()->LoadAsFileType(std::wstring(win.begin(), win.end()), iffIEV);
    ASSERT_FALSE(other->GetIO()->Aborting) << c.what;
    const int64_t w = other->GetImageWidth(), h = other->GetImageHeight();
    // the near object always fits; the canvas never passes 16384 on a side or 64 Mpixels
    EXPECT_GE(w, 60) << c.what;
    // The height may shrink only so far as the pixel limit forces it. For x2 = 1e9 the width is
    // 16384, and 2^26 / 16384 = 4096 is more than 40, so the height must still reach 40.
    EXPECT_GE(h, std::min<int64_t>(40, (int64_t(1) << 26) / w)) << c.what;
    EXPECT_LE(w, 16384) << c.what;
    EXPECT_LE(h, 16384) << c.what;
    EXPECT_LE(w * h, int64_t(1) << 26) << c.what;
    // a far corner is not lost by wrapping: the canvas reaches its bound towards it
    if (c.x2 > 59) { EXPECT_EQ(16384, w) << c.what; }
    if (c.x2 == 59) { EXPECT_EQ(60, w) << c.what; }
    if (c.y2 == 39) { EXPECT_EQ(40, h) << c.what; }
  }
}

// What a vector view holds: its objects stream, and each layer's name, place and size.
std::string HeldBy(TImageryVect* v) {
  TIEMemoryStream s;
  v->SaveObjectsToStream(s);
  std::string held = Bytes(s);
  for (int i = 0; i < v->GetLayerCount(); ++i) {
    TIELayer* l = v->GetLayer(i);
    held += "|" + l->Name + " " + std::to_string(l->PosX) + " " + std::to_string(l->Bitmap->GetImageWidth()) + "x" +
            std::to_string(l->Bitmap->GetImageHeight());
  }
  return held;
}

// An objects file whose canvas the platform refuses, loaded into a vector view, leaves the view's
// objects, layers and picture as they were; with the platform's objects given it loads.
TEST_F(VectStream, AnObjectsFileWhoseCanvasIsRefusedChangesNothing) {
  AddBox(10, 20, 59, 39);
  AddBox(5, 5, 30, 30);
  const std::string bytes = Save(view);
  const std::string win = tq::WorkFile("refused.iev");
  ASSERT_TRUE(tq::WriteFileBytes(win, bytes.data(), bytes.size()));
  const std::wstring name(win.begin(), win.end());
  // Restores the target: a 20 x 10 picture with one set pixel, one ellipse, and a refreshed view.
  auto prepare = [&] {  // one ellipse over a small coloured picture
    other->RemoveAllObjects();
    other->GetIEBitmap()->Allocate(20, 10, ie24RGB);
    other->GetIEBitmap()->SetRGB(4, 4, TIERGB{1, 2, 3});
    TIEVObjectRecord* o = other->ObjectRecord(IEV_TEMPLATE);
    o->Kind = ievkELLIPSE;
    o->X1 = 3, o->Y1 = 4, o->X2 = 9, o->Y2 = 12;
    other->AddObject(*o);
    other->UpdateView();
  };
  // Tells whether pixel (4, 4) still holds the colour prepare gave it, that is, whether the
  // picture was left alone.
  auto marked = [&] {
    const TIERGB p = other->GetIEBitmap()->GetPixelRGB(4, 4);
    return p.r == 3 && p.g == 2 && p.b == 1;
  };
  prepare();
  ASSERT_TRUE(marked());
  const std::string before = HeldBy(other);
  int refused = 0;
  // Each round makes the n-th platform object request fail. Once a load gets through without
  // reaching the n-th request, every request has been tried and the loop ends.
  for (long n = 0; n < 200; ++n) {
    bool fired;
    {
      tq::TFaultScope fault(tq::TFaultKind::PlatformObject, n);
      ASSERT_TRUE(fault.Armed());
      other->GetIO()->LoadAsFileType(name, iffIEV);
      fired = fault.Fired();
    }
    if (!fired) break;
    // The load finished despite the failed request, so the objects were taken. The target is
    // rebuilt before the next round.
    if (!other->GetIO()->Aborting) {  // a platform object the load could do without
      EXPECT_EQ(other->ObjectsCount(), 2) << "platform object " << n;
      prepare();
      continue;
    }
    ++refused;
    // An aborted load must leave objects, layers, picture size and the marked pixel exactly as
    // they were.
    ASSERT_EQ(before, HeldBy(other)) << "platform object " << n;
    ASSERT_EQ(other->GetIEBitmap()->GetImageWidth(), 20) << "platform object " << n;
    ASSERT_EQ(other->GetIEBitmap()->GetImageHeight(), 10) << "platform object " << n;
    ASSERT_TRUE(marked()) << "platform object " << n;
  }
  EXPECT_GT(refused, 0);
  // With no failures the file loads: two objects on a 60-pixel-wide canvas.
  other->GetIO()->LoadAsFileType(name, iffIEV);
  EXPECT_FALSE(other->GetIO()->Aborting);
  EXPECT_EQ(other->ObjectsCount(), 2);
  EXPECT_EQ(other->GetImageWidth(), 60);
}

// A stream that fails part-way, loaded directly or through the input/output component, leaves the
// view's objects and layers as they were: the objects and layers read are taken only when whole.
TEST_F(VectStream, DamagedObjectsAndLayerStreamsLeaveTheViewAsItWas) {
  // the source: three boxes and a memo over two layers
  AddBox(1, 2, 30, 40);
  // Three boxes and a memo, then a 40 x 30 picture with one added layer named "source", give a
  // stream of four objects over two layers.
  AddBox(5, 6, 50, 60);
  AddBox(7, 8, 70, 80);
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkMEMO;
  t->Text = "memo";
  view->AddObject(*t);
  view->GetIEBitmap()->Allocate(40, 30, ie24RGB);
  view->GetLayer(view->AddLayer())->Name = "source";
  const std::string objects = Save(view);
  TIEMemoryStream both;
  view->SaveLayersAndObjectsToStream(both, -1);
  const std::string layersAndObjects = Bytes(both);
  int32_t objectsAt;
  // The combined stream begins with the int32 offset of its objects part, which is where the cuts
  // of that sample start.
  std::memcpy(&objectsAt, layersAndObjects.data(), 4);

  // the objects' count raised, so that the records end before it is reached (no bitmap slot: the
  // record block starts at 24)
  std::string counted = Inflate(objects.substr(24));
  ASSERT_FALSE(counted.empty());
  // The first inflated byte is the low byte of the object count: 4 becomes 37, so the records run
  // out long before the count is reached.
  counted[0] = char(counted[0] + 33);
  const std::string moreObjects = objects.substr(0, 24) + Deflate(counted);
  struct Sample {
    const char* what;
    std::string bytes;
    TIEFileFormatCode type;
    size_t cutFrom;  // cuts start here: shorter ones have no objects stream at the offset to find
  };
  std::vector<Sample> samples = {{"objects", objects, iffIEV, 4},
                                 {"layers and objects", layersAndObjects, iffALL, size_t(objectsAt) + 4}};
  std::vector<Sample> damaged;
  for (const Sample& s : samples)
    // (short of the zlib block's last bytes: without its check value the records may all be there)
    for (size_t n = s.cutFrom; n + 8 < s.bytes.size(); n += 1 + (s.bytes.size() - s.cutFrom) / 40)
      damaged.push_back({s.what, s.bytes.substr(0, n), s.type, 0});
  damaged.push_back({"objects counted beyond their records", moreObjects, iffIEV, 0});
  damaged.push_back({"layers and objects counted beyond their records",
                     layersAndObjects.substr(0, size_t(objectsAt)) + moreObjects, iffALL, 0});
  // the layer count raised past the records the layer part holds
  std::string moreLayers = layersAndObjects;
  // A byte of the layer part set to 9, so the layer count claims more layers than are stored.
  moreLayers[4 + 21] = 9;
  damaged.push_back({"layers counted beyond their records", moreLayers, iffALL, 0});

  // the target: two boxes over two layers of its own
  other->GetIEBitmap()->Allocate(20, 10, ie24RGB);
  TIEVObjectRecord* o = other->ObjectRecord(IEV_TEMPLATE);
  o->Kind = ievkBOX;
  o->X1 = 3, o->Y1 = 4, o->X2 = 9, o->Y2 = 12;
  other->AddObject(*o);
  o->Kind = ievkELLIPSE;
  other->AddObject(*o);
  const int kept = other->AddLayer();
  other->GetLayer(kept)->Name = "kept";
  other->GetLayer(kept)->PosX = 7;
  const std::string before = HeldBy(other);
  int raised = 0, refused = 0;
  for (const Sample& d : damaged) {
    // Each damaged sample is loaded once directly and once through the component. Either way,
    // HeldBy must match what it was before.
    for (bool throughIO : {false, true}) {
      TIEMemStream in(d.bytes.data(), int64_t(d.bytes.size()));
      if (throughIO) {
        other->GetIO()->LoadStreamAsFileType(in, d.type);
        EXPECT_TRUE(other->GetIO()->Aborting) << d.what << ", " << d.bytes.size() << " bytes";
      } else {
        try {
          // A direct load either returns false or throws. The two are counted separately, and at
          // least one sample must throw.
          const bool loaded = d.type == iffIEV ? other->LoadObjectsFromStream(in) : other->LoadLayersAndObjectsFromStream(in);
          EXPECT_FALSE(loaded) << d.what << ", " << d.bytes.size() << " bytes";
          ++refused;
        } catch (const std::exception&) {
          ++raised;
        }
      }
      ASSERT_EQ(before, HeldBy(other)) << d.what << ", " << d.bytes.size() << " bytes, through the I/O component "
                                       << throughIO;
    }
  }
  EXPECT_GT(raised, 0);
  // whole streams still load
  TIEMemStream in(layersAndObjects.data(), int64_t(layersAndObjects.size()));
  // The intact combined stream replaces the target's content: four objects, two layers, the second
  // named "source".
  ASSERT_TRUE(other->LoadLayersAndObjectsFromStream(in));
  EXPECT_EQ(4, other->ObjectsCount());
  EXPECT_EQ(2, other->GetLayerCount());
  EXPECT_EQ("source", other->GetLayer(1)->Name);
}

// A view that shows no picture, only objects, travels through the layer streams: the view that loads
// the empty picture goes on adding layers.
TEST_F(VectStream, AnEmptyPictureTravelsThroughTheLayerStreams) {
  AddBox(1, 2, 30, 40);
  // Adding an object allocates no picture, so the view is still empty.
  ASSERT_TRUE(view->IsEmpty());
  // Each of the two codes is used for a layers-only save and a layers-and-objects save, and each
  // combination is loaded into a new view.
  for (int code : {-1, -2}) {
    for (bool withObjects : {false, true}) {
      TIEMemoryStream s;
      if (withObjects)
        view->SaveLayersAndObjectsToStream(s, code);
      else
        view->SaveLayersToStream(s, code);
      TImageryVect* into = New<TImageryVect>(nullptr);
      // The stream is rewound after the save so the load reads from its start.
      s.SetPosition(0);
      ASSERT_TRUE(withObjects ? into->LoadLayersAndObjectsFromStream(s) : into->LoadLayersFromStream(s));
      EXPECT_EQ(withObjects ? 1 : 0, into->ObjectsCount());
      EXPECT_TRUE(into->IsEmpty());
      // The loaded view stays empty and can take another layer. The new layer's bitmap is the
      // view's own bitmap.
      const int added = into->AddLayer();
      EXPECT_EQ(2, into->GetLayerCount()) << code << " " << withObjects;
      EXPECT_EQ(into->GetLayer(added)->Bitmap, into->GetIEBitmap());
      into->Free();
    }
  }
}

// A memo whose characters name formats it does not have (the application changed its record) is
// written as the reader takes it back: such characters take the first format.
TEST_F(VectStream, AMemoWritesOnlyFormatsThatReadBack) {
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkMEMO;
  const int h = view->AddObject(*t);
  TIEVObjectRecord* m = view->ObjectRecord(h);
  m->Text = "abcd";
  m->MemoFormats.resize(2);
  m->MemoFormats[1].FontStyle = 1;
  // Two formats, while the characters name 1, 7, -3 and 1; the fifth entry lies past the four
  // characters.
  m->MemoCharFormats = {1, 7, -3, 1, 0};
  const std::string bytes = Save(view);
  // an independent reader of the record finds every character's format among the memo's formats
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("memo.iev"), bytes.data(), bytes.size()));
  // The reader skips to the memo's fields at fixed sizes: count 4, handle and box 20, kind and
  // flags 3, shadow 17 and 7. Then come the name, tag 4, pen 15, transparency 4, highlight and
  // quality 2, user data, text, font flag and optional 60 bytes, the per-character flag and the
  // format count.
  static const char kReader[] = R"PY(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert struct.unpack_from('<ii', d, 16) == (1, 0)  # the template's slot, no image
z = zlib.decompress(d[24:])
q = 4 + 4 * 5 + 3 + 17 + 7
ln = struct.unpack_from('<i', z, q)[0]; q += 4 + ln + 4 + 15 + 4 + 2
u = struct.unpack_from('<i', z, q)[0]; q += 4 + u
ln = struct.unpack_from('<i', z, q)[0]; text = z[q+4:q+4+ln]; q += 4 + ln
q += 1 + (60 if z[q] else 0)  # the font
flag = z[q]; q += 1
chars = list(struct.unpack_from('<%di' % len(text), z, q)) if flag else []
if flag: q += 4 * len(text)
print(text.decode(), chars, struct.unpack_from('<i', z, q)[0])
)PY";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("memo.py"), kReader, sizeof kReader - 1));
  std::string out;
  ASSERT_EQ(tq::RunHost("python3 " + tq::ShellQuote(tq::UnixPath(tq::WorkFile("memo.py"))) + " " +
                            tq::ShellQuote(tq::UnixPath(tq::WorkFile("memo.iev"))),
                        &out),
            0)
      << out;
  // Only four entries are written, one per character. Indices 7 and -3 become 0, and the format
  // count is 2.
  EXPECT_EQ("abcd [1, 0, 0, 1] 2\n", out);
  // On reading back, character 0 keeps format 1 and character 1 has format 0.
  ASSERT_TRUE(Load(other, bytes));
  const TIEVObjectRecord* back = other->ObjectRecord(0);
  EXPECT_EQ(back->Text, "abcd");
  EXPECT_EQ(back->MemoCharFormats[0], 1);
  EXPECT_EQ(back->MemoCharFormats[1], 0);
}

// Every field of a record, each holding a value of its own, written at every version and read back: a
// field the version stores comes back, one it does not store keeps a value other than the one written,
// and the reader takes exactly the bytes the writer put. A kind-0 record reads back as an empty group.
TEST_F(VectStream, EveryFieldAtEveryVersionReadsBackWhatWasWritten) {
  using R = TIEVObjectRecord;
  // Writes each value followed by a comma. The unary plus prints single-byte values as numbers
  // rather than characters.
  auto num = [](auto... v) {
    std::ostringstream o;
    ((o << +v << ','), ...);
    return o.str();
  };
  // A font compares by height and face name, or as "none" when the record has none.
  auto font = [](const R& o) {
    return o.Font ? std::to_string(o.Font->lfHeight) + o.Font->lfFaceName : std::string("none");
  };
  // Each kind's bit in these masks tells which kinds store a field. The field's version is the
  // first version that writes it.
  constexpr uint32_t all = ~0u, text = 1u << ievkTEXT | 1u << ievkLINELABEL | 1u << ievkEXTENDED;
  constexpr uint32_t lines = 1u << ievkLINE | 1u << ievkLINELABEL;
  auto k = [](TIEVKind kind) { return 1u << kind; };
  struct FieldCase {
    const char* name;
    uint32_t kinds;
    char since;
    std::function<std::string(const R&)> get;
  };
  const FieldCase kFields[] = {
      {"points", all, '1', [&](const R& o) { return num(o.X1, o.Y1, o.X2, o.Y2); }},
      {"KeepAspectRatio", all, 'M', [&](const R& o) { return num(o.KeepAspectRatio); }},
      {"BlendOperation", all, 'R', [&](const R& o) { return num(o.BlendOperation); }},
      {"Shadow.Enabled", all, '=', [&](const R& o) { return num(o.Shadow.Enabled); }},
      {"Shadow.Radius", all, '=', [&](const R& o) { return num(o.Shadow.Radius); }},
      {"Shadow.OffsetX", all, '=', [&](const R& o) { return num(o.Shadow.OffsetX); }},
      {"Shadow.OffsetY", all, '=', [&](const R& o) { return num(o.Shadow.OffsetY); }},
      {"Shadow.Intensity", all, 'O', [&](const R& o) { return num(o.Shadow.Intensity); }},
      {"Shadow.Color", all, 'O', [&](const R& o) { return num(o.Shadow.Color.r, o.Shadow.Color.g, o.Shadow.Color.b); }},
      {"Name", all, '1', [&](const R& o) { return o.Name; }},
      {"Tag", all, '1', [&](const R& o) { return num(o.Tag[0], o.Tag[1], o.Tag[2], o.Tag[3]); }},
      {"PenColor", all, '1', [&](const R& o) { return num(o.PenColor); }},
      {"PenStyle", all, '1', [&](const R& o) { return num(o.PenStyle); }},
      {"PenWidth", all, '1', [&](const R& o) { return num(o.PenWidth); }},
      {"BrushColor", all, '1', [&](const R& o) { return num(o.BrushColor); }},
      {"BrushStyle", all, '1', [&](const R& o) { return num(o.BrushStyle); }},
      {"Flags", all, '1', [&](const R& o) { return num(o.Flags); }},
      {"Transparency", all, '=', [&](const R& o) { return num(o.Transparency); }},
      {"Highlight", all, '@', [&](const R& o) { return num(o.Highlight); }},
      {"TextQuality", all, 'Q', [&](const R& o) { return num(o.TextQuality); }},
      {"UserData", all, 'I',
       [&](const R& o) { return std::string(static_cast<const char*>(o.UserData), size_t(o.UserDataLength)); }},
      {"LabelBrushColor", k(ievkLINELABEL), '1', [&](const R& o) { return num(o.LabelBrushColor); }},
      {"LabelBrushStyle", k(ievkLINELABEL), '1', [&](const R& o) { return num(o.LabelBrushStyle); }},
      {"LabelAtEnd", k(ievkLINELABEL), '1', [&](const R& o) { return num(o.LabelAtEnd); }},
      {"LabelBorder", k(ievkLINELABEL), 'P', [&](const R& o) { return num(o.LabelBorder); }},
      {"shapes", lines, '1', [&](const R& o) { return num(o.StartShape, o.EndShape, o.ShapeWidth, o.ShapeHeight); }},
      {"arc", k(ievkARC), '1', [&](const R& o) { return num(o.ArcStart, o.ArcEnd); }},
      {"BitmapIndex", k(ievkBITMAP), '1', [&](const R& o) { return num(o.BitmapIndex); }},
      {"BitmapBorder", k(ievkBITMAP), 'B', [&](const R& o) { return num(o.BitmapBorder); }},
      {"Text", k(ievkBITMAP), 'F', [&](const R& o) { return o.Text; }},
      {"TextAlign", text, '4', [&](const R& o) { return num(o.TextAlign); }},
      {"AutoSize", text, '9', [&](const R& o) { return num(o.AutoSize); }},
      {"Text", text | k(ievkMEMO), '1', [&](const R& o) { return o.Text; }},
      {"Font", text | k(ievkMEMO), '1', font},
      {"CurvePoints", text, '?', [&](const R& o) { return num(o.CurveCount(), o.CurvePoints[0].first, o.CurvePoints[0].second); }},
      {"CurveEscapement", text, '?', [&](const R& o) { return num(o.CurveEscapement); }},
      {"MemoFormats", k(ievkMEMO), '1',
       [&](const R& o) {
         std::string chars;
         for (int32_t f : o.MemoCharFormats) chars += num(f);
         return chars + num(o.MemoFormats.size(), o.MemoFormats[0].FontStyle, o.MemoFormats[1].FontStyle);
       }},
      {"MemoUniformFormat", k(ievkMEMO), '1', [&](const R& o) { return num(o.MemoUniformFormat); }},
      {"AutoSize", k(ievkMEMO), '1', [&](const R& o) { return num(o.AutoSize); }},
      {"MemoLineSpacing", k(ievkMEMO), '1', [&](const R& o) { return num(o.MemoLineSpacing); }},
      {"MemoBorderColor", k(ievkMEMO), '1', [&](const R& o) { return num(o.MemoBorderColor); }},
      {"MemoBorderStyle", k(ievkMEMO), '1', [&](const R& o) { return num(o.MemoBorderStyle); }},
      {"TextAlign", k(ievkMEMO), '1', [&](const R& o) { return num(o.TextAlign); }},
      {"MemoLineHeight", k(ievkMEMO), '1', [&](const R& o) { return num(o.MemoLineHeight); }},
      {"MemoHasBitmap", k(ievkMEMO), 'I', [&](const R& o) { return num(o.MemoHasBitmap); }},
      {"BitmapIndex", k(ievkMEMO), 'I', [&](const R& o) { return num(o.BitmapIndex); }},
      {"BitmapBorder", k(ievkMEMO), 'I', [&](const R& o) { return num(o.BitmapBorder); }},
      {"MemoMargins", k(ievkMEMO), 'H',
       [&](const R& o) { return num(o.MemoMargins[0], o.MemoMargins[1], o.MemoMargins[2], o.MemoMargins[3]); }},
      {"MemoBackgroundStyle", k(ievkMEMO), 'L', [&](const R& o) { return num(o.MemoBackgroundStyle); }},
      {"TextEditable", all, 'J', [&](const R& o) { return num(o.TextEditable); }},
      {"RulerUnit", k(ievkRULER), '5', [&](const R& o) { return num(o.RulerUnit); }},
      {"RulerType", k(ievkRULER), '5', [&](const R& o) { return num(o.RulerType); }},
      {"Font", k(ievkRULER), 'A', font},
      {"PolyPoints", k(ievkPOLYLINE), '8',
       [&](const R& o) { return num(o.PolyCount(), o.PolyPoints[1].x, o.PolyPoints[1].y); }},
      {"PolyBounds", k(ievkPOLYLINE), '8',
       [&](const R& o) { return num(o.PolyBounds.left, o.PolyBounds.top, o.PolyBounds.right, o.PolyBounds.bottom); }},
      {"PolyClosed", k(ievkPOLYLINE), ';', [&](const R& o) { return num(o.PolyClosed); }},
      {"AnglePoints", k(ievkANGLE), ':',
       [&](const R& o) { return num(o.AnglePoints[0].x, o.AnglePoints[1].y, o.AnglePoints[2].x); }},
      {"Font", k(ievkANGLE), 'K', font},
      {"Extended", k(ievkEXTENDED), 'N', [&](const R& o) {
         auto* star = dynamic_cast<const TestStar*>(o.Extended.get());
         return star ? num(star->Points) : std::string("none");
       }},
  };
  // Fields of one of the two sides whose vectors the other side may not hold: compared only once
  // their kind and version store them, and read as absent otherwise.
  auto safe = [](const FieldCase& f, const R& o) {
    if (!std::strcmp(f.name, "CurvePoints") && o.CurvePoints.empty()) return std::string("none");
    if (!std::strcmp(f.name, "PolyPoints") && o.PolyPoints.size() < 2) return std::string("none");
    if (!std::strcmp(f.name, "MemoFormats") && o.MemoFormats.size() < 2) return std::string("none");
    return f.get(o);
  };

  // Both views hold a shared bitmap in slot 1, so a bitmap index of 1 names an image on either side.
  TIEBitmap img;
  img.Allocate(4, 3, ie24RGB);
  // Both views get a bitmap object in slot 1, so a bitmap index of 1 written by view is also valid
  // in other.
  for (TImageryVect* v : {view, other}) {
    TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
    t->Kind = ievkBITMAP;
    v->SetObjBitmap(v->AddObject(*t), &img);
    ASSERT_EQ(v->ObjectRecord(IEV_LAST)->BitmapIndex, 1);
  }
  // Each kind's object starts from a template of kind NONE and is given its kind afterwards.
  view->ObjectRecord(IEV_TEMPLATE)->Kind = ievkNONE;
  for (int kind = ievkGROUP; kind <= ievkEXTENDED; ++kind) {
    const int h = view->AddObject(*view->ObjectRecord(IEV_TEMPLATE));
    R& o = *view->ObjectRecord(h);
    o.Kind = TIEVKind(kind);
    o.X1 = 101, o.Y1 = 102, o.X2 = 303, o.Y2 = 304;
    o.KeepAspectRatio = true;
    o.BlendOperation = 7;
    o.Shadow.Enabled = true;
    o.Shadow.Radius = 8.5;
    o.Shadow.OffsetX = 9, o.Shadow.OffsetY = 10, o.Shadow.Intensity = 11;
    o.Shadow.Color.r = 12, o.Shadow.Color.g = 13, o.Shadow.Color.b = 14;
    o.Name = "name15";
    std::memcpy(o.Tag, "\x10\x11\x12\x13", 4);
    o.PenColor = 20, o.PenStyle = 21, o.PenWidth = 22, o.BrushColor = 23, o.BrushStyle = 24, o.Flags = 25;
    o.Transparency = 26;
    o.Highlight = true;
    o.TextQuality = 27;
    o.UserData = std::malloc(4);
    std::memcpy(o.UserData, "ud28", 4);
    o.UserDataLength = 4;
    o.LabelBrushColor = 29, o.LabelBrushStyle = 30, o.LabelAtEnd = 31, o.LabelBorder = 32;
    o.StartShape = 33, o.EndShape = 34, o.ShapeWidth = 35, o.ShapeHeight = 36;
    o.ArcStart = 37.5, o.ArcEnd = 38.5;
    o.MemoHasBitmap = kind == ievkMEMO;
    // Only bitmap and memo records store a bitmap index, and it is set through the view rather
    // than on the field.
    if (kind == ievkBITMAP || kind == ievkMEMO) view->SetObjBitmapIndex(h, 1);
    o.BitmapBorder = true;
    o.TextAlign = 39;
    o.AutoSize = true;
    o.Text = "text40";
    o.Font = std::make_unique<LOGFONTA>();
    o.Font->lfHeight = 41;
    std::strcpy(o.Font->lfFaceName, "Face41");
    o.CurvePoints = {{42.5, 43.5}};
    o.CurveEscapement = 44;
    o.MemoFormats.resize(2);
    o.MemoFormats[0].FontStyle = 2;
    o.MemoFormats[1].FontStyle = 5;
    o.MemoCharFormats = {1, 0, 1, 1, 0, 1, 0};
    o.MemoUniformFormat = false;
    o.MemoLineSpacing = 45, o.MemoBorderColor = 46, o.MemoBorderStyle = 47, o.MemoLineHeight = 48;
    o.MemoMargins[0] = 49, o.MemoMargins[1] = 50, o.MemoMargins[2] = 51, o.MemoMargins[3] = 52;
    o.MemoBackgroundStyle = 53;
    o.TextEditable = false;
    o.RulerUnit = ieuFEET;
    o.RulerType = 54;
    o.PolyPoints = {POINT{59, 60}, POINT{61, 62}};  // within their bounds, as a reader holds them
    o.PolyBounds = RECT{59, 60, 61, 62};
    o.PolyClosed = true;
    o.AnglePoints[0] = POINT{63, 64}, o.AnglePoints[1] = POINT{65, 66}, o.AnglePoints[2] = POINT{67, 68};
    if (kind == ievkEXTENDED) {
      auto star = std::make_unique<TestStar>();
      star->Points = 69;
      o.Extended = std::move(star);
    }

    // One record is written and read at every version from '1' up to the current one. The load
    // must consume exactly the bytes the save wrote.
    for (uint8_t v = '1'; v <= IEV_STREAM_VERSION; ++v) {
      SCOPED_TRACE(std::string("kind ") + std::to_string(kind) + ", version " + char(v));
      TIEMemoryStream s;
      view->SaveObjectToStream(s, h, v);
      s.SetPosition(0);
      const int back = other->LoadObjectFromStream(s, v);
      EXPECT_EQ(s.GetPosition(), s.GetSize());
      // A group record with no members loads as no object.
      if (kind == ievkGROUP) {
        EXPECT_EQ(back, IEV_NONE);
        continue;
      }
      ASSERT_GE(back, 0);
      const R& b = *other->ObjectRecord(back);
      EXPECT_EQ(b.Kind, kind);
      for (const FieldCase& f : kFields) {
        // The field's bit for this kind decides whether the field is checked at all. A field
        // stored at this version must match, and one not yet stored must differ from what was
        // written.
        if (!(f.kinds >> kind & 1)) continue;
        if (v >= f.since) EXPECT_EQ(safe(f, b), safe(f, o)) << f.name;
        else EXPECT_NE(safe(f, b), safe(f, o)) << f.name;
      }
    }
  }
}

}  // namespace
