#include "rtl/Thread.h"

#include "rtl/SystemError.h"

namespace {

struct TPriorityValue {
  TThreadPriority Priority;
  int Value;
};
constexpr TPriorityValue kPriorities[] = {
    {tpIdle, THREAD_PRIORITY_IDLE},
    {tpLowest, THREAD_PRIORITY_LOWEST},
    {tpLower, THREAD_PRIORITY_BELOW_NORMAL},
    {tpNormal, THREAD_PRIORITY_NORMAL},
    {tpHigher, THREAD_PRIORITY_ABOVE_NORMAL},
    {tpHighest, THREAD_PRIORITY_HIGHEST},
    {tpTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
};

}  // namespace

TThread::TThread() {
  HANDLE handle = CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
  if (handle == nullptr) RaiseLastSystemError();
  FHandle.Reset(handle);
  gLiveThreadCount.fetch_add(1);
}

TThread::~TThread() {
  ShutDown();
  gLiveThreadCount.fetch_sub(1);
}

void TThread::Start() {
  if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or finished thread");
  if (ResumeThread(FHandle.Get()) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    FStarted.store(false);
    RaiseSystemError(error);
  }
}

void TThread::Terminate() {
  FTerminated.store(true);
  TerminatedSet();
}

TThreadPriority TThread::Priority() const {
  const int value = GetThreadPriority(FHandle.Get());
  if (value == THREAD_PRIORITY_ERROR_RETURN) RaiseLastSystemError();
  for (const auto& p : kPriorities)
    if (p.Value == value) return p.Priority;
  return tpNormal;
}

void TThread::SetPriority(TThreadPriority value) {
  for (const auto& p : kPriorities)
    if (p.Priority == value) {
      if (!SetThreadPriority(FHandle.Get(), p.Value)) RaiseLastSystemError();
      return;
    }
}

void TThread::NotifyTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TThread::ShutDown() noexcept {
  if (!FHandle || GetCurrentThreadId() == FThreadID) return;
  try {
    Terminate();
  } catch (...) {
    // TerminatedSet of a derived class failed; the flag is set all the same.
  }
  if (!FStarted.exchange(true)) {
    // Nobody else will ever see this object again, so its thread must not
    // delete it: the destructor that brought us here does.
    FFreeOnTerminate.store(false);
    ResumeThread(FHandle.Get());
  }
  WaitForEnd();
}

void TThread::WaitForEnd() noexcept {
  HANDLE handle = FHandle.Get();
  // The thread may be inside SendMessageW to us (a synchronised termination
  // step); a wait that let no sent message in would never end.
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) return;
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

DWORD WINAPI TThread::ThreadProc(void* param) noexcept {
  auto* self = static_cast<TThread*>(param);
  try {
    if (!self->Terminated()) self->Execute();
  } catch (...) {
    self->FFatalException = std::current_exception();
  }
  try {
    self->NotifyTerminate();
  } catch (...) {
    if (!self->FFatalException) self->FFatalException = std::current_exception();
  }
  // Read before Finished is set: from then on an owner may delete the object.
  const bool freeIt = self->FFreeOnTerminate.load();
  self->FFinished.store(true);
  if (freeIt) delete self;
  return 0;
}
