// Which points a fault sweep runs: a sample within its budget that the commit's seed draws, every
// point on demand, and a failure's trace that names what reruns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "faultsample.h"

namespace {

// Sets an environment variable for the scope (unset: null), as the scripts would have.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) { _putenv_s(name_, value ? value : ""); }
  const char* name_;
  bool had_;
  std::string old_;
};

std::vector<long> Taken(const tq::TFaultSample& s) { return std::vector<long>(s.begin(), s.end()); }

std::vector<long> Range(long from, long to) {
  std::vector<long> v;
  for (long n = from; n <= to; ++n) v.push_back(n);
  return v;
}

TEST(FaultSample, AShortSweepRunsWholeAndALongOneItsBudgetSpreadOverAllPoints) {
  ScopedEnv share("TQ_FAULT_SHARE", nullptr);  // as every test here: test.sh may run it with a share
  ScopedEnv points("TQ_FAULT_POINTS", nullptr);
  ScopedEnv seed("TQ_FAULT_SEED", "1234abcd");
  EXPECT_EQ(Taken(tq::TFaultSample("short", 7, 7)), Range(0, 6));
  EXPECT_EQ(Taken(tq::TFaultSample("none", 0, 5)), std::vector<long>());
  struct Case {
    long points, budget;
  };
  for (const Case c : {Case{8, 7}, Case{1000, 40}, Case{41, 40}, Case{123457, 3}}) {
    SCOPED_TRACE(std::to_string(c.points) + " points, budget " + std::to_string(c.budget));
    const tq::TFaultSample s("long", c.points, c.budget);
    const std::vector<long> run = Taken(s);
    ASSERT_EQ(long(run.size()), c.budget);
    EXPECT_FALSE(s.Whole());
    // one point in each of `budget` equal stretches: in order, none twice, from the first stretch to
    // the last
    for (long i = 0; i < c.budget; ++i) {
      EXPECT_GE(run[size_t(i)], c.points * i / c.budget);
      EXPECT_LT(run[size_t(i)], c.points * (i + 1) / c.budget);
    }
    EXPECT_EQ(Taken(tq::TFaultSample("long", c.points, c.budget)), run) << "a second run takes other points";
  }
}

TEST(FaultSample, EachCommitAndEachSweepTakeOtherPoints) {
  ScopedEnv share("TQ_FAULT_SHARE", nullptr);
  ScopedEnv points("TQ_FAULT_POINTS", nullptr);
  std::set<long> seen;
  std::vector<long> first;
  for (int commit = 0; commit < 50; ++commit) {
    ScopedEnv seed("TQ_FAULT_SEED", ("commit" + std::to_string(commit)).c_str());
    const std::vector<long> run = Taken(tq::TFaultSample("sweep", 100, 10));
    if (commit == 0) first = run;
    seen.insert(run.begin(), run.end());
  }
  // fifty commits of ten points each reach nearly all of a hundred
  EXPECT_GT(seen.size(), 90u);
  ScopedEnv seed("TQ_FAULT_SEED", "commit0");
  EXPECT_NE(Taken(tq::TFaultSample("another sweep", 100, 10)), first);
  {
    ScopedEnv none("TQ_FAULT_SEED", nullptr);  // no commit known: a fixed seed, the same every run
    EXPECT_EQ(Taken(tq::TFaultSample("sweep", 100, 10)), Taken(tq::TFaultSample("sweep", 100, 10)));
    EXPECT_EQ(tq::FaultSeed(), "fixed");
  }
}

TEST(FaultSample, ThePointsAskedForRunInsteadOfTheSample) {
  ScopedEnv share("TQ_FAULT_SHARE", "1/2");  // points asked for run whatever the share
  ScopedEnv seed("TQ_FAULT_SEED", "1234abcd");
  struct Case {
    const char* asked;
    long points;
    std::vector<long> run;  // empty with `sampled`: the sample
    bool sampled;
  };
  const Case kCases[] = {
      {"all", 500, Range(0, 499), false},
      {"17", 500, {17}, false},
      {"17", 10, {}, false},  // past the sweep's end: nothing
      {"3-6", 500, {3, 4, 5, 6}, false},
      {"8-12", 10, {8, 9}, false},
      {"6-3", 500, {}, true},
      {"x", 500, {}, true},
  };
  const size_t shareOfSample = 10;  // the sample of 20 halved by the share
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    ScopedEnv points("TQ_FAULT_POINTS", c.asked);
    const std::vector<long> run = Taken(tq::TFaultSample("asked", c.points, 20));
    if (c.sampled) {
      EXPECT_EQ(run.size(), shareOfSample);
    } else {
      EXPECT_EQ(run, c.run);
    }
  }
}

TEST(FaultSample, TheSharesOfBuildsSplitOneSampleAndOneWholeSweep) {
  ScopedEnv points("TQ_FAULT_POINTS", nullptr);
  ScopedEnv seed("TQ_FAULT_SEED", "5678ef");
  struct Case {
    long points, budget;
  };
  for (const Case c : {Case{1000, 25}, Case{9, 25}, Case{1, 25}}) {
    SCOPED_TRACE(std::to_string(c.points) + " points");
    std::vector<long> whole;
    {
      ScopedEnv share("TQ_FAULT_SHARE", nullptr);
      whole = Taken(tq::TFaultSample("shared", c.points, c.budget));
    }
    std::vector<long> joined;
    for (const char* k : {"1/3", "2/3", "3/3"}) {
      ScopedEnv share("TQ_FAULT_SHARE", k);
      const std::vector<long> part = Taken(tq::TFaultSample("shared", c.points, c.budget));
      EXPECT_LE(part.size(), (whole.size() + 2) / 3) << k;
      joined.insert(joined.end(), part.begin(), part.end());
    }
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(joined, whole) << "the shares together are the one sample, each point once";
  }
  for (const char* bad : {"0/2", "3/2", "1-2", "x"}) {
    ScopedEnv share("TQ_FAULT_SHARE", bad);
    EXPECT_EQ(Taken(tq::TFaultSample("shared", 100, 10)).size(), 10u) << bad << ": not a share, the whole sample";
  }
}

TEST(FaultSample, AFailuresTraceNamesTheSeedThePointAndHowToRunItAlone) {
  ScopedEnv share("TQ_FAULT_SHARE", nullptr);
  ScopedEnv points("TQ_FAULT_POINTS", nullptr);
  ScopedEnv seed("TQ_FAULT_SEED", "0123abcd");
  const tq::TFaultSample s("traced", 300, 10);
  const long n = *s.begin();
  const std::string trace = s.Trace(n);
  EXPECT_NE(trace.find("point " + std::to_string(n) + " of 300"), std::string::npos) << trace;
  EXPECT_NE(trace.find("TQ_FAULT_SEED=0123abcd TQ_FAULT_POINTS=" + std::to_string(n)), std::string::npos) << trace;
  EXPECT_NE(trace.find("faultsample_test.exe"), std::string::npos) << trace;
  EXPECT_NE(trace.find("--gtest_filter=FaultSample.AFailuresTraceNamesTheSeedThePointAndHowToRunItAlone"),
            std::string::npos)
      << trace;
}

}  // namespace
