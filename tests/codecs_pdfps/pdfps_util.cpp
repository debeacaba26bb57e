/*
 * Builds the test pictures and runs the host tools with which the PDF and PostScript writer tests
 * check their documents. Host commands go through tq::RunHost in the work folder, and what they
 * write there is read back with FileText or iotest::ReadPPM. DocumentWriterTest keeps the last
 * host output in out and the last image read in w, h and rgb, so a test reads those fields right
 * after Run, RenderWithGhostscript, ReadImage or ReadConverted. Two expectation helpers save
 * through the writers into streams that take only a prefix or that raise, then check the abort
 * flag, the caller's parameters and the held memory levels.
 */
#include "pdfps_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <windows.h>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "heldmemory.h"
#include "hostenv.h"

namespace pdfpstest {

void MakeBilevel(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie1g);
  // The fixed seed gives the same picture on every call. The seed advances for every pixel, not
  // only in the noise rows.
  uint32_t seed = 777;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.GetRowAddress(y);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      bool white;
      if (y < h / 3) white = (x / 13) % 2 == 0;  // long runs of both colours
      else if (y < 2 * h / 3) white = (x + y) % 9 > 2;  // diagonals
      else white = (seed >> 28) & 1;  // noise
      // Bits are packed most significant first: pixel x sits in byte x >> 3 under mask 0x80 >> (x
      // & 7), so x = 10 sets 0x20 in byte 1.
      if (white) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
  }
}

void MakeLuma(TIEBitmap& b) {
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    uint8_t* p = b.GetRowAddress(y);
    for (int x = 0; x < b.GetImageWidth(); ++x, p += 3) {
      // The three bytes are weighted as blue, green, red in that order, and + 0.5 rounds: pure red
      // (0, 0, 255) gives 0.299 × 255 + 0.5 = 76.7, stored as 76.
      const uint8_t l = uint8_t(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2] + 0.5);
      p[0] = p[1] = p[2] = l;
    }
  }
}

std::string FileText(const std::string& winPath) {
  std::vector<unsigned char> b;
  tq::ReadFileBytes(winPath, b);
  return std::string(b.begin(), b.end());
}

int HostRun(const std::string& command, std::string* out) { return tq::RunHost(command, out); }

bool ReadAnyImage(const std::string& name, int& w, int& h, std::vector<uint8_t>& rgb) {
  const std::string ppm = name + ".rgb.ppm";
  if (HostRun(PILToPPMCommand(tq::ShellQuote(name))) != 0) return false;
  return iotest::ReadPPM(tq::WorkFile(ppm), w, h, rgb);
}

std::string PILToPPMCommand(const std::string& names) {
  return "/usr/bin/python3 -c \"import os, sys\nfrom PIL import Image\nfailed = 0\n"
         "for name in sys.argv[1:]:\n"
         "    if os.path.exists(name + '.rgb.ppm'):\n"
         "        os.remove(name + '.rgb.ppm')\n"
         "    try:\n"
         "        Image.open(name).convert('RGB').save(name + '.rgb.ppm', 'PPM')\n"
         "    except Exception as e:\n"
         "        print(name, type(e).__name__, e)\n"
         "        failed = 1\n"
         "sys.exit(failed)\" " +
         names;
}

std::string GhostscriptCommand(const std::string& document, const std::string& name, const std::string& options) {
  // options is pasted straight before -sOutputFile, so a non-empty value must end in a space, as
  // PaperOptions' does.
  return "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 " + options + "-sOutputFile=" + name + ".ppm " + document;
}

std::vector<HostStep> RunHostSteps(const std::vector<std::string>& commands) {
  std::string script;
  for (size_t i = 0; i < commands.size(); ++i) {
    // Each command runs in a subshell with stdin from /dev/null, and its output and exit code go
    // to step-i.out and step-i.rc. The ';' lets later steps run after one fails.
    const std::string step = "step-" + std::to_string(i);
    script += "(\n" + commands[i] + "\n) >" + step + ".out 2>&1 </dev/null; echo $? >" + step + ".rc\n";
  }
  std::string out;
  EXPECT_EQ(tq::RunHost(script, &out), 0) << out;
  std::vector<HostStep> steps(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string step = "step-" + std::to_string(i);
    steps[i].out = FileText(tq::WorkFile(step + ".out"));
    const std::string rc = FileText(tq::WorkFile(step + ".rc"));
    // An empty .rc file leaves rc at -1. Both files are deleted once read, so a later call with
    // fewer steps cannot pick up stale ones.
    if (!rc.empty()) steps[i].rc = std::atoi(rc.c_str());
    DeleteFileA(tq::WorkFile(step + ".out").c_str());
    DeleteFileA(tq::WorkFile(step + ".rc").c_str());
  }
  return steps;
}

void ExpectPixels(TIEBitmap& expected, const std::vector<uint8_t>& rgb, bool lossy, const char* what) {
  const std::vector<uint8_t> want = iotest::RGBOf(expected);
  ASSERT_EQ(rgb.size(), want.size()) << what;
  if (!lossy) {
    EXPECT_TRUE(rgb == want) << what;
    return;
  }
  // Counts the bytes of the upper two thirds of the rows: 120 × 90 gives 120 × 3 × 60 = 21600.
  // Over these bytes the mean absolute difference must stay at or below 5, and no byte may differ
  // by more than 80.
  const size_t smooth = size_t(expected.GetImageWidth()) * 3 * size_t(expected.GetImageHeight() * 2 / 3);
  int64_t sum = 0;
  int most = 0;
  for (size_t i = 0; i < smooth; ++i) {
    const int d = std::abs(int(rgb[i]) - int(want[i]));
    sum += d;
    most = std::max(most, d);
  }
  EXPECT_LE(double(sum) / double(smooth), 5.0) << what;
  EXPECT_LE(most, 80) << what;
}

bool DocumentToolsHere() {
  return tq::UnderWine() &&
         tq::RunHost("test -x /usr/bin/qpdf && test -x /usr/bin/pdfimages && test -x /usr/bin/gs") == 0;
}

void DocumentWriterTest::MakeImage(TIEBitmap& b, bool bilevel, int w, int h) {
  if (bilevel) MakeBilevel(b, w, h);
  else iotest::MakePicture(b, w, h);
}

std::string DocumentWriterTest::Save(TIEBitmap& b, const std::string& name,
                                     const std::function<void(TIOParamsVals&)>& setup) {
  TImageryIO io(&b);
  if (setup) setup(io.Params);
  io.SaveByExtension(misctest::W(tq::WorkFile(name)));
  EXPECT_FALSE(io.Aborting) << name;
  return FileText(tq::WorkFile(name));
}

bool DocumentWriterTest::RenderWithGhostscript(const std::string& document, const std::string& name,
                                               const std::string& options) {
  // The PPM is read only when Ghostscript exits with 0. Otherwise w, h and rgb keep what they held
  // before.
  return Run(GhostscriptCommand(document, name, options)) == 0 && iotest::ReadPPM(tq::WorkFile(name + ".ppm"), w, h, rgb);
}

bool DocumentWriterTest::ReadConverted(const std::string& name) {
  return iotest::ReadPPM(tq::WorkFile(name + ".rgb.ppm"), w, h, rgb);
}

void DocumentWriterTest::ExpectRefusedWritesAbort(TIEBitmap& b, TIEFileFormatCode format, int64_t a, int64_t b2,
                                                  int64_t fromEnd) {
  TImageryIO full(&b);
  TIEMemoryStream whole;
  full.SaveStreamAsFileType(whole, format);
  ASSERT_FALSE(full.Aborting);
  // The whole document's size sets the limits below. With 1000 bytes and fromEnd 20 they are 0, a,
  // b2, 500, 980 and 999, each short of the whole.
  const int64_t size = whole.GetSize();
  // the parameters are shared with the saves that follow: a whole document leaves them as they were,
  // and so does a refused one
  EXPECT_EQ(full.Params.BitsPerSample, 8);
  EXPECT_EQ(full.Params.SamplesPerPixel, 3);
  for (int64_t limit : {int64_t(0), a, b2, size / 2, size - fromEnd, size - 1}) {
    misctest::LimitedStream s(limit);
    TImageryIO io(&b);
    // These are values other than the defaults, so the checks after the save show that the writer
    // restored the caller's values rather than setting 8 and 3.
    io.Params.BitsPerSample = 16;
    io.Params.SamplesPerPixel = 4;
    io.SaveStreamAsFileType(s, format);
    EXPECT_TRUE(io.Aborting) << "limit " << limit;
    EXPECT_EQ(io.Params.BitsPerSample, 16) << "limit " << limit;
    EXPECT_EQ(io.Params.SamplesPerPixel, 4) << "limit " << limit;
  }
  // A stream that takes exactly the document's size must not abort, so the failures above come
  // from the limits alone.
  misctest::LimitedStream exact(size);
  TImageryIO io(&b);
  io.SaveStreamAsFileType(exact, format);
  EXPECT_FALSE(io.Aborting);
}

namespace {

// A destination whose every write raises.
class RaisingStream : public TIEMemoryStream {
 public:
  int32_t Write(const void*, int32_t) override { throw std::runtime_error("device"); }
};

}  // namespace

DocumentWriterTest::RaisedSave DocumentWriterTest::SaveThatRaises(
    bool streamRaises, const std::function<void(TIEStream&, TIECodecProgress&)>& save) {
  RaisedSave r;
  r.Raised.reserve(256);  // room had before the levels are taken
  auto once = [&] {
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    RaisingStream raising;
    TIEMemoryStream plain;
    // The writer sees only a TIEStream, so either stream serves. Only RaisingStream's Write
    // throws.
    TIEMemoryStream& into = streamRaises ? raising : plain;
    r.Raised.clear();
    try {
      save(into, progress);
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught. Raised stays empty when the save returns normally.
      r.Raised = e.what();
    }
    // Each run has its own flag, so Aborted tells whether this run's save set it.
    r.Aborted = abort;
    r.Written = into.GetSize();
  };
  once();  // caches filled before the levels are taken
  // The second run's result is the one returned. That run must leave the held memory levels where
  // the first run left them.
  const tq::THeldLevels before = tq::HeldLevels();
  once();
  EXPECT_EQ(tq::HeldLevels(), before);
  return r;
}

}  // namespace pdfpstest
