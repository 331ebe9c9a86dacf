#pragma once
// A count of live worker threads with an event that is signalled while the
// count is zero, so a thread can wait for all of them to be gone.

#include <windows.h>

#include <cstdint>

#include "rtl/CriticalSection.h"
#include "rtl/Handles.h"

class TThreadCounter {
 public:
  // Raises EOSError when the event cannot be made.
  TThreadCounter();
  TThreadCounter(const TThreadCounter&) = delete;
  TThreadCounter& operator=(const TThreadCounter&) = delete;

  void Increment() noexcept;
  // Never goes below zero.
  void Decrement() noexcept;
  // Returns when the count is zero. Wakes for messages other threads send
  // (a worker may be inside SendMessageW to this thread) and then dispatches
  // everything queued (DrainMessages); posted messages alone do not wake it.
  void WaitForEmpty();

  int32_t Count() noexcept;
  HANDLE EmptyEvent() const noexcept { return FEmpty.Get(); }

 private:
  TCriticalSection FLock;  // makes each change of the count and the event one step
  TUniqueHandleNull FEmpty;
  int32_t FCount = 0;
};
