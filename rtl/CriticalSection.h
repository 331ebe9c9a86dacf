#pragma once
// A Windows critical section: re-entrant for the thread that holds it, which
// the window routines rely on (a window destroyed under the lock runs its
// window procedure on the same thread, and that may take the lock again).
// Meets BasicLockable, so std::lock_guard and std::scoped_lock work with it.

#include <windows.h>

class TCriticalSection {
 public:
  TCriticalSection() noexcept { InitializeCriticalSection(&FSection); }
  ~TCriticalSection() { DeleteCriticalSection(&FSection); }
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() noexcept { EnterCriticalSection(&FSection); }
  void Leave() noexcept { LeaveCriticalSection(&FSection); }
  void lock() noexcept { Enter(); }
  void unlock() noexcept { Leave(); }

 private:
  CRITICAL_SECTION FSection;
};
