// The installed host found and started the way the browsers do it: the
// registry key, the manifest it names, the host that manifest names.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Json.h"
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
TFound FindHost(const std::wstring& key, const char16_t* allowedKey, const std::wstring& allowed) {
  TFound found;
  const auto manifestPath = DefaultValue(HKEY_CURRENT_USER, key);
  EXPECT_TRUE(manifestPath.has_value()) << "no manifest registered under " << WideToUtf8(key);
  if (!manifestPath) return found;
  found.Manifest = *manifestPath;
  const std::string bytes = ReadBytes(found.Manifest);
  TJSONObject manifest;
  EXPECT_EQ(manifest.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            static_cast<int64_t>(bytes.size()) - 1)
      << "the manifest is one JSON object and a line end";
  const TJSONValue* name = manifest.FindValue(u"name");
  const TJSONValue* type = manifest.FindValue(u"type");
  const TJSONValue* path = manifest.FindValue(u"path");
  const TJSONValue* list = manifest.FindValue(allowedKey);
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

std::string NextFrame(TNMClient& host) {
  std::string frame;
  EXPECT_EQ(host.ReadFrame(frame, 30s), TReadResult::Frame);
  return frame;
}

void EndHost(TNMClient& host) {
  host.CloseInput();
  DWORD exitCode = 1;
  ASSERT_TRUE(host.WaitForExit(30s, exitCode)) << "the host did not end";
  EXPECT_EQ(exitCode, 0u);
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

TEST_F(Browser, ChromeGetsTheInstalledApplicationsVersion) {
  const std::wstring origin = L"chrome-extension://" + std::wstring(kChromeExtensionId) + L"/";
  const TFound found = FindHost(Registrations()[0].Key, u"allowed_origins", origin);
  ASSERT_EQ(found.Host, DefaultInstallFolder() + L"zbMessagingHost.exe");
  // Chrome starts the host in its folder, with the caller's origin and the
  // window it may parent dialogs to.
  TNMClient host({L"\"" + found.Host + L"\" " + origin + L" --parent-window=0", {}, nullptr, FolderOf(found.Host)});
  ASSERT_TRUE(host.SendFrame(R"({"cmd":"getVersion","id":1})"));
  EXPECT_EQ(NextFrame(host), R"({"cmd":"getVersion","id":1,"version":"17.0.3"})");
  EndHost(host);
}

TEST_F(Browser, FirefoxReachesTheInstalledApplicationThroughTheHost) {
  const std::wstring addon = L"{" + std::wstring(kFirefoxAddonId) + L"}";
  const TFound found = FindHost(Registrations()[3].Key, u"allowed_extensions", addon);
  ASSERT_EQ(found.Host, DefaultInstallFolder() + L"zbMessagingHost.exe");
  // The host relays only to the Zerbaloc.exe beside it: the installed one.
  TPeerProcess application(FolderOf(found.Host) + L"Zerbaloc.exe", {{kPeerIdleVariable, L"120000"}});
  ASSERT_TRUE(application.WaitStarted());
  {
    // Firefox passes the manifest's path and the add-on's ID.
    TNMClient host(
        {L"\"" + found.Host + L"\" \"" + found.Manifest + L"\" " + addon, {}, nullptr, FolderOf(found.Host)});
    const std::string request = R"({"cmd":"getLogins","url":"https://example.com/","id":2})";
    ASSERT_TRUE(host.SendFrame(request));
    EXPECT_EQ(NextFrame(host), PeerEcho(request, 1, 1));
    EndHost(host);
  }
  EXPECT_TRUE(application.Stop());
}

}  // namespace
