#pragma once
// A thread object over CreateThread.
//
// Life of a thread:
//   1. Construction creates the system thread suspended. It is always created
//      suspended: C++ builds the base before the derived parts, so a thread
//      that ran at once could call Execute on a half-built object. Call Start
//      once the object is complete.
//   2. Start resumes it; the thread runs Execute, unless Terminate was called
//      before the thread got going.
//   3. After Execute has returned or raised, the thread runs NotifyTerminate,
//      then marks itself finished, and with FreeOnTerminate deletes the
//      object on that same thread.
//
// The thread procedure is a boundary: an exception from Execute or from
// NotifyTerminate never leaves it. The first one is kept (FatalException) for
// an owner that looks; otherwise nothing reports it.
//
// Destroying a thread object whose thread has not ended first shuts the
// thread down: it asks it to terminate, starts it if it was never started
// (its Execute is then skipped), and waits for it to end. The wait lets
// messages that other threads send to the waiting thread in, so a thread
// whose termination step is inside SendMessageW to its destroyer can finish.
//
// A derived class whose destructor releases anything Execute or
// NotifyTerminate uses must call ShutDown() first in its destructor: by the
// time ~TThread runs, the derived parts are already gone.

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>

#include "rtl/Exception.h"
#include "rtl/Handles.h"

ZB_DECLARE_EXCEPTION(EThread, Exception);

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Number of live thread objects (constructed and not yet destroyed), so tests
// can see that every thread object went away.
inline std::atomic<long> gLiveThreadCount{0};

class TThread {
 public:
  // The OnTerminate event: a callable that takes the thread object as sender.
  using TNotifyEvent = std::function<void(TThread* sender)>;

  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Resumes the suspended thread. Raises EThread when called a second time.
  void Start();
  // Sets the Terminated flag, which Execute is expected to poll, and calls
  // TerminatedSet.
  void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(); }
  bool Started() const noexcept { return FStarted.load(); }
  // True once the termination step has run; the system thread ends soon after.
  bool Finished() const noexcept { return FFinished.load(); }

  // Set before Start: the thread deletes its object when it ends. Nobody may
  // use the object after its termination step has run.
  bool FreeOnTerminate() const noexcept { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool value) noexcept { FFreeOnTerminate.store(value); }

  // Set before Start. The base runs it on the thread itself; TThreadEx runs
  // it on the thread that constructed the object.
  const TNotifyEvent& OnTerminate() const noexcept { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent handler) { FOnTerminate = std::move(handler); }

  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority value);

  HANDLE Handle() const noexcept { return FHandle.Get(); }
  DWORD ThreadID() const noexcept { return FThreadID; }
  // The first exception that Execute or NotifyTerminate raised, or null.
  std::exception_ptr FatalException() const noexcept { return FFatalException; }

 protected:
  // The thread body.
  virtual void Execute() = 0;
  // The termination step, on the thread after Execute. The base calls
  // OnTerminate, when assigned, right here on the thread.
  virtual void NotifyTerminate();
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  // Ends the thread as destruction does: terminate, start if never started,
  // wait. Does nothing on the thread itself or once the thread has ended.
  void ShutDown() noexcept;

 private:
  static DWORD WINAPI ThreadProc(void* param) noexcept;
  void WaitForEnd() noexcept;

  TUniqueHandleNull FHandle;
  DWORD FThreadID = 0;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  TNotifyEvent FOnTerminate;
  std::exception_ptr FFatalException;
};
