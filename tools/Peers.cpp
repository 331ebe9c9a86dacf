/*
 * Stops and watches peer processes in two ways. For one started elsewhere, ReadPeerMarker turns
 * the lines from ReadPeerLog into records, and StopPeer checks that the process id still belongs
 * to that record before touching it. TPeerProcess holds the handle from creation on, so it needs
 * no such check. Both ways end in StopPeerProcess, which asks through a named event and then
 * terminates.
 */
#include "tools/Peers.h"

#include <string>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"

std::vector<TPeerStart> ReadPeerMarker(const std::wstring& markerFile) {
  std::vector<TPeerStart> starts;
  const std::vector<std::string> lines = ReadPeerLog(markerFile);
  // Taken after the lines were read, so that every line read was written by then.
  WIN32_FILE_ATTRIBUTE_DATA marker{};
  if (!GetFileAttributesExW(markerFile.c_str(), GetFileExInfoStandard, &marker)) return starts;
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    TPeerStart start;
    // Only the first blank splits, so the path may hold more: "4120 C:\My Apps\a.exe" gives blank
    // = 4, id 4120 and the whole path. std::stoul throws when the text before the blank does not
    // begin with a number.
    start.ProcessId = static_cast<DWORD>(std::stoul(line.substr(0, blank)));
    start.Path = Utf8ToWide(line.substr(blank + 1));
    // Every record gets the same time, that of the file's last write. It is an upper bound for the
    // start of each instance listed.
    start.Announced = marker.ftLastWriteTime;
    starts.push_back(std::move(start));
  }
  return starts;
}

namespace {

// How long a killed peer is given to be gone.
constexpr DWORD kKillWaitMs = 10000;

// Asks the peer to stop through its stop event and, if it does not end within
// timeoutMs, ends it (waiting up to killWaitMs for that).
bool StopPeerProcess(HANDLE process, DWORD processId, DWORD timeoutMs, DWORD killWaitMs) {
  bool asked = false;
  TUniqueHandleNull stop(OpenEventW(EVENT_MODIFY_STATE, FALSE, PeerStopEventName(processId).c_str()));
  if (stop) asked = SetEvent(stop.Get()) != 0;
  // Without the event there is nothing to wait for, so the process is terminated at once instead
  // of after timeoutMs.
  if (asked && WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) return true;
  TerminateProcess(process, 1);
  // TerminateProcess only starts the ending, so the wait lets callers find the process gone,
  // unless killWaitMs runs out first.
  WaitForSingleObject(process, killWaitMs);
  return false;
}

// Whether the process is the instance the marker names: it runs the
// instance's executable and started before the marker line was written.
bool IsThePeer(HANDLE process, const TPeerStart& peer) {
  wchar_t image[MAX_PATH];
  DWORD length = MAX_PATH;
  // length goes in as the buffer size and comes back as the character count without the
  // terminating null, which the comparison below relies on.
  if (!QueryFullProcessImageNameW(process, 0, image, &length)) return false;
  if (CompareStringOrdinal(image, static_cast<int>(length), peer.Path.c_str(), static_cast<int>(peer.Path.size()),
                           TRUE) != CSTR_EQUAL) {
    return false;
  }
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  // With a last marker write at 10:00:03, a process created at 10:00:05 has merely inherited the
  // id and is refused.
  return CompareFileTime(&created, &peer.Announced) <= 0;
}

}  // namespace

bool StopPeer(const TPeerStart& peer, DWORD timeoutMs) {
  // The open handle keeps Windows from reusing the id, so the process checked is also the one
  // whose stop event is opened by id.
  TUniqueHandleNull process(
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.ProcessId));
  if (!process || !IsThePeer(process.Get(), peer)) return false;
  // The timeout serves both waits, so the call can take about twice timeoutMs.
  return StopPeerProcess(process.Get(), peer.ProcessId, timeoutMs, timeoutMs);
}

bool IsProcessRunning(DWORD processId) {
  TUniqueHandleNull process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  // Opening alone proves nothing: an ended process can still be opened while someone holds a
  // handle to it. The zero wait tells the two apart.
  return process && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

std::wstring TemporaryFileName(const std::wstring& prefix) {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small; both fall
  // back to the current directory.
  std::wstring path = length > 0 && length <= MAX_PATH ? std::wstring(directory, length) : std::wstring(L".\\");
  static LONG counter = 0;
  return path + prefix + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(InterlockedIncrement(&counter)) + L"." + std::to_wstring(GetTickCount64());
}

TPeerProcess::TPeerProcess(const std::wstring& executable, const TEnvironmentChanges& environment,
                           const std::wstring& commandLine) {
  static LONG counter = 0;
  const std::wstring startedName = L"Local\\zb-peer-started-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(InterlockedIncrement(&counter));
  // Manual reset keeps the event set once signalled, so WaitStarted can be called again. It must
  // exist before the process that is given its name.
  FStarted.Reset(CreateEventW(nullptr, TRUE, FALSE, startedName.c_str()));
  if (!FStarted) {
    RaiseCallFailed("CreateEventW", GetLastError());
  }
  TEnvironmentChanges changes = environment;
  changes.emplace_back(kPeerStartedEventVariable, startedName);
  std::wstring block = EnvironmentWith(changes);
  // CreateProcessW may write to the command line, hence the own copy. The quotes keep a path with
  // blanks in one argument.
  std::wstring line = commandLine.empty() ? L"\"" + executable + L"\"" : commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &startup, &process)) {
    RaiseCallFailed("CreateProcessW", GetLastError());
  }
  FProcess.Reset(process.hProcess);
  TUniqueHandleNull thread(process.hThread);
  FProcessId = process.dwProcessId;
}

TPeerProcess::~TPeerProcess() {
  if (WaitForSingleObject(FProcess.Get(), 0) == WAIT_TIMEOUT) Stop();
}

bool TPeerProcess::WaitStarted(DWORD timeoutMs) {
  const HANDLE waits[2] = {FStarted.Get(), FProcess.Get()};
  // When both are signalled the lowest index wins, so a peer that started and has since ended
  // still counts as started.
  return WaitForMultipleObjects(2, waits, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

bool TPeerProcess::Stop(DWORD timeoutMs) { return StopPeerProcess(FProcess.Get(), FProcessId, timeoutMs, kKillWaitMs); }

void TPeerProcess::Kill() {
  TerminateProcess(FProcess.Get(), 1);
  WaitForSingleObject(FProcess.Get(), kKillWaitMs);
}

bool TPeerProcess::WaitForExit(DWORD timeoutMs, DWORD& exitCode) {
  // Waiting first matters, since GetExitCodeProcess also succeeds for a running process, with
  // STILL_ACTIVE. On a timeout exitCode is left as it was.
  if (WaitForSingleObject(FProcess.Get(), timeoutMs) != WAIT_OBJECT_0) return false;
  return GetExitCodeProcess(FProcess.Get(), &exitCode) != 0;
}

bool PipeExists(const std::wstring& pipeName) {
  // WaitNamedPipeW fails at once with ERROR_FILE_NOT_FOUND when there is no
  // pipe of the name; a pipe whose instances are all busy only times out.
  const std::wstring path = L"\\\\.\\pipe\\" + pipeName;
  // The wait is 1 ms because 0 would mean the pipe's own default timeout.
  if (WaitNamedPipeW(path.c_str(), 1)) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> ReadPeerLog(const std::wstring& logFile) {
  // A line still being written (no line end yet) is left out.
  std::vector<std::string> lines;
  // Sharing write access lets the log be read while the peer has it open for writing.
  TUniqueFileHandle file(CreateFileW(logFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lines;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  // "a\r\nb\r\nc" gives "a" (pos moves to 3) and "b" (pos moves to 6), then stops at "c".
  // Splitting only after all blocks are joined keeps a line that spans two reads whole.
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}
