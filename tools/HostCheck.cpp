#include "tools/HostCheck.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>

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

// Text from a manifest, quoted on one line of the report: control
// characters are shown escaped, so that no manifest can break a line.
std::wstring Quoted(std::wstring_view text) {
  std::wstring quoted = L"\"";
  for (const wchar_t c : text) {
    if (c >= 0x20 && c != 0x7F) {
      quoted += c;
    } else {
      wchar_t escaped[8];
      swprintf(escaped, std::size(escaped), L"\\u%04X", static_cast<unsigned>(c));
      quoted += escaped;
    }
  }
  return quoted + L"\"";
}

bool IsFullPath(std::wstring_view path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

std::wstring FullPathOf(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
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
  const TJSONValue* value = manifest.FindValue(name).get();
  return value != nullptr && value->Kind() == TJSONKind::String ? value : nullptr;
}

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Whether `text` matches `pattern`, in which "*" stands for any run of
// characters and nothing else is special.
bool GlobMatches(std::wstring_view pattern, std::wstring_view text) {
  size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// One "allowed_origins" entry read as the Chromium browsers read it: a URL
// pattern of the extension scheme, without wildcard hosts. An entry that is
// not one makes them refuse the whole manifest.
struct TOriginPattern {
  std::wstring Fault;        // why the entry cannot stand; empty when it can
  bool MatchesNone = false;  // a "*" scheme stands for web schemes only
  std::wstring Host;         // lower case
  std::wstring Path;         // from its "/", "*" a wildcard
};

TOriginPattern ParseOriginPattern(std::wstring_view entry) {
  TOriginPattern pattern;
  const auto fault = [&pattern](std::wstring text) {
    pattern.Fault = std::move(text);
    return pattern;
  };
  if (entry == L"<all_urls>") return fault(L"matches every address, which \"allowed_origins\" does not allow");
  const size_t separator = entry.find(L"://");
  if (separator == std::wstring_view::npos)
    return fault(entry.find(L':') == std::wstring_view::npos ? L"is not a pattern (no scheme)"
                                                             : L"is not a pattern (wrong scheme separator)");
  const std::wstring_view scheme = entry.substr(0, separator);
  if (scheme == L"*") {
    pattern.MatchesNone = true;
  } else if (scheme != L"chrome-extension") {
    return fault(L"is not a pattern (a scheme other than chrome-extension)");
  }
  const size_t hostStart = separator + 3;
  const size_t hostEnd = entry.find(L'/', hostStart);
  if (hostEnd == hostStart) return fault(L"is not a pattern (empty host)");
  if (hostEnd == std::wstring_view::npos) return fault(L"is not a pattern (empty path)");
  std::wstring host(entry.substr(hostStart, hostEnd - hostStart));
  const bool anySubdomain = host == L"*" || host.starts_with(L"*.");
  if (anySubdomain) host.erase(0, host == L"*" ? 1 : 2);
  const size_t colon = host.find(L':');
  if (colon != std::wstring::npos) {
    // The extension scheme has no ports: only the port wildcard parses.
    if (host.substr(colon + 1) != L"*") return fault(L"is not a pattern (invalid port)");
    host.erase(colon);
  }
  if (host.find(L'*') != std::wstring::npos) return fault(L"is not a pattern (a wildcard inside the host)");
  if (anySubdomain) return fault(L"is not allowed (a wildcard host)");
  pattern.Host = LowerAscii(std::move(host));
  pattern.Path = entry.substr(hostEnd);
  return pattern;
}

// Firefox reads "allowed_extensions" as a list of add-on IDs: a GUID in
// braces or a name with an "@", letter case aside.
bool IsAddonId(std::wstring_view text) {
  static const std::wregex kAddonId(
      L"\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}|[a-z0-9\\-._]*@[a-z0-9\\-._]+",
      std::regex::icase);
  return std::regex_match(text.begin(), text.end(), kAddonId);
}

// Checks the manifest's list of who may call the host as the browser parses
// it: an entry it cannot read makes it refuse the whole manifest, for every
// extension. True when `allowed` is let in; false with the reason otherwise.
bool ListAllows(const TBrowser& browser, const TJSONObject& manifest, const std::wstring& allowed,
                std::wstring& reason) {
  const bool chromium = browser.Kind == TManifestKind::Chromium;
  const std::wstring name = chromium ? L"\"allowed_origins\"" : L"\"allowed_extensions\"";
  const TJSONValue* list = manifest.FindValue(chromium ? u"allowed_origins" : u"allowed_extensions").get();
  if (list == nullptr || list->Kind() != TJSONKind::Array ||
      (!chromium && static_cast<const TJSONArray&>(*list).Count() == 0)) {
    reason = L"the manifest has no " + name + L" list";
    return false;
  }
  const std::wstring refused = L", so the browser refuses the whole manifest";
  const auto& items = static_cast<const TJSONArray&>(*list);
  bool allows = false;
  for (size_t i = 0; i < items.Count(); ++i) {
    const TJSONValue& item = items.Items(i);
    if (item.Kind() != TJSONKind::String) {
      reason = L"the manifest's " + name + L" holds an entry that is not a string" + refused;
      return false;
    }
    const std::wstring entry = ToWide(static_cast<const TJSONString&>(item).Value());
    if (chromium) {
      const TOriginPattern pattern = ParseOriginPattern(entry);
      if (!pattern.Fault.empty()) {
        reason = L"the manifest's " + name + L" entry " + Quoted(entry) + L" " + pattern.Fault + refused;
        return false;
      }
      // The caller's origin is "chrome-extension://<id>/".
      allows =
          allows || (!pattern.MatchesNone && pattern.Host == browser.ExtensionId && GlobMatches(pattern.Path, L"/"));
    } else {
      if (!IsAddonId(entry)) {
        reason = L"the manifest's " + name + L" entry " + Quoted(entry) + L" is not an add-on ID" + refused;
        return false;
      }
      allows = allows || entry == allowed;
    }
  }
  if (!allows) {
    reason = chromium ? L"the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin " + allowed
                      : L"the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID " + allowed;
  }
  return allows;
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
  if (description == nullptr || description->AsString().empty()) return broken(L"the manifest has no \"description\"");

  const TJSONValue* path = StringMember(manifest, u"path");
  if (path == nullptr || path->AsString().empty()) return broken(L"the manifest has no \"path\"");
  std::wstring host = ToWide(path->AsString());
  // A relative path is taken from the manifest's own folder, as the browsers
  // do on Windows.
  if (!IsFullPath(host)) host = DirectoryOf(check.Manifest) + host;
  for (wchar_t& c : host) {
    if (c == L'/') c = L'\\';
  }
  // In the form the host finds itself under ("." and ".." resolved), which
  // is the folder it accepts the application from.
  host = FullPathOf(host);
  check.Host = host;
  if (!FileExists(host))
    return broken(L"the manifest's \"path\" " + Quoted(ToWide(path->AsString())) + L" resolves to " + host +
                  L", which does not exist");

  const std::wstring allowed = browser.Kind == TManifestKind::Chromium
                                   ? L"chrome-extension://" + std::wstring(browser.ExtensionId) + L"/"
                                   : L"{" + std::wstring(browser.ExtensionId) + L"}";
  std::wstring refusal;
  if (!ListAllows(browser, manifest, allowed, refusal)) return broken(std::move(refusal));
  check.Caller = allowed;
  if (!ReadFileVersion(host, check.HostVersion)) return broken(std::exchange(check.HostVersion, {}));

  // The host answers getVersion from Zerbaloc.exe beside it and relays only
  // to that one. Without it the browser still reaches the host, so this is
  // the application's fault, not the browser's.
  const std::wstring application = DirectoryOf(host) + std::wstring(kApplicationFileName);
  if (!FileExists(application)) {
    check.ApplicationProblem = L"missing beside the host: " + application;
  } else if (!ReadFileVersion(application, check.ApplicationVersion)) {
    check.ApplicationProblem = std::exchange(check.ApplicationVersion, {});
  }
  return true;
}

// Where a Chromium browser reads its administrator's policies: the
// machine's, then the user's. A policy set in both places is taken from the
// machine's.
struct TPolicyPlace {
  HKEY Root;
  std::wstring_view Label;
};
const TPolicyPlace kPolicyPlaces[] = {{HKEY_LOCAL_MACHINE, L"HKLM\\"}, {HKEY_CURRENT_USER, L"HKCU\\"}};

std::wstring PolicyKey(const TBrowser& browser) { return L"Software\\Policies\\" + std::wstring(browser.PolicyKey); }

// The policy value that makes a Chromium browser ignore the user's hosts
// (NativeMessagingUserLevelHosts = 0), as "HKLM\...\Chrome
// NativeMessagingUserLevelHosts = 0"; empty when no policy says so.
std::wstring UserHostsTurnedOffBy(const TBrowser& browser) {
  if (browser.PolicyKey.empty()) return {};
  const std::wstring key = PolicyKey(browser);
  for (const TPolicyPlace& place : kPolicyPlaces) {
    DWORD value = 1;
    DWORD size = sizeof(value);
    if (RegGetValueW(place.Root, key.c_str(), L"NativeMessagingUserLevelHosts", RRF_RT_REG_DWORD, nullptr, &value,
                     &size) == ERROR_SUCCESS)
      return value == 0 ? std::wstring(place.Label) + key + L" NativeMessagingUserLevelHosts = 0" : std::wstring();
  }
  return {};
}

// A list policy as the registry holds it: a key of that name whose string
// values are the entries. Taken from the first place that has it, under its
// name or, failing that anywhere, under the name it had before (the
// browsers still read those).
struct TListPolicy {
  std::wstring Key;  // as shown, e.g. HKLM\Software\Policies\Google\Chrome\NativeMessagingBlocklist
  std::vector<std::wstring> Entries;
};

std::optional<TListPolicy> ReadListPolicy(const TBrowser& browser, std::initializer_list<std::wstring_view> names) {
  for (const std::wstring_view name : names) {
    const std::wstring key = PolicyKey(browser) + L"\\" + std::wstring(name);
    for (const TPolicyPlace& place : kPolicyPlaces) {
      HKEY opened = nullptr;
      if (RegOpenKeyExW(place.Root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) continue;
      const TUniqueRegKey owner(opened);
      TListPolicy policy{std::wstring(place.Label) + key, {}};
      for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        DWORD type = 0;
        wchar_t data[1024];
        DWORD size = sizeof(data) - sizeof(wchar_t);
        const LSTATUS status =
            RegEnumValueW(opened, index, valueName, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        data[size / sizeof(wchar_t)] = L'\0';
        policy.Entries.emplace_back(data);
      }
      return policy;
    }
  }
  return std::nullopt;
}

bool Lists(const TListPolicy& policy, std::wstring_view entry) {
  return std::find(policy.Entries.begin(), policy.Entries.end(), entry) != policy.Entries.end();
}

// Why the browser's block list keeps it from starting the host (which it
// checks before it looks for the host at all); empty when it does not. The
// host's own name in the allow list lifts either block.
std::wstring BlockedBy(const TBrowser& browser) {
  if (browser.PolicyKey.empty()) return {};
  const auto blocklist = ReadListPolicy(browser, {L"NativeMessagingBlocklist", L"NativeMessagingBlacklist"});
  if (!blocklist) return {};
  const std::wstring_view entry = Lists(*blocklist, kNativeHostName) ? kNativeHostName : std::wstring_view(L"*");
  if (!Lists(*blocklist, entry)) return {};
  const auto allowlist = ReadListPolicy(browser, {L"NativeMessagingAllowlist", L"NativeMessagingWhitelist"});
  if (allowlist && Lists(*allowlist, kNativeHostName)) return {};
  return L"the policy " + blocklist->Key + L" blocks " + Quoted(entry) + L", and no NativeMessagingAllowlist names " +
         Quoted(kNativeHostName);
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
    // A key without a default text value is passed over, and the browser
    // goes on to the next place. An empty text is the end of the lookup for
    // the Chromium browsers (it is no full path); Firefox passes it over.
    if (!manifest || (manifest->empty() && browser.Kind == TManifestKind::Firefox)) {
      if (keyWithoutValue.empty()) keyWithoutValue = label;
      continue;
    }
    check.Key = label;
    check.Manifest = std::move(*manifest);
    if (check.Manifest.empty()) {
      check.State = TBrowserState::Broken;
      check.Reason = L"the key " + label + L" has an empty default value, and the browser looks no further";
    } else {
      check.State = CheckManifest(browser, check) ? TBrowserState::Works : TBrowserState::Broken;
    }
    break;
  }
  if (check.State == TBrowserState::NotRegistered) {
    if (!ignoredUserKey.empty()) {
      check.State = TBrowserState::Broken;
      check.Key = ignoredUserKey;
      check.Reason = L"the browser ignores the user's key " + ignoredUserKey + L": turned off by the policy " + policy;
    } else if (!keyWithoutValue.empty()) {
      check.State = TBrowserState::Broken;
      check.Key = keyWithoutValue;
      check.Reason = L"the key " + keyWithoutValue + L" has no default value naming a manifest";
    }
  }
  if (check.State != TBrowserState::NotRegistered) {
    std::wstring blocked = BlockedBy(browser);
    if (!blocked.empty()) {
      check.State = TBrowserState::Broken;
      check.Reason = std::move(blocked);
      check.ApplicationProblem.clear();
    }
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

namespace {

// Each fault of the desktop application once, however many browsers reach
// the host it belongs to, in the order of the browsers.
std::vector<std::wstring> ApplicationProblems(const std::vector<TBrowserCheck>& checks) {
  std::vector<std::wstring> problems;
  for (const TBrowserCheck& check : checks) {
    if (!check.ApplicationProblem.empty() &&
        std::find(problems.begin(), problems.end(), check.ApplicationProblem) == problems.end())
      problems.push_back(check.ApplicationProblem);
  }
  return problems;
}

}  // namespace

std::wstring FormatChecks(const std::vector<TBrowserCheck>& checks) {
  std::wstring text;
  for (const TBrowserCheck& check : checks) {
    text += check.Browser + L": " + std::wstring(StateName(check.State));
    if (check.State == TBrowserState::Works) {
      text += L" (host " + check.HostVersion;
      if (!check.ApplicationVersion.empty())
        text += L", " + std::wstring(kApplicationFileName) + L" " + check.ApplicationVersion;
      text += L"; " + check.Key + L" -> " + check.Manifest + L" -> " + check.Host + L")";
    } else if (check.State == TBrowserState::Broken) {
      text += L": " + check.Reason;
      if (!check.Key.empty() && check.Reason.find(check.Key) == std::wstring::npos) text += L" (" + check.Key + L")";
    }
    text += L"\n";
  }
  for (const std::wstring& problem : ApplicationProblems(checks))
    text += std::wstring(kApplicationFileName) + L": " + problem + L"\n";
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
  auto problems = std::make_unique<TJSONArray>();
  for (const std::wstring& problem : ApplicationProblems(checks))
    problems->Add(std::make_unique<TJSONString>(TJSONText(FromWide(problem))));
  document.AddPair(u"applicationProblems", std::move(problems));
  document.AddPair(u"ok", ChecksExitCode(checks) == 0 ? TJSONValuePtr(std::make_unique<TJSONTrue>())
                                                      : TJSONValuePtr(std::make_unique<TJSONFalse>()));
  return Utf16ToUtf8(document.ToJSON());
}

int ChecksExitCode(const std::vector<TBrowserCheck>& checks) {
  bool registered = false;
  for (const TBrowserCheck& check : checks) {
    if (check.State == TBrowserState::Broken || !check.ApplicationProblem.empty()) return 1;
    registered = registered || check.State == TBrowserState::Works;
  }
  return registered ? 0 : 1;
}
