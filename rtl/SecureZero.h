#pragma once
// Overwrites memory in a way the optimiser may not drop: a plain memset on a
// buffer that is about to be freed is a dead store and can vanish, leaving
// plaintext in released memory.

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void SecureFill(void* data, uint8_t value, size_t size) noexcept {
  if (size == 0) return;
  std::memset(data, value, size);
  // The empty asm takes the pointer and clobbers memory, so the compiler must
  // assume the filled bytes are read afterwards and keep the memset.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

inline void SecureZero(void* data, size_t size) noexcept { SecureFill(data, 0, size); }
