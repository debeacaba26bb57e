// The codecs' conversion and transparency roads failed part-way. Every writer, given pictures it must
// convert first (1 bit, an 8-bit palette, grey of 8 and 16 bits, 24 bits, 24 and 32 bits with alpha,
// CMYK),
// and every reader of a file that carries transparency, at a sample of the allocations (also with
// nothing to fall back on, and with the memory run out), raising handler calls and progress steps
// they reach: a failed save says so, a failed load says so and keeps the old picture (or the rows it
// read, at the file's size), nothing is held afterwards, one finish notice is sent; a run the fault
// did not stop gives the whole result, its transparency included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "failingalloc.h"
#include "faultsample.h"
#include "faultsweep.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "imageryio.h"
#include "refusedblockwarmup.h"
#include "scopedvalue.h"
#include "vodevovur.h"
#include "workerwarmup.h"
#include "../io/iotest_util.h"

namespace {

using tq::TFaultKind;

const TFaultKind kKinds[] = {TFaultKind::Allocation, TFaultKind::AllocationNoFallback,
                             TFaultKind::AllocationExhausted, TFaultKind::Handler, TFaultKind::Abort};

// Points beyond this many are sampled: the rows are many, and each walks roads the plain sweep of
// iofaults_test.cpp walks too, up to the conversion or the transparency.
constexpr long kSaveSampleUpTo = 24;
constexpr long kLoadSampleUpTo = 60;

uint32_t Hash(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

std::string PictureOf(TIEBitmap* b) {
  std::ostringstream s;
  s << b->GetImageWidth() << "x" << b->GetImageHeight() << " f" << int(b->GetPixelFormat());
  const int bytes = int((int64_t(b->GetImageWidth()) * b->GetBitCount() + 7) / 8);
  uint32_t h = 2166136261u;
  for (int y = 0; y < b->GetImageHeight(); ++y) h = Hash(h, b->GetRowAddress(y), size_t(bytes));
  if (b->GetPixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) {
      const TIERGB c = b->GetPaletteEntry(i);
      h = Hash(h, &c.r, 1), h = Hash(h, &c.g, 1), h = Hash(h, &c.b, 1);
    }
  s << " #" << h;
  if (b->AlphaPresent()) s << " alpha " << PictureOf(b->GetAlphaChannel());
  return s.str();
}

// The picture of the saves: gradients, a flat box and, with alpha, a translucent corner.
void Picture(TIEBitmap& b, TIEPixelFormat format, bool alpha) {
  b.Allocate(20, 12, ie24RGB);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool box = x >= 5 && x < 11 && y >= 3 && y < 8;
      b.SetRGB(x, y, box ? TIERGB{200, 40, 10} : TIERGB{uint8_t(x * 12), uint8_t(y * 20), uint8_t(255 - x * 9)});
      if (alpha) b.SetAlphaAt(x, y, uint8_t(x > 14 && y > 6 ? 90 : 255));
    }
  if (format == ie8p) b.PaletteColorTarget = 40;
  if (format != ie24RGB) b.SetPixelFormat(format);
}

// A component over a bitmap holding an older picture with its parameters, with handlers that count
// the notices, cancel at the armed progress step and raise at the armed handler call.
struct Rig {
  TIEBitmap Bitmap;
  TImageryIO IO{&Bitmap};
  TIEMemoryStream Stream;
  int Finished = 0, Completed = 0;
  Rig() {
    IO.OnProgress = [this](void*, int percent) {
      if (percent == 100) ++Completed;
      if (tq::AbortAtProgressFault()) IO.Aborting = true;
      tq::RaiseAtHandlerFault();
    };
    IO.OnFinishWork = [this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    };
    Bitmap.Allocate(6, 5, ie24RGB);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) Bitmap.SetRGB(x, y, TIERGB{uint8_t(x * 40), 7, uint8_t(y * 50)});
    IO.Params.FileName = L"older.bmp";
    IO.Params.FileType = iffBMP;
    IO.Params.Width = 6;
    IO.Params.Height = 5;
    IO.Params.DpiX = IO.Params.DpiY = 123;
  }
  std::string ParamsState() const {
    const TIOParamsVals& p = IO.Params;
    std::ostringstream s;
    s << "type " << p.FileType << " " << p.Width << "x" << p.Height << " dpi " << p.DpiX << "," << p.DpiY << " bits "
      << p.BitsPerSample << "x" << p.SamplesPerPixel;
    return s.str();
  }
};

// One operation: a save of a picture to a stream, or a load of a file's bytes from a stream.
struct Row {
  std::string name;
  TIEFileFormatCode type;
  const char* ext;                     // ImageMagick's name of the format
  std::function<void(Rig&)> prepare;   // un-faulted, before the run
  bool load = false;
  long sampleUpTo = kSaveSampleUpTo;
};

struct Outcome {
  std::string state;
  bool wrote = false;  // a save said it succeeded: its bytes are in the file `into`
  bool aborting = false, raised = false;
  int finished = 0, completed = 0;
};

// The rig is made, prepared, described and freed with no fault points passed. What a save wrote goes
// to the file `into` (held in memory, it would count as held by the run).
Outcome RunOnce(const Row& row, const std::string& into = "cf_last") {
  Outcome o;
  std::unique_ptr<Rig> rig;
  {
    tq::TFaultPause pause;
    o.state.reserve(1024);
    rig.reset(new Rig);
    row.prepare(*rig);
    // a TGA file carries the moment of its save: one fixed moment makes two whole saves alike byte for
    // byte (the host's decoder reads no 1-bit TGA to compare them by)
    rig->IO.Params.TGADate = 45000.5;
  }
  try {
    if (row.load) rig->IO.LoadStreamAsFileType(rig->Stream, row.type);
    else rig->IO.SaveStreamAsFileType(rig->Stream, row.type);
  } catch (...) {
    o.raised = true;
  }
  tq::TFaultPause pause;
  o.aborting = rig->IO.Aborting;
  std::string s = PictureOf(&rig->Bitmap);
  if (row.load) {
    s += " | " + rig->ParamsState();
  } else if (!o.aborting && !o.raised && rig->Stream.GetSize() > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(rig->Stream.Memory());
    std::vector<uint8_t> bytes(p, p + rig->Stream.GetSize());
    // documents carry the moment they were made: the same document made in another second differs there only
    static const char kDate[] = "CreationDate";
    for (size_t i = 0; i + sizeof kDate - 1 <= bytes.size(); ++i)
      if (std::equal(kDate, kDate + sizeof kDate - 1, bytes.begin() + long(i)))
        for (size_t k = i; k < bytes.size() && k < i + 40 && bytes[k] != '\n'; ++k) bytes[k] = '?';
    s += " | " + std::to_string(bytes.size()) + " bytes #" + std::to_string(Hash(2166136261u, bytes.data(), bytes.size()));
    o.wrote = tq::WriteFileBytes(tq::WorkFile(into + "." + row.ext), bytes.data(), bytes.size());
  }
  o.state.assign(s.data(), s.size());
  o.finished = rig->Finished;
  o.completed = rig->Completed;
  rig.reset();
  return o;
}

// Two files of one format show the same picture to ImageMagick (a writer that took another road when
// memory was refused, another compressor, writes other bytes of the same picture).
bool SamePicture(const Row& row) {
  if (!iotest::ToolsPresent()) return false;
  const std::string x = std::string("cf_last.") + row.ext, y = std::string("cf_done.") + row.ext;
  // each decode is its own step, whose failure HostOutput reports with the decoder's message: behind a
  // pipe, a decoder that failed would give the sum of nothing
  auto sum = [&](const std::string& name) {
    return iotest::HostOutput("/usr/bin/convert " + name + "[0] rgba:" + name + ".rgba && md5sum <" + name + ".rgba");
  };
  return sum(x) == sum(y);
}

// The state without the picture's pixels: its size and what follows the picture.
std::string WithoutPixels(const std::string& state) {
  const size_t hash = state.find(" #"), rest = state.find(" | ");
  return hash == std::string::npos || rest == std::string::npos ? state : state.substr(0, hash) + state.substr(rest);
}

// Sweeps one row over one fault kind, whose un-faulted run gave `done` and passed `points` points.
void Sweep(const Row& row, TFaultKind kind, const Outcome& old, const Outcome& done, long points) {
  const tq::TFaultSample sample(row.name + ", " + tq::FaultKindName(kind), points, row.sampleUpTo);
  int failures = 0;
  for (long n : sample) {
    SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + sample.Trace(n));
    Outcome o;
    o.state.reserve(1024);
    tq::THeldLevels held, after;
    bool fired;
    auto attempt = [&] {
      held = tq::HeldLevels();
      {
        tq::TFaultScope fault(kind, n);
        Outcome run = RunOnce(row);
        fired = fault.Fired();
        o.state.assign(run.state.data(), run.state.size());
        o.wrote = run.wrote;
        o.aborting = run.aborting, o.raised = run.raised, o.finished = run.finished, o.completed = run.completed;
      }
      after = tq::HeldLevels();
    };
    attempt();
    if (!fired) continue;
    // a refused block walks roads nothing walked before, whose locks and caches are made on first use:
    // what a second run at the same point holds again is a leak
    if (after.Bytes > held.Bytes) attempt();
    // a handler raising after the result was made (the last progress, the finish) reaches the caller
    const bool handlerRaised = kind == TFaultKind::Handler && o.raised;
    // nothing taken and kept; a conversion's cache of first use that a failed run gave back is not a leak
    EXPECT_LE(after.Bytes, held.Bytes) << "held after the rig went: " << after << ", before: " << held;
    EXPECT_EQ(after.PlatformObjects, held.PlatformObjects) << "platform objects held after the rig went";
    EXPECT_EQ(after.TemporaryFiles, held.TemporaryFiles) << "temporary files held after the rig went";
    EXPECT_EQ(o.finished, 1) << "finish notices";
    if (row.load && o.aborting && WithoutPixels(o.state) == WithoutPixels(done.state)) {
      // the rows read before the reader stopped, at the file's size, with the file's transparency
    } else if (o.state == done.state ||
               (!row.load && !o.aborting && !o.raised && o.wrote && SamePicture(row))) {
      EXPECT_FALSE(o.aborting) << "the whole result reported as a failure";
      if (!handlerRaised) EXPECT_FALSE(o.raised) << "the whole result reported as a failure";
    } else {
      EXPECT_EQ(o.state, old.state) << "neither the old state nor the whole result, which is\n" << done.state;
      EXPECT_TRUE(o.aborting || o.raised) << "a failure reported as success";
    }
    if (::testing::Test::HasFailure() && ++failures > 3) break;  // enough to see the fault
  }
  ::testing::Test::RecordProperty(row.name + ", " + tq::FaultKindName(kind), int(points));
}

void SweepAll(const Row& row) {
  // caches filled on first use are not what a failed run left behind
  RunOnce(row);
  RunOnce(row);
  tq::ThrowOnceOnEveryWorker();
  tq::RefuseABlockOnce();
  Outcome old;
  {
    Rig rig;
    row.prepare(rig);
    old.state = PictureOf(&rig.Bitmap) + (row.load ? " | " + rig.ParamsState() : std::string());
  }
  // the un-faulted run, with the points it passes of every kind counted at once
  Outcome done;
  long points[tq::kFaultKinds];
  {
    tq::TFaultCount count;
    ASSERT_TRUE(count.Armed()) << "the fault harness could not be installed";
    done = RunOnce(row, "cf_done");
    for (TFaultKind kind : kKinds) points[int(kind)] = count.Points(kind);
  }
  ASSERT_FALSE(done.aborting || done.raised) << "the un-faulted run failed";
  for (TFaultKind kind : kKinds) {
    SCOPED_TRACE(row.name + ", " + tq::FaultKindName(kind));
    tq::ScopedValue<bool> segments(IERowSegmentFallback, IERowSegmentFallback && kind != TFaultKind::AllocationNoFallback);
    Sweep(row, kind, old, done, points[int(kind)]);
    if (::testing::Test::HasFailure()) return;
  }
}

struct Writer {
  const char* name;
  TIEFileFormatCode type;
  const char* ext;
};

// Every writer: each takes its picture through a converted copy when it is not in the writer's format.
const Writer kWriters[] = {
    {"TIFF", iffTIFF, "tif"}, {"GIF", iffGIF, "gif"},   {"JPEG", iffJPEG, "jpg"}, {"PCX", iffPCX, "pcx"},
    {"BMP", iffBMP, "bmp"},   {"ICO", iffICO, "ico"},   {"PNG", iffPNG, "png"},   {"TGA", iffTGA, "tga"},
    {"PXM", iffPXM, "ppm"},   {"J2K", iffJ2K, "j2k"},   {"WBMP", iffWBMP, "wbmp"}, {"PSD", iffPSD, "psd"},
    {"PS", iffPS, "ps"},      {"PDF", iffPDF, "pdf"},
};

struct Source {
  const char* name;
  TIEPixelFormat format;
  bool alpha;
};

const Source kSources[] = {{"OneBit", ie1g, false},   {"Palette", ie8p, false},   {"Grey8", ie8g, false},
                           {"Grey16", ie16g, false},  {"RGB24", ie24RGB, false},  {"RGB24Alpha", ie24RGB, true},
                           {"RGB32Alpha", ie32RGB, true}, {"CMYK", ieCMYK, false}};

class ConvertingSaves : public ::testing::TestWithParam<std::tuple<Writer, Source>> {};

TEST_P(ConvertingSaves, EveryFaultWritesNothingOrTheWholePicture) {
  const Writer& w = std::get<0>(GetParam());
  const Source& src = std::get<1>(GetParam());
  if (!IECanWriteFileType(w.type)) GTEST_SKIP() << "no writer here";
  {
    TIEBitmap b;
    Picture(b, src.format, src.alpha);
    ASSERT_EQ(b.GetPixelFormat(), src.format);
  }
  Row row{std::string(w.name) + " of " + src.name, w.type, w.ext, [&](Rig& r) {
            Picture(r.Bitmap, src.format, src.alpha);
            // the saves compare pictures and bytes, of the source's own depth where the writer has it
            r.IO.Params.BitsPerSample = src.format == ie1g ? 1 : src.format == ie16g ? 16 : 8;
            r.IO.Params.SamplesPerPixel = src.format == ie24RGB || src.format == ie32RGB ? 3 : src.format == ieCMYK ? 4 : 1;
          }};
  {
    Rig rig;
    row.prepare(rig);
    rig.IO.SaveStreamAsFileType(rig.Stream, w.type);
    if (rig.IO.Aborting) GTEST_SKIP() << "the writer takes no picture of this depth";
  }
  SweepAll(row);
}

INSTANTIATE_TEST_SUITE_P(Writers, ConvertingSaves, ::testing::Combine(::testing::ValuesIn(kWriters), ::testing::ValuesIn(kSources)),
                         [](const ::testing::TestParamInfo<std::tuple<Writer, Source>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_of_" + std::get<1>(info.param).name;
                         });

struct AlphaFile {
  const char* name;
  TIEFileFormatCode type;
  const char* ext;
  const char* options;  // ImageMagick's, for the file made from the translucent picture
};

// Every reader that delivers a file's transparency, given a file ImageMagick made of a picture with
// a translucent corner and a transparent column.
const AlphaFile kAlphaFiles[] = {
    {"PNG", iffPNG, "png", ""},          {"PNGPalette", iffPNG, "png", "-type PaletteAlpha"},
    {"TGA", iffTGA, "tga", ""},          {"ICO", iffICO, "ico", ""},
    {"TIFF", iffTIFF, "tif", ""},        {"PSD", iffPSD, "psd", ""},
    {"JP2", iffJP2, "jp2", ""},          {"BMP", iffBMP, "bmp", ""},
    {"GIF", iffGIF, "gif", ""},
};

class TransparentLoads : public ::testing::TestWithParam<AlphaFile> {};

TEST_P(TransparentLoads, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const AlphaFile& f = GetParam();
  if (!IECanReadFileType(f.type)) GTEST_SKIP() << "no reader here";
  if (!iotest::ToolsPresent()) GTEST_SKIP() << "no host tools here";
  const std::string name = std::string("translucent.") + f.ext, path = tq::WorkFile(name);
  std::remove(path.c_str());
  // a translucent corner and a transparent column; a palette keeps a transparent one only
  iotest::Host(std::string("/usr/bin/python3 -c \"from PIL import Image\n"
                           "im = Image.new('RGBA', (20, 12))\n"
                           "im.putdata([(x * 12, y * 20, 255 - x * 9, 0 if x == 3 else 90 if x > 14 and y > 6 else 255)"
                           " for y in range(12) for x in range(20)])\n"
                           "im.save('translucent_source.png')\" && /usr/bin/convert translucent_source.png ") +
               f.options + " " + name);
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
  {
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.BMPHandleTransparency = true;
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    io.LoadStreamAsFileType(s, f.type);
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(b.GetImageWidth(), 20);
    ASSERT_TRUE(b.AlphaPresent()) << "the fixture's transparency was not read";
    EXPECT_EQ(b.GetAlphaChannel()->GetRowAddress(0)[3], 0);
  }
  Row row{std::string(f.name) + " with transparency", f.type, f.ext, [&](Rig& r) {
            r.IO.Params.BMPHandleTransparency = true;  // a bitmap's fourth bytes are read as alpha
            r.Stream.Write(bytes.data(), int32_t(bytes.size()));
            r.Stream.SetPosition(0);
          }};
  row.load = true;
  row.sampleUpTo = kLoadSampleUpTo;
  SweepAll(row);
}

INSTANTIATE_TEST_SUITE_P(Readers, TransparentLoads, ::testing::ValuesIn(kAlphaFiles),
                         [](const ::testing::TestParamInfo<AlphaFile>& info) { return std::string(info.param.name); });

}  // namespace
