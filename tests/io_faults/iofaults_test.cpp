// Loads and saves of every format failed part-way, at every allocation, temporary file, write to a
// temporary file, raising handler call and progress step they reach: a failed load reports it
// (Aborting) and keeps the old picture with its parameters, a failed file save leaves the old file as
// it was and no temporary file behind; either way one finish notice, and nothing held that the
// operation took. A run the fault did not stop gives the
// whole result (the same picture, the same file bytes) with Aborting false.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "failingalloc.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "imageryio.h"
#include "../io/iotest_util.h"

namespace {

using tq::TFaultKind;

const TFaultKind kKinds[] = {TFaultKind::Allocation, TFaultKind::TempFile, TFaultKind::TempWrite,
                             TFaultKind::Handler, TFaultKind::Abort};

// Points beyond this many are sampled (every step-th one), so that a sweep stays short.
constexpr long kEveryPointUpTo = 300;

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

// The picture the fixtures and the saves hold: gradients, a flat box and a translucent corner.
void Picture(TIEBitmap& b, bool alpha) {
  b.Allocate(20, 12, ie24RGB);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool box = x >= 5 && x < 11 && y >= 3 && y < 8;
      b.SetRGB(x, y, box ? TIERGB{200, 40, 10} : TIERGB{uint8_t(x * 12), uint8_t(y * 20), uint8_t(255 - x * 9)});
      if (alpha) b.SetAlphaAt(x, y, uint8_t(x > 14 && y > 6 ? 90 : 255));
    }
}

// A component over a caller's bitmap holding an older picture and its parameters, with handlers that
// count the notices, cancel at the armed progress step and raise at the armed handler call.
struct Rig {
  TIEBitmap Bitmap;
  TImageryIO IO{&Bitmap};
  TIEMemoryStream Stream;  // what a stream road reads or writes
  int Finished = 0, Completed = 0;

  Rig() {
    Bitmap.Allocate(6, 5, ie24RGB);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) Bitmap.SetRGB(x, y, TIERGB{uint8_t(x * 40), 7, uint8_t(y * 50)});
    IO.Params.FileName = L"older.bmp";
    IO.Params.FileType = iffBMP;
    IO.Params.Width = 6;
    IO.Params.Height = 5;
    IO.Params.DpiX = IO.Params.DpiY = 123;
    IO.Params.ImageCount = 1;
    IO.OnProgress = [this](void*, int percent) {
      if (percent == 100) ++Completed;
      if (tq::AbortAtProgressFault()) IO.Aborting = true;
      tq::RaiseAtHandlerFault();
    };
    IO.OnFinishWork = [this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    };
  }
  std::string State() {
    std::ostringstream s;
    const TIOParamsVals& p = IO.Params;
    s << PictureOf(&Bitmap) << " | type " << p.FileType << " name " << std::string(p.FileName.begin(), p.FileName.end())
      << " " << p.Width << "x" << p.Height << " dpi " << p.DpiX << "," << p.DpiY << " images " << p.ImageCount
      << " bits " << p.BitsPerSample << "x" << p.SamplesPerPixel;
    return s.str();
  }
};

// One operation on a fresh rig and what its state is.
struct Road {
  std::string name;
  std::function<void(Rig&)> run;
  std::function<std::string(Rig&)> state;
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
  // A load: what a reader produced before it stopped is kept, with Aborting set, as the rows of a cut
  // file are; such a picture has the file's size and parameters.
  bool keepsRows = false;
  // A run whose state differs from the un-faulted one's may still be the whole result: a writer that
  // took another road when memory was refused (another compressor) writes other bytes of the same
  // picture. Null: only the same state is the whole result.
  std::function<bool()> sameResult = nullptr;
};

// The state without the picture's pixels: its size and what follows the picture.
std::string WithoutPixels(const std::string& state) {
  const size_t hash = state.find(" #"), rest = state.find(" | ");
  return hash == std::string::npos || rest == std::string::npos ? state : state.substr(0, hash) + state.substr(rest);
}

std::string StateOf(const Road& road) {
  Rig rig;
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
    rig.reset(new Rig);
    if (road.prepare) road.prepare(*rig);
  }
  try {
    road.run(*rig);
  } catch (...) {
    o.raised = true;
  }
  tq::TFaultPause pause;
  o.aborting = rig->IO.Aborting;
  const std::string s = road.state(*rig);
  o.state.assign(s.data(), s.size());
  o.finished = rig->Finished;
  o.completed = rig->Completed;
  rig.reset();
  return o;
}

// Sweeps one road over one fault kind; returns the points the un-faulted run passes.
long Sweep(const Road& road, TFaultKind kind, const Outcome& old) {
  Outcome done;
  long points;
  {
    tq::TFaultScope count(kind, -1);
    if (!count.Armed()) return -1;
    done = RunOnce(road);
    points = count.Points();
  }
  EXPECT_FALSE(done.aborting || done.raised) << "the un-faulted run failed";
  const long step = points > kEveryPointUpTo ? points / kEveryPointUpTo + 1 : 1;
  int failures = 0;
  for (long n = 0; n < points; n += step) {
    SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " point " + std::to_string(n) + " of " +
                 std::to_string(points));
    const int tempsBefore = iotest::TemporaryFiles();
    Outcome o;
    o.state.reserve(4096);
    const tq::THeldLevels held = tq::HeldLevels();
    bool fired;
    {
      tq::TFaultScope fault(kind, n);
      Outcome run = RunOnce(road);
      fired = fault.Fired();
      o.state.assign(run.state.data(), run.state.size());
      o.aborting = run.aborting, o.raised = run.raised, o.finished = run.finished, o.completed = run.completed;
    }
    const tq::THeldLevels after = tq::HeldLevels();
    if (!fired) continue;
    // a handler raising after the result was made (the last progress, the finish) reaches the caller
    // as its own exception; no other fault may
    const bool handlerRaised = kind == TFaultKind::Handler && o.raised;
    EXPECT_EQ(after, held) << "held after the rig went";
    EXPECT_EQ(o.finished, 1) << "finish notices";
    EXPECT_EQ(iotest::TemporaryFiles(), tempsBefore) << "a temporary file left behind";
    if (road.keepsRows && o.aborting && WithoutPixels(o.state) == WithoutPixels(done.state)) {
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
  return points;
}

void SweepAll(const Road& road) {
  // once before the sweep: caches filled on first use are not what a failed run left behind
  RunOnce(road);
  RunOnce(road);
  for (TFaultKind kind : kKinds) {
    SCOPED_TRACE(road.name + ", " + tq::FaultKindName(kind));
    if (std::getenv("TQ_FAULT_TRACE")) std::fprintf(stderr, "## %s, %s\n", road.name.c_str(), tq::FaultKindName(kind));
    Outcome old;
    old.state = StateOf(road);
    const long points = Sweep(road, kind, old);
    ASSERT_GE(points, 0) << "the fault harness could not be installed";
    ::testing::Test::RecordProperty(road.name + ", " + tq::FaultKindName(kind), int(points));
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
    iotest::Host("/usr/bin/convert picture.ppm " + std::string(f.type == iffWBMP ? "-monochrome " : "") + out);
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

class Loads : public ::testing::TestWithParam<Format> {};

TEST_P(Loads, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const Format& f = GetParam();
  if (!Readable(f) || !IECanWriteFileType(f.type)) GTEST_SKIP() << "no reader or no writer here";
  MakeFixture(f);
  if (HasFatalFailure()) return;
  const std::string path = FixturePath(f);
  const std::wstring wpath(path.begin(), path.end());
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
  {
    // the fixture is the picture: what the un-faulted load gives has its size
    Rig rig;
    rig.IO.LoadAsFileType(wpath, f.type);
    ASSERT_FALSE(rig.IO.Aborting);
    EXPECT_EQ(rig.Bitmap.GetImageWidth(), 20);
    EXPECT_EQ(rig.Bitmap.GetImageHeight(), 12);
  }
  auto state = [](Rig& r) { return r.State(); };
  SweepAll({std::string(f.name) + " from a file", [&](Rig& r) { r.IO.LoadAsFileType(wpath, f.type); }, state, nullptr,
            true});
  if (HasFailure()) return;
  SweepAll({std::string(f.name) + " from a stream", [&](Rig& r) { r.IO.LoadStreamAsFileType(r.Stream, f.type); }, state,
            [&](Rig& r) {
              r.Stream.Write(bytes.data(), int32_t(bytes.size()));
              r.Stream.SetPosition(0);
            },
            true});
}

INSTANTIATE_TEST_SUITE_P(Formats, Loads, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

class Saves : public ::testing::TestWithParam<Format> {};

TEST_P(Saves, EveryFaultKeepsTheOldFileOrWritesTheWholeNewOne) {
  const Format& f = GetParam();
  if (!IECanWriteFileType(f.type)) GTEST_SKIP() << "no writer here";
  const std::string target = tq::WorkFile(std::string("saved.") + f.ext);
  const std::wstring wtarget(target.begin(), target.end());
  const char kOld[] = "the file as it was before the save";
  auto oldFile = [&] { ASSERT_TRUE(tq::WriteFileBytes(target, kOld, sizeof kOld)); };
  // the picture to save replaces the rig's older one
  auto withPicture = [](Rig& r) { Picture(r.Bitmap, false); };
  {
    // what the un-faulted save writes is the picture, as ImageMagick reads it
    Rig rig;
    withPicture(rig);
    oldFile();
    rig.IO.SaveByExtension(wtarget);
    ASSERT_FALSE(rig.IO.Aborting);
    // (PostScript and PDF are pages for the host; an icon holds the sizes its parameters ask for)
    if (iotest::ToolsPresent() && f.type != iffPS && f.type != iffPDF && f.type != iffICO)
      EXPECT_EQ(iotest::HostOutput(std::string("/usr/bin/identify -format '%w %h\\n' saved.") + f.ext + " | head -1"),
                "20 12");
  }
  // the file's bytes beside the picture (the file kept as "last"); the next run starts from the old file
  const std::string last = tq::WorkFile(std::string("last.") + f.ext), whole = tq::WorkFile(std::string("whole.") + f.ext);
  auto fileState = [&](Rig& r) {
    const std::string s = PictureOf(&r.Bitmap) + " | " + FileState(target);
    std::remove(last.c_str());
    MoveFileA(target.c_str(), last.c_str());
    oldFile();
    return s;
  };
  // the un-faulted save's file, which a run with other bytes must show as ImageMagick reads them
  {
    Rig rig;
    withPicture(rig);
    rig.IO.SaveByExtension(wtarget);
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
    return sum(std::string("last.") + f.ext) == sum(std::string("whole.") + f.ext);
  };
  oldFile();
  SweepAll({std::string(f.name) + " to a file", [&](Rig& r) { r.IO.SaveByExtension(wtarget); }, fileState, withPicture,
            false, samePicture});
  if (HasFailure()) return;
  // a stream save promises nothing about the stream it failed on: the picture is compared, and the
  // stream's bytes when the save says it succeeded
  SweepAll({std::string(f.name) + " to a stream", [&](Rig& r) { r.IO.SaveStreamAsFileType(r.Stream, f.type); },
            [&](Rig& r) {
              std::string s = PictureOf(&r.Bitmap);
              if (!r.IO.Aborting && r.Stream.GetSize() > 0) {
                s += " | " + std::to_string(r.Stream.GetSize()) + " bytes #" +
                     std::to_string(Hash(2166136261u, static_cast<const uint8_t*>(r.Stream.Memory()), size_t(r.Stream.GetSize())));
                tq::WriteFileBytes(last, r.Stream.Memory(), size_t(r.Stream.GetSize()));
              }
              return s;
            },
            withPicture, false, samePicture});
}

INSTANTIATE_TEST_SUITE_P(Formats, Saves, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return TestName(info.param); });

}  // namespace
