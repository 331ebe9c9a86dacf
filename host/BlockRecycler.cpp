#include "host/BlockRecycler.h"

#include <windows.h>
// after windows.h
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "rtl/SecureZero.h"

namespace BlockRecycler {
namespace {

struct TKept {
  void* Block;
  size_t Size;
};

// Constant-initialised: operator new may run before any constructor of
// this program has.
SRWLOCK gLock = SRWLOCK_INIT;
TKept gKept[kMaxBlocks];  // oldest first
size_t gCount = 0;
size_t gBytes = 0;

class TLock {
 public:
  TLock() noexcept { AcquireSRWLockExclusive(&gLock); }
  ~TLock() { ReleaseSRWLockExclusive(&gLock); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;
};

void Forget(size_t index) noexcept {
  gBytes -= gKept[index].Size;
  for (size_t i = index + 1; i < gCount; ++i) gKept[i - 1] = gKept[i];
  --gCount;
}

// A block freed twice would be kept twice and handed to two owners, each
// writing over what the other keeps there. That is memory corruption, and
// nothing of the process can be trusted after it: it ends at once, the way
// the system's own heap ends a process whose heap it finds corrupt (a fast
// failure runs no handler of the program, and Windows reports it as such).
[[noreturn]] void FailFast() noexcept {
  __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_INVALID_ARG) : "memory");
  __builtin_unreachable();
}

bool IsKept(const void* block) noexcept {
  for (size_t i = 0; i < gCount; ++i) {
    if (gKept[i].Block == block) return true;
  }
  return false;
}

// Gives every kept block back to the heap; false when none was kept.
bool GiveBackKept() noexcept {
  void* released[kMaxBlocks];
  size_t count = 0;
  {
    TLock lock;
    while (gCount > 0) {
      released[count++] = gKept[0].Block;
      Forget(0);
    }
  }
  for (size_t i = 0; i < count; ++i) std::free(released[i]);
  return count > 0;
}

// The smallest kept block that serves size bytes, or null.
void* TakeKept(size_t size) noexcept {
  TLock lock;
  size_t best = gCount;
  for (size_t i = 0; i < gCount; ++i) {
    const size_t kept = gKept[i].Size;
    if (kept >= size && kept / 2 < size && (best == gCount || kept < gKept[best].Size)) best = i;
  }
  if (best == gCount) return nullptr;
  void* block = gKept[best].Block;
  Forget(best);
  return block;
}

}  // namespace

void* Allocate(size_t size) {
  if (size == 0) size = 1;
  if (size >= kMinSize) {
    if (void* block = TakeKept(size)) return block;
    if (size <= static_cast<size_t>(-1) - kGranule) size = (size + kGranule - 1) / kGranule * kGranule;
  }
  // What operator new promises: when the heap has nothing, what is kept
  // goes back to it first, then the new-handler is asked for as long as
  // there is one; only without one does the request fail.
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    if (GiveBackKept()) continue;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  const size_t size = _msize(block);
  if (size == static_cast<size_t>(-1) || size < kMinSize || size > kMaxBytes) return std::free(block);
  // Wiped before it is kept, outside the lock: it may have held a message.
  SecureZero(block, size);
  void* evicted[kMaxBlocks];
  size_t evictedCount = 0;
  {
    TLock lock;
    if (IsKept(block)) FailFast();
    while (gCount > 0 && (gCount == kMaxBlocks || gBytes + size > kMaxBytes)) {
      evicted[evictedCount++] = gKept[0].Block;
      Forget(0);
    }
    gKept[gCount++] = TKept{block, size};
    gBytes += size;
  }
  for (size_t i = 0; i < evictedCount; ++i) std::free(evicted[i]);
}

void Release(void* block, size_t size) noexcept {
  if (size < kMinSize) return std::free(block);
  Release(block);
}

size_t KeptBlocks() noexcept {
  TLock lock;
  return gCount;
}

size_t KeptBytes() noexcept {
  TLock lock;
  return gBytes;
}

void ReleaseKept() noexcept { GiveBackKept(); }

}  // namespace BlockRecycler

// The program's global allocation functions. The aligned forms are left to
// the runtime: they pair with their own delete.
void* operator new(size_t size) { return BlockRecycler::Allocate(size); }
void* operator new[](size_t size) { return BlockRecycler::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return BlockRecycler::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return BlockRecycler::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { BlockRecycler::Release(block); }
void operator delete[](void* block) noexcept { BlockRecycler::Release(block); }
void operator delete(void* block, size_t size) noexcept { BlockRecycler::Release(block, size); }
void operator delete[](void* block, size_t size) noexcept { BlockRecycler::Release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { BlockRecycler::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { BlockRecycler::Release(block); }
