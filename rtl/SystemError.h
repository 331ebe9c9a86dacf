#pragma once
// Turning a failed system call into an exception. The code is read with
// GetLastError on the line after the failing call; nothing in between may
// make another system call.

#include <windows.h>

#include <string>

// The system's own text for an error code, as UTF-8, without the line break
// the system appends; empty when the system has no text for the code.
std::string SystemErrorText(DWORD code);
// "error <code> (<system text>)" for people reading a report or a log;
// "error <code>" when the system has no text for the code.
std::string SystemErrorDescription(DWORD code);

// Raises EOSError for the calling thread's last error code:
// "System Error.  Code: <code>.\r\n<system text>" or, for code 0,
// "A call to an OS function failed".
[[noreturn]] void RaiseLastSystemError();
// The same for a code the caller has already read.
[[noreturn]] void RaiseSystemError(DWORD code);
