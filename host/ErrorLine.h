#pragma once
// The one unframed text line the program writes when the host could not be
// built or failed outside message processing.

#include <windows.h>

#include <string_view>

// Writes "<className>: <message>\r\n" to `output`, in the console's output
// code page when `output` is a console and in the ANSI code page otherwise.
// `message` is UTF-8. Failures are ignored: there is nowhere left to report
// them.
void WriteErrorLine(HANDLE output, std::string_view className, std::string_view message) noexcept;
