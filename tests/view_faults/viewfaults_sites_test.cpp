// The places that call an application's handler beyond the view's own operations: a job of the view's
// I/O component run on an I/O thread and told through the view's window, an acquisition, the previews
// dialog, a transition's steps and stop, the components that follow the view's bitmap, and a video
// graph's messages. Each handler call raises once, in turn: the exception reaches the caller (a notice
// told from a window message leaves it in the window procedure's trap), the view is as it was or
// whole as the operation leaves it, the finish notices are sent once, and a later call tells each
// notice as often as on a view no handler raised in. These are rows of the inventory of handler call
// sites kept with the view's own (viewfaults_states_test.cpp), driven here on a rig of their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../proc_transitions/transitionfixture.h"
#include "failingalloc.h"
#include "faultsample.h"
#include "faultsweep.h"
#include "ieds.h"
#include "iestreams.h"
#include "ietransitions.h"
#include "ievect.h"
#include "imageryio.h"
#include "uibitmap.h"
#include "uiforms.h"
#include "viewstate.h"

namespace {

using tq::TFaultKind;

void Pattern(TIEBitmap* b, int seed) {
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x)
      b->SetRGB(x, y, TIERGB{uint8_t(x * 9 + seed), uint8_t(y * 13 + seed), uint8_t((x ^ y) * 7)});
}

// A vector view of 24 x 16 on a form, zoomed to 800 % and scrolled to the end: a 10 x 8 layer with
// alpha over the picture, an ellipse selected, a box with application data. Every handler of the view
// raises at the armed handler point; the finish notices and the transition's stops are counted.
struct Rig {
  ui::TForm* Form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  TImageryVect* View = ui::New<TImageryVect>(Form);
  int Finished = 0, Stops = 0;
  std::vector<int> Told;     // calls of the bitmap-change handlers a test registered
  TIEMemoryStream Saved;     // what a save wrote
  std::vector<uint8_t> Bmp;  // what a load reads: a BMP of a 20 x 12 picture
  TIEBitmap Acquired;        // what an acquisition hands over

  Rig() {
    Form->SetBounds(40, 40, 200, 160);
    View->SetParent(Form);
    View->SetBounds(5, 5, 120, 80);
    ui::Application->OnException = [](ui::TObject*, const std::exception&) {};
    View->SetLegacyBitmapValue(false);
    View->GetIEBitmap()->Allocate(24, 16, ie24RGB);
    Pattern(View->GetIEBitmap(), 0);
    View->AddLayer();
    View->GetIEBitmap()->Allocate(10, 8, ie24RGB);
    Pattern(View->GetIEBitmap(), 60);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) View->GetIEBitmap()->SetAlphaAt(x, y, uint8_t(40 + 20 * y));
    View->GetLayer(1)->PosX = 5, View->GetLayer(1)->PosY = 3;
    View->SetCurrentLayer(0);
    View->SetSelectionBase(iesbBitmap);
    View->SelectEllipse(8, 8, 5, 4, 0);
    TIEVObjectRecord* t = View->ObjectRecord(IEV_TEMPLATE);
    t->Kind = ievkBOX;
    t->X1 = 2, t->Y1 = 2, t->X2 = 9, t->Y2 = 7;
    const int box = View->AddObject(*t);
    static const char kData[] = "box's own data";
    void* data = std::malloc(sizeof kData);
    std::memcpy(data, kData, sizeof kData);
    View->SetObjUserData(box, data);
    View->SetObjUserDataLength(box, int(sizeof kData));
    View->SetZoom(800);
    View->SetViewOrigin(1 << 20, 1 << 20);
    {
      TIEBitmap other;
      other.Allocate(20, 12, ie24RGB);
      Pattern(&other, 90);
      TIEMemoryStream bmp;
      TImageryIO io(&other);
      io.SaveStreamAsFileType(bmp, iffBMP);
      const auto* p = static_cast<const uint8_t*>(bmp.Memory());
      Bmp.assign(p, p + bmp.Size());
    }
    Acquired.Allocate(30, 20, ie24RGB);
    Pattern(&Acquired, 120);
    View->OnViewChanging = [](void*, int, double) { tq::RaiseAtHandlerFault(); };
    View->OnViewChange = [](void*, int) { tq::RaiseAtHandlerFault(); };
    View->OnImageChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnSelectionChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnVectorialChanged = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnLayerNotify = [](void*, int, TIELayerEvent) { tq::RaiseAtHandlerFault(); };
    View->SetOnProgressValue([](void*, int) { tq::RaiseAtHandlerFault(); });
    View->SetOnFinishWorkValue([this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    });
    Form->Show();
    Served();
  }
  ~Rig() {
    Form->Free();
    ui::Application->OnException = nullptr;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void Served() {
    UpdateWindow(View->GetHandle());
    ui::Application->ProcessMessages();
  }

  // Every layer, the selection, the objects with their data, the geometry, the locks, what a save
  // wrote, the transition and the bitmap-change handlers told.
  std::string State() {
    std::string s = tq::LayersOf(View) + tq::SelectionOf(View);
    TIEMemoryStream objects;
    View->SaveObjectsToStream(objects);
    s += " | objects " + std::to_string(View->ObjectsCount()) + " #" +
         std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(objects.Memory()), size_t(objects.Size())));
    s += " | zoom " + std::to_string(View->GetZoomX()) + " origin " + std::to_string(View->GetViewOriginX()) + "," +
         std::to_string(View->GetViewOriginY()) + " locks " + std::to_string(View->GetUpdateLock()) + "," +
         std::to_string(View->GetPaintLock());
    s += " | saved " + std::to_string(Saved.Size()) + " #" +
         std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(Saved.Memory()), size_t(Saved.Size())));
    if (View->HasTransitionEffects()) {
      TIETransitionEffects* fx = View->GetTransitionEffects();
      s += std::string(" | transition ") + (fx->GetRunning() ? "running" : "stopped") + " frame " +
           std::to_string(fx->GetFrameBitmap()->GetWidth()) + " stops " + std::to_string(Stops);
    }
    s += " | told";
    for (int n : Told) s += " " + std::to_string(n);
    return s;
  }
};

// Notices a later call tells: a zoom, a selection and an object moved.
long LaterNotices(Rig& r) {
  tq::TFaultScope count(TFaultKind::Handler, -1);
  r.View->SetZoom(r.View->GetZoomX() + 37);
  r.View->SelectRect(1, 1, 6, 5, 0);
  r.View->MoveObject(r.View->GetObjectHandle(0), 1, 1);
  r.Served();
  return count.Points();
}

// ---- what reaches the sites ----

// A job of the view's I/O component on an I/O thread, waited for; the notices it posted are served.
void Asynchronous(Rig& r, const std::function<void(TImageryIO*)>& start) {
  TImageryIO* io = r.View->GetIO();
  io->Asynchronous = true;
  start(io);
  io->WaitForIOThreads(false);
  r.Served();
}

void AsyncLoad(Rig& r) {
  TIEMemStream s(r.Bmp.data(), int64_t(r.Bmp.size()));
  Asynchronous(r, [&s](TImageryIO* io) { io->LoadStreamAsFileType(s, iffBMP); });
}

void AsyncSave(Rig& r) {
  Asynchronous(r, [&r](TImageryIO* io) { io->SaveStreamAsFileType(r.Saved, iffBMP); });
}

void Acquire(Rig& r) {
  TImageryIO* io = r.View->GetIO();
  io->OnAcquireBitmap = [](void*, TIEBitmap*, bool&) { tq::RaiseAtHandlerFault(); };
  TIOParamsVals* params = nullptr;
  io->DoAcquireBitmap(&r.Acquired, params);
}

// The previews dialog, closed as soon as it is shown.
void Previews(Rig& r) {
  TImageryIO* io = r.View->GetIO();
  io->OnDoPreviews = [](void*, bool&) { tq::RaiseAtHandlerFault(); };
  io->OnIOPreview = [](void*, ui::TForm* dialog) {
    tq::RaiseAtHandlerFault();
    PostMessageW(dialog->GetHandle(), WM_CLOSE, 0, 0);
  };
  io->DoPreviews(ieppAll);
}

// A transition of 40 x 30 started on the view, its step, paint and stop handlers raising, and the
// picture it leads to put in the view meanwhile, which the view takes in at the transition's stop (its
// origin clamped and its scroll bars set, told). Its timer is off: the test takes the steps.
void Transition(Rig& r, int duration) {
  TIETransitionEffects* fx = r.View->GetTransitionEffects();
  r.View->SetOnTransitionStep([](ui::TObject*, int) { tq::RaiseAtHandlerFault(); });
  r.View->SetOnTransitionPaint([](ui::TObject*, ui::TBitmap*, TIETransitionEffects*, int) { tq::RaiseAtHandlerFault(); });
  r.View->SetOnTransitionStop([&r](ui::TObject*) {
    ++r.Stops;
    tq::RaiseAtHandlerFault();
  });
  fx->Duration = duration;
  fx->UpdateOnStop = true;
  auto from = Flat(40, 30, 0x2828C8), to = Flat(40, 30, 0xDCA01E);
  ASSERT_TRUE(fx->Start(from.get(), to.get(), 5, 40, 30));
  fx->GetTimer()->SetEnabled(false);
  r.View->GetIEBitmap()->Allocate(12, 9, ie24RGB);
  Pattern(r.View->GetIEBitmap(), 150);
}

// A run of a minute: two steps, then the application stops it.
void LongTransition(Rig& r) { Transition(r, 60000); }
void StepsThenStop(Rig& r) {
  TIETransitionEffects* fx = r.View->GetTransitionEffects();
  fx->TimerStep();
  fx->TimerStep();
  fx->Stop();
}

// A run of a millisecond, waited out: its first step is its last, and stops it.
void ShortTransition(Rig& r) {
  Transition(r, 1);
  const DWORD started = GetTickCount();
  while (GetTickCount() - started < 2) Sleep(1);
}
void LastStep(Rig& r) { r.View->GetTransitionEffects()->TimerStep(); }

// Three components following the view's bitmap, each counting what it is told and raising.
void Followers(Rig& r) {
  r.Told.assign(3, 0);
  for (size_t i = 0; i < 3; ++i)
    r.View->AddBitmapChangeHandler([&r, i](TIEView*, bool destroying) {
      if (destroying) return;
      ++r.Told[i];
      tq::RaiseAtHandlerFault();
    });
}

struct Site {
  const char* where;  // the function that calls it
  const char* handler;
  const char* operation;
  void (*run)(Rig&);
  bool direct;   // called by the caller itself, not from a window message: the raise reaches it
  int finishes;  // finish notices the operation sends
  void (*prepare)(Rig&) = nullptr;
  bool changes = true;  // un-faulted, the operation changes the state
};

const Site kSites[] = {
    // the job's notices go through the view's window: a raise there stays in its trap, and the job
    // goes on to its end
    {"WndProc (IEM_PROGRESS, IEM_FINISHWORK), JobWindowProc", "OnProgress, OnFinishWork",
     "an asynchronous load into the view", AsyncLoad, false, 1},
    {"WndProc (IEM_PROGRESS, IEM_FINISHWORK), JobWindowProc", "OnProgress, OnFinishWork",
     "an asynchronous save of the view", AsyncSave, false, 1},
    {"TImageryIO DoOnAcquireBitmap", "OnAcquireBitmap", "an acquired bitmap handed over", Acquire, true, 0},
    {"TImageryIO DoPreviews, TfIOPreviews::Execute", "OnDoPreviews, OnIOPreview", "the previews dialog",
     Previews, true, 0, nullptr, false},
    {"TIETransitionEffects Step, Stop", "OnTransitionStep, OnTransitionPaint, OnTransitionStop",
     "a transition's steps, then its stop", StepsThenStop, true, 0, LongTransition},
    {"TIETransitionEffects Step, Stop", "OnTransitionStep, OnTransitionPaint, OnTransitionStop",
     "a transition's last step", LastStep, true, 0, ShortTransition},
    {"TIEView NotifyBitmapChangeHandlers", "bitmap-change handlers", "AddLayer, three components following",
     [](Rig& r) { r.View->AddLayer(); }, true, 0, Followers},
    {"TIEView NotifyBitmapChangeHandlers", "bitmap-change handlers", "SetCurrentLayer, three components following",
     [](Rig& r) { r.View->SetCurrentLayer(1); }, true, 0, Followers},
};

void PrintTo(const Site& site, std::ostream* os) { *os << site.operation; }

class HandlerSites : public ::testing::TestWithParam<Site> {};

TEST_P(HandlerSites, EachRaiseLeavesTheViewWhole) {
  const Site& site = GetParam();
  auto make = [&site] {
    auto rig = std::make_unique<Rig>();
    if (site.prepare) site.prepare(*rig);
    rig->Served();
    return rig;
  };
  std::string before, done;
  long points = 0, laterBefore = 0, laterDone = 0;
  {
    auto rig = make();
    before = rig->State();
    laterBefore = LaterNotices(*rig);
  }
  {
    auto rig = make();
    tq::TFaultScope count(TFaultKind::Handler, -1);
    site.run(*rig);
    rig->Served();
    points = count.Points();
    done = rig->State();
    EXPECT_EQ(rig->Finished, site.finishes);
    laterDone = LaterNotices(*rig);
  }
  ASSERT_GT(points, 0) << "the operation told no handler";
  if (site.changes) {
    ASSERT_NE(done, before) << "the operation changed nothing";
  } else {
    ASSERT_EQ(done, before) << "the operation changed the view";
  }
  const tq::TFaultSample sample(site.operation, points);
  for (long n : sample) {
    SCOPED_TRACE("handler call " + sample.Trace(n));
    auto rig = make();
    bool raised = false;
    {
      tq::TFaultScope fault(TFaultKind::Handler, n);
      try {
        site.run(*rig);
      } catch (const tq::THandlerFault&) {
        raised = true;
      }
      ASSERT_TRUE(fault.Fired());
    }
    if (site.direct) {
      EXPECT_TRUE(raised) << "the handler's exception did not reach the caller";
    } else {
      EXPECT_FALSE(raised) << "an exception left the window procedure";
    }
    rig->Served();
    EXPECT_EQ(rig->Finished, site.finishes) << "finish notices";
    const std::string after = rig->State();
    if (after != done) {
      EXPECT_EQ(after, before) << "neither the old state nor the whole result, which is\n" << done;
    }
    EXPECT_EQ(LaterNotices(*rig), after == done ? laterDone : laterBefore) << "notices of a later call";
    if (::testing::Test::HasFailure()) break;
  }
}

std::string SiteName(const ::testing::TestParamInfo<Site>& info) { return tq::FaultTestName(info.param.operation); }
INSTANTIATE_TEST_SUITE_P(Other, HandlerSites, ::testing::ValuesIn(kSites), SiteName);

// The library builds no video graph, but a video's two messages may still reach the view's window
// (posted by anyone): only the view's own video object is believed, and while it has no graph its
// handlers are not told. The frame flag, cleared while a frame is handled, is set again, and the view
// is as it was.
TEST(VideoMessages, ReachTheViewWithoutAGraphAndLeaveItWhole) {
  Rig rig;
  int told = 0;
  rig.View->OnDShowNewFrame = ui::TNotifyEvent([&told](ui::TObject*) {
    ++told;
    tq::RaiseAtHandlerFault();
  });
  rig.View->OnDShowEvent = ui::TNotifyEvent([&told](ui::TObject*) {
    ++told;
    tq::RaiseAtHandlerFault();
  });
  TIEDirectShow* video = rig.View->GetIO()->GetDirectShow();
  ASSERT_FALSE(video->Connected());
  const std::string before = rig.State();
  struct Case {
    const char* name;
    UINT message;
    LPARAM object;
  };
  const Case kCases[] = {
      {"a frame", IEM_DSHOWNEWFRAME, reinterpret_cast<LPARAM>(video)},
      {"a graph event", IEM_DSHOWGRAPHEVENT, reinterpret_cast<LPARAM>(video)},
      {"a frame of no video", IEM_DSHOWNEWFRAME, 0},
      {"a frame of another object", IEM_DSHOWNEWFRAME, reinterpret_cast<LPARAM>(&rig)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    video->NewFrame = false;
    tq::TFaultScope fault(TFaultKind::Handler, 0);
    ASSERT_TRUE(PostMessageW(rig.View->GetHandle(), c.message, 0, c.object));
    rig.Served();
    EXPECT_FALSE(fault.Fired());
    // set again by the view for its own video object; another's message leaves the flag alone
    EXPECT_EQ(video->NewFrame, c.message == IEM_DSHOWNEWFRAME && c.object == reinterpret_cast<LPARAM>(video));
  }
  EXPECT_EQ(told, 0);
  EXPECT_EQ(rig.State(), before);
}

// A view that goes tells every component following its bitmap, also after one of them raised: each is
// told once and let go, and then the first exception reaches the caller.
TEST(BitmapFollowers, AViewGoingTellsEveryOneThenTheFirstRaiseTravelsOn) {
  TImageryVect* view = ui::New<TImageryVect>(nullptr);
  std::vector<int> told(3, 0);
  for (size_t i = 0; i < 3; ++i)
    view->AddBitmapChangeHandler([&told, i](TIEView*, bool destroying) {
      if (!destroying) return;
      ++told[i];
      throw std::runtime_error("follower " + std::to_string(i));
    });
  std::string reached;
  try {
    view->Free();
  } catch (const std::runtime_error& e) {
    reached = e.what();
  }
  EXPECT_EQ(reached, "follower 0");
  EXPECT_EQ(told, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(0, view->BitmapChangeHandlerCount());
  delete view;  // Free gave up before deleting; everything else is released already
}

}  // namespace
