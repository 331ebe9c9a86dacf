#pragma once
// Text conversions. Inside the program text is UTF-16; the browser channel
// carries UTF-8; the key derivation takes the system's ANSI code page.

#include <string>
#include <string_view>

#include "rtl/WipingAllocator.h"

// Malformed UTF-8 (a maximal invalid subpart at a time) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// The same, appended to a string that wipes what it frees.
void AppendUtf8AsUtf16(std::string_view utf8, TWipingU16String& out);
// An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
void AppendUtf16AsUtf8(std::u16string_view utf16, TWipingString& out);
// Bytes of the system's ANSI code page, converted as the system converts
// (Windows code page 1252 off Windows); unmappable characters become "?".
std::string Utf16ToAnsi(std::u16string_view utf16);

#ifdef _WIN32
// On Windows wchar_t is a UTF-16 code unit.
inline std::wstring ToWide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
inline std::u16string FromWide(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }
inline std::wstring Utf8ToWide(std::string_view utf8) { return ToWide(Utf8ToUtf16(utf8)); }
inline std::string WideToUtf8(std::wstring_view wide) { return Utf16ToUtf8(FromWide(wide)); }
#endif
