#include "pipes/PipeMultiMsg.h"

#include <algorithm>

#include "pipes/FastMemStream.h"
#include "rtl/HandleStream.h"

HANDLE TPipeMultiMsg::DefaultOpenTempFile(const wchar_t* fileName) {
  return CreateFileW(fileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

TPipeMultiMsg::TOpenTempFile TPipeMultiMsg::OpenTempFile = &TPipeMultiMsg::DefaultOpenTempFile;

TPipeMultiMsg::TPipeMultiMsg() {
  CreateTempBacking();
  if (FHandle)
    FStream = std::make_unique<THandleStream>(FHandle.Get());
  else
    FStream = std::make_unique<TFastMemStream>();
}

TPipeMultiMsg::~TPipeMultiMsg() {
  // The stream reads through the handle, so it goes first; closing the
  // handle then deletes the file.
  FStream.reset();
  FHandle.Reset();
}

void TPipeMultiMsg::Append(const void* data, int64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0 && !FFailed) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(size, 1 << 30));
    FFailed = FStream->Write(p, chunk) != chunk;
    p += chunk;
    size -= chunk;
  }
}

void TPipeMultiMsg::CreateTempBacking() noexcept {
  wchar_t path[MAX_PATH + 1];
  wchar_t fileName[MAX_PATH + 1];
  // A result above the buffer size is the length a longer path would need.
  const DWORD pathLength = GetTempPathW(MAX_PATH, path);
  if (pathLength == 0 || pathLength > MAX_PATH) return;
  // Makes the name and creates the empty file under it.
  if (GetTempFileNameW(path, L"PMM", 0, fileName) == 0) return;
  FHandle.Reset(OpenTempFile(fileName));
  // Nothing would ever delete the empty file otherwise.
  if (!FHandle) DeleteFileW(fileName);
}
