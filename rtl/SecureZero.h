#pragma once
// Overwrites memory in a way the optimiser may not drop: a plain memset on a
// buffer that is about to be freed is a dead store and can vanish, leaving
// plaintext in released memory.

#include <cstddef>
#include <cstdint>

inline void SecureFill(void* data, uint8_t value, size_t size) noexcept {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = value;
  // Keeps the stores ordered before whatever frees the memory next.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

inline void SecureZero(void* data, size_t size) noexcept { SecureFill(data, 0, size); }
