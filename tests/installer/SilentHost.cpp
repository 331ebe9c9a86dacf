// A native messaging host that never answers: it reads its input until the
// input ends and writes nothing. What the live check must report as a host
// that does not answer. With ZB_SILENT_HOST_STAYS set it also outlives its
// input, as a hung host would.
#include <windows.h>

int main() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(in, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
  }
  if (GetEnvironmentVariableW(L"ZB_SILENT_HOST_STAYS", nullptr, 0) > 0) Sleep(INFINITE);
  return 0;
}
