#include "rtl/SystemLibrary.h"

void RestrictLibrarySearchToSystem() noexcept { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

// The flag is passed as well, so the load stays in the system folder even in
// a process (a test) that never restricted its search.
TSystemLibrary::TSystemLibrary(const wchar_t* fileName) noexcept
    : FModule(LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}

TSystemLibrary::~TSystemLibrary() {
  if (FModule != nullptr) FreeLibrary(FModule);
}

FARPROC TSystemLibrary::Address(const char* name) const noexcept {
  return FModule == nullptr ? nullptr : GetProcAddress(FModule, name);
}
