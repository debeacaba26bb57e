/*
 * Implements the stream classes, with TStream's size, exact read and write, and copy built on the
 * Read, Write and Seek that each descendant supplies. Handle streams pass each call to the Windows
 * file functions on a handle, and TFileStream opens and closes that handle from a mode word.
 * Memory streams read a block at a position of their own: TMemoryStream grows a heap block with
 * realloc as it writes, and TResourceStream points at a loaded module resource and refuses writes.
 * CopyFrom and SaveToStream first ask whether source and destination share bytes, and only then
 * pick how the bytes move.
 */
#include "uistreams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "uistreamcopy.h"

namespace ui {

UI_IMPLEMENT_CLASS(TStream, TObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(THandleStream, TStream, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TFileStream, THandleStream, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TCustomMemoryStream, TStream, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TMemoryStream, TCustomMemoryStream, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TResourceStream, TCustomMemoryStream, nullptr, nullptr, nullptr, nullptr)

// Memory streams keep within what a 32-bit process can address; a larger request is refused.
constexpr int64_t kMaxMemoryStreamSize = 0x7FFFFFFF;
// The copy moves at most this many bytes per transfer.
constexpr int64_t kCopyTransfer = 0xF001;

// The base stream cannot be resized; any descendant that can resize overrides this.
void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

// Seeks to the end to learn the size and then back. For example, at position 10 of 100 bytes the
// seeks return 10 and then 100, and the position is set back to 10.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// Read may move fewer bytes than asked; a short count becomes an exception here. A zero count
// never calls Read, so it never fails.
void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(SWriteError);
}

// Shared bytes take the read-it-all path, unless the source is another handle of this file whose
// ranges lie apart. The lambda raises EStreamError, so an exhausted copy reports that rather than
// bad_alloc.
int64_t TStream::CopyFrom(TStream* source, int64_t count) {
  if (SharesBytesWith(*source) && !streamcopy::ApartOnOneFile<THandleStream>(*this, *source, count))
    return streamcopy::CopyWhole(*this, *source, count, kCopyTransfer,
                                 [] { throw EStreamError("Out of memory while copying a stream into itself"); });
  return streamcopy::CopyInTransfers(*this, *source, count, kCopyTransfer);
}

// ---- THandleStream ----

bool THandleStream::SameBytes(TStream& other) {
  if (&other == this) return true;
  auto* h = dynamic_cast<THandleStream*>(&other);
  // SameFile compares the volume serial and the file index, so two handles opened separately on
  // one file count as the same bytes.
  return h && streamcopy::SameFile(handle_, h->handle_);
}

int32_t THandleStream::Read(void* buffer, int32_t count) {
  DWORD got = 0;
  // A failed ReadFile and a non-positive count both give 0, which ReadBuffer turns into EReadError
  // for a nonzero request.
  if (count <= 0 || !ReadFile(handle_, buffer, static_cast<DWORD>(count), &got, nullptr)) return 0;
  return static_cast<int32_t>(got);
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  DWORD put = 0;
  if (count <= 0 || !WriteFile(handle_, buffer, static_cast<DWORD>(count), &put, nullptr)) return 0;
  return static_cast<int32_t>(put);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  LARGE_INTEGER d, out;
  d.QuadPart = offset;
  DWORD how = origin == soBeginning ? FILE_BEGIN : origin == soCurrent ? FILE_CURRENT : FILE_END;
  // A failed seek returns -1 instead of raising, so GetPosition and GetSize can report -1.
  if (!SetFilePointerEx(handle_, d, &out, how)) return -1;
  return out.QuadPart;
}

void THandleStream::SetSize(int64_t newSize) {
  // SetEndOfFile cuts or extends at the current file pointer, so the seek must come first; the
  // position is left at newSize.
  Seek(newSize, soBeginning);
  if (!SetEndOfFile(handle_)) RaiseLastOSError();
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(INVALID_HANDLE_VALUE), fileName_(fileName) {
  // Indexed by the share nibble (mode & 0xF0) >> 4: compat allows both, exclusive none, deny-write
  // reading only, deny-read writing only, deny-none both.
  static const DWORD kShare[] = {FILE_SHARE_READ | FILE_SHARE_WRITE, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE};
  static const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  // Create mode truncates or makes the file with CREATE_ALWAYS, opened for reading and writing,
  // with others allowed only to read.
  if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
    handle_ = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      throw EFCreateError(Format(SFCreateError, fileName.c_str(), SysErrorMessage(err).c_str()));
    }
    return;
  }
  // For example, fmOpenRead | fmShareDenyWrite is 0x0020, giving access 0 (GENERIC_READ) and share
  // 2 (FILE_SHARE_READ); access 3 or a share above 4 is rejected.
  unsigned access = mode & 3, share = (mode & 0xF0) >> 4;
  if (access > 2 || share > 4) throw EFOpenError(Format(SFOpenError, fileName.c_str(), "Invalid mode"));
  handle_ = CreateFileA(fileName.c_str(), kAccess[access], kShare[share], nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    throw EFOpenError(Format(SFOpenError, fileName.c_str(), SysErrorMessage(err).c_str()));
  }
}

TFileStream::~TFileStream() {
  // The guard covers a handle that was never opened.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// ---- memory streams ----

bool TCustomMemoryStream::SameBytes(TStream& other) {
  if (&other == this) return true;
  auto* m = dynamic_cast<TCustomMemoryStream*>(&other);
  // Overlap is tested on the stored sizes, so an empty or null block matches only the stream
  // itself.
  return m && streamcopy::BlocksOverlap(memory_, size_, m->memory_, m->size_);
}

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
  // Seek lets the position pass the end; reading there returns 0.
  if (count <= 0 || position_ >= size_) return 0;
  // With size 100, position 90 and count 20, n is 10.
  int64_t n = std::min<int64_t>(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n);
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
  int64_t p = base + offset;
  // The position is clamped at zero but not at the size; TMemoryStream::Write zero-fills any gap
  // left past the end.
  if (p < 0) p = 0;
  position_ = p;
  return position_;
}

void TCustomMemoryStream::SaveToStream(TStream* s) {
  if (size_ <= 0) return;
  if (!s->SharesBytesWith(*this)) {
    s->WriteBuffer(memory_, static_cast<int32_t>(size_));
    return;
  }
  // Written into its own block, a write that grows the block moves it: the bytes are taken first.
  std::vector<uint8_t> bytes;
  try {
    // A failed copy becomes the same EStreamError that CopyFrom raises.
    bytes.assign(memory_, memory_ + size_);
  } catch (const std::bad_alloc&) {
    throw EStreamError("Out of memory while copying a stream into itself");
  }
  s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TCustomMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream f(fileName, fmCreate);
  SaveToStream(&f);
}

TMemoryStream::~TMemoryStream() { std::free(memory_); }

void TMemoryStream::Reserve(int64_t capacity) {
  // Capacity never shrinks.
  if (capacity <= capacity_) return;
  if (capacity > kMaxMemoryStreamSize) throw EStreamError("Out of memory while expanding memory stream");
  // Grow in steps of a quarter so that many small writes stay linear.
  int64_t want = std::max<int64_t>(capacity, std::min<int64_t>(kMaxMemoryStreamSize, capacity_ + capacity_ / 4));
  // Rounds up to a multiple of 8192. From capacity 8192, a request of 9000 gives max(9000, 10240)
  // = 10240, rounded to 16384; from 0, a request of 10 gives 8192.
  want = (want + 0x1FFF) & ~int64_t(0x1FFF);
  if (want > kMaxMemoryStreamSize) want = kMaxMemoryStreamSize;
  // On failure realloc leaves the old block in place, so memory_ and capacity_ stay valid when the
  // exception is raised.
  void* p = std::realloc(memory_, static_cast<size_t>(want));
  if (!p) throw EStreamError("Out of memory while expanding memory stream");
  memory_ = static_cast<uint8_t*>(p);
  capacity_ = want;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  if (end > capacity_) Reserve(end);
  // Past the end: with size 4, position 10 and 2 bytes, bytes 4..9 become zero, 10..11 are written
  // and the size becomes 12.
  if (position_ > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  if (end > size_) size_ = end;
  return count;
}

// A negative size is taken as 0. Growth is zero-filled; shrinking keeps the capacity, and the
// position is pulled back to the new end.
void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  Reserve(newSize);
  if (newSize > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(newSize - size_));
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  // With capacity 0 the next write reallocs from null.
  std::free(memory_);
  memory_ = nullptr;
  size_ = capacity_ = position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream* s) {
  s->SetPosition(0);
  int64_t n = s->GetSize();
  // SetSize reserves and zero-fills the whole source size before a single ReadBuffer fills it; the
  // position ends at 0.
  SetSize(n);
  if (n) s->ReadBuffer(memory_, static_cast<int32_t>(n));
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

TResourceStream::TResourceStream(HINSTANCE instance, const std::string& name, const char* type) {
  HRSRC res = FindResourceA(instance, name.c_str(), type);
  HGLOBAL data = res ? LoadResource(instance, res) : nullptr;
  if (!data) throw EResNotFound(Format(SResNotFound, name.c_str()));
  // Resources stay mapped for the life of the module; nothing to free.
  SetPointer(LockResource(data), SizeofResource(instance, res));
}

// Each write raises, so the resource bytes are never changed through the stream.
int32_t TResourceStream::Write(const void*, int32_t) { throw EStreamError("Cannot write to a resource stream"); }

}  // namespace ui
