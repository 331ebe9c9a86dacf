#include "tests/e2e/E2E.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <tlhelp32.h>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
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

namespace {

// Runs winedbg with `script` on its input and returns what it printed; a
// debugger that does not finish within the bound is ended.
std::string RunDebugger(const std::string& script) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &inheritable, 0)) return "(no pipe for winedbg)";
  TUniqueHandleNull childIn(inRead), ourIn(inWrite);
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return "(no pipe for winedbg)";
  TUniqueHandleNull ourOut(outRead), childOut(outWrite);
  SetHandleInformation(ourIn.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(ourOut.Get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn.Get();
  startup.hStdOutput = childOut.Get();
  startup.hStdError = childOut.Get();
  std::wstring commandLine = L"winedbg.exe";
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return "(winedbg did not start: error " + std::to_string(GetLastError()) + ")";
  }
  TUniqueHandleNull debugger(process.hProcess), thread(process.hThread);
  childIn.Reset();
  childOut.Reset();
  DWORD written = 0;
  WriteFile(ourIn.Get(), script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
  ourIn.Reset();
  // The output pipe is read on a thread of its own, so that a debugger
  // that hangs cannot hold the test beyond the bound.
  struct TReading {
    HANDLE Pipe;
    std::string Text;
  } reading{ourOut.Get(), {}};
  TUniqueHandleNull reader(CreateThread(
      nullptr, 0,
      [](void* state) -> DWORD {
        auto& r = *static_cast<TReading*>(state);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(r.Pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) r.Text.append(buffer, got);
        return 0;
      },
      &reading, 0, nullptr));
  if (!reader) return "(no thread to read winedbg)";
  if (WaitForSingleObject(debugger.Get(), 60000) != WAIT_OBJECT_0) TerminateProcess(debugger.Get(), 1);
  if (WaitForSingleObject(reader.Get(), 10000) != WAIT_OBJECT_0) {
    CancelSynchronousIo(reader.Get());
    WaitForSingleObject(reader.Get(), INFINITE);
  }
  // Without its prompts.
  std::string text;
  for (size_t at = 0;;) {
    const size_t prompt = reading.Text.find("Wine-dbg>", at);
    text.append(reading.Text, at, prompt == std::string::npos ? std::string::npos : prompt - at);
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
  if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) program += " (ended)";
  return program;
}

std::vector<DWORD> ThreadsOf(DWORD processId) {
  std::vector<DWORD> threads;
  TUniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == processId) threads.push_back(entry.th32ThreadID);
  }
  return threads;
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
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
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
