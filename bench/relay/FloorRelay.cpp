// The floor's relay: what a native messaging host must do at the least.
// Reads framed messages from standard input, writes each as one message to
// a message-mode pipe, reads one message back and writes it framed to
// standard output. Plain bytes, no packets, no encryption.
//   zbFloorRelay.exe <pipe name>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/FloorPipe.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string name = argv[1];  // ASCII
  const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
  if (!WaitNamedPipeW(path.c_str(), 10000)) return 1;
  HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  std::vector<char> message;
  std::vector<char> reply;
  for (;;) {
    uint8_t header[4];
    if (!ReadExactly(input, reinterpret_cast<char*>(header), 4)) break;
    const uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    message.resize(length);
    if (!ReadExactly(input, message.data(), length)) break;
    DWORD written = 0;
    if (!WriteFile(pipe, message.data(), length, &written, nullptr)) break;
    if (!ReadPipeMessage(pipe, reply)) break;
    const uint32_t size = static_cast<uint32_t>(reply.size());
    reply.insert(reply.begin(), {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                                 static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)});
    if (!WriteFile(output, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) break;
  }
  CloseHandle(pipe);
  return 0;
}
