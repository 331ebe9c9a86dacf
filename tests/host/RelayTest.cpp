// The relay inside the host, against the real Zerbaloc.exe: what happens to
// the read loop's buffer.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "host/NMHost.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "pipes/Finally.h"
#include "pipes/PipesUnit.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "tests/host/StdHandles.h"
#include "tests/pipes/PipeTestSupport.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

using host_testing::CapturedStdOut;
using pipe_testing::TResources;

constexpr wchar_t kChromeCommandLine[] = L"host.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

TEST(Relay, TheSentMessageIsWipedInTheReadLoopsOwnBuffer) {
  // The host runs inside this test program, which the application serves
  // only when told to.
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"),
                    {{kPeerIdleVariable, L"60000"}, {kPeerBehaviourVariable, L"any-client"}});
  ASSERT_TRUE(peer.WaitStarted());
  CapturedStdOut out;
  TNMHost host(TUserNameSource::System(), kChromeCommandLine);
  const std::string secret = R"({"cmd":"getLogins","password":"hunter2"})";
  std::vector<uint8_t> buffer(secret.begin(), secret.end());
  const uint8_t* const storage = buffer.data();
  EXPECT_TRUE(host.ProcessCommand(buffer));
  // The same storage, the same length, every byte overwritten...
  EXPECT_EQ(buffer.data(), storage);
  ASSERT_EQ(buffer.size(), secret.size());
  EXPECT_EQ(buffer, std::vector<uint8_t>(secret.size(), 0));
  // ...after it went out whole.
  EXPECT_EQ(out.Written(), TNMClient::Frame(PeerEcho(secret, 1, 1)));
}

TEST(Relay, NothingIsRelayedForAnUnknownOriginAndTheBufferStaysAsItWas) {
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"),
                    {{kPeerIdleVariable, L"60000"}, {kPeerBehaviourVariable, L"any-client"}});
  ASSERT_TRUE(peer.WaitStarted());
  CapturedStdOut out;
  TNMHost host(TUserNameSource::System(), L"host.exe chrome-extension://unknown/");
  const std::string text = R"({"cmd":"getLogins"})";
  std::vector<uint8_t> buffer(text.begin(), text.end());
  EXPECT_TRUE(host.ProcessCommand(buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), text);
  EXPECT_EQ(out.Written(), "");
}

// A host that cannot make its windows would send requests and lose every
// answer. It treats the message as it treats an application that is not
// running: unanswered at once, nothing written to the application. Once the
// windows can be made again the next message is answered; getVersion works
// throughout, and nothing is left behind.
TEST(Relay, WithoutItsWindowsTheHostRelaysNothingUntilTheyCanBeMadeAgain) {
  struct Row {
    const char* what;
    long failingWithTheHost;  // window creations that fail from the host's construction on
    long failingAtTheRelay;   // window creations that fail from the first relayed message on
  };
  const Row rows[] = {
      {"the client's notification window", 2, 0},
      {"the synchronisation window of the host's thread", 0, 1},
  };
  const TFinally reset([] { gFailUnitWindows = 0; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::wstring log = TemporaryFileName(L"zbhostlog");
    const TFinally removeLog([&] { DeleteFileW(log.c_str()); });
    // The host runs inside this test program, which the application serves
    // only when told to.
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"),
                      {{kPeerIdleVariable, L"60000"}, {kPeerBehaviourVariable, L"log=" + log + L";any-client"}});
    ASSERT_TRUE(peer.WaitStarted());
    CapturedStdOut out;
    DrainMessages();
    const TResources before;
    {
      gFailUnitWindows = row.failingWithTheHost;
      TNMHost host(TUserNameSource::System(), kChromeCommandLine);
      gFailUnitWindows += row.failingAtTheRelay;

      std::vector<uint8_t> lost{'o', 'n', 'e'};
      const ULONGLONG start = GetTickCount64();
      EXPECT_TRUE(host.ProcessCommand(lost));
      // At once, not after the reply wait of 10 s.
      EXPECT_LT(GetTickCount64() - start, 5000u);
      EXPECT_EQ(gFailUnitWindows.load(), 0) << "every window was tried";
      EXPECT_EQ(out.Written(), "");

      const std::string getVersion = R"({"cmd":"getVersion"})";
      std::vector<uint8_t> local(getVersion.begin(), getVersion.end());
      EXPECT_TRUE(host.ProcessCommand(local));
      EXPECT_EQ(out.Written(),
                TNMClient::Frame(R"({"cmd":"getVersion","version":")" + WideToUtf8(host.VersionString()) + "\"}"));

      std::vector<uint8_t> answered{'t', 'w', 'o'};
      EXPECT_TRUE(host.ProcessCommand(answered));
      EXPECT_EQ(out.Written(), TNMClient::Frame(PeerEcho("two", 2, 1)));
    }
    DrainMessages();  // the removal of the worker's registration
    EXPECT_EQ(ToString(TResources()), ToString(before));

    ASSERT_TRUE(peer.Stop());
    // Its lines per connection, in order of the events' names.
    std::vector<std::string> lines = ReadPeerLog(log);
    std::sort(lines.begin(), lines.end());
    auto ofConnection = [&](const std::string& number) {
      std::vector<std::string> found;
      for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string event, connection;
        words >> event >> connection;
        if (connection == number) found.push_back(line);
      }
      return found;
    };
    EXPECT_EQ(ofConnection("1"), (std::vector<std::string>{"connect 1", "end 1 0 0"}))
        << "the application read nothing while the host had no window";
    const std::vector<std::string> second = ofConnection("2");
    EXPECT_EQ(std::count(second.begin(), second.end(), "request 2 1 3"), 1);
    EXPECT_EQ(lines.size(), 2 + second.size());
  }
}

}  // namespace
