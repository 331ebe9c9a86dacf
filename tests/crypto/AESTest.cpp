/*
 * Checks the AES block cipher, its key set-up, the CBC steps and XorBytes against known answers
 * and against each other. A test builds a TAESContext from key bytes, a claimed key length and a
 * direction, then runs blocks through it in place; CryptBlock does this with a fresh context per
 * call. The AESTest cases repeat for each parameter of the AESPathTest fixture, while the AESPaths
 * cases switch between tables and hardware themselves and hold a TAESPathRestore meanwhile. Random
 * inputs come from fixed seeds, so a failing input comes back on the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "CryptoTestSupport.h"
#include "crypto/AES.h"

namespace {

// A shorter sequence is a prefix of a longer one; the odd-length test relies on this when it
// compares a cut key with Sequence(16).
std::vector<uint8_t> Sequence(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// The claimed keyLength is separate from key.size(), so a test can pass a long buffer with a
// shorter or negative length. The block is taken by value because the cipher works in place.
std::vector<uint8_t> CryptBlock(const std::vector<uint8_t>& key, size_t keyLength, bool encrypt,
                                std::vector<uint8_t> block) {
  TAESContext context;
  AESInitContext(key.data(), static_cast<int32_t>(keyLength), context, encrypt);
  AESCryptBlock(context, block.data());
  return block;
}

const std::vector<uint8_t> kFipsPlaintext = Hex("00112233445566778899aabbccddeeff");

using AESTest = AESPathTest;
ZB_INSTANTIATE_AES_PATHS(AESTest);

TEST_P(AESTest, KnownAnswersForEveryWordCountBothDirections) {
  // Key 00 01 02 .. of each length, plaintext 00 11 22 .. ff.
  struct Row {
    const char* what;
    size_t keyLength;
    // Rounds are the key's 32-bit words plus six: 20 bytes are five words, hence 11.
    int32_t rounds;
    const char* ciphertext;
  };
  const Row rows[] = {
      {"FIPS-197 C.1", 16, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"FIPS-197 C.2", 24, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"FIPS-197 C.3", 32, 14, "8ea2b7ca516745bfeafc49904b496089"},
      // Five words: 11 rounds, SubWord alone at i mod 5 = 4 (which the
      // Rijndael proposal would leave out).
      {"five words", 20, 11, "5cd5d101309f64325cbc5627582d4c95"},
      // Seven words: 13 rounds, SubWord alone at i mod 7 = 4.
      {"seven words", 28, 13, "73ba76e0120cf3f29b6a564a3448e900"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto key = Sequence(row.keyLength);
    TAESContext context;
    AESInitContext(key.data(), static_cast<int32_t>(key.size()), context, true);
    EXPECT_EQ(context.Rounds, row.rounds);
    EXPECT_EQ(ToHex(CryptBlock(key, key.size(), true, kFipsPlaintext)), row.ciphertext);
    // Decrypting needs a context of its own, set up with encrypt false, so this checks the
    // decryption key schedule as well as the block step.
    EXPECT_EQ(CryptBlock(key, key.size(), false, Hex(row.ciphertext)), kFipsPlaintext);
  }
}

TEST_P(AESTest, Sp80038aCbcVectorsThroughTheChainingStep) {
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plaintext =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Row {
    const char* key;
    const char* ciphertext;
  };
  const Row rows[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const auto key = Hex(row.key);
    TAESContext encrypt, decrypt;
    AESInitContext(key.data(), static_cast<int32_t>(key.size()), encrypt, true);
    AESInitContext(key.data(), static_cast<int32_t>(key.size()), decrypt, false);

    auto data = plaintext;
    std::array<uint8_t, 16> chain;
    std::memcpy(chain.data(), iv.data(), 16);
    for (size_t k = 0; k < data.size(); k += 16) {
      AESCryptBlockCBC(encrypt, chain.data(), data.data() + k);
      // The block now holds ciphertext, which is the chain for the next one; the loop carries the
      // chain itself.
      std::memcpy(chain.data(), data.data() + k, 16);
    }
    EXPECT_EQ(ToHex(data), row.ciphertext);

    std::memcpy(chain.data(), iv.data(), 16);
    for (size_t k = 0; k < data.size(); k += 16) {
      std::array<uint8_t, 16> saved;
      // Decryption overwrites the ciphertext in place, yet the next block needs it as its chain,
      // so it is copied out first.
      std::memcpy(saved.data(), data.data() + k, 16);
      AESCryptBlockCBC(decrypt, chain.data(), data.data() + k);
      chain = saved;
    }
    EXPECT_EQ(data, plaintext);

    // The bulk form gives the same bytes and leaves the last ciphertext
    // block as the chain.
    data = plaintext;
    std::memcpy(chain.data(), iv.data(), 16);
    AESCryptCBC(encrypt, chain.data(), data.data(), data.size() / 16);
    EXPECT_EQ(ToHex(data), row.ciphertext);
    // Four blocks are 128 hex digits, so the last block starts at digit 96.
    EXPECT_EQ(ToHex(chain.data(), 16), std::string(row.ciphertext).substr(96));
    // The bulk call moved the chain on to the last ciphertext block; decryption has to start from
    // the IV again.
    std::memcpy(chain.data(), iv.data(), 16);
    AESCryptCBC(decrypt, chain.data(), data.data(), data.size() / 16);
    EXPECT_EQ(data, plaintext);
    EXPECT_EQ(ToHex(chain.data(), 16), std::string(row.ciphertext).substr(96));
  }
}

// Shows how a length that is no whole number of words, or out of range, maps to a standard key:
// below 16 bytes it is filled up with zeros, 17 to 19 are cut to 16, 25 is cut to 24, and above 32
// the rest is ignored.
TEST_P(AESTest, OddKeyLengthsAreClampedPaddedOrCut) {
  // Longer than the largest claimed length, 40, and non-zero past the first byte, so key bytes
  // wrongly taken in after a cut would change the ciphertext.
  const auto key = Sequence(48);
  struct Row {
    size_t keyLength;
    std::vector<uint8_t> sameAs;  // the standard key that must encrypt identically
    int32_t rounds;
  };
  // For example, padded(3, 16) is 00 01 02 followed by thirteen zero bytes.
  auto padded = [&](size_t length, size_t to) {
    auto k = Sequence(length);
    k.resize(to, 0);
    return k;
  };
  const Row rows[] = {
      {0, std::vector<uint8_t>(16, 0), 10},
      {3, padded(3, 16), 10},
      {8, padded(8, 16), 10},
      {17, Sequence(16), 10},
      {18, Sequence(16), 10},
      {19, Sequence(16), 10},
      {25, Sequence(24), 12},
      {33, Sequence(32), 14},
      {40, Sequence(32), 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keyLength);
    TAESContext context;
    AESInitContext(key.data(), static_cast<int32_t>(row.keyLength), context, true);
    EXPECT_EQ(context.Rounds, row.rounds);
    EXPECT_EQ(CryptBlock(key, row.keyLength, true, kFipsPlaintext),
              CryptBlock(row.sameAs, row.sameAs.size(), true, kFipsPlaintext));
  }
  // A negative length is no key at all.
  EXPECT_EQ(CryptBlock(key, static_cast<size_t>(-1), true, kFipsPlaintext),
            CryptBlock(std::vector<uint8_t>(16, 0), 16, true, kFipsPlaintext));
}

TEST_P(AESTest, DecryptionInvertsEncryptionForEveryKeyLength) {
  std::mt19937 rng(7);
  // Goes past 32 bytes so that cut keys are covered as well as padded ones.
  for (size_t keyLength = 0; keyLength <= 41; ++keyLength) {
    SCOPED_TRACE(keyLength);
    const auto key = RandomBytes(rng, keyLength);
    for (int n = 0; n < 4; ++n) {
      const auto block = RandomBytes(rng, 16);
      EXPECT_EQ(CryptBlock(key, keyLength, false, CryptBlock(key, keyLength, true, block)), block);
    }
  }
}

TEST(AESKeySetup, WritesNothingOutsideTheContextAndReadsOnlyTheKey) {
  // Guard bytes on both sides of the context show a write that runs over either end.
  struct Guarded {
    uint8_t before[64];
    TAESContext context;
    uint8_t after[64];
  };
  // The lengths sit around the edges: 16, 24 and 32 bytes, and 240, the size of the 60 round-key
  // words. With length 0 the vector's data() may be null.
  for (int32_t keyLength : {0, 1, 15, 16, 20, 23, 24, 28, 32, 33, 60, 239, 240, 241, 1000}) {
    SCOPED_TRACE(keyLength);
    // Exactly keyLength bytes on the heap: AddressSanitizer catches any read past them.
    std::vector<uint8_t> key(static_cast<size_t>(keyLength), 0x5A);
    Guarded guarded;
    // The fill is non-zero, so a schedule word or flag that set-up fails to write does not pass
    // for zero or false.
    std::memset(&guarded, 0xA5, sizeof guarded);
    AESInitContext(key.data(), keyLength, guarded.context, false);
    EXPECT_EQ(std::vector<uint8_t>(guarded.before, guarded.before + 64), std::vector<uint8_t>(64, 0xA5));
    EXPECT_EQ(std::vector<uint8_t>(guarded.after, guarded.after + 64), std::vector<uint8_t>(64, 0xA5));
    EXPECT_FALSE(guarded.context.Encrypt);
    // Words past the schedule are zero, not left over.
    for (int32_t i = 4 * (guarded.context.Rounds + 1); i < 60; ++i) EXPECT_EQ(guarded.context.RoundKeys[i], 0u) << i;
  }
}

TEST(AESPaths, HardwareAndTablesAgreeOnEveryKeyLength) {
  if (!AESHardwareSupported()) GTEST_SKIP() << "no AES instructions here";
  const TAESPathRestore restore;
  std::mt19937 rng(11);
  for (size_t keyLength = 0; keyLength <= 40; ++keyLength) {
    SCOPED_TRACE(keyLength);
    const auto key = RandomBytes(rng, keyLength);
    for (bool encrypt : {true, false}) {
      // One context serves both paths, so its round keys must suit the tables and the hardware
      // alike.
      TAESContext context;
      AESInitContext(key.data(), static_cast<int32_t>(keyLength), context, encrypt);
      for (int n = 0; n < 16; ++n) {
        auto viaTables = RandomBytes(rng, 16);
        auto viaHardware = viaTables;
        SetAESHardwareEnabled(false);
        AESCryptBlock(context, viaTables.data());
        SetAESHardwareEnabled(true);
        AESCryptBlock(context, viaHardware.data());
        ASSERT_EQ(viaTables, viaHardware) << "encrypt " << encrypt;
      }
      // Runs of every length around the hardware path's group of eight.
      for (size_t blocks : {1u, 7u, 8u, 9u, 16u, 17u, 31u}) {
        // Runs of 1 and 7 stay below a group, 8 and 16 fill groups exactly, 9 and 17 leave one
        // block over, and 31 is three groups and seven blocks.
        const auto iv = RandomBytes(rng, 16);
        auto viaTables = RandomBytes(rng, 16 * blocks);
        auto viaHardware = viaTables;
        auto chainTables = iv, chainHardware = iv;
        SetAESHardwareEnabled(false);
        AESCryptCBC(context, chainTables.data(), viaTables.data(), blocks);
        SetAESHardwareEnabled(true);
        AESCryptCBC(context, chainHardware.data(), viaHardware.data(), blocks);
        ASSERT_EQ(viaTables, viaHardware) << "encrypt " << encrypt << ", blocks " << blocks;
        // The chain is compared too, since a later call would continue from it.
        ASSERT_EQ(chainTables, chainHardware);
      }
    }
  }
}

TEST(AESPaths, HardwareCannotBeSwitchedOnWhereUnsupported) {
  const TAESPathRestore restore;
  SetAESHardwareEnabled(true);
  // Where the instructions are missing, the request to switch on must have no effect.
  EXPECT_EQ(AESHardwareEnabled(), AESHardwareSupported());
  SetAESHardwareEnabled(false);
  EXPECT_FALSE(AESHardwareEnabled());
}

TEST(XorBytes, CoversWholeWordsAndTheRemainder) {
  std::mt19937 rng(3);
  for (uint32_t count = 0; count <= 19; ++count) {
    SCOPED_TRACE(count);
    // Odd offsets: the routine must not assume aligned buffers.
    auto dest = RandomBytes(rng, 24), source = RandomBytes(rng, 24);
    auto expected = dest;
    // The largest count touches source bytes 3 to 21, inside the 24. Comparing the whole buffer
    // afterwards also shows that bytes outside the range stay unchanged.
    for (uint32_t k = 0; k < count; ++k) expected[1 + k] ^= source[3 + k];
    XorBytes(dest.data() + 1, source.data() + 3, count);
    EXPECT_EQ(dest, expected);
  }
}

}  // namespace
