#include "peer/PeerLog.h"

#include <windows.h>

#include <mutex>

#include "rtl/Handles.h"

namespace {
// Sessions log from threads of their own; one line at a time, so that no
// two appends race for the end of the file.
std::mutex gLogLock;
}  // namespace

void TPeerLog::Line(const std::string& text) const {
  if (FFile.empty()) return;
  const std::lock_guard<std::mutex> guard(gLogLock);
  TUniqueFileHandle file(CreateFileW(FFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const std::string line = text + "\r\n";
  DWORD written = 0;
  WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
