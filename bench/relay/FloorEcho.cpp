// The floor's desktop side: serves one connection on a message-mode pipe and
// sends every message straight back. Plain bytes, no packets, no encryption.
//   zbFloorEcho.exe <pipe name>
#include <windows.h>

#include <string>
#include <vector>

#include "bench/relay/FloorPipe.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string name = argv[1];  // ASCII
  const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
  HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  std::vector<char> message;
  while (ReadPipeMessage(pipe, message)) {
    DWORD written = 0;
    if (!WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) break;
  }
  CloseHandle(pipe);
  return 0;
}
