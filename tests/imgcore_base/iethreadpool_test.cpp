#include "iethreadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <cstdint>
#include <set>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iebands.h"
#include "vodevovur.h"
#include "../support/failingalloc.h"

namespace {

// Every worker waits until all N are running at once, so the batch only completes when the pool
// really runs N threads side by side.
struct Batch {
  explicit Batch(int n) : n(n), all(CreateEventA(nullptr, TRUE, FALSE, nullptr)), ids(size_t(n)) {}
  ~Batch() { CloseHandle(all); }
  int n;
  HANDLE all;
  std::atomic<int> running{0};
  std::atomic<int> sawAll{0};
  std::vector<DWORD> ids;
  std::vector<int> sums = std::vector<int>(size_t(n));
};

class Worker : public TIEPoolThread {
 public:
  Worker(Batch& b, int index) : b_(b), index_(index) {}

 protected:
  void Execute() override {
    b_.ids[size_t(index_)] = GetCurrentThreadId();
    if (++b_.running == b_.n) SetEvent(b_.all);
    if (WaitForSingleObject(b_.all, 60000) == WAIT_OBJECT_0) ++b_.sawAll;
    int s = 0;
    for (int i = 0; i <= index_ * 1000; ++i) s += i % 7;  // each worker's own share of the work
    b_.sums[size_t(index_)] = s;
  }

 private:
  Batch& b_;
  int index_;
};

class Failing : public TIEPoolThread {
 protected:
  void Execute() override { throw std::runtime_error("worker failed"); }
};

class Slow : public TIEPoolThread {
 public:
  explicit Slow(std::atomic<int>& done) : done_(done) {}

 protected:
  void Execute() override {
    Sleep(50);
    ++done_;
  }

 private:
  std::atomic<int>& done_;
};

}  // namespace

TEST(IEThreadPool, RunsNTasksOnNThreadsAndJoins) {
  TIEThreadPool pool;
  pool.WaitForAll();  // empty: returns at once
  for (int n : {IEProcessorCount(), 8}) {  // the pool can take batch after batch
    Batch b(n);
    for (int i = 0; i < n; ++i) pool.Add(new Worker(b, i));
    EXPECT_EQ(pool.Count(), n);
    pool.WaitForAll();
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(b.sawAll.load(), n);
    std::set<DWORD> distinct(b.ids.begin(), b.ids.end());
    EXPECT_EQ(int(distinct.size()), n);
    EXPECT_EQ(distinct.count(GetCurrentThreadId()), 0u);
    for (int i = 0; i < n; ++i) {
      int s = 0;
      for (int k = 0; k <= i * 1000; ++k) s += k % 7;
      EXPECT_EQ(b.sums[size_t(i)], s);
    }
  }
}

TEST(IEThreadPool, DestroyWaitsAndFailuresAreReported) {
  std::atomic<int> done{0};
  {
    TIEThreadPool pool;
    for (int i = 0; i < 4; ++i) pool.Add(new Slow(done));
  }  // the destructor joins the running threads
  EXPECT_EQ(done.load(), 4);

  TIEThreadPool pool;
  pool.Add(new Failing);
  pool.Add(new Slow(done));
  EXPECT_THROW(pool.WaitForAll(), std::runtime_error);
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(done.load(), 5);  // joined all the same

  // A thread created but never handed to a pool ends without running.
  std::atomic<int> never{0};
  delete new Slow(never);
  EXPECT_EQ(never.load(), 0);
}

// The library's workers: N tasks run side by side (the caller takes a share), the threads stay for
// the next call, a failure
// reaches the caller after every task ran, a task may run a pass of its own, and the shut-down ends
// the threads (the next call starts them again).
TEST(IEWorkers, KeptBetweenCallsFailuresReportedStoppedAtShutDown) {
  const int n = 6;
  const DWORD caller = GetCurrentThreadId();
  auto runBatch = [&](std::set<DWORD>& ids) {
    HANDLE all = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> running{0}, sawAll{0};
    std::vector<DWORD> seen(static_cast<size_t>(n));
    int polls = 0;
    IERunOnWorkers(
        n,
        [&](int k) {
          seen[size_t(k)] = GetCurrentThreadId();
          if (++running == n) SetEvent(all);
          if (WaitForSingleObject(all, 60000) == WAIT_OBJECT_0) ++sawAll;
          Sleep(GetCurrentThreadId() == caller ? 0 : 100);  // the caller then waits for the workers
        },
        [&] { ++polls; }, 5);
    CloseHandle(all);
    EXPECT_EQ(sawAll.load(), n);
    EXPECT_GT(polls, 0) << "the caller is called back while it waits";
    ids.insert(seen.begin(), seen.end());
  };
  std::set<DWORD> first, second;
  runBatch(first);
  EXPECT_EQ(int(first.size()), n);
  const int started = IEWorkerCount();
  EXPECT_GE(started, n - 1);
  runBatch(second);
  EXPECT_EQ(IEWorkerCount(), started) << "no new threads for the next pass";
  for (DWORD id : second) EXPECT_TRUE(id == caller || first.count(id) == 1u) << "a thread of the first pass";

  std::atomic<int> done{0};
  auto failing = [&](int k) {
    Sleep(10);
    ++done;
    if (k == 2) throw std::runtime_error("task failed");
  };
  EXPECT_THROW(IERunOnWorkers(5, failing), std::runtime_error);
  EXPECT_EQ(done.load(), 5);

  // a pass started from a worker runs in that worker, every band once
  std::atomic<int> inner{0};
  IERunOnWorkers(4, [&](int) { IERunOnWorkers(3, [&](int) { ++inner; }); });
  EXPECT_EQ(inner.load(), 12);

  IEStopWorkers();
  EXPECT_EQ(IEWorkerCount(), 0);
  IERunOnWorkers(3, [&](int) { ++inner; });
  EXPECT_EQ(inner.load(), 15);
  EXPECT_GE(IEWorkerCount(), 2);
  IEStopWorkers();
}

// Pieces taken by the threads as they come free: every line runs once, no slot is held by two
// threads at once, every count reported as reached has all its leading lines run and is reported in
// the calling thread, rising to all of them; a failing piece is raised in the caller.
TEST(IEWorkers, PiecesRunEveryLineOnceAndReportTheLeadingLinesRun) {
  const DWORD caller = GetCurrentThreadId();
  for (int workers : {1, 3, 8}) {
    const int lines = 1000, grain = 7;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(lines));
    std::vector<std::atomic<int>> busy(static_cast<size_t>(workers));
    std::atomic<bool> slotShared{false}, slotOutside{false};
    std::vector<int> reached;
    bool elsewhere = false, early = false;
    IEForPieces(
        lines, workers, grain,
        [&](int first, int count, int slot) {
          if (slot < 0 || slot >= workers) {
            slotOutside = true;
            return;
          }
          if (busy[size_t(slot)]++ != 0) slotShared = true;
          if (first % 70 == 0) Sleep(2);  // some pieces finish late, behind later ones
          for (int k = first; k < first + count; ++k) ++runs[size_t(k)];
          --busy[size_t(slot)];
        },
        [&](int upTo) {
          if (GetCurrentThreadId() != caller) elsewhere = true;
          for (int k = 0; k < upTo; ++k) early = early || runs[size_t(k)] != 1;
          reached.push_back(upTo);
        });
    for (int k = 0; k < lines; ++k) ASSERT_EQ(runs[size_t(k)].load(), 1) << workers << " workers, line " << k;
    EXPECT_FALSE(slotShared.load()) << workers;
    EXPECT_FALSE(slotOutside.load()) << workers;
    EXPECT_FALSE(elsewhere) << workers;
    EXPECT_FALSE(early) << workers;
    ASSERT_FALSE(reached.empty());
    EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end())) << workers;
    EXPECT_EQ(reached.back(), lines) << workers;
    auto failing = [&](int first, int, int) {
      if (first == 49) throw std::runtime_error("piece failed");
    };
    EXPECT_THROW(IEForPieces(100, workers, 7, failing), std::runtime_error) << workers;
  }
}

// Pieces beside the caller's own work: beside() runs once, in the calling thread, while the workers
// already take pieces; every line runs once, each slot (0 .. workers) on one thread at a time. With
// no worker beside it (none asked for, or a call from a worker) the caller runs it all. A failing
// piece or beside() is raised in the caller.
TEST(IEWorkers, PiecesBesideRunWhileTheCallerWorks) {
  struct Case {
    int workers;
    bool fromWorker;
  };
  const Case kCases[] = {{0, false}, {2, false}, {7, false}, {3, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.workers) + (c.fromWorker ? " workers, called from a worker" : " workers"));
    const int lines = 300, grain = 4;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(lines));
    std::vector<std::atomic<int>> busy(static_cast<size_t>(c.workers + 1));
    std::atomic<bool> slotShared{false}, slotOutside{false};
    std::atomic<int> piecesRun{0}, besides{0};
    bool besideElsewhere = false, overlapped = false;
    auto pass = [&] {
      const DWORD caller = GetCurrentThreadId();
      IEForPiecesBeside(
          lines, c.workers, grain,
          [&](int first, int count, int slot) {
            if (slot < 0 || slot > c.workers) {
              slotOutside = true;
              return;
            }
            if (busy[size_t(slot)]++ != 0) slotShared = true;
            Sleep(1);
            for (int k = first; k < first + count; ++k) ++runs[size_t(k)];
            --busy[size_t(slot)];
            ++piecesRun;
          },
          [&] {
            ++besides;
            besideElsewhere = GetCurrentThreadId() != caller;
            // the workers convert while the caller decodes: wait (with a deadline) for a piece
            const DWORD deadline = GetTickCount() + 20000;
            while (c.workers > 0 && !c.fromWorker && piecesRun == 0 && int(deadline - GetTickCount()) > 0) Sleep(1);
            overlapped = piecesRun > 0;
          });
    };
    if (c.fromWorker)
      IERunOnWorkers(2, [&](int k) {
        if (k == 0) pass();
      });
    else
      pass();
    for (int k = 0; k < lines; ++k) ASSERT_EQ(runs[size_t(k)].load(), 1) << "line " << k;
    EXPECT_EQ(besides.load(), 1);
    EXPECT_FALSE(besideElsewhere);
    EXPECT_FALSE(slotShared.load());
    EXPECT_FALSE(slotOutside.load());
    EXPECT_EQ(overlapped, c.workers > 0 && !c.fromWorker);
    EXPECT_THROW(IEForPiecesBeside(
                     lines, c.workers, grain,
                     [](int first, int, int) {
                       if (first == 40) throw std::runtime_error("piece failed");
                     },
                     [] {}),
                 std::runtime_error);
    struct Refused {};
    EXPECT_THROW(IEForPiecesBeside(lines, c.workers, grain, [](int, int, int) {}, [] { throw Refused(); }), Refused);
  }
}

// A failure stops the pass: once a piece or the progress callback has raised, no further piece
// starts, the callback is not called again, and that first failure is what the caller gets.
TEST(IEWorkers, PiecesStopAtTheFirstFailure) {
  struct Refused {};
  for (int workers : {1, 3, 8}) {
    const int lines = 4000, grain = 4, pieces = lines / grain;
    std::atomic<int> ran{0};
    int calls = 0, afterRefusal = 0;
    bool refused = false;
    auto slow = [&](int, int, int) {
      Sleep(1);
      ++ran;
    };
    auto reached = [&](int upTo) {
      ++calls;
      if (refused) ++afterRefusal;
      if (upTo >= 40) {
        refused = true;
        throw Refused();
      }
    };
    int raised = 0;
    try {
      IEForPieces(lines, workers, grain, slow, reached);
    } catch (const Refused&) {
      ++raised;
    }
    EXPECT_EQ(raised, 1) << workers;
    EXPECT_EQ(afterRefusal, 0) << workers << " workers: called again after it raised";
    EXPECT_LT(ran.load(), pieces) << workers << " workers: every piece ran after the callback raised";

    ran = 0;
    auto failing = [&](int first, int, int) {
      if (first == 8) throw std::runtime_error("piece failed");
      Sleep(1);
      ++ran;
    };
    EXPECT_THROW(IEForPieces(lines, workers, grain, failing, [](int) {}), std::runtime_error) << workers;
    EXPECT_LT(ran.load(), pieces - 1) << workers << " workers: every piece ran after one failed";
  }
}

// Line counts near the top of int: the pieces cover every line once and the last is reached.
TEST(IEWorkers, PiecesCoverLineCountsNearIntMax) {
  for (int workers : {1, 3}) {
    const int lines = INT_MAX - 5, grain = 1 << 22;
    std::atomic<int64_t> covered{0};
    std::atomic<bool> outside{false};
    int last = 0;
    IEForPieces(
        lines, workers, grain,
        [&](int first, int count, int) {
          if (first < 0 || count <= 0 || int64_t(first) + count > lines) outside = true;
          covered += count;
        },
        [&](int upTo) { last = upTo; });
    EXPECT_FALSE(outside.load()) << workers;
    EXPECT_EQ(covered.load(), int64_t(lines)) << workers;
    EXPECT_EQ(last, lines) << workers;
  }
}

// A thread handed to a pool that cannot keep it (no memory to list it) is freed by the pool, never
// resumed, and the failure reaches the caller.
TEST(IEThreadPool, AThreadThatCannotBeListedIsFreed) {
  struct Counted : TIEPoolThread {
    std::atomic<int>& ran;
    std::atomic<int>& freed;
    Counted(std::atomic<int>& r, std::atomic<int>& f) : ran(r), freed(f) {}
    ~Counted() override { ++freed; }
    void Execute() override { ++ran; }
  };
  std::atomic<int> ran{0}, freed{0};
  TIEThreadPool pool;
  auto* t = new Counted(ran, freed);
  tq::FailAllocationAfter(0);
  EXPECT_THROW(pool.Add(t), std::bad_alloc);
  tq::DisarmAllocationFailure();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool.Count(), 0);
}

// A task asks for the stop from a worker: the stop neither waits for its own thread nor raises; the
// pass completes, every worker ends (the asking one once its task is done), and the next pass starts
// workers anew. On a thread of its own, so that a hang fails here instead of blocking.
TEST(IEWorkers, AStopAskedForFromAWorkerEndsTheWorkers) {
  IEStopWorkers();
  std::atomic<int> ran{0}, stopped{0}, raised{0};
  std::atomic<bool> over{false};
  std::thread caller([&] {
    const DWORD callerId = GetCurrentThreadId();
    try {
      IERunOnWorkers(4, [&](int) {
        Sleep(20);  // the tasks spread over the workers
        if (GetCurrentThreadId() != callerId && stopped.exchange(1) == 0) {
          try {
            IEStopWorkers();
          } catch (...) {
            ++raised;
          }
        }
        ++ran;
      });
    } catch (...) {
      ++raised;
    }
    over = true;
  });
  const DWORD deadline = GetTickCount() + 60000;
  while (!over && int(deadline - GetTickCount()) > 0) Sleep(10);
  if (!over) {
    ADD_FAILURE() << "the stop asked for from a worker hung";
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 1);  // the hung threads cannot be joined
  }
  caller.join();
  EXPECT_EQ(raised.load(), 0);
  EXPECT_EQ(stopped.load(), 1) << "no task ran on a worker";
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(IEWorkerCount(), 0);
  std::atomic<int> again{0};
  IERunOnWorkers(3, [&](int) { ++again; });
  EXPECT_EQ(again.load(), 3);
  EXPECT_GE(IEWorkerCount(), 2);
  IEStopWorkers();
}

// The shut-down's stop while another thread runs passes in a loop: every stop returns (the workers it
// swapped out end, even when a pass started after it keeps the queue busy), and every pass runs each
// task once. The stops run on a thread of their own, so that a hang fails here instead of blocking.
TEST(IEWorkers, StopReturnsWhileAnotherThreadRunsPasses) {
  std::atomic<bool> quit{false};
  std::atomic<int> passes{0}, wrong{0};
  std::thread runner([&] {
    while (!quit) {
      std::atomic<int> ran{0};
      IERunOnWorkers(4, [&](int) { ++ran; });
      if (ran != 4) ++wrong;
      ++passes;
    }
  });
  std::atomic<int> stops{0};
  std::thread stopper([&] {
    for (int i = 0; i < 100; ++i) {
      IEStopWorkers();
      ++stops;
      Sleep(1);
    }
  });
  const DWORD deadline = GetTickCount() + 120000;
  while (stops < 100 && int(deadline - GetTickCount()) > 0) Sleep(10);
  if (stops < 100) {
    ADD_FAILURE() << "a stop hung after " << stops.load() << " stops";
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 1);  // the hung threads cannot be joined
  }
  quit = true;
  stopper.join();
  runner.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(passes.load(), 0);
  IEStopWorkers();
  EXPECT_EQ(IEWorkerCount(), 0);
}
