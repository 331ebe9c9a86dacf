#pragma once
// The browser's side of a native messaging connection: starts a host the way
// a browser does, writes to its input, and collects everything it writes to
// its output on a background thread, so the host can never block on a full
// output pipe while the caller is still writing.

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

// How the browser hands the host its standard input and output.
enum class TStartStyle {
  // Two anonymous pipes, passed to the host process itself.
  AnonymousPipes,
  // As Chromium-family browsers do on Windows: the command processor runs the
  // host with its input and output redirected from two byte-mode named pipes
  // that the browser serves, "<prefix>.nativeMessaging.in.<hex>" and
  // "...out.<hex>"; the host's standard handles are the client ends cmd.exe
  // opened.
  CommandProcessor,
  // As Chromium does when a policy lets it start an .exe host directly: the
  // same two named pipes, their client ends opened by the browser
  // (synchronous, inheritable) and passed to the host process itself.
  DirectNamedPipes,
};

struct THostStart {
  // The whole command line, program first, as a browser would pass it.
  std::wstring CommandLine;
  // Variables added to (or replacing those of) the caller's environment.
  TEnvironmentChanges Environment;
  // When set, the host runs inside this job from its first instruction.
  HANDLE Job = nullptr;
  // The host's current directory; the caller's when empty. Browsers start
  // the host in its own folder.
  std::wstring CurrentDirectory;
  TStartStyle Style = TStartStyle::AnonymousPipes;
  // For the named-pipe styles, what the pipes' names begin with after
  // \\.\pipe\: "chrome" for Chrome and the browsers built on Chromium,
  // "LOCAL\edge" for Edge.
  std::wstring PipePrefix = L"chrome";
  // CommandProcessor style: what heads the command line, as the browser
  // takes it from %COMSPEC% (unquoted); the system's cmd.exe when empty.
  std::wstring CommandProcessor{};
  // When set, the process runs with this token (CreateProcessAsUser), e.g.
  // an administrator's limited one, as the user runs programs.
  HANDLE Token = nullptr;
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

  // The process started: the host itself, or the command processor that
  // runs it (which ends with the host's exit code when the host ends).
  DWORD ProcessId() const noexcept { return FProcessId; }
  HANDLE Process() const noexcept { return FProcess.Get(); }
  // The job the host runs in: the caller's, or the one made for it.
  HANDLE Job() const noexcept { return FJob; }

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

  // Closes the browser's end of the host's standard input: the browser ends
  // the connection.
  void CloseInput();
  // True and the exit code when the host ended within the time.
  bool WaitForExit(std::chrono::milliseconds timeout, DWORD& exitCode);

 private:
  void StartThroughAnonymousPipes(const THostStart& start);
  void StartThroughNamedPipes(const THostStart& start);
  // Sets FProcess and FProcessId; inside job (if any) from the first
  // instruction. The caller holds the start lock while inheritable handles exist.
  void StartProcess(const THostStart& start, std::wstring commandLine, const STARTUPINFOW& startup, HANDLE job);
  void ReadOutput();
  // Ends what was started and has not ended in time.
  void EndStartedProcesses() noexcept;
  // One read or write on our end of a pipe; false at its end or on failure.
  bool Transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD& done);

  TUniqueHandleNull FProcess;
  DWORD FProcessId = 0;
  TUniqueFileHandle FInput;   // our end of the host's standard input
  TUniqueFileHandle FOutput;  // our end of the host's standard output
  // Our ends are the server ends of named pipes, opened for overlapped I/O.
  bool FOverlapped = false;
  TUniqueHandleNull FReadEvent;
  TUniqueHandleNull FWriteEvent;
  // The job the host runs in when the caller gave none and the browser
  // would have made one.
  TUniqueHandleNull FOwnJob;
  HANDLE FJob = nullptr;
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
