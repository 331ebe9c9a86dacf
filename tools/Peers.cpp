#include "tools/Peers.h"

#include <string>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"

std::vector<TPeerStart> ReadPeerMarker(const std::wstring& markerFile) {
  std::vector<TPeerStart> starts;
  TUniqueFileHandle file(CreateFileW(markerFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return starts;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    TPeerStart start;
    start.ProcessId = static_cast<DWORD>(std::stoul(line.substr(0, blank)));
    start.Path = Utf8ToWide(line.substr(blank + 1));
    starts.push_back(std::move(start));
  }
  return starts;
}

bool StopPeer(DWORD processId, DWORD timeoutMs) {
  TUniqueHandleNull process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId));
  if (!process) return false;
  bool asked = false;
  TUniqueHandleNull stop(OpenEventW(EVENT_MODIFY_STATE, FALSE, PeerStopEventName(processId).c_str()));
  if (stop) asked = SetEvent(stop.Get()) != 0;
  if (asked && WaitForSingleObject(process.Get(), timeoutMs) == WAIT_OBJECT_0) return true;
  TerminateProcess(process.Get(), 1);
  WaitForSingleObject(process.Get(), timeoutMs);
  return false;
}

bool IsProcessRunning(DWORD processId) {
  TUniqueHandleNull process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  return process && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

std::wstring TemporaryFileName(const std::wstring& prefix) {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  std::wstring path = length > 0 && length <= MAX_PATH ? std::wstring(directory, length) : std::wstring(L".\\");
  static LONG counter = 0;
  return path + prefix + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(InterlockedIncrement(&counter)) + L"." + std::to_wstring(GetTickCount64());
}
