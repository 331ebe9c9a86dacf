#pragma once
// Libraries from the system folder only. Windows looks for an imported DLL
// that is neither a Known DLL nor an API set in the program's own folder
// first, and a per-user installation puts that folder where anything running
// as the user can write: a planted copy would run inside an unchanged (even a
// signed) program. So the programs import only Known DLLs and API sets, and
// load anything else at run time, by name, from the system folder.

#include <windows.h>

// Makes every later library load of this process (and the loads of the
// libraries' own dependencies) search the system folder only. Every program
// runs it before any other code of its own (rtl/ProgramStart.cpp).
void RestrictLibrarySearchToSystem() noexcept;

// A library loaded from the system folder, released with the object.
class TSystemLibrary {
 public:
  explicit TSystemLibrary(const wchar_t* fileName) noexcept;
  TSystemLibrary(const TSystemLibrary&) = delete;
  TSystemLibrary& operator=(const TSystemLibrary&) = delete;
  ~TSystemLibrary();

  // An exported function as the given pointer type; null when the library
  // or the export is missing.
  template <typename TFunction>
  TFunction Function(const char* name) const noexcept {
    // Through void*: GetProcAddress's one signature fits no export.
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(Address(name)));
  }

 private:
  FARPROC Address(const char* name) const noexcept;
  HMODULE FModule = nullptr;
};
