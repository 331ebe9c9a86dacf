#pragma once
// The transport key: a hash of the pipe name, so that the host and the
// desktop application derive the same 32-byte key and never exchange one.
// KeyHash absorbs its input into a 256-byte pool and four stir words, then
// encrypts the pool with a small Feistel transform keyed from the stir words.
// Its constants are in KeyHashConstants.h.

#include <array>
#include <cstdint>
#include <string_view>

using TKey256 = std::array<uint8_t, 32>;

struct TKeyHashState {
  int32_t PoolPos;  // where the next input byte goes, 0..255
  uint8_t Pool[256];
  int32_t GroupPos;       // bytes already absorbed into the current 8-byte group, 0..7
  uint32_t StirWords[4];  // X0..X3
};

struct TKeyHashSubkeys {
  int32_t RoundCount;    // always 8
  uint32_t Subkeys[32];  // four lanes of eight words
};

// Writes min(keyLength, 256) bytes of the key for pipeName (converted to the
// system's ANSI code page) to key; the host asks for 32.
void DeriveTransportKey(void* key, int32_t keyLength, std::u16string_view pipeName);

// Init, Update with the data, Final with the output, on a state of its own.
void KeyHash(void* output, int32_t outputLength, const void* data, int32_t dataLength);

void KeyHashInit(TKeyHashState& state);
// Absorbs dataLength bytes (none when it is 0 or less).
void KeyHashUpdate(TKeyHashState& state, const void* data, int32_t dataLength);
// Pads, transforms the pool and writes min(outputLength, 256) bytes of it
// (none when outputLength is 0 or less).
void KeyHashFinal(TKeyHashState& state, void* output, int32_t outputLength);

// The building blocks, for the stages above and for tests.
void QuarterMix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d);
void KeyHashStir(uint32_t (&stirWords)[4]);
void LaneMix(uint32_t (&w)[8]);
void KeyHashSetupSubkeys(const uint32_t (&stirWords)[4], TKeyHashSubkeys& subkeys);
void KeyHashEncryptBlock(const TKeyHashSubkeys& subkeys, uint8_t* block);
