/*
 * Turns Windows error codes into UTF-8 text and EOSError exceptions, with both raising functions
 * ending in RaiseSystemError.
 */
#include "rtl/SystemError.h"

#include <cstdio>
#include <string>

#include "rtl/Encoding.h"
#include "rtl/Exception.h"

std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, length);
  // The system allocated this buffer, so it is released here once its text has been copied.
  LocalFree(buffer);
  // The system ends its texts with "\r\n" (sometimes a space before it).
  while (!text.empty() && text.back() <= L' ') text.pop_back();
  return WideToUtf8(text);
}

std::string SystemErrorDescription(DWORD code) {
  std::string description = "error " + std::to_string(code);
  const std::string text = SystemErrorText(code);
  if (!text.empty()) description += " (" + text + ")";
  return description;
}

void RaiseSystemError(DWORD code) {
  if (code == 0) throw EOSError(0, "A call to an OS function failed");
  char head[64];
  // Printed as signed, unlike in SystemErrorDescription: 0x80004005 appears here as -2147467259
  // and there as 2147500037.
  std::snprintf(head, sizeof head, "System Error.  Code: %d.\r\n", static_cast<int>(code));
  throw EOSError(code, head + SystemErrorText(code));
}

void RaiseLastSystemError() { RaiseSystemError(GetLastError()); }
