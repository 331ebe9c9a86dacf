#include "pipes/ThreadEx.h"

#include "pipes/PipesUnit.h"
#include "rtl/Handles.h"

namespace {

// Every kind of input, sent messages included, as of Windows 8; posted
// messages that arrived before the wait began do not count (no
// QS_ALLPOSTMESSAGE), which is why each wake-up drains the whole queue.
constexpr DWORD kWaitWakeMask = 0x1CFF;

}  // namespace

TThreadEx::TThreadEx() : FSync(std::make_unique<TThreadSync>()) {}

TThreadEx::~TThreadEx() {
  // The termination step uses FSync, so the thread must be over before it goes.
  ShutDown();
  if (!FFinishing) return;
  if (auto hook = gThreadExTailHook.load()) hook();
  // Leaving the synchronisation manager is the tail's last use of the unit;
  // only once it is done may shut-down free the manager.
  FSync.reset();
  TSyncManager::EndFinishing();
}

void TThreadEx::NotifyTerminate() {
  // Counted before the owner can hear of the end: an owner that then lets the
  // process exit must find this thread's tail still to be waited for.
  if (FreeOnTerminate()) {
    TSyncManager::BeginFinishing();
    FFinishing = true;
  }
  if (OnTerminate()) FSync->Synchronize([this] { FireOnTerminate(); });
}

void TThreadEx::FireOnTerminate() {
  if (OnTerminate()) OnTerminate()(this);
}

void TThreadEx::Wait() {
  // A worker that frees itself closes its handle when it ends. Waiting on a
  // handle of our own keeps the wait on this thread even then, instead of on
  // whatever the closed handle's value comes to name next.
  HANDLE original = Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    copy = nullptr;
  TUniqueHandleNull owned(copy);
  HANDLE handle = owned ? owned.Get() : original;

  if (GetCurrentThreadId() != FSync->SyncBaseTID()) {
    WaitForSingleObject(handle, INFINITE);
    return;
  }
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, kWaitWakeMask);
    if (r != WAIT_OBJECT_0 + 1) return;
    DrainMessages();
    DWORD exitCode = 0;
    if (!GetExitCodeThread(handle, &exitCode) || exitCode != STILL_ACTIVE) return;
  }
}
