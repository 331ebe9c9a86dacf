#include "pipes/PipesUnit.h"

#include <new>

#include "pipes/ThreadSync.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Each thread's kept window exception lives in a fiber-local slot whose
// callback frees it when the thread ends. (A thread_local with a destructor
// is no option: this toolchain's thread-exit destructors corrupt the heap
// when threads come and go.)
void WINAPI FreeKeptException(void* kept) noexcept { delete static_cast<std::exception_ptr*>(kept); }

DWORD PendingSlot() noexcept {
  static const DWORD slot = FlsAlloc(FreeKeptException);
  return slot;
}

bool IsConsoleProgram() noexcept {
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// Unit start-up and shut-down. It lives in this file because everything that
// uses the unit reaches UnitLock or DrainMessages, so the linker never drops it.
struct TPipesUnit {
  TPipesUnit() noexcept {
    UnitLock();
    TSyncManager::StartUp();
    // A console program's main thread has no message queue until it first
    // touches one; messages posted to the thread before then would be lost.
    if (IsConsoleProgram()) EnsureMessageQueue();
  }
  ~TPipesUnit() { TSyncManager::FreeInstance(); }
};

TPipesUnit gPipesUnit;

}  // namespace

TCriticalSection& UnitLock() noexcept {
  // Built on first use, so a static object of another file that runs before
  // the unit's start-up still finds it. Never destroyed: a self-freeing
  // thread that shut-down stopped waiting for still takes it as it ends.
  static TCriticalSection* const lock = new TCriticalSection;
  return *lock;
}

void DrainMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    Sleep(0);
    RaisePendingWindowException();
  }
  // A message sent by another thread and handled inside the last look.
  RaisePendingWindowException();
}

void EnsureMessageQueue() noexcept {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

void RaisePendingWindowException() {
  if (std::exception_ptr error = TakePendingWindowException()) std::rethrow_exception(error);
}

std::exception_ptr TakePendingWindowException() noexcept {
  const DWORD slot = PendingSlot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto* kept = static_cast<std::exception_ptr*>(FlsGetValue(slot));
  if (kept == nullptr) return nullptr;
  FlsSetValue(slot, nullptr);
  std::exception_ptr error = std::move(*kept);
  delete kept;
  return error;
}

void KeepPendingWindowException(std::exception_ptr error) noexcept {
  const DWORD slot = PendingSlot();
  if (slot == FLS_OUT_OF_INDEXES || FlsGetValue(slot) != nullptr) return;
  auto* kept = new (std::nothrow) std::exception_ptr(std::move(error));
  if (kept != nullptr && !FlsSetValue(slot, kept)) delete kept;
}

HINSTANCE UnitModuleInstance() noexcept { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

HINSTANCE EnsureWindowClass(const wchar_t* name, WNDPROC procedure) noexcept {
  const HINSTANCE module = UnitModuleInstance();
  WNDCLASSW registered{};
  const bool isRegistered = GetClassInfoW(module, name, &registered);
  if (!isRegistered || registered.lpfnWndProc != procedure) {
    if (isRegistered) UnregisterClassW(name, module);
    WNDCLASSW description{};
    description.lpfnWndProc = procedure;
    description.hInstance = module;
    description.lpszClassName = name;
    RegisterClassW(&description);
  }
  return module;
}

HWND CreateUnitWindow(const wchar_t* className, WNDPROC procedure, DWORD style) noexcept {
  const HINSTANCE module = EnsureWindowClass(className, procedure);
  if (TakeInjectedFailure(gFailUnitWindows)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return CreateWindowExW(0, className, L"", style, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
}

bool TakeInjectedFailure(std::atomic<long>& remaining) noexcept {
  long count = remaining.load();
  while (count > 0 && !remaining.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0;
}
