/*
 * Opens a presentation file and turns it into a Deck. LoadDeck opens the path through an owning
 * handle wrapper and refuses files over the size cap. It treats an empty file with a presentation
 * extension as a new one-slide deck, and otherwise reads the whole file into memory for
 * LoadDeckFromBytes. That function picks the .pptx or .ppt reader by the first bytes, and every
 * failure leaves the deck default-constructed with a text in error.
 */
#include "deck.h"

#include <cstring>

#include "ppt_reader.h"
#include "pptx_reader.h"

namespace presenter {
namespace {

// Decks larger than this are refused before anything is allocated for them.
constexpr uint64_t kMaxDeckFileSize = 256ull << 20;

// Closes the handle when it goes out of scope, so every early return in LoadDeck releases the
// file; copying is deleted so the handle is closed exactly once.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::string SystemMessage(DWORD code) {
  char buf[512] = {};
  // Trailing line breaks, spaces and periods are trimmed so the text fits inside the parentheses
  // of the callers' messages; when the system has no text, the numeric code is used instead.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) buf[--n] = 0;
  return n ? std::string(buf) : "system error " + std::to_string(code);
}

// Presentation file-name extensions: an empty file of one of these names is a new presentation.
const wchar_t* const kPresentationExtensions[] = {L".ppt", L".pps", L".pot", L".pptx", L".ppsx",
                                                  L".potx", L".pptm", L".ppsm", L".potm"};

bool HasPresentationExtension(const std::wstring& path) {
  const size_t dot = path.find_last_of(L'.');
  // The last dot must come after the last path separator, so a dot in a folder name such as
  // C:\a.b\deck does not count; the comparison below ignores case.
  if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) return false;
  const std::wstring ext = path.substr(dot);
  for (const wchar_t* known : kPresentationExtensions)
    if (_wcsicmp(ext.c_str(), known) == 0) return true;
  return false;
}

}  // namespace

bool LoadDeck(const std::wstring& path, Deck& deck, std::string& error) {
  FileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) {
    error = "cannot open the file (" + SystemMessage(GetLastError()) + ")";
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) {
    error = "cannot read the file size (" + SystemMessage(GetLastError()) + ")";
    return false;
  }
  // Checked before the buffer below is sized, which also keeps the byte count within the DWORD
  // that ReadFile takes.
  if (uint64_t(size.QuadPart) > kMaxDeckFileSize) {
    error = "the file is too large (" + std::to_string(size.QuadPart) + " bytes)";
    return false;
  }
  // An empty file without such an extension falls through to LoadDeckFromBytes, which reports it
  // as empty.
  if (size.QuadPart == 0 && HasPresentationExtension(path)) {
    // An empty file made as a new presentation (a shell's "New" menu makes them): it opens as a new
    // presentation does, one blank slide of the default size.
    deck = Deck();
    deck.slides.emplace_back();
    return true;
  }
  std::string bytes(size_t(size.QuadPart), '\0');
  DWORD got = 0;
  // A short read counts as a failure, so the readers never see a zero-filled tail.
  if (!bytes.empty() && (!ReadFile(f.get(), &bytes[0], DWORD(bytes.size()), &got, nullptr) || got != bytes.size())) {
    error = "cannot read the file (" + SystemMessage(GetLastError()) + ")";
    return false;
  }
  return LoadDeckFromBytes(bytes, deck, error);
}

bool LoadDeckFromBytes(const std::string& bytes, Deck& deck, std::string& error) {
  deck = Deck();
  static const unsigned char kCompoundSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  bool ok;
  if (bytes.size() >= 4 && bytes.compare(0, 4, "PK\3\4") == 0) {
    ok = LoadPptx(bytes, deck, error);
  } else if (bytes.size() >= 8 && memcmp(bytes.data(), kCompoundSig, 8) == 0) {
    ok = LoadPpt(bytes, deck, error);
  } else {
    error = bytes.empty() ? "the file is empty" : "the file is not a presentation";
    ok = false;
  }
  // A reader may fill part of the deck before failing; resetting it means a caller never sees a
  // half-loaded deck.
  if (!ok) deck = Deck();
  return ok;
}

}  // namespace presenter
