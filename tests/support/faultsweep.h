// One operation swept over the fault points of one kind (failingalloc.h has the harness): for every
// point (a sample of SampleUpTo of them where there are more, faultsample.h) a fresh fixture runs the
// operation with that point failing, and what it left is compared with the state before and with the
// whole result.
//
// The fixture type gives std::string State() (everything the operation may change, as text) and the
// counters Finished (finish notices) and Completed (progress at 100 %) its handlers keep.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsample.h"
#include "heldmemory.h"

namespace tq {

template <class Rig>
struct TFaultSweep {
  std::function<std::unique_ptr<Rig>()> Make;  // a fresh fixture, prepared, its counters at 0
  std::function<bool(Rig&)> Run;               // false: the operation reported a failure
  bool ReportsFailure = false;                 // the operation has a result that says so
  long SampleUpTo = kFaultPointsPerSweep;      // points beyond this many are sampled (this many run)
  bool FinishCompletes = false;                // its finish reports 100 % after a failure too
  bool MayRaise = true;                        // a failure may reach the caller as an exception
  bool ChangesState = false;                   // its un-faulted run passes fault points and changes
                                               // the state (a fixture where it does not shows nothing)
  bool KeepsBytes = false;                     // its un-faulted runs give back every byte they take
                                               // (otherwise bytes held are not compared)

  struct Outcome {
    std::string State;
    bool Reported = true;
    bool Raised = false;
  };

  Outcome RunOnce(Rig& rig) const {
    Outcome o;
    try {
      o.Reported = Run(rig);
    } catch (const std::exception&) {
      o.Raised = true;
    }
    return o;
  }

  // What the un-faulted run gives, the same whichever kind is swept after it: the state before and
  // after, its own report and notices, and the points it passes of every kind, counted in one run.
  struct Baseline {
    bool Armed = false;  // the harness could be installed
    std::string Old, Done;
    bool DoneReported = true;  // the un-faulted run's own report: a whole result may be a failure
    int Finishes = 0, Completions = 0;
    long Points[kFaultKinds] = {};
    int BytesSteady = -1;  // its runs give back every byte they take (-1: not yet seen)
  };

  Baseline Measure() const {
    Baseline b;
    std::unique_ptr<Rig> rig = Make();
    b.Old = rig->State();
    TFaultCount count;
    if (!(b.Armed = count.Armed())) return b;
    b.DoneReported = RunOnce(*rig).Reported;
    for (long& n : b.Points) n = count.Points(TFaultKind(&n - b.Points));
    b.Done = rig->State();
    b.Finishes = rig->Finished;
    b.Completions = rig->Completed;
    return b;
  }

  // Sweeps the points of `kind` against a baseline measured before (kinds swept one after another
  // share it); returns how many the un-faulted run passes (-1: the harness could not be installed).
  // failures counts the points that failed; the sweep stops after a few. `what` names the sweep
  // within its test (its sample is drawn by that name).
  long Sweep(TFaultKind kind, Baseline& base, int& failures, const std::string& what = std::string()) const {
    if (!base.Armed) return -1;
    const std::string& old = base.Old;
    const std::string& done = base.Done;
    const long points = base.Points[int(kind)];
    const int finishes = base.Finishes, completions = base.Completions;
    const bool doneReported = base.DoneReported;
    if (ChangesState) {
      EXPECT_NE(done, old) << "the un-faulted run changed nothing";
      EXPECT_GT(points, 0) << "the un-faulted run passed no fault point";
      EXPECT_TRUE(doneReported || !ReportsFailure) << "the un-faulted run reported a failure";
    }
    // no point of this kind to fail: the runs below would compare nothing
    if (points == 0 && !KeepsBytes) return 0;
    // an operation whose un-faulted runs do not keep the byte level has only its objects and files compared
    if (base.BytesSteady < 0) {
      bool steady = true;
      for (int i = 0; i < 3 && steady; ++i) {
        const THeldLevels before = HeldLevels();
        RunOnce(*Make());
        steady = HeldLevels().Bytes == before.Bytes;
      }
      base.BytesSteady = steady;
    }
    const bool bytesSteady = base.BytesSteady != 0;
    if (KeepsBytes) {
      EXPECT_TRUE(bytesSteady) << "an un-faulted run kept bytes";
    }
    const TFaultSample sample(what + ", " + FaultKindName(kind), points, SampleUpTo);
    for (long n : sample) {
      SCOPED_TRACE(std::string(FaultKindName(kind)) + " " + sample.Trace(n));
      Outcome o;
      // room had before the level is taken, for the state of either end: a large fixture's state
      // copied past it would count as held
      o.State.reserve(std::max({old.size(), done.size(), size_t(8192)}));
      THeldLevels held, after;
      bool fired;
      int finished, completed;
      uint64_t mark = 0;
      auto attempt = [&] {
        mark = HeldMemory::TraceMark();
        held = HeldLevels();
        {
          std::unique_ptr<Rig> rig = Make();
          {
            TFaultScope fault(kind, n);
            const Outcome run = RunOnce(*rig);
            o.Reported = run.Reported;
            o.Raised = run.Raised;
            fired = fault.Fired();
          }
          const std::string state = rig->State();
          o.State.assign(state.data(), state.size());  // a copy into the room had before
          finished = rig->Finished;
          completed = rig->Completed;
        }
        // taken before any expectation below: a failure recorded holds memory of its own
        after = HeldLevels();
      };
      attempt();
      if (!fired) continue;
      // a block refused everywhere walks roads nothing walked before, whose locks and caches are made
      // on first use: what a second run at the same point holds again is a leak
      if ((kind == TFaultKind::AllocationNoFallback || kind == TFaultKind::AllocationExhausted) && after != held)
        attempt();
      if (after != held) HeldMemory::TraceSince(mark, std::cerr);  // with TQ_HELD_TRACE set
      if (!bytesSteady) after.Bytes = held.Bytes;
      if (!MayRaise) {
        EXPECT_FALSE(o.Raised) << "the failure raised instead of being reported";
      }
      EXPECT_EQ(after, held) << "held after the fixture went";
      EXPECT_EQ(finished, finishes) << "finish notices";
      if (o.State == done) {
        if (doneReported) {
          EXPECT_TRUE(o.Reported) << "the whole result reported as a failure";
        }
        // after a handler raised, progress is no longer reported
        if (!o.Raised) {
          EXPECT_EQ(completed, completions) << "completions of the whole result";
        }
      } else {
        EXPECT_EQ(o.State, old) << "neither the old state nor the whole result, which is\n" << done;
        if (ReportsFailure) {
          EXPECT_TRUE(!o.Reported || o.Raised) << "a failure reported as success";
        }
        if (!FinishCompletes) {
          EXPECT_EQ(completed, 0) << "a failed run completed";
        }
      }
      if (::testing::Test::HasFailure() && ++failures > 3) break;  // enough to see the fault
    }
    return points;
  }

  // Every kind in turn, after one run that fills the caches of first use; the points each kind
  // passes are recorded as a property of the test. False when a kind failed at enough points to stop.
  bool SweepKinds(const std::string& what, const std::vector<TFaultKind>& kinds) const {
    RunOnce(*Make());
    Baseline base = Measure();
    for (TFaultKind kind : kinds) {
      SCOPED_TRACE(what);
      if (std::getenv("TQ_FAULT_TRACE")) std::fprintf(stderr, "## %s, %s\n", what.c_str(), FaultKindName(kind));
      int failures = 0;
      const long points = Sweep(kind, base, failures, what);
      EXPECT_GE(points, 0) << "the fault harness could not be installed";
      if (points < 0 || failures > 3) return false;
      ::testing::Test::RecordProperty(what + ", " + FaultKindName(kind), int(points));
    }
    return true;
  }
};

// A test name of an operation's name: letters and digits kept, everything else an underscore.
inline std::string FaultTestName(const char* name) {
  std::string n;
  for (const char* p = name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

}  // namespace tq
