// Tables: the run codes of T.4 Tables 1 to 3, written out as bit strings (the form the
// Recommendation prints them in) and turned into one 128-entry table per colour on first use. The
// decoders walk a binary tree per colour built from those tables at start-up, after a table that
// gives the short codes whole.
//
// Bit reading: every peek loads at most the bytes inside the data, zero past its end, so a code that
// straddles the end of a strip reads zero bits and the decoders never read beyond the buffer they
// were given.
#include "tifccitt.h"

#include <cstring>

#include "vodevovur.h"

namespace {

constexpr int kWhite = 0;
constexpr int kBlack = 1;
constexpr int kRunEOL = -1;     // run value of the end-of-line entries
constexpr int kRunIgnore = -2;  // run value of the zero-run codes that are skipped
constexpr int kEntries = 128;
constexpr int kNoLeaf = 128;    // lookup result when no code matches within 32 bits
constexpr int kEOLEntry = 127;  // what a lookup at or past the end of the data gives
constexpr int kZeros9Entry = 105;  // the nine-bit zero-run code 000000001, which is skipped...
// ...unless it begins 000000001111, the switch of a one-dimensional row to literal bits
constexpr uint32_t kEnterLiteral1D = 0x00F;
constexpr int kEnterLiteral1DLength = 12;
constexpr int kMaxMakeUp = 2560;

const char* const kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

const char* const kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

// Make-up codes for 64, 128, ..., 1728.
const char* const kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

const char* const kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};

// Extended make-up codes for 1792, 1856, ..., 2560, the same for both colours.
const char* const kExtendedMakeUp[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                         "000000010011", "000000010100", "000000010101", "000000010110",
                                         "000000010111", "000000011100", "000000011101", "000000011110",
                                         "000000011111"};

struct TRunCode {
  uint8_t length;  // bits
  uint32_t code;
  int run;  // run length, kRunEOL or kRunIgnore
};

struct TRunTable {
  TRunCode entry[2][kEntries];
};

TRunCode FromBits(const char* bits, int run) {
  TRunCode c{0, 0, run};
  for (; *bits; ++bits) {
    c.code = (c.code << 1) | uint32_t(*bits == '1');
    ++c.length;
  }
  return c;
}

// A code of n bits made of zeros followed by a one.
TRunCode ZerosThenOne(int n, int run) { return TRunCode{uint8_t(n), 1u, run}; }

TRunTable BuildRunTable() {
  TRunTable t{};
  for (int colour = 0; colour < 2; ++colour) {
    TRunCode* e = t.entry[colour];
    for (int i = 0; i < 64; ++i)
      e[i] = FromBits(colour == kWhite ? kWhiteTerminating[i] : kBlackTerminating[i], i);
    for (int i = 0; i < 27; ++i)
      e[64 + i] = FromBits(colour == kWhite ? kWhiteMakeUp[i] : kBlackMakeUp[i], (i + 1) * 64);
    for (int i = 0; i < 13; ++i) e[91 + i] = FromBits(kExtendedMakeUp[i], 1792 + i * 64);
    e[104] = ZerosThenOne(12, kRunEOL);
    for (int n = 9; n <= 11; ++n) e[105 + n - 9] = ZerosThenOne(n, kRunIgnore);
    for (int n = 13; n <= 32; ++n) e[108 + n - 13] = ZerosThenOne(n, kRunEOL);
  }
  return t;
}

const TRunTable& RunTable() {
  static const TRunTable table = BuildRunTable();
  return table;
}

// ---- Decode trees ----

struct TTreeNode {
  uint8_t value;     // table index at a leaf, kNoLeaf at an inner node
  int16_t child[2];  // node indices, -1 when missing
};

// Node 0 of each tree is its root.
std::vector<TTreeNode> g_tree[2];

// Where the tree's walk stands after the first kFastBits bits: a leaf reached earlier (with the bits
// it used) or the node to go on from. Built with the trees, so a lookup takes one step for most codes.
constexpr int kFastBits = 9;
struct TFastStep {
  int16_t node;  // node reached after `bits` bits; -1: no code
  uint8_t bits;
};
TFastStep g_fast[2][1 << kFastBits];

// The run code the first kFastBits bits hold whole, with its run and length, so that the runs of
// busy rows (nearly all shorter than kFastBits bits) take one lookup. Length 0: the code is longer,
// is an end of line or a skipped code, or there is none; those go the long way. All zero until the
// trees are built, so an unstarted library goes the long way too.
struct TRunStep {
  int16_t run;
  uint8_t length;
  uint8_t terminating;  // 1: a terminating code, which ends the run; 0: a make-up code
};
TRunStep g_runStep[2][1 << kFastBits];

void BuildFastSteps(int colour) {
  const std::vector<TTreeNode>& tree = g_tree[colour];
  const TRunCode* e = RunTable().entry[colour];
  for (int prefix = 0; prefix < (1 << kFastBits); ++prefix) {
    int node = 0;
    int used = 0;
    while (used < kFastBits) {
      node = tree[node].child[(prefix >> (kFastBits - 1 - used)) & 1];
      ++used;
      if (node < 0 || tree[node].value != kNoLeaf) break;
    }
    g_fast[colour][prefix] = TFastStep{int16_t(node), uint8_t(used)};
    TRunStep step{0, 0, 0};
    if (node >= 0 && tree[node].value != kNoLeaf && e[tree[node].value].run >= 0) {
      const int index = tree[node].value;
      step = TRunStep{int16_t(e[index].run), e[index].length, uint8_t(index < 64)};
    }
    g_runStep[colour][prefix] = step;
  }
}

void BuildTree(int colour) {
  std::vector<TTreeNode>& tree = g_tree[colour];
  tree.assign(1, TTreeNode{kNoLeaf, {-1, -1}});
  const TRunCode* e = RunTable().entry[colour];
  for (int i = 0; i < kEntries; ++i) {
    int node = 0;
    for (int b = e[i].length - 1; b >= 0; --b) {
      const int bit = (e[i].code >> b) & 1;
      if (tree[node].child[bit] < 0) {
        tree[node].child[bit] = int16_t(tree.size());
        tree.push_back(TTreeNode{kNoLeaf, {-1, -1}});
      }
      node = tree[node].child[bit];
    }
    tree[node].value = uint8_t(i);
  }
}

const TIEStaticStepRegistrar g_staticStep(iessCCITT, IECCITTStaticInit, IECCITTStaticFini);

// ---- Bit reading ----

// Pos is the type of bit positions: int64_t for any data, TNarrowPos for data under kMaxNarrowBytes (on a
// 32-bit machine a 64-bit position takes a register pair through every lookup).
template <typename Pos>
class TBitSourceT {
 public:
  TBitSourceT(const uint8_t* data, int64_t length, int fillOrder)
      : data_(data),
        length_(Pos(length < 0 ? 0 : length)),
        msbFirst_(fillOrder == 1),
        fastEnd_(msbFirst_ && length_ >= 8 ? (length_ - 7) * 8 : 0) {}
  Pos Bits() const { return length_ * 8; }
  bool AtEnd(Pos p) const { return (p >> 3) >= length_; }
  // Bit positions from 0 to below this one read eight whole bytes in the common fill order: one
  // comparison tells the common case in the decoding loops.
  bool Fast(Pos p) const { return p < fastEnd_; }
  // The same data with 64-bit positions, for the roads whose positions are not bounded near the data.
  TBitSourceT<int64_t> Wide() const { return TBitSourceT<int64_t>(data_, length_, msbFirst_ ? 1 : 2); }
  // 32 bits from bit p, the first in bit 31; zero bits past the data. The common case is inlined into
  // the decoding loops; the reversed fill order and the data's last bytes go the long way.
  __attribute__((always_inline)) uint32_t Peek(Pos p) const {
    const Pos i = p >> 3;
    if (Fast(p)) {
#if defined(__x86_64__)
      uint64_t v;
      std::memcpy(&v, data_ + i, 8);
      return uint32_t((__builtin_bswap64(v) << (p & 7)) >> 32);
#else
      // two 32-bit words: 64-bit shifts take a register pair and several steps on a 32-bit machine
      uint32_t hi, lo;
      std::memcpy(&hi, data_ + i, 4);
      std::memcpy(&lo, data_ + i + 4, 4);
      const unsigned s = unsigned(p) & 7;
      return (__builtin_bswap32(hi) << s) | (__builtin_bswap32(lo) >> 1 >> (31 - s));
#endif
    }
    return PeekSlow(p);
  }
  __attribute__((noinline)) uint32_t PeekSlow(Pos p) const {
    const Pos i = p >> 3;
    uint64_t v = 0;
    if (i + 5 <= length_) {
      const uint8_t* d = data_ + i;
      if (msbFirst_) {
        v = (uint64_t(d[0]) << 32) | (uint64_t(d[1]) << 24) | (uint64_t(d[2]) << 16) | (uint64_t(d[3]) << 8) |
            d[4];
      } else {
        const uint8_t* r = IEReverseBitsTable;
        v = (uint64_t(r[d[0]]) << 32) | (uint64_t(r[d[1]]) << 24) | (uint64_t(r[d[2]]) << 16) |
            (uint64_t(r[d[3]]) << 8) | r[d[4]];
      }
      return uint32_t((v << (p & 7)) >> 8);
    }
    for (int k = 0; k < 5; ++k) {
      uint8_t b = 0;
      if (i + k < length_) {
        b = data_[i + k];
        if (!msbFirst_) b = IEReverseBitsTable[b];
      }
      v = (v << 8) | b;
    }
    return uint32_t((v << (p & 7)) >> 8);
  }
  int Bit(Pos p) const { return AtEnd(p) ? 0 : int(Peek(p) >> 31); }

 private:
  const uint8_t* data_;
  Pos length_;
  bool msbFirst_;
  Pos fastEnd_;
};
using TBitSource = TBitSourceT<int64_t>;

// Data below this many bytes is read with int positions on a 32-bit machine: its bit count and the
// few code lengths a decoder may step past the end stay well inside an int. A 64-bit machine keeps
// 64-bit positions, which it indexes with at no cost (int ones were slower there).
constexpr int64_t kMaxNarrowBytes = (int64_t(1) << 28) - 4096;
#if defined(__x86_64__)
using TNarrowPos = int64_t;
#else
using TNarrowPos = int;
#endif

// Table index of the run code of `colour` at p (kNoLeaf when none matches).
template <typename Pos>
__attribute__((always_inline)) inline int LookupRun(const TBitSourceT<Pos>& src, int colour, Pos p) {
  if (src.AtEnd(p)) return kEOLEntry;
  const std::vector<TTreeNode>& tree = g_tree[colour];
  if (tree.empty()) return kNoLeaf;  // the library was not started
  const uint32_t bits = src.Peek(p);
  const TFastStep& step = g_fast[colour][bits >> (32 - kFastBits)];
  int node = step.node;
  if (node < 0) return kNoLeaf;
  if (tree[node].value != kNoLeaf) return tree[node].value;
  for (int b = 31 - step.bits; b >= 0; --b) {
    node = tree[node].child[(bits >> b) & 1];
    if (node < 0) return kNoLeaf;
    if (tree[node].value != kNoLeaf) return tree[node].value;
  }
  return kNoLeaf;
}

// ---- Rows ----

inline int RowBit(const uint8_t* row, int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// The first position at or after x whose bit is `bit`; width when there is none. Bytes that cannot
// hold the bit are passed over eight at a time, and the bit is found in its byte by counting leading
// zeros. Reads only the (width + 7) / 8 bytes of the row.
inline int FindBit(const uint8_t* row, int64_t x, int width, int bit) {
  if (x < 0) x = 0;
  if (x >= width) return width;
  const uint8_t flip = bit ? 0x00 : 0xFF;  // a row byte XOR flip has its set bits where the row has `bit`
  const uint64_t skip8 = bit ? 0 : ~uint64_t(0);
  const int64_t end = (int64_t(width) + 7) >> 3;
  int64_t i = x >> 3;
  unsigned v = unsigned(uint8_t(row[i] ^ flip)) & (0xFFu >> (x & 7));
  while (v == 0) {
    ++i;
    for (uint64_t eight; i + 8 <= end; i += 8) {
      std::memcpy(&eight, row + i, 8);
      if (eight != skip8) break;
    }
    if (i >= end) return width;
    v = uint8_t(row[i] ^ flip);
  }
  const int64_t found = i * 8 + (__builtin_clz(v) - 24);
  return found < width ? int(found) : width;
}

// Sets [from, to) of the row to `bit`, clipped to the row: the partial bytes at either end by
// masks, the whole bytes between them at once. Pos is int where the positions stay near the row
// (the two-dimensional rows, a 32-bit machine's fast case), int64_t where runs add up unbounded.
template <typename Pos>
__attribute__((always_inline)) inline void FillBits(uint8_t* row, Pos from, Pos to, int width, int bit) {
  if (from < 0) from = 0;
  if (to > width) to = width;
  if (from >= to) return;
  const Pos first = from >> 3, last = (to - 1) >> 3;
  const uint8_t head = uint8_t(0xFFu >> (from & 7));             // bits from `from` on in its byte
  const uint8_t tail = uint8_t(0xFFu << (7 - ((to - 1) & 7)));   // bits up to `to` - 1 in its byte
  auto put = [&](Pos i, uint8_t mask) { row[i] = bit ? uint8_t(row[i] | mask) : uint8_t(row[i] & ~mask); };
  if (first == last) {
    put(first, uint8_t(head & tail));
    return;
  }
  put(first, head);
  if (last > first + 1) std::memset(row + first + 1, bit ? 0xFF : 0x00, size_t(last - first - 1));
  put(last, tail);
}

// Decoder rows: white is bit 1, so painting black clears bits.
template <typename Pos>
inline void PaintBlack(uint8_t* row, Pos from, Pos to, int width) {
  FillBits(row, from, to, width, 0);
}

int64_t RowBytes(int width) { return (int64_t(width) + 7) / 8; }

// Literal-bit (uncompressed) mode from p, entered at a0 (the row's start when before it): codes of
// up to eleven zeros ended by a one, of length n. n = 1 to 5: n - 1 whites and a black; 6: five
// whites; 7 to 11: n - 7 whites, then a tag bit giving the colour of the run that follows (1 black),
// and the mode ends. It also ends at the end of the data or of the row, and when no one bit comes
// within eleven bits. Returns the position after the mode; a0 and colour are where the coding goes on.
__attribute__((noinline)) int64_t DecodeLiteral(uint8_t* row, const TBitSource& src, int64_t p, int64_t& a0,
                                                int& colour, int width) {
  const int64_t total = src.Bits();
  if (a0 < 0) a0 = 0;
  while (a0 < width && p < total) {
    int n = 0;
    for (int k = 1; k <= 11; ++k) {
      if (src.Bit(p + k - 1) == 1) {
        n = k;
        break;
      }
    }
    if (n == 0) return p + 11;
    p += n;
    if (n <= 5) {
      a0 += n - 1;
      PaintBlack(row, a0, a0 + 1, width);
      a0 += 1;
    } else if (n == 6) {
      a0 += 5;
    } else {
      a0 += n - 7;
      colour = src.Bit(p) ? kBlack : kWhite;
      return p + 1;
    }
  }
  return p;
}

__attribute__((noinline)) int64_t Decode1D(uint8_t* row, const TBitSource& src, int64_t p, int width) {
  std::memset(row, 0xFF, size_t(RowBytes(width)));
  const TRunTable& table = RunTable();
  int colour = kWhite;
  int64_t a0 = 0;
  int64_t start = p;
  bool makeUpPending = false;
  while (a0 < width || makeUpPending) {
    if (src.Fast(p) || !src.AtEnd(p)) {
      const TRunStep& step = g_runStep[colour][src.Peek(p) >> (32 - kFastBits)];
      if (step.length != 0) {
        if (colour == kBlack) PaintBlack(row, a0, a0 + step.run, width);
        a0 += step.run;
        p += step.length;
        makeUpPending = !step.terminating;
        colour ^= step.terminating;
        continue;
      }
    }
    const int index = LookupRun(src, colour, p);
    if (index == kNoLeaf) {
      // No code here: step over one bit, as bits before the row's first code.
      ++p;
      ++start;
      continue;
    }
    if (index == kZeros9Entry && (src.Peek(p) >> (32 - kEnterLiteral1DLength)) == kEnterLiteral1D) {
      p = DecodeLiteral(row, src, p + kEnterLiteral1DLength, a0, colour, width);
      makeUpPending = false;
      continue;
    }
    const TRunCode& e = table.entry[colour][index];
    if (e.run == kRunEOL) {
      if (p != start) {
        if (colour == kBlack) PaintBlack<int64_t>(row, a0, width, width);
        p += e.length;
        break;
      }
    } else if (e.run >= 0) {
      if (colour == kBlack) PaintBlack(row, a0, a0 + e.run, width);
      a0 += e.run;
    }
    p += e.length;
    makeUpPending = index > 63;
    if (index < 64) colour ^= 1;
  }
  return p;
}

// Mode codes of the two-dimensional coding, in lookup order.
struct TModeCode {
  uint8_t length;
  uint16_t code;
};
const TModeCode kModes[13] = {
    {12, 0x000},  // 0  twelve zero bits (fill)
    {4, 0x1},     // 1  pass 0001
    {3, 0x1},     // 2  horizontal 001
    {7, 0x02},    // 3  vertical left 3 0000010
    {6, 0x02},    // 4  vertical left 2 000010
    {3, 0x2},     // 5  vertical left 1 010
    {1, 0x1},     // 6  vertical 0 1
    {3, 0x3},     // 7  vertical right 1 011
    {6, 0x03},    // 8  vertical right 2 000011
    {7, 0x03},    // 9  vertical right 3 0000011
    {10, 0x0F},   // 10 two-dimensional extension to uncompressed mode 0000001111
    {12, 0x00F},  // 11 one-dimensional extension to uncompressed mode 000000001111
    {12, 0x001}   // 12 end of line 000000000001
};
enum : int {
  kModeFill = 0,
  kModePass = 1,
  kModeHorizontal = 2,
  kModeV0 = 6,
  kModeUncompressed2D = 10,
  kModeUncompressed1D = 11,
  kModeEOL = 12
};

// The mode whose code the first seven bits start with, and its length (kModeFill when only a
// longer code can start with them: those are looked up in order).
struct TModeStep {
  int8_t mode;
  uint8_t length;
};
struct TModeTable {
  TModeStep step[128];
  TModeTable() {
    for (int v = 0; v < 128; ++v) {
      step[v] = TModeStep{kModeFill, kModes[kModeFill].length};
      for (int i = 1; i < 13; ++i)
        if (kModes[i].length <= 7 && (v >> (7 - kModes[i].length)) == kModes[i].code)
          step[v] = TModeStep{int8_t(i), kModes[i].length};
    }
  }
};
const TModeTable g_modeTable;

// The mode whose code is at p; p moves past it.
template <typename Pos>
__attribute__((always_inline)) inline int ReadMode(const TBitSourceT<Pos>& src, Pos& p) {
  const uint32_t bits = src.Peek(p);
  const TModeStep quick = g_modeTable.step[bits >> 25];
  if (quick.mode != kModeFill) {
    p += quick.length;
    return quick.mode;
  }
  int mode = kModeFill;
  for (int i = 0; i < 13; ++i)
    if ((bits >> (32 - kModes[i].length)) == kModes[i].code) {
      mode = i;
      break;
    }
  p += kModes[mode].length;
  return mode;
}

// A run of make-up codes and a terminating code; -1 (nothing consumed of the failing code) when an
// end of line, a skipped code or no code at all comes first. Inlined: on a 32-bit machine a call
// costs more than the one lookup most runs take. The sum stops growing at kRunCap, past any row.
constexpr int kRunCap = 1 << 30;
template <typename Pos>
__attribute__((always_inline)) inline int ReadRun(const TBitSourceT<Pos>& src, int colour, Pos& p) {
  int sum = 0;
  for (;;) {
    if (src.Fast(p) || !src.AtEnd(p)) {
      const TRunStep& step = g_runStep[colour][src.Peek(p) >> (32 - kFastBits)];
      if (step.length != 0) {
        p += step.length;
        if (step.terminating) return sum + step.run;
        sum = sum < kRunCap ? sum + step.run : kRunCap;
        continue;
      }
    }
    const int index = LookupRun(src, colour, p);
    if (index == kNoLeaf) return -1;
    const TRunCode& e = RunTable().entry[colour][index];
    if (e.run < 0) return -1;
    p += e.length;
    if (index < 64) return sum + e.run;
    sum = sum < kRunCap ? sum + e.run : kRunCap;
  }
}

// The changing elements of a row: each position whose colour differs from the pixel before
// (white before the first), then three of `width`, so that the coder can look two past the last.
// Even entries turn to black, odd ones to white. Black is bit 1 in encoder rows, bit 0 in decoder
// rows.
__attribute__((noinline)) void FindChanges(const uint8_t* row, int width, std::vector<int32_t>& changes,
                                           int blackBit = 1) {
  changes.resize(size_t(width) + 4);
  int32_t* c = changes.data();
  int bit = blackBit;  // the bit of the next change's colour
  for (int x = FindBit(row, 0, width, bit); x < width; x = FindBit(row, x + 1, width, bit)) {
    *c++ = x;
    bit ^= 1;
  }
  c[0] = c[1] = c[2] = width;
}

// The changing elements of a row as a two-dimensional row is decoded: the positions where its
// colour changes, in the order the codes give them, while they come in order (a0 moves only right).
// A change at the position of the one before it undoes that one (a run of no pixels). Positions at
// or past the row's end are no changes.
class TChangeList {
 public:
  TChangeList(std::vector<int32_t>& store, int width) : c_(store.data()), width_(width) {}
  // x at or right of the last change.
  void Add(int x) {
    if (x >= width_) return;
    if (n_ > 0 && c_[n_ - 1] == x)
      --n_;
    else
      c_[n_++] = int32_t(x);
  }
  // Ends the list with the three `width` entries the searches look past the last change for.
  void Close() { c_[n_] = c_[n_ + 1] = c_[n_ + 2] = width_; }
  // Paints the black runs the list holds into a white row, the last one up to `end` (at or right of
  // the last change) when the row is black there. Busy rows hold hundreds of runs of a few pixels:
  // rather than paint each, the row takes a bit at each change, and then each pixel the parity of
  // the bits up to it, 32 pixels at a time without a branch. The pad bits stay white.
  void PaintBlackRuns(uint8_t* row, int end) const {
    if (n_ == 0) return;
    const int bytes = int(RowBytes(width_));
    std::memset(row, 0, size_t(bytes));
    for (int k = 0; k < n_; ++k) row[c_[k] >> 3] ^= uint8_t(0x80u >> (c_[k] & 7));
    if ((n_ & 1) != 0 && end < width_) row[end >> 3] ^= uint8_t(0x80u >> (end & 7));
    uint32_t black = 0;  // all ones when the pixel before is black
    int i = 0;
    for (; i + 4 <= bytes; i += 4) {
      uint32_t v;
      std::memcpy(&v, row + i, 4);
      v = __builtin_bswap32(v);  // the leftmost pixel in bit 31
      v ^= v >> 1;
      v ^= v >> 2;
      v ^= v >> 4;
      v ^= v >> 8;
      v ^= v >> 16;
      v ^= black;
      black = 0u - (v & 1);
      v = __builtin_bswap32(~v);
      std::memcpy(row + i, &v, 4);
    }
    for (; i < bytes; ++i) {
      uint32_t v = row[i];
      v ^= v >> 1;
      v ^= v >> 2;
      v ^= v >> 4;
      v = (v ^ black) & 0xFF;
      black = 0u - (v & 1);
      row[i] = uint8_t(~v);
    }
    if ((width_ & 7) != 0) row[bytes - 1] |= uint8_t(0xFFu >> (width_ & 7));
  }

 private:
  int32_t* c_;
  int width_;
  int n_ = 0;
};

// The index of b1 for a0 of `colour` in the reference's changes: the first change right of a0 that
// turns to the other colour (a0 of -1 is before the row, where a change at 0 counts; even entries
// turn to black). `j` carries the search from one call to the next; a0 moving backwards, as damaged
// codes can make it, takes it back.
inline int FindB1(const int32_t* ref, int& j, int a0, int colour) {
  while (j > 0 && ref[j - 1] > a0) --j;
  // mostly one or two steps: taken without branches, which the changes of a busy row would mispredict
  // (the entries of `width` at the end stop them, a0 being left of the row's end)
  j += ref[j] <= a0;
  j += ref[j] <= a0;
  while (ref[j] <= a0) ++j;
  return (j & 1) != colour ? j + 1 : j;
}

// What the two-dimensional row decoder does only once a row, or on rare codes, kept out of its loop:
// on a 32-bit machine their 64-bit and vector values would make the loop's frame realign the stack
// and give up a register.

// The one-dimensional and literal roads read with 64-bit positions; what they return is clamped to
// the data's end before it narrows (past the end the row ends the same way).
template <typename Pos>
Pos Narrow(int64_t q, const TBitSourceT<Pos>& src) {
  return q < src.Bits() ? Pos(q) : src.Bits();
}

template <typename Pos>
__attribute__((noinline)) Pos OneDimensionalRow(uint8_t* work, const TBitSourceT<Pos>& src, Pos p, int width) {
  return Narrow(Decode1D(work, src.Wide(), p, width), src);
}

template <typename Pos>
__attribute__((noinline)) Pos LiteralBits(uint8_t* work, const TBitSourceT<Pos>& src, Pos p, int& a0, int& colour,
                                          int width) {
  int64_t a = a0;
  p = Narrow(DecodeLiteral(work, src.Wide(), p, a, colour, width), src);
  a0 = int(a);
  return p;
}

// A white row, the reference's changes, room for the row's.
__attribute__((noinline)) void StartRow2D(uint8_t* work, const uint8_t* ref, int width, TIECCITTDecoderCarry& carry) {
  std::memset(work, 0xFF, size_t(RowBytes(width)));
  if (carry.referenceChanges.size() < size_t(width) + 4) FindChanges(ref, width, carry.referenceChanges, 0);
  carry.rowChanges.resize(size_t(width) + 4);
}

// The row's changes, from the list when it stayed in order (its runs painted from it) or else from
// its bits, become the reference's, and the row the reference row.
__attribute__((noinline)) void EndRow2D(uint8_t* work, uint8_t* ref, int width, TIECCITTDecoderCarry& carry,
                                        TChangeList changes, bool ordered) {
  if (ordered) {
    changes.Close();
    changes.PaintBlackRuns(work, width);
  } else {
    FindChanges(work, width, carry.rowChanges, 0);
  }
  carry.referenceChanges.swap(carry.rowChanges);
  std::memcpy(ref, work, size_t(RowBytes(width)));
}

template <typename Pos>
__attribute__((noinline)) Pos Decode2D(uint8_t* work, const TBitSourceT<Pos> src, bool skipFill, Pos p, uint8_t* ref,
                                       int width, TIECCITTDecoderCarry& carry) {
  StartRow2D(work, ref, width, carry);
  const int32_t* refc = carry.referenceChanges.data();
  TChangeList changes(carry.rowChanges, width);
  const Pos start = p;
  const Pos total = src.Bits();
  // positions in the row and indexes of its changes are ints (the row's width is one): on a 32-bit
  // machine 64-bit ones take a register pair each
  int a0 = -1;
  int colour = kWhite;
  int j = 0;
  // While the changes come in order the runs are painted from their list once the row is decoded,
  // in one pass. Codes that move a0 left (damaged ones), literal bits and one-dimensional rows paint
  // the row as they go, from what the list held, and the row's changes are then found in its bits.
  bool painting = false;
  auto paintFromNow = [&] {
    if (!painting) changes.PaintBlackRuns(work, a0);
    painting = true;
  };
  while (a0 < width && p < total) {
    const Pos codeStart = p;
    int mode = ReadMode(src, p);
    if (mode == kModeFill) {
      if (!skipFill) continue;
      while (p < total && src.Bit(p) == 0) ++p;
      if (p < total) ++p;  // the one bit that ends the end of line
      mode = kModeEOL;
    }
    switch (mode) {
      case kModePass: {
        const int jb = FindB1(refc, j, a0 < -1 ? -1 : a0, colour);
        const int b2 = refc[jb + 1];
        if (painting && colour == kBlack) PaintBlack(work, a0, b2, width);
        a0 = b2;
        break;
      }
      case kModeHorizontal: {
        if (a0 < 0) a0 = 0;
        const int run1 = ReadRun(src, colour, p);
        if (run1 < 0) break;
        const int run2 = ReadRun(src, colour ^ 1, p);
        if (run2 < 0) break;
        const int r1 = run1 < width - a0 ? run1 : width - a0;
        if (painting && colour == kBlack) PaintBlack(work, a0, a0 + r1, width);
        a0 += r1;
        if (!painting) changes.Add(a0);
        const int r2 = run2 < width - a0 ? run2 : width - a0;
        if (painting && colour == kWhite) PaintBlack(work, a0, a0 + r2, width);
        a0 += r2;
        if (!painting) changes.Add(a0);
        break;
      }
      case kModeEOL:
        if (codeStart == start) {
          const int tag = src.Bit(p);
          ++p;
          if (tag == 1) {
            paintFromNow();
            p = OneDimensionalRow(work, src, p, width);
            a0 = width;  // the row is complete
          }
          break;
        }
        if (painting && colour == kBlack) PaintBlack(work, a0, width, width);
        p = codeStart;  // the next row meets this end of line at its start
        a0 = width;
        break;
      case kModeUncompressed2D:
      case kModeUncompressed1D: {
        paintFromNow();
        p = LiteralBits(work, src, p, a0, colour, width);
        break;
      }
      default: {  // vertical modes
        const int a1 = refc[FindB1(refc, j, a0 < -1 ? -1 : a0, colour)] + (mode - kModeV0);
        // a1 left of a0 paints nothing: the row's bits are not what the list says
        if (a1 < a0 || a1 < 0) paintFromNow();
        if (painting && colour == kBlack) PaintBlack(work, a0, a1, width);
        if (!painting) changes.Add(a1);
        a0 = a1;
        colour ^= 1;
        break;
      }
    }
  }
  // codes that ran out in a black run leave the rest of the row white
  if (colour == kBlack && a0 < width && !painting) changes.Add(a0);
  EndRow2D(work, ref, width, carry, changes, !painting);
  return p;
}

int64_t ClampBits(int64_t p, int64_t length) {
  const int64_t total = (length < 0 ? 0 : length) * 8;
  return p > total ? total : p;
}

// ---- Encoding ----

// Collects the bits of one row in stream order, starting from the carry's partial byte. Codes gather
// in an accumulator most significant bit first and leave it a byte at a time into `store`, sized
// once for the most a row of `width` pixels can take; the bytes are reversed for fill order 2 as they
// go to the stream.
class TBitSink {
 public:
  TBitSink(std::vector<uint8_t>& store, int width, int fillOrder, int pendingBits, uint8_t pendingByte)
      : lsbFirst_(fillOrder == 2) {
    // at most one coding step a pixel, each at most 3 + 2 × 25 bits, with room for the ends of line
    const size_t most = size_t(width) * 8 + 64;
    if (store.size() < most) store.resize(most);
    begin_ = out_ = store.data();
    if (pendingBits > 0) {
      bits_ = pendingBits & 7;
      acc_ = uint32_t(lsbFirst_ ? IEReverseBitsTable[pendingByte] : pendingByte) >> (8 - bits_);
    }
  }
  // The low n bits of code (n at most 24).
  void Put(uint32_t code, int n) {
    acc_ = (acc_ << n) | (code & ((1u << n) - 1));
    bits_ += n;
    while (bits_ >= 8) {
      bits_ -= 8;
      *out_++ = uint8_t(acc_ >> bits_);
    }
  }
  void PadToByte() {
    if (bits_ > 0) *out_++ = PartialByte();
    bits_ = 0;
  }
  // Writes the whole bytes; the partial one goes to the carry (or out, when writeAll).
  void Flush(TIEStream& stream, std::atomic<bool>& aborting, int& pendingBits, uint8_t& pendingByte, bool writeAll) {
    if (writeAll) PadToByte();
    if (lsbFirst_)
      for (uint8_t* p = begin_; p < out_; ++p) *p = IEReverseBitsTable[*p];
    if (out_ > begin_) IEStreamWriteCheck(stream, aborting, begin_, int32_t(out_ - begin_));
    pendingBits = bits_;
    pendingByte = bits_ > 0 ? StreamOrder(PartialByte()) : 0;
  }

 private:
  uint8_t StreamOrder(uint8_t b) const { return lsbFirst_ ? IEReverseBitsTable[b] : b; }
  uint8_t PartialByte() const { return uint8_t(acc_ << (8 - bits_)); }

  uint8_t* begin_;
  uint8_t* out_;
  uint32_t acc_ = 0;  // the low bits_ bits are the partial byte, most significant first
  int bits_ = 0;      // 0..7 between codes
  bool lsbFirst_;
};

constexpr uint32_t kEOLCode = 1;
constexpr int kEOLLength = 12;

void PutRun(TBitSink& sink, int colour, int64_t n) {
  const TRunCode* e = RunTable().entry[colour];
  while (n >= 64) {
    const int64_t makeUp = n <= kMaxMakeUp ? (n / 64) * 64 : kMaxMakeUp;
    const TRunCode& c = e[63 + makeUp / 64];
    sink.Put(c.code, c.length);
    n -= makeUp;
  }
  sink.Put(e[n].code, e[n].length);
}

// Encoder rows: black is bit 1.
void Encode1D(TBitSink& sink, const uint8_t* row, int width) {
  int64_t a0 = 0;
  int colour = kWhite;
  while (a0 < width) {
    const int64_t next = FindBit(row, a0, width, colour == kWhite ? 1 : 0);
    PutRun(sink, colour, next - a0);
    a0 = next;
    colour ^= 1;
  }
}

// Two-dimensional coding of a row against the reference row, both given by their changing
// elements: a0 the start of the run being coded and `colour` its colour, a1 and a2 the next changes
// of the row, b1 the first change of the reference to the right of a0 that turns to the other
// colour, b2 the change after it. At the start of the row a0 is 0 with white before it, so changes
// at 0 count.
void Encode2D(TBitSink& sink, const int32_t* row, const int32_t* ref, int width) {
  int a0 = 0, colour = kWhite;
  int ia = 0, j = 0, jb = 0;  // the index of a1 in row; of the first change of ref past a0, and of b1
  for (;;) {
    const int a1 = row[ia], b1 = ref[jb], b2 = ref[jb + 1];
    if (b2 < a1) {
      sink.Put(0x1, 4);  // pass
      a0 = b2;
    } else {
      const int d = b1 - a1;
      if (d >= -3 && d <= 3) {
        // Vertical: a1 right of b1 (d < 0) is VR, left of it VL.
        static const TModeCode kVertical[7] = {{7, 0x03}, {6, 0x03}, {3, 0x3}, {1, 0x1},
                                               {3, 0x2},  {6, 0x02}, {7, 0x02}};
        const TModeCode& m = kVertical[d + 3];
        sink.Put(m.code, m.length);
        a0 = a1;
        colour ^= 1;
      } else {
        const int a2 = row[ia + 1];
        sink.Put(0x1, 3);  // horizontal
        PutRun(sink, colour, a1 - a0);
        PutRun(sink, colour ^ 1, a2 - a1);
        a0 = a2;
      }
    }
    if (a0 >= width) break;
    while (row[ia] <= a0) ++ia;
    while (ref[j] <= a0) ++j;
    // even entries turn to black: b1 turns away from the colour of a0
    jb = (j & 1) != colour ? j + 1 : j;
  }
}

void KeepReference(TIECCITTEncoderCarry& carry, const uint8_t* row, int width) {
  carry.reference.assign(size_t((int64_t(width) + 31) / 32 * 4), 0);
  std::memcpy(carry.reference.data(), row, size_t(RowBytes(width)));
}

}  // namespace

void IECCITTStaticInit() {
  for (int colour : {kWhite, kBlack}) {
    BuildTree(colour);
    BuildFastSteps(colour);
  }
}

void IECCITTStaticFini() {
  for (std::vector<TTreeNode>& tree : g_tree) std::vector<TTreeNode>().swap(tree);
  std::memset(g_runStep, 0, sizeof g_runStep);  // nothing decodes until the next start-up
}

int64_t IECCITTDecode1DRow(uint8_t* row, const uint8_t* data, int64_t length, int fillOrder, int64_t bitPos,
                           int width) {
  if (width <= 0) return ClampBits(bitPos, length);
  const TBitSource src(data, length, fillOrder);
  return ClampBits(Decode1D(row, src, bitPos, width), length);
}

int64_t IECCITTDecodeMHRow(uint8_t* row, const uint8_t* data, int64_t length, int fillOrder, int width) {
  return (IECCITTDecode1DRow(row, data, length, fillOrder, 0, width) + 7) / 8;
}

int64_t IECCITTDecode2DRow(uint8_t* work, const uint8_t* data, int64_t length, bool skipFill, int fillOrder,
                           int64_t bitPos, uint8_t* reference, int width, TIECCITTDecoderCarry& carry) {
  if (width <= 0) return ClampBits(bitPos, length);
  if (sizeof(TNarrowPos) < sizeof(int64_t) && length < kMaxNarrowBytes && bitPos >= 0 && bitPos <= length * 8) {
    const TBitSourceT<TNarrowPos> src(data, length, fillOrder);
    return ClampBits(Decode2D(work, src, skipFill, TNarrowPos(bitPos), reference, width, carry), length);
  }
  const TBitSource src(data, length, fillOrder);
  return ClampBits(Decode2D(work, src, skipFill, bitPos, reference, width, carry), length);
}

void IECCITTEncodeMHRow(const uint8_t* row, int width, TIEStream& stream, int fillOrder, std::atomic<bool>& aborting) {
  if (!row || width <= 0) return;
  std::vector<uint8_t> coded;
  TBitSink sink(coded, width, fillOrder, 0, 0);
  Encode1D(sink, row, width);
  int bits = 0;
  uint8_t byte = 0;
  sink.Flush(stream, aborting, bits, byte, true);
}

void IECCITTEncode1DRow(const uint8_t* row, int width, TIEStream& stream, int fillOrder, std::atomic<bool>& aborting,
                        TIECCITTEncoderCarry& carry) {
  if (!row || width <= 0) return;
  TBitSink sink(carry.coded, width, fillOrder, carry.pendingBits, carry.pendingByte);
  sink.Put(kEOLCode, kEOLLength);
  Encode1D(sink, row, width);
  sink.Flush(stream, aborting, carry.pendingBits, carry.pendingByte, false);
}

void IECCITTEncodeT4Row(const uint8_t* row, int width, TIEStream& stream, int fillOrder, std::atomic<bool>& aborting,
                        TIECCITTEncoderCarry& carry) {
  TBitSink sink(carry.coded, width > 0 ? width : 0, fillOrder, carry.pendingBits, carry.pendingByte);
  if (!row || width <= 0) {
    if (carry.reference.empty()) return;
    sink.Put(kEOLCode, kEOLLength);
    std::vector<uint8_t>().swap(carry.reference);
  } else if (carry.reference.empty()) {
    sink.Put((kEOLCode << 1) | 1, kEOLLength + 1);
    Encode1D(sink, row, width);
    KeepReference(carry, row, width);
    FindChanges(row, width, carry.referenceChanges);
  } else {
    sink.Put(kEOLCode << 1, kEOLLength + 1);
    FindChanges(row, width, carry.rowChanges);
    Encode2D(sink, carry.rowChanges.data(), carry.referenceChanges.data(), width);
    KeepReference(carry, row, width);
    carry.referenceChanges.swap(carry.rowChanges);
  }
  sink.Flush(stream, aborting, carry.pendingBits, carry.pendingByte, false);
}

void IECCITTEncodeT6Row(const uint8_t* row, int width, TIEStream& stream, int fillOrder, std::atomic<bool>& aborting,
                        TIECCITTEncoderCarry& carry) {
  TBitSink sink(carry.coded, width > 0 ? width : 0, fillOrder, carry.pendingBits, carry.pendingByte);
  if (!row || width <= 0) {
    sink.Put(kEOLCode, kEOLLength);
    sink.Put(kEOLCode, kEOLLength);
    sink.PadToByte();
    std::vector<uint8_t>().swap(carry.reference);
    sink.Flush(stream, aborting, carry.pendingBits, carry.pendingByte, true);
    return;
  }
  if (carry.reference.empty()) {
    carry.reference.assign(size_t((int64_t(width) + 31) / 32 * 4), 0);
    carry.referenceChanges.assign(4, width);  // an all-white row
  }
  FindChanges(row, width, carry.rowChanges);
  Encode2D(sink, carry.rowChanges.data(), carry.referenceChanges.data(), width);
  KeepReference(carry, row, width);
  carry.referenceChanges.swap(carry.rowChanges);
  sink.Flush(stream, aborting, carry.pendingBits, carry.pendingByte, false);
}
