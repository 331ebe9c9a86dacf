#pragma once
// Helpers for the pipe tests: patterned data, a private temporary directory,
// and a snapshot of everything the pipe unit counts, to show that nothing was
// left behind.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipes/ObjWindow.h"
#include "pipes/ThreadSync.h"
#include "rtl/Handles.h"
#include "rtl/Thread.h"
#include "tests/support/Files.h"

using Bytes = std::vector<uint8_t>;

// Patterned test data that differs per size and seed.
inline Bytes Pattern(size_t size, uint8_t seed = 0) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + i / 65521);
  return b;
}

namespace pipe_testing {

// Points the process's temporary directory (TMP and TEMP) at a folder of its
// own while it lives, so the files a test finds there are its own even when
// tests run side by side. The previous values come back, and the folder goes
// with anything left in it, when it goes.
class TPrivateTemp {
 public:
  TPrivateTemp() : FSavedTmp(Saved(L"TMP")), FSavedTemp(Saved(L"TEMP")) { Use(WithoutBackslash(FDir.Path())); }
  ~TPrivateTemp() {
    Restore(L"TMP", FSavedTmp);
    Restore(L"TEMP", FSavedTemp);
  }
  TPrivateTemp(const TPrivateTemp&) = delete;
  TPrivateTemp& operator=(const TPrivateTemp&) = delete;

  bool Created() const { return FDir.Created(); }
  // The folder, with a backslash at its end.
  const std::wstring& Dir() const { return FDir.Path(); }

 private:
  // A variable's value, or nullopt when it is not set.
  static std::optional<std::wstring> Saved(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
  }
  static void Restore(const wchar_t* name, const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  static std::wstring WithoutBackslash(const std::wstring& dir) { return dir.substr(0, dir.size() - 1); }
  static void Use(const std::wstring& dir) {
    SetEnvironmentVariableW(L"TMP", dir.c_str());
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
  }

  std::optional<std::wstring> FSavedTmp;
  std::optional<std::wstring> FSavedTemp;
  testing_support::TTempDirectory FDir{L"zbpmm"};
};

// What the process holds through the counted owners of rtl and the pipe unit.
struct TResources {
  long Handles = gOwnedHandleCount.load();
  long RefusedCloses = gRefusedCloseCount.load();
  long ObjWindows = ObjWindowCount();
  long SyncWindows = SyncWindowCount();
  long Threads = gLiveThreadCount.load();

  bool operator==(const TResources&) const = default;
};

inline std::string ToString(const TResources& r) {
  return "handles " + std::to_string(r.Handles) + " (closes refused " + std::to_string(r.RefusedCloses) +
         "), object windows " + std::to_string(r.ObjWindows) + ", sync windows " + std::to_string(r.SyncWindows) +
         ", threads " + std::to_string(r.Threads);
}

}  // namespace pipe_testing
