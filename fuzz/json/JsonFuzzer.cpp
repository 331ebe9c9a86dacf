// Reads arbitrary bytes as a JSON object and writes it back. Whatever was
// read must serialise to pure ASCII, and that text must read back into a
// tree that serialises to exactly the same text. Finding the "cmd" member
// without the object must come to what the object says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtl/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TJSONObject object;
  const int64_t end = object.Parse(data, size);
  if (end > static_cast<int64_t>(size)) std::abort();

  TJSONText found;
  const bool hasFound = FindMemberText(data, size, u"cmd", found);
  const TJSONValue* cmd = object.FindValue(u"cmd").get();
  const bool hasText = cmd != nullptr && !cmd->IsContainer();
  if (hasFound != hasText || (hasText && found != cmd->AsString())) std::abort();

  object.AddPair(u"version", u"17.0.3");
  const TJSONText json = object.ToJSON();

  std::string ascii;
  ascii.reserve(json.size());
  for (const char16_t unit : json) {
    if (unit >= 128) std::abort();
    ascii.push_back(static_cast<char>(unit));
  }

  TJSONObject again;
  const int64_t againEnd = again.Parse(reinterpret_cast<const uint8_t*>(ascii.data()), ascii.size());
  if (againEnd != static_cast<int64_t>(ascii.size())) std::abort();
  if (again.ToJSON() != json) std::abort();
  if (again.Count() != object.Count()) std::abort();
  return 0;
}
