#pragma once
// How each browser family reads and validates a native messaging manifest,
// and whether the manifest lets the Zerbaloc extension start the host:
// Chromium's NativeMessagingHostManifest and launch_context, Firefox's
// native_manifest.json schema and NativeManifests / NativeMessaging.

#include <string>
#include <string_view>

#include "tools/BrowserModels.h"

struct TManifestVerdict {
  bool Accepted = false;
  std::wstring Reason;  // when not: the first fault the browser runs into
  std::wstring Host;    // the program the browser would start, once "path" is read
  std::wstring Caller;  // accepted: the origin or add-on ID the host is started with
};

// `bytes` is the manifest file's content, `manifestPath` the full path the
// registry named.
TManifestVerdict JudgeManifest(const TBrowserModel& browser, const std::wstring& manifestPath, std::string_view bytes);

// Text from a manifest, quoted on one line of the report: control
// characters are shown escaped, so that no manifest can break a line.
std::wstring Quoted(std::wstring_view text);
