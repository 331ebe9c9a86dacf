#pragma once
// A thread whose OnTerminate runs on its base thread: the thread that
// constructed the object.
//
//   auto* worker = new TMyWorker;          // suspended; this thread is its base
//   worker->SetFreeOnTerminate(true);
//   worker->SetOnTerminate([this](TThread*) { ... });   // runs on this thread
//   worker->Run();
//   ...
//   worker->Wait();   // on the base thread: lets messages in while it waits
//
// The termination step sends OnTerminate to the base thread and waits there
// until the base thread next retrieves messages (Wait, DrainMessages, any
// message wait that admits sent messages). Without OnTerminate the thread
// sends nothing and ends on its own.
//
// Destroying an unfinished worker from another thread shuts it down first
// (see TThread); a derived class must call ShutDown() first in its own
// destructor for the same reason.

#include <windows.h>

#include <atomic>
#include <memory>

#include "pipes/ThreadSync.h"
#include "rtl/Thread.h"

class TThreadEx : public TThread {
 public:
  // Raises EOSError when the calling thread has no synchronisation window
  // and none can be made: the termination step could never reach it.
  TThreadEx();
  ~TThreadEx() override;

  // Starts the suspended thread.
  void Run() { Start(); }
  // Returns when the thread has ended. On the base thread it dispatches
  // every message that arrives meanwhile (DrainMessages, which may raise an
  // exception a window method raised); on any other thread it only waits.
  // Call it while the object is alive: with FreeOnTerminate, before the
  // termination step has run (for instance because OnTerminate is assigned
  // and the caller is the base thread).
  void Wait();

  TThreadSync& Sync() const noexcept { return *FSync; }

 protected:
  void NotifyTerminate() override;

 private:
  void FireOnTerminate();

  std::unique_ptr<TThreadSync> FSync;
  // Set on the thread when its termination step begins and the thread frees
  // itself: from then on the unit's shut-down waits for it.
  bool FFinishing = false;
};

// Test seam: when set, a thread that frees itself calls it on its own thread
// at the start of its tail, after its termination step and before anything
// of it is freed. Null in the program.
inline std::atomic<void (*)()> gThreadExTailHook{nullptr};
