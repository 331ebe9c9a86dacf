/*
 * Walks the process's address space region by region, copies what is readable into a private
 * buffer and looks for the masked needles there. At each position a hash filter rejects most data
 * cheaply, then the eight-byte prefix and finally the masked comparison decide. ScanOwnMemory
 * takes the caller's stack limits and runs one TScanner on a new thread, so hits on that stack can
 * be named as such. The number of bytes covered stays behind for LastScanBytes.
 */
#include "tests/support/MemoryScan.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/Threads.h"

namespace testing_support {

namespace {

constexpr size_t kChunk = 1 << 20;
// Longer needles are refused when added, which keeps the overlap between chunks within the scan
// buffer's extra room.
constexpr size_t kMaxNeedle = 512;
// A filter on a needle's first eight bytes: one bit per hash value.
constexpr unsigned kFilterBits = 16;

std::atomic<size_t> gLastScanBytes{0};

// Keeps the top 16 bits of the product, so the result is 0 to 65535 and indexes one bit of the
// filter.
unsigned Hash(uint64_t prefix) noexcept {
  return static_cast<unsigned>((prefix * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
}

// Tests bits instead of comparing values, because Protect can carry modifiers such as PAGE_GUARD
// on top of the basic protection.
bool Readable(const MEMORY_BASIC_INFORMATION& region) noexcept {
  if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (region.Protect & kReadable) != 0;
}

const char* Kind(DWORD type) noexcept {
  switch (type) {
    case MEM_IMAGE:
      return "a loaded image";
    case MEM_MAPPED:
      return "a mapped view";
    default:
      return "private memory (heap or a stack)";
  }
}

// Under Wine every thread has a 64-KiB block that holds its TEB and, above
// it, the stack Wine's own code runs signal handlers and system calls on:
// pipe data passes through it on the way into the caller's buffer. On Windows
// that is kernel memory, which no program can read, so it is no place a
// message could be left for another program to find. The TEB itself stays
// searched.
struct TArea {
  // Low is inside the area, High is the first address past it.
  uintptr_t Low;
  uintptr_t High;
};

std::vector<TArea> WineSystemStacks() {
  std::vector<TArea> areas;
  if (!UnderWine()) return areas;
  struct TThreadBasicInformation {
    LONG ExitStatus;
    void* TebBaseAddress;
    void* ClientId[2];
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
  };
  using TQuery = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<TQuery>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  if (query == nullptr) return areas;
  constexpr uintptr_t kBlock = 0x10000;
  constexpr uintptr_t kTebPages = 0x2000;  // the 64-bit TEB and the 32-bit one Wine keeps beside it
  for (const DWORD id : ThreadsOf(GetCurrentProcessId())) {
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    // A thread may have ended since the list was taken.
    if (thread == nullptr) continue;
    TThreadBasicInformation information{};
    if (query(thread, 0 /* ThreadBasicInformation */, &information, sizeof(information), nullptr) == 0) {
      const auto teb = reinterpret_cast<uintptr_t>(information.TebBaseAddress);
      const uintptr_t block = teb & ~(kBlock - 1);
      // Only a TEB at the very start of its 64-KiB block fits the layout described above. One at
      // 0x7FFE0000 gives the area 0x7FFE2000 to 0x7FFF0000; one at 0x7FFD4000 rounds down to
      // 0x7FFD0000, differs, and adds nothing.
      if (teb == block) areas.push_back({teb + kTebPages, block + kBlock});
    }
    CloseHandle(thread);
  }
  return areas;
}

// Serves a single scan: Run moves the hits out at its end. The needles are held by reference and
// must outlive the scanner.
class TScanner {
 public:
  TScanner(const TMaskedNeedles& needles, size_t maxHits, uintptr_t callerStackLow, uintptr_t callerStackHigh)
      : FNeedles(needles),
        FMaxHits(maxHits),
        FStackLow(callerStackLow),
        FStackHigh(callerStackHigh),
        FFilter((size_t{1} << kFilterBits) / 8, 0),
        FWineAreas(WineSystemStacks()) {
    for (size_t i = 0; i < needles.Count(); ++i) {
      const unsigned h = Hash(needles.Prefix(i));
      // Hash 10, for example, sets bit 2 of byte 1.
      FFilter[h / 8] = static_cast<uint8_t>(FFilter[h / 8] | (1u << (h % 8)));
      // A needle of 40 bytes that starts on a chunk's last byte needs 39 more, so the longest
      // needle less one is read past each chunk.
      FOverlap = std::max(FOverlap, needles.Size(i) - 1);
    }
  }

  std::vector<TMemoryHit> Run() {
    // An allocation of its own, so that its AllocationBase identifies it and the walk below can
    // leave it out.
    FBuffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, kChunk + kMaxNeedle, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // Reported as a hit, so that a test expecting none fails instead of passing unsearched.
    if (FBuffer == nullptr) return {{"(the scan could not allocate its buffer)", 0, ""}};
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* address = static_cast<uint8_t*>(system.lpMinimumApplicationAddress);
    const auto* end = static_cast<const uint8_t*>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (address < end && FHits.size() < FMaxHits && VirtualQuery(address, &region, sizeof region) == sizeof region) {
      auto* next = static_cast<uint8_t*>(region.BaseAddress) + region.RegionSize;
      // Without progress, or if the address wrapped around, the walk would never end.
      if (next <= address) break;
      if (Readable(region) && region.AllocationBase != FBuffer) ScanRegion(region);
      address = next;
    }
    // What the buffer last held was read from the process: a copy of whatever was there.
    SecureZeroMemory(FBuffer, kChunk + kMaxNeedle);
    VirtualFree(FBuffer, 0, MEM_RELEASE);
    gLastScanBytes = FScanned;
    return std::move(FHits);
  }

 private:
  void ScanRegion(const MEMORY_BASIC_INFORMATION& region) {
    const auto base = reinterpret_cast<uintptr_t>(region.BaseAddress);
    const size_t size = region.RegionSize;
    for (size_t offset = 0; offset < size && FHits.size() < FMaxHits; offset += kChunk) {
      const size_t wanted = std::min(size - offset, kChunk + FOverlap);
      const size_t got = Read(base + offset, wanted);
      // The overlap is read again with the next chunk, so it is not counted here.
      FScanned += std::min(got, kChunk);
      // Needles that begin in the overlap are found with the next chunk.
      const size_t starts = std::min(got, kChunk);
      Search(base + offset, got, starts, region.Type);
    }
  }

  // Reads what it can of the range, page by page when the whole will not come.
  size_t Read(uintptr_t address, size_t size) {
    SIZE_T got = 0;
    if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), FBuffer, size, &got) &&
        got == size) {
      return size;
    }
    // The failed attempt is discarded and the range read again from its start.
    size_t done = 0;
    constexpr size_t kPage = 4096;
    while (done < size) {
      // Stops at the next page boundary, so one unreadable page does not cost the pages before it.
      // A chunk with an overlap of 39 bytes ends in a piece of 39.
      const size_t piece = std::min(kPage - (address + done) % kPage, size - done);
      got = 0;
      if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address + done), FBuffer + done, piece,
                             &got) ||
          got != piece) {
        break;  // the rest of a region that went away
      }
      done += piece;
    }
    return done;
  }

  void Search(uintptr_t address, size_t size, size_t starts, DWORD type) {
    if (size < 8) return;
    // A prefix needs eight bytes, so 20 bytes allow positions 0 to 12, which is 13 of them.
    const size_t last = std::min(starts, size - 7);
    for (size_t i = 0; i < last; ++i) {
      uint64_t prefix;
      std::memcpy(&prefix, FBuffer + i, 8);
      const unsigned h = Hash(prefix);
      // A clear bit proves that no needle starts here; a set one may be a collision, so the
      // needles themselves are checked next.
      if ((FFilter[h / 8] & (1u << (h % 8))) == 0) continue;
      for (size_t n = 0; n < FNeedles.Count(); ++n) {
        // The size test must come before At, which reads the needle's full length from the buffer.
        if (FNeedles.Prefix(n) != prefix || i + FNeedles.Size(n) > size || !FNeedles.At(n, FBuffer + i)) continue;
        const uintptr_t at = address + i;
        if (std::any_of(FWineAreas.begin(), FWineAreas.end(),
                        [at](const TArea& area) { return at >= area.Low && at < area.High; })) {
          // Leaves only the needle loop; the search goes on at the next position.
          break;
        }
        const bool onStack = at >= FStackLow && at < FStackHigh;
        FHits.push_back({FNeedles.Name(n), at, onStack ? "the calling thread's stack" : Kind(type)});
        if (FHits.size() >= FMaxHits) return;
        break;
      }
    }
  }

  const TMaskedNeedles& FNeedles;
  size_t FMaxHits;
  uintptr_t FStackLow;
  uintptr_t FStackHigh;
  std::vector<uint8_t> FFilter;
  std::vector<TArea> FWineAreas;
  size_t FOverlap = 0;
  uint8_t* FBuffer = nullptr;
  size_t FScanned = 0;
  std::vector<TMemoryHit> FHits;
};

}  // namespace

void TMaskedNeedles::Add(const std::string& name, const void* data, size_t size) {
  // A needle outside 16 to 512 bytes is dropped without notice, and Count does not grow.
  if (size < kMinSize || size > kMaxNeedle) return;
  TNeedle needle{name, std::vector<uint8_t>(size), 0};
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) needle.Masked[i] = static_cast<uint8_t>(bytes[i] ^ Mask(i));
  // Copied in memory order, just as Search loads it, so the two numbers compare directly.
  std::memcpy(&needle.Prefix, bytes, 8);
  FNeedles.push_back(std::move(needle));
}

void TMaskedNeedles::AddText(const std::string& name, const std::string& text) {
  Add(name + " (UTF-8)", text.data(), text.size());
  // Built masked byte by byte: a whole UTF-16 copy would be found itself.
  TNeedle needle{name + " (UTF-16)", std::vector<uint8_t>(text.size() * 2), 0};
  // The two forms are judged separately: 8 characters are too few as UTF-8 but make 16 bytes here,
  // and more than 256 are too many here. Passing also guarantees the four characters the prefix
  // below needs.
  if (needle.Masked.size() < kMinSize || needle.Masked.size() > kMaxNeedle) return;
  for (size_t i = 0; i < text.size(); ++i) {
    needle.Masked[2 * i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ Mask(2 * i));
    // The high byte of an ASCII unit is zero, so masking it leaves the mask itself.
    needle.Masked[2 * i + 1] = Mask(2 * i + 1);
  }
  // Puts together what an eight-byte little-endian load would give: "abcd" becomes
  // 0x0064006300620061.
  for (size_t i = 0; i < 4; ++i) needle.Prefix |= uint64_t{static_cast<uint8_t>(text[i])} << (16 * i);
  FNeedles.push_back(std::move(needle));
}

bool TMaskedNeedles::At(size_t needle, const uint8_t* data) const noexcept {
  const std::vector<uint8_t>& masked = FNeedles[needle].Masked;
  for (size_t i = 0; i < masked.size(); ++i) {
    // Masks the data instead of unmasking the needle, which would put a plain copy in memory.
    if (static_cast<uint8_t>(data[i] ^ Mask(i)) != masked[i]) return false;
  }
  return true;
}

std::vector<TMemoryHit> ScanOwnMemory(const TMaskedNeedles& needles, size_t maxHits) {
  ULONG_PTR low = 0, high = 0;
  // Must be asked on this thread; inside the lambda it would give the scanning thread's stack.
  GetCurrentThreadStackLimits(&low, &high);
  std::vector<TMemoryHit> hits;
  std::thread scan([&] { hits = TScanner(needles, maxHits, low, high).Run(); });
  scan.join();
  return hits;
}

size_t LastScanBytes() { return gLastScanBytes.load(); }

std::string DescribeHits(const std::vector<TMemoryHit>& hits) {
  std::ostringstream text;
  // Each hit starts with a line break, so the text can directly follow a message; no hits give an
  // empty string.
  for (const TMemoryHit& hit : hits) text << "\n  " << hit.Needle << " at 0x" << std::hex << hit.Address << std::dec
                                          << " in " << hit.Where;
  return text.str();
}

}  // namespace testing_support
