#pragma once
// The window messages between a pipe worker and the window it notifies, and
// the types they carry.

#include <windows.h>

using HPIPE = HANDLE;

// Which end of a pipe an error report comes from; a client's worker always
// reports pcWorker.
enum TPipeContext { pcListener = 0, pcWorker = 1 };

// Sent by the worker (the worker waits until the window has handled them).
constexpr UINT WM_PIPE_ERROR = WM_USER + 101;    // wParam pipe, lParam error code (signed 32-bit)
constexpr UINT WM_PIPE_CONNECT = WM_USER + 102;  // server ends only; wParam pipe
constexpr UINT WM_PIPE_SENT = WM_USER + 103;     // wParam pipe, lParam bytes written
constexpr UINT WM_PIPE_MESSAGE = WM_USER + 104;  // wParam pipe, lParam the TStream*, positioned at 0
// Posted by a worker that was started on the wrong thread.
constexpr UINT WM_PIPE_CONTEXT = WM_USER + 200;
// Posted by a client to itself: a disconnect asked for inside a notification.
constexpr UINT WM_PIPE_DISCONNECT = WM_USER + 300;

// The other end has ended the connection; whichever of these codes reports
// it (a server that closed, one that called DisconnectNamedPipe, and the
// codes Wine uses for both), it is the end of the conversation, not a fault.
inline bool PeerGone(DWORD code) noexcept {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}
