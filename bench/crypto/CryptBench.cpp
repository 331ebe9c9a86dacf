// Throughput of CryptStream on a 1 MiB message, encrypting and decrypting,
// on the table-driven rounds and on the processor's AES instructions.
// Prints one line per measurement: "<path> <encrypt|decrypt> <bytes per second>".
//
// Usage: crypto_bench [seconds per measurement, default 2] [message bytes, default 1048576]

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "crypto/AES.h"
#include "crypto/CryptStream.h"

namespace {

// Processor time of this process: like `openssl speed`, which divides by user
// time, so that other work on a shared machine does not count against either.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs CryptStream over `input` until `seconds` of processor time have
// passed; returns bytes of message per second. The destination vector is reused, as a steady stream of
// messages would reuse its memory, so growth of the vector is not measured.
double Measure(std::vector<uint8_t>& input, std::vector<uint8_t>& output, size_t messageBytes, bool encrypt,
               double seconds, const std::vector<uint8_t>& key) {
  uint64_t runs = 0;
  const double start = CpuSeconds();
  double elapsed = 0;
  do {
    TBytesStream source(input);
    TBytesStream dest(output);
    CryptStream(source, dest, key.data(), static_cast<int32_t>(key.size()), encrypt);
    ++runs;
    elapsed = CpuSeconds() - start;
  } while (elapsed < seconds);
  return static_cast<double>(runs) * static_cast<double>(messageBytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const size_t messageBytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 1048576;

  std::mt19937 rng(1);
  std::vector<uint8_t> key(32), plaintext(messageBytes);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : plaintext) b = static_cast<uint8_t>(rng());

  std::vector<uint8_t> payload, decrypted;
  {
    TBytesStream source(plaintext), dest(payload);
    CryptStream(source, dest, key.data(), 32, true);
  }

  struct Path {
    const char* name;
    bool hardware;
  };
  for (const Path path : {Path{"tables", false}, Path{"hardware", true}}) {
    if (path.hardware && !AESHardwareSupported()) {
      std::printf("%s unsupported\n", path.name);
      continue;
    }
    SetAESHardwareEnabled(path.hardware);
    std::vector<uint8_t> encrypted = payload;
    std::printf("%s encrypt %.0f\n", path.name, Measure(plaintext, encrypted, messageBytes, true, seconds, key));
    std::printf("%s decrypt %.0f\n", path.name, Measure(payload, decrypted, messageBytes, false, seconds, key));
    std::fflush(stdout);
    if (decrypted != plaintext) {
      std::fprintf(stderr, "%s: decryption did not give the message back\n", path.name);
      return 1;
    }
  }
  return 0;
}
