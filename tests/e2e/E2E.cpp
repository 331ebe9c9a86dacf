/*
 * Drives a host process as a browser would and gathers what a failing test needs to explain
 * itself. A session writes its whole input, closes it, and only then waits for the end of the
 * output and the exit code. The diagnostic text is built from the processes in the host's job,
 * with winedbg back traces under Wine. A marker file and a named event, passed on through the
 * host's environment, let the processes it starts report to the test.
 */
#include "tests/e2e/E2E.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "tests/support/Threads.h"
#include "tools/Peers.h"

std::wstring HostCommandLine(const std::wstring& hostPath, const std::wstring& origin) {
  return L"\"" + hostPath + L"\" " + origin;
}

std::string RunSession(const std::string& input, const std::wstring& commandLine) {
  TNMClient client({commandLine, {}, nullptr, {}});
  EXPECT_TRUE(client.WriteRaw(input));
  client.CloseInput();
  EXPECT_TRUE(client.WaitForEndOfOutput(std::chrono::seconds(30)));
  // Starts at 1 so that a failed wait cannot pass for a clean exit. The checks are EXPECT because
  // gtest's ASSERT cannot be used in a function that returns a value.
  DWORD exitCode = 1;
  EXPECT_TRUE(client.WaitForExit(std::chrono::seconds(30), exitCode));
  EXPECT_EQ(exitCode, 0u);
  return client.Pending();
}

namespace {

// Runs winedbg with `script` on its input and returns what it printed,
// without its prompts; a debugger that does not finish within the bound is
// ended with the client.
std::string RunDebugger(const std::string& script) {
  std::string printed;
  try {
    TNMClient debugger(THostStart{L"winedbg.exe", {}, nullptr, {}});
    debugger.WriteRaw(script);
    debugger.CloseInput();
    debugger.WaitForEndOfOutput(std::chrono::seconds(60));
    printed = debugger.Pending();
  } catch (const Exception& e) {
    return "(winedbg did not run: " + e.Message() + ")";
  }
  std::string text;
  // Joins the text between prompts; 9 is the length of "Wine-dbg>". When no prompt is left, the
  // remainder is appended and the loop returns.
  for (size_t at = 0;;) {
    const size_t prompt = printed.find("Wine-dbg>", at);
    text.append(printed, at, prompt == std::string::npos ? std::string::npos : prompt - at);
    if (prompt == std::string::npos) return text;
    at = prompt + 9;
  }
}

std::string ProgramOf(DWORD processId) {
  TUniqueHandleNull process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
  if (!process) return "(cannot be opened: error " + std::to_string(GetLastError()) + ")";
  wchar_t path[MAX_PATH];
  DWORD length = MAX_PATH;
  std::string program = QueryFullProcessImageNameW(process.Get(), 0, path, &length)
                            ? WideToUtf8(std::wstring_view(path, length))
                            : "(no image name)";
  // An ended process can still be opened while a handle to it exists, so a wait of zero tells the
  // two apart; it needs the SYNCHRONIZE right asked for above.
  if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) program += " (ended)";
  return program;
}

std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

std::string WhatItsProcessesDo(const TNMClient& host) {
  std::vector<DWORD> processes;
  if (host.Job() != nullptr) {
    // The structure already holds one id, so 63 more make room for 64. If the query fails, the
    // list stays empty and the host's own id is used below.
    std::vector<uint8_t> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 63 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (QueryInformationJobObject(host.Job(), JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                  nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        processes.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
      }
    }
  }
  if (processes.empty()) processes.push_back(host.ProcessId());
  const bool wine = UnderWine();
  std::string text = "\nthe host's processes:";
  for (const DWORD processId : processes) {
    text += "\n- " + std::to_string(processId) + " " + ProgramOf(processId);
    if (!wine) continue;
    std::string script = "attach " + Hex(processId) + "\n";
    for (const DWORD thread : ThreadsOf(processId)) script += "bt " + Hex(thread) + "\n";
    script += "detach\nquit\n";
    text += "\n" + RunDebugger(script);
  }
  return text;
}

// The members come without braces and must not be empty, or the object would begin with a comma.
std::string VersionReply(const std::string& requestMembers) {
  return TNMClient::Frame("{" + requestMembers + ",\"version\":\"17.0.3\"}");
}

namespace {

std::wstring UniqueName(const wchar_t* kind) {
  // The process id keeps test programs running side by side apart, the counter the objects within
  // one, as in Local\zb-e2e-event-1234-1.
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
  // StopPeer stands left of && so that it runs for every peer, even after one has failed to end.
  for (const TPeerStart& peer : ReadPeerMarker(FMarker)) stopped = StopPeer(peer, 10000) && stopped;
  DeleteFileW(FMarker.c_str());
  return stopped;
}

TNamedSemaphore::TNamedSemaphore() : FName(UniqueName(L"signal")) {
  // Starts at zero, and the high limit lets releases pile up until waits take them one by one.
  FSemaphore.Reset(CreateSemaphoreW(nullptr, 0, LONG_MAX, FName.c_str()));
}

bool TNamedSemaphore::Wait(std::chrono::milliseconds timeout) const {
  return WaitForSingleObject(FSemaphore.Get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}
