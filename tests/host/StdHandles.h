#pragma once
// The host in the test's own process talks to the browser through the
// process's standard handles; these put pipes of the test's own there while
// they live.

#include <windows.h>

#include <string>

#include "rtl/Handles.h"

namespace host_testing {

// Standard input as an anonymous pipe holding the given bytes, already
// closed at the writing end.
class PreparedStdIn {
 public:
  explicit PreparedStdIn(const std::string& bytes) {
    HANDLE read = nullptr, write = nullptr;
    CreatePipe(&read, &write, nullptr, static_cast<DWORD>(bytes.size() + 4096));
    FRead.Reset(read);
    TUniqueHandleNull writer(write);
    DWORD written = 0;
    WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    FSaved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read);
  }
  ~PreparedStdIn() { SetStdHandle(STD_INPUT_HANDLE, FSaved); }

 private:
  TUniqueHandleNull FRead;
  HANDLE FSaved;
};

// Standard output as the read end of an anonymous pipe with room for 1 MiB,
// for what the host writes.
class CapturedStdOut {
 public:
  CapturedStdOut() {
    HANDLE read = nullptr, write = nullptr;
    CreatePipe(&read, &write, nullptr, 1 << 20);
    FRead.Reset(read);
    FWrite.Reset(write);
    FSaved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write);
  }
  ~CapturedStdOut() { SetStdHandle(STD_OUTPUT_HANDLE, FSaved); }

  // Everything written so far.
  std::string Written() {
    std::string text;
    DWORD available = 0;
    while (PeekNamedPipe(FRead.Get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD read = 0;
      if (!ReadFile(FRead.Get(), chunk.data(), available, &read, nullptr)) break;
      text.append(chunk, 0, read);
    }
    return text;
  }

 private:
  TUniqueHandleNull FRead, FWrite;
  HANDLE FSaved;
};

}  // namespace host_testing
