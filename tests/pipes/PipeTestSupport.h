#pragma once
// Helpers for the pipe tests: a private temporary directory, and a snapshot
// of everything the pipe unit counts, to show that nothing was left behind.

#include <windows.h>

#include <string>

#include "pipes/ObjWindow.h"
#include "pipes/ThreadSync.h"
#include "rtl/Handles.h"
#include "rtl/Thread.h"

namespace pipe_testing {

// Points the process's temporary directory (TMP and TEMP) at a folder of its
// own while it lives, so the PMM files a test sees are its own even when
// tests run side by side.
class TPrivateTemp {
 public:
  TPrivateTemp() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH, base);
    FDir = std::wstring(base) + L"zbpmm." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(GetTickCount64());
    FCreated = CreateDirectoryW(FDir.c_str(), nullptr) != FALSE;
    Use(FDir);
  }
  ~TPrivateTemp() {
    SetEnvironmentVariableW(L"TMP", nullptr);
    SetEnvironmentVariableW(L"TEMP", nullptr);
    RemoveDirectoryW(FDir.c_str());
  }
  TPrivateTemp(const TPrivateTemp&) = delete;
  TPrivateTemp& operator=(const TPrivateTemp&) = delete;

  bool Created() const { return FCreated; }
  const std::wstring& Dir() const { return FDir; }
  // Makes the temporary directory one that does not exist.
  void Unusable() { Use(FDir + L"\\does-not-exist"); }

  int PmmFiles() const {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((FDir + L"\\PMM*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
  }

 private:
  static void Use(const std::wstring& dir) {
    SetEnvironmentVariableW(L"TMP", dir.c_str());
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
  }

  std::wstring FDir;
  bool FCreated = false;
};

// What the process holds through the counted owners of rtl and the pipe unit.
struct TResources {
  long Handles = gOwnedHandleCount.load();
  long ObjWindows = ObjWindowCount();
  long SyncWindows = SyncWindowCount();
  long Threads = gLiveThreadCount.load();

  bool operator==(const TResources&) const = default;
};

inline std::string ToString(const TResources& r) {
  return "handles " + std::to_string(r.Handles) + ", object windows " + std::to_string(r.ObjWindows) +
         ", sync windows " + std::to_string(r.SyncWindows) + ", threads " + std::to_string(r.Threads);
}

}  // namespace pipe_testing
