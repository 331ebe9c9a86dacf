#pragma once
// The encrypted payload every pipe message carries, and the wiping of
// plaintext streams.
//
// A plaintext of L bytes becomes 16 * (L / 16 + 2) bytes: AES-CBC with an
// all-zero IV over an initial block P0 (two tick-count bytes, the rest
// random), the complete 16-byte plaintext blocks, and a final block holding
// the last L % 16 bytes, zero padding and, in its byte 15, that count.
// Nothing authenticates a payload.

#include <cstddef>
#include <cstdint>

#include "rtl/Exception.h"
#include "rtl/Streams.h"

// A payload that cannot be decrypted. Its message is always "Invalid file format.".
ZB_DECLARE_EXCEPTION(ECipherException, Exception);

inline constexpr size_t kWipePatternSize = 4096;

// What WipeStream writes: 4096 bytes, every one of them 0, ready before any
// code of the program runs.
extern const uint8_t WipePattern[kWipePatternSize];

// Reads source from its position to its end and writes the payload
// (encrypt true) or the plaintext (encrypt false) to dest at its position,
// keyed by keyLength bytes at key. Both streams are left after the last byte
// moved. Raises ECipherException "Invalid file format." when a block cannot be
// read in full, or, decrypting, when the final block's count exceeds 15; what
// was written to dest before that stays there.
void CryptStream(TStream& source, TStream& dest, const void* key, int32_t keyLength, bool encrypt);

// Overwrites every byte of stream, from 0 to its size, with WipePattern in
// chunks of at most 4096 bytes. The size does not change; the position ends
// at the end.
void WipeStream(TStream& stream);
