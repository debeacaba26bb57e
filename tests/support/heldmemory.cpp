// Counting wrappers patched into the executable's import address table.
#include "heldmemory.h"
#include "importhook.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <malloc.h>

namespace tq {
namespace {

std::atomic<int64_t> gNow{0};
std::atomic<int64_t> gPeak{0};

void Add(int64_t n) {
  const int64_t now = gNow.fetch_add(n) + n;
  int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

// Blocks whose size the allocator cannot tell afterwards: aligned blocks, committed pages, GDI
// bitmaps. Rarely used, so a map under a lock will do.
struct Sizes {
  CRITICAL_SECTION lock;
  std::map<uintptr_t, int64_t> bytes;
  Sizes() { InitializeCriticalSection(&lock); }
  void Put(uintptr_t key, int64_t n) {
    if (!key) return;
    EnterCriticalSection(&lock);
    bytes[key] = n;
    LeaveCriticalSection(&lock);
    Add(n);
  }
  // Forgets key; what it held is no longer counted.
  void Drop(uintptr_t key) {
    if (!key) return;
    int64_t n = 0;
    EnterCriticalSection(&lock);
    auto it = bytes.find(key);
    if (it != bytes.end()) {
      n = it->second;
      bytes.erase(it);
    }
    LeaveCriticalSection(&lock);
    Add(-n);
  }
};
Sizes* gSizes = nullptr;

// The originals, taken from the import table before it is patched.
void* (*realMalloc)(size_t);
void* (*realCalloc)(size_t, size_t);
void* (*realRealloc)(void*, size_t);
void (*realFree)(void*);
char* (*realStrdup)(const char*);
void* (*realAlignedMalloc)(size_t, size_t);
void* (*realAlignedRealloc)(void*, size_t, size_t);
void (*realAlignedFree)(void*);
size_t (*realMsize)(void*);
HGLOBAL(WINAPI* realGlobalAlloc)(UINT, SIZE_T);
HGLOBAL(WINAPI* realGlobalReAlloc)(HGLOBAL, SIZE_T, UINT);
HGLOBAL(WINAPI* realGlobalFree)(HGLOBAL);
LPVOID(WINAPI* realHeapAlloc)(HANDLE, DWORD, SIZE_T);
LPVOID(WINAPI* realHeapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T);
BOOL(WINAPI* realHeapFree)(HANDLE, DWORD, LPVOID);
LPVOID(WINAPI* realVirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD);
BOOL(WINAPI* realVirtualFree)(LPVOID, SIZE_T, DWORD);
HBITMAP(WINAPI* realCreateDIBSection)(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
HBITMAP(WINAPI* realCreateCompatibleBitmap)(HDC, int, int);
HBITMAP(WINAPI* realCreateBitmap)(int, int, UINT, UINT, const void*);
BOOL(WINAPI* realDeleteObject)(HGDIOBJ);

int64_t BlockSize(void* p) { return p && realMsize ? int64_t(realMsize(p)) : 0; }

void* CountMalloc(size_t n) {
  void* p = realMalloc(n);
  Add(BlockSize(p));
  return p;
}
void* CountCalloc(size_t n, size_t k) {
  void* p = realCalloc(n, k);
  Add(BlockSize(p));
  return p;
}
void* CountRealloc(void* old, size_t n) {
  const int64_t before = BlockSize(old);
  void* p = realRealloc(old, n);
  if (p || n == 0) Add(BlockSize(p) - before);
  return p;
}
void CountFree(void* p) {
  Add(-BlockSize(p));
  realFree(p);
}
char* CountStrdup(const char* s) {
  char* p = realStrdup(s);
  Add(BlockSize(p));
  return p;
}
void* CountAlignedMalloc(size_t n, size_t a) {
  void* p = realAlignedMalloc(n, a);
  gSizes->Put(uintptr_t(p), int64_t(n));
  return p;
}
void* CountAlignedRealloc(void* old, size_t n, size_t a) {
  void* p = realAlignedRealloc(old, n, a);
  if (p || n == 0) {
    gSizes->Drop(uintptr_t(old));
    gSizes->Put(uintptr_t(p), int64_t(n));
  }
  return p;
}
void CountAlignedFree(void* p) {
  gSizes->Drop(uintptr_t(p));
  realAlignedFree(p);
}

int64_t GlobalBlockSize(HGLOBAL h) { return h ? int64_t(GlobalSize(h)) : 0; }
HGLOBAL WINAPI CountGlobalAlloc(UINT flags, SIZE_T n) {
  HGLOBAL h = realGlobalAlloc(flags, n);
  Add(GlobalBlockSize(h));
  return h;
}
HGLOBAL WINAPI CountGlobalReAlloc(HGLOBAL old, SIZE_T n, UINT flags) {
  const int64_t before = GlobalBlockSize(old);
  HGLOBAL h = realGlobalReAlloc(old, n, flags);
  if (h) Add(GlobalBlockSize(h) - before);
  return h;
}
HGLOBAL WINAPI CountGlobalFree(HGLOBAL h) {
  const int64_t before = GlobalBlockSize(h);
  HGLOBAL r = realGlobalFree(h);
  if (!r) Add(-before);
  return r;
}

int64_t HeapBlockSize(HANDLE heap, void* p) {
  if (!p) return 0;
  const SIZE_T n = HeapSize(heap, 0, p);
  return n == SIZE_T(-1) ? 0 : int64_t(n);
}
LPVOID WINAPI CountHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  void* p = realHeapAlloc(heap, flags, n);
  Add(HeapBlockSize(heap, p));
  return p;
}
LPVOID WINAPI CountHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T n) {
  const int64_t before = HeapBlockSize(heap, old);
  void* p = realHeapReAlloc(heap, flags, old, n);
  if (p) Add(HeapBlockSize(heap, p) - before);
  return p;
}
BOOL WINAPI CountHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  const int64_t before = HeapBlockSize(heap, p);
  const BOOL ok = realHeapFree(heap, flags, p);
  if (ok) Add(-before);
  return ok;
}

// Committed pages are counted per call; a release forgets all that the call committed.
LPVOID WINAPI CountVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
  void* p = realVirtualAlloc(at, n, type, protect);
  if (p && (type & MEM_COMMIT) && !at) gSizes->Put(uintptr_t(p), int64_t(n));
  return p;
}
BOOL WINAPI CountVirtualFree(LPVOID p, SIZE_T n, DWORD type) {
  const BOOL ok = realVirtualFree(p, n, type);
  if (ok && (type & MEM_RELEASE)) gSizes->Drop(uintptr_t(p));
  return ok;
}

// A bitmap's pixels, as the bits per pixel and size make them (DWORD-aligned rows).
int64_t BitmapBytes(int64_t w, int64_t h, int64_t bits) {
  if (w < 0) w = -w;
  if (h < 0) h = -h;
  return (w * bits + 31) / 32 * 4 * h;
}
std::atomic<int64_t> gDIBSectionLimit{-1};
std::atomic<int64_t> gDIBSectionHeldLimit{-1};
HBITMAP WINAPI CountCreateDIBSection(HDC dc, const BITMAPINFO* bi, UINT usage, void** bits, HANDLE section,
                                     DWORD offset) {
  const int64_t limit = gDIBSectionLimit.load(), heldLimit = gDIBSectionHeldLimit.load();
  const int64_t size = bi ? BitmapBytes(bi->bmiHeader.biWidth, bi->bmiHeader.biHeight, bi->bmiHeader.biBitCount) : 0;
  if (bi && ((limit >= 0 && size > limit) || (heldLimit >= 0 && gNow.load() + size > heldLimit))) {
    if (bits) *bits = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HBITMAP b = realCreateDIBSection(dc, bi, usage, bits, section, offset);
  if (b && bi) gSizes->Put(uintptr_t(b), size);
  return b;
}
HBITMAP WINAPI CountCreateCompatibleBitmap(HDC dc, int w, int h) {
  HBITMAP b = realCreateCompatibleBitmap(dc, w, h);
  if (b) gSizes->Put(uintptr_t(b), BitmapBytes(w, h, 32));
  return b;
}
HBITMAP WINAPI CountCreateBitmap(int w, int h, UINT planes, UINT bits, const void* data) {
  HBITMAP b = realCreateBitmap(w, h, planes, bits, data);
  if (b) gSizes->Put(uintptr_t(b), BitmapBytes(w, h, int64_t(planes) * bits));
  return b;
}
BOOL WINAPI CountDeleteObject(HGDIOBJ h) {
  const BOOL ok = realDeleteObject(h);
  if (ok) gSizes->Drop(uintptr_t(h));
  return ok;
}

struct Hook {
  const char* name;
  void* wrapper;
  void** real;
};

template <typename F>
Hook H(const char* name, F wrapper, F* real) {
  return {name, reinterpret_cast<void*>(wrapper), reinterpret_cast<void**>(real)};
}

// Points every import of this executable named as a hook at its wrapper; the first import of a
// name gives the original. False when the import table could not be walked.
bool PatchImports(const Hook* hooks, size_t count) {
  bool written = true;
  const bool walked = ForEachImport([&](const char* name, void** slot) {
    for (size_t i = 0; i < count; ++i) {
      if (std::strcmp(name, hooks[i].name) != 0) continue;
      if (!*hooks[i].real) *hooks[i].real = *slot;
      if (!WriteImportSlot(slot, hooks[i].wrapper)) {
        written = false;
        return false;
      }
    }
    return true;
  });
  return walked && written;
}

}  // namespace

bool HeldMemory::Install() {
  static const bool installed = [] {
    gSizes = new Sizes();
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    if (crt) realMsize = reinterpret_cast<size_t (*)(void*)>(reinterpret_cast<void*>(GetProcAddress(crt, "_msize")));
    const Hook hooks[] = {
        H("malloc", CountMalloc, &realMalloc),
        H("calloc", CountCalloc, &realCalloc),
        H("realloc", CountRealloc, &realRealloc),
        H("free", CountFree, &realFree),
        H("_strdup", CountStrdup, &realStrdup),
        H("_aligned_malloc", CountAlignedMalloc, &realAlignedMalloc),
        H("_aligned_realloc", CountAlignedRealloc, &realAlignedRealloc),
        H("_aligned_free", CountAlignedFree, &realAlignedFree),
        H("GlobalAlloc", CountGlobalAlloc, &realGlobalAlloc),
        H("GlobalReAlloc", CountGlobalReAlloc, &realGlobalReAlloc),
        H("GlobalFree", CountGlobalFree, &realGlobalFree),
        H("HeapAlloc", CountHeapAlloc, &realHeapAlloc),
        H("HeapReAlloc", CountHeapReAlloc, &realHeapReAlloc),
        H("HeapFree", CountHeapFree, &realHeapFree),
        H("VirtualAlloc", CountVirtualAlloc, &realVirtualAlloc),
        H("VirtualFree", CountVirtualFree, &realVirtualFree),
        H("CreateDIBSection", CountCreateDIBSection, &realCreateDIBSection),
        H("CreateCompatibleBitmap", CountCreateCompatibleBitmap, &realCreateCompatibleBitmap),
        H("CreateBitmap", CountCreateBitmap, &realCreateBitmap),
        H("DeleteObject", CountDeleteObject, &realDeleteObject),
    };
    return realMsize && PatchImports(hooks, sizeof(hooks) / sizeof(hooks[0]));
  }();
  return installed;
}

int64_t HeldMemory::Now() { return gNow.load(); }
int64_t HeldMemory::Peak() { return gPeak.load(); }
void HeldMemory::ResetPeak() { gPeak.store(gNow.load()); }
bool HeldMemory::RefuseDIBSectionsOver(int64_t bytes) {
  if (!Install()) return false;
  gDIBSectionLimit.store(bytes);
  return true;
}

bool HeldMemory::RefuseDIBSectionsBeyond(int64_t bytes) {
  if (!Install()) return false;
  gDIBSectionHeldLimit.store(bytes);
  return true;
}

HeldPeak::HeldPeak() {
  HeldMemory::Install();
  HeldMemory::ResetPeak();
  start_ = HeldMemory::Now();
}

int64_t HeldPeak::Rise() const { return HeldMemory::Peak() - start_; }

}  // namespace tq
