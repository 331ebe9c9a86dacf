// zbHostCheck.exe as installed: all well, then each fault a user's machine
// can have, made on purpose and put right again, named on the line of the
// browser it breaks.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/Extensions.h"
#include "rtl/Encoding.h"
#include "rtl/Json.h"
#include "tests/installer/Installer.h"

namespace {

// Runs the installed checker as a separate process, turns its printed lines into a report keyed by
// browser name, and compares that report with what the registry, the manifests and the policies
// should lead to. The faults are real changes to this machine's registry and to the installed
// files. A change that must be undone is tied to an object whose destructor undoes it, so a case
// makes its change, runs the checker and lets the object go before the next run. The fixture
// installs the user's package before a test and uninstalls it after; the last test installs the
// machine's package itself. The order of this list counts: the JSON test expects Firefox at index
// 6, and the last test's table has one column for each entry.
const std::vector<std::string> kBrowsers = {kChrome, kEdge, kChromium, kBrave, kVivaldi, kOpera, kFirefox};
// What the check says of the one browser whose rules cannot be read.
const std::string kOperaLine = "not known: Opera's code cannot be read";
// The line about the desktop application, when it has a fault.
const std::string kApplication = "Zerbaloc.exe";

// The path carries no root, so the same text is used under HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE; expected lines put "HKCU\" or "HKLM\" in front of it.
const std::wstring kChromeKey = Registrations()[0].Key;
const std::wstring kFirefoxKey = Registrations()[3].Key;  // Chrome, Edge, Chromium, Firefox

struct TReport {
  long ExitCode = -1;
  // The tests look lines up with operator[], which needs a report that is not const. A browser the
  // checker did not mention gives an empty string, so the comparison fails with a message instead
  // of throwing.
  std::map<std::string, std::string> Lines;  // browser -> the rest of its line
  // Counts lines that match no known name too, so comparing it with the expected number catches a
  // line that is extra, repeated or unknown, which the map alone would not show.
  size_t LineCount = 0;                      // not counting the repair line
  std::string Repair;                        // the command the repair line names
};

// The folder must end with a backslash, since the program's name is appended to it directly. Each
// call starts a new process and builds a new report, so nothing carries over from an earlier run.
TReport RunCheck(const std::wstring& folder) {
  const TRun run = RunProgram(L"\"" + folder + L"zbHostCheck.exe\"");
  TReport report;
  report.ExitCode = run.ExitCode;
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the line feed and leaves the carriage return of a Windows line end, which
    // would spoil exact comparisons such as the one with "not registered".
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with("repair: ")) {
      // Skips the 8 characters of "repair: " and stops before the bracketed remark. In "repair:
      // msiexec /i X (why)" the " (" is at 20, so 20 - 8 = 12 characters are taken: "msiexec /i
      // X". Without a remark, find gives npos, the count stays huge, and substr takes the rest of
      // the line.
      report.Repair = line.substr(8, line.find(" (") - 8);
      continue;
    }
    ++report.LineCount;
    for (const std::string& browser : kBrowsers) {
      // The colon is part of the match, so a name that merely begins another name cannot claim its
      // line. The 2 added to the length skips the colon and the space.
      if (line.starts_with(browser + ": ")) report.Lines[browser] = line.substr(browser.size() + 2);
    }
    if (line.starts_with(kApplication + ": ")) report.Lines[kApplication] = line.substr(kApplication.size() + 2);
  }
  return report;
}

// The registry value or file a case changes, put back when it ends.
class TRestore {
 public:
  // The function must not be empty, because the destructor calls it unconditionally. A copy of the
  // object would run the undo a second time, which is why the helpers hand it out by pointer.
  explicit TRestore(std::function<void()> restore) : FRestore(std::move(restore)) {}
  ~TRestore() { FRestore(); }

 private:
  std::function<void()> FRestore;
};

// Passing null as the value name addresses the key's default value, and the key is created if it
// is missing. Nothing is remembered here: a caller that needs the old state back must arrange that
// itself, or use SetValue.
void SetDefaultValue(HKEY root, const std::wstring& key, const std::wstring& value) {
  RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Sets a value (the default one when `name` is null), making its key and
// the parents that are missing; the restorer puts back the value as it was
// and deletes the keys it made.
std::unique_ptr<TRestore> SetValue(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type,
                                   const void* data, DWORD size) {
  std::vector<std::wstring> created;  // innermost first
  // Walks up from the key until a parent exists, and has to do so before the value is written,
  // since writing creates the missing keys. If only Software\Policies exists,
  // Software\Policies\Chromium\NativeMessagingBlocklist records first itself and then
  // Software\Policies\Chromium.
  for (std::wstring parent = key; !parent.empty() && !KeyExists(root, parent);) {
    created.push_back(parent);
    const size_t slash = parent.find_last_of(L'\\');
    parent = slash == std::wstring::npos ? std::wstring() : parent.substr(0, slash);
  }
  DWORD oldType = 0;
  std::vector<BYTE> old(65536);
  DWORD oldSize = static_cast<DWORD>(old.size());
  // RRF_NOEXPAND returns a REG_EXPAND_SZ value with its variables still unexpanded, so what is
  // written back later equals what was stored. The type is kept for the same reason.
  const bool existed =
      RegGetValueW(root, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &oldType, old.data(), &oldSize) == ERROR_SUCCESS;
  // Cut down to the bytes really read, since the restorer copies the buffer and writes back its
  // whole size.
  old.resize(existed ? oldSize : 0);
  EXPECT_EQ(RegSetKeyValueW(root, key.c_str(), name, type, data, size), ERROR_SUCCESS) << key;
  // The restorer may outlive the text `name` points to, so it keeps a copy. The pointer it also
  // captures is tested for null and not read through, which preserves the difference between the
  // default value and a named one.
  const std::wstring valueName = name ? name : L"";
  return std::make_unique<TRestore>([=] {
    const wchar_t* restored = name ? valueName.c_str() : nullptr;
    if (existed) {
      RegSetKeyValueW(root, key.c_str(), restored, oldType, old.data(), static_cast<DWORD>(old.size()));
    } else {
      RegDeleteKeyValueW(root, key.c_str(), restored);
    }
    // Innermost first, because RegDeleteKeyW refuses a key that still has subkeys. The list is
    // empty when the key existed before, and then just the value is put back.
    for (const std::wstring& made : created) RegDeleteKeyW(root, made.c_str());
  });
}

std::unique_ptr<TRestore> SetText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and includes the closing null: "*" is stored as (1 + 1) * 2 = 4 bytes,
  // and an empty text as 2.
  return SetValue(root, key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

std::unique_ptr<TRestore> SetNumber(HKEY root, const std::wstring& key, const wchar_t* name, DWORD number) {
  return SetValue(root, key, name, REG_DWORD, &number, sizeof(number));
}

// Several changes, made in the order given and undone in the reverse one.
std::unique_ptr<TRestore> All(std::vector<std::shared_ptr<TRestore>> changes) {
  // std::function needs a callable that can be copied, so the list sits behind a shared pointer
  // that copies share. The elements are shared pointers as well, because the braced lists the
  // callers write can only be copied from, which unique pointers do not allow.
  auto shared = std::make_shared<std::vector<std::shared_ptr<TRestore>>>(std::move(changes));
  // Taken off the end one by one, since a vector does not promise in which order it destroys its
  // elements. The order matters when two changes touch the same key: the first one recorded the
  // keys it made, and deletes them last.
  return std::make_unique<TRestore>([shared] {
    while (!shared->empty()) shared->pop_back();
  });
}

// Changes the first occurrence and no later one. Text that lacks `from` comes back as it was, so a
// case that expects a "broken" line then fails because the checker finds nothing wrong.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion leaves SetUp before FInstallation is set, so an installation this test
    // did not make is not uninstalled by it.
    ASSERT_FALSE(DirectoryExists(FFolder)) << "an earlier installation is in the way";
    FInstallation = std::make_unique<TInstallation>(Package(), L"INSTALLREFERENCEAPP=1");
    ASSERT_EQ(FInstallation->InstallExitCode(), 0);
  }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, and the pointer is null when the folder was
    // already taken.
    if (FInstallation) {
      EXPECT_EQ(FInstallation->Uninstall(), 0);
    }
  }

  const std::wstring FFolder = DefaultInstallFolder();
  std::unique_ptr<TInstallation> FInstallation;
};

// Uses no fixture, because nothing may be installed: the checker is run from the build folder
// instead. The line count also shows that no separate line about the application is printed.
TEST(HostCheckAlone, NothingRegisteredIsNotWell) {
  ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, kChromeKey)) << "an earlier installation is in the way";
  TReport report = RunCheck(BuiltFile(L""));
  EXPECT_EQ(report.ExitCode, 1);
  EXPECT_EQ(report.LineCount, kBrowsers.size());
  for (const std::string& browser : kBrowsers) {
    if (browser == kOpera) {
      EXPECT_TRUE(report.Lines[browser].starts_with(kOperaLine)) << report.Lines[browser];
    } else {
      EXPECT_EQ(report.Lines[browser], "not registered") << browser;
    }
  }
}

TEST_F(HostCheck, AllWellAsInstalled) {
  TReport report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 0);
  EXPECT_EQ(report.LineCount, kBrowsers.size());
  const std::string folder = WideToUtf8(FFolder);
  for (const std::string& browser : kBrowsers) {
    SCOPED_TRACE(browser);
    if (browser == kOpera) continue;
    const std::string manifest = browser == kFirefox ? "zbMessagingHost.firefox.json" : "zbMessagingHost.chromium.json";
    EXPECT_TRUE(
        report.Lines[browser].starts_with("works (host " + WideToUtf8(kVersion) + ", Zerbaloc.exe 17.0.3; HKCU\\"))
        << report.Lines[browser];
    // Checks the whole chain from the key to the manifest to the host. Firefox has a manifest of
    // its own, and the other browsers checked here share the Chromium one.
    EXPECT_NE(report.Lines[browser].find(" -> " + folder + manifest + " -> " + folder + "zbMessagingHost.exe)"),
              std::string::npos)
        << report.Lines[browser];
  }

  // The same for support tools, as one JSON document.
  const TRun json = RunProgram(L"\"" + FFolder + L"zbHostCheck.exe\" --json");
  EXPECT_EQ(json.ExitCode, 0);
  TJSONObject document;
  const int64_t end = document.Parse(reinterpret_cast<const uint8_t*>(json.Output.data()), json.Output.size());
  ASSERT_GT(end, 0) << json.Output;
  // Parse returns the position just after the object, so this requires that one line end follows
  // it and nothing else: no second document and no stray message that a support tool would stumble
  // over.
  EXPECT_EQ(json.Output.substr(static_cast<size_t>(end)), "\r\n");
  ASSERT_NE(document.FindValue(u"ok"), nullptr);
  EXPECT_EQ(document.FindValue(u"ok")->Kind(), TJSONKind::True);
  const TJSONArray& list = document.FindValue(u"browsers")->AsArray();
  ASSERT_EQ(list.Count(), kBrowsers.size());
  // Firefox is last in kBrowsers, at index 6; the next line confirms that the JSON list has the
  // same order at this place.
  const TJSONValue& firefox = list.Items(6);
  EXPECT_EQ(WideToUtf8(ToWide(firefox.FindValue(u"browser")->AsString())), kFirefox);
  EXPECT_EQ(firefox.FindValue(u"status")->AsString(), u"works");
  EXPECT_EQ(ToWide(firefox.FindValue(u"key")->AsString()), L"HKCU\\" + kFirefoxKey);
  EXPECT_EQ(ToWide(firefox.FindValue(u"manifest")->AsString()), FFolder + L"zbMessagingHost.firefox.json");
  EXPECT_EQ(ToWide(firefox.FindValue(u"host")->AsString()), FFolder + L"zbMessagingHost.exe");
  EXPECT_EQ(ToWide(firefox.FindValue(u"hostVersion")->AsString()), std::wstring(kVersion));
  EXPECT_EQ(firefox.FindValue(u"applicationVersion")->AsString(), u"17.0.3");
}

TEST_F(HostCheck, EachFaultIsNamedOnTheLineOfTheBrowserItBreaks) {
  const std::wstring chromium = FFolder + L"zbMessagingHost.chromium.json";
  const std::wstring firefox = FFolder + L"zbMessagingHost.firefox.json";
  const std::wstring host = FFolder + L"zbMessagingHost.exe";
  const std::wstring application = FFolder + L"Zerbaloc.exe";
  // Read before the first case changes anything. The cases derive their faulty manifests from
  // these texts, so one fault does not build on another.
  const std::string chromiumManifest = ReadBytes(chromium);
  const std::string firefoxManifest = ReadBytes(firefox);
  const std::string hostBytes = ReadBytes(host);
  const std::string folder = WideToUtf8(FFolder);
  const std::string chromeOrigin = "chrome-extension://" + WideToUtf8(kChromeExtensionId) + "/";
  const std::string hostName = WideToUtf8(kNativeHostName);
  const std::wstring chromePolicies = L"Software\\Policies\\Google\\Chrome";
  const std::wstring edgePolicies = L"Software\\Policies\\Microsoft\\Edge";
  const std::wstring chromiumPolicies = L"Software\\Policies\\Chromium";
  // Ends just before the registry key, so a case can append the root and path it expects, as the
  // one with the user's empty key does with "HKLM\".
  const std::string works = "works (host " + WideToUtf8(kVersion) + ", Zerbaloc.exe 17.0.3; ";
  const std::string refusesTheManifest = ", so the browser refuses the whole manifest";

  // Writes `bytes` over the file for the length of a case.
  const auto overwrite = [](const std::wstring& path, const std::string& bytes) {
    // The restorer captures the path and the old bytes by value, because the references passed in
    // may be gone when it runs. The bytes are read from the file itself, so this serves the host
    // program as well as the manifests.
    const std::string original = ReadBytes(path);
    WriteBytes(path, bytes);
    return std::make_unique<TRestore>([path, original] { WriteBytes(path, original); });
  };

  struct TCase {
    const char* Fault;
    // Called in the loop, not while the table is built, so one fault exists at a time. The lambdas
    // refer to the strings above, which outlive both the table and the restorers.
    std::function<std::unique_ptr<TRestore>()> Make;
    // What lines (a browser's, or the application's) must begin with.
    std::vector<std::pair<std::string, std::string>> Lines;
    // These defaults describe an ordinary fault: exit code 1 and one line for each browser. Cases
    // that leave all well set 0, and the missing application adds its own line, 7 + 1 = 8.
    long ExitCode = 1;
    size_t LineCount = kBrowsers.size();
  };
  const std::vector<TCase> cases = {
      {"key names a missing file",
       [&] {
         SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, L"C:\\nowhere\\zb.json");
         return std::make_unique<TRestore>([&] { SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, chromium); });
       },
       {{kChrome,
         "broken: the key names a missing file: C:\\nowhere\\zb.json (HKCU\\" + WideToUtf8(kChromeKey) + ")"}}},
      {"key without a default value",
       [&] {
         // Deletes the default value but keeps the key, so the checker must report a key that is
         // passed over and not a browser that is "not registered".
         RegDeleteKeyValueW(HKEY_CURRENT_USER, kFirefoxKey.c_str(), nullptr);
         return std::make_unique<TRestore>([&] { SetDefaultValue(HKEY_CURRENT_USER, kFirefoxKey, firefox); });
       },
       {{kFirefox, "broken: the key HKCU\\" + WideToUtf8(kFirefoxKey) +
                       " is passed over: it has no default value; no other key registers the host"}}},
      {"manifest is not JSON",
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "}", "")); },
       {{kEdge, "broken: the manifest " + folder + "zbMessagingHost.chromium.json is not JSON this browser reads"}}},
      {"wrong name",
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "com.zerbaloc.messaging_host", "com.other.host")); },
       {{kFirefox, "broken: the manifest's \"name\" is \"com.other.host\", not \"com.zerbaloc.messaging_host\""}}},
      {"wrong name with a line break in it, shown on the browser's one line",
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "com.zerbaloc.messaging_host", "com.other\\nhost")); },
       {{kFirefox, "broken: the manifest's \"name\" \"com.other\\u000Ahost\" is not a valid name"}}},
      {"wrong type",
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "\"stdio\"", "\"socket\"")); },
       {{kChromium, "broken: the manifest's \"type\" is \"socket\", not \"stdio\""}}},
      {"no description",
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "\"Zerbaloc native messaging host\"", "\"\"")); },
       {{kChromium, "broken: the manifest has no \"description\""}}},
      {"path resolves to no file",
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "\"zbMessagingHost.exe\"", "\"zbHost.exe\"")); },
       {{kVivaldi,
         "broken: the manifest's \"path\" \"zbHost.exe\" resolves to " + folder + "zbHost.exe, which does not exist"}}},
      {"Chrome extension's origin missing",
       [&] {
         // The changed origin can still be read as one, so the expected fault is that the
         // extension is not listed, not that the browser refuses the whole manifest.
         return overwrite(chromium, Replaced(chromiumManifest, "kdmbpfhlaneogcjibjogmaekflpnhdci", "abcdefghijklmnop"));
       },
       {{kChrome, "broken: the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin " + chromeOrigin}}},
      {"Edge extension's origin missing",
       [&] {
         return overwrite(chromium, Replaced(chromiumManifest, "hnacfjolbekmgdpiphcnmfaoldkbgjei", "abcdefghijklmnop"));
       },
       {{kEdge,
         "broken: the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin "
         "chrome-extension://hnacfjolbekmgdpiphcnmfaoldkbgjei/"}}},
      {"add-on ID missing",
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "{5c1e9a37", "{6c1e9a37")); },
       {{kFirefox,
         "broken: the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID "
         "{5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5}"}}},
      // Both Chromium families parse every origin; one they cannot read
      // breaks the manifest for every extension, not only for its own.
      {"an origin without its closing slash",
       [&] {
         // The closing quote is included in the search so that the slash removed is the one at the
         // end of the JSON string. Edge's own origin is untouched, yet its line must report the
         // fault too.
         return overwrite(chromium, Replaced(chromiumManifest, chromeOrigin + "\"",
                                             chromeOrigin.substr(0, chromeOrigin.size() - 1) + "\""));
       },
       {{kChrome, "broken: the manifest's \"allowed_origins\" entry \"" +
                      chromeOrigin.substr(0, chromeOrigin.size() - 1) + "\" is not a pattern (empty path)" +
                      refusesTheManifest},
        {kEdge, "broken: the manifest's \"allowed_origins\" entry \"" +
                    chromeOrigin.substr(0, chromeOrigin.size() - 1) + "\" is not a pattern (empty path)" +
                    refusesTheManifest},
        {kFirefox, works}}},
      {"a number among the origins",
       [&] {
         // The number goes in front of the installed origins and the file stays valid JSON, so the
         // fault can come from the type of that entry alone.
         return overwrite(chromium, Replaced(chromiumManifest, "\"allowed_origins\": [", "\"allowed_origins\": [7, "));
       },
       {{kEdge, "broken: the manifest's \"allowed_origins\" holds an entry that is not a string" + refusesTheManifest},
        {kChrome,
         "broken: the manifest's \"allowed_origins\" holds an entry that is not a string" + refusesTheManifest}}},
      {"a wildcard host among the origins",
       [&] {
         return overwrite(chromium, Replaced(chromiumManifest, "\"allowed_origins\": [",
                                             "\"allowed_origins\": [\"chrome-extension://*/\", "));
       },
       {{kEdge,
         "broken: the manifest's \"allowed_origins\" entry \"chrome-extension://*/\" is not allowed (a wildcard host)" +
             refusesTheManifest}}},
      {"an add-on ID without its braces",
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "\"{5c1e9a37", "\"5c1e9a37")); },
       {{kFirefox,
         "broken: the manifest's \"allowed_extensions\" entry \"5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5}\" is not "
         "an add-on ID" +
             refusesTheManifest}}},
      {"a number among the add-on IDs",
       [&] {
         // Firefox's manifest alone is changed, so Chrome's line is expected to stay "works": the
         // two families read different files.
         return overwrite(firefox,
                          Replaced(firefoxManifest, "\"allowed_extensions\": [", "\"allowed_extensions\": [7, "));
       },
       {{kFirefox,
         "broken: the manifest's \"allowed_extensions\" holds an entry that is not a string" + refusesTheManifest},
        {kChrome, works}}},
      {"an origin written as a pattern is one the browsers accept",
       [&] { return overwrite(chromium, Replaced(chromiumManifest, chromeOrigin + "\"", chromeOrigin + "*\"")); },
       {{kChrome, works}, {kEdge, works}},
       0},
      {"Zerbaloc.exe missing, said once for all browsers",
       [&] {
         // Renamed, not deleted, so the same file comes back. The browsers' lines still say
         // "works" but lose the application's version, and the exit code is 1 because of the
         // application's own line.
         MoveFileW(application.c_str(), (application + L".away").c_str());
         return std::make_unique<TRestore>([&] { MoveFileW((application + L".away").c_str(), application.c_str()); });
       },
       {{kApplication, "missing beside the host: " + folder + "Zerbaloc.exe"},
        {kChrome, "works (host " + WideToUtf8(kVersion) + "; HKCU\\"},
        {kFirefox, "works (host " + WideToUtf8(kVersion) + "; HKCU\\"}},
       1,
       kBrowsers.size() + 1},
      {"user's hosts turned off by policy",
       [&] { return SetNumber(HKEY_LOCAL_MACHINE, edgePolicies, L"NativeMessagingUserLevelHosts", 0); },
       {{kEdge, "broken: the browser ignores the user's key HKCU\\" + WideToUtf8(Registrations()[1].Key) +
                    ": turned off by the policy HKLM\\Software\\Policies\\Microsoft\\Edge "
                    "NativeMessagingUserLevelHosts = 0"}}},
      {"the machine's policy blocks every host",
       [&] { return SetText(HKEY_LOCAL_MACHINE, chromePolicies + L"\\NativeMessagingBlocklist", L"1", L"*"); },
       {{kChrome,
         "broken: the policy HKLM\\Software\\Policies\\Google\\Chrome\\NativeMessagingBlocklist blocks \"*\", "
         "and no NativeMessagingAllowlist names \"" +
             hostName + "\""},
        {kEdge, works}}},
      {"the user's policy blocks the host by name",
       [&] {
         // The first entry names another host, so the checker must read on to the second. The
         // second SetText finds the key already made by the first and records none to delete,
         // which is why the first has to be undone last.
         return All({SetText(HKEY_CURRENT_USER, edgePolicies + L"\\NativeMessagingBlocklist", L"1", L"com.other.host"),
                     SetText(HKEY_CURRENT_USER, edgePolicies + L"\\NativeMessagingBlocklist", L"2",
                             std::wstring(kNativeHostName))});
       },
       {{kEdge, "broken: the policy HKCU\\Software\\Policies\\Microsoft\\Edge\\NativeMessagingBlocklist blocks \"" +
                    hostName + "\""},
        {kChrome, works}}},
      {"the machine's block list outranks the user's",
       [&] {
         // The user's list would block every host, but it is not consulted once the machine has a
         // list, and the machine's list names a different host. Hence "works" and exit code 0.
         return All(
             {SetText(HKEY_LOCAL_MACHINE, chromiumPolicies + L"\\NativeMessagingBlocklist", L"1", L"com.other.host"),
              SetText(HKEY_CURRENT_USER, chromiumPolicies + L"\\NativeMessagingBlocklist", L"1", L"*")});
       },
       {{kChromium, works}},
       0},
      {"the allow list naming the host lifts a block of every host",
       [&] {
         // The block is set under the machine's root and the exception under the user's, so this
         // also shows that the two lists are looked up separately.
         return All({SetText(HKEY_LOCAL_MACHINE, chromePolicies + L"\\NativeMessagingBlocklist", L"1", L"*"),
                     SetText(HKEY_CURRENT_USER, chromePolicies + L"\\NativeMessagingAllowlist", L"1",
                             std::wstring(kNativeHostName))});
       },
       {{kChrome, works}},
       0},
      {"the user's key empty, the machine's good",
       [&] {
         // The empty text is a value that exists, unlike the deleted default value in the earlier
         // Firefox case. One setup must give two results, since the two browsers treat such a
         // value differently.
         return All({SetText(HKEY_CURRENT_USER, kChromeKey, nullptr, L""),
                     SetText(HKEY_CURRENT_USER, kFirefoxKey, nullptr, L""),
                     SetText(HKEY_LOCAL_MACHINE, kChromeKey, nullptr, chromium),
                     SetText(HKEY_LOCAL_MACHINE, kFirefoxKey, nullptr, firefox)});
       },
       // Chrome reads the empty text as the manifest's path and stops;
       // Firefox takes it for no value and goes on to the machine's key.
       {{kChrome, "broken: the key HKCU\\" + WideToUtf8(kChromeKey) +
                      " has an empty default value, and the browser looks no further"},
        {kFirefox, works + "HKLM\\" + WideToUtf8(kFirefoxKey) + " -> "}}},
      {"host without a version",
       [&] { return overwrite(host, "not a program"); },
       {{kFirefox, "broken: Cannot read the version of " + folder + "zbMessagingHost.exe"}}},
  };
  for (const TCase& fault : cases) {
    SCOPED_TRACE(fault.Fault);
    TReport report;
    {
      // The inner block ends the restorer's life as soon as the checker has run. The report lives
      // outside it, and the second run at the end of the loop needs the fault to be gone.
      const auto restore = fault.Make();
      report = RunCheck(FFolder);
    }
    EXPECT_EQ(report.ExitCode, fault.ExitCode);
    EXPECT_EQ(report.LineCount, fault.LineCount);
    for (const auto& [line, start] : fault.Lines) {
      EXPECT_TRUE(report.Lines[line].starts_with(start)) << line << ": " << report.Lines[line];
    }
    // Put right, all is well again: the case broke only what it meant to.
    EXPECT_EQ(RunCheck(FFolder).ExitCode, 0);
  }
  // The cases replace the host program itself with plain text, so the installed bytes are compared
  // once more after the last one.
  EXPECT_EQ(ReadBytes(host), hostBytes);
}

// A registration the installed package wrote, broken (the key and the
// manifest both): the check names the command that repairs it, and that
// command does.
TEST_F(HostCheck, TheRepairItNamesPutsTheRegistrationRight) {
  const std::wstring chromium = FFolder + L"zbMessagingHost.chromium.json";
  // No restorer here: putting the key and the manifest right is the job of the repair command, and
  // a restorer would hide a repair that did nothing.
  SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, L"C:\\nowhere\\zb.json");
  ASSERT_TRUE(WriteBytes(chromium, "not a manifest"));
  TReport report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 1);
  // An assertion that ends the test, because the text is run as a command below. In REINSTALLMODE
  // the "a" rewrites files whatever their state, which brings the manifest back, and the "u"
  // rewrites the user's registry values.
  ASSERT_EQ(report.Repair,
            "msiexec /i " + WideToUtf8(FInstallation->ProductCode()) + " REINSTALL=ALL REINSTALLMODE=amus");
  // Run silently, as a help desk would; then all is well, and no repair
  // is named any more.
  const TRun repair = RunProgram(Utf8ToWide(report.Repair) + L" /qn");
  EXPECT_EQ(repair.ExitCode, 0) << repair.Output;
  report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 0) << report.Lines[kChrome];
  // Empty because this run printed no repair line; the command from the first run was in a report
  // that has been replaced.
  EXPECT_EQ(report.Repair, "");
  EXPECT_TRUE(report.Lines[kChrome].starts_with("works")) << report.Lines[kChrome];
}

TEST_F(HostCheck, TheUsersKeyComesFirstThenTheMachines) {
  const std::wstring manifest = FFolder + L"zbMessagingHost.chromium.json";
  // Only the machine registers the host for Chrome: that one is used.
  RegDeleteTreeW(HKEY_CURRENT_USER, kChromeKey.c_str());
  SetDefaultValue(HKEY_LOCAL_MACHINE, kChromeKey, manifest);
  // Destroyed when the test body ends, which is before TearDown, so the package is uninstalled
  // with the user's key in place again. It refers to `manifest`, which is declared earlier and so
  // outlives it.
  const TRestore restore([&] {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kChromeKey.c_str());
    // From the inside out, each parent after its child. RegDeleteKeyW leaves a key that still has
    // subkeys, so parents that other programs' keys lie under stay.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Google\\Chrome\\NativeMessagingHosts");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Google\\Chrome");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Google");
    SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, manifest);
  });
  TReport report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 0);
  EXPECT_NE(report.Lines[kChrome].find("; HKLM\\" + WideToUtf8(kChromeKey) + " -> "), std::string::npos)
      << report.Lines[kChrome];

  // A broken key of the user's hides the machine's good one, as in Chrome.
  SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, L"C:\\nowhere\\zb.json");
  // Both keys exist now, the machine's still pointing at the good manifest, so a checker that fell
  // back to it would wrongly report "works".
  report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 1);
  EXPECT_TRUE(report.Lines[kChrome].starts_with("broken: the key names a missing file")) << report.Lines[kChrome];
}

// The machine's package alone and beside the user's: each browser uses the
// registration its own lookup finds first, and the check says which.
TEST(MachineHostCheck, EachBrowserUsesTheRegistrationItsLookupFindsFirst) {
  ASSERT_FALSE(DirectoryExists(MachineInstallFolder())) << "an earlier installation is in the way";
  ASSERT_FALSE(DirectoryExists(DefaultInstallFolder())) << "an earlier installation is in the way";
  TInstallation machine(MachinePackage(), L"INSTALLREFERENCEAPP=1");
  ASSERT_EQ(machine.InstallExitCode(), 0);
  // Installed by the first case that asks for it and kept from then on, so the cases without the
  // user's package have to come first in the table.
  std::unique_ptr<TInstallation> user;

  // Root and folder are joined in one text, and the root with its backslash takes 5 characters.
  // The loop cuts there: "HKCU\" is the place, the rest the folder.
  const std::string byUser = "HKCU\\" + WideToUtf8(DefaultInstallFolder());
  const std::string byMachine = "HKLM\\" + WideToUtf8(MachineInstallFolder());
  struct TCase {
    const char* What;
    bool UserPackage;
    bool UserHostsOff;              // by the machine's policy for Chrome, Edge and Chromium
    std::vector<std::string> Used;  // per browser, in kBrowsers' order: "HKCU\<folder>" or "HKLM\<folder>"
  };
  const TCase cases[] = {
      {"the machine's package alone", false, false, {byMachine, byMachine, byMachine, byMachine, byMachine, "", byMachine}},
      {"alone, with the user's hosts turned off",
       false,
       true,
       {byMachine, byMachine, byMachine, byMachine, byMachine, "", byMachine}},
      {"beside the user's, which comes first", true, false, {byUser, byUser, byUser, byUser, byUser, "", byUser}},
      {"beside the user's, with the user's hosts turned off",
       true,
       true,
       // Brave's and Vivaldi's policies are not set; Firefox has none.
       {byMachine, byMachine, byMachine, byUser, byUser, "", byUser}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.UserPackage && !user) {
      user = std::make_unique<TInstallation>(Package(), L"INSTALLREFERENCEAPP=1");
      ASSERT_EQ(user->InstallExitCode(), 0);
    }
    std::unique_ptr<TRestore> policies;
    // The policies belong to one pass of the loop and are undone at its end, so the next case
    // starts without them. Brave and Vivaldi keep using the user's registration, since these three
    // policies are not theirs.
    if (c.UserHostsOff) {
      policies = All({
          SetNumber(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Google\\Chrome", L"NativeMessagingUserLevelHosts", 0),
          SetNumber(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Microsoft\\Edge", L"NativeMessagingUserLevelHosts", 0),
          SetNumber(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Chromium", L"NativeMessagingUserLevelHosts", 0),
      });
    }
    // The machine's copy of the checker runs even in cases where the user's registration is
    // expected, so the result has to come from each browser's lookup and not from the folder the
    // checker lies in.
    TReport report = RunCheck(MachineInstallFolder());
    EXPECT_EQ(report.ExitCode, 0);
    EXPECT_EQ(report.LineCount, kBrowsers.size());
    for (size_t i = 0; i < kBrowsers.size(); ++i) {
      if (c.Used[i].empty()) continue;  // Opera: not known
      const std::string& line = report.Lines[kBrowsers[i]];
      const std::string place = c.Used[i].substr(0, 5);  // the key's root
      const std::string folder = c.Used[i].substr(5);
      const std::string manifest =
          kBrowsers[i] == kFirefox ? "zbMessagingHost.firefox.json" : "zbMessagingHost.chromium.json";
      // The root must follow the versions directly, which shows under which root the registration
      // was found; the next check ties that to the folder of the package that wrote it.
      EXPECT_TRUE(line.starts_with("works (host " + WideToUtf8(kVersion) + ", Zerbaloc.exe 17.0.3; " + place))
          << kBrowsers[i] << ": " << line;
      EXPECT_NE(line.find(" -> " + folder + manifest + " -> " + folder + "zbMessagingHost.exe)"), std::string::npos)
          << kBrowsers[i] << ": " << line;
    }
  }
  // Uninstalled explicitly so that the exit codes can be checked, the user's package first and the
  // machine's, which was installed before it, last.
  if (user) {
    EXPECT_EQ(user->Uninstall(), 0);
  }
  EXPECT_EQ(machine.Uninstall(), 0);
}

}  // namespace
