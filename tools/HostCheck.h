#pragma once
// Why a browser can or cannot reach the host: for each browser, the lookup
// the browser itself makes (tools/BrowserModels.h), its administrator's
// policies (tools/BrowserPolicies.h), the manifest the lookup finds, read
// by that browser's rules (tools/ManifestRules.h), the host it names, and
// what would start that host (tools/LaunchEnvironment.h). Reads only;
// nothing on the machine is changed. The report is in HostCheckReport.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "tools/LaunchEnvironment.h"

enum class TBrowserState { NotRegistered, Works, Broken, Unknown };

struct TBrowserCheck {
  std::wstring Browser;  // as shown to people, e.g. "Google Chrome"
  std::wstring Source;   // where the browser's model comes from
  TBrowserState State = TBrowserState::NotRegistered;
  // What the lookup found, as far as it got.
  std::wstring Key;       // e.g. HKCU\Software\Google\Chrome\NativeMessagingHosts\com.zerbaloc.messaging_host
  bool UserKey = false;   // Key is the user's (HKCU), which the user can change
  std::wstring Manifest;  // full path of the manifest the key names
  std::wstring Host;      // full path "path" resolves to
  std::wstring HostVersion;
  std::wstring ApplicationVersion;  // of Zerbaloc.exe beside the host
  std::wstring Reason;              // set when broken: the first fault the browser would run into; when not
                                    // known: why
  // Set when the browser reaches the host but Zerbaloc.exe beside it is
  // missing or unreadable: the host then answers without it. Shown once for
  // all browsers that reach that host.
  std::wstring ApplicationProblem;
  // Who the browser tells the host is calling, once the manifest allows it:
  // the extension's origin (chrome-extension://<id>/) or the add-on ID.
  std::wstring Caller;
  // Once the manifest is accepted: how the browser starts the host.
  TLaunchCheck Launch;
  bool Chromium = true;  // the browser family: Chromium's or Firefox's
  std::wstring PipePrefix;  // Chromium family: what its pipes' names begin with
};

// Every browser, in the order shown.
std::vector<TBrowserCheck> CheckBrowsers();

// One line per browser, then one per fault of the desktop application.
std::wstring FormatChecks(const std::vector<TBrowserCheck>& checks);
// One JSON document (ASCII) for support tools.
std::string FormatChecksJSON(const std::vector<TBrowserCheck>& checks);

// 0 when at least one browser is registered, every registered one works and
// the desktop application is there for it; 1 otherwise. A browser whose
// rules are not known counts neither way.
int ChecksExitCode(const std::vector<TBrowserCheck>& checks);

std::wstring_view StateName(TBrowserState state);
