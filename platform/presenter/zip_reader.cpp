/*
 * Reads members out of a ZIP archive held whole in memory, as the parts of a presentation package.
 * Open finds the end record, checks the central directory and builds a name-to-entry map; Read
 * then takes one member through its local header, unpacks it, checks its CRC and adds its size to
 * a running total. Open must come first, and the string given to it must stay alive and unchanged
 * while Read is used, since only a pointer to it is kept. ZIP64, multi-disk, encrypted and
 * compression other than stored or deflate are refused with a message in `error` rather than read.
 */
#include "zip_reader.h"

#include <zlib.h>

#include "byte_order.h"

namespace presenter {
namespace {

// A slide part or picture larger than this is not something a deck needs; it is refused rather
// than allocated.
constexpr uint32_t kMaxMemberSize = 64u << 20;
// All members read from one archive together (the same picture may be read for many slides).
constexpr uint64_t kMaxInflatedTotal = 512ull << 20;
// The fixed part of the end record; a comment of up to kMaxCommentSize bytes may follow it, which
// bounds how far back the search goes.
constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kMaxCommentSize = 0xFFFF;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kLocalHeaderSize = 30;

constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigZip64Locator = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// Keeps only a pointer to `data`. Each call resets the entry map and the inflated total, so a
// reader can be reopened on another archive. Returns false with a message on the first problem
// found.
bool ZipReader::Open(const std::string& data, std::string& error) {
  data_ = &data;
  entries_.clear();
  inflatedTotal_ = 0;
  const uint64_t size = data.size();
  const uint8_t* d = Bytes(data);
  if (size < kEndRecordSize) {
    error = "not a ZIP archive (too short)";
    return false;
  }
  // The end record sits in the last 22 + comment bytes; search backwards for its signature. A record
  // whose comment ends the file is the one; failing that, the last one whose central directory lies
  // before it and starts with a central header: ZIP readers take archives with bytes appended after
  // the end record (a copy padded by a transfer, a signature block), and so does this one.
  const uint64_t lowest = size > kEndRecordSize + kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
  // `end` is a record whose comment reaches the end of the file exactly; `followed` is the
  // fallback. UINT64_MAX marks "none found".
  uint64_t end = UINT64_MAX, followed = UINT64_MAX;
  // Walks p from size - 22 down to `lowest` inclusive. Example: a 100000-byte file gives lowest =
  // 100000 - 22 - 65535 = 34443, so p runs 99978 down to 34443. A file of 65557 bytes or fewer is
  // searched to offset 0.
  for (uint64_t p = size - kEndRecordSize + 1; p-- > lowest;) {
    if (ReadU32LE(d + p) != kSigEnd) continue;
    // The comment length sits at offset 20 of the end record.
    if (p + kEndRecordSize + ReadU16LE(d + p + 20) == size) {
      end = p;
      break;
    }
    // Walking backwards, only the first record that passes this test is kept, which is the last
    // such record in the file. An empty directory (cdSize 0) needs no central header.
    const uint64_t cdSize = ReadU32LE(d + p + 12), cdOffset = ReadU32LE(d + p + 16);
    const bool directoryFits = cdOffset + cdSize <= p && (cdSize == 0 || (cdOffset + 4 <= p &&
                                                                          ReadU32LE(d + cdOffset) == kSigCentral));
    if (followed == UINT64_MAX && directoryFits) followed = p;
  }
  if (end == UINT64_MAX) end = followed;
  if (end == UINT64_MAX) {
    error = "not a ZIP archive (no end of central directory)";
    return false;
  }
  // A ZIP64 locator is a 20-byte record that sits right before the end record.
  if (end >= 20 && ReadU32LE(d + end - 20) == kSigZip64Locator) {
    error = "ZIP64 archives are not supported";
    return false;
  }
  const uint16_t disk = ReadU16LE(d + end + 4), cdDisk = ReadU16LE(d + end + 6);
  const uint16_t countHere = ReadU16LE(d + end + 8), count = ReadU16LE(d + end + 10);
  const uint32_t cdSize = ReadU32LE(d + end + 12), cdOffset = ReadU32LE(d + end + 16);
  // All-ones values in these fields say the real value is in ZIP64 records.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    error = "ZIP64 archives are not supported";
    return false;
  }
  if (disk != 0 || cdDisk != 0 || countHere != count) {
    error = "multi-disk ZIP archives are not supported";
    return false;
  }
  // Widened to 64 bits so that offset plus size cannot wrap past 2^32 and slip under `end`.
  if (uint64_t(cdOffset) + cdSize > end) {
    error = "ZIP central directory lies outside the file";
    return false;
  }
  // Read uses this as the limit for every local header and member's data.
  centralDirOffset_ = cdOffset;
  uint64_t p = cdOffset;
  const uint64_t cdEnd = uint64_t(cdOffset) + cdSize;
  // Each of the `count` headers must start inside the directory and carry the central signature;
  // the loop stops at the first bad one.
  for (uint32_t i = 0; i < count; i++) {
    if (p + kCentralHeaderSize > cdEnd || ReadU32LE(d + p) != kSigCentral) {
      error = "ZIP central directory is damaged";
      return false;
    }
    const uint16_t flags = ReadU16LE(d + p + 8);
    // Method, CRC, compressed size, uncompressed size and local header offset, in the order Entry
    // takes them.
    Entry e{ReadU16LE(d + p + 10), ReadU32LE(d + p + 16), ReadU32LE(d + p + 20), ReadU32LE(d + p + 24),
            ReadU32LE(d + p + 42)};
    const uint16_t nameLen = ReadU16LE(d + p + 28), extraLen = ReadU16LE(d + p + 30),
                   commentLen = ReadU16LE(d + p + 32), startDisk = ReadU16LE(d + p + 34);
    // The next header follows the variable-length name, extra field and comment; all three must
    // end inside the directory.
    const uint64_t next = p + kCentralHeaderSize + nameLen + extraLen + commentLen;
    if (next > cdEnd || nameLen == 0) {
      error = "ZIP central directory is damaged";
      return false;
    }
    std::string name(data, size_t(p + kCentralHeaderSize), nameLen);
    if (e.compressedSize == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.localOffset == 0xFFFFFFFF) {
      error = "ZIP64 member \"" + name + "\" is not supported";
      return false;
    }
    // Each extra record is a 2-byte id and 2-byte length followed by that many bytes; the walk
    // stops when fewer than 4 bytes remain.
    for (uint64_t x = p + kCentralHeaderSize + nameLen; x + 4 <= p + kCentralHeaderSize + nameLen + extraLen;) {
      const uint16_t id = ReadU16LE(d + x), len = ReadU16LE(d + x + 2);
      if (id == kZip64ExtraId) {
        error = "ZIP64 member \"" + name + "\" is not supported";
        return false;
      }
      x += 4ull + len;
    }
    if (flags & kFlagEncrypted) {
      error = "ZIP member \"" + name + "\" is encrypted";
      return false;
    }
    if (startDisk != 0) {
      error = "multi-disk ZIP archives are not supported";
      return false;
    }
    // An embedded NUL or a repeated name would make the lookup by name ambiguous, so both fail the
    // whole archive.
    if (name.find('\0') != std::string::npos || !entries_.emplace(name, e).second) {
      error = "ZIP member name \"" + name + "\" is invalid or repeated";
      return false;
    }
    p = next;
  }
  return true;
}

// Checks the local header against the central entry's offset, unpacks, and verifies the CRC. Each
// success adds to inflatedTotal_, so a long run of reads on one archive is capped at
// kMaxInflatedTotal. On any failure `out` is left empty.
bool ZipReader::Read(const std::string& name, std::string& out, std::string& error) const {
  out.clear();
  auto it = entries_.find(name);
  if (it == entries_.end() || !data_) {
    error = "package part \"" + name + "\" is missing";
    return false;
  }
  const Entry& e = it->second;
  const uint8_t* d = Bytes(*data_);
  const uint64_t lh = e.localOffset;
  // Local headers and member data must lie before the central directory, not merely inside the
  // file.
  if (lh + kLocalHeaderSize > centralDirOffset_ || ReadU32LE(d + lh) != kSigLocal) {
    error = "ZIP member \"" + name + "\" has no valid local header";
    return false;
  }
  // Name and extra lengths are read from the local header, at offsets 26 and 28, since they may
  // differ from the central ones; the data starts after both.
  const uint64_t extra = lh + kLocalHeaderSize + ReadU16LE(d + lh + 26);
  const uint64_t start = extra + ReadU16LE(d + lh + 28);
  if (start > centralDirOffset_) {
    error = "ZIP member \"" + name + "\" has no valid local header";
    return false;
  }
  // A writer may mark only the local header as ZIP64 when it did not know the size in advance.
  bool zip64 = ReadU32LE(d + lh + 18) == 0xFFFFFFFF || ReadU32LE(d + lh + 22) == 0xFFFFFFFF;
  // Same 4-byte id-and-length record walk as in Open, here over the local extra field.
  for (uint64_t x = extra; x + 4 <= start; x += 4ull + ReadU16LE(d + x + 2))
    zip64 |= ReadU16LE(d + x) == kZip64ExtraId;
  if (zip64) {
    error = "ZIP64 member \"" + name + "\" is not supported";
    return false;
  }
  // Widened to 64 bits, so a huge compressed size cannot wrap below the limit.
  if (start + e.compressedSize > centralDirOffset_) {
    error = "ZIP member \"" + name + "\" runs past the end of its data";
    return false;
  }
  // Both limits are checked before any allocation. Example: with 500 MiB already read, a 20 MiB
  // member fails the total even though it is under the per-member limit.
  if (e.size > kMaxMemberSize || inflatedTotal_ + e.size > kMaxInflatedTotal) {
    error = "ZIP member \"" + name + "\" is too large (" + std::to_string(e.size) + " bytes)";
    return false;
  }
  if (e.method == 0) {
    if (e.compressedSize != e.size) {
      error = "ZIP member \"" + name + "\" has inconsistent sizes";
      return false;
    }
    out.assign(*data_, size_t(start), e.size);
  } else if (e.method == 8) {
    out.assign(e.size, '\0');
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or trailer, the form ZIP stores.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      error = "zlib could not start";
      return false;
    }
    z.next_in = const_cast<Bytef*>(d + start);
    z.avail_in = e.compressedSize;
    // One spare byte so that data longer than declared shows up as output left over.
    Bytef spare = 0;
    // For an empty member the output is the single spare byte, so any output at all makes
    // total_out 1 and fails the size check below. Otherwise the buffer holds exactly e.size bytes,
    // and a longer stream cannot reach Z_STREAM_END.
    z.next_out = e.size ? reinterpret_cast<Bytef*>(&out[0]) : &spare;
    z.avail_out = e.size ? e.size : 1;
    const int r = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END || produced != e.size) {
      out.clear();
      error = "ZIP member \"" + name + "\" has damaged compressed data";
      return false;
    }
  } else {
    error = "ZIP member \"" + name + "\" uses unsupported compression method " + std::to_string(e.method);
    return false;
  }
  // The CRC is checked for both stored and deflated members, over the bytes actually produced.
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size())) != e.crc) {
    out.clear();
    error = "ZIP member \"" + name + "\" fails its CRC check";
    return false;
  }
  // Only members that pass every check count toward the total.
  inflatedTotal_ += e.size;
  return true;
}

}  // namespace presenter
