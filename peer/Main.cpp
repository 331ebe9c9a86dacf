// Zerbaloc.exe, the reference desktop application: the program the host
// starts, whose version it reports, and whose pipe it relays the browser's
// messages to.

#include <windows.h>

#include "crypto/KeyHash.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "peer/PeerOptions.h"
#include "peer/PeerServer.h"
#include "peer/StartMarker.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "rtl/SecureZero.h"

namespace {

// How long the connections get to finish when the application stops.
constexpr DWORD kStopTimeoutMs = 2000;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const TPeerOptions options = TPeerOptions::FromEnvironment();
  // Created before the start is announced, so a stop request can never
  // arrive before there is an event to receive it.
  TUniqueHandleNull stop(CreateEventW(nullptr, TRUE, FALSE, PeerStopEventName(GetCurrentProcessId()).c_str()));

  // The same name, and so the same key, as every host of this user.
  const std::wstring pipeName = BuildPipeName();
  if (pipeName.empty()) return 1;
  TKey256 key{};
  DeriveTransportKey(key.data(), static_cast<int32_t>(key.size()), FromWide(pipeName));
  TPeerServer server(pipeName, key, options.Behaviour);
  SecureZero(key.data(), key.size());
  // Another instance of the application serves the pipe already (or
  // something else holds the name): this one has nothing to do.
  if (!server.Start()) return 1;
  AnnounceStart(options);

  // Activity starts the idle time again; the stop request, the idle time
  // running out, or a failing wait end the application.
  HANDLE waits[2];
  DWORD count = 0;
  if (stop) waits[count++] = stop.Get();
  waits[count++] = server.ActivityEvent();
  while (WaitForMultipleObjects(count, waits, FALSE, options.IdleTimeout) == WAIT_OBJECT_0 + count - 1) {
  }
  if (!server.Stop(kStopTimeoutMs)) {
    // A connection is stuck in I/O that could not be cancelled; ending the
    // process ends it, without unwinding past the server it still uses.
    ExitProcess(0);
  }
  return 0;
}
