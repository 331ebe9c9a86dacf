// Zerbaloc.exe as a pipe server, driven by a plain pipe client of the test's
// own: the pipe's properties, the echo, and the behaviours the host's tests
// choose through the environment.

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer/PeerControl.h"
#include "peer/PeerPackets.h"
#include "tests/e2e/E2E.h"
#include "tests/e2e/PeerPipe.h"
#include "tools/Peers.h"

namespace {

std::string Echo(const std::string& request, unsigned connection, unsigned number) {
  return PeerEcho(request, connection, number);
}

// Bytes on the pipe for a request of that size sent in packets.
uint64_t RequestBytes(size_t size) { return 16 + 16 * (size / 16 + 2) + 16; }

class Peer : public ::testing::Test {
 protected:
  void TearDown() override {
    FPeer.reset();
    DeleteFileW(FLog.c_str());
  }

  // Starts Zerbaloc.exe with the behaviour (and a log) and waits until it
  // serves. The test connects directly, which the application allows only
  // when told to (unless `onlyTheHost`).
  TPeerProcess& Start(const std::wstring& behaviour = L"", bool onlyTheHost = false) {
    FPeer.reset();
    DeleteFileW(FLog.c_str());
    std::wstring options = L"log=" + FLog + L";signal=" + FSignal.Name();
    if (!onlyTheHost) options += L";any-client";
    if (!behaviour.empty()) options += L";" + behaviour;
    FPeer = std::make_unique<TPeerProcess>(
        HostDirectoryFile(L"Zerbaloc.exe"),
        TEnvironmentChanges{{kPeerBehaviourVariable, options}, {kPeerIdleVariable, L"60000"}});
    EXPECT_TRUE(FPeer->WaitStarted()) << "Zerbaloc.exe does not serve its pipe";
    return *FPeer;
  }

  // Stops the application and returns its log, complete once it has ended.
  std::vector<std::string> StopAndReadLog() {
    EXPECT_TRUE(FPeer->Stop());
    return ReadPeerLog(FLog);
  }

  std::unique_ptr<TPeerProcess> FPeer;
  std::wstring FLog = TemporaryFileName(L"zbpeerlog");
  TNamedSemaphore FSignal;
};

TEST_F(Peer, ServesTheUsersPipeAloneAndOnlyToTheUser) {
  TPeerProcess& peer = Start();
  TPeerPipe pipe;
  ASSERT_TRUE(pipe.Valid()) << GetLastError();

  DWORD flags = 0, maxInstances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(pipe.Handle(), &flags, nullptr, nullptr, &maxInstances));
  EXPECT_TRUE(flags & PIPE_TYPE_MESSAGE);
  // Windows reports the limit it was given (255, unlimited), Wine ~0.
  EXPECT_TRUE(maxInstances == PIPE_UNLIMITED_INSTANCES || maxInstances == ~DWORD{0}) << maxInstances;
  ULONG server = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(pipe.Handle(), &server));
  EXPECT_EQ(server, peer.ProcessId());

  // One entry: read and write for the user this test runs as.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&LocalFree)> freeDescriptor(descriptor, &LocalFree);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TUniqueHandleNull tokenOwner(token);
  std::vector<uint8_t> user(512);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  EXPECT_TRUE(EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  EXPECT_EQ(ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA));

  // A second copy finds the pipe taken, ends at once and serves nothing.
  TPeerProcess second(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"60000"}});
  DWORD exitCode = 0;
  ASSERT_TRUE(second.WaitForExit(30000, exitCode));
  EXPECT_EQ(exitCode, 1u);
  EXPECT_FALSE(second.WaitStarted(0));
  ASSERT_TRUE(pipe.SendRequest("still the first"));
  std::string reply;
  ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("still the first", 1, 1));

  pipe.Close();
  EXPECT_TRUE(peer.Stop());
  EXPECT_FALSE(PipeExists(UserPipeName()));
}

// Left to itself the application serves the host beside it alone. This test
// program is disconnected before a byte moves either way, although the
// application greets every client it serves at once; the host that follows
// it is greeted.
TEST_F(Peer, ServesOnlyTheHostBesideIt) {
  Start(L"hello", true);
  TPeerPipe pipe;
  ASSERT_TRUE(pipe.Valid()) << GetLastError();
  std::string message;
  EXPECT_EQ(pipe.ReadMessage(message, 10000), TPipeRead::Gone) << "it was sent: " << message;
  pipe.Close();

  const std::string greeting = TNMClient::Frame(PeerUnsolicited(2));
  const std::string output = RunSession(TNMClient::Frame("x"));
  EXPECT_EQ(output.substr(0, greeting.size()), greeting);

  const std::vector<std::string> log = StopAndReadLog();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"connect 1", "refused 1", "end 1 0 0", "connect 2"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "refused 2"), 0);
}

TEST_F(Peer, EchoesEveryRequestWhateverItsSizeAndFraming) {
  Start();
  TPeerPipe pipe;
  ASSERT_TRUE(pipe.Valid());
  unsigned number = 0;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{65533}, size_t{65534}, size_t{65535},
                            size_t{65536}, size_t{1} << 20}) {
    for (const bool packets : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (packets ? " bytes in packets" : " bytes in one message"));
      const std::string request = AllBytes(size);
      ASSERT_TRUE(pipe.SendRequest(request, packets));
      std::string reply;
      ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
      EXPECT_EQ(reply, Echo(request, 1, ++number));
    }
  }
  // Control packets of another kind drop the message being joined; a lone
  // end packet and a look-alike of 16 bytes change nothing.
  const auto start = PeerControlPacket(kPeerPacketStart);
  const auto other = PeerControlPacket(0x12345678);
  const std::string payload = EncryptForPeer("dropped");
  ASSERT_TRUE(pipe.WriteMessage(std::string(start.begin(), start.end())));
  ASSERT_TRUE(pipe.WriteMessage(payload));
  ASSERT_TRUE(pipe.WriteMessage(std::string(other.begin(), other.end())));
  const auto end = PeerControlPacket(kPeerPacketEnd);
  ASSERT_TRUE(pipe.WriteMessage(std::string(end.begin(), end.end())));
  ASSERT_TRUE(pipe.SendRequest("after", false));
  std::string reply;
  ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("after", 1, ++number));
}

TEST_F(Peer, ServesSeveralClientsAtOnce) {
  Start();
  TPeerPipe first;
  TPeerPipe second;
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(second.Valid());
  std::string reply;
  ASSERT_TRUE(second.SendRequest("b"));
  ASSERT_EQ(second.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("b", 2, 1));
  ASSERT_TRUE(first.SendRequest("a"));
  ASSERT_EQ(first.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("a", 1, 1));
  ASSERT_TRUE(second.SendRequest("b2"));
  ASSERT_EQ(second.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("b2", 2, 2));
  second.Close();
  first.Close();
  auto log = StopAndReadLog();
  ASSERT_EQ(log.size(), 10u);
  // The two connections end in either order.
  std::sort(log.begin() + 8, log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "connect 1", "connect 2", "request 2 1 1", PeerLogLine("reply", {2, 1, Echo("b", 2, 1).size()}),
                     "request 1 1 1", PeerLogLine("reply", {1, 1, Echo("a", 1, 1).size()}), "request 2 2 2",
                     PeerLogLine("reply", {2, 2, Echo("b2", 2, 2).size()}), PeerLogLine("end", {1, 3, RequestBytes(1)}),
                     PeerLogLine("end", {2, 6, RequestBytes(1) + RequestBytes(2)})}));
}

TEST_F(Peer, RepliesOfAChosenSizePlainOrInPackets) {
  struct TCase {
    const wchar_t* behaviour;
    size_t size;
    bool packets;
  };
  const TCase cases[] = {
      {L"reply=2", 2, false},
      {L"reply=5", 5, false},
      {L"reply=65536", 65536, false},
      {L"reply=65536;packets", 65536, true},
      {L"reply=1048576", 1 << 20, false},
      {L"reply=1048576;packets", 1 << 20, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.behaviour, c.behaviour + wcslen(c.behaviour)));
    Start(c.behaviour);
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.Valid());
    ASSERT_TRUE(pipe.SendRequest("{}"));
    // The reply as the pipe carried it: one message, or start packet,
    // chunks and end packet.
    std::vector<std::string> messages(1);
    ASSERT_EQ(pipe.ReadMessage(messages[0], 10000), TPipeRead::Message);
    const auto kind = [](const std::string& m) {
      return ClassifyPeerMessage(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    };
    std::string payload = messages[0];
    if (kind(messages[0]) == TPeerPacketKind::Start) {
      payload.clear();
      for (;;) {
        messages.emplace_back();
        ASSERT_EQ(pipe.ReadMessage(messages.back(), 10000), TPipeRead::Message);
        if (kind(messages.back()) != TPeerPacketKind::Data) break;
        EXPECT_LE(messages.back().size(), kPeerChunkSize);
        payload += messages.back();
      }
      EXPECT_EQ(kind(messages.back()), TPeerPacketKind::End);
    }
    const size_t payloadSize = 16 * (c.size / 16 + 2);
    EXPECT_EQ(payload.size(), payloadSize);
    EXPECT_EQ(messages.size(), c.packets ? 2 + (payloadSize + kPeerChunkSize - 1) / kPeerChunkSize : 1);
    std::string reply;
    ASSERT_TRUE(DecryptFromPeer(payload, reply));
    EXPECT_EQ(reply, PeerPattern(c.size));
  }
}

TEST_F(Peer, UndecryptableSilentAndDelayedReplies) {
  std::string reply;
  {
    Start(L"garbage");
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("x"));
    EXPECT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Undecryptable);
  }
  {
    Start(L"silent");
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("one"));
    ASSERT_TRUE(pipe.SendRequest("two"));
    ASSERT_TRUE(FlushFileBuffers(pipe.Handle()));  // the application has read both
    pipe.Close();
    EXPECT_EQ(StopAndReadLog(), (std::vector<std::string>{"connect 1", "request 1 1 3", "request 1 2 3",
                                                          PeerLogLine("end", {1, 6, 2 * RequestBytes(3)})}));
  }
  {
    Start(L"delay=400;delay-requests=1");
    TPeerPipe pipe;
    for (const unsigned number : {1u, 2u}) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(pipe.SendRequest("d"));
      ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
      EXPECT_EQ(reply, Echo("d", 1, number));
      if (number == 1) {
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
      }
    }
  }
}

TEST_F(Peer, UnsolicitedMessageAndClosingAfterTwoRequests) {
  Start(L"unsolicited;close-after=2");
  std::string reply;
  {
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("r1"));
    ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
    EXPECT_EQ(reply, Echo("r1", 1, 1));
    ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
    EXPECT_EQ(reply, PeerUnsolicited(1));
    ASSERT_TRUE(pipe.SendRequest("r2"));
    ASSERT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
    EXPECT_EQ(reply, Echo("r2", 1, 2));
    EXPECT_EQ(pipe.ReadReply(reply, 10000), TPeerPipe::TReply::Gone);
  }
  TPeerPipe again;
  ASSERT_TRUE(again.SendRequest("r3"));
  ASSERT_EQ(again.ReadReply(reply, 10000), TPeerPipe::TReply::Reply);
  EXPECT_EQ(reply, Echo("r3", 2, 1));

  Start(L"hello");
  TPeerPipe greeted;
  ASSERT_EQ(greeted.ReadReply(reply, 10000), TPeerPipe::TReply::Reply) << "greeted before asking anything";
  EXPECT_EQ(reply, PeerUnsolicited(1));
}

// A client that stops reading, or an application that stops reading or
// writing, never keeps the application from stopping.
TEST_F(Peer, StopsPromptlyWhateverTheConnectionsAreDoing) {
  {
    TPeerProcess& peer = Start(L"stop-reading=1");
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("r"));
    ASSERT_TRUE(FSignal.Wait(std::chrono::seconds(10))) << "it never stopped reading";
    EXPECT_TRUE(peer.Stop(5000));
    const auto log = ReadPeerLog(FLog);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "end 1 1 16") << "only the start packet was read";
  }
  {
    TPeerProcess& peer = Start(L"reply=1048576;packets;stall-reply=3");
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("x"));
    std::string message;
    ASSERT_EQ(pipe.ReadMessage(message, 10000), TPipeRead::Message);
    EXPECT_EQ(message.size(), 16u);
    ASSERT_EQ(pipe.ReadMessage(message, 10000), TPipeRead::Message);
    EXPECT_EQ(message.size(), kPeerChunkSize);
    ASSERT_EQ(pipe.ReadMessage(message, 10000), TPipeRead::Message);
    EXPECT_EQ(message.size(), kPeerChunkSize);
    // It signals once the three have been read.
    ASSERT_TRUE(FSignal.Wait(std::chrono::seconds(10))) << "it never stalled";
    EXPECT_EQ(pipe.ReadMessage(message, 200), TPipeRead::Timeout) << "nothing after the third message";
    EXPECT_TRUE(peer.Stop(5000));
  }
  for (const wchar_t* behaviour : {L"reply=1048576", L""}) {
    // The test's client reads nothing: the application is stuck writing a
    // reply larger than the pipe holds, or waiting for its small reply to
    // be read (it flushes before it signals).
    TPeerProcess& peer = Start(behaviour);
    TPeerPipe pipe;
    ASSERT_TRUE(pipe.SendRequest("x"));
    ASSERT_TRUE(FlushFileBuffers(pipe.Handle()));
    EXPECT_TRUE(peer.Stop(5000));
  }
}

// Once an instance has gone, its process id goes to the next process: a stop
// by the marker ends only the instance that wrote the line.
TEST_F(Peer, AStopByTheMarkerEndsOnlyTheInstanceThatWroteTheLine) {
  const std::wstring marker = TemporaryFileName(L"zbmarker");
  struct TCase {
    const char* what;
    // Makes the marker name something else than the instance itself.
    std::function<void(DWORD processId, HANDLE process)> change;
    bool isThePeer;
  };
  const TCase cases[] = {
      {"the instance that wrote the line", [](DWORD, HANDLE) {}, true},
      {"a process with its id that runs another program",
       [&](DWORD processId, HANDLE) {
         TUniqueFileHandle file(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
         const std::string line = std::to_string(processId) + " C:\\Elsewhere\\Zerbaloc.exe\r\n";
         DWORD written = 0;
         ASSERT_TRUE(WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
       },
       false},
      {"a process with its id that started after the line was written",
       [&](DWORD, HANDLE process) {
         FILETIME created, exited, kernel, user;
         ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
         ULARGE_INTEGER earlier{{created.dwLowDateTime, created.dwHighDateTime}};
         earlier.QuadPart -= 10'000'000;  // a second
         const FILETIME written{earlier.LowPart, earlier.HighPart};
         TUniqueFileHandle file(CreateFileW(marker.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
         ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &written));
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerMarkerVariable, marker}, {kPeerIdleVariable, L"60000"}});
    ASSERT_TRUE(peer.WaitStarted());
    c.change(peer.ProcessId(), peer.Process());
    const std::vector<TPeerStart> starts = ReadPeerMarker(marker);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].ProcessId, peer.ProcessId());
    EXPECT_EQ(StopPeer(starts[0], 10000), c.isThePeer);
    EXPECT_EQ(WaitForSingleObject(peer.Process(), 0) == WAIT_OBJECT_0, c.isThePeer) << "whether it ended";
    EXPECT_TRUE(DeleteFileW(marker.c_str()));
  }
}

TEST_F(Peer, EndsWhenIdle) {
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"300"}});
  ASSERT_TRUE(peer.WaitStarted());
  DWORD exitCode = 1;
  ASSERT_TRUE(peer.WaitForExit(30000, exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_FALSE(PipeExists(UserPipeName()));
}

}  // namespace
