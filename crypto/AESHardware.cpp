#include "crypto/AESHardware.h"

#include <cstdlib>

#include "rtl/SecureZero.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

// Only these functions use the AES instructions, so the rest of the program
// runs on processors without them.
#define ZB_AESNI __attribute__((target("aes")))

namespace {

constexpr size_t kLanes = 8;  // independent blocks in flight when decrypting

struct alignas(16) TRoundKeys {
  __m128i K[15];
};

ZB_AESNI inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
ZB_AESNI inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

template <int NR>
ZB_AESNI void LoadEncryptKeys(const TAESContext& context, TRoundKeys& keys) {
  for (int r = 0; r <= NR; ++r) keys.K[r] = Load(context.RoundKeys + 4 * r);
}

// The instructions implement the equivalent inverse cipher, which wants the
// round keys in reverse order with InvMixColumns applied to the middle ones.
template <int NR>
ZB_AESNI void LoadDecryptKeys(const TAESContext& context, TRoundKeys& keys) {
  keys.K[0] = Load(context.RoundKeys + 4 * NR);
  for (int r = 1; r < NR; ++r) keys.K[r] = _mm_aesimc_si128(Load(context.RoundKeys + 4 * (NR - r)));
  keys.K[NR] = Load(context.RoundKeys);
}

template <int NR>
ZB_AESNI inline __m128i EncryptRounds(const TRoundKeys& keys, __m128i x) {
  for (int r = 1; r < NR; ++r) x = _mm_aesenc_si128(x, keys.K[r]);
  return _mm_aesenclast_si128(x, keys.K[NR]);
}

template <int NR>
ZB_AESNI inline __m128i DecryptRounds(const TRoundKeys& keys, __m128i x) {
  for (int r = 1; r < NR; ++r) x = _mm_aesdec_si128(x, keys.K[r]);
  return _mm_aesdeclast_si128(x, keys.K[NR]);
}

template <int NR>
ZB_AESNI void EncryptCBC(const TRoundKeys& keys, uint8_t* chain, uint8_t* data, size_t blocks) {
  // Serial by nature: each block waits for the one before. The plaintext's
  // XOR with round key 0 is done off that critical path.
  __m128i c = Load(chain);
  for (size_t k = 0; k < blocks; ++k, data += 16) {
    __m128i p = _mm_xor_si128(Load(data), keys.K[0]);
    // Keeps the compiler from reassociating the two XORs onto the chain.
    asm("" : "+x"(p));
    c = EncryptRounds<NR>(keys, _mm_xor_si128(p, c));
    Store(data, c);
  }
  Store(chain, c);
}

template <int NR>
ZB_AESNI void DecryptCBC(const TRoundKeys& keys, uint8_t* chain, uint8_t* data, size_t blocks) {
  __m128i previous = Load(chain);
  // Blocks decrypt independently; interleaving them hides the latency of
  // each instruction behind the others.
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i c[kLanes], x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      c[i] = Load(data + 16 * i);
      x[i] = _mm_xor_si128(c[i], keys.K[0]);
    }
    for (int r = 1; r < NR; ++r)
      for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], keys.K[r]);
    for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesdeclast_si128(x[i], keys.K[NR]);
    Store(data, _mm_xor_si128(x[0], previous));
    for (size_t i = 1; i < kLanes; ++i) Store(data + 16 * i, _mm_xor_si128(x[i], c[i - 1]));
    previous = c[kLanes - 1];
  }
  for (; blocks > 0; --blocks, data += 16) {
    const __m128i c = Load(data);
    Store(data, _mm_xor_si128(DecryptRounds<NR>(keys, _mm_xor_si128(c, keys.K[0])), previous));
    previous = c;
  }
  Store(chain, previous);
}

template <int NR>
ZB_AESNI void LoadKeys(const TAESContext& context, TRoundKeys& keys) {
  if (context.Encrypt)
    LoadEncryptKeys<NR>(context, keys);
  else
    LoadDecryptKeys<NR>(context, keys);
}

template <int NR>
ZB_AESNI void CryptOne(const TAESContext& context, uint8_t* block) {
  TRoundKeys keys;
  LoadKeys<NR>(context, keys);
  const __m128i x = _mm_xor_si128(Load(block), keys.K[0]);
  Store(block, context.Encrypt ? EncryptRounds<NR>(keys, x) : DecryptRounds<NR>(keys, x));
  SecureZero(&keys, sizeof keys);
}

template <int NR>
ZB_AESNI void CryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks) {
  TRoundKeys keys;
  LoadKeys<NR>(context, keys);
  if (context.Encrypt)
    EncryptCBC<NR>(keys, chain, data, blocks);
  else
    DecryptCBC<NR>(keys, chain, data, blocks);
  SecureZero(&keys, sizeof keys);
}

}  // namespace

bool AESHardwareDetected() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0;
}

void AESHardwareCryptBlock(const TAESContext& context, uint8_t* block) {
  DispatchRounds(context.Rounds, [&](auto nr) { CryptOne<decltype(nr)::value>(context, block); });
}

void AESHardwareCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks) {
  DispatchRounds(context.Rounds, [&](auto nr) { CryptCBC<decltype(nr)::value>(context, chain, data, blocks); });
}

#else

bool AESHardwareDetected() noexcept { return false; }
void AESHardwareCryptBlock(const TAESContext&, uint8_t*) { std::abort(); }
void AESHardwareCryptCBC(const TAESContext&, uint8_t*, uint8_t*, size_t) { std::abort(); }

#endif
