#pragma once
// Observing and stopping instances of Zerbaloc.exe started for a test, a
// tool run or the demo (see peer/PeerControl.h for the variables).

#include <windows.h>

#include <string>
#include <vector>

struct TPeerStart {
  DWORD ProcessId = 0;
  std::wstring Path;  // the executable the instance runs
};

// The instances that announced their start in the marker file, in order.
std::vector<TPeerStart> ReadPeerMarker(const std::wstring& markerFile);

// Asks the instance to stop and waits for it; ends it the hard way if it
// does not stop in time. True when it stopped because it was asked.
bool StopPeer(DWORD processId, DWORD timeoutMs);

// Whether a process with that id is still running.
bool IsProcessRunning(DWORD processId);

// A fresh file name in the temporary directory (the file is not created).
std::wstring TemporaryFileName(const std::wstring& prefix);
