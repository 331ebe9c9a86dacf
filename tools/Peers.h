#pragma once
// Observing and stopping instances of Zerbaloc.exe started for a test, a
// tool run or the demo (see peer/PeerControl.h for the variables).

#include <windows.h>

#include <string>
#include <vector>

#include "rtl/Handles.h"
#include "tools/NMClient.h"

struct TPeerStart {
  DWORD ProcessId = 0;
  std::wstring Path;  // the executable the instance runs
  // When the marker file was last written: the instance started before then.
  FILETIME Announced{};
};

// The instances that announced their start in the marker file, in order.
std::vector<TPeerStart> ReadPeerMarker(const std::wstring& markerFile);

// Asks the instance to stop and waits for it; ends it the hard way if it
// does not stop in time. True when it stopped because it was asked. Once an
// instance has gone, Windows gives its process id to the next process or
// thread; a process with the id that runs another program, or that started
// after the marker was written, is not the instance and is left alone.
bool StopPeer(const TPeerStart& peer, DWORD timeoutMs);

// Whether a process with that id is still running.
bool IsProcessRunning(DWORD processId);

// A fresh file name in the temporary directory (the file is not created).
std::wstring TemporaryFileName(const std::wstring& prefix);

// A Zerbaloc.exe started directly (not through a host), for tests and
// benchmarks; stopped, or failing that ended, when the object goes.
class TPeerProcess {
 public:
  // Starts the executable with the variables added to the environment
  // (besides the start event this class watches). Raises EOSError when the
  // process cannot be created.
  TPeerProcess(const std::wstring& executable, const TEnvironmentChanges& environment = {},
               const std::wstring& commandLine = {});
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;
  ~TPeerProcess();

  // True once the application serves its pipe; false when it ended first or
  // did not get there in time.
  bool WaitStarted(DWORD timeoutMs = 30000);
  // Asks it to stop and waits; true when it ended because it was asked.
  bool Stop(DWORD timeoutMs = 10000);
  // Ends it at once, as a crash would.
  void Kill();
  // True and the exit code when it ended within the time.
  bool WaitForExit(DWORD timeoutMs, DWORD& exitCode);

  DWORD ProcessId() const noexcept { return FProcessId; }
  HANDLE Process() const noexcept { return FProcess.Get(); }

 private:
  TUniqueHandleNull FStarted;
  TUniqueHandleNull FProcess;
  DWORD FProcessId = 0;
};

// Whether a pipe of that name exists on this machine.
bool PipeExists(const std::wstring& pipeName);

// The complete lines of a peer's event log (or of its marker file), without
// their line ends.
std::vector<std::string> ReadPeerLog(const std::wstring& logFile);
