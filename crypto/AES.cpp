#include "crypto/AES.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/AESHardware.h"
#include "crypto/AESTables.h"

using namespace aes_tables;

static_assert(std::endian::native == std::endian::little, "round keys and tables assume little-endian words");
static_assert(sizeof(TAESContext) == 248, "the context is a plain record: flag, round count, 60 words");

// The round helpers are forced inline: at -O2 GCC would otherwise call each
// round and pass the state through memory, at a third of the speed.
#define ZB_ROUND_INLINE __attribute__((always_inline)) inline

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

// The state is four column words s0..s3, written out rather than looped over
// so that it stays in registers at every optimisation level.
struct TState {
  uint32_t s0, s1, s2, s3;
};

// Row k of new column c comes from row k of old column (c + k) mod 4
// (ShiftRows), through the S-box and, in a full round, through MixColumns
// (both folded into Te).
ZB_ROUND_INLINE uint32_t EncryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
  return Te[0][B0(a)] ^ Te[1][B1(b)] ^ Te[2][B2(c)] ^ Te[3][B3(d)] ^ key;
}

ZB_ROUND_INLINE uint32_t LastEncryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
  return (static_cast<uint32_t>(SBox[B0(a)]) | static_cast<uint32_t>(SBox[B1(b)]) << 8 |
          static_cast<uint32_t>(SBox[B2(c)]) << 16 | static_cast<uint32_t>(SBox[B3(d)]) << 24) ^
         key;
}

template <bool Last>
ZB_ROUND_INLINE void AESEncryptRound(const uint32_t* roundKey, TState& s) {
  constexpr auto column = Last ? LastEncryptColumn : EncryptColumn;
  const uint32_t t0 = column(s.s0, s.s1, s.s2, s.s3, roundKey[0]);
  const uint32_t t1 = column(s.s1, s.s2, s.s3, s.s0, roundKey[1]);
  const uint32_t t2 = column(s.s2, s.s3, s.s0, s.s1, roundKey[2]);
  const uint32_t t3 = column(s.s3, s.s0, s.s1, s.s2, roundKey[3]);
  s = {t0, t1, t2, t3};
}

// One middle decryption round. The state carried between rounds is the one
// before InvShiftRows and InvSubBytes, so each round first finishes those of
// the round before (row k of old column c goes, through the inverse S-box,
// to row k of column (c + k) mod 4), then does its AddRoundKey and
// InvMixColumns byte by byte straight into the U tables: the substituted
// bytes are never packed into words only to be taken apart again.
ZB_ROUND_INLINE uint32_t DecryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t* key) {
  return U[0][InvSBox[B0(a)] ^ key[0]] ^ U[1][InvSBox[B1(b)] ^ key[1]] ^ U[2][InvSBox[B2(c)] ^ key[2]] ^
         U[3][InvSBox[B3(d)] ^ key[3]];
}

// The last step: InvShiftRows, InvSubBytes and AddRoundKey(0), packed into a word.
ZB_ROUND_INLINE uint32_t LastDecryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
  return (static_cast<uint32_t>(InvSBox[B0(a)]) | static_cast<uint32_t>(InvSBox[B1(b)]) << 8 |
          static_cast<uint32_t>(InvSBox[B2(c)]) << 16 | static_cast<uint32_t>(InvSBox[B3(d)]) << 24) ^
         key;
}

ZB_ROUND_INLINE void AESDecryptRound(const uint32_t* roundKey, TState& s) {
  const auto* key = reinterpret_cast<const uint8_t*>(roundKey);
  const uint32_t t0 = DecryptColumn(s.s0, s.s3, s.s2, s.s1, key);
  const uint32_t t1 = DecryptColumn(s.s1, s.s0, s.s3, s.s2, key + 4);
  const uint32_t t2 = DecryptColumn(s.s2, s.s1, s.s0, s.s3, key + 8);
  const uint32_t t3 = DecryptColumn(s.s3, s.s2, s.s1, s.s0, key + 12);
  s = {t0, t1, t2, t3};
}

ZB_ROUND_INLINE TState LoadState(const uint8_t* block) {
  return {Load32(block), Load32(block + 4), Load32(block + 8), Load32(block + 12)};
}

ZB_ROUND_INLINE void StoreState(uint8_t* block, const TState& s) {
  Store32(block, s.s0);
  Store32(block + 4, s.s1);
  Store32(block + 8, s.s2);
  Store32(block + 12, s.s3);
}

ZB_ROUND_INLINE TState Xor(const TState& a, const TState& b) {
  return {a.s0 ^ b.s0, a.s1 ^ b.s1, a.s2 ^ b.s2, a.s3 ^ b.s3};
}

ZB_ROUND_INLINE TState Xor(const TState& a, const uint32_t* key) {
  return {a.s0 ^ key[0], a.s1 ^ key[1], a.s2 ^ key[2], a.s3 ^ key[3]};
}

// The round count is a template argument so that every round key sits at a
// fixed offset and the rounds unroll.
template <int NR>
ZB_ROUND_INLINE TState EncryptState(const uint32_t* rk, TState s) {
  s = Xor(s, rk);
#pragma GCC unroll 16
  for (int r = 1; r < NR; ++r) AESEncryptRound<false>(rk + 4 * r, s);
  AESEncryptRound<true>(rk + 4 * NR, s);
  return s;
}

// The straight inverse cipher on the encryption schedule: AddRoundKey(Nr);
// then for r = Nr - 1 .. 1 InvShiftRows, InvSubBytes, AddRoundKey(r),
// InvMixColumns; then InvShiftRows, InvSubBytes, AddRoundKey(0).
template <int NR>
ZB_ROUND_INLINE TState DecryptState(const uint32_t* rk, TState s) {
  s = Xor(s, rk + 4 * NR);
#pragma GCC unroll 16
  for (int r = NR - 1; r >= 1; --r) AESDecryptRound(rk + 4 * r, s);
  return {LastDecryptColumn(s.s0, s.s3, s.s2, s.s1, rk[0]), LastDecryptColumn(s.s1, s.s0, s.s3, s.s2, rk[1]),
          LastDecryptColumn(s.s2, s.s1, s.s0, s.s3, rk[2]), LastDecryptColumn(s.s3, s.s2, s.s1, s.s0, rk[3])};
}

template <int NR>
void TableCryptBlockRounds(const TAESContext& context, uint8_t* block) {
  const TState in = LoadState(block);
  StoreState(block,
             context.Encrypt ? EncryptState<NR>(context.RoundKeys, in) : DecryptState<NR>(context.RoundKeys, in));
}

// CBC with the chaining value kept in registers from block to block.
template <int NR>
void TableCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks) {
  TState previous = LoadState(chain);
  if (context.Encrypt) {
    for (; blocks > 0; --blocks, data += 16) {
      previous = EncryptState<NR>(context.RoundKeys, Xor(LoadState(data), previous));
      StoreState(data, previous);
    }
  } else {
    for (; blocks > 0; --blocks, data += 16) {
      const TState in = LoadState(data);
      StoreState(data, Xor(DecryptState<NR>(context.RoundKeys, in), previous));
      previous = in;
    }
  }
  StoreState(chain, previous);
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
    DispatchRounds(context.Rounds, [&](auto nr) { TableCryptBlockRounds<decltype(nr)::value>(context, block); });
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
  if (gUseHardware.load(std::memory_order_relaxed))
    AESHardwareCryptCBC(context, chain, data, blocks);
  else
    DispatchRounds(context.Rounds, [&](auto nr) { TableCryptCBC<decltype(nr)::value>(context, chain, data, blocks); });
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
