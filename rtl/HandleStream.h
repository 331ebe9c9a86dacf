#pragma once
// A stream that reads and writes a file handle at the file pointer. It does
// not own the handle.

#include <windows.h>

#include "rtl/Streams.h"

class THandleStream : public TStream {
 public:
  explicit THandleStream(HANDLE handle) : FHandle(handle) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  HANDLE Handle() const { return FHandle; }

 private:
  HANDLE FHandle;
};
