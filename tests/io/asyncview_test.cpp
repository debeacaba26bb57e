// Asynchronous jobs against the synchronous road, end to end: a view on a form and a bare bitmap get
// the same layers, objects, pixels and notices either way, nothing of the view is touched off its
// thread, and a cancel either leaves the old picture (Aborting) or comes too late to undo the new one.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostenv.h"
#include "ielayer.h"
#include "ievect.h"
#include "imageryio.h"
#include "imageryview.h"
#include "importhook.h"
#include "iotest_util.h"
#include "uiforms.h"

using namespace iotest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

int gHttpPort = 0;  // of the loopback server the suite starts
int gOffThread = 0;  // read on the test's thread once the jobs are over
void CountOffThread(const TIEView*) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&gOffThread)); }

void Pump() {
  ui::Application->ProcessMessages();
  Sleep(2);
}

// Serves messages until `done` holds or 30 s have passed.
bool PumpUntil(const std::function<bool()>& done) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > 30000) return false;
    Pump();
  }
  return true;
}

std::vector<uint8_t> FileBytes(const std::string& name) {
  std::vector<unsigned char> b;
  EXPECT_TRUE(tq::ReadFileBytes(tq::WorkFile(name), b));
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Fixtures of other tools (a PNG, a layered PSD) and of the view's own streams (layers, objects).
class AsyncFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ToolsPresent()) return;
    TIEBitmap picture;
    MakePicture(picture, 48, 32);
    ASSERT_TRUE(WritePPM(picture, tq::WorkFile("async.ppm")));
    Host("pnmtopng async.ppm > async.png");
    Host("/usr/bin/convert \\( -size 40x30 xc:red \\) "
         "\\( -size 10x8 gradient:blue-yellow -repage +5+7 -set label top \\) "
         "\\( -size 6x4 xc:lime -repage +20+3 -set label small \\) -depth 8 async.psd");
    ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
    auto* vect = ui::New<TImageryVect>(form);
    MakePicture(*vect->GetIEBitmap(), 30, 20);
    TIELayer* l = vect->GetLayer(vect->AddLayer());
    MakePicture(*l->Bitmap, 7, 5);
    l->PosX = 4;
    l->PosY = 6;
    TIEVObjectRecord* t = vect->ObjectRecord(IEV_TEMPLATE);
    t->Kind = ievkBOX;
    t->X1 = 2;
    t->Y1 = 3;
    t->X2 = 17;
    t->Y2 = 12;
    vect->AddObject(*t);
    {
      TIEWideFileStream f(W(tq::WorkFile("async.lyr")), fmCreate);
      vect->SaveLayersToStream(f, -2);
    }
    {
      TIEWideFileStream f(W(tq::WorkFile("async.all")), fmCreate);
      vect->SaveLayersAndObjectsToStream(f, -2);
    }
    {
      TIEWideFileStream f(W(tq::WorkFile("async.iev")), fmCreate);
      vect->SaveObjectsToStream(f);
    }
    form->Free();
    // the loopback server of the download tests, serving this folder over http
    Host("rm -f ports.txt && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout key.pem "
         "-out cert.pem 2>/dev/null && /usr/bin/python3 \"$TQ_SOURCE_DIR/tests/io_download/netserver.py\" . cert.pem "
         "key.pem ports.txt ftp.log >server.out 2>&1 & echo $! >server.pid");
    std::vector<unsigned char> ports;
    for (int i = 0; i < 1000 && ports.empty(); ++i) {
      Sleep(10);
      tq::ReadFileBytes(tq::WorkFile("ports.txt"), ports);
    }
    ports.push_back(0);
    ASSERT_EQ(1, sscanf(reinterpret_cast<const char*>(ports.data()), "%d", &gHttpPort));
  }
  static void TearDownTestSuite() {
    if (gHttpPort) tq::RunHost("kill $(cat server.pid)");
    gHttpPort = 0;
  }
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "host tools not reachable";
    IEViewOffThreadHook = CountOffThread;
    gOffThread = 0;
  }
  void TearDown() override { IEViewOffThreadHook = nullptr; }
};

// What a job left in the view, and what it told.
struct Outcome {
  bool aborting = false;
  int finishes = 0, imageChanges = 0, offThread = 0, objects = 0;
  std::vector<std::string> layers;  // size, place and pixels of each
  std::string file;                 // a save's file as PIL reads it
};

void ExpectSameOutcome(const Outcome& sync, const Outcome& async) {
  EXPECT_EQ(sync.aborting, async.aborting);
  EXPECT_EQ(sync.finishes, 1);
  EXPECT_EQ(async.finishes, 1);
  EXPECT_EQ(sync.imageChanges, async.imageChanges);
  EXPECT_EQ(async.offThread, 0);
  EXPECT_EQ(sync.objects, async.objects);
  EXPECT_EQ(sync.layers, async.layers);
  EXPECT_EQ(sync.file, async.file);
}

std::string Describe(TIEBitmap& b, int x, int y) {
  const std::vector<uint8_t> rgb = RGBOf(b);
  return std::to_string(b.GetImageWidth()) + "x" + std::to_string(b.GetImageHeight()) + "+" + std::to_string(x) +
         "+" + std::to_string(y) + ":" + std::string(rgb.begin(), rgb.end());
}

struct ViewJob {
  const char* name;
  bool layeredFirst;  // the view holds the layers of async.lyr before the job
  std::function<void(TImageryIO& io, const std::string& tag)> run;
  const char* saved;  // the file the job writes, read back by PIL
};

// A vector view on a shown form, holding a small picture of its own.
TImageryVect* ShownView(ui::TForm* form) {
  form->SetBounds(40, 40, 300, 240);
  auto* view = ui::New<TImageryVect>(form);
  view->SetParent(form);
  view->SetBounds(5, 5, 200, 150);
  form->Show();
  MakePicture(*view->GetIEBitmap(), 12, 9);
  return view;
}

Outcome RunOnView(const ViewJob& job, bool async) {
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  TImageryVect* view = ShownView(form);
  TImageryIO* io = view->GetIO();
  if (job.layeredFirst) io->LoadByExtension(W(tq::WorkFile("async.lyr")));
  for (int i = 0; i < 5; ++i) Pump();
  Outcome o;
  view->OnImageChange = [&](ui::TObject*) { ++o.imageChanges; };
  view->SetOnFinishWorkValue([&](void*) { ++o.finishes; });
  io->Asynchronous = async;
  io->Params.PSDLoadLayers = true;
  io->Params.PSDReplaceLayers = true;
  const std::string tag = async ? "async" : "sync";
  job.run(*io, tag);
  EXPECT_TRUE(PumpUntil([&] { return o.finishes > 0; }));
  io->WaitForIOThreads(false);
  for (int i = 0; i < 10; ++i) Pump();  // a second notice would arrive now
  o.aborting = io->Aborting;
  o.objects = view->ObjectsCount();
  for (int i = 0; i < view->GetLayerCount(); ++i) {
    TIELayer* l = view->GetLayer(i);
    o.layers.push_back(Describe(*l->Bitmap, l->PosX, l->PosY));
  }
  if (job.saved)
    o.file = HostOutput(std::string("/usr/bin/python3 -c \"from PIL import Image; i=Image.open('") + job.saved + "_" +
                        tag + ".psd'); print(i.size, len(i.layers), [l[2] for l in i.layers])\"");
  o.offThread = gOffThread;
  form->Free();
  return o;
}

}  // namespace

TEST_F(AsyncFiles, JobsOnAViewMatchTheSynchronousRoad) {
  static std::vector<uint8_t> png = FileBytes("async.png"), all = FileBytes("async.all"),
                              iev = FileBytes("async.iev");
  auto fromStream = [](std::vector<uint8_t>& bytes, TIEFileFormatCode type) {
    return [&bytes, type](TImageryIO& io, const std::string&) {
      // the stream lives until the job's finish notice: RunOnView waits for it
      static TIEMemStream* s = nullptr;
      delete s;
      s = new TIEMemStream(bytes.data(), int64_t(bytes.size()));
      io.LoadStreamAsFileType(*s, type);
    };
  };
  auto file = [](const char* name) {
    return [name](TImageryIO& io, const std::string&) { io.LoadByExtension(W(tq::WorkFile(name))); };
  };
  const ViewJob jobs[] = {
      {"PNG file", false, file("async.png"), nullptr},
      {"PNG stream", false, fromStream(png, iffPNG), nullptr},
      {"PSD layers", false, file("async.psd"), nullptr},
      {"LYR file", false, file("async.lyr"), nullptr},
      {"ALL file", false, file("async.all"), nullptr},
      {"IEV file", false, file("async.iev"), nullptr},
      {"ALL stream", false, fromStream(all, iffALL), nullptr},
      {"IEV stream", false, fromStream(iev, iffIEV), nullptr},
      {"PNG download", false,
       [](TImageryIO& io, const std::string&) {
         io.LoadByExtension(W("http://127.0.0.1:" + std::to_string(gHttpPort) + "/files/async.png"));
       },
       nullptr},
      {"PSD save of layers", true,
       [](TImageryIO& io, const std::string& tag) { io.SaveByExtension(W(tq::WorkFile("saved_" + tag + ".psd"))); },
       "saved"},
  };
  for (const ViewJob& job : jobs) {
    SCOPED_TRACE(job.name);
    gOffThread = 0;
    const Outcome sync = RunOnView(job, false);
    gOffThread = 0;
    const Outcome async = RunOnView(job, true);
    EXPECT_FALSE(sync.aborting);
    ExpectSameOutcome(sync, async);
  }
}

namespace {

struct BitmapRun {
  TIEBitmap bitmap;
  TImageryIO io{&bitmap};
  int finishes = 0, progressOffThread = 0, lastPercent = -1;
  explicit BitmapRun(bool async) {
    MakePicture(bitmap, 5, 4);
    io.Asynchronous = async;
    const DWORD me = GetCurrentThreadId();
    io.OnFinishWork = [this, me](void*) {
      ++finishes;
      if (GetCurrentThreadId() != me) ++progressOffThread;
    };
    io.OnProgress = [this, me](void*, int per) {
      lastPercent = per;
      if (GetCurrentThreadId() != me) ++progressOffThread;
    };
  }
  // Until the finish notice, then a while longer for a second one.
  void Finish() {
    EXPECT_TRUE(PumpUntil([&] { return finishes > 0; }));
    io.WaitForIOThreads(false);
    for (int i = 0; i < 10; ++i) Pump();
  }
};

}  // namespace

// A bare bitmap has no window to post to: the component's handlers hear of the job on the thread that
// started it, once.
TEST_F(AsyncFiles, JobsOnABareBitmapNotifyTheStartingThreadOnce) {
  std::vector<uint8_t> png = FileBytes("async.png");
  const std::function<void(TImageryIO&)> jobs[] = {
      [](TImageryIO& io) { io.LoadByExtension(W(tq::WorkFile("async.png"))); },
      [&](TImageryIO& io) {
        static TIEMemStream* s = nullptr;
        delete s;
        s = new TIEMemStream(png.data(), int64_t(png.size()));
        io.LoadStreamAsFileType(*s, iffPNG);
      },
      [](TImageryIO& io) { io.LoadByExtension(W(tq::WorkFile("async.psd"))); },
      [](TImageryIO& io) { io.SaveByExtension(W(tq::WorkFile("bare.psd"))); },
      // the view's own files become their merged picture, made by a view of the load's own
      [](TImageryIO& io) { io.LoadByExtension(W(tq::WorkFile("async.lyr"))); },
      [](TImageryIO& io) { io.LoadByExtension(W(tq::WorkFile("async.all"))); },
      [](TImageryIO& io) { io.LoadByExtension(W(tq::WorkFile("async.iev"))); },
      [](TImageryIO& io) {
        io.LoadByExtension(W("http://127.0.0.1:" + std::to_string(gHttpPort) + "/files/async.png"));
      },
  };
  int row = 0;
  for (const auto& job : jobs) {
    SCOPED_TRACE(row++);
    BitmapRun sync(false), async(true);
    job(sync.io);
    sync.Finish();
    job(async.io);
    async.Finish();
    EXPECT_FALSE(sync.io.Aborting);
    EXPECT_FALSE(async.io.Aborting);
    EXPECT_EQ(sync.finishes, 1);
    EXPECT_EQ(async.finishes, 1);
    EXPECT_EQ(async.progressOffThread, 0);
    EXPECT_EQ(async.lastPercent, 100);
    ExpectSameImage(sync.bitmap, async.bitmap);
  }
}

namespace {

// The picture a cancelled load may leave: the old one with Aborting, or the new one whole without.
void ExpectWholeOutcome(TImageryIO& io, TIEBitmap& now, TIEBitmap& old, TIEBitmap& loaded) {
  if (io.Aborting) {
    ExpectSamePixels(old, now);
  } else {
    ExpectSamePixels(loaded, now);
  }
}

HANDLE WINAPI RefusedCreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// When the user stops a job in the cancel tests.
enum When { kBeforeTheThread, kMidFile, kAfterTheLastRow, kMidFileSynchronous };
struct StopCase {
  const char* name;
  When when;
};
const StopCase kStops[] = {{"before the thread starts", kBeforeTheThread},
                           {"mid-file", kMidFile},
                           {"after the last row", kAfterTheLastRow},
                           {"mid-file, synchronous", kMidFileSynchronous}};

// Starts the job on `run` (made asynchronous unless the row is synchronous), stops it as the row says
// and serves it to its finish notice, checking what every row expects of Aborting and of the notice.
void RunStopped(const StopCase& c, BitmapRun& run, const std::function<void(TImageryIO&)>& start) {
  if (c.when == kMidFile || c.when == kMidFileSynchronous)
    run.io.OnProgress = [&](void*, int per) {
      if (per >= 5 && per < 100) run.io.Aborting = true;  // the user's stop button
    };
  start(run.io);
  if (c.when == kBeforeTheThread) run.io.WaitForIOThreads(true);
  run.Finish();
  if (c.when == kAfterTheLastRow) {
    run.io.WaitForIOThreads(true);
    EXPECT_FALSE(run.io.Aborting);
  }
  if (c.when == kMidFileSynchronous) {
    EXPECT_TRUE(run.io.Aborting);
  }
  EXPECT_EQ(run.finishes, 1);
}

}  // namespace

TEST_F(AsyncFiles, ACancelledLoadCommitsNothing) {
  TIEBitmap big;
  MakePicture(big, 3000, 2000);
  ASSERT_TRUE(WritePPM(big, tq::WorkFile("big.ppm")));
  Host("pnmtopng big.ppm > big.png");
  const std::wstring name = W(tq::WorkFile("big.png"));
  TIEBitmap loaded;
  {
    TImageryIO reference(&loaded);
    reference.LoadByExtension(name);
    ASSERT_FALSE(reference.Aborting);
  }
  for (const StopCase& c : kStops) {
    SCOPED_TRACE(c.name);
    BitmapRun run(c.when != kMidFileSynchronous);
    TIEBitmap old;
    old.Assign(&run.bitmap);
    RunStopped(c, run, [&](TImageryIO& io) { io.LoadByExtension(name); });
    ExpectWholeOutcome(run.io, run.bitmap, old, loaded);
  }
}

// A thread the platform will not start ends the job as a failure, with its one finish notice.
TEST_F(AsyncFiles, AThreadThatCannotStartFailsTheJobWithItsNotice) {
  void** slot = nullptr;
  tq::ForEachImport([&](const char* n, void** s) {
    if (std::string(n) != "CreateThread") return true;
    slot = s;
    return false;
  });
  ASSERT_NE(slot, nullptr);
  void* real = *slot;
  ASSERT_TRUE(tq::WriteImportSlot(slot, reinterpret_cast<void*>(&RefusedCreateThread)));
  BitmapRun run(true);
  TIEBitmap old;
  old.Assign(&run.bitmap);
  run.io.LoadByExtension(W(tq::WorkFile("async.png")));
  tq::WriteImportSlot(slot, real);
  EXPECT_TRUE(run.io.Aborting);
  EXPECT_EQ(run.finishes, 1);  // before the call returned
  ExpectSamePixels(old, run.bitmap);
}

// A save the user cancels writes nothing where its file goes: no file where there was none, the old
// file's bytes where there was one, with Aborting; a cancel that comes once the file is in place
// leaves the new file and no Aborting.
TEST_F(AsyncFiles, ACancelledSaveLeavesNoFile) {
  const std::string oldFile = "async.png";  // 48 x 32, of pnmtopng
  const std::vector<uint8_t> oldBytes = FileBytes(oldFile);
  for (const StopCase& c : kStops)
    for (bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", over a file" : ", no file before"));
      const std::string name = "cancelled_save.png";
      Host("rm -f " + name + " '~ie'*.tmp" + (existed ? " && cp " + oldFile + " " + name : std::string()));
      BitmapRun run(c.when != kMidFileSynchronous);
      MakePicture(run.bitmap, 1500, 1000);
      RunStopped(c, run, [&](TImageryIO& io) { io.SaveByExtension(W(tq::WorkFile(name))); });
      EXPECT_EQ(TemporaryFiles(), 0);
      const bool left = tq::RunHost("test -f " + name) == 0;
      if (run.io.Aborting) {
        EXPECT_EQ(left, existed);
        if (existed) {
          EXPECT_EQ(FileBytes(name), oldBytes);
        }
      } else {
        EXPECT_TRUE(left);
        EXPECT_EQ(HostOutput("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" + name + "').size)\""),
                  "(1500, 1000)");
      }
    }
}

// The source text of an image is a save like any other: cancelled before its thread starts or while it
// writes, it leaves the old text file with Aborting; cancelled too late, the whole new one without.
TEST_F(AsyncFiles, ACancelledSourceTextLeavesTheOldFile) {
  const std::string name = "cancelled_source.pas", old = "unit kept;";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Host("rm -f '~ie'*.tmp");
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(name), old.data(), old.size()));
    BitmapRun job(true);
    MakePicture(job.bitmap, 600, 400);  // some 720 KB of BMP, a few MB of text
    job.io.SaveAsSourceCode(W(tq::WorkFile(name)), iffBMP, 0);
    job.io.WaitForIOThreads(true);
    job.Finish();
    EXPECT_EQ(job.finishes, 1);
    EXPECT_EQ(TemporaryFiles(), 0);
    const std::vector<uint8_t> now = FileBytes(name);
    if (job.io.Aborting) {
      EXPECT_TRUE(std::string(now.begin(), now.end()) == old) << "a file of " << now.size() << " bytes";
    } else {
      EXPECT_NE(std::string(now.begin(), now.end()).find(");\r\n"), std::string::npos);
    }
  }
}

// The stop button of a view's progress handler cancels an asynchronous load like any other cancel: the
// old picture stays with Aborting, never the rows read so far.
TEST_F(AsyncFiles, AStopFromAViewsProgressHandlerCommitsNothing) {
  TIEBitmap big;
  MakePicture(big, 3000, 2000);
  ASSERT_TRUE(WritePPM(big, tq::WorkFile("stop.ppm")));
  Host("pnmtopng stop.ppm > stop.png");
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  TImageryVect* view = ShownView(form);
  TIEBitmap old;
  old.Assign(view->GetIEBitmap());
  TImageryIO* io = view->GetIO();
  int finishes = 0;
  view->SetOnFinishWorkValue([&](void*) { ++finishes; });
  view->SetOnProgressValue([&](void*, int per) {
    if (per >= 5 && per < 100) io->Aborting = true;
  });
  io->Asynchronous = true;
  io->LoadByExtension(W(tq::WorkFile("stop.png")));
  EXPECT_TRUE(PumpUntil([&] { return finishes > 0; }));
  io->WaitForIOThreads(false);
  for (int i = 0; i < 10; ++i) Pump();
  EXPECT_EQ(finishes, 1);
  ExpectWholeOutcome(*io, *view->GetIEBitmap(), old, big);
  form->Free();
}
