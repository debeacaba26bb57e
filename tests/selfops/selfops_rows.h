// The table of the operations handed their own object (see selfops_test.cpp): each row run once
// with a part of another object made alike and once with a part of the target itself.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heldmemory.h"
#include "hostenv.h"

namespace selfops {

// What a row may hold, its freed blocks included: the objects are a few hundred bytes, so only an
// operation that feeds on its own growth (a list adding itself for ever) comes near it.
constexpr int64_t kRowMemoryLimit = int64_t(64) << 20;

// Freed blocks poisoned for a scope, and what is held limited: past the limit allocations are
// refused, so a runaway fails the row instead of taking the machine's memory.
class TPoisonFreed {
 public:
  TPoisonFreed() {
    armed_ = tq::HeldMemory::PoisonFreedBlocks(true) && tq::HeldMemory::LimitHeldTo(kRowMemoryLimit);
  }
  ~TPoisonFreed() {
    tq::HeldMemory::LimitHeldTo(-1);
    tq::HeldMemory::PoisonFreedBlocks(false);
  }
  bool Armed() const { return armed_; }

 private:
  bool armed_;
};

// Which object an operation changes: the one it is called on, or the one handed to it (a destination).
enum class TRole { Target, Argument };

template <class T>
struct TRow {
  const char* name;
  TRole changes;
  // Hands `owner`'s part (or `owner` itself) to an operation of `target`; returns what the operation
  // answered, as text.
  std::function<std::string(T& target, T& owner)> run;
};

template <class T>
using TMade = std::shared_ptr<T>;

// Runs each row twice, both times with freed blocks poisoned: handed a part of another object made
// alike (the copy), and handed a part of the target itself. The second must end as the first did (in
// the object the operation changes), or raise and leave the target as it was. Neither may free a
// pointer the heap never gave.
template <class T>
void CheckRows(const std::function<TMade<T>()>& make, const std::function<std::string(T&)>& state,
               const std::vector<TRow<T>>& rows) {
  for (const TRow<T>& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected, outcome;
    bool copyRaised = false;
    const int64_t strayBefore = tq::HeldMemory::StrayFrees();
    {
      TMade<T> target = make(), owner = make();
      {
        TPoisonFreed poison;
        ASSERT_TRUE(poison.Armed());
        try {
          expected = row.run(*target, *owner);
        } catch (const std::exception&) {
          copyRaised = true;
        }
        ASSERT_FALSE(tq::HeldMemory::LimitReached()) << "handed a copy, the row ran away";
      }
      expected += "|" + state(row.changes == TRole::Target ? *target : *owner);
    }
    ASSERT_EQ(tq::HeldMemory::StrayFrees(), strayBefore) << "handed a copy, freed a pointer the heap never gave";
    TMade<T> self = make();
    const std::string before = state(*self);
    bool raised = false;
    std::string got;
    {
      TPoisonFreed poison;
      ASSERT_TRUE(poison.Armed());
      try {
        got = row.run(*self, *self);
      } catch (const std::exception& e) {
        raised = true;
        outcome = std::string("refused: ") + e.what();
      }
      ASSERT_FALSE(tq::HeldMemory::LimitReached()) << "handed itself, the row ran away";
      got += "|" + state(*self);
    }
    EXPECT_EQ(tq::HeldMemory::StrayFrees(), strayBefore) << "handed itself, freed a pointer the heap never gave";
    if (raised && !copyRaised) {
      EXPECT_EQ(state(*self), before) << "refused, and not left as it was";
    } else {
      EXPECT_EQ(raised, copyRaised);
      EXPECT_EQ(got, expected);
      outcome = raised ? "refused, as with a copy" : "as with a copy";
    }
    std::printf("[ row ] %-48s %s\n", row.name, outcome.c_str());
  }
}

inline std::string Hex(const void* data, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(data)[i];
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// ---- streams (the library's and the platform's have the same calls) -----------------------------------

// More bytes than one transfer of a copy moves, of no pattern a shifted copy would repeat (and none that
// compresses), standing at a position inside.
constexpr int kStreamBytes = 300000, kStreamPosition = 5000;

template <class S>
void FillStream(S& s) {
  std::vector<uint8_t> bytes(kStreamBytes);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 23);
  }
  s.WriteBuffer(bytes.data(), kStreamBytes);
  s.SetPosition(kStreamPosition);
}

// Size, position and a hash of every byte.
template <class S>
std::string StreamState(S& s) {
  const int64_t pos = s.GetPosition(), size = s.GetSize();
  s.SetPosition(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) s.ReadBuffer(bytes.data(), int32_t(size));
  s.SetPosition(pos);
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return std::to_string(size) + " at " + std::to_string(pos) + " #" + Hex(&h, sizeof h);
}

// A file of its own per stream made, open for reading and writing by anyone, filled.
template <class S>
struct TFileOf {
  std::wstring name;
  std::unique_ptr<S> stream;
  ~TFileOf() {
    stream.reset();
    DeleteFileW(name.c_str());
  }
};

// The file streams' modes (the library's and the platform's wide one share them).
constexpr uint16_t kCreateFile = 0xFFFF, kOpenReadWriteShared = 0x0042, kOpenReadShared = 0x0040;

template <class S>
TMade<TFileOf<S>> MakeFileOf(const std::string& tag) {
  static int made = 0;
  auto f = std::make_shared<TFileOf<S>>();
  const std::string name = tq::WorkFile("selfops-" + tag + "-" + std::to_string(++made) + ".bin");
  f->name.assign(name.begin(), name.end());
  { S(f->name, kCreateFile); }
  f->stream.reset(new S(f->name, kOpenReadWriteShared));
  FillStream(*f->stream);
  return f;
}

// Runs `copy` while what is held may rise by at most `bytes`, then gives the row its limit back: the
// count copied, or "refused" and why.
template <class Copy>
std::string CopiedWithHeldBelow(int64_t bytes, Copy copy) {
  struct TBack {
    ~TBack() { tq::HeldMemory::LimitHeldTo(kRowMemoryLimit); }
  } back;
  tq::HeldMemory::LimitHeldTo(bytes);
  try {
    return std::to_string(copy());
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// Below the file's size, above what one transfer of a copy holds.
constexpr int64_t kBelowStreamBytes = kStreamBytes * 5 / 6;

}  // namespace selfops
