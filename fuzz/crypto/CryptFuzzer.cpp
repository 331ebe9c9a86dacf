// Decrypts arbitrary bytes as a payload, on the table-driven rounds and on the
// AES instructions, and checks that both agree, that a decrypted payload has
// the length its final block announces, and that whatever came out encrypts
// and decrypts back to itself. Also hashes the input as a pipe name.
//
// Input: one byte choosing the key length (its low six bits, up to 40) and
// whether to round-trip the rest as plaintext (its top bit), then the payload.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "crypto/AES.h"
#include "crypto/CryptStream.h"
#include "crypto/KeyHash.h"

namespace {

constexpr uint8_t kKeyBytes[40] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d,
                                   0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3,
                                   0x09, 0x14, 0xdf, 0xf4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

void Check(bool condition) {
  if (!condition) std::abort();
}

// The plaintext, or nothing when the payload was rejected.
std::optional<std::vector<uint8_t>> Decrypt(std::vector<uint8_t> payload, int32_t keyLength, bool hardware) {
  SetAESHardwareEnabled(hardware);
  const int64_t blocks = static_cast<int64_t>(payload.size() / 16);
  TBytesStream source(payload);
  TBytesStream dest;
  try {
    CryptStream(source, dest, kKeyBytes, keyLength, false);
  } catch (const ECipherException& e) {
    Check(e.Message() == "Invalid file format.");
    // Only the final block can be at fault: a short payload before anything
    // is written, or a bad count after every middle block is.
    Check(dest.Size() == (blocks < 2 ? 0 : 16 * (blocks - 2)));
    return std::nullopt;
  }
  Check(blocks >= 2);
  Check(source.Position() == 16 * blocks);  // trailing bytes are never read
  Check(dest.Size() >= 16 * (blocks - 2) && dest.Size() <= 16 * (blocks - 2) + 15);
  return dest.Bytes();
}

std::vector<uint8_t> Encrypt(std::vector<uint8_t> plaintext, int32_t keyLength) {
  TBytesStream source(plaintext);
  TBytesStream dest;
  CryptStream(source, dest, kKeyBytes, keyLength, true);
  Check(dest.Size() == static_cast<int64_t>(16 * (plaintext.size() / 16 + 2)));
  return dest.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t keyLength = (data[0] & 0x3F) % 41;
  const bool roundTripInput = (data[0] & 0x80) != 0;
  const std::vector<uint8_t> payload(data + 1, data + size);

  const auto byTables = Decrypt(payload, keyLength, false);
  if (AESHardwareSupported()) Check(Decrypt(payload, keyLength, true) == byTables);

  if (byTables) {
    SetAESHardwareEnabled(AESHardwareSupported());
    Check(Decrypt(Encrypt(*byTables, keyLength), keyLength, false) == byTables);
  }
  if (roundTripInput) {
    SetAESHardwareEnabled(false);
    const auto encrypted = Encrypt(payload, keyLength);
    Check(Decrypt(encrypted, keyLength, AESHardwareSupported()) == payload);
  }

  uint8_t key[300];
  KeyHash(key, static_cast<int32_t>(sizeof key), data, static_cast<int32_t>(size));
  std::u16string name;
  for (size_t i = 0; i + 1 < size && i < 512; i += 2) name += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  TKey256 transportKey;
  DeriveTransportKey(transportKey.data(), 32, name);
  return 0;
}
