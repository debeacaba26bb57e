// The storage of the compiler's thread-local variables, in place of the run-time's own.
//
// The compiler reaches a thread-local variable through __emutls_get_address, with a descriptor it
// made for the variable. The run-time's version of that function allocates a thread's array and each
// variable's block on first touch, and ends the process (abort) when the allocation is refused: a
// new thread that throws, or touches any thread-local, with the memory out took the whole program
// down. This one takes the block from a fixed reserve when the allocator refuses it, and waits for
// memory to come back only when the reserve is spent too (threads give their blocks back as they end).
//
// Every program links this file (see the top CMakeLists.txt): the run-time's version, in libgcc_eh,
// is then never pulled in, and a link that pulled both would fail on the duplicate symbol.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The compiler's descriptor of one thread-local variable: the layout is the compiler's, not ours.
struct TEmuTlsObject {
  uintptr_t size;   // bytes of the variable
  uintptr_t align;  // its alignment
  union {
    uintptr_t offset;  // 1-based index in every thread's array, 0 until first touched
    void* ptr;
  } loc;
  void* templ;  // the initial bytes, null for zeros
};

// A thread's array: its capacity, then one block per variable (null until the thread touches it).
struct TThreadArray {
  uintptr_t size;
  void* data[1];
};

// Every block handed out carries, just before the address given to the caller, where it began.
struct TBlockHeader {
  void* base;      // what the allocator or the reserve gave
  uintptr_t kind;  // its reserve size class, or kFromHeap
};
constexpr uintptr_t kFromHeap = ~uintptr_t(0);

// The reserve: 64 KB hold the arrays and blocks of some hundred threads started while memory is out.
// Blocks come in power-of-two classes from 32 bytes to 4 KB; a class's freed blocks are kept on its
// free list for the next thread, so that threads coming and going never spend the reserve.
constexpr size_t kReserveBytes = 64 * 1024;
constexpr int kClasses = 8;  // 32 << 0 .. 32 << 7 (4 KB)
alignas(64) unsigned char gReserve[kReserveBytes];
size_t gReserveUsed = 0;
void* gFreeLists[kClasses] = {};
SRWLOCK gReserveLock = SRWLOCK_INIT;

// The index of each variable, handed out once under this lock (made without allocating).
SRWLOCK gIndexLock = SRWLOCK_INIT;
uintptr_t gIndexCount = 0;

// The thread's array lives in a slot of the platform's own thread-local storage. Taken on first use,
// which comes at start-up, before any thread but the first runs.
INIT_ONCE gSlotOnce = INIT_ONCE_STATIC_INIT;
DWORD gSlot = TLS_OUT_OF_INDEXES;

BOOL CALLBACK TakeSlot(PINIT_ONCE, PVOID, PVOID*) {
  gSlot = TlsAlloc();
  return TRUE;
}

DWORD Slot() {
  InitOnceExecuteOnce(&gSlotOnce, TakeSlot, nullptr, nullptr);
  return gSlot;
}

bool InReserve(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return b >= gReserve && b < gReserve + kReserveBytes;
}

void* FromReserve(size_t bytes, uintptr_t& kind) {
  int c = 0;
  while (c < kClasses && (size_t(32) << c) < bytes) ++c;
  if (c == kClasses) return nullptr;  // larger than any class: only the allocator has it
  const size_t classBytes = size_t(32) << c;
  AcquireSRWLockExclusive(&gReserveLock);
  void* p = gFreeLists[c];
  if (p) {
    gFreeLists[c] = *static_cast<void**>(p);
  } else if (kReserveBytes - gReserveUsed >= classBytes) {
    p = gReserve + gReserveUsed;
    gReserveUsed += classBytes;
  }
  ReleaseSRWLockExclusive(&gReserveLock);
  kind = uintptr_t(c);
  return p;
}

void ToReserve(void* p, uintptr_t kind) {
  AcquireSRWLockExclusive(&gReserveLock);
  *static_cast<void**>(p) = gFreeLists[kind];
  gFreeLists[kind] = p;
  ReleaseSRWLockExclusive(&gReserveLock);
}

// A zeroed block of `size` bytes aligned to `align` (a power of two), from the allocator or else
// from the reserve; waits for memory when neither has it, as the process has nowhere else to go.
void* Allocate(size_t size, size_t align) {
  if (align < alignof(TBlockHeader)) align = alignof(TBlockHeader);
  const size_t bytes = size + sizeof(TBlockHeader) + align - 1;
  for (;;) {
    uintptr_t kind = kFromHeap;
    void* base = bytes > size ? std::calloc(1, bytes) : nullptr;
    if (!base) base = FromReserve(bytes, kind);
    if (base) {
      std::memset(base, 0, bytes);
      const uintptr_t at = (uintptr_t(base) + sizeof(TBlockHeader) + align - 1) & ~uintptr_t(align - 1);
      reinterpret_cast<TBlockHeader*>(at)[-1] = TBlockHeader{base, kind};
      return reinterpret_cast<void*>(at);
    }
    Sleep(1);
  }
}

void Release(void* p) {
  if (!p) return;
  const TBlockHeader h = static_cast<TBlockHeader*>(p)[-1];
  if (InReserve(h.base))
    ToReserve(h.base, h.kind);
  else
    std::free(h.base);
}

TThreadArray* NewArray(uintptr_t size) {
  auto* a = static_cast<TThreadArray*>(Allocate(sizeof(TThreadArray) + (size - 1) * sizeof(void*), alignof(TThreadArray)));
  a->size = size;
  return a;
}

// A thread ends: its blocks and its array go back. This callback comes last of the program's own
// (sections are called in name order, the run-time's run at .CRT$XLB to .CRT$XLF), so the
// destructors of thread-local objects, run by those, have used their blocks already.
void NTAPI ThreadEnds(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH || gSlot == TLS_OUT_OF_INDEXES) return;
  auto* a = static_cast<TThreadArray*>(TlsGetValue(gSlot));
  if (!a) return;
  TlsSetValue(gSlot, nullptr);
  for (uintptr_t i = 0; i < a->size; ++i) Release(a->data[i]);
  Release(a);
}

}  // namespace

extern "C" {

// Linked in by the program's TLS directory (the run-time's tlssup supplies it) since its section is
// one of the callbacks' sections; `used` keeps it from being dropped.
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK ieThreadStoreCallback = ThreadEnds;

void* __emutls_get_address(TEmuTlsObject* obj) {
  uintptr_t offset = __atomic_load_n(&obj->loc.offset, __ATOMIC_ACQUIRE);
  if (offset == 0) {
    AcquireSRWLockExclusive(&gIndexLock);
    offset = obj->loc.offset;
    if (offset == 0) {
      offset = ++gIndexCount;
      __atomic_store_n(&obj->loc.offset, offset, __ATOMIC_RELEASE);
    }
    ReleaseSRWLockExclusive(&gIndexLock);
  }
  const DWORD slot = Slot();
  auto* a = static_cast<TThreadArray*>(TlsGetValue(slot));
  if (!a || offset > a->size) {
    // a new array, larger by some room, built aside and swapped in once whole
    uintptr_t size = a ? a->size * 2 : 0;
    if (size < offset + 32) size = offset + 32;
    TThreadArray* grown = NewArray(size);
    if (a) {
      std::memcpy(grown->data, a->data, a->size * sizeof(void*));
      Release(a);
    }
    a = grown;
    TlsSetValue(slot, a);
  }
  void*& block = a->data[offset - 1];
  if (!block) {
    void* p = Allocate(obj->size, obj->align);
    if (obj->templ) std::memcpy(p, obj->templ, obj->size);
    block = p;
  }
  return block;
}

// A variable declared in several objects: its descriptor takes the largest size and alignment, and
// the template that goes with that size.
void __emutls_register_common(TEmuTlsObject* obj, uintptr_t size, uintptr_t align, void* templ) {
  if (obj->size < size) {
    obj->size = size;
    obj->templ = nullptr;
  }
  if (obj->align < align) obj->align = align;
  if (templ && size == obj->size) obj->templ = templ;
}

}  // extern "C"
