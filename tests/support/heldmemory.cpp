// Counting wrappers patched into the executable's import address table.
#include "heldmemory.h"
#include "failingalloc.h"
#include "importhook.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <malloc.h>
#include <ostream>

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


// The live blocks made since a mark, with where each was made: for finding what a level that moved
// holds (TQ_HELD_TRACE=n turns it on; off, each hook pays one load of a pointer). The table lives in a
// heap of its own, reached through the functions themselves and not the patched imports, so that
// keeping it allocates nothing counted.
struct TTraceEntry {
  uint64_t Seq;
  int64_t Size;
  DWORD Thread;
  void* Frames[10];
};
HANDLE gTraceHeap = nullptr;
decltype(&HeapAlloc) gTraceHeapAlloc = nullptr;
decltype(&HeapFree) gTraceHeapFree = nullptr;
template <class T>
struct TTraceAllocator {
  using value_type = T;
  TTraceAllocator() = default;
  template <class U>
  TTraceAllocator(const TTraceAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = gTraceHeapAlloc(gTraceHeap, 0, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { gTraceHeapFree(gTraceHeap, 0, p); }
  template <class U>
  bool operator==(const TTraceAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const TTraceAllocator<U>&) const { return false; }
};
using TTraceTable = std::unordered_map<uintptr_t, TTraceEntry, std::hash<uintptr_t>, std::equal_to<uintptr_t>,
                                       TTraceAllocator<std::pair<const uintptr_t, TTraceEntry>>>;
TTraceTable* gTrace = nullptr;
CRITICAL_SECTION gTraceLock;
std::atomic<uint64_t> gTraceSeq{0};
ULONG gTraceFrames = 0;  // return addresses booked per block (TQ_HELD_TRACE's number, at most 10)

void Trace(const void* p, int64_t size) {
  if (!gTrace || !p) return;
  TTraceEntry e{++gTraceSeq, size, GetCurrentThreadId(), {}};
  if (gTraceFrames) RtlCaptureStackBackTrace(2, gTraceFrames, e.Frames, nullptr);
  EnterCriticalSection(&gTraceLock);
  try {
    (*gTrace)[uintptr_t(p)] = e;
  } catch (...) {  // a block left out of the trace: it only misses from a report
  }
  LeaveCriticalSection(&gTraceLock);
}

void Untrace(const void* p) {
  if (!gTrace || !p) return;
  EnterCriticalSection(&gTraceLock);
  gTrace->erase(uintptr_t(p));
  LeaveCriticalSection(&gTraceLock);
}

void StartTrace() {
  // "n", or "n:name" for the programs whose file name holds name only (the booking slows a program
  // that allocates much, so a run of every suite traces the ones it asks about)
  const char* frames = std::getenv("TQ_HELD_TRACE");
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!frames || !kernel) return;
  if (const char* only = std::strchr(frames, ':')) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || !std::strstr(path, only + 1)) return;
  }
  gTraceHeapAlloc = reinterpret_cast<decltype(&HeapAlloc)>(reinterpret_cast<void*>(GetProcAddress(kernel, "HeapAlloc")));
  gTraceHeapFree = reinterpret_cast<decltype(&HeapFree)>(reinterpret_cast<void*>(GetProcAddress(kernel, "HeapFree")));
  gTraceHeap = HeapCreate(0, 0, 0);
  if (!gTraceHeapAlloc || !gTraceHeapFree || !gTraceHeap) return;
  gTraceFrames = ULONG(std::min(std::max(std::atoi(frames), 0), 10));
  InitializeCriticalSection(&gTraceLock);
  void* room = gTraceHeapAlloc(gTraceHeap, 0, sizeof(TTraceTable));
  if (room) gTrace = new (room) TTraceTable();
}

// Blocks whose size the allocator cannot tell afterwards: aligned blocks, committed pages, GDI
// bitmaps. Rarely used, so a map under a lock will do.
struct Sizes {
  CRITICAL_SECTION lock;
  std::map<uintptr_t, int64_t> bytes;
  Sizes() { InitializeCriticalSection(&lock); }
  void Put(uintptr_t key, int64_t n) {
    if (!key) return;
    TFaultPause pause;
    EnterCriticalSection(&lock);
    bytes[key] = n;
    LeaveCriticalSection(&lock);
    Add(n);
    Trace(reinterpret_cast<void*>(key), n);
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
    Untrace(reinterpret_cast<void*>(key));
  }
};
Sizes* gSizes = nullptr;

// Handles made through the hooks and not yet given back (platform objects, temporary files).
struct Handles {
  CRITICAL_SECTION lock;
  std::set<uintptr_t> live;
  Handles() { InitializeCriticalSection(&lock); }
  void Made(const void* h) {
    if (!h || h == INVALID_HANDLE_VALUE) return;
    TFaultPause pause;
    EnterCriticalSection(&lock);
    live.insert(uintptr_t(h));
    LeaveCriticalSection(&lock);
  }
  void Gone(const void* h) {
    EnterCriticalSection(&lock);
    live.erase(uintptr_t(h));
    LeaveCriticalSection(&lock);
  }
  bool Holds(const void* h) {
    EnterCriticalSection(&lock);
    const bool held = live.count(uintptr_t(h)) != 0;
    LeaveCriticalSection(&lock);
    return held;
  }
  int64_t Count() {
    EnterCriticalSection(&lock);
    const int64_t n = int64_t(live.size());
    LeaveCriticalSection(&lock);
    return n;
  }
};
Handles* gObjects = nullptr;
Handles* gFiles = nullptr;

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
HDC(WINAPI* realCreateCompatibleDC)(HDC);
BOOL(WINAPI* realDeleteDC)(HDC);
HENHMETAFILE(WINAPI* realSetEnhMetaFileBits)(UINT, const BYTE*);
HENHMETAFILE(WINAPI* realSetWinMetaFileBits)(UINT, const BYTE*, HDC, const METAFILEPICT*);
HENHMETAFILE(WINAPI* realCopyEnhMetaFileA)(HENHMETAFILE, LPCSTR);
BOOL(WINAPI* realDeleteEnhMetaFile)(HENHMETAFILE);
HRGN(WINAPI* realCreateRectRgn)(int, int, int, int);
HRGN(WINAPI* realCreateRectRgnIndirect)(const RECT*);
HRGN(WINAPI* realCreateEllipticRgn)(int, int, int, int);
HRGN(WINAPI* realCreateRoundRectRgn)(int, int, int, int, int, int);
HRGN(WINAPI* realCreatePolygonRgn)(const POINT*, int, int);
HRGN(WINAPI* realExtCreateRegion)(const XFORM*, DWORD, const RGNDATA*);
HANDLE(WINAPI* realCreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
HANDLE(WINAPI* realCreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL(WINAPI* realCloseHandle)(HANDLE);

int64_t BlockSize(void* p) { return p && realMsize ? int64_t(realMsize(p)) : 0; }

// The ceiling of LimitHeldTo (-1: none): what is held plus the poisoned blocks kept may not pass it.
std::atomic<int64_t> gLimit{-1};
std::atomic<int64_t> gKept{0};
std::atomic<bool> gLimitReached{false};

bool OverLimit(uint64_t bytes) {
  const int64_t limit = gLimit.load();
  if (limit < 0 || gNow.load() + gKept.load() + int64_t(bytes) <= limit) return false;
  gLimitReached = true;
  return true;
}

bool AllocationFault(uint64_t bytes) { return OverLimit(bytes) || AllocationRefused(bytes); }

void* CountMalloc(size_t n) {
  if (AllocationFault(n)) return nullptr;
  void* p = realMalloc(n);
  Add(BlockSize(p));
  Trace(p, BlockSize(p));
  return p;
}
void* CountCalloc(size_t n, size_t k) {
  if (AllocationFault(uint64_t(n) * k)) return nullptr;
  void* p = realCalloc(n, k);
  Add(BlockSize(p));
  Trace(p, BlockSize(p));
  return p;
}
// While set, freed heap blocks are filled with 0xDD and kept: a read of one finds garbage rather than
// a live object that took its place.
std::atomic<bool> gPoisonFreed{false};
void CountFree(void* p);

void* CountRealloc(void* old, size_t n) {
  if (n && AllocationFault(n)) return nullptr;
  const int64_t had = BlockSize(old);
  if (old && n && gPoisonFreed && had >= 0) {
    // A block then always moves, and the old one is poisoned as a freed block is: a reader still
    // holding it finds garbage, wherever the heap would have grown it.
    void* p = realMalloc(n);
    if (!p) return nullptr;
    Add(BlockSize(p));
    Trace(p, BlockSize(p));
    std::memcpy(p, old, size_t(std::min<int64_t>(had, int64_t(n))));
    CountFree(old);
    return p;
  }
  void* p = realRealloc(old, n);
  if (p || n == 0) {
    Add(BlockSize(p) - had);
    Untrace(old);
    Trace(p, BlockSize(p));
  }
  return p;
}
// Frees of pointers the heap never gave (its size unknown): handed on untouched, never poisoned,
// since the poison would be written over whatever the pointer points into (a stack frame).
std::atomic<int64_t> gStrayFrees{0};

void CountFree(void* p) {
  const size_t known = p && realMsize ? realMsize(p) : 0;
  if (known == size_t(-1)) {
    ++gStrayFrees;
    realFree(p);
    return;
  }
  const int64_t size = int64_t(known);
  Add(-size);
  Untrace(p);
  if (p && gPoisonFreed) {
    std::memset(p, 0xDD, size_t(size));
    gKept += size;
    return;
  }
  realFree(p);
}
char* CountStrdup(const char* s) {
  if (AllocationFault(s ? std::strlen(s) + 1 : 1)) return nullptr;
  char* p = realStrdup(s);
  Add(BlockSize(p));
  Trace(p, BlockSize(p));
  return p;
}
void* CountAlignedMalloc(size_t n, size_t a) {
  if (AllocationFault(n)) return nullptr;
  void* p = realAlignedMalloc(n, a);
  gSizes->Put(uintptr_t(p), int64_t(n));
  return p;
}
void* CountAlignedRealloc(void* old, size_t n, size_t a) {
  if (n && AllocationFault(n)) return nullptr;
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
  if (AllocationFault(n)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HGLOBAL h = realGlobalAlloc(flags, n);
  Add(GlobalBlockSize(h));
  Trace(h, GlobalBlockSize(h));
  return h;
}
HGLOBAL WINAPI CountGlobalReAlloc(HGLOBAL old, SIZE_T n, UINT flags) {
  if (!(flags & GMEM_MODIFY) && AllocationFault(n)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const int64_t before = GlobalBlockSize(old);
  HGLOBAL h = realGlobalReAlloc(old, n, flags);
  if (h) {
    Add(GlobalBlockSize(h) - before);
    Untrace(old);
    Trace(h, GlobalBlockSize(h));
  }
  return h;
}
HGLOBAL WINAPI CountGlobalFree(HGLOBAL h) {
  const int64_t before = GlobalBlockSize(h);
  HGLOBAL r = realGlobalFree(h);
  if (!r) {
    Add(-before);
    Untrace(h);
  }
  return r;
}

int64_t HeapBlockSize(HANDLE heap, void* p) {
  if (!p) return 0;
  const SIZE_T n = HeapSize(heap, 0, p);
  return n == SIZE_T(-1) ? 0 : int64_t(n);
}
LPVOID WINAPI CountHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  if (AllocationFault(n)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* p = realHeapAlloc(heap, flags, n);
  Add(HeapBlockSize(heap, p));
  Trace(p, HeapBlockSize(heap, p));
  return p;
}
LPVOID WINAPI CountHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T n) {
  if (AllocationFault(n)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const int64_t before = HeapBlockSize(heap, old);
  void* p = realHeapReAlloc(heap, flags, old, n);
  if (p) {
    Add(HeapBlockSize(heap, p) - before);
    Untrace(old);
    Trace(p, HeapBlockSize(heap, p));
  }
  return p;
}
BOOL WINAPI CountHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  const int64_t before = HeapBlockSize(heap, p);
  const BOOL ok = realHeapFree(heap, flags, p);
  if (ok) {
    Add(-before);
    Untrace(p);
  }
  return ok;
}

// Committed pages are counted per call; a release forgets all that the call committed.
LPVOID WINAPI CountVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
  if ((type & MEM_COMMIT) && AllocationFault(n)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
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
  if ((bi && ((limit >= 0 && size > limit) || (heldLimit >= 0 && gNow.load() + size > heldLimit))) ||
      FaultAt(TFaultKind::PlatformObject)) {
    if (bits) *bits = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HBITMAP b = realCreateDIBSection(dc, bi, usage, bits, section, offset);
  if (b && bi) gSizes->Put(uintptr_t(b), size);
  gObjects->Made(b);
  return b;
}
HBITMAP WINAPI CountCreateCompatibleBitmap(HDC dc, int w, int h) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HBITMAP b = realCreateCompatibleBitmap(dc, w, h);
  if (b) gSizes->Put(uintptr_t(b), BitmapBytes(w, h, 32));
  gObjects->Made(b);
  return b;
}
HBITMAP WINAPI CountCreateBitmap(int w, int h, UINT planes, UINT bits, const void* data) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HBITMAP b = realCreateBitmap(w, h, planes, bits, data);
  if (b) gSizes->Put(uintptr_t(b), BitmapBytes(w, h, int64_t(planes) * bits));
  gObjects->Made(b);
  return b;
}
BOOL WINAPI CountDeleteObject(HGDIOBJ h) {
  const BOOL ok = realDeleteObject(h);
  if (ok) {
    gSizes->Drop(uintptr_t(h));
    gObjects->Gone(h);
  }
  return ok;
}
HDC WINAPI CountCreateCompatibleDC(HDC dc) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HDC made = realCreateCompatibleDC(dc);
  gObjects->Made(made);
  return made;
}
BOOL WINAPI CountDeleteDC(HDC dc) {
  const BOOL ok = realDeleteDC(dc);
  if (ok) gObjects->Gone(dc);
  return ok;
}
// Metafile handles made from a metafile's bytes or copied: platform objects, refused and counted as
// bitmaps are.
HENHMETAFILE WINAPI CountSetEnhMetaFileBits(UINT n, const BYTE* data) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HENHMETAFILE h = realSetEnhMetaFileBits(n, data);
  gObjects->Made(h);
  return h;
}
HENHMETAFILE WINAPI CountSetWinMetaFileBits(UINT n, const BYTE* data, HDC ref, const METAFILEPICT* mfp) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HENHMETAFILE h = realSetWinMetaFileBits(n, data, ref, mfp);
  gObjects->Made(h);
  return h;
}
HENHMETAFILE WINAPI CountCopyEnhMetaFileA(HENHMETAFILE from, LPCSTR name) {
  if (FaultAt(TFaultKind::PlatformObject)) return nullptr;
  HENHMETAFILE h = realCopyEnhMetaFileA(from, name);
  gObjects->Made(h);
  return h;
}
BOOL WINAPI CountDeleteEnhMetaFile(HENHMETAFILE h) {
  const BOOL ok = realDeleteEnhMetaFile(h);
  if (ok) gObjects->Gone(h);
  return ok;
}
// Regions are counted, not refused: a leaked one is as much a leak as a bitmap.
HRGN WINAPI CountCreateRectRgn(int x1, int y1, int x2, int y2) {
  HRGN r = realCreateRectRgn(x1, y1, x2, y2);
  gObjects->Made(r);
  return r;
}
HRGN WINAPI CountCreateRectRgnIndirect(const RECT* rc) {
  HRGN r = realCreateRectRgnIndirect(rc);
  gObjects->Made(r);
  return r;
}
HRGN WINAPI CountCreateEllipticRgn(int x1, int y1, int x2, int y2) {
  HRGN r = realCreateEllipticRgn(x1, y1, x2, y2);
  gObjects->Made(r);
  return r;
}
HRGN WINAPI CountCreateRoundRectRgn(int x1, int y1, int x2, int y2, int w, int h) {
  HRGN r = realCreateRoundRectRgn(x1, y1, x2, y2, w, h);
  gObjects->Made(r);
  return r;
}
HRGN WINAPI CountCreatePolygonRgn(const POINT* pts, int n, int mode) {
  HRGN r = realCreatePolygonRgn(pts, n, mode);
  gObjects->Made(r);
  return r;
}

HRGN WINAPI CountExtCreateRegion(const XFORM* xf, DWORD n, const RGNDATA* data) {
  HRGN r = realExtCreateRegion(xf, n, data);
  gObjects->Made(r);
  return r;
}

// The temporary files: delete-on-close or temporary ones, and the CREATE_NEW files a save writes
// aside before it replaces the target.
bool IsTemporaryFile(DWORD disposition, DWORD flags) {
  return disposition == CREATE_NEW || (flags & (FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY));
}
template <class Name>
HANDLE CreateCounted(HANDLE(WINAPI* real)(Name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE), Name name,
                     DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags, HANDLE tmpl) {
  const bool temporary = IsTemporaryFile(disposition, flags);
  if (temporary && TempFileRefused()) {
    SetLastError(ERROR_DISK_FULL);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = real(name, access, share, sa, disposition, flags, tmpl);
  if (temporary && h != INVALID_HANDLE_VALUE) gFiles->Made(h);
  return h;
}
HANDLE WINAPI CountCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                               DWORD flags, HANDLE tmpl) {
  return CreateCounted(realCreateFileA, name, access, share, sa, disposition, flags, tmpl);
}
HANDLE WINAPI CountCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                               DWORD flags, HANDLE tmpl) {
  return CreateCounted(realCreateFileW, name, access, share, sa, disposition, flags, tmpl);
}
// A write to a temporary file at the armed point writes half of what it was given and fails as a
// full disk does.
BOOL(WINAPI* realWriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
BOOL WINAPI CountWriteFile(HANDLE h, LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
  if (!ov && gFiles->Holds(h) && FaultAt(TFaultKind::TempWrite)) {
    DWORD half = 0;
    realWriteFile(h, data, n / 2, &half, nullptr);
    if (written) *written = half;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return realWriteFile(h, data, n, written, ov);
}
BOOL WINAPI CountCloseHandle(HANDLE h) {
  const BOOL ok = realCloseHandle(h);
  if (ok) gFiles->Gone(h);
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
    // the run-time keeps what a thread's first exception needs for good: had here, before counting
    // starts, it is not taken for a leak of the first operation that fails
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    StartTrace();
    gSizes = new Sizes();
    gObjects = new Handles();
    gFiles = new Handles();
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
        H("CreateCompatibleDC", CountCreateCompatibleDC, &realCreateCompatibleDC),
        H("DeleteDC", CountDeleteDC, &realDeleteDC),
        H("SetEnhMetaFileBits", CountSetEnhMetaFileBits, &realSetEnhMetaFileBits),
        H("SetWinMetaFileBits", CountSetWinMetaFileBits, &realSetWinMetaFileBits),
        H("CopyEnhMetaFileA", CountCopyEnhMetaFileA, &realCopyEnhMetaFileA),
        H("DeleteEnhMetaFile", CountDeleteEnhMetaFile, &realDeleteEnhMetaFile),
        H("CreateRectRgn", CountCreateRectRgn, &realCreateRectRgn),
        H("CreateRectRgnIndirect", CountCreateRectRgnIndirect, &realCreateRectRgnIndirect),
        H("CreateEllipticRgn", CountCreateEllipticRgn, &realCreateEllipticRgn),
        H("CreateRoundRectRgn", CountCreateRoundRectRgn, &realCreateRoundRectRgn),
        H("CreatePolygonRgn", CountCreatePolygonRgn, &realCreatePolygonRgn),
        H("ExtCreateRegion", CountExtCreateRegion, &realExtCreateRegion),
        H("CreateFileA", CountCreateFileA, &realCreateFileA),
        H("CreateFileW", CountCreateFileW, &realCreateFileW),
        H("CloseHandle", CountCloseHandle, &realCloseHandle),
        H("WriteFile", CountWriteFile, &realWriteFile),
    };
    return realMsize && PatchImports(hooks, sizeof(hooks) / sizeof(hooks[0]));
  }();
  return installed;
}

int64_t HeldMemory::Now() { return gNow.load(); }

uint64_t HeldMemory::TraceMark() { return gTraceSeq.load(); }

void HeldMemory::TraceSince(uint64_t mark, std::ostream& os) {
  if (!gTrace) return;
  const uintptr_t base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  // in the trace's own heap: a counted block made here would join the table being read
  std::basic_string<char, std::char_traits<char>, TTraceAllocator<char>> text;
  EnterCriticalSection(&gTraceLock);
  for (const auto& held : *gTrace) {
    const TTraceEntry& e = held.second;
    if (e.Seq <= mark) continue;
    char line[512];
    int n = std::snprintf(line, sizeof line, "held block %p seq %llu size %lld thread %lu (this one %lu):",
                          reinterpret_cast<void*>(held.first), static_cast<unsigned long long>(e.Seq),
                          static_cast<long long>(e.Size), e.Thread, GetCurrentThreadId());
    for (void* f : e.Frames)
      if (f && n > 0 && size_t(n) < sizeof line)
        n += std::snprintf(line + n, sizeof line - size_t(n), " +%llx",
                           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f) - base));
    text += line;
    text += '\n';
  }
  LeaveCriticalSection(&gTraceLock);
  os.write(text.data(), std::streamsize(text.size()));
}

bool HeldMemory::PoisonFreedBlocks(bool on) {
  if (!Install()) return false;
  gPoisonFreed = on;
  return true;
}
bool HeldMemory::LimitHeldTo(int64_t bytes) {
  if (!Install()) return false;
  gLimitReached = false;
  gLimit = bytes < 0 ? -1 : gNow.load() + gKept.load() + bytes;
  return true;
}
bool HeldMemory::LimitReached() { return gLimitReached.load(); }
int64_t HeldMemory::StrayFrees() { return gStrayFrees.load(); }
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

THeldLevels HeldLevels() {
  HeldMemory::Install();
  THeldLevels l;
  l.Bytes = gNow.load();
  l.PlatformObjects = gObjects ? gObjects->Count() : 0;
  l.TemporaryFiles = gFiles ? gFiles->Count() : 0;
  return l;
}

std::ostream& operator<<(std::ostream& os, const THeldLevels& l) {
  return os << l.Bytes << " bytes, " << l.PlatformObjects << " platform objects, " << l.TemporaryFiles
            << " temporary files";
}

HeldPeak::HeldPeak() {
  HeldMemory::Install();
  HeldMemory::ResetPeak();
  start_ = HeldMemory::Now();
}

int64_t HeldPeak::Rise() const { return HeldMemory::Peak() - start_; }

}  // namespace tq
