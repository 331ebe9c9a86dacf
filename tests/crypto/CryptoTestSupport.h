#pragma once
// Helpers shared by the crypto tests: hex, seeded random bytes, and a fixture
// parameter that runs a test on the table-driven rounds and on the processor's
// AES instructions.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/AES.h"

inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const uint8_t* data, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  return hex;
}
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

enum class TAESPath { Tables, Hardware };

inline void PrintTo(TAESPath path, std::ostream* os) { *os << (path == TAESPath::Tables ? "tables" : "hardware"); }

inline std::string PathName(const testing::TestParamInfo<TAESPath>& info) {
  return info.param == TAESPath::Tables ? "Tables" : "Hardware";
}

// Puts back the AES path that was in use when it was made, however the test
// leaves.
class TAESPathRestore {
 public:
  TAESPathRestore() = default;
  ~TAESPathRestore() { SetAESHardwareEnabled(FSaved); }
  TAESPathRestore(const TAESPathRestore&) = delete;
  TAESPathRestore& operator=(const TAESPathRestore&) = delete;

 private:
  bool FSaved = AESHardwareEnabled();
};

// Selects the path of the test's parameter for the test's duration.
class AESPathTest : public testing::TestWithParam<TAESPath> {
 protected:
  void SetUp() override {
    if (GetParam() == TAESPath::Hardware && !AESHardwareSupported()) GTEST_SKIP() << "no AES instructions here";
    SetAESHardwareEnabled(GetParam() == TAESPath::Hardware);
  }

 private:
  TAESPathRestore FRestore;
};

#define ZB_INSTANTIATE_AES_PATHS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite, testing::Values(TAESPath::Tables, TAESPath::Hardware), PathName)
