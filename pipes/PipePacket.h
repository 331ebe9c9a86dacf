#pragma once
// Framing of messages too large for one pipe message, and of every stream a
// client sends: a start packet, the payload in chunks of at most
// kPipeMaxChunk bytes, an end packet. Each packet and each chunk is one pipe
// message.

#include <cstdint>
#include <cstring>

// The largest message written in one piece; larger records are split.
inline constexpr int32_t kPipeMaxChunk = 65534;

// A control packet is 16 bytes: four little-endian words
// (size 16, magic, kind, magic).
inline constexpr int32_t kControlPacketSize = 16;
inline constexpr uint32_t kPacketMagic = 0x4347414D;  // "MAGC"
inline constexpr uint32_t kPacketStart = 0x424D5453;  // "STMB"
inline constexpr uint32_t kPacketEnd = 0x424D5445;    // "ETMB"

struct TControlPacket {
  uint32_t Size;
  uint32_t Magic;
  uint32_t Kind;
  uint32_t Magic2;
};
static_assert(sizeof(TControlPacket) == kControlPacketSize);

inline TControlPacket MakeControlPacket(uint32_t kind) { return {16, kPacketMagic, kind, kPacketMagic}; }

// Whether a complete message of size bytes is a control packet; if so, kind
// receives its kind word. Anything else, a 16-byte look-alike included, is
// data.
inline bool IsControlPacket(const void* message, int64_t size, uint32_t& kind) {
  if (size != kControlPacketSize) return false;
  TControlPacket p;
  std::memcpy(&p, message, sizeof p);
  if (p.Size != 16 || p.Magic != kPacketMagic || p.Magic2 != kPacketMagic) return false;
  kind = p.Kind;
  return true;
}
