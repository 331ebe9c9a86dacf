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
  s.Write(more.data(), 10000);  // end 70010 -> capacity 70010 + 17502
  EXPECT_EQ(s.Capacity(), 70010 + 17502);
  s.SetPosition(60000);
  char back[11] = {};
  EXPECT_EQ(s.Read(back, 10), 10);
  EXPECT_STREQ(back, "0123456789") << "content survives growth";

  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Size(), 0);
}

void ExpectRoundTrip(TPipeMultiMsg& m) {
  std::vector<uint8_t> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
  m.Append(data.data(), 100000);
  m.Append(data.data() + 100000, 50000);
  EXPECT_FALSE(m.Failed());
  m.Stream().SetPosition(0);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(m.Stream().Read(back.data(), static_cast<int32_t>(back.size())), 150000);
  EXPECT_EQ(back, data);
}

class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FTemp.Created()); }
  void TearDown() override { TPipeMultiMsg::OpenTempFile = &TPipeMultiMsg::DefaultOpenTempFile; }
  int PmmFiles() const { return FTemp.PmmFiles(); }

  pipe_testing::TPrivateTemp FTemp;
};

TEST_F(PrivateTemp, MultiMsgJoinsInATempFileThatGoesWithIt) {
  const long handlesBefore = gOwnedHandleCount.load();
  {
    TPipeMultiMsg m;
    EXPECT_TRUE(m.InFile());
    EXPECT_EQ(PmmFiles(), 1);
    ExpectRoundTrip(m);
  }
  EXPECT_EQ(PmmFiles(), 0);
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
}

TEST_F(PrivateTemp, MultiMsgFallsBackToMemoryWithoutUsableTempDir) {
  FTemp.Unusable();
  TPipeMultiMsg m;
  EXPECT_FALSE(m.InFile());
  ExpectRoundTrip(m);
  EXPECT_EQ(PmmFiles(), 0);
}

TEST_F(PrivateTemp, MultiMsgRemovesTheNamedFileWhenItCannotBeOpened) {
  TPipeMultiMsg::OpenTempFile = [](const wchar_t*) -> HANDLE {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  };
  TPipeMultiMsg m;
  EXPECT_FALSE(m.InFile());
  EXPECT_EQ(PmmFiles(), 0) << "the empty file made with the name was left behind";
  ExpectRoundTrip(m);
}

// A store that takes only part of the bytes (a full disk) must not pass for
// a complete message.
TEST_F(PrivateTemp, MultiMsgWhoseStoreRefusesBytesIsMarkedFailed) {
  TPipeMultiMsg::OpenTempFile = [](const wchar_t* name) -> HANDLE {
    return CreateFileW(name, GENERIC_READ | DELETE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  };
  {
    TPipeMultiMsg m;
    ASSERT_TRUE(m.InFile());
    const char data[10] = {};
    m.Append(data, sizeof data);
    EXPECT_TRUE(m.Failed());
  }
  EXPECT_EQ(PmmFiles(), 0);
}

}  // namespace
