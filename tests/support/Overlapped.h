#pragma once
// The end of an overlapped pipe operation for tests, with a bound: a peer that
// never answers must fail the test, not hang it.

#include <windows.h>

namespace testing_support {

// Waits for the operation `o` on `handle` (its event in o.hEvent) for at most
// timeoutMs, and no longer than until `stop` is signalled, if one is given.
// An operation still running then is cancelled; its result is collected
// either way, so `o` and its buffer are free when this returns, and
// `transferred` holds what did move.
//
// Returns ERROR_SUCCESS when the operation completed (also one that completed
// just before it could be cancelled: its bytes are not lost), the operation's
// own error when it failed (ERROR_MORE_DATA included), WAIT_TIMEOUT when it was
// cancelled for time, and ERROR_OPERATION_ABORTED when cancelled for stop.
inline DWORD FinishOverlapped(HANDLE handle, OVERLAPPED& o, DWORD& transferred, DWORD timeoutMs,
                              HANDLE stop = nullptr) {
  HANDLE waits[2] = {o.hEvent, stop};
  const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) CancelIoEx(handle, &o);
  transferred = 0;
  if (GetOverlappedResult(handle, &o, &transferred, TRUE)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  if (r == WAIT_OBJECT_0 || error != ERROR_OPERATION_ABORTED) return error;
  return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
}

}  // namespace testing_support
