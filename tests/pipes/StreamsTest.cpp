#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Points the process's temporary directory at a folder of the test's own, so
// the PMM files it sees are its own even when tests run side by side.
class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
    FDir = std::wstring(base) + L"zbpmm." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(GetTickCount());
    ASSERT_TRUE(CreateDirectoryW(FDir.c_str(), nullptr));
    SetTemp(FDir);
  }
  void TearDown() override {
    SetTemp(L"");
    TPipeMultiMsg::OpenTempFile = &TPipeMultiMsg::DefaultOpenTempFile;
    RemoveDirectoryW(FDir.c_str());
  }
  static void SetTemp(const std::wstring& dir) {
    const wchar_t* value = dir.empty() ? nullptr : dir.c_str();
    SetEnvironmentVariableW(L"TMP", value);
    SetEnvironmentVariableW(L"TEMP", value);
  }
  int PmmFiles() const {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((FDir + L"\\PMM*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
  }
  static void ExpectRoundTrip(TPipeMultiMsg& m) {
    std::vector<uint8_t> data(150000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
    EXPECT_EQ(m.Stream().Write(data.data(), 100000), 100000);
    EXPECT_EQ(m.Stream().Write(data.data() + 100000, 50000), 50000);
    m.Stream().SetPosition(0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(m.Stream().Read(back.data(), static_cast<int32_t>(back.size())), 150000);
    EXPECT_EQ(back, data);
  }

  std::wstring FDir;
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
  SetTemp(FDir + L"\\does-not-exist");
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

}  // namespace
