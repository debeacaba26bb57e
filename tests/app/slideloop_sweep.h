// The slide loop as the fault sweeps run it: a host standing for the progress window whose call backs
// are handler and cancel points, the output folders as an earlier run left them, and the rule every
// run keeps (each slide old or whole, progress never ahead of the files, no stray file, nothing held).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_harness.h"
#include "conversion.h"
#include "failingalloc.h"
#include "faultsample.h"
#include "gdiplus_runtime.h"
#include "heldmemory.h"
#include "host_decode.h"
#include "vodevovur.h"
#include "standin_controls.h"

namespace app_test {
using tq::TFaultKind;

inline constexpr int kSlides = 2;

// What a slide's output file holds after a run.
enum class Slide { Old, New, Missing, Other };
inline const char* SlideName(Slide s) {
  static const char* const names[] = {"the earlier run's", "the whole new", "missing", "other"};
  return names[int(s)];
}

// The progress window as the loop sees it: every call back is a handler that may raise, the cancel
// question is a progress step that may be answered with a cancel.
class SweepHost : public app::ExportHost {
 public:
  SweepHost() {
    const tq::TFaultPause pause;  // the test's own bookkeeping is no point of the run
    positions.reserve(kSlides + 1);
  }
  void ProcessMessages() override { tq::RaiseAtHandlerFault(); }
  bool IsCancelled() const override {
    if (tq::AbortAtProgressFault()) cancelled = true;
    return cancelled;
  }
  void SetCancelled() override { cancelled = true; }
  void SetMaximum(int) override { tq::RaiseAtHandlerFault(); }
  void ShowProgress(int done, const std::wstring&) override {
    positions.push_back(done);
    tq::RaiseAtHandlerFault();
  }
  void ShowMessage(const std::wstring&) override {
    ++messages;
    tq::RaiseAtHandlerFault();
  }
  mutable bool cancelled = false;
  std::vector<int> positions;
  int messages = 0;
};

// What one run left, in storage had before the held level was taken.
struct Outcome {
  bool raised = false, cancelled = false, fired = false;
  Slide slides[kSlides] = {};
  int positions = 0, lastPosition = 0, strayFiles = 0;
};

struct Format {
  const char* key;
  const char* ext;
};

inline std::string OldBytes(int slide) { return "old " + std::to_string(slide); }

inline std::string Bytes(const std::string& path) {
  std::vector<unsigned char> v;
  if (!tq::ReadFileBytes(path, v)) return std::string();
  return std::string(v.begin(), v.end());
}

// The file's bytes, with the time a TGA file records that it was written (the extension area's date
// and time, just before the 26-byte footer) set aside: runs in different seconds are the same result.
inline std::string Content(const std::string& path) {
  std::string bytes = Bytes(path);
  constexpr size_t kFooter = 26, kExtension = 495, kStampAt = 367, kStampSize = 12;
  const bool tga = path.size() > 4 && path.compare(path.size() - 4, 4, ".tga") == 0;
  if (tga && bytes.size() >= kFooter + kExtension)
    bytes.replace(bytes.size() - kFooter - kExtension + kStampAt, kStampSize, kStampSize, '\0');
  return bytes;
}

class SlideLoopFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OleInitialize(nullptr);
    IELibraryStaticInit();
    ASSERT_EQ(RunServer(L"/regserver"), 0);
    SetControl(L"FailExportAt", 0);
    SetControl(L"FailExportWritingAt", 0);
    SetControl(L"ExportDelayMs", 0);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kStandInControls, L"Journal");
    gdiplus_ = new app::GdiplusRuntime();
    application_ = new app::TPowerPointApplication();
    application_->Connect();
    presentation_ = new app::TPowerPointPresentation();
    presentation_->ConnectTo(application_->OpenPresentation(FromUtf8(WriteDeck("sweep.pptx", kSlides)), 0, 1, 0));
  }
  static void TearDownTestSuite() {
    presentation_->Close();
    delete presentation_;
    delete application_;
    delete gdiplus_;
    RegDeleteTreeW(HKEY_CURRENT_USER, kStandInControls);
  }

  void Use(const Format& f) {
    format_ = f;
    job_ = app::ExportJob();
    folder_ = tq::WorkFile(std::string("out_") + f.key);
    job_.folder = FromUtf8(folder_) + L"\\";
    job_.tempDir = FromUtf8(tq::WorkFile(std::string("tmp_") + f.key)) + L"\\";
    job_.prefix = L"s";
    job_.key = Wide(f.key);
    job_.extension = Wide(f.ext);
    job_.width = 64;
    job_.height = 48;
    // The whole result, from a run that fails nowhere over no earlier files.
    Prepare();
    Run(nullptr);
    whole_.clear();
    for (int i = 1; i <= kSlides; ++i) whole_.push_back(Content(SlidePath(i)));
    // The whole result every failed run is held to is itself a picture of the slide, as the host's own
    // decoder reads it: the size asked for, and the red box at the top left.
    if (!HostDecodeCommand(f.key)) return;
    for (int i = 1; i <= kSlides; ++i) {
      Ppm ppm;
      std::string why;
      ASSERT_TRUE(DecodeOnHost(f.key, SlidePath(i), ppm, why)) << f.key << " slide " << i << ": " << why;
      ASSERT_EQ(ppm.width, job_.width) << f.key;
      ASSERT_EQ(ppm.height, job_.height) << f.key;
      EXPECT_TRUE(Near(ppm.At(job_.width / 4, job_.height * 27 / 100), RGB(0xE0, 0x10, 0x10), 24))
          << f.key << " slide " << i << ": " << std::hex << ppm.At(job_.width / 4, job_.height * 27 / 100);
    }
  }

  std::string SlidePath(int i) const { return folder_ + "\\s" + std::to_string(i) + format_.ext; }

  // The folders as a run finds them: each slide's file from an earlier run, an empty temporary folder.
  void Prepare() {
    FreshFolder(std::string("tmp_") + format_.key);
    FreshFolder(std::string("out_") + format_.key);
    for (int i = 1; i <= kSlides; ++i) {
      const std::string old = OldBytes(i);
      tq::WriteFileBytes(SlidePath(i), old.data(), old.size());
    }
  }

  // Runs the loop, with the fault of `scope` armed if given, through `through` if given, and records
  // what it left.
  void Run(tq::TFaultScope* scope, Outcome* out = nullptr, SweepHost* through = nullptr) {
    SweepHost own;
    SweepHost& host = through ? *through : own;
    app::TPowerPointSlide slide;
    bool raised = false;
    try {
      app::ExportSlides(*presentation_, slide, job_, host);
    } catch (...) {
      raised = true;
    }
    if (!out) return;
    out->fired = scope && scope->Fired();
    out->raised = raised;
    out->cancelled = host.cancelled;
    out->positions = int(host.positions.size());
    out->lastPosition = host.positions.empty() ? 0 : host.positions.back();
  }

  void Classify(Outcome& o) const {
    for (int i = 1; i <= kSlides; ++i) {
      const std::string bytes = Content(SlidePath(i));
      o.slides[i - 1] = bytes.empty()                 ? Slide::Missing
                        : bytes == OldBytes(i)         ? Slide::Old
                        : bytes == whole_[size_t(i - 1)] ? Slide::New
                                                       : Slide::Other;
    }
    o.strayFiles = int(FilesIn(folder_).size()) - kSlides;
  }

  // The rule every run keeps, failed or not.
  void Check(const Outcome& o) const {
    const bool failed = o.raised || o.cancelled;
    int done = 0;  // slides with their whole new file, from the first
    while (done < kSlides && o.slides[done] == Slide::New) ++done;
    for (int i = done; i < kSlides; ++i)
      EXPECT_STREQ(SlideName(o.slides[i]), SlideName(Slide::Old)) << "slide " << i + 1 << " after " << done << " done";
    if (!failed) {
      EXPECT_EQ(done, kSlides) << "a run that left slides undone was reported as whole";
    }
    // Progress never claims a slide whose file is not in place, and lags by one at most.
    EXPECT_LE(o.lastPosition, done);
    EXPECT_GE(o.lastPosition, done - 1);
    EXPECT_EQ(o.positions, o.lastPosition);
    EXPECT_EQ(o.strayFiles, 0) << "a temporary file stays in the output folder";
  }

  // Every point of `kind` (a sample of them where there are more than `budget`, faultsample.h), each in
  // a fresh run over the earlier run's files. Returns the points the un-faulted run passes.
  long Sweep(TFaultKind kind, int& found, long budget = tq::kFaultPointsPerSweep) {
    long points;
    {
      Prepare();
      tq::TFaultScope count(kind, -1);
      if (!count.Armed()) return -1;
      Run(nullptr);
      points = count.Points();
    }
    // Caches of first use are filled by the runs before; a run that keeps bytes of its own anyway is
    // held to its objects and files only.
    bool bytesSteady = true;
    for (int i = 0; i < 2 && bytesSteady; ++i) {
      Prepare();
      const int64_t before = tq::HeldLevels().Bytes;
      Run(nullptr);
      bytesSteady = tq::HeldLevels().Bytes == before;
    }
    const tq::TFaultSample sample(std::string(format_.key) + ", " + tq::FaultKindName(kind), points, budget);
    for (long n : sample) {
      SCOPED_TRACE(std::string(format_.key) + ", " + tq::FaultKindName(kind) + " " + sample.Trace(n));
      Prepare();
      Outcome o;
      const tq::THeldLevels held = tq::HeldLevels();
      {
        tq::TFaultScope fault(kind, n);
        Run(&fault, &o);
      }
      tq::THeldLevels after = tq::HeldLevels();
      if (!o.fired) continue;
      if (!bytesSteady) after.Bytes = held.Bytes;
      const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      EXPECT_EQ(after, held) << "held after the run";
      Classify(o);
      Check(o);
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failuresBefore &&
          ++found > 3)
        break;  // enough to see the fault
    }
    return points;
  }

  static inline app::GdiplusRuntime* gdiplus_ = nullptr;
  static inline app::TPowerPointApplication* application_ = nullptr;
  static inline app::TPowerPointPresentation* presentation_ = nullptr;
  Format format_{};
  app::ExportJob job_;
  std::string folder_;
  std::vector<std::string> whole_;
};

}  // namespace app_test
