// The host's browser channel and command dispatch, byte for byte.

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <psapi.h>

#include <string>

#include "tests/e2e/E2E.h"

namespace {

using Frame = std::string (*)(std::string_view);
// Turns a payload into a message on the wire: its length in four bytes, lowest first, then the
// payload itself.
const Frame F = &TNMClient::Frame;

const std::string kGetVersion = R"({"cmd":"getVersion"})";

TEST(HostSession, GetVersionReplies) {
  struct TCase {
    const char* what;
    std::string request;
    std::string reply;  // the members before "version"
  };
  // The replies show that the host writes the object anew instead of echoing it: blanks go, the
  // solidus and characters from 128 up are escaped with upper-case hex digits, while numbers keep
  // their spelling. A member that is cut off is left out, but those before it stay. The row of
  // brackets is 1000027 bytes long, just under the 1048576 a message may have, so it is parsed and
  // not skipped.
  const TCase cases[] = {
      {"only cmd", kGetVersion, R"("cmd":"getVersion")"},
      {"members kept in order", R"({"cmd":"getVersion","id":7,"a":[true,null,{}]})",
       R"("cmd":"getVersion","id":7,"a":[true,null,{}])"},
      {"other letter case, solidus escaped", R"({"cmd":"GetVersion","path":"a/b"})",
       R"("cmd":"GetVersion","path":"a\/b")"},
      {"e acute", "{\"cmd\":\"getVersion\",\"s\":\"caf\xC3\xA9\"}", R"("cmd":"getVersion","s":"caf\u00E9")"},
      {"below 32", R"({"cmd":"getVersion","s":"\u0001\t\n\u001f"})", R"("cmd":"getVersion","s":"\u0001\t\n\u001F")"},
      {"above 127", "{\"cmd\":\"getVersion\",\"s\":\"\xC2\x80\xE2\x82\xAC\"}",
       R"("cmd":"getVersion","s":"\u0080\u20AC")"},
      {"outside the BMP", "{\"cmd\":\"getVersion\",\"s\":\"\xF0\x9F\x94\x91\"}",
       R"("cmd":"getVersion","s":"\uD83D\uDD11")"},
      {"a lone surrogate, as JavaScript writes one", R"({"s":"\udc00","cmd":"getVersion","t":"x\ud800"})",
       R"("s":"\uDC00","cmd":"getVersion","t":"x\uD800")"},
      {"127 itself", "{\"cmd\":\"getVersion\",\"s\":\"\x7F\"}", "\"cmd\":\"getVersion\",\"s\":\"\x7F\""},
      {"1.50 stays 1.50", R"({"cmd":"getVersion","n":1.50})", R"("cmd":"getVersion","n":1.50)"},
      {"duplicates, the first cmd counts", R"({"cmd":"getVersion","cmd":"ShowZB"})",
       R"("cmd":"getVersion","cmd":"ShowZB")"},
      {"an existing version member stays first", R"({"version":"0","cmd":"getVersion"})",
       R"("version":"0","cmd":"getVersion")"},
      {"blanks and a byte-order mark", "\xEF\xBB\xBF { \"cmd\" : \"getVersion\" }\r\n", R"("cmd":"getVersion")"},
      {"cut off after cmd", R"({"cmd":"getVersion","id":"12)", R"("cmd":"getVersion")"},
      {"trailing text ignored", R"({"cmd":"getVersion"}{"cmd":"ShowZB"})", R"("cmd":"getVersion")"},
      {"a million opening brackets", R"({"cmd":"getVersion","deep":)" + std::string(1000000, '['),
       R"("cmd":"getVersion")"},
  };
  // Replies come in the order of the requests, so both strings must be built in the same row
  // order.
  std::string input, expected;
  for (const auto& c : cases) {
    input += F(c.request);
    expected += VersionReply(c.reply);
  }
  const std::string output = RunSession(input);
  // One session for all rows; on a mismatch, find the row.
  if (output != expected) {
    // Each row gets a host of its own here. If all of them pass alone, the rows only fail in
    // sequence, and the comparison after this block still reports that.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(RunSession(F(c.request)), VersionReply(c.reply));
    }
  }
  EXPECT_EQ(output, expected);
}

TEST(HostSession, MessagesForTheDesktopApplicationGetNoReply) {
  // The member name must be exactly "cmd" in lower case, at the top level of an object, with a
  // string value. The value may differ from a command in letter case only: a blank or an extra
  // letter makes it another command. Text that stops being JSON before a cmd was read has none.
  const std::string relayed[] = {
      R"({"CMD":"getVersion"})",
      R"({"Cmd":"getVersion"})",
      R"({"cmd":7})",
      R"({"cmd":null})",
      R"({"cmd":true})",
      R"({"cmd":["getVersion"]})",
      R"({"cmd":{"cmd":"getVersion"}})",
      R"({"cmd":" getVersion"})",
      R"({"cmd":"getVersion "})",
      R"({"cmd":"getVersions"})",
      R"({"cmd":"ShowZB2"})",
      R"({"nocmd":1})",
      R"([{"cmd":"getVersion"}])",
      R"("getVersion")",
      "getVersion",
      "",
      R"({"a":1,)",
      R"({"a":1,cmd:"getVersion"})",
      "\xFF\xFE{\"cmd\":\"getVersion\"}",
  };
  for (const std::wstring& origin : {std::wstring(kChromeOrigin), std::wstring(L"unknown-extension")}) {
    SCOPED_TRACE(origin == kChromeOrigin ? "Chrome" : "unknown origin");
    std::string input;
    // A getVersion after each message shows that the host is still in step with the stream. A
    // reply to any of the others would add bytes that the expected output lacks.
    for (const auto& message : relayed) input += F(message) + F(kGetVersion);
    std::string expected;
    for (size_t i = 0; i < std::size(relayed); ++i) expected += VersionReply(R"("cmd":"getVersion")");
    EXPECT_EQ(RunSession(input, HostCommandLine(HostDirectoryFile(L"zbMessagingHost.exe"), origin)), expected)
        << "only the getVersion between them is answered";
  }
}

TEST(HostSession, LargestMessageIsProcessedOneMoreIsSkipped) {
  const auto padded = [](size_t size) {
    std::string payload = kGetVersion;
    payload.resize(size, ' ');  // blanks after the object are ignored
    return payload;
  };
  // The first payload is exactly 1 MiB and is answered; the second is one byte longer and gets no
  // reply. The third is answered only if the host has skipped precisely the 1048577 bytes
  // announced, as otherwise it would read its next header from the wrong place.
  const std::string input = F(padded(1048576)) + F(padded(1048577)) + F(R"({"cmd":"getVersion","after":1})");
  EXPECT_EQ(RunSession(input), VersionReply(R"("cmd":"getVersion")") + VersionReply(R"("cmd":"getVersion","after":1)"));
}

TEST(HostSession, InputEndingInsideAMessageEndsTheHostSilently) {
  struct TCase {
    const char* what;
    std::string input;
  };
  // Strings with zero bytes are given their length, since a plain literal would end at the first
  // zero. The payload row announces 20 bytes and sends 12. The skipped row announces 2000000,
  // above the limit, and sends 100000. RunSession also expects exit code 0 for each row.
  const TCase cases[] = {
      {"nothing at all", ""},
      {"two header bytes", std::string("\x14\x00", 2)},
      {"inside the payload", TNMClient::LengthPrefix(20) + R"({"cmd":"getV)"},
      {"inside a skipped payload", TNMClient::LengthPrefix(2000000) + std::string(100000, ' ')},
      {"after a complete message, inside the next header", F(kGetVersion) + std::string("\x05\x00\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = RunSession(c.input);
    // True when the input starts with a whole getVersion message; that one must still be answered
    // although the input breaks off after it.
    if (c.input.rfind(F(kGetVersion), 0) == 0) {
      EXPECT_EQ(output, VersionReply(R"("cmd":"getVersion")"));
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

TEST(HostSession, FourGigabytesAnnouncedThenInputEnds) {
  TNMClient client({HostCommandLine(), {}, nullptr, {}});
  // Announces 4294967295 bytes, the largest length four bytes can hold. The input stays open until
  // the memory has been read, because the host has to be running for that.
  ASSERT_TRUE(client.WriteRaw(TNMClient::LengthPrefix(0xFFFFFFFFu)));
  // Enough payload that an allocation of the announced size would have
  // happened by now, then a look at the host's memory while it still reads.
  ASSERT_TRUE(client.WriteRaw(std::string(8 << 20, 'x')));
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof(memory);
  ASSERT_TRUE(GetProcessMemoryInfo(client.Process(), &memory, sizeof(memory)));
  // A counter left at zero would pass the upper bound without having measured anything.
  EXPECT_GT(memory.PeakPagefileUsage, 0u);
  // The peak also counts memory already given back, so even a short-lived buffer of the announced
  // size would exceed these 256 MiB.
  EXPECT_LT(memory.PeakPagefileUsage, 256u << 20);
  client.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(10)));
  EXPECT_EQ(client.Pending(), "");
}

TEST(HostSession, EndsPromptlyWhenTheBrowserClosesItsInput) {
  TNMClient client({HostCommandLine(), {}, nullptr, {}});
  ASSERT_TRUE(client.SendFrame(kGetVersion));
  std::string reply;
  ASSERT_EQ(client.ReadFrame(reply, std::chrono::seconds(30)), TReadResult::Frame);
  EXPECT_EQ(reply, R"({"cmd":"getVersion","version":"17.0.3"})");
  // Nothing more is coming while the host waits for input.
  EXPECT_EQ(client.ReadFrame(reply, std::chrono::milliseconds(200)), TReadResult::Timeout);
  // Taken before the input is closed, so the recorded time covers the whole shutdown. The time is
  // only recorded; what can fail the test is the ten-second wait.
  const auto closed = std::chrono::steady_clock::now();
  client.CloseInput();
  DWORD exitCode = 1;
  // A generous bound: the point is that the host does not hang on.
  ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(10), exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(5)));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count();
  RecordProperty("exit_after_close_ms", static_cast<int>(ms));
}

TEST(HostSession, EveryWayABrowserStartsTheHostIsServedAlike) {
  struct TCase {
    const char* what;
    TStartStyle style;
    const wchar_t* pipePrefix;
  };
  const TCase cases[] = {
      {"anonymous pipes", TStartStyle::AnonymousPipes, L""},
      {"Chrome: cmd.exe redirecting from its named pipes", TStartStyle::CommandProcessor, L"chrome"},
      {"Edge: cmd.exe redirecting from its session-local named pipes", TStartStyle::CommandProcessor, L"LOCAL\\edge"},
      {"Chrome starting the host itself on its named pipes", TStartStyle::DirectNamedPipes, L"chrome"},
  };
  // Larger than any pipe buffer on the way, in both directions.
  const std::string padding(300000, 'x');
  // At just over 300000 bytes this stays well below the 1048576 limit, so the host must answer it
  // in full and not skip it.
  const std::string large = R"({"cmd":"getVersion","pad":")" + padding + R"("})";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    THostStart start{
        HostCommandLine() + L" --parent-window=0", {}, nullptr, HostDirectoryFile(L""), c.style, c.pipePrefix};
    TNMClient client(start);
    ASSERT_TRUE(client.SendFrame(kGetVersion));
    // Both requests are sent before any reply is read, so the replies must come back whole and in
    // order.
    ASSERT_TRUE(client.SendFrame(large));
    std::string reply;
    ASSERT_EQ(client.ReadFrame(reply, std::chrono::seconds(30)), TReadResult::Frame);
    EXPECT_EQ(reply, R"({"cmd":"getVersion","version":"17.0.3"})");
    ASSERT_EQ(client.ReadFrame(reply, std::chrono::seconds(30)), TReadResult::Frame);
    EXPECT_EQ(reply, R"({"cmd":"getVersion","pad":")" + padding + R"(","version":"17.0.3"})");
    // The browser closing its end ends the host, and with it the output.
    client.CloseInput();
    DWORD exitCode = 1;
    ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(10), exitCode));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(5)));
    EXPECT_EQ(client.Pending(), "");
  }
}

TEST(HostSession, RepliesAreWrittenOnlyForGetVersion) {
  // A byte-exact look at a whole mixed session, header bytes included.
  const std::string input =
      F(R"({"cmd":"getVersion","id":1})") + F("") + F(R"({"cmd":"other"})") + F(R"({"cmd":"getversion","id":2})");
  // 0x2E is 46, the length of each reply object: 39 bytes for the plain version reply and 7 for
  // the id member. The headers are spelled out because building them with Frame would hide an
  // error in its length prefix. The empty message and "other" add nothing, and "getversion" comes
  // back in the letter case it was sent in.
  const std::string expected = std::string("\x2E\x00\x00\x00", 4) +
                               R"({"cmd":"getVersion","id":1,"version":"17.0.3"})" +
                               std::string("\x2E\x00\x00\x00", 4) + R"({"cmd":"getversion","id":2,"version":"17.0.3"})";
  EXPECT_EQ(RunSession(input), expected);
}

}  // namespace
