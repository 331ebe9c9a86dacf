#pragma once
// The packet framing of large pipe messages, as the application reads and
// writes it: a 16-byte start packet, the payload in data messages, a 16-byte
// end packet. Kept apart from the host's pipe code on purpose, so that a
// mistake in one cannot hide in both ends.

#include <array>
#include <cstddef>
#include <cstdint>

// The largest data message the application writes; readers take any size.
inline constexpr size_t kPeerChunkSize = 65534;

inline constexpr uint32_t kPeerPacketMagic = 0x4347414D;  // "MAGC"
inline constexpr uint32_t kPeerPacketStart = 0x424D5453;  // "STMB"
inline constexpr uint32_t kPeerPacketEnd = 0x424D5445;    // "ETMB"

enum class TPeerPacketKind { Data, Start, End, OtherControl };

inline uint32_t PeerReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A message is a control packet exactly when it is 16 bytes long, its first
// word is 16 and its second and fourth words are the magic; anything else,
// a 16-byte look-alike included, is data.
inline TPeerPacketKind ClassifyPeerMessage(const uint8_t* message, size_t size) {
  if (size != 16 || PeerReadWord(message) != 16 || PeerReadWord(message + 4) != kPeerPacketMagic ||
      PeerReadWord(message + 12) != kPeerPacketMagic) {
    return TPeerPacketKind::Data;
  }
  switch (PeerReadWord(message + 8)) {
    case kPeerPacketStart:
      return TPeerPacketKind::Start;
    case kPeerPacketEnd:
      return TPeerPacketKind::End;
    default:
      return TPeerPacketKind::OtherControl;
  }
}

inline std::array<uint8_t, 16> PeerControlPacket(uint32_t kind) {
  std::array<uint8_t, 16> packet{};
  const uint32_t words[4] = {16, kPeerPacketMagic, kind, kPeerPacketMagic};
  for (size_t w = 0; w < 4; ++w) {
    for (size_t b = 0; b < 4; ++b) packet[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return packet;
}
