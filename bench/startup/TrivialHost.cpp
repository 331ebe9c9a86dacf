// The least a native messaging host can be: read one frame, answer it with a
// fixed getVersion reply, read until the input ends. Built a second time with
// ZB_ASK_USER_NAME, which also asks for the user's SAM-compatible name as the
// host must: that shows what the security library alone costs to load.
#include <windows.h>
#ifdef ZB_ASK_USER_NAME
#define SECURITY_WIN32
#include <secext.h>
#endif

int main() {
#ifdef ZB_ASK_USER_NAME
  wchar_t name[260];
  ULONG size = 260;
  GetUserNameExW(NameSamCompatible, name, &size);
#endif
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  unsigned char header[4];
  DWORD got = 0, total = 0;
  while (total < 4 && ReadFile(in, header + total, 4 - total, &got, nullptr) && got > 0) total += got;
  if (total < 4) return 0;
  DWORD length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<DWORD>(header[3]) << 24);
  char scratch[4096];
  while (length > 0 && ReadFile(in, scratch, length < sizeof(scratch) ? length : sizeof(scratch), &got, nullptr) &&
         got > 0) {
    length -= got;
  }
  static const char reply[] = "\x27\x00\x00\x00{\"cmd\":\"getVersion\",\"version\":\"17.0.3\"}";
  DWORD written = 0;
  WriteFile(out, reply, sizeof(reply) - 1, &written, nullptr);
  while (ReadFile(in, scratch, sizeof(scratch), &got, nullptr) && got > 0) {
  }
  return 0;
}
