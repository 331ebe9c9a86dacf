#pragma once
// One pipe message waiting to be written: its own copy of the bytes, so the
// caller's buffer may be reused as soon as the record is made.

#include <cstdint>

struct TPipeWrite {
  uint8_t* Buffer;  // owned by the record; never null
  int32_t Count;
};
using PPipeWrite = TPipeWrite*;

// A new record holding a copy of the count bytes at buffer; with a null
// buffer, count zero bytes to be filled in. A negative count raises
// std::invalid_argument.
PPipeWrite AllocPipeWrite(const void* buffer, int32_t count);
// A new record holding the prefix bytes directly followed by the buffer
// bytes. Negative counts, or a total above the largest signed 32-bit count,
// raise std::invalid_argument.
PPipeWrite AllocPipeWriteWithPrefix(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count);
// Wipes and frees the record held by the variable, if any, and clears the
// variable.
void DisposePipeWrite(PPipeWrite& pipeWrite) noexcept;
