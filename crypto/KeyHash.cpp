/*
 * Hashes a byte string into at most 256 bytes of key, and derives the transport key by hashing the
 * pipe name's ANSI bytes. Each input byte is XORed into the pool and also into a group of eight
 * that stirs four words. Finishing expands those words into subkeys and encrypts the pool as
 * sixteen separate blocks, whose front becomes the output. A state must go through init, then
 * updates, then final.
 */
#include "crypto/KeyHash.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/KeyHashConstants.h"
#include "rtl/Encoding.h"
#include "rtl/SecureZero.h"

using namespace key_hash_constants;

namespace {

// ISAAC's mix shifts.
constexpr int kM1 = 11, kM2 = 2, kM3 = 8, kM4 = 16, kM5 = 10, kM6 = 4, kM7 = 8, kM8 = 9;

// KeyHashFinal takes 8 - GroupPos bytes from here, so 1 to 8: five leftover bytes are followed by
// 01 00 00, while empty input or a whole number of groups gets all eight.
constexpr uint8_t kPadding[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void QuarterMix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  const auto& q = kStirShifts;
  // clang-format off
  a += d; d += a; a ^= a >> q[0];
  b += a; a += b; b ^= b << q[1];
  c += b; b += c; c ^= c >> q[2];
  d += c; c += d; d ^= d << q[3];
  a += d; d += a; a ^= a >> q[4];
  b += a; a += b; b ^= b << q[5];
  c += b; b += c; c ^= d >> q[6];  // D, not C, is shifted in this step
  d += c; c += d; d ^= d << q[7];
  // clang-format on
}

// The words are read in reverse but stored forward, so their order flips on each call as well as
// their values being mixed.
void KeyHashStir(uint32_t (&x)[4]) {
  uint32_t a = x[3], b = x[2], c = x[1], d = x[0];
  for (int k = 0; k < 4; ++k) QuarterMix(a, b, c, d);
  x[0] = a;
  x[1] = b;
  x[2] = c;
  x[3] = d;
}

void LaneMix(uint32_t (&w)[8]) {
  // clang-format off
  w[0] ^= w[1] << kM1; w[3] += w[0]; w[1] += w[2];
  w[1] ^= w[2] >> kM2; w[4] += w[1]; w[2] += w[3];
  w[2] ^= w[3] << kM3; w[5] += w[2]; w[3] += w[4];
  w[3] ^= w[4] >> kM4; w[6] += w[3]; w[4] += w[5];
  w[4] ^= w[5] << kM5; w[7] += w[4]; w[5] += w[6];
  w[5] ^= w[6] >> kM6; w[0] += w[5]; w[6] += w[7];
  w[6] ^= w[7] << kM7; w[1] += w[6]; w[7] += w[0];
  w[7] ^= w[0] >> kM8; w[2] += w[7]; w[0] += w[1];
  // clang-format on
}

// The lanes start from the same stir words and differ only in the constant set between them.
void KeyHashSetupSubkeys(const uint32_t (&x)[4], TKeyHashSubkeys& subkeys) {
  subkeys.RoundCount = 8;
  for (int lane = 0; lane < 4; ++lane) {
    const uint32_t c = kLaneConstants[static_cast<size_t>(lane)];
    uint32_t w[8] = {x[0], c, x[1], c, x[2], c, x[3], c};
    for (int k = 0; k < 8; ++k) LaneMix(w);
    std::copy(w, w + 8, subkeys.Subkeys + 8 * lane);
  }
}

// In each Feistel round a copy of half h is mixed with two subkey words and XORed into half g,
// then the halves swap. Round r reads words 2r and 2r + 1, so RoundCount must not exceed 16.
void KeyHashEncryptBlock(const TKeyHashSubkeys& subkeys, uint8_t* block) {
  uint32_t hLo = Load32(block), hHi = Load32(block + 4);
  uint32_t gLo = Load32(block + 8), gHi = Load32(block + 12);
  for (int r = 0; r < subkeys.RoundCount; ++r) {
    uint32_t a = hLo, b = subkeys.Subkeys[2 * r], c = hHi, d = subkeys.Subkeys[2 * r + 1];
    QuarterMix(a, b, c, d);
    // The second mix runs on the halves swapped: (C, D, A, B).
    QuarterMix(c, d, a, b);
    const uint32_t nLo = gLo ^ c ^ d, nHi = gHi ^ a ^ b;
    gLo = hLo;
    gHi = hHi;
    hLo = nLo;
    hHi = nHi;
  }
  // Storing g first undoes the last round's swap.
  Store32(block, gLo);
  Store32(block + 4, gHi);
  Store32(block + 8, hLo);
  Store32(block + 12, hHi);
}

void KeyHashInit(TKeyHashState& state) {
  state.PoolPos = 0;
  std::copy(kInitialPool.begin(), kInitialPool.end(), state.Pool);
  state.GroupPos = 0;
  std::fill(state.StirWords, state.StirWords + 4, kInitialStirWord);
}

void KeyHashUpdate(TKeyHashState& state, const void* data, int32_t dataLength) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int32_t k = 0; k < dataLength; ++k) {
    const uint8_t b = bytes[k];
    state.Pool[state.PoolPos] ^= b;
    // Input past 256 bytes wraps round and is XORed over earlier bytes.
    state.PoolPos = (state.PoolPos + 1) & 0xFF;
    // Bytes 0..7 of the group are X0 and X1, least significant byte first.
    const int32_t shift = 8 * (state.GroupPos & 3);
    state.StirWords[state.GroupPos >> 2] ^= static_cast<uint32_t>(b) << shift;
    if (++state.GroupPos == 8) {
      KeyHashStir(state.StirWords);
      state.GroupPos = 0;
    }
  }
}

void KeyHashFinal(TKeyHashState& state, void* output, int32_t outputLength) {
  // Completing the group triggers the last stir, so this must come before the subkeys are derived
  // from the stir words.
  KeyHashUpdate(state, kPadding, 8 - state.GroupPos);
  TKeyHashSubkeys subkeys;
  KeyHashSetupSubkeys(state.StirWords, subkeys);
  // The pool is encrypted in place, so the state needs KeyHashInit before it can hash anything
  // else.
  for (int block = 0; block < 16; ++block) KeyHashEncryptBlock(subkeys, state.Pool + 16 * block);
  if (outputLength > 0) std::memcpy(output, state.Pool, static_cast<size_t>(std::min(outputLength, 256)));
  SecureZero(&subkeys, sizeof subkeys);
}

void KeyHash(void* output, int32_t outputLength, const void* data, int32_t dataLength) {
  TKeyHashState state;
  KeyHashInit(state);
  KeyHashUpdate(state, data, dataLength);
  KeyHashFinal(state, output, outputLength);
  // The transformed pool is the key itself.
  SecureZero(&state, sizeof state);
}

void DeriveTransportKey(void* key, int32_t keyLength, std::u16string_view pipeName) {
  const std::string name = Utf16ToAnsi(pipeName);
  // Without the cap, a huge size could turn negative in the cast and nothing would be absorbed.
  KeyHash(key, keyLength, name.data(), static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX)));
}
