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

// The whole file, read while others may write it; empty when it cannot be
// opened.
inline std::string ReadFileBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::string bytes;
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// Creates or replaces the file with the bytes; false when it cannot.
inline bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// Removes the directory (its path ends with a backslash) with everything in
// it, folders included.
inline void RemoveDirectoryTree(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryTree(directory + name + L"\\");
      else
        DeleteFileW((directory + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(directory.c_str());
}

// A fresh directory under the temporary directory, unique per process and
// instance; removed, with everything in it, when this goes.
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
  ~TTempDirectory() { RemoveDirectoryTree(FPath); }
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
