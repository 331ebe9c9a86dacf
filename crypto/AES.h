#pragma once
// AES (Rijndael with a 16-byte block) for keys of any length: the key's word
// count is clamped to 4..8, so 16-, 24- and 32-byte keys give FIPS-197 AES,
// shorter keys are padded with zero bytes and longer ones cut. A context is
// set up for one direction and then only read, so any number of threads may
// use one at once.
//
// Blocks are transformed by table-driven rounds, or by the processor's AES
// instructions where it has them; both give the same bytes.

#include <cstddef>
#include <cstdint>

struct TAESContext {
  bool Encrypt;    // true: the transforms encrypt; false: they decrypt
  int32_t Rounds;  // Nk + 6: 10, 11, 12, 13 or 14
  // The expanded key w[0] .. w[4 * (Rounds + 1) - 1], each word holding four
  // key-schedule bytes with the first lowest in memory; the rest stay zero.
  // Decryption uses this same schedule.
  uint32_t RoundKeys[60];
};

// Fills context for the given direction from keyLength bytes at key (a
// negative length counts as 0). Touches nothing but context.
void AESInitContext(const void* key, int32_t keyLength, TAESContext& context, bool encrypt);

// Encrypts or decrypts (as the context says) the 16 bytes at block in place.
void AESCryptBlock(const TAESContext& context, uint8_t* block);

// One cipher-block-chaining step on the 16 bytes at block, in place:
// encrypting, block := E(block XOR chain); decrypting, block := D(block) XOR
// chain. The chain is only read; keeping it current is the caller's job.
void AESCryptBlockCBC(const TAESContext& context, const uint8_t* chain, uint8_t* block);

// CBC over `blocks` whole blocks at data, in place, starting from and
// updating chain (afterwards it holds the last ciphertext block, ready for the
// next call). On the hardware path decryption works on eight blocks at once.
void AESCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks);

// dest[k] ^= source[k] for k < count.
void XorBytes(void* dest, const void* source, uint32_t count);

// Whether this processor offers the AES instructions.
bool AESHardwareSupported() noexcept;
// Whether the transforms currently use them: on by default where supported.
bool AESHardwareEnabled() noexcept;
// Switches the hardware path on or off, process-wide (tests and benchmarks
// compare the two paths). Switching on where unsupported has no effect.
void SetAESHardwareEnabled(bool enabled) noexcept;
