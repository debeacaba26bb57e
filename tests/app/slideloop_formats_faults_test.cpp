// The slide loop for the formats the library writes through the same view and replacing file as TGA
// (BMP, GIF, PCX, JP2, J2K, RLE), failed part-way at allocation, platform, temporary-file, cut-write,
// handler and cancel points; and the progress window closed from its
// title bar at every step of the loop. Each failed or closed run keeps the rule of the slide loop's
// sweep: every slide old or whole, progress never ahead of the files, nothing held.
#include <gtest/gtest.h>

#include <cstdio>

#include "progress_form.h"
#include "slideloop_sweep.h"

using namespace app_test;

namespace {

TEST_F(SlideLoopFaults, TheLibrarysOtherWritersLeaveEachSlideOldOrWhole) {
  const Format formats[] = {{"BMP", ".bmp"}, {"GIF", ".gif"},  {"PCX", ".pcx"},
                            {"JP2", ".jp2"}, {"JP2K", ".j2k"}, {"RLE", ".rle"}};
  // The writers themselves are failed in the input/output sweep; here the road around them is.
  const TFaultKind kinds[] = {TFaultKind::Allocation, TFaultKind::PlatformObject, TFaultKind::TempFile,
                              TFaultKind::TempWrite,  TFaultKind::Handler,        TFaultKind::Abort};
  for (const Format& f : formats) {
    Use(f);
    for (int i = 0; i < kSlides; ++i) ASSERT_GT(whole_[size_t(i)].size(), 8u) << f.key << " slide " << i + 1;
    for (TFaultKind kind : kinds) {
      int found = 0;
      const long points = Sweep(kind, found);
      ASSERT_GE(points, 0) << "the fault harness could not be installed";
      ::testing::Test::RecordProperty(std::string(f.key) + ", " + tq::FaultKindName(kind), int(points));
      std::fprintf(stderr, "## %s, %s: %ld points\n", f.key, tq::FaultKindName(kind), points);
      if (found > 3) return;
    }
  }
}

// The program's own progress window behind the loop: the title bar's close (posted as a click on it
// is) is sent at the `closeAt`-th time the loop lets messages through, and the window's own handling
// decides whether the run was cancelled, as the main window reads it afterwards.
class ClosingHost : public SweepHost {
 public:
  ClosingHost(app::Tform2& window, long closeAt) : window_(window), closeAt_(closeAt) {}
  void ProcessMessages() override {
    if (steps++ == closeAt_) {
      PostMessageW(window_.GetHandle(), WM_SYSCOMMAND, SC_CLOSE, 0);
      finishedAtClose = int(positions.size());
    }
    window_.ProcessMessages();
  }
  bool IsCancelled() const override { return cancelled = window_.IsCancelled(); }
  void SetCancelled() override {
    window_.SetCancelled();
    cancelled = true;
  }
  long steps = 0;
  int finishedAtClose = -1;  // slides finished when the close came

 private:
  app::Tform2& window_;
  const long closeAt_;
};

TEST_F(SlideLoopFaults, ATitleBarCloseAtAnyStepIsACancel) {
  ProgramWindows program;  // the application object the windows need
  app::Tform2* window = ui::New<app::Tform2>(ui::Application);
  // The window's own timer would start a run of the main window's inputs; this test runs the loop.
  window->Timer1->SetEnabled(false);
  struct Freed {
    app::Tform2* w;
    ~Freed() {
      w->Free();
      Pump();
    }
  } freed{window};
  const Format formats[] = {{"PNG", ".png"}, {"TGA", ".tga"}, {"EMF", ".emf"}};
  for (const Format& f : formats) {
    Use(f);
    // Runs the loop with the close at step `closeAt` (-1: none); what the window's showing makes is no
    // part of the run.
    struct Closed {
      long steps = 0;
      int finishedAtClose = -1, messages = 0;
      Outcome o;
      tq::THeldLevels held, after;
    };
    auto runClosingAt = [&](long closeAt) {
      Prepare();
      window->Cancelled = false;
      window->Show();
      Pump(1);
      Closed c;
      ClosingHost host(*window, closeAt);
      c.held = tq::HeldLevels();
      Run(nullptr, &c.o, &host);
      c.after = tq::HeldLevels();
      c.o.cancelled = window->Cancelled;
      c.steps = host.steps;
      c.finishedAtClose = host.finishedAtClose;
      c.messages = host.messages;
      return c;
    };
    const long steps = runClosingAt(-1).steps;
    ASSERT_GT(steps, kSlides) << f.key;
    const tq::TFaultSample sample(std::string(f.key) + ", close", steps);
    for (long n : sample) {
      SCOPED_TRACE(std::string(f.key) + ", close at step " + sample.Trace(n));
      Closed c = runClosingAt(n);
      EXPECT_EQ(c.after, c.held) << "held after the run";
      ASSERT_NE(c.finishedAtClose, -1) << "the close was not sent";
      EXPECT_EQ(c.messages, 0);
      Classify(c.o);
      // A close is a Cancel: the main window shows no success for the run.
      EXPECT_TRUE(c.o.cancelled) << "the close did not cancel the run";
      Check(c.o);
      // The slide under way when the close came may be finished; none is begun after it.
      int done = 0;
      while (done < kSlides && c.o.slides[done] == Slide::New) ++done;
      EXPECT_LE(done, c.finishedAtClose + 1);
    }
  }
}

}  // namespace
