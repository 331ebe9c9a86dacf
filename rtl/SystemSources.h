#pragma once
// The two things the platform-independent code takes from the operating
// system: a millisecond tick count and cryptographically strong random bytes.
// Windows builds use GetTickCount and BCryptGenRandom (from the system
// folder's bcrypt.dll, loaded on first use); other builds use the
// monotonic clock and getrandom.

#include <cstddef>
#include <cstdint>

// Milliseconds since the system started, wrapping at 2^32 like GetTickCount.
uint32_t TickCount() noexcept;

// Fills buffer with count bytes from the system's cryptographic random source.
// Raises EOSError when the source fails, which a healthy system never does.
void SystemRandomBytes(void* buffer, size_t count);
