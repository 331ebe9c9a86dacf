#pragma once
// The constant tables of the cipher, computed by the compiler: the S-box and
// its inverse, the round constants, the encryption round tables Te0..Te3
// (SubBytes and MixColumns folded together) and the decryption tables U0..U3
// (InvMixColumns alone; InvSubBytes always uses the byte inverse S-box).
// Words pack row 0 in their lowest byte.

#include <array>
#include <cstdint>

namespace aes_tables {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

constexpr uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr ByteTable MakeSBox() {
  // Multiplicative inverses through powers of the generator 3.
  ByteTable exp{}, log{};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = GMul(x, 3);
  }
  ByteTable sbox{};
  for (int v = 0; v < 256; ++v) {
    const uint8_t inverse = v == 0 ? 0 : exp[(255 - log[v]) % 255];
    sbox[v] = static_cast<uint8_t>(inverse ^ Rotl8(inverse, 1) ^ Rotl8(inverse, 2) ^ Rotl8(inverse, 3) ^
                                   Rotl8(inverse, 4) ^ 0x63);
  }
  return sbox;
}

constexpr ByteTable MakeInverse(const ByteTable& table) {
  ByteTable inverse{};
  for (int v = 0; v < 256; ++v) inverse[table[v]] = static_cast<uint8_t>(v);
  return inverse;
}

// Column `column` of a circulant matrix whose first column is `first`, times
// sub[x], packed with row 0 lowest.
constexpr WordTable MakeColumnTable(const std::array<uint8_t, 4>& first, int column, const ByteTable& sub) {
  WordTable table{};
  for (int v = 0; v < 256; ++v) {
    uint32_t word = 0;
    for (int row = 0; row < 4; ++row)
      word |= static_cast<uint32_t>(GMul(sub[v], first[(row - column + 4) % 4])) << (8 * row);
    table[v] = word;
  }
  return table;
}

constexpr ByteTable MakeIdentity() {
  ByteTable identity{};
  for (int v = 0; v < 256; ++v) identity[v] = static_cast<uint8_t>(v);
  return identity;
}

alignas(64) inline constexpr ByteTable SBox = MakeSBox();
alignas(64) inline constexpr ByteTable InvSBox = MakeInverse(SBox);

inline constexpr std::array<uint8_t, 4> kMixColumn0 = {0x02, 0x01, 0x01, 0x03};
inline constexpr std::array<uint8_t, 4> kInvMixColumn0 = {0x0E, 0x09, 0x0D, 0x0B};

// Each family is one array, so that a round needs a single base address.
alignas(64) inline constexpr std::array<WordTable, 4> Te = {
    MakeColumnTable(kMixColumn0, 0, SBox), MakeColumnTable(kMixColumn0, 1, SBox), MakeColumnTable(kMixColumn0, 2, SBox),
    MakeColumnTable(kMixColumn0, 3, SBox)};

alignas(64) inline constexpr std::array<WordTable, 4> U = {
    MakeColumnTable(kInvMixColumn0, 0, MakeIdentity()), MakeColumnTable(kInvMixColumn0, 1, MakeIdentity()),
    MakeColumnTable(kInvMixColumn0, 2, MakeIdentity()), MakeColumnTable(kInvMixColumn0, 3, MakeIdentity())};

// Rcon[j] for j = 1..10 (index 0 unused): x^(j-1) in the lowest byte.
inline constexpr std::array<uint32_t, 11> Rcon = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

static_assert(SBox[0x00] == 0x63 && SBox[0x53] == 0xED && InvSBox[0x63] == 0x00);
static_assert(Te[0][0x00] == 0xA56363C6u);  // {c6, 63, 63, a5}: S(0)=63 times {02, 01, 01, 03}
static_assert(U[0][0x01] == 0x0B0D090Eu);

}  // namespace aes_tables
