// The download: WinInet entries looked up by name, the address split into its parts, one session,
// connection and request per download, and the read loop.
#include "ienetdownload.h"

#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "ietextutils.h"

namespace {

// A body this large is refused rather than grown in memory without end.
constexpr int64_t kMaxDownloadBytes = int64_t(1) << 30;
constexpr DWORD kKnownLengthBlock = 65536;  // read block when the length is known
// Buffer size when no length was stated, and so the most any single read asks for then.
constexpr DWORD kUnknownLengthBlock = 1024;
// Longest ftp extension kept in typeText: "jpeg2000xyz" becomes "jpeg2000xy".
constexpr size_t kMaxTypeText = 10;
// reload, no cache write, keep the connection
constexpr DWORD kHttpFlags = 0x84400000;
// the same and secure; redirects between http and https are followed, certificate checks stay on
constexpr DWORD kHttpsFlags = 0x84C0C000;
// User agent given to InternetOpenA for each download's session.
const char kAgent[] = "Mozilla/4.*";

using TInternetOpenA = HINTERNET(WINAPI*)(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD);
using TInternetCloseHandle = BOOL(WINAPI*)(HINTERNET);
using TInternetConnectA = HINTERNET(WINAPI*)(HINTERNET, LPCSTR, INTERNET_PORT, LPCSTR, LPCSTR, DWORD, DWORD,
                                             DWORD_PTR);
using THttpOpenRequestA = HINTERNET(WINAPI*)(HINTERNET, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR*, DWORD, DWORD_PTR);
using THttpSendRequestA = BOOL(WINAPI*)(HINTERNET, LPCSTR, DWORD, LPVOID, DWORD);
using THttpQueryInfoA = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, LPDWORD, LPDWORD);
using TInternetReadFile = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);
using TInternetQueryDataAvailable = BOOL(WINAPI*)(HINTERNET, LPDWORD, DWORD, DWORD_PTR);
using TFtpOpenFileA = HINTERNET(WINAPI*)(HINTERNET, LPCSTR, DWORD, DWORD, DWORD_PTR);

// Entry points that IELoadWinInet looks up in the loaded library; each stays nullptr when its
// lookup failed, and IEWinInetLoaded checks all of them before any download runs.
struct TWinInetEntries {
  HMODULE Module = nullptr;
  TInternetOpenA InternetOpenA = nullptr;
  TInternetCloseHandle InternetCloseHandle = nullptr;
  TInternetConnectA InternetConnectA = nullptr;
  THttpOpenRequestA HttpOpenRequestA = nullptr;
  THttpSendRequestA HttpSendRequestA = nullptr;
  THttpQueryInfoA HttpQueryInfoA = nullptr;
  TInternetReadFile InternetReadFile = nullptr;
  TInternetQueryDataAvailable InternetQueryDataAvailable = nullptr;
  TFtpOpenFileA FtpOpenFileA = nullptr;
};
// Shared by every download; only IELoadWinInet fills it and IEUnloadWinInet resets it.
TWinInetEntries gWinInet;

// Stores the address GetProcAddress finds for name (nullptr when there is none), cast to the
// slot's function type.
template <typename T>
void Entry(T& slot, const char* name) {
  slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(gWinInet.Module, name)));
}

// Owns one WinInet handle.
class TInternetHandle {
 public:
  explicit TInternetHandle(HINTERNET h = nullptr) : h_(h) {}
  ~TInternetHandle() { Reset(nullptr); }
  TInternetHandle(const TInternetHandle&) = delete;
  TInternetHandle& operator=(const TInternetHandle&) = delete;
  // Closes the held handle before taking the new one, so each handle is closed exactly once; this
  // relies on gWinInet.InternetCloseHandle being set, which IEDownload ensures by checking
  // IEWinInetLoaded first.
  void Reset(HINTERNET h) {
    if (h_) gWinInet.InternetCloseHandle(h_);
    h_ = h;
  }
  HINTERNET Get() const { return h_; }

 private:
  HINTERNET h_;
};

// Kind comes from IEGetURLType; 1 and 2 go through HTTP, 2 with the secure flags and default port
// 443, and 3 through FTP with default port 21.
struct TURLParts {
  int Kind = 0;
  std::string Host, User, Password, Path;
  INTERNET_PORT Port = 0;
};

// The port after a host's ":"; text that is not a whole number in range gives 80.
INTERNET_PORT ParsePort(const std::string& text) {
  // More than five digits cannot be in range, and this check also keeps v from overflowing: "8080"
  // gives 8080, while "0", "70000" or "8a" give 80.
  if (text.empty() || text.size() > 5) return 80;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 80;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535 ? INTERNET_PORT(v) : INTERNET_PORT(80);
}

bool SplitURL(const std::wstring& url, TURLParts& p) {
  p.Kind = IEGetURLType(url);
  // Characters skipped before the host, indexed by Kind.
  static const size_t kPrefix[] = {0, 7, 8, 6};
  if (p.Kind < 1 || p.Kind > 3) return false;
  const std::string rest = IEWideToAnsi(url).substr(kPrefix[p.Kind]);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  std::string host = rest.substr(0, slash);
  p.Path = rest.substr(slash);
  const size_t at = host.find('@');
  if (at != std::string::npos) {
    const size_t colon = host.find(':');
    // The first ":" must split user from password; when the only ":" comes after "@" (a port), the
    // address is refused.
    if (colon == std::string::npos || colon > at) return false;
    p.User = host.substr(0, colon);
    p.Password = host.substr(colon + 1, at - colon - 1);
    host = host.substr(at + 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    p.Port = ParsePort(host.substr(colon + 1));
    host = host.substr(0, colon);
  } else {
    p.Port = p.Kind == 1 ? 80 : p.Kind == 2 ? 443 : 21;
  }
  p.Host = host;
  return !p.Host.empty();
}

// An empty user or password reaches InternetConnectA as nullptr rather than as an empty string.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// len is capped one short of the buffer and clamped again on assign, so out never takes more than
// 1023 bytes; false when the query fails, for instance on a missing header.
bool QueryText(HINTERNET request, DWORD query, std::string& out) {
  char buf[1024];
  DWORD len = sizeof buf - 1;
  if (!gWinInet.HttpQueryInfoA(request, query, buf, &len, nullptr)) return false;
  out.assign(buf, len < sizeof buf ? len : sizeof buf - 1);
  return true;
}

// Sends the GET and checks its answer: the status must be 2xx. total receives the stated length
// (0: none or not a number).
bool OpenHttp(HINTERNET connection, const TURLParts& p, TInternetHandle& request, int64_t& total,
              std::string& typeText) {
  // Reset closes whatever request held before; the new handle stays owned by request on every
  // failure below, so the caller's destructor closes it.
  request.Reset(gWinInet.HttpOpenRequestA(connection, "GET", p.Path.c_str(), "HTTP/1.1", nullptr, nullptr,
                                          p.Kind == 2 ? kHttpsFlags : kHttpFlags, 0));
  if (!request.Get()) return false;
  if (!gWinInet.HttpSendRequestA(request.Get(), nullptr, 0, nullptr, 0)) return false;
  DWORD status = 0, len = sizeof status;
  if (!gWinInet.HttpQueryInfoA(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len,
                               nullptr) ||
      status < 200 || status > 299)
    return false;
  std::string text;
  if (QueryText(request.Get(), HTTP_QUERY_CONTENT_TYPE, text)) {
    // Only what follows the first "/" is kept: "image/png" gives "png". A type without "/" gives
    // an empty text, and a missing header leaves typeText unchanged.
    const size_t slash = text.find('/');
    typeText = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  }
  total = 0;
  if (QueryText(request.Get(), HTTP_QUERY_CONTENT_LENGTH, text)) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Only a whole positive number counts: "1234" gives 1234, while "12ab", "" or "0" leave total
    // at 0, which the read loop treats as an unknown length.
    if (end != text.c_str() && *end == '\0' && v > 0) total = v;
  }
  return true;
}

bool OpenFtp(HINTERNET connection, const TURLParts& p, TInternetHandle& file, std::string& typeText) {
  // FtpOpenFileA gets the path without the leading "/" that SplitURL keeps.
  const std::string path = p.Path.substr(1);
  file.Reset(gWinInet.FtpOpenFileA(connection, path.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
  if (!file.Get()) return false;
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // The dot must lie in the last path segment: "dir.v2/file" gives no extension, "dir/pic.tif"
  // gives "tif".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    typeText = path.substr(dot + 1, kMaxTypeText);
  return true;
}

}  // namespace

void IELoadWinInet() {
  // A second call while the library is loaded changes nothing; a failed load leaves every entry
  // nullptr, so IEWinInetLoaded stays false.
  if (gWinInet.Module) return;
  gWinInet.Module = LoadLibraryA("wininet.dll");
  if (!gWinInet.Module) return;
  Entry(gWinInet.InternetOpenA, "InternetOpenA");
  Entry(gWinInet.InternetCloseHandle, "InternetCloseHandle");
  Entry(gWinInet.InternetConnectA, "InternetConnectA");
  Entry(gWinInet.HttpOpenRequestA, "HttpOpenRequestA");
  Entry(gWinInet.HttpSendRequestA, "HttpSendRequestA");
  Entry(gWinInet.HttpQueryInfoA, "HttpQueryInfoA");
  Entry(gWinInet.InternetReadFile, "InternetReadFile");
  Entry(gWinInet.InternetQueryDataAvailable, "InternetQueryDataAvailable");
  Entry(gWinInet.FtpOpenFileA, "FtpOpenFileA");
}

void IEUnloadWinInet() {
  if (gWinInet.Module) FreeLibrary(gWinInet.Module);
  // Every entry is reset whether or not the library was loaded, so a later IELoadWinInet loads it
  // anew.
  gWinInet = TWinInetEntries();
}

bool IEWinInetLoaded() {
  const TWinInetEntries& w = gWinInet;
  // True only when the library and all nine entries were found; a partial lookup counts as not
  // loaded.
  return w.Module && w.InternetOpenA && w.InternetCloseHandle && w.InternetConnectA && w.HttpOpenRequestA &&
         w.HttpSendRequestA && w.HttpQueryInfoA && w.InternetReadFile && w.InternetQueryDataAvailable &&
         w.FtpOpenFileA;
}

bool IEDownload(const std::wstring& url, TIEMemoryStream& target, const std::atomic<bool>* abort,
                const TIEProgressEvent& progress, void* sender, std::string& typeText) {
  // Cleared first so that a failure before the source opens leaves it empty.
  typeText.clear();
  TURLParts p;
  if (!IEWinInetLoaded() || !SplitURL(url, p)) return false;
  TInternetHandle session(gWinInet.InternetOpenA(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session.Get()) return false;
  TInternetHandle connection(gWinInet.InternetConnectA(session.Get(), p.Host.c_str(), p.Port, OrNull(p.User),
                                                       OrNull(p.Password),
                                                       p.Kind == 3 ? INTERNET_SERVICE_FTP : INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection.Get()) return false;
  // The handles are declared session, connection, source, so they close in reverse order: the
  // request or file first, the session last.
  TInternetHandle source;
  int64_t total = 0;
  if (p.Kind == 3 ? !OpenFtp(connection.Get(), p, source, typeText)
                  : !OpenHttp(connection.Get(), p, source, total, typeText))
    return false;
  // Each read takes what has arrived (waiting only until something has), so that an abort is seen
  // between two pieces however slowly the body comes; a read returns 0 bytes only at its real end.
  try {
    std::vector<uint8_t> buffer(total > 0 ? kKnownLengthBlock : kUnknownLengthBlock);
    int64_t received = 0;
    for (;;) {
      if (abort && *abort) return false;
      DWORD ready = 0;
      if (!gWinInet.InternetQueryDataAvailable(source.Get(), &ready, 0, 0)) return false;
      DWORD got = 0;
      // Asks for what is ready, capped at the buffer size; when nothing is reported ready, the
      // whole buffer is asked for. With the 1024-byte buffer, 300 ready asks for 300 and 5000
      // ready asks for 1024.
      const DWORD want = ready > 0 && ready < buffer.size() ? ready : DWORD(buffer.size());
      if (!gWinInet.InternetReadFile(source.Get(), buffer.data(), want, &got)) return false;
      // For an unknown length, a zero-byte read is the only normal end of the loop.
      if (got == 0) break;
      // Checked before adding, so target never grows past the cap; a short write to target fails
      // as well. Bytes already written stay in target.
      if (received + got > kMaxDownloadBytes || target.Write(buffer.data(), int32_t(got)) != int32_t(got)) return false;
      received += got;
      // Percentage of the stated length: 32768 of 65536 bytes gives 50.
      if (total > 0 && progress) progress(sender, int(received * (100.0 / double(total))));
      // A known length ends the loop once it is reached, without waiting for a zero-byte read.
      if (total > 0 && received >= total) break;
    }
    if (abort && *abort) return false;
    // A known length that was not reached fails; an unknown length succeeds on any end.
    return total == 0 || received >= total;
  } catch (const std::bad_alloc&) {
    return false;  // the body grew beyond the memory there is
  }
}
