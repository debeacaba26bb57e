// Which fault points of a sweep a run takes (failingalloc.h has the harness, faultsweep.h the sweep).
//
// A sweep of more points than its budget runs a sample of them: the points are cut into `budget`
// equal stretches and one point is drawn from each, the draw seeded by the commit under test and by
// the sweep's name (the test's and the caller's). A run is therefore repeatable, the sample still
// reaches from the first point to the last, and each commit takes other points, so that successive
// commits walk the whole sweep while each one costs seconds. A sweep of no more points than its budget
// runs whole.
//
// The environment steers it:
//   TQ_FAULT_SEED    the commit's hash (scripts/test.sh and scripts/dev-test.sh pass git's HEAD); unset,
//                    a fixed seed
//   TQ_FAULT_POINTS  all: every point of every sweep; n: point n alone; from-to: the points from..to
//                    (counted from 0, as the failure messages count them); unset (or not of these forms,
//                    which is said on stderr): the sample
//   TQ_FAULT_SHARE   k/n: this run takes the k-th of n shares of each sweep's sample (or of a sweep
//                    within its budget), so that n builds of one commit (scripts/test.sh runs the
//                    32-bit build and its 64-bit twin) together run each point once; the points
//                    TQ_FAULT_POINTS asks for run whatever the share
// A failure's trace names the seed and the point, and how to run that point alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

// The points a sweep runs when it has more and names no budget of its own: few enough that both builds'
// suites run within the hour on two cores (successive commits take other points).
constexpr long kFaultPointsPerSweep = 16;

// The seed of the samples: TQ_FAULT_SEED, or the fixed one.
std::string FaultSeed();

class TFaultSample {
 public:
  // The points to run of a sweep named `sweep` whose un-faulted run passes `points` points.
  TFaultSample(const std::string& sweep, long points, long budget = kFaultPointsPerSweep);
  std::vector<long>::const_iterator begin() const { return run_.begin(); }
  std::vector<long>::const_iterator end() const { return run_.end(); }
  size_t size() const { return run_.size(); }
  bool Whole() const { return long(run_.size()) == points_; }
  // What a failure at point n says: the point among all, the seed, and how to run that point alone.
  std::string Trace(long n) const;

 private:
  long points_;
  std::string seed_;
  std::string share_;
  std::vector<long> run_;
};

}  // namespace tq
