/*
 * Matches the "cmd" text, taken straight from a message's bytes, against the commands the host
 * answers itself, and reads member texts from objects already parsed.
 */
#include "host/Commands.h"

int CompareText(std::u16string_view a, std::u16string_view b) noexcept {
  const auto upper = [](char16_t c) -> int { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; };
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    // Both operands are int, so the difference cannot wrap: u'a' against u'B' gives 65 - 66 = -1.
    const int diff = upper(a[i]) - upper(b[i]);
    if (diff != 0) return diff;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool TryGetJSONString(const TJSONObject& object, std::u16string_view path, TJSONText& value) {
  // Cleared first, so both failure paths leave no earlier text behind.
  value.clear();
  const TJSONValue* found = object.FindValue(path).get();
  if (found == nullptr) return false;
  try {
    value = found->AsString();
  } catch (const EJSONException&) {
    return false;
  }
  return true;
}

TLocalCommand SelectLocalCommand(const uint8_t* data, size_t size) {
  TJSONText command;
  if (!FindMemberText(data, size, u"cmd", command)) return TLocalCommand::None;
  if (CompareText(command, u"ShowZB") == 0) return TLocalCommand::ShowZB;
  if (CompareText(command, u"getVersion") == 0) return TLocalCommand::GetVersion;
  return TLocalCommand::None;
}
