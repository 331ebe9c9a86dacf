#pragma once
// The store for a multi-packet message while the reader joins its chunks: a
// private temporary file that the system deletes when it is closed, or
// memory when no such file can be made.

#include <windows.h>

#include <cstdint>
#include <memory>

#include "rtl/Handles.h"
#include "rtl/Streams.h"

class TPipeMultiMsg {
 public:
  TPipeMultiMsg();
  ~TPipeMultiMsg();
  TPipeMultiMsg(const TPipeMultiMsg&) = delete;
  TPipeMultiMsg& operator=(const TPipeMultiMsg&) = delete;

  TStream& Stream() const noexcept { return *FStream; }
  // Appends bytes at the stream's position. When the store cannot take them
  // all (a full disk) the message is marked failed: a message with a hole
  // in it must never be delivered.
  void Append(const void* data, int64_t size);
  bool Failed() const noexcept { return FFailed; }
  // Whether the message is joined in a temporary file rather than memory.
  bool InFile() const noexcept { return FHandle.Valid(); }

  // Opens the temporary file once its name has been made; a seam for tests
  // that need the open to fail. Defaults to CreateFileW as the store needs.
  using TOpenTempFile = HANDLE (*)(const wchar_t* fileName);
  static TOpenTempFile OpenTempFile;
  static HANDLE DefaultOpenTempFile(const wchar_t* fileName);

 private:
  void CreateTempBacking() noexcept;

  TUniqueFileHandle FHandle;
  std::unique_ptr<TStream> FStream;
  bool FFailed = false;
};
