#pragma once
// The client end of a message-mode named pipe.
//
// The client opens a server's pipe, hands the open handle to a worker thread
// (TPipeThread) that does all reads and writes, queues outgoing messages in
// a TWriteQueue, and raises the worker's notifications as events on the
// thread that created the client (its base thread). Every method and
// property write is made on that thread. Events run whenever the base thread
// lets sent messages in: in WaitForReply, FlushPipeBuffers (and so SendStream
// and a throttled Write), Disconnect, DrainMessages, and any other message
// wait of that thread.
//
// States: Closed (no handle) -> Connect(w, false) -> Open (handle, no
// worker; Connected() false) -> Connect(w, true) -> Connected (worker
// running). Disconnect, or the worker ending by itself, returns to Closed.
//
// Typical use:
//
//   TPipeClient client;
//   client.SetPipeName(L"CORP.jdoe.zb19");
//   client.OnPipeMessage = [&](TPipeClient&, HPIPE, TStream& reply) { ...copy reply... };
//   if (client.Connect(0, true)) {
//     client.SendStream(request);
//     client.WaitForReply(10000);
//   }

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "pipes/ObjWindow.h"
#include "pipes/PipeMessages.h"
#include "rtl/Handles.h"
#include "rtl/Streams.h"

class TPipeThread;
class TThread;
class TWriteQueue;

// Test seam: while above 0, each handle of its own that a client asks for as
// it starts a worker (on the pipe, on the worker's thread) is refused as when
// the system runs short, and counts this down. 0 in the program.
inline std::atomic<long> gFailClientDuplicates{0};

class TPipeClient {
 public:
  // A complete message has arrived. The stream is positioned at 0, belongs
  // to the worker and is emptied as soon as the handler returns: copy what
  // you need.
  using TOnPipeMessage = std::function<void(TPipeClient& sender, HPIPE pipe, TStream& stream)>;
  // A write to the pipe has completed (size bytes).
  using TOnPipeSent = std::function<void(TPipeClient& sender, HPIPE pipe, uint32_t size)>;
  // The worker met an error; the peer ending the connection is not one.
  using TOnPipeError =
      std::function<void(TPipeClient& sender, HPIPE pipe, TPipeContext pipeContext, int32_t errorCode)>;
  // The worker has ended; pipe is the handle it has already closed.
  using TOnPipeDisconnect = std::function<void(TPipeClient& sender, HPIPE pipe)>;
  // True to go on waiting; false ends the wait.
  using TOnPipeWait = std::function<bool(TPipeClient& sender)>;

  // Raises EOSError when the kill event or the write queue cannot be made.
  TPipeClient();
  // Disconnects (without OnPipeDisconnect) and releases everything. Not from
  // inside one of the client's own event handlers: the worker waits in that
  // notification and cannot be stopped from there.
  ~TPipeClient();
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  // Opens the pipe (waiting up to waitTime ms for a free instance; 0 is the
  // server's default time-out) and, with start, starts the worker on it.
  // True when afterwards a worker runs or a handle is open. Failures are not
  // reported otherwise, but see ConnectError. A client that has no window
  // (see WindowHandle), nor can make one now, starts no worker: with start
  // it closes any handle it had opened and returns false.
  bool Connect(uint32_t waitTime = NMPWAIT_USE_DEFAULT_WAIT, bool start = true);
  // The system's error of the last Connect that tried to open the pipe and
  // could not (ERROR_FILE_NOT_FOUND: no server, ERROR_SEM_TIMEOUT: no free
  // instance in time); ERROR_SUCCESS when it opened it.
  DWORD ConnectError() const noexcept { return FConnectError; }
  // Stops the worker and waits for it, or closes a handle that has no
  // worker. Inside an event handler it only posts itself (WM_PIPE_DISCONNECT)
  // and takes effect when that message is dispatched. Finishes within a few
  // seconds even when the server has stopped reading.
  void Disconnect();
  // Queues one message holding a copy of the bytes; false when not
  // connected. Waits for the queue to drain first when more than
  // MemoryThrottle bytes are queued, and is false when the connection was
  // lost or replaced (by an OnPipeDisconnect handler) meanwhile. A negative
  // count raises std::invalid_argument.
  bool Write(const void* buffer, int32_t count);
  // The same for prefix bytes directly followed by buffer bytes.
  bool Write(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count);
  // Sends the whole stream, from position 0, as one multi-packet message
  // and waits until the worker has taken the last packet. True only when it
  // has: false when not connected, when the connection was lost or replaced
  // part-way, or when OnPipeWait ended the wait.
  bool SendStream(TStream& stream);
  // Waits, letting sent messages in, until the worker has taken everything
  // queued or the client is no longer connected. A server that reads late
  // is waited for however long it takes; only OnPipeWait can end the wait
  // early, and the client then disconnects (what was queued is dropped).
  void FlushPipeBuffers();
  // Waits, letting messages in, until a message arrives, the client
  // disconnects, OnPipeWait ends the wait or timeOut ms (INFINITE: no limit)
  // pass; true when a message arrived during this call. Returns false at
  // once inside an event handler.
  bool WaitForReply(uint32_t timeOut = INFINITE);

  // Bytes queued and not yet taken by the worker, with 40 bytes of
  // bookkeeping per record.
  uint32_t QueuedSize() const noexcept;
  // A worker exists and its thread is still running.
  bool Connected() const noexcept;
  // The server has ended the connection. Asks the pipe itself, so it knows
  // before the worker has noticed and reported it; false when no pipe is open.
  bool ServerGone() const noexcept;
  // The hidden window the worker reports to; null while none could be made
  // (the client tries again at each start of a worker).
  HWND WindowHandle() const noexcept { return FHwnd; }
  HPIPE Pipe() const noexcept { return FPipe; }
  // The path Connect opens: \\.\pipe\<name> locally, \\<server>\pipe\<name>
  // otherwise.
  std::wstring PipePath() const;

  // Queued bytes (with 40 bytes of bookkeeping per record) above which Write
  // first drains the queue; 0 switches the check off.
  uint32_t MemoryThrottle() const noexcept { return FThrottle; }
  void SetMemoryThrottle(uint32_t value) noexcept { FThrottle = value; }
  // The pipe name, the part after \pipe\. The setters raise EPipeException
  // while a handle is open, and for a name that is empty, longer than 256
  // characters or contains a backslash.
  const std::wstring& PipeName() const noexcept { return FPipeName; }
  void SetPipeName(const std::wstring& value);
  // The server computer; empty (or this computer's name) means local.
  const std::wstring& ServerName() const noexcept { return FServerName; }
  void SetServerName(const std::wstring& value);

  TOnPipeError OnPipeError;
  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeMessage OnPipeMessage;
  // Assign before Connect: a connection reports its writes only when a
  // handler was assigned as it started.
  TOnPipeSent OnPipeSent;
  // Asked every kPipeWaitPollMs while FlushPipeBuffers or WaitForReply
  // blocks: whether the wait is still wanted. The client has no way of
  // telling a slow server from one that will never read; its owner may know
  // that nobody needs the answer any more. Not assigned: waits go on.
  TOnPipeWait OnPipeWait;
  static constexpr DWORD kPipeWaitPollMs = 250;

 private:
  void ClientWndProc(TWindowMessage& message);
  // Makes the window if there is none yet; false when there is still none.
  bool HasWindow() noexcept;
  // Opens the pipe into FOpenPipe, or leaves it empty with the reason in
  // FConnectError.
  void OpenPipe(uint32_t waitTime);
  void StartWorker() noexcept;
  void WorkerTerminated(TThread* sender);
  void CheckNotConnected() const;
  void DisconnectWorker(DWORD cancelAfterMs);
  void WaitForWorkerEnd(DWORD cancelAfterMs, std::exception_ptr& raised);
  // False when the wait ended without the queue drained for connection.
  bool WaitForEmptyQueue(uint32_t connection);
  bool WaitWanted(DWORD& lastAsked);

  DWORD FBaseThread;
  HWND FHwnd = nullptr;
  HPIPE FPipe = INVALID_HANDLE_VALUE;
  DWORD FConnectError = ERROR_SUCCESS;
  // Owns FPipe while no worker does (the Open state).
  TUniqueFileHandle FOpenPipe;
  // While a worker runs: a handle of our own on its pipe, for ServerGone.
  // The worker closes its handle as it ends, before it reports that it has;
  // this one stays valid until the report has been handled.
  TUniqueFileHandle FPeekPipe;
  std::wstring FPipeName = L"PipeServer";
  std::wstring FServerName;
  bool FDisconnecting = false;
  bool FDestroying = false;
  bool FReply = false;
  uint32_t FThrottle = 10240000;
  std::unique_ptr<TWriteQueue> FWriteQueue;
  TPipeThread* FWorker = nullptr;
  // Counts the workers started: tells a wait whether the connection it
  // began on is still the client's.
  uint32_t FConnection = 0;
  // Set by the worker as the very last thing it does, on its own thread.
  std::shared_ptr<std::atomic<bool>> FWorkerEnded;
  // A handle of our own on the worker's thread: the worker closes its own
  // when it frees itself, and this one stays valid for waiting on it and for
  // cancelling its blocked I/O.
  TUniqueHandleNull FWorkerThread;
  TUniqueHandleNull FKillEv;
};
