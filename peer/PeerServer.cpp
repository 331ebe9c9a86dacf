#include "peer/PeerServer.h"

#include <memory>

#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "peer/PeerSession.h"

namespace {

// Each direction buffers up to this much before a write waits for the reader.
constexpr DWORD kPipeBufferSize = 65536;
// How long a host's WaitNamedPipeW waits for a free instance when it asks
// for the server's default. The next instance is made as soon as one is
// taken, so this only covers the moment until it waits.
constexpr DWORD kDefaultWaitMs = 2000;
// After this long, threads still blocked in synchronous I/O (a flush that a
// client which stopped reading will never let finish) are cancelled.
constexpr DWORD kCancelAfterMs = 500;
// How long the listener waits before trying again to create an instance.
constexpr DWORD kRetryMs = 100;

struct TSessionStart {
  const TPeerShared* Shared;
  HANDLE Pipe;
  unsigned Connection;
};

}  // namespace

TPeerServer::TPeerServer(std::wstring pipeName, const TKey256& key, TPeerBehaviour behaviour)
    : FPath(L"\\\\.\\pipe\\" + pipeName),
      FQuit(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FActivity(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!behaviour.SignalSemaphore.empty()) {
    FSignal.Reset(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, behaviour.SignalSemaphore.c_str()));
  }
  FShared.Key = key;
  FShared.Log = TPeerLog(behaviour.LogFile);
  FShared.Behaviour = std::move(behaviour);
  FShared.Quit = FQuit.Get();
  FShared.Activity = FActivity.Get();
  FShared.Signal = FSignal.Get();
  FShared.TrustedClient = HostDirectoryFile(kHostFileName);
}

TPeerServer::~TPeerServer() { Stop(0); }

bool TPeerServer::BuildSecurity() {
  // Only the user this process runs as: a DACL with one entry, allowing
  // that user's SID to read and write (which for a pipe includes creating
  // further instances). Everyone else, other users and services alike, is
  // refused. Specific rights rather than generic ones, so that the entry
  // reads the same whoever maps it.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TUniqueHandleNull tokenOwner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<uint8_t> user(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return false;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (!IsValidSid(sid)) return false;
  FAcl.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid), 0);
  auto* acl = reinterpret_cast<ACL*>(FAcl.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(FAcl.size()), ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid)) return false;
  if (!InitializeSecurityDescriptor(&FDescriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&FDescriptor, TRUE, acl, FALSE)) return false;
  FSecurity.nLength = sizeof(FSecurity);
  FSecurity.lpSecurityDescriptor = &FDescriptor;
  FSecurity.bInheritHandle = FALSE;
  return true;
}

TUniqueFileHandle TPeerServer::CreateInstance(bool first) {
  // The first instance must be ours alone: if the name exists already,
  // another process serves it (another copy of the application, or one
  // squatting on the name), and creating it fails instead of joining it.
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return TUniqueFileHandle(CreateNamedPipeW(FPath.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                            kPipeBufferSize, kPipeBufferSize, kDefaultWaitMs, &FSecurity));
}

bool TPeerServer::Start() {
  if (!FQuit || !FActivity || !BuildSecurity()) return false;
  // Wine creates a "first" instance of an existing pipe all the same; ask
  // first, so that there too a second copy leaves the pipe to the first.
  if (WaitNamedPipeW(FPath.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  FFirstInstance = CreateInstance(true);
  if (!FFirstInstance) return false;
  FListener = StartThread([](void* self) { static_cast<TPeerServer*>(self)->Listen(); }, this);
  return static_cast<bool>(FListener);
}

TUniqueHandleNull TPeerServer::StartThread(void (*body)(void*), void* argument) {
  struct TStart {
    void (*Body)(void*);
    void* Argument;
  };
  auto* start = new (std::nothrow) TStart{body, argument};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return {};
  }
  TUniqueHandleNull thread(CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        std::unique_ptr<TStart> s(static_cast<TStart*>(p));
        s->Body(s->Argument);
        return 0;
      },
      start, 0, nullptr));
  if (!thread) delete start;
  return thread;
}

void TPeerServer::Listen() noexcept {
  TUniqueFileHandle instance = std::move(FFirstInstance);
  TUniqueHandleNull connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) return;
  while (WaitForSingleObject(FQuit.Get(), 0) == WAIT_TIMEOUT) {
    if (!instance) {
      instance = CreateInstance(false);
      if (!instance) {
        WaitForSingleObject(FQuit.Get(), kRetryMs);
        continue;
      }
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.Get();
    ResetEvent(overlapped.hEvent);
    DWORD error = ConnectNamedPipe(instance.Get(), &overlapped) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_PENDING) {
      // A connection that completes together with the stop still counts.
      const HANDLE waits[2] = {connected.Get(), FQuit.Get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(instance.Get());
        DWORD ignored = 0;
        GetOverlappedResult(instance.Get(), &overlapped, &ignored, TRUE);
        return;
      }
      DWORD ignored = 0;
      error = GetOverlappedResult(instance.Get(), &overlapped, &ignored, FALSE) ? ERROR_SUCCESS : GetLastError();
    }
    // ERROR_NO_DATA: a client connected and left before we looked; it was a
    // connection all the same, and its session ends at the first read.
    if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
      instance.Reset();
      continue;
    }
    // The next instance exists before this one is handed over. A session
    // whose client has already gone closes its instance at once; were that
    // the only instance, the name would vanish for a moment, and a host
    // asking then would find no application and leave its message
    // unanswered. Made now, the pipe always has an instance that is either
    // waiting or about to wait (a client may open it before we call
    // ConnectNamedPipe; that connection completes at once).
    TUniqueFileHandle next = CreateInstance(false);
    // Counted and logged here, so connections are numbered and logged in
    // the order clients came.
    ++FConnections;
    FShared.Log.Line(PeerLogLine("connect", {FConnections}));
    SetEvent(FShared.Activity);
    auto* start = new (std::nothrow) TSessionStart{&FShared, instance.Get(), FConnections};
    if (start == nullptr) {
      instance = std::move(next);
      continue;
    }
    std::lock_guard<std::mutex> guard(FSessionsLock);
    std::erase_if(FSessions,
                  [](const TUniqueHandleNull& t) { return WaitForSingleObject(t.Get(), 0) == WAIT_OBJECT_0; });
    TUniqueHandleNull session = StartThread(
        [](void* p) {
          std::unique_ptr<TSessionStart> s(static_cast<TSessionStart*>(p));
          TPeerSession session(*s->Shared, TUniqueFileHandle(s->Pipe), s->Connection);
          session.Run();
        },
        start);
    if (session) {
      instance.Release();  // the session owns it now
      FSessions.push_back(std::move(session));
    } else {
      delete start;
    }
    // Empty when it could not be made: the loop tries again.
    instance = std::move(next);
  }
}

bool TPeerServer::Stop(DWORD timeoutMs) {
  if (FQuit) SetEvent(FQuit.Get());
  const DWORD begin = GetTickCount();
  const auto remaining = [&](DWORD until) {
    const DWORD elapsed = GetTickCount() - begin;
    return elapsed < until ? until - elapsed : 0;
  };
  // The listener's only wait watches the quit event: it ends at once, and
  // after it no session is added.
  if (FListener && WaitForSingleObject(FListener.Get(), remaining(timeoutMs)) != WAIT_OBJECT_0) return false;
  std::lock_guard<std::mutex> guard(FSessionsLock);
  const DWORD cancelAt = timeoutMs < kCancelAfterMs ? timeoutMs : kCancelAfterMs;
  bool running = false;
  for (const TUniqueHandleNull& session : FSessions) {
    if (WaitForSingleObject(session.Get(), remaining(cancelAt)) != WAIT_OBJECT_0) running = true;
  }
  if (!running) return true;
  for (const TUniqueHandleNull& session : FSessions) CancelSynchronousIo(session.Get());
  for (const TUniqueHandleNull& session : FSessions) {
    if (WaitForSingleObject(session.Get(), remaining(timeoutMs)) != WAIT_OBJECT_0) return false;
  }
  return true;
}
