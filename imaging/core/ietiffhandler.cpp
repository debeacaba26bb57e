#include "ietiffhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>

#include "iereplacingfile.h"
#include "ietagshandler.h"

namespace {
constexpr uint16_t kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kPhotometric = 262;
constexpr uint16_t kSamplesPerPixel = 277, kRowsPerStrip = 278, kPlanarConfig = 284;
constexpr uint16_t kTileWidth = 322, kTileLength = 323, kYCbCrSubSampling = 530;
constexpr uint16_t kSubIFDs = 330, kMakerNote = 37500;
constexpr uint16_t kCompression = 259, kStripOffsets = 273, kTileOffsets = 324;
constexpr uint16_t kJPEGInterchange = 513, kJPEGInterchangeLength = 514;
constexpr uint16_t kJPEGQTables = 519;
constexpr uint16_t kJPEGTables[] = {kJPEGQTables, 520, 521};  // quantisation, DC and AC Huffman tables
constexpr uint64_t kJPEGQTableBytes = 64, kJPEGCounts = 16;
constexpr uint16_t kOldJPEG = 6;
constexpr uint16_t kTypeLong = 4, kTypeASCII = 2, kTypeIFD = 13;
constexpr uint16_t kUncompressed = 1, kPhotometricYCbCr = 6;
constexpr uint16_t kMagicHDPhoto = 444;
constexpr int64_t kMaxStreamSize = 0x7FFFFFFF;
// Data blocks may overlap in a hostile file; more than this many times the file's size in total is
// refused instead of allocated.
constexpr uint64_t kMaxReadFactor = 4;

uint64_t ValueSize(const TIETIFFTag& e) { return uint64_t(e.count) * IETIFFTypeSize(e.type); }

void SortList(TIETIFFTagList& list) {
  std::stable_sort(list.begin(), list.end(), [](const TIETIFFTag& a, const TIETIFFTag& b) { return a.tag < b.tag; });
}
}  // namespace

uint32_t IETIFFTypeSize(uint16_t type) {
  static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};  // 13: IFD, as LONG
  return type < sizeof kSizes ? kSizes[type] : 0;
}

bool TIETIFFHandler::IsSubIFDTag(uint16_t tag) { return tag == 34665 || tag == 34853 || tag == 40965; }

std::vector<std::pair<uint16_t, uint16_t>> TIETIFFHandler::GetOffsetsTags() const {
  std::vector<std::pair<uint16_t, uint16_t>> r = {{273, 279}, {324, 325}, {513, 514}};
  if (magic_ == kMagicHDPhoto) {
    r.push_back({48320, 48321});
    r.push_back({48322, 48323});
  }
  return r;
}

// ---------------------------------------------------------------- reading
// The reader works on the whole stream in memory, so every offset and size is checked against one
// known end before a byte is copied.
struct TIETIFFHandler::Reader {
  explicit Reader(TIETIFFHandler& handler) : h(handler) {}
  TIETIFFHandler& h;
  std::vector<uint8_t> file;
  // A directory may be named from several places (two pages sharing one EXIF directory): each place
  // gets its own copy, so the rewrite keeps it for all of them. Only a directory that names one of
  // the directories it is read within loops, and is not followed.
  std::vector<uint32_t> within;  // the directories being read, outermost first
  std::set<uint32_t> read;       // every directory read so far
  uint64_t budget = 0;           // bytes still allowed for value and data blocks, and for copies

  bool Has(uint64_t offset, uint64_t size) const { return offset <= file.size() && size <= file.size() - offset; }
  bool Take(uint64_t size) {
    if (size > budget) {
      h.LeaveOut("the blocks exceed what a rewrite reads from this file");
      return false;
    }
    budget -= size;
    return true;
  }

  // Reads the directory at `offset` into `list`; false when it cannot be read at all.
  bool ReadIFD(uint32_t offset, TIETIFFTagList& list, int depth, uint32_t* next) {
    if (std::find(within.begin(), within.end(), offset) != within.end() || !Has(offset, 2)) return false;
    const bool be = h.bigEndian_;
    const uint32_t n = IEReadU16(&file[offset], be);
    if (!Has(uint64_t(offset) + 2, uint64_t(n) * 12 + (next ? 4 : 0))) return false;
    // a copy is paid for from the budget, so that many names of one directory cannot multiply it
    if (!read.insert(offset).second && !Take(uint64_t(n) * sizeof(TIETIFFTag))) return false;
    within.push_back(offset);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* p = &file[offset + 2 + 12 * k];
      TIETIFFTag e;
      e.tag = IEReadU16(p, be);
      e.type = IEReadU16(p + 2, be);
      e.count = IEReadU32(p + 4, be);
      std::memcpy(e.inlineValue, p + 8, 4);
      if (IETIFFTypeSize(e.type) == 0) continue;  // an unknown type cannot be sized: dropped
      const uint64_t size = ValueSize(e);
      if (size > 4) {
        const uint32_t at = IEReadU32(p + 8, be);
        if (!Has(at, size) || !Take(size)) {
          if (e.tag == kSubIFDs) h.LeaveOut("SubIFDs (tag 330) that cannot be read are not carried");
          continue;
        }
        e.block.assign(file.begin() + at, file.begin() + at + size);
        e.origin = at;
        // a maker note's values may be found by offsets into the file: it moves only when they
        // all lie inside its own bytes, which then move with it
        if (e.tag == kMakerNote && !IEMakerNoteRebase(e.block, at, at, be))
          h.LeaveOut("the maker note has values outside its own bytes, or a layout whose offsets are not known");
      }
      if (e.tag == kSubIFDs && !ReadSubIFDs(e, depth)) continue;
      if (IsSubIFDTag(e.tag)) {
        if (depth >= kMaxSubIFDDepth || size != 4) continue;
        auto sub = std::make_shared<TIETIFFTagList>();
        if (!ReadIFD(IEReadU32(e.inlineValue, be), *sub, depth + 1, nullptr)) continue;
        e.subIFD = sub;
      }
      list.push_back(std::move(e));
    }
    within.pop_back();
    ReadDataBlocks(list);
    DropOldJPEGStrips(list);
    ReadOldJPEGTables(list);
    SortList(list);
    if (next) *next = IEReadU32(&file[offset + 2 + 12 * n], be);
    return true;
  }

  // Reads the sub-images' directories a SubIFDs entry points to. False (the structure Incomplete)
  // when one cannot be read, or one's next-directory offset leads anywhere but to the next of the
  // list: a rewrite would lose what it leads to.
  bool ReadSubIFDs(TIETIFFTag& e, int depth) {
    const bool be = h.bigEndian_;
    if (depth >= kMaxSubIFDDepth || (e.type != kTypeLong && e.type != kTypeIFD) || e.count == 0 ||
        (ValueSize(e) > 4 && e.block.size() != ValueSize(e))) {
      h.LeaveOut("SubIFDs (tag 330) that cannot be read are not carried");
      return false;
    }
    const uint8_t* at = ValueSize(e) > 4 ? e.block.data() : e.inlineValue;
    std::vector<uint32_t> offsets(e.count), nexts(e.count);
    for (uint32_t i = 0; i < e.count; ++i) {
      offsets[i] = IEReadU32(at + 4 * i, be);
      auto sub = std::make_shared<TIETIFFTagList>();
      if (offsets[i] == 0 || !ReadIFD(offsets[i], *sub, depth + 1, &nexts[i])) {
        h.LeaveOut("a SubIFD (tag 330) cannot be read");
        return false;
      }
      e.subIFDs.push_back(sub);
    }
    bool linked = true, unlinked = true;
    for (uint32_t i = 0; i < e.count; ++i) {
      linked = linked && nexts[i] == (i + 1 < e.count ? offsets[i + 1] : 0);
      unlinked = unlinked && nexts[i] == 0;
    }
    if (!linked && !unlinked) {
      h.LeaveOut("a SubIFD (tag 330) chains on to directories outside its list");
      return false;
    }
    e.subIFDsLinked = linked && e.count > 1;
    e.block.clear();
    return true;
  }

  // Replaces every offsets tag by the blocks it points to. Each block is as long as our TIFF reader
  // takes it: a missing or zero byte count (no count tag, fewer counts than offsets, a count of 0)
  // runs to the next block's start or the file's end, and uncompressed image data is at least the
  // rows of its chunk. The count tag then states those lengths. A block that runs past the file's
  // end (a cut file) cannot be carried whole: the structure is Incomplete.
  void ReadDataBlocks(TIETIFFTagList& list) {
    for (auto [offTag, lenTag] : h.GetOffsetsTags()) {
      int oi = FindTagInList(list, offTag);
      if (oi < 0 || list[oi].count == 0) continue;
      const int li = FindTagInList(list, lenTag);
      const uint32_t n = list[oi].count;
      const uint32_t counted = li >= 0 ? list[li].count : 0;
      std::vector<uint64_t> offsets(n), lengths(n);
      for (uint32_t i = 0; i < n; ++i) offsets[i] = uint64_t(h.GetTagValueAt(list, oi, i));
      std::vector<uint64_t> starts(offsets);
      std::sort(starts.begin(), starts.end());
      bool changed = counted < n || (li >= 0 && list[li].type != kTypeLong && list[li].type != 3);
      std::vector<TIETIFFDataBlock> blocks(n);
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = offsets[i];
        const uint64_t count = i < counted ? uint64_t(h.GetTagValueAt(list, li, i)) : 0;
        lengths[i] = count;
        if (at == 0) {  // a sparse chunk (or damage, with a count): nothing to carry
          blocks[i].absent = true;
          continue;
        }
        uint64_t len = count;
        const uint64_t full = ImageChunkBytes(list, offTag, i);
        if (full) len = std::max(len, full);
        else if (len == 0) len = NextStart(starts, at) - std::min<uint64_t>(at, file.size());
        if (!Has(at, len)) {
          h.LeaveOut("image data of tag " + std::to_string(offTag) + " runs past the end of the file");
          return;
        }
        if (!Take(len)) return;
        changed = changed || len != count;
        lengths[i] = len;
        blocks[i].bytes.assign(file.begin() + size_t(at), file.begin() + size_t(at + len));
      }
      if (changed) {
        for (uint64_t len : lengths)
          if (len > UINT32_MAX) {
            h.LeaveOut("a byte count of tag " + std::to_string(lenTag) + " exceeds 32 bits");
            return;
          }
        SetCounts(list, lenTag, lengths);
        oi = FindTagInList(list, offTag);
      }
      TIETIFFTag& e = list[oi];
      e.dataBlocks = std::move(blocks);
      e.block.clear();
      e.type = kTypeLong;
      std::memset(e.inlineValue, 0, 4);
    }
  }

  // The first block start after `at` among the tag's offsets, or the file's end.
  uint64_t NextStart(const std::vector<uint64_t>& starts, uint64_t at) const {
    const auto next = std::upper_bound(starts.begin(), starts.end(), at);
    return next == starts.end() ? file.size() : std::min<uint64_t>(*next, file.size());
  }

  // The bytes chunk `index` of an uncompressed page holds (its rows, a strip within the page); 0 when
  // the data is compressed or the layout does not say.
  uint64_t ImageChunkBytes(const TIETIFFTagList& list, uint16_t offTag, uint32_t index) const {
    if (offTag != kStripOffsets && offTag != kTileOffsets) return 0;
    auto value = [&](uint16_t tag, uint32_t i, uint64_t def) -> uint64_t {
      return FindTagInList(list, tag) >= 0 ? uint64_t(h.GetTagValue(list, tag, i)) : def;
    };
    if (value(kCompression, 0, kUncompressed) != kUncompressed) return 0;
    const uint64_t width = value(kImageWidth, 0, 0), height = value(kImageLength, 0, 0);
    const uint64_t bps = value(kBitsPerSample, 0, 1), spp = value(kSamplesPerPixel, 0, 1);
    if (width == 0 || height == 0 || bps == 0 || bps > 64 || spp == 0 || spp > 64) return 0;
    const bool tiled = FindTagInList(list, kTileWidth) >= 0;
    const uint64_t chunkW = tiled ? value(kTileWidth, 0, 0) : width;
    uint64_t chunkH = tiled ? value(kTileLength, 0, 0) : std::min(value(kRowsPerStrip, 0, height), height);
    if (!tiled && chunkH == 0) chunkH = height;
    if (chunkW == 0 || chunkH == 0) return 0;
    const bool planar = value(kPlanarConfig, 0, 1) == 2;
    uint64_t rows = chunkH;
    if (!tiled) {
      const uint64_t perPlane = (height + chunkH - 1) / chunkH;
      const uint64_t y0 = (index % perPlane) * chunkH;
      rows = std::min(chunkH, height - y0);
    }
    // chunky YCbCr is coded in units of subH x subV luma samples and one Cb and Cr
    uint64_t subH = 1, subV = 1;
    if (value(kPhotometric, 0, 0) == kPhotometricYCbCr && !planar) {
      subH = value(kYCbCrSubSampling, 0, 2);
      subV = FindTagInList(list, kYCbCrSubSampling) >= 0 && list[FindTagInList(list, kYCbCrSubSampling)].count > 1
                 ? value(kYCbCrSubSampling, 1, 2) : 2;
      if (subH == 0 || subV == 0 || subH > 4 || subV > 4) return 0;
    }
    if (subH * subV > 1) return (chunkW + subH - 1) / subH * (subH * subV + 2) * ((rows + subV - 1) / subV);
    const uint64_t rowBytes = (chunkW * (planar ? 1 : spp) * bps + 7) / 8;
    return rowBytes * rows;
  }

  // Replaces the byte-count tag by LONG counts of `lengths`.
  void SetCounts(TIETIFFTagList& list, uint16_t lenTag, const std::vector<uint64_t>& lengths) {
    TIETIFFTag c;
    c.tag = lenTag;
    c.type = kTypeLong;
    c.count = uint32_t(lengths.size());
    std::vector<uint8_t> bytes(4 * lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) IEWriteU32(&bytes[4 * i], uint32_t(lengths[i]), h.bigEndian_);
    if (bytes.size() <= 4) std::memcpy(c.inlineValue, bytes.data(), 4);
    else c.block = std::move(bytes);
    const int old = FindTagInList(list, lenTag);
    if (old >= 0) list.erase(list.begin() + old);
    list.push_back(std::move(c));
  }

  // The tables of an old-style JPEG page that are still listed (its image is strips, or the
  // interchange block alone) are found by their offsets: they are carried as blocks, like strips, so
  // that the offsets name them again where they are written. A quantisation table is 64 bytes, a
  // Huffman table 16 counts and the values they count.
  void ReadOldJPEGTables(TIETIFFTagList& list) {
    for (uint16_t tag : kJPEGTables) {
      const int ti = FindTagInList(list, tag);
      if (ti < 0 || list[ti].count == 0) continue;
      const uint32_t n = list[ti].count;
      std::vector<TIETIFFDataBlock> blocks(n);
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = uint64_t(h.GetTagValueAt(list, ti, i));
        if (at == 0) {
          blocks[i].absent = true;
          continue;
        }
        uint64_t len = kJPEGCounts;
        if (tag == kJPEGQTables) {
          len = kJPEGQTableBytes;
        } else if (Has(at, kJPEGCounts)) {
          for (uint64_t k = 0; k < kJPEGCounts; ++k) len += file[size_t(at + k)];
        }
        if (!Has(at, len)) {
          h.LeaveOut("a JPEG table of tag " + std::to_string(tag) + " runs past the end of the file");
          return;
        }
        if (!Take(len)) return;
        blocks[i].bytes.assign(file.begin() + size_t(at), file.begin() + size_t(at + len));
      }
      TIETIFFTag& e = list[ti];
      e.dataBlocks = std::move(blocks);
      e.block.clear();
      e.type = kTypeLong;
      std::memset(e.inlineValue, 0, 4);
    }
  }

  // An old-style JPEG page keeps its image as the JPEG interchange block only.
  void DropOldJPEGStrips(TIETIFFTagList& list) {
    if (h.GetTagValue(list, kCompression, 0) != kOldJPEG) return;
    int s = FindTagInList(list, kStripOffsets);
    if (s < 0 || FindTagInList(list, kJPEGInterchange) < 0) return;
    list.erase(list.begin() + s);
    for (uint16_t t : kJPEGTables) {
      int i = FindTagInList(list, t);
      if (i >= 0) list.erase(list.begin() + i);
    }
  }
};

bool TIETIFFHandler::ReadStream(TIEStream& stream) {
  Clear();
  const int64_t start = stream.GetPosition();
  const int64_t size = stream.GetSize();
  // The header is read at the stream's position, but every offset of the structure is an absolute
  // stream position: the whole stream is taken into memory.
  if (size < 8 || size > kMaxStreamSize || start < 0 || start > size - 8) return false;
  Reader r(*this);
  r.file.resize(size_t(size));
  stream.SetPosition(0);
  int64_t got = 0;
  while (got < size) {
    int32_t n = stream.Read(r.file.data() + got, int32_t(std::min<int64_t>(size - got, 1 << 20)));
    if (n <= 0) break;
    got += n;
  }
  r.file.resize(size_t(got));
  if (!r.Has(uint64_t(start), 8)) return false;
  const uint8_t* hdr = &r.file[size_t(start)];
  if (!((hdr[0] == 'I' && hdr[1] == 'I') || (hdr[0] == 'M' && hdr[1] == 'M'))) return false;
  bigEndian_ = hdr[0] == 'M';
  magic_ = IEReadU16(hdr + 2, bigEndian_);
  r.budget = kMaxReadFactor * r.file.size() + 65536;
  uint32_t offset = IEReadU32(hdr + 4, bigEndian_);
  std::set<uint32_t> chain;  // the page chain ends where it returns to a page
  while (offset != 0 && offset < r.file.size() && int(pages_.size()) < kMaxPages && chain.insert(offset).second) {
    auto list = std::make_shared<TIETIFFTagList>();
    uint32_t next = 0;
    if (!r.ReadIFD(offset, *list, 0, &next)) break;
    pages_.push_back(list);
    offset = next;
  }
  return true;
}

bool TIETIFFHandler::LoadFromFile(const std::wstring& fileName) {
  Clear();
  if (GetFileAttributesW(fileName.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  TIEWideFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  return ReadStream(f);
}

std::unique_ptr<TIETIFFHandler> TIETIFFHandler::CreateFromFile(const std::wstring& fileName) {
  auto h = std::make_unique<TIETIFFHandler>();
  h->LoadFromFile(fileName);
  return h;
}

std::unique_ptr<TIETIFFHandler> TIETIFFHandler::CreateFromStream(TIEStream& stream) {
  auto h = std::make_unique<TIETIFFHandler>();
  h->ReadStream(stream);
  return h;
}

void TIETIFFHandler::LeaveOut(const std::string& reason) {
  if (!incomplete_) reason_ = reason;
  incomplete_ = true;
}

void TIETIFFHandler::Clear() {
  pages_.clear();
  bigEndian_ = false;
  incomplete_ = false;
  reason_.clear();
  magic_ = 42;
}

// ---------------------------------------------------------------- tag access
TIETIFFTagList* TIETIFFHandler::Page(int page) {
  return page >= 0 && page < PagesCount() ? pages_[page].get() : nullptr;
}

int TIETIFFHandler::FindTagInList(const TIETIFFTagList& list, uint16_t tag) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].tag == tag) return int(i);
  return -1;
}

int TIETIFFHandler::FindTag(int page, uint16_t tag) {
  TIETIFFTagList* l = Page(page);
  return l ? FindTagInList(*l, tag) : -1;
}

const uint8_t* TIETIFFHandler::GetElementPtr(const TIETIFFTag& e, uint32_t i) const {
  const uint32_t sz = IETIFFTypeSize(e.type);
  if (sz == 0 || i >= e.count || !e.dataBlocks.empty() || e.subIFD || !e.subIFDs.empty()) return nullptr;
  const uint64_t at = uint64_t(i) * sz;
  if (ValueSize(e) <= 4) return e.inlineValue + at;
  return at + sz <= e.block.size() ? e.block.data() + at : nullptr;
}

int64_t TIETIFFHandler::GetTagValueAt(const TIETIFFTagList& list, int index, uint32_t i) const {
  if (index < 0 || index >= int(list.size())) return 0;
  const TIETIFFTag& e = list[index];
  const uint8_t* p = GetElementPtr(e, i);
  if (!p) return 0;
  switch (e.type) {
    case 1: case 2: case 7: return p[0];
    case 6: return int8_t(p[0]);
    case 3: case 8: return IEReadU16(p, bigEndian_);
    case 4: case 9: case 13: return IEReadU32(p, bigEndian_);
    default: return 0;
  }
}

int64_t TIETIFFHandler::GetTagValue(const TIETIFFTagList& list, uint16_t tag, uint32_t i) const {
  return GetTagValueAt(list, FindTagInList(list, tag), i);
}

bool TIETIFFHandler::SetTagValue(TIETIFFTagList& list, uint16_t tag, uint16_t type, double value) {
  TIETIFFTag e;
  e.tag = tag;
  e.type = type;
  e.count = 1;
  uint8_t v[8] = {};
  const bool be = bigEndian_;
  switch (type) {
    case 1: case 6: case 7: v[0] = uint8_t(int64_t(value)); break;
    case 3: case 8: IEWriteU16(v, uint16_t(int64_t(value)), be); break;
    case 4: case 9: IEWriteU32(v, uint32_t(int64_t(value)), be); break;
    case 5: case 10: IEWriteU32(v, uint32_t(int64_t(std::trunc(value * 10000))), be); IEWriteU32(v + 4, 10000, be); break;
    case 11: { float f = float(value); uint32_t b; std::memcpy(&b, &f, 4); IEWriteU32(v, b, be); break; }
    case 12: {
      uint64_t b;
      std::memcpy(&b, &value, 8);
      if (be) { IEWriteU32(v, uint32_t(b >> 32), true); IEWriteU32(v + 4, uint32_t(b), true); }
      else { IEWriteU32(v, uint32_t(b), false); IEWriteU32(v + 4, uint32_t(b >> 32), false); }
      break;
    }
    default: return false;
  }
  const uint32_t sz = IETIFFTypeSize(type);
  if (sz <= 4) std::memcpy(e.inlineValue, v, 4);
  else e.block.assign(v, v + sz);
  int old = FindTagInList(list, tag);
  if (old >= 0) list.erase(list.begin() + old);
  list.push_back(std::move(e));
  return true;
}

void TIETIFFHandler::SetTagValue(TIETIFFTagList& list, uint16_t tag, const std::string& text) {
  TIETIFFTag e;
  e.tag = tag;
  e.type = kTypeASCII;
  e.count = uint32_t(text.size() + 1);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  if (bytes.size() <= 4) std::memcpy(e.inlineValue, bytes.data(), bytes.size());
  else e.block = std::move(bytes);
  int old = FindTagInList(list, tag);
  if (old >= 0) list.erase(list.begin() + old);
  list.push_back(std::move(e));
}

void TIETIFFHandler::DeleteTag(TIETIFFTagList& list, int index) {
  if (index >= 0 && index < int(list.size())) list.erase(list.begin() + index);
}

void TIETIFFHandler::DeleteTag(int page, int index) {
  if (TIETIFFTagList* l = Page(page)) DeleteTag(*l, index);
}

void TIETIFFHandler::DeletePage(int page) {
  if (Page(page)) pages_.erase(pages_.begin() + page);
}

void TIETIFFHandler::SortPage(int page) {
  if (TIETIFFTagList* l = Page(page)) SortList(*l);
}

namespace {
TIETIFFTag DeepCopy(const TIETIFFTag& e) {
  TIETIFFTag c = e;
  auto copyList = [](const std::shared_ptr<TIETIFFTagList>& from) {
    auto to = std::make_shared<TIETIFFTagList>();
    for (const TIETIFFTag& t : *from) to->push_back(DeepCopy(t));
    return to;
  };
  if (e.subIFD) c.subIFD = copyList(e.subIFD);
  for (size_t i = 0; i < e.subIFDs.size(); ++i) c.subIFDs[i] = copyList(e.subIFDs[i]);
  return c;
}
}  // namespace

void TIETIFFHandler::CopyTag(int srcPage, int index, const TIETIFFHandler& source, int dstPage) {
  TIETIFFTagList* dst = Page(dstPage);
  if (!dst || srcPage < 0 || srcPage >= source.PagesCount() || index < 0) return;
  const TIETIFFTagList& src = *source.pages_[srcPage];
  if (index >= int(src.size()) || source.bigEndian_ != bigEndian_) return;
  TIETIFFTag copy = DeepCopy(src[index]);
  int old = FindTagInList(*dst, copy.tag);
  if (old >= 0) dst->erase(dst->begin() + old);
  dst->push_back(std::move(copy));
}

// ---------------------------------------------------------------- writing
struct TIETIFFHandler::Writer {
  Writer(TIETIFFHandler& handler, TIEStream& stream) : h(handler), s(stream) {}
  TIETIFFHandler& h;
  TIEStream& s;
  std::atomic<bool> abort{false};

  // Once the write has failed nothing more goes out: a position past the 32-bit offsets would land
  // the rest over what was written before.
  void Put(const void* p, size_t n) {
    if (!abort) IEStreamWriteCheck(s, abort, p, int32_t(n));
  }
  void IEAlignStreamWord() {
    if (s.GetPosition() & 1) {
      uint8_t z = 0;
      Put(&z, 1);
    }
  }
  // Every offset of the structure is a 32-bit stream position; one beyond that fails the write
  // rather than being recorded cut.
  uint32_t Pos() {
    const int64_t p = s.GetPosition();
    if (p < 0 || p > int64_t(UINT32_MAX)) abort = true;
    return uint32_t(p);
  }

  // Writes the entry's blocks at the current position and returns the entry as it goes in the file.
  TIETIFFTag WriteTagData(const TIETIFFTag& e) {
    const bool be = h.bigEndian_;
    TIETIFFTag out;
    out.tag = e.tag;
    out.type = e.type;
    out.count = e.count;
    std::memcpy(out.inlineValue, e.inlineValue, 4);
    if (!e.dataBlocks.empty()) {
      std::vector<uint8_t> offsets(4 * e.dataBlocks.size());
      for (size_t i = 0; i < e.dataBlocks.size(); ++i) {
        const TIETIFFDataBlock& d = e.dataBlocks[i];
        IEWriteU32(&offsets[4 * i], d.absent ? 0 : Pos(), be);
        if (!d.bytes.empty()) Put(d.bytes.data(), d.bytes.size());
      }
      out.count = uint32_t(e.dataBlocks.size());
      out.type = kTypeLong;
      if (offsets.size() == 4) {
        std::memcpy(out.inlineValue, offsets.data(), 4);
      } else {
        IEAlignStreamWord();
        IEWriteU32(out.inlineValue, Pos(), be);
        Put(offsets.data(), offsets.size());
      }
    } else if (!e.subIFDs.empty()) {
      // each sub-image's directory, then their next-directory offsets (linked as they were read),
      // then the list of their offsets
      const size_t n = e.subIFDs.size();
      std::vector<uint8_t> offsets(4 * n);
      std::vector<uint32_t> nextAt(n);
      uint32_t dataEnd = Pos();
      for (size_t i = 0; i < n; ++i) {
        IEAlignStreamWord();
        IEWriteU32(&offsets[4 * i], Pos(), be);
        nextAt[i] = WriteIFD(*e.subIFDs[i], dataEnd);
        s.SetPosition(dataEnd);
      }
      for (size_t i = 0; i < n; ++i) {
        uint8_t v[4] = {};
        if (e.subIFDsLinked && i + 1 < n) std::memcpy(v, &offsets[4 * (i + 1)], 4);
        s.SetPosition(nextAt[i]);
        Put(v, 4);
      }
      s.SetPosition(dataEnd);
      out.count = uint32_t(n);
      if (n == 1) {
        std::memcpy(out.inlineValue, offsets.data(), 4);
      } else {
        IEAlignStreamWord();
        IEWriteU32(out.inlineValue, Pos(), be);
        Put(offsets.data(), offsets.size());
      }
    } else if (e.subIFD) {
      IEAlignStreamWord();
      IEWriteU32(out.inlineValue, Pos(), be);
      uint32_t dataEnd = 0;
      uint32_t nextAt = WriteIFD(*e.subIFD, dataEnd);
      s.SetPosition(nextAt);
      const uint8_t zero[4] = {};
      Put(zero, 4);
      s.SetPosition(dataEnd);
    } else if (ValueSize(e) > 4) {
      IEAlignStreamWord();
      const uint32_t at = Pos();
      IEWriteU32(out.inlineValue, at, be);
      if (e.tag == kMakerNote && e.origin != 0 && e.origin != at) {
        // the note's own offsets move with it
        std::vector<uint8_t> note = e.block;
        if (!IEMakerNoteRebase(note, e.origin, at, be)) abort = true;
        Put(note.data(), note.size());
      } else {
        Put(e.block.data(), e.block.size());
      }
    }
    return out;
  }

  // Writes a directory at the current position; dataEnd receives where its data ends. Returns the
  // position of its next-directory field (left for the caller to fill).
  uint32_t WriteIFD(TIETIFFTagList& list, uint32_t& dataEnd) {
    const bool be = h.bigEndian_;
    const uint32_t start = Pos();
    const bool addStrip = FindTagInList(list, kJPEGInterchange) >= 0 && FindTagInList(list, kStripOffsets) < 0;
    const size_t n = list.size() + (addStrip ? 1 : 0);
    uint8_t cnt[2];
    IEWriteU16(cnt, uint16_t(n), be);
    Put(cnt, 2);
    uint32_t dataPos = start + 2 + uint32_t(12 * n) + 4;
    size_t added = SIZE_MAX;
    for (size_t k = 0; k < list.size(); ++k) {  // the added entry is visited as well
      const uint32_t entryPos = start + 2 + uint32_t(12 * k);
      s.SetPosition(dataPos);
      const uint32_t blockAt = dataPos;
      TIETIFFTag out = WriteTagData(list[k]);
      if (list[k].tag == kJPEGInterchange && addStrip && added == SIZE_MAX && list[k].dataBlocks.size() == 1) {
        // The image of an old-style JPEG page starts at its start-of-scan marker.
        const std::vector<uint8_t>& b = list[k].dataBlocks[0].bytes;
        size_t sos = b.size();
        for (size_t i = 0; i + 1 < b.size(); ++i)
          if (b[i] == 0xFF && b[i + 1] == 0xDA) { sos = i; break; }
        h.SetTagValue(list, kStripOffsets, kTypeLong, double(blockAt + uint32_t(sos)));
        added = list.size() - 1;
      }
      dataPos = Pos();
      uint8_t raw[12];
      IEWriteU16(raw, out.tag, be);
      IEWriteU16(raw + 2, out.type, be);
      IEWriteU32(raw + 4, out.count, be);
      std::memcpy(raw + 8, out.inlineValue, 4);
      s.SetPosition(entryPos);
      Put(raw, 12);
    }
    if (added != SIZE_MAX) list.erase(list.begin() + added);
    // Directories start on a word boundary.
    s.SetPosition(dataPos);
    IEAlignStreamWord();
    dataEnd = Pos();
    return start + 2 + uint32_t(12 * n);
  }
};

bool TIETIFFHandler::WriteStream(TIEStream& stream, int page) {
  if (incomplete_) return false;
  Writer w(*this, stream);
  uint8_t hdr[8] = {uint8_t(bigEndian_ ? 'M' : 'I'), uint8_t(bigEndian_ ? 'M' : 'I')};
  IEWriteU16(hdr + 2, magic_, bigEndian_);
  IEWriteU32(hdr + 4, w.Pos() + 8, bigEndian_);
  if (w.Pos() > UINT32_MAX - 8) w.abort = true;
  w.Put(hdr, 8);
  std::vector<int> which;
  if (Page(page)) which.push_back(page);
  else for (int i = 0; i < PagesCount(); ++i) which.push_back(i);
  uint32_t nextAt = 0, dataEnd = w.Pos();
  for (size_t k = 0; k < which.size(); ++k) {
    SortList(*pages_[which[k]]);
    if (k > 0) {
      uint8_t v[4];
      IEWriteU32(v, dataEnd, bigEndian_);
      stream.SetPosition(nextAt);
      w.Put(v, 4);
      stream.SetPosition(dataEnd);
    }
    nextAt = w.WriteIFD(*pages_[which[k]], dataEnd);
  }
  if (!which.empty()) {
    stream.SetPosition(nextAt);
    const uint8_t zero[4] = {};
    w.Put(zero, 4);
    stream.SetPosition(dataEnd);
  } else {
    // No page: the header points at an empty directory, so the file stays readable.
    const uint8_t empty[6] = {};
    w.Put(empty, 6);
  }
  return !w.abort;
}

void TIETIFFHandler::WriteFile(const std::wstring& fileName, int page) {
  // Beside the target, then over it: a failed write (a full disk) leaves the old file, which may be
  // the very file the structure was read from.
  // A structure that would lose what its file holds is refused before the file is touched.
  if (incomplete_) throw EWriteError("The TIFF file cannot be rewritten whole: " + reason_);
  TIEReplacingFileStream f(fileName);
  if (!WriteStream(f, page)) throw EWriteError("Stream write error");
  f.Commit();
}
