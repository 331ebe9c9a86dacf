#pragma once
// Searches this process's own memory for byte strings: whatever of a message
// a program left behind, in live buffers, in freed heap blocks or in the dead
// part of a thread's stack below its current frame.
//
// The needles are held masked, so the search never finds its own copy: no
// needle is ever whole in memory, not even while it is compared (only its
// first eight bytes are, as a number, and a needle is longer than that). A
// test that builds a message from a needle must do the same with its own
// copies: unmask straight into the message and wipe it once it is sent.
//
// Everything the process can read is searched except the scan's own buffer.
// It is read with ReadProcessMemory, so a region that goes away meanwhile is
// skipped instead of faulting; and on a thread of its own, so that the
// caller's stack is read as the caller left it (the scan's frames would
// otherwise overwrite what lies below the caller's).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class TMaskedNeedles {
 public:
  static constexpr size_t kMinSize = 16;

  // Adds a needle of at least kMinSize bytes under a name that reports it.
  // The bytes given stay the caller's to wipe.
  void Add(const std::string& name, const void* data, size_t size);
  // An ASCII text as its UTF-8 bytes and as UTF-16 code units.
  void AddText(const std::string& name, const std::string& text);

  size_t Count() const noexcept { return FNeedles.size(); }
  // Where a needle begins, as a number: a search looks for it first.
  uint64_t Prefix(size_t needle) const noexcept { return FNeedles[needle].Prefix; }
  // Whether the needle lies at data, with at least its size readable there.
  bool At(size_t needle, const uint8_t* data) const noexcept;
  size_t Size(size_t needle) const noexcept { return FNeedles[needle].Masked.size(); }
  const std::string& Name(size_t needle) const noexcept { return FNeedles[needle].Name; }

  // The mask of byte i of a needle.
  static uint8_t Mask(size_t i) noexcept { return static_cast<uint8_t>(0x5A ^ (i * 0x3B) ^ (i >> 3)); }

 private:
  struct TNeedle {
    std::string Name;
    std::vector<uint8_t> Masked;
    uint64_t Prefix;
  };
  std::vector<TNeedle> FNeedles;
};

struct TMemoryHit {
  std::string Needle;  // its name
  uintptr_t Address;
  std::string Where;  // the kind of region, or the calling thread's stack
};

// Every place in this process's readable memory that holds one of the
// needles (at most maxHits of them), searched from another thread.
std::vector<TMemoryHit> ScanOwnMemory(const TMaskedNeedles& needles, size_t maxHits = 20);

// How much memory the last scan read, for the failure message of a scan
// that found nothing to read.
size_t LastScanBytes();

// The hits as lines for a failure message.
std::string DescribeHits(const std::vector<TMemoryHit>& hits);

}  // namespace testing_support
