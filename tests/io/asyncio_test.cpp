// The asynchronous mode: saves on I/O threads, progress through posted messages, and a component
// freed while its thread runs.
#include <gtest/gtest.h>

#include <atomic>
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
// failure is not its own, and it hears one finish notice.
TEST(AsyncIO, WorkStartedByAHandlerOfTheRunningJobIsRefused) {
  TIEBitmap source;
  MakePicture(source, 300, 200);
  const std::wstring file = W(tq::WorkFile("outer.bmp"));
  {
    TImageryIO writer(&source);
    writer.SaveByExtension(file);
    ASSERT_FALSE(writer.Aborting);
  }
  enum Inner { kImport, kAVIFrame, kLoad };
  struct Case {
    const char* name;
    Inner inner;
    bool asynchronous;
    bool stop;  // the handler asks the running job to stop before it starts the other work
  };
  const Case cases[] = {
      {"import, stopped", kImport, false, true},    {"import, whole", kImport, false, false},
      {"AVI frame, stopped", kAVIFrame, false, true}, {"AVI frame, whole", kAVIFrame, false, false},
      {"load, stopped", kLoad, false, true},        {"load, whole", kLoad, false, false},
      {"asynchronous load, whole", kLoad, true, false}, {"asynchronous import, whole", kImport, true, false},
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
        ui::TMetafile empty;
        switch (c.inner) {
          case kImport: io.ImportMetafile(empty, -1, -1, false); break;
          case kAVIFrame: io.LoadAVIFrame(0); break;
          case kLoad: io.LoadByExtension(W(tq::WorkFile("absent.bmp"))); break;
        }
      } catch (const EIEError&) {
        ++refused;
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
    }
  }
}
