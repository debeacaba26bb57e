// The animation painter on a canvas under Xvfb: events in the main thread and in frame order, the loop
// count, stopping from the main thread, and synchronous painting that keeps the message queue served.
// Nothing here leans on how precisely time passes: frames are short and only order and counts are
// checked.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gifanimtesthelp.h"
#include "gifgraphic.h"
#include "gifimage.h"
#include "gifpainter.h"
#include "failingalloc.h"
#include "importhook.h"
#include "uibitmap.h"

using namespace giftest;

namespace {

const TGIFColor kFrameColors[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Three 4 x 4 frames, red, green and blue, each 1/100 s; a loop-count extension on the first frame
// when `loops` >= 0. Written as GIF bytes and read back, as a file would be.
void MakeAnimation(TGIFImage& image, int loops) {
  TGIFImage built;
  for (int i = 0; i < 3; ++i) {
    TGIFSubImage* f = AddFrame(built, 0, 0, 4, 4, std::vector<uint8_t>(16, 1), {{0, 0, 0}, kFrameColors[i]});
    Control(f, 1, 1);
    if (i == 0 && loops >= 0) {
      auto loop = std::make_unique<TGIFAppExtNSLoop>(f);
      loop->SetLoops(uint16_t(loops));
      f->AddExtension(std::move(loop));
    }
  }
  TGIFMemoryStream bytes(SaveBytes(built));
  image.LoadFromStream(bytes);
  ASSERT_EQ(image.Images().Count(), 3);
}

// Which of the three frame colours the bitmap shows in its middle; -1 for none.
int ShownFrame(ui::TBitmap& bitmap) {
  GdiFlush();
  const auto* p = static_cast<const uint8_t*>(bitmap.ScanLine(bitmap.GetHeight() / 2)) + 3 * (bitmap.GetWidth() / 2);
  for (int i = 0; i < 3; ++i)
    if (p[2] == kFrameColors[i].Red && p[1] == kFrameColors[i].Green && p[0] == kFrameColors[i].Blue) return i;
  return -1;
}

struct TEventLog {
  std::vector<int> painted;   // active frame at each paint event
  std::vector<int> shown;     // frame seen on the canvas after each paint
  std::vector<DWORD> threads; // thread of every event
  int starts = 0, loops = 0, ends = 0;
  HANDLE thread = nullptr;    // the painter's thread, duplicated at the start event

  void Hook(TGIFImage& image, ui::TBitmap* canvasBitmap) {
    image.PaintStartEvent = ui::TNotifyEvent([this](ui::TObject* sender) {
      threads.push_back(GetCurrentThreadId());
      ++starts;
      auto* painter = static_cast<TGIFPainter*>(sender);
      if (painter->Asynchronous())
        DuplicateHandle(GetCurrentProcess(), painter->Handle(), GetCurrentProcess(), &thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    });
    image.PaintEvent = ui::TNotifyEvent([this](ui::TObject* sender) {
      threads.push_back(GetCurrentThreadId());
      painted.push_back(static_cast<TGIFPainter*>(sender)->ActiveFrame());
    });
    image.AfterPaintEvent = ui::TNotifyEvent([this, canvasBitmap](ui::TObject*) {
      threads.push_back(GetCurrentThreadId());
      if (canvasBitmap) shown.push_back(ShownFrame(*canvasBitmap));
    });
    image.LoopEvent = ui::TNotifyEvent([this](ui::TObject*) {
      threads.push_back(GetCurrentThreadId());
      ++loops;
    });
    image.PaintEndEvent = ui::TNotifyEvent([this](ui::TObject*) {
      threads.push_back(GetCurrentThreadId());
      ++ends;
    });
  }
  ~TEventLog() {
    if (thread) CloseHandle(thread);
  }
};

// Serves the painter's synchronised calls until `done` or about 20 s have passed.
template <class F>
bool PumpUntil(F done) {
  for (int i = 0; i < 400 && !done(); ++i) ui::CheckSynchronize(50);
  return done();
}

ui::TBitmap* NewCanvasBitmap() {
  auto* bitmap = new ui::TBitmap;
  bitmap->SetPixelFormat(ui::pf24bit);
  bitmap->SetSize(8, 8);
  return bitmap;
}

}  // namespace

// The wait for a frame: delay units of 12 ms, scaled by the speed, less half of the previous frame's
// lateness, rounded to the millisecond; a frame stands at least 3 units, and in synchronous painting at
// most 1000.
TEST(GIFPainter, FrameWaitInDelayUnits) {
  struct Case {
    int units, late, speed, expected;
  } cases[] = {
      {10, 0, 100, 120}, {3, 0, 100, 36}, {100, 0, 200, 600}, {10, 40, 100, 100}, {10, 0, 50, 240},
      {1, 100, 100, -38}, {1, 0, 7, 171}, {1, 0, 300, 4}, {1000, 0, 100, 12000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GIFFrameWait(c.units, c.late, c.speed), c.expected) << c.units << " " << c.late << " " << c.speed;
  struct Played {
    int delay;
    bool synchronous;
    int units;
  } played[] = {{0, false, 10}, {1, false, 3}, {2, true, 3}, {3, false, 3}, {4, true, 4},
                {1000, true, 1000}, {1001, true, 1000}, {5000, true, 1000}, {5000, false, 5000}};
  for (const Played& p : played) EXPECT_EQ(GIFPlayedDelay(p.delay, p.synchronous), p.units) << p.delay;
}

// On its own thread: every event runs in the main thread, the frames come in order on the canvas, and
// a loop count of 2 plays two passes, then the painter ends and leaves the image.
TEST(GIFPainter, AsynchronousPlaysInOrderAndStopsAfterItsLoops) {
  TGIFImage image;
  MakeAnimation(image, 2);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  log.Hook(image, bitmap.get());
  image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
  bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  ASSERT_TRUE(PumpUntil([&] { return log.ends == 1; }));
  EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(log.shown, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.loops, 1);
  for (DWORD id : log.threads) EXPECT_EQ(id, ui::MainThreadID());
  ASSERT_NE(log.thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(log.thread, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(PumpUntil([&] { return image.PainterCount() == 0; }));
}

// Makes the paint handler of an image `log` is hooked to raise once, at the second frame painted,
// after `beforeRaise`.
static void RaiseAtTheSecondPaint(TGIFImage& image, TEventLog& log, bool& raised, std::function<void()> beforeRaise = nullptr) {
  const ui::TNotifyEvent logPaint = image.PaintEvent;
  image.PaintEvent = ui::TNotifyEvent([&log, &raised, logPaint, beforeRaise](ui::TObject* sender) {
    logPaint(sender);
    if (raised || log.painted.size() != 2) return;
    raised = true;
    if (beforeRaise) beforeRaise();
    throw std::runtime_error("paint handler");
  });
}

// On its own thread a fault costs one frame: a paint handler that raises once (at the second frame)
// brings one warning, that frame is not painted, and the animation goes on from the next frame
// through both of its passes.
TEST(GIFPainter, AFaultOnItsOwnThreadCostsOneFrame) {
  TGIFImage image;
  MakeAnimation(image, 2);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  log.Hook(image, bitmap.get());
  bool raised = false;
  RaiseAtTheSecondPaint(image, log, raised);
  std::vector<std::string> warnings;
  image.WarningEvent = [&](const void*, int, const std::string& m) { warnings.push_back(m); };
  image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
  bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  ASSERT_TRUE(PumpUntil([&] { return log.ends == 1; }));
  EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(log.shown, (std::vector<int>{0, 2, 0, 1, 2}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("paint handler"), std::string::npos) << warnings[0];
  EXPECT_TRUE(PumpUntil([&] { return image.PainterCount() == 0; }));
}

namespace {
// Arms one refused allocation on the painter's thread as it comes back from a main-thread call that
// raised: its CloseHandle of the call's event is the last step before the fault travels on.
std::atomic<bool> g_armOnReturn{false};
long g_refuseAt = 0;
std::optional<tq::TFaultScope> g_painterFault;
tq::TImportHook* g_armHook = nullptr;

BOOL WINAPI ArmingCloseHandle(HANDLE h) {
  const BOOL closed = reinterpret_cast<decltype(&CloseHandle)>(g_armHook->Original())(h);
  if (GetCurrentThreadId() != ui::MainThreadID() && g_armOnReturn.exchange(false))
    g_painterFault.emplace(tq::TFaultKind::Allocation, g_refuseAt);
  return closed;
}
}  // namespace

// On its own thread a fault costs one frame even when memory is refused on the painter's thread right
// after it, while its warning is built and given: whichever of the first allocations there is
// refused, the animation goes on from the next frames through both passes, and a warning that cannot
// be had is dropped.
TEST(GIFPainter, AFaultWhoseWarningIsRefusedMemoryCostsOneFrame) {
  tq::TImportHook hook("CloseHandle", reinterpret_cast<void*>(&ArmingCloseHandle));
  g_armHook = &hook;
  ASSERT_TRUE(hook.Active());
  for (long n = 0; n < 8; ++n) {
    SCOPED_TRACE("refused allocation " + std::to_string(n));
    g_refuseAt = n;
    TGIFImage image;
    MakeAnimation(image, 2);
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    TEventLog log;
    log.Hook(image, bitmap.get());
    bool raised = false;
    RaiseAtTheSecondPaint(image, log, raised, [] { g_armOnReturn = true; });
    int warnings = 0;
    image.WarningEvent = [&](const void*, int, const std::string&) { ++warnings; };
    image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    const bool ended = PumpUntil([&] { return log.ends == 1; });
    const bool fired = g_painterFault && g_painterFault->Fired();
    g_painterFault.reset();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(fired);
    // the raising frame and at most one more, struck by the refusal, are lost; the rest play
    EXPECT_GE(log.painted.size(), 5u);
    EXPECT_LE(warnings, 2);
    EXPECT_TRUE(PumpUntil([&] { return image.PainterCount() == 0; }));
  }
  g_armHook = nullptr;
}

// A one-frame image is drawn at once and never gets a painter.
TEST(GIFPainter, OneFrameNeedsNoPainter) {
  TGIFImage image;
  MakeAnimation(image, -1);
  image.Images().Delete(2);
  image.Images().Delete(1);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  log.Hook(image, nullptr);
  bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  EXPECT_EQ(ShownFrame(*bitmap), 0);
  EXPECT_EQ(image.PainterCount(), 0);
  EXPECT_EQ(log.starts, 0);
}

// An endless animation drawn with the default options: the draw shows the first frame at once, and
// stopping from the main thread (explicitly, or by freeing the image) ends the thread without a
// deadlock even while it waits on Synchronize.
TEST(GIFPainter, StoppingFromTheMainThreadEndsThePainter) {
  for (bool freeImage : {false, true}) {
    SCOPED_TRACE(freeImage ? "freeing the image" : "halting the painter");
    auto image = std::make_unique<TGIFImage>();
    MakeAnimation(*image, 0);
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    TEventLog log;
    log.Hook(*image, nullptr);
    ASSERT_EQ(image->DrawOptions & (goAsync | goAnimate | goLoop), goAsync | goAnimate | goLoop);
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, image.get());
    EXPECT_EQ(ShownFrame(*bitmap), 0);
    ASSERT_TRUE(PumpUntil([&] { return log.painted.size() >= 5; }));
    EXPECT_EQ(log.loops, 1);
    if (freeImage) {
      image.reset();
    } else {
      image->HaltOwnPainter();
      EXPECT_EQ(image->PainterCount(), 0);
    }
    EXPECT_EQ(log.ends, 1);
    ASSERT_NE(log.thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(log.thread, 10000), WAIT_OBJECT_0);
    for (DWORD id : log.threads) EXPECT_EQ(id, ui::MainThreadID());
  }
}

// Several painters stopped at once, by a halt or by freeing their image: each one's thread has ended
// by the time the stop returns, so that none still holds what it took.
TEST(GIFPainter, AStopReturnsOnceEveryStoppedPaintersThreadHasEnded) {
  for (bool freeImage : {false, true}) {
    SCOPED_TRACE(freeImage ? "freeing the image" : "halting the painters");
    auto image = std::make_unique<TGIFImage>();
    MakeAnimation(*image, 0);
    TEventLog log;
    log.Hook(*image, nullptr);
    std::vector<std::unique_ptr<ui::TBitmap>> canvases;
    std::vector<HANDLE> threads;
    TGIFPainter* refs[3] = {};  // each painter clears its own when it goes
    for (int i = 0; i < 3; ++i) {
      canvases.emplace_back(NewCanvasBitmap());
      TGIFPainter* painter =
          image->RunPainter(refs[i], canvases.back()->Canvas(), goAsync | goAnimate | goLoop | goLoopForever, RECT{0, 0, 8, 8});
      ASSERT_NE(painter, nullptr);
      HANDLE h = nullptr;
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), painter->Handle(), GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0));
      threads.push_back(h);
      painter->Launch();
    }
    ASSERT_TRUE(PumpUntil([&] { return log.painted.size() >= 9; }));
    if (freeImage)
      image.reset();
    else
      image->HaltAllPainters();
    for (size_t i = 0; i < threads.size(); ++i) {
      EXPECT_EQ(WaitForSingleObject(threads[i], 0), WAIT_OBJECT_0) << "painter " << i << " still ending";
      WaitForSingleObject(threads[i], 10000);
      CloseHandle(threads[i]);
    }
    EXPECT_EQ(log.ends, 3);
  }
}

// An image freed by one of its own paint handlers: the painter lets go of it, fires nothing more and
// ends; a draw up the stack (the first frame is painted while the draw waits for it, and a synchronous
// animation plays inside the draw) returns without touching the image again.
TEST(GIFPainter, ImageFreedByItsOwnPaintHandler) {
  struct Case {
    const char* name;
    uint16_t options;
    int freeAtPaint;  // the frame whose paint event frees the image; -1: the end event does
  } cases[] = {
      {"own thread, direct, at the end", goAsync | goAnimate | goDirectDraw, -1},
      {"own thread, direct, at a frame", goAsync | goAnimate | goLoop | goLoopForever | goDirectDraw, 1},
      {"own thread, into its bitmap, at the first frame", goAsync | goAnimate | goLoop | goLoopForever, 0},
      {"own thread, into its bitmap, at the end", goAsync | goAnimate, -1},
      {"in the draw, direct, at the end", goAnimate | goDirectDraw, -1},
      {"in the draw, into its bitmap, at a frame", goAnimate | goLoop | goLoopForever, 1},
  };
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto* image = new TGIFImage;
      MakeAnimation(*image, -1);
      image->DrawOptions = c.options;
      std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
      bool freed = false;
      int heardAfterFree = 0;
      HANDLE thread = nullptr;
      auto freeImage = [&] {
        freed = true;
        delete image;
        image = nullptr;
      };
      auto heard = [&](ui::TObject*) { heardAfterFree += freed ? 1 : 0; };
      image->PaintStartEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
        auto* painter = static_cast<TGIFPainter*>(sender);
        if (painter->Asynchronous())
          DuplicateHandle(GetCurrentProcess(), painter->Handle(), GetCurrentProcess(), &thread, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
      });
      image->PaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
        heard(sender);
        if (!freed && static_cast<TGIFPainter*>(sender)->ActiveFrame() == c.freeAtPaint) freeImage();
      });
      image->AfterPaintEvent = ui::TNotifyEvent(heard);
      image->LoopEvent = ui::TNotifyEvent(heard);
      image->PaintEndEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
        heard(sender);
        if (!freed && c.freeAtPaint < 0) freeImage();
      });
      bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, image);
      ASSERT_TRUE(PumpUntil([&] { return freed; }));
      if (c.options & goAsync) {
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; })) << "the painter ends";
        CloseHandle(thread);
      }
      EXPECT_EQ(heardAfterFree, 0);
    }
}

namespace {
int appMessages = 0;
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP) {
    ++appMessages;
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}
}  // namespace

// Within the draw call: a message posted at one frame is dispatched before the next; a quit message
// ends the animation and stays in the queue for the program's loop.
TEST(GIFPainter, SynchronousPaintingPumpsMessages) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "GIFPainterTestWindow";
  RegisterClassA(&wc);
  HWND window = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  TGIFImage image;
  MakeAnimation(image, -1);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  log.Hook(image, bitmap.get());
  std::vector<int> dispatched;
  image.PaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
    log.painted.push_back(static_cast<TGIFPainter*>(sender)->ActiveFrame());
    dispatched.push_back(appMessages);
    PostMessageA(window, WM_APP, 0, 0);
  });
  image.DrawOptions = goAnimate | goLoop | goDirectDraw;
  appMessages = 0;
  bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  // No loop extension: one pass, all of it inside the draw.
  EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(log.shown, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dispatched, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(log.ends, 1);
  EXPECT_EQ(image.PainterCount(), 0);

  // Endless, until a quit arrives at the second frame.
  log.painted.clear();
  image.DrawOptions = goAnimate | goLoop | goLoopForever | goDirectDraw;
  image.AfterPaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
    if (static_cast<TGIFPainter*>(sender)->ActiveFrame() == 1) PostQuitMessage(7);
  });
  bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  EXPECT_EQ(log.painted, (std::vector<int>{0, 1}));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
  MSG rest;
  while (PeekMessageA(&rest, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&rest);
  DestroyWindow(window);
}

// A canvas on a memory DC of its own that calls `remade` each time it must make its DC again.
class TRemadeCanvas : public ui::TCanvas {
 public:
  TRemadeCanvas() : bitmap_(NewCanvasBitmap()) {}
  ~TRemadeCanvas() override { SetHandle(nullptr); }  // let go of the bitmap's DC before it goes
  std::function<void()> remade;
  ui::TBitmap& Bitmap() { return *bitmap_; }

 protected:
  void CreateHandle() override {
    if (remade) remade();
    SetHandle(bitmap_->Canvas()->GetHandle());
  }

 private:
  std::unique_ptr<ui::TBitmap> bitmap_;
};

// A frame the main thread chooses while the painter is at work is the next one painted, and the
// painter goes on from the frame it painted: from the paint event, from inside the paint (the canvas
// makes its DC again), and when the after-paint handler raises on the painter's own thread. A chosen
// frame that is empty ends the pass unpainted.
TEST(GIFPainter, AFrameChosenWhileThePainterWorksIsTheNextPainted) {
  struct Case {
    const char* name;
    uint16_t options;
    int chosenAtPaintEvent;  // chosen in the first paint event (-1: none)
    int chosenInThePaint;    // chosen while the first frame is painted (-1: none)
    bool afterPaintRaises;   // at the first frame painted
    std::vector<int> painted;
  };
  const Case cases[] = {
      {"during the paint", goAnimate | goLoop | goDirectDraw, -1, 2, false, {0, 2}},
      {"an empty frame, at the paint event", goAnimate | goDirectDraw, 3, -1, false, {}},
      {"an empty frame, during the paint", goAnimate | goDirectDraw, -1, 3, false, {0}},
      {"after-paint raises, own thread", goAsync | goAnimate | goDirectDraw, 1, -1, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TGIFImage image;
    MakeAnimation(image, -1);
    Control(AddFrame(image, 0, 0, 4, 4, {}, {{0, 0, 0}}), 1, 1);  // frame 3: no pixels
    TRemadeCanvas canvas;
    TEventLog log;
    log.Hook(image, nullptr);
    TGIFPainter* painter = nullptr;
    std::vector<int> painted;  // the frame each paint showed
    int paints = 0;
    image.PaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
      painter = static_cast<TGIFPainter*>(sender);
      if (paints++ != 0) return;
      if (c.chosenAtPaintEvent >= 0) painter->SetActiveFrame(c.chosenAtPaintEvent);
      if (c.chosenInThePaint >= 0) canvas.SetHandle(nullptr);
    });
    canvas.remade = [&] {
      if (painter && c.chosenInThePaint >= 0) painter->SetActiveFrame(c.chosenInThePaint);
    };
    image.AfterPaintEvent = ui::TNotifyEvent([&](ui::TObject*) {
      painted.push_back(ShownFrame(canvas.Bitmap()));
      if (c.afterPaintRaises && painted.size() == 1) throw std::runtime_error("after paint");
    });
    image.WarningEvent = [](const void*, int, const std::string&) {};
    image.DrawOptions = c.options;
    canvas.StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return log.ends == 1; }));
    EXPECT_EQ(painted, c.painted);
    EXPECT_TRUE(PumpUntil([&] { return image.PainterCount() == 0; }));
  }
}

// Clear on loop: a frame that covers only part of the image shows, at the start of the second pass,
// over the background rather than over what the last frame of the first pass left.
TEST(GIFPainter, ClearOnLoopStartsEachPassOnTheBackground) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear on loop" : "keep");
    TGIFImage image;
    TGIFSubImage* left = AddFrame(image, 0, 0, 2, 4, std::vector<uint8_t>(8, 0), {{255, 0, 0}});
    Control(left, 1, 1);
    auto loop = std::make_unique<TGIFAppExtNSLoop>(left);
    loop->SetLoops(2);
    left->AddExtension(std::move(loop));
    Control(AddFrame(image, 2, 0, 2, 4, std::vector<uint8_t>(8, 0), {{0, 255, 0}}), 1, 1);
    image.DrawBackgroundColor = ui::clYellow;
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    std::vector<COLORREF> right;  // the right half after each frame
    image.AfterPaintEvent = ui::TNotifyEvent([&](ui::TObject*) {
      GdiFlush();
      const auto* p = static_cast<const uint8_t*>(bitmap->ScanLine(4)) + 3 * 6;
      right.push_back(RGB(p[2], p[1], p[0]));
    });
    image.DrawOptions = uint16_t(goAnimate | goLoop | goDirectDraw | (clear ? goClearOnLoop : 0));
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    const COLORREF yellow = RGB(255, 255, 0), green = RGB(0, 255, 0);
    EXPECT_EQ(right, (std::vector<COLORREF>{yellow, green, clear ? yellow : green, green}));
  }
}

// Validate the canvas: once the canvas's device context is gone the painter stops at the next frame,
// where it would otherwise paint on for ever.
TEST(GIFPainter, ValidatedCanvasStopsWhenItsContextGoes) {
  TGIFImage image;
  MakeAnimation(image, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(8, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  ui::TCanvas canvas;
  canvas.SetHandle(dc);
  TEventLog log;
  log.Hook(image, nullptr);
  image.AfterPaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
    if (static_cast<TGIFPainter*>(sender)->ActiveFrame() == 1 && dc) {
      SelectObject(dc, old);
      DeleteDC(dc);
      dc = nullptr;
    }
  });
  image.DrawOptions = goAsync | goAnimate | goLoop | goLoopForever | goDirectDraw | goValidateCanvas;
  canvas.StretchDraw(RECT{0, 0, 8, 8}, &image);
  EXPECT_TRUE(PumpUntil([&] { return log.ends == 1; }));
  EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2}));
  image.HaltAllPainters();
  canvas.SetHandle(nullptr);
  DeleteObject(target);
}

namespace {

// `count` 8 x 8 frames of 1/100 s in pairs: frame 2j shows colour j, frame 2j + 1 repeats it, so the
// frame optimizer turns every second frame transparent and drops it. Each frame has its own map, which
// the colour-map optimizer replaces by one global map.
void MakeLongAnimation(TGIFImage& image, int count) {
  TGIFImage built;
  for (int i = 0; i < count; ++i) {
    const int j = i / 2;
    std::vector<uint8_t> pixels(64, 1);
    pixels[size_t(j % 64)] = 0;
    TGIFSubImage* f = AddFrame(built, 0, 0, 8, 8, pixels, {{0, 0, 0}, {uint8_t(40 + j * 5), uint8_t(j * 3), 200}});
    Control(f, 1, 1);
  }
  TGIFMemoryStream bytes(SaveBytes(built));
  image.LoadFromStream(bytes);
  ASSERT_EQ(image.Images().Count(), count);
}

}  // namespace

// Both optimizers change frames while a painter thread plays them: each first stops the painter (none
// is left when it returns, also when their progress handler draws the image), and every frame the
// painter then shows again is one the image still holds.
TEST(GIFPainter, OptimizersStopThePainterAndItShowsOnlyLiveFrames) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TGIFImage image;
    MakeLongAnimation(image, 40);
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    int painted = 0, dead = 0;
    image.PaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
      ++painted;
      const int active = static_cast<TGIFPainter*>(sender)->ActiveFrame();
      if (active < 0 || active >= image.Images().Count()) ++dead;
    });
    image.DrawOptions = uint16_t(image.DrawOptions | goLoopForever);
    // A holder that redraws the picture as the optimizers report progress must neither hang nor start
    // a painter on frames that are changing.
    image.OnProgress = [&](ui::TObject*, ui::TProgressStage, uint8_t, bool, const RECT&, const std::string&) {
      bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    };

    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return painted >= 3 + round; }));
    image.OptimizeFrames(ooCrop | ooMerge | ooCleanup, gpNone, 8, gdNearest);
    EXPECT_EQ(image.PainterCount(), 0);
    EXPECT_EQ(image.Images().Count(), 20);

    painted = 0;
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return painted >= 2 + round; }));
    image.UnifyColorMaps();
    EXPECT_EQ(image.PainterCount(), 0);
    EXPECT_EQ(image.Images()[0].ColorMap().Count(), 0);

    painted = 0;
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return painted >= 25; })) << "plays on over the changed frames";
    EXPECT_EQ(dead, 0);
    image.HaltAllPainters();
  }
}

// Frames are loaded, copied in and added while a painter plays the image: the painter stops before
// anything changes, and a holder that redraws at every progress report starts none until the change
// is over; then the image plays its new frames.
TEST(GIFPainter, LoadCopyAndAddStopThePainterFirst) {
  TGIFImage source;
  MakeLongAnimation(source, 40);
  const std::vector<uint8_t> bytes = SaveBytes(source);
  const TGIFBitmap picture = Picture(8, 8, [](int x, int y) { return TGIFColor{uint8_t(x * 30), uint8_t(y * 30), 9}; });
  struct Operation {
    const char* name;
    std::function<void(TGIFImage&)> run;
    int frames;  // afterwards
  } operations[] = {
      {"load",
       [&](TGIFImage& image) {
         TGIFMemoryStream stream(bytes);
         image.LoadFromStream(stream);
       },
       40},
      {"copy", [&](TGIFImage& image) { image.Assign(source); }, 40},
      {"add", [&](TGIFImage& image) { image.AddFrame(picture); }, 13},
  };
  for (int round = 0; round < 4; ++round)
    for (const Operation& op : operations) {
      SCOPED_TRACE(std::string(op.name) + ", round " + std::to_string(round));
      TGIFImage image;
      MakeLongAnimation(image, 12);
      image.DrawOptions = uint16_t(image.DrawOptions | goLoopForever);
      std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
      int painted = 0, dead = 0, reports = 0, withPainter = 0;
      const ui::TNotifyEvent count([&](ui::TObject* sender) {
        ++painted;
        const int active = static_cast<TGIFPainter*>(sender)->ActiveFrame();
        if (active < 0 || active >= image.Images().Count()) ++dead;
      });
      image.PaintEvent = count;
      ui::TProgressEvent redraw = [&](ui::TObject*, ui::TProgressStage, uint8_t, bool, const RECT&,
                                      const std::string&) {
        ++reports;
        withPainter += image.PainterCount();
        bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
        withPainter += image.PainterCount();
      };
      image.OnProgress = redraw;
      source.OnProgress = redraw;  // a copy reports through the source's handler

      bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
      ASSERT_TRUE(PumpUntil([&] { return painted >= 2 + round; }));
      GIFBuildBitmapsOnLoad = true;
      op.run(image);
      GIFBuildBitmapsOnLoad = false;
      source.OnProgress = nullptr;
      EXPECT_GT(reports, 1);
      EXPECT_EQ(withPainter, 0);
      ASSERT_EQ(image.Images().Count(), op.frames);

      image.PaintEvent = count;  // a copy takes the source's paint events
      painted = 0;
      bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
      EXPECT_TRUE(PumpUntil([&] { return painted >= 3; })) << "plays the new frames";
      EXPECT_EQ(dead, 0);
      image.HaltAllPainters();
    }
}

namespace {
// Starts `image` playing in a loop on its own thread into `bitmap`, logged; true once two frames are
// painted.
bool PlayLooping(TGIFImage& image, ui::TBitmap& bitmap, TEventLog& log) {
  log.Hook(image, nullptr);
  image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
  bitmap.Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
  return PumpUntil([&] { return log.painted.size() >= 2; });
}
}  // namespace

// Direct edits of what a painter thread reads (a frame's delay, its graphic control extension made or
// dropped, the loop count, its pixels made anew) stop every painter before they change anything.
TEST(GIFPainter, DirectFrameEditsStopThePainterFirst) {
  struct Edit {
    const char* name;
    std::function<void(TGIFImage&)> run;
  } edits[] = {
      {"delay", [](TGIFImage& image) { image.Images()[1].GraphicControlExtension()->SetDelay(3); }},
      {"loop count",
       [](TGIFImage& image) {
         for (const auto& e : image.Images()[0].Extensions())
           if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(e.get())) loop->SetLoops(5);
       }},
      {"control made and dropped",
       [](TGIFImage& image) {
         // Frame 2 has none: the new one is the frame's until it goes.
         TGIFGraphicControlExtension control(&image.Images()[2]);
       }},
      {"pixels made anew", [](TGIFImage& image) { image.Images()[1].AllocPixels(); }},
      {"pixels decoded",
       [](TGIFImage& image) {
         TGIFMemoryStream data(std::vector<uint8_t>{2, 0});  // code size 2, no data
         image.Images()[1].DecodePixels(data);
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    TGIFImage image;
    MakeAnimation(image, 0);
    image.Images()[2].RemoveExtension(image.Images()[2].GraphicControlExtension());
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    TEventLog log;
    ASSERT_TRUE(PlayLooping(image, *bitmap, log));
    ASSERT_EQ(image.PainterCount(), 1);
    edit.run(image);
    EXPECT_EQ(image.PainterCount(), 0);
    EXPECT_EQ(log.ends, 1);
  }
}

// A frame made for the image but never added to it is read by no painter: giving it a graphic control
// extension, changing its delay, taking the extension away, giving it a loop count and freeing it
// leave the painters playing.
TEST(GIFPainter, AnUnlistedFrameGoesWithoutHaltingThePainters) {
  TGIFImage image;
  MakeAnimation(image, 0);
  auto loose = std::make_unique<TGIFSubImage>(&image);
  loose->AddExtension(std::make_unique<TGIFGraphicControlExtension>(loose.get()));
  ASSERT_NE(loose->GraphicControlExtension(), nullptr);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  ASSERT_TRUE(PlayLooping(image, *bitmap, log));
  auto late = std::make_unique<TGIFSubImage>(&image);
  late->AddExtension(std::make_unique<TGIFGraphicControlExtension>(late.get()));
  ASSERT_NE(late->GraphicControlExtension(), nullptr);
  late->GraphicControlExtension()->SetDelay(7);
  late->RemoveExtension(late->GraphicControlExtension());
  auto* loop = static_cast<TGIFAppExtNSLoop*>(late->AddExtension(std::make_unique<TGIFAppExtNSLoop>(late.get())));
  loop->SetLoops(4);
  EXPECT_EQ(late->Extensions().size(), 1u);
  EXPECT_EQ(image.PainterCount(), 1);
  EXPECT_EQ(log.ends, 0);
  late.reset();
  loose.reset();
  EXPECT_EQ(image.PainterCount(), 1);
  EXPECT_EQ(log.ends, 0);
  image.HaltAllPainters();
}

// A frame made for one image and listed in another is read by the other's painters: its edits halt
// those, and leave the first image's playing.
TEST(GIFPainter, AFrameHaltsThePaintersOfTheImageThatListsIt) {
  struct Edit {
    const char* name;
    std::function<void(TGIFSubImage&)> run;
  } edits[] = {
      {"delay", [](TGIFSubImage& f) { f.GraphicControlExtension()->SetDelay(3); }},
      {"control dropped", [](TGIFSubImage& f) { f.RemoveExtension(f.GraphicControlExtension()); }},
      {"extension added", [](TGIFSubImage& f) { f.AddExtension(std::make_unique<TGIFCommentExtension>(&f)); }},
      {"loop count",
       [](TGIFSubImage& f) {
         for (const auto& e : f.Extensions())
           if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(e.get())) loop->SetLoops(5);
       }},
      {"pixels made anew", [](TGIFSubImage& f) { f.AllocPixels(); }},
      {"bounds", [](TGIFSubImage& f) { f.SetFrameBounds(1, 1, 2, 2); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    TGIFImage maker, shown;
    MakeAnimation(maker, 0);
    MakeAnimation(shown, 0);
    auto made = std::make_unique<TGIFSubImage>(&maker);
    made->SetFrameBounds(0, 0, 4, 4);
    made->Pixels().assign(16, 1);
    made->ColorMap().LoadFromPalette({{0, 0, 0}, {255, 255, 0}});
    Control(made.get(), 1, 1);
    made->AddExtension(std::make_unique<TGIFAppExtNSLoop>(made.get()));
    TGIFSubImage& frame = *made;
    shown.AddFrame(std::move(made));
    EXPECT_EQ(frame.PaintedImage(), &shown);
    std::unique_ptr<ui::TBitmap> makerBitmap(NewCanvasBitmap()), shownBitmap(NewCanvasBitmap());
    TEventLog makerLog, shownLog;
    ASSERT_TRUE(PlayLooping(maker, *makerBitmap, makerLog));
    ASSERT_TRUE(PlayLooping(shown, *shownBitmap, shownLog));
    ASSERT_EQ(shown.PainterCount(), 1);
    edit.run(frame);
    EXPECT_EQ(shown.PainterCount(), 0);
    EXPECT_EQ(shownLog.ends, 1);
    EXPECT_EQ(maker.PainterCount(), 1);
    EXPECT_EQ(makerLog.ends, 0);
    maker.HaltAllPainters();
  }
}

namespace {
// Threads of this process now (a system snapshot).
int ProcessThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    n += te.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snap);
  return n;
}
}  // namespace

// A painter made but never launched tells nothing when its image goes, and one whose making fails
// leaves no suspended thread behind.
TEST(GIFPainter, UnlaunchedAndFailedPaintersLeaveNothingBehind) {
  auto image = std::make_unique<TGIFImage>();
  MakeAnimation(*image, 0);
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  TEventLog log;
  log.Hook(*image, nullptr);
  TGIFPainter* ref = nullptr;
  TGIFPainter* painter = image->RunPainter(ref, bitmap->Canvas(), goAsync | goAnimate | goLoop, RECT{0, 0, 8, 8});
  ASSERT_NE(painter, nullptr);
  image.reset();
  EXPECT_EQ(log.starts, 0);
  EXPECT_EQ(log.ends, 0);
  EXPECT_EQ(log.painted.size(), 0u);

  TGIFImage huge;
  MakeAnimation(huge, 0);
  huge.Header().Screen().Width = huge.Header().Screen().Height = 60000;  // beyond what is painted
  const int before = ProcessThreads();
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(new TGIFPainter(&huge, goAsync | goAnimate, RECT{0, 0, 8, 8}, bitmap->Canvas()), GIFException);
  // a thread of the unlaunched painter may still be ending; a suspended one would stay for good
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreads() <= before; })) << ProcessThreads() << " > " << before;
}

// An optimizer run by the painter's own event handler, on the painter's thread or within the draw,
// painting on the canvas or into the image's own bitmap: the painter cannot stop before the handler
// returns, then ends without looking at a frame again; drawn again, the image plays its new frames.
TEST(GIFPainter, OptimizerInAPaintHandlerEndsThePainter) {
  for (uint16_t options : {uint16_t(goAsync | goAnimate | goDirectDraw), uint16_t(goAnimate | goDirectDraw),
                           uint16_t(goAsync | goAnimate), uint16_t(goAnimate)}) {
    SCOPED_TRACE(options);
    TGIFImage image;
    MakeLongAnimation(image, 12);
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    TEventLog log;
    log.Hook(image, nullptr);
    image.AfterPaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
      if (static_cast<TGIFPainter*>(sender)->ActiveFrame() == 10)
        image.OptimizeFrames(ooCrop | ooMerge | ooCleanup, gpNone, 8, gdNearest);
    });
    image.DrawOptions = options;
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return log.ends == 1; }));
    EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(image.Images().Count(), 6);
    EXPECT_TRUE(PumpUntil([&] { return image.PainterCount() == 0; }));

    log.painted.clear();
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return log.ends == 2; })) << "plays again";
    EXPECT_EQ(log.painted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

// Drawing the image on another canvas from its own paint handler returns at once: the painter on the
// first canvas is stopped and ends when the handler is done, and a new one plays on the second.
TEST(GIFPainter, DrawOnAnotherCanvasFromAPaintHandler) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TGIFImage image;
    MakeAnimation(image, 0);
    image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
    std::unique_ptr<ui::TBitmap> first(NewCanvasBitmap()), second(NewCanvasBitmap());
    TEventLog log;
    log.Hook(image, nullptr);
    bool drawn = false;
    image.PaintEvent = ui::TNotifyEvent([&](ui::TObject* sender) {
      if (!drawn && static_cast<TGIFPainter*>(sender)->ActiveFrame() == 1 + round % 2) {
        second->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
        drawn = true;
      }
    });
    first->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    ASSERT_TRUE(PumpUntil([&] { return drawn; }));
    // the first painter reports its end before it leaves the image's list
    EXPECT_TRUE(PumpUntil([&] { return log.ends == 1 && ShownFrame(*second) >= 0 && image.PainterCount() == 1; }));
    EXPECT_EQ(image.PainterCount(), 1);
    image.HaltAllPainters();
    EXPECT_EQ(image.PainterCount(), 0);
  }
}

size_t PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakWorkingSetSize;
}

// A file of a few dozen bytes whose logical screen is 65535 x 21846: drawn as a still frame with every
// set of options, no painter starts and nothing of the screen's size is allocated.
TEST(GIFPainter, HugeLogicalScreenIsNotPainted) {
  TGIFImage built;
  built.GlobalColorMap().AppendColor(GIFColorValue(255, 0, 0));
  built.GlobalColorMap().AppendColor(GIFColorValue(0, 255, 0));
  for (uint8_t index : {0, 1}) AddFrame(built, 0, 0, 1, 1, {index});
  built.Header().Screen().Width = 65535;
  built.Header().Screen().Height = 21846;
  TGIFMemoryStream bytes(SaveBytes(built));
  EXPECT_LT(bytes.Size(), 100u);
  TGIFImage image;
  image.LoadFromStream(bytes);
  ASSERT_EQ(image.Images().Count(), 2);
  ASSERT_EQ(image.Width(), 65535);
  ASSERT_EQ(image.Height(), 21846);

  const size_t before = PeakWorkingSet();
  std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
  for (uint16_t options : {GIFDefaultDrawOptions, uint16_t(goAsync | goAnimate | goDirectDraw), uint16_t(goAnimate),
                           uint16_t(goAnimate | goDirectDraw | goTransparent | goTile)}) {
    SCOPED_TRACE(options);
    image.DrawOptions = options;
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    EXPECT_EQ(image.PainterCount(), 0);
  }
  TGIFPainter* painter = nullptr;
  EXPECT_EQ(image.RunPainter(painter, bitmap->Canvas(), GIFDefaultDrawOptions, RECT{0, 0, 8, 8}), nullptr);
  EXPECT_THROW(image.CompositeBitmap(), GIFException);
  EXPECT_LT(PeakWorkingSet(), before + (size_t(32) << 20));
}

// A 1 x 1 image tiled over 4000 x 3000 onto a 16 x 16 canvas: only the tiles the canvas shows are
// drawn, none is stored, whether one frame is drawn, a painter paints on the canvas or into the
// image's bitmap.
TEST(GIFPainter, TilesOverAHugeAreaCostOnlyWhatShows) {
  TGIFImage image;
  for (int i = 0; i < 2; ++i) AddFrame(image, 0, 0, 1, 1, {0}, {{255, 0, 0}});
  const size_t before = PeakWorkingSet();
  for (uint16_t options : {uint16_t(goTile), uint16_t(goAnimate | goDirectDraw | goTile), uint16_t(goAnimate | goTile)}) {
    SCOPED_TRACE(options);
    image.DrawOptions = options;
    ui::TBitmap bitmap;
    bitmap.SetPixelFormat(ui::pf24bit);
    bitmap.SetSize(16, 16);
    bitmap.Canvas()->StretchDraw(RECT{0, 0, 4000, 3000}, &image);
    GdiFlush();
    int red = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const auto* p = static_cast<const uint8_t*>(bitmap.ScanLine(y)) + 3 * x;
        red += p[2] == 255 && p[1] == 0 && p[0] == 0;
      }
    EXPECT_EQ(red, 256);
  }
  EXPECT_LT(PeakWorkingSet(), before + (size_t(32) << 20));
}

namespace {
// The 24-bit canvas bitmap's pixel as {r, g, b}.
TGIFColor CanvasPixel(ui::TBitmap& bitmap, int x, int y) {
  const auto* p = static_cast<const uint8_t*>(bitmap.ScanLine(y)) + 3 * x;
  return {p[2], p[1], p[0]};
}
}  // namespace

// Tiled, a red and blue 2 x 1 image repeats at its own size over 8 x 2 however it is drawn: as a
// still frame, by a painter on the canvas itself, or by one painting into the image's bitmap.
TEST(GIFPainter, TilesRepeatTheImageInEveryDrawingMode) {
  TGIFImage image;
  for (int i = 0; i < 2; ++i) AddFrame(image, 0, 0, 2, 1, {0, 1}, {{255, 0, 0}, {0, 0, 255}});
  for (uint16_t options :
       {uint16_t(goTile), uint16_t(goAnimate | goDirectDraw | goTile), uint16_t(goAnimate | goTile)}) {
    SCOPED_TRACE(options);
    image.DrawOptions = options;
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    bitmap->SetSize(8, 2);
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 2}, &image);
    GdiFlush();
    std::string shown;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 8; ++x) {
        const TGIFColor c = CanvasPixel(*bitmap, x, y);
        shown += c == TGIFColor{255, 0, 0} ? 'R' : c == TGIFColor{0, 0, 255} ? 'B' : '?';
      }
    EXPECT_EQ(shown, "RBRBRBRBRBRBRBRB");
  }
}

// Drawn enlarged on the canvas itself with goTransparent, an animation shows the canvas beneath its
// transparent pixels as it was, pixel for pixel, whether stretched or tiled: a 2 x 2 image whose
// top-left pixel is red and the rest transparent, over an 8 x 8 canvas of which no two pixels match.
TEST(GIFPainter, TransparentDirectDrawingKeepsTheCanvasBeneathSharp) {
  TGIFImage image;
  for (int i = 0; i < 2; ++i) Control(AddFrame(image, 0, 0, 2, 2, {1, 0, 0, 0}, {{0, 0, 0}, {255, 0, 0}}), 0, 1, 0);
  auto beneath = [](int x, int y) { return TGIFColor{uint8_t(20 + 25 * x), uint8_t(20 + 25 * y), 200}; };
  struct Case {
    uint16_t options;
    bool tiled;
  } cases[] = {{goAnimate | goDirectDraw | goTransparent, false},
               {goAnimate | goDirectDraw | goTransparent | goTile, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    image.DrawOptions = c.options;
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        auto* p = static_cast<uint8_t*>(bitmap->ScanLine(y)) + 3 * x;
        const TGIFColor b = beneath(x, y);
        p[0] = b.Blue, p[1] = b.Green, p[2] = b.Red;
      }
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    GdiFlush();
    int wrong = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool red = c.tiled ? x % 2 == 0 && y % 2 == 0 : x < 4 && y < 4;
        wrong += !(CanvasPixel(*bitmap, x, y) == (red ? TGIFColor{255, 0, 0} : beneath(x, y)));
      }
    EXPECT_EQ(wrong, 0);
  }
}

// Where no frame has painted, an animation shows the image's draw background colour when it has one;
// with goDither every colour it shows is one of the 216-colour cube's.
TEST(GIFPainter, BackgroundColourAndDitheredFrames) {
  TGIFImage image;
  image.GlobalColorMap().AppendColor(GIFColorValue(100, 100, 100));
  for (int i = 0; i < 2; ++i) AddFrame(image, 0, 0, 4, 4, std::vector<uint8_t>(16, 0));
  image.Header().Screen().Width = 8;
  image.Header().Screen().Height = 8;
  struct Case {
    uint16_t options;
    ui::TColor background;
    TGIFColor corner;
    bool cube;
  } cases[] = {
      {goAnimate | goDirectDraw, ui::clYellow, {255, 255, 0}, false},
      {goAnimate | goDirectDraw, ui::clNone, {100, 100, 100}, false},  // the global map's background entry
      {goAnimate | goDirectDraw | goDither, ui::clYellow, {255, 255, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    image.DrawOptions = c.options;
    image.DrawBackgroundColor = c.background;
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    GdiFlush();
    const auto* corner = static_cast<const uint8_t*>(bitmap->ScanLine(7)) + 3 * 7;
    EXPECT_EQ(corner[2], c.corner.Red);
    EXPECT_EQ(corner[1], c.corner.Green);
    EXPECT_EQ(corner[0], c.corner.Blue);
    int offCube = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const auto* p = static_cast<const uint8_t*>(bitmap->ScanLine(y)) + 3 * x;
        if (p[0] % 51 || p[1] % 51 || p[2] % 51) ++offCube;
      }
    EXPECT_EQ(offCube, c.cube ? 0 : 16);
  }
}

namespace {

// What the hooks below saw of the painters' events: the events made in the main thread while watched
// (a painter makes its own there), which of them were closed while a painter was still listed, and
// signals sent to handles already closed.
struct TEventWatch {
  CRITICAL_SECTION lock;
  bool watching = false;
  TGIFImage* image = nullptr;
  std::vector<HANDLE> made, closed;
  int closedWhileListed = 0, signalledAfterClose = 0;
  TEventWatch() { InitializeCriticalSection(&lock); }
  ~TEventWatch() { DeleteCriticalSection(&lock); }
  bool Made(HANDLE h) { return std::find(made.begin(), made.end(), h) != made.end(); }
} g_watch;

tq::TImportHook* g_createHook = nullptr;
tq::TImportHook* g_closeHook = nullptr;
tq::TImportHook* g_setHook = nullptr;

HANDLE WINAPI WatchedCreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  HANDLE h = reinterpret_cast<decltype(&CreateEventA)>(g_createHook->Original())(sa, manual, initial, name);
  EnterCriticalSection(&g_watch.lock);
  if (g_watch.watching && GetCurrentThreadId() == ui::MainThreadID() && h) g_watch.made.push_back(h);
  LeaveCriticalSection(&g_watch.lock);
  return h;
}

BOOL WINAPI WatchedCloseHandle(HANDLE h) {
  EnterCriticalSection(&g_watch.lock);
  if (g_watch.Made(h)) {
    // A halt may signal every listed painter's event at any moment: a painter still listed must keep it.
    if (g_watch.image && g_watch.image->PainterCount() > 0) ++g_watch.closedWhileListed;
    g_watch.closed.push_back(h);
    g_watch.made.erase(std::find(g_watch.made.begin(), g_watch.made.end(), h));
  }
  LeaveCriticalSection(&g_watch.lock);
  return reinterpret_cast<decltype(&CloseHandle)>(g_closeHook->Original())(h);
}

BOOL WINAPI WatchedSetEvent(HANDLE h) {
  EnterCriticalSection(&g_watch.lock);
  if (std::find(g_watch.closed.begin(), g_watch.closed.end(), h) != g_watch.closed.end())
    ++g_watch.signalledAfterClose;
  LeaveCriticalSection(&g_watch.lock);
  return reinterpret_cast<decltype(&SetEvent)>(g_setHook->Original())(h);
}

}  // namespace

// A painter that ends, by itself or halted, leaves the image's list before it closes its event: a
// halt signals every listed painter's event under the list's lock, and a closed handle's number may
// already belong to another event.
TEST(GIFPainter, EventClosedOnlyAfterThePainterLeftItsList) {
  tq::TImportHook create("CreateEventA", reinterpret_cast<void*>(&WatchedCreateEventA));
  tq::TImportHook close("CloseHandle", reinterpret_cast<void*>(&WatchedCloseHandle));
  tq::TImportHook set("SetEvent", reinterpret_cast<void*>(&WatchedSetEvent));
  ASSERT_TRUE(create.Active() && close.Active() && set.Active());
  g_createHook = &create;
  g_closeHook = &close;
  g_setHook = &set;
  for (bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halted" : "ending by itself");
    TGIFImage image;
    MakeAnimation(image, halt ? 0 : 1);
    std::unique_ptr<ui::TBitmap> bitmap(NewCanvasBitmap());
    TEventLog log;
    log.Hook(image, nullptr);
    image.DrawOptions = goAsync | goAnimate | goLoop | goDirectDraw;
    EnterCriticalSection(&g_watch.lock);
    g_watch.image = &image;
    g_watch.watching = true;
    g_watch.closed.clear();
    g_watch.closedWhileListed = g_watch.signalledAfterClose = 0;
    LeaveCriticalSection(&g_watch.lock);
    bitmap->Canvas()->StretchDraw(RECT{0, 0, 8, 8}, &image);
    EnterCriticalSection(&g_watch.lock);
    g_watch.watching = false;
    const size_t made = g_watch.made.size();
    LeaveCriticalSection(&g_watch.lock);
    ASSERT_GE(made, 1u) << "the painter makes its event";
    if (halt) {
      ASSERT_TRUE(PumpUntil([&] { return log.painted.size() >= 4; }));
      image.HaltAllPainters();
    }
    ASSERT_TRUE(PumpUntil([&] { return log.ends == 1; }));
    ASSERT_NE(log.thread, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(log.thread, 0) == WAIT_OBJECT_0; }));
    EnterCriticalSection(&g_watch.lock);
    EXPECT_FALSE(g_watch.closed.empty()) << "the painter's event is closed";
    EXPECT_EQ(g_watch.closedWhileListed, 0);
    EXPECT_EQ(g_watch.signalledAfterClose, 0);
    g_watch.image = nullptr;
    g_watch.made.clear();
    LeaveCriticalSection(&g_watch.lock);
  }
}
