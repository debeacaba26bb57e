/*
 * Tests TIEMarkerList, a list of typed marker payloads. Sort orders markers by type, keeps EXIF
 * ahead of other 0xE1 markers, keeps ICC chunks in sequence order and keeps equal markers in
 * insertion order. AddMarker and SetMarker refuse lengths outside 0..kMaxMarkerPayload. An add or
 * copy that fails on allocation is checked by first counting allocation points with a scope armed
 * at -1, then failing each point in turn.
 */
#include "iemarkerlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"

namespace {
// Copies exactly GetMarkerLength(i) bytes, so payloads with embedded NULs compare whole.
std::string Payload(const TIEMarkerList& m, int i) {
  return std::string(reinterpret_cast<const char*>(m.GetMarkerData(i)), m.GetMarkerLength(i));
}
void Add(TIEMarkerList& m, uint8_t type, const std::string& s) { m.AddMarker(type, s.data(), int32_t(s.size())); }
// Builds an ICC chunk: the 12-byte name including its NUL, the sequence byte seq, a fixed second
// byte, then "profile".
std::string ICC(char seq) { return std::string("ICC_PROFILE\0", 12) + seq + '\2' + "profile"; }
}  // namespace

TEST(IEMarkerList, SortPutsExifFirstAndICCChunksInSequence) {
  const std::string xmp = "http://ns.adobe.com/xap/1.0/\0<x/>";
  // EXIF is told by its NUL-terminated name alone: the byte after the NUL does not matter
  const std::string kExif[] = {std::string("Exif\0\0II*\0", 10), std::string("Exif\0XII*\0", 10)};
  for (const std::string& exif : kExif) {
    SCOPED_TRACE(exif.substr(5, 1) == std::string(1, '\0') ? "NUL NUL" : "NUL X");
    TIEMarkerList m;
    Add(m, 0xE1, xmp);
    Add(m, 0xE0, "JFIF");
    Add(m, 0xE1, exif);
    Add(m, 0xE2, ICC(2));
    Add(m, 0xE2, ICC(1));
    m.Sort();
    // JFIF (0xE0) leads; EXIF precedes XMP though added after it; ICC chunk 1 precedes chunk 2
    // though added second.
    const struct { uint8_t type; std::string data; } kWant[] = {
        {0xE0, "JFIF"}, {0xE1, exif}, {0xE1, xmp}, {0xE2, ICC(1)}, {0xE2, ICC(2)}};
    ASSERT_EQ(m.Count(), 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(m.GetMarkerType(i), kWant[i].type) << i;
      EXPECT_EQ(Payload(m, i), kWant[i].data) << i;
    }
  }
}

TEST(IEMarkerList, SortKeepsOrderOfEqualMarkers) {
  TIEMarkerList m;
  // Indices divisible by 3 (0, 3, 6…) get 0xED, the rest 0xFE, so the two types interleave.
  for (int i = 0; i < 40; ++i) Add(m, i % 3 ? 0xFE : 0xED, std::to_string(i));
  m.Sort();
  int lastCom = -1, lastApp13 = -1;
  for (int i = 0; i < m.Count(); ++i) {
    int v = std::stoi(Payload(m, i));
    int& last = m.GetMarkerType(i) == 0xFE ? lastCom : lastApp13;
    // Payload numbers rising within each type shows the sort is stable.
    EXPECT_GT(v, last);
    last = v;
    if (i > 0) {
      EXPECT_LE(m.GetMarkerType(i - 1), m.GetMarkerType(i));
    }
  }
}

TEST(IEMarkerList, RefusesPayloadsAMarkerCannotCarry) {
  TIEMarkerList m;
  std::vector<uint8_t> big(70000, 7);
  // Both 70000 and -1 return -1 and add nothing.
  EXPECT_EQ(m.AddMarker(0xE1, big.data(), 70000), -1);
  EXPECT_EQ(m.AddMarker(0xE1, big.data(), -1), -1);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.AddMarker(0xE1, big.data(), TIEMarkerList::kMaxMarkerPayload), 0);
  // A refused SetMarker keeps the old type and length, checked next.
  EXPECT_FALSE(m.SetMarker(0, 0xE2, big.data(), 65536));
  EXPECT_EQ(m.GetMarkerType(0), 0xE1);
  EXPECT_EQ(m.GetMarkerLength(0), TIEMarkerList::kMaxMarkerPayload);
  EXPECT_TRUE(m.SetMarker(0, 0xFE, "abc", 3));
  EXPECT_EQ(Payload(m, 0), "abc");
  EXPECT_EQ(m.FindMarkerIndex(0xFE), 0);
  EXPECT_EQ(m.FindMarkerIndex(0xE1), -1);

  TIEMarkerList copy;
  copy.Assign(&m);
  // Assign(nullptr) leaves the copy's contents in place.
  copy.Assign(nullptr);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(Payload(copy, 0), "abc");
  copy.Delete(0);
  EXPECT_EQ(copy.Count(), 0);
}

// An add or a copy that runs out of memory part-way leaves the list as it was: every marker with
// its own payload, the types and payloads in step.
TEST(IEMarkerList, RefusedAddOrCopyKeepsTheList) {
  auto listed = [](const TIEMarkerList& l) {
    std::string s;
    for (int i = 0; i < l.Count(); ++i)
      s += std::to_string(l.GetMarkerType(i)) + ":" +
           std::string(reinterpret_cast<const char*>(l.GetMarkerData(i)), size_t(l.GetMarkerLength(i))) + " ";
    return s;
  };
  TIEMarkerList source;
  for (const char* p : {"one", "two", "three"}) source.AddMarker(0xE5, p, int32_t(std::strlen(p)));
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "add");
    long points;
    {
      TIEMarkerList l;
      for (const char* p : {"a", "bb", "ccc", "dddd"}) l.AddMarker(0xE1, p, int32_t(std::strlen(p)));
      // Armed at -1, the scope only counts allocation points without failing any.
      tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
      ASSERT_TRUE(count.Armed());
      if (copy) l.Assign(&source);
      else l.AddMarker(0xFE, "note", 4);
      points = count.Points();
    }
    int refused = 0;
    const tq::TFaultLoop loop(copy ? "copy" : "add", points);
    // Each n fails the n-th allocation; the loop ends once an operation runs without the fault
    // firing.
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TIEMarkerList l;
      for (const char* p : {"a", "bb", "ccc", "dddd"}) l.AddMarker(0xE1, p, int32_t(std::strlen(p)));
      const std::string before = listed(l);
      bool fired, failed = false;
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        ASSERT_TRUE(fault.Armed());
        try {
          if (copy) l.Assign(&source);
          else l.AddMarker(0xFE, "note", 4);
        } catch (const std::exception&) {  // the payload's stream raises its own kind
          failed = true;
        }
        fired = fault.Fired();
      }
      if (!fired) break;
      ASSERT_TRUE(failed) << n;
      ++refused;
      EXPECT_EQ(listed(l), before) << n;
      // A further add works and lands last only if the refused operation left types and payloads
      // consistent.
      l.AddMarker(0xAA, "x", 1);  // lands as the last marker, with its own payload
      EXPECT_EQ(listed(l), before + "170:x ") << n;
    }
    // More than one refusal shows several allocation points were exercised.
    EXPECT_GT(refused, 1);
  }
}
