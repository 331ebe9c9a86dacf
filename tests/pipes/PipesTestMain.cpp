// The entry of the thread and window tests. After thousands of threads and
// windows have come and gone, Wine's teardown of the process has been seen
// to hang after every result was printed, holding the suite until its
// time-out. The results are complete once the tests have run, so the process
// ends there; the unit's own shut-down is the host's at every exit, which
// the host's tests see end in time.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
