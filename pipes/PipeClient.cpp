#include "pipes/PipeClient.h"

#include <algorithm>
#include <utility>

#include "pipes/Finally.h"
#include "pipes/PipeException.h"
#include "pipes/PipePacket.h"
#include "pipes/PipeThread.h"
#include "pipes/PipesUnit.h"
#include "pipes/WriteQueue.h"
#include "rtl/SecureZero.h"
#include "rtl/SystemError.h"

namespace {

constexpr char kConnectedText[] = "Cannot change property when client is connected!";
constexpr char kInvalidNameText[] = "Invalid pipe name specified!";
constexpr char kWrongThreadText[] = "The notify window and the component window do not exist in the same thread!";
constexpr size_t kMaxPipeName = 256;

// How long Disconnect lets a stopping worker finish by itself before it
// cancels the I/O the worker is blocked in, and how often it cancels again
// after that. The worker flushes after every write and before it closes the
// pipe, and a flush returns only once the server has read everything: a
// server that stops reading without closing the pipe would hold it (and us)
// for ever.
constexpr DWORD kCancelAfterMs = 1000;
constexpr DWORD kCancelAgainMs = 100;
// How long Connect goes on asking for an instance that other clients keep
// taking from under it.
constexpr ULONGLONG kBusyRetryMs = 10000;

constexpr UINT kReplyFirst = WM_USER + 100;
constexpr UINT kReplyLast = WM_USER + 106;

std::wstring ComputerName() {
  wchar_t buffer[261];
  DWORD size = 261;
  if (!GetComputerNameW(buffer, &size)) return {};
  return std::wstring(buffer, size);
}

// Case-insensitive for the ASCII letters only, as computer names compare.
bool SameTextAscii(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A handle of our own on source; raises EOSError when there is none to be had.
HANDLE DuplicateOwnHandle(HANDLE source) {
  if (TakeInjectedFailure(gFailClientDuplicates)) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    RaiseLastSystemError();
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    RaiseLastSystemError();
  return copy;
}

}  // namespace

TPipeClient::TPipeClient() : FBaseThread(GetCurrentThreadId()) {
  // Default security and not inheritable: the event must not leak into
  // child processes, nor be open to everyone.
  FKillEv.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!FKillEv) RaiseLastSystemError();
  FWriteQueue = std::make_unique<TWriteQueue>();
  HasWindow();
}

TPipeClient::~TPipeClient() {
  FDestroying = true;
  try {
    Disconnect();
  } catch (...) {
    // An event handler's exception has nowhere to go from a destructor.
  }
  FKillEv.Reset();
  FWriteQueue.reset();
  DestroyObjWindow(FHwnd);
}

std::wstring TPipeClient::PipePath() const {
  if (FServerName.empty() || SameTextAscii(FServerName, ComputerName())) return L"\\\\.\\pipe\\" + FPipeName;
  return L"\\\\" + FServerName + L"\\pipe\\" + FPipeName;
}

uint32_t TPipeClient::QueuedSize() const noexcept { return FWriteQueue->DataSize(); }

bool TPipeClient::Connected() const noexcept {
  // The worker's own record that it has ended, not the system's: asking for
  // the thread's exit code is a kernel call (a round trip to the wineserver
  // under Wine), and a relayed message asks several times.
  return FWorker != nullptr && !FWorkerEnded->load();
}

bool TPipeClient::ServerGone() const noexcept {
  const HANDLE pipe = FPeekPipe ? FPeekPipe.Get() : FPipe;
  if (!IsHandle(pipe)) return false;
  DWORD available = 0;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  const DWORD error = GetLastError();
  return PeerGone(error);
}

bool TPipeClient::Connect(uint32_t waitTime, bool start) {
  // A Disconnect in progress (an OnPipeDisconnect handler connecting again
  // while Disconnect waits for the worker) still owns the worker's thread
  // handle; the new connection has to wait until it has finished.
  if (FDisconnecting) return false;
  if (!Connected()) {
    // Without its window the client would never hear from a worker: the
    // requests would go out and every answer would be lost. Such a client
    // starts none. The window is tried again at every start, so a passing
    // shortage (an exhausted desktop heap) heals by itself.
    if (start && !HasWindow()) {
      FOpenPipe.Reset();
      FPipe = INVALID_HANDLE_VALUE;
      return false;
    }
    if (FOpenPipe) {
      if (start) StartWorker();
    } else {
      OpenPipe(waitTime);
      if (FOpenPipe) {
        FPipe = FOpenPipe.Get();
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(FPipe, &mode, nullptr, nullptr);
        if (start) StartWorker();
      }
    }
  }
  return Connected() || IsHandle(FPipe);
}

void TPipeClient::OpenPipe(uint32_t waitTime) {
  const std::wstring path = PipePath();
  const ULONGLONG begun = GetTickCount64();
  for (;;) {
    if (!WaitNamedPipeW(path.c_str(), waitTime)) {
      // No such pipe (no server runs) or no instance came free in the
      // server's time: asking again would only make a missing application
      // slower to notice.
      FConnectError = GetLastError();
      return;
    }
    // Default security and not inheritable, so no child process gets the
    // pipe; the server may identify us but not act as us.
    FOpenPipe.Reset(CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (FOpenPipe) {
      FConnectError = ERROR_SUCCESS;
      return;
    }
    FConnectError = GetLastError();
    // A free instance wakes every client waiting for the pipe, and another
    // one opened it first. The server is there and serving: wait for its
    // next instance rather than give up the message.
    if (FConnectError != ERROR_PIPE_BUSY || GetTickCount64() - begun >= kBusyRetryMs) return;
  }
}

bool TPipeClient::HasWindow() noexcept {
  if (FHwnd == nullptr) FHwnd = CreateObjWindow(TWindowMethod::Of<&TPipeClient::ClientWndProc>(this));
  return FHwnd != nullptr;
}

void TPipeClient::StartWorker() noexcept {
  TPipeThread* worker = nullptr;
  try {
    // A connection reports its writes only to a handler that was there as it
    // started.
    worker = new TPipeThread(false, FHwnd, FBaseThread, *FWriteQueue, nullptr, FPipe, FKillEv.Get(),
                             static_cast<bool>(OnPipeSent));
    // The worker owns the pipe from its construction on and closes it on
    // every path; a worker that could not be made has left it to us.
    FOpenPipe.Release();
    FPeekPipe.Reset(DuplicateOwnHandle(FPipe));
    FWorkerThread.Reset(DuplicateOwnHandle(worker->Handle()));
    FWorkerEnded = std::make_shared<std::atomic<bool>>(false);
    worker->SetEndedFlag(FWorkerEnded);
    FWorker = worker;
    worker->SetOnTerminate([this](TThread* sender) { WorkerTerminated(sender); });
    worker->Run();
    ++FConnection;
  } catch (...) {
    FWorker = nullptr;
    FWorkerThread.Reset();
    if (worker != nullptr) {
      worker->SetOnTerminate(nullptr);
      delete worker;
    }
    FOpenPipe.Reset();
    FPeekPipe.Reset();
    FPipe = INVALID_HANDLE_VALUE;
  }
}

void TPipeClient::WorkerTerminated(TThread*) {
  FWorker = nullptr;
  FPeekPipe.Reset();
  // Disconnect still waits on the thread handle and releases it itself.
  if (!FDisconnecting) FWorkerThread.Reset();
  // The client is closed before the handler hears of it: what was queued
  // for the old connection must never go out on a new one, whether the
  // handler raises or connects again itself. The handle passed on is the
  // worker's, already closed.
  const HPIPE pipe = std::exchange(FPipe, INVALID_HANDLE_VALUE);
  FWriteQueue->Clear();
  if (!FDestroying && OnPipeDisconnect) OnPipeDisconnect(*this, pipe);
}

void TPipeClient::Disconnect() { DisconnectWorker(kCancelAfterMs); }

void TPipeClient::DisconnectWorker(DWORD cancelAfterMs) {
  // A Disconnect dispatched while another one waits for the worker (a
  // posted WM_PIPE_DISCONNECT): the pipe still belongs to the worker, and
  // the outer call finishes the job.
  if (FDisconnecting) return;
  if (Connected()) {
    if (InSendMessage()) {
      // The worker is blocked in the notification we are handling; waiting
      // for it here would wait for ever.
      PostMessageW(FHwnd, WM_PIPE_DISCONNECT, 0, 0);
      return;
    }
    FDisconnecting = true;
    SetEvent(FKillEv.Get());
    std::exception_ptr raised;
    WaitForWorkerEnd(cancelAfterMs, raised);
    FPeekPipe.Reset();
    FWorkerThread.Reset();
    FWorker = nullptr;
    FPipe = INVALID_HANDLE_VALUE;
    FDisconnecting = false;
    if (raised) std::rethrow_exception(raised);
  } else if (FOpenPipe) {
    FOpenPipe.Reset();
    FPipe = INVALID_HANDLE_VALUE;
  }
}

void TPipeClient::WaitForWorkerEnd(DWORD cancelAfterMs, std::exception_ptr& raised) {
  HANDLE thread = FWorkerThread.Get();
  const DWORD start = GetTickCount();
  DWORD cancelAt = cancelAfterMs;
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    const DWORD r =
        MsgWaitForMultipleObjects(1, &thread, FALSE, elapsed < cancelAt ? cancelAt - elapsed : 0, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 + 1) {
      // The worker's last notifications and its OnTerminate arrive here.
      // What a handler raises leaves Disconnect only once the worker is gone.
      try {
        DrainMessages();
      } catch (...) {
        if (!raised) raised = std::current_exception();
      }
    } else if (r == WAIT_TIMEOUT) {
      CancelSynchronousIo(thread);
      cancelAt = GetTickCount() - start + kCancelAgainMs;
    } else {
      return;  // the thread has ended, or there is nothing left to wait on
    }
  }
}

bool TPipeClient::WaitWanted(DWORD& lastAsked) {
  if (!OnPipeWait || GetTickCount() - lastAsked < kPipeWaitPollMs) return true;
  lastAsked = GetTickCount();
  return OnPipeWait(*this);
}

void TPipeClient::FlushPipeBuffers() { WaitForEmptyQueue(FConnection); }

bool TPipeClient::WaitForEmptyQueue(uint32_t connection) {
  if (InSendMessage()) return false;
  HANDLE empty = FWriteQueue->EmptyEvent();
  DWORD lastAsked = GetTickCount();
  // No time limit: the worker takes the next record only once the server
  // has read the one before, and a busy server may read a minute later.
  // What it has not read yet is still wanted, and must not be dropped.
  // An OnPipeDisconnect handler may connect again while we wait: the new
  // connection's empty queue says nothing about what was queued for ours.
  while (Connected() && FConnection == connection) {
    // The worker's end is normally reported by a sent message; its thread
    // ending wakes the wait too, so nothing is left waiting on a report
    // that never comes.
    const HANDLE waits[2] = {empty, FWorkerThread.Get()};
    const DWORD r = MsgWaitForMultipleObjects(2, waits, FALSE, OnPipeWait ? kPipeWaitPollMs : INFINITE, QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 2) {
      DrainMessages();
    } else if (r == WAIT_FAILED) {
      return false;
    }
    if (!WaitWanted(lastAsked)) {
      // Nobody wants what is still queued. The worker may be blocked in a
      // write or a flush that only the server could finish: cancel it at
      // once rather than giving it its usual grace.
      DisconnectWorker(0);
      return false;
    }
  }
  return false;
}

bool TPipeClient::WaitForReply(uint32_t timeOut) {
  FReply = false;
  if (InSendMessage()) return FReply;
  const DWORD start = GetTickCount();
  DWORD lastAsked = start;
  while (!FReply && Connected()) {
    DWORD remaining = INFINITE;
    if (timeOut != INFINITE) {
      const DWORD elapsed = GetTickCount() - start;  // unsigned: the tick counter's wrap is harmless
      if (elapsed >= timeOut) break;
      remaining = timeOut - elapsed;
    }
    if (!WaitWanted(lastAsked)) break;
    if (OnPipeWait) remaining = std::min<DWORD>(remaining, kPipeWaitPollMs);
    // Delivers messages other threads send (the worker's notifications)
    // whatever the filter; posted ones only in the pipe range.
    MSG msg;
    if (PeekMessageW(&msg, nullptr, kReplyFirst, kReplyLast, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      RaisePendingWindowException();
      continue;
    }
    RaisePendingWindowException();
    if (FReply || !Connected()) break;
    // Nothing waiting: sleep until something is sent or posted to this
    // thread, the worker ends, or the time is up. Only input that arrived
    // after the look above wakes the wait, so a posted message outside the
    // range, which stays queued, does not make this spin.
    HANDLE thread = FWorkerThread.Get();
    MsgWaitForMultipleObjects(1, &thread, FALSE, remaining, QS_SENDMESSAGE | QS_POSTMESSAGE);
  }
  return FReply;
}

bool TPipeClient::Write(const void* buffer, int32_t count) { return Write(nullptr, 0, buffer, count); }

bool TPipeClient::Write(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  // What the wait below drained belonged to this connection; if it was
  // replaced meanwhile, what was queued for it is lost, and neither this
  // record nor (in SendStream) the rest of a message goes to the new one.
  const uint32_t connection = FConnection;
  if (FThrottle > 0 && FWriteQueue->DataSize() > FThrottle && Connected()) WaitForEmptyQueue(connection);
  if (!Connected() || FConnection != connection) return false;
  FWriteQueue->Enqueue(AllocPipeWriteWithPrefix(prefix, prefixCount, buffer, count));
  return true;
}

bool TPipeClient::SendStream(TStream& stream) {
  if (!Connected()) return false;
  // Every packet of the message goes to the connection it began on: an
  // OnPipeDisconnect handler may connect again while we wait.
  const uint32_t connection = FConnection;
  // The message goes to the queue whole, as the worker's next records, in
  // one step: the worker is woken once for all of them rather than once
  // for each, and each chunk is read straight into its record. Only a
  // message larger than the memory throttle goes in several steps, the
  // queue drained in between as a throttled Write would.
  std::vector<PPipeWrite> batch;
  TFinally dispose([&batch] {
    for (PPipeWrite& record : batch) DisposePipeWrite(record);
  });
  bool queuedAny = false;
  bool result = true;
  try {
    // Each record has its place in the batch before it is made, so that
    // none is lost when the batch cannot grow.
    const TControlPacket start = MakeControlPacket(kPacketStart);
    batch.push_back(nullptr);
    batch.back() = AllocPipeWrite(&start, sizeof start);
    uint64_t batchBytes = 0;
    stream.SetPosition(0);
    for (;;) {
      const int64_t left = stream.Size() - stream.Position();
      if (left <= 0) break;
      const auto room = static_cast<int32_t>(left < kPipeMaxChunk ? left : kPipeMaxChunk);
      batch.push_back(nullptr);
      PPipeWrite& record = batch.back();
      record = AllocPipeWrite(nullptr, room);
      const int32_t count = stream.Read(record->Buffer, room);
      if (count <= 0) {
        DisposePipeWrite(record);
        batch.pop_back();
        break;
      }
      record->Count = count;
      batchBytes += static_cast<uint64_t>(count);
      if (FThrottle > 0 && QueuedSize() + batchBytes > FThrottle) {
        // Set first: a queueing that fails part way may have begun the message.
        queuedAny = true;
        FWriteQueue->EnqueueAll(batch);
        batchBytes = 0;
        WaitForEmptyQueue(connection);
        if (!Connected() || FConnection != connection) {
          result = false;
          break;
        }
      }
    }
    const TControlPacket end = MakeControlPacket(kPacketEnd);
    batch.push_back(nullptr);
    batch.back() = AllocPipeWrite(&end, sizeof end);
    if (Connected() && FConnection == connection) {
      queuedAny = true;
      FWriteQueue->EnqueueAll(batch);
    }
  } catch (...) {
    // A message begun on the pipe is closed and the queue drained even so,
    // or the reader would join whatever comes next onto it; the first
    // exception is the one that counts.
    if (queuedAny) {
      try {
        if (Connected() && FConnection == connection) FWriteQueue->EnqueueEndPacket();
        WaitForEmptyQueue(connection);
      } catch (...) {
      }
    }
    throw;
  }
  // Success means the worker of this connection has every record: a
  // connection lost, replaced or given up while they waited leaves the
  // message unsent.
  return WaitForEmptyQueue(connection) && result;
}

void TPipeClient::CheckNotConnected() const {
  if (Connected() || IsHandle(FPipe)) throw EPipeException(kConnectedText);
}

void TPipeClient::SetPipeName(const std::wstring& value) {
  CheckNotConnected();
  if (value.empty() || value.size() > kMaxPipeName || value.find(L'\\') != std::wstring::npos)
    throw EPipeException(kInvalidNameText);
  FPipeName = value;
}

void TPipeClient::SetServerName(const std::wstring& value) {
  CheckNotConnected();
  FServerName = value;
}

void TPipeClient::ClientWndProc(TWindowMessage& message) {
  const auto pipe = reinterpret_cast<HPIPE>(message.WParam);
  switch (message.Msg) {
    case WM_PIPE_ERROR:
      if (OnPipeError) OnPipeError(*this, pipe, pcWorker, static_cast<int32_t>(message.LParam));
      break;
    case WM_PIPE_SENT:
      if (OnPipeSent) OnPipeSent(*this, pipe, static_cast<uint32_t>(message.LParam));
      break;
    case WM_PIPE_MESSAGE:
      // Set before the handler runs, so it counts also without one.
      FReply = true;
      if (OnPipeMessage) OnPipeMessage(*this, pipe, *reinterpret_cast<TStream*>(message.LParam));
      break;
    case WM_PIPE_CONTEXT:
      throw EPipeException(kWrongThreadText);
    case WM_PIPE_DISCONNECT:
      Disconnect();
      break;
    default:
      message.Result = DefWindowProcW(FHwnd, message.Msg, message.WParam, message.LParam);
  }
}
