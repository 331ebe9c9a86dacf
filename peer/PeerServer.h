#pragma once
// The application's pipe server. It serves "\\.\pipe\<pipe name>": duplex,
// message mode, local clients only, open to the current user alone. One
// instance always waits for the next client, so any number of hosts (one per
// browser) can be connected at once; each connection is served by a thread
// of its own (TPeerSession).

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/KeyHash.h"
#include "peer/PeerLog.h"
#include "peer/PeerOptions.h"
#include "rtl/Handles.h"

// What every connection of one server shares; read-only once serving.
struct TPeerShared {
  TKey256 Key{};
  TPeerBehaviour Behaviour;
  TPeerLog Log{L""};
  HANDLE Quit = nullptr;      // set: every thread ends
  HANDLE Activity = nullptr;  // set on every connection and request
  HANDLE Signal = nullptr;    // the behaviour's signal semaphore, or null
  // The one client served unless the behaviour says any-client: the host
  // beside the application, run by the application's own user.
  std::wstring TrustedClient;
};

class TPeerServer {
 public:
  TPeerServer(std::wstring pipeName, const TKey256& key, TPeerBehaviour behaviour);
  TPeerServer(const TPeerServer&) = delete;
  TPeerServer& operator=(const TPeerServer&) = delete;
  ~TPeerServer();

  // Creates the pipe's first instance and starts accepting clients. False
  // when the pipe cannot be created: among other reasons because another
  // process serves it already.
  bool Start();
  // Ends every connection and waits up to timeoutMs for the threads. False
  // when some thread is still running (stuck in I/O that could not be
  // cancelled); the process must then not unwind past the server.
  bool Stop(DWORD timeoutMs);

  // An auto-reset event, set whenever a client connects or a request arrives.
  HANDLE ActivityEvent() const noexcept { return FActivity.Get(); }

 private:
  bool BuildSecurity();
  TUniqueFileHandle CreateInstance(bool first);
  void Listen() noexcept;
  static TUniqueHandleNull StartThread(void (*body)(void*), void* argument);

  std::wstring FPath;
  TPeerShared FShared;
  TUniqueHandleNull FQuit;
  TUniqueHandleNull FActivity;
  TUniqueHandleNull FSignal;
  // Absolute security descriptor and the one-entry DACL it points to.
  std::vector<uint8_t> FAcl;
  SECURITY_DESCRIPTOR FDescriptor{};
  SECURITY_ATTRIBUTES FSecurity{};
  TUniqueFileHandle FFirstInstance;  // until the listener takes it
  unsigned FConnections = 0;         // the listener's only
  TUniqueHandleNull FListener;
  // Sessions are started by the listener only; once it has ended, the list
  // no longer changes.
  std::mutex FSessionsLock;
  std::vector<TUniqueHandleNull> FSessions;
};
