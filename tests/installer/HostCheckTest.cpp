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

#include "rtl/Encoding.h"
#include "rtl/Json.h"
#include "tests/installer/Installer.h"

namespace {

const std::string kChrome = "Google Chrome (also Brave, Opera)";
const std::string kEdge = "Microsoft Edge";
const std::string kChromium = "Chromium";
const std::string kFirefox = "Mozilla Firefox";
const std::string kVivaldi = "Vivaldi";
const std::vector<std::string> kBrowsers = {kChrome, kEdge, kChromium, kFirefox, kVivaldi};

const std::wstring kChromeKey = Registrations()[0].Key;
const std::wstring kFirefoxKey = Registrations()[3].Key;

struct TReport {
  long ExitCode = -1;
  std::map<std::string, std::string> Lines;  // browser -> the rest of its line
  size_t LineCount = 0;
};

TReport RunCheck(const std::wstring& folder) {
  const TRun run = RunProgram(L"\"" + folder + L"zbHostCheck.exe\"");
  TReport report;
  report.ExitCode = run.ExitCode;
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    ++report.LineCount;
    for (const std::string& browser : kBrowsers) {
      if (line.starts_with(browser + ": ")) report.Lines[browser] = line.substr(browser.size() + 2);
    }
  }
  return report;
}

// The registry value or file a case changes, put back when it ends.
class TRestore {
 public:
  explicit TRestore(std::function<void()> restore) : FRestore(std::move(restore)) {}
  ~TRestore() { FRestore(); }

 private:
  std::function<void()> FRestore;
};

void SetDefaultValue(HKEY root, const std::wstring& key, const std::wstring& value) {
  RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DirectoryExists(FFolder)) << "an earlier installation is in the way";
    FInstallation = std::make_unique<TInstallation>(Package(), L"INSTALLREFERENCEAPP=1");
    ASSERT_EQ(FInstallation->InstallExitCode(), 0);
  }
  void TearDown() override {
    if (FInstallation) {
      EXPECT_EQ(FInstallation->Uninstall(), 0);
    }
  }

  const std::wstring FFolder = DefaultInstallFolder();
  std::unique_ptr<TInstallation> FInstallation;
};

TEST(HostCheckAlone, NothingRegisteredIsNotWell) {
  ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, kChromeKey)) << "an earlier installation is in the way";
  TReport report = RunCheck(BuiltFile(L""));
  EXPECT_EQ(report.ExitCode, 1);
  EXPECT_EQ(report.LineCount, kBrowsers.size());
  for (const std::string& browser : kBrowsers) {
    EXPECT_EQ(report.Lines[browser], "not registered") << browser;
  }
}

TEST_F(HostCheck, AllWellAsInstalled) {
  TReport report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 0);
  EXPECT_EQ(report.LineCount, kBrowsers.size());
  const std::string folder = WideToUtf8(FFolder);
  for (const std::string& browser : kBrowsers) {
    SCOPED_TRACE(browser);
    const std::string manifest = browser == kFirefox ? "zbMessagingHost.firefox.json" : "zbMessagingHost.chromium.json";
    EXPECT_TRUE(
        report.Lines[browser].starts_with("works (host " + WideToUtf8(kVersion) + ", Zerbaloc.exe 17.0.3; HKCU\\"))
        << report.Lines[browser];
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
  EXPECT_EQ(json.Output.substr(static_cast<size_t>(end)), "\r\n");
  ASSERT_NE(document.FindValue(u"ok"), nullptr);
  EXPECT_EQ(document.FindValue(u"ok")->Kind(), TJSONKind::True);
  const TJSONValue* browsers = document.FindValue(u"browsers");
  ASSERT_TRUE(browsers != nullptr && browsers->Kind() == TJSONKind::Array);
  const auto& list = static_cast<const TJSONArray&>(*browsers);
  ASSERT_EQ(list.Count(), kBrowsers.size());
  const auto& firefox = static_cast<const TJSONObject&>(list.Items(3));
  EXPECT_EQ(firefox.FindValue(u"browser")->AsString(), u"Mozilla Firefox");
  EXPECT_EQ(firefox.FindValue(u"status")->AsString(), u"works");
  EXPECT_EQ(firefox.FindValue(u"key")->AsString(), u"HKCU\\" + FromWide(kFirefoxKey));
  EXPECT_EQ(firefox.FindValue(u"manifest")->AsString(), FromWide(FFolder + L"zbMessagingHost.firefox.json"));
  EXPECT_EQ(firefox.FindValue(u"host")->AsString(), FromWide(FFolder + L"zbMessagingHost.exe"));
  EXPECT_EQ(firefox.FindValue(u"hostVersion")->AsString(), FromWide(kVersion));
  EXPECT_EQ(firefox.FindValue(u"applicationVersion")->AsString(), u"17.0.3");
}

TEST_F(HostCheck, EachFaultIsNamedOnTheLineOfTheBrowserItBreaks) {
  const std::wstring chromium = FFolder + L"zbMessagingHost.chromium.json";
  const std::wstring firefox = FFolder + L"zbMessagingHost.firefox.json";
  const std::wstring host = FFolder + L"zbMessagingHost.exe";
  const std::wstring application = FFolder + L"Zerbaloc.exe";
  const std::string chromiumManifest = ReadBytes(chromium);
  const std::string firefoxManifest = ReadBytes(firefox);
  const std::string hostBytes = ReadBytes(host);
  const std::string folder = WideToUtf8(FFolder);

  // Writes `bytes` over the file for the length of a case.
  const auto overwrite = [](const std::wstring& path, const std::string& bytes) {
    const std::string original = ReadBytes(path);
    WriteBytes(path, bytes);
    return std::make_unique<TRestore>([path, original] { WriteBytes(path, original); });
  };

  struct TCase {
    const char* Fault;
    std::string Browser;
    std::function<std::unique_ptr<TRestore>()> Make;
    std::string Reason;  // what the browser's line must say
  };
  const std::vector<TCase> cases = {
      {"key names a missing file", kChrome,
       [&] {
         SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, L"C:\\nowhere\\zb.json");
         return std::make_unique<TRestore>([&] { SetDefaultValue(HKEY_CURRENT_USER, kChromeKey, chromium); });
       },
       "broken: the key names a missing file: C:\\nowhere\\zb.json (HKCU\\" + WideToUtf8(kChromeKey) + ")"},
      {"key without a default value", kFirefox,
       [&] {
         RegDeleteKeyValueW(HKEY_CURRENT_USER, kFirefoxKey.c_str(), nullptr);
         return std::make_unique<TRestore>([&] { SetDefaultValue(HKEY_CURRENT_USER, kFirefoxKey, firefox); });
       },
       "broken: the key HKCU\\" + WideToUtf8(kFirefoxKey) + " has no default value naming a manifest"},
      {"manifest is not JSON", kEdge, [&] { return overwrite(chromium, Replaced(chromiumManifest, "}", "")); },
       "broken: the manifest " + folder + "zbMessagingHost.chromium.json is not valid JSON"},
      {"wrong name", kFirefox,
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "com.zerbaloc.messaging_host", "com.other.host")); },
       "broken: the manifest's \"name\" is \"com.other.host\", not \"com.zerbaloc.messaging_host\""},
      {"wrong type", kChromium,
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "\"stdio\"", "\"socket\"")); },
       "broken: the manifest's \"type\" is \"socket\", not \"stdio\""},
      {"no description", kChromium,
       [&] {
         return overwrite(chromium,
                          Replaced(chromiumManifest, "\"Zerbaloc native messaging host\"", "\"\""));
       },
       "broken: the manifest has no \"description\""},
      {"path resolves to no file", kVivaldi,
       [&] { return overwrite(chromium, Replaced(chromiumManifest, "\"zbMessagingHost.exe\"", "\"zbHost.exe\"")); },
       "broken: the manifest's \"path\" \"zbHost.exe\" resolves to " + folder + "zbHost.exe, which does not exist"},
      {"Chrome extension's origin missing", kChrome,
       [&] {
         return overwrite(chromium, Replaced(chromiumManifest, "kdmbpfhlaneogcjibjogmaekflpnhdci", "abcdefghijklmnop"));
       },
       "broken: the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin "
       "chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/"},
      {"Edge extension's origin missing", kEdge,
       [&] {
         return overwrite(chromium, Replaced(chromiumManifest, "hnacfjolbekmgdpiphcnmfaoldkbgjei", "abcdefghijklmnop"));
       },
       "broken: the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin "
       "chrome-extension://hnacfjolbekmgdpiphcnmfaoldkbgjei/"},
      {"add-on ID missing", kFirefox,
       [&] { return overwrite(firefox, Replaced(firefoxManifest, "{5c1e9a37", "5c1e9a37")); },
       "broken: the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID "
       "{5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5}"},
      {"Zerbaloc.exe missing", kChrome,
       [&] {
         MoveFileW(application.c_str(), (application + L".away").c_str());
         return std::make_unique<TRestore>([&] { MoveFileW((application + L".away").c_str(), application.c_str()); });
       },
       "broken: Zerbaloc.exe is missing beside the host: " + folder + "Zerbaloc.exe"},
      {"user's hosts turned off by policy", kEdge,
       [&] {
         const wchar_t* policies = L"Software\\Policies\\Microsoft\\Edge";
         // The keys on the way that this case creates, innermost first.
         std::vector<std::wstring> created;
         for (const wchar_t* key : {policies, L"Software\\Policies\\Microsoft", L"Software\\Policies"}) {
           if (!KeyExists(HKEY_LOCAL_MACHINE, key)) created.push_back(key);
         }
         const DWORD off = 0;
         RegSetKeyValueW(HKEY_LOCAL_MACHINE, policies, L"NativeMessagingUserLevelHosts", REG_DWORD, &off, sizeof(off));
         return std::make_unique<TRestore>([policies, created] {
           RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, policies, L"NativeMessagingUserLevelHosts");
           for (const std::wstring& key : created) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
         });
       },
       "broken: the browser ignores the user's key HKCU\\" + WideToUtf8(Registrations()[1].Key) +
           ": turned off by the policy HKLM\\Software\\Policies\\Microsoft\\Edge NativeMessagingUserLevelHosts = 0"},
      {"host without a version", kFirefox, [&] { return overwrite(host, "not a program"); },
       "broken: Cannot read the version of " + folder + "zbMessagingHost.exe"},
  };
  for (const TCase& fault : cases) {
    SCOPED_TRACE(fault.Fault);
    TReport report;
    {
      const auto restore = fault.Make();
      report = RunCheck(FFolder);
    }
    EXPECT_EQ(report.ExitCode, 1);
    EXPECT_TRUE(report.Lines[fault.Browser].starts_with(fault.Reason)) << report.Lines[fault.Browser];
    // Put right, all is well again: the case broke only what it meant to.
    EXPECT_EQ(RunCheck(FFolder).ExitCode, 0);
  }
  EXPECT_EQ(ReadBytes(host), hostBytes);
}

TEST_F(HostCheck, TheUsersKeyComesFirstThenTheMachines) {
  const std::wstring manifest = FFolder + L"zbMessagingHost.chromium.json";
  // Only the machine registers the host for Chrome: that one is used.
  RegDeleteTreeW(HKEY_CURRENT_USER, kChromeKey.c_str());
  SetDefaultValue(HKEY_LOCAL_MACHINE, kChromeKey, manifest);
  const TRestore restore([&] {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kChromeKey.c_str());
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
  report = RunCheck(FFolder);
  EXPECT_EQ(report.ExitCode, 1);
  EXPECT_TRUE(report.Lines[kChrome].starts_with("broken: the key names a missing file")) << report.Lines[kChrome];
}

}  // namespace
