#pragma once
// Starting the desktop application for the browser.

#include <windows.h>

#include <functional>
#include <string>

// "The requested operation requires elevation": what CreateProcessW fails
// with for a program whose manifest asks for administrator rights.
// (ERROR_ELEVATION_REQUIRED, which mingw-w64's headers do not define.)
inline constexpr DWORD kErrorElevationRequired = 740;

// How a program is started; the system's ways, or a test's.
struct TProcessStarter {
  // CreateProcessW of the program with these creation flags; 0 when it
  // started, otherwise the system's error code.
  std::function<DWORD(const std::wstring& path, DWORD flags)> Create;
  // The shell's "open" of the program, shown normally; the outcome is not
  // reported.
  std::function<void(const std::wstring& path)> ShellOpen;

  static TProcessStarter System();
};

// Starts the program at `path` outside the host's job and console, shown
// normally, with no handles inherited. Where a job forbids breaking away it
// starts inside the job; where the program needs elevation, the shell starts
// it (which asks the user's consent). The browser is told nothing; the
// result, for the diagnostic log, is ERROR_SUCCESS when the program started,
// kErrorElevationRequired when it went to the shell, or why it did not start.
DWORD StartApplication(const std::wstring& path, const TProcessStarter& starter = TProcessStarter::System());
