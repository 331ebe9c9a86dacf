#include "crypto/CryptStream.h"

#include <algorithm>
#include <cstring>

#include "crypto/AES.h"
#include "rtl/SecureZero.h"
#include "rtl/SystemSources.h"

// The wipe value is fixed at 0 in every run: both ends of the pipe and every
// reader of a wiped buffer see the same bytes, and the table needs no
// start-up code, so it is ready even for other units' start-up code.
constinit const uint8_t WipePattern[kWipePatternSize] = {};

namespace {

constexpr int32_t kBlockSize = 16;
// Blocks move between the streams in chunks of this many, so that stream
// calls are few and the cipher can work on several blocks at once.
constexpr int32_t kChunkBlocks = 256;

[[noreturn]] void RaiseInvalidFormat() { throw ECipherException("Invalid file format."); }

// Everything of a call that holds key material or plaintext; wiped on every
// way out, exceptions included.
struct TCryptFrame {
  TAESContext Context;
  uint8_t Chain[kBlockSize] = {};
  uint8_t Block[kBlockSize] = {};
  alignas(16) uint8_t Chunk[kChunkBlocks * kBlockSize];

  TCryptFrame() = default;
  TCryptFrame(const TCryptFrame&) = delete;
  TCryptFrame& operator=(const TCryptFrame&) = delete;
  ~TCryptFrame() { SecureZero(this, sizeof *this); }
};

// Reads count bytes unless the source ends first; returns how many came. A
// stream may hand over less than asked and still have more to give, so only
// a read that brings nothing counts as the end.
int32_t ReadFully(TStream& source, uint8_t* buffer, int32_t count) {
  int32_t got = 0;
  while (got < count) {
    const int32_t n = source.Read(buffer + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// Runs `blocks` whole blocks from source through CBC into dest. A source
// that ends early still has its complete blocks processed and written, as
// reading block by block would have done, before the payload is rejected.
void CryptBlocks(TCryptFrame& frame, TStream& source, TStream& dest, int64_t blocks) {
  while (blocks > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(blocks, kChunkBlocks)) * kBlockSize;
    const int32_t got = ReadFully(source, frame.Chunk, want);
    const int32_t whole = got / kBlockSize;
    AESCryptCBC(frame.Context, frame.Chain, frame.Chunk, static_cast<size_t>(whole));
    dest.Write(frame.Chunk, whole * kBlockSize);
    if (got < want) RaiseInvalidFormat();
    blocks -= whole;
  }
}

void Encrypt(TCryptFrame& frame, TStream& source, TStream& dest, int64_t blocks, int32_t tail) {
  // The initial block only seeds the chain, and its encryption becomes the
  // first block on the wire. Bytes 2..15 come from the system's random
  // source, so that block is unpredictable and equal messages never encrypt
  // alike.
  uint8_t* p0 = frame.Chain;
  SystemRandomBytes(p0 + 2, kBlockSize - 2);
  p0[0] = static_cast<uint8_t>(TickCount());
  p0[1] = static_cast<uint8_t>(TickCount());
  AESCryptBlock(frame.Context, p0);
  dest.Write(frame.Chain, kBlockSize);

  CryptBlocks(frame, source, dest, blocks);

  std::memset(frame.Block, 0, kBlockSize);
  if (tail > 0 && ReadFully(source, frame.Block, tail) < tail) RaiseInvalidFormat();
  frame.Block[kBlockSize - 1] = static_cast<uint8_t>(tail);
  AESCryptBlockCBC(frame.Context, frame.Chain, frame.Block);
  dest.Write(frame.Block, kBlockSize);
}

void Decrypt(TCryptFrame& frame, TStream& source, TStream& dest, int64_t blocks) {
  // A source too short for the initial block is caught at the final block.
  ReadFully(source, frame.Chain, kBlockSize);
  if (blocks > 2) CryptBlocks(frame, source, dest, blocks - 2);

  if (ReadFully(source, frame.Block, kBlockSize) < kBlockSize) RaiseInvalidFormat();
  AESCryptBlockCBC(frame.Context, frame.Chain, frame.Block);
  const uint8_t count = frame.Block[kBlockSize - 1];
  // A well-formed final block never counts more than 15 bytes; taking more
  // would reach past the block.
  if (count >= kBlockSize) RaiseInvalidFormat();
  dest.Write(frame.Block, count);
}

}  // namespace

void CryptStream(TStream& source, TStream& dest, const void* key, int32_t keyLength, bool encrypt) {
  TCryptFrame frame;
  AESInitContext(key, keyLength, frame.Context, encrypt);
  const int64_t remaining = std::max<int64_t>(source.Size() - source.Position(), 0);
  const int64_t blocks = remaining / kBlockSize;
  if (encrypt)
    Encrypt(frame, source, dest, blocks, static_cast<int32_t>(remaining % kBlockSize));
  else
    Decrypt(frame, source, dest, blocks);
}

void WipeStream(TStream& stream) {
  const int64_t size = stream.Size();
  stream.SetPosition(0);
  int64_t position = 0;
  while (position < size) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(size - position, kWipePatternSize));
    // A stream that refuses to write would otherwise keep this loop going.
    if (stream.Write(WipePattern, count) <= 0) break;
    position = stream.Position();
  }
  // The pattern went into memory that is about to be freed; the compiler
  // must not drop those writes as dead.
  __asm__ __volatile__("" : : "r"(&stream) : "memory");
}
