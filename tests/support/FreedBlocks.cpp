/*
 * Stands in for malloc, free and realloc at link time and searches blocks on their way back to the
 * heap. The wrappers and the watch object share only the atomics below: the pattern pointer
 * switches the search on, and the counters collect its results. Constructing a watch clears the
 * counters and then sets the pointer; destroying it clears the pointer.
 */
#include "tests/support/FreedBlocks.h"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Null while no watch is armed; otherwise it points into the live watch, which owns the strings.
std::atomic<const std::vector<std::string>*> gPatterns{nullptr};
std::atomic<size_t> gHits{0};
std::atomic<size_t> gLargestHit{0};
std::atomic<size_t> gFreed{0};

bool Holds(const unsigned char* data, size_t size, const std::string& pattern) noexcept {
  const size_t n = pattern.size();
  if (n == 0 || n > size) return false;
  const auto first = static_cast<unsigned char>(pattern[0]);
  // One past the last possible start: for 10 bytes and a pattern of 4 the starts are 0 to 6, so
  // end is data + 7.
  const unsigned char* end = data + size - n + 1;
  for (const unsigned char* p = data; p < end; ++p) {
    p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
    if (p == nullptr) return false;
    if (std::memcmp(p, pattern.data(), n) == 0) return true;
  }
  return false;
}

void Inspect(void* block) noexcept {
  const std::vector<std::string>* patterns = gPatterns.load();
  if (patterns == nullptr || block == nullptr) return;
  gFreed.fetch_add(1);
  const size_t size = _msize(block);
  for (const std::string& pattern : *patterns) {
    if (Holds(static_cast<const unsigned char*>(block), size, pattern)) {
      // A block counts once, however many patterns it holds.
      gHits.fetch_add(1);
      size_t largest = gLargestHit.load();
      // A failed exchange reloads largest, so the loop stops once another thread has stored a size
      // at least as big.
      while (size > largest && !gLargestHit.compare_exchange_weak(largest, size)) {
      }
      return;
    }
  }
}

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void __real_free(void* block);
void* __real_realloc(void* block, size_t size);

// New memory starts as zeros, so that a block can only hold what its owner
// put there: a block reused from one freed earlier (before a watch was
// armed, say) would otherwise show that one's bytes.
void* __wrap_malloc(size_t size) {
  void* block = __real_malloc(size);
  if (block != nullptr) std::memset(block, 0, _msize(block));
  return block;
}

void __wrap_free(void* block) {
  Inspect(block);
  __real_free(block);
}

void* __wrap_realloc(void* block, size_t size) {
  Inspect(block);
  // Read before the call, since the old block may be gone after it. Growing from 100 to 160 bytes
  // clears bytes 100 to 159; shrinking clears nothing.
  const size_t kept = block != nullptr ? _msize(block) : 0;
  void* resized = __real_realloc(block, size);
  if (resized != nullptr) {
    const size_t total = _msize(resized);
    if (total > kept) std::memset(static_cast<unsigned char*>(resized) + kept, 0, total - kept);
  }
  return resized;
}
}

namespace testing_support {

TFreedBlockWatch::TFreedBlockWatch(std::vector<std::string> patterns) : FPatterns(std::move(patterns)) {
  gHits = 0;
  gLargestHit = 0;
  gFreed = 0;
  // Set last, so that no search runs before the counters are zero.
  gPatterns = &FPatterns;
}

TFreedBlockWatch::~TFreedBlockWatch() { gPatterns = nullptr; }

size_t TFreedBlockWatch::Hits() const { return gHits.load(); }
size_t TFreedBlockWatch::LargestHit() const { return gLargestHit.load(); }
size_t TFreedBlockWatch::Freed() const { return gFreed.load(); }

std::vector<std::string> AsciiForms(std::string_view text) {
  std::string utf16;
  for (const char c : text) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return {std::string(text), utf16};
}

}  // namespace testing_support
