#pragma once
// Helpers of command dispatch that need no host state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Json.h"

// 0 when both texts are equal after mapping a-z to A-Z and nothing else;
// otherwise the sign of the first difference (a shorter text that is a
// prefix of the other sorts first).
int CompareText(std::u16string_view a, std::u16string_view b) noexcept;

// The text of the object's first member named exactly `path`: true and the
// text, or false and empty text when there is no such member or its value
// has no text form (an object or an array).
bool TryGetJSONString(const TJSONObject& object, std::u16string_view path, TJSONText& value);

// The commands the host answers itself; everything else is relayed.
enum class TLocalCommand { None, ShowZB, GetVersion };

// Which command a message selects, by the rules above: the text of the first
// top-level member named exactly "cmd", compared with CompareText. Reads no
// further into the message than that member, and builds no object.
TLocalCommand SelectLocalCommand(const uint8_t* data, size_t size);
