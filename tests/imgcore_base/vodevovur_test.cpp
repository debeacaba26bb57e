/*
 * Tests the library's start-up and shut-down sequence, plus the platform queries that start-up
 * fills in. The fixture registers one probe for each pluggable place. Each probe's start-up and
 * shut-down adds an entry to a shared log, and the tests compare that log against the expected
 * order. Two flags make a chosen probe throw, which exercises the rollback and error-reporting
 * paths. The remaining tests feed fixed inputs and fake processor-information functions into the
 * version, processor-count, memory-threshold and number-parsing helpers.
 */
#include "vodevovur.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "ieicc.h"
#include "ieutils.h"
#include "../support/failingalloc.h"
#include "../support/faultloop.h"

namespace {

// Filled in call order by every probe and by the word-table hook; tests compare it whole, so any
// extra, missing or reordered step fails.
std::vector<std::string> g_log;
// Read by the probes at the moment they run; SetUp clears both flags, so a failure set up in one
// test never leaks into the next.
bool g_failVect;
bool g_failIOFini;

// One probe per pluggable place; each records its name when run.
template <int N>
struct Probe {
  // Throws before logging, so a failing start-up leaves no entry of its own and the log shows only
  // the steps that completed and their undoing.
  static void Init() {
    if (N == iessVect && g_failVect) throw EIEError("vect start-up failed");
    g_log.push_back("init" + std::to_string(N));
  }
  // Logs before throwing, so a failing shut-down still appears in the log, which lets the test
  // check that every later step ran too.
  static void Fini() {
    g_log.push_back("fini" + std::to_string(N));
    if (N == iessIO && g_failIOFini) throw EIEError("io shut-down failed");
  }
};

// Every place the fixture plugs; TearDown clears each of them, so probes never outlive the
// fixture.
const TIEStaticStep kPluggable[] = {iessGdiPlus,     iessJ2000,         iessVect,     iessIO,
                                    iessProc,        iessImageryView,   iessCCITT,    iessTextControl,
                                    iessPresetImages};

// Each place gets its own Probe<N> instantiation, so the log records the numeric value of the
// place that ran.
template <int N>
void Plug() { IERegisterStaticStep(TIEStaticStep(N), Probe<N>::Init, Probe<N>::Fini); }

class IELibraryStartup : public ::testing::Test {
 protected:
  // Shuts down in a loop because the start count may be above one when a test leaves the library
  // started. The log is cleared only after plugging, so nothing from registration counts.
  void SetUp() override {
    while (IELibraryStarted()) IELibraryStaticFini();
    Plug<iessGdiPlus>(); Plug<iessJ2000>(); Plug<iessVect>(); Plug<iessIO>(); Plug<iessProc>();
    Plug<iessImageryView>(); Plug<iessCCITT>(); Plug<iessTextControl>(); Plug<iessPresetImages>();
    IERegisterWordTableInit([] { g_log.push_back("words"); });
    g_log.clear();
    g_failVect = false;
    g_failIOFini = false;
  }
  // Unregistering with null hooks keeps other test suites from starting the library with the
  // probes still attached.
  void TearDown() override {
    while (IELibraryStarted()) IELibraryStaticFini();
    for (TIEStaticStep s : kPluggable) IERegisterStaticStep(s, nullptr, nullptr);
    IERegisterWordTableInit(nullptr);
  }
};

// Places 1 and 2 carry no probes, so they log nothing; the word-table hook runs after place 0 and
// before place 3.
std::vector<std::string> ExpectedInit() {
  return {"init0", "words", "init3", "init4", "init5", "init6", "init7", "init8", "init9", "init10"};
}
// The exact reverse of start-up, without "words", because the word-table hook has no shut-down
// counterpart.
std::vector<std::string> ExpectedFini() {
  return {"fini10", "fini9", "fini8", "fini7", "fini6", "fini5", "fini4", "fini3", "fini0"};
}

}  // namespace

// The second start only raises the count, so the log holds one pass; the first shut-down only
// lowers it, running nothing.
TEST_F(IELibraryStartup, TwiceUpTwiceDownRunsEachStepOnceInOrder) {
  IELibraryStaticInit();
  IELibraryStaticInit();
  EXPECT_EQ(IELibraryStartCount(), 2);
  EXPECT_EQ(g_log, ExpectedInit());
  g_log.clear();
  IELibraryStaticFini();
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(IELibraryStarted());
  IELibraryStaticFini();
  EXPECT_EQ(g_log, ExpectedFini());
  EXPECT_FALSE(IELibraryStarted());
  g_log.clear();
  IELibraryStaticFini();  // extra shut-downs do nothing
  EXPECT_TRUE(g_log.empty());
  IELibraryStaticInit();  // a new cycle runs everything again
  EXPECT_EQ(g_log, ExpectedInit());
}

// Each setting is first given a value different from its default, so the checks prove that
// start-up overwrote it rather than left it alone.
TEST_F(IELibraryStartup, SettingsHoldTheirDefaultsAfterStartup) {
  IEMemoryThreshold = 12345;
  IETempFileFallback = false;
  IERowSegmentFallback = false;
  IEProcessorCountCache = 7;
  IEGrayWeightRed = 1;
  IELibraryStaticInit();
  EXPECT_EQ(IEMemoryThreshold, -1);
  EXPECT_TRUE(IETempFileFallback);
  EXPECT_TRUE(IERowSegmentFallback);
  EXPECT_EQ(IEProcessorCountCache, -1);
  EXPECT_EQ(IEGrayWeightRed, 21);
  EXPECT_EQ(IEGrayWeightGreen, 71);
  EXPECT_EQ(IEGrayWeightBlue, 8);
  EXPECT_EQ(IEMSCMSHandle, nullptr);
  EXPECT_EQ(IEWindowsVersionCode, IEWindowsVersion());
  EXPECT_EQ(IEUseWideAPI, IEWindowsVersionCode > 2);
  EXPECT_EQ(IECosineTable[0], 0);
  EXPECT_EQ(IECosineTable[1], 0);
  EXPECT_EQ(IECosineTable[127], 64);
  EXPECT_EQ(IECosineTable[128], 64);
  EXPECT_EQ(IECosineTable[255], 128);
}

// The vect step throws after place 3 has started, so place 3 and then place 0 are undone in
// reverse. The library is left not started, so the next start-up runs every step again.
TEST_F(IELibraryStartup, FailedStepUndoesCompletedStepsAndPropagates) {
  g_failVect = true;
  EXPECT_THROW(IELibraryStaticInit(), EIEError);
  EXPECT_FALSE(IELibraryStarted());
  EXPECT_EQ(g_log, (std::vector<std::string>{"init0", "words", "init3", "fini3", "fini0"}));
  g_failVect = false;
  g_log.clear();
  IELibraryStaticInit();
  EXPECT_EQ(g_log, ExpectedInit());
}

// A shut-down step that raises does not keep the steps after it from running; its exception comes
// out once they have.
TEST_F(IELibraryStartup, FailedShutDownStepRunsTheRest) {
  // The io step throws during shut-down, yet the log still holds every shut-down entry, and the
  // library counts as stopped.
  IELibraryStaticInit();
  g_log.clear();
  g_failIOFini = true;
  EXPECT_THROW(IELibraryStaticFini(), EIEError);
  EXPECT_FALSE(IELibraryStarted());
  EXPECT_EQ(g_log, ExpectedFini());
}

// The utilities' own shut-down steps likewise: whichever allocation fails on the way (freeing the
// colour grids takes one), the kept block and the library's shortage handler still go, and the failure
// comes out at the end.
TEST(IEUtilsShutDown, ARefusedStepLeavesTheOthersDone) {
  const std::new_handler before = std::get_new_handler();
  // Each probing round keeps a block, makes allocations fail after n, runs the shut-down, and
  // reports whether any allocation was refused; its result sets how many points the loop walks.
  const long points = tq::RefusedAllocationPoints([&](long n) {
    IEAutoFree(IEAutoAlloc(6 << 20));
    tq::FailAllocationAfter(n);
    try {
      IEUtilsStaticFini();
    } catch (const std::bad_alloc&) {
    }
    tq::DisarmAllocationFailure();
    return tq::AllocationFailed();
  });
  int refused = 0;
  const tq::TFaultLoop loop("fini", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    IEAutoFree(IEAutoAlloc(6 << 20));  // a kept block, and the library's handler in front
    ASSERT_GT(IEKeptBlockSize(), 0u);
    ASSERT_NE(std::get_new_handler(), before);
    bool raised = false;
    tq::FailAllocationAfter(n);
    try {
      IEUtilsStaticFini();
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    tq::DisarmAllocationFailure();
    const bool failed = tq::AllocationFailed();
    EXPECT_EQ(IEKeptBlockSize(), 0u) << "allocation " << n;
    EXPECT_EQ(std::get_new_handler(), before) << "allocation " << n;
    // A round in which no allocation was refused means every failure point has been covered, so
    // the loop stops.
    if (!failed) break;
    EXPECT_TRUE(raised) << "allocation " << n << ": the failure is reported";
    ++refused;
  }
  EXPECT_GE(refused, 1);
  // Restores the handler in case a failed round left the library's one installed.
  std::set_new_handler(before);
}

TEST_F(IELibraryStartup, BuiltInPlacesAndLatePlugs) {
  // Built-in places refuse a registration with EIEError, whatever the hooks.
  EXPECT_THROW(IERegisterStaticStep(iessDefs, Probe<1>::Init, nullptr), EIEError);
  EXPECT_THROW(IERegisterStaticStep(iessUtils, Probe<2>::Init, nullptr), EIEError);
  // Unplugging proc before start-up keeps its start-up out of the log, so the later Plug can show
  // that it runs at once.
  IERegisterStaticStep(iessProc, nullptr, nullptr);
  IELibraryStaticInit();
  g_log.clear();
  Plug<iessProc>();  // plugged while started: its start-up runs at once
  EXPECT_EQ(g_log, std::vector<std::string>{"init6"});
  g_log.clear();
  IELibraryStaticFini();
  EXPECT_EQ(g_log, ExpectedFini());
}

// A shut-down keeps the colour library while a profile is open; the next start-up and shut-down
// cycle uses that one load and gives it back, so none of its references is left behind.
TEST_F(IELibraryStartup, ColourLibraryKeptForAnOpenProfileIsLoadedOnce) {
  // Skipped when the module is already loaded, because the final check expects it to be unloaded.
  if (GetModuleHandleA("mscms.dll")) GTEST_SKIP() << "something else holds mscms.dll";
  IELibraryStaticInit();
  {
    TIEICC profile;
    if (!profile.LoadSRGB()) GTEST_SKIP() << "no sRGB profile";
    const void* held = IEMSCMSHandle;
    // The handle survives this shut-down because the profile still needs it; the next start-up and
    // IELoadMSCMS reuse it instead of loading it again.
    IELibraryStaticFini();
    EXPECT_EQ(IEMSCMSHandle, held);  // kept: the profile closes through it
    IELibraryStaticInit();
    ASSERT_TRUE(IELoadMSCMS());
    EXPECT_EQ(IEMSCMSHandle, held);
  }
  // The profile is closed by now, so this shut-down releases the handle and the module leaves the
  // process.
  IELibraryStaticFini();
  EXPECT_EQ(IEMSCMSHandle, nullptr);
  EXPECT_EQ(GetModuleHandleA("mscms.dll"), nullptr);
}

namespace {
DWORD WINAPI StartLibrary(LPVOID) {
  IELibraryStaticInit();
  return 0;
}
}  // namespace

// Eight threads start at once: the count reaches 8, but the log holds one pass, so each step ran
// once.
TEST_F(IELibraryStartup, ConcurrentStartupsRunStepsOnce) {
  std::vector<HANDLE> threads;
  for (int i = 0; i < 8; ++i) threads.push_back(CreateThread(nullptr, 0, StartLibrary, nullptr, 0, nullptr));
  WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE h : threads) CloseHandle(h);
  EXPECT_EQ(IELibraryStartCount(), 8);
  EXPECT_EQ(g_log, ExpectedInit());
}

TEST(IEPlatform, WindowsVersionTable) {
  // The last two rows show that platform 2 with major 10, and the unknown pair platform 1 with
  // major 5, both map to the highest code, 9.
  struct Case { unsigned platform, major, minor; uint8_t code; } const kCases[] = {
      {1, 4, 0, 0}, {1, 4, 10, 1}, {1, 4, 90, 2}, {2, 4, 0, 3}, {2, 5, 0, 4}, {2, 5, 1, 5},
      {2, 5, 2, 6}, {2, 6, 0, 7},  {2, 6, 1, 8},  {2, 6, 2, 9}, {2, 10, 0, 9}, {1, 5, 0, 9}};
  for (const Case& c : kCases) EXPECT_EQ(IEWindowsVersionFromInfo(c.platform, c.major, c.minor), c.code);
}

namespace {
// Fakes of GetLogicalProcessorInformation.
int __stdcall FailingLPI(void*, unsigned long*) {
  // Fails on every call, which must leave the count at its floor of 1.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}
// Follows the two-call size protocol. A null or short buffer gets the needed length and
// ERROR_INSUFFICIENT_BUFFER; the second call fills five entries, of which three are processor
// cores, hence 3.
int __stdcall ThreeCoresLPI(void* buffer, unsigned long* length) {
  const unsigned long need = 5 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
  if (!buffer || *length < need) {
    *length = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  auto* e = static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(buffer);
  const LOGICAL_PROCESSOR_RELATIONSHIP rel[5] = {RelationProcessorCore, RelationCache, RelationProcessorCore,
                                                 RelationNumaNode, RelationProcessorCore};
  for (int i = 0; i < 5; ++i) {
    memset(&e[i], 0, sizeof(e[i]));
    e[i].Relationship = rel[i];
  }
  *length = need;
  return 1;
}
}  // namespace

TEST(IEPlatform, ProcessorCount) {
  EXPECT_EQ(IEProcessorCountFrom(nullptr), 1);
  EXPECT_EQ(IEProcessorCountFrom(FailingLPI), 1);
  EXPECT_EQ(IEProcessorCountFrom(ThreeCoresLPI), 3);
  // With the cache at -1, IEProcessorCount asks the platform and stores the answer in the cache.
  IEProcessorCountCache = -1;
  int n = IEProcessorCount();
  EXPECT_GE(n, 1);
  EXPECT_EQ(IEProcessorCountCache, n);
  IEProcessorCountCache = 5;  // the cache answers without asking the platform again
  EXPECT_EQ(IEProcessorCount(), 5);
  IEProcessorCountCache = -1;
}

TEST(IEPlatform, MemoryThreshold) {
  const uint64_t GB = 1024ull * 1024 * 1024;
  // Worked cases: no memory gives the 33554432 floor; 13 GB on 64 bits gives 10 GB; on 32 bits,
  // 600 MB available gives 300 MB, and 130 MB physical gives 100 MB.
  EXPECT_EQ(IEAutomaticMemoryThreshold(0, 0, false), 33554432);
  EXPECT_EQ(IEAutomaticMemoryThreshold(13 * GB, 0, false), int64_t(10 * GB));
  // A 32-bit process is capped by what it can really allocate in one block.
  EXPECT_EQ(IEAutomaticMemoryThreshold(13 * GB, 3 * GB, true), kIEMaxMemoryBlock32);
  EXPECT_EQ(IEAutomaticMemoryThreshold(13 * GB, 600 * 1024 * 1024ull, true), 300 * 1024 * 1024);
  EXPECT_EQ(IEAutomaticMemoryThreshold(130 * 1024 * 1024ull, 3 * GB, true), 100 * 1024 * 1024);
  // A set threshold is returned as it is; -1 switches back to the automatic value.
  IEMemoryThreshold = 777;
  EXPECT_EQ(IEEffectiveMemoryThreshold(), 777);
  IEMemoryThreshold = -1;
  int64_t automatic = IEEffectiveMemoryThreshold();
  EXPECT_GT(automatic, 0);
  if (sizeof(void*) == 4) {
    EXPECT_LE(automatic, kIEMaxMemoryBlock32);
  }
  EXPECT_GT(IEPhysicalMemory(false), 0);
  EXPECT_GT(IEPhysicalMemory(true), 0);
  EXPECT_LE(IEPhysicalMemory(true), IEPhysicalMemory(false));
}

TEST(IEPlatform, StrToFloatDef) {
  // Either ',' or '.' is accepted whatever separator is passed, and surrounding spaces are
  // ignored; empty, garbled, hex, infinite and overflowing text all return the default, -7.
  struct Case { const char* text; char sep; double value; } const kCases[] = {
      {"1,5", '.', 1.5}, {"1.5", ',', 1.5}, {"1.5", '.', 1.5}, {"1,5", ',', 1.5}, {" -2.25 ", '.', -2.25},
      {"abc", '.', -7}, {"", '.', -7}, {"1.2.3", '.', -7}, {"0x10", '.', -7}, {"inf", '.', -7}, {"3e2", '.', 300},
      {"1e999", '.', -7}, {"-1e999", '.', -7}};
  for (const Case& c : kCases) EXPECT_DOUBLE_EQ(IEStrToFloatDefSep(c.text, -7, c.sep), c.value) << c.text << " " << c.sep;
  EXPECT_DOUBLE_EQ(IEStrToFloatDef("2,5", 0), 2.5);
  EXPECT_DOUBLE_EQ(IEStrToFloatDef("2.5", 0), 2.5);
}

TEST(IEPlatform, Queries) {
  IEIsRemoteSession();  // answers without failing; wine reports a local session
  EXPECT_FALSE(IEIsRemoteSession());
  EXPECT_TRUE(IEHasMMX());  // every processor that runs these tests has MMX
}
