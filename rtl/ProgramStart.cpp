// Linked into every program, never into a library (see
// cmake/ProgramStart.cmake): where the system looks for libraries, settled
// before any code of the program, or of a library it imports, can make the
// system load one.
//
// Windows looks for a library that is neither a Known DLL nor an API set in
// the program's own folder first, and a per-user installation puts that
// folder where anything running as the user can write. Calling
// RestrictLibrarySearchToSystem from main is too late: constructors of
// static objects run before main, and one that touches user32 (a message
// queue for the main thread) makes user32 load what it needs with the
// default search order.

#include <windows.h>

#include "rtl/SystemLibrary.h"

// The loader's configuration of the program. Windows 10 1607 and later take
// its DependentLoadFlags as the search flags for resolving the program's
// imports, before any code of the process runs; older systems ignore the
// field. The mingw-w64 headers still name that field Reserved1, and GNU ld
// 2.40 does not point the image's load configuration directory at this
// structure: the build does that after linking (cmake/set-load-config.py).
namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 LoadConfiguration() {
  IMAGE_LOAD_CONFIG_DIRECTORY64 configuration{};
  configuration.Size = sizeof configuration;
  configuration.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return configuration;
}

int RestrictLibrarySearchFirst() noexcept {
  RestrictLibrarySearchToSystem();
  return 0;  // the start-up goes on
}

}  // namespace

extern "C" __attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = LoadConfiguration();

// For every load after the imports: the runtime calls the entries of the
// .CRT$XI* sections in the order of their names, before its own C++
// initialisation and before any constructor of a static object; this name
// sorts right after the list's opening marker (.CRT$XIA), before the
// runtime's own first entry (.CRT$XIAA).
extern "C" __attribute__((section(".CRT$XIA0"), used)) int (*const zb_restrict_library_search_first)() =
    RestrictLibrarySearchFirst;
