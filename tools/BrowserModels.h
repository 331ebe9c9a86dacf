#pragma once
// One model per browser of where it looks for a native messaging host and
// how it reads what it finds there, each taken from the browser's own code
// (Chromium, Firefox) or, where that cannot be read, its maker's
// documentation (Edge). A browser whose rules neither says (Opera) carries
// the text that says so instead of a guess.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TBrowserFamily { Chromium, Firefox };

// One registry key a browser opens in its search, in its order.
struct TLookupPlace {
  HKEY Root;
  REGSAM View;                 // KEY_WOW64_32KEY or KEY_WOW64_64KEY
  std::wstring_view Parent;    // below Software, e.g. L"Google\\Chrome\\NativeMessagingHosts"
  std::wstring_view Label;     // how regedit shows Software, e.g. L"HKLM\\Software\\WOW6432Node\\"
};

struct TBrowserModel {
  std::wstring_view Name;  // as shown, e.g. L"Google Chrome"
  TBrowserFamily Family = TBrowserFamily::Chromium;
  std::vector<TLookupPlace> Places;
  // Below Software\Policies; empty when the browser reads no native
  // messaging policy there (Firefox) or where it does is not known.
  std::wstring_view PolicyKey;
  // Whose origin or add-on ID the manifest must allow.
  std::wstring_view ExtensionId;
  // Set when the browser's rules cannot be known: the whole verdict.
  std::wstring_view Unknown;
  // Where the model comes from, shown with --json.
  std::wstring_view Source;
};

// Every browser, in the order shown.
const std::vector<TBrowserModel>& BrowserModels();

// What a browser's read of a key's default value gave.
struct TKeyRead {
  enum TOutcome {
    Missing,   // no key or no usable value: the browser goes on to the next place
    Found,     // a manifest path (possibly empty or relative: the caller judges it)
    Stops,     // the read itself ends the search with an error
  } Outcome = Missing;
  std::wstring Path;    // Found: the text, REG_EXPAND_SZ already expanded where the browser does
  std::wstring Reason;  // Missing with a value of the wrong kind, or Stops: why
};

// Reads the default value of `key` (an open key) as the browser family does.
TKeyRead ReadManifestPath(TBrowserFamily family, HKEY key);

// Whether Chromium's FilePath::IsAbsolute takes `path` as absolute on
// Windows: a drive letter, a colon and a separator, or two separators.
bool IsAbsoluteWindowsPath(std::wstring_view path);
