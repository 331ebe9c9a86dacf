#pragma once
// Helpers shared by the end-to-end tests: where the executables are, and a
// whole browser session as bytes in, bytes out.

#include <windows.h>

#include <chrono>
#include <string>

#include "host/Probes.h"  // HostDirectoryFile: files beside the test executable
#include "tests/support/Files.h"
#include "tools/NMClient.h"

inline constexpr wchar_t kChromeOrigin[] = L"chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

// Every byte value, so that nothing on the way may treat the bytes as text.
inline std::string AllBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 251) & 0xFF);
  return bytes;
}

// The host's command line as Chrome would pass it, for the host at `hostPath`.
std::wstring HostCommandLine(const std::wstring& hostPath = HostDirectoryFile(L"zbMessagingHost.exe"),
                             const std::wstring& origin = kChromeOrigin);

// Writes `input` to a fresh host, closes its input, and returns everything it
// wrote until its output ended. Expects a clean exit with code 0.
std::string RunSession(const std::string& input, const std::wstring& commandLine = HostCommandLine());

// For the message of a failure where a host stopped answering or did not
// end: every process still in its job with its program and, under Wine, the
// stack of each of its threads (winedbg attaches, prints and detaches; the
// processes go on as they were).
std::string WhatItsProcessesDo(const TNMClient& host);

// The frame a getVersion request gets from a host beside Zerbaloc.exe 17.0.3.
std::string VersionReply(const std::string& requestMembers);

// A private temporary directory, removed with everything in it.
using testing_support::TTempDirectory;

// A named manual-reset event for a peer to set when it has started.
class TNamedEvent {
 public:
  TNamedEvent();
  const std::wstring& Name() const { return FName; }
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  std::wstring FName;
  TUniqueHandleNull FEvent;
};

// Where the Zerbaloc.exe processes a host starts report themselves: the
// marker file lists them, the event tells that one has started. Whatever the
// test does, every peer listed is stopped and the marker deleted when this goes.
class TPeerLaunches {
 public:
  TPeerLaunches();
  ~TPeerLaunches() { StopAll(); }
  TPeerLaunches(const TPeerLaunches&) = delete;
  TPeerLaunches& operator=(const TPeerLaunches&) = delete;

  const std::wstring& Marker() const { return FMarker; }
  const TNamedEvent& Started() const { return FStarted; }
  // What a host's environment needs for its peers to report here, and to
  // stay idle for idleMs.
  TEnvironmentChanges Environment(const std::wstring& idleMs) const;
  // Stops every peer listed and deletes the marker; false when one did not end.
  bool StopAll();

 private:
  std::wstring FMarker;
  TNamedEvent FStarted;
};

// A named semaphore a peer releases once per signal of its behaviour; each
// Wait takes one.
class TNamedSemaphore {
 public:
  TNamedSemaphore();
  const std::wstring& Name() const { return FName; }
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  std::wstring FName;
  TUniqueHandleNull FSemaphore;
};
