#pragma once
// The browser's side of a native messaging connection: starts a host with
// its standard handles on anonymous pipes, writes to its input, and collects
// everything it writes to its output on a background thread, so the host can
// never block on a full output pipe while the caller is still writing.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/Handles.h"

using TEnvironmentChanges = std::vector<std::pair<std::wstring, std::wstring>>;

// The caller's environment block with the given variables added or replaced
// (names compared without regard to case), for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentWith(const TEnvironmentChanges& changes);

// Raises EOSError "<call> failed with error <code>".
[[noreturn]] void RaiseCallFailed(const char* call, DWORD error);

struct THostStart {
  // The whole command line, program first, as a browser would pass it.
  std::wstring CommandLine;
  // Variables added to (or replacing those of) the caller's environment.
  TEnvironmentChanges Environment;
  // When set, the host runs inside this job from its first instruction.
  HANDLE Job = nullptr;
  // The host's current directory; the caller's when empty.
  std::wstring CurrentDirectory;
};

enum class TReadResult { Frame, Timeout, EndOfOutput };

class TNMClient {
 public:
  // Starts the host; raises EOSError when it cannot be started.
  explicit TNMClient(const THostStart& start);
  TNMClient(const TNMClient&) = delete;
  TNMClient& operator=(const TNMClient&) = delete;
  // Closes the input, waits a while for the host, and ends it if it is still
  // running.
  ~TNMClient();

  DWORD ProcessId() const noexcept { return FProcessId; }
  HANDLE Process() const noexcept { return FProcess.Get(); }

  // Writes bytes as they are; false when the host's input is closed or gone.
  bool WriteRaw(const void* data, size_t size);
  bool WriteRaw(std::string_view bytes) { return WriteRaw(bytes.data(), bytes.size()); }
  // The four-byte little-endian length, then the payload.
  bool SendFrame(std::string_view payload);
  static std::string Frame(std::string_view payload);
  static std::string LengthPrefix(uint32_t length);

  // Takes the next whole frame the host wrote. EndOfOutput when the output
  // ended first; a partial frame then stays in Pending().
  TReadResult ReadFrame(std::string& payload, std::chrono::milliseconds timeout);
  // Waits until the host's output has ended; true then, false on time-out.
  bool WaitForEndOfOutput(std::chrono::milliseconds timeout);
  // Output not yet taken as a frame.
  std::string Pending();
  // Everything the host wrote so far, taken or not.
  uint64_t BytesReceived();

  // Closes the host's standard input: the browser ends the connection.
  void CloseInput();
  // True and the exit code when the host ended within the time.
  bool WaitForExit(std::chrono::milliseconds timeout, DWORD& exitCode);

 private:
  void ReadOutput();

  TUniqueHandleNull FProcess;
  DWORD FProcessId = 0;
  TUniqueFileHandle FInput;   // our end of the host's standard input
  TUniqueFileHandle FOutput;  // our end of the host's standard output
  TUniqueHandleNull FReader;  // thread collecting the host's output
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string FReceived;  // guarded by FLock
  uint64_t FTotal = 0;    // guarded by FLock
  bool FEnded = false;    // guarded by FLock
};

// Readable form of one frame for people: direction, length and the payload
// as text, non-printable bytes as \xNN.
std::string DescribeFrame(std::string_view direction, std::string_view payload);
