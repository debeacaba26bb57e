// A test-only patch of the test program's import table: the program's own imports of a function by
// name are pointed at a hook, and put back when the patch goes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace tq {

// Points the program's imports of `name` at `hook`; the destructor puts the original back. Active is
// false when the program imports no function of that name.
class TImportHook {
 public:
  TImportHook(const char* name, void* hook) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
      if (!d->OriginalFirstThunk) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
        slot_ = reinterpret_cast<void**>(&slots->u1.Function);
        original_ = *slot_;
        Write(hook);
        return;
      }
    }
  }
  ~TImportHook() {
    if (slot_) Write(original_);
  }
  bool Active() const { return slot_ != nullptr; }
  void* Original() const { return original_; }

 private:
  void Write(void* target) {
    DWORD old;
    VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old);
    *slot_ = target;
    VirtualProtect(slot_, sizeof(void*), old, &old);
  }
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace tq
