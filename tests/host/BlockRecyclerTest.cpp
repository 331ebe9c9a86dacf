// The host program's recycling of large blocks. This executable links the
// recycler, so every new and delete below goes through it.
#include "host/BlockRecycler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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

}  // namespace
