#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "crypto/KeyHash.h"
#include "crypto/KeyHashConstants.h"
#include "rtl/Encoding.h"

namespace {

using key_hash_constants::kInitialPool;
using key_hash_constants::kInitialStirWord;

std::vector<uint8_t> Hash(const std::string& data, int32_t outputLength) {
  std::vector<uint8_t> out(static_cast<size_t>(std::max(outputLength, 0)));
  KeyHash(out.data(), outputLength, data.data(), static_cast<int32_t>(data.size()));
  return out;
}

std::string Name300() {
  std::string name;
  for (int i = 0; i < 300; ++i) name += static_cast<char>('A' + i % 26);
  return name;
}

// These keys pin every constant of the hash: a changed pool byte, stir word,
// lane constant or shift amount changes at least one of them, and a key that
// changes locks the host out of every desktop application already deployed.
TEST(KeyHash, GoldenTransportKeys) {
  struct Row {
    const char* label;
    std::u16string pipeName;
    const char* key;
  };
  std::u16string name300;
  for (char c : Name300()) name300 += static_cast<char16_t>(c);
  const Row rows[] = {
      {"user pipe", u"CORP.jdoe.zb19", "92fd879188e582538076b5f156474d2f9a356e1a652337b9c8b7d492bf82f0d0"},
      {"empty name", u"", "111b96fcf7e1f2569b863e1e31150aafad50300b636dbd0876c0eb77ca3f896e"},
      {"300 bytes, wrapping the pool", name300, "1543d9211ce483ef54d41d66ef91d005dc17a3944ff095b88b0db4370f417454"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TKey256 key{};
    DeriveTransportKey(key.data(), 32, row.pipeName);
    EXPECT_EQ(ToHex(key.data(), key.size()), row.key);
  }
}

// The name is hashed in the system's ANSI code page, as the desktop
// application hashes it: "ü" is the one byte FC in code page 1252, not
// the two bytes of UTF-8, and the key differs accordingly.
TEST(KeyHash, GoldenKeyOfANonAsciiNameComesFromTheAnsiCodePage) {
  ASSERT_EQ(Utf16ToAnsi(u"\u00FC"), "\xFC") << "the key below is that of code page 1252";
  TKey256 key{};
  DeriveTransportKey(key.data(), 32, u"CORP.m\u00FCller.zb19");
  EXPECT_EQ(ToHex(key.data(), key.size()), "4b5aff9d9693c10c7779b2a42c9e216d3723b835a5958fc723ab3d06f5860352");
  const std::vector<uint8_t> derived(key.begin(), key.end());
  EXPECT_EQ(derived, Hash("CORP.m\xFCller.zb19", 32));
  EXPECT_NE(derived, Hash("CORP.m\xC3\xBCller.zb19", 32)) << "UTF-8 bytes give another key";
}

TEST(KeyHash, GoldenWholePoolAndAllFourLanes) {
  // All 16 pool blocks, so every byte of the initial pool table counts.
  EXPECT_EQ(
      ToHex(Hash("CORP.jdoe.zb19", 256)),
      "92fd879188e582538076b5f156474d2f9a356e1a652337b9c8b7d492bf82f0d0b96990c76e06322feb24c572b9e679aec76c7bc0809036"
      "b11c9dbfc0a97e3c1c6af454c0ce574b6c5fe126a26e324d20c62abf332bbe48e77092cb28271aa2c4359f0671c78a6bd2f8e249e7557"
      "5e69ce68c823682530225f6a444423b3e9fcb89295258ad32009f0ea57657cde4d226dcb0ec06eb3d7df6039718c0bc1f351f1d1e2342"
      "914d6052416908b36196cf88de8f5a5e3affaee4414b72c1a9701a32f492499f10ddb28d52ef042b452894c2cd3f554bd9d205dfe61cea"
      "a47988e2ea06dd7ccc58ce51f9b7e3ee03f89017e70ad43adcc8475cd7983c28819211e095");
  // Lanes 2 and 3 never reach the output; their constants are pinned here.
  TKeyHashState state;
  KeyHashInit(state);
  KeyHashUpdate(state, "CORP.jdoe.zb19", 14);
  uint8_t unused[1];
  KeyHashFinal(state, unused, 0);
  TKeyHashSubkeys subkeys;
  KeyHashSetupSubkeys(state.StirWords, subkeys);
  EXPECT_EQ(subkeys.RoundCount, 8);
  const uint32_t expected[32] = {0x212159B8, 0x3D65E683, 0x14094724, 0xF5D01A41, 0x20827F97, 0x2DEDC7FB, 0xB26F6F63,
                                 0x227A5F10, 0x28AC03BD, 0x21EAEB72, 0x08ABB565, 0xE58AA4E3, 0x02998C24, 0xB14A817B,
                                 0x56230BF9, 0x554BC102, 0xADD5F7EA, 0x273ADD41, 0x247D165F, 0xD8F9D0C5, 0x46C707A3,
                                 0x2A6889DD, 0xBC2721F7, 0x4600B45C, 0xE4C2D6A0, 0xAFE765E4, 0x63CB1B67, 0x35FF03B5,
                                 0x096B7566, 0x45AFC323, 0x94AA0E5C, 0x67CB43E0};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(subkeys.Subkeys[i], expected[i]) << "word " << i;
}

// A shift of 0 or 32 would leave a stir word as it is.
static_assert(std::ranges::all_of(key_hash_constants::kStirShifts, [](int q) { return q >= 1 && q <= 31; }),
              "every stir shift is a real rotation");

// The stir words a state holds after absorbing `data` and the padding,
// worked out from the rule: bytes go into X0 and X1 in turn and every eighth
// byte stirs.
TEST(KeyHash, PaddingCompletesTheGroupWithExactlyOneMoreStir) {
  struct Row {
    std::string data;
    int stirs;  // in all, padding included
  };
  const Row rows[] = {{"", 1}, {"1234567", 1}, {"12345678", 2}, {"123456789", 2}, {"0123456789abcdef", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    std::string padded = row.data + '\x01';
    while (padded.size() % 8 != 0) padded += '\0';
    uint32_t expected[4] = {kInitialStirWord, kInitialStirWord, kInitialStirWord, kInitialStirWord};
    int stirs = 0;
    for (size_t group = 0; group < padded.size(); group += 8) {
      uint8_t bytes[8];
      std::memcpy(bytes, &expected[0], 4);
      std::memcpy(bytes + 4, &expected[1], 4);
      for (int k = 0; k < 8; ++k) bytes[k] ^= static_cast<uint8_t>(padded[group + k]);
      std::memcpy(&expected[0], bytes, 4);
      std::memcpy(&expected[1], bytes + 4, 4);
      KeyHashStir(expected);
      ++stirs;
    }
    EXPECT_EQ(stirs, row.stirs);

    TKeyHashState state;
    KeyHashInit(state);
    KeyHashUpdate(state, row.data.data(), static_cast<int32_t>(row.data.size()));
    uint8_t unused[1];
    KeyHashFinal(state, unused, 0);
    EXPECT_EQ(state.GroupPos, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(state.StirWords[i], expected[i]) << "X" << i;
  }
}

TEST(KeyHash, SevenBytesDoNotStirYetEightDo) {
  TKeyHashState state;
  KeyHashInit(state);
  KeyHashUpdate(state, "1234567", 7);
  EXPECT_EQ(state.GroupPos, 7);
  EXPECT_EQ(state.StirWords[2], kInitialStirWord);  // X2, X3 change only by stirring
  EXPECT_EQ(state.StirWords[3], kInitialStirWord);
  KeyHashUpdate(state, "8", 1);
  EXPECT_EQ(state.GroupPos, 0);
  EXPECT_NE(state.StirWords[2], kInitialStirWord);
}

TEST(KeyHash, LongInputWrapsAroundThePool) {
  std::vector<uint8_t> data(257, 0);
  data[0] = 0x11;
  data[255] = 0x44;
  data[256] = 0x22;
  TKeyHashState state;
  KeyHashInit(state);
  KeyHashUpdate(state, data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(state.PoolPos, 1);
  EXPECT_EQ(state.Pool[0], kInitialPool[0] ^ 0x11 ^ 0x22);
  EXPECT_EQ(state.Pool[255], kInitialPool[255] ^ 0x44);
  EXPECT_EQ(state.Pool[1], kInitialPool[1]);
}

TEST(KeyHash, NothingIsAbsorbedForCountsOfZeroOrLess) {
  TKeyHashState fresh, state;
  KeyHashInit(fresh);
  KeyHashInit(state);
  KeyHashUpdate(state, "abc", 0);
  KeyHashUpdate(state, "abc", -5);
  EXPECT_EQ(std::memcmp(&fresh, &state, sizeof state), 0);
}

TEST(KeyHash, OutputLengthsAndThePrefixProperty) {
  struct Row {
    int32_t asked;
    size_t written;
  };
  const auto full = Hash("CORP.jdoe.zb19", 256);
  for (const Row& row : {Row{-1, 0}, Row{0, 0}, Row{1, 1}, Row{32, 32}, Row{256, 256}, Row{300, 256}}) {
    SCOPED_TRACE(row.asked);
    std::vector<uint8_t> out(400, 0xA5);
    KeyHash(out.data(), row.asked, "CORP.jdoe.zb19", 14);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + row.written),
              std::vector<uint8_t>(full.begin(), full.begin() + row.written));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + row.written, out.end()),
              std::vector<uint8_t>(400 - row.written, 0xA5));
  }
}

TEST(KeyHash, DifferentNamesGiveDifferentKeys) {
  EXPECT_NE(Hash("CORP.jdoe.zb19", 32), Hash("CORP.jdoe.zb18", 32));
  EXPECT_NE(Hash("", 32), Hash(std::string(1, '\0'), 32));  // the padding is not confused with data
}

}  // namespace
