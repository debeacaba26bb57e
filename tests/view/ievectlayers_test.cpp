// The layers-and-objects stream of the vector view: its offset counted from the format's first byte
// (round trips at a non-zero position), the content test, refused streams that change nothing,
// loading as file type 27 through the I/O component, and mutated streams.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostenv.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iestreams.h"
#include "ievect.h"
#include "imageryio.h"

using namespace ui;

namespace {

// Reads four bytes as a little-endian unsigned value. p[3] is widened to uint32_t before the shift
// by 24, so a top byte of 0x80 or more cannot land in the sign bit of an int. Bytes 10 00 00 00
// (hex) give 16.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Copies the whole buffer from Memory() for GetSize() bytes, whatever the current position is, so
// the seven prefix bytes are part of every comparison.
std::vector<uint8_t> BytesOf(TIEMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

// Values wrap modulo 256 through the uint8_t casts, so each seed gives a repeatable pattern that
// differs from the others.
void Pattern(TIEBitmap* b, int w, int h, int seed) {
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetRGB(x, y, IEMakeRGB(uint8_t(x * 5 + seed), uint8_t(y * 3), uint8_t(seed + x * y)));
}

// One char per pixel, the xor of its three channels, after the size. Equal bitmaps always give
// equal strings.
std::string PixelsOf(TIEBitmap* b) {
  std::string s = std::to_string(b->GetImageWidth()) + "x" + std::to_string(b->GetImageHeight()) + ":";
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x) {
      const TIERGB p = b->GetRGB(x, y);
      s += char(p.r ^ p.g ^ p.b);
    }
  return s;
}

// Layers (place, settings, pixels) and objects (kind, box, text), in order.
std::string Describe(TImageryVect* v) {
  std::string s;
  // Layers come first in index order, then objects in handle order, so a load that reorders either
  // part changes the string.
  for (int i = 0; i < v->GetLayerCount(); ++i) {
    TIELayer* l = v->GetLayer(i);
    s += "L(" + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " t" + std::to_string(l->Transparency) + " " +
         l->Name + " " + PixelsOf(l->Bitmap) + ") ";
  }
  for (int i = 0; i < v->ObjectsCount(); ++i) {
    const TIEVObjectRecord* r = v->ObjectRecord(v->GetObjectHandle(i));
    s += "O" + std::to_string(int(r->Kind)) + "(" + std::to_string(r->X1) + "," + std::to_string(r->Y1) + "," +
         std::to_string(r->X2) + "," + std::to_string(r->Y2) + " " + r->Text + ") ";
  }
  return s;
}

// Fills the view's template record and adds a copy of it. The template keeps these values for the
// next call. The text is set on the new object afterwards, through the returned handle.
int AddObject(TImageryVect* v, TIEVKind kind, int x1, int y1, int x2, int y2, const char* text = "") {
  TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
  t->Kind = kind;
  t->X1 = x1;
  t->Y1 = y1;
  t->X2 = x2;
  t->Y2 = y2;
  const int h = v->AddObject(*t);
  v->ObjectRecord(h)->Text = text;
  return h;
}

// Gives a vector view with two layers that differ in place, transparency, alpha and name, plus
// three objects of different kinds. Extra views made by Other are freed in TearDown before the
// fixture's view.
class LayersAndObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    view = New<TImageryVect>(nullptr);
    Pattern(view->GetIEBitmap(), 30, 20, 1);
    view->GetLayer(0)->Name = "base";
    view->AddLayer();
    // After AddLayer, GetIEBitmap reaches the new layer, which becomes the 10 x 8 top layer. The
    // merged width checked in the file-type test relies on this.
    Pattern(view->GetIEBitmap(), 10, 8, 60);
    // The alpha fill is what the round trip later confirms through AlphaPresent on layer 1.
    view->GetIEBitmap()->GetAlphaChannel()->Fill(120);
    TIELayer* top = view->GetLayer(1);
    // A negative PosX makes the saved position carry a sign. It also widens the merged image to 33
    // pixels.
    top->PosX = -3;
    top->PosY = 6;
    top->Transparency = 200;
    top->Name = "top";
    view->UpdateView();
    AddObject(view, ievkLINE, 1, 2, 20, 15);
    AddObject(view, ievkBOX, 5, 5, 9, 12);
    AddObject(view, ievkTEXT, 0, 0, 25, 10, "words");
  }
  void TearDown() override {
    for (TImageryView* v : others) v->Free();
    view->Free();
  }
  // The content (4 x 4, seed 9, one ellipse) differs from the fixture's, so a load that changed
  // nothing is told apart from one that worked.
  TImageryVect* Other() {
    TImageryVect* v = New<TImageryVect>(nullptr);
    others.push_back(v);
    Pattern(v->GetIEBitmap(), 4, 4, 9);
    AddObject(v, ievkELLIPSE, 0, 0, 3, 3);
    return v;
  }
  TImageryVect* view = nullptr;
  std::vector<TImageryView*> others;
};

// Only the seven letters are written, never the terminating null.
const char kPrefix[] = "leading";  // 7 bytes before the format

}  // namespace

TEST_F(LayersAndObjects, RoundTripsAtANonZeroPositionWithTheOffsetFromTheFirstByte) {
  for (int code : {-1, -2}) {
    SCOPED_TRACE(code);
    TIEMemoryStream layersOnly;
    view->SaveLayersToStream(layersOnly, code);
    TIEMemoryStream s;
    s.WriteBuffer(kPrefix, 7);
    view->SaveLayersAndObjectsToStream(s, code);
    const std::vector<uint8_t> b = BytesOf(s);
    // The format opens with the objects part's offset, counted from the format's first byte
    // (position 7 here), not from the stream's start.
    const uint32_t o = U32(b.data() + 7);
    // The layer stream follows the 4-byte offset field directly, and the objects part starts right
    // after it. So o equals 4 plus the size of a layers-only save made with the same code.
    EXPECT_EQ(int64_t(o), 4 + layersOnly.GetSize());
    EXPECT_EQ(0, std::memcmp(b.data() + 11, kIELayersMagic, kIELayersMagicSize));
    // Keeps the memcmp at 7 + o inside the buffer.
    ASSERT_LT(7 + o + 4, b.size());
    EXPECT_EQ(0, std::memcmp(b.data() + 7 + o, "IEV", 3));

    s.SetPosition(7);
    EXPECT_TRUE(IELayersAndObjectsStreamTest(s));
    // The content test must put the position back where it found it, both when it accepts and when
    // it refuses.
    EXPECT_EQ(s.GetPosition(), 7);
    s.SetPosition(0);
    EXPECT_FALSE(IELayersAndObjectsStreamTest(s));  // "lead" is no offset within the stream
    EXPECT_EQ(s.GetPosition(), 0);

    TImageryVect* v = Other();
    s.SetPosition(7);
    ASSERT_TRUE(v->LoadLayersAndObjectsFromStream(s));
    EXPECT_EQ(Describe(v), Describe(view));
    ASSERT_EQ(v->GetLayerCount(), 2);
    EXPECT_TRUE(v->GetLayer(1)->Bitmap->AlphaPresent());

    // saved again at the same position: the same bytes
    TIEMemoryStream again;
    again.WriteBuffer(kPrefix, 7);
    // Saving the loaded copy gives the same bytes again, so the load kept everything the save
    // writes.
    v->SaveLayersAndObjectsToStream(again, code);
    EXPECT_EQ(BytesOf(again), b);

    // at position 0 the offset is the same number
    TIEMemoryStream atZero;
    view->SaveLayersAndObjectsToStream(atZero, code);
    // The offset is relative, so it is the same number when the format starts at byte 0.
    EXPECT_EQ(U32(BytesOf(atZero).data()), o);
  }
}

TEST_F(LayersAndObjects, OneLayerWithoutObjectsLeavesNoObjects) {
  TImageryVect* plain = Other();
  // Loading must leave the fixture view, which had three objects, with none.
  plain->RemoveAllObjects();
  TIEMemoryStream s;
  plain->SaveLayersAndObjectsToStream(s, -1);
  s.SetPosition(0);
  ASSERT_TRUE(view->LoadLayersAndObjectsFromStream(s));
  EXPECT_EQ(view->ObjectsCount(), 0);
  EXPECT_EQ(Describe(view), Describe(plain));
}

TEST_F(LayersAndObjects, RefusedStreamsChangeNothingAndKeepThePosition) {
  TIEMemoryStream s;
  s.WriteBuffer(kPrefix, 7);
  view->SaveLayersAndObjectsToStream(s, -2);
  const std::vector<uint8_t> good = BytesOf(s);
  const uint32_t o = U32(good.data() + 7);
  // Copies the good stream and overwrites its 4-byte offset field. memcpy stores v in host byte
  // order.
  auto withOffset = [&](uint32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + 7, &v, 4);
    return b;
  };
  std::vector<uint8_t> badLayers = good;
  badLayers[11] = 'X';  // the layer stream's magic
  std::vector<uint8_t> badObjects = good;
  badObjects[7 + o + 3] = '0';  // an objects version never written
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool passesTest;
  };
  // Read as a signed 32-bit value, 0xFFFFFFF0 is -16. An offset of 2 points inside the offset
  // field itself, and 40 points into the layer stream. The last case keeps only two of the
  // offset's four bytes after position 7.
  const Case kCases[] = {
      {"an offset past the stream", withOffset(uint32_t(good.size())), false},
      {"a negative offset", withOffset(0xFFFFFFF0u), false},
      {"an offset inside the offset field", withOffset(2), false},
      {"an offset into the layer stream", withOffset(40), false},
      {"a layer stream that is none", badLayers, false},
      {"an objects stream of an unknown version", badObjects, false},
      {"only part of the offset", std::vector<uint8_t>(good.begin(), good.begin() + 9), false},
  };
  TImageryVect* v = Other();
  const std::string before = Describe(v);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEMemStream in(c.bytes.data(), int64_t(c.bytes.size()));
    in.SetPosition(7);
    EXPECT_EQ(IELayersAndObjectsStreamTest(in), c.passesTest);
    // Neither the test nor the refused load moves the stream.
    EXPECT_EQ(in.GetPosition(), 7);
    EXPECT_FALSE(v->LoadLayersAndObjectsFromStream(in));
    EXPECT_EQ(in.GetPosition(), 7);
    // A refused load must leave the target's layers and objects exactly as they were.
    EXPECT_EQ(Describe(v), before);
  }
  EXPECT_FALSE(v->LoadLayersAndObjectsFromFile(L""));
}

TEST_F(LayersAndObjects, LoadsAsFileType27ThroughTheIOComponent) {
  TIEMemoryStream s;
  view->SaveLayersAndObjectsToStream(s, -1);
  const std::vector<uint8_t> bytes = BytesOf(s);
  // The file is written as raw bytes, so the extension alone says nothing about its format.
  const std::string file = tq::WorkFile("scene.all");
  ASSERT_TRUE(tq::WriteFileBytes(file, bytes.data(), bytes.size()));
  const std::wstring name(file.begin(), file.end());
  const std::string expected = Describe(view);

  // read on the host: the offset, the layer stream behind it, layer 0's zlib image, the objects stream
  const char* kReader =
      "import sys, zlib, struct\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "o = struct.unpack_from('<i', d, 0)[0]\n"
      "magic, version, code, count = struct.unpack_from('<13siii', d, 4)\n"
      "p = 4 + 25 + 38\n"
      "n = struct.unpack_from('<i', d, p)[0]; name = d[p + 4:p + 4 + n].decode(); p += 4 + n\n"
      "p += 4 + struct.unpack_from('<i', d, p)[0] + 3\n"
      "at = struct.unpack_from('<q', d, p)[0]\n"
      "size = struct.unpack_from('<i', d, at)[0]\n"
      "raw = zlib.decompress(d[at + 4:at + 4 + size])\n"
      "print(magic.decode(), version, code, count, name, raw[:12].decode(), d[o:o + 4].decode())\n";
  // The host's Python reads the saved file on its own, outside this library: the offset, the layer
  // stream's header, layer 0's name, that layer's zlib image and the objects part's first four
  // bytes.
  const std::string script = tq::WorkFile("readall.py");
  ASSERT_TRUE(tq::WriteFileBytes(script, kReader, std::strlen(kReader)));
  std::string out;
  ASSERT_EQ(0, tq::RunHost("/usr/bin/python3 " + tq::ShellQuote(tq::UnixPath(script)) + " " +
                           tq::ShellQuote(tq::UnixPath(file)), &out))
      << out;
  // The count 2 and the name base match the fixture, and -1 is the code passed to the save.
  EXPECT_EQ(out, "DIVEVUZOREDUD 6 -1 2 base TIEBITMAPRAW IEVR\n");

  // The four routes are: by name with the type, by stream with the type, by content from the name,
  // and by stream with type 0. Each must report iffALL afterwards.
  for (int route = 0; route < 4; ++route) {
    SCOPED_TRACE(route);
    TImageryVect* v = Other();
    TImageryIO* io = v->GetIO();
    // Each route gets a fresh stream at position 0.
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    switch (route) {
      case 0: io->LoadAsFileType(name, iffALL); break;
      case 1: io->LoadStreamAsFileType(in, iffALL); break;
      case 2: io->LoadByContent(name); break;
      case 3: io->LoadStreamAsFileType(in, 0); break;
    }
    EXPECT_FALSE(io->Aborting);
    EXPECT_EQ(Describe(v), expected);
    EXPECT_EQ(io->Params.FileType, iffALL);
  }
  EXPECT_EQ(view->GetIO()->DetectFileType(name, false), iffALL);
  EXPECT_TRUE(IECanReadFileType(iffALL));

  // a plain view has nowhere to keep layers and objects: it gets them merged and drawn into one image
  // that spans the layers' boxes (the top layer starts 3 pixels left of the base)
  TImageryView* plain = New<TImageryView>(nullptr);
  others.push_back(plain);
  Pattern(plain->GetIEBitmap(), 5, 5, 3);
  plain->GetIO()->LoadAsFileType(name, iffALL);
  EXPECT_FALSE(plain->GetIO()->Aborting);
  EXPECT_EQ(plain->GetLayerCount(), 1);
  // 33 is the base's 30 plus the 3 pixels the top layer starts to its left. The top layer spans
  // rows 6 to 13, inside the base's 20 rows, so the height stays 20.
  EXPECT_EQ(plain->GetIEBitmap()->GetImageWidth(), 33);
  EXPECT_EQ(plain->GetIEBitmap()->GetImageHeight(), 20);
}

TEST_F(LayersAndObjects, MutatedStreamsNeverCrashHangOrOverAllocate) {
  std::vector<std::vector<uint8_t>> samples;
  for (int code : {-1, -2}) {
    TIEMemoryStream s;
    s.WriteBuffer(kPrefix, 7);
    view->SaveLayersAndObjectsToStream(s, code);
    samples.push_back(BytesOf(s));
  }
  // The fixed seed makes every run apply the same mutations.
  std::mt19937 rng(2718);
  TImageryVect* v = Other();
  int loaded = 0, refused = 0, raised = 0;
  // Whatever the bytes do, the content test must keep the position at 7. The load may succeed,
  // return false or throw a std::exception. Afterwards the view must still have a layer whose
  // bitmap is the one GetIEBitmap returns.
  auto attempt = [&](const std::vector<uint8_t>& bytes) {
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    in.SetPosition(7);
    IELayersAndObjectsStreamTest(in);
    ASSERT_EQ(in.GetPosition(), 7);
    try {
      if (v->LoadLayersAndObjectsFromStream(in))
        ++loaded;
      else
        ++refused;
    } catch (const std::exception&) {
      ++raised;
    }
    ASSERT_GE(v->GetLayerCount(), 1);
    ASSERT_EQ(v->GetCurrentLayer()->Bitmap, v->GetIEBitmap());
    Describe(v);  // every object left is whole
  };
  for (const auto& sample : samples) {
    // Truncations start at the format's first byte and step by 1 plus a sixtieth of the size, so
    // there are about 60 cuts per sample. A 6000-byte sample steps by 101.
    for (size_t n = 7; n < sample.size(); n += 1 + sample.size() / 60)
      attempt(std::vector<uint8_t>(sample.begin(), sample.begin() + long(n)));
    // The offset comes from the unmutated sample, so the objects-head region always aims at the
    // original objects part.
    const uint32_t o = U32(sample.data() + 7);
    for (int k = 0; k < 200; ++k) {
      std::vector<uint8_t> bytes = sample;
      const int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        size_t at;
        // k modulo 4 cycles through four regions, so each of them gets 50 of the 200 mutations.
        switch (k % 4) {
          case 0: at = 7 + rng() % 4; break;               // the offset
          case 1: at = 11 + rng() % 120; break;            // the layer header and records
          case 2: at = 7 + o + rng() % 40; break;          // the objects stream's head
          default: at = 7 + rng() % (bytes.size() - 7); break;
        }
        // The region bounds can pass the end of a short stream; clamping keeps the write inside
        // it.
        if (at >= bytes.size()) at = bytes.size() - 1;
        // One write in three is 0xFF, which tends to make lengths and counts huge. The rest are
        // random bytes.
        bytes[at] = uint8_t(rng() % 3 == 0 ? 0xFF : rng());
      }
      attempt(bytes);
    }
  }
  // All three outcomes must occur, so the mutations reach the success, refusal and exception
  // paths.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(raised, 0);
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof(pmc);
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc)));
  // This is the peak working set of the whole process, which stays below 512 MiB (512 shifted left
  // by 20).
  EXPECT_LT(pmc.PeakWorkingSetSize, size_t(512) << 20);
}

namespace {

// The layers, objects, current layer and selection of a view.
std::string Whole(TImageryVect* v) {
  // Adds the current layer index, and the selection box only when something is selected.
  std::string s = Describe(v) + "current " + std::to_string(v->GetCurrentLayerIndex());
  if (v->GetSelected())
    s += " selected " + std::to_string(v->SelectedLeft()) + "," + std::to_string(v->SelectedTop()) + "," +
         std::to_string(v->SelectedRight()) + "," + std::to_string(v->SelectedBottom());
  return s;
}

}  // namespace

// Whole layers followed by an objects part that is cut or damaged: the view keeps its layers, current
// layer, selection and objects, and the stream stays where the load found it. A change notice that
// raises once both parts were read leaves both parts loaded, never the new layers with the old objects.
TEST_F(LayersAndObjects, AFailedObjectsPartLeavesTheOldLayersAndObjects) {
  TIEMemoryStream s;
  s.WriteBuffer(kPrefix, 7);
  view->SaveLayersAndObjectsToStream(s, -1);
  const std::vector<uint8_t> good = BytesOf(s);
  // This is the absolute position of the objects part: the prefix plus the stored offset.
  const size_t objects = 7 + U32(good.data() + 7);
  ASSERT_EQ(0, std::memcmp(good.data() + objects, "IEV", 3));
  const size_t records = objects + 20;  // magic, version, length, scale and a count of no shared bitmaps
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + long(n)); };
  auto damaged = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The second cut falls halfway between the first object record and the end of the stream.
  const Case kCases[] = {
      {"cut inside the objects part's head", cut(objects + 10)},
      {"cut inside the compressed objects", cut(records + (good.size() - records) / 2)},
      {"compressed objects that are no zlib stream", damaged(records, 0xFF)},
      {"an objects part of a version never written", damaged(objects + 3, '0')},
  };
  TImageryVect* v = Other();
  // Two layers, layer 0 made current and a selection give Whole more state that a failed load must
  // not touch.
  v->AddLayer();
  Pattern(v->GetIEBitmap(), 6, 5, 30);
  v->SetCurrentLayer(0);
  v->SelectRect(1, 1, 3, 3, 0);
  const std::string before = Whole(v);
  ASSERT_NE(before.find("selected"), std::string::npos);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEMemStream in(c.bytes.data(), int64_t(c.bytes.size()));
    in.SetPosition(7);
    bool loaded = true;
    // A refusal may come as false or as an exception; both count as not loaded.
    try {
      loaded = v->LoadLayersAndObjectsFromStream(in);
    } catch (const std::exception&) {
      loaded = false;
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(in.GetPosition(), 7);
    EXPECT_EQ(Whole(v), before);
  }

  // The stream is intact, so both parts are read before the change notice raises.
  TIEViewHandlerRecord* raising =
      v->AddBitmapChangeHandler([](TIEView*, bool destroying) {
        if (!destroying) throw std::runtime_error("notice");
      });
  TIEMemStream in(good.data(), int64_t(good.size()));
  in.SetPosition(7);
  EXPECT_THROW(v->LoadLayersAndObjectsFromStream(in), std::runtime_error);
  // Removed before teardown, so that later notices cannot throw. The handler ignores the
  // destroying notice.
  v->RemoveBitmapChangeHandler(raising);
  EXPECT_EQ(Describe(v), Describe(view));
}
