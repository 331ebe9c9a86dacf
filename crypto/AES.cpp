#include "crypto/AES.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/AESHardware.h"
#include "crypto/AESTables.h"

using namespace aes_tables;

static_assert(std::endian::native == std::endian::little, "round keys and tables assume little-endian words");
static_assert(sizeof(TAESContext) == 248, "the context is a plain record: flag, round count, 60 words");

namespace {

std::atomic<bool> gUseHardware{AESHardwareDetected()};

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t B0(uint32_t w) { return w & 0xFF; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

uint32_t SubWord(uint32_t w) {
  return static_cast<uint32_t>(SBox[B0(w)]) | static_cast<uint32_t>(SBox[B1(w)]) << 8 |
         static_cast<uint32_t>(SBox[B2(w)]) << 16 | static_cast<uint32_t>(SBox[B3(w)]) << 24;
}

// Byte k of the result is byte (k + n) mod 4 of w.
uint32_t RotWord(uint32_t w, int n) { return n % 4 == 0 ? w : std::rotr(w, 8 * (n % 4)); }

// The state is four column words. Row k of new column c comes from row k of
// old column (c + k) mod 4 (ShiftRows), through the S-box, and in a full
// round through MixColumns (both folded into Te0..Te3).
inline void AESEncryptRound(const uint32_t* roundKey, uint32_t (&s)[4], bool last) {
  uint32_t t[4];
  if (!last) {
    for (int c = 0; c < 4; ++c)
      t[c] = Te0[B0(s[c])] ^ Te1[B1(s[(c + 1) & 3])] ^ Te2[B2(s[(c + 2) & 3])] ^ Te3[B3(s[(c + 3) & 3])] ^ roundKey[c];
  } else {
    for (int c = 0; c < 4; ++c)
      t[c] = (static_cast<uint32_t>(SBox[B0(s[c])]) | static_cast<uint32_t>(SBox[B1(s[(c + 1) & 3])]) << 8 |
              static_cast<uint32_t>(SBox[B2(s[(c + 2) & 3])]) << 16 |
              static_cast<uint32_t>(SBox[B3(s[(c + 3) & 3])]) << 24) ^
             roundKey[c];
  }
  for (int c = 0; c < 4; ++c) s[c] = t[c];
}

// AddRoundKey, then InvMixColumns unless this is the first decryption round,
// then InvShiftRows and InvSubBytes: row k of old column c goes, through the
// inverse S-box, to row k of new column (c + k) mod 4.
inline void AESDecryptRound(const uint32_t* roundKey, uint32_t (&s)[4], bool first) {
  for (int c = 0; c < 4; ++c) s[c] ^= roundKey[c];
  if (!first)
    for (int c = 0; c < 4; ++c) s[c] = U0[B0(s[c])] ^ U1[B1(s[c])] ^ U2[B2(s[c])] ^ U3[B3(s[c])];
  uint32_t t[4];
  for (int c = 0; c < 4; ++c)
    t[c] = static_cast<uint32_t>(InvSBox[B0(s[c])]) | static_cast<uint32_t>(InvSBox[B1(s[(c + 3) & 3])]) << 8 |
           static_cast<uint32_t>(InvSBox[B2(s[(c + 2) & 3])]) << 16 |
           static_cast<uint32_t>(InvSBox[B3(s[(c + 1) & 3])]) << 24;
  for (int c = 0; c < 4; ++c) s[c] = t[c];
}

void TableEncryptBlock(const TAESContext& context, uint8_t* block) {
  const uint32_t* rk = context.RoundKeys;
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = Load32(block + 4 * c) ^ rk[c];
  for (int r = 1; r < context.Rounds; ++r) AESEncryptRound(rk + 4 * r, s, false);
  AESEncryptRound(rk + 4 * context.Rounds, s, true);
  for (int c = 0; c < 4; ++c) Store32(block + 4 * c, s[c]);
}

void TableDecryptBlock(const TAESContext& context, uint8_t* block) {
  const uint32_t* rk = context.RoundKeys;
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = Load32(block + 4 * c);
  AESDecryptRound(rk + 4 * context.Rounds, s, true);
  for (int r = context.Rounds - 1; r >= 1; --r) AESDecryptRound(rk + 4 * r, s, false);
  for (int c = 0; c < 4; ++c) Store32(block + 4 * c, s[c] ^ rk[c]);
}

inline void TableCryptBlock(const TAESContext& context, uint8_t* block) {
  if (context.Encrypt)
    TableEncryptBlock(context, block);
  else
    TableDecryptBlock(context, block);
}

}  // namespace

void AESInitContext(const void* key, int32_t keyLength, TAESContext& context, bool encrypt) {
  std::memset(&context, 0, sizeof context);
  context.Encrypt = encrypt;
  if (keyLength < 0) keyLength = 0;
  int32_t nk = keyLength / 4;
  if (nk > 8) nk = 8;
  if (nk < 4) nk = 4;
  context.Rounds = nk + 6;
  // Only the first 4 * Nk key bytes can influence the schedule: anything
  // beyond would be overwritten by the expansion, anything missing is zero.
  const int32_t copied = keyLength < 4 * nk ? keyLength : 4 * nk;
  if (copied > 0) std::memcpy(context.RoundKeys, key, static_cast<size_t>(copied));

  uint32_t* w = context.RoundKeys;
  const int32_t total = 4 * (context.Rounds + 1);
  for (int32_t i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0)
      temp = SubWord(RotWord(temp, 1)) ^ Rcon[static_cast<size_t>(i / nk)];
    else if ((nk == 5 || nk == 7 || nk == 8) && i % nk == 4)
      temp = SubWord(temp);
    w[i] = w[i - nk] ^ temp;
  }
}

void AESCryptBlock(const TAESContext& context, uint8_t* block) {
  if (gUseHardware.load(std::memory_order_relaxed))
    AESHardwareCryptBlock(context, block);
  else
    TableCryptBlock(context, block);
}

void AESCryptBlockCBC(const TAESContext& context, const uint8_t* chain, uint8_t* block) {
  if (context.Encrypt) {
    XorBytes(block, chain, 16);
    AESCryptBlock(context, block);
  } else {
    AESCryptBlock(context, block);
    XorBytes(block, chain, 16);
  }
}

void AESCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
  if (gUseHardware.load(std::memory_order_relaxed)) {
    AESHardwareCryptCBC(context, chain, data, blocks);
    return;
  }
  if (context.Encrypt) {
    const uint8_t* previous = chain;
    for (size_t k = 0; k < blocks; ++k, data += 16) {
      XorBytes(data, previous, 16);
      TableEncryptBlock(context, data);
      previous = data;
    }
    std::memcpy(chain, previous, 16);
  } else {
    uint8_t saved[16];
    for (size_t k = 0; k < blocks; ++k, data += 16) {
      std::memcpy(saved, data, 16);
      TableDecryptBlock(context, data);
      XorBytes(data, chain, 16);
      std::memcpy(chain, saved, 16);
    }
  }
}

void XorBytes(void* dest, const void* source, uint32_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(source);
  for (; count >= 4; count -= 4, d += 4, s += 4) Store32(d, Load32(d) ^ Load32(s));
  for (; count > 0; --count) *d++ ^= *s++;
}

bool AESHardwareSupported() noexcept { return AESHardwareDetected(); }

bool AESHardwareEnabled() noexcept { return gUseHardware.load(std::memory_order_relaxed); }

void SetAESHardwareEnabled(bool enabled) noexcept {
  gUseHardware.store(enabled && AESHardwareDetected(), std::memory_order_relaxed);
}
