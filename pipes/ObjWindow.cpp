#include "pipes/ObjWindow.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "pipes/PipesUnit.h"

// The instances' shared code leaves the address that follows the instance's
// call (instance + 5, where the bound method is stored) in r11 and jumps
// here with the stack exactly as the system left it. Passing that address
// in place of the window handle (which the method does not get) and jumping
// on keeps the stack aligned and the system's return address in place.
asm(R"(
    .text
    .globl InstanceWndProc
    .def InstanceWndProc; .scl 2; .type 32; .endef
    .p2align 4
InstanceWndProc:
    movq %r11, %rcx
    jmp InstanceDispatch
)");

namespace {

// Block layout.
constexpr size_t kBlockSize = 4096;
constexpr size_t kNextBlockAt = 0;    // next block in InstanceBlocks
constexpr size_t kCounterAt = 8;      // bound instances, 16-bit
constexpr size_t kSharedCodeAt = 10;  // pop r11; jmp [rip+0]
constexpr size_t kTargetAt = 18;      // address of InstanceWndProc
constexpr size_t kFirstInstanceAt = 26;
constexpr size_t kInstanceSize = 21;
constexpr size_t kInstancesEnd = 4079;
constexpr uint16_t kInstancesPerBlock = (kInstancesEnd - kFirstInstanceAt) / kInstanceSize;
static_assert(kInstancesPerBlock == 193);

// Instance layout.
constexpr uint8_t kCallRel32 = 0xE8;
constexpr size_t kDisplacementAt = 1;
constexpr size_t kCodeAt = 5;   // bound: method code; free: next free instance
constexpr size_t kDataAt = 13;  // bound: method object

constexpr uint8_t kSharedCode[8] = {0x41, 0x5B, 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};

constexpr wchar_t kObjWindowClass[] = L"ObjWndWindow";

// Guarded by UnitLock.
uint8_t* InstanceBlocks = nullptr;
uint8_t* FreeInstances = nullptr;

std::atomic<long> gObjWindowCount{0};

template <class T>
T Load(const uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <class T>
void Store(uint8_t* at, T value) noexcept {
  std::memcpy(at, &value, sizeof value);
}

uint8_t* NextBlock(const uint8_t* block) noexcept { return Load<uint8_t*>(block + kNextBlockAt); }
uint16_t Counter(const uint8_t* block) noexcept { return Load<uint16_t>(block + kCounterAt); }
void SetCounter(uint8_t* block, uint16_t value) noexcept { Store(block + kCounterAt, value); }
uint8_t* Link(const uint8_t* instance) noexcept { return Load<uint8_t*>(instance + kCodeAt); }
void SetLink(uint8_t* instance, uint8_t* next) noexcept { Store(instance + kCodeAt, next); }

// The block an instance belongs to, from its call's displacement.
uint8_t* BlockOf(uint8_t* instance) noexcept {
  return instance + kCodeAt + Load<int32_t>(instance + kDisplacementAt) - kSharedCodeAt;
}

bool InBlock(const uint8_t* instance, const uint8_t* block) noexcept {
  return instance >= block && instance < block + kBlockSize;
}

// The live block that instance is an instance position of, or null. Nothing
// is read from instance before it is known to lie in one of our blocks.
uint8_t* OwnBlockOf(uint8_t* instance) noexcept {
  for (uint8_t* block = InstanceBlocks; block != nullptr; block = NextBlock(block)) {
    if (instance < block + kFirstInstanceAt || instance >= block + kInstancesEnd) continue;
    if ((instance - block - kFirstInstanceAt) % kInstanceSize != 0) return nullptr;
    return BlockOf(instance) == block ? block : nullptr;
  }
  return nullptr;
}

// Blocks hold code, so at rest they are executable and not writable. A
// change makes its block writable for as long as it lasts, under UnitLock,
// and then gives it back the access it had (changes may nest). Other threads
// may meanwhile be running instances of the same block for their own
// windows, so the block stays executable while it is written.
class TBlockWrite {
 public:
  explicit TBlockWrite(uint8_t* block) noexcept : FBlock(block) {
    FWritable = VirtualProtect(FBlock, kBlockSize, PAGE_EXECUTE_READWRITE, &FAccess) != FALSE;
  }
  ~TBlockWrite() {
    DWORD unused;
    if (FWritable) VirtualProtect(FBlock, kBlockSize, FAccess, &unused);
  }
  TBlockWrite(const TBlockWrite&) = delete;
  TBlockWrite& operator=(const TBlockWrite&) = delete;

  // False when the block could not be made writable: the change must not be
  // made.
  bool Writable() const noexcept { return FWritable; }

 private:
  uint8_t* FBlock;
  DWORD FAccess = 0;
  bool FWritable;
};

uint8_t* NewBlock() noexcept {
  // Written while nobody can run it yet, so it need not be executable then.
  auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT, PAGE_READWRITE));
  if (block == nullptr) return nullptr;
  Store(block + kNextBlockAt, InstanceBlocks);
  std::memcpy(block + kSharedCodeAt, kSharedCode, sizeof kSharedCode);
  Store(block + kTargetAt, reinterpret_cast<uintptr_t>(&InstanceWndProc));
  SetCounter(block, 0);
  // Pushed in ascending order, so the free list starts with the highest.
  uint8_t* freeInstances = FreeInstances;
  for (size_t at = kFirstInstanceAt; at < kInstancesEnd; at += kInstanceSize) {
    uint8_t* instance = block + at;
    instance[0] = kCallRel32;
    Store(instance + kDisplacementAt, static_cast<int32_t>((block + kSharedCodeAt) - (instance + kCodeAt)));
    SetLink(instance, freeInstances);
    freeInstances = instance;
  }
  DWORD previous;
  if (!VirtualProtect(block, kBlockSize, PAGE_EXECUTE_READ, &previous)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), block, kBlockSize);
  FreeInstances = freeInstances;
  InstanceBlocks = block;
  return block;
}

}  // namespace

// Reached from InstanceWndProc with slot = instance + 5.
extern "C" LRESULT InstanceDispatch(const uint8_t* slot, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
  TWindowMessage message{msg, wParam, lParam, 0};
  // The instance cannot change while its window lives, so no lock.
  const auto code = Load<TWindowMethod::TCode>(slot);
  void* const data = Load<void*>(slot + (kDataAt - kCodeAt));
  try {
    code(data, message);
  } catch (...) {
    KeepPendingWindowException(std::current_exception());
    return 0;
  }
  return message.Result;
}

void* AllocInstance(TWindowMethod method) {
  std::lock_guard lock(UnitLock());
  if (FreeInstances == nullptr && NewBlock() == nullptr) return nullptr;
  uint8_t* instance = FreeInstances;
  uint8_t* block = BlockOf(instance);
  TBlockWrite write(block);
  if (!write.Writable()) return nullptr;
  FreeInstances = Link(instance);
  Store(instance + kCodeAt, method.Code);
  Store(instance + kDataAt, method.Data);
  SetCounter(block, Counter(block) + 1);
  return instance;
}

void ReleaseInstance(void* instance) {
  if (instance == nullptr) return;
  std::lock_guard lock(UnitLock());
  auto* bytes = static_cast<uint8_t*>(instance);
  uint8_t* block = OwnBlockOf(bytes);
  if (block == nullptr) return;
  const uint16_t counter = Counter(block);
  if (counter < 1 || counter > kInstancesPerBlock) return;
  {
    TBlockWrite write(block);
    if (!write.Writable()) return;  // stays bound: lost, but never handed out twice
    SetLink(bytes, FreeInstances);
    FreeInstances = bytes;
    SetCounter(block, counter - 1);
  }
  if (counter == 1) SweepBlocks();
}

bool ReleaseBlockIfUnused(void* block) {
  auto* bytes = static_cast<uint8_t*>(block);
  if (bytes == nullptr || Counter(bytes) != 0) return false;
  std::lock_guard lock(UnitLock());
  uint8_t* previous = nullptr;
  for (uint8_t* instance = FreeInstances; instance != nullptr;) {
    uint8_t* next = Link(instance);
    if (InBlock(instance, bytes)) {
      if (previous == nullptr) {
        FreeInstances = next;
      } else {
        // The list stays whole if this fails; the block is then kept.
        TBlockWrite write(BlockOf(previous));
        if (!write.Writable()) return false;
        SetLink(previous, next);
      }
    } else {
      previous = instance;
    }
    instance = next;
  }
  VirtualFree(bytes, 0, MEM_RELEASE);
  return true;
}

void SweepBlocks() {
  std::lock_guard lock(UnitLock());
  uint8_t* previous = nullptr;
  for (uint8_t* block = InstanceBlocks; block != nullptr;) {
    uint8_t* next = NextBlock(block);
    bool released = false;
    if (Counter(block) == 0) {
      if (previous == nullptr) {
        released = ReleaseBlockIfUnused(block);
        if (released) InstanceBlocks = next;
      } else {
        // The link to the block must be changeable before the block goes.
        TBlockWrite write(previous);
        released = write.Writable() && ReleaseBlockIfUnused(block);
        if (released) Store(previous + kNextBlockAt, next);
      }
    }
    if (!released) previous = block;
    block = next;
  }
}

HWND CreateObjWindow(TWindowMethod method) {
  std::lock_guard lock(UnitLock());
  HWND wnd = CreateUnitWindow(kObjWindowClass, DefWindowProcW, WS_POPUP);
  if (wnd == nullptr) return nullptr;
  if (method.Code != nullptr) {
    void* instance = AllocInstance(method);
    if (instance != nullptr) {
      SetLastError(0);
      if (SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(instance)) != 0 || GetLastError() == 0) {
        gObjWindowCount.fetch_add(1);
        return wnd;
      }
      ReleaseInstance(instance);
    }
    // A window that would never reach its method is no window for the caller.
    DestroyWindow(wnd);
    return nullptr;
  }
  gObjWindowCount.fetch_add(1);
  return wnd;
}

void DestroyObjWindow(HWND wnd) {
  std::lock_guard lock(UnitLock());
  const auto proc = reinterpret_cast<void*>(GetWindowLongPtrW(wnd, GWLP_WNDPROC));
  // Only once the window is gone may its instance serve another: a window
  // that outlived a failed destroy would call into a recycled instance.
  if (!DestroyWindow(wnd)) return;
  gObjWindowCount.fetch_sub(1);
  if (proc != nullptr && proc != reinterpret_cast<void*>(DefWindowProcW)) ReleaseInstance(proc);
}

int InstanceBlockCount() {
  std::lock_guard lock(UnitLock());
  int count = 0;
  for (const uint8_t* block = InstanceBlocks; block != nullptr; block = NextBlock(block)) ++count;
  return count;
}

int FreeInstanceCount() {
  std::lock_guard lock(UnitLock());
  int count = 0;
  for (const uint8_t* instance = FreeInstances; instance != nullptr; instance = Link(instance)) ++count;
  return count;
}

const void* FirstInstanceBlock() {
  std::lock_guard lock(UnitLock());
  return InstanceBlocks;
}

long ObjWindowCount() noexcept { return gObjWindowCount.load(); }
