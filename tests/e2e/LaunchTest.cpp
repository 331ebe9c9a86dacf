// ShowZB: starting Zerbaloc.exe from the host's directory, also from inside
// a browser's job, and what the host reports when the application is missing.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/E2E.h"
#include "tools/Peers.h"

namespace {

const std::string kShowZB = R"({"cmd":"ShowZB"})";

// A host whose environment makes every Zerbaloc it starts report to us; the
// peers are stopped when the fixture goes.
class Launch : public ::testing::Test {
 protected:
  THostStart Start(const std::wstring& commandLine = HostCommandLine(), HANDLE job = nullptr) {
    return {commandLine, FPeers.Environment(L"60000"), job, {}};
  }

  // The one peer that announced itself.
  TPeerStart WaitForPeer() {
    EXPECT_TRUE(FPeers.Started().Wait(std::chrono::seconds(30))) << "Zerbaloc.exe did not start";
    const auto peers = ReadPeerMarker(FPeers.Marker());
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? TPeerStart{} : peers.front();
  }

  static bool WaitForProcessEnd(DWORD processId, DWORD timeoutMs) {
    TUniqueHandleNull process(OpenProcess(SYNCHRONIZE, FALSE, processId));
    return !process || WaitForSingleObject(process.Get(), timeoutMs) == WAIT_OBJECT_0;
  }

  TPeerLaunches FPeers;
};

TEST_F(Launch, ShowZBStartsZerbalocFromTheHostsDirectoryAndWritesNothing) {
  TNMClient client(Start());
  ASSERT_TRUE(client.SendFrame(kShowZB));
  const TPeerStart peer = WaitForPeer();
  EXPECT_EQ(_wcsicmp(peer.Path.c_str(), HostDirectoryFile(L"Zerbaloc.exe").c_str()), 0);
  EXPECT_TRUE(IsProcessRunning(peer.ProcessId));
  // The host answers the next request, and nothing came before that answer.
  ASSERT_TRUE(client.SendFrame(R"({"cmd":"getVersion"})"));
  client.CloseInput();
  ASSERT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(30)));
  EXPECT_EQ(client.Pending(), VersionReply(R"("cmd":"getVersion")"));
}

TEST_F(Launch, OtherLetterCaseStartsItToo) {
  TNMClient client(Start());
  ASSERT_TRUE(client.SendFrame(R"({"cmd":"showzb","x":1})"));
  const TPeerStart peer = WaitForPeer();
  EXPECT_NE(peer.ProcessId, 0u);
}

// Browsers put the host into a job that is ended with the connection. The
// application must survive that, and must not keep the browser's pipes open.
TEST_F(Launch, ApplicationOutlivesTheHostsJob) {
  TUniqueHandleNull job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));

  TNMClient client(Start(HostCommandLine(), job.Get()));
  ASSERT_TRUE(client.SendFrame(kShowZB));
  const TPeerStart peer = WaitForPeer();
  client.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  EXPECT_EQ(exitCode, 0u);
  // The browser sees the end of the host's output although the application
  // it started is still running.
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(10)));
  EXPECT_TRUE(IsProcessRunning(peer.ProcessId));

  job.Reset();  // the browser ends the job
  EXPECT_FALSE(WaitForProcessEnd(peer.ProcessId, 1000)) << "Zerbaloc.exe went down with the host's job";
  EXPECT_TRUE(IsProcessRunning(peer.ProcessId));
}

// Where the job forbids breaking away, the application is started inside it
// rather than not at all; closing the job then ends it (which also shows the
// job above really would have ended an application that stayed inside).
TEST_F(Launch, JobWithoutBreakawayStillStartsTheApplication) {
  TUniqueHandleNull job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));

  TNMClient client(Start(HostCommandLine(), job.Get()));
  ASSERT_TRUE(client.SendFrame(kShowZB));
  const TPeerStart peer = WaitForPeer();
  ASSERT_NE(peer.ProcessId, 0u);
  BOOL inJob = FALSE;
  TUniqueHandleNull process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, peer.ProcessId));
  ASSERT_TRUE(process);
  ASSERT_TRUE(IsProcessInJob(process.Get(), job.Get(), &inJob)) << GetLastError();
  EXPECT_TRUE(inJob) << "started inside the job after breaking away was refused";
  client.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  job.Reset();
  EXPECT_EQ(WaitForSingleObject(process.Get(), 30000), WAIT_OBJECT_0);
}

TEST_F(Launch, WithoutZerbalocGetVersionReportsAFailureAndShowZBDoesNothing) {
  TTempDirectory directory;
  const std::wstring host = directory.Path() + L"zbMessagingHost.exe";
  ASSERT_TRUE(CopyFileW(HostDirectoryFile(L"zbMessagingHost.exe").c_str(), host.c_str(), TRUE));

  TNMClient client(Start(HostCommandLine(host)));
  ASSERT_TRUE(client.SendFrame(kShowZB));
  ASSERT_TRUE(client.SendFrame(R"({"cmd":"getVersion"})"));
  std::string reply;
  ASSERT_EQ(client.ReadFrame(reply, std::chrono::seconds(30)), TReadResult::Frame);
  const std::string prefix = R"({"cmd":"getVersion","version":"Cannot read the version of )";
  EXPECT_EQ(reply.substr(0, prefix.size()), prefix) << reply;
  EXPECT_NE(reply.find("Zerbaloc.exe: "), std::string::npos) << reply;
  EXPECT_EQ(reply.find("17.0.3"), std::string::npos) << reply;
  client.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(10)));
  EXPECT_EQ(client.Pending(), "") << "ShowZB wrote nothing";
  EXPECT_FALSE(FPeers.Started().Wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(ReadPeerMarker(FPeers.Marker()).empty());
}

}  // namespace
