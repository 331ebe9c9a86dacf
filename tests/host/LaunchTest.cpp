#include "host/Launch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Every way a start can go, with the calls it makes: breaking away from the
// browser's job first, then inside the job, and the shell for a program
// that needs elevation.
TEST(StartApplication, FallsBackInsideTheJobAndToTheShellForElevation) {
  constexpr DWORD kAway = CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS;
  constexpr DWORD kInside = DETACHED_PROCESS;
  struct TCase {
    const char* what;
    std::vector<DWORD> results;  // of the CreateProcess calls, in turn
    std::vector<DWORD> flags;    // the calls expected
    bool shell;
  };
  const TCase cases[] = {
      {"started", {ERROR_SUCCESS}, {kAway}, false},
      {"the job forbids breaking away", {ERROR_ACCESS_DENIED, ERROR_SUCCESS}, {kAway, kInside}, false},
      {"needs elevation", {kErrorElevationRequired}, {kAway}, true},
      {"inside the job, needs elevation", {ERROR_ACCESS_DENIED, kErrorElevationRequired}, {kAway, kInside}, true},
      {"refused inside the job too", {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, {kAway, kInside}, false},
      {"missing", {ERROR_FILE_NOT_FOUND}, {kAway}, false},
  };
  const std::wstring path = L"C:\\Program Files\\Zerbaloc\\Zerbaloc.exe";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DWORD> flags;
    std::vector<std::wstring> opened;
    TProcessStarter starter{[&](const std::wstring& started, DWORD f) {
                              EXPECT_EQ(started, path);
                              flags.push_back(f);
                              return flags.size() <= c.results.size() ? c.results[flags.size() - 1] : ERROR_GEN_FAILURE;
                            },
                            [&](const std::wstring& started) { opened.push_back(started); }};
    // What the last attempt answered is what the log reports.
    EXPECT_EQ(StartApplication(path, starter), c.results.back());
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(opened, c.shell ? std::vector<std::wstring>{path} : std::vector<std::wstring>{});
  }
}

}  // namespace
