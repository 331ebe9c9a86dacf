// The installed host found and started the way the browsers do it: the
// registry key (the user's for the per-user package, the machine's for the
// per-machine one), the manifest it names, the host that manifest names,
// started as each browser starts it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Json.h"
#include "tests/e2e/E2E.h"
#include "tests/installer/Installer.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

using namespace std::chrono_literals;

struct TFound {
  std::wstring Manifest;
  std::wstring Host;
};

// Reads the key's default value as the browser does, loads the manifest it
// names, checks that it lets `allowedKey` hold `allowed` in, and resolves
// "path" against the manifest's folder.
TFound FindHost(HKEY root, const std::wstring& key, const char16_t* allowedKey, const std::wstring& allowed) {
  TFound found;
  const auto manifestPath = DefaultValue(root, key, KEY_WOW64_64KEY);
  EXPECT_TRUE(manifestPath.has_value()) << "no manifest registered under " << WideToUtf8(key);
  if (!manifestPath) return found;
  found.Manifest = *manifestPath;
  const std::string bytes = ReadBytes(found.Manifest);
  TJSONObject manifest;
  EXPECT_EQ(manifest.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            static_cast<int64_t>(bytes.size()) - 1)
      << "the manifest is one JSON object and a line end";
  const TJSONValue* name = manifest.FindValue(u"name").get();
  const TJSONValue* type = manifest.FindValue(u"type").get();
  const TJSONValue* path = manifest.FindValue(u"path").get();
  const TJSONValue* list = manifest.FindValue(allowedKey).get();
  EXPECT_TRUE(name && type && path && list && list->Kind() == TJSONKind::Array) << bytes;
  if (!name || !type || !path || !list || list->Kind() != TJSONKind::Array) return found;
  EXPECT_EQ(ToWide(name->AsString()), kNativeHostName);
  EXPECT_EQ(type->AsString(), u"stdio");
  bool listed = false;
  const auto& items = static_cast<const TJSONArray&>(*list);
  for (size_t i = 0; i < items.Count(); ++i) {
    listed = listed || ToWide(items.Items(i).AsString()) == allowed;
  }
  EXPECT_TRUE(listed) << WideToUtf8(allowed) << " is not allowed in: " << bytes;
  found.Host = found.Manifest.substr(0, found.Manifest.find_last_of(L'\\') + 1) + ToWide(path->AsString());
  return found;
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

std::wstring ChromiumOrigin(std::wstring_view extensionId) {
  return L"chrome-extension://" + std::wstring(extensionId) + L"/";
}

// A Chromium-family browser starts the host through cmd.exe, in the
// manifest's folder, with the caller's origin and the window it may parent
// dialogs to, its standard handles redirected from the two named pipes the
// browser serves.
THostStart ChromiumStart(const TFound& found, const std::wstring& origin, const std::wstring& pipePrefix) {
  return {L"\"" + found.Host + L"\" " + origin + L" --parent-window=0",
          {},
          nullptr,
          FolderOf(found.Manifest),
          TStartStyle::CommandProcessor,
          pipePrefix};
}

// Firefox passes the manifest's path and the add-on's ID.
THostStart FirefoxStart(const TFound& found) {
  return {L"\"" + found.Host + L"\" \"" + found.Manifest + L"\" {" + std::wstring(kFirefoxAddonId) + L"}",
          {},
          nullptr,
          FolderOf(found.Manifest)};
}

std::string NextFrame(TNMClient& host) {
  std::string frame;
  EXPECT_EQ(host.ReadFrame(frame, 30s), TReadResult::Frame);
  return frame;
}

// The browser closes the connection: the host ends within `bound`, with
// exit code 0.
void EndHost(TNMClient& host, std::chrono::milliseconds bound = 30s) {
  host.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(host.WaitForExit(bound, exitCode)) << "the host did not end in time";
  EXPECT_EQ(exitCode, 0u);
}

// Every browser's lookup, from the keys under `root`, reaches the host in
// `folder` and gets the installed application's version from it.
void ExpectEveryBrowserReachesTheHost(HKEY root, const std::wstring& folder) {
  enum class TFamily { Chromium, Firefox };
  struct TCase {
    const char* Browser;
    const TRegistration& Registration;
    TFamily Family;
    std::wstring_view ExtensionId;
    const wchar_t* PipePrefix;
  };
  const auto& registrations = Registrations();
  const TCase cases[] = {
      {"Google Chrome", registrations[0], TFamily::Chromium, kChromeExtensionId, L"chrome"},
      {"Microsoft Edge", registrations[1], TFamily::Chromium, kEdgeExtensionId, L"LOCAL\\edge"},
      {"Chromium", registrations[2], TFamily::Chromium, kChromeExtensionId, L"chrome"},
      {"Mozilla Firefox", registrations[3], TFamily::Firefox, kFirefoxAddonId, L""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Browser);
    const bool chromium = c.Family == TFamily::Chromium;
    const std::wstring allowed = chromium ? ChromiumOrigin(c.ExtensionId) : L"{" + std::wstring(c.ExtensionId) + L"}";
    const TFound found =
        FindHost(root, c.Registration.Key, chromium ? u"allowed_origins" : u"allowed_extensions", allowed);
    ASSERT_EQ(found.Host, folder + L"zbMessagingHost.exe");
    TNMClient host(chromium ? ChromiumStart(found, allowed, c.PipePrefix) : FirefoxStart(found));
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"getVersion","id":1})"));
    EXPECT_EQ(NextFrame(host), R"({"cmd":"getVersion","id":1,"version":"17.0.3"})");
    EndHost(host);
  }
}

// Chrome closes the port while the installed application reads nothing of a
// relayed request: the host must not wait for the application.
void ExpectTheHostEndsWhenChromeClosesWhileTheApplicationDoesNotRead(HKEY root) {
  const std::wstring origin = ChromiumOrigin(kChromeExtensionId);
  const TFound found = FindHost(root, Registrations()[0].Key, u"allowed_origins", origin);
  ASSERT_NE(found.Host, L"");
  const TNamedSemaphore stoppedReading;
  // The host relays only to the Zerbaloc.exe beside it: the installed one.
  TPeerProcess application(
      FolderOf(found.Host) + L"Zerbaloc.exe",
      {{kPeerBehaviourVariable, L"stop-reading=0;signal=" + stoppedReading.Name()}, {kPeerIdleVariable, L"120000"}});
  ASSERT_TRUE(application.WaitStarted());
  {
    TNMClient host(ChromiumStart(found, origin, L"chrome"));
    // The host is up and reading before the request that will not be read.
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"getVersion"})"));
    EXPECT_EQ(NextFrame(host), R"({"cmd":"getVersion","version":"17.0.3"})");
    ASSERT_TRUE(host.SendFrame(AllBytes(1 << 20)));
    ASSERT_TRUE(stoppedReading.Wait(30s)) << "the host never connected to the application";
    EndHost(host, 2s);
  }
  EXPECT_TRUE(application.Stop());
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DirectoryExists(DefaultInstallFolder())) << "an earlier installation is in the way";
    FInstallation = std::make_unique<TInstallation>(Package(), L"INSTALLREFERENCEAPP=1");
    ASSERT_EQ(FInstallation->InstallExitCode(), 0);
  }
  void TearDown() override {
    if (FInstallation) {
      EXPECT_EQ(FInstallation->Uninstall(), 0);
    }
  }

  std::unique_ptr<TInstallation> FInstallation;
};

TEST_F(Browser, EveryBrowsersLookupReachesTheInstalledHost) {
  ExpectEveryBrowserReachesTheHost(HKEY_CURRENT_USER, DefaultInstallFolder());
}

TEST_F(Browser, FirefoxReachesTheInstalledApplicationThroughTheHost) {
  const std::wstring addon = L"{" + std::wstring(kFirefoxAddonId) + L"}";
  const TFound found = FindHost(HKEY_CURRENT_USER, Registrations()[3].Key, u"allowed_extensions", addon);
  ASSERT_EQ(found.Host, DefaultInstallFolder() + L"zbMessagingHost.exe");
  // The host relays only to the Zerbaloc.exe beside it: the installed one.
  TPeerProcess application(FolderOf(found.Host) + L"Zerbaloc.exe", {{kPeerIdleVariable, L"120000"}});
  ASSERT_TRUE(application.WaitStarted());
  {
    TNMClient host(FirefoxStart(found));
    const std::string request = R"({"cmd":"getLogins","url":"https://example.com/","id":2})";
    ASSERT_TRUE(host.SendFrame(request));
    EXPECT_EQ(NextFrame(host), PeerEcho(request, 1, 1));
    EndHost(host);
  }
  EXPECT_TRUE(application.Stop());
}

TEST_F(Browser, ChromeClosingWhileTheApplicationDoesNotReadEndsTheHost) {
  ExpectTheHostEndsWhenChromeClosesWhileTheApplicationDoesNotRead(HKEY_CURRENT_USER);
}

class MachineBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DirectoryExists(MachineInstallFolder())) << "an earlier installation is in the way";
    for (const TRegistration& registration : Registrations()) {
      ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, registration.Key)) << "the user's registration would come first";
    }
    FInstallation = std::make_unique<TInstallation>(MachinePackage(), L"INSTALLREFERENCEAPP=1");
    ASSERT_EQ(FInstallation->InstallExitCode(), 0);
  }
  void TearDown() override {
    if (FInstallation) {
      EXPECT_EQ(FInstallation->Uninstall(), 0);
    }
  }

  std::unique_ptr<TInstallation> FInstallation;
};

TEST_F(MachineBrowser, EveryBrowsersLookupReachesTheInstalledHost) {
  ExpectEveryBrowserReachesTheHost(HKEY_LOCAL_MACHINE, MachineInstallFolder());
}

TEST_F(MachineBrowser, ChromeClosingWhileTheApplicationDoesNotReadEndsTheHost) {
  ExpectTheHostEndsWhenChromeClosesWhileTheApplicationDoesNotRead(HKEY_LOCAL_MACHINE);
}

}  // namespace
