// The diagnostic log's file: whole lines behind time, process and age,
// bounded by moving the file aside, shared by several writers, and a log
// that cannot be written giving up quietly.

#include "host/DiagLog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "rtl/Encoding.h"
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
  // Lines given up do not fill the file: on a busy machine the writers go
  // on until it has been copied aside, and stop then, so that it is copied
  // aside only once and every line is still on one of the two files.
  constexpr int kMostLines = 10 * kLines;
  const std::wstring path = Settings().Path;
  std::vector<std::thread> writers;
  std::vector<int> attempted(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &path, &attempted] {
      TLogFile log(Settings());
      int i = 1;
      for (; i <= kLines || (i <= kMostLines && !Exists(TLogFile::OlderPath(path))); ++i) log.Write(Event(w, i));
      attempted[w] = i - 1;
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(Exists(TLogFile::OlderPath(path))) << "the writers never copied the file aside";
  EXPECT_LE(ReadFileBytes(path).size(), TLogFile::kMaxFileSize);
  std::vector<std::string> events = Events(ReadFileBytes(TLogFile::OlderPath(path)));
  const std::vector<std::string> newer = Events(ReadFileBytes(path));
  events.insert(events.end(), newer.begin(), newer.end());
  // A writer that keeps finding the lock taken (a busy machine preempts its
  // holder) gives lines up and says how many in the next line it writes:
  // every line is either there or counted.
  const std::string leftOut = "lines left out before this one: ";
  size_t written = 0;
  size_t counted = 0;
  // Each writer's lines whole and in its own order.
  std::vector<int> last(kWriters, 0);
  for (const std::string& event : events) {
    if (event.rfind(leftOut, 0) == 0) {
      counted += std::stoul(event.substr(leftOut.size()));
      continue;
    }
    const int w = event[7] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << event;
    const size_t at = event.find(" line ");
    ASSERT_NE(at, std::string::npos) << event;
    const int i = std::stoi(event.substr(at + 6));
    ASSERT_GT(i, last[w]) << "writer " << w;
    ASSERT_EQ(event, Event(w, i)) << "writer " << w;
    last[w] = i;
    ++written;
  }
  size_t total = 0;
  for (const int lines : attempted) total += static_cast<size_t>(lines);
  EXPECT_EQ(written + counted, total) << written << " written, " << counted << " counted as left out";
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
}

// Any program of the user can take the log's lock and keep it. A line never
// waits for it: it is kept, and goes out with the next line that finds the
// lock free. Beyond a bound lines are left out, and the next line written
// says how many.
TEST_F(LogFile, ALockHeldElsewhereCostsNoWaitAndNoLineGoesUnaccounted) {
  TLogFile log(Settings());
  log.Write("before");
  TUniqueHandleNull held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TUniqueHandleNull release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread holder([&] {
    // As another process finds it: by the file's path.
    TUniqueHandleNull lock(CreateMutexW(nullptr, FALSE, TLogFile::LockName(log.Path()).c_str()));
    WaitForSingleObject(lock.Get(), 10000);
    SetEvent(held.Get());
    WaitForSingleObject(release.Get(), 120000);
    ReleaseMutex(lock.Get());
  });
  struct TRelease {
    HANDLE Event;
    std::thread& Holder;
    ~TRelease() {
      if (!Holder.joinable()) return;
      SetEvent(Event);
      Holder.join();
    }
  } letGo{release.Get(), holder};
  ASSERT_EQ(WaitForSingleObject(held.Get(), 30000), WAIT_OBJECT_0);

  // Far more than fit: a wait for the lock of even a tenth of a second per
  // line would take minutes.
  constexpr int kLines = 200;
  const ULONGLONG start = GetTickCount64();
  for (int i = 1; i <= kLines; ++i) log.Write(Event(0, i));
  EXPECT_LT(GetTickCount64() - start, 15000u) << "the lines waited for the lock";
  EXPECT_TRUE(log.Enabled());
  EXPECT_EQ(Events(ReadFileBytes(log.Path())), std::vector<std::string>{"before"}) << "written under a lock";
  EXPECT_GT(log.HeldBytes(), TLogFile::kMaxHeldBytes - 1100);
  EXPECT_LE(log.HeldBytes(), TLogFile::kMaxHeldBytes);
  EXPECT_GT(log.LeftOut(), 0u);

  SetEvent(release.Get());
  holder.join();
  log.Write("after");
  const std::vector<std::string> events = Events(ReadFileBytes(log.Path()));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "before");
  EXPECT_EQ(events.back(), "after");
  const size_t written = events.size() - 3;
  for (size_t i = 0; i < written; ++i) EXPECT_EQ(events[1 + i], Event(0, static_cast<int>(i) + 1));
  EXPECT_EQ(events[events.size() - 2], "lines left out before this one: " + std::to_string(kLines - written) +
                                           " (another program held the log's lock, or the file could not be written)");
  EXPECT_EQ(log.HeldBytes(), 0u);
  EXPECT_EQ(log.LeftOut(), 0u);
}

// What a caller that is not a Zerbaloc extension is known by in the log: its
// origin or add-on ID, never the rest of its command line.
TEST(CallerForm, OnlyTheOriginOrAddOnIdCutShort) {
  struct Row {
    const wchar_t* commandLine;
    const char* shown;
  };
  const Row rows[] = {
      {LR"("C:\Hosts\zbMessagingHost.exe" chrome-extension://abcdefghijklmnopabcdefghijklmnop/ --parent-window=0)",
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      // Firefox: the manifest's path (a document path, perhaps) and the ID.
      {LR"(zbMessagingHost.exe "C:\Users\jdoe\Documents\Tax 2026\host.json" {12345678-9abc-def0-1234-56789abcdef0})",
       "{12345678-9abc-def0-1234-56789abcdef0}"},
      {LR"(zbMessagingHost.exe C:\Users\jdoe\private.json someone@example.org)", "someone@example.org"},
      // Nothing of that form: nothing shown.
      {LR"(zbMessagingHost.exe C:\Users\jdoe\Documents\secret.kdbx --parent-window=0)", ""},
      {LR"(zbMessagingHost.exe)", ""},
      {LR"(chrome-extension://the-program-itself/)", ""},
      {LR"(zbMessagingHost.exe {not-a-guid\path})", ""},
      {LR"(zbMessagingHost.exe a@b@c C:\x@y\z)", ""},
      {LR"(zbMessagingHost.exe "C:\Docs\My Tax@2026.pdf")", ""},
      // An origin with a path or query behind it: the origin alone.
      {LR"(host.exe chrome-extension://abc/C:\Users\jdoe\secret?q)", "chrome-extension://abc/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(row.commandLine));
    EXPECT_EQ(CallerForm(row.commandLine), row.shown);
  }
  // Cut short.
  const std::string shown = CallerForm(L"host.exe chrome-extension://" + std::wstring(500, L'a') + L"/");
  EXPECT_EQ(shown, "chrome-extension://" + std::string(80 - 19, 'a') + "...");
}

}  // namespace
