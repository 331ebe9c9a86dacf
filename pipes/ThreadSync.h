#pragma once
// Running a method on the thread that created an object (its base thread).
//
// Each base thread that has live TThreadSync objects has one record in the
// process-wide TSyncManager and one hidden "ThreadSyncWindow", created on
// that thread. A worker that wants a method run on its base thread sends the
// window WM_SYNC_EXECUTE and stays inside SendMessageW until the base thread
// next lets messages in. Removals are posted (WM_SYNC_THREADGONE) and counted
// down on the base thread; the window goes when the last one is processed.

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/CriticalSection.h"

constexpr UINT WM_SYNC_THREADGONE = 0x8FFC;
constexpr UINT WM_SYNC_EXECUTE = 0x8FFD;

// A parameterless method, run on the base thread by Synchronize.
using TThreadMethod = std::function<void()>;

class TThreadSync {
 public:
  // Registers the calling thread as the base thread. Raises EOSError when
  // that thread has no synchronisation window and none can be made.
  TThreadSync();
  // Posts the removal to the base thread; callable on any thread.
  ~TThreadSync();
  TThreadSync(const TThreadSync&) = delete;
  TThreadSync& operator=(const TThreadSync&) = delete;

  // Runs method on the base thread and returns after it has run: at once
  // when called on the base thread, otherwise when the base thread next
  // retrieves messages. Raises again, in the caller, what the method raised.
  void Synchronize(TThreadMethod method);

  DWORD SyncBaseTID() const noexcept { return FSyncBaseTID; }

 private:
  friend LRESULT CALLBACK SyncWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;

  // Written by the caller before the send and by the base thread inside it;
  // the send orders the two.
  std::exception_ptr FSyncRaise;
  TThreadMethod FMethod;
  DWORD FSyncBaseTID;
};

// One base thread's registration. There is none without its window.
struct TSyncInfo {
  DWORD FSyncBaseTID = 0;
  HWND FThreadWindow = nullptr;
  int32_t FThreadCount = 0;  // registrations whose removal is not yet processed
};

class TSyncManager {
 public:
  // The process-wide manager, made on first use.
  static TSyncManager* Instance();
  // Unit shut-down: forgets the manager, then frees it, which destroys the
  // windows that are left. A later Instance makes a new one.
  //
  // A self-freeing thread still runs its tail (its destructors, which leave
  // the manager) after its owner has heard that it ended, so shut-down first
  // waits, up to waitMs, until no such thread is finishing; the wait lets in
  // messages sent to the calling thread, as a finishing thread may be inside
  // SendMessageW to it. A manager that a thread may still be using when the
  // bound has passed is forgotten but not freed: the process is ending.
  static void FreeInstance(DWORD waitMs = kFinishingWaitMs) noexcept;
  static constexpr DWORD kFinishingWaitMs = 1000;

  // Marks the calling thread as finishing, from the start of the termination
  // step of a thread that frees itself to the end of its last use of the
  // unit. Every Begin is followed by one End on the same thread.
  static void BeginFinishing() noexcept;
  static void EndFinishing() noexcept;
  // Threads between BeginFinishing and EndFinishing, for tests.
  static long FinishingCount() noexcept;
  // Unit start-up: makes what shut-down waits on, so that it never comes or
  // goes while the program runs.
  static void StartUp() noexcept;

  TSyncManager() = default;
  ~TSyncManager();
  TSyncManager(const TSyncManager&) = delete;
  TSyncManager& operator=(const TSyncManager&) = delete;

  void AddThread(TThreadSync* threadSync);
  void RemoveThread(TThreadSync* threadSync) noexcept;
  void Synchronize(TThreadSync* threadSync) noexcept;

  // What the manager holds for a base thread, for tests and soak runs.
  struct TInfoView {
    bool Found = false;
    HWND Window = nullptr;
    int32_t Count = 0;
  };
  TInfoView InfoView(DWORD baseThreadId);
  size_t InfoCount();

 private:
  friend LRESULT CALLBACK SyncWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;

  TSyncInfo* InfoForThread(DWORD threadId) const noexcept;
  void ThreadGone(TSyncInfo* info) noexcept;
  void DropInfo(TSyncInfo* info) noexcept;

  TCriticalSection FThreadLock;
  std::vector<std::unique_ptr<TSyncInfo>> FList;  // in order of first registration
};

// Makes one synchronisation window on the calling thread; null on failure.
HWND NewSyncWindow() noexcept;
LRESULT CALLBACK SyncWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;

// Synchronisation windows made and not yet destroyed by the manager.
long SyncWindowCount() noexcept;
