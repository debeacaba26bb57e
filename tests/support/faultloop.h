// The points a test's own loop over fault points runs, where the operation does not fit a
// TFaultSweep (faultsweep.h): the sample (faultsample.h) of the points its un-faulted run passes, then
// one point past the last, where nothing fails. A loop that ends at the first point that does not fire,
// or checks the whole result there, therefore still ends as it did, and a loop of no more points than
// the budget runs every one of them.
//
//   long points;
//   { Fixture f; tq::TFaultScope count(kind, -1); ... the operation ...; points = count.Points(); }
//   const tq::TFaultLoop loop("what", points);
//   for (long n : loop) {
//     SCOPED_TRACE(loop.Trace(n));
//     ... the body as before, with tq::TFaultScope fault(kind, n) ...
//   }
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsample.h"

namespace tq {

class TFaultLoop {
 public:
  TFaultLoop(const std::string& sweep, long points, long budget = kFaultPointsPerSweep)
      : points_(points < 0 ? 0 : points), sample_(sweep, points_, budget), run_(sample_.begin(), sample_.end()) {
    run_.push_back(points_);
    // the points of each sweep, as TFaultSweep records them: what a run costs at TQ_FAULT_POINTS=all
    ::testing::Test::RecordProperty(sweep + ", points", int(points_));
  }
  std::vector<long>::const_iterator begin() const { return run_.begin(); }
  std::vector<long>::const_iterator end() const { return run_.end(); }
  long Points() const { return points_; }
  // What a failure at n says: the point, the seed and how to run it alone (faultsample.h), or that it
  // is the un-faulted run past the last point.
  std::string Trace(long n) const {
    return n < points_ ? sample_.Trace(n) : "the un-faulted run, past " + std::to_string(points_) + " points";
  }

 private:
  long points_;
  TFaultSample sample_;
  std::vector<long> run_;
};

// The points of the older switch (FailAllocationAfter), which keeps no count of its own: refused(n)
// runs the operation with allocation n refused and answers whether that allocation was reached. A run
// reaches allocation n exactly when its un-faulted run makes more than n, so doubling and then halving
// find the count in twice its logarithm of runs.
template <class Refused>
long RefusedAllocationPoints(Refused&& refused) {
  long low = 0, high = 1;
  while (refused(high)) {
    low = high + 1;
    high *= 2;
  }
  while (low < high) {
    const long mid = low + (high - low) / 2;
    if (refused(mid))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

}  // namespace tq
