#pragma once
// The worker that serves one open pipe handle: it reads every message that
// arrives, joins multi-packet messages, writes the records of a write queue
// one after the other with overlapped I/O, and reports each received
// message, each completed write and each error to a notify window with
// synchronous messages (see PipeMessages.h). It stops when its kill event is
// set or on an I/O error, closes the pipe itself on the way out, and frees
// itself when it ends.
//
// The worker must be constructed on the thread that owns the notify window:
// one started for any other thread posts WM_PIPE_CONTEXT and ends without
// any I/O.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "pipes/FastMemStream.h"
#include "pipes/PipeMessages.h"
#include "pipes/PipeMultiMsg.h"
#include "pipes/PipeWrite.h"
#include "pipes/ThreadEx.h"
#include "rtl/Handles.h"

class TThreadCounter;
class TWriteQueue;

class TPipeThread : public TThreadEx {
 public:
  // Builds the worker suspended; start it with Run. From here on the worker
  // owns pipe and closes it when it ends (or when it is destroyed without
  // having run). Resets killEvent, so an event left set by an earlier stop
  // does not stop this worker. Raises EOSError when its events, or the
  // synchronisation window of its thread (see TThreadEx), cannot be made;
  // the pipe then still belongs to the caller. Without notifySent
  // the worker does not report its writes: a WM_PIPE_SENT that nobody
  // handles still costs a synchronous round trip to the notify thread for
  // every record.
  TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue, TThreadCounter* counter,
              HPIPE pipe, HANDLE killEvent, bool notifySent = true);
  ~TPipeThread() override;

  HPIPE Pipe() const noexcept { return FPipeValue; }
  // A flag the worker sets as the very last thing it does, when it is
  // destroyed: whoever holds it can tell that the worker has ended without
  // asking the system, and after the worker has freed itself.
  void SetEndedFlag(std::shared_ptr<std::atomic<bool>> ended) noexcept { FEnded = std::move(ended); }
  // The size of the read buffer: 65534 bytes, grown to the longest
  // remainder of a message that did not fit. Read it only while the worker
  // is known to be alive (inside one of its notifications).
  uint32_t ReceiveBufferSize() const noexcept { return FRcvAlloc; }

 protected:
  void Execute() override;
  // The worker sleeps in a wait that only its kill event ends.
  void TerminatedSet() override { SetEvent(FEvents[0]); }

 private:
  LRESULT SendNotify(UINT msg, WPARAM wParam, LPARAM lParam) noexcept;
  void NotifySent() noexcept;
  bool StartRead();
  bool CompleteRead();
  bool StartWrite();
  bool CompleteWrite();
  // After a read returned ERROR_MORE_DATA: keeps the full buffer and sizes
  // the next read to the rest of the message.
  bool ContinueMessage();
  void GrowReceiveBuffer();
  void DispatchReceived();
  void AppendReceived(DWORD count);
  void DisconnectAndClose() noexcept;

  bool FServer;
  bool FNotifySent;
  HWND FNotify;
  DWORD FNotifyThread;
  TUniqueFileHandle FPipe;
  HPIPE FPipeValue;  // what the notifications carry, also after closing
  DWORD FErrorCode = 0;
  TThreadCounter* FCounter;
  DWORD FWrite = 0;
  TWriteQueue& FWriteQueue;
  PPipeWrite FPipeWrite = nullptr;
  DWORD FRcvRead = 0;
  bool FPendingRead = false;
  bool FPendingWrite = false;
  std::unique_ptr<TPipeMultiMsg> FMultiMsg;
  TFastMemStream FRcvStream;
  std::unique_ptr<uint8_t[]> FRcvBuffer;
  uint32_t FRcvAlloc = 0;
  DWORD FRcvSize = 0;
  TUniqueHandleNull FReadEvent;
  TUniqueHandleNull FWriteEvent;
  // The wait list: the kill event, the read event, and the write event
  // while a write is in flight, else the queue's data event.
  HANDLE FEvents[3] = {};
  OVERLAPPED FOlapRead = {};
  OVERLAPPED FOlapWrite = {};
  std::shared_ptr<std::atomic<bool>> FEnded;
};
