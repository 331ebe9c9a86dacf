#pragma once
// The block transforms on the processor's AES instructions (x86-64 AES-NI),
// and the dispatch on the round count that both paths share.
// They run the same key schedule as the table-driven rounds; decryption
// derives the InvMixColumns-transformed round keys the instructions need from
// it on each call. Callers check AESHardwareDetected first.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crypto/AES.h"

bool AESHardwareDetected() noexcept;
void AESHardwareCryptBlock(const TAESContext& context, uint8_t* block);
void AESHardwareCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks);

// Calls f with std::integral_constant<int, Nr> for the round count, so that
// each count gets rounds unrolled at compile time. A count other than
// AESInitContext's runs 14 rounds, on either path.
template <typename F>
inline void DispatchRounds(int32_t rounds, F&& f) {
  switch (rounds) {
    case 10:
      return f(std::integral_constant<int, 10>{});
    case 11:
      return f(std::integral_constant<int, 11>{});
    case 12:
      return f(std::integral_constant<int, 12>{});
    case 13:
      return f(std::integral_constant<int, 13>{});
    default:
      return f(std::integral_constant<int, 14>{});
  }
}
