#include "tools/BrowserModels.h"

#include "host/Extensions.h"

namespace {

constexpr std::wstring_view kChromeKey = L"Google\\Chrome\\NativeMessagingHosts";
constexpr std::wstring_view kChromiumKey = L"Chromium\\NativeMessagingHosts";
constexpr std::wstring_view kEdgeKey = L"Microsoft\\Edge\\NativeMessagingHosts";
constexpr std::wstring_view kMozillaKey = L"Mozilla\\NativeMessagingHosts";

constexpr std::wstring_view kUser = L"HKCU\\Software\\";
constexpr std::wstring_view kMachine32 = L"HKLM\\Software\\WOW6432Node\\";
constexpr std::wstring_view kMachine64 = L"HKLM\\Software\\";

// HKCU\Software is one key for 32- and 64-bit programs, so the two views a
// Chromium browser opens there are one place.
TLookupPlace User(std::wstring_view parent) { return {HKEY_CURRENT_USER, KEY_WOW64_64KEY, parent, kUser}; }
TLookupPlace Machine32(std::wstring_view parent) { return {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, parent, kMachine32}; }
TLookupPlace Machine64(std::wstring_view parent) { return {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, parent, kMachine64}; }

// Chromium's FindManifest: the user's hive (when user-level hosts are
// allowed), then the machine's; in each, the 32-bit view before the 64-bit
// one; in each view, a build not branded Google Chrome tries Chromium's key
// before Chrome's. The first key with a readable default value ends the
// search, whatever that value then turns out to be.
std::vector<TLookupPlace> ChromiumBrandedPlaces() {
  return {User(kChromiumKey),      User(kChromeKey),      Machine32(kChromiumKey),
          Machine32(kChromeKey),   Machine64(kChromiumKey), Machine64(kChromeKey)};
}

}  // namespace

const std::vector<TBrowserModel>& BrowserModels() {
  static const std::vector<TBrowserModel> models = {
      {L"Google Chrome",
       TBrowserFamily::Chromium,
       // Google-branded: Chrome's key only.
       {User(kChromeKey), Machine32(kChromeKey), Machine64(kChromeKey)},
       L"Google\\Chrome",
       kChromeExtensionId,
       {},
       L"Chromium's code (launch_context_win.cc, Google Chrome branding)"},
      {L"Microsoft Edge",
       TBrowserFamily::Chromium,
       // Microsoft's native messaging page gives this order: Edge's own key,
       // Chromium's, Chrome's; the user's, then the machine's 32-bit view,
       // then its 64-bit view. The first one found is used.
       {User(kEdgeKey), User(kChromiumKey), User(kChromeKey), Machine32(kEdgeKey), Machine32(kChromiumKey),
        Machine32(kChromeKey), Machine64(kEdgeKey), Machine64(kChromiumKey), Machine64(kChromeKey)},
       L"Microsoft\\Edge",
       kEdgeExtensionId,
       {},
       L"Microsoft's documentation (native messaging, Edge policies); Chromium's code for reading values and "
       L"manifests"},
      {L"Chromium",
       TBrowserFamily::Chromium,
       ChromiumBrandedPlaces(),
       L"Chromium",
       kChromeExtensionId,
       {},
       L"Chromium's code (launch_context_win.cc, Chromium branding)"},
      {L"Brave",
       TBrowserFamily::Chromium,
       // brave-core leaves Chromium's lookup as it is, and Brave is not
       // branded Google Chrome.
       ChromiumBrandedPlaces(),
       L"BraveSoftware\\Brave",
       kChromeExtensionId,
       {},
       L"Chromium's code, which brave-core does not change here"},
      {L"Vivaldi",
       TBrowserFamily::Chromium,
       // Vivaldi's published source changes nothing of Chromium's native
       // messaging; it is not branded Google Chrome. Where it reads
       // policies is not said anywhere we could read, so none are checked.
       ChromiumBrandedPlaces(),
       {},
       kChromeExtensionId,
       {},
       L"Chromium's code (Vivaldi's published source does not change it); its policies are not known"},
      {L"Opera",
       TBrowserFamily::Chromium,
       {},
       {},
       kChromeExtensionId,
       L"Opera's code cannot be read and Opera's documentation does not say where it looks for "
       L"native messaging hosts on Windows",
       L"none"},
      {L"Mozilla Firefox (also ESR, Developer Edition, Nightly, LibreWolf)",
       TBrowserFamily::Firefox,
       // NativeManifests._winLookup: the user's key, then the machine's
       // 32-bit view, then its 64-bit view; Firefox's forks keep this
       // Mozilla key.
       {User(kMozillaKey), Machine32(kMozillaKey), Machine64(kMozillaKey)},
       {},
       kFirefoxAddonId,
       {},
       L"Firefox's code (NativeManifests.sys.mjs, WindowsRegistry.sys.mjs, native_manifest.json)"},
  };
  return models;
}

namespace {

struct TRawValue {
  DWORD Type = REG_NONE;
  std::vector<BYTE> Data;
};

std::optional<TRawValue> QueryDefault(HKEY key) {
  TRawValue value;
  DWORD size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &value.Type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  value.Data.resize(size);
  if (RegQueryValueExW(key, nullptr, nullptr, &value.Type, value.Data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.Data.resize(size);
  return value;
}

// The text up to its first NUL, as a C string reads it.
std::wstring CString(const std::vector<BYTE>& data) {
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  const size_t nul = text.find(L'\0');
  if (nul != std::wstring::npos) text.resize(nul);
  return text;
}

std::wstring TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_QWORD: return L"REG_QWORD";
    case REG_BINARY: return L"REG_BINARY";
    case REG_NONE: return L"REG_NONE";
    default: return L"type " + std::to_wstring(type);
  }
}

// base::win::RegKey::ReadValue into a string: REG_SZ as it is, REG_EXPAND_SZ
// expanded (1024 characters at most after expansion), every other type
// unreadable, which Chromium takes for "not here" and searches on.
TKeyRead ReadAsChromium(const TRawValue& value) {
  TKeyRead read;
  constexpr DWORD kMaxLength = 1024;
  if (value.Type == REG_SZ) {
    read.Outcome = TKeyRead::Found;
    read.Path = CString(value.Data);
    return read;
  }
  if (value.Type == REG_EXPAND_SZ) {
    const std::wstring raw = CString(value.Data);
    wchar_t expanded[kMaxLength];
    const DWORD length = ExpandEnvironmentStringsW(raw.c_str(), expanded, kMaxLength);
    if (length == 0 || length > kMaxLength) {
      read.Reason = L"its REG_EXPAND_SZ default value does not expand within 1024 characters";
      return read;
    }
    read.Outcome = TKeyRead::Found;
    read.Path = expanded;
    return read;
  }
  read.Reason = L"its default value is " + TypeName(value.Type) + L", which the browser does not read";
  return read;
}

// WindowsRegistry.readRegKey and what _winLookup does with its answer: a
// REG_SZ is the path; REG_MULTI_SZ comes back as a list and REG_DWORD as a
// number, and either, unless empty or zero, fails the lookup when it is
// treated as a path; any other type (REG_EXPAND_SZ too) is skipped like a
// missing value.
TKeyRead ReadAsFirefox(const TRawValue& value) {
  TKeyRead read;
  if (value.Type == REG_SZ) {
    read.Path = CString(value.Data);
    // An empty path is "no path": Firefox looks on.
    read.Outcome = read.Path.empty() ? TKeyRead::Missing : TKeyRead::Found;
    if (read.Path.empty()) read.Reason = L"its default value is empty";
    return read;
  }
  if (value.Type == REG_DWORD && value.Data.size() >= sizeof(DWORD)) {
    DWORD number = 0;
    memcpy(&number, value.Data.data(), sizeof(number));
    if (number == 0) {
      read.Reason = L"its default value is the number 0";
      return read;
    }
    read.Outcome = TKeyRead::Stops;
    read.Reason = L"its default value is a REG_DWORD, which Firefox reads as a number and fails on as a path";
    return read;
  }
  if (value.Type == REG_MULTI_SZ) {
    // A list is never "empty" to JavaScript.
    read.Outcome = TKeyRead::Stops;
    read.Reason = L"its default value is a REG_MULTI_SZ, which Firefox reads as a list and fails on as a path";
    return read;
  }
  read.Reason = L"its default value is " + TypeName(value.Type) + L", which Firefox does not read";
  return read;
}

}  // namespace

TKeyRead ReadManifestPath(TBrowserFamily family, HKEY key) {
  const std::optional<TRawValue> value = QueryDefault(key);
  if (!value) {
    TKeyRead read;
    read.Reason = L"it has no default value";
    return read;
  }
  return family == TBrowserFamily::Chromium ? ReadAsChromium(*value) : ReadAsFirefox(*value);
}

bool IsAbsoluteWindowsPath(std::wstring_view path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool drive = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                     path[1] == L':' && separator(path[2]);
  const bool unc = path.size() >= 2 && separator(path[0]) && separator(path[1]);
  return drive || unc;
}
