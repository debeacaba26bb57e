/*
 * Chooses which fault points of a sweep a run takes, from the environment, a seed and the sweep's
 * name. TFaultSample reads TQ_FAULT_POINTS first: a range or "all" bypasses the share and the
 * budget. Otherwise TQ_FAULT_SHARE splits either the whole sweep, when it fits the budget, or one
 * seeded sample of it. Trace turns a point into a message that says how to run that point alone.
 */
#include "faultsample.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tq {
namespace {

// Runs without a commit to seed them (no git, ctest run by hand) sample alike.
constexpr const char* kFixedSeed = "fixed";

// Chained in the constructor, first over the seed and then over the test and sweep names, so each
// sweep of each test draws its own repeatable sample.
uint64_t Fnv1a(uint64_t h, const std::string& text) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// splitmix64: the same numbers from every compiler and library, unlike std's distributions
uint64_t Next(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct TAsked {
  // Range keeps From..To inclusive; Sample, the default, is returned on empty or malformed text.
  enum { Sample, All, Range } Kind = Sample;
  long From = 0, To = -1;
};

TAsked Asked() {
  TAsked asked;
  const char* text = std::getenv("TQ_FAULT_POINTS");
  if (!text || !*text) return asked;
  if (std::strcmp(text, "all") == 0) {
    asked.Kind = TAsked::All;
    return asked;
  }
  char* end = nullptr;
  // "5" gives 5..5 and "3-7" gives 3..7. Text with no digits (end == text), trailing characters, a
  // negative start or "7-3" falls back to the sample, warned about once per process.
  const long from = std::strtol(text, &end, 10);
  long to = from;
  if (*end == '-') to = std::strtol(end + 1, &end, 10);
  if (*end || end == text || from < 0 || to < from) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "TQ_FAULT_POINTS='%s' is not all, n or from-to: the sweeps sample\n", text);
    told = true;
    return asked;
  }
  asked.Kind = TAsked::Range;
  asked.From = from;
  asked.To = to;
  return asked;
}

// TQ_FAULT_SHARE as k and n (1 and 1 when unset or not of the form k/n with 1 <= k <= n).
struct TShare {
  long K = 1, N = 1;
  std::string Text() const { return N > 1 ? std::to_string(K) + "/" + std::to_string(N) : std::string(); }
};

TShare Share() {
  TShare share;
  const char* text = std::getenv("TQ_FAULT_SHARE");
  if (!text || !*text) return share;
  char* end = nullptr;
  // "2/3" gives K 2, N 3. "0/3", "4/3" or "2" alone fall back to 1/1.
  const long k = std::strtol(text, &end, 10);
  if (*end == '/') {
    const char* d = end + 1;
    const long n = std::strtol(d, &end, 10);
    if (!*end && end != d && k >= 1 && k <= n) {
      share.K = k;
      share.N = n;
      return share;
    }
  }
  static bool told = false;
  if (!told) std::fprintf(stderr, "TQ_FAULT_SHARE='%s' is not k/n: every point of the sample runs\n", text);
  told = true;
  return share;
}

std::string TestName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

std::string ProgramName() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // When the result is truncated (n == MAX_PATH), the name is left empty rather than cut.
  std::string name(path, n < MAX_PATH ? n : 0);
  const size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string FaultSeed() {
  const char* text = std::getenv("TQ_FAULT_SEED");
  return text && *text ? text : kFixedSeed;
}

TFaultSample::TFaultSample(const std::string& sweep, long points, long budget)
    : points_(points < 0 ? 0 : points), seed_(FaultSeed()) {
  const TAsked asked = Asked();
  if (asked.Kind == TAsked::Range) {
    // Points past the sweep's count are dropped, so "3-7" on a 5-point sweep runs 3 and 4.
    for (long n = asked.From; n <= asked.To && n < points_; ++n) run_.push_back(n);
    return;
  }
  if (asked.Kind == TAsked::All) {
    for (long n = 0; n < points_; ++n) run_.push_back(n);
    return;
  }
  const TShare share = Share();
  share_ = share.Text();
  // Share 2/3 over 10 points takes 1, 4 and 7.
  if (points_ <= budget || budget < 1) {
    for (long n = 0; n < points_; ++n)
      if (n % share.N == share.K - 1) run_.push_back(n);
    return;
  }
  // one point from each of `budget` stretches, as even as whole points allow
  uint64_t state = Fnv1a(Fnv1a(14695981039346656037ull, seed_), TestName() + "\n" + sweep);
  for (long i = 0; i < budget; ++i) {
    const long from = long(int64_t(points_) * i / budget), to = long(int64_t(points_) * (i + 1) / budget);
    const long n = from + long(Next(state) % uint64_t(to - from));  // drawn for every stretch: the
    if (i % share.N == share.K - 1) run_.push_back(n);               // shares split one sample
  }
}

std::string TFaultSample::Trace(long n) const {
  std::string t = "point " + std::to_string(n) + " of " + std::to_string(points_);
  // Whole() is false only when the sample, a share or a range skipped points.
  if (!Whole()) t += ", sampled by seed " + seed_;
  if (!share_.empty()) t += ", share " + share_;
  return t + " (alone: TQ_FAULT_SEED=" + seed_ + " TQ_FAULT_POINTS=" + std::to_string(n) + " " + ProgramName() +
         " --gtest_filter=" + TestName() + ")";
}

}  // namespace tq
