#pragma once
// Why a browser can or cannot reach the host: for each browser, the lookup
// the browser itself makes (its registry key, current user first, then the
// machine), the manifest that key names, and the host that manifest names.
// Reads only; nothing on the machine is changed.

#include <string>
#include <string_view>
#include <vector>

enum class TBrowserState { NotRegistered, Works, Broken };

struct TBrowserCheck {
  std::wstring Browser;  // as shown to people, e.g. "Google Chrome (also Brave, Opera)"
  TBrowserState State = TBrowserState::NotRegistered;
  // What the lookup found, as far as it got.
  std::wstring Key;       // e.g. HKCU\Software\Google\Chrome\NativeMessagingHosts\com.zerbaloc.messaging_host
  std::wstring Manifest;  // full path of the manifest the key names
  std::wstring Host;      // full path "path" resolves to
  std::wstring HostVersion;
  std::wstring ApplicationVersion;  // of Zerbaloc.exe beside the host
  std::wstring Reason;              // set when broken: the first fault the browser would run into
  // Set when the browser reaches the host but Zerbaloc.exe beside it is
  // missing or unreadable: the host then answers without it. Shown once for
  // all browsers that reach that host.
  std::wstring ApplicationProblem;
  // Who the browser tells the host is calling, once the manifest allows it:
  // the extension's origin (chrome-extension://<id>/) or the add-on ID.
  std::wstring Caller;
};

// Every browser, in the order shown.
std::vector<TBrowserCheck> CheckBrowsers();

// One line per browser, then one per fault of the desktop application.
std::wstring FormatChecks(const std::vector<TBrowserCheck>& checks);
// One JSON document (ASCII) for support tools.
std::string FormatChecksJSON(const std::vector<TBrowserCheck>& checks);

// 0 when at least one browser is registered, every registered one works and
// the desktop application is there for it; 1 otherwise.
int ChecksExitCode(const std::vector<TBrowserCheck>& checks);

std::wstring_view StateName(TBrowserState state);
