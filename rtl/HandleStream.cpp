/*
 * Carries out stream operations as Win32 calls on one handle, whose file pointer is the only
 * position kept.
 */
#include "rtl/HandleStream.h"

int32_t THandleStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  DWORD done = 0;
  // A failed read returns 0, just as the end of the file does.
  if (!ReadFile(FHandle, buffer, static_cast<DWORD>(count), &done, nullptr)) return 0;
  return static_cast<int32_t>(done);
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  DWORD done = 0;
  if (!WriteFile(FHandle, buffer, static_cast<DWORD>(count), &done, nullptr)) return 0;
  return static_cast<int32_t>(done);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  static constexpr DWORD kMethod[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(FHandle, distance, &position, kMethod[static_cast<int>(origin)])) return -1;
  return position.QuadPart;
}

void THandleStream::SetSize(int64_t newSize) {
  const int64_t position = Position();
  // SetEndOfFile cuts or extends at the file pointer, so that moves first. Resized to 5, a stream
  // at 8 stays at 5.
  SetPosition(newSize);
  SetEndOfFile(FHandle);
  if (position < newSize) SetPosition(position);
}
