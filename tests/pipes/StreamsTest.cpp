/*
 * Checks how the memory stream grows, keeps and frees its block, and that chunks appended to a
 * multi-packet message read back unchanged without a temporary file or a counted handle.
 * Capacities are compared exactly, so a change to the growth rule has to change these numbers too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PipeTestSupport.h"
#include "pipes/FastMemStream.h"
#include "pipes/PipeMultiMsg.h"

namespace {

TEST(FastMemStream, GrowsCoarselyAndFreesOnClear) {
  struct Row {
    const char* what;
    int32_t firstWrite;
    int64_t capacity;
  };
  // Each row writes once to an empty stream, so the capacity follows from that write's end alone:
  // 65535 is the last size on the small rule, and 100000 gains 100000 / 4 = 25000.
  const Row rows[] = {
      {"small write gets 65535 extra", 10, 10 + 65535},
      {"65535 still takes the small rule", 65535, 65535 + 65535},
      {"larger write gets a quarter more", 100000, 100000 + 25000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TFastMemStream s;
    std::vector<uint8_t> data(static_cast<size_t>(row.firstWrite), 0x5A);
    EXPECT_EQ(s.Write(data.data(), row.firstWrite), row.firstWrite);
    EXPECT_EQ(s.Capacity(), row.capacity);
    EXPECT_EQ(s.Size(), row.firstWrite);
  }

  TFastMemStream s;
  const char text[] = "0123456789";
  s.Write(text, 10);
  void* block = s.Memory();
  for (int i = 0; i < 6000; ++i) s.Write(text, 10);  // 60010 bytes: within 65545
  EXPECT_EQ(s.Memory(), block) << "a write within the capacity reallocates nothing";
  EXPECT_EQ(s.Capacity(), 65545);
  std::vector<uint8_t> more(10000, 0x11);
  // 60010 + 10000 exceeds the capacity of 65545, so the block must grow; a quarter of 70010 is
  // 17502.5, cut to 17502.
  s.Write(more.data(), 10000);  // end 70010 -> capacity 70010 + 17502
  EXPECT_EQ(s.Capacity(), 70010 + 17502);
  // Writes start at multiples of 10, so 60000 is where the last one before the growth began.
  s.SetPosition(60000);
  char back[11] = {};
  EXPECT_EQ(s.Read(back, 10), 10);
  EXPECT_STREQ(back, "0123456789") << "content survives growth";

  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Size(), 0);
}

// The chunks of a multi-packet message are encrypted under a key anyone can
// derive: they are joined in memory and never reach the disk, not even with
// a temporary directory at hand.
TEST(MultiMsg, JoinsInMemoryAndNeverOnDisk) {
  pipe_testing::TPrivateTemp temp;
  ASSERT_TRUE(temp.Created());
  const long handlesBefore = gOwnedHandleCount.load();
  std::vector<uint8_t> data(150000);
  // The pattern repeats every 253 bytes, which does not divide 100000, so a second chunk that
  // repeated the first one's start would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
  {
    TPipeMultiMsg m;
    m.Append(data.data(), 100000);
    m.Append(data.data() + 100000, 50000);
    EXPECT_EQ(testing_support::FilesIn(temp.Dir()), std::vector<std::wstring>{});
    m.Stream().SetPosition(0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(m.Stream().Read(back.data(), static_cast<int32_t>(back.size())), 150000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore) << "no file or other handle";
  }
}

}  // namespace
