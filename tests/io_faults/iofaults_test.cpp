// Loads and saves of every format failed part-way, at every allocation, temporary file, write to a
// temporary file, raising handler call and progress step they reach: a failed load reports it
// (Aborting) and keeps the old picture with its parameters, a failed file save leaves the old file as
// it was and no temporary file behind; either way one finish notice, and nothing held that the
// operation took. A run the fault did not stop gives the
// whole result (the same picture, the same file bytes) with Aborting false.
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

#include <windows.h>

#include "failingalloc.h"
#include "faultsample.h"
#include "faultsweep.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "ielayer.h"
#include "uibuttons.h"
#include "refusedblockwarmup.h"
#include "scopedvalue.h"
#include "vodevovur.h"
#include "workerwarmup.h"
#include "../io/iotest_util.h"
#include "iofaults_rig.h"

namespace {

using tq::TFaultKind;
using namespace iofaults;

const TFaultKind kKinds[] = {TFaultKind::Allocation, TFaultKind::TempFile, TFaultKind::TempWrite,
                             TFaultKind::Handler, TFaultKind::Abort};

std::string FileState(const std::string& winPath) {
  std::vector<unsigned char> bytes;
  if (!tq::ReadFileBytes(winPath, bytes)) return "no file";
  return std::to_string(bytes.size()) + " bytes #" + std::to_string(Hash(2166136261u, bytes.data(), bytes.size()));
}

struct Format {
  const char* name;
  TIEFileFormatCode type;
  const char* ext;   // also ImageMagick's name for it
  bool hostMakes;    // ImageMagick writes the fixture (else our writer does)
  const char* hostOptions = "";  // ImageMagick's options for it
};

// The JPEG 2000 rows refuse allocations inside the library as well: they need it built with the null
// checks of scripts/openjpeg-refused-memory.patch (without them the process ends).
const Format kFormats[] = {
    {"TIFF", iffTIFF, "tif", true},  {"GIF", iffGIF, "gif", true},    {"JPEG", iffJPEG, "jpg", true},
    {"PCX", iffPCX, "pcx", true},    {"BMP", iffBMP, "bmp", true},    {"ICO", iffICO, "ico", true},
    {"PNG", iffPNG, "png", true},    {"TGA", iffTGA, "tga", true},    {"PXM", iffPXM, "ppm", true},
    {"JP2", iffJP2, "jp2", true},    {"J2K", iffJ2K, "j2k", true},    {"WBMP", iffWBMP, "wbmp", true},
    {"DCX", iffDCX, "dcx", true},    {"PSD", iffPSD, "psd", true},    {"HDP", iffHDP, "wdp", false},
    {"PS", iffPS, "ps", false},      {"PDF", iffPDF, "pdf", false},
};



// The state without the picture's pixels: its size and what follows the picture.
std::string WithoutPixels(const std::string& state) {
  const size_t hash = state.find(" #"), rest = state.find(" | ");
  return hash == std::string::npos || rest == std::string::npos ? state : state.substr(0, hash) + state.substr(rest);
}

std::string StateOf(const Road& road) {
  Rig rig(road.target);
  if (road.prepare) road.prepare(rig);
  return road.state(rig);
}

struct Outcome {
  std::string state;
  bool aborting = false, raised = false;
  int finished = 0, completed = 0;
};

// The rig is made, prepared, described and freed with no fault points passed: only the operation's
// own calls are counted.
Outcome RunOnce(const Road& road) {
  Outcome o;
  std::unique_ptr<Rig> rig;
  {
    tq::TFaultPause pause;
    o.state.reserve(4096);
    rig.reset(new Rig(road.target));
    if (road.prepare) road.prepare(*rig);
  }
  try {
    road.run(*rig);
  } catch (...) {
    o.raised = true;
  }
  tq::TFaultPause pause;
  o.aborting = rig->IO->Aborting;
  const std::string s = road.state(*rig);
  o.state.assign(s.data(), s.size());
  o.finished = rig->Finished;
  o.completed = rig->Completed;
  rig.reset();
  return o;
}

// Sweeps one road over one fault kind, whose un-faulted run gave `done` and passed `points` points.
void Sweep(const Road& road, TFaultKind kind, const Outcome& old, const Outcome& done, long points, long sampleUpTo) {
  const tq::TFaultSample sample(road.name + ", " + tq::FaultKindName(kind), points, sampleUpTo);
  int failures = 0;
  for (long n : sample) {
    SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + sample.Trace(n));
    const int tempsBefore = iotest::TemporaryFiles();
    Outcome o;
    o.state.reserve(4096);
    tq::THeldLevels held, after;
    bool fired;
    auto attempt = [&] {
      held = tq::HeldLevels();
      {
        tq::TFaultScope fault(kind, n, road.anyThread);
        Outcome run = RunOnce(road);
        fired = fault.Fired();
        o.state.assign(run.state.data(), run.state.size());
        o.aborting = run.aborting, o.raised = run.raised, o.finished = run.finished, o.completed = run.completed;
      }
      after = tq::HeldLevels();
    };
    attempt();
    if (!fired) continue;
    // a block refused everywhere walks roads nothing walked before, whose locks and caches are made on
    // first use: what a second run at the same point holds again is a leak
    if ((kind == TFaultKind::AllocationNoFallback || kind == TFaultKind::AllocationExhausted) && after != held) attempt();
    // a handler raising after the result was made (the last progress, the finish) reaches the caller
    // as its own exception; no other fault may
    const bool handlerRaised = kind == TFaultKind::Handler && o.raised;
    EXPECT_EQ(after, held) << "held after the rig went";
    EXPECT_EQ(o.finished, 1) << "finish notices";
    EXPECT_EQ(iotest::TemporaryFiles(), tempsBefore) << "a temporary file left behind";
    if (road.failsWhole) {
      EXPECT_EQ(o.state, old.state) << "a failing load changed the state";
      EXPECT_TRUE(o.aborting || o.raised) << "a failure reported as success";
    } else if (road.keepsRows && o.aborting && WithoutPixels(o.state) == WithoutPixels(done.state)) {
      // the rows read before the reader stopped (all of them, when what failed came after them)
    } else if (o.state == done.state || (!o.aborting && (!o.raised || handlerRaised) && road.sameResult && road.sameResult())) {
      EXPECT_FALSE(o.aborting) << "the whole result reported as a failure";
      if (!handlerRaised) EXPECT_FALSE(o.raised) << "the whole result reported as a failure";
    } else {
      EXPECT_EQ(o.state, old.state) << "neither the old state nor the whole result, which is\n" << done.state;
      EXPECT_TRUE(o.aborting || o.raised) << "a failure reported as success";
    }
    if (::testing::Test::HasFailure() && ++failures > 3) break;  // enough to see the fault
  }
}

void SweepAll(const Road& road) {
  // once before the sweep: caches filled on first use are not what a failed run left behind
  RunOnce(road);
  RunOnce(road);
  // and every worker of the library started and run once: what a worker makes for itself when it
  // first runs is not held by the road (readers decode on the workers too)
  tq::ThrowOnceOnEveryWorker();
  tq::RefuseABlockOnce();
  std::vector<TFaultKind> kinds(std::begin(kKinds), std::end(kKinds));
  if (road.platformKind) kinds.insert(kinds.begin() + 1, TFaultKind::PlatformObject);
  // also with the memory out and nothing to fall back on (no row segments, no temporary file): a
  // reader must have all it needs before the caller's picture changes, a writer before the old file
  // goes. And with the memory run out, where only smaller blocks still come: a throw then finds no
  // memory either
  kinds.insert(kinds.begin() + 1, {TFaultKind::AllocationNoFallback, TFaultKind::AllocationExhausted});
  // those two over a save or a load into a control or a view, whose roads past the reader or writer
  // the allocation kind walks already, at a sample of their points: a sweep stays short
  const bool fewerOutOfMemory = !road.keepsRows || road.target != Target::Bitmap;
  constexpr long kOutOfMemorySampleUpTo = 10;
  if (road.anyThread) kinds = {TFaultKind::Allocation, TFaultKind::AllocationNoFallback, TFaultKind::AllocationExhausted};
  // the state before, and the un-faulted run with the points it passes of every kind, counted at once
  Outcome old, done;
  old.state = StateOf(road);
  long points[tq::kFaultKinds];
  {
    tq::TFaultCount count(road.anyThread);
    ASSERT_TRUE(count.Armed()) << "the fault harness could not be installed";
    done = RunOnce(road);
    for (TFaultKind kind : kinds) points[int(kind)] = count.Points(kind);
  }
  if (road.failsWhole) {
    EXPECT_TRUE(done.aborting && !done.raised) << "the un-faulted run did not fail as it must";
    EXPECT_EQ(done.state, old.state) << "the un-faulted run changed the state";
  } else {
    EXPECT_FALSE(done.aborting || done.raised) << "the un-faulted run failed";
  }
  for (TFaultKind kind : kinds) {
    SCOPED_TRACE(road.name + ", " + tq::FaultKindName(kind));
    tq::ScopedValue<bool> segments(IERowSegmentFallback, IERowSegmentFallback && kind != TFaultKind::AllocationNoFallback);
    if (std::getenv("TQ_FAULT_TRACE")) std::fprintf(stderr, "## %s, %s\n", road.name.c_str(), tq::FaultKindName(kind));
    const bool outOfMemory = kind == TFaultKind::AllocationNoFallback || kind == TFaultKind::AllocationExhausted;
    Sweep(road, kind, old, done, points[int(kind)],
          outOfMemory && fewerOutOfMemory ? std::min(road.sampleUpTo, kOutOfMemorySampleUpTo) : road.sampleUpTo);
    ::testing::Test::RecordProperty(road.name + ", " + tq::FaultKindName(kind), int(points[int(kind)]));
    if (::testing::Test::HasFailure()) return;
  }
}

std::string FixturePath(const Format& f) { return tq::WorkFile(std::string("fixture.") + f.ext); }

// The fixture of a format: ImageMagick's file of the picture where it writes the format, else ours.
void MakeFixture(const Format& f) {
  const std::string path = FixturePath(f);
  std::remove(path.c_str());
  if (f.hostMakes && iotest::ToolsPresent()) {
    TIEBitmap b;
    Picture(b, false);
    ASSERT_TRUE(iotest::WritePPM(b, tq::WorkFile("picture.ppm")));
    std::remove(path.c_str());
    const std::string out = std::string("fixture.") + f.ext;
    iotest::Host("/usr/bin/convert picture.ppm " + std::string(f.type == iffWBMP ? "-monochrome " : "") + f.hostOptions +
                 " " + out);
    return;
  }
  TIEBitmap b;
  Picture(b, false);
  TImageryIO io(&b);
  io.SaveByExtension(std::wstring(path.begin(), path.end()));
  ASSERT_FALSE(io.Aborting) << "our writer could not make the fixture";
}

bool Readable(const Format& f) { return IECanReadFileType(f.type); }

std::string TestName(const Format& f) { return f.name; }

const Target kTargets[] = {Target::Bitmap, Target::ImageControl, Target::ViewInPlatformBitmap, Target::ViewInMemory};

std::string TargetTestName(Target t) {
  switch (t) {
    case Target::Bitmap: return "Bitmap";
    case Target::BitmapInTemporaryFile: return "BitmapInTemporaryFile";
    case Target::ImageControl: return "ImageControl";
    case Target::ViewInPlatformBitmap: return "ViewInPlatformBitmap";
    case Target::ViewInMemory: return "ViewInMemory";
  }
  return "?";
}

// The rows of one load into one target: from a file, and into a bitmap also from a stream (the other
// targets take a stream's picture by the same commit as a file's). The views are swept more sparsely:
// each of their runs builds a view.
void SweepLoad(const std::string& what, Target target, const std::string& path,
               const std::function<void(TImageryIO&, const std::wstring&)>& fromFile,
               const std::function<void(TImageryIO&, TIEStream&)>& fromStream, bool platformKind = false) {
  const std::wstring wpath(path.begin(), path.end());
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
  Road file{what + " from a file into " + TargetName(target), [&](Rig& r) { fromFile(*r.IO, wpath); },
            [](Rig& r) { return r.State(); }, nullptr, true};
  file.target = target;
  file.platformKind = platformKind || target == Target::ViewInPlatformBitmap || target == Target::ImageControl;
  if (target == Target::ViewInPlatformBitmap || target == Target::ViewInMemory) file.sampleUpTo = 12;
  SweepAll(file);
  if (::testing::Test::HasFailure() || !fromStream || target != Target::Bitmap) return;
  Road stream = file;
  stream.name = what + " from a stream into " + TargetName(target);
  stream.run = [&](Rig& r) { fromStream(*r.IO, r.Stream); };
  stream.prepare = [&](Rig& r) {
    r.Stream.Write(bytes.data(), int32_t(bytes.size()));
    r.Stream.SetPosition(0);
  };
  SweepAll(stream);
}

class Loads : public ::testing::TestWithParam<std::tuple<Format, Target>> {};

TEST_P(Loads, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const Format& f = std::get<0>(GetParam());
  const Target target = std::get<1>(GetParam());
  if (!Readable(f) || !IECanWriteFileType(f.type)) GTEST_SKIP() << "no reader or no writer here";
  MakeFixture(f);
  if (HasFatalFailure()) return;
  const std::string path = FixturePath(f);
  {
    // the fixture is the picture: what the un-faulted load gives has its size
    Rig rig(target);
    rig.IO->LoadAsFileType(std::wstring(path.begin(), path.end()), f.type);
    ASSERT_FALSE(rig.IO->Aborting);
    EXPECT_EQ(rig.Bitmap()->GetImageWidth(), 20);
    EXPECT_EQ(rig.Bitmap()->GetImageHeight(), 12);
  }
  SweepLoad(f.name, target, path, [&](TImageryIO& io, const std::wstring& p) { io.LoadAsFileType(p, f.type); },
            [&](TImageryIO& io, TIEStream& s) { io.LoadStreamAsFileType(s, f.type); });
}

std::string LoadName(const ::testing::TestParamInfo<std::tuple<Format, Target>>& info) {
  return TestName(std::get<0>(info.param)) + "_into_" + TargetTestName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Formats, Loads, ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kTargets)),
                         LoadName);

// Pages of many Deflate strips, which are decoded on the library's workers a group at a time.
const Format kStripFormats[] = {{"TIFFDeflateStrips", iffTIFF, "tif", true, "-compress zip -define tiff:rows-per-strip=2"}};

INSTANTIATE_TEST_SUITE_P(Strips, Loads, ::testing::Combine(::testing::ValuesIn(kStripFormats), ::testing::ValuesIn(kTargets)),
                         LoadName);

// A JPEG 2000 picture of several code-blocks, decoded on the codec's own threads (four of them,
// whatever the machine has): faults on the loading thread (the pool, its jobs, its waits), then
// memory refused on any thread (the workers' storage, their code-block buffers, their waits).
class ThreadedJPEG2000Loads : public ::testing::TestWithParam<Format> {};

TEST_P(ThreadedJPEG2000Loads, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const Format& f = GetParam();
  if (!iotest::ToolsPresent()) GTEST_SKIP() << "no host tools here";
  tq::ScopedValue<int> cores(IEProcessorCountCache, 4);
  {
    TIEBitmap b;
    b.Allocate(150, 70, ie24RGB);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 150; ++x) b.SetRGB(x, y, TIERGB{uint8_t(x + y), uint8_t(x * y), uint8_t(255 - x)});
    ASSERT_TRUE(iotest::WritePPM(b, tq::WorkFile("blocks.ppm")));
  }
  const std::string name = std::string("blocks.") + f.ext, path = tq::WorkFile(name);
  std::remove(path.c_str());
  iotest::Host("/usr/bin/convert blocks.ppm " + name);
  const std::wstring wpath(path.begin(), path.end());
  {
    Rig rig;
    rig.IO->LoadAsFileType(wpath, f.type);
    ASSERT_FALSE(rig.IO->Aborting);
    ASSERT_EQ(rig.Bitmap()->GetImageWidth(), 150);
  }
  Road road{std::string(f.name) + " on four threads", [&](Rig& r) { r.IO->LoadAsFileType(wpath, f.type); },
            [](Rig& r) { return r.State(); }, nullptr, true};
  SweepAll(road);
  if (HasFailure()) return;
  road.name += ", memory refused on any thread";
  road.anyThread = true;
  SweepAll(road);
}

INSTANTIATE_TEST_SUITE_P(Formats, ThreadedJPEG2000Loads,
                         ::testing::Values(Format{"JP2", iffJP2, "jp2", true}, Format{"J2K", iffJ2K, "j2k", true}),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

// Files carrying EXIF (with GPS), IPTC and XMP of their own, written by ImageMagick and exiftool,
// loaded over a picture with other metadata: a failed load leaves the old picture its own metadata,
// the whole load brings the file's.
struct MetadataFormat {
  const char* name;
  TIEFileFormatCode type;
  const char* ext;
};
const MetadataFormat kMetadataFormats[] = {{"JPEG", iffJPEG, "jpg"}, {"TIFF", iffTIFF, "tif"}};

class LoadsWithMetadata : public ::testing::TestWithParam<std::tuple<MetadataFormat, Target>> {};

TEST_P(LoadsWithMetadata, AFailedLoadKeepsTheOldPicturesMetadata) {
  const MetadataFormat& f = std::get<0>(GetParam());
  const Target target = std::get<1>(GetParam());
  if (!iotest::ToolsPresent() || tq::RunHost("test -x /usr/bin/exiftool") != 0) GTEST_SKIP() << "no exiftool here";
  const std::string name = std::string("tagged.") + f.ext, path = tq::WorkFile(name);
  std::remove(path.c_str());
  {
    TIEBitmap b;
    Picture(b, false);
    ASSERT_TRUE(iotest::WritePPM(b, tq::WorkFile("picture.ppm")));
  }
  iotest::Host("/usr/bin/convert picture.ppm " + name +
               " && /usr/bin/exiftool -q -overwrite_original -Artist='Newer artist' -Make='Newer make' -Copyright='Newer rights'"
               " -GPSVersionID=2.2.0.0 -GPSLatitude=33.5 -GPSLatitudeRef=S -GPSLongitude=151.25 -GPSLongitudeRef=E"
               " -GPSAltitude=12 -IPTC:By-line='Newer byline' -IPTC:Caption-Abstract='Newer caption'"
               " -XMP-dc:Creator='Newer creator' " + name);
  {
    // un-faulted, the file's own metadata replaces the older picture's
    Rig rig(target);
    rig.IO->LoadAsFileType(std::wstring(path.begin(), path.end()), f.type);
    ASSERT_FALSE(rig.IO->Aborting);
    const TIOParamsVals& p = rig.IO->Params;
    EXPECT_EQ(p.ExifArtist, "Newer artist");
    EXPECT_EQ(p.GPSLatitudeRef, std::string("S\0", 2));  // an ASCII field keeps its terminator
    EXPECT_EQ(p.GPSLatitude[0], 33);
    EXPECT_EQ(p.GPSLongitudeRef, std::string("E\0", 2));
    EXPECT_GE(p.IPTCInfo.Count(), 2);
    EXPECT_NE(p.XMPInfo.find("Newer creator"), std::string::npos);
  }
  SweepLoad(std::string(f.name) + " with metadata", target, path,
            [&](TImageryIO& io, const std::wstring& p) { io.LoadAsFileType(p, f.type); },
            [&](TImageryIO& io, TIEStream& s) { io.LoadStreamAsFileType(s, f.type); });
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadsWithMetadata,
                         ::testing::Combine(::testing::ValuesIn(kMetadataFormats), ::testing::ValuesIn(kTargets)),
                         [](const ::testing::TestParamInfo<std::tuple<MetadataFormat, Target>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_into_" +
                                  TargetTestName(std::get<1>(info.param));
                         });

// An uncompressed 24-bit AVI of three 20 x 12 frames, frame k a gradient shifted by k, written by the
// host (no encoder of the platform or of ours in the way).
const char kMakeAVI[] = R"(import struct, sys
out, w, h, frames = sys.argv[1], 20, 12, 3
row = (w * 3 + 3) // 4 * 4
def chunk(tag, data):
    return tag + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')
def lst(kind, data):
    return chunk(b'LIST', kind + data)
avih = struct.pack('<14I', 40000, 0, 0, 0x10, frames, 0, 1, row * h, w, h, 0, 0, 0, 0)
strh = b'vids' + b'DIB ' + struct.pack('<IHHIIIIIIIIhhhh', 0, 0, 0, 0, 1, 25, 0, frames, row * h, 0xFFFFFFFF, 0, 0, 0, w, h)
strf = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, row * h, 0, 0, 0, 0)
hdrl = lst(b'hdrl', chunk(b'avih', avih) + lst(b'strl', chunk(b'strh', strh) + chunk(b'strf', strf)))
movi, index, offset = b'', b'', 4
for k in range(frames):
    px = b''
    for y in range(h - 1, -1, -1):
        px += b''.join(bytes(((x * 9 + k * 50) & 255, (y * 20) & 255, (x * 12 + k * 30) & 255)) for x in range(w))
        px += b'\0' * (row - w * 3)
    c = chunk(b'00db', px)
    index += b'00db' + struct.pack('<III', 0x10, offset, len(px))
    movi += c
    offset += len(c)
body = b'AVI ' + hdrl + lst(b'movi', movi) + chunk(b'idx1', index)
open(out, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
)";

struct AVICase {
  const char* name;
  int index;  // the frame asked for
  bool exists;
};
const AVICase kAVICases[] = {{"SecondFrame", 1, true}, {"PastTheLastFrame", 3, false}};

class AVILoads : public ::testing::TestWithParam<std::tuple<AVICase, Target>> {};

TEST_P(AVILoads, EveryFaultKeepsTheOldPictureOrGivesTheWholeFrame) {
  const AVICase& c = std::get<0>(GetParam());
  const Target target = std::get<1>(GetParam());
  if (!iotest::ToolsPresent()) GTEST_SKIP() << "no host tools here";
  const std::string path = tq::WorkFile("frames.avi");
  std::remove(path.c_str());
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("makeavi.py"), kMakeAVI, sizeof kMakeAVI - 1));
  iotest::Host("/usr/bin/python3 makeavi.py frames.avi");
  const std::wstring wpath(path.begin(), path.end());
  auto prepare = [&](Rig& r) { r.IO->Params.ImageIndex = c.index; };
  {
    Rig rig(target);
    prepare(rig);
    rig.IO->LoadByExtension(wpath);
    ASSERT_EQ(rig.IO->Aborting, !c.exists);
    if (c.exists) {
      ASSERT_EQ(rig.Bitmap()->GetImageWidth(), 20);
      ASSERT_EQ(rig.Bitmap()->GetImageHeight(), 12);
      const TIERGB px = rig.Bitmap()->GetRGB(3, 2);  // the script's frame 1 at x 3, y 2
      EXPECT_EQ(int(px.b), 3 * 9 + 50);
      EXPECT_EQ(int(px.g), 2 * 20);
      EXPECT_EQ(int(px.r), 3 * 12 + 30);
    }
  }
  Road road{std::string("AVI frame ") + std::to_string(c.index) + " into " + TargetName(target),
            [&](Rig& r) { r.IO->LoadByExtension(wpath); }, [](Rig& r) { return r.State(); }, prepare, true};
  road.target = target;
  road.failsWhole = !c.exists;
  road.platformKind = target == Target::ViewInPlatformBitmap || target == Target::ImageControl;
  SweepAll(road);
}

INSTANTIATE_TEST_SUITE_P(Frames, AVILoads, ::testing::Combine(::testing::ValuesIn(kAVICases), ::testing::ValuesIn(kTargets)),
                         [](const ::testing::TestParamInfo<std::tuple<AVICase, Target>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_into_" +
                                  TargetTestName(std::get<1>(info.param));
                         });

// The saves of the picture the target holds, to a file and to a stream; `extra` (when given) makes
// the picture and parameters what its row saves.
// With `sameTags` (TIFF pages whose compression or marks the row sets) a run whose pixels match is
// whole only when the page also has the compression and the marks of the un-faulted save, as
// tiffinfo prints them.
void SweepSaves(const Format& f, Target from, const std::function<void(Rig&)>& extra = nullptr, bool sameTags = false) {
  const std::string what = f.name + (from == Target::Bitmap ? std::string() : std::string(" of ") + TargetName(from));
  const std::string target = tq::WorkFile(std::string("saved.") + f.ext);
  const std::wstring wtarget(target.begin(), target.end());
  const char kOld[] = "the file as it was before the save";
  auto oldFile = [&] { ASSERT_TRUE(tq::WriteFileBytes(target, kOld, sizeof kOld)); };
  // the picture to save replaces the rig's older one
  auto withPicture = [&extra](Rig& r) {
    Picture(*r.Bitmap(), false);
    // the saves write no metadata: their rows compare pictures and files
    r.IO->Params.ClearExifFields();
    r.IO->Params.IPTCInfo.Clear();
    r.IO->Params.XMPInfo.clear();
    r.IO->Params.ImagingAnnot.reset();
    r.IO->Params.FreeColorMap();
    if (extra) extra(r);
  };
  {
    // what the un-faulted save writes is the picture, as ImageMagick reads it
    Rig rig(from);
    withPicture(rig);
    if (from == Target::BitmapInTemporaryFile) ASSERT_EQ(rig.Bitmap()->GetLocation(), ieTempFile);
    oldFile();
    rig.IO->SaveByExtension(wtarget);
    ASSERT_FALSE(rig.IO->Aborting);
    // (PostScript and PDF are pages for the host; an icon holds the sizes its parameters ask for)
    if (iotest::ToolsPresent() && f.type != iffPS && f.type != iffPDF && f.type != iffICO)
      EXPECT_EQ(iotest::HostOutput(std::string("/usr/bin/identify -format '%w %h\\n' saved.") + f.ext + " 2>/dev/null | head -1"),
                "20 12");
  }
  // the file's bytes beside the picture (the file kept as "last"); the next run starts from the old file
  const std::string last = tq::WorkFile(std::string("last.") + f.ext), whole = tq::WorkFile(std::string("whole.") + f.ext);
  auto fileState = [&](Rig& r) {
    const std::string s = PictureOf(r.Bitmap()) + " | " + FileState(target);
    std::remove(last.c_str());
    MoveFileA(target.c_str(), last.c_str());
    oldFile();
    return s;
  };
  // the un-faulted save's file, which a run with other bytes must show as ImageMagick reads them
  {
    Rig rig(from);
    withPicture(rig);
    rig.IO->SaveByExtension(wtarget);
    std::remove(whole.c_str());
    MoveFileA(target.c_str(), whole.c_str());
  }
  auto samePicture = [&] {
    if (!iotest::ToolsPresent()) return false;
    if (f.type == iffPS || f.type == iffPDF) {
      // pages carry the moment they were made: the same document made in another second differs there only
      auto sum = [&](const std::string& name) {
        return iotest::HostOutput("sed -e 's/CreationDate.*//' -e 's/ModDate.*//' " + name + " | md5sum");
      };
      return sum(std::string("last.") + f.ext) == sum(std::string("whole.") + f.ext);
    }
    auto sum = [&](const std::string& name) { return iotest::HostOutput("/usr/bin/convert " + name + "[0] rgba:- | md5sum"); };
    if (sum(std::string("last.") + f.ext) != sum(std::string("whole.") + f.ext)) return false;
    auto tags = [&](const std::string& name) {
      return iotest::HostOutput("tiffinfo " + name + " 2>&1 | grep -e 'Compression Scheme' -e 'Tag 32932'");
    };
    return !sameTags || tags(std::string("last.") + f.ext) == tags(std::string("whole.") + f.ext);
  };
  oldFile();
  Road file{what + " to a file", [&](Rig& r) { r.IO->SaveByExtension(wtarget); },
            fileState, withPicture, false, samePicture};
  file.target = from;
  SweepAll(file);
  if (::testing::Test::HasFailure()) return;
  // a stream save promises nothing about the stream it failed on: the picture is compared, and the
  // stream's bytes when the save says it succeeded
  Road stream{what + " to a stream", [&](Rig& r) { r.IO->SaveStreamAsFileType(r.Stream, f.type); },
              [&](Rig& r) {
                std::string s = PictureOf(r.Bitmap());
                if (!r.IO->Aborting && r.Stream.GetSize() > 0) {
                  s += " | " + std::to_string(r.Stream.GetSize()) + " bytes #" +
                       std::to_string(Hash(2166136261u, static_cast<const uint8_t*>(r.Stream.Memory()), size_t(r.Stream.GetSize())));
                  tq::WriteFileBytes(last, r.Stream.Memory(), size_t(r.Stream.GetSize()));
                }
                return s;
              },
              withPicture, false, samePicture};
  stream.target = from;
  SweepAll(stream);
}

class Saves : public ::testing::TestWithParam<Format> {};

TEST_P(Saves, EveryFaultKeepsTheOldFileOrWritesTheWholeNewOne) {
  const Format& f = GetParam();
  if (!IECanWriteFileType(f.type)) GTEST_SKIP() << "no writer here";
  SweepSaves(f, Target::Bitmap);
}

INSTANTIATE_TEST_SUITE_P(Formats, Saves, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

// A bitmap that keeps its picture in a temporary file (none is small enough for memory): a load
// builds the new picture in another file and swaps it in, a save reads its rows from the file. A few
// formats whose readers and writers take the rows one at a time, by strips and through the codec's
// own buffers; GIF, whose frame is decoded beside the picture and moved in; WBMP, whose small 1-bit
// picture walks every fall-back of the storage when memory runs out; ICO, whose mask becomes the
// alpha channel; PSD, which decodes beside a picture it cannot hold.
const Format kTemporaryFileLoads[] = {{"TIFF", iffTIFF, "tif", true}, {"PNG", iffPNG, "png", true},
                                      {"JPEG", iffJPEG, "jpg", true}, {"GIF", iffGIF, "gif", true},
                                      {"WBMP", iffWBMP, "wbmp", true}, {"ICO", iffICO, "ico", true},
                                      {"PSD", iffPSD, "psd", true}};
const Format kTemporaryFileSaves[] = {{"TIFF", iffTIFF, "tif", true}, {"JPEG", iffJPEG, "jpg", true}};

class LoadsInATemporaryFile : public ::testing::TestWithParam<Format> {};

TEST_P(LoadsInATemporaryFile, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const Format& f = GetParam();
  MakeFixture(f);
  if (HasFatalFailure()) return;
  const std::string path = FixturePath(f);
  {
    Rig rig(Target::BitmapInTemporaryFile);
    ASSERT_EQ(rig.Bitmap()->GetLocation(), ieTempFile);
    rig.IO->LoadAsFileType(std::wstring(path.begin(), path.end()), f.type);
    ASSERT_FALSE(rig.IO->Aborting);
    EXPECT_EQ(rig.Bitmap()->GetImageWidth(), 20);
    EXPECT_EQ(rig.Bitmap()->GetLocation(), ieTempFile);
  }
  // a temporary file that cannot be had leaves the new picture in memory, which is still the whole
  // result: where the picture is kept is not compared
  SweepLoad(f.name, Target::BitmapInTemporaryFile, path,
            [&](TImageryIO& io, const std::wstring& p) { io.LoadAsFileType(p, f.type); }, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadsInATemporaryFile, ::testing::ValuesIn(kTemporaryFileLoads),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

class SavesFromATemporaryFile : public ::testing::TestWithParam<Format> {};

TEST_P(SavesFromATemporaryFile, EveryFaultKeepsTheOldFileOrWritesTheWholeNewOne) {
  SweepSaves(GetParam(), Target::BitmapInTemporaryFile);
}

INSTANTIATE_TEST_SUITE_P(Formats, SavesFromATemporaryFile, ::testing::ValuesIn(kTemporaryFileSaves),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

}  // namespace

void iofaults::SweepRoad(const Road& road) { SweepAll(road); }

void iofaults::SweepFileLoad(const std::string& what, Target target, const std::string& path,
                             const std::function<void(TImageryIO&, const std::wstring&)>& fromFile,
                             const std::function<void(TImageryIO&, TIEStream&)>& fromStream, bool platformKind) {
  SweepLoad(what, target, path, fromFile, fromStream, platformKind);
}

void iofaults::SweepFormatSaves(const char* name, TIEFileFormatCode type, const char* ext,
                                const std::function<void(Rig&)>& extra) {
  SweepSaves(Format{name, type, ext, false}, Target::Bitmap, extra, true);
}
