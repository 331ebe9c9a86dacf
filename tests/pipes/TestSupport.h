#pragma once
// Helpers for tests that use real threads and windows: bounded waits, a
// watchdog for calls that wait without a time-out of their own, and a worker
// whose body is a lambda.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pipes/PipesUnit.h"
#include "pipes/ThreadEx.h"

namespace testing_support {

// Ends the whole test process when the guarded scope outlives its bound: the
// calls under test wait without a time-out, and a hang must fail, not stall.
class TWatchdog {
 public:
  TWatchdog(DWORD milliseconds, std::string what)
      : FThread([this, milliseconds, what = std::move(what)] {
          std::unique_lock lock(FMutex);
          if (!FDone.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FFinished; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lu ms\n", what.c_str(),
                         static_cast<unsigned long>(milliseconds));
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;
};

// True when another thread sends this thread a message within the bound. The
// message is left undelivered.
inline bool WaitForSentMessage(DWORD milliseconds) {
  return MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_SENDMESSAGE) == WAIT_OBJECT_0;
}

// True when a message sent by another thread is waiting for this thread.
inline bool SentMessagePending() { return HIWORD(GetQueueStatus(QS_SENDMESSAGE)) != 0; }

inline bool Signalled(HANDLE handle, DWORD milliseconds) {
  return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}

// Dispatches this thread's messages until done() holds or the bound passes;
// done() must become true through a message this thread receives.
inline bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  DrainMessages();
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    DrainMessages();
  }
  return true;
}

// A worker whose body is given as a function.
class TLambdaWorker : public TThreadEx {
 public:
  explicit TLambdaWorker(std::function<void(TLambdaWorker&)> body = {}) : FBody(std::move(body)) {}
  ~TLambdaWorker() override { ShutDown(); }
  using TThread::Terminated;

 protected:
  void Execute() override {
    if (FBody) FBody(*this);
  }

 private:
  std::function<void(TLambdaWorker&)> FBody;
};

// Runs fn on a thread of its own and joins it within the bound.
inline void RunOnOwnThread(const std::function<void()>& fn, DWORD milliseconds = 10000) {
  TWatchdog watchdog(milliseconds, "a helper thread");
  std::thread thread(fn);
  thread.join();
}

}  // namespace testing_support
