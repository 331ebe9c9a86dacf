// The host program's recycling of large blocks. This executable links the
// recycler, so every new and delete below goes through it.
#include "host/BlockRecycler.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace BlockRecycler;

class Recycler : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseKept(); }
  void TearDown() override { ReleaseKept(); }
};

struct TReuseCase {
  size_t First;
  size_t Second;
  bool Kept;    // the first block is kept once freed
  bool Reused;  // and serves the second request
};

class RecyclerReuse : public Recycler, public ::testing::WithParamInterface<TReuseCase> {};

TEST_P(RecyclerReuse, AFreedBlockServesTheNextRequestOfAboutItsSizeWiped) {
  const TReuseCase c = GetParam();
  auto* first = new uint8_t[c.First];
  std::fill(first, first + c.First, 0xA5);
  const auto firstAddress = reinterpret_cast<uintptr_t>(first);
  delete[] first;
  EXPECT_EQ(KeptBlocks(), c.Kept ? 1u : 0u);
  auto* second = new uint8_t[c.Second];
  const bool reused = c.Kept && KeptBlocks() == 0;
  EXPECT_EQ(reused, c.Reused);
  if (reused) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), firstAddress);
    EXPECT_TRUE(std::all_of(second, second + c.Second, [](uint8_t b) { return b == 0; }))
        << "a kept block still holds what was in it";
  }
  delete[] second;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecyclerReuse,
    ::testing::Values(TReuseCase{100 * 1024, 100 * 1024, true, true},
                      // sized up to whole granules: a ciphertext a little longer than its plaintext fits
                      TReuseCase{100 * 1024, 100 * 1024 + 32, true, true},
                      TReuseCase{1 << 20, 600 * 1024, true, true},
                      TReuseCase{16 * 1024, 16 * 1024, false, false},          // small blocks are the heap's
                      TReuseCase{256 * 1024, 100 * 1024, true, false},         // no more than half would be used
                      TReuseCase{kMaxBytes + 1, kMaxBytes + 1, false, false}  // larger than all that is kept
                      ));

TEST_F(Recycler, KeepsNoMoreThanItsBoundsAndGivesTheOldestBackFirst) {
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(new uint8_t[64 * 1024]);
  for (uint8_t* block : blocks) delete[] block;
  EXPECT_EQ(KeptBlocks(), kMaxBlocks);
  ReleaseKept();
  std::vector<uint8_t*> large;
  for (int i = 0; i < 10; ++i) large.push_back(new uint8_t[1 << 20]);
  std::vector<uintptr_t> addresses;
  for (uint8_t* block : large) {
    addresses.push_back(reinterpret_cast<uintptr_t>(block));
    delete[] block;
  }
  EXPECT_LE(KeptBytes(), kMaxBytes);
  const size_t kept = KeptBlocks();
  EXPECT_EQ(kept, kMaxBytes / (1 << 20));
  // What is kept is what was freed last; the first went back to the system.
  auto* again = new uint8_t[1 << 20];
  EXPECT_NE(std::find(addresses.end() - static_cast<std::ptrdiff_t>(kept), addresses.end(),
                      reinterpret_cast<uintptr_t>(again)),
            addresses.end());
  delete[] again;
  ReleaseKept();
  EXPECT_EQ(KeptBlocks(), 0u);
  EXPECT_EQ(KeptBytes(), 0u);
}

TEST_F(Recycler, ThreadsNeverShareABlock) {
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &faults] {
      for (int i = 0; i < 500; ++i) {
        const size_t size = (64 + 64 * static_cast<size_t>((i + t) % 4)) * 1024;
        std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
        std::fill(block.get(), block.get() + size, static_cast<uint8_t>(t + 1));
        std::this_thread::yield();
        if (!std::all_of(block.get(), block.get() + size, [t](uint8_t b) { return b == t + 1; })) ++faults[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<int>(4, 0));
}

// Without memory for a request, what is kept goes back to the heap before
// the new-handler is asked, and the handler is asked again for as long as
// one is installed; only then does the request fail.
struct TOutOfMemoryState {
  int Calls = 0;
  int GiveUpAfter = 0;
  size_t KeptAtFirstCall = SIZE_MAX;
};
TOutOfMemoryState gOutOfMemory;

void CountingNewHandler() {
  if (gOutOfMemory.Calls == 0) gOutOfMemory.KeptAtFirstCall = KeptBlocks();
  if (++gOutOfMemory.Calls >= gOutOfMemory.GiveUpAfter) std::set_new_handler(nullptr);
}

TEST_F(Recycler, OutOfMemoryGivesBackWhatIsKeptAndAsksTheNewHandlerUntilItGivesUp) {
  struct TCase {
    const char* what;
    int handlerCalls;  // the handler gives up after this many; 0: none installed
    bool nothrow;
  };
  const TCase cases[] = {
      {"no new-handler", 0, false},
      {"a new-handler that gives up at once", 1, false},
      {"a new-handler asked three times", 3, false},
      {"the nothrow form, a new-handler asked twice", 2, true},
  };
  // More than any heap can give, and refused at once: a request of some
  // terabytes would be tried for seconds.
  volatile size_t huge = SIZE_MAX - 4096;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    delete[] new uint8_t[100 * 1024];
    ASSERT_EQ(KeptBlocks(), 1u);
    gOutOfMemory = TOutOfMemoryState{0, c.handlerCalls, SIZE_MAX};
    std::set_new_handler(c.handlerCalls > 0 ? CountingNewHandler : nullptr);
    bool failed = false;
    if (c.nothrow) {
      uint8_t* block = new (std::nothrow) uint8_t[huge];
      failed = block == nullptr;
      delete[] block;
    } else {
      try {
        delete[] new uint8_t[huge];
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    std::set_new_handler(nullptr);
    EXPECT_TRUE(failed) << "a request no heap can serve was served";
    EXPECT_EQ(gOutOfMemory.Calls, c.handlerCalls);
    EXPECT_EQ(KeptBlocks(), 0u) << "the kept block was not given back";
    if (c.handlerCalls > 0) {
      EXPECT_EQ(gOutOfMemory.KeptAtFirstCall, 0u) << "the handler was asked before the kept block went back";
    }
  }
}

// Frees a kept block a second time, then reports whether the next two
// requests got the same block: what a recycler that hides the double free
// does.
void FreeTwiceThenAllocateTwice() {
  auto* block = new uint8_t[100 * 1024];
  uint8_t* volatile again = block;
  delete[] block;
  delete[] again;
  auto* first = new uint8_t[100 * 1024];
  auto* second = new uint8_t[100 * 1024];
  std::fprintf(stderr, first == second ? "one block was handed out twice\n" : "the double free went unnoticed\n");
  std::exit(0);
}

// The process ends at the second free, with the fast failure's status
// (the child process of the death test); an unnoticed double free would end
// it normally, saying what happened.
TEST(RecyclerDeathTest, ADoubleFreeOfAKeptBlockEndsTheProcessAtOnce) {
  EXPECT_EXIT(FreeTwiceThenAllocateTwice(), ::testing::ExitedWithCode(static_cast<int>(STATUS_STACK_BUFFER_OVERRUN)),
              "");
}

}  // namespace
