#include "tests/e2e/E2E.h"

#include <gtest/gtest.h>

#include <vector>

#include "peer/PeerControl.h"
#include "tools/Peers.h"

std::wstring HostCommandLine(const std::wstring& hostPath, const std::wstring& origin) {
  return L"\"" + hostPath + L"\" " + origin;
}

std::string RunSession(const std::string& input, const std::wstring& commandLine) {
  TNMClient client({commandLine, {}, nullptr, {}});
  EXPECT_TRUE(client.WriteRaw(input));
  client.CloseInput();
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(30)));
  DWORD exitCode = 1;
  EXPECT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  EXPECT_EQ(exitCode, 0u);
  return client.Pending();
}

std::string VersionReply(const std::string& requestMembers) {
  return TNMClient::Frame("{" + requestMembers + ",\"version\":\"17.0.3\"}");
}

namespace {

std::wstring UniqueName(const wchar_t* kind) {
  static LONG counter = 0;
  return std::wstring(L"Local\\zb-e2e-") + kind + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(InterlockedIncrement(&counter));
}

}  // namespace

TNamedEvent::TNamedEvent() : FName(UniqueName(L"event")) {
  FEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, FName.c_str()));
}

bool TNamedEvent::Wait(std::chrono::milliseconds timeout) const {
  return WaitForSingleObject(FEvent.Get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

TPeerLaunches::TPeerLaunches() : FMarker(TemporaryFileName(L"zbmarker")) {}

TEnvironmentChanges TPeerLaunches::Environment(const std::wstring& idleMs) const {
  return {{kPeerMarkerVariable, FMarker}, {kPeerStartedEventVariable, FStarted.Name()}, {kPeerIdleVariable, idleMs}};
}

bool TPeerLaunches::StopAll() {
  bool stopped = true;
  for (const TPeerStart& peer : ReadPeerMarker(FMarker)) stopped = StopPeer(peer.ProcessId, 10000) && stopped;
  DeleteFileW(FMarker.c_str());
  return stopped;
}

TNamedSemaphore::TNamedSemaphore() : FName(UniqueName(L"signal")) {
  FSemaphore.Reset(CreateSemaphoreW(nullptr, 0, LONG_MAX, FName.c_str()));
}

bool TNamedSemaphore::Wait(std::chrono::milliseconds timeout) const {
  return WaitForSingleObject(FSemaphore.Get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}
