// How streams tell that they share bytes, and the two ways a stream copy moves its bytes, shared by
// the platform's streams and the imaging library's: in transfers through one buffer, or, when the
// source shares bytes with the destination, all of it read before anything is written. S is a
// stream class with GetPosition, SetPosition, GetSize, ReadBuffer and WriteBuffer.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace ui {
namespace streamcopy {

// Whether two handles reach the same file (the same handle, or the file opened again).
inline bool SameFile(HANDLE a, HANDLE b) {
  if (a == b) return true;
  BY_HANDLE_FILE_INFORMATION x, y;
  if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Whether two blocks of memory share a byte (an empty one shares none).
inline bool BlocksOverlap(const void* a, int64_t aSize, const void* b, int64_t bSize) {
  if (!a || !b || aSize <= 0 || bSize <= 0) return false;
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + uint64_t(bSize) && y < x + uint64_t(aSize);
}

// For a source over another handle of the destination's file (a file position of its own): whether
// the bytes a copy of `count` (0: the whole source from its start) reads and the ones it writes at
// the destination's position lie apart, so that the transfers never read a byte already written.
// Handles that share one file position (the source's rewind moves the destination) never lie apart.
// Leaves the destination where it stood.
template <class S>
bool RangesApart(S& dest, S& source, int64_t count) {
  const int64_t at = dest.GetPosition();
  int64_t from = 0;
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  } else {
    from = source.GetPosition();
  }
  if (dest.GetPosition() != at) {
    dest.SetPosition(at);
    return false;
  }
  return count <= 0 || from + count <= at || at + count <= from;
}

// Whether `source` is a stream over another handle (handle class H) of the file `dest` writes, whose
// copy of `count` bytes may go in transfers after all (RangesApart).
template <class H, class S>
bool ApartOnOneFile(S& dest, S& source, int64_t count) {
  auto* d = dynamic_cast<H*>(&dest);
  auto* s = dynamic_cast<H*>(&source);
  return d && s && d != s && d->Handle() != s->Handle() && RangesApart(dest, source, count);
}

// Copies `count` bytes (0: the whole source from its start) through a buffer of at most `transfer`.
template <class S>
int64_t CopyInTransfers(S& dest, S& source, int64_t count, int64_t transfer) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t chunk = std::min<int64_t>(std::max<int64_t>(count, 1), transfer);
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  for (int64_t left = count; left > 0;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, chunk));
    source.ReadBuffer(buf.data(), n);
    dest.WriteBuffer(buf.data(), n);
    left -= n;
  }
  return count;
}

// Copies from a source that shares bytes with the destination: read in transfers, the source would
// meet bytes the copy already wrote over, or a block that a write moved. All of it is read first and
// written where the destination stood (reading from itself, or over its own handle, moved it), which
// is what a copy of the source would give. With no memory to hold it, `noMemory` (which raises) is
// called before anything is written, the destination back where it stood.
template <class S, class NoMemory>
int64_t CopyWhole(S& dest, S& source, int64_t count, int64_t transfer, NoMemory noMemory) {
  const int64_t at = dest.GetPosition();
  std::vector<uint8_t> all;
  bool refused = false;
  try {
    if (count == 0) {
      source.SetPosition(0);
      count = source.GetSize();
    }
    if (count <= 0) {
      dest.SetPosition(at);
      return count;
    }
    if (uint64_t(count) > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    all.resize(static_cast<size_t>(count));
    for (int64_t done = 0; done < count;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, transfer));
      source.ReadBuffer(all.data() + done, n);
      done += n;
    }
  } catch (const std::bad_alloc&) {
    refused = true;
  } catch (...) {
    dest.SetPosition(at);
    throw;
  }
  dest.SetPosition(at);
  if (refused) {
    noMemory();
    throw std::bad_alloc();  // for a `noMemory` that did not raise
  }
  for (int64_t done = 0; done < count;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, transfer));
    dest.WriteBuffer(all.data() + done, n);
    done += n;
  }
  return count;
}

}  // namespace streamcopy
}  // namespace ui
