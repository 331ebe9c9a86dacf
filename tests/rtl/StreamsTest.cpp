/*
 * Checks a memory stream, a stream over a byte vector, and copying between them. The tests follow
 * how size, position and storage change together: writes advance the position and may grow the
 * storage, and shrinking pulls the position back.
 */
#include "rtl/Streams.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

// Fills each byte with its own index, so a value shows where it came from. Indexes from 256 on
// would wrap to 0.
std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(MemoryStream, WriteReadSeekAndSize) {
  TMemoryStream s;
  const auto data = Iota(100);
  EXPECT_EQ(s.Write(data.data(), 100), 100);
  EXPECT_EQ(s.Size(), 100);
  EXPECT_EQ(s.Position(), 100);
  EXPECT_EQ(s.Capacity(), 8192) << "default growth rounds to 8 KiB";

  s.SetPosition(90);
  uint8_t out[20] = {};
  EXPECT_EQ(s.Read(out, 20), 10) << "a read stops at the end";
  EXPECT_EQ(out[0], 90);
  EXPECT_EQ(s.Read(out, 20), 0);

  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(MemoryStream, WritePastTheEndZeroesTheGap) {
  TMemoryStream s;
  // Bytes 0 to 3 come from SetSize and 4 to 7 from the jump over the end; both ranges must read as
  // zero.
  s.SetSize(4);
  s.SetPosition(8);
  const uint8_t x = 0xAA;
  s.Write(&x, 1);
  ASSERT_EQ(s.Size(), 9);
  const auto* m = static_cast<const uint8_t*>(s.Memory());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m[i], 0) << i;
  EXPECT_EQ(m[8], 0xAA);
}

TEST(BytesStream, SharesTheCallersVectorWithoutCopy) {
  std::vector<uint8_t> buffer = Iota(10);
  const uint8_t* before = buffer.data();
  TBytesStream s(buffer);
  EXPECT_EQ(s.Size(), 10);
  const uint8_t ff[3] = {0xFF, 0xFF, 0xFF};
  s.SetPosition(2);
  s.Write(ff, 3);
  // A reallocation would also invalidate the pointer taken before.
  EXPECT_EQ(buffer.data(), before) << "writing inside the size must not reallocate";
  EXPECT_EQ(buffer[1], 1);
  EXPECT_EQ(buffer[2], 0xFF);
  EXPECT_EQ(buffer[4], 0xFF);
  EXPECT_EQ(buffer[5], 5);
}

TEST(BytesStream, GrowsAndKeepsVectorLengthEqualToSize) {
  TBytesStream s;
  const auto data = Iota(37);
  // Three writes of 37 bytes make 111; the vector must have that length exactly, without spare
  // room showing.
  for (int i = 0; i < 3; ++i) s.Write(data.data(), 37);
  EXPECT_EQ(s.Size(), 111);
  EXPECT_EQ(s.Bytes().size(), 111u);
  s.SetSize(5);
  EXPECT_EQ(s.Position(), 5) << "shrinking pulls the position back";
  EXPECT_EQ(s.Bytes().size(), 5u);
}

TEST(Stream, CopyFromWholeSourceOrFromItsPosition) {
  const auto data = Iota(200);
  TMemoryStream src;
  src.Write(data.data(), 200);

  TBytesStream all;
  // The source stands at its end, position 200, after the write, so count 0 has to rewind it
  // first.
  EXPECT_EQ(all.CopyFrom(src, 0), 200) << "count 0 copies from the start";
  EXPECT_EQ(all.Bytes(), data);

  src.SetPosition(150);
  TBytesStream part;
  // A count other than 0 starts at the current position, here 150, and takes the last 50 bytes.
  EXPECT_EQ(part.CopyFrom(src, 50), 50);
  EXPECT_EQ(part.Bytes(), std::vector<uint8_t>(data.begin() + 150, data.end()));
}

}  // namespace
