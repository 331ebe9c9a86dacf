// The diagnostic log's file: whole lines behind time, process and age,
// bounded by moving the file aside, shared by several writers, and a log
// that cannot be written giving up quietly.

#include "host/DiagLog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "rtl/Handles.h"
#include "tests/support/Files.h"
#include "tests/support/LogLines.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TTempDirectory;

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The events of a file's lines, each written whole by this process.
std::vector<std::string> Events(const std::string& bytes) {
  std::vector<testing_support::TLogLine> lines;
  std::string fault;
  EXPECT_TRUE(testing_support::ParseLogLines(bytes, lines, fault)) << "not a whole line: " << fault;
  std::vector<std::string> events;
  for (const auto& line : lines) {
    EXPECT_EQ(line.Pid, GetCurrentProcessId());
    events.push_back(line.Event);
  }
  return events;
}

// Lines of about 1000 bytes with the writer and its count in them.
std::string Event(int writer, int number) {
  std::string event = "writer " + std::to_string(writer) + " line " + std::to_string(number) + " ";
  event.resize(950, '.');
  return event;
}

class LogFile : public ::testing::Test {
 protected:
  TLogSettings Settings() const { return {true, FFolder.Path() + L"Logs\\zbMessagingHost.log"}; }
  TTempDirectory FFolder;
};

TEST_F(LogFile, OneLinePerEventBehindTimeProcessAndAgeAndTheFolderIsMadeOnFirstUse) {
  TLogFile log(Settings());
  ASSERT_TRUE(log.Enabled());
  log.Write("first");
  log.Write("second\r\nwith a line break");
  EXPECT_EQ(Events(ReadFileBytes(log.Path())), (std::vector<std::string>{"first", "second  with a line break"}));
  EXPECT_EQ(TLogFile::OlderPath(log.Path()), FFolder.Path() + L"Logs\\zbMessagingHost.old.log");
}

TEST_F(LogFile, OffWritesNothing) {
  TLogSettings settings = Settings();
  settings.Enabled = false;
  TLogFile log(settings);
  log.Write("anything");
  EXPECT_FALSE(Exists(FFolder.Path() + L"Logs"));
}

// Past 1 MiB the file is copied aside, replacing the older one, and
// emptied: the two together always hold the newest lines, in order, none cut.
TEST_F(LogFile, RotatesPastOneMebibyteKeepingOneOlderFile) {
  TLogFile log(Settings());
  constexpr int kLines = 2400;  // about 2.3 MiB: copied aside twice
  for (int i = 1; i <= kLines; ++i) log.Write(Event(0, i));

  const std::string current = ReadFileBytes(log.Path());
  const std::string older = ReadFileBytes(TLogFile::OlderPath(log.Path()));
  EXPECT_LE(current.size(), TLogFile::kMaxFileSize);
  EXPECT_LE(older.size(), TLogFile::kMaxFileSize);
  EXPECT_GT(older.size(), TLogFile::kMaxFileSize - 1100) << "copied aside only when full";
  std::vector<std::string> events = Events(older);
  const std::vector<std::string> newer = Events(current);
  events.insert(events.end(), newer.begin(), newer.end());
  ASSERT_FALSE(events.empty());
  const int first = kLines - static_cast<int>(events.size()) + 1;
  EXPECT_GT(first, kLines / 3) << "the first file's lines were not dropped";
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i], Event(0, first + static_cast<int>(i))) << "line " << i << " of the two files";
  }
}

// Writers in other processes take the same lock, found by the file's path;
// writers with their own TLogFile each stand in for them here. Their lines
// stay whole and none is lost, also while the file is copied aside.
TEST_F(LogFile, SeveralWritersAtOnceNeitherInterleaveNorLoseLines) {
  constexpr int kWriters = 4;
  constexpr int kLines = 300;  // about 1.2 MB together: copied aside once
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      TLogFile log(Settings());
      for (int i = 1; i <= kLines; ++i) log.Write(Event(w, i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::wstring path = Settings().Path;
  ASSERT_TRUE(Exists(TLogFile::OlderPath(path))) << "the writers never copied the file aside";
  EXPECT_LE(ReadFileBytes(path).size(), TLogFile::kMaxFileSize);
  std::vector<std::string> events = Events(ReadFileBytes(TLogFile::OlderPath(path)));
  const std::vector<std::string> newer = Events(ReadFileBytes(path));
  events.insert(events.end(), newer.begin(), newer.end());
  EXPECT_EQ(events.size(), static_cast<size_t>(kWriters * kLines));
  // Each writer's lines in its own order.
  std::vector<int> next(kWriters, 1);
  for (const std::string& event : events) {
    const int w = event[7] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << event;
    ASSERT_EQ(event, Event(w, next[w])) << "writer " << w;
    ++next[w];
  }
}

// Whatever keeps a line from being written, the writer goes on at once and
// the host never learns of it.
TEST_F(LogFile, ALogThatCannotBeWrittenIsGivenUpQuietly) {
  // The folder is a file.
  {
    const std::wstring blocker = FFolder.Path() + L"Logs";
    TUniqueFileHandle file(CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.Valid());
    file.Reset();
    TLogFile log(Settings());
    log.Write("lost");
    EXPECT_TRUE(log.Enabled()) << "a later line may find a folder";
    ASSERT_TRUE(DeleteFileW(blocker.c_str()));
  }
  // A full file whose older copy cannot be written (a folder has its
  // name): emptied all the same, the bound comes first.
  {
    TLogFile log(Settings());
    log.Write(std::string(TLogFile::kMaxFileSize - 60, 'x'));  // the next line does not fit
    ASSERT_TRUE(CreateDirectoryW(TLogFile::OlderPath(log.Path()).c_str(), nullptr));
    log.Write("after");
    EXPECT_EQ(Events(ReadFileBytes(log.Path())), std::vector<std::string>{"after"});
    ASSERT_TRUE(RemoveDirectoryW(TLogFile::OlderPath(log.Path()).c_str()));
  }
  // Another writer holds the lock and does not let go: after one bounded
  // wait the log is off for the rest of the run.
  {
    TLogFile log(Settings());
    TUniqueHandleNull held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    TUniqueHandleNull release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread holder([&] {
      // As a writer of the same file in another process finds it.
      TUniqueHandleNull lock(CreateMutexW(nullptr, FALSE, TLogFile::LockName(log.Path()).c_str()));
      WaitForSingleObject(lock.Get(), 10000);
      SetEvent(held.Get());
      WaitForSingleObject(release.Get(), 30000);
      ReleaseMutex(lock.Get());
    });
    ASSERT_EQ(WaitForSingleObject(held.Get(), 30000), WAIT_OBJECT_0);
    const std::string before = ReadFileBytes(log.Path());
    log.Write("waits once");
    EXPECT_FALSE(log.Enabled());
    SetEvent(release.Get());
    holder.join();
    log.Write("not any more");
    EXPECT_EQ(ReadFileBytes(log.Path()), before);
  }
}

}  // namespace
