/*
 * Implements the codec's byte streams and the helpers built on them: a memory stream that grows as
 * it is written, a Windows file stream that reads a file in place or writes a temporary file which
 * Commit renames over the target, and bit-count, sub-block and exact-read helpers that use only
 * the abstract stream's Read, Write, Position, SetPosition and Size. Short reads are reported as
 * counts, or as -1 from ReadStreamByte, while ReadStreamExact and the file stream's failures raise
 * GIFException through RaiseGIFError.
 */
#include "gifutil.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "uisysutils.h"

void RaiseGIFError(const std::string& message) { throw GIFException(message); }

size_t TGIFMemoryStream::Read(void* buffer, size_t count) {
  // A position that SetPosition moved past the end reads nothing, and the subtraction below never
  // underflows.
  if (position_ >= data_.size()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, data_.size() - position_));
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

void TGIFMemoryStream::Write(const void* buffer, size_t count) {
  // Writing beyond the end grows the vector, and resize zero-fills any gap a SetPosition past the
  // size left.
  uint64_t end = position_ + count;
  if (end > data_.size()) data_.resize(static_cast<size_t>(end));
  if (count) std::memcpy(data_.data() + position_, buffer, count);
  position_ = end;
}

namespace {
std::string AnsiName(const std::wstring& name) {
  // The first call only measures the converted length; a count of 0 leaves the result empty.
  const int n = WideCharToMultiByte(CP_ACP, 0, name.c_str(), int(name.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, name.c_str(), int(name.size()), &out[0], n, nullptr, nullptr);
  return out;
}
}  // namespace

TGIFFileStream::TGIFFileStream(const std::wstring& fileName, Mode mode) : fileName_(fileName), mode_(mode) {
  if (mode == Mode::Read) {
    handle_ = CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError(GetLastError());
    return;
  }
  handle_ = INVALID_HANDLE_VALUE;
  // A target that could not be replaced fails before anything is written.
  if (GetFileAttributesW(fileName.c_str()) != INVALID_FILE_ATTRIBUTES) {
    HANDLE probe = CreateFileW(fileName.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) RaiseFileError(GetLastError());
    CloseHandle(probe);
  }
  // The temporary file lies in the target's folder, so that the final move is a rename within it.
  std::vector<wchar_t> full(MAX_PATH);
  LPWSTR namePart = nullptr;
  DWORD n = GetFullPathNameW(fileName.c_str(), DWORD(full.size()), full.data(), &namePart);
  // A buffer that is too small makes the call return the size it needs, terminator included, so
  // one retry with that size follows.
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(fileName.c_str(), DWORD(full.size()), full.data(), &namePart);
  }
  // namePart is null when the path names no file part, and a second call that still does not fit
  // counts as an invalid name.
  if (n == 0 || n >= full.size() || !namePart) RaiseFileError(n == 0 ? GetLastError() : ERROR_INVALID_NAME);
  const std::wstring folder(full.data(), size_t(namePart - full.data()));
  wchar_t temporary[MAX_PATH] = {};
  // With 0 as the unique number, GetTempFileNameW creates the empty file itself; CreateFileW below
  // reopens it exclusively and truncates it.
  if (!GetTempFileNameW(folder.c_str(), L"~gf", 0, temporary)) {
    const DWORD error = GetLastError();
    RaiseFileError(error == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : error);  // a folder that is not there
  }
  temporary_ = temporary;
  handle_ = CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The constructor throws after this, so the destructor never runs: the file is removed here.
    DeleteFileW(temporary);
    temporary_.clear();
    RaiseFileError(error);
  }
}

void TGIFFileStream::RaiseFileError(unsigned long error) const {
  RaiseGIFError(std::string(mode_ == Mode::Read ? "Cannot open file \"" : "Cannot create file \"") +
                AnsiName(fileName_) + "\". " + ui::SysErrorMessage(error));
}

void TGIFFileStream::CloseOnce() {
  // Commit and then the destructor both call this; resetting the handle makes the second call do
  // nothing.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

TGIFFileStream::~TGIFFileStream() {
  CloseOnce();
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
}

void TGIFFileStream::Commit() {
  if (temporary_.empty()) return;
  CloseOnce();
  // The file replaced stays hidden (or a system file) as it was: the temporary one was made plain.
  const DWORD old = GetFileAttributesW(fileName_.c_str());
  const DWORD kept = old == INVALID_FILE_ATTRIBUTES ? 0 : old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // MOVEFILE_COPY_ALLOWED lets the move fall back to copying when the target lies on another
  // volume.
  if (!MoveFileExW(temporary_.c_str(), fileName_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
    RaiseFileError(GetLastError());  // the destructor removes the temporary file
  temporary_.clear();
  if (kept) {
    const DWORD now = GetFileAttributesW(fileName_.c_str());
    // FILE_ATTRIBUTE_NORMAL is only valid on its own, so it is cleared before the kept bits are
    // added.
    if (now != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(fileName_.c_str(), (now & ~FILE_ATTRIBUTE_NORMAL) | kept);
  }
}

size_t TGIFFileStream::Read(void* buffer, size_t count) {
  size_t total = 0;
  while (total < count) {
    // Each ReadFile takes a DWORD count, so requests go in chunks of at most 1 GiB; a call that
    // fails or gets 0 bytes ends the loop with a short total.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - total, 1u << 30)), got = 0;
    if (!ReadFile(handle_, static_cast<char*>(buffer) + total, chunk, &got, nullptr) || got == 0) break;
    total += got;
  }
  return total;
}

void TGIFFileStream::Write(const void* buffer, size_t count) {
  size_t total = 0;
  while (total < count) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - total, 1u << 30)), put = 0;
    if (!WriteFile(handle_, static_cast<const char*>(buffer) + total, chunk, &put, nullptr))
      RaiseFileError(GetLastError());
    // A write that succeeds but puts nothing would loop forever, so it is raised as a write fault.
    if (put == 0) RaiseFileError(ERROR_WRITE_FAULT);
    total += put;
  }
}

uint64_t TGIFFileStream::Position() const {
  LARGE_INTEGER zero{}, pos{};
  // A move by zero from the current point reports the position without changing it.
  SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT);
  return static_cast<uint64_t>(pos.QuadPart);
}

void TGIFFileStream::SetPosition(uint64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN);
}

uint64_t TGIFFileStream::Size() const {
  LARGE_INTEGER size{};
  GetFileSizeEx(handle_, &size);
  return static_cast<uint64_t>(size.QuadPart);
}

uint32_t AlignedRowBytes(uint32_t pixels, uint32_t bits, uint32_t alignment) {
  // alignment must be a power of two for the mask. Example: 10 pixels at 4 bits aligned to 32: 40
  // + 31 = 71, masked to 64 bits, gives 8 bytes.
  uint64_t v = (uint64_t(pixels) * bits + alignment - 1) & ~uint64_t(alignment - 1);
  return static_cast<uint32_t>(v >> 3);
}

int BitsForColors(int n) {
  if (n <= 0) return 0;
  int b = 1;
  while ((1 << b) < n) ++b;
  return b;
}

void WriteStreamByte(TGIFByteStream& stream, uint8_t value) { stream.Write(&value, 1); }

int ReadStreamByte(TGIFByteStream& stream) {
  uint8_t b;
  return stream.Read(&b, 1) == 1 ? b : -1;
}

void ReadStreamExact(TGIFByteStream& stream, void* buffer, size_t count) {
  if (stream.Read(buffer, count) != count) RaiseGIFError("Premature end of data");
}

bool SkipSubBlocks(TGIFByteStream& stream) {
  for (;;) {
    int n = ReadStreamByte(stream);
    // 0 is the terminator and gives true; -1, the end of the stream, gives false.
    if (n <= 0) return n == 0;
    uint64_t target = stream.Position() + static_cast<uint64_t>(n);
    // A sub-block running past the end leaves the stream at its end, so later reads see the end.
    if (target > stream.Size()) {
      stream.SetPosition(stream.Size());
      return false;
    }
    stream.SetPosition(target);
  }
}

void WriteSubBlockLines(TGIFByteStream& stream, const TGIFLines& lines) {
  for (const std::string& line : lines) {
    size_t done = 0;
    while (done < line.size()) {
      // Example: a 600-byte line goes out as blocks of 255, 255 and 90 bytes.
      size_t n = std::min<size_t>(255, line.size() - done);
      WriteStreamByte(stream, static_cast<uint8_t>(n));
      stream.Write(line.data() + done, n);
      done += n;
    }
  }
  WriteStreamByte(stream, 0);
}

void ReadSubBlockLines(TGIFByteStream& stream, TGIFLines& lines) {
  lines.clear();
  char buffer[255];
  // A length byte is at most 255, so the buffer holds any block; reading stops at the 0
  // terminator, which is consumed, or at the end.
  for (int n = ReadStreamByte(stream); n > 0; n = ReadStreamByte(stream)) {
    ReadStreamExact(stream, buffer, static_cast<size_t>(n));
    lines.emplace_back(buffer, strnlen(buffer, static_cast<size_t>(n)));
  }
}
