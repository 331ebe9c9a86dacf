/*
 * Changes a worker count and its manual-reset event together under one lock; waiting uses only the
 * event, so it never holds up Decrement.
 */
#include "pipes/ThreadCounter.h"

#include <mutex>

#include "pipes/PipesUnit.h"
#include "rtl/SystemError.h"

TThreadCounter::TThreadCounter() : FEmpty(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  // Without its event the counter could only ever answer "empty".
  if (!FEmpty) RaiseLastSystemError();
}

void TThreadCounter::Increment() noexcept {
  std::lock_guard lock(FLock);
  ++FCount;
  ResetEvent(FEmpty.Get());
}

void TThreadCounter::Decrement() noexcept {
  std::lock_guard lock(FLock);
  // A surplus call at 0 leaves 0 and sets the event again.
  if (FCount > 0) --FCount;
  if (FCount == 0) SetEvent(FEmpty.Get());
}

void TThreadCounter::WaitForEmpty() {
  HANDLE event = FEmpty.Get();
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) return;
    // May raise a kept window exception, leaving the wait before the count is zero.
    DrainMessages();
  }
}

int32_t TThreadCounter::Count() noexcept {
  std::lock_guard lock(FLock);
  return FCount;
}
