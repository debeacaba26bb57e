#include "iereplacingfile.h"

#include <windows.h>

#include <cwchar>

#include "uisysutils.h"

namespace {

// Temporary names tried before the folder is taken as full.
constexpr DWORD kTemporaryAttempts = 65536;

[[noreturn]] void RaiseCreateError(const std::wstring& target, DWORD error) {
  throw EFCreateError("Cannot create file \"" + IEWideToAnsi(target) + "\". " + ui::SysErrorMessage(error));
}

// The target's full name, and the folder that holds it.
std::wstring FullName(const std::wstring& name) {
  const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(name.c_str(), n, &full[0], nullptr));
  return full;
}

}  // namespace

std::wstring IEFolderOfFile(const std::wstring& fullName) {
  const size_t cut = fullName.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return L".";
  // A drive root keeps its backslash.
  return fullName.substr(0, cut > 0 && fullName[cut - 1] == L':' ? cut + 1 : cut);
}

// The name handed to the platform: a full name too long for the classic calls goes through the
// long-name form ("\\?\C:\..." or "\\?\UNC\server\share\..."), which takes the name as it is. Names
// already in a device or long form, and relative ones, stay as they are.
std::wstring IEPlatformFileName(const std::wstring& fullName) {
  if (fullName.size() < MAX_PATH) return fullName;
  if (fullName.size() >= 3 && fullName[1] == L':' && fullName[2] == L'\\') return L"\\\\?\\" + fullName;
  if (fullName.compare(0, 2, L"\\\\") == 0 && fullName.compare(0, 4, L"\\\\?\\") != 0 &&
      fullName.compare(0, 4, L"\\\\.\\") != 0)
    return L"\\\\?\\UNC\\" + fullName.substr(2);
  return fullName;
}

// The name is made here, sized from the folder, rather than by the platform's temporary-name call,
// whose fixed buffer a deep folder overflows.
HANDLE IECreateTemporaryFileIn(const std::wstring& folder, const wchar_t* namePrefix, std::wstring& name,
                               DWORD& error) {
  std::wstring prefix = folder;
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  prefix += namePrefix;
  // Any start will do; time and process keep two programs saving into one folder apart.
  const DWORD seed = (GetTickCount() ^ (GetCurrentProcessId() << 16)) & 0xFFFFFFu;
  error = ERROR_FILE_EXISTS;
  for (DWORD i = 0; i < kTemporaryAttempts; ++i) {
    wchar_t hex[16];
    swprintf(hex, 16, L"%X.tmp", unsigned((seed + i) & 0xFFFFFFu));
    // kept in the platform's form: removing the file, in a destructor, then allocates nothing
    name = IEPlatformFileName(prefix + hex);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    error = GetLastError();
    // a folder of that name answers "access denied": taken as well
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                       (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if (!taken) break;
  }
  name.clear();
  return INVALID_HANDLE_VALUE;
}

DWORD IEReplaceError(const std::wstring& fullName) {
  const std::wstring name = IEPlatformFileName(fullName);
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  // DELETE too: the final move replaces the target, which a program sharing it only for reading and
  // writing forbids.
  HANDLE probe = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(probe);
  return 0;
}

TIEReplacingFileStream::TIEReplacingFileStream(const std::wstring& fileName)
    : TIEHandleStream(INVALID_HANDLE_VALUE), target_(FullName(fileName)) {
  // An existing target that could not be overwritten fails the save now, as creating it over the old
  // one would have, instead of after the whole image was encoded.
  if (const DWORD error = IEReplaceError(target_)) RaiseCreateError(target_, error);
  // The same folder, so that the final move is a rename on the same volume.
  DWORD error = 0;
  handle_ = IECreateTemporaryFileIn(IEFolderOfFile(target_), L"~ie", temporary_, error);
  if (handle_ == INVALID_HANDLE_VALUE) RaiseCreateError(target_, error);
}

TIEReplacingFileStream::~TIEReplacingFileStream() { Discard(); }

void TIEReplacingFileStream::Discard() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  // no allocation here, as the destructor calls it: the name is in the platform's form already
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  temporary_.clear();
}

namespace {

bool IsFile(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MoveOver(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// A free name beside the target for the old file while it is being replaced: reserved by creating
// it, then removed again, so that a file found there afterwards was put there by the replacement.
std::wstring BackupNameFor(const std::wstring& target) {
  std::wstring name;
  DWORD error = 0;
  HANDLE h = IECreateTemporaryFileIn(IEFolderOfFile(target), L"~ie", name, error);
  if (h == INVALID_HANDLE_VALUE) return std::wstring();
  CloseHandle(h);
  DeleteFileW(name.c_str());
  return name;
}

}  // namespace

void TIEReplacingFileStream::Commit() {
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  const std::wstring target = IEPlatformFileName(target_), &temporary = temporary_;
  // An existing file is replaced in place, so that it keeps what belongs to the file rather than to
  // its bytes: attributes, security, links and streams. Its attributes are set again afterwards, as
  // not every platform's replacement carries them over.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool file = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (!file) {
    if (MoveOver(temporary, target)) {
      temporary_.clear();
      return;
    }
    const DWORD error = GetLastError();
    Discard();
    RaiseCreateError(target_, error);
  }
  // The platform parks the old file under the backup name while it renames the new one; when that
  // rename fails half-way, the old file is found there, not lost under a name nobody knows.
  const std::wstring backup = BackupNameFor(target_);
  const bool replaced = ReplaceFileW(target.c_str(), temporary.c_str(), backup.empty() ? nullptr : backup.c_str(),
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  DWORD error = replaced ? 0 : GetLastError();
  // a failure reported after the new file was moved in is a replacement all the same
  const bool landed = replaced || (IsFile(target) && !IsFile(temporary));
  // Either the target holds a file (the new one, or the old one untouched), or the replacement
  // failed after taking the old one away: then the new file is moved in by name, or, failing
  // that, the old one is put back, so that the target never ends up empty.
  bool movedIn = false;
  if (!landed && !IsFile(target)) {
    movedIn = MoveOver(temporary, target);
    if (!movedIn) {
      error = GetLastError();
      if (!backup.empty() && IsFile(backup)) MoveOver(backup, target);
    }
  }
  if (landed || movedIn) {
    temporary_.clear();
    if (!backup.empty()) DeleteFileW(backup.c_str());
    if (GetFileAttributesW(target.c_str()) != attributes) SetFileAttributesW(target.c_str(), attributes);
    return;
  }
  if (IsFile(target)) {
    // the old file is in place (untouched, or put back): the new one goes, the save fails
    if (!backup.empty()) DeleteFileW(backup.c_str());  // a copy, when there is one
    Discard();
    RaiseCreateError(target_, error);
  }
  // Neither could be put in place: both stay where the message says (the temporary name taken from
  // the member first, so that a message refused memory does not remove the file either).
  std::wstring kept;
  kept.swap(temporary_);
  std::string message = "Cannot create file \"" + IEWideToAnsi(target_) + "\". " + ui::SysErrorMessage(error) +
                        " The new file is kept as \"" + IEWideToAnsi(kept) + "\".";
  if (IsFile(backup)) message += " The old file is kept as \"" + IEWideToAnsi(backup) + "\".";
  throw EFCreateError(message);
}
