// The asynchronous mode: saves on I/O threads, progress through posted messages, and a component
// freed while its thread runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostenv.h"
#include "imageryio.h"
#include "iotest_util.h"
#include "ieutils.h"
#include "uimetafile.h"

using namespace iotest;

namespace {

struct WindowLog {
  int progress = 0;
  int lastPercent = -1;
  int finish = 0;
  int update = 0;
};
WindowLog gLog;

LRESULT CALLBACK LogProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case IEM_PROGRESS: ++gLog.progress; gLog.lastPercent = int(w); return 0;
    case IEM_FINISHWORK: ++gLog.finish; return 0;
    case IEM_UPDATEVIEW: ++gLog.update; return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// A plain top-level window standing in for the view the component serves.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = LogProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TqIOTestWindow";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowW(L"TqIOTestWindow", L"io", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                          wc.hInstance, nullptr);
    gLog = WindowLog();
  }
  ~TestWindow() { DestroyWindow(hwnd_); }
  HWND get() const { return hwnd_; }
  static void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

 private:
  HWND hwnd_;
};

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// `picture` saved by a component of its own as the work file `name`: the file's path.
std::wstring SavedAs(TIEBitmap& picture, const std::string& name) {
  const std::wstring file = W(tq::WorkFile(name));
  TImageryIO writer(&picture);
  writer.SaveByExtension(file);
  EXPECT_FALSE(writer.Aborting);
  return file;
}

}  // namespace

TEST(AsyncIO, SaveRunsOnAThreadAndReportsThroughPostedMessages) {
  TestWindow window;
  TIEBitmap picture;
  MakePicture(picture, 300, 200);
  TImageryIO io(&picture);
  io.Asynchronous = true;
  io.NotifyWindow = window.get();
  const DWORD mainThread = GetCurrentThreadId();
  std::atomic<int> directOffMain{0};
  int direct = 0, finished = 0;
  io.OnProgress = [&](void*, int) {
    if (GetCurrentThreadId() != mainThread) ++directOffMain;
    ++direct;
  };
  io.OnFinishWork = [&](void*) { ++finished; };
  io.SaveByExtension(W(tq::WorkFile("async.bmp")));
  io.WaitForIOThreads(false);
  EXPECT_FALSE(io.Aborting);
  TestWindow::Pump();
  EXPECT_GT(gLog.progress, 0);
  EXPECT_LE(gLog.progress, 101);  // one message per change of the percentage
  EXPECT_EQ(gLog.lastPercent, 100);
  EXPECT_EQ(gLog.finish, 1);
  EXPECT_EQ(directOffMain.load(), 0);  // the thread never called a handler
  EXPECT_EQ(direct, 0);
  EXPECT_EQ(finished, 0);

  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("async.bmp")));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
}

TEST(AsyncIO, ComponentWithItsOwnBitmapStaysSynchronous) {
  TImageryIO io;
  io.Asynchronous = true;
  MakePicture(*io.GetIEBitmap(), 20, 10);
  int finished = 0, lastPer = -1;
  io.OnProgress = [&](void*, int per) { lastPer = per; };
  io.OnFinishWork = [&](void*) { ++finished; };
  io.SaveByExtension(W(tq::WorkFile("sync.tga")));
  EXPECT_EQ(finished, 1);  // done before the call returned
  EXPECT_EQ(lastPer, 100);
  EXPECT_NE(GetFileAttributesA(tq::WorkFile("sync.tga").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(AsyncIO, FreeingTheComponentWaitsForItsThreadAndServesMessages) {
  TestWindow window;
  TIEBitmap picture;
  MakePicture(picture, 1200, 900);
  std::unique_ptr<TImageryIO> io(new TImageryIO(&picture));
  io->Asynchronous = true;
  io->NotifyWindow = window.get();
  io->OnProgress = [](void*, int) {};
  io->OnFinishWork = [](void*) {};
  io->SaveByExtension(W(tq::WorkFile("freed.jp2")));
  io.reset();  // waits for the thread; the posted messages are dispatched meanwhile
  EXPECT_GT(gLog.progress, 0);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("freed.jp2")));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
}

// A component freed once its job has ended, its finish notice still unheard in the queue: the notice
// is heard before the component goes.
TEST(AsyncIO, AComponentFreedAfterItsJobEndedStillGivesTheFinishNotice) {
  TIEBitmap picture;
  MakePicture(picture, 40, 30);
  int finished = 0;
  std::unique_ptr<TImageryIO> io(new TImageryIO(&picture));
  io->Asynchronous = true;
  io->OnFinishWork = [&](void*) { ++finished; };  // no progress handler: the finish notice is all it posts
  io->SaveByExtension(W(tq::WorkFile("finished.bmp")));
  MSG m;
  while (!PeekMessageW(&m, nullptr, IEM_FINISHWORK, IEM_FINISHWORK, PM_NOREMOVE))
    ASSERT_NE(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_POSTMESSAGE), DWORD(WAIT_TIMEOUT));
  io.reset();
  EXPECT_EQ(finished, 1);
}

// Source text saved on a thread: the image is encoded there and the text file written from it, the
// same text as a synchronous save, with one finish notice once the file is there.
TEST(AsyncIO, SourceCodeIsEncodedAndWrittenOnTheThread) {
  TestWindow window;
  TIEBitmap picture;
  MakePicture(picture, 30, 20);
  for (uint8_t mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(mode));
    const std::string path = tq::WorkFile("source" + std::to_string(mode) + ".txt");  // the name is in the text
    std::vector<unsigned char> a, b;
    {
      TImageryIO io(&picture);
      io.SaveAsSourceCode(W(path), iffPNG, mode);
      ASSERT_FALSE(io.Aborting);
    }
    ASSERT_TRUE(tq::ReadFileBytes(path, a));
    DeleteFileA(path.c_str());
    gLog = WindowLog();
    TImageryIO io(&picture);
    io.Asynchronous = true;
    io.NotifyWindow = window.get();
    io.OnFinishWork = [](void*) {};  // heard through the window's message
    io.SaveAsSourceCode(W(path), iffPNG, mode);
    io.WaitForIOThreads(false);
    EXPECT_FALSE(io.Aborting);
    TestWindow::Pump();
    EXPECT_EQ(gLog.finish, 1);
    ASSERT_TRUE(tq::ReadFileBytes(path, b));
    EXPECT_GT(a.size(), size_t(100));
    EXPECT_TRUE(a == b);
  }
}

// Other work started on the component by a progress handler of its running job is refused, and the
// running job ends as it would alone: a stop it was asked for stays asked for, the inner call's
// failure is not its own, and it hears one finish notice. Every entry that starts work is refused
// before its first step, also those that fail before they reach the job's start.
TEST(AsyncIO, WorkStartedByAHandlerOfTheRunningJobIsRefused) {
  TIEBitmap source;
  MakePicture(source, 300, 200);
  const std::wstring file = SavedAs(source, "outer.bmp");
  const std::wstring absent = W(tq::WorkFile("absent.bmp"));
  using Inner = std::function<void(TImageryIO&)>;
  const Inner import = [](TImageryIO& io) {
    ui::TMetafile empty;
    io.ImportMetafile(empty, -1, -1, false);
  };
  const Inner aviFrame = [](TImageryIO& io) { io.LoadAVIFrame(0); };
  const Inner load = [&](TImageryIO& io) { io.LoadByExtension(absent); };
  const Inner readParams = [&](TImageryIO& io) { io.ReadParamsAsFileType(absent, iffBMP); };
  const Inner readStreamParams = [](TImageryIO& io) {
    TIEMemoryStream none;
    io.ReadStreamParamsAsFileType(none, iffBMP);
  };
  const Inner openAVI = [&](TImageryIO& io) { io.OpenAVIFile(absent); };
  struct Case {
    const char* name;
    Inner inner;
    bool asynchronous;
    bool stop;  // the handler asks the running job to stop before it starts the other work
  };
  const Case cases[] = {
      {"import, stopped", import, false, true},
      {"import, whole", import, false, false},
      {"AVI frame, stopped", aviFrame, false, true},
      {"AVI frame, whole", aviFrame, false, false},
      {"load, stopped", load, false, true},
      {"load, whole", load, false, false},
      {"asynchronous load, whole", load, true, false},
      {"asynchronous import, whole", import, true, false},
      {"empty name", [](TImageryIO& io) { io.LoadByExtension(L""); }, false, false},
      {"unknown extension", [](TImageryIO& io) { io.LoadByExtension(L"x.nosuchformat"); }, false, false},
      {"asynchronous unknown extension", [](TImageryIO& io) { io.LoadByExtension(L"x.nosuchformat"); }, true,
       false},
      {"save to an unknown extension", [](TImageryIO& io) { io.SaveByExtension(L"x.nosuchformat"); }, false, false},
      {"refused route",
       [](TImageryIO& io) {
         TIEMemoryStream none;
         io.LoadStreamAsFileType(none, iffAVI);
       },
       false, false},
      {"download", [](TImageryIO& io) { io.DownloadAndLoad(L"http://127.0.0.1:1/none.bmp"); }, false, false},
      {"memory block", [](TImageryIO& io) { io.LoadFromMemoryBlock(nullptr, 0, iffBMP); }, false, false},
      {"parameters of a memory block", [](TImageryIO& io) { io.ReadParamsFromMemoryBlock(nullptr, 0, iffBMP); },
       false, false},
      {"metafile stream",
       [](TImageryIO& io) {
         TIEMemoryStream none;
         io.LoadMetafileStream(none, -1, -1, false);
       },
       false, false},
      {"parameters of a file", readParams, false, false},
      {"parameters of a file, stopped", readParams, false, true},
      {"asynchronous parameters of a file", readParams, true, false},
      {"parameters of a stream, stopped", readStreamParams, false, true},
      {"AVI file opened, stopped", openAVI, false, true},
      {"parameters preview dialog", [](TImageryIO& io) { io.DoPreviews(ieppAll); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap picture;
    MakePicture(picture, 20, 10);
    TImageryIO io(&picture);
    io.Asynchronous = c.asynchronous;
    int refused = 0, calls = 0, finished = 0;
    io.OnProgress = [&](void*, int) {
      if (calls++) return;
      if (c.stop) io.Aborting = true;
      try {
        c.inner(io);
      } catch (const EIEError&) {
        ++refused;
      } catch (...) {  // a failure of the inner work itself: it was not refused
      }
    };
    io.OnFinishWork = [&](void*) { ++finished; };
    io.LoadByExtension(file);
    io.WaitForIOThreads(false);
    MSG m;
    while (!finished && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    TestWindow::Pump();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(bool(io.Aborting), c.stop);
    if (c.stop) {
      EXPECT_EQ(picture.GetImageWidth(), 20);
    } else {
      ExpectSamePixels(source, picture);
      EXPECT_EQ(io.Params.FileType, iffBMP);
      EXPECT_TRUE(io.Params.FileName == file);
    }
  }
}

namespace {
// A thread that loads `file` asynchronously into a picture of its own, with its notices going to
// `notices`, a window of the thread that made it, and waits for the load's thread.
struct WorkerLoad {
  std::wstring file;
  HWND notices = nullptr;
  TIEBitmap picture;
  bool aborted = true;
};

DWORD WINAPI LoadOnWorker(LPVOID p) {
  auto* w = static_cast<WorkerLoad*>(p);
  TImageryIO io(&w->picture);
  io.Asynchronous = true;
  io.OnProgress = [](void*, int) {};  // the notices go to the window
  io.OnFinishWork = [](void*) {};
  io.NotifyWindow = w->notices;
  io.LoadByExtension(w->file);
  io.WaitForIOThreads(false);
  TestWindow::Pump();  // the finish notice, passed on to the window
  w->aborted = io.Aborting;
  return 0;
}
}  // namespace

// A notice window of another thread gets the notices posted: a thread that starts a load and waits
// for it goes on while the window's own thread waits for it without serving messages, and the window
// hears them afterwards.
TEST(AsyncIO, ANoticeWindowOfAnotherThreadDoesNotHoldUpTheJob) {
  TIEBitmap source;
  MakePicture(source, 300, 200);
  TestWindow window;
  WorkerLoad work;
  work.file = SavedAs(source, "foreign.bmp");
  work.notices = window.get();
  MakePicture(work.picture, 20, 10);
  HANDLE thread = CreateThread(nullptr, 0, LoadOnWorker, &work, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD waited = WaitForSingleObject(thread, 30000);
  // a worker held up by this thread is let go, so that a failure ends the test instead of hanging it
  while (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
    MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
    TestWindow::Pump();
  }
  CloseHandle(thread);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  TestWindow::Pump();
  EXPECT_FALSE(work.aborted);
  ExpectSamePixels(source, work.picture);
  EXPECT_GT(gLog.progress, 0);
  EXPECT_EQ(gLog.lastPercent, 100);
  EXPECT_EQ(gLog.finish, 1);
}

// A finish notice heard inside a progress handler that serves messages is no report of a running
// job: its handler starts the next load, which runs whole.
TEST(AsyncIO, AFinishNoticeHeardInsideAProgressHandlerStartsTheNextLoad) {
  TIEBitmap first, next;
  MakePicture(first, 300, 200);
  MakePicture(next, 40, 30);
  const std::wstring firstFile = SavedAs(first, "first.bmp"), nextFile = SavedAs(next, "next.bmp");
  TIEBitmap picture;
  MakePicture(picture, 20, 10);
  TImageryIO io(&picture);
  io.Asynchronous = true;
  int reports = 0, finished = 0;
  bool firstWhole = false, nextStarted = false;
  std::string refusal;
  io.OnProgress = [&](void*, int) {
    if (reports++) return;
    MSG m;
    while (finished == 0 && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  };
  io.OnFinishWork = [&](void*) {
    if (finished++) return;
    firstWhole = !io.Aborting && io.Params.FileName == firstFile;
    try {
      io.LoadByExtension(nextFile);
      nextStarted = true;
    } catch (const EIEError& e) {
      refusal = e.what();
    }
  };
  io.LoadByExtension(firstFile);
  MSG m;
  while ((finished == 0 || (nextStarted && finished < 2)) && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  io.WaitForIOThreads(false);
  TestWindow::Pump();
  EXPECT_TRUE(firstWhole);
  EXPECT_TRUE(nextStarted) << refusal;
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(io.Aborting);
  ExpectSamePixels(next, picture);
  EXPECT_TRUE(io.Params.FileName == nextFile);
}

// The next load, started from a finish notice heard inside a progress handler that serves messages,
// reads a cut file: it ends as that load ends on its own, the rows that came kept and Aborting set,
// neither refused at its commit as a cancel nor turned into one when the outer handler returns.
TEST(AsyncIO, ACutFileLoadedFromAFinishNoticeInsideAProgressHandlerKeepsItsRows) {
  if (!ToolsPresent()) GTEST_SKIP();
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (40, 30)); "
       "im.putdata([((x * 37) % 256, (y * 23) % 256, ((x ^ y) * 16) % 256) for y in range(30) for x in range(40)]); "
       "im.quantize(16).convert('RGB').save('nextcut.ppm')\"");
  Host("/usr/bin/ppmtogif nextcut.ppm > nextwhole.gif 2>/dev/null");
  const unsigned long size = std::stoul(HostOutput("stat -c %s nextwhole.gif"));
  Host("head -c " + std::to_string(size * 2 / 3) + " nextwhole.gif > nextcut.gif");
  const std::wstring cutFile = W(tq::WorkFile("nextcut.gif"));
  TIEBitmap first;
  MakePicture(first, 300, 200);
  const std::wstring firstFile = SavedAs(first, "first.bmp");

  TIEBitmap alone;
  MakePicture(alone, 20, 10);
  {
    TImageryIO io(&alone);
    io.LoadByExtension(cutFile);
    ASSERT_TRUE(io.Aborting);
    ASSERT_EQ(alone.GetImageWidth(), 40);
  }

  TIEBitmap picture;
  MakePicture(picture, 20, 10);
  TImageryIO io(&picture);
  io.Asynchronous = true;
  int reports = 0, finished = 0;
  bool nextAborted = false;
  std::string refusal;
  // the first report's handler serves messages until the next load has finished too, so that the
  // next load commits while it is still at work
  io.OnProgress = [&](void*, int) {
    if (reports++) return;
    MSG m;
    while (finished < 2 && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  };
  io.OnFinishWork = [&](void*) {
    if (++finished == 2) nextAborted = io.Aborting;
    if (finished != 1) return;
    try {
      io.LoadByExtension(cutFile);
    } catch (const EIEError& e) {
      refusal = e.what();
    }
  };
  io.LoadByExtension(firstFile);
  MSG m;
  while (finished < 2 && refusal.empty() && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  io.WaitForIOThreads(false);
  TestWindow::Pump();
  ASSERT_EQ(refusal, "");
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(nextAborted);
  EXPECT_TRUE(io.Aborting);
  ExpectSamePixels(alone, picture);
  EXPECT_TRUE(io.Params.FileName == cutFile);
}

// The last progress report comes before the job's outcome is settled and its finish notice sent: a
// handler that starts the next file there is refused and told to start it from the finish notice,
// where the next load runs whole and the first one's outcome was already heard.
TEST(AsyncIO, TheNextFileStartsFromTheFinishNoticeNotFromTheLastReport) {
  TIEBitmap first, next;
  MakePicture(first, 300, 200);
  MakePicture(next, 40, 30);
  const std::wstring firstFile = SavedAs(first, "first.bmp"), nextFile = SavedAs(next, "next.bmp");
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    TIEBitmap picture;
    MakePicture(picture, 20, 10);
    TImageryIO io(&picture);
    io.Asynchronous = asynchronous;
    std::string atLastReport;
    int finished = 0;
    bool firstWhole = false;
    io.OnProgress = [&](void*, int per) {
      if (per != 100 || !atLastReport.empty()) return;
      try {
        io.LoadByExtension(nextFile);
        atLastReport = "started";
      } catch (const EIEError& e) {
        atLastReport = e.what();
      }
    };
    io.OnFinishWork = [&](void*) {
      if (finished++) return;
      firstWhole = !io.Aborting && io.Params.FileName == firstFile;
      ExpectSamePixels(first, picture);
      io.LoadByExtension(nextFile);
    };
    io.LoadByExtension(firstFile);
    MSG m;
    while (finished < 2 && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    io.WaitForIOThreads(false);
    EXPECT_NE(atLastReport.find("finish notice"), std::string::npos) << atLastReport;
    EXPECT_TRUE(firstWhole);
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(io.Aborting);
    ExpectSamePixels(next, picture);
    EXPECT_TRUE(io.Params.FileName == nextFile);
  }
}
