/*
 * Reports the start through two optional channels, a file line and then an event; a file or event
 * that cannot be opened is skipped silently.
 */
#include "peer/StartMarker.h"

#include <string>

#include "host/Probes.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"

void AnnounceStart(const TPeerOptions& options) {
  if (!options.MarkerFile.empty()) {
    // Appending with one write keeps lines whole when several instances
    // start at once.
    TUniqueFileHandle file(CreateFileW(options.MarkerFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      const std::string line = std::to_string(GetCurrentProcessId()) + " " + WideToUtf8(ModuleFileName()) + "\r\n";
      DWORD written = 0;
      WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
  }
  // Comes after the file write, so a woken waiter can already look for the line.
  if (!options.StartedEvent.empty()) {
    // Opens only an existing event, so its creator must come first.
    TUniqueHandleNull started(OpenEventW(EVENT_MODIFY_STATE, FALSE, options.StartedEvent.c_str()));
    if (started) SetEvent(started.Get());
  }
}
