#include "tools/HostCheck.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "host/Extensions.h"
#include "host/Probes.h"
#include "rtl/Handles.h"
#include "tools/BrowserModels.h"
#include "tools/BrowserPolicies.h"
#include "tools/ManifestRules.h"

namespace {

// Manifests are a few hundred bytes; the check reads no more than this.
constexpr DWORD kMaxManifestSize = 1 << 20;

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

// The whole file, or nothing with `error` set (both browsers stop there:
// a key naming a file they cannot read ends the lookup).
std::optional<std::string> ReadManifest(const std::wstring& path, std::wstring& error) {
  TUniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                ? L"the key names a missing file: " + path
                : L"cannot open the manifest " + path + L" (error " + std::to_wstring(code) + L")";
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > kMaxManifestSize) {
    error = L"the manifest " + path + L" is larger than 1 MiB, which no manifest is";
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())) {
    const DWORD code = GetLastError();
    error = L"cannot read the manifest " + path + L" (error " + std::to_wstring(code) + L")";
    return std::nullopt;
  }
  return bytes;
}

bool Lists(const TListPolicy& policy, std::wstring_view entry) {
  return std::find(policy.Entries.begin(), policy.Entries.end(), entry) != policy.Entries.end();
}

// A list policy under its name or, when that is not set, the name it had
// before (the browsers still map the old one onto the new).
std::optional<TListPolicy> ReadRenamedList(const TBrowserModel& browser, std::wstring_view name,
                                           std::wstring_view oldName) {
  if (auto policy = ReadListPolicy(browser.PolicyKey, name)) return policy;
  return ReadListPolicy(browser.PolicyKey, oldName);
}

// Why the browser's block list keeps it from starting the host (which it
// checks before it looks for the host at all); empty when it does not. The
// host's own name in the allow list lifts either block.
std::wstring BlockedBy(const TBrowserModel& browser) {
  if (browser.PolicyKey.empty()) return {};
  const auto blocklist = ReadRenamedList(browser, L"NativeMessagingBlocklist", L"NativeMessagingBlacklist");
  if (!blocklist) return {};
  const std::wstring_view entry = Lists(*blocklist, kNativeHostName) ? kNativeHostName : std::wstring_view(L"*");
  if (!Lists(*blocklist, entry)) return {};
  const auto allowlist = ReadRenamedList(browser, L"NativeMessagingAllowlist", L"NativeMessagingWhitelist");
  if (allowlist && Lists(*allowlist, kNativeHostName)) return {};
  return L"the policy " + blocklist->Where + L" blocks " + Quoted(entry) + L", and no NativeMessagingAllowlist names " +
         Quoted(kNativeHostName);
}

// The policy that makes a Chromium browser skip the user's keys
// (NativeMessagingUserLevelHosts false); empty when none does.
std::wstring UserHostsTurnedOffBy(const TBrowserModel& browser) {
  if (browser.PolicyKey.empty()) return {};
  const auto policy = ReadBooleanPolicy(browser.PolicyKey, L"NativeMessagingUserLevelHosts");
  return policy && !policy->Value ? policy->Where + L" = 0" : std::wstring();
}

void JudgeFoundManifest(const TBrowserModel& browser, TBrowserCheck& check) {
  const auto broken = [&check](std::wstring reason) {
    check.State = TBrowserState::Broken;
    check.Reason = std::move(reason);
  };
  std::wstring error;
  const std::optional<std::string> bytes = ReadManifest(check.Manifest, error);
  if (!bytes) return broken(std::move(error));
  const TManifestVerdict verdict = JudgeManifest(browser, check.Manifest, *bytes);
  check.Host = verdict.Host.empty() ? std::wstring() : FullPathOf(verdict.Host);
  if (!verdict.Accepted) return broken(verdict.Reason);
  check.Caller = verdict.Caller;
  if (!ReadFileVersion(check.Host, check.HostVersion)) return broken(std::exchange(check.HostVersion, {}));

  check.Launch = CheckLaunch(browser, check.Host);
  if (!check.Launch.Faults.empty()) return broken(L"the host cannot be started " + check.Launch.Faults.front());
  check.State = TBrowserState::Works;

  // The host answers getVersion from Zerbaloc.exe beside it and relays only
  // to that one. Without it the browser still reaches the host, so this is
  // the application's fault, not the browser's.
  const std::wstring application = DirectoryOf(check.Host) + std::wstring(kApplicationFileName);
  if (!FileExists(application)) {
    check.ApplicationProblem = L"missing beside the host: " + application;
  } else if (!ReadFileVersion(application, check.ApplicationVersion)) {
    check.ApplicationProblem = std::exchange(check.ApplicationVersion, {});
  }
}

TBrowserCheck CheckBrowser(const TBrowserModel& browser) {
  TBrowserCheck check;
  check.Browser = browser.Name;
  check.Source = browser.Source;
  check.Chromium = browser.Family == TBrowserFamily::Chromium;
  check.PipePrefix = browser.ExtensionId == kEdgeExtensionId ? L"LOCAL\\edge" : L"chrome";
  if (!browser.Unknown.empty()) {
    check.State = TBrowserState::Unknown;
    check.Reason = browser.Unknown;
    return check;
  }
  const std::wstring userHostsOff = UserHostsTurnedOffBy(browser);
  std::wstring skipped;  // the first key passed over for its value, and why
  std::wstring ignoredUserKey;
  for (const TLookupPlace& place : browser.Places) {
    const std::wstring below = std::wstring(place.Parent) + L"\\" + std::wstring(kNativeHostName);
    const std::wstring label = std::wstring(place.Label) + below;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(place.Root, (L"Software\\" + below).c_str(), 0, KEY_QUERY_VALUE | place.View, &opened) !=
        ERROR_SUCCESS)
      continue;
    const TUniqueRegKey key(opened);
    if (place.Root == HKEY_CURRENT_USER && !userHostsOff.empty()) {
      if (ignoredUserKey.empty()) ignoredUserKey = label;
      continue;
    }
    const TKeyRead read = ReadManifestPath(browser.Family, key.Get());
    if (read.Outcome == TKeyRead::Missing) {
      if (skipped.empty()) skipped = L"the key " + label + L" is passed over: " + read.Reason;
      continue;
    }
    check.Key = label;
    check.UserKey = place.Root == HKEY_CURRENT_USER;
    if (read.Outcome == TKeyRead::Stops) {
      check.State = TBrowserState::Broken;
      check.Reason = L"the key " + label + L": " + read.Reason + L", and the browser looks no further";
      break;
    }
    check.Manifest = read.Path;
    if (browser.Family == TBrowserFamily::Chromium && !IsAbsoluteWindowsPath(check.Manifest)) {
      // FindManifest wants a full path and stops when the first value it
      // reads is not one.
      check.State = TBrowserState::Broken;
      check.Reason = check.Manifest.empty()
                         ? L"the key " + label + L" has an empty default value, and the browser looks no further"
                         : L"the key " + label + L" names " + Quoted(check.Manifest) +
                               L", which is not a full path, and the browser looks no further";
      break;
    }
    if (browser.Family == TBrowserFamily::Firefox) std::replace(check.Manifest.begin(), check.Manifest.end(), L'/', L'\\');
    JudgeFoundManifest(browser, check);
    break;
  }
  if (check.State == TBrowserState::NotRegistered) {
    if (!ignoredUserKey.empty()) {
      check.State = TBrowserState::Broken;
      check.Key = ignoredUserKey;
      check.UserKey = true;
      check.Reason = L"the browser ignores the user's key " + ignoredUserKey + L": turned off by the policy " +
                     userHostsOff;
    } else if (!skipped.empty()) {
      check.State = TBrowserState::Broken;
      check.Reason = skipped + L"; no other key registers the host";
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

std::vector<TBrowserCheck> CheckBrowsers() {
  std::vector<TBrowserCheck> checks;
  for (const TBrowserModel& browser : BrowserModels()) checks.push_back(CheckBrowser(browser));
  return checks;
}
