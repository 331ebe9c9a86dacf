// The package installed, upgraded and removed with msiexec as a user would:
// what it puts where, and that it takes all of it away again.

#include <gtest/gtest.h>

#include <windows.h>

#include <msi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/Probes.h"
#include "tests/installer/Installer.h"
#include "tests/support/Files.h"

namespace {

using testing_support::FilesIn;
using testing_support::TTempDirectory;

std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::wstring> kHostFiles = {L"THIRD-PARTY-NOTICES.txt", L"zbHostCheck.exe",
                                              L"zbMessagingHost.chromium.json", L"zbMessagingHost.exe",
                                              L"zbMessagingHost.firefox.json"};
const std::vector<std::wstring> kHostFilesAndApplication = {
    L"THIRD-PARTY-NOTICES.txt",       L"Zerbaloc.exe", L"zbHostCheck.exe", L"zbMessagingHost.chromium.json",
    L"zbMessagingHost.exe",           L"zbMessagingHost.firefox.json"};

// Where a package of that scope registers the host.
HKEY RegistrationRoot(TScope scope) { return scope == TScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Every file byte for byte as built, every key naming the right manifest in
// `folder`, and the Apps & features entry.
void ExpectInstalledIn(const std::wstring& folder, const TInstallation& installation, TScope scope = TScope::User) {
  for (const std::wstring& name : kHostFiles) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadBytes(folder + name) == ReadBytes(BuiltFile(name))) << "not the file the package was built from";
  }
  for (const TRegistration& registration : Registrations()) {
    SCOPED_TRACE(registration.Key);
    EXPECT_EQ(DefaultValue(RegistrationRoot(scope), registration.Key, KEY_WOW64_64KEY), folder + registration.Manifest);
  }
  std::wstring version;
  EXPECT_TRUE(ReadFileVersion(folder + L"zbMessagingHost.exe", version)) << version;
  EXPECT_EQ(version, kVersion);
  EXPECT_TRUE(ProductInstalled(installation.ProductCode()));
  const std::wstring entry = UninstallEntry(installation.ProductCode());
  ASSERT_NE(entry, L"") << "no Apps & features entry";
  const std::wstring key = entry.substr(5);
  const HKEY root = entry.starts_with(L"HKCU") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  wchar_t text[256];
  DWORD size = sizeof(text);
  ASSERT_EQ(RegGetValueW(root, key.c_str(), L"DisplayName", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, L"Zerbaloc Messaging Host");
  size = sizeof(text);
  ASSERT_EQ(RegGetValueW(root, key.c_str(), L"DisplayVersion", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, kVersion);
}

void ExpectUninstalled(const TInstallation& installation, TScope scope = TScope::User) {
  EXPECT_FALSE(ProductInstalled(installation.ProductCode()));
  EXPECT_EQ(UninstallEntry(installation.ProductCode()), L"") << "the Apps & features entry is still there";
  for (const TRegistration& registration : Registrations()) {
    EXPECT_FALSE(KeyExists(RegistrationRoot(scope), registration.Key, KEY_WOW64_64KEY)) << registration.Key;
  }
}

// %LOCALAPPDATA%\Programs for the length of a test, holding another
// application's folder, as it does on a machine with other per-user
// applications; made when missing, and everything made removed again.
class TProgramsFolder {
 public:
  TProgramsFolder()
      : FMade(CreateDirectoryW(UserProgramsFolder().c_str(), nullptr) != FALSE),
        FOther(UserProgramsFolder() + L"zbOtherApplication\\") {
    CreateDirectoryW(FOther.c_str(), nullptr);
    WriteBytes(FOther + L"other.exe", "MZ");
  }
  ~TProgramsFolder() {
    DeleteFileW((FOther + L"other.exe").c_str());
    RemoveDirectoryW(FOther.c_str());
    if (FMade) RemoveDirectoryW(UserProgramsFolder().c_str());
  }
  TProgramsFolder(const TProgramsFolder&) = delete;
  TProgramsFolder& operator=(const TProgramsFolder&) = delete;
  const std::wstring& Other() const { return FOther; }

 private:
  bool FMade;
  std::wstring FOther;
};

TEST(Install, DefaultFolderGetsEveryFileAndKeyAndUninstallLeavesNothing) {
  // Shared with another application: it stays, with that application.
  const TProgramsFolder programs;
  const TFootprint before = Footprint();
  ASSERT_FALSE(before.InstallFolder) << "an earlier installation is in the way";
  TInstallation installation(Package());
  ASSERT_EQ(installation.InstallExitCode(), 0);

  const std::wstring folder = DefaultInstallFolder();
  EXPECT_EQ(Sorted(FilesIn(folder)), kHostFiles) << "the reference application comes only when asked for";
  ExpectInstalledIn(folder, installation);

  ASSERT_EQ(installation.Uninstall(), 0);
  ExpectUninstalled(installation);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(), before) << "a folder or key the installation made is still there";
  EXPECT_TRUE(FileExists(programs.Other() + L"other.exe")) << "the shared Programs folder was emptied";
}

TEST(Install, ReferenceApplicationComesWithInstallReferenceApp) {
  const TFootprint before = Footprint();
  TInstallation installation(Package(), L"INSTALLREFERENCEAPP=1");
  ASSERT_EQ(installation.InstallExitCode(), 0);
  const std::wstring folder = DefaultInstallFolder();
  EXPECT_EQ(ReadBytes(folder + L"Zerbaloc.exe"), ReadBytes(BuiltFile(L"Zerbaloc.exe")));
  ExpectInstalledIn(folder, installation);

  ASSERT_EQ(installation.Uninstall(), 0);
  ExpectUninstalled(installation);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(), before);
}

// What README tells administrators to run on an installed product, step by
// step: features added and removed with ADDLOCAL= and REMOVE=, the property
// that chooses the reference application counting only at the first
// installation, and a repair that puts back a program that was deleted.
TEST(Install, FeaturesChangeAndRepairOnTheInstalledProduct) {
  const TFootprint before = Footprint();
  TInstallation installation(Package());
  ASSERT_EQ(installation.InstallExitCode(), 0);
  const std::wstring folder = DefaultInstallFolder();
  struct TStep {
    const char* What;
    std::wstring Arguments;  // msiexec's, before /qn
    bool DeleteHostFirst;
    bool ReferenceApplication;  // installed after it
  };
  const std::wstring package = L"\"" + Package() + L"\"";
  // Every file of the installed features copied again, whatever its
  // version; the registry and shortcuts written again. (The short form
  // /fa, the same on Windows, is not implemented by Wine's msiexec.)
  const std::wstring kRepair = L" REINSTALL=ALL REINSTALLMODE=amus";
  const TStep steps[] = {
      {"INSTALLREFERENCEAPP=1 on an installed product changes nothing", L"/i " + package + L" INSTALLREFERENCEAPP=1",
       false, false},
      {"ADDLOCAL adds the reference application", L"/i " + package + L" ADDLOCAL=ReferenceApplication", false, true},
      {"a repair keeps the features", L"/i " + package + kRepair, false, true},
      {"REMOVE takes it away again", L"/i " + package + L" REMOVE=ReferenceApplication", false, false},
      {"a repair puts back a deleted program", L"/i " + package + kRepair, true, false},
      {"a repair by product code does too", L"/i " + installation.ProductCode() + kRepair, true, false},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    if (step.DeleteHostFirst) {
      ASSERT_TRUE(DeleteFileW((folder + L"zbMessagingHost.exe").c_str()));
    }
    EXPECT_EQ(RunProgram(L"msiexec.exe " + step.Arguments + L" /qn", 60000).ExitCode, 0);
    EXPECT_EQ(Sorted(FilesIn(folder)), step.ReferenceApplication ? kHostFilesAndApplication : kHostFiles);
    ExpectInstalledIn(folder, installation);
    DWORD size = 0;
    const bool remembered = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Zerbaloc\\MessagingHost",
                                         L"ReferenceApplication", RRF_RT_REG_SZ, nullptr, nullptr,
                                         &size) == ERROR_SUCCESS;
    EXPECT_EQ(remembered, step.ReferenceApplication) << "what an upgrade reads to keep the feature";
  }

  ASSERT_EQ(installation.Uninstall(), 0);
  ExpectUninstalled(installation);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(), before);
}

TEST(Install, ChosenFolderWithInstallDir) {
  const TFootprint before = Footprint();
  TTempDirectory parent(L"zbinstall");
  const std::wstring folder = parent.Path() + L"Chosen Folder\\";
  // Whatever an uninstall leaves there goes with the test.
  struct TSweep {
    std::wstring Folder;
    ~TSweep() {
      for (const std::wstring& file : FilesIn(Folder)) DeleteFileW((Folder + file).c_str());
      RemoveDirectoryW(Folder.c_str());
    }
  } sweep{folder};
  TInstallation installation(Package(), L"\"INSTALLDIR=" + folder + L"\"");
  ASSERT_EQ(installation.InstallExitCode(), 0);
  EXPECT_EQ(Sorted(FilesIn(folder)), kHostFiles);
  ExpectInstalledIn(folder, installation);
  EXPECT_FALSE(DirectoryExists(DefaultInstallFolder()));

  // The package remembers the folder, so the uninstall finds it (Wine on its
  // own would look in the default folder and leave these files behind).
  ASSERT_EQ(installation.Uninstall(), 0);
  ExpectUninstalled(installation);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(), before);
}

TEST(Upgrade, NextVersionReplacesTheInstallationAndAnOlderOneIsRefused) {
  const TFootprint before = Footprint();
  TInstallation first(Package(), L"INSTALLREFERENCEAPP=1");
  ASSERT_EQ(first.InstallExitCode(), 0);
  TInstallation next(NextPackage(), L"INSTALLREFERENCEAPP=1");
  ASSERT_EQ(next.InstallExitCode(), 0);

  // One installation: the next version's, with its files.
  EXPECT_FALSE(ProductInstalled(first.ProductCode()));
  EXPECT_EQ(UninstallEntry(first.ProductCode()), L"");
  EXPECT_TRUE(ProductInstalled(next.ProductCode()));
  EXPECT_NE(UninstallEntry(next.ProductCode()), L"");
  const std::wstring upgradeCode = PackageProperty(Package(), L"UpgradeCode");
  std::vector<std::wstring> related;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, i, product) == ERROR_SUCCESS; ++i)
    related.push_back(product);
  EXPECT_EQ(related, std::vector<std::wstring>{next.ProductCode()});

  const std::wstring folder = DefaultInstallFolder();
  EXPECT_EQ(Sorted(FilesIn(folder)), kHostFilesAndApplication);
  EXPECT_EQ(ReadBytes(folder + L"zbMessagingHost.exe"), ReadBytes(NextHost()));
  std::wstring version;
  EXPECT_TRUE(ReadFileVersion(folder + L"zbMessagingHost.exe", version)) << version;
  EXPECT_EQ(version, kNextVersion);
  for (const TRegistration& registration : Registrations()) {
    EXPECT_EQ(DefaultValue(HKEY_CURRENT_USER, registration.Key), folder + registration.Manifest);
  }

  // Going back is refused and changes nothing.
  TInstallation older(Package());
  EXPECT_NE(older.InstallExitCode(), 0);
  EXPECT_TRUE(ProductInstalled(next.ProductCode()));
  EXPECT_EQ(ReadBytes(folder + L"zbMessagingHost.exe"), ReadBytes(NextHost()));

  ASSERT_EQ(next.Uninstall(), 0);
  ExpectUninstalled(next);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(), before);
}

TEST(Upgrade, TheInstalledFeaturesAreKept) {
  struct TCase {
    const char* What;
    const wchar_t* First;
    const wchar_t* Next;
    bool Application;  // whether Zerbaloc.exe is there after the upgrade
  };
  const TCase cases[] = {
      {"with the reference application, upgraded without naming it", L"INSTALLREFERENCEAPP=1", L"", true},
      {"without it, upgraded without naming it", L"", L"", false},
      {"without it, upgraded asking for it", L"", L"INSTALLREFERENCEAPP=1", true},
  };
  const std::wstring folder = DefaultInstallFolder();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TFootprint before = Footprint();
    TInstallation first(Package(), c.First);
    ASSERT_EQ(first.InstallExitCode(), 0);
    TInstallation next(NextPackage(), c.Next);
    ASSERT_EQ(next.InstallExitCode(), 0);
    EXPECT_EQ(ReadBytes(folder + L"zbMessagingHost.exe"), ReadBytes(NextHost()));
    EXPECT_EQ(FileExists(folder + L"Zerbaloc.exe"), c.Application);
    ASSERT_EQ(next.Uninstall(), 0);
    EXPECT_FALSE(DirectoryExists(folder));
    EXPECT_EQ(Footprint(), before);
  }
}

TEST(MachineInstall, ProgramFilesGetsEveryFileAndTheMachinesKeysAndUninstallLeavesNothing) {
  const TFootprint userBefore = Footprint(TScope::User);
  const TFootprint before = Footprint(TScope::Machine);
  ASSERT_FALSE(before.InstallFolder) << "an earlier installation is in the way";
  TInstallation installation(MachinePackage(), L"INSTALLREFERENCEAPP=1");
  ASSERT_EQ(installation.InstallExitCode(), 0);

  const std::wstring folder = MachineInstallFolder();
  EXPECT_EQ(Sorted(FilesIn(folder)), kHostFilesAndApplication);
  EXPECT_EQ(ReadBytes(folder + L"Zerbaloc.exe"), ReadBytes(BuiltFile(L"Zerbaloc.exe")));
  ExpectInstalledIn(folder, installation, TScope::Machine);
  EXPECT_TRUE(UninstallEntry(installation.ProductCode()).starts_with(L"HKLM\\"));
  for (const TRegistration& registration : Registrations()) {
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, registration.Key, KEY_WOW64_32KEY))
        << "a 64-bit browser reads the 32-bit view first: " << registration.Key;
  }
  EXPECT_EQ(Footprint(TScope::User), userBefore) << "the machine's package wrote to the user's profile or keys";

  ASSERT_EQ(installation.Uninstall(), 0);
  ExpectUninstalled(installation, TScope::Machine);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_EQ(Footprint(TScope::Machine), before) << "a folder or key the installation made is still there";
}


// The record the machine's package keeps of the folders it made above
// INSTALLDIR; empty when there is none.
std::wstring CreatedFoldersRecord() {
  wchar_t text[4096];
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Zerbaloc\\MessagingHost", L"CreatedFolders",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text, &size) != ERROR_SUCCESS)
    return {};
  return text;
}

// INSTALLDIR two levels below a folder of the test's own, ...\Vendor\Product\Zerbaloc\:
// what an uninstall removes of the two folders above it, after what else
// happened to the installation and to them in between.
TEST(MachineInstall, FoldersMadeAboveAChosenInstallDirGoWhenTheyAreLeftEmpty) {
  enum class TBetween { Nothing, ForeignFileInVendor, Repair, FeaturesChange, Upgrade };
  struct TCase {
    const char* What;
    bool VendorExists;  // before the first installation
    TBetween Between;
    bool VendorStays;  // after the uninstall (Product, made by the installation and empty, always goes)
  };
  const TCase cases[] = {
      {"two new folders: both go", false, TBetween::Nothing, false},
      {"a folder that was there stays", true, TBetween::Nothing, true},
      {"a folder that got another file stays", false, TBetween::ForeignFileInVendor, true},
      {"a repair keeps both and their record", false, TBetween::Repair, false},
      {"a change of features keeps both and their record", false, TBetween::FeaturesChange, false},
      {"an upgrade keeps both and their record", false, TBetween::Upgrade, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TFootprint before = Footprint(TScope::Machine);
    ASSERT_FALSE(before.InstallFolder) << "an earlier installation is in the way";
    // Declared first, so it goes last: after the installations are removed,
    // it takes whatever they left.
    TTempDirectory root(L"zbfolders");
    const std::wstring vendor = root.Path() + L"Vendor\\";
    const std::wstring product = vendor + L"Product\\";
    const std::wstring folder = product + L"Zerbaloc\\";
    if (c.VendorExists) {
      ASSERT_TRUE(CreateDirectoryW(vendor.c_str(), nullptr));
    }

    TInstallation installation(MachinePackage(), L"\"INSTALLDIR=" + folder + L"\"");
    ASSERT_EQ(installation.InstallExitCode(), 0);
    EXPECT_EQ(Sorted(FilesIn(folder)), kHostFiles);
    const std::wstring record = c.VendorExists ? product : product + L"|" + vendor;
    EXPECT_EQ(CreatedFoldersRecord(), record) << "the folders made, deepest first";

    const std::wstring package = L"\"" + MachinePackage() + L"\"";
    std::optional<TInstallation> next;
    switch (c.Between) {
      case TBetween::Nothing:
        break;
      case TBetween::ForeignFileInVendor:
        ASSERT_TRUE(WriteBytes(vendor + L"other.txt", "another application's"));
        break;
      case TBetween::Repair:
        EXPECT_EQ(RunProgram(L"msiexec.exe /i " + package + L" REINSTALL=ALL REINSTALLMODE=amus /qn", 60000).ExitCode,
                  0);
        break;
      case TBetween::FeaturesChange:
        EXPECT_EQ(RunProgram(L"msiexec.exe /i " + package + L" ADDLOCAL=ReferenceApplication /qn", 60000).ExitCode, 0);
        EXPECT_TRUE(FileExists(folder + L"Zerbaloc.exe"));
        break;
      case TBetween::Upgrade:
        // Into the folder of the installation it replaces, without naming it.
        next.emplace(MachineNextPackage());
        EXPECT_EQ(next->InstallExitCode(), 0);
        EXPECT_FALSE(ProductInstalled(installation.ProductCode()));
        EXPECT_EQ(ReadBytes(folder + L"zbMessagingHost.exe"), ReadBytes(NextHost()));
        break;
    }
    EXPECT_TRUE(DirectoryExists(product));
    EXPECT_EQ(CreatedFoldersRecord(), record);

    ASSERT_EQ(next ? next->Uninstall() : installation.Uninstall(), 0);
    EXPECT_FALSE(DirectoryExists(folder));
    EXPECT_FALSE(DirectoryExists(product)) << "made by the installation and left empty";
    EXPECT_EQ(DirectoryExists(vendor), c.VendorStays);
    if (c.Between == TBetween::ForeignFileInVendor) {
      EXPECT_TRUE(FileExists(vendor + L"other.txt"));
    }
    EXPECT_TRUE(DirectoryExists(root.Path())) << "a folder the installation did not make";
    EXPECT_EQ(Footprint(TScope::Machine), before) << "a folder or key the installation made is still there";
  }
}

}  // namespace
