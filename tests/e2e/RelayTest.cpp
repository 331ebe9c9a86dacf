// The relay end to end: a browser side, the real host, the real Zerbaloc.exe,
// real pipes. What the browser sees, what the application saw (its log), and
// what is left behind.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/DiagLog.h"
#include "peer/PeerControl.h"
#include "tests/e2e/E2E.h"
#include "tests/e2e/PeerPipe.h"
#include "tools/Peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kGetVersion = R"({"cmd":"getVersion"})";
const std::string kVersionReply = R"({"cmd":"getVersion","version":"17.0.3"})";

using testing_support::FilesIn;
using testing_support::ReadFileBytes;

class Relay : public ::testing::Test {
 protected:
  void TearDown() override {
    FHosts.clear();
    FPeer.reset();
    DeleteFileW(FLog.c_str());
  }

  // Zerbaloc.exe (beside the host unless told otherwise) with the behaviour,
  // a log and the signal event; waits until it serves its pipe.
  TPeerProcess& StartPeer(const std::wstring& behaviour = L"",
                          const std::wstring& executable = HostDirectoryFile(L"Zerbaloc.exe")) {
    FPeer.reset();
    DeleteFileW(FLog.c_str());
    FSignal = std::make_unique<TNamedSemaphore>();  // no signal of an earlier one counts
    FPeer = std::make_unique<TPeerProcess>(
        executable,
        TEnvironmentChanges{{kPeerBehaviourVariable, Behaviour(behaviour)}, {kPeerIdleVariable, L"120000"}});
    EXPECT_TRUE(FPeer->WaitStarted()) << "Zerbaloc.exe does not serve its pipe";
    return *FPeer;
  }

  std::wstring Behaviour(const std::wstring& behaviour) const {
    std::wstring options = L"log=" + FLog + L";signal=" + FSignal->Name();
    return behaviour.empty() ? options : options + L";" + behaviour;
  }

  // A host as Chrome starts it (through cmd.exe, from two named pipes, in
  // its own folder), its temporary files in a directory of the test's own.
  TNMClient& StartHost(const std::wstring& commandLine = HostCommandLine(), TEnvironmentChanges environment = {}) {
    environment.emplace_back(L"TMP", FTemp.Path());
    environment.emplace_back(L"TEMP", FTemp.Path());
    FHosts.push_back(std::make_unique<TNMClient>(THostStart{commandLine + L" --parent-window=0", environment, nullptr,
                                                            HostDirectoryFile(L""), TStartStyle::CommandProcessor}));
    return *FHosts.back();
  }

  static std::string NextFrame(TNMClient& host, std::chrono::milliseconds timeout = 30s) {
    std::string frame;
    EXPECT_EQ(host.ReadFrame(frame, timeout), TReadResult::Frame) << WhatItsProcessesDo(host);
    return frame;
  }

  // The browser closes the connection: the host must end within `bound`,
  // with exit code 0 and nothing more written.
  static void EndHost(TNMClient& host, std::chrono::milliseconds bound = 30s) {
    host.CloseInput();
    DWORD exitCode = 1;
    ASSERT_TRUE(host.WaitForExit(bound, exitCode)) << "the host did not end in time" << WhatItsProcessesDo(host);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(host.WaitForEndOfOutput(10s));
    EXPECT_EQ(host.Pending(), "");
  }

  // After the application has gone: its pipe is gone, and the hosts left no
  // temporary file.
  void ExpectNothingLeft() {
    EXPECT_FALSE(PipeExists(UserPipeName()));
    EXPECT_EQ(FilesIn(FTemp.Path()), std::vector<std::wstring>{});
  }

  std::vector<std::string> StopPeerAndReadLog() {
    EXPECT_TRUE(FPeer->Stop());
    return ReadPeerLog(FLog);
  }

  TTempDirectory FTemp;
  std::wstring FLog = TemporaryFileName(L"zbrelaylog");
  std::unique_ptr<TNamedSemaphore> FSignal = std::make_unique<TNamedSemaphore>();
  std::unique_ptr<TPeerProcess> FPeer;
  std::vector<std::unique_ptr<TNMClient>> FHosts;
};

// A request whose echo is exactly `echoSize` bytes: the echo's head names
// the request's length, so the length is found by trying.
std::string RequestEchoedAs(size_t echoSize, unsigned connection, unsigned request) {
  size_t length = echoSize;
  for (int tries = 0; tries < 4; ++tries) {
    length = echoSize - 1 - PeerEchoHead(length, connection, request).size();
  }
  const std::string bytes = AllBytes(length);
  EXPECT_EQ(PeerEcho(bytes, connection, request).size(), echoSize);
  return bytes;
}

TEST_F(Relay, WithoutTheApplicationNothingComesBackAndLocalCommandsAnswerAtOnce) {
  ASSERT_FALSE(PipeExists(UserPipeName()));
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame(R"({"cmd":"getLogins"})"));
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  // Far less than the reply wait: the relay did not wait for anything.
  EXPECT_EQ(NextFrame(host, 5s), kVersionReply);
  EndHost(host);
  ExpectNothingLeft();
}

TEST_F(Relay, RoundTripsAreByteIdentical) {
  StartPeer();
  TNMClient& host = StartHost();
  unsigned number = 0;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65533}, size_t{65534}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::string request = AllBytes(size);
    ASSERT_TRUE(host.SendFrame(request));
    ASSERT_EQ(NextFrame(host), PeerEcho(request, 1, ++number));
  }
  // The largest: a reply of as much as the browser takes.
  const std::string largest = RequestEchoedAs(1048576, 1, ++number);
  ASSERT_TRUE(host.SendFrame(largest));
  ASSERT_EQ(NextFrame(host), PeerEcho(largest, 1, number));
  EndHost(host);
  const auto log = StopPeerAndReadLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "request 1 1 0") << "the empty message arrived as an empty plaintext";
  ExpectNothingLeft();
}

TEST_F(Relay, TwoHundredRequestsInARowNoneLostNoneReordered) {
  StartPeer();
  TNMClient& host = StartHost();
  std::string input;
  for (int i = 1; i <= 200; ++i) input += TNMClient::Frame(R"({"cmd":"n","i":)" + std::to_string(i) + "}");
  ASSERT_TRUE(host.WriteRaw(input));
  for (unsigned i = 1; i <= 200; ++i) {
    ASSERT_EQ(NextFrame(host), PeerEcho(R"({"cmd":"n","i":)" + std::to_string(i) + "}", 1, i)) << i;
  }
  EndHost(host);
}

TEST_F(Relay, OnlyRepliesLongerThanFourBytesReachTheBrowser) {
  struct TCase {
    const wchar_t* behaviour;
    std::string forwarded;  // before the getVersion reply
  };
  const TCase cases[] = {
      {L"reply=0", ""}, {L"reply=2", ""}, {L"reply=4", ""}, {L"reply=5", TNMClient::Frame("abcde")},
      {L"garbage", ""},  // does not decrypt: dropped, and the host goes on
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.behaviour, c.behaviour + wcslen(c.behaviour)));
    StartPeer(c.behaviour);
    TNMClient& host = StartHost();
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"x"})"));
    ASSERT_TRUE(host.SendFrame(kGetVersion));
    // Any message ends the wait, so the version comes long before 10 s.
    std::string frame;
    std::string seen;
    while (host.ReadFrame(frame, 5s) == TReadResult::Frame) {
      seen += TNMClient::Frame(frame);
      if (frame == kVersionReply) break;
    }
    EXPECT_EQ(seen, c.forwarded + TNMClient::Frame(kVersionReply));
    EndHost(host);
    FHosts.clear();
  }
}

TEST_F(Relay, RepliesOfAnySizeAndFramingArriveWhole) {
  for (const wchar_t* behaviour :
       {L"reply=65536", L"reply=65536;packets", L"reply=1048576", L"reply=1048576;packets"}) {
    SCOPED_TRACE(testing::Message() << std::string(behaviour, behaviour + wcslen(behaviour)));
    StartPeer(behaviour);
    TNMClient& host = StartHost();
    ASSERT_TRUE(host.SendFrame("{}"));
    const std::string reply = NextFrame(host);
    EXPECT_EQ(reply.size(), std::wstring(behaviour).find(L"1048576") != std::wstring::npos ? 1048576u : 65536u);
    EXPECT_EQ(reply, PeerPattern(reply.size()));
    EndHost(host);
    FHosts.clear();
  }
  FPeer->Stop();
  ExpectNothingLeft();  // nor a temporary file
}

// The browsers close the port on a message of more than 1 MiB from the host.
// A reply that long is dropped, however it came (plain, in packets, after its
// wait), and the port goes on: the next request's reply arrives. One of
// exactly 1 MiB arrives whole.
TEST_F(Relay, AReplyLongerThanTheBrowserTakesIsDroppedAndTheNextOneArrives) {
  constexpr size_t kLimit = 1048576;
  struct TCase {
    const char* what;
    const wchar_t* behaviour;
    bool late;
  };
  const TCase cases[] = {
      {"plain", L"", false},
      {"in packets", L"packets", false},
      // The first reply comes after its wait, and the host takes it in while
      // it sends the second request.
      {"late", L"delay=11000;delay-requests=1", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartPeer(c.behaviour);
    TNMClient& host = StartHost();
    const std::string tooLong = RequestEchoedAs(kLimit + 1, 1, 1);
    const std::string exact = RequestEchoedAs(kLimit, 1, 2);
    const std::string next = "next";
    ASSERT_TRUE(host.SendFrame(tooLong));
    if (c.late) {
      ASSERT_TRUE(FSignal->Wait(30s)) << "the late reply was never read";
    }
    ASSERT_TRUE(host.SendFrame(exact));
    EXPECT_EQ(NextFrame(host), PeerEcho(exact, 1, 2));
    ASSERT_TRUE(host.SendFrame(next));
    EXPECT_EQ(NextFrame(host), PeerEcho(next, 1, 3));
    EndHost(host);
    FHosts.clear();
    const std::vector<std::string> log = StopPeerAndReadLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "reply 1 1 " + std::to_string(kLimit + 1)), log.end())
        << "the application did send the reply that was too long";
  }
  ExpectNothingLeft();
}

// A reply that takes a few seconds is still inside the host's wait: it
// reaches the browser without another message to carry it.
TEST_F(Relay, AReplyAFewSecondsLateComesDuringTheWait) {
  StartPeer(L"delay=4000");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("slow"));
  EXPECT_EQ(NextFrame(host, 9s), PeerEcho("slow", 1, 1));
  EndHost(host);
}

// An application busy elsewhere (an unlock dialog, say) reads each request
// seconds late: every request still reaches it, in order, and every reply
// reaches the browser.
TEST_F(Relay, AnApplicationThatReadsLateLosesNothing) {
  StartPeer(L"read-late=3000,15000,3000");
  TNMClient& host = StartHost();
  const std::string requests[] = {"first", AllBytes(200000), "third"};
  for (const std::string& request : requests) ASSERT_TRUE(host.SendFrame(request));
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(NextFrame(host, 40s), PeerEcho(requests[i], 1, i + 1)) << "reply " << i + 1;
  EndHost(host);
  EXPECT_EQ(StopPeerAndReadLog(),
            (std::vector<std::string>{"connect 1", "request 1 1 5", "reply 1 1 52", "request 1 2 200000",
                                      "reply 1 2 200052", "request 1 3 5", "reply 1 3 52", "end 1 12 200192"}));
}

// Input the browser wrote before it closed its side is still to be served:
// the host goes on waiting for a late application and answers it all.
TEST_F(Relay, WhatTheBrowserSentBeforeClosingIsServedInOrder) {
  StartPeer(L"read-late=3000");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("before closing"));
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  host.CloseInput();
  EXPECT_EQ(NextFrame(host, 30s), PeerEcho("before closing", 1, 1));
  EXPECT_EQ(NextFrame(host, 30s), kVersionReply);
  DWORD exitCode = 1;
  ASSERT_TRUE(host.WaitForExit(30s, exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(host.WaitForEndOfOutput(10s));
  EXPECT_EQ(host.Pending(), "");
}

// Whatever is not a local command goes to the application exactly as the
// browser wrote it.
TEST_F(Relay, EverythingButTheLocalCommandsReachesTheApplication) {
  StartPeer();
  TNMClient& host = StartHost();
  const std::string messages[] = {
      R"({"cmd":1})",
      R"({"cmd":null})",
      R"({"cmd":["getVersion"]})",
      R"({"CMD":"getVersion"})",
      R"([{"cmd":"getVersion"}])",
      R"({"cmd":"getVersion "})",
      R"({"id":7})",
      "",
  };
  unsigned request = 0;
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(host.SendFrame(message));
    EXPECT_EQ(NextFrame(host), PeerEcho(message, 1, ++request));
  }
  EndHost(host);
}

// The host reads the browser only between relayed messages; a reply that
// misses its wait is held until the next relayed message, and a getVersion
// in between does not let it out.
TEST_F(Relay, AReplyAfterTheWaitComesWithTheNextRelayedMessage) {
  StartPeer(L"delay=11000;delay-requests=1");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("late"));
  ASSERT_TRUE(FSignal->Wait(30s)) << "the late reply was never read";
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply) << "nothing came before the local answer";
  ASSERT_TRUE(host.SendFrame("next"));
  EXPECT_EQ(NextFrame(host), PeerEcho("late", 1, 1));
  EXPECT_EQ(NextFrame(host), PeerEcho("next", 1, 2));
  EndHost(host);
}

TEST_F(Relay, MessagesTheApplicationSendsOnItsOwnWaitForARelayedMessage) {
  StartPeer(L"hello;unsolicited");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("first"));
  // The greeting arrives while the first request is on its way and does not
  // end the wait for its reply.
  EXPECT_EQ(NextFrame(host), PeerUnsolicited(1));
  EXPECT_EQ(NextFrame(host), PeerEcho("first", 1, 1));
  // The message after the first reply is read while the host waits for the
  // browser (the third signal: greeting, reply, this one); it comes with the
  // next relayed message, after local answers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(FSignal->Wait(30s));
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply);
  ASSERT_TRUE(host.SendFrame("second"));
  EXPECT_EQ(NextFrame(host), PeerUnsolicited(1));
  EXPECT_EQ(NextFrame(host), PeerEcho("second", 1, 2));
  EndHost(host);
}

TEST_F(Relay, AnUnknownOriginOpensNoPipe) {
  StartPeer();
  TNMClient& unknown =
      StartHost(HostCommandLine(HostDirectoryFile(L"zbMessagingHost.exe"), L"chrome-extension://someone-else/"));
  ASSERT_TRUE(unknown.SendFrame(R"({"cmd":"getLogins"})"));
  ASSERT_TRUE(unknown.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(unknown), kVersionReply);
  EndHost(unknown);
  // A known one connects as the application's first client.
  TNMClient& chrome = StartHost();
  ASSERT_TRUE(chrome.SendFrame("x"));
  EXPECT_EQ(NextFrame(chrome), PeerEcho("x", 1, 1));
  EndHost(chrome);
  const auto log = StopPeerAndReadLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "connect 1");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("connect", 0) == 0; }), 1);
}

TEST_F(Relay, AServerFromAnotherDirectoryIsRefusedBeforeAnyByteMoves) {
  TTempDirectory elsewhere;
  const std::wstring copy = elsewhere.Path() + L"Zerbaloc.exe";
  ASSERT_TRUE(CopyFileW(HostDirectoryFile(L"Zerbaloc.exe").c_str(), copy.c_str(), TRUE));
  // It greets every client at once: a host that read anything would pass
  // the greeting on. It serves any client, so that only the host's own
  // check can keep them apart.
  TPeerProcess& peer = StartPeer(L"hello;any-client", copy);
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("one"));
  ASSERT_TRUE(host.SendFrame("two"));
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host, 5s), kVersionReply);
  EndHost(host);
  auto log = StopPeerAndReadLog();
  // One attempt per message, each closed before a byte was written; the
  // application notices the first close at its own pace.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"connect 1", "connect 2", "end 1 0 0", "end 2 0 0"}));
  EXPECT_FALSE(IsProcessRunning(peer.ProcessId()));
}

TEST_F(Relay, AServerPathDifferingOnlyInLetterCaseIsAccepted) {
  // The host looks for "Zerbaloc.exe" beside itself; the file is
  // ZERBALOC.EXE, and the system reports the name as the file has it.
  TTempDirectory directory;
  const std::wstring hostPath = directory.Path() + L"zbMessagingHost.exe";
  const std::wstring peerPath = directory.Path() + L"ZERBALOC.EXE";
  ASSERT_TRUE(CopyFileW(HostDirectoryFile(L"zbMessagingHost.exe").c_str(), hostPath.c_str(), TRUE));
  ASSERT_TRUE(CopyFileW(HostDirectoryFile(L"Zerbaloc.exe").c_str(), peerPath.c_str(), TRUE));
  TPeerProcess& peer = StartPeer(L"", directory.Path() + L"Zerbaloc.exe");
  wchar_t reported[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(peer.Process(), 0, reported, &size));
  const std::wstring expected = directory.Path() + L"Zerbaloc.exe";
  ASSERT_NE(std::wstring(reported, size), expected) << "the server's path must differ from the host's";
  ASSERT_EQ(_wcsicmp(reported, expected.c_str()), 0) << "only in letter case";

  TNMClient& host = StartHost(HostCommandLine(hostPath));
  ASSERT_TRUE(host.SendFrame("case"));
  EXPECT_EQ(NextFrame(host), PeerEcho("case", 1, 1));
  EndHost(host);
  EXPECT_TRUE(peer.Stop());  // before its directory goes
}

TEST_F(Relay, TheApplicationRestartingBetweenRequestsIsReachedWithTheNextOne) {
  StartPeer();
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("before"));
  EXPECT_EQ(NextFrame(host), PeerEcho("before", 1, 1));
  ASSERT_TRUE(FPeer->Stop());
  StartPeer();
  ASSERT_TRUE(host.SendFrame("after"));
  EXPECT_EQ(NextFrame(host), PeerEcho("after", 1, 1)) << "the new application's first client";
  // The application closing the connection itself is no different.
  StartPeer(L"close-after=1");
  ASSERT_TRUE(host.SendFrame("once"));
  EXPECT_EQ(NextFrame(host), PeerEcho("once", 1, 1));
  // Signalled once the reply was read, and once more when it has closed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(FSignal->Wait(30s)) << "the application never closed the connection";
  ASSERT_TRUE(host.SendFrame("again"));
  EXPECT_EQ(NextFrame(host), PeerEcho("again", 2, 1));
  EndHost(host);
}

TEST_F(Relay, TwoBrowsersTwoHostsOneApplication) {
  StartPeer();
  TNMClient& edge = StartHost(HostCommandLine(HostDirectoryFile(L"zbMessagingHost.exe"),
                                              L"chrome-extension://hnacfjolbekmgdpiphcnmfaoldkbgjei/"));
  TNMClient& chrome = StartHost();
  ASSERT_TRUE(edge.SendFrame("e1"));
  EXPECT_EQ(NextFrame(edge), PeerEcho("e1", 1, 1));
  ASSERT_TRUE(chrome.SendFrame("c1"));
  EXPECT_EQ(NextFrame(chrome), PeerEcho("c1", 2, 1));
  ASSERT_TRUE(edge.SendFrame("e2"));
  ASSERT_TRUE(chrome.SendFrame("c2"));
  EXPECT_EQ(NextFrame(edge), PeerEcho("e2", 1, 2));
  EXPECT_EQ(NextFrame(chrome), PeerEcho("c2", 2, 2));
  EndHost(edge);
  EndHost(chrome);
}

// ShowZB starts the application with the host's environment, and the next
// relayed message reaches it.
TEST_F(Relay, ShowZBStartsTheApplicationTheRelayReaches) {
  TPeerLaunches launched;
  TEnvironmentChanges environment = launched.Environment(L"120000");
  environment.emplace_back(kPeerBehaviourVariable, Behaviour(L"reply=5"));
  TNMClient& host = StartHost(HostCommandLine(), environment);
  ASSERT_TRUE(host.SendFrame(R"({"cmd":"ShowZB"})"));
  ASSERT_TRUE(launched.Started().Wait(30s));
  ASSERT_TRUE(host.SendFrame("relayed"));
  EXPECT_EQ(NextFrame(host), "abcde");
  EndHost(host);
  EXPECT_TRUE(launched.StopAll());
  ExpectNothingLeft();
}

// Faults: whatever the application does, the host ends with code 0 once the
// browser closes its input, and leaves nothing behind.
TEST_F(Relay, TheApplicationKilledInTheMiddleOfARequest) {
  TPeerProcess& peer = StartPeer(L"stop-reading=2");  // the start packet and one chunk
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame(AllBytes(1 << 20)));
  ASSERT_TRUE(FSignal->Wait(30s));
  peer.Kill();
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply);
  EndHost(host);
  ExpectNothingLeft();
}

TEST_F(Relay, TheApplicationKilledInTheMiddleOfAReply) {
  TPeerProcess& peer = StartPeer(L"reply=1048576;packets;stall-reply=4");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("x"));
  ASSERT_TRUE(FSignal->Wait(30s)) << "the reply never stalled";
  // The host has begun joining the reply, in memory: nothing of it is on
  // disk.
  EXPECT_EQ(FilesIn(FTemp.Path()), std::vector<std::wstring>{});
  peer.Kill();
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply) << "and nothing of the broken reply before it";
  EndHost(host);
  ExpectNothingLeft();
}

// However long the application takes, a browser that has gone ends the
// wait: the host ends within 2 s of the browser closing its side, also
// while it is still sending a message the application does not read.
TEST_F(Relay, TheBrowserClosingEndsEveryWaitForTheApplication) {
  struct TCase {
    const char* what;
    const wchar_t* behaviour;
  };
  const TCase cases[] = {
      {"never reads", L"stop-reading=0"},
      {"stops reading in the middle of a message", L"stop-reading=2"},  // the start packet and one chunk
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartPeer(c.behaviour);
    TNMClient& host = StartHost();
    ASSERT_TRUE(host.SendFrame(AllBytes(1 << 20)));
    ASSERT_TRUE(FSignal->Wait(30s)) << "the application never stopped reading";
    EndHost(host, 2s);
    FHosts.clear();
    FPeer->Stop();
    ExpectNothingLeft();
  }
}

// And while it waits for a reply that is not coming.
TEST_F(Relay, TheBrowserClosesItsInputDuringTheWait) {
  StartPeer(L"silent");
  TNMClient& host = StartHost();
  // The host is up and reading before the clock starts.
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply);
  ASSERT_TRUE(host.SendFrame("unanswered"));
  EndHost(host, 2s);
  const auto log = StopPeerAndReadLog();
  EXPECT_EQ(log, (std::vector<std::string>{"connect 1", "request 1 1 10", "end 1 3 64"}));
  ExpectNothingLeft();
}

}  // namespace

// Several browsers at once, each host connecting and relaying as fast as its
// browser sends: every message of every host is answered, whatever its size
// (across the packet chunk and two-chunk boundaries) and however the hosts'
// connects and messages interleave. Each host keeps its own diagnostic log,
// which is shown with any message that went unanswered. ZB_STRESS_ROUNDS
// runs more rounds (each: new hosts against the same application).
TEST_F(Relay, ManyHostsAtOnceEveryMessageAnswered) {
  constexpr int kHosts = 6;
  constexpr int kMessages = 42;
  constexpr size_t kSizes[] = {5, 1000, 65486, 65502, 65518, 65534, 65535, 131036, 131070, 150000};
  int rounds = 3;
  if (const char* asked = std::getenv("ZB_STRESS_ROUNDS"); asked != nullptr && std::atoi(asked) > 0) {
    rounds = std::atoi(asked);
  }
  StartPeer();
  struct THost {
    TTempDirectory Profile;  // the host's %LOCALAPPDATA%, where its log goes
    TNMClient* Client = nullptr;
    std::vector<std::string> Lost;  // what went wrong, one line a message
  };
  size_t lost = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<std::unique_ptr<THost>> hosts;
    for (int h = 0; h < kHosts; ++h) {
      auto host = std::make_unique<THost>();
      host->Client = &StartHost(HostCommandLine(), {{L"LOCALAPPDATA", host->Profile.Path()}, {kLogVariable, L"1"}});
      hosts.push_back(std::move(host));
    }
    // One thread a browser. Each message is followed by getVersion: its
    // answer comes once the host is done with the message, so a message
    // that got no reply shows at once instead of after a time-out.
    std::vector<std::thread> browsers;
    for (int h = 0; h < kHosts; ++h) {
      browsers.emplace_back([&, h] {
        THost& host = *hosts[h];
        for (int i = 0; i < kMessages; ++i) {
          const size_t size = kSizes[(i + h) % std::size(kSizes)];
          std::string request = AllBytes(size);
          const std::string tag = "h" + std::to_string(h) + "m" + std::to_string(i) + ":";
          request.replace(0, std::min(tag.size(), size), tag, 0, std::min(tag.size(), size));
          const std::string what = "message " + std::to_string(i) + " (" + std::to_string(size) + " B)";
          if (!host.Client->SendFrame(request) || !host.Client->SendFrame(kGetVersion)) {
            host.Lost.push_back(what + ": the host took no more input");
            return;
          }
          std::string frame;
          bool answered = false;
          for (;;) {
            if (host.Client->ReadFrame(frame, 60s) != TReadResult::Frame) {
              host.Lost.push_back(what + ": the host wrote nothing more");
              return;
            }
            if (frame == kVersionReply) break;
            const std::string tail = request + "}";
            if (!answered && frame.size() > tail.size() &&
                frame.compare(frame.size() - tail.size(), tail.size(), tail) == 0 &&
                frame.find(",\"length\":" + std::to_string(size) + ",") != std::string::npos) {
              answered = true;
            } else {
              host.Lost.push_back(what + ": a reply that is not its echo (" + std::to_string(frame.size()) + " B)");
            }
          }
          if (!answered) host.Lost.push_back(what + ": no reply");
        }
      });
    }
    for (std::thread& browser : browsers) browser.join();
    for (int h = 0; h < kHosts; ++h) {
      THost& host = *hosts[h];
      EndHost(*host.Client);
      if (host.Lost.empty()) continue;
      lost += host.Lost.size();
      std::string report;
      for (const std::string& line : host.Lost) report += "  " + line + "\n";
      ADD_FAILURE() << "host " << h << " (pid " << host.Client->ProcessId() << "):\n"
                    << report << "its log:\n"
                    << ReadFileBytes(host.Profile.Path() + L"Zerbaloc\\MessagingHost\\zbMessagingHost.log");
    }
    FHosts.clear();
  }
  const std::vector<std::string> log = StopPeerAndReadLog();
  const auto requests =
      std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("request ", 0) == 0; });
  EXPECT_EQ(requests, static_cast<long>(rounds) * kHosts * kMessages - static_cast<long>(lost))
      << "requests the application logged";
  ExpectNothingLeft();
}
