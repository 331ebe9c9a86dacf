#pragma once
// A real message-mode pipe server for tests, on a thread of its own.
//
// The test hands it a script that runs on the server thread against the
// server end (TServerEnd). The pipe instance exists as soon as the server is
// constructed, so a client may connect at once. Destroying the server (the
// guard) signals stop, which ends every wait of the script, and joins the
// thread. Every wait of the script is bounded.
//
// Names are unique per process and server, so tests can run side by side.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"

class TServerEnd {
 public:
  TServerEnd(HANDLE pipe, HANDLE stop) : FPipe(pipe), FStop(stop) {}

  // Waits until a client has opened the pipe.
  bool WaitForClient(DWORD timeout = 10000);
  // Reads one whole message, whatever its length; nullopt on time-out, stop
  // or error (LastError tells which error).
  std::optional<Bytes> ReadMessage(DWORD timeout = 10000);
  // Reads one message and, if it is a start packet, everything up to the end
  // packet, joined. nullopt on time-out, stop or error, or a framing error.
  std::optional<Bytes> ReadFramed(DWORD timeout = 10000);
  // Writes one message and waits until it is in the pipe.
  bool WriteMessage(const void* data, size_t size, DWORD timeout = 10000);
  bool WriteMessage(const Bytes& data, DWORD timeout = 10000) {
    return WriteMessage(data.data(), data.size(), timeout);
  }
  // Writes data as a start packet, chunks of at most 65534 bytes, end packet.
  bool WriteFramed(const Bytes& data, DWORD timeout = 10000);
  void Disconnect() { DisconnectNamedPipe(FPipe); }
  // Closes the server's end of the pipe.
  void Close();
  // Blocks until the test asks to stop: a peer that neither reads nor closes.
  void HangUntilStopped() { WaitForSingleObject(FStop, INFINITE); }
  // Lets `ms` pass as a server busy elsewhere would; false when the test
  // asked to stop meanwhile.
  bool Pause(DWORD ms) { return WaitForSingleObject(FStop, ms) == WAIT_TIMEOUT; }
  DWORD LastError() const { return FLastError; }
  HANDLE Pipe() const { return FPipe; }

 private:
  bool Finish(OVERLAPPED& o, DWORD& transferred, DWORD timeout);

  HANDLE FPipe;
  HANDLE FStop;
  DWORD FLastError = 0;
};

class TTestPipeServer {
 public:
  using TScript = std::function<void(TServerEnd&)>;

  // bufferSize is the pipe's in and out buffer size in bytes.
  explicit TTestPipeServer(TScript script, DWORD bufferSize = 65536);
  // Signals stop and joins the server thread; the pipe is closed.
  ~TTestPipeServer();
  TTestPipeServer(const TTestPipeServer&) = delete;
  TTestPipeServer& operator=(const TTestPipeServer&) = delete;

  // The pipe name (the part after \pipe\) and the full local path.
  const std::wstring& Name() const { return FName; }
  std::wstring Path() const { return L"\\\\.\\pipe\\" + FName; }
  // Waits until the script has returned.
  bool WaitDone(DWORD timeout = 10000) const { return WaitForSingleObject(FDone, timeout) == WAIT_OBJECT_0; }

 private:
  std::wstring FName;
  HANDLE FStop;
  HANDLE FDone;
  TServerEnd FEnd;
  std::thread FThread;
};

// A unique pipe name for this process.
std::wstring UniquePipeName(const wchar_t* tag);
