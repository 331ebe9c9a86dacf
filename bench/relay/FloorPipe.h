#pragma once
// Reading one whole message from a synchronous message-mode pipe, for the
// floor's two programs.
#include <windows.h>

#include <vector>

inline bool ReadPipeMessage(HANDLE pipe, std::vector<char>& message) {
  message.clear();
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    const BOOL complete = ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr);
    const DWORD error = complete ? ERROR_SUCCESS : GetLastError();
    message.insert(message.end(), buffer, buffer + read);
    if (complete) return true;
    if (error != ERROR_MORE_DATA) return false;
  }
}
