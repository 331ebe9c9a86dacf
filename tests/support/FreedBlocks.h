#pragma once
// Watches what the heap gets back. A test executable built with
// FreedBlocks.cpp and linked with -Wl,--wrap=malloc,--wrap=free,--wrap=realloc
// has every malloc, free and realloc of its own code and of the statically
// linked C++ library (operator new and delete end in them) pass through
// here: while a watch is armed, each block is searched for the watched byte
// patterns before it goes back to the heap, or before realloc may move it
// and leave the old block behind. New blocks are zero-filled, so a block
// only ever holds what its owner wrote into it.
//
// The watch counts blocks, it keeps none: searching happens inside free, on
// whichever thread frees, and allocates nothing. Disarm it only once no
// other thread of the test frees any more.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TFreedBlockWatch {
 public:
  // Arms the watch for these patterns (each at least one byte). One watch at
  // a time.
  explicit TFreedBlockWatch(std::vector<std::string> patterns);
  // Disarms it.
  ~TFreedBlockWatch();
  TFreedBlockWatch(const TFreedBlockWatch&) = delete;
  TFreedBlockWatch& operator=(const TFreedBlockWatch&) = delete;

  // Blocks freed or reallocated while armed that held one of the patterns,
  // and how large the largest of them was.
  size_t Hits() const;
  size_t LargestHit() const;
  // Blocks freed while armed, whatever they held.
  size_t Freed() const;

 private:
  std::vector<std::string> FPatterns;
};

// The patterns under which a text can lie in memory: its UTF-8 bytes and its
// UTF-16 (little-endian) code units. ASCII only.
std::vector<std::string> AsciiForms(std::string_view text);

}  // namespace testing_support
