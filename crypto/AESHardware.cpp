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

ZB_AESNI void LoadEncryptKeys(const TAESContext& context, TRoundKeys& keys) {
  for (int r = 0; r <= context.Rounds; ++r) keys.K[r] = Load(context.RoundKeys + 4 * r);
}

// The instructions implement the equivalent inverse cipher, which wants the
// round keys in reverse order with InvMixColumns applied to the middle ones.
ZB_AESNI void LoadDecryptKeys(const TAESContext& context, TRoundKeys& keys) {
  const int nr = context.Rounds;
  keys.K[0] = Load(context.RoundKeys + 4 * nr);
  for (int r = 1; r < nr; ++r) keys.K[r] = _mm_aesimc_si128(Load(context.RoundKeys + 4 * (nr - r)));
  keys.K[nr] = Load(context.RoundKeys);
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
ZB_AESNI void CryptCBC(const TRoundKeys& keys, bool encrypt, uint8_t* chain, uint8_t* data, size_t blocks) {
  if (encrypt)
    EncryptCBC<NR>(keys, chain, data, blocks);
  else
    DecryptCBC<NR>(keys, chain, data, blocks);
}

template <int NR>
ZB_AESNI void CryptOne(const TRoundKeys& keys, bool encrypt, uint8_t* block) {
  const __m128i x = _mm_xor_si128(Load(block), keys.K[0]);
  Store(block, encrypt ? EncryptRounds<NR>(keys, x) : DecryptRounds<NR>(keys, x));
}

ZB_AESNI void LoadKeys(const TAESContext& context, TRoundKeys& keys) {
  if (context.Encrypt)
    LoadEncryptKeys(context, keys);
  else
    LoadDecryptKeys(context, keys);
}

}  // namespace

bool AESHardwareDetected() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0;
}

ZB_AESNI void AESHardwareCryptBlock(const TAESContext& context, uint8_t* block) {
  TRoundKeys keys;
  LoadKeys(context, keys);
  switch (context.Rounds) {
    case 10:
      CryptOne<10>(keys, context.Encrypt, block);
      break;
    case 11:
      CryptOne<11>(keys, context.Encrypt, block);
      break;
    case 12:
      CryptOne<12>(keys, context.Encrypt, block);
      break;
    case 13:
      CryptOne<13>(keys, context.Encrypt, block);
      break;
    case 14:
      CryptOne<14>(keys, context.Encrypt, block);
      break;
    default:
      std::abort();  // AESInitContext never sets another count
  }
  SecureZero(&keys, sizeof keys);
}

ZB_AESNI void AESHardwareCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks) {
  TRoundKeys keys;
  LoadKeys(context, keys);
  switch (context.Rounds) {
    case 10:
      CryptCBC<10>(keys, context.Encrypt, chain, data, blocks);
      break;
    case 11:
      CryptCBC<11>(keys, context.Encrypt, chain, data, blocks);
      break;
    case 12:
      CryptCBC<12>(keys, context.Encrypt, chain, data, blocks);
      break;
    case 13:
      CryptCBC<13>(keys, context.Encrypt, chain, data, blocks);
      break;
    case 14:
      CryptCBC<14>(keys, context.Encrypt, chain, data, blocks);
      break;
    default:
      std::abort();
  }
  SecureZero(&keys, sizeof keys);
}

#else

bool AESHardwareDetected() noexcept { return false; }
void AESHardwareCryptBlock(const TAESContext&, uint8_t*) { std::abort(); }
void AESHardwareCryptCBC(const TAESContext&, uint8_t*, uint8_t*, size_t) { std::abort(); }

#endif
