#pragma once
// Reading from standard input and from a synchronous message-mode pipe, for
// the floor's programs.
#include <windows.h>

#include <cstdint>
#include <vector>

// Exactly `count` bytes, however the writer split them.
inline bool ReadExactly(HANDLE input, void* destination, uint32_t count) {
  auto* next = static_cast<uint8_t*>(destination);
  while (count > 0) {
    DWORD read = 0;
    if (!ReadFile(input, next, count, &read, nullptr) || read == 0) return false;
    next += read;
    count -= read;
  }
  return true;
}

// One whole message, read `chunk` bytes (at most 65536) at a time.
template <typename TByte>
bool ReadPipeMessage(HANDLE pipe, std::vector<TByte>& message, DWORD chunk = 65536) {
  static_assert(sizeof(TByte) == 1);
  message.clear();
  TByte buffer[65536];
  if (chunk > sizeof(buffer)) chunk = sizeof(buffer);
  for (;;) {
    DWORD read = 0;
    const BOOL complete = ReadFile(pipe, buffer, chunk, &read, nullptr);
    const DWORD error = complete ? ERROR_SUCCESS : GetLastError();
    message.insert(message.end(), buffer, buffer + read);
    if (complete) return true;
    if (error != ERROR_MORE_DATA) return false;
  }
}
