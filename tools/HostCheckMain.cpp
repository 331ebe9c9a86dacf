// zbHostCheck: shows, browser by browser, whether the browser can reach the
// host, and when it cannot, why. Reads only.
//
//   zbHostCheck.exe [--live] [--json]
//
// --live also starts each registered host as its browser does, asks it for
// its version, and looks at the desktop application's pipe as the host
// would (without reading or writing any of it).
//
// Exit code 0 when at least one browser is registered and every registered
// one works (with --live: also reaches its host and would have the
// application's pipe accepted), 1 otherwise, 2 for a command line it does
// not understand.

#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "rtl/Encoding.h"
#include "tools/HostCheck.h"
#include "tools/HostCheckLive.h"

namespace {

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  bool json = false;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring(argv[i]) == L"--json") {
      json = true;
    } else if (std::wstring(argv[i]) == L"--live") {
      live = true;
    } else {
      Write("usage: zbHostCheck.exe [--live] [--json]\n");
      return 2;
    }
  }
  try {
    const std::vector<TBrowserCheck> checks = CheckBrowsers();
    if (live) {
      const std::vector<TLiveCheck> found = CheckLive(checks);
      Write(json ? FormatLiveChecksJSON(checks, found) + "\n" : WideToUtf8(FormatLiveChecks(checks, found)));
      return LiveChecksExitCode(checks, found);
    }
    Write(json ? FormatChecksJSON(checks) + "\n" : WideToUtf8(FormatChecks(checks)));
    return ChecksExitCode(checks);
  } catch (const std::bad_alloc&) {
    Write("zbHostCheck: out of memory\n");
    return 1;
  }
}
