// A transition run driven by its own timer through the message loop: how it ends when its handlers
// raise or the system refuses what the stop does.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "failingalloc.h"
#include "iebitmap.h"
#include "ietransitions.h"
#include "imageryview.h"
#include "transitionfixture.h"
#include "uibitmap.h"
#include "uiforms.h"

using namespace ui;

namespace {
struct RaisingHandler : std::runtime_error {
  RaisingHandler() : std::runtime_error("raised by a transition handler") {}
};

// A windowless view, its engine, and counters of what the run reported.
struct TimedRun {
  TImageryView* view = New<TImageryView>(nullptr);
  TIETransitionEffects* fx = view->GetTransitionEffects();
  int stops = 0, handled = 0;
  TExceptionEvent oldOnException = Application->OnException;
  TimedRun() {
    view->SetOnTransitionStop([this](TObject*) { ++stops; });
    Application->OnException = [this](TObject*, const std::exception& e) {
      EXPECT_STREQ("raised by a transition handler", e.what());
      ++handled;
    };
  }
  ~TimedRun() {
    Application->OnException = oldOnException;
    view->Free();
  }
  bool Start(uint8_t code) {
    auto a = Flat(40, 30, 0x2828C8), b = Flat(40, 30, 0xDCA01E);
    return fx->Start(a.get(), b.get(), code, 40, 30);
  }
  // Runs the message loop while the transition runs, for at most `ms`, then a little longer, so that a
  // tick still due would show.
  void Pump(DWORD ms) {
    const DWORD t0 = GetTickCount();
    while (fx->GetRunning() && GetTickCount() - t0 < ms) {
      Application->ProcessMessages();
      Sleep(1);
    }
    for (int i = 0; i < 5; ++i) {
      Application->ProcessMessages();
      Sleep(2);
    }
  }
};
}  // namespace

// A step or paint handler that raises on every call ends the run at its first raise, long before the
// run time: one stop, the view's paint lock given back, and the exception handed to the application
// once. (Left running, the handler would be called every millisecond for as long as the run lasts.)
TEST(TransitionRun, ARaisingHandlerEndsTheRun) {
  struct Case {
    const char* handler;
    uint8_t code;
    bool updateOnStop;
  };
  const Case kCases[] = {{"step", 5, false}, {"paint", 40, false}, {"paint", 188, true}, {"step", 1, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.handler << " handler, effect " << int(c.code));
    TimedRun r;
    int calls = 0;
    auto raise = [&] {
      ++calls;
      throw RaisingHandler();
    };
    if (std::string(c.handler) == "step") r.view->SetOnTransitionStep([&](TObject*, int) { raise(); });
    else r.view->SetOnTransitionPaint([&](TObject*, TBitmap*, TIETransitionEffects*, int) { raise(); });
    r.fx->Duration = 60000;
    r.fx->UpdateOnStop = c.updateOnStop;
    TIEBitmap buffer;
    if (c.code == kPanZoomEffect) {
      buffer.Allocate(20, 20, ie24RGB);
      r.fx->PanZoomBitmap = &buffer;
      r.fx->PanZoomFrom = r.fx->PanZoomTo = RECT{0, 0, 20, 20};
    }
    const int lock = r.view->GetPaintLock();
    ASSERT_TRUE(c.code == kPanZoomEffect ? r.fx->Start(nullptr, nullptr, c.code, 40, 30) : r.Start(c.code));
    r.Pump(3000);
    EXPECT_FALSE(r.fx->GetRunning());
    EXPECT_FALSE(r.fx->GetTimer()->GetEnabled());
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1, r.handled);
    EXPECT_EQ(1, r.stops);
    EXPECT_EQ(lock, r.view->GetPaintLock());
    EXPECT_EQ(1, r.fx->GetFrameBitmap()->GetWidth());
    r.fx->Stop();
    EXPECT_EQ(1, r.stops);
  }
}

// The paint handler of the last frame (the whole to-picture) raising also ends the run once.
TEST(TransitionRun, ARaisingLastFrameHandlerEndsTheRunOnce) {
  TimedRun r;
  int calls = 0;
  r.view->SetOnTransitionPaint([&](TObject*, TBitmap*, TIETransitionEffects*, int step) {
    ++calls;
    if (step == kTransitionFullPosition) throw RaisingHandler();
  });
  r.fx->Duration = 1;
  r.fx->UpdateOnStop = true;
  const int lock = r.view->GetPaintLock();
  ASSERT_TRUE(r.Start(9));
  r.Pump(3000);
  EXPECT_FALSE(r.fx->GetRunning());
  EXPECT_EQ(1, r.handled);
  EXPECT_EQ(1, r.stops);
  EXPECT_EQ(2, calls);  // the effect frame, then the to-picture
  EXPECT_EQ(lock, r.view->GetPaintLock());
}

// A stop whose frames the system cannot shrink (a bitmap refused) still ends the run: the view is
// unlocked and the stop reported once.
TEST(TransitionRun, AStopThatCannotShrinkTheFramesStillEndsTheRun) {
  TimedRun r;
  const int lock = r.view->GetPaintLock();
  ASSERT_TRUE(r.Start(17));
  {
    tq::TFaultScope fault(tq::TFaultKind::PlatformObject, 0);
    ASSERT_TRUE(fault.Armed());
    r.fx->Stop();
    EXPECT_TRUE(fault.Fired());
  }
  EXPECT_FALSE(r.fx->GetRunning());
  EXPECT_FALSE(r.fx->GetTimer()->GetEnabled());
  EXPECT_EQ(1, r.stops);
  EXPECT_EQ(lock, r.view->GetPaintLock());
  // the next run sizes its frames anew
  ASSERT_TRUE(r.Start(21));
  r.fx->PaintFrame(1024);
  EXPECT_EQ(40, r.fx->GetFrameBitmap()->GetWidth());
  r.fx->Stop();
  EXPECT_EQ(2, r.stops);
}

// A step whose handler raises ends the run, and the stop's own handler raising as well does not take
// the step's place: the step's exception is the one that reaches the caller, after one stop.
TEST(TransitionRun, TheStepsExceptionWinsOverTheStops) {
  TimedRun r;
  struct StopRaised : std::runtime_error {
    StopRaised() : std::runtime_error("raised by the stop handler") {}
  };
  r.view->SetOnTransitionStep([](TObject*, int) { throw RaisingHandler(); });
  r.view->SetOnTransitionStop([&r](TObject*) {
    ++r.stops;
    throw StopRaised();
  });
  r.fx->Duration = 60000;
  const int lock = r.view->GetPaintLock();
  ASSERT_TRUE(r.Start(5));
  r.fx->GetTimer()->SetEnabled(false);  // the test takes the step
  EXPECT_THROW(r.fx->TimerStep(), RaisingHandler);
  EXPECT_FALSE(r.fx->GetRunning());
  EXPECT_EQ(1, r.stops);
  EXPECT_EQ(lock, r.view->GetPaintLock());
}
