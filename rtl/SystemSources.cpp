#include "rtl/SystemSources.h"

#include <string>

#include "rtl/Exception.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include "rtl/SystemLibrary.h"

uint32_t TickCount() noexcept { return GetTickCount(); }

void SystemRandomBytes(void* buffer, size_t count) {
  // bcrypt.dll is no Known DLL: imported, it would be looked for in the
  // program's folder first. Loaded once, from the system folder.
  static const TSystemLibrary bcrypt(L"bcrypt.dll");
  static const auto genRandom = bcrypt.Function<decltype(&BCryptGenRandom)>("BCryptGenRandom");
  if (genRandom == nullptr) throw EOSError(ERROR_PROC_NOT_FOUND, "BCryptGenRandom is not available");
  auto* out = static_cast<UCHAR*>(buffer);
  while (count > 0) {
    const ULONG chunk = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    const NTSTATUS status = genRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
      throw EOSError(static_cast<uint32_t>(status), "BCryptGenRandom failed with status " + std::to_string(status));
    out += chunk;
    count -= chunk;
  }
}

#else
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>

uint32_t TickCount() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SystemRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // getrandom may return fewer bytes than asked for large requests, or be
    // interrupted by a signal; both just mean "go on".
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw EOSError(static_cast<uint32_t>(error), std::string("getrandom failed: ") + std::strerror(error));
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
}
#endif
