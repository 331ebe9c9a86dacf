#include "tools/BrowserPolicies.h"

#include <cwctype>

#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "tools/BrowserJson.h"

namespace {

struct TPlace {
  HKEY Root;
  std::wstring_view Label;
};
// The machine's policies outrank the user's (PolicyMap keeps the entry of
// the higher scope).
const TPlace kPlaces[] = {{HKEY_LOCAL_MACHINE, L"HKLM\\"}, {HKEY_CURRENT_USER, L"HKCU\\"}};

// A registry value as RegistryDict::ReadRegistry keeps it: a string
// (REG_SZ, REG_EXPAND_SZ, not expanded), an integer (a four-byte REG_DWORD
// of either byte order), or nothing for every other type.
struct TRegistryItem {
  bool IsString = false;
  bool IsInteger = false;
  std::wstring Text;
  int Integer = 0;
};

TRegistryItem ToItem(DWORD type, const std::vector<BYTE>& data) {
  TRegistryItem item;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // The iterator hands the value on as a C string.
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    item.IsString = true;
    item.Text = std::move(text);
  } else if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && data.size() == sizeof(DWORD)) {
    DWORD value = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 | static_cast<DWORD>(data[2]) << 16 |
                  static_cast<DWORD>(data[3]) << 24;
    if (type == REG_DWORD_BIG_ENDIAN) value = _byteswap_ulong(value);
    item.IsInteger = true;
    item.Integer = static_cast<int>(value);
  }
  return item;
}

std::optional<TRegistryItem> QueryItem(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return ToItem(type, data);
}

// base::StringToInt: an optional sign and decimal digits, nothing else, in
// the range of an int.
bool StringToInt(std::wstring_view text, int& out) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  if (at == text.size()) return false;
  long long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < L'0' || text[at] > L'9') return false;
    value = value * 10 + (text[at] - L'0');
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return false;
  out = static_cast<int>(value);
  return true;
}

TUniqueRegKey OpenKey(HKEY root, const std::wstring& path) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return TUniqueRegKey(nullptr);
  return TUniqueRegKey(opened);
}

// The entries of a list written as a subkey: values whose names are numbers
// (in any order; the loader sorts by name, which does not matter here),
// strings kept, anything else dropped.
std::vector<std::wstring> SubkeyEntries(HKEY key) {
  std::vector<std::wstring> entries;
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    int number = 0;
    if (!StringToInt(std::wstring_view(name, nameLength), number)) continue;
    const std::optional<TRegistryItem> item = QueryItem(key, name);
    if (item && item->IsString) entries.push_back(item->Text);
  }
  return entries;
}

// A list written as one string: JSON with the loader's options; items that
// are not strings are dropped, a text that is not a list sets nothing.
std::optional<std::vector<std::wstring>> JsonEntries(const std::wstring& text) {
  const TJsonResult parsed = ParseJson(WideToUtf8(text), ChromiumPolicyJson());
  if (!parsed.Value || parsed.Value->Type != TJsonType::Array) return std::nullopt;
  std::vector<std::wstring> entries;
  for (const auto& item : parsed.Value->Items) {
    if (item->Type == TJsonType::String) entries.push_back(ToWide(item->String));
  }
  return entries;
}

}  // namespace

std::wstring PolicyRegistryKey(std::wstring_view policyKey) {
  return L"Software\\Policies\\" + std::wstring(policyKey);
}

std::optional<TBooleanPolicy> ReadBooleanPolicy(std::wstring_view policyKey, std::wstring_view name) {
  const std::wstring key = PolicyRegistryKey(policyKey);
  const std::wstring valueName(name);
  for (const TPlace& place : kPlaces) {
    const TUniqueRegKey opened = OpenKey(place.Root, key);
    if (!opened) continue;
    const std::optional<TRegistryItem> item = QueryItem(opened.Get(), valueName.c_str());
    if (!item) continue;
    TBooleanPolicy policy;
    policy.Where = std::wstring(place.Label) + key + L" " + valueName;
    int number = 0;
    if (item->IsInteger) {
      policy.Value = item->Integer != 0;
    } else if (item->IsString && StringToInt(item->Text, number)) {
      policy.Value = number != 0;
    } else {
      // Not convertible: the loader drops it, and the user's may count.
      continue;
    }
    return policy;
  }
  return std::nullopt;
}

std::optional<TListPolicy> ReadListPolicy(std::wstring_view policyKey, std::wstring_view name) {
  const std::wstring key = PolicyRegistryKey(policyKey);
  const std::wstring valueName(name);
  for (const TPlace& place : kPlaces) {
    const TUniqueRegKey opened = OpenKey(place.Root, key);
    if (!opened) continue;
    const TUniqueRegKey subkey = OpenKey(opened.Get(), valueName);
    if (subkey) {
      TListPolicy policy;
      policy.Where = std::wstring(place.Label) + key + L"\\" + valueName;
      policy.Entries = SubkeyEntries(subkey.Get());
      return policy;
    }
    const std::optional<TRegistryItem> item = QueryItem(opened.Get(), valueName.c_str());
    if (!item || !item->IsString) continue;
    std::optional<std::vector<std::wstring>> entries = JsonEntries(item->Text);
    if (!entries) continue;
    TListPolicy policy;
    policy.Where = std::wstring(place.Label) + key + L" " + valueName + L" (a JSON list)";
    policy.Entries = std::move(*entries);
    return policy;
  }
  return std::nullopt;
}
