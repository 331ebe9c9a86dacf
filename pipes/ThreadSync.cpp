#include "pipes/ThreadSync.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "pipes/PipesUnit.h"
#include "rtl/Handles.h"
#include "rtl/SystemError.h"

namespace {

constexpr wchar_t kSyncWindowClass[] = L"ThreadSyncWindow";

TSyncManager* gSyncManager = nullptr;  // guarded by UnitLock
std::atomic<long> gSyncWindowCount{0};

long gFinishingCount = 0;  // guarded by UnitLock

// Set while no thread is finishing. Never freed: a thread that is still
// finishing when shut-down gives up on it sets it as the process ends.
HANDLE NoneFinishingEvent() noexcept {
  static TUniqueHandleNull* const event =
      new (std::nothrow) TUniqueHandleNull(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  return event != nullptr ? event->Get() : nullptr;
}

long FinishingCountLocked() noexcept {
  std::lock_guard lock(UnitLock());
  return gFinishingCount;
}

// Returns true once no thread is finishing, false when the bound passes
// first (or there is nothing to wait on).
bool WaitForFinishingThreads(DWORD waitMs) noexcept {
  HANDLE noneFinishing = NoneFinishingEvent();
  const ULONGLONG end = GetTickCount64() + waitMs;
  for (;;) {
    if (FinishingCountLocked() == 0) return true;
    const ULONGLONG now = GetTickCount64();
    if (noneFinishing == nullptr || now >= end) return false;
    const DWORD r = MsgWaitForMultipleObjects(1, &noneFinishing, FALSE, static_cast<DWORD>(end - now), QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0 + 1) {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    } else if (r == WAIT_FAILED) {
      return false;
    }
  }
}

}  // namespace

// TThreadSync

TThreadSync::TThreadSync() : FSyncBaseTID(GetCurrentThreadId()) { TSyncManager::Instance()->AddThread(this); }

TThreadSync::~TThreadSync() {
  try {
    TSyncManager::Instance()->RemoveThread(this);
  } catch (...) {
    // Only making the manager can fail, and a manager that could not be made
    // holds no registration to remove.
  }
}

void TThreadSync::Synchronize(TThreadMethod method) {
  FSyncRaise = nullptr;
  FMethod = std::move(method);
  TSyncManager::Instance()->Synchronize(this);
  FMethod = nullptr;
  // Left set until the next call clears it.
  if (FSyncRaise) std::rethrow_exception(FSyncRaise);
}

// TSyncManager

TSyncManager* TSyncManager::Instance() {
  std::lock_guard lock(UnitLock());
  if (gSyncManager == nullptr) gSyncManager = new TSyncManager;
  return gSyncManager;
}

void TSyncManager::FreeInstance(DWORD waitMs) noexcept {
  WaitForFinishingThreads(waitMs);
  TSyncManager* manager;
  bool inUse;
  {
    // Checked again where the manager is forgotten: a thread that begins to
    // finish from here on finds no manager, or a new one.
    std::lock_guard lock(UnitLock());
    manager = std::exchange(gSyncManager, nullptr);
    inUse = gFinishingCount != 0;
  }
  if (!inUse) delete manager;
}

void TSyncManager::BeginFinishing() noexcept {
  std::lock_guard lock(UnitLock());
  if (gFinishingCount++ == 0) {
    if (HANDLE noneFinishing = NoneFinishingEvent()) ResetEvent(noneFinishing);
  }
}

void TSyncManager::EndFinishing() noexcept {
  std::lock_guard lock(UnitLock());
  if (--gFinishingCount == 0) {
    if (HANDLE noneFinishing = NoneFinishingEvent()) SetEvent(noneFinishing);
  }
}

long TSyncManager::FinishingCount() noexcept { return FinishingCountLocked(); }

void TSyncManager::StartUp() noexcept { NoneFinishingEvent(); }

TSyncManager::~TSyncManager() {
  for (size_t i = FList.size(); i-- > 0;) DropInfo(FList[i].get());
}

void TSyncManager::AddThread(TThreadSync* threadSync) {
  std::lock_guard lock(FThreadLock);
  TSyncInfo* info = InfoForThread(threadSync->SyncBaseTID());
  if (info == nullptr) {
    // Without the window nothing could ever run on this thread for the
    // caller (a worker's end would go unheard), so nothing is registered;
    // the next registration tries again, and a passing shortage heals.
    auto made = std::make_unique<TSyncInfo>();
    made->FSyncBaseTID = threadSync->SyncBaseTID();
    FList.reserve(FList.size() + 1);  // so that, once the window is made, nothing can fail
    made->FThreadWindow = NewSyncWindow();
    if (made->FThreadWindow == nullptr) RaiseLastSystemError();
    FList.push_back(std::move(made));
    info = FList.back().get();
  }
  ++info->FThreadCount;
}

void TSyncManager::RemoveThread(TThreadSync* threadSync) noexcept {
  std::lock_guard lock(FThreadLock);
  if (TSyncInfo* info = InfoForThread(threadSync->SyncBaseTID()))
    PostMessageW(info->FThreadWindow, WM_SYNC_THREADGONE, 0, reinterpret_cast<LPARAM>(info));
}

void TSyncManager::Synchronize(TThreadSync* threadSync) noexcept {
  HWND wnd = nullptr;
  {
    // The caller's own registration keeps the record and its window alive
    // after the lock is left.
    std::lock_guard lock(FThreadLock);
    if (TSyncInfo* info = InfoForThread(threadSync->SyncBaseTID())) wnd = info->FThreadWindow;
  }
  if (wnd != nullptr) SendMessageW(wnd, WM_SYNC_EXECUTE, 0, reinterpret_cast<LPARAM>(threadSync));
}

TSyncManager::TInfoView TSyncManager::InfoView(DWORD baseThreadId) {
  std::lock_guard lock(FThreadLock);
  TInfoView view;
  if (const TSyncInfo* info = InfoForThread(baseThreadId)) {
    view.Found = true;
    view.Window = info->FThreadWindow;
    view.Count = info->FThreadCount;
  }
  return view;
}

size_t TSyncManager::InfoCount() {
  std::lock_guard lock(FThreadLock);
  return FList.size();
}

TSyncInfo* TSyncManager::InfoForThread(DWORD threadId) const noexcept {
  for (const auto& info : FList)
    if (info->FSyncBaseTID == threadId) return info.get();
  return nullptr;
}

void TSyncManager::ThreadGone(TSyncInfo* info) noexcept {
  std::lock_guard lock(FThreadLock);
  // A removal still queued for a manager that shut-down has replaced must not
  // touch a record that is gone.
  const bool known = std::any_of(FList.begin(), FList.end(), [info](const auto& p) { return p.get() == info; });
  if (!known) return;
  --info->FThreadCount;
  if (info->FThreadCount == 0) DropInfo(info);
}

void TSyncManager::DropInfo(TSyncInfo* info) noexcept {
  if (DestroyWindow(info->FThreadWindow)) gSyncWindowCount.fetch_sub(1);
  auto it = std::find_if(FList.begin(), FList.end(), [info](const auto& p) { return p.get() == info; });
  if (it != FList.end()) FList.erase(it);
}

// The window

HWND NewSyncWindow() noexcept {
  HWND wnd = CreateUnitWindow(kSyncWindowClass, SyncWindowProc, 0);
  if (wnd != nullptr) gSyncWindowCount.fetch_add(1);
  return wnd;
}

LRESULT CALLBACK SyncWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
  switch (msg) {
    case WM_SYNC_THREADGONE:
      try {
        TSyncManager::Instance()->ThreadGone(reinterpret_cast<TSyncInfo*>(lParam));
      } catch (...) {
        // Only making the manager can fail; then there is no record to count.
      }
      return 0;
    case WM_SYNC_EXECUTE: {
      auto* threadSync = reinterpret_cast<TThreadSync*>(lParam);
      threadSync->FSyncRaise = nullptr;
      try {
        if (threadSync->FMethod) threadSync->FMethod();
      } catch (...) {
        // Carried back to the thread that asked; the base thread goes on.
        threadSync->FSyncRaise = std::current_exception();
      }
      return 0;
    }
    default:
      return DefWindowProcW(wnd, msg, wParam, lParam);
  }
}

long SyncWindowCount() noexcept { return gSyncWindowCount.load(); }
