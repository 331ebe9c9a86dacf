#pragma once
// Files for tests: what a directory holds, and a directory of the test's own
// that goes away with everything in it.

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// The names of the files (not directories) in `directory` that match
// `pattern`; `directory` ends with a backslash.
inline std::vector<std::wstring> FilesIn(const std::wstring& directory, const std::wstring& pattern = L"*") {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return files;
}

// A fresh directory under the temporary directory, unique per process and
// instance; removed, with the files in it, when this goes.
class TTempDirectory {
 public:
  explicit TTempDirectory(const std::wstring& prefix = L"zbtest") {
    static LONG counter = 0;
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    FPath = (length > 0 && length <= MAX_PATH ? std::wstring(base, length) : std::wstring(L".\\")) + prefix + L"." +
            std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(InterlockedIncrement(&counter)) + L"." +
            std::to_wstring(GetTickCount64()) + L"\\";
    FCreated = CreateDirectoryW(FPath.c_str(), nullptr) != FALSE;
  }
  ~TTempDirectory() {
    for (const std::wstring& file : FilesIn(FPath)) DeleteFileW((FPath + file).c_str());
    RemoveDirectoryW(FPath.c_str());
  }
  TTempDirectory(const TTempDirectory&) = delete;
  TTempDirectory& operator=(const TTempDirectory&) = delete;

  // The directory's path, with a backslash at its end.
  const std::wstring& Path() const { return FPath; }
  bool Created() const { return FCreated; }

 private:
  std::wstring FPath;
  bool FCreated = false;
};

}  // namespace testing_support
