// Zerbaloc.exe, the reference desktop application: the program the host
// starts, whose version it reports and (later) whose pipe it talks to.

#include <windows.h>

#include "peer/PeerControl.h"
#include "peer/PeerOptions.h"
#include "peer/StartMarker.h"
#include "rtl/Handles.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const TPeerOptions options = TPeerOptions::FromEnvironment();
  // Created before the start is announced, so a stop request can never
  // arrive before there is an event to receive it.
  TUniqueHandleNull stop(CreateEventW(nullptr, TRUE, FALSE, PeerStopEventName(GetCurrentProcessId()).c_str()));
  AnnounceStart(options);
  if (stop) {
    WaitForSingleObject(stop.Get(), options.IdleTimeout);
  } else if (options.IdleTimeout != INFINITE) {
    Sleep(options.IdleTimeout);
  }
  return 0;
}
