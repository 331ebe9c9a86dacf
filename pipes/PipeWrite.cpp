/*
 * Builds each pipe write as two heap blocks, the bytes and the record pointing to them, which
 * DisposePipeWrite later frees together.
 */
#include "pipes/PipeWrite.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "rtl/SecureZero.h"

PPipeWrite AllocPipeWriteWithPrefix(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  if (prefixCount < 0 || count < 0) throw std::invalid_argument("negative pipe write count");
  // Subtracting keeps the test itself from overflowing: with count 2147483647, a prefixCount of 1
  // exceeds 0 and raises.
  if (prefixCount > std::numeric_limits<int32_t>::max() - count)
    throw std::invalid_argument("pipe write larger than 2 GiB");
  const int32_t total = prefixCount + count;
  // A zero-length message still gets a block: WriteFile is then never handed
  // a null buffer.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[total > 0 ? total : 1]());
  if (prefixCount > 0 && prefix != nullptr) std::memcpy(bytes.get(), prefix, static_cast<size_t>(prefixCount));
  if (count > 0 && buffer != nullptr) std::memcpy(bytes.get() + prefixCount, buffer, static_cast<size_t>(count));
  auto* record = new TPipeWrite{bytes.get(), total};
  // Given up only once the record exists: if allocating that throws, the unique_ptr still frees
  // the bytes.
  bytes.release();
  return record;
}

PPipeWrite AllocPipeWrite(const void* buffer, int32_t count) {
  return AllocPipeWriteWithPrefix(nullptr, 0, buffer, count);
}

void DisposePipeWrite(PPipeWrite& pipeWrite) noexcept {
  if (pipeWrite == nullptr) return;
  // The bytes are a message, or a piece of one.
  SecureZero(pipeWrite->Buffer, static_cast<size_t>(pipeWrite->Count));
  delete[] pipeWrite->Buffer;
  delete pipeWrite;
  // Clears the caller's own variable, so a second call returns at the null test.
  pipeWrite = nullptr;
}
