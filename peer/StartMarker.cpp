#include "peer/StartMarker.h"

#include <string>
#include <vector>

#include "rtl/Encoding.h"
#include "rtl/Handles.h"

namespace {

std::wstring OwnPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

void AnnounceStart(const TPeerOptions& options) {
  if (!options.MarkerFile.empty()) {
    // Appending with one write keeps lines whole when several instances
    // start at once.
    TUniqueFileHandle file(CreateFileW(options.MarkerFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      const std::string line = std::to_string(GetCurrentProcessId()) + " " + WideToUtf8(OwnPath()) + "\r\n";
      DWORD written = 0;
      WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
  }
  if (!options.StartedEvent.empty()) {
    TUniqueHandleNull started(OpenEventW(EVENT_MODIFY_STATE, FALSE, options.StartedEvent.c_str()));
    if (started) SetEvent(started.Get());
  }
}
