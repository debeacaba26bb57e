// A test-only patch of the test program's import table: the program's own imports of a function by
// name are pointed at a hook, and put back when the patch goes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace tq {

// Calls visit(name, slot) for every import of the test program by name, `slot` being the address
// the program calls through; visit returns false to stop. False when there is no import table.
template <class Visit>
bool ForEachImport(Visit visit) {
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return false;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    if (!d->OriginalFirstThunk) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (!visit(reinterpret_cast<const char*>(byName->Name), reinterpret_cast<void**>(&slots->u1.Function)))
        return true;
    }
  }
  return true;
}

// Writes `target` into an import slot; false when the page could not be made writable.
inline bool WriteImportSlot(void** slot, void* target) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) return false;
  *slot = target;
  VirtualProtect(slot, sizeof(void*), old, &old);
  return true;
}

// Points the program's first import of `name` at `hook`; the destructor puts the original back.
// Active is false when the program imports no function of that name.
class TImportHook {
 public:
  TImportHook(const char* name, void* hook) {
    ForEachImport([&](const char* imported, void** slot) {
      if (std::strcmp(imported, name) != 0) return true;
      slot_ = slot;
      original_ = *slot;
      WriteImportSlot(slot_, hook);
      return false;
    });
  }
  ~TImportHook() {
    if (slot_) WriteImportSlot(slot_, original_);
  }
  TImportHook(const TImportHook&) = delete;
  TImportHook& operator=(const TImportHook&) = delete;
  bool Active() const { return slot_ != nullptr; }
  void* Original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace tq
