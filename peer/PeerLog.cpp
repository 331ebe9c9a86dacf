#include "peer/PeerLog.h"

#include <windows.h>

#include "rtl/Handles.h"

void TPeerLog::Line(const std::string& text) const {
  if (FFile.empty()) return;
  TUniqueFileHandle file(CreateFileW(FFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const std::string line = text + "\r\n";
  DWORD written = 0;
  WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
