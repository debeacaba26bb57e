// Pictures decoded by the host's independent tools into binary PPM files, read back for sampling, and
// the small host-side helpers the program's tests share.
#pragma once
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostenv.h"

namespace app_test {

struct Ppm {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  COLORREF At(int x, int y) const {
    const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
    return RGB(p[0], p[1], p[2]);
  }
};

// Reads a binary PPM (P6, maxval 255) written by a host tool.
inline bool ReadPpm(const std::string& winPath, Ppm& out) {
  std::vector<unsigned char> bytes;
  if (!tq::ReadFileBytes(winPath, bytes)) return false;
  size_t pos = 0;
  auto token = [&]() {
    std::string t;
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (isspace(bytes[pos])) {
        if (!t.empty()) break;
        ++pos;
      } else {
        t += char(bytes[pos++]);
      }
    }
    return t;
  };
  if (token() != "P6") return false;
  out.width = atoi(token().c_str());
  out.height = atoi(token().c_str());
  if (atoi(token().c_str()) != 255) return false;
  ++pos;
  const uint64_t need = uint64_t(out.width) * out.height * 3;
  if (out.width <= 0 || out.height <= 0 || pos > bytes.size() || bytes.size() - pos < need) return false;
  out.rgb.assign(bytes.begin() + pos, bytes.begin() + pos + need);
  return true;
}

// The host command that decodes a slide file of the format `key` into out.ppm in the work folder
// (%s: the file's host path); nullptr for the metafiles, which have no host decoder.
inline const char* HostDecodeCommand(const std::string& key) {
  static const struct {
    const char* key;
    const char* toPpm;
  } kDecoders[] = {
      {"JPEG", "/usr/bin/djpeg -pnm -outfile out.ppm %s"},
      {"BMP", "/usr/bin/bmptoppm %s > out.ppm"},
      {"PNG",
       "/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').save('out.ppm')\" %s"},
      {"GIF", "/usr/bin/giftopnm %s > out.ppm"},
      {"TIFF", "/usr/bin/tifftopnm %s > out.ppm"},
      {"TGA", "/usr/bin/tgatoppm %s > out.ppm"},
      {"PCX", "/usr/bin/pcxtoppm %s > out.ppm"},
      {"JP2", "/usr/bin/opj_decompress -quiet -i %s -o out.ppm"},
      {"JP2K", "/usr/bin/opj_decompress -quiet -i %s -o out.ppm"},
      {"RLE", "/usr/bin/bmptoppm %s > out.ppm"},
  };
  for (const auto& d : kDecoders)
    if (key == d.key) return d.toPpm;
  return nullptr;
}

// Decodes the file with the host decoder of the format `key`; false with the tool's output in `why`.
inline bool DecodeOnHost(const std::string& key, const std::string& winPath, Ppm& ppm, std::string& why) {
  const char* toPpm = HostDecodeCommand(key);
  if (!toPpm) {
    why = "no host decoder for " + key;
    return false;
  }
  char command[1024];
  snprintf(command, sizeof command, toPpm, tq::ShellQuote(tq::UnixPath(winPath)).c_str());
  return tq::RunHost(command, &why) == 0 && ReadPpm(tq::WorkFile("out.ppm"), ppm);
}

// Test paths are UTF-8 on the host side; the program takes them wide.
inline std::wstring FromUtf8(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
  return w;
}
inline std::string ToUtf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

// The process's private bytes, for the memory-growth checks.
inline uint64_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX pmc = {};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
  // Wine leaves PrivateUsage at zero; the commit charge counts the same private pages there.
  return uint64_t(pmc.PrivateUsage ? pmc.PrivateUsage : pmc.PagefileUsage);
}

inline bool Near(COLORREF a, COLORREF b, int tol) {
  return abs(GetRValue(a) - GetRValue(b)) <= tol && abs(GetGValue(a) - GetGValue(b)) <= tol &&
         abs(GetBValue(a) - GetBValue(b)) <= tol;
}

// The names of the files in a folder, sorted (paths and names in UTF-8).
inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> found;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(FromUtf8(folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found.push_back(ToUtf8(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(found.begin(), found.end());
  return found;
}

// Empties a folder of its files and folders, whatever their depth.
inline void EmptyFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      EmptyFolder(path);
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

// The test's own folder `name`, made or emptied: a run that was ended part-way (a run folder of the
// program's left in a temporary folder) does not fail the next.
inline std::string FreshFolder(const std::string& name) {
  const std::string folder = tq::WorkFile(name);
  CreateDirectoryW(FromUtf8(folder).c_str(), nullptr);
  EmptyFolder(FromUtf8(folder));
  return folder;
}

}  // namespace app_test
