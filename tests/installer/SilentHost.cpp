// A native messaging host that never answers: it reads its input until the
// input ends and writes nothing. What the live check must report as a host
// that does not answer.
#include <windows.h>

int main() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(in, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
  }
  return 0;
}
