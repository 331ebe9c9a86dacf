/*
 * Checks CryptStream in both directions, and WipeStream. An encrypted payload is an initial block,
 * the full data blocks and a final block whose last byte counts the tail bytes, chained by CBC
 * from a zero IV. Crypt runs the real code over memory streams, while PlainCbcDecrypt and
 * PlainCbcEncrypt redo the chaining from single block calls, so tests can look inside a payload or
 * build one that CryptStream would not write. The small stream classes overstate their size, hand
 * out short reads or log writes to reach the failure and boundary cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "crypto/AES.h"
#include "crypto/CryptStream.h"
#include "rtl/SystemSources.h"

namespace {

// These are 32 bytes; the calls below that pass a literal 32 as the key length depend on it.
const std::vector<uint8_t> kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// An exception from CryptStream passes through to the caller, which ExpectInvalidFormat relies on.
// Output written before the exception is lost here, so tests that look at partial output build
// their own streams.
std::vector<uint8_t> Crypt(std::vector<uint8_t> input, bool encrypt, const std::vector<uint8_t>& key = kKey) {
  TBytesStream source(input);
  TBytesStream dest;
  CryptStream(source, dest, key.data(), static_cast<int32_t>(key.size()), encrypt);
  return dest.Bytes();
}

// Plain AES-256-CBC decryption with an all-zero IV, block by block: the
// payload's blocks P0, P1 .. Pn, Pf without any knowledge of the format.
std::vector<std::array<uint8_t, 16>> PlainCbcDecrypt(const std::vector<uint8_t>& payload) {
  TAESContext context;
  AESInitContext(kKey.data(), 32, context, false);
  std::vector<std::array<uint8_t, 16>> blocks;
  std::array<uint8_t, 16> chain{};
  // Stops at the last whole block; up to 15 leftover bytes are ignored.
  for (size_t k = 0; k + 16 <= payload.size(); k += 16) {
    std::array<uint8_t, 16> block;
    std::memcpy(block.data(), payload.data() + k, 16);
    AESCryptBlock(context, block.data());
    for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
    // The chain is taken from the payload, because block already holds plaintext by now.
    std::memcpy(chain.data(), payload.data() + k, 16);
    blocks.push_back(block);
  }
  return blocks;
}

// A payload built by hand: C0 = E(p0), then CBC over the given plaintext blocks.
std::vector<uint8_t> PlainCbcEncrypt(const std::vector<std::array<uint8_t, 16>>& blocks) {
  TAESContext context;
  AESInitContext(kKey.data(), 32, context, true);
  std::vector<uint8_t> payload;
  std::array<uint8_t, 16> chain{};
  // Iterates over copies, as the XOR and the encryption change the block in place. After them it
  // holds the ciphertext, which becomes the next chain.
  for (auto block : blocks) {
    for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
    AESCryptBlock(context, block.data());
    payload.insert(payload.end(), block.begin(), block.end());
    chain = block;
  }
  return payload;
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A byte stream that claims to be longer than it is, as a stream whose size
// is not accurate would.
class TOverstatedStream : public TStream {
 public:
  // The stream works on the caller's vector, which must outlive it.
  TOverstatedStream(std::vector<uint8_t>& bytes, int64_t extra) : FInner(bytes), FExtra(extra) {}
  int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override { return FInner.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
  // Just the reported size is raised; reads still stop at the real end. Code that plans its blocks
  // from Size therefore runs short partway, as with 40 real bytes and an extra of 60, which claim
  // 100.
  int64_t Size() override { return FInner.Size() + FExtra; }
  void SetSize(int64_t newSize) override { FInner.SetSize(newSize); }

 private:
  TBytesStream FInner;
  int64_t FExtra;
};

// Hands over at most `most` bytes per Read, as a pipe or a socket may: a
// short read is not the end of the stream.
class TTrickleStream : public TBytesStream {
 public:
  TTrickleStream(std::vector<uint8_t>& bytes, int32_t most) : TBytesStream(bytes), FMost(most) {}
  // With a limit of 7, a request for 16 bytes is met by 7, 7 and 2, provided the reader asks again
  // for what is left.
  int32_t Read(void* buffer, int32_t count) override { return TBytesStream::Read(buffer, std::min(count, FMost)); }

 private:
  int32_t FMost;
};

// Records the count of every write.
class TWriteLog : public TBytesStream {
 public:
  using TBytesStream::TBytesStream;
  // The count is logged even when it is zero, a write that leaves no trace in the bytes.
  int32_t Write(const void* buffer, int32_t count) override {
    Writes.push_back(count);
    return TBytesStream::Write(buffer, count);
  }
  std::vector<int32_t> Writes;
};

// Passes when the call raises ECipherException with exactly this message and class name. An
// exception of another type is not caught here and fails the test through the framework.
void ExpectInvalidFormat(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.Message(), "Invalid file format.");
    EXPECT_STREQ(e.ClassName(), "ECipherException");
  }
}

using CryptStreamTest = AESPathTest;
ZB_INSTANTIATE_AES_PATHS(CryptStreamTest);

TEST_P(CryptStreamTest, WorkedLayouts) {
  struct Row {
    size_t length;
    // This is 16 * (length / 16 + 2): the initial and final blocks are present even for empty
    // input, so 0 and 5 bytes both give 32, and 16 bytes already give 48.
    size_t payloadSize;
  };
  for (const Row& row : {Row{0, 32}, Row{5, 32}, Row{16, 48}, Row{21, 48}}) {
    SCOPED_TRACE(row.length);
    std::vector<uint8_t> input(row.length);
    for (size_t i = 0; i < row.length; ++i) input[i] = static_cast<uint8_t>('a' + i);
    const auto payload = Crypt(input, true);
    ASSERT_EQ(payload.size(), row.payloadSize);

    const auto blocks = PlainCbcDecrypt(payload);
    const size_t full = row.length / 16, tail = row.length % 16;
    ASSERT_EQ(blocks.size(), full + 2);
    for (size_t k = 0; k < full; ++k)
      EXPECT_EQ(std::vector<uint8_t>(blocks[1 + k].begin(), blocks[1 + k].end()),
                std::vector<uint8_t>(input.begin() + 16 * k, input.begin() + 16 * (k + 1)));
    // The tail fills the block from the front, zeros follow, and byte 15 holds the count. For 21
    // bytes there is one full block and a tail of 5: "qrstu", ten zeros, then 5. A length of 16
    // leaves no tail, so the final block is all zeros.
    std::array<uint8_t, 16> expectedFinal{};
    if (tail > 0) std::memcpy(expectedFinal.data(), input.data() + 16 * full, tail);
    expectedFinal[15] = static_cast<uint8_t>(tail);
    EXPECT_EQ(blocks.back(), expectedFinal);

    EXPECT_EQ(Crypt(payload, false), input);
  }
}

// Empty input is enough here, since the initial block is written regardless of the data.
TEST_P(CryptStreamTest, InitialBlockCarriesTickBytesAndFreshRandomBytes) {
  const uint32_t before = TickCount();
  const auto first = PlainCbcDecrypt(Crypt({}, true))[0];
  const auto second = PlainCbcDecrypt(Crypt({}, true))[0];
  const uint32_t after = TickCount();
  const uint8_t span = static_cast<uint8_t>(after - before);
  for (const auto& p0 : {first, second}) {
    // Subtracting in eight bits keeps the comparison right when the tick's low byte wraps: from
    // 0xFE to 0x01 is 3. Byte 0 must lie no further from the start than the time elapsed, and byte
    // 1 no further than that from byte 0.
    EXPECT_LE(static_cast<uint8_t>(p0[0] - static_cast<uint8_t>(before)), span);
    EXPECT_LE(static_cast<uint8_t>(p0[1] - p0[0]), span);
  }
  // Bytes 2..15 come from the random source: never the same twice, never left-over zeros.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 2, first.end()),
            std::vector<uint8_t>(second.begin() + 2, second.end()));
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 2, first.end()), std::vector<uint8_t>(14, 0));
}

TEST_P(CryptStreamTest, RoundTripsAtManyLengths) {
  std::mt19937 rng(5);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  // Lengths on both sides of block and 4096-byte boundaries. 4080 bytes are 255 blocks, which
  // together with the initial block make exactly 4096 bytes of output.
  for (size_t n : {127u, 128u, 129u, 4079u, 4080u, 4095u, 4096u, 4097u, 4112u, 65536u + 3u, 1048576u + 15u})
    lengths.push_back(n);
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const auto plaintext = RandomBytes(rng, length);
    const auto payload = Crypt(plaintext, true);
    ASSERT_EQ(payload.size(), 16 * (length / 16 + 2));
    ASSERT_EQ(Crypt(payload, false), plaintext);
  }
}

TEST_P(CryptStreamTest, ASourceThatHandsOverLessThanAskedIsReadToItsEnd) {
  // One byte per read catches any block read that takes a single Read; seven
  // makes the reads straddle block boundaries.
  std::mt19937 rng(12);
  for (int32_t most : {1, 7}) {
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 4096u + 5u, 4096u + 16u}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at most " + std::to_string(most) + " per read");
      auto plaintext = RandomBytes(rng, length);
      TTrickleStream plainSource(plaintext, most);
      TBytesStream encrypted;
      CryptStream(plainSource, encrypted, kKey.data(), 32, true);
      // The position shows that the source was drained, not merely that the output has a plausible
      // size.
      EXPECT_EQ(plainSource.Position(), static_cast<int64_t>(length));
      ASSERT_EQ(encrypted.Size(), static_cast<int64_t>(16 * (length / 16 + 2)));
      EXPECT_EQ(Crypt(encrypted.Bytes(), false), plaintext);

      // This payload is made from an ordinary stream, so the decrypting half does not depend on
      // the short-read encryption above.
      auto payload = Crypt(plaintext, true);
      TTrickleStream payloadSource(payload, most);
      TBytesStream decrypted;
      CryptStream(payloadSource, decrypted, kKey.data(), 32, false);
      EXPECT_EQ(payloadSource.Position(), static_cast<int64_t>(payload.size()));
      EXPECT_EQ(decrypted.Bytes(), plaintext);
    }
  }
}

TEST(CryptStreamPaths, PayloadsCrossBetweenTablesAndHardware) {
  if (!AESHardwareSupported()) GTEST_SKIP() << "no AES instructions here";
  const TAESPathRestore restore;
  std::mt19937 rng(9);
  for (size_t length : {0u, 15u, 16u, 100u, 4096u + 200u}) {
    SCOPED_TRACE(length);
    const auto plaintext = RandomBytes(rng, length);
    SetAESHardwareEnabled(false);
    // The two payloads cannot be compared with each other, as each has its own random initial
    // block. Instead, each is decrypted by the path that did not write it.
    const auto byTables = Crypt(plaintext, true);
    SetAESHardwareEnabled(true);
    const auto byHardware = Crypt(plaintext, true);
    // Hardware is still switched on here, so it reads the payload that the tables wrote.
    EXPECT_EQ(Crypt(byTables, false), plaintext);
    SetAESHardwareEnabled(false);
    EXPECT_EQ(Crypt(byHardware, false), plaintext);
  }
}

TEST_P(CryptStreamTest, ShortPayloadsAreRejectedWithNothingWritten) {
  std::mt19937 rng(1);
  // A payload needs at least 32 bytes, the initial and the final block. At 16 the final block is
  // missing, and at 20 or 31 it is incomplete.
  for (size_t length : {0u, 15u, 16u, 20u, 31u}) {
    SCOPED_TRACE(length);
    auto input = RandomBytes(rng, length);
    TBytesStream source(input);
    TBytesStream dest;
    ExpectInvalidFormat([&] { CryptStream(source, dest, kKey.data(), 32, false); });
    // The length must be refused before the first write, so the destination stays empty.
    EXPECT_EQ(dest.Size(), 0);
  }
}

TEST_P(CryptStreamTest, FinalBlockCountAbove15IsRejected) {
  // The tail shares its block with the count byte, so at most 15 bytes fit; 16 is the first
  // impossible value.
  for (uint8_t count : {16, 17, 255}) {
    SCOPED_TRACE(static_cast<int>(count));
    std::array<uint8_t, 16> p0{}, p1{}, pf{};
    p1.fill('x');
    pf[15] = count;
    ExpectInvalidFormat([&] { Crypt(PlainCbcEncrypt({p0, p1, pf}), false); });
  }
  // Count 15 is the largest a writer makes.
  std::array<uint8_t, 16> p0{}, pf{};
  pf.fill('y');
  pf[15] = 15;
  // The initial block is all zeros here and is still accepted: decryption uses it for chaining and
  // does not judge its content.
  EXPECT_EQ(Crypt(PlainCbcEncrypt({p0, pf}), false), std::vector<uint8_t>(15, 'y'));
}

TEST_P(CryptStreamTest, FinalBlockWithCountZeroEndsWithAnEmptyWrite) {
  // The text is 32 bytes, two full blocks, so there is no tail.
  auto payload = Crypt(Text("0123456789abcdef0123456789ABCDEF"), true);
  TBytesStream source(payload);
  TWriteLog dest;
  CryptStream(source, dest, kKey.data(), 32, false);
  EXPECT_EQ(dest.Bytes(), Text("0123456789abcdef0123456789ABCDEF"));
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // written.
  ASSERT_FALSE(dest.Writes.empty());
  EXPECT_EQ(dest.Writes.back(), 0);
}

TEST_P(CryptStreamTest, TrailingBytesAfterTheLastWholeBlockAreNotRead) {
  const auto plaintext = Text("twenty-one bytes long");
  auto payload = Crypt(plaintext, true);
  ASSERT_EQ(payload.size(), 48u);
  // That makes 56 bytes: three whole blocks and 8 left over, too few for a fourth. The final block
  // must still be found at byte 32, and reading must stop at 48.
  payload.insert(payload.end(), 8, 0xEE);
  TBytesStream source(payload);
  TBytesStream dest;
  CryptStream(source, dest, kKey.data(), 32, false);
  EXPECT_EQ(dest.Bytes(), plaintext);
  EXPECT_EQ(source.Position(), 48);
}

TEST_P(CryptStreamTest, StreamsAreUsedFromTheirCurrentPositions) {
  // Encrypting from byte 3 of the source, appending to a destination that
  // already holds a prefix and stands at its end.
  auto plaintext = Text("abcThe rest of the message");
  TBytesStream source(plaintext);
  source.SetPosition(3);
  std::vector<uint8_t> payload = Text("PFX");
  TBytesStream dest(payload);
  dest.Seek(0, TSeekOrigin::soEnd);
  CryptStream(source, dest, kKey.data(), 32, true);
  EXPECT_EQ(source.Position(), static_cast<int64_t>(plaintext.size()));
  // From byte 3 on, 23 bytes remain: one full block and a tail of 7, which make a payload of 48
  // after the 3-byte prefix.
  EXPECT_EQ(dest.Position(), 3 + 48);
  // The stream writes straight into the vector it was given, so payload itself has grown.
  ASSERT_EQ(payload.size(), 3u + 48u);

  // The payload read back from byte 3 of its stream.
  TBytesStream encrypted(payload);
  encrypted.SetPosition(3);
  TBytesStream decrypted;
  CryptStream(encrypted, decrypted, kKey.data(), 32, false);
  EXPECT_EQ(decrypted.Bytes(), Text("The rest of the message"));
}

TEST_P(CryptStreamTest, ShortReadsKeepWhatWasWrittenBefore) {
  std::mt19937 rng(4);
  {
    SCOPED_TRACE("encrypting, a whole block missing");
    // The third block gets just 8 of its 16 bytes, and that is where encryption fails.
    auto input = RandomBytes(rng, 40);  // claims 100: 6 blocks and 4 bytes
    TOverstatedStream source(input, 60);
    TBytesStream dest;
    ExpectInvalidFormat([&] { CryptStream(source, dest, kKey.data(), 32, true); });
    EXPECT_EQ(dest.Size(), 48);  // C0 and the two complete blocks
    // Index 0 is the initial block, so index 2 is the second data block, input bytes 16 to 31.
    const auto blocks = PlainCbcDecrypt(dest.Bytes());
    EXPECT_EQ(std::vector<uint8_t>(blocks[2].begin(), blocks[2].end()),
              std::vector<uint8_t>(input.begin() + 16, input.begin() + 32));
  }
  {
    SCOPED_TRACE("encrypting, the tail short by one byte");
    // Claims 38 bytes, two blocks and a tail of 6, of which 5 are there. The two full blocks are
    // already written; no final block follows.
    auto input = RandomBytes(rng, 37);
    TOverstatedStream source(input, 1);
    TBytesStream dest;
    ExpectInvalidFormat([&] { CryptStream(source, dest, kKey.data(), 32, true); });
    EXPECT_EQ(dest.Size(), 48);
  }
  {
    SCOPED_TRACE("decrypting, the final block missing");
    const auto plaintext = RandomBytes(rng, 64);
    auto payload = Crypt(plaintext, true);  // C0, four blocks, Cf
    payload.resize(80);                     // drop Cf, claim it is there
    TOverstatedStream source(payload, 16);
    TBytesStream dest;
    ExpectInvalidFormat([&] { CryptStream(source, dest, kKey.data(), 32, false); });
    // The whole plaintext is out before the missing final block is noticed, so output that looks
    // complete proves nothing; the exception is what tells a caller that the payload was cut.
    EXPECT_EQ(dest.Bytes(), plaintext);
  }
}

TEST(WipeStream, OverwritesEveryByteInChunksWithoutChangingTheSize) {
  struct Row {
    size_t size;
    // The expected chunks are 4096 bytes and then the rest, so 5000 gives 4096 and 904. An empty
    // stream gets no write at all.
    std::vector<int32_t> writes;
  };
  const Row rows[] = {
      {0, {}}, {1, {1}}, {4096, {4096}}, {5000, {4096, 904}}, {8192 + 3, {4096, 4096, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // A non-zero fill makes a byte that was skipped show up.
    std::vector<uint8_t> bytes(row.size, 0xC3);
    TWriteLog stream(bytes);
    stream.SetPosition(static_cast<int64_t>(row.size / 2));  // where it stood plays no part
    WipeStream(stream);
    EXPECT_EQ(stream.Writes, row.writes);
    EXPECT_EQ(bytes, std::vector<uint8_t>(row.size, 0));
    // Wiping leaves the stream at its end, so a caller that goes on using it has to set the
    // position first.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(row.size));
  }
}

TEST(WipeStream, PatternIsAllZero) {
  // WipeStream's result depends on this table being zero throughout; the comparison also fixes its
  // size at 4096, the chunk length expected above.
  EXPECT_EQ(std::vector<uint8_t>(WipePattern, WipePattern + kWipePatternSize), std::vector<uint8_t>(4096, 0));
}

}  // namespace
