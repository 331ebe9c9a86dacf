#include "tools/HostCheck.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "host/Extensions.h"
#include "host/Probes.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "rtl/Json.h"

namespace {

enum class TManifestKind { Chromium, Firefox };

struct TBrowser {
  std::wstring_view Name;
  std::wstring_view KeyParent;  // under Software of HKCU and HKLM, without the host's name
  TManifestKind Kind;
  std::wstring_view ExtensionId;  // whose origin or add-on ID the manifest must allow
  // Where an administrator's policies for the browser live (under
  // Software\Policies of HKLM and HKCU); empty when it has no policy that
  // turns off the user's hosts.
  std::wstring_view PolicyKey;
};

// Brave and Opera read Chrome's key; Edge and Chromium have their own, and so
// does Vivaldi.
constexpr TBrowser kBrowsers[] = {
    {L"Google Chrome (also Brave, Opera)", L"Google\\Chrome\\NativeMessagingHosts\\", TManifestKind::Chromium,
     kChromeExtensionId, L"Google\\Chrome"},
    {L"Microsoft Edge", L"Microsoft\\Edge\\NativeMessagingHosts\\", TManifestKind::Chromium, kEdgeExtensionId,
     L"Microsoft\\Edge"},
    {L"Chromium", L"Chromium\\NativeMessagingHosts\\", TManifestKind::Chromium, kChromeExtensionId, L"Chromium"},
    {L"Mozilla Firefox", L"Mozilla\\NativeMessagingHosts\\", TManifestKind::Firefox, kFirefoxAddonId, L""},
    {L"Vivaldi", L"Vivaldi\\NativeMessagingHosts\\", TManifestKind::Chromium, kChromeExtensionId, L""},
};

// Where the browsers look, in their order: the user's key, then the
// machine's, the 32-bit view before the 64-bit one (a 64-bit browser reads
// both; the 32-bit view is what older installers wrote).
struct TLocation {
  HKEY Root;
  REGSAM View;
  std::wstring_view Label;  // how regedit shows the key's Software
};
const TLocation kLocations[] = {
    {HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"HKCU\\Software\\"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"HKLM\\Software\\WOW6432Node\\"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"HKLM\\Software\\"},
};

// Manifests are a few hundred bytes; anything this large is not one.
constexpr DWORD kMaxManifestSize = 1 << 20;

std::wstring Quoted(std::wstring_view text) { return L"\"" + std::wstring(text) + L"\""; }

bool IsFullPath(std::wstring_view path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring DirectoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The key's default value as text; nothing when it has none or it is not text.
std::optional<std::wstring> DefaultValue(HKEY key) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (type == REG_EXPAND_SZ) {
    // The Chromium browsers expand such a value, so the check does too.
    std::vector<wchar_t> expanded(32768);
    const DWORD length = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
    if (length == 0 || length > expanded.size()) return std::nullopt;
    text = expanded.data();
  }
  return text;
}

// The whole file, or nothing with `error` set.
std::optional<std::vector<uint8_t>> ReadManifest(const std::wstring& path, std::wstring& error) {
  TUniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    error = L"cannot open the manifest " + path + L" (error " + std::to_wstring(code) + L")";
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > kMaxManifestSize) {
    error = L"the manifest " + path + L" is not valid JSON (larger than 1 MiB)";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())) {
    const DWORD code = GetLastError();
    error = L"cannot read the manifest " + path + L" (error " + std::to_wstring(code) + L")";
    return std::nullopt;
  }
  return bytes;
}

const TJSONValue* StringMember(const TJSONObject& manifest, std::u16string_view name) {
  const TJSONValue* value = manifest.FindValue(name);
  return value != nullptr && value->Kind() == TJSONKind::String ? value : nullptr;
}

bool ArrayHolds(const TJSONValue* array, std::wstring_view text) {
  if (array == nullptr || array->Kind() != TJSONKind::Array) return false;
  const auto& items = static_cast<const TJSONArray&>(*array);
  for (size_t i = 0; i < items.Count(); ++i) {
    const TJSONValue& item = items.Items(i);
    if (item.Kind() == TJSONKind::String && ToWide(static_cast<const TJSONString&>(item).Value()) == text) return true;
  }
  return false;
}

// Follows the manifest to the host; false with the reason at the first fault.
bool CheckManifest(const TBrowser& browser, TBrowserCheck& check) {
  const auto broken = [&check](std::wstring reason) {
    check.Reason = std::move(reason);
    return false;
  };
  if (!IsFullPath(check.Manifest)) return broken(L"the key names the manifest without a full path: " + check.Manifest);
  if (!FileExists(check.Manifest)) return broken(L"the key names a missing file: " + check.Manifest);
  std::wstring error;
  const auto bytes = ReadManifest(check.Manifest, error);
  if (!bytes) return broken(error);

  TJSONObject manifest;
  const int64_t end = manifest.Parse(bytes->data(), bytes->size());
  bool valid = end >= 0;
  for (size_t i = valid ? static_cast<size_t>(end) : 0; valid && i < bytes->size(); ++i) {
    const uint8_t c = (*bytes)[i];
    valid = c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  if (!valid) return broken(L"the manifest " + check.Manifest + L" is not valid JSON");

  const TJSONValue* name = StringMember(manifest, u"name");
  if (name == nullptr) return broken(L"the manifest has no \"name\"");
  if (ToWide(name->AsString()) != kNativeHostName)
    return broken(L"the manifest's \"name\" is " + Quoted(ToWide(name->AsString())) + L", not " +
                  Quoted(kNativeHostName));
  const TJSONValue* type = StringMember(manifest, u"type");
  if (type == nullptr) return broken(L"the manifest has no \"type\"");
  if (type->AsString() != u"stdio")
    return broken(L"the manifest's \"type\" is " + Quoted(ToWide(type->AsString())) + L", not \"stdio\"");

  // Both browser families refuse a manifest without a description.
  const TJSONValue* description = StringMember(manifest, u"description");
  if (description == nullptr || description->AsString().empty())
    return broken(L"the manifest has no \"description\"");

  const TJSONValue* path = StringMember(manifest, u"path");
  if (path == nullptr || path->AsString().empty()) return broken(L"the manifest has no \"path\"");
  std::wstring host = ToWide(path->AsString());
  // A relative path is taken from the manifest's own folder, as the browsers
  // do on Windows.
  if (!IsFullPath(host)) host = DirectoryOf(check.Manifest) + host;
  for (wchar_t& c : host) {
    if (c == L'/') c = L'\\';
  }
  check.Host = host;
  if (!FileExists(host))
    return broken(L"the manifest's \"path\" " + Quoted(ToWide(path->AsString())) + L" resolves to " + host +
                  L", which does not exist");

  if (browser.Kind == TManifestKind::Chromium) {
    const std::wstring origin = L"chrome-extension://" + std::wstring(browser.ExtensionId) + L"/";
    if (!ArrayHolds(manifest.FindValue(u"allowed_origins"), origin))
      return broken(L"the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin " + origin);
  } else {
    const std::wstring addon = L"{" + std::wstring(browser.ExtensionId) + L"}";
    if (!ArrayHolds(manifest.FindValue(u"allowed_extensions"), addon))
      return broken(L"the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID " + addon);
  }

  // The host answers getVersion from Zerbaloc.exe beside it and relays only
  // to that one.
  const std::wstring application = DirectoryOf(host) + std::wstring(kApplicationFileName);
  if (!FileExists(application))
    return broken(std::wstring(kApplicationFileName) + L" is missing beside the host: " + application);
  if (!ReadFileVersion(host, check.HostVersion)) return broken(std::exchange(check.HostVersion, {}));
  if (!ReadFileVersion(application, check.ApplicationVersion))
    return broken(std::exchange(check.ApplicationVersion, {}));
  return true;
}

// The policy value that makes a Chromium browser ignore the user's hosts
// (NativeMessagingUserLevelHosts = 0), as "HKLM\...\Chrome
// NativeMessagingUserLevelHosts = 0"; empty when no policy says so. The
// machine's policy takes precedence over the user's.
std::wstring UserHostsTurnedOffBy(const TBrowser& browser) {
  if (browser.PolicyKey.empty()) return {};
  const std::wstring key = L"Software\\Policies\\" + std::wstring(browser.PolicyKey);
  const std::pair<HKEY, const wchar_t*> places[] = {{HKEY_LOCAL_MACHINE, L"HKLM\\"}, {HKEY_CURRENT_USER, L"HKCU\\"}};
  for (const auto& [root, label] : places) {
    DWORD value = 1;
    DWORD size = sizeof(value);
    if (RegGetValueW(root, key.c_str(), L"NativeMessagingUserLevelHosts", RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS)
      return value == 0 ? label + key + L" NativeMessagingUserLevelHosts = 0" : std::wstring();
  }
  return {};
}

TBrowserCheck CheckBrowser(const TBrowser& browser) {
  TBrowserCheck check;
  check.Browser = browser.Name;
  const std::wstring below = std::wstring(browser.KeyParent) + std::wstring(kNativeHostName);
  const std::wstring subkey = L"Software\\" + below;
  const std::wstring policy = UserHostsTurnedOffBy(browser);
  std::wstring keyWithoutValue;
  std::wstring ignoredUserKey;
  for (const TLocation& location : kLocations) {
    const bool ignored = location.Root == HKEY_CURRENT_USER && !policy.empty();
    HKEY opened = nullptr;
    if (RegOpenKeyExW(location.Root, subkey.c_str(), 0, KEY_QUERY_VALUE | location.View, &opened) != ERROR_SUCCESS)
      continue;
    const TUniqueRegKey key(opened);
    const std::wstring label = std::wstring(location.Label) + below;
    if (ignored) {
      ignoredUserKey = label;
      continue;
    }
    std::optional<std::wstring> manifest = DefaultValue(key.Get());
    // A key without a usable default value is passed over by the browser,
    // which goes on to the next place.
    if (!manifest || manifest->empty()) {
      if (keyWithoutValue.empty()) keyWithoutValue = label;
      continue;
    }
    check.Key = label;
    check.Manifest = std::move(*manifest);
    check.State = CheckManifest(browser, check) ? TBrowserState::Works : TBrowserState::Broken;
    return check;
  }
  if (!ignoredUserKey.empty()) {
    check.State = TBrowserState::Broken;
    check.Key = ignoredUserKey;
    check.Reason = L"the browser ignores the user's key " + ignoredUserKey + L": turned off by the policy " + policy;
  } else if (!keyWithoutValue.empty()) {
    check.State = TBrowserState::Broken;
    check.Key = keyWithoutValue;
    check.Reason = L"the key " + keyWithoutValue + L" has no default value naming a manifest";
  }
  return check;
}

}  // namespace

std::wstring_view StateName(TBrowserState state) {
  switch (state) {
    case TBrowserState::NotRegistered:
      return L"not registered";
    case TBrowserState::Works:
      return L"works";
    case TBrowserState::Broken:
      return L"broken";
  }
  return L"broken";
}

std::vector<TBrowserCheck> CheckBrowsers() {
  std::vector<TBrowserCheck> checks;
  for (const TBrowser& browser : kBrowsers) checks.push_back(CheckBrowser(browser));
  return checks;
}

std::wstring FormatChecks(const std::vector<TBrowserCheck>& checks) {
  std::wstring text;
  for (const TBrowserCheck& check : checks) {
    text += check.Browser + L": " + std::wstring(StateName(check.State));
    if (check.State == TBrowserState::Works) {
      text += L" (host " + check.HostVersion + L", " + std::wstring(kApplicationFileName) + L" " +
              check.ApplicationVersion + L"; " + check.Key + L" -> " + check.Manifest + L" -> " + check.Host + L")";
    } else if (check.State == TBrowserState::Broken) {
      text += L": " + check.Reason;
      if (!check.Key.empty() && check.Reason.find(check.Key) == std::wstring::npos) text += L" (" + check.Key + L")";
    }
    text += L"\n";
  }
  return text;
}

std::string FormatChecksJSON(const std::vector<TBrowserCheck>& checks) {
  TJSONObject document;
  auto browsers = std::make_unique<TJSONArray>();
  for (const TBrowserCheck& check : checks) {
    auto entry = std::make_unique<TJSONObject>();
    entry->AddPair(u"browser", FromWide(check.Browser));
    entry->AddPair(u"status", FromWide(StateName(check.State)));
    const std::pair<std::u16string_view, const std::wstring*> details[] = {
        {u"key", &check.Key},
        {u"manifest", &check.Manifest},
        {u"host", &check.Host},
        {u"hostVersion", &check.HostVersion},
        {u"applicationVersion", &check.ApplicationVersion},
        {u"reason", &check.Reason},
    };
    for (const auto& [name, value] : details) {
      if (!value->empty()) entry->AddPair(std::u16string(name), FromWide(*value));
    }
    browsers->Add(std::move(entry));
  }
  document.AddPair(u"browsers", std::move(browsers));
  document.AddPair(u"ok", ChecksExitCode(checks) == 0 ? TJSONValuePtr(std::make_unique<TJSONTrue>())
                                                      : TJSONValuePtr(std::make_unique<TJSONFalse>()));
  return Utf16ToUtf8(document.ToJSON());
}

int ChecksExitCode(const std::vector<TBrowserCheck>& checks) {
  bool registered = false;
  for (const TBrowserCheck& check : checks) {
    if (check.State == TBrowserState::Broken) return 1;
    registered = registered || check.State == TBrowserState::Works;
  }
  return registered ? 0 : 1;
}
