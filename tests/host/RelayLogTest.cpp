// What the host's diagnostic log says about a relayed message that could not
// go out for a reason only the host itself can know.

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "host/DiagLog.h"
#include "host/NMHost.h"
#include "host/Probes.h"
#include "pipes/Finally.h"
#include "pipes/PipesUnit.h"
#include "rtl/Encoding.h"
#include "tests/host/InProcessPeer.h"
#include "tests/host/StdHandles.h"
#include "tests/support/Files.h"
#include "tests/support/LogLines.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

using host_testing::CapturedStdOut;
using host_testing::PreparedStdIn;

constexpr wchar_t kChromeCommandLine[] = L"host.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

std::vector<std::string> Events(const std::wstring& path) {
  std::vector<testing_support::TLogLine> lines;
  std::string fault;
  EXPECT_TRUE(testing_support::ParseLogLines(testing_support::ReadFileBytes(path), lines, fault))
      << "not a whole line: " << fault;
  std::vector<std::string> events;
  for (const auto& line : lines) events.push_back(line.Event);
  return events;
}

// The server passed its check, so the log says the host connected; without
// its window the host then closes the connection unused. The log must not
// go on as if the message had been dealt with.
TEST(RelayLog, AMessageTheHostCouldNotRelayForWantOfItsWindowSaysSo) {
  struct Row {
    const char* what;
    long failingWithTheHost;  // window creations that fail from the host's construction on
    long failingAtTheRelay;   // window creations that fail from the first relayed message on
    const char* outcome;
  };
  const Row rows[] = {
      {"the client's notification window", 2, 0,
       "message 3 B: not relayed, the host could not make its window, so it would not hear the reply; the connection "
       "was closed unused"},
      {"the synchronisation window of the host's thread", 0, 1,
       "message 3 B: not relayed, the host could not start the connection's thread; the connection was closed unused"},
  };
  const TFinally reset([] { gFailUnitWindows = 0; });
  testing_support::TTempDirectory folder;
  const std::unique_ptr<TPeerProcess> peer = host_testing::StartPeerForThisProcess(L"");
  ASSERT_TRUE(peer->WaitStarted());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::wstring path = folder.Path() + L"host.log";
    {
      THostLog log({true, path});
      CapturedStdOut out;
      PreparedStdIn in(TNMClient::Frame("one"));
      gFailUnitWindows = row.failingWithTheHost;
      TNMHost host(TUserNameSource::System(), kChromeCommandLine, log);
      gFailUnitWindows += row.failingAtTheRelay;
      host.Execute();
      EXPECT_EQ(gFailUnitWindows.load(), 0) << "every window was tried";
      EXPECT_EQ(out.Written(), "");
    }
    const std::vector<std::string> events = Events(path);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], "connected to " + WideToUtf8(HostDirectoryFile(L"Zerbaloc.exe")) + " (pid " +
                             std::to_string(peer->ProcessId()) + ")");
    EXPECT_EQ(events[2], row.outcome);
    ASSERT_TRUE(DeleteFileW(path.c_str()));
  }
  ASSERT_TRUE(peer->Stop());
}

}  // namespace
