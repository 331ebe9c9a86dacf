#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "rtl/SystemSources.h"

namespace {

TEST(SystemSources, TickCountCountsMilliseconds) {
  // Watch the counter move for a bounded while; it must advance and keep
  // pace with the wall clock.
  const auto start = std::chrono::steady_clock::now();
  const uint32_t first = TickCount();
  uint32_t last = first;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) last = TickCount();
  const uint32_t elapsed = last - first;
  EXPECT_GE(elapsed, 20u);  // GetTickCount may step in 16 ms units
  EXPECT_LE(elapsed, 5000u);
}

TEST(SystemSources, RandomBytesFillEveryByteAndNeverRepeat) {
  std::vector<uint8_t> a(32, 0), b(32, 0);
  SystemRandomBytes(a.data(), a.size());
  SystemRandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(32, 0));

  // A large request is filled to its last byte: zero bytes cannot run on for long.
  std::vector<uint8_t> big(1 << 20, 0);
  SystemRandomBytes(big.data(), big.size());
  EXPECT_NE(std::vector<uint8_t>(big.end() - 32, big.end()), std::vector<uint8_t>(32, 0));

  SystemRandomBytes(nullptr, 0);  // nothing asked, nothing touched
}

}  // namespace
