// The load roads that do not go through a codec of the library, and the component working
// asynchronously, failed part-way as the format sweeps fail theirs (iofaults_test.cpp): a metafile,
// a format an application registered, the image view's own files (layers, and layers with objects),
// and a save handed to an I/O thread. A failed load keeps the old picture with its
// parameters, metadata and file name; a whole one gives the new picture, named; one finish notice
// either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

#include "hostenv.h"
#include "ieformats.h"
#include "importhook.h"
#include "ievect.h"
#include "iofaults_rig.h"
#include "uiforms.h"
#include "../io/iotest_util.h"

namespace {

using namespace iofaults;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// An enhanced metafile drawn by the platform: a filled box and a line.
void WriteEMF(const std::string& path) {
  RECT frame{0, 0, 1000, 600};  // hundredths of a millimetre
  HDC dc = CreateEnhMetaFileA(nullptr, path.c_str(), &frame, nullptr);
  ASSERT_NE(dc, nullptr);
  HBRUSH brush = CreateSolidBrush(RGB(200, 40, 10));
  const RECT box{4, 3, 20, 12};
  FillRect(dc, &box, brush);
  DeleteObject(brush);
  MoveToEx(dc, 0, 0, nullptr);
  LineTo(dc, 30, 20);
  DeleteEnhMetaFile(CloseEnhMetaFile(dc));
}

// A placeable Windows metafile, written word by word: a box filled in one colour on a 600 x 400
// window, 1440 units an inch.
std::vector<uint8_t> PlaceableWMF() {
  std::vector<uint8_t> f;
  auto u16 = [&](unsigned v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u32(0x9AC6CDD7);
  u16(0);  // handle
  for (unsigned v : {0u, 0u, 600u, 400u}) u16(v);
  u16(1440);
  u32(0);
  unsigned sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) sum ^= f[i] | (f[i + 1] << 8);
  u16(sum);
  // the header, then the records: window origin and extent, a solid brush selected, the box, the end
  u16(1), u16(9), u16(0x300), u32(9 + 5 + 5 + 7 + 4 + 7 + 3), u16(1), u32(7), u16(0);
  u32(5), u16(0x020B), u16(0), u16(0);
  u32(5), u16(0x020C), u16(400), u16(600);
  u32(7), u16(0x02FC), u16(0), u32(RGB(200, 40, 10)), u16(0);
  u32(4), u16(0x012D), u16(0);
  u32(7), u16(0x041B), u16(300), u16(500), u16(100), u16(100);
  u32(3), u16(0);
  return f;
}

// A format an application registers: "APX", width, height, then B, G, R rows from the top.
constexpr TIEFileFormatCode kAppFormat = 120;

void AppRead(TIEStream& s, TIEBitmap& b, TIOParamsVals& p, bool paramsOnly, TIECodecProgress& progress) {
  uint8_t h[5];
  if (s.Read(h, 5) != 5 || std::memcmp(h, "APX", 3) != 0) {
    progress.Abort();
    return;
  }
  p.Width = h[3];
  p.Height = h[4];
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  if (paramsOnly) return;
  if (!b.Allocate(h[3], h[4], ie24RGB)) {
    progress.Abort();
    return;
  }
  for (int y = 0; y < h[4]; ++y)
    if (s.Read(b.GetRowAddress(y), 3 * h[3]) != 3 * h[3]) {
      progress.Abort();
      return;
    }
}

std::vector<uint8_t> AppFile() {
  TIEBitmap b;
  Picture(b, false);
  std::vector<uint8_t> f = {'A', 'P', 'X', uint8_t(b.GetImageWidth()), uint8_t(b.GetImageHeight())};
  for (int y = 0; y < b.GetImageHeight(); ++y)
    f.insert(f.end(), b.GetRowAddress(y), b.GetRowAddress(y) + 3 * b.GetImageWidth());
  return f;
}

class Registered {
 public:
  Registered() {
    auto* e = new TIEFileFormatInfo();
    e->FileType = kAppFormat;
    e->DisplayName = "Application format";
    e->Extensions = "APX";
    e->ReadProc = AppRead;
    IEAddFileFormat(e);
  }
  ~Registered() { IERemoveFileFormat(kAppFormat); }
};

// The view's own files of a 20 x 12 picture with a layer of 7 x 5 at (4, 6) and, in the file of
// both, a box object.
void WriteViewFiles() {
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  auto* vect = ui::New<TImageryVect>(form);
  Picture(*vect->GetIEBitmap(), false);
  TIELayer* l = vect->GetLayer(vect->AddLayer());
  iotest::MakePicture(*l->Bitmap, 7, 5);
  l->PosX = 4;
  l->PosY = 6;
  TIEVObjectRecord* t = vect->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBOX;
  t->X1 = 2, t->Y1 = 3, t->X2 = 17, t->Y2 = 10;
  vect->AddObject(*t);
  {
    TIEWideFileStream f(Wide(tq::WorkFile("roads.lyr")), fmCreate);
    vect->SaveLayersToStream(f, -2);
  }
  {
    TIEWideFileStream f(Wide(tq::WorkFile("roads.all")), fmCreate);
    vect->SaveLayersAndObjectsToStream(f, -2);
  }
  form->Free();
}

// The threads of this process.
int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// Runs an asynchronous operation to its end: waits for its I/O thread, serves the messages it posted
// to the starting thread (the finish notice comes last), and waits until the thread has ended, so
// that what its run-time gives back as it ends is not counted as held.
void RunToTheEnd(TImageryIO& io, const std::function<void()>& start) {
  const int threads = ThreadCount();
  io.Asynchronous = true;
  start();
  io.WaitForIOThreads(false);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  for (int i = 0; i < 5000 && ThreadCount() > threads; ++i) Sleep(1);
}

// A load road into the target, the whole load checked un-faulted first (its size where width > 0).
Road LoadRoad(const std::string& name, Target target, std::function<void(TImageryIO&)> load,
              TIEFileFormatCode type, int width, int height) {
  {
    Rig rig(target);
    load(*rig.IO);
    EXPECT_FALSE(rig.IO->Aborting) << name;
    EXPECT_EQ(rig.IO->Params.FileType, type) << name;
    EXPECT_EQ(rig.IO->Params.ExifMake, "") << name << ": the older picture's metadata stayed";
    EXPECT_EQ(rig.Finished, 1) << name;
    if (target == Target::Bitmap && width > 0) {
      EXPECT_EQ(rig.Bitmap()->GetImageWidth(), width) << name;
      EXPECT_EQ(rig.Bitmap()->GetImageHeight(), height) << name;
    }
  }
  Road road{name + " into " + TargetName(target), [load](Rig& r) { load(*r.IO); }, [](Rig& r) { return r.State(); }};
  road.target = target;
  road.platformKind = target == Target::ViewInPlatformBitmap || target == Target::ImageControl;
  if (target != Target::Bitmap) road.sampleUpTo = 12;
  return road;
}

// The platform objects are swept too: the metafile handle made of the file's bytes, and the DIB
// sections and memory DCs it is played into (over the background, then over black and white).
TEST(OtherLoadRoads, AMetafileKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const std::string path = tq::WorkFile("roads.emf");
  WriteEMF(path);
  if (HasFatalFailure()) return;
  const std::wstring wpath = Wide(path);
  Road file = LoadRoad("EMF from a file", Target::Bitmap, [wpath](TImageryIO& io) { io.LoadByExtension(wpath); },
                       iffEMF, -1, -1);
  file.platformKind = true;
  SweepRoad(file);
  if (HasFailure()) return;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
  Road stream = LoadRoad("EMF from a stream", Target::Bitmap,
                         [bytes](TImageryIO& io) {
                           TIEMemStream s(bytes.data(), int64_t(bytes.size()));
                           io.LoadMetafileStream(s, -1, -1, true);
                         },
                         iffEMF, -1, -1);
  stream.platformKind = true;
  SweepRoad(stream);
  if (HasFailure()) return;
  const std::vector<uint8_t> wmf = PlaceableWMF();
  Road windows = LoadRoad("a placeable WMF from a stream", Target::Bitmap,
                          [wmf](TImageryIO& io) {
                            TIEMemStream s(wmf.data(), int64_t(wmf.size()));
                            io.LoadMetafileStream(s, -1, -1, true);
                          },
                          iffWMF, -1, -1);
  windows.platformKind = true;
  SweepRoad(windows);
}

TEST(OtherLoadRoads, ARegisteredFormatKeepsTheOldPictureOrGivesTheWholeNewOne) {
  Registered registered;
  const std::vector<uint8_t> file = AppFile();
  const std::string path = tq::WorkFile("roads.apx");
  ASSERT_TRUE(tq::WriteFileBytes(path, file.data(), file.size()));
  const std::wstring wpath = Wide(path);
  SweepRoad(LoadRoad("a registered format from a file", Target::Bitmap,
                     [wpath](TImageryIO& io) { io.LoadByExtension(wpath); }, kAppFormat, 20, 12));
  if (HasFailure()) return;
  SweepRoad(LoadRoad("a registered format from a stream", Target::Bitmap,
                     [file](TImageryIO& io) {
                       TIEMemStream s(file.data(), int64_t(file.size()));
                       io.LoadStreamAsFileType(s, kAppFormat);
                     },
                     0, 20, 12));
}

struct ViewFileCase {
  const char* name;
  const char* file;
  TIEFileFormatCode type;
  Target target;
};
const ViewFileCase kViewFileCases[] = {
    {"LayersMergedIntoABitmap", "roads.lyr", iffLYR, Target::Bitmap},
    {"LayersAndObjectsMergedIntoABitmap", "roads.all", iffALL, Target::Bitmap},
    {"LayersIntoAView", "roads.lyr", iffLYR, Target::ViewInMemory},
};

class ViewFiles : public ::testing::TestWithParam<ViewFileCase> {};

TEST_P(ViewFiles, KeepTheOldPictureOrGiveTheWholeNewOne) {
  const ViewFileCase& c = GetParam();
  WriteViewFiles();
  const std::wstring wpath = Wide(tq::WorkFile(c.file));
  SweepRoad(LoadRoad(std::string("a view file (") + c.file + ")", c.target,
                     [wpath](TImageryIO& io) { io.LoadByExtension(wpath); }, c.type, 20, 12));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ViewFiles, ::testing::ValuesIn(kViewFileCases),
                         [](const ::testing::TestParamInfo<ViewFileCase>& i) { return std::string(i.param.name); });

// The component over a caller's bitmap with Asynchronous on: the job goes to an I/O thread, which
// the caller waits for, and the notices it posted are served. Faults on the calling thread: the job,
// the thread's registration, the notices and what the job hands back to that thread.
TEST(Asynchronous, ASaveToAStreamGivesTheWholeFileOrSaysItFailed) {
  Road road{"an asynchronous BMP save to a stream",
            [](Rig& r) { RunToTheEnd(*r.IO, [&] { r.IO->SaveStreamAsFileType(r.Stream, iffBMP); }); },
            [](Rig& r) {
              std::string s = PictureOf(r.Bitmap());
              if (!r.IO->Aborting && r.Stream.GetSize() > 0)
                s += " | " + std::to_string(r.Stream.GetSize()) + " bytes #" +
                     std::to_string(Hash(2166136261u, static_cast<const uint8_t*>(r.Stream.Memory()),
                                         size_t(r.Stream.GetSize())));
              return s;
            },
            [](Rig& r) { Picture(*r.Bitmap(), false); }};
  {
    Rig rig;
    road.prepare(rig);
    road.run(rig);
    ASSERT_FALSE(rig.IO->Aborting);
    EXPECT_EQ(rig.Finished, 1);
    ASSERT_GT(rig.Stream.GetSize(), 20 * 12 * 3);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("roads.bmp"), rig.Stream.Memory(), size_t(rig.Stream.GetSize())));
    if (iotest::ToolsPresent()) EXPECT_EQ(iotest::HostOutput("/usr/bin/identify -format '%w %h' roads.bmp"), "20 12");
  }
  SweepRoad(road);
}


// An asynchronous load: the file or stream is read on an I/O thread, its progress handled on the
// starting thread while the thread goes on reading. A cancel or a raise there, or memory refused,
// keeps the old picture with its parameters, however far the reader got; one finish notice. The
// stream is loaded by its content, found before the job starts.
// The asynchronous load's fixture: a PNG another tool wrote, as a file and as bytes.
void AsyncFixture(std::string& path, std::vector<unsigned char>& bytes) {
  path = tq::WorkFile("roads-async.png");
  {
    TIEBitmap b;
    Picture(b, true);
    if (iotest::ToolsPresent()) {
      ASSERT_TRUE(iotest::WritePPM(b, tq::WorkFile("roads-async.ppm")));
      std::remove(path.c_str());
      iotest::Host("/usr/bin/convert roads-async.ppm roads-async.png");
    } else {
      TImageryIO io(&b);
      io.SaveByExtension(Wide(path));
      ASSERT_FALSE(io.Aborting);
    }
  }
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
}

Road AsyncFileRoad(const std::wstring& wpath) {
  return LoadRoad("an asynchronous PNG load from a file", Target::Bitmap,
                  [wpath](TImageryIO& io) { RunToTheEnd(io, [&] { io.LoadByExtension(wpath); }); }, iffPNG, 20, 12);
}

TEST(Asynchronous, ALoadKeepsTheOldPictureOrGivesTheWholeNewOne) {
  std::string path;
  std::vector<unsigned char> bytes;
  AsyncFixture(path, bytes);
  if (HasFatalFailure()) return;
  const std::wstring wpath = Wide(path);
  Road file = AsyncFileRoad(wpath);
  Road stream = LoadRoad("an asynchronous PNG load from a stream by its content", Target::Bitmap,
                         [bytes](TImageryIO& io) {
                           TIEMemStream s(bytes.data(), int64_t(bytes.size()));
                           RunToTheEnd(io, [&] { io.LoadStreamAsFileType(s, 0); });
                         },
                         iffPNG, 20, 12);
  // each run starts a thread and waits for it: a smaller sample keeps the row to seconds
  for (Road* road : {&file, &stream}) {
    road->sampleUpTo = 10;
    SweepRoad(*road);
    if (HasFailure()) return;
  }
}

// Memory refused on any thread: the I/O thread's own storage, its reader's blocks (libpng's and
// zlib's among them), the notices it posts (its thread-locals, first touched there, take the store's
// reserve when refused). Each run starts a thread and waits for it: a sample keeps the row to seconds.
TEST(Asynchronous, ALoadRefusedMemoryOnAnyThreadKeepsTheOldPictureOrGivesTheWholeNewOne) {
  std::string path;
  std::vector<unsigned char> bytes;
  AsyncFixture(path, bytes);
  if (HasFatalFailure()) return;
  Road anyThread = AsyncFileRoad(Wide(path));
  anyThread.name += ", memory refused on any thread";
  anyThread.anyThread = true;
  anyThread.sampleUpTo = 4;
  SweepRoad(anyThread);
}

// The reader's own memory refused while it reads the rows: what it read until then is what the memory
// allowed, not what a cut file holds, so the load gives the whole picture or keeps the old one, on
// the calling thread as on an I/O thread. Every point: a load here costs milliseconds.
TEST(ReaderMemory, ALoadWhoseReaderFindsNoMemoryKeepsTheOldPictureOrGivesTheWholeNewOne) {
  std::string path;
  std::vector<unsigned char> bytes;
  AsyncFixture(path, bytes);
  if (HasFatalFailure()) return;
  const std::wstring wpath = Wide(path);
  Road road = LoadRoad("a PNG load from a file", Target::Bitmap, [wpath](TImageryIO& io) { io.LoadByExtension(wpath); },
                       iffPNG, 20, 12);
  road.name += ", memory refused";
  road.anyThread = true;  // the allocation kinds only: a handler's stop keeps the rows read
  road.sampleUpTo = 0;
  SweepRoad(road);
}

// Holds the I/O thread at its first read or write from a byte position on (or, with a percentage
// given, once it has posted a progress notice of that percentage or more), until the test lets it go
// on: the progress handler then runs on the starting thread while the job is still at work, every
// time. The calls of the test's own thread are never held.
class IOHold {
 public:
  explicit IOHold(int64_t from, int fromPercent = 101)
      : from_(from),
        fromPercent_(fromPercent),
        testThread_(GetCurrentThreadId()),
        reached_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~IOHold() {
    CloseHandle(reached_);
    CloseHandle(release_);
  }
  IOHold(const IOHold&) = delete;
  IOHold& operator=(const IOHold&) = delete;
  // Every read and write passes here with its position; false: the held one is refused.
  bool Pass(int64_t position) {
    if (GetCurrentThreadId() == testThread_ || position < from_ || InterlockedExchange(&taken_, 1)) return true;
    SetEvent(reached_);
    WaitForSingleObject(release_, 10000);
    return !refuse;
  }
  void PassNotice(int percent) {
    if (percent >= fromPercent_) Pass(from_);
  }
  bool WaitReached() { return WaitForSingleObject(reached_, 10000) == WAIT_OBJECT_0; }
  void Release() { SetEvent(release_); }
  bool refuse = false;  // the held write fails when let go

 private:
  int64_t from_;
  int fromPercent_;
  DWORD testThread_;
  HANDLE reached_, release_;
  volatile LONG taken_ = 0;
};

// A caller's stream whose reads pass the hold.
class HeldReadStream : public TIEMemStream {
 public:
  HeldReadStream(const void* block, int64_t size, IOHold& hold) : TIEMemStream(block, size), hold_(hold) {}
  int32_t Read(void* buffer, int32_t count) override {
    return hold_.Pass(GetPosition()) ? TIEMemStream::Read(buffer, count) : 0;
  }

 private:
  IOHold& hold_;
};

// A BMP of the picture that another tool wrote (this library's writer when the tools are missing),
// as WorkFile(base + ".bmp"), and its bytes.
void ForeignBMP(TIEBitmap& b, const std::string& base, std::vector<unsigned char>& bytes) {
  const std::string path = tq::WorkFile(base + ".bmp");
  if (iotest::ToolsPresent()) {
    ASSERT_TRUE(iotest::WritePPM(b, tq::WorkFile(base + ".ppm")));
    std::remove(path.c_str());
    iotest::Host("/usr/bin/convert " + base + ".ppm -type TrueColor BMP3:" + base + ".bmp");
  } else {
    TImageryIO io(&b);
    io.SaveByExtension(Wide(path));
  }
  ASSERT_TRUE(tq::ReadFileBytes(path, bytes));
}

// A progress handler that stops an asynchronous load, or raises, while the I/O thread is reading:
// the reader stops at the stop it sees, and the rows it read never become the picture, even when the
// thread gets to its commit before the handler has returned. The old picture stays, the load says
// it failed, one finish notice.
TEST(Asynchronous, ALoadStoppedByItsProgressHandlerKeepsTheOldPicture) {
  TIEBitmap b;
  Picture(b, false);
  std::vector<unsigned char> bytes;
  ForeignBMP(b, "roads-held", bytes);
  if (HasFatalFailure()) return;
  ASSERT_GT(bytes.size(), size_t(20 * 12 * 3));
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "the handler raises" : "the handler sets Aborting");
    Rig rig;
    const std::string old = rig.State();
    IOHold hold(int64_t(bytes.size()) - 6 * 20 * 3);
    HeldReadStream stream(bytes.data(), int64_t(bytes.size()), hold);
    bool stopped = false;
    rig.IO->OnProgress = [&](void*, int percent) {
      if (stopped || percent >= 100) return;
      stopped = true;
      rig.IO->Aborting = true;  // what the reader sees first
      hold.Release();
      // the thread reads on, stops at the flag and gets to its commit while this handler still runs
      rig.IO->WaitForIOThreads(false);
      if (raises) throw std::runtime_error("progress handler");
    };
    RunToTheEnd(*rig.IO, [&] { rig.IO->LoadStreamAsFileType(stream, iffBMP); });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(rig.IO->Aborting) << "a stopped load reported as success";
    EXPECT_EQ(rig.State(), old);
    EXPECT_EQ(rig.Finished, 1);
  }
}

IOHold* gHold = nullptr;

int64_t FilePosition(HANDLE h) {
  LARGE_INTEGER zero{}, pos{};
  return SetFilePointerEx(h, zero, &pos, FILE_CURRENT) ? pos.QuadPart : 0;
}

// The program's file writes go through this while a row runs.
BOOL WINAPI HeldWriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED o) {
  static auto real = reinterpret_cast<decltype(&WriteFile)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile")));
  if (gHold && !gHold->Pass(FilePosition(h))) {
    if (done) *done = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return real(h, buffer, count, done, o);
}

// A reader of a file may take the whole file in one read before its rows: its job is held at the
// progress notice it posts instead.
BOOL WINAPI HeldPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static auto real = reinterpret_cast<decltype(&PostMessageW)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "PostMessageW")));
  const BOOL posted = real(window, message, wParam, lParam);
  if (gHold && message == IEM_PROGRESS) gHold->PassNotice(int(wParam));
  return posted;
}

// A caller's stream whose writes pass the hold.
class HeldWriteStream : public TIEMemoryStream {
 public:
  explicit HeldWriteStream(IOHold& hold) : hold_(hold) {}
  int32_t Write(const void* buffer, int32_t count) override {
    return hold_.Pass(GetPosition()) ? TIEMemoryStream::Write(buffer, count) : 0;
  }

 private:
  IOHold& hold_;
};

// What a raising handler throws: as the exception is dropped, after the component took the raise as
// a stop, it lets the held thread go on and waits for it to end (once, whatever copies were made).
class WaitsForTheJob {
 public:
  WaitsForTheJob(IOHold& hold, TImageryIO& io, bool& waited) : hold_(&hold), io_(&io), waited_(&waited) {}
  ~WaitsForTheJob() {
    if (*waited_) return;
    *waited_ = true;
    hold_->Release();
    io_->WaitForIOThreads(false);
  }

 private:
  IOHold* hold_;
  TImageryIO* io_;
  bool* waited_;
};

// How the progress handler on the starting thread stops the held job.
enum class Stop {
  Raise,               // raises; the stop is the component's answer to the raise
  Cancel,              // sets Aborting, lets the job go on and waits for it to end
  CancelAmidMessages,  // serves the notices queued meanwhile (nested in itself), then as Cancel
  ViewHandler,         // as Cancel, from the progress handler of an attached view on a form
  RefusedWrite,        // the held write is refused; once the job has ended, the handler sets Aborting
};

struct HeldCase {
  bool file;  // a file, else a stream
  bool save;  // a save, else a load
  Stop stop;
};

std::string HeldCaseName(const HeldCase& c) {
  static const char* kStops[] = {"raises", "cancels", "cancels amid messages", "a view's handler cancels",
                                 "a write is refused, then the handler cancels"};
  return std::string(c.save ? "save to a " : "load from a ") + (c.file ? "file" : "stream") + ", " +
         kStops[int(c.stop)];
}

// A rig over a bitmap, or a view on a form (not shown) whose window hears the job's notices.
struct HeldRig {
  explicit HeldRig(bool view) {
    if (view) form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
    rig.reset(new Rig(view ? Target::ViewInMemory : Target::Bitmap));
    if (view) rig->View->SetParent(form);
  }
  ~HeldRig() {
    rig.reset();
    if (form) form->Free();
  }
  ui::TForm* form = nullptr;
  std::unique_ptr<Rig> rig;
};

// A progress handler stops an asynchronous save or load, or raises, while the I/O thread is held
// half-way through the rows; the thread goes on, obeys the stop and ends while the handler still runs.
// The job must then say it failed (a save leaving the old file whole, a load the old picture), or
// give the whole result; one finish notice either way.
TEST(Asynchronous, AJobStoppedWhileItsThreadIsHeldGivesTheWholeResultOrSaysItFailed) {
  tq::TImportHook writeHook("WriteFile", reinterpret_cast<void*>(&HeldWriteFile));
  tq::TImportHook postHook("PostMessageW", reinterpret_cast<void*>(&HeldPostMessage));
  ASSERT_TRUE(writeHook.Active() && postHook.Active());
  // What a load reads: a BMP another tool wrote, of enough rows to be held half-way through.
  const std::string loadPath = tq::WorkFile("roads-held-big.bmp");
  std::vector<unsigned char> loadBytes;
  {
    TIEBitmap b;
    iotest::MakePicture(b, 400, 300);
    ForeignBMP(b, "roads-held-big", loadBytes);
    if (HasFatalFailure()) return;
  }
  ASSERT_GT(loadBytes.size(), size_t(400 * 300 * 3));
  const std::string savePath = tq::WorkFile("roads-held-save.bmp");
  const std::string olderFile = "an older file, to be kept whole";

  std::vector<HeldCase> cases;
  for (const bool file : {false, true})
    for (const bool save : {true, false})
      for (const Stop stop : {Stop::Raise, Stop::Cancel, Stop::CancelAmidMessages, Stop::ViewHandler})
        cases.push_back({file, save, stop});
  cases.push_back({false, true, Stop::RefusedWrite});
  cases.push_back({true, true, Stop::RefusedWrite});

  for (const HeldCase& c : cases) {
    SCOPED_TRACE(HeldCaseName(c));
    const bool view = c.stop == Stop::ViewHandler;
    // The whole result, from the same operation run synchronously on a rig of the same kind.
    std::vector<unsigned char> wholeSave;
    std::string wholeLoad;
    {
      HeldRig ref(view);
      Rig& r = *ref.rig;
      if (c.save) {
        Picture(*r.Bitmap(), false);
        r.IO->SaveStreamAsFileType(r.Stream, iffBMP);
        ASSERT_FALSE(r.IO->Aborting);
        const auto* p = static_cast<const unsigned char*>(r.Stream.Memory());
        wholeSave.assign(p, p + r.Stream.GetSize());
      } else {
        if (c.file) r.IO->LoadByExtension(Wide(loadPath));
        else {
          TIEMemStream s(loadBytes.data(), int64_t(loadBytes.size()));
          r.IO->LoadStreamAsFileType(s, iffBMP);
        }
        ASSERT_FALSE(r.IO->Aborting);
        wholeLoad = r.State();
      }
    }
    // held after the header and three rows of the save, half-way through the load (a file's reader
    // takes the whole file in one read: at its notice of half the rows)
    IOHold hold(c.save ? 54 + 3 * 60 : c.file ? INT64_MAX : int64_t(loadBytes.size()) / 2, c.save || !c.file ? 101 : 50);
    HeldRig held(view);
    Rig& r = *held.rig;
    TImageryIO& io = *r.IO;
    if (c.save) Picture(*r.Bitmap(), false);
    if (c.file && c.save) {
      ASSERT_TRUE(tq::WriteFileBytes(savePath, olderFile.data(), olderFile.size()));
    }
    // a save leaves the picture as it was (its file name and type are the save's)
    const std::string old = c.save ? PictureOf(r.Bitmap()) : r.State();
    int calls = 0;
    bool stopped = false, waited = false;
    TIEProgressEvent handler = [&](void*, int percent) {
      ++calls;
      if (stopped || percent >= 100) return;
      stopped = true;
      if (!hold.WaitReached()) {
        ADD_FAILURE() << "the I/O thread never got to the hold";
        hold.Release();
        return;
      }
      switch (c.stop) {
        case Stop::Raise:
          throw WaitsForTheJob(hold, io, waited);
        case Stop::CancelAmidMessages: {
          const int before = calls;
          MSG m;
          while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
          }
          EXPECT_GT(calls, before) << "no notice was served inside the handler";
        }
          [[fallthrough]];
        case Stop::Cancel:
        case Stop::ViewHandler:
          io.Aborting = true;
          hold.Release();
          io.WaitForIOThreads(false);
          return;
        case Stop::RefusedWrite:
          hold.refuse = true;
          hold.Release();
          io.WaitForIOThreads(false);
          io.Aborting = true;
          return;
      }
    };
    if (view) r.View->SetOnProgressValue(handler);
    else io.OnProgress = handler;

    HeldWriteStream out(hold);
    HeldReadStream in(loadBytes.data(), int64_t(loadBytes.size()), hold);
    gHold = &hold;
    RunToTheEnd(io, [&] {
      if (c.save && c.file) io.SaveByExtension(Wide(savePath));
      else if (c.save) io.SaveStreamAsFileType(out, iffBMP);
      else if (c.file) io.LoadByExtension(Wide(loadPath));
      else io.LoadStreamAsFileType(in, iffBMP);
    });
    hold.Release();  // in case the handler never ran
    gHold = nullptr;
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.Finished, 1);
    if (c.save) {
      std::vector<unsigned char> written;
      if (c.file) {
        ASSERT_TRUE(tq::ReadFileBytes(savePath, written));
      } else {
        const auto* p = static_cast<const unsigned char*>(out.Memory());
        written.assign(p, p + out.GetSize());
      }
      if (io.Aborting && c.file) {
        EXPECT_EQ(std::string(written.begin(), written.end()), olderFile) << "the older file was not kept";
      } else if (!io.Aborting) {
        EXPECT_TRUE(written == wholeSave) << "a save reported as success left " << written.size()
                                          << " bytes, not the whole " << wholeSave.size();
      }
      EXPECT_EQ(PictureOf(r.Bitmap()), old);
    } else {
      EXPECT_EQ(r.State(), io.Aborting ? old : wholeLoad) << (io.Aborting ? "a failed load changed the picture"
                                                                          : "a cut load reported as success");
    }
  }
}

// ---- the view's part of a job, and the finish notice -----------------------------------------------

DWORD gTestThread = 0;
HANDLE gHandlerRunning = nullptr;  // set by the progress handler the held hand-over waits for
volatile LONG gHandedOver = 0;

bool IsJobWindow(HWND window) {
  wchar_t name[32] = {};
  return GetClassNameW(window, name, 32) && std::wcscmp(name, L"TIEIOJobWindow") == 0;
}

// The I/O thread hands the view's part of its job to the starting thread: just before, it reports
// its progress (as a reader's last rows would), and the hand-over waits until that report's handler
// runs, so that the view's part runs inside the handler (which serves messages while it waits).
LRESULT WINAPI HeldSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static auto real = reinterpret_cast<decltype(&SendMessageW)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "SendMessageW")));
  if (gHandlerRunning && GetCurrentThreadId() != gTestThread && IsJobWindow(window) &&
      !InterlockedExchange(&gHandedOver, 1)) {
    PostMessageW(window, IEM_PROGRESS, 50, 0);
    WaitForSingleObject(gHandlerRunning, 10000);
  }
  return real(window, message, wParam, lParam);
}

// A vector view (layers and objects) with a picture and one box, whose component loads.
struct VectRig {
  VectRig() : View(ui::New<TImageryVect>(nullptr)) {
    View->SetLegacyBitmapValue(false);
    View->GetIEBitmap()->Allocate(9, 7, ie24RGB);
    OlderPattern(View->GetIEBitmap(), 30, false);
    View->UpdateView();
    TIEVObjectRecord* t = View->ObjectRecord(IEV_TEMPLATE);
    t->Kind = ievkBOX;
    t->X1 = 1, t->Y1 = 1, t->X2 = 5, t->Y2 = 4;
    View->AddObject(*t);
    View->SetOnFinishWorkValue([this](void*) { ++Finished; });
  }
  ~VectRig() { View->Free(); }
  std::string State() {
    return PictureOf(View->GetIEBitmap()) + " layers " + std::to_string(View->GetLayerCount()) + " objects " +
           std::to_string(View->ObjectsCount());
  }
  TImageryVect* View;
  int Finished = 0;
};

// The first half of a layers stream or an objects stream (of a 20 x 12 picture with a layer and a
// box): its header is whole, its body cut.
std::string CutViewStream(TIEFileFormatCode type) {
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  auto* vect = ui::New<TImageryVect>(form);
  Picture(*vect->GetIEBitmap(), false);
  iotest::MakePicture(*vect->GetLayer(vect->AddLayer())->Bitmap, 7, 5);
  TIEVObjectRecord* t = vect->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBOX;
  t->X1 = 2, t->Y1 = 3, t->X2 = 17, t->Y2 = 10;
  vect->AddObject(*t);
  vect->AddObject(*t);
  TIEMemoryStream out;
  if (type == iffLYR) vect->SaveLayersToStream(out, -2);
  else vect->SaveObjectsToStream(out);
  form->Free();
  const auto* p = static_cast<const char*>(out.Memory());
  return std::string(p, p + out.GetSize() / 2);
}

// The view's part of an asynchronous load (layers or objects read from a stream) fails once the load
// has passed its commit, by saying so or by raising (a body cut short), while a progress handler of
// the job still runs: the handler waits for the job to end and then asks to stop. Neither the job's
// end nor the stop, both finding the load past its commit, may take the failure for a success.
TEST(Asynchronous, AViewPartFailingAfterTheCommitStaysAFailureWhenAStopOverlapsIt) {
  tq::TImportHook sendHook("SendMessageW", reinterpret_cast<void*>(&HeldSendMessage));
  ASSERT_TRUE(sendHook.Active());
  gTestThread = GetCurrentThreadId();
  const std::string foreign = "neither layers nor objects, only these bytes";
  const struct {
    const char* name;
    TIEFileFormatCode type;
    std::string bytes;
  } kCases[] = {{"layers from a stream of other bytes", iffLYR, foreign},
                {"objects from a stream of other bytes", iffIEV, foreign},
                {"layers from a stream cut short", iffLYR, CutViewStream(iffLYR)},
                {"objects from a stream cut short", iffIEV, CutViewStream(iffIEV)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VectRig rig;
    TImageryIO& io = *rig.View->GetIO();
    const std::string old = rig.State();
    TIEMemStream in(c.bytes.data(), int64_t(c.bytes.size()));
    gHandlerRunning = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gHandedOver = 0;
    bool ran = false;
    rig.View->SetOnProgressValue([&](void*, int percent) {
      if (ran || percent >= 100) return;
      ran = true;
      SetEvent(gHandlerRunning);
      io.WaitForIOThreads(false);  // the view's part runs in here, and the job ends
      io.Aborting = true;          // the user's stop, too late for the job
    });
    RunToTheEnd(io, [&] { io.LoadStreamAsFileType(in, c.type); });
    CloseHandle(gHandlerRunning);
    gHandlerRunning = nullptr;
    EXPECT_TRUE(ran) << "the handler never ran";
    EXPECT_TRUE(io.Aborting) << "a failed load reported as success";
    EXPECT_EQ(rig.State(), old);
    EXPECT_EQ(rig.Finished, 1);
  }
}

TIEBitmap* gCommitWatched = nullptr;  // the picture whose change marks the load's commit
std::string gPictureBefore;
HANDLE gLateStopAsked = nullptr;  // set by the progress handler once it asked to stop
volatile LONG gLateReportPosted = 0;

// The I/O thread's hand-over that made the loaded picture the view's returns; the thread then
// reports its progress and waits until that report's handler has asked to stop, before it goes on
// with the steps that follow the commit.
LRESULT WINAPI CommitHeldSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static auto real = reinterpret_cast<decltype(&SendMessageW)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "SendMessageW")));
  const LRESULT result = real(window, message, wParam, lParam);
  if (gLateStopAsked && GetCurrentThreadId() != gTestThread && IsJobWindow(window) && !gLateReportPosted &&
      PictureOf(gCommitWatched) != gPictureBefore) {
    InterlockedExchange(&gLateReportPosted, 1);
    PostMessageW(window, IEM_PROGRESS, 50, 0);
    WaitForSingleObject(gLateStopAsked, 10000);
  }
  return result;
}

// A BMP another tool wrote, its resolution set to dpiX x dpiY.
std::vector<unsigned char> BMPAtResolution(int dpiX, int dpiY) {
  std::vector<unsigned char> bytes;
  TIEBitmap b;
  Picture(b, false);
  ForeignBMP(b, "roads-late-stop", bytes);
  if (bytes.size() < 54) return {};
  IEWriteU32LE(&bytes[38], uint32_t(dpiX * 10000 / 254));  // pixels per metre
  IEWriteU32LE(&bytes[42], uint32_t(dpiY * 10000 / 254));
  return bytes;
}

// A progress handler asks an asynchronous load into a view to stop once the loaded picture is the
// view's: the stop comes too late, and the steps that follow the commit still run (the view takes
// the file's resolution; the picture is fitted to unequal resolutions). The load ends whole, as it
// does without the stop.
TEST(Asynchronous, AStopThatComesAfterTheCommitLeavesTheLoadWhole) {
  tq::TImportHook sendHook("SendMessageW", reinterpret_cast<void*>(&CommitHeldSendMessage));
  ASSERT_TRUE(sendHook.Active());
  gTestThread = GetCurrentThreadId();
  const struct {
    const char* name;
    int dpiX, dpiY;
    bool adjust;  // AutoAdjustDPI
  } kCases[] = {{"the view takes the file's resolution", 150, 150, false},
                {"the picture is fitted to unequal resolutions", 72, 144, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> bytes = BMPAtResolution(c.dpiX, c.dpiY);
    ASSERT_FALSE(bytes.empty());
    auto stateOf = [](Rig& r) {
      return r.State() + " | view dpi " + std::to_string(r.View->GetDpiX()) + "," + std::to_string(r.View->GetDpiY());
    };
    std::string whole;
    {
      Rig ref(Target::ViewInMemory);
      ref.IO->AutoAdjustDPI = c.adjust;
      TIEMemStream in(bytes.data(), int64_t(bytes.size()));
      ref.IO->LoadStreamAsFileType(in, iffBMP);
      ASSERT_FALSE(ref.IO->Aborting);
      whole = stateOf(ref);
    }
    Rig rig(Target::ViewInMemory);
    TImageryIO& io = *rig.IO;
    io.AutoAdjustDPI = c.adjust;
    gCommitWatched = rig.Bitmap();
    gPictureBefore = PictureOf(gCommitWatched);
    gLateStopAsked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gLateReportPosted = 0;
    bool stopped = false;
    rig.View->SetOnProgressValue([&](void*, int) {
      if (stopped || !gLateReportPosted) return;
      stopped = true;
      io.Aborting = true;  // the user's stop, too late for the job
      SetEvent(gLateStopAsked);
      io.WaitForIOThreads(false);
    });
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    RunToTheEnd(io, [&] { io.LoadStreamAsFileType(in, iffBMP); });
    CloseHandle(gLateStopAsked);
    gLateStopAsked = nullptr;
    gCommitWatched = nullptr;
    EXPECT_TRUE(stopped) << "the handler never ran after the commit";
    EXPECT_FALSE(io.Aborting) << "a whole load reported as a failure";
    EXPECT_EQ(stateOf(rig), whole);
    EXPECT_EQ(rig.Finished, 1);
  }
}

HANDLE gFinishHeard = nullptr;  // set by the finish handler the held thread waits for
HANDLE gLastReportHeard = nullptr;  // set by the progress handler of the last report

// The last progress report, once posted by the I/O thread, is heard before the thread goes on (its
// handler then still runs when the job ends), and so is the finish notice.
BOOL WINAPI FinishHeldPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static auto real = reinterpret_cast<decltype(&PostMessageW)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "PostMessageW")));
  const BOOL posted = real(window, message, wParam, lParam);
  if (GetCurrentThreadId() == gTestThread) return posted;
  if (gFinishHeard && message == IEM_FINISHWORK) WaitForSingleObject(gFinishHeard, 10000);
  if (gLastReportHeard && message == IEM_PROGRESS && wParam == 100) WaitForSingleObject(gLastReportHeard, 10000);
  return posted;
}

// The user stops an asynchronous job at its last progress report, when its result is already the
// caller's; the job ends, and its finish notice comes, while the handler still runs. The stop comes
// too late: the job ends whole, and the finish handler reads that outcome (Aborting afterwards).
TEST(Asynchronous, TheFinishNoticeTellsTheOutcomeTheJobEndsWith) {
  tq::TImportHook postHook("PostMessageW", reinterpret_cast<void*>(&FinishHeldPostMessage));
  ASSERT_TRUE(postHook.Active());
  gTestThread = GetCurrentThreadId();
  std::vector<unsigned char> bytes;
  {
    TIEBitmap b;
    Picture(b, false);
    ForeignBMP(b, "roads-finish", bytes);
    if (HasFatalFailure()) return;
  }
  WriteViewFiles();
  const std::string savePath = tq::WorkFile("roads-finish-save.bmp");
  const struct {
    const char* name;
    Target target;
    std::function<void(Rig&, TIEMemStream&)> run;
    // the whole result, as the rig shows it
    std::function<std::string(Rig&)> result;
  } kCases[] = {
      {"save to a stream", Target::Bitmap, [](Rig& r, TIEMemStream&) { r.IO->SaveStreamAsFileType(r.Stream, iffBMP); },
       [](Rig& r) {
         const auto* p = static_cast<const char*>(r.Stream.Memory());
         return std::string(p, p + r.Stream.GetSize());
       }},
      {"save to a file", Target::Bitmap, [&](Rig& r, TIEMemStream&) { r.IO->SaveByExtension(Wide(savePath)); },
       [&](Rig&) {
         std::vector<unsigned char> written;
         tq::ReadFileBytes(savePath, written);
         return std::string(written.begin(), written.end());
       }},
      {"load from a stream", Target::Bitmap,
       [](Rig& r, TIEMemStream& in) { r.IO->LoadStreamAsFileType(in, iffBMP); }, [](Rig& r) { return r.State(); }},
      {"layers file into a layers view", Target::ViewInMemory,
       [](Rig& r, TIEMemStream&) { r.IO->LoadByExtension(Wide(tq::WorkFile("roads.lyr"))); },
       [](Rig& r) { return r.State(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    {
      Rig ref(c.target);
      Picture(*ref.Bitmap(), false);
      TIEMemStream in(bytes.data(), int64_t(bytes.size()));
      c.run(ref, in);
      ASSERT_FALSE(ref.IO->Aborting);
      whole = c.result(ref);
    }
    std::remove(savePath.c_str());
    Rig rig(c.target);
    TImageryIO& io = *rig.IO;
    Picture(*rig.Bitmap(), false);
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    gFinishHeard = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gLastReportHeard = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int finished = 0;
    bool heard = false, stopped = false;
    TIEProgressEvent progress = [&](void*, int percent) {
      if (percent < 100 || stopped) return;
      stopped = true;
      io.Aborting = true;  // too late for a result that is already the caller's
      SetEvent(gLastReportHeard);
      // serves the notices until the finish notice was heard in here, then waits for the job's end
      while (MsgWaitForMultipleObjectsEx(1, &gFinishHeard, 10000, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
             WAIT_OBJECT_0 + 1) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
          TranslateMessage(&m);
          DispatchMessageW(&m);
        }
      }
      io.WaitForIOThreads(false);
    };
    std::function<void(void*)> finish = [&](void*) {
      ++finished;
      heard = io.Aborting;
      SetEvent(gFinishHeard);
    };
    if (rig.View) {
      rig.View->SetOnProgressValue(progress);
      rig.View->SetOnFinishWorkValue(finish);
    } else {
      io.OnProgress = progress;
      io.OnFinishWork = finish;
    }
    RunToTheEnd(io, [&] { c.run(rig, in); });
    CloseHandle(gFinishHeard);
    CloseHandle(gLastReportHeard);
    gFinishHeard = gLastReportHeard = nullptr;
    EXPECT_TRUE(stopped) << "the handler never ran at the last report";
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(io.Aborting) << "a whole result reported as a failure";
    EXPECT_EQ(heard, io.Aborting) << "the finish handler read an outcome the job did not end with";
    EXPECT_EQ(c.result(rig), whole);
  }
}

}  // namespace
