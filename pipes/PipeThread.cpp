#include "pipes/PipeThread.h"

#include <algorithm>

#include "pipes/Finally.h"
#include "pipes/PipePacket.h"
#include "pipes/ThreadCounter.h"
#include "pipes/WriteQueue.h"
#include "rtl/SecureZero.h"
#include "rtl/SystemError.h"

namespace {

constexpr uint32_t kReceiveBufferStart = kPipeMaxChunk;
// How long a stopping worker still waits for a read or write in flight.
constexpr DWORD kStopGraceMs = 100;

void ClearOverlapped(OVERLAPPED& o, bool clearEvent) {
  o.Internal = 0;
  o.InternalHigh = 0;
  o.Offset = 0;
  o.OffsetHigh = 0;
  if (clearEvent) o.hEvent = nullptr;
}

}  // namespace

TPipeThread::TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue,
                         TThreadCounter* counter, HPIPE pipe, HANDLE killEvent, bool notifySent)
    : FServer(server),
      FNotifySent(notifySent),
      FNotify(notifyWindow),
      FNotifyThread(notifyThread),
      FPipeValue(pipe),
      FCounter(counter),
      FWriteQueue(writeQueue),
      FRcvBuffer(new uint8_t[kReceiveBufferStart]()),
      FRcvAlloc(kReceiveBufferStart),
      FRcvSize(kReceiveBufferStart) {
  ClearOverlapped(FOlapRead, true);
  ClearOverlapped(FOlapWrite, true);
  FReadEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!FReadEvent) RaiseLastSystemError();
  FWriteEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!FWriteEvent) RaiseLastSystemError();
  FOlapRead.hEvent = FReadEvent.Get();
  FOlapWrite.hEvent = FWriteEvent.Get();
  FEvents[0] = killEvent;
  FEvents[1] = FReadEvent.Get();
  FEvents[2] = writeQueue.DataEvent();
  SetFreeOnTerminate(true);
  SetPriority(tpLower);
  ResetEvent(killEvent);
  // Nothing below can fail: the count and the pipe are taken over only by a
  // worker that is sure to be destroyed properly.
  if (FCounter != nullptr) FCounter->Increment();
  FPipe.Reset(pipe);
}

TPipeThread::~TPipeThread() {
  // Execute uses everything below; it must be over before they go.
  ShutDown();
  DisposePipeWrite(FPipeWrite);
  FMultiMsg.reset();
  FRcvStream.Clear();
  SecureZero(FRcvBuffer.get(), FRcvAlloc);
  FRcvBuffer.reset();
  if (FCounter != nullptr) FCounter->Decrement();
  if (FEnded) FEnded->store(true);
}

LRESULT TPipeThread::SendNotify(UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
  if (!IsWindow(FNotify)) return 0;
  return SendMessageW(FNotify, msg, wParam, lParam);
}

void TPipeThread::NotifySent() noexcept {
  if (FNotifySent) SendNotify(WM_PIPE_SENT, reinterpret_cast<WPARAM>(FPipeValue), static_cast<LPARAM>(FWrite));
}

void TPipeThread::Execute() {
  TFinally cleanUp([this] {
    DisconnectAndClose();
    FReadEvent.Reset();
    FWriteEvent.Reset();
  });
  if (Sync().SyncBaseTID() != FNotifyThread) {
    PostMessageW(FNotify, WM_PIPE_CONTEXT, 0, 0);
    return;
  }
  const auto pipe = reinterpret_cast<WPARAM>(FPipeValue);
  if (FServer) SendNotify(WM_PIPE_CONNECT, pipe, 0);

  while (!Terminated()) {
    bool ok = StartRead();
    if (ok) ok = StartWrite();
    Sleep(0);
    if (ok) {
      // While a write is in flight the queue's data event is left out: the
      // next record goes only after this one has completed. Without one the
      // write event is left out instead, so that it never needs resetting
      // after a write that completed at once (every ReadFile and WriteFile
      // resets its event as it begins): a kernel call less per record.
      FEvents[2] = FPendingWrite ? FWriteEvent.Get() : FWriteQueue.DataEvent();
      const DWORD r = WaitForMultipleObjects(3, FEvents, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) {
        // Asked to stop. I/O that completes within the grace still counts.
        try {
          if (FPendingWrite && WaitForSingleObject(FWriteEvent.Get(), kStopGraceMs) == WAIT_OBJECT_0) CompleteWrite();
          if (FPendingRead && WaitForSingleObject(FReadEvent.Get(), kStopGraceMs) == WAIT_OBJECT_0) CompleteRead();
        } catch (...) {
          Terminate();
          throw;
        }
        Terminate();
      } else if (r == WAIT_OBJECT_0 + 1) {
        ok = CompleteRead();
      } else if (r == WAIT_OBJECT_0 + 2) {
        // Without a write in flight: the queue has data, and the next pass
        // starts its write.
        if (FPendingWrite) ok = CompleteWrite();
      } else {
        FErrorCode = GetLastError();
        ok = false;
      }
    }
    if (!ok) {
      if (!PeerGone(FErrorCode)) SendNotify(WM_PIPE_ERROR, pipe, static_cast<LPARAM>(static_cast<int32_t>(FErrorCode)));
      Terminate();
    }
  }
}

void TPipeThread::AppendReceived(DWORD count) {
  // The buffer is read into again only when the next message comes, which
  // may be never while the connection lasts, and a shorter message leaves
  // the rest of a longer one: what was read is wiped as soon as it is in
  // the stream (which is wiped itself once dispatched), also when that
  // fails.
  TFinally wipe([this, count] { SecureZero(FRcvBuffer.get(), count); });
  FRcvStream.Write(FRcvBuffer.get(), static_cast<int32_t>(count));
}

void TPipeThread::GrowReceiveBuffer() {
  if (FRcvSize <= FRcvAlloc) return;
  // The old content is in the stream and wiped here; only the size matters.
  FRcvBuffer.reset();
  FRcvAlloc = 0;  // so that a failing allocation leaves nothing to wipe
  FRcvBuffer.reset(new uint8_t[FRcvSize]());
  FRcvAlloc = FRcvSize;
}

bool TPipeThread::ContinueMessage() {
  AppendReceived(FRcvSize);
  if (!PeekNamedPipe(FPipe.Get(), nullptr, 0, nullptr, nullptr, &FRcvSize)) {
    FErrorCode = GetLastError();
    return false;
  }
  GrowReceiveBuffer();
  return true;
}

bool TPipeThread::StartRead() {
  if (FPendingRead) return true;
  FRcvSize = FRcvAlloc;
  while (!FPendingRead) {
    ClearOverlapped(FOlapRead, false);
    if (ReadFile(FPipe.Get(), FRcvBuffer.get(), FRcvSize, &FRcvRead, &FOlapRead)) {
      // The message, or the rest of it, was there at once.
      AppendReceived(FRcvRead);
      DispatchReceived();
      continue;
    }
    FErrorCode = GetLastError();
    if (FErrorCode == ERROR_MORE_DATA) {
      if (!ContinueMessage()) return false;
    } else if (FErrorCode == ERROR_IO_PENDING) {
      FPendingRead = true;
    } else {
      return false;
    }
  }
  return true;
}

bool TPipeThread::CompleteRead() {
  FPendingRead = false;
  bool r = GetOverlappedResult(FPipe.Get(), &FOlapRead, &FRcvRead, TRUE) != FALSE;
  if (!r) {
    FErrorCode = GetLastError();
    if (FErrorCode == ERROR_MORE_DATA) {
      r = ContinueMessage();
      if (r) {
        ClearOverlapped(FOlapRead, false);
        r = ReadFile(FPipe.Get(), FRcvBuffer.get(), FRcvSize, &FRcvRead, &FOlapRead) != FALSE;
        if (!r) {
          FErrorCode = GetLastError();
          if (FErrorCode == ERROR_IO_PENDING) {
            FPendingRead = true;
            r = true;
          }
        }
      }
    }
  }
  if (r && !FPendingRead) {
    AppendReceived(FRcvRead);
    DispatchReceived();
  }
  return r;
}

bool TPipeThread::StartWrite() {
  if (FPendingWrite) return true;
  // The queue's own flag says the same as its data event without a kernel
  // call; Dequeue answers null for a queue emptied meanwhile.
  if (FWriteQueue.Empty()) return true;
  FPipeWrite = FWriteQueue.Dequeue();
  if (FPipeWrite == nullptr) return true;
  ClearOverlapped(FOlapWrite, false);
  if (WriteFile(FPipe.Get(), FPipeWrite->Buffer, static_cast<DWORD>(FPipeWrite->Count), &FWrite, &FOlapWrite)) {
    TFinally done([this] { DisposePipeWrite(FPipeWrite); });
    FlushFileBuffers(FPipe.Get());
    NotifySent();
    return true;
  }
  FErrorCode = GetLastError();
  if (FErrorCode != ERROR_IO_PENDING) return false;
  FPendingWrite = true;
  return true;
}

bool TPipeThread::CompleteWrite() {
  TFinally done([this] {
    DisposePipeWrite(FPipeWrite);
    FPendingWrite = false;
  });
  if (!GetOverlappedResult(FPipe.Get(), &FOlapWrite, &FWrite, TRUE)) {
    FErrorCode = GetLastError();
    return false;
  }
  FlushFileBuffers(FPipe.Get());
  NotifySent();
  return true;
}

void TPipeThread::DispatchReceived() {
  TFinally clear([this] { FRcvStream.Clear(); });
  FRcvStream.SetPosition(0);
  const auto pipe = reinterpret_cast<WPARAM>(FPipeValue);
  uint32_t kind = 0;
  if (IsControlPacket(FRcvStream.Memory(), FRcvStream.Size(), kind)) {
    if (kind == kPacketStart) {
      // A message still being joined is dropped.
      FMultiMsg.reset();
      FMultiMsg = std::make_unique<TPipeMultiMsg>();
    } else if (kind == kPacketEnd) {
      if (FMultiMsg) {
        TFinally release([this] { FMultiMsg.reset(); });
        FMultiMsg->Stream().SetPosition(0);
        SendNotify(WM_PIPE_MESSAGE, pipe, reinterpret_cast<LPARAM>(&FMultiMsg->Stream()));
      }
    } else {
      FMultiMsg.reset();
    }
  } else if (FMultiMsg) {
    FMultiMsg->Append(FRcvStream.Memory(), FRcvStream.Size());
  } else {
    SendNotify(WM_PIPE_MESSAGE, pipe, reinterpret_cast<LPARAM>(static_cast<TStream*>(&FRcvStream)));
  }
}

void TPipeThread::DisconnectAndClose() noexcept {
  if (!FPipe) return;
  CancelIo(FPipe.Get());
  // The system still writes to the overlapped records and buffers of
  // cancelled I/O until it has completed; they must outlive that.
  DWORD unused;
  if (FPendingRead) GetOverlappedResult(FPipe.Get(), &FOlapRead, &unused, TRUE);
  if (FPendingWrite) GetOverlappedResult(FPipe.Get(), &FOlapWrite, &unused, TRUE);
  FPendingRead = false;
  FPendingWrite = false;
  FlushFileBuffers(FPipe.Get());
  if (FServer) DisconnectNamedPipe(FPipe.Get());
  FPipe.Reset();
}
