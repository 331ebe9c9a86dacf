#pragma once
// Owners of Win32 handles. A handle is owned by exactly one owner and closed
// on every path. Which owner to use depends on what the creating call returns
// on failure: null (events, mutexes, threads, processes) or
// INVALID_HANDLE_VALUE (files, pipes).
//
// Every owner counts the handles it holds, so tests can see that nothing was
// left open (Wine's GetProcessHandleCount always answers 0).

#include <windows.h>

#include <atomic>
#include <utility>

// A handle is usable when it is neither 0 nor INVALID_HANDLE_VALUE.
inline bool IsHandle(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Closes a usable handle and leaves INVALID_HANDLE_VALUE behind, also when
// closing failed.
inline void CloseHandleClear(HANDLE& h) noexcept {
  if (IsHandle(h)) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// Number of handles currently held by owners of either kind.
inline std::atomic<long> gOwnedHandleCount{0};
// Closes by owners that the system refused: a handle some other code had
// closed already. The same value may name another handle by then, which the
// owner would have closed in its stead.
inline std::atomic<long> gRefusedCloseCount{0};

template <class Traits>
class TUniqueHandle {
 public:
  TUniqueHandle() noexcept = default;
  explicit TUniqueHandle(HANDLE h) noexcept : FHandle(h) { Count(FHandle, +1); }
  TUniqueHandle(TUniqueHandle&& other) noexcept : FHandle(other.Release()) { Count(FHandle, +1); }
  TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;
  ~TUniqueHandle() { Reset(); }

  HANDLE Get() const noexcept { return FHandle; }
  bool Valid() const noexcept { return IsHandle(FHandle); }
  explicit operator bool() const noexcept { return Valid(); }

  // Closes the current handle (if usable) and takes h.
  void Reset(HANDLE h = Traits::Invalid()) noexcept {
    if (IsHandle(FHandle)) {
      Count(FHandle, -1);
      if (!CloseHandle(FHandle)) gRefusedCloseCount.fetch_add(1, std::memory_order_relaxed);
    }
    FHandle = h;
    Count(FHandle, +1);
  }

  // Gives the handle up without closing it.
  HANDLE Release() noexcept {
    Count(FHandle, -1);
    return std::exchange(FHandle, Traits::Invalid());
  }

 private:
  static void Count(HANDLE h, long delta) noexcept {
    if (IsHandle(h)) gOwnedHandleCount.fetch_add(delta, std::memory_order_relaxed);
  }
  HANDLE FHandle = Traits::Invalid();
};

struct TNullInvalidTraits {
  static HANDLE Invalid() noexcept { return nullptr; }
};
struct TFileInvalidTraits {
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
};

// Events, mutexes, threads, processes: null on failure.
using TUniqueHandleNull = TUniqueHandle<TNullInvalidTraits>;
// Files and pipes: INVALID_HANDLE_VALUE on failure.
using TUniqueFileHandle = TUniqueHandle<TFileInvalidTraits>;

// An open registry key that this program opened. Never give it a predefined
// root (HKEY_CURRENT_USER, ...): it closes whatever key it holds.
class TUniqueRegKey {
 public:
  TUniqueRegKey() noexcept = default;
  explicit TUniqueRegKey(HKEY key) noexcept : FKey(key) {}
  TUniqueRegKey(TUniqueRegKey&& other) noexcept : FKey(std::exchange(other.FKey, nullptr)) {}
  TUniqueRegKey& operator=(TUniqueRegKey&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.FKey, nullptr));
    return *this;
  }
  TUniqueRegKey(const TUniqueRegKey&) = delete;
  TUniqueRegKey& operator=(const TUniqueRegKey&) = delete;
  ~TUniqueRegKey() { Reset(); }

  HKEY Get() const noexcept { return FKey; }
  explicit operator bool() const noexcept { return FKey != nullptr; }
  void Reset(HKEY key = nullptr) noexcept {
    if (FKey != nullptr) RegCloseKey(FKey);
    FKey = key;
  }

 private:
  HKEY FKey = nullptr;
};
