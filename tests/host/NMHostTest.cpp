/*
 * Checks what the host writes to standard output and how it treats its input buffers, with pipes
 * standing in for the standard handles of the process. A test typically sets up MessageModeStdOut,
 * builds a TNMHost, feeds it commands directly or as framed standard input, and compares the list
 * that Writes returns. Output is collected after the host has written it, so the pipe needs room
 * for all of it. Construction failures, the probes taken at construction and the plain error line
 * are covered too. Standard handles belong to the whole process, so these tests cannot run side by
 * side within one.
 */
#include "host/NMHost.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/ErrorLine.h"
#include "rtl/Exception.h"
#include "rtl/Handles.h"
#include "tests/host/StdHandles.h"

namespace {

using host_testing::PreparedStdIn;

// Standard output as a message-mode pipe: every WriteFile arrives as one
// message, so the individual writes can be told apart.
class MessageModeStdOut {
 public:
  // The room is the pipe's inbound buffer. Nothing reads while the host writes, so output beyond
  // it could block the test. The name holds the process id and the pipe allows one instance, so
  // two of these objects cannot be alive in a process at once.
  explicit MessageModeStdOut(DWORD room = 1 << 20) {
    const std::wstring name = L"\\\\.\\pipe\\zb-host-test-" + std::to_wstring(GetCurrentProcessId());
    FServer.Reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, room, 0, nullptr));
    // Opening the client end connects it to the waiting instance without a ConnectNamedPipe call,
    // but the server end has to exist first.
    FClient.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    FSaved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, FClient.Get());
  }
  // The body runs before the members are destroyed, so standard output points back to the saved
  // handle before the pipe's handles close.
  ~MessageModeStdOut() { SetStdHandle(STD_OUTPUT_HANDLE, FSaved); }
  bool Valid() const { return FServer.Valid() && FClient.Valid(); }

  // Every write made so far, one entry each.
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    for (;;) {
      DWORD available = 0, messageLeft = 0;
      // ReadFile would wait on an empty pipe, so the peek ends the loop instead. It also gives the
      // size of the next message, which lets one read take exactly one write. Reading removes the
      // messages: a second call to Writes returns just what was written since the first.
      if (!PeekNamedPipe(FServer.Get(), nullptr, 0, nullptr, &available, &messageLeft) || available == 0) break;
      std::string message(messageLeft, '\0');
      DWORD read = 0;
      if (!ReadFile(FServer.Get(), message.data(), messageLeft, &read, nullptr)) break;
      message.resize(read);
      writes.push_back(message);
    }
    return writes;
  }

 private:
  TUniqueFileHandle FServer, FClient;
  HANDLE FSaved;
};

// Puts the four-byte length in front of a payload, low byte first: 300 bytes is 0x012C, framed as
// 2C 01 00 00.
std::string Frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  return frame + payload;
}

TEST(NMHost, WriteCommandWritesTheLengthByteByByte) {
  MessageModeStdOut out;
  ASSERT_TRUE(out.Valid());
  TNMHost host;
  host.WriteCommand(std::vector<uint8_t>(300, 'x'));
  // Neither empty command leaves an entry in the expected list, not even a length of zero.
  host.WriteCommand(std::vector<uint8_t>{});
  host.WriteCommand(std::wstring_view{});
  // One character but two bytes in UTF-8, so the length written must be 2: it counts encoded
  // bytes, not characters.
  host.WriteCommand(L"\u00E9");
  // The zero bytes are built with an explicit count because a std::string made from the literal
  // "\0" would be empty.
  const std::vector<std::string> expected = {"\x2C",
                                             std::string(1, '\x01'),
                                             std::string(1, '\0'),
                                             std::string(1, '\0'),
                                             std::string(300, 'x'),
                                             std::string(1, '\x02'),
                                             std::string(1, '\0'),
                                             std::string(1, '\0'),
                                             std::string(1, '\0'),
                                             "\xC3\xA9"};
  EXPECT_EQ(out.Writes(), expected);
}

// Chromium and Firefox close the port on a message of more than 1 MiB from
// the host: such a message is not written at all, whichever way it is made,
// and what comes after it goes out as usual.
TEST(NMHost, NothingLongerThanTheBrowserTakesIsWritten) {
  // Room for everything a host without the bound would write, so that such
  // a host fails here instead of blocking in its write.
  MessageModeStdOut out(16 << 20);
  ASSERT_TRUE(out.Valid());
  TNMHost host;
  const size_t tooLong = TNMHost::MaxReplySize + 1;
  // The answer writes each "é" of the request (two bytes) as the six-byte
  // escape \u00E9: a request the host takes, an answer the browser would not.
  std::string accented;
  // Rounded up so that the escapes alone pass the limit. With a limit of 1048576 bytes this makes
  // 174763 letters: 349526 bytes in the request, 1048578 in the answer.
  for (size_t i = 0; i < tooLong / 6 + 1; ++i) accented += "\xC3\xA9";
  const std::string getVersion = R"({"cmd":"getVersion","t":")" + accented + "\"}";
  ASSERT_LE(getVersion.size(), TNMHost::MaxMessageSize) << "a request the host accepts";
  struct Row {
    const char* what;
    std::function<void()> write;
  };
  // The two-byte row has only about half as many characters as the limit has bytes, so it would
  // slip through a bound that counted characters before encoding.
  const Row rows[] = {
      {"bytes", [&] { host.WriteCommand(std::vector<uint8_t>(tooLong, 'x')); }},
      {"text", [&] { host.WriteCommand(std::wstring(tooLong, L'x')); }},
      {"text of two-byte characters", [&] { host.WriteCommand(std::wstring(tooLong / 2 + 1, L'\u00E9')); }},
      {"a getVersion answer",
       [&] {
         std::vector<uint8_t> request(getVersion.begin(), getVersion.end());
         // The request still counts as processed although its answer is dropped.
         EXPECT_TRUE(host.ProcessCommand(request));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.write();
    // A short message straight after the refused one shows that no stray length byte went out
    // before it. The sizes expected are four single length bytes and the five bytes of the text.
    host.WriteCommand(L"after");
    // By their sizes, so that a failure does not print a mebibyte.
    const std::vector<std::string> writes = out.Writes();
    std::vector<size_t> sizes;
    for (const std::string& write : writes) sizes.push_back(write.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 1, 1, 5}));
    if (sizes.size() == 5) {
      // The literal is split because a hex escape takes every hex digit that follows it:
      // "\x05after" would swallow the a and the f.
      EXPECT_EQ(writes[0] + writes[4],
                "\x05"
                "after");
    }
  }
}

TEST(NMHost, EveryMessageBufferIsZeroedBeforeRelease) {
  MessageModeStdOut out;
  ASSERT_TRUE(out.Valid());
  const std::string input = Frame(R"({"cmd":"getVersion"})") + Frame(R"({"cmd":"relay me"})") + Frame("") +
                            Frame("not json") + Frame(std::string(2000, 'z'));
  PreparedStdIn in(input);
  TNMHost host;
  std::vector<size_t> sizes;
  // The hook sees each buffer at its release, when the contents must already be zero but the size
  // still tells which message it held.
  host.OnBufferReleased = [&](std::span<const uint8_t> buffer) {
    sizes.push_back(buffer.size());
    for (const uint8_t b : buffer) ASSERT_EQ(b, 0);
  };
  host.Execute();
  // One entry per frame, in input order. The empty frame is reported with size 0 and does not end
  // the loop, and text that is not JSON is released like the rest.
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 18, 0, 8, 2000}));
  const std::vector<std::string> writes = out.Writes();
  // Only getVersion is answered: four length bytes and the payload. The assertion also guards the
  // index below.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[4], R"({"cmd":"getVersion","version":"17.0.3"})");
}

TEST(NMHost, ProcessCommandLeavesTheBufferAlone) {
  MessageModeStdOut out;
  ASSERT_TRUE(out.Valid());
  TNMHost host;
  for (const std::string text : {R"({"cmd":"getVersion"})", R"({"cmd":"other"})", "[1,2]"}) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    const uint8_t* before = bytes.data();
    EXPECT_TRUE(host.ProcessCommand(bytes));
    // The same address and the same bytes afterwards: ProcessCommand neither reallocates nor wipes
    // what it is given, so clearing the buffer is left to its owner.
    EXPECT_EQ(bytes.data(), before);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
}

TEST(NMHost, InputClosedAtStartEndsAtOnceWritingNothing) {
  MessageModeStdOut out;
  ASSERT_TRUE(out.Valid());
  PreparedStdIn in("");
  TNMHost host;
  host.Execute();
  EXPECT_TRUE(out.Writes().empty());
}

TEST(NMHost, ConstructionFailsWithoutAUserName) {
  const auto fails = [](std::wstring&) { return false; };
  try {
    TNMHost host(TUserNameSource{fails, fails});
    FAIL() << "constructed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EPipeException");
    EXPECT_EQ(e.Message(), "Invalid pipe name specified!");
  }
  const auto tooLong = [](std::wstring& name) {
    // 252 characters here. The backslash becomes a dot and the suffix .zb19 adds five, which makes
    // 257, one more than allowed.
    name = L"D\\" + std::wstring(250, L'a');
    return true;
  };
  EXPECT_THROW(TNMHost(TUserNameSource{tooLong, fails}), Exception) << "longer than 256 characters with the suffix";
}

// What the browser sees when the host cannot even be built: one unframed
// line, and the exit code browsers expect.
TEST(NMHost, TheProgramWritesAFailedConstructionAsOneLineAndExitsWithZero) {
  MessageModeStdOut out;
  ASSERT_TRUE(out.Valid());
  PreparedStdIn in(Frame(R"({"cmd":"getVersion"})"));
  const auto fails = [](std::wstring&) { return false; };
  const int exitCode = RunHost([&] { return std::make_unique<TNMHost>(TUserNameSource{fails, fails}); });
  EXPECT_EQ(exitCode, 0);
  // A single entry means the line went out in one write, with no length bytes in front, and the
  // request waiting on standard input got no answer.
  EXPECT_EQ(out.Writes(), std::vector<std::string>{"EPipeException: Invalid pipe name specified!\r\n"});
  // A standard exception has no class name of the kind Exception carries, so running out of memory
  // is reported under a name of its own. The call above emptied the pipe, so only this line is
  // read next.
  EXPECT_EQ(RunHost([]() -> std::unique_ptr<TNMHost> { throw std::bad_alloc(); }), 0);
  EXPECT_EQ(out.Writes(), std::vector<std::string>{"EOutOfMemory: Out of memory\r\n"});
}

TEST(NMHost, ProbesAreTakenAtConstruction) {
  TNMHost host;
  EXPECT_EQ(host.VersionString(), L"17.0.3");
  EXPECT_EQ(host.BrowserOrigin(), L"Unknown") << "the test's command line names no extension";
  EXPECT_EQ(host.PipeName(), BuildPipeName());
}

TEST(ErrorLine, ClassNameMessageAndLineBreakInTheAnsiCodePage) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 4096));
  TUniqueHandleNull reader(read), writer(write);
  WriteErrorLine(write, "EPipeException", "Invalid pipe name specified!");
  WriteErrorLine(write, "Exception", "caf\xC3\xA9");
  // Once the last write handle is closed, ReadFile fails as soon as the data is used up, which
  // ends the loop below. With the handle still open it would wait for more.
  writer.Reset();
  std::string text(256, '\0');
  DWORD got = 0, total = 0;
  while (ReadFile(read, text.data() + total, 256 - total, &got, nullptr) && got > 0) total += got;
  text.resize(total);
  ASSERT_EQ(GetACP(), 1252u) << "the expected bytes below are those of code page 1252";
  EXPECT_EQ(text, "EPipeException: Invalid pipe name specified!\r\nException: caf\xE9\r\n");
}

}  // namespace
